/*
 * Path operations on the host: tests and attributes, sizes and file systems, deletion,
 * directories, renaming, listing and rotation.
 */
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "file.h"
#include "fileInt.h"
#include "log.h"
#include "msg.h"
#include "posix.h"
#include "timeutil.h"
#include "util.h"

namespace {

// Values compared with statfs's f_type: File_IsSameFile uses the first, File_IsRemote all three.
// The third has its top bit set within 32 bits, which is why File_IsRemote compares it after
// casting both sides to uint32_t.
constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;
constexpr long kCifsMagic = 0xFF534D42;

// Works on the text alone, with no file system lookup: "name" gives ".", "/name" gives "/", "/a/b"
// gives "/a". A trailing slash is not trimmed, so "/a/b/" gives "/a/b".
std::string FileDirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

/* A directory others may write into, or one that root owns: a link found there must not lead a
 * deletion to its target. */
bool FileDirectoryForbidsFollowing(const std::string &directory) {
  struct stat statBuffer;
  // A directory that cannot be examined counts as forbidding, so FileDeletion then removes the
  // link alone and leaves its target.
  if (filesys::Stat(directory.c_str(), &statBuffer) != 0) {
    return true;
  }
  return statBuffer.st_uid == 0 || (statBuffer.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX)) != 0;
}

/* Shortens a path from the end until it names something that exists. */
std::string FileNearestExisting(const std::string &path) {
  std::string current = path;
  struct stat statBuffer;
  // Any failure of Stat shortens the path, not just a missing name. With only "/a" present,
  // "/a/b/c" becomes "/a/b" and then "/a". An absolute path ends at "/" without testing it; a
  // relative one such as "x/y" goes to "x" and then to the empty text.
  while (!current.empty() && filesys::Stat(current.c_str(), &statBuffer) != 0) {
    size_t slash = current.rfind('/');
    if (slash == std::string::npos) {
      current.clear();
    } else if (slash == 0) {
      current.assign(1, '/');
      break;
    } else {
      current.resize(slash);
    }
  }
  if (current.empty()) {
    current.assign(1, File_IsFullPath(path.c_str()) ? '/' : '.');
  }
  return current;
}

// Decodes one sequence at a time: the lead byte gives the count of continuation bytes and the
// first bits, and each continuation byte adds six more. For C3 A9 the lead leaves 3 and one byte
// to come, and (3 << 6) | 0x29 is 0xE9, which passes. Empty text is valid.
bool FileValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t codePoint;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is refused before its continuation bytes are
    // read; extra is 1 to 3 at this point.
    if (i + extra >= text.size() + (extra == 0)) {
      return false;
    }
    for (size_t k = 1; k <= extra; k++) {
      if (i + k >= text.size()) {
        return false;
      }
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // The smallest code point that needs each length, indexed by extra. It refuses overlong forms:
    // C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence must reach. Surrogates and values
    // above 0x10FFFF are refused with them.
    static const uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (codePoint < kMinimum[extra] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

/* A readable UTF-8 copy of a name that is not valid UTF-8: bytes outside ASCII as "%XX". */
std::string FileEscapeName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string result;
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    // '%' is escaped as well ("%25"), so in the result every '%' starts an escape and the original
    // bytes can be worked out again. Byte 0xE9 becomes "%E9".
    if (byte < 0x80 && byte != '%') {
      result += c;
    } else {
      result += '%';
      result += kHex[byte >> 4];
      result += kHex[byte & 0xF];
    }
  }
  return result;
}

/* Block counts are in fragment units; f_bsize is only the preferred transfer size. */
uint64_t FileBlockUnit(const struct statfs &statBuffer) {
  return static_cast<uint64_t>(statBuffer.f_frsize != 0 ? statBuffer.f_frsize : statBuffer.f_bsize);
}

/* An O_PATH descriptor of a placed name (a link refused), or of its held directory when the name
 * is missing; -1 with errno. Asking about the directory a new file will go into then never names
 * that directory, which a judge may refuse (the top of its tree), nor looks up any name again. */
int FileHoldNearestPlaced(const FilePlacedName &name) {
  int fd = filesys::HoldNameAt(name);
  // Only a missing name falls back to the directory. Any other failure, a refused link among them,
  // goes to the caller as -1 with errno.
  if (fd >= 0 || errno != ENOENT) {
    return fd;
  }
  // A duplicate rather than name.dirFd itself, so that the caller can close what it gets in both
  // cases without closing the placed name's own descriptor.
  return fcntl(name.dirFd, F_DUPFD_CLOEXEC, 0);
}

/* Under a placer, what exists of path as the placer placed it, held (FileHoldNearestPlaced): 1
 * with *fd; -1 with errno when the placer refused; 0 when path is to be used as given. */
int FileNearestExistingHeld(const char *pathName, int *fd) {
  *fd = -1;
  // The three answers must be kept apart by callers: after 1 they own *fd and must close it, after
  // -1 they must stop, and only 0 lets them look the path up themselves. *fd is -1 in the last two
  // cases.
  filesys::Placed placed;
  if (int refused = filesys::Place(pathName, false, true, &placed); refused != 0) {
    errno = refused;
    return -1;
  }
  if (!placed.Held()) {
    return 0;
  }
  *fd = FileHoldNearestPlaced(placed.name);
  return *fd >= 0 ? 1 : -1;
}

/* fstatfs of what FileHoldNearestPlaced holds. */
int FileStatfsNearestPlaced(const FilePlacedName &name, struct statfs *statBuffer) {
  int fd = FileHoldNearestPlaced(name);
  if (fd < 0) {
    return -1;
  }
  int result = fstatfs(fd, statBuffer);
  // close may change errno, so the value fstatfs left is put back for the caller.
  int error = errno;
  close(fd);
  errno = error;
  return result;
}

// Gives the file system a path is on, or would be on once created, so that sizes can be asked for
// before a file exists. A placer's answer decides first; without one the nearest existing ancestor
// is found by name.
int FileStatNearestAncestor(const char *pathName, struct statfs *statBuffer) {
  filesys::Placed placed;
  if (int refused = filesys::Place(pathName, false, true, &placed); refused != 0) {
    errno = refused;
    return -1;
  }
  if (placed.Held()) {
    return FileStatfsNearestPlaced(placed.name, statBuffer);
  }
  // The climb starts from the full path, so a relative name that does not exist can reach its real
  // parent directories instead of running out of components.
  char *fullPath = File_FullPath(pathName);
  if (fullPath == nullptr) {
    return -1;
  }
  std::string existing = FileNearestExisting(fullPath);
  free(fullPath);
  return filesys::Statfs(existing.c_str(), statBuffer);
}

/* Removes a directory's contents through descriptors, so that no entry swapped for a link
 * while we walk can lead the deletion elsewhere. */
bool FileDeleteTreeAt(int parentFd, const char *name) {
  // O_NOFOLLOW makes the open fail when name is a link, and O_DIRECTORY when it is not a
  // directory. All later work goes through this descriptor, so renaming the directory meanwhile
  // does not redirect it. The directory itself is left, empty on success, for the caller to
  // remove.
  int dirFd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd == -1) {
    return false;
  }
  // After fdopendir succeeds the stream owns dirFd, and closedir closes it. Only the failure
  // branch closes the descriptor directly. Each level of recursion keeps its own stream open until
  // its contents are gone.
  DIR *dir = fdopendir(dirFd);
  if (dir == nullptr) {
    close(dirFd);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    struct dirent *entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        ok = false;
      }
      break;
    }
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  // Names are collected before anything is removed, because what readdir returns while entries are
  // being deleted is not well defined. A failure on one entry is remembered in ok and the rest are
  // still tried, so a false result can leave a partly emptied directory.
  for (const std::string &entryName : names) {
    struct stat statBuffer;
    // The entry itself is looked at, not a link's target: a link to a directory is unlinked like a
    // file and the directory it points to is not entered.
    if (fstatat(dirFd, entryName.c_str(), &statBuffer, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      continue;
    }
    if (S_ISDIR(statBuffer.st_mode)) {
      if (!FileDeleteTreeAt(dirFd, entryName.c_str()) ||
          unlinkat(dirFd, entryName.c_str(), AT_REMOVEDIR) != 0) {
        ok = false;
      }
    } else if (unlinkat(dirFd, entryName.c_str(), 0) != 0) {
      ok = false;
    }
  }
  // The errno the loops left is kept over closedir, so that a caller told false can still report a
  // cause.
  int error = errno;
  closedir(dir);
  errno = error;
  return ok;
}

}  // namespace

/* Tests and attributes. */

int File_GetAttributes(const char *pathName, FileAttributes *fileAttributes) {
  // Returns 0 or an errno value, not -1. A null fileAttributes is allowed and makes the call a
  // plain test that the path can be examined. Nothing is written to the structure on failure.
  struct stat statBuffer;
  if (pathName == nullptr) {
    return EFAULT;
  }
  if (filesys::Stat(pathName, &statBuffer) != 0) {
    return errno;
  }
  if (fileAttributes != nullptr) {
    fileAttributes->accessTime = statBuffer.st_atime;
    fileAttributes->modificationTime = statBuffer.st_mtime;
    fileAttributes->changeTime = statBuffer.st_ctime;
    fileAttributes->fileSize = static_cast<uint64_t>(statBuffer.st_size);
    if (S_ISREG(statBuffer.st_mode)) {
      fileAttributes->fileType = FILE_TYPE_REGULAR;
    } else if (S_ISDIR(statBuffer.st_mode)) {
      fileAttributes->fileType = FILE_TYPE_DIRECTORY;
    } else if (S_ISBLK(statBuffer.st_mode)) {
      fileAttributes->fileType = FILE_TYPE_BLOCKDEVICE;
    } else if (S_ISCHR(statBuffer.st_mode)) {
      fileAttributes->fileType = FILE_TYPE_CHARDEVICE;
    } else if (S_ISLNK(statBuffer.st_mode)) {
      fileAttributes->fileType = FILE_TYPE_SYMLINK;
    } else {
      fileAttributes->fileType = FILE_TYPE_UNCERTAIN;
    }
    // The whole st_mode, file type bits included, unlike File_GetFilePermissions, which masks them
    // off.
    fileAttributes->fileMode = statBuffer.st_mode;
    fileAttributes->ownerId = statBuffer.st_uid;
    fileAttributes->groupId = statBuffer.st_gid;
  }
  return 0;
}

bool File_Exists(const char *pathName) {
  // Every result other than success reads as absent, so false does not prove that the name is
  // free.
  return FileIO_Access(pathName, FILEIO_ACCESS_EXISTS) == FILEIO_SUCCESS;
}

// The masked type is compared as a whole because the type values share bits: S_IFBLK (060000)
// contains both S_IFDIR (040000) and S_IFCHR (020000), so a test of single bits would take a block
// device for a directory. Null and failed lookups answer false.
static bool FileHasType(const char *pathName, mode_t type) {
  struct stat statBuffer;
  return pathName != nullptr && filesys::Stat(pathName, &statBuffer) == 0 &&
         (statBuffer.st_mode & S_IFMT) == type;
}

bool File_IsFile(const char *pathName) {
  return FileHasType(pathName, S_IFREG);
}

bool File_IsDirectory(const char *pathName) {
  return FileHasType(pathName, S_IFDIR);
}

bool File_IsCharDevice(const char *pathName) {
  return FileHasType(pathName, S_IFCHR);
}

// Lstat looks at the name itself; a lookup that followed the link would report the type of its
// target.
bool File_IsSymLink(const char *pathName) {
  struct stat statBuffer;
  return pathName != nullptr && filesys::Lstat(pathName, &statBuffer) == 0 &&
         S_ISLNK(statBuffer.st_mode);
}

bool File_IsEmptyDirectory(const char *pathName) {
  if (!File_IsDirectory(pathName)) {
    return false;
  }
  // A null list asks for the count alone. An unreadable directory gives -1, which is not 0, so it
  // is reported as not empty.
  return File_ListDirectory(pathName, nullptr) == 0;
}

bool File_GetFilePermissions(const char *pathName, int *mode) {
  struct stat statBuffer;
  // *mode is written only on success, so a caller must check the result before using it.
  if (pathName == nullptr || filesys::Stat(pathName, &statBuffer) != 0) {
    return false;
  }
  *mode = statBuffer.st_mode & 07777;
  return true;
}

// Tells whether the effective user may add or remove names in the directory, which takes both
// write and search permission. Root passes without a look at the bits, then the owner's bits are
// tried, then the group's. The bits for others are not consulted.
bool FileIsGroupsMember(const char *dirName) {
  struct stat statBuffer;
  if (dirName == nullptr || filesys::Stat(dirName, &statBuffer) != 0 ||
      !S_ISDIR(statBuffer.st_mode)) {
    return false;
  }
  uid_t euid = geteuid();
  if (euid == 0) {
    return true;
  }
  if (statBuffer.st_uid == euid &&
      (statBuffer.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR)) {
    return true;
  }
  std::vector<gid_t> groups;
  // The group list can change between asking for its length and fetching it. EINVAL (the list
  // grew) or a count that differs starts over; any other error gives false.
  for (;;) {
    int count = getgroups(0, nullptr);
    if (count < 0) {
      Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
      return false;
    }
    // One slot more than needed, so that data() points to real storage even when the process has
    // no supplementary groups. The list is cut to the true count once it has been fetched.
    groups.resize(static_cast<size_t>(count) + 1);
    int got = getgroups(count, groups.data());
    if (got == count) {
      groups.resize(static_cast<size_t>(got));
      break;
    }
    if (got < 0 && errno != EINVAL) {
      Warning("FILE: %s: Couldn't getgroups\n", "FileIsGroupsMember");
      return false;
    }
  }
  // POSIX leaves open whether getgroups includes the effective group, so it is added here. A
  // duplicate does no harm to the search.
  groups.push_back(getegid());
  if (std::find(groups.begin(), groups.end(), statBuffer.st_gid) == groups.end()) {
    return false;
  }
  return (statBuffer.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
}

bool File_IsSameFile(const char *path1, const char *path2) {
  if (path1 == nullptr || path2 == nullptr) {
    return false;
  }
  // Equal texts answer true at once, without checking that the file exists. Different texts need
  // both lookups to succeed, and two hard links to one file count as the same file.
  if (strcmp(path1, path2) == 0) {
    return true;
  }
  struct stat stat1, stat2;
  if (filesys::Stat(path1, &stat1) != 0 || filesys::Stat(path2, &stat2) != 0) {
    return false;
  }
  if (stat1.st_dev != stat2.st_dev || stat1.st_ino != stat2.st_ino) {
    return false;
  }
  // Statfs is asked about both paths, and one answer of NFS is enough for the stricter comparison.
  // A failed Statfs counts as not NFS.
  struct statfs fs1, fs2;
  bool onNfs = (filesys::Statfs(path1, &fs1) == 0 && fs1.f_type == kNfsMagic) ||
               (filesys::Statfs(path2, &fs2) == 0 && fs2.f_type == kNfsMagic);
  if (!onNfs) {
    return true;
  }
  /* Inode numbers can repeat across NFS exports: everything else must agree as well. */
  return stat1.st_mode == stat2.st_mode && stat1.st_nlink == stat2.st_nlink &&
         stat1.st_uid == stat2.st_uid && stat1.st_gid == stat2.st_gid &&
         stat1.st_rdev == stat2.st_rdev && stat1.st_size == stat2.st_size &&
         stat1.st_blksize == stat2.st_blksize && stat1.st_blocks == stat2.st_blocks;
}

bool File_IsRemote(const char *pathName) {
  struct statfs statBuffer;
  // A path whose file system cannot be determined is reported as remote, so a true result can also
  // mean that the question failed.
  if (pathName == nullptr || filesys::Statfs(pathName, &statBuffer) != 0) {
    Log("FILE: %s: statfs(%s) failed: %s\n", "File_IsRemote",
        pathName == nullptr ? "(null)" : pathName, filesys::ErrText(errno));
    return true;
  }
  long magic = static_cast<long>(statBuffer.f_type);
  // The last comparison is made in 32 bits: where f_type is a signed 32-bit field, 0xFF534D42 is
  // sign-extended to a negative long and would not equal the constant otherwise.
  return magic == kNfsMagic || magic == kSmbMagic ||
         static_cast<uint32_t>(magic) == static_cast<uint32_t>(kCifsMagic);
}

bool File_GetTimes(const char *pathName, int64_t *createTime, int64_t *accessTime,
                   int64_t *writeTime, int64_t *attrChangeTime) {
  // The creation time is reported as -1 on success and failure alike. The other three are written
  // only on success, so callers must not read them after false. Times are those of the name
  // itself, a link included.
  struct stat statBuffer;
  *createTime = -1;
  if (pathName == nullptr || filesys::Lstat(pathName, &statBuffer) != 0) {
    Log("FILE: %s: error stating file \"%s\": %s\n", "File_GetTimes",
        pathName == nullptr ? "(null)" : pathName, filesys::ErrText(errno));
    return false;
  }
  *accessTime = static_cast<int64_t>(TimeUtil_UnixTimeToNtTime(statBuffer.st_atim));
  *writeTime = static_cast<int64_t>(TimeUtil_UnixTimeToNtTime(statBuffer.st_mtim));
  *attrChangeTime = static_cast<int64_t>(TimeUtil_UnixTimeToNtTime(statBuffer.st_ctim));
  return true;
}

bool File_SetTimes(const char *pathName, int64_t createTime, int64_t accessTime, int64_t writeTime,
                   int64_t attrChangeTime) {
  (void)createTime;
  (void)attrChangeTime;
  struct stat statBuffer;
  if (pathName == nullptr) {
    errno = EFAULT;
    return false;
  }
  if (filesys::Lstat(pathName, &statBuffer) != 0) {
    Log("FILE: %s: error stating file \"%s\": %s\n", "File_SetTimes", pathName,
        filesys::ErrText(errno));
    return false;
  }
  // Utimes sets both times together, so each starts at its present value and is replaced only when
  // the caller gave a positive one. Zero or a negative number therefore means leave unchanged.
  struct timespec access = statBuffer.st_atim;
  struct timespec write = statBuffer.st_mtim;
  if (accessTime > 0) {
    TimeUtil_NtTimeToUnixTime(&access, static_cast<uint64_t>(accessTime));
  }
  if (writeTime > 0) {
    TimeUtil_NtTimeToUnixTime(&write, static_cast<uint64_t>(writeTime));
  }
  // timeval holds microseconds, so the division drops the rest: 1999 ns becomes 1 µs. A time that
  // was meant to stay as it is loses that remainder too.
  struct timeval times[2] = {{access.tv_sec, access.tv_nsec / 1000},
                             {write.tv_sec, write.tv_nsec / 1000}};
  if (filesys::Utimes(pathName, times) != 0) {
    Log("FILE: %s: utimes error on file \"%s\": %s\n", "File_SetTimes", pathName,
        filesys::ErrText(errno));
    return false;
  }
  return true;
}

bool File_SetFilePermissions(const char *pathName, int mode) {
  if (pathName == nullptr) {
    errno = EFAULT;
    return false;
  }
  if (filesys::Chmod(pathName, static_cast<mode_t>(mode)) != 0) {
    Log("FILE: %s: failed to change permissions on file \"%s\": %s\n", "File_SetFilePermissions",
        pathName, filesys::ErrText(errno));
    return false;
  }
  return true;
}

bool File_MakeExecutable(const char *pathName) {
  int mode;
  if (!File_GetFilePermissions(pathName, &mode)) {
    return false;
  }
  // The owner gets read, write and execute; group and others get execute only where they can
  // already read. So 0644 becomes 0755 and 0600 becomes 0700. When no bit would change, Chmod is
  // not called and the result is true.
  int newMode = mode | S_IRUSR | S_IWUSR | S_IXUSR;
  if (mode & S_IRGRP) {
    newMode |= S_IXGRP;
  }
  if (mode & S_IROTH) {
    newMode |= S_IXOTH;
  }
  return newMode == mode || filesys::Chmod(pathName, static_cast<mode_t>(newMode)) == 0;
}

int64_t File_GetModificationTime(const char *pathName) {
  struct stat statBuffer;
  // -1 stands for failure, and File_GetModTimeString turns it into a null string.
  if (pathName == nullptr || filesys::Stat(pathName, &statBuffer) != 0) {
    return -1;
  }
  return statBuffer.st_mtime;
}

char *File_GetModTimeString(const char *pathName) {
  int64_t seconds = File_GetModificationTime(pathName);
  return seconds == -1 ? nullptr : TimeUtil_CtimeString(static_cast<time_t>(seconds));
}

/* Sizes and file systems. */

int64_t File_GetSize(const char *pathName) {
  if (pathName == nullptr) {
    return -1;
  }
  // The size is taken from an opened descriptor, so the caller needs permission to read the file.
  // File_GetSizeByPath asks by name instead.
  FileIODescriptor file;
  FileIO_Init(&file);
  if (FileIO_Open(&file, pathName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) != FILEIO_SUCCESS) {
    return -1;
  }
  int64_t size = FileIO_GetSize(&file);
  FileIO_Close(&file);
  return size;
}

int64_t File_GetSizeByPath(const char *pathName) {
  return pathName == nullptr ? -1 : FileIO_GetSizeByPath(pathName);
}

int64_t File_GetSizeEx(const char *pathName) {
  struct stat statBuffer;
  // Lstat makes a link count as its own length and keeps the recursion from following one out of
  // the tree or round in a circle.
  if (pathName == nullptr || filesys::Lstat(pathName, &statBuffer) != 0) {
    return -1;
  }
  if (!S_ISDIR(statBuffer.st_mode)) {
    return statBuffer.st_size;
  }
  std::vector<std::string> names;
  if (!filesys::ListNames(pathName, &names)) {
    return -1;
  }
  int64_t total = 0;
  // Adds up the entries below, not the directories' own sizes: a file of 100 bytes beside a
  // subdirectory holding one of 50 gives 150. One entry that cannot be measured, even one deleted
  // during the walk, makes the whole result -1. A file with two names in the tree is counted
  // twice.
  for (const std::string &name : names) {
    std::string child = std::string(pathName) + "/" + name;
    int64_t size = File_GetSizeEx(child.c_str());
    if (size == -1) {
      return -1;
    }
    total += size;
  }
  return total;
}

int64_t File_GetCapacity(const char *pathName) {
  struct statfs statBuffer;
  if (pathName == nullptr || FileStatNearestAncestor(pathName, &statBuffer) != 0) {
    Warning("FILE: %s: Couldn't statfs\n", "File_GetCapacity");
    return -1;
  }
  // f_blocks counts the whole file system, used or not; the free space functions below use
  // f_bavail instead.
  return static_cast<int64_t>(FileBlockUnit(statBuffer)) *
         static_cast<int64_t>(statBuffer.f_blocks);
}

uint64_t File_GetFreeSpace(const char *pathName, bool doNotAscend) {
  struct statfs statBuffer;
  int status;
  if (pathName == nullptr) {
    status = -1;
  } else if (doNotAscend) {
    // With doNotAscend a path that does not exist is a failure. Without it the nearest existing
    // ancestor, or the placed name's directory, answers for it.
    status = filesys::Statfs(pathName, &statBuffer);
  } else {
    status = FileStatNearestAncestor(pathName, &statBuffer);
  }
  if (status != 0) {
    Warning("%s: Couldn't statfs %s\n", "File_GetFreeSpace",
            pathName == nullptr ? "(null)" : pathName);
    // Failure is the largest uint64_t, which would pass any "enough space" comparison, so callers
    // must test for it before comparing sizes. File_GetFreeSpacePlaced and File_GetFreeSpaceAt
    // fail the same way.
    return static_cast<uint64_t>(-1);
  }
  // f_bavail is what unprivileged users may still take; blocks reserved for root are left out.
  return FileBlockUnit(statBuffer) * static_cast<uint64_t>(statBuffer.f_bavail);
}

uint64_t File_GetFreeSpacePlaced(const FilePlacedName *name) {
  struct statfs statBuffer;
  // Works from the placed name's directory descriptor, so the name need not exist yet: its
  // directory then answers.
  if (FileStatfsNearestPlaced(*name, &statBuffer) != 0) {
    Warning("%s: Couldn't statfs %s\n", "File_GetFreeSpacePlaced", name->base);
    return static_cast<uint64_t>(-1);
  }
  return FileBlockUnit(statBuffer) * static_cast<uint64_t>(statBuffer.f_bavail);
}

uint64_t File_GetFreeSpaceAt(int fd) {
  struct statfs statBuffer;
  // Asks about the open descriptor with no lookup by name, and leaves fd open for its owner.
  if (fstatfs(fd, &statBuffer) != 0) {
    Warning("%s: Couldn't statfs descriptor %d\n", "File_GetFreeSpaceAt", fd);
    return static_cast<uint64_t>(-1);
  }
  return FileBlockUnit(statBuffer) * static_cast<uint64_t>(statBuffer.f_bavail);
}

bool File_SupportsFileSize(const char *pathName, uint64_t fileSize) {
  // Sizes under 2 GiB (2147483648) are accepted without touching the disk, so true for a small
  // size says nothing about whether the path exists.
  if (fileSize < (1ull << 31)) {
    return true;
  }
  char *fullPath = File_FullPath(pathName);
  if (fullPath == nullptr) {
    Log("FILE: %s: Error acquiring full path\n", "File_SupportsFileSize");
    return false;
  }
  std::string path = fullPath;
  free(fullPath);
  bool supported = false;
  // An existing file is asked about through its own descriptor, opened only to read. If it cannot
  // be opened the answer is false.
  if (File_IsFile(path.c_str())) {
    FileIODescriptor file;
    FileIO_Init(&file);
    if (FileIO_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) == FILEIO_SUCCESS) {
      supported = FileIO_SupportsFileSize(&file, fileSize);
      FileIO_Close(&file);
    }
    return supported;
  }
  // Otherwise a temporary file is made to stand in for the one to come: in the path itself when it
  // is a directory, else in its parent. A directory that cannot be written to therefore answers
  // false whatever its file system supports.
  std::string directory = File_IsDirectory(path.c_str()) ? path : FileDirectoryOf(path);
  std::string tempPath;
  int fd = filesys::MakeTempFile(directory.c_str(), "/.vmBigFileTest", &tempPath);
  if (fd == -1) {
    return false;
  }
  FileIODescriptor file = FileIO_FromFd(fd, O_RDWR);
  supported = FileIO_SupportsFileSize(&file, fileSize);
  FileIO_Close(&file);
  // The probe file is removed by the name MakeTempFile returned, whatever the answer was.
  filesys::Unlink(tempPath.c_str());
  return supported;
}

bool File_SupportsLargeFiles(const char *pathName) {
  // 1 << 32 is 4 GiB, above the 2 GiB shortcut, so this call does reach the file or directory.
  return File_SupportsFileSize(pathName, 1ull << 32);
}

int File_GetMountInfo(const char *pathName, char **fsType, char **remoteIP,
                      char **remoteMountPoint) {
  (void)pathName;
  (void)fsType;
  (void)remoteIP;
  (void)remoteMountPoint;
  // The out parameters are not touched, so a caller must not read or free them after this -1.
  return -1;
}

bool File_ReserveSpaceSupported(const char *pathName) {
  (void)pathName;
  return false;
}

bool File_CanReserveSpace(const char *pathName) {
  (void)pathName;
  return false;
}

namespace {

/* The block device the mount table gives for the canonical path wanted (bind mounts followed),
 * or NULL. Only the table's text is read. */
char *FileBlockDeviceOf(std::string wanted) {
  // Each pass of the outer loop follows one bind mount; the inner loop climbs from the wanted path
  // towards "/" until a mount point matches. With mounts on "/" and "/home", "/home/u/f" is tried,
  // then "/home/u", then "/home", whose entry is used. The path must be absolute, since the climb
  // ends at "/". The result is allocated and the caller frees it.
  constexpr unsigned kMaxBindHops = 10;
  std::vector<char> buffer(16384);
  for (unsigned pass = 0; pass <= kMaxBindHops; pass++) {
    std::string current = wanted;
    for (;;) {
      std::string device, options, directory;
      bool found = false;
      // The table is opened afresh for each step of the climb and each retry, so found, device and
      // the rest start empty every time.
      FILE *table = Posix_Setmntent("/etc/mtab", "r");
      if (table == nullptr) {
        table = Posix_Setmntent("/proc/mounts", "r");
      }
      if (table == nullptr) {
        return nullptr;
      }
      struct mntent entry;
      bool retry = false;
      for (;;) {
        // A null entry means the end of the table, or with ERANGE a buffer that is too small.
        // errno is cleared so that an old value is not taken for the second.
        errno = 0;
        if (Posix_Getmntent_r(table, &entry, buffer.data(), static_cast<int>(buffer.size())) ==
            nullptr) {
          // The buffer grows by 16 KiB and the table is read again from the start. Growth stops at
          // 16 MiB; past that the ERANGE is treated as the end of the table.
          if (errno == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() + 16384);
            retry = true;
          }
          break;
        }
        // The four strings and their terminators. An entry that fills the buffer to its end may
        // have been cut short, so it is read again with more room rather than believed.
        size_t used = strlen(entry.mnt_fsname) + strlen(entry.mnt_dir) + strlen(entry.mnt_type) +
                      strlen(entry.mnt_opts) + 4;
        if (used >= buffer.size() - 1) {
          buffer.resize(buffer.size() + 16384);
          retry = true;
          break;
        }
        /* The last entry for a directory is the one mounted on top. */
        if (current == entry.mnt_dir) {
          found = true;
          device = entry.mnt_fsname;
          options = entry.mnt_opts;
          directory = entry.mnt_dir;
        }
      }
      endmntent(table);
      if (retry) {
        continue;
      }
      if (!found) {
        // At the root there is nothing left to climb to: no entry covers the path.
        if (current == "/" || current.empty()) {
          return nullptr;
        }
        size_t slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
        continue;
      }
      bool bind = false;
      std::string_view optionList = options;
      size_t start = 0;
      // Options are compared as whole words between commas, so one that merely contains "bind"
      // does not match. An empty list gives a single empty word and ends.
      while (start <= optionList.size()) {
        size_t end = optionList.find(',', start);
        if (end == std::string_view::npos) {
          end = optionList.size();
        }
        std::string_view option = optionList.substr(start, end - start);
        if (option == "bind" || option == "rbind") {
          bind = true;
        }
        start = end + 1;
      }
      if (!bind) {
        return FileStrdup(device);
      }
      // For a bind mount the source is a directory, not a device. With "/data/x" bound on "/srv",
      // "/srv/f" leaves "/f" and the next pass looks for "/data/x/f". A mount on "/" keeps the
      // whole path, because cutting one character would lose the slash that separates the two
      // parts.
      std::string rest = wanted.substr(directory == "/" ? 0 : directory.size());
      wanted = device + rest;
      break;
    }
  }
  Warning("FILE: %s: The --[r]bind mount count exceeds %u. Giving up.\n", "FilePosixGetBlockDevice",
          kMaxBindHops);
  return nullptr;
}

}  // namespace

char *FilePosixGetBlockDevice(const char *path) {
  if (path == nullptr) {
    return nullptr;
  }
  // A placer's refusal ends in null and does not fall back to the path as given, which would look
  // up the very name that was refused. When the name is held, the text comes from the descriptor,
  // which is closed before the table is searched.
  int held = -1;
  switch (FileNearestExistingHeld(path, &held)) {
    case 1: {
      std::string text = filesys::HeldText(held);
      close(held);
      return text.empty() ? nullptr : FileBlockDeviceOf(text);
    }
    case -1:
      return nullptr;
    default:
      break;
  }
  std::string existing = FileNearestExisting(path);
  // The table lists mount points by their real paths, so links and relative parts must be resolved
  // first. That needs an existing path, hence the climb before it.
  char *real = filesys::RealPath(existing.c_str());
  if (real == nullptr) {
    return nullptr;
  }
  std::string wanted = real;
  free(real);
  return FileBlockDeviceOf(wanted);
}

char *File_GetZeltLibPath(const char *pathName) {
  // The same answer as FilePosixGetBlockDevice, with the same ownership: the caller frees the
  // text.
  return FilePosixGetBlockDevice(pathName);
}

namespace {

/* A file system's ID from its device (taken over; NULL when the table has none) and the device
 * number of a file on it: the device path alone when it is one, since memory and pseudo file
 * systems share names like "tmpfs" the number is added otherwise. */
char *FileSystemIdOf(char *device, dev_t number) {
  // A device path is handed straight back, so the caller owns the same allocation it passed in.
  // Otherwise "tmpfs" on device 0:45 gives "tmpfs:0:45", and a null device gives "dev:0:45". The
  // old text is freed only after it has been copied into id.
  if (device != nullptr && device[0] == '/') {
    return device;
  }
  std::string id = std::string(device == nullptr ? "dev" : device) + ":" +
                   std::to_string(major(number)) + ":" + std::to_string(minor(number));
  free(device);
  return FileStrdup(id);
}

}  // namespace

char *File_GetUniqueFileSystemID(const char *pathName) {
  if (pathName == nullptr) {
    return nullptr;
  }
  int held = -1;
  switch (FileNearestExistingHeld(pathName, &held)) {
    case 1: {
      // The file system of what the placer held, by its descriptor.
      std::string text = filesys::HeldText(held);
      struct stat statBuffer;
      // The device number must be read before the descriptor is closed; it comes from the held
      // file and not from a second lookup by name.
      int status = fstat(held, &statBuffer);
      close(held);
      if (status != 0) {
        return nullptr;
      }
      return FileSystemIdOf(text.empty() ? nullptr : FileBlockDeviceOf(text), statBuffer.st_dev);
    }
    case -1:
      return nullptr;
    default:
      break;
  }
  char *fullPath = File_FullPath(pathName);
  if (fullPath == nullptr) {
    return nullptr;
  }
  std::string existing = FileNearestExisting(fullPath);
  free(fullPath);
  char *device = FilePosixGetBlockDevice(existing.c_str());
  // A real device path already identifies the file system, so the Stat below, needed just for the
  // device number, is skipped.
  if (device != nullptr && device[0] == '/') {
    return device;
  }
  struct stat statBuffer;
  if (filesys::Stat(existing.c_str(), &statBuffer) != 0) {
    free(device);
    return nullptr;
  }
  return FileSystemIdOf(device, statBuffer.st_dev);
}

namespace {

/* A mount table field with the kernel's octal escapes (space, tab, newline, backslash) undone. */
std::string FileMountFieldText(std::string_view field) {
  std::string text;
  for (size_t i = 0; i < field.size(); i++) {
    // The first digit is limited to 0 to 3 so that the value fits a byte. "\040" gives 0 * 64 + 4
    // * 8 + 0 = 32, a space. A backslash with fewer than three characters after it is copied as it
    // is.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      text += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

/* The source of the mount the kernel numbers mountId in this process's view, or "". */
std::string FileMountSource(const std::string &mountId) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // The space after the number is part of the comparison: without it mount 3 would match the
    // line of mount 36.
    if (line.compare(0, mountId.size() + 1, mountId + " ") != 0) {
      continue;
    }
    // The number of optional fields before the separator varies, so the source cannot be found by
    // counting from the start. In "36 35 8:1 / /mnt rw - ext4 /dev/sda1 rw" the type starts after
    // the dash and the source is the field after it.
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) {
      return "";
    }
    // After the separator: the type, the source, the options.
    size_t type = dash + 3;
    size_t source = line.find(' ', type);
    if (source == std::string::npos) {
      return "";
    }
    source++;
    size_t end = line.find(' ', source);
    return FileMountFieldText(std::string_view(line).substr(
        source, end == std::string::npos ? std::string::npos : end - source));
  }
  return "";
}

}  // namespace

char *File_GetUniqueFileSystemIDOfDescriptor(int fd) {
  struct stat statBuffer;
  if (fd < 0 || fstat(fd, &statBuffer) != 0) {
    return nullptr;
  }
  // The mount the open file lies on, as the kernel numbers it: nothing is looked up by a name
  // that may since name something else.
  std::ifstream fdInfo("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  std::string mountId;
  // Reads the kernel's own record of the descriptor. If there is no such line, mountId stays empty
  // and the result falls back to "dev" with the device number.
  while (std::getline(fdInfo, line)) {
    if (line.rfind("mnt_id:", 0) == 0) {
      size_t digits = line.find_first_of("0123456789");
      mountId = digits == std::string::npos ? "" : line.substr(digits);
      break;
    }
  }
  std::string device = mountId.empty() ? "" : FileMountSource(mountId);
  // The same text File_GetUniqueFileSystemID gives for the file's path: a block device's name,
  // else the source with the device number.
  if (!device.empty() && device[0] == '/') {
    return FileStrdup(device);
  }
  std::string id = (device.empty() ? std::string("dev") : device) + ":" +
                   std::to_string(major(statBuffer.st_dev)) + ":" +
                   std::to_string(minor(statBuffer.st_dev));
  return FileStrdup(id);
}

int File_ListDirectory(const char *pathName, char ***ids) {
  // Returns the number of names, or -1 with errno set for a null path. *ids is left untouched on
  // failure.
  if (pathName == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::vector<std::string> names;
  if (!filesys::ListNames(pathName, &names)) {
    return -1;
  }
  if (ids != nullptr) {
    // One slot more than there are names, zeroed, so the list ends in a null pointer. An empty
    // directory still gives an allocated list. The list and each string are handed to the caller.
    char **list = static_cast<char **>(Util_SafeCalloc(names.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < names.size(); i++) {
      if (FileValidUtf8(names[i])) {
        list[i] = FileStrdup(names[i]);
      } else {
        Warning("%s: file '%s' in directory '%s' cannot be converted to UTF8\n",
                "File_ListDirectory", FileEscapeName(names[i]).c_str(), pathName);
        // The escaped text is for showing and no longer names the file on disk. The entry is kept
        // so that the count and the list agree.
        list[i] = FileStrdup(FileEscapeName(names[i]));
      }
    }
    *ids = list;
  }
  return static_cast<int>(names.size());
}

/* Deletion, directories and renaming. */

int FileDeletion(const char *pathName, bool handleLink) {
  // Returns 0 or an errno value, and errno is set to match. With handleLink, and no placer, a
  // link's target goes first and the link after it, so when the target cannot be removed the link
  // is still there for another try.
  if (pathName == nullptr) {
    errno = EFAULT;
    return EFAULT;
  }
  // Under a placer the name alone goes, in the directory that holds it: a link's target is never
  // reached through the link.
  if (handleLink && !FileIOPlacing()) {
    struct stat statBuffer;
    if (filesys::Lstat(pathName, &statBuffer) != 0) {
      return errno;
    }
    if (S_ISLNK(statBuffer.st_mode)) {
      char *target = filesys::ReadLink(pathName);
      if (target == nullptr) {
        return errno;
      }
      std::string targetPath = target;
      free(target);
      // The length read must equal the length Lstat saw. A difference means the link changed
      // between the two calls, and its target is then not acted upon.
      if (static_cast<off_t>(targetPath.size()) != statBuffer.st_size || targetPath.empty()) {
        errno = EINVAL;
        return EINVAL;
      }
      std::string linkDirectory = FileDirectoryOf(pathName);
      // A relative target is meant from the link's own directory, not the current one: the link
      // "/d/l" holding "t" leads to "/d/t".
      if (targetPath[0] != '/') {
        targetPath = linkDirectory + "/" + targetPath;
      }
      // Both the directory holding the link and the one holding its target must pass. If either
      // does not, the target is left alone and the link itself is still removed below.
      if (FileDirectoryForbidsFollowing(linkDirectory) ||
          FileDirectoryForbidsFollowing(FileDirectoryOf(targetPath))) {
        // A target already gone (ENOENT) is no failure; the dangling link is then removed as
        // usual.
        Log("FILE: %s: not following the link '%s' to '%s'\n", "FileDeletion", pathName,
            targetPath.c_str());
      } else if (filesys::Unlink(targetPath.c_str()) != 0 && errno != ENOENT) {
        return errno;
      }
    }
  }
  if (filesys::Unlink(pathName) != 0) {
    return errno;
  }
  // Success leaves errno at 0, so that a value left by the tolerated ENOENT is not read as an
  // error.
  errno = 0;
  return 0;
}

int File_Unlink(const char *pathName) {
  return FileDeletion(pathName, true) == 0 ? 0 : -1;
}

int File_UnlinkNoFollow(const char *pathName) {
  return FileDeletion(pathName, false) == 0 ? 0 : -1;
}

int File_UnlinkIfExists(const char *pathName) {
  int error = FileDeletion(pathName, true);
  // Absence counts as done, and errno is cleared along with it. Other errors keep theirs and give
  // -1.
  if (error == ENOENT) {
    errno = 0;
    return 0;
  }
  return error == 0 ? 0 : -1;
}

// Returns an errno value and not -1; File_EnsureDirectory relies on this to tell EEXIST from a
// real failure.
int File_MakeDirectory(const char *pathName, int mode) {
  if (pathName == nullptr) {
    errno = EFAULT;
    return EFAULT;
  }
  return filesys::Mkdir(pathName, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

bool File_CreateDirectory(const char *pathName) {
  return File_MakeDirectory(pathName, 0777) == 0;
}

bool File_EnsureDirectory(const char *pathName) {
  int error = File_MakeDirectory(pathName, 0777);
  return error == 0 || error == EEXIST;
}

bool File_CreateDirectoryHierarchy(const char *pathName, char **topmostCreated) {
  if (topmostCreated != nullptr) {
    *topmostCreated = nullptr;
  }
  if (pathName == nullptr || pathName[0] == '\0') {
    return true;
  }
  std::string_view path = pathName;
  // The search starts after the first character, so a leading "/" does not yield an empty prefix.
  // For "/a/b/c" with "/a" present, the prefixes tried are "/a", "/a/b" and "/a/b/c"; the last two
  // are made and *topmostCreated is "/a/b". A null or empty path is a success with nothing made.
  size_t position = 1;
  for (;;) {
    size_t slash = path.find('/', position);
    std::string prefix(path.substr(0, slash));
    if (!prefix.empty() && !File_IsDirectory(prefix.c_str())) {
      // A failure part way leaves the directories made so far. *topmostCreated is already set by
      // then, so the caller can find where to start removing them, and it must free the text
      // either way.
      if (File_MakeDirectory(prefix.c_str(), 0777) != 0) {
        return false;
      }
      if (topmostCreated != nullptr && *topmostCreated == nullptr) {
        *topmostCreated = FileStrdup(prefix);
      }
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    position = slash + 1;
  }
}

bool File_DeleteEmptyDirectory(const char *pathName) {
  return pathName != nullptr && filesys::Rmdir(pathName) == 0;
}

bool File_DeleteDirectoryTree(const char *pathName) {
  if (pathName == nullptr) {
    errno = EFAULT;
    return false;
  }
  if (filesys::Access(pathName, F_OK) != 0) {
    struct stat statBuffer;
    // A tree that is not there counts as deleted, also when a parent in the path turns out to be
    // no directory.
    if (errno == ENOENT || errno == ENOTDIR) {
      return true;
    }
    // Where the access test is not supported, Lstat decides about absence. Other access errors are
    // not reported here; the deletion is tried and gives its own.
    if (errno == ENOSYS && filesys::Lstat(pathName, &statBuffer) != 0 && errno == ENOENT) {
      return true;
    }
  }
  // The contents go first, since a directory must be empty before Rmdir. A link given as pathName
  // is refused by O_NOFOLLOW, so its target's contents stay.
  if (!FileDeleteTreeAt(AT_FDCWD, pathName)) {
    return false;
  }
  return filesys::Rmdir(pathName) == 0;
}

int File_Rename(const char *oldName, const char *newName) {
  return FileRename(oldName, newName) == 0 ? 0 : -1;
}

// Returns an errno value, where File_Rename gives 0 or -1 for the same work. Null names give
// EFAULT.
int FileRename(const char *oldName, const char *newName) {
  if (oldName == nullptr || newName == nullptr) {
    errno = EFAULT;
    return EFAULT;
  }
  return filesys::Rename(oldName, newName) == 0 ? 0 : errno;
}

bool File_LinksRefused(int error) {
  // The errors taken to mean that the file system has no hard links, as opposed to this one link
  // having failed. File_RenameNoReplaceAt goes on to its last method only for these.
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}

int File_RenameNoReplaceAt(int fromDirFd, const char *from, int toDirFd, const char *to) {
  // Three methods in order of preference, and the result is 0 or an errno value. The kernel's
  // no-replace rename comes first: it tests for the target and moves in a single step. Only errors
  // that say it is unsupported lead on; EEXIST and the like are returned at once.
  if (renameat2(fromDirFd, from, toDirFd, to, RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return errno;
  }
  // linkat fails with EEXIST when the target exists, so it too cannot replace a file. For a moment
  // both names show the same file, and then the old one is removed.
  if (linkat(fromDirFd, from, toDirFd, to, 0) == 0) {
    unlinkat(fromDirFd, from, 0);
    return 0;
  }
  if (!File_LinksRefused(errno)) {
    return errno;
  }
  struct stat info;
  // The last method asks and renames in two separate calls, unlike the two above. A target that is
  // a dangling link counts as existing, because the name itself is looked at.
  if (fstatat(toDirFd, to, &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return EEXIST;
  }
  if (errno != ENOENT) {
    return errno;
  }
  return renameat(fromDirFd, from, toDirFd, to) == 0 ? 0 : errno;
}

bool File_Replace(const char *oldFile, const char *newFile) {
  if (oldFile == nullptr || newFile == nullptr) {
    errno = EFAULT;
    return false;
  }
  struct stat statBuffer;
  // The mode is set before the rename, so the new content does not appear under the old name with
  // other permissions. If oldFile cannot be examined, as when it does not exist yet, newFile keeps
  // its own mode.
  if (filesys::Stat(oldFile, &statBuffer) == 0) {
    // The old file's access bits, never a set-ID one.
    if (filesys::Chmod(newFile, statBuffer.st_mode & 0777) != 0) {
      // Formatting and appending the message may change errno, so it is saved first and put back
      // for the caller.
      int error = errno;
      Msg_Append(
          "@&!*@*@(msg.filePosix.replaceChmodFailed)Failed to duplicate file permissions from "
          "\"%s\" to \"%s\": %s\n",
          oldFile, newFile, filesys::ErrText(error));
      errno = error;
      return false;
    }
  }
  if (filesys::Rename(newFile, oldFile) != 0) {
    int error = errno;
    Msg_Append("@&!*@*@(msg.filePosix.replaceRenameFailed)Failed to rename \"%s\" to \"%s\": %s\n",
               newFile, oldFile, filesys::ErrText(error));
    errno = error;
    return false;
  }
  errno = 0;
  return true;
}

int File_UnlinkPlaced(const FilePlacedName *name) {
  return filesys::UnlinkAt(*name);
}

namespace {

/* True when the placed name shows the very file open at fd, the name itself looked at. */
bool ShowsHeld(const FilePlacedName &name, int fd) {
  // Device and inode together identify a file. The comparison holds because fd keeps the file
  // alive: its inode number cannot be given to another file while it is open. A failed lookup
  // answers false.
  struct stat held;
  struct stat seen;
  return fstat(fd, &held) == 0 && fstatat(name.dirFd, name.base, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == seen.st_dev && held.st_ino == seen.st_ino;
}

/* The source of a move, held at its place, a link as the link itself; a regular file is then
 * opened there to read (no FIFO or device is ever opened), kept only when it is the file held. */
int OpenMoveSource(const FilePlacedName &from) {
  // O_PATH holds the file without opening its content, so links, FIFOs and devices can be held
  // without side effects. Whatever is not a regular file is returned like this, which is enough
  // for a rename. The caller closes the result.
  int held = openat(from.dirFd, from.base, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat info;
  if (held < 0 || fstat(held, &info) != 0 || !S_ISREG(info.st_mode)) {
    return held;
  }
  // The name is looked up a second time here and may show something else by now. O_NONBLOCK keeps
  // a FIFO put in its place from blocking the open, and the comparison that follows drops a
  // descriptor for a different file.
  int readable =
      openat(from.dirFd, from.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat opened;
  if (readable < 0 || fstat(readable, &opened) != 0 || opened.st_dev != info.st_dev ||
      opened.st_ino != info.st_ino) {
    if (readable >= 0) {
      close(readable);
    }
    return held;
  }
  close(held);
  return readable;
}

}  // namespace

int File_PlaceAsGiven(const char *path, FilePlacedName *placed) {
  *placed = FilePlacedName{-1, nullptr};
  std::string text = path != nullptr ? path : "";
  // Trailing slashes are dropped, but a lone "/" stays. "/a/b//" gives directory "/a" and base
  // "b"; "name" gives "." and "name"; "/" leaves an empty base and is refused with EINVAL, as are
  // "." and "..".
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  size_t slash = text.find_last_of('/');
  std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
  if (base.empty() || base == "." || base == ".." || base == "/") {
    return EINVAL;
  }
  std::string directory = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : text.substr(0, slash);
  // On success the caller owns both the directory descriptor and the base text. On failure *placed
  // keeps -1 and null, so there is nothing to release.
  int dirFd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    return errno;
  }
  *placed = FilePlacedName{dirFd, Util_SafeStrdup(base.c_str())};
  return 0;
}

bool File_MoveHeldPlaced(int srcFd, const FilePlacedName *from, const FilePlacedName *to,
                         bool *asRename, int *copied) {
  if (asRename != nullptr) {
    *asRename = false;
  }
  if (copied != nullptr) {
    *copied = -1;
  }
  // The file moved is the one held: a name that shows another file since is refused.
  if (!ShowsHeld(*from, srcFd)) {
    // ESTALE marks the case where the name no longer shows the file held, both here and after the
    // rename, so callers can tell it from an ordinary failure.
    errno = ESTALE;
    return false;
  }
  if (filesys::RenameAt(*from, *to) == 0) {
    if (asRename != nullptr) {
      *asRename = true;
    }
    // A file swapped in between the look and the rename went instead: it keeps its owner and
    // mode, and the move answers that its own file is not where it was asked to go.
    if (!ShowsHeld(*to, srcFd)) {
      errno = ESTALE;
      return false;
    }
    errno = 0;
    return true;
  }
  // Only a move across file systems goes on to copying; any other rename error ends the move, with
  // errno as RenameAt left it.
  if (errno != EXDEV) {
    return false;
  }
  // Across file systems the held file's content goes into a file made beside the target; the
  // source's name is removed only while it still shows the file copied.
  FileIOBeforeNamedStep("copy", nullptr, *from);
  if (!FileCopyHeld(srcFd, *to, true, copied)) {
    return false;
  }
  // If the source name shows another file by now, that file is left in place and the move still
  // succeeds, since the held content has reached its target.
  if (ShowsHeld(*from, srcFd)) {
    filesys::UnlinkAt(*from);
  }
  errno = 0;
  return true;
}

bool File_MovePlaced(const FilePlacedName *from, const FilePlacedName *to, bool *asRename) {
  int srcFd = OpenMoveSource(*from);
  if (srcFd < 0) {
    if (asRename != nullptr) {
      *asRename = false;
    }
    return false;
  }
  bool ok = File_MoveHeldPlaced(srcFd, from, to, asRename, nullptr);
  // Closing the source may change errno, which carries the reason for a failed move, so it is
  // saved around the close.
  int error = errno;
  close(srcFd);
  errno = error;
  return ok;
}

bool File_Move(const char *oldFile, const char *newFile, bool *asRename) {
  // Under a placer both names are placed as the names themselves, and moved as placed values.
  filesys::Placed source;
  filesys::Placed target;
  // The second name is placed only if the first was accepted, and a refusal of either ends the
  // move before anything is changed.
  int refused = filesys::Place(oldFile, true, false, &source);
  if (refused == 0) {
    refused = filesys::Place(newFile, true, false, &target);
  }
  if (refused != 0) {
    if (asRename != nullptr) {
      *asRename = false;
    }
    errno = refused;
    return false;
  }
  if (source.Held() && target.Held()) {
    return File_MovePlaced(&source.name, &target.name, asRename);
  }
  // Without placed names any rename failure leads to a copy, not just a move across file systems.
  // If the copy works and the removal of the old name fails, the result is false and both files
  // are there.
  bool renamed = FileRename(oldFile, newFile) == 0;
  bool ok = renamed;
  if (!renamed) {
    ok = File_Copy(oldFile, newFile, true) && File_Unlink(oldFile) == 0;
  }
  if (asRename != nullptr) {
    *asRename = renamed;
  }
  if (ok) {
    errno = 0;
  }
  return ok;
}

void FileRotateByRename(const char *fileName, int n, bool renumber, char **newFileName) {
  if (newFileName != nullptr) {
    *newFileName = nullptr;
  }
  if (fileName == nullptr) {
    return;
  }
  std::string path = fileName;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory and not to an extension: "/v1.2/log" has
  // none, so the number is added at the end.
  if (dot != std::string::npos && slash != std::string::npos && dot < slash) {
    dot = std::string::npos;
  }
  std::string base = dot == std::string::npos ? path : path.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : path.substr(dot);

  if (!renumber) {
    // Works from the oldest number down, so each name is free before the next file takes it; going
    // upwards would overwrite files. With n = 3 and "a.log", "a-2.log" is removed, "a-1.log"
    // becomes "a-2.log", "a-0.log" becomes "a-1.log", and then "a.log" becomes "a-0.log". Gaps in
    // the series (ENOENT) are passed over silently.
    for (int k = n - 1; k >= 0; k--) {
      std::string from = base + "-" + std::to_string(k) + extension;
      if (k == n - 1) {
        if (filesys::Unlink(from.c_str()) != 0 && errno != ENOENT) {
          Log("FILE: %s: failed to remove %s: %s\n", "FileRotateByRename", from.c_str(),
              filesys::ErrText(errno));
        }
      } else {
        std::string to = base + "-" + std::to_string(k + 1) + extension;
        if (filesys::Rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
          Log("FILE: %s: failed to rename %s -> %s: %s\n", "FileRotateByRename", from.c_str(),
              to.c_str(), filesys::ErrText(errno));
        }
      }
    }
    std::string to = base + "-0" + extension;
    if (filesys::Rename(path.c_str(), to.c_str()) != 0) {
      // No file to rotate is not logged; *newFileName stays null, which is how the caller learns
      // that nothing was renamed.
      if (errno != ENOENT) {
        Log("FILE: %s: failed to rename %s -> %s: %s\n", "FileRotateByRename", path.c_str(),
            to.c_str(), filesys::ErrText(errno));
      }
      return;
    }
    if (newFileName != nullptr) {
      *newFileName = FileStrdup(to);
    }
    return;
  }

  // The other scheme leaves rotated files under their names and gives the current one the next
  // higher number, so the highest is the newest. The numbers in use are found by listing the
  // directory.
  static const char kFunction[] = "FileRotateByRenumber";
  char *fullPath = File_FullPath(fileName);
  if (fullPath == nullptr) {
    Log("FILE: %s: failed to get full path for '%s'.\n", kFunction, fileName);
    return;
  }
  char *directory = nullptr;
  char *name = nullptr;
  File_GetPathName(fullPath, &directory, &name);
  std::string fullName = fullPath;
  free(fullPath);
  std::string directoryText = directory;
  std::string nameText = name;
  free(directory);
  free(name);
  if (directoryText.empty() || nameText.empty()) {
    Log("FILE: %s: failed to get base dir for path '%s'.\n", kFunction, fileName);
    return;
  }
  size_t nameDot = nameText.rfind('.');
  std::string nameBase = nameDot == std::string::npos ? nameText : nameText.substr(0, nameDot);
  std::string nameExtension = nameDot == std::string::npos ? "" : nameText.substr(nameDot);
  std::vector<std::string> entries;
  if (!filesys::ListNames(directoryText.c_str(), &entries)) {
    Log("FILE: %s: failed to read the directory '%s'.\n", kFunction, directoryText.c_str());
    return;
  }
  std::vector<unsigned> numbers;
  std::string lead = nameBase + "-";
  for (const std::string &entry : entries) {
    // Only names of the form base, "-", digits, extension count. The strict length test leaves at
    // least one character for the number and keeps the lead and the extension from overlapping.
    // For "vm.log", the entry "vm-12.log" has 9 characters against 3 + 4, which leaves "12".
    if (entry.size() <= lead.size() + nameExtension.size() ||
        entry.compare(0, lead.size(), lead) != 0 ||
        entry.compare(entry.size() - nameExtension.size(), nameExtension.size(), nameExtension) !=
            0) {
      continue;
    }
    std::string digits =
        entry.substr(lead.size(), entry.size() - lead.size() - nameExtension.size());
    // Nine digits at most, so the value and the one after it fit an unsigned: 999999999 + 1 is far
    // below 4294967295, and stoul cannot fail on the text.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    numbers.push_back(static_cast<unsigned>(std::stoul(digits)));
  }
  // Sorted as numbers, so that 10 comes after 9. The last one gives the next number, and the
  // deletion below takes the oldest from the front. The first rotation gets 1.
  std::sort(numbers.begin(), numbers.end());
  unsigned next = numbers.empty() ? 1 : numbers.back() + 1;
  std::string to = directoryText + "/" + nameBase + "-" + std::to_string(next) + nameExtension;
  if (filesys::Rename(fullName.c_str(), to.c_str()) != 0) {
    if (errno != ENOENT) {
      Log("FILE: %s: failed to rename %s -> %s failed: %s\n", kFunction, fullName.c_str(),
          to.c_str(), filesys::ErrText(errno));
    }
  } else if (newFileName != nullptr) {
    *newFileName = FileStrdup(to);
  }
  // numbers does not hold the file just renamed, hence the + 1. With 4, 5 and 6 present and n = 3,
  // the new file is 7, toDelete is 3 - 3 + 1 = 1, and 4 goes, leaving 5, 6 and 7. With n of 0 or
  // less no old file is deleted.
  if (n > 0 && numbers.size() >= static_cast<size_t>(n)) {
    size_t toDelete = numbers.size() - static_cast<size_t>(n) + 1;
    for (size_t i = 0; i < toDelete; i++) {
      std::string old =
          directoryText + "/" + nameBase + "-" + std::to_string(numbers[i]) + nameExtension;
      if (filesys::Unlink(old.c_str()) != 0) {
        Log("FILE: %s: failed to remove %s: %s\n", kFunction, old.c_str(), filesys::ErrText(errno));
      }
    }
  }
}
