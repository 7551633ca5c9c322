/*
 * Red-black trees over 32-bit keys. Links are offsets from the allocator's region base, so every
 * dereference goes through the tree's base; the sentinel stands for every absent child.
 */
#include "rbtInt32.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps nodes ordered by a 32-bit key, duplicates included, and offers search, stepping in both
// directions and removal. Searches and changes build a short-lived Links over the tree, which
// turns stored offsets into pointers and does the rotations and colour repairs. The sentinel link,
// the top link and the node count live in a separate root record, so that two trees can trade
// contents without touching a node. Insertion and deletion first relink as in a plain search tree,
// then restore the balance. RbtInt32_InitEmpty must have run before any search or change, since
// these all read the root record.
constexpr uint8_t kRed = 1;
constexpr uint8_t kBlack = 0;

// Key order with wrap-around: a comes before b when the 32-bit difference a - b is negative.
bool KeyBefore(int32_t a, int32_t b) {
  // The subtraction is unsigned because signed overflow is undefined. Keys 0x7fffffff and
  // -0x80000000 differ by 0xffffffff, read as -1, so the largest key comes just before the
  // smallest. The order is consistent only while the keys of one tree span less than 2^31.
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)) < 0;
}

// Resolves and writes the links of one tree.
class Links {
 public:
  // Captures the root record's address, so tree->root must be set first. Later changes inside that
  // record are seen, because only the pointer is copied.
  explicit Links(const RbtInt32 *tree)
      : base_(reinterpret_cast<uintptr_t>(tree->allocator.regionBase)), root_(tree->root) {}

  // Link 0 is reserved for null, so no node may sit exactly at the region base. With a base of 0 a
  // link is the plain address.
  RbtInt32Node *Node(RbtInt32Link link) const {
    return link == 0 ? nullptr : reinterpret_cast<RbtInt32Node *>(base_ + link);
  }
  RbtInt32Link Link(const RbtInt32Node *node) const {
    return reinterpret_cast<uintptr_t>(node) - base_;
  }

  RbtInt32Node *Nil() const { return Node(root_->nil); }
  RbtInt32Node *Root() const { return Node(root_->root); }
  void SetRoot(RbtInt32Node *node) const { root_->root = Link(node); }

  RbtInt32Node *Parent(const RbtInt32Node *node) const { return Node(node->parent); }
  RbtInt32Node *Left(const RbtInt32Node *node) const { return Node(node->left); }
  RbtInt32Node *Right(const RbtInt32Node *node) const { return Node(node->right); }

  // Given the sentinel it returns the sentinel, whose child links point to itself; callers that
  // want null must test for an empty tree first.
  RbtInt32Node *Minimum(RbtInt32Node *node) const {
    RbtInt32Node *nil = Nil();
    while (Left(node) != nil) {
      node = Left(node);
    }
    return node;
  }
  RbtInt32Node *Maximum(RbtInt32Node *node) const {
    RbtInt32Node *nil = Nil();
    while (Right(node) != nil) {
      node = Right(node);
    }
    return node;
  }

  // The in-order successor, or the sentinel after the last node.
  RbtInt32Node *Successor(RbtInt32Node *node) const {
    RbtInt32Node *nil = Nil();
    if (Right(node) != nil) {
      return Minimum(Right(node));
    }
    // Without a right subtree, the successor is the first ancestor reached from its left side.
    // Climbing from the last node passes the root and ends at the sentinel.
    RbtInt32Node *parent = Parent(node);
    while (parent != nil && node == Right(parent)) {
      node = parent;
      parent = Parent(parent);
    }
    return parent;
  }
  RbtInt32Node *Predecessor(RbtInt32Node *node) const {
    RbtInt32Node *nil = Nil();
    if (Left(node) != nil) {
      return Maximum(Left(node));
    }
    RbtInt32Node *parent = Parent(node);
    while (parent != nil && node == Left(parent)) {
      node = parent;
      parent = Parent(parent);
    }
    return parent;
  }

  // Makes replacement stand where node stood below node's parent (or as the root).
  void ReplaceChild(RbtInt32Node *node, RbtInt32Node *replacement) const {
    // Only the downward link changes here. The caller sets replacement's parent link itself.
    RbtInt32Node *parent = Parent(node);
    if (parent == Nil()) {
      SetRoot(replacement);
    } else if (node == Left(parent)) {
      parent->left = Link(replacement);
    } else {
      parent->right = Link(replacement);
    }
  }

  void RotateLeft(RbtInt32Node *x) const {
    RbtInt32Node *nil = Nil();
    RbtInt32Node *y = Right(x);
    x->right = y->left;
    // The sentinel's parent is left alone here, because DeleteFixup may be standing on the
    // sentinel and needs that link to climb.
    if (Left(y) != nil) {
      Left(y)->parent = Link(x);
    }
    y->parent = x->parent;
    // Must come before x->parent changes, since ReplaceChild finds the place to relink through x's
    // old parent.
    ReplaceChild(x, y);
    y->left = Link(x);
    x->parent = Link(y);
  }
  void RotateRight(RbtInt32Node *x) const {
    RbtInt32Node *nil = Nil();
    RbtInt32Node *y = Left(x);
    x->left = y->right;
    if (Right(y) != nil) {
      Right(y)->parent = Link(x);
    }
    y->parent = x->parent;
    ReplaceChild(x, y);
    y->right = Link(x);
    x->parent = Link(y);
  }

  // Repairs a red node under a red parent. The grandparent is a real node, because a red parent
  // cannot be the root, and the loop stops at the root because its parent, the sentinel, is black.
  void InsertFixup(RbtInt32Node *z) const {
    while (Parent(z)->color == kRed) {
      RbtInt32Node *parent = Parent(z);
      RbtInt32Node *grandparent = Parent(parent);
      if (parent == Left(grandparent)) {
        RbtInt32Node *uncle = Right(grandparent);
        // A red uncle allows recolouring without rotation. The grandparent turns red and may now
        // clash with its own parent, so the check moves two levels up.
        if (uncle->color == kRed) {
          parent->color = kBlack;
          uncle->color = kBlack;
          grandparent->color = kRed;
          z = grandparent;
          continue;
        }
        // An inner grandchild is first rotated to the outside; the rotation at the grandparent
        // would otherwise leave two reds in a row.
        if (z == Right(parent)) {
          z = parent;
          RotateLeft(z);
          parent = Parent(z);
        }
        parent->color = kBlack;
        grandparent->color = kRed;
        RotateRight(grandparent);
      } else {
        RbtInt32Node *uncle = Left(grandparent);
        if (uncle->color == kRed) {
          parent->color = kBlack;
          uncle->color = kBlack;
          grandparent->color = kRed;
          z = grandparent;
          continue;
        }
        if (z == Left(parent)) {
          z = parent;
          RotateRight(z);
          parent = Parent(z);
        }
        parent->color = kBlack;
        grandparent->color = kRed;
        RotateLeft(grandparent);
      }
    }
    // Recolouring may have reached the root and turned it red.
    Root()->color = kBlack;
  }

  // Paths through x are one black node short. The loop moves that shortage up or cancels it by
  // rotation; a red x, or the root, absorbs it by turning black.
  void DeleteFixup(RbtInt32Node *x) const {
    while (x != Root() && x->color == kBlack) {
      RbtInt32Node *parent = Parent(x);
      if (x == Left(parent)) {
        RbtInt32Node *sibling = Right(parent);
        // A red sibling is rotated above the parent, which gives x a black sibling and leads to
        // one of the cases below.
        if (sibling->color == kRed) {
          sibling->color = kBlack;
          parent->color = kRed;
          RotateLeft(parent);
          sibling = Right(parent);
        }
        // Reddening the sibling shortens its side as well, so the whole subtree under parent is
        // now one short and the work moves up.
        if (Left(sibling)->color == kBlack && Right(sibling)->color == kBlack) {
          sibling->color = kRed;
          x = parent;
          continue;
        }
        // The last case needs a red child on the far side, so a red near child is rotated there
        // first.
        if (Right(sibling)->color == kBlack) {
          Left(sibling)->color = kBlack;
          sibling->color = kRed;
          RotateRight(sibling);
          sibling = Right(parent);
        }
        sibling->color = parent->color;
        parent->color = kBlack;
        Right(sibling)->color = kBlack;
        RotateLeft(parent);
        // The shortage is gone; moving to the root ends the loop.
        x = Root();
      } else {
        RbtInt32Node *sibling = Left(parent);
        if (sibling->color == kRed) {
          sibling->color = kBlack;
          parent->color = kRed;
          RotateRight(parent);
          sibling = Left(parent);
        }
        if (Right(sibling)->color == kBlack && Left(sibling)->color == kBlack) {
          sibling->color = kRed;
          x = parent;
          continue;
        }
        if (Left(sibling)->color == kBlack) {
          Right(sibling)->color = kBlack;
          sibling->color = kRed;
          RotateLeft(sibling);
          sibling = Left(parent);
        }
        sibling->color = parent->color;
        parent->color = kBlack;
        Left(sibling)->color = kBlack;
        RotateRight(parent);
        x = Root();
      }
    }
    x->color = kBlack;
  }

 private:
  uintptr_t base_;
  RbtInt32Root *root_;
};

RbtInt32Node *OrNull(const Links &links, RbtInt32Node *node) {
  return node == links.Nil() ? nullptr : node;
}

// Works from a copy of the caller's allocator table, which is then stored in the record, so the
// caller's table need not outlive the call.
RbtInt32 *RbtInt32CreateRecord(const MemPoolAllocator *allocator) {
  MemPoolAllocator table = *allocator;
  auto *tree = static_cast<RbtInt32 *>(table.calloc(&table, 1, sizeof(RbtInt32)));
  if (tree == nullptr) {
    return nullptr;
  }
  tree->allocator = table;
  tree->dataFree = nullptr;
  tree->dataFreeWithTree = nullptr;
  tree->ownsRecord = true;
  tree->root = nullptr;
  if (!RbtInt32_InitEmpty(tree)) {
    tree->allocator.free(&tree->allocator, tree);
    return nullptr;
  }
  return tree;
}

}  // namespace

RbtInt32 *RbtInt32_Create(void) {
  MemPoolAllocator heap;
  MemPool_InitStdHeap(&heap);
  return RbtInt32CreateRecord(&heap);
}

RbtInt32 *RbtInt32_CreateWithAllocator(const MemPoolAllocator *allocator) {
  return RbtInt32CreateRecord(allocator);
}

// Writes only tree->root, so the caller must have filled in the allocator, the callbacks and
// ownsRecord. On failure nothing stays allocated and tree->root is unchanged.
bool RbtInt32_InitEmpty(RbtInt32 *tree) {
  MemPoolAllocator *table = &tree->allocator;
  auto *root = static_cast<RbtInt32Root *>(table->calloc(table, 1, sizeof(RbtInt32Root)));
  if (root == nullptr) {
    return false;
  }
  auto *nil = static_cast<RbtInt32Node *>(table->calloc(table, 1, sizeof(RbtInt32Node)));
  if (nil == nullptr) {
    table->free(table, root);
    return false;
  }
  // Links reads tree->root when built, so this assignment has to come first.
  tree->root = root;
  Links links(tree);
  RbtInt32Link nilLink = links.Link(nil);
  nil->parent = nilLink;
  nil->left = nilLink;
  nil->right = nilLink;
  nil->key = 0;
  nil->data = nullptr;
  nil->color = kBlack;
  nil->treeAllocated = true;
  root->nil = nilLink;
  root->root = nilLink;
  root->count = 0;
  return true;
}

// Null is accepted. A record the tree does not own survives with a null root and needs
// RbtInt32_InitEmpty before further use.
void RbtInt32_Destroy(RbtInt32 *tree) {
  if (tree == nullptr) {
    return;
  }
  RbtInt32_Clear(tree);
  MemPoolAllocator *table = &tree->allocator;
  Links links(tree);
  table->free(table, links.Nil());
  table->free(table, tree->root);
  tree->root = nullptr;
  if (tree->ownsRecord) {
    // The table lies inside the record being freed, so the call goes through a copy that outlives
    // it.
    MemPoolAllocator copy = *table;
    copy.free(&copy, tree);
  }
}

// Returns null when no node can be allocated; the tree is then unchanged and data still belongs to
// the caller.
RbtInt32Node *RbtInt32_Insert(RbtInt32 *tree, int32_t key, void *data) {
  auto *node = static_cast<RbtInt32Node *>(
      tree->allocator.calloc(&tree->allocator, 1, sizeof(RbtInt32Node)));
  if (node == nullptr) {
    return nullptr;
  }
  RbtInt32_InsertNode(tree, node, key, data);
  // Set afterwards because RbtInt32_InsertNode clears the flag.
  node->treeAllocated = true;
  return node;
}

// Links in a node supplied by the caller. The tree does not free such a node, so it must stay in
// place until it is deleted from the tree.
RbtInt32Node *RbtInt32_InsertNode(RbtInt32 *tree, RbtInt32Node *node, int32_t key, void *data) {
  Links links(tree);
  RbtInt32Node *nil = links.Nil();
  node->color = kRed;
  node->data = data;
  node->key = key;
  node->parent = tree->root->nil;
  node->left = tree->root->nil;
  node->right = tree->root->nil;
  node->treeAllocated = false;

  // Equal keys go right, so a duplicate follows the ones already there.
  RbtInt32Node *parent = nil;
  RbtInt32Node *x = links.Root();
  while (x != nil) {
    parent = x;
    x = KeyBefore(key, x->key) ? links.Left(x) : links.Right(x);
  }
  node->parent = links.Link(parent);
  if (parent == nil) {
    links.SetRoot(node);
  } else if (KeyBefore(key, parent->key)) {
    parent->left = links.Link(node);
  } else {
    parent->right = links.Link(node);
  }
  links.InsertFixup(node);
  tree->root->count++;
  return node;
}

// Among duplicates this returns the one nearest the root, not necessarily the first in order;
// RbtInt32_LowerBound gives the first.
RbtInt32Node *RbtInt32_Find(const RbtInt32 *tree, int32_t key) {
  Links links(tree);
  RbtInt32Node *nil = links.Nil();
  RbtInt32Node *x = links.Root();
  while (x != nil) {
    if (x->key == key) {
      return x;
    }
    x = KeyBefore(key, x->key) ? links.Left(x) : links.Right(x);
  }
  return nullptr;
}

// Finds the first node whose key is not before key, or null. With 10, 20 and 30 in the tree, 20
// gives 20, 15 gives 20 and 35 gives null.
RbtInt32Node *RbtInt32_LowerBound(const RbtInt32 *tree, int32_t key) {
  Links links(tree);
  RbtInt32Node *nil = links.Nil();
  RbtInt32Node *x = links.Root();
  RbtInt32Node *last = nil;
  bool wentLeft = false;
  while (x != nil) {
    if (x->key == key) {
      // Rotations can put duplicates on either side of x, so the walk goes back one node at a time
      // to the first.
      for (RbtInt32Node *before = links.Predecessor(x); before != nil && before->key == key;
           before = links.Predecessor(x)) {
        x = before;
      }
      return x;
    }
    last = x;
    wentLeft = KeyBefore(key, x->key);
    x = wentLeft ? links.Left(x) : links.Right(x);
  }
  if (last == nil) {
    return nullptr;
  }
  // The descent ended beside last. After a left turn last is the next greater node; after a right
  // turn its successor is. For 15 with root 20, the path goes left to 10, then right, and the
  // successor of 10 is 20.
  return OrNull(links, wentLeft ? last : links.Successor(last));
}

// Finds the first node whose key comes after key, stepping over duplicates. With
// RbtInt32_LowerBound it brackets a run of equal keys, as RbtInt32_DeleteRange expects.
RbtInt32Node *RbtInt32_UpperBound(const RbtInt32 *tree, int32_t key) {
  Links links(tree);
  RbtInt32Node *nil = links.Nil();
  RbtInt32Node *x = links.Root();
  RbtInt32Node *last = nil;
  bool wentLeft = false;
  while (x != nil) {
    if (x->key == key) {
      RbtInt32Node *after = links.Successor(x);
      while (after != nil && after->key == key) {
        after = links.Successor(after);
      }
      return OrNull(links, after);
    }
    last = x;
    wentLeft = KeyBefore(key, x->key);
    x = wentLeft ? links.Left(x) : links.Right(x);
  }
  if (last == nil) {
    return nullptr;
  }
  return OrNull(links, wentLeft ? last : links.Successor(last));
}

RbtInt32Node *RbtInt32_First(const RbtInt32 *tree) {
  if (tree->root->count == 0) {
    return nullptr;
  }
  Links links(tree);
  return links.Minimum(links.Root());
}

RbtInt32Node *RbtInt32_Next(const RbtInt32 *tree, const RbtInt32Node *node) {
  Links links(tree);
  return OrNull(links, links.Successor(const_cast<RbtInt32Node *>(node)));
}

// A null node means the position after the end and gives the last node, so a backward walk can
// start from null. RbtInt32_Next has no such case and needs a real node.
RbtInt32Node *RbtInt32_Prev(const RbtInt32 *tree, const RbtInt32Node *node) {
  Links links(tree);
  if (node == nullptr) {
    return tree->root->count == 0 ? nullptr : links.Maximum(links.Root());
  }
  return OrNull(links, links.Predecessor(const_cast<RbtInt32Node *>(node)));
}

// The data callback runs first, while z is still linked and counted, and also when z->data is
// null.
void RbtInt32_DeleteNode(RbtInt32 *tree, RbtInt32Node *z) {
  if (tree->dataFree != nullptr) {
    tree->dataFree(z->data);
  } else if (tree->dataFreeWithTree != nullptr) {
    tree->dataFreeWithTree(tree, z->data);
  }

  Links links(tree);
  RbtInt32Node *nil = links.Nil();
  // y is the node that leaves its position: z itself, or with two children its successor, which
  // has no left child. Either way y has at most one child, x.
  RbtInt32Node *y = (links.Left(z) == nil || links.Right(z) == nil) ? z : links.Successor(z);
  RbtInt32Node *x = links.Left(y) != nil ? links.Left(y) : links.Right(y);

  x->parent = y->parent;  // also for the sentinel: the fix-up climbs from it
  links.ReplaceChild(y, x);
  // Runs while z is still linked. The repair may rotate or recolour z, so y copies z's links and
  // colour only afterwards.
  if (y->color == kBlack) {
    links.DeleteFixup(x);
  }

  if (y != z) {
    // Move the successor node itself into z's place, so that pointers to it stay valid.
    y->parent = z->parent;
    y->left = z->left;
    y->right = z->right;
    y->color = z->color;
    links.ReplaceChild(z, y);
    links.Left(y)->parent = links.Link(y);
    links.Right(y)->parent = links.Link(y);
  }

  if (z->treeAllocated) {
    tree->allocator.free(&tree->allocator, z);
  }
  tree->root->count--;
}

// Deletes from up to but not including to; a null to means through the last node. The next node is
// fetched before the current one may be freed.
void RbtInt32_DeleteRange(RbtInt32 *tree, RbtInt32Node *from, RbtInt32Node *to) {
  RbtInt32Node *node = from;
  while (node != nullptr && node != to) {
    RbtInt32Node *next = RbtInt32_Next(tree, node);
    RbtInt32_DeleteNode(tree, node);
    node = next;
  }
}

void RbtInt32_Clear(RbtInt32 *tree) {
  for (RbtInt32Node *node = RbtInt32_First(tree); node != nullptr; node = RbtInt32_First(tree)) {
    RbtInt32_DeleteNode(tree, node);
  }
}

uint32_t RbtInt32_Count(const RbtInt32 *tree) {
  return tree->root->count;
}

// The two kinds of callback exclude each other. Only a previous callback of the same kind is
// returned; one of the other kind is dropped.
RbtInt32DataFreeFn RbtInt32_SetDataFree(RbtInt32 *tree, RbtInt32DataFreeFn function) {
  RbtInt32DataFreeFn previous = tree->dataFree;
  tree->dataFree = function;
  tree->dataFreeWithTree = nullptr;
  return previous;
}

RbtInt32DataFreeWithTreeFn RbtInt32_SetDataFreeWithTree(RbtInt32 *tree,
                                                        RbtInt32DataFreeWithTreeFn function) {
  RbtInt32DataFreeWithTreeFn previous = tree->dataFreeWithTree;
  tree->dataFreeWithTree = function;
  tree->dataFree = nullptr;
  return previous;
}

// Exchanges contents by root record alone. Allocators and callbacks stay behind, so both trees
// need the same region base and allocators that can free each other's nodes.
void RbtInt32_Swap(RbtInt32 *a, RbtInt32 *b) {
  RbtInt32Root saved = *a->root;
  *a->root = *b->root;
  *b->root = saved;
}
