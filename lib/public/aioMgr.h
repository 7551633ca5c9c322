/*
 * AIO managers: named tables of file operations (open, vectored queue, ioctl, size, sync) that
 * the storage objects' file backend opens every file through. Both built-in managers ("Simple",
 * the default, and "Unbuf") are synchronous: they run the completion before they return and
 * answer "asynchronous" to the caller.
 */
#pragma once

#include <cstdint>

/* class | detail << 16; the class is the low byte and success is a zero class. */
typedef uint64_t AIOMgrError;

enum AIOMgrErrorClass : uint32_t {
  AIOMGR_ERROR_SUCCESS = 0,
  AIOMGR_ERROR_ASYNC = 1,   /* the completion carries the result */
  AIOMGR_ERROR_ERRNO = 2,   /* detail: errno */
  AIOMGR_ERROR_FILEIO = 3,  /* detail: FileIO result */
  AIOMGR_ERROR_INVALID = 5, /* no such manager */
  AIOMGR_ERROR_SECTORCHECK = 6,
  AIOMGR_ERROR_ENDOFFILE = 9,
  AIOMGR_ERROR_CORRUPT = 10,
  AIOMGR_ERROR_RDONLY = 11,
  AIOMGR_ERROR_AUTHD = 12,
  AIOMGR_ERROR_HTTP = 13, /* detail: HTTP library error */
  AIOMGR_ERROR_UNSUPPORTED = 14,
};

inline uint32_t AIOMgr_ErrorClass(AIOMgrError error) {
  return static_cast<uint32_t>(error & 0xFF);
}
inline uint32_t AIOMgr_ErrorDetail(AIOMgrError error) {
  return static_cast<uint32_t>(error >> 16);
}
inline bool AIOMgr_IsSuccess(AIOMgrError error) {
  return (error & 0xFF) == 0;
}

/* Builds an error so that equal conditions give equal values: a FileIO success is success, the
 * generic FileIO result becomes the current errno, end of file becomes ENDOFFILE, errno 0 and an
 * HTTP error 0 are success. */
AIOMgrError AIOMgr_MakeError(uint32_t errorClass, uint32_t detail);

/* The class's text with its message id (static). */
const char *AIOMgr_Err2MsgString(AIOMgrError error);
/* The same text without the message id. */
const char *AIOMgr_Err2String(AIOMgrError error);
