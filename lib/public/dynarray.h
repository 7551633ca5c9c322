/*
 * DynArray: an array of fixed-width elements over a growable buffer. The element count is the
 * buffer's length divided by the width.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "growBuf.h"

struct DynArray {
  GrowBuf buffer;
  size_t width;  // element size in bytes
};

typedef int (*DynArrayCmp)(const void *a, const void *b);

/* An empty array of the given width, then DynArray_SetCount(count); false when memory runs out. */
bool DynArray_Init(DynArray *array, uint32_t count, size_t width);
void DynArray_Destroy(DynArray *array);
/* Grows the buffer when needed and sets the count; new elements are not cleared. False when
 * memory runs out (the array unchanged). */
bool DynArray_SetCount(DynArray *array, uint32_t count);
uint32_t DynArray_Count(const DynArray *array);
/* The address of element i (i below the count). */
inline void *DynArray_AddressOf(const DynArray *array, uint32_t i) {
  return array->buffer.data + i * array->width;
}
void DynArray_QSort(DynArray *array, DynArrayCmp compare);
