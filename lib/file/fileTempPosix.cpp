/*
 * The user's safe temporary directory "<tmp>/ostrel-<user>": a directory only the effective user
 * can enter. A candidate is used only when it was created now, or when it already is a directory
 * (not a link) of the effective user with mode 0700, so that another user cannot plant one.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "preference.h"
#include "random.h"
#include "str.h"
#include "userlock.h"
#include "util.h"

namespace {

constexpr const char kProductPrefix[] = "ostrel";
constexpr MX_Rank kSafeTmpDirLockRank = 0xF0007020;
constexpr int kMaxCreateAttempts = 251;
constexpr const char kSystemTmpDir[] = "/tmp";

std::atomic<MXUserExclLock *> safeTmpDirLock{nullptr};
char *safeTmpDir = nullptr;

/* Made now, or already a directory of uid's with mode 0700 (the set-group-id bit aside). */
bool FileAcceptableSafeTmpDir(const char *dirName, uid_t uid) {
  if (Posix_Mkdir(dirName, 0700) == 0) {
    return true;
  }
  if (errno != EEXIST) {
    return false;
  }
  struct stat status;
  if (Posix_Lstat(dirName, &status) != 0) {
    return false;
  }
  return S_ISDIR(status.st_mode) && status.st_uid == uid &&
         (status.st_mode & 07777 & ~S_ISGID) == 0700;
}

/* The first usable base directory: a directory the process may create entries in. */
char *FileGetTmpDir(bool usePreferences) {
  std::vector<std::string> candidates;
  if (usePreferences) {
    char *preferred = Preference_GetFileName(nullptr, "tmpDirectory");
    if (preferred != nullptr) {
      candidates.emplace_back(preferred);
      free(preferred);
    }
  }
  const char *environment = Posix_Getenv("TMPDIR");
  if (environment != nullptr) {
    candidates.emplace_back(environment);
  }
  candidates.emplace_back("/tmp");
  // "~" is HOME: without it there is nothing to expand (and nothing to warn about).
  if (Posix_Getenv("HOME") != nullptr) {
    candidates.emplace_back("~");
  }
  char *current = File_Cwd(nullptr);
  if (current != nullptr) {
    candidates.emplace_back(current);
    free(current);
  }
  candidates.emplace_back("/");

  for (const std::string &candidate : candidates) {
    if (candidate.empty()) {
      continue;
    }
    char *directory = File_ExpandAndCheckDirectory(candidate.c_str());
    if (directory != nullptr) {
      return directory;
    }
  }
  // None of the user's own: the system's temporary directory, where the user's private folder
  // is made safely (created 0700 or found owned by the user with nothing for others), as long
  // as it is root's, sticky and open to everyone, so that nobody can move that folder away.
  struct stat status;
  if (Posix_Lstat(kSystemTmpDir, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
      (status.st_mode & (S_ISVTX | S_IWOTH | S_IXOTH)) == (S_ISVTX | S_IWOTH | S_IXOTH)) {
    return Util_SafeStrdup(kSystemTmpDir);
  }
  Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
  return nullptr;
}

/* The effective user's name from the password database, or NULL. */
char *FileGetUserName(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) {
    Warning("%s: sysconf(_SC_GETPW_R_SIZE_MAX) failed.\n", "FileGetUserName");
    return nullptr;
  }
  std::vector<char> buffer;
  for (;;) {
    buffer.resize(static_cast<size_t>(size));
    struct passwd entry;
    struct passwd *found = nullptr;
    int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && size < (1 << 20)) {
      size *= 2;
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_name == nullptr) {
      Warning("%s: Unable to retrieve the username associated with user ID %u.\n",
              "FileGetUserName", static_cast<unsigned>(uid));
      return nullptr;
    }
    return Util_SafeStrdup(found->pw_name);
  }
}

/* A new directory "<base>/ostrel-<user>-<random>". */
char *FileCreateSafeTmpDir(uid_t uid, const char *baseDir, const char *userName) {
  std::string path;
  for (int attempt = 0; attempt < kMaxCreateAttempts; attempt++) {
    uint32_t number;
    if (!Random_Crypto(sizeof number, &number)) {
      Warning("%s: Call to Random_Crypto failed.\n", "FileCreateSafeTmpDir");
      return nullptr;
    }
    char *candidate = Str_Asprintf(nullptr, "%s/%s-%s-%u", baseDir, kProductPrefix, userName,
                                   static_cast<unsigned>(number));
    if (candidate == nullptr) {
      Warning("%s: Out of memory error.\n", "FileCreateSafeTmpDir");
      return nullptr;
    }
    path = candidate;
    if (FileAcceptableSafeTmpDir(candidate, uid)) {
      return candidate;
    }
    free(candidate);
  }
  Warning(
      "%s: Failed to create a safe temporary directory, path \"%s\". The maximum number of "
      "attempts was exceeded.\n",
      "FileCreateSafeTmpDir", path.c_str());
  return nullptr;
}

/* A directory "<base>/ostrel-<user>-*" made earlier and still acceptable, or NULL. */
char *FileFindExistingSafeTmpDir(uid_t uid, const char *baseDir, const char *userName) {
  char **names = nullptr;
  int count = File_ListDirectory(baseDir, &names);
  if (count < 0) {
    return nullptr;
  }
  std::string prefix = std::string(kProductPrefix) + "-" + userName + "-";
  char *result = nullptr;
  for (int index = 0; index < count; index++) {
    if (result == nullptr && strncmp(names[index], prefix.c_str(), prefix.size()) == 0) {
      std::string path = std::string(baseDir) + "/" + names[index];
      struct stat status;
      // Only existing directories: an acceptability test would create a missing one.
      if (Posix_Lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
          FileAcceptableSafeTmpDir(path.c_str(), uid)) {
        result = Util_SafeStrdup(path.c_str());
      }
    }
    free(names[index]);
  }
  free(names);
  return result;
}

char *FileGetSafeTmpDirLocked(bool usePreferences) {
  uid_t uid = geteuid();
  if (safeTmpDir != nullptr && FileAcceptableSafeTmpDir(safeTmpDir, uid)) {
    return Util_SafeStrdup(safeTmpDir);
  }

  char *baseDir = FileGetTmpDir(usePreferences);
  if (baseDir == nullptr) {
    Warning("%s: FileGetTmpDir failed.\n", "File_GetSafeTmpDir");
    return nullptr;
  }
  char *userName = FileGetUserName(uid);
  if (userName == nullptr) {
    Warning("%s: FileGetUserName failed, using numeric ID as username instead.\n",
            "File_GetSafeTmpDir");
    userName = Str_Asprintf(nullptr, "uid-%d", static_cast<int>(uid));
    if (userName == nullptr) {
      Warning("%s: Str_Asprintf error.\n", "File_GetSafeTmpDir");
      free(baseDir);
      return nullptr;
    }
  }

  char *found = Str_Asprintf(nullptr, "%s/%s-%s", baseDir, kProductPrefix, userName);
  if (found == nullptr) {
    Warning("%s: Out of memory error.\n", "File_GetSafeTmpDir");
  } else if (!FileAcceptableSafeTmpDir(found, uid)) {
    free(found);
    found = FileFindExistingSafeTmpDir(uid, baseDir, userName);
    if (found == nullptr) {
      found = FileCreateSafeTmpDir(uid, baseDir, userName);
    }
  }
  free(baseDir);
  free(userName);
  if (found == nullptr) {
    return nullptr;
  }
  free(safeTmpDir);
  safeTmpDir = Util_SafeStrdup(found);
  return found;
}

}  // namespace

char *File_GetSafeTmpDir(bool usePreferences) {
  MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&safeTmpDirLock, "getSafeTmpDirLock", kSafeTmpDirLockRank);
  if (lock == nullptr) {
    NOT_IMPLEMENTED();
  }
  MXUser_AcquireExclLock(lock);
  char *result = FileGetSafeTmpDirLocked(usePreferences);
  MXUser_ReleaseExclLock(lock);
  return result;
}
