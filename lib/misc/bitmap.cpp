/*
 * Sparse bitmaps over the 32-bit index range.
 */
#include "bitmap.h"

#include "panic.h"

Bitmap Bitmap_Create(void) { NOT_IMPLEMENTED(); }
void Bitmap_Destroy(Bitmap *) { NOT_IMPLEMENTED(); }
bool Bitmap_Test(Bitmap, uint32_t) { NOT_IMPLEMENTED(); }
bool Bitmap_Set(Bitmap, uint32_t, bool) { NOT_IMPLEMENTED(); }
uint32_t Bitmap_NextBit(Bitmap, uint32_t, bool) { NOT_IMPLEMENTED(); }
size_t Bitmap_MemoryUsed(Bitmap) { NOT_IMPLEMENTED(); }
