/*
 * Checked allocation and small utilities.
 *
 * The checked allocators end the process through Panic when memory runs out, so callers never
 * test their result for an out-of-memory failure. Blocks are released with free().
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* bugNumber is -1 for none. A NULL result only for an empty request (size or count 0). */
void *Util_CheckedMalloc(int32_t bugNumber, size_t size, const char *file, int line);
void *Util_CheckedCalloc(int32_t bugNumber, size_t count, size_t size, const char *file, int line);
void *Util_CheckedRealloc(int32_t bugNumber, void *old, size_t size, const char *file, int line);
/* A NULL string gives NULL. */
char *Util_CheckedStrdup(int32_t bugNumber, const char *string, const char *file, int line);
/* Copies up to the first zero byte, or n bytes when none is among them; always terminated. */
char *Util_CheckedStrndup(int32_t bugNumber, const char *buffer, size_t n, const char *file,
                          int line);

#define Util_SafeMalloc(size) Util_CheckedMalloc(-1, (size), __FILE__, __LINE__)
#define Util_SafeCalloc(count, size) Util_CheckedCalloc(-1, (count), (size), __FILE__, __LINE__)
#define Util_SafeRealloc(old, size) Util_CheckedRealloc(-1, (old), (size), __FILE__, __LINE__)
#define Util_SafeStrdup(string) Util_CheckedStrdup(-1, (string), __FILE__, __LINE__)
#define Util_SafeStrndup(buffer, n) Util_CheckedStrndup(-1, (buffer), (n), __FILE__, __LINE__)

/* Copies with memcpy, or as whole 32-bit words when destination, source and length are all
 * multiples of 4. Returns the destination. */
void *Util_Memcpy32(void *destination, const void *source, size_t length);

/* Fixed-point logarithms: numerator / denominator is log2 of value (denominator 65536) or log10
 * of value (denominator 217705); the logarithm of 0 is given as -1. */
void Util_FixedLog2(uint64_t value, int32_t *numerator, uint32_t *denominator);
void Util_FixedLog10(uint64_t value, int32_t *numerator, uint32_t *denominator);
/* Sleeps at least that long as measured on the monotonic system timer; returns the timer reading
 * at the end, in microseconds. */
uint64_t Util_Usleep(uint64_t microseconds);
/* Util_Usleep of seconds * 1000000. */
uint64_t Util_Sleep(uint32_t seconds);

/*
 * Counting, checksums and small helpers.
 */
#include <getopt.h>
#include <sys/types.h>
#include <sys/uio.h>

/* True for counts below 100, then for every 100th below 10,000, every 10,000th below
 * 1,000,000 and every 1,000,000th beyond. */
bool Util_Throttle(uint32_t count);
/* XOR of the 32-bit words covering byteCount (a partial last word is read whole). */
uint32_t Util_XorChecksum32(const uint32_t *words, size_t byteCount);
/* XOR of the whole words, then each remaining byte i shifted left by 8 * i. */
uint32_t Util_XorChecksum(const void *buffer, size_t length);
/* The checksum of the pieces' concatenation, computed piece by piece. */
uint32_t Util_XorChecksumVectors(const struct iovec *vectors, int count);
/* The IEEE 802.3 CRC-32. */
uint32_t Util_Crc32(const uint8_t *buffer, size_t length);
/* djb2 over the bytes taken as signed 8-bit values. */
uint32_t Util_HashString(const char *string);
uint32_t Util_MinStdRandom(uint32_t previous);
/* Bytes as "AB 01 ..." (the last blank becomes the terminator); true when all fitted. */
bool Util_HexDump(char *output, size_t outputSize, const uint8_t *bytes, size_t count);
/* The strings joined with zero bytes after each, "#" and zero bytes escaped as "#XX". */
char *Util_JoinEscapedList(const char *const *strings, size_t count);
/* The inverse of Util_JoinEscapedList: a new array of count new strings; NULL on bad input. */
char **Util_SplitEscapedList(const char *string, size_t *count);

/* A path beside path with a new base name and/or extension; NULL when both are NULL. */
char *Util_DeriveFileName(const char *path, const char *base, const char *extension);
/* -1, 0 or 1 over up to five numeric components. */
int Util_CompareDottedVersions(const char *versionA, const char *versionB);
bool Util_EnsureDirectory(const char *path, int mode);
/* getopt_long over a table ended by an entry with neither name nor value; mode 1 puts "+"
 * first, mode 2 "-". */
int Util_ParseOptions(int argc, char *const argv[], const struct option *options, int mode);
bool Util_IsRoot(void);
bool Util_ReturnTrue(void);
[[noreturn]] void Util_Exit(int status);
[[noreturn]] void Util_ExitNow(int status);
/* The process's name from "/proc/<pid>/status"; false on failure. */
bool Util_GetProcessName(pid_t pid, char *buffer, size_t size);
/* A single-instance guard in the abstract socket namespace: a token (not 0) while held, 0 when
 * another process holds the key or on failure. */
int UtilPosix_ReserveExclusionSocket(const char *key);
void UtilPosix_ReleaseExclusionSocket(int token);
/* Raises the soft RLIMIT_NOFILE to 4096; 0 or errno. */
int Util_RaiseOpenFileLimit(uint32_t *currentLimit, uint32_t *targetLimit);

/*
 * Backtraces.
 */
typedef void (*Util_OutputFunc)(void *data, const char *format, ...);

void Util_Backtrace(int bugNumber);
void Util_BacktraceWithFunc(int bugNumber, Util_OutputFunc output, void *data);
/* Walks the saved frame pointers from framePointer (NULL: the caller's frame). */
void Util_BacktraceFromFrame(uintptr_t *framePointer, Util_OutputFunc output, void *data);
void Util_BacktraceToLog(uintptr_t *framePointer);
void UtilBacktraceLogLine(void *data, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Up to count (at most 256) return addresses; the number stored. */
size_t Util_CollectReturnAddresses(uintptr_t *framePointer, uintptr_t *addresses, size_t count);

/*
 * Locale.
 */
/* The error's text in the user's messages language, a new string. */
char *Locale_StrError(int error);
/* The locale the environment asks for in category, a new string, or NULL for C/POSIX. */
char *Locale_GetDefault(int category);
char *Locale_GetDefaultNumeric(void);
/* Always NULL: no locale is mapped to a language. */
char *Locale_GetMessagesLanguage(void);

/*
 * Small utilities.
 */
/* The kernel thread id, or the process id once gettid has failed. */
pid_t Util_GetCurrentThreadId(void);
/* The canonical form of a path, a new string; NULL on failure. */
char *Util_GetCanonicalPath(const char *path);
bool Util_IsAbsolutePath(const char *path);
/* The smallest prime not below n; n above 4294967291 ends the process. */
uint32_t Util_NextPrime(uint32_t n);
/* A new string with a leading "~" or "~user" and "$NAME" references expanded; NULL on
 * failure. */
char *Util_ExpandString(const char *text);

/* Platform hooks of the log, called when it opens and closes. */
void Log_PlatformInit(void);
void Log_PlatformExit(void);
