/*
 * Path names: splitting, joining, absolute forms, extensions, prefixes and search lists.
 */
#include "file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fileInt.h"
#include "log.h"
#include "msg.h"
#include "util.h"

namespace {

// Keeps the first slash of each run and drops the rest, so "/a//b/" becomes "/a/b/". A single
// trailing slash survives.
std::string FileCollapseSlashes(std::string_view path) {
  std::string result;
  result.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !result.empty() && result.back() == '/') {
      continue;
    }
    result += c;
  }
  return result;
}

// The sizes are compared first because a string_view need not end in a NUL; strncasecmp then reads
// no further than that shared length.
bool FileEqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// The cut falls just after the last slash, so directory and base joined give the input back:
// "/a/b.txt" yields "/a/" and "b.txt", and "b.txt" yields "" and "b.txt". A null path counts as
// empty, and a null output pointer is skipped. The caller frees each string it asked for.
void File_SplitName(const char *pathName, char **volume, char **directory, char **base) {
  pathName = pathName == nullptr ? "" : pathName;
  std::string_view path = pathName;
  size_t slash = path.rfind('/');
  size_t baseStart = slash == std::string_view::npos ? 0 : slash + 1;
  if (volume != nullptr) {
    *volume = Util_SafeStrdup("");
  }
  if (directory != nullptr) {
    *directory = FileStrdup(std::string(path.substr(0, baseStart)));
  }
  if (base != nullptr) {
    *base = FileStrdup(std::string(path.substr(baseStart)));
  }
}

// Differs from File_SplitName in that the directory loses its trailing slashes: "/a//b" gives "/a"
// and "b". A file in the root, "/b", gives an empty directory, the same as a bare "b".
void File_GetPathName(const char *fullPath, char **pathName, char **base) {
  fullPath = fullPath == nullptr ? "" : fullPath;
  std::string_view path = fullPath;
  size_t slash = path.rfind('/');
  size_t baseStart = slash == std::string_view::npos ? 0 : slash + 1;
  if (pathName != nullptr) {
    std::string_view directory = path.substr(0, baseStart);
    while (!directory.empty() && directory.back() == '/') {
      directory.remove_suffix(1);
    }
    *pathName = FileStrdup(std::string(directory));
  }
  if (base != nullptr) {
    *base = FileStrdup(std::string(path.substr(baseStart)));
  }
}

// Removes the whole run of slashes at the end, so "/a//" becomes "/a" and the root "/" becomes an
// empty string.
char *File_StripSlashes(const char *path) {
  if (path == nullptr) {
    return nullptr;
  }
  std::string_view view = path;
  if (!view.empty() && view.back() == '/') {
    while (!view.empty() && view.back() == '/') {
      view.remove_suffix(1);
    }
  }
  return FileStrdup(std::string(view));
}

// Slashes are trimmed only where the two parts meet, and exactly one is put back: "/a/" and "/b"
// give "/a/b". An empty or all-slash directory gives "/b", so the result is then absolute.
char *File_PathJoin(const char *dirName, const char *baseName) {
  if (dirName == nullptr || baseName == nullptr) {
    return nullptr;
  }
  std::string_view directory = dirName;
  std::string_view name = baseName;
  while (!directory.empty() && directory.back() == '/') {
    directory.remove_suffix(1);
  }
  while (!name.empty() && name.front() == '/') {
    name.remove_prefix(1);
  }
  std::string joined(directory);
  joined += '/';
  joined += name;
  return FileStrdup(joined);
}

bool File_IsFullPath(const char *pathName) {
  return pathName != nullptr && pathName[0] == '/';
}

// A drive letter only causes a warning; the answer is the process's working directory either way.
char *File_Cwd(const char *drive) {
  if (drive != nullptr && drive[0] != '\0') {
    Warning("FILE: %s: Drive letter %s on Linux?\n", "File_Cwd", drive);
  }
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    // The message and the log call can change errno, so the getcwd error is kept here and put back
    // for the caller.
    int error = errno;
    Msg_Append(
        "@&!*@*@(msg.filePosix.getcwd)Unable to retrieve the current working directory: %s. "
        "Check if the directory has been deleted or unmounted.\n",
        filesys::ErrText(error));
    Warning("FILE: %s: getcwd() failed: %s\n", "File_Cwd", filesys::ErrText(error));
    errno = error;
    return nullptr;
  }
  return Util_SafeStrdup(buffer);
}

// A relative name is put after the working directory, and a null or empty name means the working
// directory itself. The caller frees the result, which is null when names are refused or the
// working directory can't be read.
char *File_FullPath(const char *pathName) {
  if (FileIO_RefusesByName()) {
    return nullptr;  // not even the text: nothing may act on it
  }
  std::string candidate;
  if (pathName == nullptr || pathName[0] == '\0' || pathName[0] != '/') {
    char *cwd = File_Cwd(nullptr);
    if (cwd == nullptr) {
      return nullptr;
    }
    candidate = cwd;
    free(cwd);
    if (pathName == nullptr || pathName[0] == '\0') {
      return FileStrdup(candidate);
    }
    candidate += '/';
    candidate += pathName;
  } else {
    candidate = pathName;
  }
  // RealPath gives the resolved form. When it returns null the path is still answered, but only as
  // text: with "/home" as working directory, "x//y" becomes "/home/x/y", and any "." or ".." stays
  // in it.
  char *real = filesys::RealPath(candidate.c_str());
  if (real != nullptr) {
    char *copy = Util_SafeStrdup(real);
    free(real);
    return copy;
  }
  return FileStrdup(FileCollapseSlashes(candidate));
}

// The variable arguments are numExtensions C strings, each with its dot. The last extension is
// dropped if it equals one of them, or unconditionally when the count is 0; newExtension is
// appended in every case. "a.txt" with ".log" becomes "a.log" if ".txt" is listed, but "a.txt.log"
// if only ".c" is.
char *File_ReplaceExtension(const char *pathName, const char *newExtension, uint32_t numExtensions,
                            ...) {
  if (pathName == nullptr || newExtension == nullptr) {
    return nullptr;
  }
  std::string_view path = pathName;
  size_t slash = path.rfind('/');
  size_t baseStart = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  std::string result(path);
  // A dot before the last slash belongs to a directory, so "/a.d/b" keeps its whole text and just
  // gains the new extension.
  if (dot != std::string_view::npos && dot >= baseStart) {
    std::string_view extension = path.substr(dot);
    bool strip = numExtensions == 0;
    va_list arguments;
    va_start(arguments, numExtensions);
    for (uint32_t i = 0; i < numExtensions; i++) {
      const char *candidate = va_arg(arguments, const char *);
      if (!strip && candidate != nullptr && extension == candidate) {
        strip = true;
      }
    }
    va_end(arguments);
    if (strip) {
      result.resize(dot);
    }
  }
  result += newExtension;
  return FileStrdup(result);
}

// Only the last extension goes: "a.tar.gz" becomes "a.tar". A name that starts with its only dot
// is all extension here, so "/a/.rc" becomes "/a/".
char *File_StripExtension(const char *pathName) {
  if (pathName == nullptr) {
    return nullptr;
  }
  std::string_view path = pathName;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  /* A dot in a directory name is no extension. */
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    path = path.substr(0, dot);
  }
  return FileStrdup(std::string(path));
}

// The two arrays run in parallel and the first matching prefix wins, so a longer prefix has to
// stand before a shorter one that also matches. Null means that nothing matched or that an
// argument was missing.
char *File_ReplacePrefix(const char *oldPath, uint32_t numPrefixes, const char **oldPrefixes,
                         const char **newPrefixes) {
  if (oldPath == nullptr ||
      (numPrefixes > 0 && (oldPrefixes == nullptr || newPrefixes == nullptr))) {
    return nullptr;
  }
  std::string_view path = oldPath;
  for (uint32_t i = 0; i < numPrefixes; i++) {
    std::string_view prefix = oldPrefixes[i];
    // Trimming lets "/a/" and "/a" match alike. The prefix "/" shrinks to nothing and so matches
    // each absolute path: with "/n" as its replacement, "/x" becomes "/n/x".
    while (!prefix.empty() && prefix.back() == '/') {
      prefix.remove_suffix(1);
    }
    // The match must end at a path boundary, otherwise the prefix "/a" would also rewrite "/ab".
    if (path.substr(0, prefix.size()) == prefix &&
        (path.size() == prefix.size() || path[prefix.size()] == '/')) {
      std::string result = newPrefixes[i];
      result += path.substr(prefix.size());
      return FileStrdup(result);
    }
  }
  return nullptr;
}

// Puts elem first and drops its later duplicates by exact comparison: "b" before "a;b;c" gives
// "b;a;c". Other repeated items are left as they are.
char *File_PrependToSearchList(const char *elem, const char *searchPath) {
  if (elem == nullptr) {
    return searchPath == nullptr ? nullptr : Util_SafeStrdup(searchPath);
  }
  std::string result = elem;
  std::string_view list = searchPath == nullptr ? "" : searchPath;
  std::string_view item = elem;
  size_t start = 0;
  // The test is <= so that an empty item after a final ';' is still seen: "x" before "a;" gives
  // "x;a;". An empty list is excluded, or it would add a lone ';'.
  while (start <= list.size() && !list.empty()) {
    size_t end = list.find(';', start);
    if (end == std::string_view::npos) {
      end = list.size();
    }
    std::string_view piece = list.substr(start, end - start);
    if (piece != item) {
      result += ';';
      result += piece;
    }
    start = end + 1;
  }
  return FileStrdup(result);
}

static bool FileCandidateExists(const std::string &candidate) {
  if (filesys::Access(candidate.c_str(), F_OK) == 0) {
    return true;
  }
  struct stat statBuffer;
  // errno still holds the reason Access failed. Stat is tried only when that reason is ENOSYS,
  // that is, when the access check itself is not available.
  return errno == ENOSYS && filesys::Stat(candidate.c_str(), &statBuffer) == 0;
}

// Tries the name itself first, relative to cwd unless it is absolute, and then the search list. On
// success *result receives a full path that the caller frees; on failure it is not written.
bool File_FindFileInSearchPath(const char *file, const char *searchPath, const char *cwd,
                               char **result) {
  if (file == nullptr) {
    return false;
  }
  std::string base = cwd == nullptr ? "" : cwd;
  std::string candidate = File_IsFullPath(file) ? std::string(file) : base + "/" + file;
  bool found = FileCandidateExists(candidate);
  // Only a bare name is looked up in the list; a name with a slash in it already says where the
  // file should be.
  if (!found && !File_IsFullPath(file) && strchr(file, '/') == nullptr && searchPath != nullptr) {
    std::string_view list = searchPath;
    size_t start = 0;
    while (!found && start <= list.size()) {
      size_t end = list.find(';', start);
      if (end == std::string_view::npos) {
        end = list.size();
      }
      std::string item(list.substr(start, end - start));
      // Moves on before the empty-item test, because the continue below would otherwise repeat the
      // same item for ever.
      start = end + 1;
      if (item.empty()) {
        continue;
      }
      if (item[0] == '/') {
        candidate = item + "/" + file;
      } else if (FileEqualsNoCase(item, ".")) {
        candidate = base + "/" + file;
      } else {
        candidate = base + "/" + item + "/" + file;
      }
      found = FileCandidateExists(candidate);
    }
  }
  if (!found) {
    return false;
  }
  char *fullPath = File_FullPath(candidate.c_str());
  if (fullPath == nullptr) {
    return false;
  }
  if (result != nullptr) {
    *result = fullPath;
  } else {
    free(fullPath);
  }
  return true;
}

// The expanded string is owned here until it is returned, so it is freed when the group check
// turns it down.
char *File_ExpandAndCheckDirectory(const char *dirName) {
  char *expanded = filesys::ExpandString(dirName);
  if (expanded == nullptr) {
    return nullptr;
  }
  if (!FileIsGroupsMember(expanded)) {
    free(expanded);
    return nullptr;
  }
  size_t length = strlen(expanded);
  // Removes one trailing slash; the length test keeps the root "/" from becoming empty.
  if (length > 1 && expanded[length - 1] == '/') {
    expanded[length - 1] = '\0';
  }
  return expanded;
}
