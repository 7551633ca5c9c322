/*
 * Questions about lock directories and their cleaning: stale members of ended processes, the
 * members of other hosts, and forced removal.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fileLock.h"
#include "fileLockInt.h"

namespace {

bool EndsWith(const std::string &text, const char *suffix) {
  size_t length = strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

std::string ParentOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

/* Removes one entry of an open directory without following it; ENOENT counts as success. */
int RemoveEntry(int dirFd, const std::string &name) {
  struct stat info;
  if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  int flags = S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0;
  if (unlinkat(dirFd, name.c_str(), flags) != 0 && errno != ENOENT) {
    return errno;
  }
  return 0;
}

/* Deletes the lock members of the given hosts from one lock directory, then the directory when
 * it is empty. */
int RemoveMembersOfHosts(int parentFd, const std::string &parentPath, const std::string &name,
                         const std::set<std::string> &hosts) {
  FileLockDir lockDir;
  int error = lockDir.Open(parentPath + "/" + name);
  if (error != 0) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP ? 0 : error;
  }
  std::vector<std::string> names;
  if (!FileLockListDirectory(lockDir.fd(), &names)) {
    return errno == ENOENT ? 0 : errno;
  }
  for (const std::string &member : names) {
    if (member[0] != 'M' || !FileLockValidName(member.c_str())) {
      continue;
    }
    FileLockValues values;
    error = FileLockMemberValues(lockDir, member, &values);
    if (error == ENOENT) {
      continue;
    }
    if (error != 0) {
      return error;
    }
    if (hosts.count(values.machineID) != 0) {
      error = FileLockRemoveLockingFile(lockDir, member, false);
      if (error != 0) {
        return error;
      }
    }
  }
  lockDir.Close();
  unlinkat(parentFd, name.c_str(), AT_REMOVEDIR); /* only when empty */
  return 0;
}

int CleanOldStyle(const std::string &lockDirPath, bool force) {
  if (force) {
    return unlink(lockDirPath.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  }
  FileLockDir parent;
  int error = parent.Open(ParentOf(lockDirPath));
  if (error != 0) {
    return error == ENOENT ? 0 : error;
  }
  std::vector<std::string> names;
  if (!FileLockListDirectory(parent.fd(), &names)) {
    return errno == ENOENT ? 0 : errno;
  }
  for (const std::string &name : names) {
    struct stat info;
    if (!EndsWith(name, kFileLockSuffix) ||
        fstatat(parent.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    if (unlinkat(parent.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
  return 0;
}

int CleanDirectory(const std::string &lockDirPath, bool force) {
  FileLockDir lockDir;
  int error = lockDir.Open(lockDirPath);
  if (error != 0) {
    return error == ENOENT ? 0 : error;
  }
  std::vector<std::string> names;
  if (!FileLockListDirectory(lockDir.fd(), &names)) {
    return errno == ENOENT ? 0 : errno;
  }
  if (force) {
    for (const std::string &name : names) {
      error = RemoveEntry(lockDir.fd(), name);
      if (error != 0) {
        return error;
      }
    }
    lockDir.Close();
    return rmdir(lockDirPath.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  }

  const char *ownMachineID = FileLockGetMachineID();
  std::set<std::string> otherHosts;
  for (const std::string &name : names) {
    if (name[0] != 'M' || !FileLockValidName(name.c_str())) {
      continue;
    }
    FileLockValues values;
    error = FileLockMemberValues(lockDir, name, &values);
    if (error == ENOENT) {
      continue;
    }
    if (error != 0) {
      return error;
    }
    if (!OldMachineIDMatch(ownMachineID, values.machineID.c_str())) {
      otherHosts.insert(values.machineID);
      continue;
    }
    if (FileLockValidExecutionID(values.executionID.c_str())) {
      return EBUSY;
    }
    error = FileLockRemoveLockingFile(lockDir, name, false);
    if (error != 0) {
      return error;
    }
  }
  lockDir.Close();

  if (!otherHosts.empty()) {
    std::string parentPath = ParentOf(lockDirPath);
    FileLockDir parent;
    error = parent.Open(parentPath);
    if (error != 0) {
      return error == ENOENT ? 0 : error;
    }
    std::vector<std::string> siblings;
    if (!FileLockListDirectory(parent.fd(), &siblings)) {
      return errno == ENOENT ? 0 : errno;
    }
    for (const std::string &name : siblings) {
      struct stat info;
      if (!EndsWith(name, kFileLockSuffix) ||
          fstatat(parent.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(info.st_mode)) {
        continue;
      }
      error = RemoveMembersOfHosts(parent.fd(), parentPath, name, otherHosts);
      if (error != 0) {
        return error;
      }
    }
  }
  rmdir(lockDirPath.c_str()); /* only when nothing is left */
  return 0;
}

}  // namespace

int FileLock_CleanLocks(const char *filePath, bool force) {
  char *normalized = FileLock_NormalizePath(filePath);
  if (normalized == nullptr) {
    return EINVAL;
  }
  std::string lockDirPath = std::string(normalized) + kFileLockSuffix;
  free(normalized);
  struct stat info;
  if (lstat(lockDirPath.c_str(), &info) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (S_ISREG(info.st_mode)) {
    return CleanOldStyle(lockDirPath, force);
  }
  if (!S_ISDIR(info.st_mode)) {
    return EINVAL;
  }
  return CleanDirectory(lockDirPath, force);
}

bool FileLock_ForceClean(const char *filePath, int *err, MsgList **msgs) {
  int error = FileLock_CleanLocks(filePath, true);
  if (error != 0) {
    FileLock_AppendErrorMsg(msgs, error);
  }
  if (err != nullptr) {
    *err = error;
  }
  return error == 0;
}

bool FileLock_CleanStale(const char *filePath, int *err, MsgList **msgs) {
  int error = FileLock_CleanLocks(filePath, false);
  if (error != 0) {
    FileLock_AppendErrorMsg(msgs, error);
  }
  if (err != nullptr) {
    *err = error;
  }
  return error == 0;
}

namespace {

/* Whether the holder or requester whose record is the file name of the lock directory may live:
 * one of another host, one of this host whose process runs, or one that cannot be read (*error
 * set then). A record found problematic is removed by the reading, and stands for no one. One of
 * this host whose execution is knownPid (when not 0) with knownStart lives when knownLives. */
bool MemberLives(const FileLockDir &lockDir, const std::string &name, int *error, int knownPid = 0,
                 uint64_t knownStart = 0, bool knownLives = false) {
  FileLockValues values;
  int readError = FileLockMemberValues(lockDir, name, &values);
  if (readError == ENOENT) {
    return false;
  }
  if (readError != 0) {
    *error = readError;
    return true;
  }
  if (!OldMachineIDMatch(FileLockGetMachineID(), values.machineID.c_str())) {
    return true;
  }
  int pid = 0;
  uint64_t start = 0;
  if (knownPid > 0 && FileLock_ParseExecutionID(values.executionID.c_str(), &pid, &start) &&
      pid == knownPid && start == knownStart) {
    return knownLives;
  }
  return FileLockValidExecutionID(values.executionID.c_str());
}

/* Whether a member of the lock directory holds or waits for the lock. Every member counts,
 * unless livingOnly: then a member of this host whose process has ended (or is another process
 * under a reused id, as after a reboot) does not, as the cleaning of stale locks judges it. A
 * member of another host always counts: its process cannot be looked at from here. */
bool MemberCounts(const FileLockDir &lockDir, const std::string &name, bool livingOnly,
                  int *error) {
  if (name[0] != 'M' || !FileLockValidName(name.c_str())) {
    return false;
  }
  return !livingOnly || MemberLives(lockDir, name, error);
}

bool IsLockedBy(const char *filePath, bool livingOnly, int *err, MsgList **msgs) {
  char *normalized = FileLock_NormalizePath(filePath);
  if (normalized == nullptr) {
    if (err != nullptr) {
      *err = EINVAL;
    }
    FileLock_AppendErrorMsg(msgs, EINVAL);
    return false;
  }
  std::string lockDirPath = std::string(normalized) + kFileLockSuffix;
  free(normalized);
  int error = 0;
  bool locked = false;
  struct stat info;
  if (lstat(lockDirPath.c_str(), &info) != 0) {
    error = errno == ENOENT ? 0 : errno;
  } else if (S_ISREG(info.st_mode)) {
    locked = true; /* an old style lock file, which also refuses every new lock */
  } else {
    FileLockDir lockDir;
    error = lockDir.Open(lockDirPath);
    std::vector<std::string> names;
    if (error == 0 && !FileLockListDirectory(lockDir.fd(), &names)) {
      error = errno;
    }
    if (error == ENOENT) {
      error = 0;
    }
    for (const std::string &name : names) {
      if (MemberCounts(lockDir, name, livingOnly, &error)) {
        locked = true;
        break;
      }
    }
  }
  if (error != 0) {
    FileLock_AppendErrorMsg(msgs, error);
  }
  if (err != nullptr) {
    *err = error;
  }
  return locked;
}

}  // namespace

bool FileLock_MemberLivesAt(int lockDirFd, const char *lockDirPath, const char *memberName,
                            int knownPid, uint64_t knownStart, bool knownLives) {
  FileLockDir lockDir;
  if (lockDirFd < 0 || memberName == nullptr ||
      lockDir.OpenAt(lockDirFd, ".", lockDirPath != nullptr ? lockDirPath : "") != 0) {
    return true;
  }
  int error = 0;
  return MemberLives(lockDir, memberName, &error, knownPid, knownStart, knownLives);
}

bool FileLock_IsLocked(const char *filePath, int *err, MsgList **msgs) {
  return IsLockedBy(filePath, false, err, msgs);
}

bool FileLock_IsLockedByLiving(const char *filePath, int *err, MsgList **msgs) {
  return IsLockedBy(filePath, true, err, msgs);
}
