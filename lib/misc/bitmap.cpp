/*
 * Sparse bitmaps over the 32-bit index range: a top page, middle pages and leaf pages of 512
 * entries each. Above the leaves an entry is 0 (all bits below clear), all ones (all set) or a
 * page; page entries are pointer-wide. A leaf entry is a 32-bit word of bits.
 */
#include "bitmap.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "panic.h"
#include "util.h"

struct BitmapPage {
  uint16_t clearCount;  // entries equal to 0
  uint16_t setCount;    // entries equal to kAllSet
  uintptr_t entries[512];
};

namespace {

constexpr uintptr_t kAllSet = 0xFFFFFFFFu;
constexpr uint32_t kEntries = 512;
constexpr uint32_t kWordPositions = 1u << 27;  // 32-bit words in the index range

uint32_t TopIndex(uint32_t index) {
  return index >> 23;
}
uint32_t MiddleIndex(uint32_t index) {
  return (index >> 14) & 511;
}
uint32_t WordIndex(uint32_t index) {
  return (index >> 5) & 511;
}

bool IsUniform(uintptr_t entry) {
  return entry == 0 || entry == kAllSet;
}

BitmapPage *PageOf(uintptr_t entry) {
  return reinterpret_cast<BitmapPage *>(entry);
}

BitmapPage *NewUniformPage(uintptr_t value) {
  auto *page = static_cast<BitmapPage *>(Util_SafeMalloc(sizeof(BitmapPage)));
  page->clearCount = value == 0 ? kEntries : 0;
  page->setCount = value == 0 ? 0 : kEntries;
  for (uintptr_t &entry : page->entries) {
    entry = value;
  }
  return page;
}

uint16_t &CountFor(BitmapPage *page, uintptr_t value) {
  return value == 0 ? page->clearCount : page->setCount;
}

// The word at a word position: a leaf word, or the uniform entry above that holds no page.
uint32_t ReadWord(const BitmapPage *top, uint32_t position) {
  uintptr_t entry = top->entries[position >> 18];
  if (IsUniform(entry)) {
    return static_cast<uint32_t>(entry);
  }
  entry = PageOf(entry)->entries[(position >> 9) & 511];
  if (IsUniform(entry)) {
    return static_cast<uint32_t>(entry);
  }
  return static_cast<uint32_t>(PageOf(entry)->entries[position & 511]);
}

// The first word position at or after position that may hold a bit of value: whole uniform
// regions of the other value are stepped over at once.
uint32_t SkipUniform(const BitmapPage *top, uint32_t position, uintptr_t other) {
  while (position < kWordPositions) {
    uintptr_t entry = top->entries[position >> 18];
    if (entry == other) {
      position = ((position >> 18) + 1) << 18;
      continue;
    }
    if (!IsUniform(entry) && PageOf(entry)->entries[(position >> 9) & 511] == other) {
      position = ((position >> 9) + 1) << 9;
      continue;
    }
    break;
  }
  return position;
}

}  // namespace

Bitmap Bitmap_Create(void) {
  return NewUniformPage(0);
}

void Bitmap_Destroy(Bitmap *bitmap) {
  BitmapPage *top = *bitmap;
  if (top == nullptr) {
    return;
  }
  for (uintptr_t middleEntry : top->entries) {
    if (IsUniform(middleEntry)) {
      continue;
    }
    BitmapPage *middle = PageOf(middleEntry);
    for (uintptr_t leafEntry : middle->entries) {
      if (!IsUniform(leafEntry)) {
        free(PageOf(leafEntry));
      }
    }
    free(middle);
  }
  free(top);
  *bitmap = nullptr;
}

bool Bitmap_Test(Bitmap bitmap, uint32_t index) {
  uintptr_t entry = bitmap->entries[TopIndex(index)];
  if (IsUniform(entry)) {
    return entry != 0;
  }
  entry = PageOf(entry)->entries[MiddleIndex(index)];
  if (IsUniform(entry)) {
    return entry != 0;
  }
  uintptr_t word = PageOf(entry)->entries[WordIndex(index)];
  return (word >> (index & 31)) & 1;
}

bool Bitmap_Set(Bitmap bitmap, uint32_t index, bool value) {
  const uintptr_t wanted = value ? kAllSet : 0;
  const uintptr_t other = value ? 0 : kAllSet;
  const uint32_t slots[2] = {TopIndex(index), MiddleIndex(index)};
  BitmapPage *pages[3] = {bitmap, nullptr, nullptr};

  for (int level = 0; level < 2; level++) {
    BitmapPage *page = pages[level];
    uintptr_t &entry = page->entries[slots[level]];
    if (entry == wanted) {
      return value;
    }
    if (entry == other) {
      entry = reinterpret_cast<uintptr_t>(NewUniformPage(other));
      CountFor(page, other)--;
    }
    pages[level + 1] = PageOf(entry);
  }

  BitmapPage *leaf = pages[2];
  uintptr_t &word = leaf->entries[WordIndex(index)];
  uintptr_t bit = uintptr_t{1} << (index & 31);
  bool previous = (word & bit) != 0;
  if (previous == value) {
    return previous;
  }
  if (IsUniform(word)) {
    CountFor(leaf, word)--;
  }
  word ^= bit;
  if (word == wanted) {
    // A page whose entries all stand for the value collapses into one entry of its parent.
    for (int level = 2; level >= 0; level--) {
      BitmapPage *page = pages[level];
      uint16_t &count = CountFor(page, wanted);
      if (level == 0) {
        if (count >= kEntries) {
          Panic("ASSERT %s:%d bugNr=%d\n", __FILE__, __LINE__, 0);
        }
        count++;
        break;
      }
      count++;
      if (count < kEntries) {
        break;
      }
      free(page);
      pages[level - 1]->entries[slots[level - 1]] = wanted;
    }
  }
  return previous;
}

uint32_t Bitmap_NextBit(Bitmap bitmap, uint32_t index, bool value) {
  uint32_t start = index + 1;
  uint32_t position = start >> 5;
  uint32_t below = (1u << (start & 31)) - 1;
  uint32_t word = ReadWord(bitmap, position);
  word = value ? (word & ~below) : (word | below);
  const uint32_t miss = value ? 0 : 0xFFFFFFFFu;
  while (word == miss) {
    position = SkipUniform(bitmap, position + 1, miss);
    if (position >= kWordPositions) {
      return index;
    }
    word = ReadWord(bitmap, position);
  }
  uint32_t bit = static_cast<uint32_t>(std::countr_zero(value ? word : ~word));
  return position * 32 + bit;
}

size_t Bitmap_MemoryUsed(Bitmap bitmap) {
  size_t pages = 1;
  for (uintptr_t middleEntry : bitmap->entries) {
    if (IsUniform(middleEntry)) {
      continue;
    }
    pages++;
    for (uintptr_t leafEntry : PageOf(middleEntry)->entries) {
      if (!IsUniform(leafEntry)) {
        pages++;
      }
    }
  }
  return pages * sizeof(BitmapPage);
}
