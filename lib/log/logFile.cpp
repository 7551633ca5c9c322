/*
 * The log's file side: choosing and opening the file, header lines, size rotation, counted
 * writes, syslog, and removal. Moving an open log elsewhere keeps the descriptor number (dup2),
 * so that a daemon that inherited it keeps writing to the current file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codeset.h"
#include "config.h"
#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "hostinfo.h"
#include "log.h"
#include "logInt.h"
#include "msg.h"
#include "msgList.h"
#include "panic.h"
#include "posix.h"
#include "str.h"
#include "unicodeTypes.h"
#include "url.h"
#include "util.h"
#include "vthreadBase.h"

namespace {

// Size of the stack buffer for one read in Log_CopyContent and Log_ReplayFileToSyslog. Neither
// expects a line to end where a chunk ends.
constexpr size_t kCopyChunk = 16384;

const char *LogOrNull(const char *text) {
  return text != nullptr && *text != '\0' ? text : "<NULL>";
}

bool LogIsEmpty(const char *text) {
  return text == nullptr || *text == '\0';
}

/* Keeps keepOld numbered old copies of name beside it. */
void LogRotateOld(const char *name, int keepOld, bool fastRotation) {
  FileRotateByRename(name, keepOld, fastRotation, nullptr);
}

/* A generated name: "ostrel[-<suffix>]-<pid>.log" in the user's safe temporary directory. A log
 * that cannot be placed at all ends the process. */
char *LogGeneratedName(const LogState *state) {
  char *directory = File_GetSafeTmpDir(true);
  if (directory == nullptr) {
    Panic("Cannot get temporary directory for log file.\n");
  }
  // The application's name becomes the suffix. With "vmx" and process 4321 the result is
  // "ostrel-vmx-4321.log"; with no name it is "ostrel-4321.log". Log_RemoveOldLogs relies on this
  // shape: it takes the text after the last dash as the process number and what stands before it
  // as the stem.
  bool withSuffix = !LogIsEmpty(state->appName);
  char *pattern = Str_Asprintf(nullptr, "%s%s%s-$PID.log", "ostrel", withSuffix ? "-" : "",
                               withSuffix ? state->appName : "");
  // Each step runs only when the one before gave a string, and free accepts NULL, so the single
  // check of name below covers a failure anywhere in the chain. The caller owns the result.
  char *base = pattern != nullptr ? Util_ExpandString(pattern) : nullptr;
  char *name = base != nullptr ? Str_Asprintf(nullptr, "%s/%s", directory, base) : nullptr;
  free(pattern);
  free(base);
  free(directory);
  if (name == nullptr) {
    Panic("Cannot get log file name.\n");
  }
  return name;
}

// When syslog has just been added beside the file, the lines already in the file are replayed so
// that syslog holds the log from its start. Run it after Log_SetSyslog, since the replay uses the
// state's syslog settings.
void LogSendContentToSyslog(LogState *state, bool syslogWasOff, int syslogUse) {
  if (syslogWasOff && syslogUse == LOG_SYSLOG_AND_FILE) {
    Log_ReplayFileToSyslog(state);
  }
}

// Declared apart from its body to carry the format attribute, which lets the compiler check the
// arguments of each header line against its format.
bool LogWriteHeaderLine(LogState *state, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

bool LogWriteCounted(LogState *state, const char *bytes, size_t length);

// Builds prefix and text in one buffer and hands them to LogWriteCounted directly. Going through
// LogFileBeforeWrite instead would find headerPending still set and start the header again.
bool LogWriteHeaderLine(LogState *state, const char *format, ...) {
  char line[LOG_SMALL_LINE_SIZE];
  LogPrefix prefix;
  LogFillPrefix(state, &prefix, LogLevelRow(LOG_LEVEL_INFO), false);
  size_t used = LogFormatPrefix(state, &prefix, line, sizeof line);
  va_list arguments;
  va_start(arguments, format);
  int written = Str_Vsnprintf(line + used, sizeof line - used, format, arguments);
  va_end(arguments);
  // A negative result means the text did not fit or could not be formatted. What the buffer holds
  // is still written, its length taken with strlen, but the line is then reported as not whole.
  used = written >= 0 ? used + static_cast<size_t>(written) : strlen(line);
  // Whole or not is this line's own: the count of earlier losses may be reported and cleared.
  return LogWriteCounted(state, line, used) && written >= 0;
}

// Writes the opening lines of a log file. The &= lets the remaining lines go out even after one
// has failed, while still remembering the failure.
void LogWriteHeader(LogState *state) {
  bool whole = LogWriteHeaderLine(
      state, "Log for %s pid=%d version=%s build=%s option=%s\n",
      state->productName != nullptr ? state->productName : "", static_cast<int>(getpid()),
      state->productVersion != nullptr ? state->productVersion : "", "build-1890807", "Release");
  whole &= LogWriteHeaderLine(state, "The process is %zu-bit.\n", sizeof(void *) * 8);
  whole &= LogWriteHeaderLine(state, "Host codepage=%s encoding=%s\n", CodeSet_GetCurrentCodeSet(),
                              Unicode_EncodingEnumToName(Unicode_GetCurrentEncoding()));
  // With time stamps switched off no line would tell when the log began, so the header states it
  // once.
  if (!state->useTimeStamps) {
    LogPrefix prefix;
    LogFillPrefix(state, &prefix, LogLevelRow(LOG_LEVEL_INFO), false);
    whole &= LogWriteHeaderLine(state, "Log creation time is %s%s%s\n", prefix.dateTime,
                                prefix.milliseconds, prefix.zone);
  }
  char *osName = Hostinfo_GetOSFullName();
  whole &= LogWriteHeaderLine(state, "%sHost is %s\n", "", osName != nullptr ? osName : "unknown");
  free(osName);
  // The flag falls only when every line went out whole. After a failure it stays set, and
  // LogFileBeforeWrite tries the header again before the next write.
  if (whole) {
    state->headerPending = false;
  }
}

// Starts a new file once the bytes counted exceed rotateSize; 0 turns this off. With rotateSize
// 1000, a count of 1000 stays and 1001 rotates. The test runs before a write, so a file can end up
// larger than the limit by the length of its last write.
void LogSizeRotation(LogState *state) {
  if (state->rotateSize == 0 || state->bytesWritten <= state->rotateSize || state->rotating ||
      state->fileName == nullptr) {
    return;
  }
  // Guards against re-entry: a write to this log made while files are renamed and reopened finds
  // the flag set and does not begin a second rotation.
  state->rotating = true;
  // The program's own log, named by it: rotated whoever's request happened to fill it, neither
  // placed nor judged as that request's names are.
  FileIOPeerScope peer = FileIO_LiftPeerScope();
  if (state->keepOld > 0) {
    LogRotateOld(state->fileName, state->keepOld, state->fastRotation);
  }
  // The scope stays lifted across both the rename and this open, and is restored before the result
  // is examined, so that success and failure alike leave it as it was.
  int descriptor = Log_OpenFile(state->fileName, nullptr);
  FileIO_RestorePeerScope(&peer);
  // Without a new file the log's descriptor is closed and set to -1, which makes
  // LogFileBeforeWrite return at once from then on.
  if (descriptor < 0) {
    close(state->descriptor);
    state->descriptor = -1;
  } else {
    // Both counters describe the current file, so they start afresh with the new one. A loss not
    // yet reported is dropped here and will not be announced in the new file.
    state->bytesWritten = 0;
    state->bytesDiscarded = 0;
    if (descriptor != state->descriptor) {
      dup2(descriptor, state->descriptor);
      close(descriptor);
    }
    state->headerPending = true;
  }
  state->rotating = false;
}

}  // namespace

// Readies the file for the next write. Rotation comes first, so that a header it makes pending
// goes into the new file within the same call.
void LogFileBeforeWrite(LogState *state) {
  if (state->descriptor < 0) {
    return;
  }
  // Inside a signal handler the renaming and reopening are put off; the byte count stays above the
  // limit, so the next write outside a handler does them.
  if (!VThreadBase_IsInSignal()) {
    LogSizeRotation(state);
  }
  // The descriptor is tested again because a failed rotation has just set it to -1.
  if (state->headerPending && state->descriptor >= 0) {
    LogWriteHeader(state);
  }
}

// Forgets the file's name without touching the file or the descriptor. Callers that want the file
// deleted must unlink it first, while the name still exists. Clearing generatedName also makes
// Log_RemoveOldLogs do nothing until a new name is generated.
void LogFileReset(LogState *state) {
  free(state->fileName);
  state->fileName = nullptr;
  state->generatedName = false;
}

namespace {

/* Log_OpenFile's one try; *moved when the file opened was renamed away or replaced at the path
 * before it could be checked (another process of the same program rotating the same log). */
int LogOpenFileOnce(const char *path, MsgList **messages, bool *moved) {
  *moved = false;
  // O_NOFOLLOW: O_CREAT through a link planted at the path would create or open its target.
  int descriptor = Posix_Open(path, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0644);
  if (descriptor < 0) {
    struct stat named;
    // ELOOP can also come from a loop of links among the directories of the path, so lstat
    // confirms that the last component itself is a link before the message says so.
    if (errno == ELOOP && Posix_Lstat(path, &named) == 0 && S_ISLNK(named.st_mode)) {
      MsgList_Append(messages, MSG_MAGIC "(msg.log.openIsLink)Log file '%s' is a symbolic link.\n",
                     path);
      return -1;
    }
    MsgList_Append(messages,
                   MSG_MAGIC "(msg.log.openFailed)Cannot open or create the log file '%s': %s\n",
                   path, Err_CurrentErrnoToString());
    return -1;
  }
  // The open and the look at the path are two separate steps. Comparing device and inode from
  // fstat with those from lstat shows whether the path still leads to the very file that was
  // opened.
  struct stat opened;
  struct stat named;
  bool openedKnown = fstat(descriptor, &opened) == 0;
  // When fstat has failed, the short circuit skips lstat, so errno still holds fstat's error for
  // the message below.
  int namedError = !openedKnown || Posix_Lstat(path, &named) == 0 ? 0 : errno;
  if (!openedKnown) {
    MsgList_Append(messages, MSG_MAGIC "(msg.log.openFstatFailed)Cannot fstat the file %s: '%s'\n",
                   path, Err_CurrentErrnoToString());
  } else if (namedError == ENOENT) {
    *moved = true;
  } else if (namedError != 0) {
    errno = namedError;
    MsgList_Append(messages, MSG_MAGIC "(msg.log.openLstatFailed)Cannot stat the file %s: '%s'\n",
                   path, Err_CurrentErrnoToString());
  } else if (S_ISLNK(named.st_mode)) {
    MsgList_Append(messages, MSG_MAGIC "(msg.log.openIsLink)Log file '%s' is a symbolic link.\n",
                   path);
  } else if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    *moved = S_ISREG(named.st_mode);
    // Another regular file at the path is taken for a concurrent rotation and reported through
    // *moved without a message. Anything else there is refused with one.
    if (!*moved) {
      MsgList_Append(messages, MSG_MAGIC "(msg.log.openChanged)Log file '%s' has changed.\n", path);
    }
  } else {
    return descriptor;
  }
  // Each refusal after a successful open ends here, so the descriptor is not leaked; the one
  // accepted case has already returned it.
  close(descriptor);
  return -1;
}

}  // namespace

// Opens or creates a log file for reading and appending and returns a descriptor the caller must
// close, or -1. Reading is needed too: Log_CopyContent and Log_ReplayFileToSyslog read back
// through the log's own descriptor.
int Log_OpenFile(const char *path, MsgList **messages) {
  // Runs of one program started together rotate the same log: between this open and its check
  // another run may rename the file away or make a new one there. The check is then made again
  // on what the path holds now; a link, or anything but a regular file, is still refused.
  constexpr int kTries = 20;
  for (int attempt = 0; attempt < kTries; attempt++) {
    bool moved = false;
    int descriptor = LogOpenFileOnce(path, messages, &moved);
    // Success and a plain refusal both end the loop; only a file moved in the meantime is worth
    // another try.
    if (descriptor >= 0 || !moved) {
      return descriptor;
    }
  }
  // LogOpenFileOnce adds no message when it sets *moved, so the reason is supplied here once the
  // 20 tries are used up.
  MsgList_Append(messages, MSG_MAGIC "(msg.log.openChanged)Log file '%s' has changed.\n", path);
  return -1;
}

namespace {

/* Log_WriteToFile; true when the bytes went out whole. */
bool LogWriteCounted(LogState *state, const char *bytes, size_t length) {
  // An earlier loss is reported before the new bytes, which puts the notice where the gap is. The
  // count is cleared only when the notice itself went out whole; otherwise the next call tries
  // again.
  if (state->bytesDiscarded != 0) {
    char line[LOG_SMALL_LINE_SIZE];
    LogPrefix prefix;
    LogFillPrefix(state, &prefix, LogLevelRow(LOG_LEVEL_INFO), false);
    size_t used = LogFormatPrefix(state, &prefix, line, sizeof line);
    int written = Str_Snprintf(line + used, sizeof line - used,
                               ">>> Error writing log, %llu bytes discarded. Disk full?\n",
                               static_cast<unsigned long long>(state->bytesDiscarded));
    used = written >= 0 ? used + static_cast<size_t>(written) : strlen(line);
    ssize_t result = write(state->descriptor, line, used);
    if (result == static_cast<ssize_t>(used)) {
      state->bytesWritten += used;
      state->bytesDiscarded = 0;
    }
  }
  // The rest of a short write is not retried but counted as lost. Of 100 bytes with 60 accepted,
  // bytesWritten grows by 60 and bytesDiscarded by 40, and the next call first tries to report
  // those 40. An error counts as 0 bytes accepted.
  ssize_t result = write(state->descriptor, bytes, length);
  size_t written = result > 0 ? static_cast<size_t>(result) : 0;
  state->bytesWritten += written;
  state->bytesDiscarded += length - written;
  if (state->syncAfterWrite) {
    fsync(state->descriptor);
  }
  return written == length;
}

}  // namespace

void Log_WriteToFile(LogState *state, const char *bytes, size_t length) {
  LogWriteCounted(state, bytes, length);
}

// Copies the whole old file to the new descriptor, replacing what is there unless state->append is
// set. It closes and removes nothing: on false, which comes with a message, cleaning up a partial
// copy is the caller's part.
bool Log_CopyContent(LogState *state, int newDescriptor, int oldDescriptor, const char *newName,
                     MsgList **messages) {
  if (!state->append && ftruncate(newDescriptor, 0) != 0) {
    MsgList_Append(messages,
                   MSG_MAGIC "(msg.log.copyFtruncateFailed)Cannot truncate the log file '%s': %s\n",
                   newName, Err_CurrentErrnoToString());
    return false;
  }
  // Reading moves the old descriptor's offset, but logging to it is not disturbed: a file opened
  // with O_APPEND takes each write at its end wherever the offset stands.
  if (lseek(oldDescriptor, 0, SEEK_SET) < 0) {
    MsgList_Append(messages,
                   MSG_MAGIC "(msg.log.copyLseekFailed)Cannot seek to start of file '%s': %s\n",
                   LogOrNull(state->fileName), Err_CurrentErrnoToString());
    return false;
  }
  char chunk[kCopyChunk];
  for (;;) {
    ssize_t got = read(oldDescriptor, chunk, sizeof chunk);
    if (got < 0) {
      MsgList_Append(
          messages,
          MSG_MAGIC "(msg.log.copyReadFailed)A read error occurred when copying data to '%s': %s\n",
          newName, Err_CurrentErrnoToString());
      return false;
    }
    if (got == 0) {
      return true;
    }
    if (write(newDescriptor, chunk, static_cast<size_t>(got)) != got) {
      if (errno == 0) {
        errno = ENOSPC;
      }
      MsgList_Append(
          messages,
          MSG_MAGIC
          "(msg.log.copyWriteFailed)A write error occurred when copying data to '%s': %s\n",
          newName, Err_CurrentErrnoToString());
      return false;
    }
  }
}

// Sends the file's content to syslog line by line, at the priority of the info level. The
// descriptor must still be open, so callers run this before closing it.
void Log_ReplayFileToSyslog(LogState *state) {
  if (state->descriptor < 0) {
    return;
  }
  int priority = logLevelMap[LogLevelRow(LOG_LEVEL_INFO)].syslogPriority;
  std::string line;
  char chunk[kCopyChunk];
  off_t offset = 0;
  for (;;) {
    // pread works from its own offset and leaves the descriptor's alone. End of file and a read
    // error both end the loop, and what has been gathered so far is still sent.
    ssize_t got = pread(state->descriptor, chunk, sizeof chunk, offset);
    if (got <= 0) {
      break;
    }
    offset += got;
    for (ssize_t index = 0; index < got; index++) {
      line += chunk[index];
      // line outlives the chunk, so a line split across two reads is joined again. One that
      // reaches 32765 characters without a line end is sent as a piece with a newline added, and
      // the rest follows as a further piece.
      if (chunk[index] == '\n' || line.size() >= 32765) {
        if (line.back() != '\n') {
          line += '\n';
        }
        LogToSyslog(state, priority, line.c_str());
        line.clear();
      }
    }
  }
  // The file's last line may lack its newline; without this step it would be lost.
  if (!line.empty()) {
    line += '\n';
    LogToSyslog(state, priority, line.c_str());
  }
}

// Sets how syslog is used and under which identity. Any use of syslog needs a non-empty identity;
// without one syslog is switched off and the result is false. LOG_SYSLOG_NONE needs none and drops
// the stored one.
bool Log_SetSyslog(LogState *state, int syslogUse, const char *identity) {
  if (syslogUse == LOG_SYSLOG_NONE) {
    state->syslogUse = LOG_SYSLOG_NONE;
    free(state->syslogIdentity);
    state->syslogIdentity = nullptr;
    return true;
  }
  if (LogIsEmpty(identity)) {
    state->syslogUse = LOG_SYSLOG_NONE;
    return false;
  }
  // The copy is made before the old string is freed, so a caller may pass the state's own
  // syslogIdentity.
  char *copy = Util_SafeStrdup(identity);
  free(state->syslogIdentity);
  state->syslogIdentity = copy;
  state->syslogUse = syslogUse;
  return true;
}

// Stores the settings under the log lock and does nothing else. A new rotateSize is first applied
// when LogFileBeforeWrite next runs.
void Log_SetRotation(LogState *state, bool append, int keepOld, int rotateSize, bool fastRotation,
                     int throttleThreshold, int throttleBytesPerSec) {
  if (!LogLock(state)) {
    return;
  }
  state->append = append;
  state->keepOld = keepOld;
  state->rotateSize = static_cast<uint32_t>(rotateSize);
  state->fastRotation = fastRotation;
  state->throttle.threshold = static_cast<uint32_t>(throttleThreshold);
  state->throttle.bytesPerSecond = throttleBytesPerSec;
  LogUnlock(state);
}

void Log_SetRotationIfFile(bool append, int keepOld, int rotateSize, bool fastRotation,
                           int throttleThreshold, int throttleBytesPerSec) {
  LogState *state = LogGetState();
  if (state->open && state->syslogUse != LOG_SYSLOG_ONLY) {
    Log_SetRotation(state, append, keepOld, rotateSize, fastRotation, throttleThreshold,
                    throttleBytesPerSec);
  }
}

namespace {

/* Step 5 of choosing the output: the log moves to, or starts on, the file name. False when no
 * descriptor could be had; name stays the caller's. The syslog choice is the caller's to set once
 * the name is the log's. */
bool LogMoveToFile(LogState *state, const char *fileName, char *name, bool generated,
                   bool keepHistory, bool movingAllowed, int syslogUse, const char *syslogIdentity,
                   bool syslogWasOff, MsgList **messages) {
  int descriptor = -1;
  bool renamed = false;
  // In append mode the target is opened straight away. If that fails and the caller gave no file
  // name, so that the name came from the preferences or was generated, append mode is switched off
  // and the steps below try again. With a given name the failure is final.
  if (state->append) {
    descriptor = Log_OpenFile(name, messages);
    if (descriptor < 0 && LogIsEmpty(fileName)) {
      state->append = false;
    }
  }
  bool skipToOpen = false;
  // An existing file at the target is moved aside only when history is kept and append is off.
  // Without keepHistory it is neither rotated nor truncated, and new lines are added after its
  // content. A generated name is not rotated.
  if (state->keepOld > 0 && !generated) {
    if (!keepHistory) {
      skipToOpen = true;
    } else if (!state->append) {
      LogRotateOld(name, state->keepOld, state->fastRotation);
    }
  }
  // Read after append may have been switched off above: true means that the early open is the one
  // that counts, even if it gave -1.
  bool opened = state->append;
  if (!skipToOpen && keepHistory && movingAllowed && !state->append) {
    // With nothing open yet a new file is enough. Otherwise renaming is the cheap way to move: no
    // copy, and no new header, since the content goes along. If the rename fails, for instance
    // across file systems, the open and copy below take over.
    if (state->descriptor < 0) {
      descriptor = Log_OpenFile(name, messages);
      opened = true;
    } else if (state->fileName != nullptr && Posix_Rename(state->fileName, name) == 0) {
      renamed = true;  // the open descriptor now names the new file
    }
  }
  if (!renamed) {
    if (!opened) {
      descriptor = Log_OpenFile(name, messages);
    }
    if (descriptor < 0) {
      return false;
    }
    // This is the log's first file. With history kept and append off, any content still there is
    // cut away so that the header comes first.
    if (state->descriptor < 0) {
      if (keepHistory && !state->append && ftruncate(descriptor, 0) != 0) {
        close(descriptor);
        Posix_Unlink(name);
        return false;
      }
      state->descriptor = descriptor;
      state->headerPending = true;
    } else if (keepHistory) {
      // The copied content brings its header along, so headerPending is left alone here, unlike in
      // the branches on either side.
      if (!Log_CopyContent(state, descriptor, state->descriptor, name, messages)) {
        close(descriptor);
        Posix_Unlink(name);
        return false;
      }
      dup2(descriptor, state->descriptor);
      close(descriptor);
      if (syslogWasOff && syslogUse == LOG_SYSLOG_AND_FILE) {
        if (!Log_SetSyslog(state, LOG_SYSLOG_AND_FILE, syslogIdentity)) {
          return false;
        }
        Log_ReplayFileToSyslog(state);
      }
      // The old file goes only after its content has been copied and the descriptor switched.
      // Log_SetOutputWork has already dealt with both names meaning one file, which this unlink
      // would otherwise destroy.
      if (state->fileName != nullptr) {
        Posix_Unlink(state->fileName);
      }
    } else {
      dup2(descriptor, state->descriptor);
      close(descriptor);
      state->headerPending = true;
    }
  }
  return true;
}

}  // namespace

// Chooses where the log goes. With neither a file name nor a preference key the file is given up;
// otherwise a name is settled and LogMoveToFile does the switch, unless that file is already in
// use. The arguments stay the caller's. False means the request was not carried out in full.
bool Log_SetOutputWork(LogState *state, const char *fileName, const char *preferenceKey,
                       bool keepHistory, bool movingAllowed, int syslogUse,
                       const char *syslogIdentity, MsgList **messages) {
  if (!LogLock(state)) {
    return false;
  }
  bool ok = false;
  int syslogBefore = state->syslogUse;
  bool syslogWasOff = syslogBefore == LOG_SYSLOG_NONE;
  if (LogIsEmpty(fileName) && LogIsEmpty(preferenceKey)) {
    // Syslog together with a file is refused here, because no file has been named.
    if (syslogUse != LOG_SYSLOG_AND_FILE && Log_SetSyslog(state, syslogUse, syslogIdentity)) {
      if (state->descriptor >= 0) {
        // The file is about to be deleted, so its lines are passed to syslog first. This is
        // skipped if syslog was already in use beside the file, which would send them twice.
        if (keepHistory && syslogBefore != LOG_SYSLOG_AND_FILE && syslogUse == LOG_SYSLOG_ONLY) {
          Log_ReplayFileToSyslog(state);
        }
        close(state->descriptor);
        state->descriptor = -1;
      }
      if (state->fileName != nullptr) {
        Posix_Unlink(state->fileName);
        LogFileReset(state);
      }
      ok = true;
    }
  } else if (syslogUse == LOG_SYSLOG_ONLY) {
    ok = true;
  } else {
    char *name = nullptr;
    bool generated = false;
    // The preference's value comes first, then the caller's fileName, and last a generated name.
    // An empty preference counts as missing.
    if (!LogIsEmpty(preferenceKey)) {
      // Preferences may log: read them without the log lock.
      LogUnlock(state);
      name = Config_GetString(nullptr, "%s", preferenceKey);
      // If the lock cannot be taken again, the return must be immediate: the unlock at the end
      // would release a lock that is not held.
      if (!LogLock(state)) {
        free(name);
        return false;
      }
      if (LogIsEmpty(name)) {
        free(name);
        name = nullptr;
      }
    }
    if (name == nullptr && !LogIsEmpty(fileName)) {
      name = Util_SafeStrdup(fileName);
    }
    if (name == nullptr) {
      name = LogGeneratedName(state);
      generated = true;
    }
    // The log already writes to this file, so only the syslog choice changes. Reopening could
    // rotate or truncate the file in use.
    if (state->descriptor >= 0 && state->fileName != nullptr &&
        File_IsSameFile(state->fileName, name)) {
      ok = Log_SetSyslog(state, syslogUse, syslogIdentity);
      if (ok) {
        LogSendContentToSyslog(state, syslogWasOff, syslogUse);
      }
      free(name);
    } else if (LogMoveToFile(state, fileName, name, generated, keepHistory, movingAllowed,
                             syslogUse, syslogIdentity, syslogWasOff, messages)) {
      // The descriptor now writes to name: the log's name follows it even when syslog fails.
      free(state->fileName);
      state->fileName = name;
      state->generatedName = generated;
      if (Log_SetSyslog(state, syslogUse, syslogIdentity)) {
        struct stat status;
        // Counting starts at the file's present size, so content that was appended to or moved
        // counts towards rotateSize. A file taken over with 600 bytes and a rotateSize of 1000
        // rotates once more than 400 further bytes are written.
        state->bytesWritten =
            fstat(state->descriptor, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
        // The lock is released before the call into the URL module, and this path returns without
        // reaching the common unlock below.
        LogUnlock(state);
        // Only the state that LogGetState returns is published as the log file; a separate
        // LogState leaves the parameter alone.
        if (state == LogGetState()) {
          URL_SetParameter(URL_PARAM_LOG_FILE, name);
        }
        return true;
      }
    } else {
      free(name);
    }
  }
  LogUnlock(state);
  if (!ok) {
    MsgList_Append(messages,
                   MSG_MAGIC
                   "(msg.log.setOutputFailed)Unable to establish log output as "
                   "specified.\nParameters:\nfileName (%s)\nconfig (%s)\nsystemLoggerID "
                   "(%s)\nsystemLoggerUse %u\n",
                   LogOrNull(fileName), LogOrNull(preferenceKey), LogOrNull(syslogIdentity),
                   static_cast<unsigned>(syslogUse));
  }
  return ok;
}

// Changes the output of the open log. movingAllowed is false, so a log with history is copied to
// the new file and not renamed to it.
bool Log_SetOutput(const char *fileName, const char *preferenceKey, bool keepHistory, int syslogUse,
                   const char *syslogIdentity, MsgList **messages) {
  LogState *state = LogGetState();
  if (!state->open) {
    return false;
  }
  return Log_SetOutputWork(state, fileName, preferenceKey, keepHistory, false, syslogUse,
                           syslogIdentity, messages);
}

// Deletes the log's file and stops writing to it. Cases with nothing to do, such as a log that is
// not open, goes to syslog alone, or is marked keep without force, count as success. False means
// that the unlink failed.
bool Log_RemoveFile(bool force) {
  LogState *state = LogGetState();
  if (!state->open) {
    Log("LOG trying to remove log file when not initialized.\n");
    return true;
  }
  if (state->syslogUse == LOG_SYSLOG_ONLY) {
    return true;
  }
  if (!force && state->keep) {
    return true;
  }
  bool removed = true;
  if (LogLock(state)) {
    if (state->fileName != nullptr) {
      // Logged before the descriptor is closed, while the name and the file are still there.
      Log("LOG removing %s.\n", state->fileName);
      if (state->descriptor >= 0) {
        close(state->descriptor);
        state->descriptor = -1;
      }
      removed = Posix_Unlink(state->fileName) == 0;
      LogFileReset(state);
    }
    LogUnlock(state);
  }
  return removed;
}

void Log_SetKeep(bool keep) {
  LogState *state = LogGetState();
  if (LogLock(state)) {
    if (state->open && state->syslogUse != LOG_SYSLOG_ONLY) {
      state->keep = keep;
    }
    LogUnlock(state);
  }
}

// Writes a copy of the current log to path, replacing what is there. The log itself goes on in its
// own file.
bool Log_CopyToFile(const char *path, MsgList **messages) {
  LogState *state = LogGetState();
  if (!state->open || state->syslogUse == LOG_SYSLOG_ONLY || state->descriptor < 0) {
    return false;
  }
  int descriptor = Log_OpenFile(path, messages);
  if (descriptor < 0) {
    return false;
  }
  bool ok = false;
  if (LogLock(state)) {
    // Log_CopyContent truncates its target only when append is off, so the setting is turned off
    // for this one copy and put back before the lock is released.
    bool append = state->append;
    state->append = false;
    ok = Log_CopyContent(state, descriptor, state->descriptor, path, messages);
    state->append = append;
    LogUnlock(state);
  }
  close(descriptor);
  return ok;
}

// Applies the numbered rotation to a path the caller names. At least one old copy is kept, even
// where keepOld turns rotation off for the log itself.
void Log_BackupFile(const char *path, bool fast) {
  LogState *state = LogGetState();
  if (!LogLock(state)) {
    return;
  }
  if (state->open && state->syslogUse != LOG_SYSLOG_ONLY) {
    LogRotateOld(path, state->keepOld > 0 ? state->keepOld : 1, fast);
  }
  LogUnlock(state);
}

namespace {

// A candidate for deletion; modified is -1 while its time is unknown.
struct LogOldFile {
  std::string path;
  int64_t modified;
};

}  // namespace

// Deletes the oldest logs left by ended processes until keepOld of them remain. It acts only when
// the current log has a generated name and a suffix, since other names do not tell which process
// wrote them. A matcher replaces the comparison with the stem. False means that the lock or a
// deletion failed.
bool Log_RemoveOldLogs(bool (*matcher)(void *data, const char *entry), void *data) {
  LogState *state = LogGetState();
  if (!LogLock(state)) {
    return false;
  }
  if (!state->open || !state->generatedName || state->fileName == nullptr ||
      LogIsEmpty(state->appName) || state->keepOld <= 0) {
    LogUnlock(state);
    return true;
  }
  // What is needed is copied under the lock, so that listing the directory and deleting files do
  // not hold up logging.
  std::string fileName = state->fileName;
  size_t keepOld = static_cast<size_t>(state->keepOld);
  LogUnlock(state);

  // For "/tmp/logs/ostrel-vmx-4321.log" the directory is "/tmp/logs" and the stem "ostrel-vmx". A
  // name without a slash is looked for in the current directory.
  size_t slash = fileName.rfind('/');
  std::string directory = slash == std::string::npos ? "." : fileName.substr(0, slash);
  if (directory.empty()) {
    directory.push_back('/');  // the log sits in the root directory
  }
  std::string baseName = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  size_t dash = baseName.rfind('-');
  std::string stem = dash == std::string::npos ? baseName : baseName.substr(0, dash);

  char **entries = nullptr;
  int count = File_ListDirectory(directory.c_str(), &entries);
  std::vector<LogOldFile> collected;
  for (int index = 0; index < count; index++) {
    const char *entry = entries[index];
    bool matches =
        matcher != nullptr ? matcher(data, entry) : strncmp(entry, stem.c_str(), stem.size()) == 0;
    const char *lastDash = strrchr(entry, '-');
    int pid = 0;
    // sscanf stops at the first character that is not a digit, so "4321.log" gives 4321. A file is
    // collected only if that process is known to be gone, which spares the logs of running
    // processes, this one's among them.
    if (matches && lastDash != nullptr && sscanf(lastDash + 1, "%d", &pid) == 1 &&
        Hostinfo_ProcessExists(pid) == HOSTINFO_PROCESS_GONE) {
      collected.push_back({directory + "/" + entry, -1});
    }
    free(entries[index]);
  }
  free(entries);

  bool allDeleted = true;
  // The times are read only when there is something to delete.
  if (collected.size() > keepOld) {
    for (LogOldFile &old : collected) {
      int64_t created;
      int64_t accessed;
      int64_t changed;
      if (!File_GetTimes(old.path.c_str(), &created, &accessed, &old.modified, &changed)) {
        old.modified = -1;
      }
    }
    // Oldest first; unknown times, being -1, come before all others and are passed over in the
    // loop below.
    std::stable_sort(
        collected.begin(), collected.end(),
        [](const LogOldFile &a, const LogOldFile &b) { return a.modified < b.modified; });
    // A skipped file does not lower toDelete. With five files, keepOld 3 and one time unknown, the
    // two oldest of the other four go. A failed deletion does use up its turn, so no newer file is
    // removed in its place.
    size_t toDelete = collected.size() - keepOld;
    for (const LogOldFile &old : collected) {
      if (toDelete == 0) {
        break;
      }
      if (old.modified < 0) {
        continue;  // time unknown: left alone
      }
      toDelete--;
      // Never through a link: only the old log entry itself goes.
      if (File_UnlinkNoFollow(old.path.c_str()) != 0) {
        allDeleted = false;
      }
    }
  }
  return allDeleted;
}
