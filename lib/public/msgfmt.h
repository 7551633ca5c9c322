/*
 * MsgFmt: a printf format and its arguments kept apart as a typed argument array, so that a
 * message can be formatted later (possibly with a translated format).
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

/* Argument types. */
enum {
  MSGFMT_ARG_INVALID = 0,
  MSGFMT_ARG_INT32 = 1,
  MSGFMT_ARG_INT64 = 2,
  MSGFMT_ARG_PTR32 = 3,
  MSGFMT_ARG_PTR64 = 4,
  MSGFMT_ARG_FLOAT64 = 5,
  MSGFMT_ARG_STRING8 = 6,
  MSGFMT_ARG_STRING16 = 7,
  MSGFMT_ARG_STRING32 = 8,
  MSGFMT_ARG_ERRNO = 9,
};

struct MsgFmtArg {
  int32_t type;
  union {
    int32_t signed32;
    int64_t signed64;
    uint32_t unsigned32;
    uint64_t unsigned64;
    double float64;
    char *string8;
    int32_t *string32;
    void *ptr;
  } v;
  int32_t errnoFlag;   // 1 for type 9
  int32_t errnoValue;  // the error number whose text the string is (type 9)
  int32_t precision;   // -1 none while parsing; 0 once the array is complete
};

/* Parses format and fetches its arguments into a new typed array. Without a caller buffer
 * (buffer NULL) everything is on the heap. False and a new error text (*error) on a bad format. */
bool MsgFmt_GetArgs(const char *format, va_list arguments, MsgFmtArg **args, int *numArgs,
                    char **error, void *buffer, size_t *bufferSize);
bool MsgFmt_GetArgsSimple(const char *format, va_list arguments, MsgFmtArg **args, int *numArgs,
                          char **error);
/* Formats format with the array; a new string, or NULL on any formatting error. */
char *MsgFmt_Asprintf(size_t *length, const char *format, const MsgFmtArg *args, int numArgs);
/* Deep copy, NULL when memory runs out. */
MsgFmtArg *MsgFmt_CopyArgs(const MsgFmtArg *args, int numArgs);
void MsgFmt_FreeArgs(MsgFmtArg *args, int numArgs);
