/*
 * MsgFmt: a printf format and its arguments kept apart as a typed argument array, so that a
 * message can be formatted later (logged, posted, copied to another thread's list).
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

/* Argument types. */
enum {
  MSGFMT_ARG_INVALID = 0,  // a gap; never valid in a finished array
  MSGFMT_ARG_INT32 = 1,
  MSGFMT_ARG_INT64 = 2,
  MSGFMT_ARG_PTR32 = 3,  // %p; holds a host pointer
  MSGFMT_ARG_PTR64 = 4,  // pointer-sized value; produced by no conversion, accepted by %p
  MSGFMT_ARG_FLOAT64 = 5,
  MSGFMT_ARG_STRING8 = 6,   // owned UTF-8 copy
  MSGFMT_ARG_STRING16 = 7,  // reserved; fetched like 8
  MSGFMT_ARG_STRING32 = 8,  // owned copy of a wide string of 4-byte units
  MSGFMT_ARG_ERRNO = 9,     // owned copy of an errno text, with errnoValue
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
    uintptr_t offset;  // while the array is in offset form (MsgFmt_ArgsToOffsets)
  } value;
  int32_t errnoFlag;   // 1 for type 9
  int32_t errnoValue;  // the error number whose text the string is (type 9)
  int32_t precision;   // -1 none while parsing; 0 once the array is complete
};

/* The parse state of MsgFmt_GetArgs. With a caller buffer, the array and every copied string are
 * carved from [bufStart, bufEnd). */
struct MsgFmtState {
  MsgFmtArg *args;
  int numArgs;  // highest position used
  int maxArgs;  // entries allocated
  char *error;
  char *bufStart;
  char *bufFree;
  char *bufEnd;
};

/* Callbacks of the format scanners: literal text, and one specifier with its position text and
 * specifier text (flags to conversion). A negative result stops the scan with that result. */
typedef int MsgFmtLitFunc(void *clientData, const char *text, int length);
typedef int MsgFmtSpecFunc(void *clientData, const char *position, unsigned int positionLength,
                           char *specifier, unsigned int specifierLength);

/* Parses format and fetches its arguments into a typed array (on the heap, or in the caller
 * buffer of *bufferSize bytes, whose used size comes back in *bufferSize). Without an out array
 * the array is released. False and an error text on a bad format (on the heap path the caller
 * frees the text; with a caller buffer it lies inside that buffer). */
bool MsgFmt_GetArgs(const char *format, va_list arguments, MsgFmtArg **args, int *numArgs,
                    char **error, void *buffer, size_t *bufferSize);
bool MsgFmt_GetArgsSimple(const char *format, va_list arguments, MsgFmtArg **args, int *numArgs,
                          char **error);
/* Formats format with the array; a new string, or NULL on any formatting error. */
char *MsgFmt_Asprintf(size_t *length, const char *format, const MsgFmtArg *args, int numArgs);
/* Formats into buffer; the length, or -1 on an error or when the output does not fit. */
int MsgFmt_Snprintf(char *buffer, size_t size, const char *format, const MsgFmtArg *args,
                    int numArgs);
/* Deep copy, NULL when memory runs out. */
MsgFmtArg *MsgFmt_CopyArgs(const MsgFmtArg *args, int numArgs);
/* Frees the strings of types 6 to 9, then the array. */
void MsgFmt_FreeArgs(MsgFmtArg *args, int numArgs);
/* For an array and its strings kept in one buffer: string pointers to offsets from the array
 * start (0 for NULL), and back. OffsetsToArgs returns -1 when any offset was invalid (those
 * strings become NULL), else 0. */
void MsgFmt_ArgsToOffsets(MsgFmtArg *args, int numArgs);
int MsgFmt_OffsetsToArgs(MsgFmtArg *args, int numArgs, const void *bufferEnd);

/* Walks a printf format; 0, -2 for a bad format, or the first negative callback result. */
int MsgFmtParseFormat(MsgFmtLitFunc *literal, MsgFmtSpecFunc *specifier, void *clientData,
                      const char *format);
/* The same walk for formats whose inserts are "%<n>" or "%<n>!<specifier>!". */
int MsgFmtParseInsertFormat(MsgFmtLitFunc *literal, MsgFmtSpecFunc *specifier, void *clientData,
                            const char *format);
/* The specifier callback of MsgFmt_GetArgs (clientData is a MsgFmtState). */
int MsgFmtGetArg1(void *clientData, const char *position, unsigned int positionLength,
                  char *specifier, unsigned int specifierLength);
