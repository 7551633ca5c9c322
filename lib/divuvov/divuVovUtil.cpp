/*
 * Small helpers of the disk library: name forms, UUID texts, progress and space accounting.
 */
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "divuVovInt.h"
#include "dynarray.h"
#include "file.h"
#include "log.h"
#include "nbdClient.h"
#include "panic.h"
#include "transportPlugin.h"
#include "util.h"
#include "uuid.h"

namespace {

// Works on the names, UUID texts, progress reports and space totals of disks. The path functions
// first tell plugin, web, remote and local names apart, then derive a display name, a parent path
// or an extent file name. Names are handed out as heap strings that the caller frees. Progress
// records and space totals live in objects the caller passes in, so nothing here is shared between
// calls. The two-pass and split callbacks sit between a progress record and the caller's callback
// and rescale what it sees.
bool IsHttpPath(const char *path) {
  return strncmp(path, "http://", 7) == 0 || strncmp(path, "https://", 8) == 0;
}

/* Anything the descriptor open would not take as a local file: a URL, a plugin or other
 * "scheme://" path, or a remote disk named "...@host:...". */
bool LooksRemote(const char *path) {
  if (strstr(path, "://") != nullptr) {
    return true;
  }
  const char *at = strchr(path, '@');
  return at != nullptr && strchr(at, ':') != nullptr;
}

// The reference is taken only to learn whether some plugin claims the path, and is given back at
// once.
bool IsPluginPath(const char *path) {
  TransportPluginRef *ref = TransportPluginAcquire(path);
  if (ref == nullptr) {
    return false;
  }
  TransportPluginRelease(ref);
  return true;
}

/* The offset of the extension of the last path component ("." on), or the length. */
size_t ExtensionStart(std::string_view path) {
  // A dot in a directory name is not an extension: "/vm/disk.vmdk" gives 8, while "/a.b/disk"
  // gives 9, its full length, because its last dot lies before the last component. Callers can
  // therefore split at the result without a special case for a missing extension.
  size_t slash = path.rfind('/');
  size_t componentStart = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < componentStart) {
    return path.size();
  }
  return dot;
}

}  // namespace

/*
 * Name forms.
 */

char *DivuVov_DisplayPath(const char *path) {
  if (path == nullptr) {
    return nullptr;
  }
  // A plugin is asked before the connection string test, so a path that a plugin claims is shown
  // in that plugin's form.
  TransportPluginRef *ref = TransportPluginAcquire(path);
  if (ref != nullptr) {
    char *display = TransportPluginTranslatePath(ref, path);
    TransportPluginRelease(ref);
    return display;
  }
  /* The password or ticket of a remote path goes, with everything after it; a local name
   * stays whole. */
  if (NbdLooksLikeConnectionString(path)) {
    return NbdConnectionStringForLog(path);
  }
  return Util_SafeStrdup(path);
}

// Only the last component of name is kept and placed in the directory of referencePath, so
// "sub/y.vmdk" beside "/vm/x.vmdk" loses its "sub". A full name, or a reference without a
// directory, yields a plain copy of name.
char *DivuVov_GetRelativePath(const char *referencePath, const char *name) {
  char *directory = nullptr;
  File_GetPathName(referencePath, &directory, nullptr);
  char *result;
  if (directory != nullptr && directory[0] != '\0' && !File_IsFullPath(name)) {
    char *base = nullptr;
    File_GetPathName(name, nullptr, &base);
    result = File_PathJoin(directory, base);
    free(base);
  } else {
    result = Util_SafeStrdup(name);
  }
  free(directory);
  return result;
}

// Unlike DivuVov_GetRelativePath, this keeps the directories inside parentName. *parentPath is
// written only on success, so a caller must not read it after a failure.
DivuVovError DivuVov_GetParentFullPath(const char *childPath, const char *parentName,
                                       char **parentPath) {
  if (childPath == nullptr || parentName == nullptr || parentPath == nullptr) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  bool childIsLocal = !IsHttpPath(childPath) && !LooksRemote(childPath);
  /* A local descriptor names local files only: its content may not send the open elsewhere. */
  if (childIsLocal && LooksRemote(parentName)) {
    char *display = DivuVov_DisplayPath(childPath);
    Log("DIVUVOV-LIB   : Parent of local disk \"%s\" may not be remote.\n", display);
    free(display);
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  // This must follow the remote check above, or a local child could name a plugin or web parent
  // and have it accepted as it stands.
  if (IsPluginPath(parentName) || IsHttpPath(parentName) || File_IsFullPath(parentName)) {
    *parentPath = Util_SafeStrdup(parentName);
    return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  }
  if (IsHttpPath(childPath)) {
    // The slash is certain to be found, since the prefix that IsHttpPath matched contains two.
    // Everything up to and including the last one is kept, and parentName replaces the rest.
    const char *slash = strrchr(childPath, '/');
    std::string joined(childPath, static_cast<size_t>(slash - childPath) + 1);
    joined += parentName;
    *parentPath = Util_SafeStrdup(joined.c_str());
    return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
  }
  // A relative child gives no fixed directory to start from, so it is refused rather than resolved
  // against the process's working directory.
  if (!File_IsFullPath(childPath)) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  char *directory = nullptr;
  File_GetPathName(childPath, &directory, nullptr);
  std::string joined(directory != nullptr ? directory : "");
  free(directory);
  // The parts are joined without normalising: a parentName of "../base/b.vmdk" keeps its ".." in
  // the result.
  joined += '/';
  joined += parentName;
  *parentPath = Util_SafeStrdup(joined.c_str());
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

// The tag and number go before the extension. For "disk.vmdk" and "flat", index 0 gives
// "disk-flat001.vmdk" and index -1, meaning no number, gives "disk-flat.vmdk". Three digits are a
// minimum: index 999 gives "1000".
char *DivuVovExtentFileName(const char *basePath, int32_t index, const char *tag) {
  std::string_view base(basePath);
  size_t extension = ExtensionStart(base);
  std::string name(base.substr(0, extension));
  name += '-';
  name += tag;
  if (index != -1) {
    char number[16];
    snprintf(number, sizeof number, "%03d", index + 1);
    name += number;
  }
  name += base.substr(extension);
  return Util_SafeStrdup(name.c_str());
}

char *DivuVovRoleFileName(const char *basePath, int32_t index, uint32_t role) {
  const char *tag;
  switch (role) {
    case DIVUVOV_ROLE_FLAT:
      tag = "flat";
      break;
    case DIVUVOV_ROLE_DELTA:
      tag = "delta";
      break;
    case DIVUVOV_ROLE_RDM:
      tag = "rdm";
      break;
    case DIVUVOV_ROLE_RDMP:
      tag = "rdmp";
      break;
    case DIVUVOV_ROLE_SESPARSE:
      tag = "sesparse";
      break;
    // An unknown role stops the process, so tag is set whenever the name is built.
    default:
      Panic("NOT_REACHED %s:%d\n", "lib/divuvov/divuVovUtil", __LINE__);
  }
  return DivuVovExtentFileName(basePath, index, tag);
}

char *DivuVovLegacyExtentFileName(const char *basePath, int32_t index) {
  if (index == 0) {
    return Util_SafeStrdup(basePath);
  }
  std::string_view base(basePath);
  size_t extension = ExtensionStart(base);
  // The number goes before the inner extension as well: with index 1, "disk.vmdk.REDO" becomes
  // "disk-02.vmdk.REDO". When nothing precedes ".REDO", the second search returns the length it
  // was given and "disk.REDO" becomes "disk-02.REDO".
  if (base.substr(extension) == ".REDO" && extension > 0) {
    size_t before = ExtensionStart(base.substr(0, extension));
    if (before < extension) {
      extension = before;
    }
  }
  char number[16];
  snprintf(number, sizeof number, "-%02d", index + 1);
  std::string name(base.substr(0, extension));
  name += number;
  name += base.substr(extension);
  return Util_SafeStrdup(name.c_str());
}

// Either output may be null. The volume is put back in front of the directory, and the base string
// is handed to the caller or freed here.
void DivuVov_SplitPath(const char *path, char **directory, char **base) {
  char *volume = nullptr;
  char *directoryPart = nullptr;
  char *basePart = nullptr;
  File_SplitName(path, &volume, &directoryPart, &basePart);
  std::string joined(volume != nullptr ? volume : "");
  joined += directoryPart != nullptr ? directoryPart : "";
  free(volume);
  free(directoryPart);
  if (directory != nullptr) {
    *directory = File_StripSlashes(joined.c_str());
  }
  if (base != nullptr) {
    *base = basePart;
  } else {
    free(basePart);
  }
}

/*
 * UUID texts.
 */

char *DivuVov_NewDiskUUIDText(void) {
  /* "6" and the IEEE organisation identifier AC-DE-48 (set aside for private use), spaced as the
   * text form spaces bytes. */
  static const char kPrefix[] = "6a cd e4 8";
  // Sixteen bytes as two digits each plus fifteen separators make 47 characters; the overwrite
  // below relies on that layout.
  char *text = UUID_CreateRandom();
  if (text == nullptr || strlen(text) != 47) {
    Panic("NOT_REACHED %s:%d\n", "lib/divuvov/divuVovUtil", __LINE__);
  }
  // The ten prefix characters are copied without their terminator, so the remaining 37 characters
  // stay random and the string stays whole.
  memcpy(text, kPrefix, sizeof kPrefix - 1);
  return text;
}

bool DivuVov_IsValidUUIDText(const char *text) {
  uint8_t id[UUID_SIZE];
  return text != nullptr && strlen(text) == 47 && UUID_ParseText(id, text);
}

const char *DivuVov_ZeltAllocTypeName(uint32_t allocType) {
  switch (allocType) {
    case 1:
      return "ON_DEMAND_ALLOCATE";
    case 2:
      return "ZELT_NONZERO_PRE_ALLOCATE";
    case 5:
      return "ZERO_PRE_ALLOCATE";
    default:
      // Every value other than 1, 2 and 5 gets this name, unknown ones included. The results are
      // literals and must not be freed.
      return "ZELT_SCRUBBED_PRE_ALLOCATE";
  }
}

/*
 * Progress.
 */

DivuVovProgress *DivuVov_NewProgress(uint64_t total, DivuVovProgressFunc callback, void *data) {
  auto *progress = static_cast<DivuVovProgress *>(Util_SafeCalloc(1, sizeof(DivuVovProgress)));
  // A total of 0 becomes 1 so that the work can still reach its end. The step is a thousandth of
  // the total but at least 1, which keeps the division in DivuVov_ProgressUpdate valid: a total of
  // 50000 reports about every 50 units.
  progress->total = total == 0 ? 1 : total;
  progress->step = progress->total < 1000 ? 1 : progress->total / 1000;
  progress->callback = callback;
  progress->callbackData = data;
  return progress;
}

void DivuVov_ProgressUpdate(DivuVovProgress *progress, uint64_t bytes) {
  if (progress == nullptr || progress->cancelled || progress->finished) {
    return;
  }
  // Progress counts units of 512 bytes and drops the remainder of each call: 700 bytes add 1.
  uint64_t added = bytes / 512;
  uint64_t before = progress->done;
  uint64_t done = before + added;
  // A sum that wraps around or passes the total is held at the total, so done never runs
  // backwards.
  if (done < before || done > progress->total) {
    done = progress->total;
  }
  progress->done = done;
  // A report is due at the end, after a large addition, or when a step boundary is crossed. With a
  // step of 10, going from 8 to 11 reports, and going from 11 to 19 does not.
  bool report = done == progress->total || added >= progress->step ||
                (progress->step != 0 && done / progress->step > before / progress->step);
  if (report && progress->callback != nullptr &&
      !progress->callback(progress->callbackData, done, progress->total)) {
    // A callback that returns false cancels: later updates return at the top without calling it
    // again.
    progress->cancelled = true;
  }
  if (done == progress->total) {
    progress->finished = true;
  }
}

bool DivuVovProgressTwoPass(void *state, uint64_t done, uint64_t total) {
  auto *twoPass = static_cast<DivuVovProgressTwoPassState *>(state);
  if (twoPass->callback == nullptr) {
    return true;
  }
  // Both passes share a doubled scale: with a total of 100, the first reports 0 to 100 of 200 and
  // the second 100 to 200.
  uint64_t reported = twoPass->secondPass ? total + done : done;
  return twoPass->callback(twoPass->callbackData, reported, 2 * total);
}

bool DivuVovProgressSplit(void *state, uint64_t done, uint64_t total) {
  auto *split = static_cast<DivuVovProgressSplitState *>(state);
  // The first total seen becomes the scale for both phases, so the caller's total stays the same
  // even if the second phase has another size.
  if (split->callerTotal == 0) {
    split->callerTotal = total;
  }
  if (split->callback == nullptr) {
    return true;
  }
  uint64_t callerTotal = split->callerTotal;
  // The products below can exceed 64 bits, hence the wide type. A total of 0 is treated as 0 of 1
  // to avoid dividing by zero.
  unsigned __int128 partDone = total == 0 ? 0 : static_cast<unsigned __int128>(done);
  unsigned __int128 partTotal = total == 0 ? 1 : total;
  if (partDone > partTotal) {
    partDone = partTotal;
  }
  // The first phase covers 20 percent. With a callerTotal of 1000 it ends at 200, and half of the
  // second phase gives 200 + 800 / 2 = 600.
  unsigned __int128 firstPhase = static_cast<unsigned __int128>(callerTotal) * 20 / 100;
  unsigned __int128 value;
  if (!split->secondPhase) {
    value = firstPhase * partDone / partTotal;
  } else {
    value = firstPhase + (callerTotal - firstPhase) * partDone / partTotal;
  }
  // Rounding down can leave the end just short, so a value within 5 of the total is reported as
  // the total: 996 of 1000 becomes 1000.
  if (value > callerTotal || callerTotal - value <= 5) {
    value = callerTotal;
  }
  return split->callback(split->callbackData, static_cast<uint64_t>(value), callerTotal);
}

/*
 * Space accounting.
 */

void DivuVov_AddFileSystemSpace(DivuVovFileSystemSpace **list, const char *fileName,
                                uint64_t bytes) {
  char *id = File_GetUniqueFileSystemID(fileName);
  // Without an ID the bytes cannot be assigned to a file system; they are left out of the list and
  // only a warning is logged.
  if (id == nullptr) {
    char *display = DivuVov_DisplayPath(fileName);
    Warning("DIVUVOV-LIB   : Unable to get file system ID for filename \"%s\"\n", display);
    free(display);
    return;
  }
  for (DivuVovFileSystemSpace *entry = *list; entry != nullptr; entry = entry->next) {
    if (strcmp(entry->fileSystemId, id) == 0) {
      entry->bytes += bytes;
      free(id);
      return;
    }
  }
  auto *entry =
      static_cast<DivuVovFileSystemSpace *>(Util_SafeCalloc(1, sizeof(DivuVovFileSystemSpace)));
  // The new entry takes over the id string, whereas a match above frees it. fileName remains that
  // of the first file seen on this file system.
  entry->fileSystemId = id;
  entry->fileName = Util_SafeStrdup(fileName);
  entry->bytes = bytes;
  entry->next = *list;
  *list = entry;
}

void DivuVov_FreeFileSystemSpace(DivuVovFileSystemSpace *list) {
  while (list != nullptr) {
    DivuVovFileSystemSpace *next = list->next;
    free(list->fileSystemId);
    free(list->fileName);
    free(list);
    list = next;
  }
}

DivuVovError DivuVov_AddNamedSpace(const char *name, uint64_t bytes, DynArray *array) {
  if (name == nullptr || array == nullptr) {
    return DivuVov_MakeError(DIVUVOV_INVAL, 0, 0);
  }
  uint32_t count = DynArray_Count(array);
  for (uint32_t i = 0; i < count; i++) {
    auto *record = static_cast<DivuVovNamedSpace *>(DynArray_AddressOf(array, i));
    if (strcmp(record->name, name) == 0) {
      record->bytes += bytes;
      return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
    }
  }
  // The array grows by one only when no record has this name. The record's address is fetched
  // after growing, because growth may move the elements.
  if (!DynArray_SetCount(array, count + 1)) {
    Panic("MEM_ALLOC %s:%d\n", "lib/divuvov/divuVovUtil", __LINE__);
  }
  auto *record = static_cast<DivuVovNamedSpace *>(DynArray_AddressOf(array, count));
  record->name = Util_SafeStrdup(name);
  record->bytes = bytes;
  return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0);
}

void DivuVov_FreeNamedSpace(DynArray *array) {
  if (array == nullptr) {
    return;
  }
  uint32_t count = DynArray_Count(array);
  for (uint32_t i = 0; i < count; i++) {
    // The names are separate allocations, so they are freed before the array that holds the only
    // pointers to them.
    free(static_cast<DivuVovNamedSpace *>(DynArray_AddressOf(array, i))->name);
  }
  DynArray_Destroy(array);
}
