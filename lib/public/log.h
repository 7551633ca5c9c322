/*
 * The process log: one log for the whole process, with numbered levels. Entries are compared with
 * two thresholds and written line by line, each line with a prefix of time stamp, thread name and
 * level designator, to standard error and to the log output (a file, syslog, both, an installed
 * callback, or an early ring buffer in memory until one of these can take them).
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct MsgList;

/* Levels of the process log. */
enum {
  LOG_LEVEL_EMERGENCY = 100,
  LOG_LEVEL_ERROR = 105,
  LOG_LEVEL_WARNING = 110,
  LOG_LEVEL_ALWAYS = 115,
  LOG_LEVEL_INFO = 120,
  LOG_LEVEL_VERBOSE = 125,
  LOG_LEVEL_TRIVIA = 130,
  LOG_LEVEL_DEBUG_00 = 135,
  LOG_LEVEL_DEBUG_10 = 145,
};

/* Flag bits carried in the top two bits of LogV's level. */
constexpr uint32_t LOG_FLAG_BYPASS_CALLBACK = 0x80000000u;
constexpr uint32_t LOG_FLAG_ALSO_STDERR = 0x40000000u;
constexpr uint32_t LOG_LEVEL_MASK = 0x3fffffffu;

/* One row of the level table: level, syslog priority, designator letter. */
struct LogLevelMapEntry {
  int32_t level;
  int32_t syslogPriority;
  int32_t letter;
};
constexpr int LOG_LEVEL_MAP_SIZE = 18;
extern const LogLevelMapEntry logLevelMap[LOG_LEVEL_MAP_SIZE];

/* Marks a parameter record filled by Log_InitParams. */
constexpr uint32_t LOG_PARAMS_MAGIC = 0x1234567;
constexpr int LOG_SYSLOG_ID_SIZE = 128;

/* Syslog use: none, file and syslog, syslog only. */
enum {
  LOG_SYSLOG_NONE = 0,
  LOG_SYSLOG_AND_FILE = 1,
  LOG_SYSLOG_ONLY = 2,
};

/* The set-up record of the log, filled with Log_InitParams and adjusted by the caller. The
 * strings are the caller's; the log copies what it keeps. */
struct LogParameters {
  uint32_t magic;
  const char *fileName;
  const char *preferenceKey;  // key whose value names the file; wins over fileName
  const char *nameSuffix;     // application part of a generated file name
  const char *productName;
  const char *productVersion;
  bool append;
  bool keepHistory;
  bool useThreadName;
  bool useTimeStamps;
  bool useMilliseconds;
  bool useLevelDesignator;
  bool fastRotation;
  bool keep;
  bool syncAfterWrite;
  int stderrMinLevel;
  int logMinLevel;
  int keepOld;
  int throttleThreshold;
  int throttleBytesPerSec;
  int rotateSize;
  int syslogUse;
  char syslogIdentity[LOG_SYSLOG_ID_SIZE];
};

/* The process-wide log state (opaque). */
struct LogState;

/* The callback an embedding application installs: each line with its level. */
typedef void (*LogOutputCallback)(int level, const char *text);

/* An entry at level 120; errno is kept. */
void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* An entry at level 110; errno is kept. */
void Warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The general entry: level with flags, format and argument list; errno is kept. */
void LogV(uint32_t level, const char *format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
/* Variadic form of LogV. */
void Log_Level(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Logs text as it stands ("%s"). */
void Log_LevelString(uint32_t level, const char *text);
/* Add one to *count and write the entry only when Util_Throttle says yes for the new count. */
void Log_Throttled(uint32_t *count, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Warning_Throttled(uint32_t *count, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* Fills the defaults. */
void Log_InitParams(LogParameters *params);
/* Reads the "log.*" keys (plain first, then "<appName>.log.*") into params. */
void LogGetDestination(const char *appName, LogParameters *params);
/* Opens the log as params say. */
bool Log_InitWithParams(const LogParameters *params);
bool Log_InitWithConfig(const char *fileName, const char *preferenceKey, const char *nameSuffix,
                        const char *appName);
/* The file named by "<appName>.log.fileName", else a generated name. */
bool Log_InitForApp(const char *appName);
bool Log_InitWithFile(const char *fileName, const char *appName);
/* Resets the state; an open descriptor stays open. */
void Log_Exit(void);
void Log_ResetState(void);

/* Installs (or with NULL removes) the output callback; installing flushes the early buffer. */
void Log_SetCallback(LogOutputCallback callback);
void Log_SetLineFormat(bool useTimeStamps, bool useMilliseconds, bool useThreadName);
/* stderr threshold 110 or -1. */
void Log_SetStderrEnabled(bool enabled);
void Log_SetLockless(bool lockless);
/* Switches throttling off for the rest of the process. */
void Log_PanicPrepare(void);
bool Log_IsToFile(void);
/* The current file name, NULL without a file. Valid until the output changes. */
const char *Log_GetFileName(void);
/* The open log file's descriptor, -1 without one. */
int Log_GetFileDescriptor(void);
/* 32685: the longest line text that fits the early buffer beside its prefix record. */
int Log_MaxLineLength(void);

/* The log's file side. */
bool Log_SetOutputWork(LogState *state, const char *fileName, const char *preferenceKey,
                       bool keepHistory, bool movingAllowed, int syslogUse,
                       const char *syslogIdentity, MsgList **messages);
bool Log_SetOutput(const char *fileName, const char *preferenceKey, bool keepHistory, int syslogUse,
                   const char *syslogIdentity, MsgList **messages);
/* Opens and checks a log file; the descriptor or -1. */
int Log_OpenFile(const char *path, MsgList **messages);
void Log_WriteToFile(LogState *state, const char *bytes, size_t length);
bool Log_CopyContent(LogState *state, int newDescriptor, int oldDescriptor, const char *newName,
                     MsgList **messages);
void Log_ReplayFileToSyslog(LogState *state);
bool Log_SetSyslog(LogState *state, int syslogUse, const char *identity);
void Log_SetRotation(LogState *state, bool append, int keepOld, int rotateSize, bool fastRotation,
                     int throttleThreshold, int throttleBytesPerSec);
void Log_SetRotationIfFile(bool append, int keepOld, int rotateSize, bool fastRotation,
                           int throttleThreshold, int throttleBytesPerSec);
bool Log_RemoveFile(bool force);
void Log_SetKeep(bool keep);
bool Log_CopyToFile(const char *path, MsgList **messages);
void Log_BackupFile(const char *path, bool fast);
/* matcher(data, entry name) chooses old logs; NULL matches by the generated name's stem. */
bool Log_RemoveOldLogs(bool (*matcher)(void *data, const char *entry), void *data);
