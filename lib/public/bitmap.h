/*
 * Bitmap: a sparse bitmap over the whole 32-bit index range, kept as a three-level tree of pages
 * (9 + 9 + 9 index bits, then 5 bits within a word). Regions whose bits are all equal cost one
 * entry. Not thread-safe: callers serialise.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct BitmapPage;
typedef BitmapPage *Bitmap;

/* A new bitmap with every bit clear. */
Bitmap Bitmap_Create(void);
/* Frees every page and sets *bitmap to NULL. */
void Bitmap_Destroy(Bitmap *bitmap);
bool Bitmap_Test(Bitmap bitmap, uint32_t index);
/* Sets or clears the bit; returns its previous value. */
bool Bitmap_Set(Bitmap bitmap, uint32_t index, bool value);
/* The first index after index whose bit equals value (wrapping from 0xFFFFFFFF to 0), or index
 * itself when there is none up to the end of the range. */
uint32_t Bitmap_NextBit(Bitmap bitmap, uint32_t index, bool value);
/* Bytes held by the bitmap's pages. */
size_t Bitmap_MemoryUsed(Bitmap bitmap);
