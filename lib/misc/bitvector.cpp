/*
 * Bit vectors: counted arrays of bits in 32-bit words.
 */
#include "bitvector.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "panic.h"

namespace {

// Stores a counted sequence of bits in one heap block, a header followed by 32-bit words, with bit
// n at position n % 32 of word n / 32. Bits of the last word at or above numBits may hold
// leftovers, so the counting and searching code masks them off, while resizing and the unions
// clear them first. NextExtent and RunAt are built on NextBit, which reads its words through
// SearchWord. Functions that take a range or offset work a word at a time where they can, and
// resizing may move the block, so it takes the address of the caller's pointer.
constexpr uint32_t kMaxBits = 2147483647u;

// Rounds up: 32 bits need one word, 33 need two, 0 need none. The sum is done in 64 bits so that a
// count near the 32-bit limit does not wrap to a tiny result.
uint32_t WordsFor(uint32_t numBits) {
  return static_cast<uint32_t>((uint64_t{numBits} + 31) / 32);
}

size_t BlockSize(uint32_t numWords) {
  return sizeof(BitVector) + static_cast<size_t>(numWords) * sizeof(uint32_t);
}

// Mask of the meaningful bits of the last word.
uint32_t LastWordMask(const BitVector *bitVector) {
  uint32_t used = bitVector->numBits % 32;
  // A full last word is handled apart because a remainder of 0 would otherwise give an empty mask.
  // With 40 bits, used is 8 and the mask is 0xFF.
  return used == 0 ? 0xFFFFFFFFu : (1u << used) - 1;
}

void ClearTailBits(BitVector *bitVector) {
  if (bitVector->numWords != 0) {
    bitVector->words[bitVector->numWords - 1] &= LastWordMask(bitVector);
  }
}

// Adds neighbouring bits in parallel: into pairs, then nibbles, then bytes; the multiplication
// sums the four bytes into the top one. For 0xFF the steps give 0xAA, 0x44, 0x08 and finally 8.
uint32_t PopCount(uint32_t word) {
  word = word - ((word >> 1) & 0x55555555u);
  word = (word & 0x33333333u) + ((word >> 2) & 0x33333333u);
  word = (word + (word >> 4)) & 0x0f0f0f0fu;
  return (word * 0x01010101u) >> 24;
}

// Word i as read for a search for value: inverted when looking for clear bits, tail masked off.
uint32_t SearchWord(const BitVector *bitVector, uint32_t i, bool value) {
  uint32_t word = value ? bitVector->words[i] : ~bitVector->words[i];
  if (i == bitVector->numWords - 1) {
    // Without the mask, inverting the unused tail would make it look like clear bits past the end.
    word &= LastWordMask(bitVector);
  }
  return word;
}

}  // namespace

BitVector *BitVector_Alloc(uint32_t numBits) {
  uint32_t numWords = WordsFor(numBits);
  // The zeroed block makes every bit start clear.
  BitVector *bitVector = static_cast<BitVector *>(calloc(1, BlockSize(numWords)));
  if (bitVector != nullptr) {
    bitVector->numBits = numBits;
    bitVector->numWords = numWords;
  }
  return bitVector;
}

BitVector *BitVector_AllocOrPanic(uint32_t numBits) {
  BitVector *bitVector = BitVector_Alloc(numBits);
  VERIFY_MEM_ALLOC(bitVector);
  return bitVector;
}

// Header and words are one block, so a single copy duplicates the whole vector; null means the
// allocation failed.
BitVector *BitVector_Clone(const BitVector *bitVector) {
  size_t size = BlockSize(bitVector->numWords);
  BitVector *copy = static_cast<BitVector *>(malloc(size));
  if (copy != nullptr) {
    memcpy(copy, bitVector, size);
  }
  return copy;
}

BitVector *BitVector_CloneOrPanic(const BitVector *bitVector) {
  BitVector *copy = BitVector_Clone(bitVector);
  VERIFY_MEM_ALLOC(copy);
  return copy;
}

void BitVector_Free(BitVector *bitVector) {
  free(bitVector);
}

// Bits gained by growing read as clear. On failure the old block and the caller's pointer stay
// valid; on success any other pointer to the old block may be stale.
bool BitVector_Resize(BitVector **bitVectorPointer, uint32_t numBits) {
  BitVector *bitVector = *bitVectorPointer;
  // Must run while numBits still holds the old size: growing from 10 to 20 bits keeps the same
  // word, and leftovers in bits 10 to 19 would otherwise become visible.
  ClearTailBits(bitVector);
  uint32_t numWords = WordsFor(numBits);
  if (numWords == bitVector->numWords) {
    bitVector->numBits = numBits;
    return true;
  }
  BitVector *resized = static_cast<BitVector *>(realloc(bitVector, BlockSize(numWords)));
  if (resized == nullptr) {
    return false;
  }
  if (numWords > resized->numWords) {
    // realloc leaves the added words uninitialized; numWords still holds the old count here.
    memset(&resized->words[resized->numWords], 0,
           static_cast<size_t>(numWords - resized->numWords) * sizeof(uint32_t));
  }
  resized->numBits = numBits;
  resized->numWords = numWords;
  *bitVectorPointer = resized;
  return true;
}

// Sets bits start to start + count - 1. The range must lie inside the vector, as nothing here
// checks it. For start 8 and count 30, bits 8 to 31 of word 0 are set first, then the low 6 bits
// of word 1.
void BitVector_SetRange(BitVector *bitVector, uint32_t start, uint32_t count) {
  if (count == 0) {
    return;
  }
  uint64_t end = uint64_t{start} + count;
  uint32_t word = start / 32;
  uint32_t position = start % 32;
  if (position != 0 || end - start < 32) {
    uint32_t bitsHere = 32 - position;
    uint32_t mask = 0xFFFFFFFFu << position;
    // The range ends inside this word, so the mask is cut at both sides. The shift stays below 32
    // because the count is less than the bits left.
    if (end - start < bitsHere) {
      mask &= (1u << (position + (end - start))) - 1;
      bitVector->words[word] |= mask;
      return;
    }
    bitVector->words[word] |= mask;
    word++;
  }
  uint32_t lastWord = static_cast<uint32_t>(end / 32);
  for (; word < lastWord; word++) {
    bitVector->words[word] = 0xFFFFFFFFu;
  }
  // When the range ends on a word boundary, lastWord is one past the range and must not be
  // touched.
  if (end % 32 != 0) {
    bitVector->words[lastWord] |= (1u << (end % 32)) - 1;
  }
}

// Returns the net change in set bits: positive when setting, negative when clearing, with bits
// that already have the value not counted.
int32_t BitVector_AssignRange(BitVector *bitVector, uint32_t start, uint32_t count, bool value) {
  int32_t change = 0;
  for (uint64_t index = uint64_t{start} + count; index-- > start;) {
    uint32_t i = static_cast<uint32_t>(index);
    bool bit = BitVector_Test(bitVector, i);
    if (value && !bit) {
      BitVector_Set(bitVector, i);
      change++;
    } else if (!value && bit) {
      BitVector_Clear(bitVector, i);
      change--;
    }
  }
  return change;
}

uint32_t BitVector_Count(const BitVector *bitVector) {
  uint32_t count = 0;
  // Written as i + 1 so that a vector without words does not wrap numWords - 1.
  for (uint32_t i = 0; i + 1 < bitVector->numWords; i++) {
    count += PopCount(bitVector->words[i]);
  }
  if (bitVector->numWords != 0) {
    count += PopCount(bitVector->words[bitVector->numWords - 1] & LastWordMask(bitVector));
  }
  return count;
}

bool BitVector_IsEmpty(const BitVector *bitVector) {
  for (uint32_t i = 0; i < bitVector->numWords; i++) {
    if (SearchWord(bitVector, i, true) != 0) {
      return false;
    }
  }
  return true;
}

uint32_t BitVector_Union(BitVector *source, BitVector *destination) {
  ClearTailBits(source);
  ClearTailBits(destination);
  if (destination->numWords == 0) {
    return 0;
  }
  uint32_t numWords =
      source->numWords < destination->numWords ? source->numWords : destination->numWords;
  uint32_t newlySet = 0;
  for (uint32_t i = 0; i < numWords; i++) {
    // Counted before the merge, since afterwards no source bit is missing from the destination.
    // Source 0110 and destination 0011 give 1.
    newlySet += PopCount(source->words[i] & ~destination->words[i]);
    destination->words[i] |= source->words[i];
  }
  return newlySet;
}

// Source bit n lands on destination bit n + offset; whatever falls past the end is dropped.
void BitVector_UnionAtOffset(BitVector *source, BitVector *destination, uint32_t offset) {
  ClearTailBits(source);
  ClearTailBits(destination);
  uint32_t wordOffset = offset / 32;
  uint32_t shift = offset % 32;
  for (uint32_t i = 0; i < source->numWords; i++) {
    uint64_t target = uint64_t{i} + wordOffset;
    if (target >= destination->numWords) {
      break;
    }
    uint32_t word = source->words[i];
    // An aligned offset is handled apart because shifting a 32-bit word right by 32 is undefined.
    if (shift == 0) {
      destination->words[target] |= word;
      continue;
    }
    destination->words[target] |= word << shift;
    if (target + 1 < destination->numWords) {
      // The bits pushed out of the top go to the next word. With offset 40, shift is 8 and source
      // bit 30 becomes bit 6 of word 2, which is bit 70.
      destination->words[target + 1] |= word >> (32 - shift);
    }
  }
  // Bits that land at or above the destination's bit count carry no meaning.
  ClearTailBits(destination);
}

// Finds the first bit equal to value at or after start. The output is written only on success.
bool BitVector_NextBit(const BitVector *bitVector, uint32_t start, bool value, uint32_t *index) {
  if (start >= bitVector->numBits) {
    return false;
  }
  uint32_t i = start / 32;
  uint32_t word = SearchWord(bitVector, i, value) & (0xFFFFFFFFu << (start % 32));
  while (word == 0) {
    if (++i >= bitVector->numWords) {
      return false;
    }
    word = SearchWord(bitVector, i, value);
  }
  uint32_t found = i * 32 + static_cast<uint32_t>(std::countr_zero(word));
  if (found >= bitVector->numBits) {
    return false;
  }
  *index = found;
  return true;
}

// Finds the last bit equal to value strictly below start, so passing numBits searches the whole
// vector.
bool BitVector_PrevBit(const BitVector *bitVector, uint32_t start, bool value, uint32_t *index) {
  if (start > bitVector->numBits || start == 0) {
    return false;
  }
  uint32_t last = start - 1;
  uint32_t i = last / 32;
  uint32_t position = last % 32;
  // Position 31 needs its own case, as a shift by 32 is undefined.
  uint32_t mask = position == 31 ? 0xFFFFFFFFu : (1u << (position + 1)) - 1;
  uint32_t word = SearchWord(bitVector, i, value) & mask;
  while (word == 0) {
    if (i == 0) {
      return false;
    }
    i--;
    word = SearchWord(bitVector, i, value);
  }
  *index = i * 32 + 31 - static_cast<uint32_t>(std::countl_zero(word));
  return true;
}

// Finds the next run of bits equal to value. With bits 2 to 4 set and start 0, a search for set
// bits gives start 2 and length 3.
bool BitVector_NextExtent(const BitVector *bitVector, uint32_t start, bool value,
                          uint32_t *extentStart, uint32_t *extentLength) {
  uint32_t first;
  if (!BitVector_NextBit(bitVector, start, value, &first)) {
    return false;
  }
  uint32_t end;
  if (!BitVector_NextBit(bitVector, first, !value, &end)) {
    end = bitVector->numBits;
  }
  *extentStart = first;
  *extentLength = end - first;
  return true;
}

// Measures from index to the next bit that differs, or to the end, not back to where the run
// began. index must be below numBits.
uint32_t BitVector_RunAt(const BitVector *bitVector, uint32_t index, bool *value,
                         uint32_t *length) {
  bool bit = BitVector_Test(bitVector, index);
  uint32_t end;
  if (!BitVector_NextBit(bitVector, index, !bit, &end)) {
    end = bitVector->numBits;
  }
  *value = bit;
  *length = end - index;
  return *length;
}

uint32_t BitVector_MaxBits(void) {
  return kMaxBits;
}
