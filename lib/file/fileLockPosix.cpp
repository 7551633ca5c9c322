/*
 * Host pieces of the file locks: path normalisation, execution ids, machine ids, error
 * messages and the device locks of the system lock directory.
 */
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base64.h"
#include "endianness.h"
#include "err.h"
#include "escape.h"
#include "file.h"
#include "fileLock.h"
#include "fileLockInt.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "msgList.h"
#include "panic.h"
#include "util.h"

// Gives the file locks their names and their judgement of owners, and takes and drops lock files
// for devices. A lock records its owner as a process id, a start time and a host id; a reader
// parses that record, builds the present id of the same process from /proc and compares the two,
// so that a reused process id is not mistaken for the owner. Device locks work by exclusive
// creation: when the name is taken, the existing file is examined, and the result decides whether
// to give up, wait or try again. The process's own id, the host id and the device lock directory
// are shared by the threads.
void FileLock_AppendErrorMsg(MsgList **msgs, int err) {
  if (msgs == nullptr) {
    return;
  }
  MsgList_Append(msgs, "@&!*@*@(msg.fileLock.posix)A file locking error (%d) has occurred: %s.",
                 err, Err_ErrnoToString(err));
}

// The result is a new string the caller frees, or NULL. Only the directory part goes through
// File_FullPath; the last component is joined back as written, so the lock belongs to the name
// given. "b" is split into "." and "b", "/b/" into "/" and "b".
char *FileLock_NormalizePath(const char *filePath) {
  if (filePath == nullptr || filePath[0] == '\0') {
    return nullptr;
  }
  std::string path = filePath;
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
  size_t slash = path.rfind('/');
  std::string directory;
  std::string base;
  if (slash == std::string::npos) {
    directory = ".";
    base = path;
  } else {
    directory = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  if (base.empty()) {
    return nullptr; /* the root itself names no file beside which a lock can live */
  }
  char *fullDirectory = File_FullPath(directory.c_str());
  if (fullDirectory == nullptr) {
    return nullptr;
  }
  std::string result = fullDirectory;
  free(fullDirectory);
  if (result.empty() || result.back() != '/') {
    result += '/';
  }
  result += base;
  return Util_SafeStrdup(result.c_str());
}

/* Execution ids. */

namespace {

/* "(<command>)" with blanks made "_" and cut to 64 characters, and the start time, from the
 * first line of a stat file; false when the line does not parse. */
bool ParseProcStat(const char *line, std::string *command, uint64_t *startTime) {
  const char *open = strchr(line, '(');
  // The last closing parenthesis is taken, since a command may itself contain some: in "7 (a) b)
  // S" the command is "(a) b)", and counting fields from the first one would go wrong.
  const char *close = strrchr(line, ')');
  if (open == nullptr || close == nullptr || close < open) {
    return false;
  }
  std::string name(open, close + 1);
  for (char &c : name) {
    if (c == ' ') {
      c = '_';
    }
  }
  // The cut keeps the closing parenthesis: a text of 70 characters becomes its first 63 and ")".
  if (name.size() > 64) {
    name.resize(63);
    name += ')';
  }
  /* Field 22 is the 20th blank-separated field after the command. */
  const char *cursor = close + 1;
  // The cursor starts just before field 3, the state. Each of the 19 turns skips the blanks and
  // one field, so that it ends just before field 22; a line that ends earlier is refused.
  for (int field = 3; field < 22; field++) {
    while (*cursor == ' ') {
      cursor++;
    }
    if (*cursor == '\0') {
      return false;
    }
    while (*cursor != ' ' && *cursor != '\0') {
      cursor++;
    }
  }
  while (*cursor == ' ') {
    cursor++;
  }
  char *end = nullptr;
  // strtoull tells an overflow only through errno, which must therefore be cleared first. The
  // check after it also refuses a number with other text attached, such as "12x".
  errno = 0;
  unsigned long long value = strtoull(cursor, &end, 10);
  if (end == cursor || errno != 0 || (*end != ' ' && *end != '\0' && *end != '\n')) {
    return false;
  }
  *command = name;
  *startTime = value;
  return true;
}

/* Whether the state field of a stat line (the first after the command) says that the process
 * has ended: a zombie (Z) waits only to be reaped, a dead one (X) is being removed. */
bool EndedInStat(const char *line) {
  // Searched from the end as in ParseProcStat, so that a command containing ") Z" is not taken for
  // the state of an ended process.
  const char *close = strrchr(line, ')');
  if (close == nullptr) {
    return false;
  }
  const char *state = close + 1;
  while (*state == ' ') {
    state++;
  }
  return *state == 'Z' || *state == 'X';
}

/* The execution id of pid; *ended (when given) tells that the process has ended, though not yet
 * reaped. */
std::string ExecutionIDOf(int pid, bool *ended = nullptr) {
  char statPath[64];
  snprintf(statPath, sizeof statPath, "/proc/%d/stat", pid);
  char line[1024];
  std::string command;
  uint64_t startTime = 0;
  bool parsed = false;
  int fd = open(statPath, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t length;
    do {
      length = read(fd, line, sizeof line - 1);
    } while (length < 0 && errno == EINTR);
    close(fd);
    if (length > 0) {
      line[length] = '\0';
      char *newline = strchr(line, '\n');
      if (newline != nullptr) {
        *newline = '\0';
      }
      parsed = ParseProcStat(line, &command, &startTime);
      if (ended != nullptr) {
        *ended = EndedInStat(line);
      }
    }
  }
  // Start time 0 stands for unknown: FileLockValidExecutionID then goes by the process id alone. A
  // parsed line gives, for instance, "123-4567(my_prog)", an unread or unparsed one "123-0".
  if (!parsed) {
    return std::to_string(pid) + "-0";
  }
  return std::to_string(pid) + "-" + std::to_string(startTime) + command;
}

}  // namespace

char *FileLock_GetExecutionID(int pid) {
  /* Process 0 is no user process: asking for it would ask about the whole process group. */
  if (pid <= 0 || Hostinfo_ProcessExists(pid) == HOSTINFO_PROCESS_GONE) {
    return nullptr;
  }
  /* A process that has ended holds nothing any more, even while its parent has not reaped it
   * (a daemon's parent may never do so). */
  bool ended = false;
  // ExecutionIDOf sets ended only when it has read a line, so it must start out false: a process
  // whose stat file cannot be read still gets an id.
  std::string id = ExecutionIDOf(pid, &ended);
  return ended ? nullptr : Util_SafeStrdup(id.c_str());
}

std::string FileLockOwnExecutionID() {
  static std::mutex cacheLock;
  static int cachedPid = -1;
  static std::string cachedID;
  int pid = getpid();
  // The lock covers the id together with the process id it was built for, and is held until the
  // returned copy is made, so no thread sees one without the other.
  std::lock_guard<std::mutex> guard(cacheLock);
  if (pid != cachedPid) { /* a forked child is a new execution */
    cachedID = ExecutionIDOf(pid);
    cachedPid = pid;
  }
  return cachedID;
}

bool FileLock_ParseExecutionID(const char *executionID, int *pid, uint64_t *startTime) {
  if (executionID == nullptr) {
    return false;
  }
  int parsedPid = 0;
  unsigned long long parsedStart = 0;
  // Text after the start time is ignored: "123-4567(sh)" gives 123 and 4567. "123" alone is
  // accepted with start time 0, while an empty text or a negative process id is refused with the
  // outputs untouched.
  int count = sscanf(executionID, "%d-%llu", &parsedPid, &parsedStart);
  if (count < 1 || parsedPid < 0) {
    return false;
  }
  if (count == 1) {
    parsedStart = 0;
  }
  if (pid != nullptr) {
    *pid = parsedPid;
  }
  if (startTime != nullptr) {
    *startTime = parsedStart;
  }
  return true;
}

bool FileLockValidExecutionID(const char *executionID) {
  int pid = 0;
  uint64_t startTime = 0;
  if (!FileLock_ParseExecutionID(executionID, &pid, &startTime)) {
    Warning("FILE: %s parse error on '%s'. Assuming valid.\n", "FileLockValidExecutionID",
            Escape_Printable(executionID).c_str());
    // In doubt the owner counts as living, because the cleaning removes the members whose id is
    // found invalid here.
    return true;
  }
  char *current = FileLock_GetExecutionID(pid);
  if (current == nullptr) {
    return false;
  }
  int currentPid = 0;
  uint64_t currentStart = 0;
  bool parsed = FileLock_ParseExecutionID(current, &currentPid, &currentStart);
  free(current);
  // With the start time unknown on either side, a running process of that id is enough. Otherwise
  // the times decide: a recorded "123-900" against a current "123-4567" is a reused process id,
  // and the old owner has ended.
  if (!parsed || startTime == 0 || currentStart == 0) {
    return true;
  }
  return startTime == currentStart;
}

/* Machine ids. */

const char *FileLockGetMachineID(void) {
  static std::atomic<char *> machineID{nullptr};
  char *current = machineID.load(std::memory_order_acquire);
  if (current != nullptr) {
    return current;
  }
  uint32_t hostNameHash = 0;
  uint64_t hardwareID = 0;
  Hostinfo_MachineID(&hostNameHash, &hardwareID);
  // Bytes 0 to 3 hold the host name hash and bytes 4 to 11 the hardware id, both little-endian;
  // OldMachineIDMatch relies on this layout. Twelve bytes encode to 16 characters without padding.
  uint8_t raw[12];
  Endian_StoreLE32(raw, hostNameHash);
  Endian_StoreLE64(raw + 4, hardwareID);
  char encoded[32];
  size_t length = 0;
  if (!Base64_Encode(raw, sizeof raw, encoded, sizeof encoded, &length)) {
    Panic("%s: Base64_Encode failed\n", "FileLockGetMachineID");
  }
  encoded[length] = '\0';
  // "-" is not in the standard base64 alphabet, so DecodeMachineID can turn it back into "/"
  // without ambiguity.
  for (char *c = encoded; *c != '\0'; c++) {
    if (*c == '/') {
      *c = '-';
    }
  }
  char *mine = Util_SafeStrdup(encoded);
  char *expected = nullptr;
  // Threads may build the text at the same time, but only the first publishes it. A later one
  // frees its own and returns the published one, which the failed exchange left in expected. That
  // string is never freed, so callers may keep the pointer.
  if (!machineID.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
    free(mine);
    return expected;
  }
  return mine;
}

namespace {

bool DecodeMachineID(const char *text, uint8_t bytes[12]) {
  std::string standard = text;
  for (char &c : standard) {
    if (c == '-') {
      c = '/';
    }
  }
  uint8_t buffer[64];
  size_t length = 0;
  // 80 characters of base64 decode to at most 60 bytes, which fit the buffer. Any length but 12 is
  // no id of the older form.
  if (standard.size() > 80 || !Base64_Decode(standard.c_str(), buffer, sizeof buffer, &length) ||
      length != 12) {
    return false;
  }
  memcpy(bytes, buffer, 12);
  return true;
}

}  // namespace

bool OldMachineIDMatch(const char *hostMachineID, const char *otherMachineID) {
  static const char kUUID[] = "uuid=";
  const size_t prefixLength = sizeof kUUID - 1;
  bool hostIsUUID = strncmp(hostMachineID, kUUID, prefixLength) == 0;
  bool otherIsUUID = strncmp(otherMachineID, kUUID, prefixLength) == 0;
  // Two ids of the same form are compared as text. Of the mixed pairs, only a "uuid=" host id with
  // an older other id can match.
  if (hostIsUUID == otherIsUUID) {
    return strcmp(hostMachineID, otherMachineID) == 0;
  }
  if (!hostIsUUID) {
    return false;
  }
  uint8_t hostBytes[12];
  uint8_t otherBytes[12];
  // A "uuid=" text cannot be turned into the older form, so this host's own older id is decoded in
  // its place; hostMachineID must therefore be that of this host.
  if (!DecodeMachineID(FileLockGetMachineID(), hostBytes)) {
    Warning("%s: unexpected decode problem #1 (%s)\n", "OldMachineIDMatch",
            Escape_Printable(hostMachineID).c_str());
    return false;
  }
  if (!DecodeMachineID(otherMachineID, otherBytes)) {
    Warning("%s: unexpected decode problem #2 (%s)\n", "OldMachineIDMatch",
            Escape_Printable(otherMachineID).c_str());
    return false;
  }
  // Only the hardware id is compared, so a different host name hash does not prevent a match.
  return memcmp(hostBytes + 4, otherBytes + 4, 8) == 0;
}

/* Device locks. */

namespace {

std::mutex gDeviceDirLock;
std::string *gDeviceDir = nullptr;

std::string DeviceLockDirectory() {
  std::lock_guard<std::mutex> guard(gDeviceDirLock);
  // Returns a copy made under the lock, as FileLock_SetDeviceLockDirectory deletes the old string.
  return gDeviceDir == nullptr ? std::string("/var/lock") : *gDeviceDir;
}

/* Runs fn with the effective uid of root when it can be had. */
template <typename Fn>
auto AsRoot(Fn fn) {
  uid_t saved = Id_BeginRoot();
  auto result = fn();
  // Callers read errno after AsRoot returns, so the value fn left is carried past the switch back.
  int error = errno;
  Id_EndRoot(saved);
  errno = error;
  return result;
}

bool UsesLinkLocking(const std::string &directory) {
  struct statfs info;
  if (statfs(directory.c_str(), &info) != 0) {
    Log("FILE: Bad statfs using %s (%s).\n", Escape_Printable(directory).c_str(),
        Err_ErrnoToString(errno));
    // Without an answer about the filesystem, exclusive creation of the lock file itself is used,
    // as for an unknown type.
    return false;
  }
  uint32_t magic = static_cast<uint32_t>(info.f_type);
  switch (magic) {
    case 0x137D:
    case 0x482B:
    case 0x6969:
    case 0xADFF:
    case 0xEF51:
    case 0xEF53:
    case 0x11954:
    case 0x1021994:
    case 0x12FF7B4:
    case 0x12FF7B5:
    case 0x12FF7B6:
    case 0x12FF7B7:
    case 0x3153464A:
    case 0x52654973:
    case 0x58465342:
      return true;
    case 0x4D44:
    case 0x517B:
      return false;
    default:
      Warning("FILE: Unknown filesystem 0x%x. Using non-linking locking.\n", magic);
      return false;
  }
}

// What FileLock_DeviceLock does next: kHeld ends with 0 and kError with -1, kStale and kRetry try
// the creation again at once, and kEmpty does so after a pause.
enum class Held { kHeld, kStale, kRetry, kEmpty, kError };

/* Looks given to an empty lock file before it counts as stale: with exclusive creation its
 * creator writes it only after making it. */
constexpr int kEmptyLooks = 5;

/* Examines an existing lock file: held by a living owner, stale (removed), or gone; an empty one
 * is left alone while mayBeNew. */
Held ExamineDeviceLock(const std::string &lockPath, bool mayBeNew) {
  int fd = AsRoot([&] { return open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  char line[1024];
  ssize_t length = -1;
  int readError = 0;
  if (fd < 0) {
    readError = errno;
    Warning("FILE: Failed to open existing lock file %s (%s).\n",
            Escape_Printable(lockPath).c_str(), Err_ErrnoToString(readError));
    if (readError == ENOENT) {
      // The owner released the lock between the failed creation and this open, so the name may be
      // free now.
      return Held::kRetry;
    }
    if (readError != ELOOP) {
      return Held::kError;
    }
    /* A link is no lock file of ours: only the link itself is removed below. */
  } else {
    do {
      length = read(fd, line, sizeof line - 1);
    } while (length < 0 && errno == EINTR);
    readError = errno;
    close(fd);
  }
  bool wellFormed = false;
  int pid = 0;
  char machineID[1000];
  if (fd < 0) {
    /* already reported */
  } else if (length == 0 && mayBeNew) {
    return Held::kEmpty;
  } else if (length <= 0) {
    Warning("FILE: Failed to read line from lock file %s (%s).\n",
            Escape_Printable(lockPath).c_str(), Err_ErrnoToString(length < 0 ? readError : EIO));
  } else {
    line[length] = '\0';
    char *newline = strchr(line, '\n');
    if (newline != nullptr) {
      *newline = '\0';
    }
    // The width 999 leaves room for the terminating null in machineID. Both fields are needed: a
    // line with only a process id is badly formatted.
    if (sscanf(line, "%d %999s", &pid, machineID) == 2) {
      wellFormed = true;
    } else {
      Warning("FILE: Badly formatted lock file %s.\n", Escape_Printable(lockPath).c_str());
    }
  }
  // Only a well formed record can keep the file. An owner on another host counts as holding, since
  // its process cannot be looked up from here; on this host any answer but "gone" does.
  if (wellFormed) {
    if (!OldMachineIDMatch(FileLockGetMachineID(), machineID)) {
      return Held::kHeld;
    }
    if (pid > 0 && Hostinfo_ProcessExists(pid) != HOSTINFO_PROCESS_GONE) {
      return Held::kHeld;
    }
  }
  Log("FILE: Found a previous instance of lock file '%s'. It will be removed automatically.\n",
      Escape_Printable(lockPath).c_str());
  // ENOENT means that another process removed the file first, which leaves the same result.
  if (AsRoot([&] { return unlink(lockPath.c_str()); }) != 0 && errno != ENOENT) {
    Warning("FILE: Failed to remove stale lock file %s (%s).\n", Escape_Printable(lockPath).c_str(),
            Err_ErrnoToString(errno));
    return Held::kError;
  }
  return Held::kStale;
}

}  // namespace

void FileLock_SetDeviceLockDirectory(const char *directory) {
  // NULL brings back the default directory. A lock must be released under the directory it was
  // taken in, because FileLock_DeviceUnlock builds the path from the current setting.
  std::lock_guard<std::mutex> guard(gDeviceDirLock);
  delete gDeviceDir;
  gDeviceDir = directory == nullptr ? nullptr : new std::string(directory);
}

int FileLock_DeviceLock(const char *deviceName) {
  // Without a slash the name cannot lead out of the lock directory. The result is 1 when the lock
  // was taken, 0 when another owner holds it and -1 on an error.
  if (deviceName == nullptr || deviceName[0] == '\0' || strchr(deviceName, '/') != nullptr) {
    Warning("FILE: %s: bad device name.\n", "FileLock_DeviceLock");
    return -1;
  }
  std::string directory = DeviceLockDirectory();
  std::string lockPath = directory + "/LCK.." + deviceName;
  char tempName[64];
  // For device "ttyS0" and process 42 the temporary file is "LTMP..ttyS0.t00042", beside the lock
  // "LCK..ttyS0"; link needs both on one filesystem.
  snprintf(tempName, sizeof tempName, ".t%05d", static_cast<int>(getpid()));
  std::string tempPath = directory + "/LTMP.." + deviceName + tempName;
  char content[1000];
  int contentLength = snprintf(content, sizeof content, "%d %s\n", static_cast<int>(getpid()),
                               FileLockGetMachineID());
  // snprintf returns the length the whole text needs, so a record that would be cut is refused
  // before a file is made.
  if (contentLength < 0 || static_cast<size_t>(contentLength) >= sizeof content) {
    return -1;
  }

  int emptyLooks = 0;
  for (;;) {
    bool linkLocking = UsesLinkLocking(directory);
    // With links the record is written in full under the temporary name, and the lock name then
    // appears together with its content. Without them the lock file is visible while still empty,
    // which is why ExamineDeviceLock knows kEmpty.
    const std::string &createPath = linkLocking ? tempPath : lockPath;
    if (linkLocking) {
      /* A temporary file of this process id can only be left over from an earlier process. */
      AsRoot([&] { return unlink(tempPath.c_str()); });
    }
    int fd = AsRoot([&] {
      return open(createPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  linkLocking ? 0444 : 0644);
    });
    bool created = fd >= 0;
    if (!created) {
      int error = errno;
      Log("FILE: Failed to create new lock file %s (%s).\n", Escape_Printable(createPath).c_str(),
          Err_ErrnoToString(error));
      if (error != EEXIST) {
        return -1;
      }
    } else {
      ssize_t written = write(fd, content, contentLength);
      int writeError = errno;
      bool closed = close(fd) == 0;
      // A short write or a failed close counts as failure, and the file is removed so that no
      // partial record stays behind.
      if (written != contentLength || !closed) {
        Warning("FILE: Failed to write to new lock file %s (%s).\n",
                Escape_Printable(createPath).c_str(),
                Err_ErrnoToString(written < 0 ? writeError : EIO));
        AsRoot([&] { return unlink(createPath.c_str()); });
        return -1;
      }
      if (!linkLocking) {
        return 1;
      }
      int linked = AsRoot([&] { return link(tempPath.c_str(), lockPath.c_str()); });
      // Saved before the unlink below can change errno. The temporary name goes whether or not the
      // link was made; a lock just made keeps the content under its own name.
      int linkError = errno;
      if (AsRoot([&] { return unlink(tempPath.c_str()); }) != 0) {
        Warning("FILE: Failed to remove temporary lock file %s (%s).\n",
                Escape_Printable(tempPath).c_str(), Err_ErrnoToString(errno));
      }
      if (linked == 0) {
        return 1;
      }
      if (linkError != EEXIST) {
        return -1;
      }
    }
    // An empty file is left alone for looks 0 to 4, each followed by a pause; the sixth look, with
    // emptyLooks at 5, treats it as stale.
    switch (ExamineDeviceLock(lockPath, emptyLooks < kEmptyLooks)) {
      case Held::kHeld:
        return 0;
      case Held::kError:
        return -1;
      case Held::kEmpty:
        emptyLooks++;
        Util_Usleep(100000);
        break;
      case Held::kStale:
      case Held::kRetry:
        break;
    }
  }
}

bool FileLock_DeviceUnlock(const char *deviceName) {
  if (deviceName == nullptr || deviceName[0] == '\0' || strchr(deviceName, '/') != nullptr) {
    return false;
  }
  std::string lockPath = DeviceLockDirectory() + "/LCK.." + deviceName;
  // The record is not read, so this is only for a caller whose FileLock_DeviceLock returned 1. A
  // lock file that is already gone gives false.
  if (AsRoot([&] { return unlink(lockPath.c_str()); }) != 0) {
    Log("FILE: Cannot remove lock file %s (%s).\n", Escape_Printable(lockPath).c_str(),
        Err_ErrnoToString(errno));
    return false;
  }
  return true;
}
