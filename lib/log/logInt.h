/*
 * The log's state and the pieces shared by the entry path (log.cpp) and the file side
 * (logFile.cpp).
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "log.h"
#include "userlock.h"

constexpr size_t LOG_STACK_BUFFER_SIZE = 320;
constexpr size_t LOG_SPARE_BUFFER_SIZE = 32768;
constexpr size_t LOG_EARLY_BUFFER_SIZE = 32768;
constexpr size_t LOG_SMALL_LINE_SIZE = 192;

/* The prefix of one line, kept with the line in the early buffer so that a replayed line keeps
 * the stamp of its writing. */
struct LogPrefix {
  char dateTime[32];
  char milliseconds[8];
  char zone[8];
  char threadName[32];
  char continuation;  // 'T' continuation line, 'F' otherwise
  char levelRow;      // 'A' + row of logLevelMap
};
static_assert(sizeof(LogPrefix) == 82, "the prefix record is stored byte for byte");

struct LogThrottle {
  const char *name;
  bool throttled;
  uint32_t threshold;
  int32_t bytesPerSecond;  // -1 never, 0 for good once past the threshold
  uint64_t bytesCounted;
  uint64_t lastCheckTime;  // microseconds of the monotonic clock
  uint64_t lastCheckBytes;
};

struct LogEarlyBuffer {
  char *base;
  size_t writePosition;
  size_t readPosition;
  size_t held;
  size_t size;
  bool midLine;  // the newest line has no newline yet
};

struct LogState {
  int descriptor;
  int syslogUse;
  std::atomic<LogOutputCallback> callback;
  bool noLocking;
  std::atomic<MXUserRecLock *> lock;
  std::atomic<int> logMinLevel;
  std::atomic<int> stderrMinLevel;
  bool useLevelDesignator;
  MX_Rank rank;
  LogThrottle throttle;
  char *appName;
  char *productName;
  char *fileName;
  char *productVersion;
  bool useTimeStamps;
  bool useThreadName;
  bool useMilliseconds;
  bool headerPending;
  bool open;
  bool append;
  bool midLine;
  bool rotating;
  bool fastRotation;
  bool keep;
  bool syncAfterWrite;
  bool generatedName;
  int keepOld;
  int recursionDepth;
  std::atomic<LogEarlyBuffer *> earlyBuffer;
  std::atomic<char *> flushBuffer;
  std::atomic<char *> outputBuffer;
  std::atomic<char *> formatBuffer;
  char *syslogIdentity;
  uint64_t bytesWritten;
  uint64_t rotateSize;
  uint64_t bytesDiscarded;
};

/* The one process log. */
LogState *LogGetState(void);

/* Takes the log lock unless in no-locking mode; false when the lock cannot be had. */
bool LogLock(LogState *state);
void LogUnlock(LogState *state);

/* Fills a prefix record for a line at the given row. */
void LogFillPrefix(LogState *state, LogPrefix *prefix, int row, bool continuation);
/* Writes the text form of a prefix into buffer; its length. */
size_t LogFormatPrefix(const LogState *state, const LogPrefix *prefix, char *buffer, size_t size);
/* Row of logLevelMap for a level (that of 120 when absent). */
int LogLevelRow(int level);
/* Writes one whole line with a fresh prefix of level 120 straight to the file and syslog. */
void LogWriteSmallLine(LogState *state, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Sends one line to syslog under the state's identity. */
void LogToSyslog(LogState *state, int priority, const char *line);

/* File side: size rotation and header lines, run before an entry reaches the open file. */
void LogFileBeforeWrite(LogState *state);
/* Frees what the file side keeps (not the descriptor). */
void LogFileReset(LogState *state);
