/*
 * Red-black trees over 32-bit keys with offset links.
 */
#include "rbtInt32.h"

#include "panic.h"

RbtInt32 *RbtInt32_Create(void) { NOT_IMPLEMENTED(); }
RbtInt32 *RbtInt32_CreateWithAllocator(const MemPoolAllocator *) { NOT_IMPLEMENTED(); }
bool RbtInt32_InitEmpty(RbtInt32 *) { NOT_IMPLEMENTED(); }
void RbtInt32_Destroy(RbtInt32 *) { NOT_IMPLEMENTED(); }
RbtInt32Node *RbtInt32_Insert(RbtInt32 *, int32_t, void *) { NOT_IMPLEMENTED(); }
RbtInt32Node *RbtInt32_InsertNode(RbtInt32 *, RbtInt32Node *, int32_t, void *) {
  NOT_IMPLEMENTED();
}
RbtInt32Node *RbtInt32_Find(const RbtInt32 *, int32_t) { NOT_IMPLEMENTED(); }
RbtInt32Node *RbtInt32_LowerBound(const RbtInt32 *, int32_t) { NOT_IMPLEMENTED(); }
RbtInt32Node *RbtInt32_UpperBound(const RbtInt32 *, int32_t) { NOT_IMPLEMENTED(); }
RbtInt32Node *RbtInt32_First(const RbtInt32 *) { NOT_IMPLEMENTED(); }
RbtInt32Node *RbtInt32_Next(const RbtInt32 *, const RbtInt32Node *) { NOT_IMPLEMENTED(); }
RbtInt32Node *RbtInt32_Prev(const RbtInt32 *, const RbtInt32Node *) { NOT_IMPLEMENTED(); }
void RbtInt32_DeleteNode(RbtInt32 *, RbtInt32Node *) { NOT_IMPLEMENTED(); }
void RbtInt32_DeleteRange(RbtInt32 *, RbtInt32Node *, RbtInt32Node *) { NOT_IMPLEMENTED(); }
void RbtInt32_Clear(RbtInt32 *) { NOT_IMPLEMENTED(); }
uint32_t RbtInt32_Count(const RbtInt32 *) { NOT_IMPLEMENTED(); }
RbtInt32DataFreeFn RbtInt32_SetDataFree(RbtInt32 *, RbtInt32DataFreeFn) { NOT_IMPLEMENTED(); }
RbtInt32DataFreeWithTreeFn RbtInt32_SetDataFreeWithTree(RbtInt32 *, RbtInt32DataFreeWithTreeFn) {
  NOT_IMPLEMENTED();
}
void RbtInt32_Swap(RbtInt32 *, RbtInt32 *) { NOT_IMPLEMENTED(); }
