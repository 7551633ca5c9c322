/*
 * String lists, the naming rules of a VM's files, and the permission rule by which every file
 * made for a VM follows the sharing of its configuration file.
 */
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto.h"
#include "file.h"
#include "log.h"
#include "panic.h"
#include "posix.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

// Keeps string lists, builds and splits file names, and derives file permissions from a share
// class. SnapshotGetShareClass reduces a file's bits to a class, SnapshotFileMode turns the class
// into a mode by file suffix, and the create functions use that mode and pass it to
// SnapshotApplyMode afterwards. Lists own their nodes and strings, which are heap copies released
// by SnapshotFreeStringList.
constexpr int kGroupOtherReadWrite = 0066;
constexpr int kGroupReadWrite = 0060;

// The size test must come first, or the start of the comparison would lie before the text.
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         strncasecmp(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

/* Index of the last "." of the last path component, or npos. */
size_t LastComponentDot(std::string_view path) {
  // A dot before the last slash belongs to a directory: "/vm.d/disk" gives npos, "/vm.d/disk.dorx"
  // gives 10.
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::string_view::npos;
  }
  return dot;
}

}  // namespace

/*
 * String lists.
 */

void SnapshotFileListPush(SnapshotFileList **list, const char *string) {
  // Prepends, so pushing "a" and then "b" leaves "b", "a". The string is copied and the caller
  // keeps its own.
  auto *node = static_cast<SnapshotFileList *>(Util_SafeMalloc(sizeof(SnapshotFileList)));
  node->string = Util_SafeStrdup(string);
  node->next = *list;
  *list = node;
}

// Appends copies in the source's order. The two lists must be distinct: a non-empty list appended
// to itself would keep reaching its own new nodes and never end.
void SnapshotFileListAppendAll(const SnapshotFileList *source, SnapshotFileList **target) {
  // Points at the link to fill rather than at a node, so an empty target needs no special case.
  SnapshotFileList **tail = target;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
  }
  for (const SnapshotFileList *node = source; node != nullptr; node = node->next) {
    auto *copy = static_cast<SnapshotFileList *>(Util_SafeMalloc(sizeof(SnapshotFileList)));
    copy->string = Util_SafeStrdup(node->string);
    copy->next = nullptr;
    *tail = copy;
    tail = &copy->next;
  }
}

// Unlinks and frees the first exact match only; later duplicates stay. Following the links rather
// than the nodes lets the head be removed through *list.
bool SnapshotFileListRemove(SnapshotFileList **list, const char *string) {
  for (SnapshotFileList **link = list; *link != nullptr; link = &(*link)->next) {
    SnapshotFileList *node = *link;
    if (strcmp(node->string, string) == 0) {
      *link = node->next;
      free(node->string);
      free(node);
      return true;
    }
  }
  return false;
}

bool SnapshotFileListContains(const SnapshotFileList *list, const char *string) {
  for (const SnapshotFileList *node = list; node != nullptr; node = node->next) {
    if (strcmp(node->string, string) == 0) {
      return true;
    }
  }
  return false;
}

void SnapshotFreeStringList(SnapshotFileList *list) {
  while (list != nullptr) {
    // Read before the node is freed, since the node cannot be touched afterwards.
    SnapshotFileList *next = list->next;
    free(list->string);
    free(list);
    list = next;
  }
}

void Snapshot_FreeStringList(SnapshotFileList *list) {
  SnapshotFreeStringList(list);
}

bool SnapshotSearchListContains(const char *listText, const char *item) {
  if (listText == nullptr || item == nullptr) {
    return false;
  }
  // Elements are compared whole, with case and spaces counting: in "ab;c" the item "ab" is found
  // and "a" is not. An empty item matches an empty element, as in "a;;b".
  std::string_view list = listText;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(';', start);
    std::string_view element =
        list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (element == item) {
      return true;
    }
    if (end == std::string_view::npos) {
      return false;
    }
    // After a trailing ";" this equals the length, which substr accepts; the last element is then
    // empty.
    start = end + 1;
  }
}

/*
 * Names.
 */

void SnapshotStripConfigExtension(char *name) {
  if (name == nullptr) {
    return;
  }
  char *dot = strrchr(name, '.');
  if (dot == nullptr) {
    return;
  }
  // Compares everything after the last dot, so a dot in a directory name such as "/vm.zox/disk"
  // does not match. Case counts here, unlike in SnapshotFileMode.
  for (const char *extension : {".zox", ".cfg", ".dorx", ".zoxa"}) {
    if (strcmp(dot, extension) == 0) {
      *dot = '\0';
      return;
    }
  }
}

// Cuts the name in place and returns the extension without its dot as a heap copy for the caller
// to free: "disk.dorx" becomes "disk" and gives "dorx". Without an extension the name is unchanged
// and the result is "plax".
char *SnapshotSplitExtension(char *name) {
  size_t dot = LastComponentDot(name);
  if (dot == std::string_view::npos) {
    return Util_SafeStrdup("plax");
  }
  char *extension = Util_SafeStrdup(name + dot + 1);
  name[dot] = '\0';
  return extension;
}

bool SnapshotFindFileInSearchPath(const SnapshotConfigInfo *info, const char *name,
                                  char **fullPath) {
  *fullPath = nullptr;
  // The output is already null here, so a caller can free it on every path, as
  // SnapshotFindInSearchPath does.
  if (name == nullptr || name[0] == '\0') {
    return false;
  }
  return File_FindFileInSearchPath(name, info->searchPath.c_str(), info->vmDirectory.c_str(),
                                   fullPath);
}

// An empty result means not found.
std::string SnapshotFindInSearchPath(const SnapshotConfigInfo *info, const std::string &name) {
  char *found = nullptr;
  std::string path;
  if (SnapshotFindFileInSearchPath(info, name.c_str(), &found)) {
    path = found;
  }
  free(found);
  return path;
}

char *SnapshotMemoryFileName(const char *path) {
  // The 2 counts the extensions listed after it and must grow with that list.
  return File_ReplaceExtension(path, ".kelv", 2, ".tavo", ".lumo");
}

// With "/vm" as the VM directory and "a" as the name, directory "." or empty gives "/vm/a", "snap"
// gives "/vm/snap/a", and an absolute "/x" gives "/x/a". Null is returned for a null name or when
// File_FullPath fails.
char *Snapshot_MakeFullPath(const char *directory, const char *vmDirectory, const char *name) {
  if (name == nullptr) {
    return nullptr;
  }
  std::string path;
  if (directory == nullptr || directory[0] == '\0' || strcmp(directory, ".") == 0) {
    path = std::string(vmDirectory == nullptr ? "" : vmDirectory) + "/" + name;
  } else if (directory[0] == '/') {
    path = std::string(directory) + "/" + name;
  } else {
    path = std::string(vmDirectory == nullptr ? "" : vmDirectory) + "/" + directory + "/" + name;
  }
  char *full = File_FullPath(path.c_str());
  if (full == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: File_FullPath failed on %s\n", "Snapshot_MakeFullPath", path.c_str());
  }
  return full;
}

/*
 * Permissions.
 */

int SnapshotGetShareClass(const char *path) {
  struct stat status;
  if (path == nullptr || Posix_Stat(path, &status) != 0) {
    return SNAPSHOT_SHARE_OTHER;
  }
  // Owner and execute bits are ignored: 0666 is ALL, 0664 is GROUP although others may read, 0600
  // is PRIVATE and 0644 is OTHER.
  int bits = static_cast<int>(status.st_mode) & kGroupOtherReadWrite;
  // Tested before the group case, because 0066 contains the group bits too.
  if (bits == kGroupOtherReadWrite) {
    return SNAPSHOT_SHARE_ALL;
  }
  if ((bits & kGroupReadWrite) == kGroupReadWrite) {
    return SNAPSHOT_SHARE_GROUP;
  }
  if (bits == 0) {
    return SNAPSHOT_SHARE_PRIVATE;
  }
  return SNAPSHOT_SHARE_OTHER;
}

// The suffixes are tested without their dot and regardless of case. Database names differ from
// other files only in class OTHER, where they get 0644 instead of 0600.
int SnapshotFileMode(int shareClass, const char *path) {
  std::string_view name = path == nullptr ? "" : path;
  bool isConfig = EndsWithIgnoringCase(name, "zox");
  bool isDatabase = !isConfig && EndsWithIgnoringCase(name, "quen");
  switch (shareClass) {
    case SNAPSHOT_SHARE_OTHER:
      return isConfig ? 0755 : isDatabase ? 0644 : 0600;
    case SNAPSHOT_SHARE_PRIVATE:
      return isConfig ? 0711 : 0600;
    case SNAPSHOT_SHARE_GROUP:
      return isConfig ? 0771 : 0660;
    case SNAPSHOT_SHARE_ALL:
      return isConfig ? 0777 : 0666;
    default:
      // SNAPSHOT_SHARE_REFERENCE ends here too, so it has to be resolved through
      // SnapshotFileModeOrReference.
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
  }
}

int SnapshotFileModeOrReference(int shareClass, const char *path, const char *referencePath) {
  if (shareClass != SNAPSHOT_SHARE_REFERENCE) {
    return SnapshotFileMode(shareClass, path);
  }
  struct stat status;
  if (referencePath == nullptr || Posix_Stat(referencePath, &status) != 0) {
    return 0600;
  }
  // Execute bits are dropped: a reference of 0755 gives 0644.
  return static_cast<int>(status.st_mode) & 0666;
}

// The umask may cut the mode given at creation, such as 0660 to 0640 under 022; the chmod restores
// it for classes that share. PRIVATE and OTHER keep what creation gave them.
void SnapshotApplyMode(const char *path, int shareClass, int mode) {
  if (shareClass == SNAPSHOT_SHARE_REFERENCE || shareClass == SNAPSHOT_SHARE_GROUP ||
      shareClass == SNAPSHOT_SHARE_ALL) {
    Posix_Chmod(path, static_cast<mode_t>(mode));
  }
}

FileIOResult SnapshotCreateFile(FileIODescriptor *file, FileIOOpenAction action, uint32_t access,
                                const char *path, int shareClass, const char *referencePath) {
  int mode = SnapshotFileModeOrReference(shareClass, path, referencePath);
  FileIOResult result = FileIO_Create(file, path, access, action, mode);
  if (result == FILEIO_SUCCESS) {
    SnapshotApplyMode(path, shareClass, mode);
  }
  return result;
}

EncFileResult SnapshotCreateEncFile(SnapshotConfigInfo *info, bool plain, const char *path,
                                    FileIOOpenAction action, EncFile **handle) {
  int mode = SnapshotFileMode(info->shareClass, path);
  // Without a data key, or when plain is asked for, the file is created with a null key.
  CryptoKey *key = plain || info->dataKeys.empty() ? nullptr : info->dataKeys.front();
  EncFileResult result = EncFile_Create(handle, path, FILEIO_OPEN_ACCESS_RW, action, mode, key);
  if (result == ENCFILE_SUCCESS) {
    SnapshotApplyMode(path, info->shareClass, mode);
  }
  return result;
}

SnapshotError SnapshotCopyShareMode(const char *referencePath, const char *targetPath) {
  if (referencePath == nullptr || targetPath == nullptr) {
    return {SNAPSHOT_ERROR_INVAL, 0};
  }
  // Unlike SnapshotApplyMode, this changes the mode for every class. An unreadable reference
  // counts as OTHER, so the target is still changed.
  int mode = SnapshotFileMode(SnapshotGetShareClass(referencePath), targetPath);
  if (Posix_Chmod(targetPath, static_cast<mode_t>(mode)) != 0) {
    return SnapshotErrorFromErrno(errno);
  }
  return {SNAPSHOT_ERROR_SUCCESS, 0};
}

// "/vm/a" gives "/vm", "/a" gives "/" and a bare "a" gives ".".
std::string SnapshotDirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path ending in a slash gives an empty string.
std::string SnapshotBaseOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
