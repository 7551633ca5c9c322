/*
 * GrowBuf: a growable byte buffer with an explicit used length. It is not NUL-terminated by
 * itself: a caller that wants a C string appends the zero byte as data.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct GrowBuf {
  uint8_t *data;       // owned storage, NULL when nothing is allocated
  uint32_t length;     // bytes in use
  uint32_t allocated;  // bytes allocated at data
};

GrowBuf *GrowBuf_Init(GrowBuf *buffer);
void GrowBuf_Destroy(GrowBuf *buffer);
/* Frees the old data and takes ownership of the caller's block of size bytes. */
void GrowBuf_Attach(GrowBuf *buffer, uint32_t size, void *data);
/* Hands the data to the caller (free it with free()); length is left as it was. */
void *GrowBuf_Detach(GrowBuf *buffer);
bool GrowBuf_Copy(const GrowBuf *source, GrowBuf *destination);
void *GrowBuf_AllocCopy(const GrowBuf *buffer);
bool GrowBuf_Resize(GrowBuf *buffer, uint32_t size);
bool GrowBuf_Trim(GrowBuf *buffer);
/* Grows by the growth rule: first max(1024, needed), doubling below 256 KiB, then 256 KiB
 * steps; never less than needed. False on overflow or allocation failure. */
bool GrowBuf_Enlarge(GrowBuf *buffer, uint32_t needed);
bool GrowBuf_Append(GrowBuf *buffer, const void *bytes, uint32_t count);
/* As GrowBuf_Append, but a failure ends the process through Panic. */
bool GrowBuf_CheckedAppend(GrowBuf *buffer, const void *bytes, uint32_t count, const char *file,
                           int line);
