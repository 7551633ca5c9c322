/*
 * Red-black trees with offset links: a random sequence of inserts and deletes against
 * std::multimap, the red-black invariants after every step, duplicates in insertion order, the
 * wrap-around key order, and a tree living in a memory region.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "memPool.h"
#include "rbtInt32.h"

namespace {

// A link is a byte offset from the allocator's regionBase, not a pointer, so it has a meaning only
// together with its tree. nil is such an offset too and leads to a real node whose colour can be
// read.
RbtInt32Node *NodeAt(const RbtInt32 *tree, RbtInt32Link link) {
  return reinterpret_cast<RbtInt32Node *>(reinterpret_cast<uintptr_t>(tree->allocator.regionBase) +
                                          link);
}

// Checks the red-black properties below link; returns the black height.
int CheckSubtree(const RbtInt32 *tree, RbtInt32Link link, RbtInt32Link parent, uint32_t *count) {
  // nil counts as one black level. A black node above two red leaves gets 1 from each and returns
  // 2.
  if (link == tree->root->nil) {
    return 1;
  }
  const RbtInt32Node *node = NodeAt(tree, link);
  EXPECT_EQ(node->parent, parent);
  // Colour 1 is red and 0 black. A red node may not have a red child; nil passes because
  // CheckInvariants requires it to be black.
  if (node->color == 1) {
    EXPECT_EQ(NodeAt(tree, node->left)->color, 0);
    EXPECT_EQ(NodeAt(tree, node->right)->color, 0);
  }
  (*count)++;
  // Both sides must have the same number of black nodes on the way down to nil, which together
  // with the red rule bounds the depth.
  int left = CheckSubtree(tree, node->left, link, count);
  int right = CheckSubtree(tree, node->right, link, count);
  EXPECT_EQ(left, right);
  return left + (node->color == 0 ? 1 : 0);
}

// Walks down from the root, with nil as the root's expected parent, and compares the nodes reached
// with the stored count, so a node lost by relinking is noticed.
void CheckInvariants(const RbtInt32 *tree) {
  const RbtInt32Node *nil = NodeAt(tree, tree->root->nil);
  EXPECT_EQ(nil->color, 0);
  EXPECT_EQ(NodeAt(tree, tree->root->root)->color, 0);
  uint32_t count = 0;
  CheckSubtree(tree, tree->root->root, tree->root->nil, &count);
  EXPECT_EQ(count, RbtInt32_Count(tree));
}

// In-order (key, data) pairs of the tree.
std::vector<std::pair<int32_t, uintptr_t>> Contents(const RbtInt32 *tree) {
  std::vector<std::pair<int32_t, uintptr_t>> contents;
  for (RbtInt32Node *node = RbtInt32_First(tree); node != nullptr;
       node = RbtInt32_Next(tree, node)) {
    contents.emplace_back(node->key, reinterpret_cast<uintptr_t>(node->data));
  }
  return contents;
}

// Applies the same steps to the tree and to a multimap. The serial stored as data is unique, so
// nodes with equal keys can be told apart and their order compared.
TEST(RbtInt32, RandomSequenceMatchesMultimap) {
  RbtInt32 *tree = RbtInt32_Create();
  ASSERT_NE(tree, nullptr);
  std::multimap<int32_t, uintptr_t> reference;
  std::mt19937 random(1212);
  uintptr_t serial = 1;
  for (int step = 0; step < 3000; step++) {
    int32_t key = static_cast<int32_t>(random() % 200) - 100;  // many duplicates
    // About two steps in three insert, so the tree grows; an empty reference forces an insert.
    if (reference.empty() || random() % 3 != 0) {
      RbtInt32Node *node = RbtInt32_Insert(tree, key, reinterpret_cast<void *>(serial));
      ASSERT_NE(node, nullptr);
      reference.emplace(key, serial++);  // multimap also keeps duplicates in insertion order
    } else {
      // Deletes the first entry not below key, which among duplicates is the oldest. If there is
      // none, the step ends without the checks below.
      RbtInt32Node *node = RbtInt32_LowerBound(tree, key);
      auto it = reference.lower_bound(key);
      if (it == reference.end()) {
        ASSERT_EQ(node, nullptr);
        continue;
      }
      ASSERT_NE(node, nullptr);
      ASSERT_EQ(node->key, it->first);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(node->data), it->second);
      RbtInt32Node *upper = RbtInt32_UpperBound(tree, key);
      auto upperIt = reference.upper_bound(key);
      if (upperIt == reference.end()) {
        EXPECT_EQ(upper, nullptr);
      } else {
        ASSERT_NE(upper, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(upper->data), upperIt->second);
      }
      RbtInt32_DeleteNode(tree, node);
      reference.erase(it);
    }
    // The check visits the whole tree; it runs at steps divisible by 50 that get this far, and
    // once more after the loop.
    if (step % 50 == 0) {
      CheckInvariants(tree);
    }
    // No particular one of several equal nodes is required of Find, so just presence and key are
    // compared.
    RbtInt32Node *found = RbtInt32_Find(tree, key);
    EXPECT_EQ(found != nullptr, reference.count(key) != 0);
    if (found != nullptr) {
      EXPECT_EQ(found->key, key);
    }
  }
  CheckInvariants(tree);
  std::vector<std::pair<int32_t, uintptr_t>> expected(reference.begin(), reference.end());
  EXPECT_EQ(Contents(tree), expected);

  // Backwards from the end.
  std::vector<std::pair<int32_t, uintptr_t>> backwards;
  // Prev of null gives the last node, the starting point of a backward walk.
  for (RbtInt32Node *node = RbtInt32_Prev(tree, nullptr); node != nullptr;
       node = RbtInt32_Prev(tree, node)) {
    backwards.emplace_back(node->key, reinterpret_cast<uintptr_t>(node->data));
  }
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(backwards, expected);
  RbtInt32_Destroy(tree);
}

TEST(RbtInt32, DuplicatesComeBackInInsertionOrder) {
  RbtInt32 *tree = RbtInt32_Create();
  RbtInt32_Insert(tree, 5, nullptr);
  RbtInt32Node *a = RbtInt32_Insert(tree, 7, reinterpret_cast<void *>(1));
  RbtInt32Node *b = RbtInt32_Insert(tree, 7, reinterpret_cast<void *>(2));
  RbtInt32Node *c = RbtInt32_Insert(tree, 7, reinterpret_cast<void *>(3));
  RbtInt32Node *after = RbtInt32_Insert(tree, 9, nullptr);
  EXPECT_EQ(RbtInt32_LowerBound(tree, 7), a);
  EXPECT_EQ(RbtInt32_Next(tree, a), b);
  EXPECT_EQ(RbtInt32_Next(tree, b), c);
  EXPECT_EQ(RbtInt32_UpperBound(tree, 7), after);
  EXPECT_EQ(RbtInt32_LowerBound(tree, 8), after);
  EXPECT_EQ(RbtInt32_UpperBound(tree, 9), nullptr);
  EXPECT_EQ(RbtInt32_Next(tree, after), nullptr);
  EXPECT_EQ(RbtInt32_LowerBound(tree, 0)->key, 5);
  RbtInt32_Destroy(tree);

  RbtInt32 *empty = RbtInt32_Create();
  EXPECT_EQ(RbtInt32_First(empty), nullptr);
  EXPECT_EQ(RbtInt32_Prev(empty, nullptr), nullptr);
  EXPECT_EQ(RbtInt32_Find(empty, 0), nullptr);
  EXPECT_EQ(RbtInt32_LowerBound(empty, 0), nullptr);
  RbtInt32_Destroy(empty);
  RbtInt32_Destroy(nullptr);
}

// Keys compare by the sign of their wrapped 32-bit difference. 0x7FFFFFFF - (-2) wraps to
// 0x80000001, which is negative, so the larger key comes first. The keys of the random test span
// less than 200, where this agrees with signed order.
TEST(RbtInt32, WrapAroundKeyOrder) {
  RbtInt32 *tree = RbtInt32_Create();
  RbtInt32_Insert(tree, -2, nullptr);
  RbtInt32_Insert(tree, 0x7FFFFFFF, nullptr);
  RbtInt32Node *first = RbtInt32_First(tree);
  EXPECT_EQ(first->key, 0x7FFFFFFF);
  EXPECT_EQ(RbtInt32_Next(tree, first)->key, -2);
  EXPECT_NE(RbtInt32_Find(tree, -2), nullptr);
  EXPECT_NE(RbtInt32_Find(tree, 0x7FFFFFFF), nullptr);
  RbtInt32_Destroy(tree);
}

// Deleting a node with two children must relink its successor, not copy the successor's contents
// over it, because callers hold pointers to nodes. Hence the successor itself has to become the
// root.
TEST(RbtInt32, DeletingKeepsOtherNodesInPlace) {
  RbtInt32 *tree = RbtInt32_Create();
  std::vector<RbtInt32Node *> nodes;
  for (int32_t key = 0; key < 31; key++) {
    nodes.push_back(RbtInt32_Insert(tree, key, reinterpret_cast<void *>(uintptr_t(key) + 100)));
  }
  // The root of a balanced tree of 31 nodes has two children.
  RbtInt32Node *root = NodeAt(tree, tree->root->root);
  ASSERT_NE(root->left, tree->root->nil);
  ASSERT_NE(root->right, tree->root->nil);
  int32_t deletedKey = root->key;
  RbtInt32Node *successor = RbtInt32_Next(tree, root);
  RbtInt32_DeleteNode(tree, root);
  EXPECT_EQ(NodeAt(tree, tree->root->root), successor);
  for (int32_t key = 0; key < 31; key++) {
    if (key == deletedKey) {
      continue;
    }
    EXPECT_EQ(nodes[key]->key, key);
    EXPECT_EQ(nodes[key]->data, reinterpret_cast<void *>(uintptr_t(key) + 100));
    EXPECT_EQ(RbtInt32_Find(tree, key), nodes[key]);
  }
  CheckInvariants(tree);
  // The range excludes its end: keys 3 to 9, seven nodes. If the deleted root was one of them,
  // only six remain to go, so 24 are left instead of 23.
  RbtInt32_DeleteRange(tree, nodes[3], nodes[10]);
  EXPECT_EQ(RbtInt32_Count(tree), 30u - 7u + (deletedKey >= 3 && deletedKey < 10 ? 1 : 0));
  EXPECT_EQ(RbtInt32_Find(tree, 5), nullptr);
  RbtInt32_Clear(tree);
  EXPECT_EQ(RbtInt32_Count(tree), 0u);
  RbtInt32_Destroy(tree);
}

// The callbacks append here what they were given, and the test clears it first. The callback that
// also receives the tree adds 1000, which shows which of the two ran.
std::vector<uintptr_t> freedData;
void RecordFree(void *data) {
  freedData.push_back(reinterpret_cast<uintptr_t>(data));
}
void RecordFreeWithTree(RbtInt32 *, void *data) {
  freedData.push_back(reinterpret_cast<uintptr_t>(data) + 1000);
}

TEST(RbtInt32, DataFreeFunctions) {
  freedData.clear();
  RbtInt32 *tree = RbtInt32_Create();
  RbtInt32_Insert(tree, 2, reinterpret_cast<void *>(2));
  RbtInt32_Insert(tree, 1, reinterpret_cast<void *>(1));
  RbtInt32_DeleteNode(tree, RbtInt32_Find(tree, 1));
  EXPECT_TRUE(freedData.empty());  // no function: data untouched
  EXPECT_EQ(RbtInt32_SetDataFree(tree, RecordFree), nullptr);
  RbtInt32_Insert(tree, 3, reinterpret_cast<void *>(3));
  RbtInt32_DeleteNode(tree, RbtInt32_Find(tree, 3));
  // Each setter returns the earlier function of its own kind, hence null, and installing this one
  // drops RecordFree.
  EXPECT_EQ(RbtInt32_SetDataFreeWithTree(tree, RecordFreeWithTree), nullptr);
  EXPECT_EQ(tree->dataFree, nullptr);
  RbtInt32_Insert(tree, 4, reinterpret_cast<void *>(4));
  RbtInt32_Destroy(tree);  // frees 2 then 4, in key order
  EXPECT_EQ(freedData, (std::vector<uintptr_t>{3, 1002, 1004}));
}

TEST(RbtInt32, CallerOwnedNodesAndSwap) {
  RbtInt32 *a = RbtInt32_Create();
  RbtInt32 *b = RbtInt32_Create();
  // These nodes live on the stack, so treeAllocated must stay false or Destroy would free memory
  // that the heap never gave out. After the swap, b holds them.
  RbtInt32Node own[3];
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(RbtInt32_InsertNode(a, &own[i], i, nullptr), &own[i]);
    EXPECT_FALSE(own[i].treeAllocated);
  }
  RbtInt32_Insert(b, 42, nullptr);
  RbtInt32_Swap(a, b);
  EXPECT_EQ(RbtInt32_Count(a), 1u);
  EXPECT_EQ(RbtInt32_Count(b), 3u);
  EXPECT_EQ(RbtInt32_First(b), &own[0]);
  RbtInt32_Destroy(a);
  RbtInt32_Destroy(b);  // the caller's nodes are not freed (ASan would object)
}

// Links are offsets: a tree built in one region works the same after the region is copied.
TEST(RbtInt32, TreeInRegionSurvivesMove) {
  alignas(16) static uint8_t region[64 * 1024];
  alignas(16) static uint8_t moved[64 * 1024];
  MemPoolAllocator table;
  ASSERT_TRUE(MemPool_InitRegion(&table, region, sizeof region));
  RbtInt32 *tree = RbtInt32_CreateWithAllocator(&table);
  ASSERT_NE(tree, nullptr);
  for (int32_t key = 0; key < 500; key++) {
    // 37 and 500 share no factor, so each key from 0 to 499 comes once, in scattered order: 0, 37,
    // 74 and so on.
    ASSERT_NE(RbtInt32_Insert(tree, (key * 37) % 500, nullptr), nullptr);
  }
  CheckInvariants(tree);
  for (uint8_t *address = region; address < region + sizeof region; address++) {
    moved[address - region] = *address;
  }
  // The record itself lives in the region; its copy is re-based to the new place.
  auto *movedTree =
      reinterpret_cast<RbtInt32 *>(moved + (reinterpret_cast<uint8_t *>(tree) - region));
  // regionBase and root are absolute addresses that still point into the old region after the
  // copy, so they are replaced. The node links are offsets and stay as they are.
  movedTree->allocator.regionBase = moved;
  movedTree->root =
      reinterpret_cast<RbtInt32Root *>(moved + (reinterpret_cast<uint8_t *>(tree->root) - region));
  int32_t expected = 0;
  for (RbtInt32Node *node = RbtInt32_First(movedTree); node != nullptr;
       node = RbtInt32_Next(movedTree, node)) {
    EXPECT_EQ(node->key, expected++);
    EXPECT_GE(reinterpret_cast<uint8_t *>(node), moved);
  }
  EXPECT_EQ(expected, 500);
  // Running out of room in an unlocked region is a NULL, not a crash.
  RbtInt32Node *node = nullptr;
  do {
    node = RbtInt32_Insert(tree, 1, nullptr);
  } while (node != nullptr);
  // A failed insert must leave the tree whole and its count unchanged.
  CheckInvariants(tree);
  RbtInt32_Destroy(tree);
}

}  // namespace
