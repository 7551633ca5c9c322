/*
 * BitVector: a counted array of bits in 32-bit words; bit i is bit (i mod 32) of word i / 32.
 * Bits of the last word at or above numBits carry no meaning. Indexes and ranges are not
 * checked: callers keep them within numBits.
 */
#pragma once

#include <cstdint>

struct BitVector {
  uint32_t numBits;   // valid bits
  uint32_t numWords;  // (numBits + 31) / 32
  uint32_t words[];
};

/* A new zeroed vector, or NULL when memory runs out. Release with BitVector_Free. */
BitVector *BitVector_Alloc(uint32_t numBits);
/* As BitVector_Alloc; out of memory ends in Panic. */
BitVector *BitVector_AllocOrPanic(uint32_t numBits);
BitVector *BitVector_Clone(const BitVector *bitVector);
BitVector *BitVector_CloneOrPanic(const BitVector *bitVector);
/* NULL is ignored. */
void BitVector_Free(BitVector *bitVector);
/* Changes the bit count; added bits are clear. False (the vector unchanged) when memory runs
 * out. */
bool BitVector_Resize(BitVector **bitVector, uint32_t numBits);
/* Sets bits [start, start + count). */
void BitVector_SetRange(BitVector *bitVector, uint32_t start, uint32_t count);
/* Sets or clears bits [start, start + count); returns the net change in set bits. */
int32_t BitVector_AssignRange(BitVector *bitVector, uint32_t start, uint32_t count, bool value);
uint32_t BitVector_Count(const BitVector *bitVector);
/* True when no bit is set; the vector has at least one bit. */
bool BitVector_IsEmpty(const BitVector *bitVector);
/* destination |= source over the words both have; returns the bits newly set. */
uint32_t BitVector_Union(BitVector *source, BitVector *destination);
/* ORs source into destination shifted up by offset bits; bits beyond destination are dropped. */
void BitVector_UnionAtOffset(BitVector *source, BitVector *destination, uint32_t offset);
/* The first index at or after start whose bit equals value. */
bool BitVector_NextBit(const BitVector *bitVector, uint32_t start, bool value, uint32_t *index);
/* The last index below start whose bit equals value; false when none or start > numBits. */
bool BitVector_PrevBit(const BitVector *bitVector, uint32_t start, bool value, uint32_t *index);
/* The first run of bits equal to value at or after start. */
bool BitVector_NextExtent(const BitVector *bitVector, uint32_t start, bool value,
                          uint32_t *extentStart, uint32_t *extentLength);
/* The bit at index and the length of the run of equal bits that begins there. */
uint32_t BitVector_RunAt(const BitVector *bitVector, uint32_t index, bool *value, uint32_t *length);
/* The largest supported bit count. */
uint32_t BitVector_MaxBits(void);

/* Single bits. */
inline bool BitVector_Test(const BitVector *bitVector, uint32_t index) {
  return (bitVector->words[index / 32] >> (index % 32)) & 1;
}
inline void BitVector_Set(BitVector *bitVector, uint32_t index) {
  bitVector->words[index / 32] |= 1u << (index % 32);
}
inline void BitVector_Clear(BitVector *bitVector, uint32_t index) {
  bitVector->words[index / 32] &= ~(1u << (index % 32));
}
