/*
 * Advisory locks between processes and hosts, without fcntl or flock: a lock directory
 * "<path>.lck" holds one 512-byte member file per holder or requester, and requests are granted
 * in the order of the Lamport number each requester takes while it enters (its entry directory
 * exists meanwhile, so that scanners wait for it before comparing numbers).
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "escape.h"
#include "fileIO.h"
#include "fileInt.h"
#include "fileLock.h"
#include "fileLockInt.h"
#include "log.h"
#include "panic.h"
#include "random.h"
#include "userlock.h"
#include "util.h"

// Takes and releases locks by creating, renaming and deleting entries in a lock directory. A
// request claims a number by making a D directory, opens an E file, scans the members for the
// highest Lamport number, writes its record with the next one, renames E to M and removes D. A
// second scan waits until earlier conflicting members are gone, and the token returned remembers
// which M file to delete at unlock. One FileLockValues carries the request through both scans,
// with its number, elapsed wait and watched entrants. The order of these steps keeps two
// conflicting requests from both winning.
struct FileLockToken {
  uint32_t signature;
  bool portable;
  std::string pathName;
  bool implicit;          /* an implicit shared lock: nothing exists on disk */
  std::string memberName; /* the M file inside "<pathName>.lck" */
  int dirFd = -1;         /* a lock taken at a directory: that directory, held; else -1 */
  std::string lockName;   /* the lock directory within dirFd */
  // The token owns dirFd, a duplicate made when the lock was taken, so deleting the token is what
  // closes it.
  ~FileLockToken() {
    if (dirFd >= 0) {
      close(dirFd);
    }
  }
};

namespace {

constexpr uint32_t kTokenSignature = 0x4B434C46; /* "FLCK" read as little-endian */
// Both the pause between two scan passes and the amount by which a watched entrant ages per pass.
constexpr uint32_t kScanPassMsec = 200;
// An entrant ages 0, 200, 400 and so on, and is discarded once its age exceeds this limit: at
// 8200, after 41 pauses.
constexpr uint32_t kEnteringLimitMsec = 8000;

// The argument, a system call, has run before the body reads errno, so nothing can overwrite the
// error in between. Success gives 0 whatever errno held before.
int Sys(int result) {
  return result == 0 ? 0 : errno;
}

std::string LockDirPath(const std::string &path) {
  return path + kFileLockSuffix;
}

// A wait of 2000 ms, for example, is slept as 900, 900 and 200. Zero returns at once.
void SleepMsec(uint32_t msec) {
  /* Pieces of at most 900 ms, so that no single sleep is long. */
  while (msec > 0) {
    uint32_t piece = std::min<uint32_t>(msec, 900);
    Util_Usleep(static_cast<uint64_t>(piece) * 1000);
    msec -= piece;
  }
}

}  // namespace

// Test seam, called synchronously in the locking thread just before the named step, so a test can
// change the directory at that very moment. Null means no call.
void (*fileLock_BeforeStepHook)(const char *step, const char *lockDirPath) = nullptr;

// Draws from one generator shared by the whole process. The mutex covers both the creation of the
// state and the draw, since threads taking locks at the same time use the same static state.
uint32_t FileSimpleRandom() {
  static std::atomic<MXUserExclLock *> lockSlot{nullptr};
  static RandomState *state = nullptr;
  static pid_t statePid = -1;
  MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&lockSlot, "fileSimpleRandomLock", 0xFF000000);
  if (lock != nullptr) {
    MXUser_AcquireExclLock(lock);
  }
  pid_t pid = getpid();
  // After a fork the child inherits the parent's state but has another pid, so it reseeds here.
  // Without that, parent and child would draw the same sequence and keep colliding on member
  // numbers.
  if (state == nullptr || pid != statePid) {
    free(state);
    state = Random_NewState(static_cast<uint32_t>(pid));
    if (state == nullptr) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
    }
    statePid = pid;
  }
  uint32_t value = Random_Next(state);
  if (lock != nullptr) {
    MXUser_ReleaseExclLock(lock);
  }
  return value;
}

namespace {

// LockName('M', 42) gives "M00042.lck". The caller passes at most 65535, so five digits suffice,
// the name fits the buffer, and the result has the form FileLockValidName accepts.
std::string LockName(char letter, uint32_t number) {
  char name[16];
  snprintf(name, sizeof name, "%c%05u%s", letter, number, kFileLockSuffix);
  return name;
}

/* Where a lock directory lies: a name within a held directory, or (AT_FDCWD) a path. */
struct LockPlace {
  int dirFd;
  std::string name;
  std::string path; /* for messages and the location checksum */
};

/* Calls the test seam, when set, before a step of a lock in its lock directory lockDirPath. */
void BeforeStep(const char *step, const std::string &lockDirPath) {
  if (fileLock_BeforeStepHook != nullptr) {
    fileLock_BeforeStepHook(step, lockDirPath.c_str());
  }
}

// Called on each way out that may leave the directory empty, so the last one to leave removes it.
// A requester that opened the directory just before finds its mkdirat failing with ENOENT and
// starts over in FileLockCreateEntryDirectory.
void RemoveLockDirWhenEmpty(const LockPlace &place) {
  BeforeStep("unfolder", place.path);
  /* Fails while others are in it, which is fine; rmdir never follows a link. */
  unlinkat(place.dirFd, place.name.c_str(), AT_REMOVEDIR);
}

/* Member files. */

bool SplitFields(char *buffer, std::vector<char *> *fields) {
  // Splits in place by writing terminators over spaces, so the fields point into buffer and are
  // valid no longer than it is. Runs of spaces count as one separator, and the zero padding of a
  // record ends the split.
  fields->clear();
  char *cursor = buffer;
  for (;;) {
    while (*cursor == ' ') {
      cursor++;
    }
    if (*cursor == '\0') {
      return true;
    }
    // Tested after skipping spaces, so trailing spaces behind a sixteenth field are still
    // accepted.
    if (fields->size() == 16) {
      return false; /* more than 16 */
    }
    fields->push_back(cursor);
    while (*cursor != ' ' && *cursor != '\0') {
      cursor++;
    }
    if (*cursor == ' ') {
      *cursor++ = '\0';
    }
  }
}

// Stricter than strtoul: an empty string, a sign, a space or a value beyond 32 bits is refused,
// and *value is then left unchanged. Leading zeros are accepted.
bool UnsignedDecimal(const char *text, uint32_t *value) {
  if (*text == '\0') {
    return false;
  }
  uint64_t result = 0;
  for (const char *c = text; *c != '\0'; c++) {
    if (*c < '0' || *c > '9') {
      return false;
    }
    result = result * 10 + static_cast<uint64_t>(*c - '0');
    // Checked after each digit, so the 64-bit sum cannot overflow however long the text is.
    // "4294967295" passes and "4294967296" does not.
    if (result > UINT32_MAX) {
      return false;
    }
  }
  *value = static_cast<uint32_t>(result);
  return true;
}

/* Checks the fields; false when the record is problematic. */
bool FieldsValid(const std::vector<char *> &fields) {
  // The five required fields are machine id, execution id, Lamport number, lock type and start
  // time, in that order.
  if (fields.size() < 5) {
    return false;
  }
  for (size_t i = 5; i < fields.size(); i++) {
    const char *equals = strchr(fields[i], '=');
    // Further fields must be name=value with neither side empty: "lc=177670" passes, while "lc",
    // "=5" and "lc=" make the whole record problematic.
    if (equals == nullptr || equals == fields[i] || equals[1] == '\0') {
      return false;
    }
  }
  return true;
}

// Removes a member that cannot be understood and answers ENOENT, so callers treat it like one that
// has gone. A failed removal returns its own error instead, because the file would still be there
// on the next scan.
int Problematic(const FileLockDir &lockDir, const std::string &name,
                const std::vector<std::string> &fields) {
  std::string path = lockDir.path() + "/" + name;
  Warning("FILE: %s removing problematic lock file '%s'\n", "FileLockMemberValues",
          Escape_Printable(path).c_str());
  if (!fields.empty()) {
    Log("FILE: %s '%s' contents are:\n", "FileLockMemberValues", Escape_Printable(path).c_str());
    for (size_t i = 0; i < fields.size(); i++) {
      Log("FILE: %s %s argv[%u]: '%s'\n", "FileLockMemberValues", Escape_Printable(name).c_str(),
          static_cast<unsigned>(i), Escape_Printable(fields[i]).c_str());
    }
  }
  int error = FileLockRemoveLockingFile(lockDir, name, false);
  return error == 0 ? ENOENT : error;
}

}  // namespace

/* Shared helpers. */

FileLockDir::~FileLockDir() {
  Close();
}

int FileLockDir::Open(const std::string &path) {
  return OpenAt(AT_FDCWD, path, path);
}

// Holding the directory by descriptor ties later steps to this very directory, even if its path is
// renamed or replaced meanwhile. A link as the last component makes the open fail, and path is
// kept for messages.
int FileLockDir::OpenAt(int dirFd, const std::string &name, const std::string &path) {
  Close();
  path_ = path;
  fd_ = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd_ < 0 ? errno : 0;
}

// Resetting fd_ makes a second call harmless, which matters because the destructor and OpenAt also
// call this.
void FileLockDir::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Accepts names such as "M00042.lck". A shorter name fails at its terminator, which is no digit,
// so the comparison at offset 6 is reached with at least six characters present.
bool FileLockValidName(const char *name) {
  if (name[0] != 'M' && name[0] != 'D' && name[0] != 'E') {
    return false;
  }
  for (int i = 1; i <= 5; i++) {
    if (name[i] < '0' || name[i] > '9') {
      return false;
    }
  }
  return strcmp(name + 6, kFileLockSuffix) == 0;
}

bool FileLockListDirectory(int dirFd, std::vector<std::string> *names) {
  /* A descriptor of its own, so that every listing starts at the beginning. */
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) {
    return false;
  }
  DIR *dir = fdopendir(listFd);
  if (dir == nullptr) {
    // close may change errno, and the caller logs errno after a failure. On success fdopendir has
    // taken over listFd, so it is closed here only when that failed.
    int error = errno;
    close(listFd);
    errno = error;
    return false;
  }
  names->clear();
  return filesys::ReadNames(dir, names);
}

// An entry that is already gone counts as removed, since another process may have cleaned it up
// first.
int FileLockRemoveLockingFile(const FileLockDir &lockDir, const std::string &name,
                              bool isDirectory) {
  int error = Sys(unlinkat(lockDir.fd(), name.c_str(), isDirectory ? AT_REMOVEDIR : 0));
  // Linux reports EISDIR when unlink meets a directory. The retry lets callers pass false for an
  // entry of unknown kind; a directory that is not empty still fails.
  if (error == EISDIR && !isDirectory) {
    error = Sys(unlinkat(lockDir.fd(), name.c_str(), AT_REMOVEDIR));
  }
  if (error == ENOENT) {
    return 0;
  }
  if (error != 0) {
    std::string path = lockDir.path() + "/" + name;
    Warning("FILE: %s of '%s' failed: %s\n", "FileLockRemoveLockingFile",
            Escape_Printable(path).c_str(), Err_ErrnoToString(error));
  }
  return error;
}

// Stored in each record as "lc=" and compared in ExamineMember to notice a lock directory that was
// moved. The hash wraps modulo 2^32: an empty path gives 5381 and "a" gives 5381 * 33 + 97 =
// 177670.
std::string FileLockLocationChecksum(const std::string &lockDirPath) {
  uint32_t hash = 5381;
  for (char c : lockDirPath) {
    // Going through int8_t makes bytes from 0x80 up count as negative whether plain char is signed
    // or not, so 0xC3 adds -61 and hosts of different architectures agree on the checksum.
    hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
  }
  return std::to_string(hash);
}

// Fills *values and returns 0 only for a well-formed record; on other results *values is
// unchanged. ENOENT covers both a file that was gone and one removed here as problematic.
int FileLockMemberValues(const FileLockDir &lockDir, const std::string &name,
                         FileLockValues *values) {
  std::string path = lockDir.path() + "/" + name;
  /* Never a link, and never a wait on a pipe someone left here. */
  int fd = openat(lockDir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    // With O_NOFOLLOW, ELOOP means a symbolic link stands where the member should be, so the link
    // itself is removed.
    if (error == ELOOP) {
      return Problematic(lockDir, name, {});
    }
    if (error != ENOENT) {
      Warning("FILE: %s open failure on '%s': %s\n", "FileLockMemberValues",
              Escape_Printable(path).c_str(), Err_ErrnoToString(error));
    }
    return error;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    int error = errno;
    close(fd);
    Warning("FILE: %s file size failure on '%s': %s\n", "FileLockMemberValues",
            Escape_Printable(path).c_str(), Err_ErrnoToString(error));
    return error;
  }
  // A member gets its M name only after its full record was written and closed, so another size
  // means a broken file and not a write still under way.
  if (!S_ISREG(info.st_mode) || static_cast<uint64_t>(info.st_size) != kFileLockMemberSize) {
    close(fd);
    Warning("FILE: %s file '%s': size %" PRIu64 ", required size %zd\n", "FileLockMemberValues",
            Escape_Printable(path).c_str(), static_cast<uint64_t>(info.st_size),
            static_cast<ssize_t>(kFileLockMemberSize));
    return Problematic(lockDir, name, {});
  }
  char buffer[kFileLockMemberSize + 1];
  ssize_t length;
  do {
    length = pread(fd, buffer, kFileLockMemberSize, 0);
  } while (length < 0 && errno == EINTR);
  int readError = errno;
  close(fd);
  if (length < 0) {
    Warning("FILE: %s read failure on '%s': %s\n", "FileLockMemberValues",
            Escape_Printable(path).c_str(), Err_ErrnoToString(readError));
    return readError;
  }
  // The size was right but the read came up short, so this is treated as an I/O error and the file
  // is left in place.
  if (static_cast<size_t>(length) != kFileLockMemberSize) {
    Warning("FILE: %s read length issue on '%s': %zd and %zd\n", "FileLockMemberValues",
            Escape_Printable(path).c_str(), length, static_cast<ssize_t>(kFileLockMemberSize));
    return EIO;
  }
  // A record may fill its 512 bytes without a zero byte, so the terminator needs the extra byte of
  // the buffer.
  buffer[kFileLockMemberSize] = '\0';

  std::vector<char *> fields;
  bool splitOK = SplitFields(buffer, &fields);
  auto copyFields = [&fields]() { return std::vector<std::string>(fields.begin(), fields.end()); };
  if (!splitOK || !FieldsValid(fields)) {
    return Problematic(lockDir, name, copyFields());
  }
  // Declared outside the block because after the rewrite the fields point into it until they are
  // copied below.
  char rewritten[kFileLockMemberSize + 64];
  // For example "m 123 5 X 999 lc=1" becomes "m 123-999 5 X 999 lc=1", joining process id and
  // start time. The result is split and checked again, which also covers a line cut short by the
  // buffer.
  if (fields.size() == 6 && strpbrk(fields[1], "-()") == nullptr) {
    /* The older layout: the execution id was the bare process id. */
    snprintf(rewritten, sizeof rewritten, "%s %s-%s %s %s %s %s", fields[0], fields[1], fields[4],
             fields[2], fields[3], fields[4], fields[5]);
    if (!SplitFields(rewritten, &fields) || !FieldsValid(fields)) {
      return Problematic(lockDir, name, copyFields());
    }
  }
  uint32_t lamportNumber = 0;
  if (!UnsignedDecimal(fields[2], &lamportNumber) ||
      (strcmp(fields[3], "S") != 0 && strcmp(fields[3], "X") != 0)) {
    return Problematic(lockDir, name, copyFields());
  }
  // The assignments copy the text, since the fields point into buffers on this stack frame.
  values->machineID = fields[0];
  values->executionID = fields[1];
  values->lamportNumber = lamportNumber;
  values->lockType = fields[3];
  // FileLockWaitForPossession reads twice into the same object, so a checksum from an earlier read
  // must not survive when this record has none.
  values->locationChecksum.clear();
  for (size_t i = 5; i < fields.size(); i++) {
    if (strncmp(fields[i], "lc=", 3) == 0) {
      values->locationChecksum = fields[i] + 3;
    }
  }
  values->memberName = name;
  // Taken from the descriptor that was read, so device and inode belong to this record even if the
  // name has since been given to another file.
  values->fileDevice = static_cast<uint64_t>(info.st_dev);
  values->fileInode = static_cast<uint64_t>(info.st_ino);
  return 0;
}

namespace {

/* Scanning. */

using ScanAction = int (*)(const FileLockDir &lockDir, FileLockValues *member,
                           FileLockValues *request);

/* 0, or the first removal error: an entry that cannot be removed would be waited for forever. */
int DiscardEntering(const FileLockDir &lockDir, const std::string &dirName) {
  Log("FILE: %s discarding %s data from '%s'.\n", "FileLockScanner",
      Escape_Printable(dirName).c_str(), Escape_Printable(lockDir.path()).c_str());
  // "D00042.lck" leaves "00042.lck", from which the M and E names of the same entrant are built.
  std::string number = dirName.substr(1);
  // The D directory goes last. While it exists no one else can claim this number, so the M and E
  // files removed here cannot belong to a newcomer. Each removal is tried even if an earlier one
  // failed.
  int memberError = FileLockRemoveLockingFile(lockDir, "M" + number, false);
  int entryError = FileLockRemoveLockingFile(lockDir, "E" + number, false);
  int dirError = FileLockRemoveLockingFile(lockDir, dirName, false); /* or a file in its place */
  return memberError != 0 ? memberError : entryError != 0 ? entryError : dirError;
}

// Decides whether a member still counts before handing it to the action. Members of this host
// whose process has ended, or whose lock directory was moved, are removed and the scan goes on.
int ExamineMember(const FileLockDir &lockDir, const std::string &name, ScanAction action,
                  FileLockValues *request) {
  // The request's own member is passed as both arguments without reading its file. Both scan
  // actions then return 0 for it.
  if (name == request->memberName) {
    return action(lockDir, request, request);
  }
  FileLockValues member;
  int error = FileLockMemberValues(lockDir, name, &member);
  if (error == ENOENT) {
    return 0; /* gone, or removed as problematic */
  }
  if (error != 0) {
    return error;
  }
  // An execution id can be checked only on the host where it runs, so a member of another host is
  // taken at its word.
  if (!OldMachineIDMatch(request->machineID.c_str(), member.machineID.c_str())) {
    return action(lockDir, &member, request);
  }
  const char *reason = nullptr;
  if (!FileLockValidExecutionID(member.executionID.c_str())) {
    reason = "invalid executionID.";
  } else if (member.executionID == request->executionID &&
             member.locationChecksum != request->locationChecksum) {
    reason = "lock file has been moved.";
  }
  if (reason != nullptr) {
    Log("FILE: %s discarding %s from %s': %s\n", "FileLockScanDirectory",
        Escape_Printable(name).c_str(), Escape_Printable(lockDir.path()).c_str(), reason);
    return FileLockRemoveLockingFile(lockDir, name, false);
  }
  return action(lockDir, &member, request);
}

// Runs the action over the members in listing order and stops at its first nonzero result. With
// trackEntering it first repeats the listing until no D directory is left to wait for. The first
// scan of a request passes false, as its own D directory exists then and it would wait for itself.
int FileLockScanDirectory(const FileLockDir &lockDir, ScanAction action, FileLockValues *request,
                          bool trackEntering) {
  std::vector<std::string> names;
  for (;;) {
    if (!FileLockListDirectory(lockDir.fd(), &names)) {
      Log("FILE: %s: Could not read the directory '%s': %d\n", "FileLockScanDirectory",
          Escape_Printable(lockDir.path()).c_str(), errno);
      return EDOM;
    }
    for (const std::string &name : names) {
      // Any entry whose name does not fit the pattern is deleted, so a new kind of entry must be
      // added to FileLockValidName before anything creates it.
      if (!FileLockValidName(name.c_str())) {
        Log("FILE: %s discarding %s from %s'; invalid file name.\n", "FileLockScanDirectory",
            Escape_Printable(name).c_str(), Escape_Printable(lockDir.path()).c_str());
        int error = FileLockRemoveLockingFile(lockDir, name, false);
        if (error != 0) {
          return error;
        }
        continue;
      }
      // Marks record which entrants this listing still shows. A newly seen one starts at age 0.
      if (trackEntering && name[0] == 'D') {
        auto found = std::find_if(request->entering.begin(), request->entering.end(),
                                  [&name](const FileLockEntering &e) { return e.dirName == name; });
        if (found == request->entering.end()) {
          request->entering.push_back({name, 0, true});
        } else {
          found->marked = true;
        }
      }
    }

    // With tracking on, nobody was entering in this listing. Whoever enters later finds this
    // request's member already there and takes a higher number, so the members listed here are the
    // ones that can come first.
    if (request->entering.empty()) {
      int result = 0;
      for (const std::string &name : names) {
        if (name[0] != 'M' || !FileLockValidName(name.c_str())) {
          continue;
        }
        // An action may wait for a long time, so later names in the list can be stale.
        // ExamineMember skips those that have gone.
        result = ExamineMember(lockDir, name, action, request);
        if (result != 0) {
          break;
        }
      }
      return result;
    }

    /* Someone is entering: its number is not fixed yet, so compare nothing in this pass. */
    std::vector<FileLockEntering> kept;
    for (FileLockEntering &entry : request->entering) {
      // Not in the latest listing, so this entrant has finished or given up and needs no more
      // waiting.
      if (!entry.marked) {
        continue;
      }
      if (entry.ageMsec <= kEnteringLimitMsec) {
        // The mark is cleared, so the next listing has to show the directory again for the entrant
        // to stay.
        kept.push_back({entry.dirName, entry.ageMsec + kScanPassMsec, false});
      } else {
        // The entrant is presumed dead. If it is merely slow, its rename fails for lack of the E
        // file, or it notices later that its member is gone.
        int error = DiscardEntering(lockDir, entry.dirName);
        if (error != 0) {
          return error;
        }
      }
    }
    request->entering.swap(kept);
    SleepMsec(kScanPassMsec);
  }
}

// Leaves the highest number found in request->lamportNumber, which starts at 0; the caller then
// adds one. Members with 3 and 7 give the next request 8. Two requests entering together can both
// get 8, and the member name then decides between them.
int ScanHighestNumber(const FileLockDir &, FileLockValues *member, FileLockValues *request) {
  if (member != request && member->lamportNumber > request->lamportNumber) {
    request->lamportNumber = member->lamportNumber;
  }
  return 0;
}

/* The next wait of a waiting request, or EAGAIN when its time is up. */
int FileLockSleeper(FileLockValues *request) {
  // A limit of 0 means a single try. Otherwise time is up when the sleeps so far exceed the limit,
  // so starting from a waitTime of 0, a limit of 100 ends after two sleeps of 100 ms.
  if (request->msecMaxWaitTime == 0 || (request->msecMaxWaitTime != kFileLockWaitForever &&
                                        request->msecMaxWaitTime < request->waitTime)) {
    return EAGAIN;
  }
  uint32_t msec;
  // The pause is 100 ms up to count 20, then grows from 200 ms at count 21 to 2000 ms at count 39,
  // and stays at 2000 ms.
  if (request->loopCount <= 20) {
    msec = 100;
    request->loopCount++;
  } else if (request->loopCount < 40) {
    msec = request->loopCount * 100 - 1900;
    request->loopCount++;
  } else {
    msec = 2000;
  }
  SleepMsec(msec);
  // Saturates, so a very long wait cannot wrap to a small number. The total is kept in the request
  // and so spans all members waited for, not one of them.
  request->waitTime = request->waitTime > UINT32_MAX - msec ? UINT32_MAX : request->waitTime + msec;
  return 0;
}

// Returns 0 once this member no longer stands in the way of the request, EAGAIN when time is up,
// or another error. Members are ordered by Lamport number and then by name, so any two requests
// agree on which goes first.
int FileLockWaitForPossession(const FileLockDir &lockDir, FileLockValues *member,
                              FileLockValues *request) {
  // With equal numbers, "M00010.lck" goes before "M00020.lck". A request compared with itself is
  // not earlier and passes.
  bool enteredFirst = member->lamportNumber < request->lamportNumber ||
                      (member->lamportNumber == request->lamportNumber &&
                       strcmp(member->memberName.c_str(), request->memberName.c_str()) < 0);
  if (!enteredFirst) {
    return 0;
  }
  // Two shared locks do not conflict, so nothing is waited for unless one of the two is exclusive.
  if (member->lockType != "X" && request->lockType != "X") {
    return 0;
  }
  bool thisHost = OldMachineIDMatch(request->machineID.c_str(), member->machineID.c_str());
  int result;
  for (;;) {
    // The sleep comes before the check, so a request with a limit of 0 gives up here without
    // looking at the member again.
    result = FileLockSleeper(request);
    if (result == EAGAIN) {
      break;
    }
    struct stat info;
    result = Sys(fstatat(lockDir.fd(), member->memberName.c_str(), &info, AT_SYMLINK_NOFOLLOW));
    if (result == ENOENT) {
      return 0;
    }
    if (result != 0) {
      return result;
    }
    if (member->fileInode != 0 && (static_cast<uint64_t>(info.st_ino) != member->fileInode ||
                                   static_cast<uint64_t>(info.st_dev) != member->fileDevice)) {
      /* Released, and its number taken since by a later requester: that one is not ours to
       * judge by the old holder's execution id. */
      return 0;
    }
    /* A freed inode is soon reused, even for a later request that drew the same member name:
     * only the record tells whether this is still the member waited for. Waiting on the later
     * one would deadlock, as it waits for this request in turn. */
    FileLockValues current;
    int readError = FileLockMemberValues(lockDir, member->memberName, &current);
    if (readError != 0) {
      return readError == ENOENT ? 0 : readError;
    }
    if (current.machineID != member->machineID || current.executionID != member->executionID ||
        current.lamportNumber != member->lamportNumber) {
      return 0;
    }
    // A member of another host cannot be tested for a dead holder and is waited for until it
    // disappears or time runs out.
    if (thisHost && !FileLockValidExecutionID(member->executionID.c_str())) {
      /* Read once more now that its holder is known to have ended: a later request may have
       * taken the name between the read above and that end, and its record is not the ended
       * holder's to discard. */
      readError = FileLockMemberValues(lockDir, member->memberName, &current);
      if (readError != 0) {
        return readError == ENOENT ? 0 : readError;
      }
      if (current.machineID != member->machineID || current.executionID != member->executionID ||
          current.lamportNumber != member->lamportNumber) {
        return 0;
      }
      std::string path = lockDir.path() + "/" + member->memberName;
      Warning("FILE: %s discarding file '%s'; invalid executionID.\n", "FileLockWaitForPossession",
              Escape_Printable(path).c_str());
      return FileLockRemoveLockingFile(lockDir, member->memberName, false);
    }
  }
  // Reached only when time is up. A single try without waiting is refused without a log line.
  if (request->msecMaxWaitTime != 0) {
    std::string path = lockDir.path() + "/" + member->memberName;
    if (thisHost) {
      Log("FILE: %s timeout on '%s' due to a local process '%s'\n", "FileLockWaitForPossession",
          Escape_Printable(path).c_str(), Escape_Printable(member->executionID).c_str());
    } else {
      Log("FILE: %s timeout on '%s' due to another machine '%s'\n", "FileLockWaitForPossession",
          Escape_Printable(path).c_str(), Escape_Printable(member->machineID).c_str());
    }
  }
  return result;
}

/* Entering. */

struct EntryNames {
  // The three names share one number: D claims it, E is the record being written, M is the
  // finished member.
  std::string dirName;
  std::string entryName;
  std::string memberName;
};

// Loops until it owns a fresh D directory, then leaves *lockDir open on the lock directory and
// *names filled. Each race with another process, such as a directory removed or a number taken,
// starts the round again with a new look and a new number.
int FileLockCreateEntryDirectory(const LockPlace &place, FileLockDir *lockDir, EntryNames *names) {
  const std::string &lockDirPath = place.path;
  for (;;) {
    struct stat info;
    /* lstat: a link in place of the lock directory is never followed. */
    if (fstatat(place.dirFd, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      int error = errno;
      if (error != ENOENT) {
        Warning("FILE: %s stat failure on '%s': %s\n", "FileLockCreateEntryDirectory",
                Escape_Printable(lockDirPath).c_str(), Err_ErrnoToString(error));
        return error;
      }
      /* Created under the process umask, never world-writable by force. */
      BeforeStep("folder", lockDirPath);
      // EEXIST means another requester created it first, which serves as well; the next round
      // examines what is there.
      if (mkdirat(place.dirFd, place.name.c_str(), 0777) != 0 && errno != EEXIST) {
        error = errno;
        Warning("FILE: %s creation failure on '%s': %s\n", "FileLockCreateEntryDirectory",
                Escape_Printable(lockDirPath).c_str(), Err_ErrnoToString(error));
        return error;
      }
      continue;
    }
    // A regular file is left alone and reported as busy, whereas other things that are not
    // directories, such as links, are unlinked and the round is repeated.
    if (S_ISREG(info.st_mode)) {
      Log("FILE: %s: '%s' exists; an old style lock file?\n", "FileLockCreateEntryDirectory",
          Escape_Printable(lockDirPath).c_str());
      return EBUSY;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (unlinkat(place.dirFd, place.name.c_str(), 0) != 0 && errno != ENOENT) {
        Warning("FILE: %s: '%s' exists and is not a directory.\n", "FileLockCreateEntryDirectory",
                Escape_Printable(lockDirPath).c_str());
        return ENOTDIR;
      }
      continue;
    }
    int error = lockDir->OpenAt(place.dirFd, place.name, lockDirPath);
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
      continue; /* replaced or removed since the lstat */
    }
    if (error != 0) {
      Warning("FILE: %s creation failure on '%s': %s\n", "FileLockCreateEntryDirectory",
              Escape_Printable(lockDirPath).c_str(), Err_ErrnoToString(error));
      return error;
    }

    // Sixteen bits give 0 to 65535. A draw of 0x12345678 yields 0x3456, that is 13398, and so the
    // member "M13398.lck".
    uint32_t number = (FileSimpleRandom() >> 8) & 0xFFFF;
    names->dirName = LockName('D', number);
    names->entryName = LockName('E', number);
    names->memberName = LockName('M', number);

    BeforeStep("enter", lockDirPath);
    // mkdirat is atomic, so just one requester can claim a number. The check for an existing
    // member has to follow the claim: before it, another requester could still add that member,
    // and the later rename would replace it.
    if (mkdirat(lockDir->fd(), names->dirName.c_str(), 0777) == 0) {
      struct stat memberInfo;
      if (fstatat(lockDir->fd(), names->memberName.c_str(), &memberInfo, AT_SYMLINK_NOFOLLOW) !=
              0 &&
          errno == ENOENT) {
        return 0;
      }
      unlinkat(lockDir->fd(), names->dirName.c_str(), AT_REMOVEDIR); /* number in use */
      continue;
    }
    error = errno;
    // ENOENT means the last member left and removed the lock directory after it was opened; EEXIST
    // means the number is being claimed by another requester.
    if (error == ENOENT || error == EEXIST) {
      continue;
    }
    std::string path = lockDirPath + "/" + names->dirName;
    Warning("FILE: %s creation failure on '%s': %s\n", "FileLockCreateEntryDirectory",
            Escape_Printable(path).c_str(), Err_ErrnoToString(error));
    return error;
  }
}

// Takes over entryFd and closes it on every path. The record goes to the E file and gets its M
// name by a rename, so scanners never read a partly written member. On failure the caller removes
// the files.
int FileLockCreateMemberFile(const FileLockDir &lockDir, int entryFd, const EntryNames &names,
                             const FileLockValues &request) {
  uint64_t startTime = 0;
  int pid = 0;
  FileLock_ParseExecutionID(request.executionID.c_str(), &pid, &startTime);
  char record[kFileLockMemberSize];
  // The record is written at its full fixed size, and the zero bytes behind the text end the last
  // field when it is read back.
  memset(record, 0, sizeof record);
  int length =
      snprintf(record, sizeof record, "%s %s %u %s %" PRIu64 " lc=%s", request.machineID.c_str(),
               request.executionID.c_str(), request.lamportNumber, request.lockType.c_str(),
               startTime, request.locationChecksum.c_str());
  std::string entryPath = lockDir.path() + "/" + names.entryName;
  // snprintf reports the full length it needed, so 512 or more means the text was cut off; such a
  // record is not written.
  if (length < 0 || static_cast<size_t>(length) >= sizeof record) {
    close(entryFd);
    return ENAMETOOLONG;
  }
  ssize_t written;
  do {
    written = write(entryFd, record, sizeof record);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    int error = errno;
    Warning("FILE: %s write of '%s' failed: %s\n", "FileLockCreateMemberFile",
            Escape_Printable(entryPath).c_str(), Err_ErrnoToString(error));
    close(entryFd);
    return error;
  }
  // Some file systems, NFS among them, report a failed write only at close, so the member is not
  // published before close has succeeded.
  if (close(entryFd) != 0) {
    int error = errno;
    Warning("FILE: %s close of '%s' failed: %s\n", "FileLockCreateMemberFile",
            Escape_Printable(entryPath).c_str(), Err_ErrnoToString(error));
    return error;
  }
  if (static_cast<size_t>(written) != sizeof record) {
    Warning("FILE: %s write length issue on '%s': %zd and %zd\n", "FileLockCreateMemberFile",
            Escape_Printable(entryPath).c_str(), written, static_cast<ssize_t>(sizeof record));
    return EIO;
  }
  BeforeStep("member", lockDir.path());
  if (renameat(lockDir.fd(), names.entryName.c_str(), lockDir.fd(), names.memberName.c_str()) !=
      0) {
    int error = errno;
    std::string memberPath = lockDir.path() + "/" + names.memberName;
    Warning("FILE: %s FileRename of '%s' to '%s' failed: %s\n", "FileLockCreateMemberFile",
            Escape_Printable(entryPath).c_str(), Escape_Printable(memberPath).c_str(),
            Err_ErrnoToString(error));
    return error;
  }
  return 0;
}

/* The lock itself; *err is 0 with no token when the wait expired. */
FileLockToken *FileLockIntrinsicPortable(int dirFd, const std::string &name,
                                         const std::string &path, bool exclusive,
                                         uint32_t msecMaxWaitTime, int *err) {
  std::string lockDirPath = LockDirPath(path);
  const LockPlace place = {dirFd, LockDirPath(name), lockDirPath};
  FileLockValues request;
  request.machineID = FileLockGetMachineID();
  request.executionID = FileLockOwnExecutionID();
  request.locationChecksum = FileLockLocationChecksum(lockDirPath);
  request.lockType.assign(1, exclusive ? 'X' : 'S');
  request.lamportNumber = 0;
  request.msecMaxWaitTime = msecMaxWaitTime;

  FileLockDir lockDir;
  EntryNames names;
  int error = FileLockCreateEntryDirectory(place, &lockDir, &names);
  if (error != 0) {
    // A reader that may not write in the directory still gets a lock. It leaves no member on disk,
    // so later requesters cannot see it, and unlocking it touches nothing.
    if (!exclusive && (error == EACCES || error == EROFS)) {
      Warning("FILE: %s implicit %s lock succeeded on '%s'.\n", "FileLockIntrinsicPortable", "S",
              Escape_Printable(path).c_str());
      *err = 0;
      return new FileLockToken{kTokenSignature, true, path, true, std::string(), -1, std::string()};
    }
    *err = error;
    return nullptr;
  }
  // Set before the scans, as ExamineMember uses the name to recognize the request's own member.
  request.memberName = names.memberName;

  BeforeStep("entry", lockDirPath);
  int entryFd = openat(lockDir.fd(), names.entryName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (entryFd < 0) {
    error = errno;
    // Left behind, the D directory would hold up every waiting scanner until its age limit ran
    // out.
    FileLockRemoveLockingFile(lockDir, names.dirName, true);
    RemoveLockDirWhenEmpty(place);
    *err = error;
    return nullptr;
  }

  // Runs while the request's D directory exists, so others hold back from comparing until the
  // number chosen here is on disk.
  error = FileLockScanDirectory(lockDir, ScanHighestNumber, &request, false);
  if (error == 0 && request.lamportNumber == UINT32_MAX) {
    /* A number that wrapped to 0 would go before the members already holding the lock. */
    Warning("FILE: %s: no Lamport number is left above %u on '%s'\n", "FileLockIntrinsicPortable",
            request.lamportNumber, Escape_Printable(lockDirPath).c_str());
    error = EOVERFLOW;
  }
  if (error != 0) {
    close(entryFd);
    FileLockRemoveLockingFile(lockDir, names.entryName, false);
    FileLockRemoveLockingFile(lockDir, names.dirName, true);
    RemoveLockDirWhenEmpty(place);
    *err = error;
    return nullptr;
  }
  request.lamportNumber++;

  error = FileLockCreateMemberFile(lockDir, entryFd, names, request);
  BeforeStep("entered", lockDirPath);
  // Removed only after the member has its final name. In the other order a scanner could see
  // neither D nor M, pass this request over and take a conflicting lock.
  FileLockRemoveLockingFile(lockDir, names.dirName, true);
  if (error != 0) {
    FileLockRemoveLockingFile(lockDir, names.entryName, false);
    FileLockRemoveLockingFile(lockDir, names.memberName, false);
    RemoveLockDirWhenEmpty(place);
    *err = error;
    return nullptr;
  }

  // Returning 0 means that each earlier conflicting member has gone or been discarded.
  error = FileLockScanDirectory(lockDir, FileLockWaitForPossession, &request, true);
  struct stat memberInfo;
  if (error == 0 &&
      fstatat(lockDir.fd(), names.memberName.c_str(), &memberInfo, AT_SYMLINK_NOFOLLOW) != 0) {
    /* Removed while waiting (cleaned or discarded): a lock nobody else can see is no lock. */
    error = errno;
    Warning("FILE: %s: the member '%s' of '%s' was removed while waiting: %s\n",
            "FileLockIntrinsicPortable", Escape_Printable(names.memberName).c_str(),
            Escape_Printable(lockDirPath).c_str(), Err_ErrnoToString(error));
  }
  if (error != 0) {
    /* Any failure takes the member away: a member left behind would block every later
     * request for as long as this process lives. */
    FileLockRemoveLockingFile(lockDir, names.memberName, false);
    RemoveLockDirWhenEmpty(place);
    *err = error == EAGAIN ? 0 : error;
    return nullptr;
  }
  *err = 0;
  FileLockToken *token =
      new FileLockToken{kTokenSignature, true, path, false, names.memberName, -1, std::string()};
  // The caller may close its own descriptor after this call, so the token needs a duplicate. A
  // lock taken by path keeps -1 and is found again by that path.
  if (dirFd != AT_FDCWD) {
    /* Released where it was taken, whatever has become of the path since. */
    token->dirFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    token->lockName = place.name;
    // Without the duplicate the lock could not be released in its directory, so it is given up
    // now. errno is saved first because the cleanup may change it.
    if (token->dirFd < 0) {
      error = errno;
      FileLockRemoveLockingFile(lockDir, names.memberName, false);
      RemoveLockDirWhenEmpty(place);
      delete token;
      *err = error;
      return nullptr;
    }
  }
  return token;
}

}  // namespace

// Locks at the directory chosen by FileIO_Place if it supplies one, and otherwise by normalized
// path. A null result with *err 0 means the wait expired, and the message list then gets EAGAIN.
FileLockToken *FileLock_Lock(const char *filePath, bool readOnly, uint32_t msecMaxWaitTime,
                             int *err, MsgList **msgs) {
  int error = EINVAL;
  FileLockToken *token = nullptr;
  FilePlacedName placed = {-1, nullptr};
  // A thread working on someone else's behalf locks in the directory its placer judged.
  int refused = filePath != nullptr ? FileIO_Place(filePath, !readOnly, true, &placed) : 0;
  // No directory was supplied, yet this thread is refused access by name, so it must not fall
  // through to the path below.
  if (refused == 0 && placed.dirFd < 0 && FileIO_RefusesByName()) {
    refused = EACCES;
  }
  if (refused != 0 || placed.dirFd >= 0) {
    token = refused != 0 ? nullptr
                         : FileLock_LockAt(placed.dirFd, placed.base, filePath, readOnly,
                                           msecMaxWaitTime, &error, msgs);
    // FileLock_LockAt appends its own message on failure, so only a refusal is reported here;
    // otherwise the list would get two.
    if (refused != 0) {
      error = refused;
      FileLock_AppendErrorMsg(msgs, error);
    }
    // Released after the lock attempt, which uses placed.dirFd and placed.base. A token keeps its
    // own duplicate of the descriptor.
    FileIO_ReleasePlaced(&placed);
    if (err != nullptr) {
      *err = error;
    }
    return token;
  }
  char *normalized = FileLock_NormalizePath(filePath);
  // When normalization gives null, error keeps its initial EINVAL.
  if (normalized != nullptr) {
    token = FileLockIntrinsicPortable(AT_FDCWD, normalized, normalized, !readOnly, msecMaxWaitTime,
                                      &error);
    free(normalized);
  }
  if (token == nullptr) {
    FileLock_AppendErrorMsg(msgs, error == 0 ? EAGAIN : error);
  }
  if (err != nullptr) {
    *err = error;
  }
  return token;
}

// Takes the lock relative to an open directory. filePath serves for messages and the location
// checksum, while name decides which entry is locked.
FileLockToken *FileLock_LockAt(int dirFd, const char *name, const char *filePath, bool readOnly,
                               uint32_t msecMaxWaitTime, int *err, MsgList **msgs) {
  int error = EINVAL;
  FileLockToken *token = nullptr;
  // The name must be a single component, because a slash could lead outside dirFd. Arguments that
  // fail these tests give EINVAL.
  if (dirFd >= 0 && name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr &&
      filePath != nullptr) {
    token = FileLockIntrinsicPortable(dirFd, name, filePath, !readOnly, msecMaxWaitTime, &error);
  }
  if (token == nullptr) {
    FileLock_AppendErrorMsg(msgs, error == 0 ? EAGAIN : error);
  }
  if (err != nullptr) {
    *err = error;
  }
  return token;
}

// Deletes the token even when removing the member failed, so it must not be used again whatever
// the result. A null token or one with a wrong signature is refused and not freed.
bool FileLock_Unlock(const FileLockToken *lockToken, int *err, MsgList **msgs) {
  if (lockToken == nullptr || lockToken->signature != kTokenSignature) {
    if (err != nullptr) {
      *err = EINVAL;
    }
    FileLock_AppendErrorMsg(msgs, EINVAL);
    return false;
  }
  int error = 0;
  if (!lockToken->implicit) {
    std::string lockDirPath = LockDirPath(lockToken->pathName);
    // A token with its own directory is released there under the stored name; otherwise the lock
    // directory is looked up by path again.
    const LockPlace place = {lockToken->dirFd >= 0 ? lockToken->dirFd : AT_FDCWD,
                             lockToken->dirFd >= 0 ? lockToken->lockName : lockDirPath,
                             lockDirPath};
    FileLockDir lockDir;
    error = lockDir.OpenAt(place.dirFd, place.name, lockDirPath);
    if (error == 0) {
      BeforeStep("release", lockDirPath);
      // Calls unlinkat directly because FileLockRemoveLockingFile hides ENOENT. Here a missing
      // member is an error to report, since the lock was no longer on disk.
      error = Sys(unlinkat(lockDir.fd(), lockToken->memberName.c_str(), 0));
      if (error != 0) {
        std::string path = lockDirPath + "/" + lockToken->memberName;
        Warning("FILE: %s of '%s' failed: %s\n", "FileLock_Unlock", Escape_Printable(path).c_str(),
                Err_ErrnoToString(error));
      }
      lockDir.Close();
      RemoveLockDirWhenEmpty(place);
    }
  }
  // Must follow the directory removal, as place.dirFd is the token's own descriptor and the
  // destructor closes it.
  delete lockToken;
  if (err != nullptr) {
    *err = error;
  }
  if (error != 0) {
    FileLock_AppendErrorMsg(msgs, error);
  }
  return error == 0;
}
