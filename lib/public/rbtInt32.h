/*
 * RbtInt32: an ordered map from signed 32-bit keys to data pointers, as a red-black tree with a
 * sentinel node. Links between nodes are offsets from the allocator's region base (base NULL:
 * offsets equal addresses), so a tree may live in a memory region. Duplicate keys are allowed and
 * keep insertion order.
 *
 * Key order: key a comes before key b when the wrapped 32-bit difference a - b is negative; for
 * keys less than 2^31 apart this is signed order.
 */
#pragma once

#include <cstdint>

#include "memPool.h"

typedef uintptr_t RbtInt32Link;  // 0 for no node, else node address - region base

struct RbtInt32Node {
  RbtInt32Link parent;
  RbtInt32Link left;
  RbtInt32Link right;
  int32_t key;
  void *data;
  uint8_t color;       // 1 red, 0 black
  bool treeAllocated;  // the tree allocated the node and frees it
};

struct RbtInt32Root {
  RbtInt32Link root;
  RbtInt32Link nil;  // the sentinel
  uint32_t count;
};

struct RbtInt32;
typedef void (*RbtInt32DataFreeFn)(void *data);
typedef void (*RbtInt32DataFreeWithTreeFn)(RbtInt32 *tree, void *data);

struct RbtInt32 {
  MemPoolAllocator allocator;
  RbtInt32DataFreeFn dataFree;                  // NULL at creation
  RbtInt32DataFreeWithTreeFn dataFreeWithTree;  // used only when dataFree is NULL
  bool ownsRecord;                              // the record came from its own allocator
  RbtInt32Root *root;
};

/* An empty tree on the standard heap, or NULL when an allocation fails. */
RbtInt32 *RbtInt32_Create(void);
/* An empty tree on a copy of the given allocator table, or NULL when an allocation fails. */
RbtInt32 *RbtInt32_CreateWithAllocator(const MemPoolAllocator *allocator);
/* Allocates the root record and the sentinel of a record that already holds its allocator. */
bool RbtInt32_InitEmpty(RbtInt32 *tree);
/* Deletes every node (freeing data as RbtInt32_DeleteNode does) and the tree. NULL is ignored. */
void RbtInt32_Destroy(RbtInt32 *tree);

/* A new tree-allocated node, or NULL when the allocation fails. */
RbtInt32Node *RbtInt32_Insert(RbtInt32 *tree, int32_t key, void *data);
/* Inserts with caller-owned node memory (which stays the caller's after deletion). */
RbtInt32Node *RbtInt32_InsertNode(RbtInt32 *tree, RbtInt32Node *node, int32_t key, void *data);

/* A node with the key (with duplicates, not necessarily the first in order), or NULL. */
RbtInt32Node *RbtInt32_Find(const RbtInt32 *tree, int32_t key);
/* The first node whose key is not before key, or NULL. */
RbtInt32Node *RbtInt32_LowerBound(const RbtInt32 *tree, int32_t key);
/* The first node whose key is after key, or NULL. */
RbtInt32Node *RbtInt32_UpperBound(const RbtInt32 *tree, int32_t key);
RbtInt32Node *RbtInt32_First(const RbtInt32 *tree);
/* The next node in order, NULL after the last. */
RbtInt32Node *RbtInt32_Next(const RbtInt32 *tree, const RbtInt32Node *node);
/* The previous node in order, NULL before the first; with node NULL, the last node. */
RbtInt32Node *RbtInt32_Prev(const RbtInt32 *tree, const RbtInt32Node *node);

/* Removes the node, freeing its data through the data free function when one is set. Other
 * nodes keep their addresses, keys and data. */
void RbtInt32_DeleteNode(RbtInt32 *tree, RbtInt32Node *node);
/* Deletes the nodes from `from` up to but not including `to` (NULL: to the end). */
void RbtInt32_DeleteRange(RbtInt32 *tree, RbtInt32Node *from, RbtInt32Node *to);
void RbtInt32_Clear(RbtInt32 *tree);
uint32_t RbtInt32_Count(const RbtInt32 *tree);

/* Set one form of data free function, clearing the other; give the previous one of that form. */
RbtInt32DataFreeFn RbtInt32_SetDataFree(RbtInt32 *tree, RbtInt32DataFreeFn function);
RbtInt32DataFreeWithTreeFn RbtInt32_SetDataFreeWithTree(RbtInt32 *tree,
                                                        RbtInt32DataFreeWithTreeFn function);
/* Exchanges the contents (root, sentinel, count) of two trees. */
void RbtInt32_Swap(RbtInt32 *a, RbtInt32 *b);
