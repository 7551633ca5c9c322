/*
 * Checked allocation and small utilities.
 *
 * The checked allocators end the process through Panic when memory runs out, so callers never
 * test their result for an out-of-memory failure. Blocks are released with free().
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* bugNumber is -1 for none. A NULL result only for an empty request (size or count 0). */
void *Util_CheckedMalloc(int32_t bugNumber, size_t size, const char *file, int line);
void *Util_CheckedCalloc(int32_t bugNumber, size_t count, size_t size, const char *file, int line);
void *Util_CheckedRealloc(int32_t bugNumber, void *old, size_t size, const char *file, int line);
/* A NULL string gives NULL. */
char *Util_CheckedStrdup(int32_t bugNumber, const char *string, const char *file, int line);
/* Copies up to the first zero byte, or n bytes when none is among them; always terminated. */
char *Util_CheckedStrndup(int32_t bugNumber, const char *buffer, size_t n, const char *file,
                          int line);

#define Util_SafeMalloc(size) Util_CheckedMalloc(-1, (size), __FILE__, __LINE__)
#define Util_SafeCalloc(count, size) Util_CheckedCalloc(-1, (count), (size), __FILE__, __LINE__)
#define Util_SafeRealloc(old, size) Util_CheckedRealloc(-1, (old), (size), __FILE__, __LINE__)
#define Util_SafeStrdup(string) Util_CheckedStrdup(-1, (string), __FILE__, __LINE__)
#define Util_SafeStrndup(buffer, n) Util_CheckedStrndup(-1, (buffer), (n), __FILE__, __LINE__)

/* Copies with memcpy, or as whole 32-bit words when destination, source and length are all
 * multiples of 4. Returns the destination. */
void *Util_Memcpy32(void *destination, const void *source, size_t length);

/* Fixed-point logarithms: numerator / denominator is log2 of value (denominator 65536) or log10
 * of value (denominator 217705); the logarithm of 0 is given as -1. */
void Util_FixedLog2(uint64_t value, int32_t *numerator, uint32_t *denominator);
void Util_FixedLog10(uint64_t value, int32_t *numerator, uint32_t *denominator);
/* Sleeps at least that long as measured on the monotonic system timer; returns the timer reading
 * at the end, in microseconds. */
uint64_t Util_Usleep(uint64_t microseconds);
/* Util_Usleep of seconds * 1000000. */
uint64_t Util_Sleep(uint32_t seconds);
