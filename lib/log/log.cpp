/*
 * The process log: entries, thresholds, line prefixes, the early ring buffer, throttling, syslog
 * and the installed callback. The file itself is handled in logFile.cpp.
 */
#include "log.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "escape.h"
#include "logInt.h"
#include "msgList.h"
#include "panic.h"
#include "productState.h"
#include "str.h"
#include "util.h"
#include "vthreadBase.h"

// Turns log calls into prefixed lines and sends them to standard error, a file, syslog or a
// callback. LogV filters by level, formats, escapes, takes the log lock and picks one output
// function, and LogSplitLines feeds that function line by line. Until the log is open, and also
// while it is throttled or re-entered, lines without a callback wait in a ring buffer that is
// flushed ahead of later output. Everything shares the single logState, whose lock is recursive so
// that code running under it may log. Log_InitWithParams must succeed before a file or syslog is
// used, and Log_ResetState returns to the starting state.
const LogLevelMapEntry logLevelMap[LOG_LEVEL_MAP_SIZE] = {
    {100, LOG_EMERG, 'E'},  {105, LOG_ERR, 'E'},   {110, LOG_WARNING, 'W'}, {115, LOG_NOTICE, 'A'},
    {120, LOG_NOTICE, 'I'}, {125, LOG_INFO, 'I'},  {130, LOG_INFO, 'I'},    {135, LOG_DEBUG, 'D'},
    {136, LOG_DEBUG, 'D'},  {137, LOG_DEBUG, 'D'}, {138, LOG_DEBUG, 'D'},   {139, LOG_DEBUG, 'D'},
    {140, LOG_DEBUG, 'D'},  {141, LOG_DEBUG, 'D'}, {142, LOG_DEBUG, 'D'},   {143, LOG_DEBUG, 'D'},
    {144, LOG_DEBUG, 'D'},  {145, LOG_DEBUG, 'D'},
};

namespace {

constexpr int kRowOfInfo = 4;
constexpr MX_Rank kLogLockRank = 0xFF000001;
constexpr const char kLongLineTruncation[] = "*LONG LINE TRUNCATION*\n";

// The log starts closed, and with no callback entries go to the early ring until
// Log_InitWithParams sets open. A stderrMinLevel of -1 admits nothing, because levels taken from
// the call are never negative.
LogState logState = {
    .descriptor = -1,
    .syslogUse = LOG_SYSLOG_NONE,
    .callback = nullptr,
    .noLocking = false,
    .lock = nullptr,
    .logMinLevel = LOG_LEVEL_INFO,
    .stderrMinLevel = -1,
    .useLevelDesignator = true,
    .rank = kLogLockRank,
    .throttle = {"Log", false, 1000000, -1, 0, 0, 0},
    .appName = nullptr,
    .productName = nullptr,
    .fileName = nullptr,
    .productVersion = nullptr,
    .useTimeStamps = true,
    .useThreadName = true,
    .useMilliseconds = true,
    .headerPending = false,
    .open = false,
    .append = false,
    .midLine = false,
    .rotating = false,
    .fastRotation = false,
    .keep = false,
    .syncAfterWrite = false,
    .generatedName = false,
    .keepOld = 0,
    .recursionDepth = 0,
    .earlyBuffer = nullptr,
    .flushBuffer = nullptr,
    .outputBuffer = nullptr,
    .formatBuffer = nullptr,
    .syslogIdentity = nullptr,
    .bytesWritten = 0,
    .rotateSize = 0,
    .bytesDiscarded = 0,
};

// Output functions are called with one piece of text that holds at most one newline, at its end.
// startOfLine tells whether the log's previous output ended a line.
typedef void (*LogOutputFn)(LogState *state, const LogPrefix *prefix, bool startOfLine,
                            const char *text, size_t length);

/* Length of text cut back so that it does not end inside a UTF-8 sequence. */
size_t LogUtf8Cut(const char *text, size_t length) {
  if (length == 0) {
    return 0;
  }
  // Steps back over continuation bytes to the lead byte of the last character, whose value tells
  // how many bytes it needs. For the bytes 61 E2 82, the lead E2 needs three and only two are
  // there, so the result is 1.
  size_t start = length - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    start--;
  }
  unsigned char lead = static_cast<unsigned char>(text[start]);
  size_t needed = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return length - start >= needed ? length : start;
}

/* Copies text into buffer (size > 1) so that it fits with its terminator; a line cut short still
 * ends in a newline when the original did. Returns the bytes copied. */
size_t LogCopyFitting(char *buffer, size_t size, const char *text, size_t length) {
  // The length excludes the terminator, hence the extra byte in the comparison.
  if (length + 1 <= size) {
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    return length;
  }
  bool newline = length > 0 && text[length - 1] == '\n';
  // Room is kept for the terminator and, if needed, the newline. With a size of 8 and an 11-byte
  // line ending in a newline, 6 bytes are kept, then the newline and the terminator fill the
  // buffer.
  size_t kept = LogUtf8Cut(text, size - 1 - (newline ? 1 : 0));
  memcpy(buffer, text, kept);
  if (newline) {
    buffer[kept++] = '\n';
  }
  buffer[kept] = '\0';
  return kept;
}

// Used for throttle intervals, since this clock does not jump when the wall clock is set.
uint64_t LogMonotonicMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

/* The last absolute time stamp, for lines written inside a signal handler. Guarded by the log
 * lock. */
struct LogStampCache {
  // Holds the last stamp without its fraction; the exact moment is kept in milliseconds below.
  char dateTime[32];
  char zone[8];
  uint64_t milliseconds;
  int lastIsDst;
  int lastHour;
  bool valid;
};
LogStampCache stampCache = {{0}, {0}, 0, -1, -1, false};

void LogMakeTimeStamp(LogPrefix *prefix) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  uint64_t nowMilliseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
  // localtime_r and tzset are not async-signal-safe, so a handler reuses the cached stamp and adds
  // the time passed since. A cached 07:08:09 with zone Z and 5.25 seconds gone ends in
  // "07:08:09Z[+5.250]".
  if (VThreadBase_IsInSignal() && stampCache.valid) {
    // A wall clock that was set back counts as no time passed, as the unsigned subtraction would
    // otherwise wrap.
    uint64_t since =
        nowMilliseconds >= stampCache.milliseconds ? nowMilliseconds - stampCache.milliseconds : 0;
    Str_Snprintf(prefix->dateTime, sizeof prefix->dateTime, "%s%s[+%d", stampCache.dateTime,
                 stampCache.zone, static_cast<int>(since / 1000));
    snprintf(prefix->milliseconds, sizeof prefix->milliseconds, ".%03d",
             static_cast<int>(since % 1000));
    snprintf(prefix->zone, sizeof prefix->zone, "]");
    return;
  }
  time_t seconds = now.tv_sec;
  struct tm local;
  localtime_r(&seconds, &local);
  // The zone text is rebuilt only when the hour or the daylight flag changes. Both start at -1, so
  // the first call builds it.
  if (local.tm_isdst != stampCache.lastIsDst || local.tm_hour != stampCache.lastHour) {
    tzset();
    long offset = timezone;  // seconds west of UTC, standard time
    if (offset == 0) {
      snprintf(stampCache.zone, sizeof stampCache.zone, "Z");
    } else {
      long magnitude = offset < 0 ? -offset : offset;
      // timezone counts seconds west of UTC, so the sign is reversed in the text: -19800 gives
      // "+05:30".
      snprintf(stampCache.zone, sizeof stampCache.zone, "%c%02d:%02d", offset <= 0 ? '+' : '-',
               static_cast<int>(magnitude / 3600) % 100, static_cast<int>(magnitude % 3600 / 60));
    }
    stampCache.lastIsDst = local.tm_isdst;
    stampCache.lastHour = local.tm_hour;
  }
  snprintf(prefix->dateTime, sizeof prefix->dateTime, "%04d-%02d-%02dT%02d:%02d:%02d",
           (local.tm_year + 1900) % 10000, local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec);
  snprintf(prefix->milliseconds, sizeof prefix->milliseconds, ".%03d",
           static_cast<int>(now.tv_usec / 1000));
  memcpy(prefix->zone, stampCache.zone, sizeof prefix->zone);
  memcpy(stampCache.dateTime, prefix->dateTime, sizeof stampCache.dateTime);
  stampCache.milliseconds = nowMilliseconds;
  // Set once the cached fields are filled, as the signal path relies on all of them.
  stampCache.valid = true;
}

/* Appends src to buffer at *used, leaving room for the terminator. */
void LogAppend(char *buffer, size_t size, size_t *used, const char *src, size_t length) {
  // One byte is always left for the terminator, so a full buffer drops further text silently and
  // *used stays below size.
  if (*used + 1 >= size) {
    return;
  }
  size_t room = size - 1 - *used;
  size_t take = length < room ? length : room;
  memcpy(buffer + *used, src, take);
  *used += take;
  buffer[*used] = '\0';
}

/* Drops the oldest whole line; false when the only line held is the unfinished newest one. */
bool LogEarlyDropLine(LogEarlyBuffer *early) {
  // The search starts behind the stored LogPrefix, whose raw bytes are not line text and must not
  // be taken for a line end.
  size_t index = early->held < sizeof(LogPrefix) ? early->held : sizeof(LogPrefix);
  for (; index < early->held; index++) {
    if (early->base[(early->readPosition + index) % early->size] == '\n') {
      // Moves past the prefix, the text and the newline together, so readPosition again points at
      // the start of a prefix.
      early->readPosition = (early->readPosition + index + 1) % early->size;
      early->held -= index + 1;
      return true;
    }
  }
  return false;
}

// Does no check for room, so the caller must have freed enough first. In a ring of 16 with
// writePosition 12, 7 bytes go in as 4 at the end and 3 at the front, leaving writePosition at 3.
void LogEarlyCopyIn(LogEarlyBuffer *early, const char *bytes, size_t length) {
  for (size_t done = 0; done < length;) {
    size_t chunk = early->size - early->writePosition;
    if (chunk > length - done) {
      chunk = length - done;
    }
    memcpy(early->base + early->writePosition, bytes + done, chunk);
    early->writePosition = (early->writePosition + chunk) % early->size;
    done += chunk;
  }
  early->held += length;
}

// Creates the ring on first use and returns null when memory runs out, in which case the caller
// drops the text.
LogEarlyBuffer *LogEarlyGet(LogState *state) {
  LogEarlyBuffer *early = state->earlyBuffer.load(std::memory_order_acquire);
  if (early != nullptr) {
    return early;
  }
  early = static_cast<LogEarlyBuffer *>(calloc(1, sizeof *early));
  if (early == nullptr) {
    return nullptr;
  }
  early->base = static_cast<char *>(malloc(LOG_EARLY_BUFFER_SIZE));
  if (early->base == nullptr) {
    free(early);
    return nullptr;
  }
  early->size = LOG_EARLY_BUFFER_SIZE;
  LogEarlyBuffer *expected = nullptr;
  // If another thread installed a ring first, the exchange writes its address into expected; the
  // ring made here is freed and the installed one returned.
  if (!state->earlyBuffer.compare_exchange_strong(expected, early)) {
    free(early->base);
    free(early);
    return expected;
  }
  return early;
}

void LogEarlyFree(LogEarlyBuffer *early) {
  if (early != nullptr) {
    free(early->base);
    free(early);
  }
}

/* Output function: the early ring buffer. */
void LogOutputEarly(LogState *state, const LogPrefix *prefix, bool /* startOfLine */,
                    const char *text, size_t length) {
  LogEarlyBuffer *early = LogEarlyGet(state);
  if (early == nullptr || length == 0) {
    return;
  }
  // The ring's own line structure decides whether a prefix is due: its lines always start with
  // one, even when the log's last output elsewhere ended mid-line.
  bool withPrefix = !early->midLine;
  const size_t maximum = static_cast<size_t>(Log_MaxLineLength());
  bool endLine = false;
  if (length > maximum) {
    // Keep the head of an over-long line and end it, so that the ring holds whole lines.
    length = LogUtf8Cut(text, maximum - 1);
    endLine = true;
  }
  // Counts everything this call will write, so the loop below can free the space before the first
  // copy.
  size_t needed = (withPrefix ? sizeof(LogPrefix) : 0) + length + (endLine ? 1 : 0);
  // The comparison keeps at least one byte free. A longest allowed line with its prefix takes size
  // - 1 bytes and so still fits into an empty ring.
  while (early->size - early->held <= needed) {
    if (!LogEarlyDropLine(early)) {
      // Only the unfinished newest line is left and this text does not fit beside it.
      early->held = 0;
      early->readPosition = early->writePosition = 0;
      // The stored start of the line is gone with its prefix, so the rest of it has to begin as a
      // new line with a prefix of its own.
      early->midLine = false;
      if (!withPrefix) {
        withPrefix = true;
        // The added prefix can push the piece to the limit. It is then cut and ended here, which
        // also lets the loop finish, as the ring is now empty.
        if (sizeof(LogPrefix) + length + 1 >= early->size) {
          length = LogUtf8Cut(text, maximum - 1);
          endLine = true;
        }
        needed = sizeof(LogPrefix) + length + (endLine ? 1 : 0);
      }
    }
  }
  if (withPrefix) {
    LogEarlyCopyIn(early, reinterpret_cast<const char *>(prefix), sizeof *prefix);
  }
  LogEarlyCopyIn(early, text, length);
  if (endLine) {
    LogEarlyCopyIn(early, "\n", 1);
    early->midLine = false;
  } else {
    // Without a newline the next piece continues this line and is stored without a prefix.
    early->midLine = text[length - 1] != '\n';
  }
}

/* Takes a spare buffer, else falls back to the caller's stack buffer. */
char *LogTakeSpare(std::atomic<char *> *slot, char *stackBuffer, size_t *size) {
  // The exchange takes the buffer out of the slot, so a nested or parallel call finds null there
  // and uses its own stack instead of sharing memory.
  char *spare = slot->exchange(nullptr);
  if (spare != nullptr) {
    *size = LOG_SPARE_BUFFER_SIZE;
    return spare;
  }
  *size = LOG_STACK_BUFFER_SIZE;
  return stackBuffer;
}

void LogGiveSpare(std::atomic<char *> *slot, char *buffer, const char *stackBuffer) {
  // A stack buffer needs no return. LogV passes null as stackBuffer, so a spare that was never
  // taken, also null, is skipped by the same test.
  if (buffer != stackBuffer) {
    char *expected = nullptr;
    // If the slot was refilled in the meantime, the buffer has no place to go back to and is
    // freed.
    if (!slot->compare_exchange_strong(expected, buffer)) {
      free(buffer);
    }
  }
}

/* Output function: the file and syslog. */
void LogOutputFileAndSyslog(LogState *state, const LogPrefix *prefix, bool startOfLine,
                            const char *text, size_t length) {
  char stackBuffer[LOG_STACK_BUFFER_SIZE];
  size_t size;
  char *buffer = LogTakeSpare(&state->outputBuffer, stackBuffer, &size);
  // A piece that continues a line gets no prefix, so the parts join up in the file.
  size_t used = startOfLine ? LogFormatPrefix(state, prefix, buffer, size) : 0;
  // Prefix and text share one buffer, so a long prefix leaves less room for the text, which is cut
  // if needed.
  used += LogCopyFitting(buffer + used, size - used, text, length);
  if (state->descriptor >= 0) {
    Log_WriteToFile(state, buffer, used);
  }
  if (state->syslogUse != LOG_SYSLOG_NONE) {
    LogToSyslog(state, logLevelMap[prefix->levelRow - 'A'].syslogPriority, buffer);
  }
  LogGiveSpare(&state->outputBuffer, buffer, stackBuffer);
}

/* Output function: the installed callback. */
void LogOutputCallbackFn(LogState *state, const LogPrefix *prefix, bool /* startOfLine */,
                         const char *text, size_t length) {
  // Loaded again here, and null simply means that the piece is not delivered.
  LogOutputCallback callback = state->callback.load();
  if (callback == nullptr) {
    return;
  }
  char stackBuffer[LOG_STACK_BUFFER_SIZE];
  size_t size;
  char *buffer = LogTakeSpare(&state->outputBuffer, stackBuffer, &size);
  LogCopyFitting(buffer, size, text, length);
  // The callback gets the bare text without a prefix, and the level from the table row, so an
  // unlisted level arrives as 120. It runs under the log lock, and a normal entry logged from
  // inside it comes back to the callback.
  callback(logLevelMap[prefix->levelRow - 'A'].level, buffer);
  LogGiveSpare(&state->outputBuffer, buffer, stackBuffer);
}

/* Passes the whole lines the early buffer holds to an output function. */
void LogEarlyFlush(LogState *state, LogOutputFn output) {
  LogEarlyBuffer *early = state->earlyBuffer.load(std::memory_order_acquire);
  if (early == nullptr || early->held == 0) {
    return;
  }
  char stackBuffer[LOG_STACK_BUFFER_SIZE];
  size_t size;
  char *buffer = LogTakeSpare(&state->flushBuffer, stackBuffer, &size);
  // A complete record is longer than its prefix, so anything shorter cannot hold a line.
  while (early->held > sizeof(LogPrefix)) {
    size_t lineEnd = sizeof(LogPrefix);
    while (lineEnd < early->held &&
           early->base[(early->readPosition + lineEnd) % early->size] != '\n') {
      lineEnd++;
    }
    if (lineEnd == early->held) {
      break;  // an unfinished last line waits for its end
    }
    size_t lineLength = lineEnd + 1;
    // Leaves a byte for the terminator. A line that does not fit is copied in part but removed
    // from the ring in full.
    size_t kept = lineLength < size - 1 ? lineLength : size - 1;
    for (size_t index = 0; index < kept; index++) {
      buffer[index] = early->base[(early->readPosition + index) % early->size];
    }
    // The line leaves the ring before it is passed on, so an entry logged from within the output
    // function finds the ring consistent.
    early->readPosition = (early->readPosition + lineLength) % early->size;
    early->held -= lineLength;
    size_t textLength = kept - sizeof(LogPrefix);
    char *text = buffer + sizeof(LogPrefix);
    if (kept < lineLength) {
      // The cut gives up one byte for the newline, so the shortened line still ends properly.
      textLength = LogUtf8Cut(text, textLength - 1);
      text[textLength++] = '\n';
    }
    text[textLength] = '\0';
    LogPrefix prefix;
    // Copied out rather than used in place, since the character buffer need not be aligned for a
    // LogPrefix.
    memcpy(&prefix, buffer, sizeof prefix);
    output(state, &prefix, true, text, textLength);
  }
  // With nothing left in the ring, the next piece stored there starts a line and needs a prefix.
  if (early->held == 0) {
    early->midLine = false;
  }
  LogGiveSpare(&state->flushBuffer, buffer, stackBuffer);
}

/* Whether an entry of length bytes is held back; writes the throttle line once when it starts. */
bool LogIsThrottled(LogState *state, LogThrottle *throttle, size_t length) {
  // A rate of -1 turns throttling off.
  if (throttle->bytesPerSecond == -1) {
    return false;
  }
  throttle->bytesCounted += length;
  // The first threshold bytes pass freely, which leaves room for a burst at startup.
  if (throttle->bytesCounted < throttle->threshold) {
    return false;
  }
  bool wasThrottled = throttle->throttled;
  // A rate of 0 is a fixed limit: once the threshold is reached, everything later is held back.
  if (throttle->bytesPerSecond == 0) {
    throttle->throttled = true;
  } else {
    uint64_t now = LogMonotonicMicroseconds();
    // Checks come at least 5 seconds apart, or 60 seconds while throttled, so it takes longer to
    // leave the state than to enter it. The gap also keeps elapsed from being zero.
    uint64_t interval = throttle->throttled ? 60000000u : 5000000u;
    if (now >= throttle->lastCheckTime && now - throttle->lastCheckTime >= interval) {
      uint64_t elapsed = now - throttle->lastCheckTime;
      // With times in microseconds, 100,000 bytes in 10 seconds give 10,000 per second, which is
      // over a limit of 1000 and starts throttling.
      uint64_t rate = (throttle->bytesCounted - throttle->lastCheckBytes) * 1000000u / elapsed;
      throttle->lastCheckTime = now;
      throttle->lastCheckBytes = throttle->bytesCounted;
      throttle->throttled = static_cast<uint64_t>(throttle->bytesPerSecond) < rate;
    }
  }
  // Only the change into throttling writes the notice. It uses LogWriteSmallLine because that does
  // not come back through LogV and this function.
  if (throttle->throttled && !wasThrottled) {
    LogWriteSmallLine(state, "<<< %s Throttled >>>\n", throttle->name);
  }
  return throttle->throttled;
}

/* Cuts the entry into lines and hands each to the output function with its own prefix. */
void LogSplitLines(LogState *state, LogOutputFn output, int row, const char *text, size_t length) {
  size_t position = 0;
  bool first = true;
  while (position < length) {
    const char *newline =
        static_cast<const char *>(memchr(text + position, '\n', length - position));
    // The newline belongs to its piece, and the last piece may have none.
    size_t pieceLength = newline != nullptr ? newline + 1 - (text + position) : length - position;
    bool startOfLine = !state->midLine;
    bool continuation = startOfLine && !first;
    if (continuation && pieceLength == 1) {
      // An empty line followed only by further newlines is not a continuation.
      size_t rest = position;
      while (rest < length && text[rest] == '\n') {
        rest++;
      }
      continuation = rest != length;
    }
    LogPrefix prefix;
    LogFillPrefix(state, &prefix, row, continuation);
    output(state, &prefix, startOfLine, text + position, pieceLength);
    // Recorded after each piece, because startOfLine for the next one depends on it.
    state->midLine = text[position + pieceLength - 1] != '\n';
    position += pieceLength;
    first = false;
  }
}

/* Whether an entry holds a byte that Escape_PrintableLines would change (a control, or any byte of
 * a multi-byte character, which is then looked at more closely). */
bool LogNeedsEscaping(const char *text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    auto byte = static_cast<unsigned char>(text[i]);
    // Newline and tab pass as they are. Plain ASCII entries, the common case, thus avoid building
    // a string.
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte >= 0x7F) {
      return true;
    }
  }
  return false;
}

/* Formats an entry: into the stack buffer, else the spare formatting buffer, else cut. */
const char *LogFormat(LogState *state, char *stackBuffer, char **spare, size_t *length,
                      const char *format, va_list arguments) {
  va_list copy;
  // Each formatting pass uses up its va_list, and there may be three, so every pass works on a
  // copy.
  va_copy(copy, arguments);
  int written = Str_Vsnprintf(stackBuffer, LOG_STACK_BUFFER_SIZE, format, copy);
  va_end(copy);
  // A negative result means that the text did not fit, and a larger buffer is tried next.
  if (written >= 0) {
    *length = static_cast<size_t>(written);
    return stackBuffer;
  }
  *spare = state->formatBuffer.exchange(nullptr);
  char *buffer = stackBuffer;
  size_t size = LOG_STACK_BUFFER_SIZE;
  // The spare slot is empty before initialisation or while another entry uses it. The entry is
  // then cut to the stack size.
  if (*spare != nullptr) {
    buffer = *spare;
    size = LOG_SPARE_BUFFER_SIZE;
    va_copy(copy, arguments);
    written = Str_Vsnprintf(buffer, size, format, copy);
    va_end(copy);
    if (written >= 0) {
      *length = static_cast<size_t>(written);
      return buffer;
    }
  }
  // Zeroing first gives strnlen below a terminator to find wherever the formatter stopped.
  memset(buffer, 0, size);
  va_copy(copy, arguments);
  Str_Vsnprintf(buffer, size, format, copy);
  va_end(copy);
  size_t kept = strnlen(buffer, size - 1);
  // The newline and the terminator need two bytes. A text filling the buffer up to size - 1 is
  // therefore cut back to at most size - 2, at a character boundary.
  if (kept + 2 > size) {
    kept = LogUtf8Cut(buffer, size - 2);
  }
  // With no usable text at all, a fixed notice goes out so that the entry still leaves a trace.
  if (kept == 0) {
    *length = sizeof kLongLineTruncation - 1;
    return kLongLineTruncation;
  }
  buffer[kept++] = '\n';
  buffer[kept] = '\0';
  *length = kept;
  return buffer;
}

}  // namespace

LogState *LogGetState(void) {
  return &logState;
}

// Unlisted levels map to the row for level 120, so the result can always be used as an index into
// the table.
int LogLevelRow(int level) {
  for (int row = 0; row < LOG_LEVEL_MAP_SIZE; row++) {
    if (logLevelMap[row].level == level) {
      return row;
    }
  }
  return kRowOfInfo;
}

// Each true result must be paired with one release. In lockless mode nothing is taken, and the
// depth is set back to zero because LogV does not lower it in that mode.
bool LogLock(LogState *state) {
  if (state->noLocking) {
    state->recursionDepth = 0;
    return true;
  }
  char name[64];
  snprintf(name, sizeof name, "logLock_%p", static_cast<void *>(state));
  // The lock is created on first use and kept in the state; later calls get the same one from the
  // slot.
  MXUserRecLock *lock = MXUser_CreateSingletonRecLock(&state->lock, name, state->rank);
  if (lock == nullptr) {
    return false;
  }
  MXUser_AcquireRecLock(lock);
  return true;
}

// Looks at noLocking again, so it fits only where that flag has not changed since LogLock.
void LogUnlock(LogState *state) {
  if (state->noLocking) {
    return;
  }
  MXUserRecLock *lock = state->lock.load();
  if (lock != nullptr) {
    MXUser_ReleaseRecLock(lock);
  }
}

void LogFillPrefix(LogState * /* state */, LogPrefix *prefix, int row, bool continuation) {
  LogMakeTimeStamp(prefix);
  memset(prefix->threadName, 0, sizeof prefix->threadName);
  const char *threadName = VThreadBase_CurrentName();
  if (threadName != nullptr) {
    // Copying one byte less than the size into the cleared array keeps the name terminated, and no
    // stray bytes reach the ring, which stores the whole struct.
    strncpy(prefix->threadName, threadName, sizeof prefix->threadName - 1);
  }
  prefix->continuation = continuation ? 'T' : 'F';
  // The row is stored as a letter, 'A' for row 0, and readers subtract 'A' to get the index back.
  prefix->levelRow = static_cast<char>('A' + row);
}

// Builds for instance "07:08:09.123Z| main| I120: " after the date, with "+" in place of ":" on a
// continuation line. Switched-off parts are left out together with their separator.
size_t LogFormatPrefix(const LogState *state, const LogPrefix *prefix, char *buffer, size_t size) {
  size_t used = 0;
  buffer[0] = '\0';
  if (state->useTimeStamps) {
    LogAppend(buffer, size, &used, prefix->dateTime, strnlen(prefix->dateTime, 32));
    if (state->useMilliseconds) {
      LogAppend(buffer, size, &used, prefix->milliseconds, strnlen(prefix->milliseconds, 8));
    }
    LogAppend(buffer, size, &used, prefix->zone, strnlen(prefix->zone, 8));
    LogAppend(buffer, size, &used, "| ", 2);
  }
  if (state->useThreadName && size - used >= 4) {
    size_t nameLength = strnlen(prefix->threadName, sizeof prefix->threadName);
    // The 3 bytes held back are for the separator and the terminator, so a long name is shortened
    // rather than losing its "| ".
    size_t room = size - used - 3;
    LogAppend(buffer, size, &used, prefix->threadName, nameLength < room ? nameLength : room);
    LogAppend(buffer, size, &used, "| ", 2);
  }
  if (state->useLevelDesignator) {
    const LogLevelMapEntry &entry = logLevelMap[prefix->levelRow - 'A'];
    char designator[16];
    int length = snprintf(designator, sizeof designator, "%c%03d%s ", entry.letter, entry.level,
                          prefix->continuation == 'T' ? "+" : ":");
    LogAppend(buffer, size, &used, designator, static_cast<size_t>(length));
  }
  return used;
}

void LogToSyslog(LogState *state, int priority, const char *line) {
  static char *openIdentity = nullptr;  // openlog keeps the pointer it is given
  const char *identity = state->syslogIdentity != nullptr ? state->syslogIdentity : "ostrel";
  // Reopens only when the identity differs from the one in use, so a normal line costs one
  // comparison.
  if (openIdentity == nullptr || strcmp(openIdentity, identity) != 0) {
    closelog();
    char *copy = strdup(identity);
    if (copy == nullptr) {
      return;
    }
    openlog(copy, LOG_PID, LOG_USER);
    // The old name is freed only after openlog has been given the new one, since syslog would
    // otherwise keep a dangling pointer.
    free(openIdentity);
    openIdentity = copy;
  }
  // The line is passed as an argument so that percent signs in it are not interpreted.
  syslog(priority, "%s", line);
}

// Writes straight to the file and syslog, past the filter, throttle, ring and callback. It takes
// no lock, so the caller must hold it.
void LogWriteSmallLine(LogState *state, const char *format, ...) {
  char line[LOG_SMALL_LINE_SIZE];
  LogPrefix prefix;
  LogFillPrefix(state, &prefix, kRowOfInfo, false);
  size_t used = LogFormatPrefix(state, &prefix, line, sizeof line);
  va_list arguments;
  va_start(arguments, format);
  int written = Str_Vsnprintf(line + used, sizeof line - used, format, arguments);
  va_end(arguments);
  // When the text did not fit, the length is measured from the shortened line left in the buffer.
  used = written >= 0 ? used + static_cast<size_t>(written) : strlen(line);
  if (state->descriptor >= 0) {
    Log_WriteToFile(state, line, used);
  }
  if (state->syslogUse != LOG_SYSLOG_NONE) {
    LogToSyslog(state, logLevelMap[kRowOfInfo].syslogPriority, line);
  }
}

// Lower numbers are more important: with logMinLevel at 120, level 115 is logged and 125 is
// dropped unless stderrMinLevel admits it. Flags travel in the bits outside LOG_LEVEL_MASK.
void LogV(uint32_t levelWithFlags, const char *format, va_list arguments) {
  LogState *state = &logState;
  int level = static_cast<int>(levelWithFlags & LOG_LEVEL_MASK);
  int stderrMinLevel = state->stderrMinLevel.load(std::memory_order_relaxed);
  int logMinLevel = state->logMinLevel.load(std::memory_order_relaxed);
  // A cheap test without the lock, so filtered entries cost no formatting. Both thresholds are
  // read again under the lock before they decide where the entry goes.
  if (level != LOG_LEVEL_ALWAYS && level > stderrMinLevel && level > logMinLevel) {
    return;
  }
  // Writing may change errno, so it is put back on every path below and callers can log before
  // they look at it.
  int savedErrno = errno;
  int row = LogLevelRow(level);
  char stackBuffer[LOG_STACK_BUFFER_SIZE];
  char *spare = nullptr;
  size_t length = 0;
  const char *text = LogFormat(state, stackBuffer, &spare, &length, format, arguments);
  // Names and texts inside an entry may be anyone's choice: no byte of it that could steer a
  // terminal or mislead a reader reaches standard error, the file or the system log as it is.
  std::string escaped;
  // Done before the lock is taken and before the outputs part, so standard error, file, syslog,
  // callback and ring all receive the same escaped text.
  if (LogNeedsEscaping(text, length)) {
    escaped = Escape_PrintableLines(text, length);
    text = escaped.c_str();
    length = escaped.size();
  }

  if (!LogLock(state)) {
    // Without the lock the entry can still reach standard error.
    if (level <= stderrMinLevel) {
      (void)!fwrite(text, 1, length, stderr);
    }
    LogGiveSpare(&state->formatBuffer, spare, nullptr);
    errno = savedErrno;
    return;
  }
  // A depth above 1 means that this entry was logged while another was being written. Without a
  // callback it goes to the ring, so it cannot start a further file write from inside the first.
  state->recursionDepth++;
  LogOutputCallback callback = state->callback.load();
  constexpr uint32_t kBothFlags = LOG_FLAG_BYPASS_CALLBACK | LOG_FLAG_ALSO_STDERR;
  // An installed callback takes over standard error as well, unless the entry carries both flags.
  if (level <= state->stderrMinLevel.load(std::memory_order_relaxed) &&
      (callback == nullptr || (levelWithFlags & kBothFlags) == kBothFlags)) {
    (void)!fwrite(text, 1, length, stderr);
  }
  if (level == LOG_LEVEL_ALWAYS || level <= state->logMinLevel.load(std::memory_order_relaxed)) {
    bool hasOutput = state->descriptor >= 0 || state->syslogUse != LOG_SYSLOG_NONE;
    bool throttled = false;
    // Only outermost entries of an open log with a destination are counted, so nested ones neither
    // add to the rate nor trigger the notice.
    if (state->open && state->recursionDepth <= 1 && hasOutput) {
      throttled = LogIsThrottled(state, &state->throttle, length);
    }
    LogOutputFn output;
    // Held-back entries are stored, not discarded: the ring keeps the newest of them, and the next
    // entry let through flushes it first.
    if ((!state->open || state->recursionDepth > 1 || throttled) && callback == nullptr) {
      output = LogOutputEarly;
    } else {
      if (state->open && state->descriptor >= 0) {
        LogFileBeforeWrite(state);
        // Worked out again because the step before a write can change the descriptor.
        hasOutput = state->descriptor >= 0 || state->syslogUse != LOG_SYSLOG_NONE;
      }
      if (callback == nullptr) {
        if (hasOutput) {
          LogEarlyFlush(state, LogOutputFileAndSyslog);
          output = LogOutputFileAndSyslog;
        } else {
          // The file was lost (a failed reopen): keep the lines for a later output.
          output = LogOutputEarly;
        }
      } else if ((levelWithFlags & LOG_FLAG_BYPASS_CALLBACK) != 0) {
        // Lets code inside the callback write to the file or syslog without calling the callback
        // again.
        output = LogOutputFileAndSyslog;
      } else {
        output = LogOutputCallbackFn;
      }
    }
    LogSplitLines(state, output, row, text, length);
  }
  LogGiveSpare(&state->formatBuffer, spare, nullptr);
  // In lockless mode LogLock resets the depth instead, so it is not lowered here.
  if (!state->noLocking) {
    state->recursionDepth--;
  }
  LogUnlock(state);
  errno = savedErrno;
}

void Log_Level(uint32_t level, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(level, format, arguments);
  va_end(arguments);
}

void Log(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(LOG_LEVEL_INFO, format, arguments);
  va_end(arguments);
}

void Warning(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogV(LOG_LEVEL_WARNING, format, arguments);
  va_end(arguments);
}

void Log_LevelString(uint32_t level, const char *text) {
  Log_Level(level, "%s", text);
}

namespace {

/* Logs at level when the count, bumped, says so; errno is left as it was. */
void LogThrottledV(uint32_t *count, uint32_t level, const char *format, va_list arguments) {
  int savedErrno = errno;
  // The count goes up on every call, logged or not. It belongs to the caller, which should keep
  // one for each message it wants limited.
  if (Util_Throttle(++*count)) {
    LogV(level, format, arguments);
  }
  errno = savedErrno;
}

}  // namespace

void Log_Throttled(uint32_t *count, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogThrottledV(count, LOG_LEVEL_INFO, format, arguments);
  va_end(arguments);
}

void Warning_Throttled(uint32_t *count, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  LogThrottledV(count, LOG_LEVEL_WARNING, format, arguments);
  va_end(arguments);
}

int Log_MaxLineLength(void) {
  // A line with its prefix must leave one byte of the ring free, the same limit that
  // LogOutputEarly applies.
  return static_cast<int>(LOG_EARLY_BUFFER_SIZE - sizeof(LogPrefix) - 1);
}

void Log_SetCallback(LogOutputCallback callback) {
  LogState *state = &logState;
  if (!LogLock(state)) {
    return;
  }
  // Stored before the flush, because the output function reads the callback from the state. Whole
  // lines held so far are then delivered at once, under the lock.
  state->callback.store(callback);
  if (callback != nullptr) {
    LogEarlyFlush(state, LogOutputCallbackFn);
  }
  LogUnlock(state);
}

void Log_SetLineFormat(bool useTimeStamps, bool useMilliseconds, bool useThreadName) {
  LogState *state = &logState;
  if (!LogLock(state)) {
    return;
  }
  // Ignored until the log is open; before that, initialisation would overwrite the choice anyway.
  if (state->open) {
    state->useTimeStamps = useTimeStamps;
    state->useMilliseconds = useMilliseconds;
    state->useThreadName = useThreadName;
  }
  LogUnlock(state);
}

void Log_SetStderrEnabled(bool enabled) {
  LogState *state = &logState;
  if (!LogLock(state)) {
    return;
  }
  if (state->open) {
    state->stderrMinLevel.store(enabled ? LOG_LEVEL_WARNING : -1);
  }
  LogUnlock(state);
}

void Log_SetLockless(bool lockless) {
  LogState *state = &logState;
  if (!LogLock(state)) {
    return;
  }
  // LogUnlock would look at the new flag: after switching to lockless it would leave the lock
  // held, and after switching back it would release one never taken. The old value decides
  // instead.
  bool wasLockless = state->noLocking;
  if (state->open) {
    state->noLocking = lockless;
  }
  // Release the lock taken above (in lockless mode nothing was taken).
  if (!wasLockless) {
    MXUser_ReleaseRecLock(state->lock.load());
  }
}

void Log_PanicPrepare(void) {
  LogState *state = &logState;
  if (!LogLock(state)) {
    return;
  }
  if (state->open) {
    // Lifts any limit so that what is logged during a panic is not held back.
    state->throttle.bytesPerSecond = -1;
    state->throttle.throttled = false;
  }
  LogUnlock(state);
}

bool Log_IsToFile(void) {
  LogState *state = &logState;
  if (!LogLock(state)) {
    return false;
  }
  // Syslog counts as well, so true does not prove that a file is open.
  bool toFile = state->open && (state->descriptor >= 0 || state->syslogUse != LOG_SYSLOG_NONE);
  LogUnlock(state);
  return toFile;
}

// The pointer belongs to the log state and is valid only until the log is initialised again or
// reset.
const char *Log_GetFileName(void) {
  LogState *state = &logState;
  if (!LogLock(state)) {
    return nullptr;
  }
  const char *name = state->fileName;
  LogUnlock(state);
  return name;
}

int Log_GetFileDescriptor(void) {
  LogState *state = &logState;
  if (!LogLock(state)) {
    return -1;
  }
  int descriptor = state->descriptor;
  LogUnlock(state);
  return descriptor;
}

// Carries on even when the lock cannot be had. Lines still in the ring are dropped without being
// written, so anything worth keeping must go out earlier.
void Log_ResetState(void) {
  LogState *state = &logState;
  bool locked = LogLock(state);
  free(state->appName);
  free(state->productName);
  free(state->productVersion);
  // Cleared after the frees because initialisation frees these fields again before it sets them.
  state->appName = state->productName = state->productVersion = nullptr;
  LogFileReset(state);
  free(state->flushBuffer.exchange(nullptr));
  free(state->outputBuffer.exchange(nullptr));
  free(state->formatBuffer.exchange(nullptr));
  free(state->syslogIdentity);
  state->syslogIdentity = nullptr;
  LogEarlyFree(state->earlyBuffer.exchange(nullptr));
  state->bytesWritten = 0;
  state->bytesDiscarded = 0;
  state->rotateSize = 0;
  state->throttle.bytesCounted = 0;
  state->throttle.lastCheckTime = 0;
  state->throttle.lastCheckBytes = 0;
  state->throttle.throttled = false;
  state->syslogUse = LOG_SYSLOG_NONE;
  state->logMinLevel.store(LOG_LEVEL_INFO);
  state->stderrMinLevel.store(-1);
  state->syncAfterWrite = false;
  state->callback.store(nullptr);
  state->open = false;
  state->midLine = false;
  state->headerPending = false;
  // The flag is changed before the release, so its old value tells whether there is a lock to
  // release.
  bool wasLockless = state->noLocking;
  state->noLocking = false;
  if (locked && !wasLockless) {
    MXUser_ReleaseRecLock(state->lock.load());
  }
}

void Log_Exit(void) {
  Log_ResetState();
  Log_PlatformExit();
}

// Fills in the defaults and must come before any field is set by the caller. The magic value is
// what Log_InitWithParams accepts as proof of it.
void Log_InitParams(LogParameters *params) {
  memset(params, 0, sizeof *params);
  params->magic = LOG_PARAMS_MAGIC;
  // These pointers are only borrowed; initialisation makes its own copies.
  params->productName = ProductState_GetName();
  params->productVersion = ProductState_GetVersion();
  params->append = false;
  params->keepHistory = true;
  params->useThreadName = true;
  params->useTimeStamps = true;
  params->useMilliseconds = true;
  params->useLevelDesignator = true;
  params->fastRotation = false;
  params->keep = false;
  params->syncAfterWrite = false;
  params->stderrMinLevel = -1;
  params->logMinLevel = LOG_LEVEL_INFO;
  params->keepOld = 3;
  // The first 1,000,000 bytes are free, and after that an average above 1000 bytes per second
  // starts throttling.
  params->throttleThreshold = 1000000;
  params->throttleBytesPerSec = 1000;
  params->rotateSize = 0;
  params->syslogUse = LOG_SYSLOG_NONE;
}

bool Log_InitWithParams(const LogParameters *params) {
  LogState *state = &logState;
  // Refused before anything is touched, so a bad call leaves a running log as it was.
  if (params == nullptr || params->magic != LOG_PARAMS_MAGIC) {
    return false;
  }
  Log_PlatformInit();
  if (!LogLock(state)) {
    return false;
  }
  state->syslogUse = LOG_SYSLOG_NONE;
  free(state->syslogIdentity);
  state->syslogIdentity = nullptr;
  free(state->fileName);
  state->fileName = nullptr;
  state->noLocking = false;
  state->midLine = false;
  state->headerPending = false;
  state->useTimeStamps = params->useTimeStamps;
  state->useMilliseconds = params->useMilliseconds;
  state->useThreadName = params->useThreadName;
  state->useLevelDesignator = params->useLevelDesignator;
  state->stderrMinLevel.store(params->stderrMinLevel);
  state->logMinLevel.store(params->logMinLevel);
  // With syslog alone there is no file to rotate or keep, so those settings are cleared and only
  // the throttle values are taken over.
  if (params->syslogUse == LOG_SYSLOG_ONLY) {
    state->keep = false;
    state->append = false;
    state->keepOld = 0;
    state->rotateSize = 0;
    state->throttle.threshold = static_cast<uint32_t>(params->throttleThreshold);
    state->throttle.bytesPerSecond = params->throttleBytesPerSec;
  } else {
    free(state->productName);
    free(state->productVersion);
    free(state->appName);
    state->productName =
        params->productName != nullptr ? Util_SafeStrdup(params->productName) : nullptr;
    state->productVersion =
        params->productVersion != nullptr ? Util_SafeStrdup(params->productVersion) : nullptr;
    state->appName = params->nameSuffix != nullptr ? Util_SafeStrdup(params->nameSuffix) : nullptr;
    state->keep = params->keep;
    state->syncAfterWrite = params->syncAfterWrite;
    Log_SetRotation(state, params->append, params->keepOld, params->rotateSize,
                    params->fastRotation, params->throttleThreshold, params->throttleBytesPerSec);
  }
  // Released before the output is opened and taken again below, so the lock is not held here
  // across Log_SetOutputWork.
  LogUnlock(state);

  MsgList *messages = nullptr;
  bool ok = Log_SetOutputWork(state, params->fileName, params->preferenceKey, params->keepHistory,
                              true, params->syslogUse, params->syslogIdentity, &messages);
  if (ok && LogLock(state)) {
    // The ring is made now, so later entries that must be held back do not depend on an allocation
    // at that moment.
    if (LogEarlyGet(state) == nullptr) {
      ok = false;
    }
    for (std::atomic<char *> *slot :
         {&state->flushBuffer, &state->outputBuffer, &state->formatBuffer}) {
      // A buffer left from an earlier initialisation is kept, as overwriting the slot would leak
      // it.
      if (slot->load() == nullptr) {
        slot->store(static_cast<char *>(Util_SafeMalloc(LOG_SPARE_BUFFER_SIZE)));
      }
    }
    // Set last, once the output, ring and spares are ready. On a first start, entries logged until
    // now without a callback wait in the ring, and the next one flushes them.
    state->open = ok;
    LogUnlock(state);
  }
  if (!ok) {
    // Reset first so that the messages below wait in a fresh early buffer.
    Log_ResetState();
  }
  // Messages collected while opening are logged only here, with the lock released and the log
  // either open or reset.
  MsgList_Log(messages);
  MsgList_Free(messages);
  return ok;
}

bool Log_InitWithConfig(const char *fileName, const char *preferenceKey, const char *nameSuffix,
                        const char *appName) {
  LogParameters params;
  Log_InitParams(&params);
  params.fileName = fileName;
  params.preferenceKey = preferenceKey;
  params.nameSuffix = nameSuffix;
  // History is kept only when the caller names no file; null and an empty name count the same.
  params.keepHistory = fileName == nullptr || *fileName == '\0';
  // Runs after the caller's values are in place and before they are used, so it can still adjust
  // the destination.
  LogGetDestination(appName, &params);
  return Log_InitWithParams(&params);
}

bool Log_InitForApp(const char *appName) {
  // For "demo" the key is "demo.log.fileName". A null appName gives a null key, and free accepts
  // that.
  char *key = appName != nullptr ? Str_SafeAsprintf(nullptr, "%s.log.fileName", appName) : nullptr;
  bool ok = Log_InitWithConfig(nullptr, key, appName, appName);
  free(key);
  return ok;
}

// Uses neither a preference key nor a name suffix, so the given file name is the only destination
// passed in.
bool Log_InitWithFile(const char *fileName, const char *appName) {
  return Log_InitWithConfig(fileName, nullptr, nullptr, appName);
}
