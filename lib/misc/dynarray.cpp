/*
 * DynArray: fixed-width elements over a growable buffer.
 */
#include "dynarray.h"

#include <cstdlib>

bool DynArray_Init(DynArray *array, uint32_t count, size_t width) {
  GrowBuf_Init(&array->buffer);
  // The width must be set before DynArray_SetCount, which multiplies by it.
  array->width = width;
  return DynArray_SetCount(array, count);
}

void DynArray_Destroy(DynArray *array) {
  GrowBuf_Destroy(&array->buffer);
}

bool DynArray_SetCount(DynArray *array, uint32_t count) {
  uint64_t bytes = uint64_t{count} * array->width;
  if (bytes > UINT32_MAX) {
    return false;  // the buffer's length is 32-bit
  }
  // Shrinking only lowers the length and keeps the block. Nothing here clears added elements, so
  // the caller must fill them.
  if (bytes > array->buffer.allocated &&
      !GrowBuf_Enlarge(&array->buffer, static_cast<uint32_t>(bytes))) {
    return false;
  }
  array->buffer.length = static_cast<uint32_t>(bytes);
  return true;
}

uint32_t DynArray_Count(const DynArray *array) {
  // A width of zero would otherwise divide by zero.
  return array->width == 0 ? 0 : static_cast<uint32_t>(array->buffer.length / array->width);
}

void DynArray_QSort(DynArray *array, DynArrayCmp compare) {
  uint32_t count = DynArray_Count(array);
  // With fewer than two elements there is nothing to order, and the data pointer is not touched.
  if (count > 1) {
    qsort(array->buffer.data, count, array->width, compare);
  }
}
