/*
 * Storage objects: files (and, by path prefix, other object kinds) opened by path and served
 * through a backend's operation table, each known to its users by a 32-bit handle id.
 */
#pragma once

#include <cstdint>

/* code | detail << 16: the code is the low byte (bits 8..15 are zero), the detail is the lower
 * layer's value (an AIO error for code 1, a FileIO result for 2, an errno for 3). Success is a
 * zero low byte. */
typedef uint64_t ObjLibError;

enum ObjLibErrorCode : uint32_t {
  OBJLIB_SUCCESS = 0,
  OBJLIB_AIOMGR = 1,
  OBJLIB_FILEIO = 2,
  OBJLIB_ERRNO = 3,
  OBJLIB_READEOF = 4,
  OBJLIB_READONLY = 5,
  OBJLIB_INVALOBJID = 6,
  OBJLIB_INVALID = 7,
  OBJLIB_INVALIDBE = 8,
  OBJLIB_UNSUPPORTED = 9,
  OBJLIB_UNSUPPORTEDVERSION = 10,
  OBJLIB_UNINIT = 11,
};

/* The asynchronous answer: code 1 carrying the AIO "asynchronous" class; the completion carries
 * the result. */
constexpr ObjLibError OBJLIB_ASYNC = 0x10001;

inline uint32_t ObjLib_ErrorCode(ObjLibError error) {
  return static_cast<uint32_t>(error & 0xFF);
}
inline uint64_t ObjLib_ErrorDetail(ObjLibError error) {
  return error >> 16;
}
inline bool ObjLib_IsSuccess(ObjLibError error) {
  return (error & 0xFF) == 0;
}

/* Builds an error so that equal conditions give equal values. Code 2 (FileIO result): success,
 * the generic result becomes code 3 with the current errno, end of file code 4. Code 3 (errno):
 * 0 is success. Code 1 (AIO error): success, errno and FileIO classes as above, end of file code
 * 4, unsupported code 9. Any other code: code | detail << 16. */
ObjLibError ObjLib_MakeError(uint32_t code, uint64_t detail);

/* The code's text with its message id (static); codes 1 to 3 give the lower layer's text. */
const char *ObjLib_Err2MsgString(ObjLibError error);
/* The same text without the message id. */
const char *ObjLib_Err2String(ObjLibError error);
