/*
 * GrowBuf: doubling up to 256 KiB keeps appends amortised constant; beyond that linear 256 KiB
 * steps bound the over-allocation of large buffers.
 */
#include "growBuf.h"

#include <cstdlib>
#include <cstring>

#include "panic.h"

namespace {
// Keeps a byte buffer on the C heap as a pointer, a used length and an allocated size. An append
// checks for room, enlarges through GrowBuf_Enlarge and GrowBuf_Resize when there is too little,
// and then copies the bytes in. A buffer must pass through GrowBuf_Init before other use, because
// later calls free or reallocate whatever data holds.
constexpr uint32_t kDoublingLimit = 0x40000;  // 256 KiB
}

GrowBuf *GrowBuf_Init(GrowBuf *buffer) {
  buffer->data = nullptr;
  buffer->length = 0;
  buffer->allocated = 0;
  return buffer;
}

void GrowBuf_Destroy(GrowBuf *buffer) {
  free(buffer->data);
  GrowBuf_Init(buffer);
}

// Takes ownership of data, which must come from malloc since later calls free or reallocate it.
// The old block is freed first, so data must not be the buffer's own block.
void GrowBuf_Attach(GrowBuf *buffer, uint32_t size, void *data) {
  free(buffer->data);
  buffer->data = static_cast<uint8_t *>(data);
  buffer->length = size;
  buffer->allocated = size;
}

void *GrowBuf_Detach(GrowBuf *buffer) {
  void *data = buffer->data;
  buffer->data = nullptr;
  buffer->allocated = 0;
  return data;
}

bool GrowBuf_Copy(const GrowBuf *source, GrowBuf *destination) {
  uint8_t *data = static_cast<uint8_t *>(malloc(source->allocated));
  // malloc(0) may return null, so null means failure only when bytes were asked for.
  if (data == nullptr && source->allocated != 0) {
    destination->data = nullptr;
    return false;
  }
  if (source->length != 0) {
    memcpy(data, source->data, source->length);
  }
  destination->data = data;
  destination->length = source->length;
  destination->allocated = source->allocated;
  return true;
}

void *GrowBuf_AllocCopy(const GrowBuf *buffer) {
  void *copy = malloc(buffer->length);
  if (copy != nullptr && buffer->length != 0) {
    memcpy(copy, buffer->data, buffer->length);
  }
  return copy;
}

bool GrowBuf_Resize(GrowBuf *buffer, uint32_t size) {
  if (size == 0) {
    free(buffer->data);
    buffer->data = nullptr;
    buffer->allocated = 0;
    return true;
  }
  // On failure realloc leaves the old block alive; storing the result only after the test keeps
  // the buffer usable.
  void *data = realloc(buffer->data, size);
  if (data == nullptr) {
    return false;
  }
  buffer->data = static_cast<uint8_t *>(data);
  buffer->allocated = size;
  return true;
}

bool GrowBuf_Trim(GrowBuf *buffer) { return GrowBuf_Resize(buffer, buffer->length); }

bool GrowBuf_Enlarge(GrowBuf *buffer, uint32_t needed) {
  uint32_t newSize;
  if (buffer->allocated == 0) {
    newSize = needed > 1024 ? needed : 1024;
  } else {
    // 1024 bytes grow to 2048, 0x40000 to 0x80000, and that to 0xC0000.
    newSize = buffer->allocated < kDoublingLimit ? buffer->allocated * 2
                                                 : buffer->allocated + kDoublingLimit;
    if (newSize < needed) {
      newSize = needed;
    }
    // A step that wrapped past 32 bits ends up below the present size and is refused.
    if (newSize < buffer->allocated) {
      return false;
    }
  }
  return GrowBuf_Resize(buffer, newSize);
}

bool GrowBuf_Append(GrowBuf *buffer, const void *bytes, uint32_t count) {
  if (count == 0) {
    return true;
  }
  // Unsigned addition wraps, so a sum below the old length reveals overflow: 0xFFFFFFF0 + 0x20
  // gives 0x10.
  uint32_t newLength = buffer->length + count;
  if (newLength < buffer->length) {
    return false;
  }
  if (newLength > buffer->allocated && !GrowBuf_Enlarge(buffer, newLength)) {
    return false;
  }
  memcpy(buffer->data + buffer->length, bytes, count);
  buffer->length = newLength;
  return true;
}

bool GrowBuf_CheckedAppend(GrowBuf *buffer, const void *bytes, uint32_t count, const char *file,
                           int line) {
  if (!GrowBuf_Append(buffer, bytes, count)) {
    Panic("Unrecoverable memory allocation failure at %s:%u\n", file, line);
  }
  return true;
}
