/*
 * Loads and stores of fixed-width integers in a stated byte order, for every reader and writer of
 * on-disk and on-wire formats. They work on unaligned bytes and never cast structs over buffers.
 */
#pragma once

#include <cstdint>

/* Values are built from and split into single bytes by shifts, so the result is the same whatever
   the host's byte order. The 64-bit loads join two 32-bit loads, while the wider stores loop over
   the bytes. No length is checked: the caller must provide as many bytes as the width. */
inline uint16_t Endian_LoadLE16(const void *bytes) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t Endian_LoadLE32(const void *bytes) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  /* Each byte is widened to unsigned before its shift; as a promoted signed int, a top byte of
     0x80 or more would reach the sign bit. */
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t Endian_LoadLE64(const void *bytes) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  /* The low half comes first. The high half must be 64 bits wide before the shift, since shifting
     a 32-bit value by 32 is undefined. */
  return static_cast<uint64_t>(Endian_LoadLE32(p)) |
         (static_cast<uint64_t>(Endian_LoadLE32(p + 4)) << 32);
}

inline uint16_t Endian_LoadBE16(const void *bytes) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  /* Bytes 12 34 (hex) give 0x1234. */
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t Endian_LoadBE32(const void *bytes) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t Endian_LoadBE64(const void *bytes) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  return (static_cast<uint64_t>(Endian_LoadBE32(p)) << 32) |
         static_cast<uint64_t>(Endian_LoadBE32(p + 4));
}

inline void Endian_StoreLE16(void *bytes, uint16_t value) {
  uint8_t *p = static_cast<uint8_t *>(bytes);
  /* The cast keeps only the low eight bits. */
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

inline void Endian_StoreLE32(void *bytes, uint32_t value) {
  uint8_t *p = static_cast<uint8_t *>(bytes);
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline void Endian_StoreLE64(void *bytes, uint64_t value) {
  uint8_t *p = static_cast<uint8_t *>(bytes);
  for (int i = 0; i < 8; i++) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

inline void Endian_StoreBE16(void *bytes, uint16_t value) {
  uint8_t *p = static_cast<uint8_t *>(bytes);
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

inline void Endian_StoreBE32(void *bytes, uint32_t value) {
  uint8_t *p = static_cast<uint8_t *>(bytes);
  for (int i = 0; i < 4; i++) {
    /* The shifts run 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78. */
    p[i] = static_cast<uint8_t>(value >> (8 * (3 - i)));
  }
}

inline void Endian_StoreBE64(void *bytes, uint64_t value) {
  uint8_t *p = static_cast<uint8_t *>(bytes);
  for (int i = 0; i < 8; i++) {
    /* Shifts from 56 down to 0 put the most significant byte first. */
    p[i] = static_cast<uint8_t>(value >> (8 * (7 - i)));
  }
}
