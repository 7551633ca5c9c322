/*
 * Deleting a whole virtual machine. Every disk the deletion would take is first locked and
 * released, so that a disk in use stops it before anything is removed; a linked clone leaves its
 * parent's clone list; then go the snapshots' files, the suspend state, the disks, logs, crash
 * dumps, scripts, the configuration and finally the directory.
 *
 * The names come from the VM's own files, which may point anywhere (a shared working directory,
 * a swap file on another volume, a disk of a parent VM). Only what lies inside the VM's
 * directory is deleted, with its directory resolved and its last component never followed; a
 * disk goes only when it and every extent it names lie there.
 */
#include <dirent.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "divuVov.h"
#include "file.h"
#include "fileLock.h"
#include "log.h"
#include "snapshotStateInt.h"
#include "util.h"
#include "uuid.h"

namespace {

// Used both for the lock on the configuration and for the probe of a disk, so a VM with several
// busy candidates still gives up at the first one.
constexpr uint32_t kLockWaitMs = 2500;

// Takes over a malloc'd string and frees it, so the caller must not use the pointer again. Null
// comes back as an empty string, and callers therefore test for empty instead of null.
std::string TakeString(char *text) {
  std::string copy = text == nullptr ? "" : text;
  free(text);
  return copy;
}

// Uses lstat, so a symbolic link whose target is gone still counts as present and can be removed.
bool Present(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

/* A name of the VM (relative: in its directory) deleted when it lies there. */
void DeleteVMFile(SnapshotConfigInfo *info, const std::string &name) {
  // An empty name would otherwise become the VM directory followed by a slash, which is the
  // directory itself.
  if (name.empty()) {
    return;
  }
  // An absolute name is passed on as it stands. This function does not judge where it leads; info
  // goes along to SnapshotDeleteFile for that.
  std::string path = name[0] == '/' ? name : info->vmDirectory + "/" + name;
  if (Present(path)) {
    SnapshotDeleteFile(info, path.c_str());
  }
}

/* A memory file, its write lock and the locks of it. */
void DeleteMemoryFile(SnapshotConfigInfo *info, const std::string &memoryFile) {
  DeleteVMFile(info, memoryFile);
  DeleteVMFile(info, memoryFile + ".WRITELOCK");
  FileLock_ForceClean(memoryFile.c_str(), nullptr, nullptr);
}

// Both disk walks ask this same question, so the disks that are probed for locks include those
// that are later unlinked. The answer must not change between the two walks.
bool IsCandidate(const SnapshotDiskNode *node, const SnapshotDeleteVMState *state) {
  // The root of the disk tree has an empty file name and is not deletable, so it drops out here.
  if (node->fileName.empty() || !node->deletable || !node->fileFound) {
    return false;
  }
  // A null filter accepts whatever passed the test above, while a filter with a count of zero
  // accepts nothing. SnapshotDeleteVMFiltered depends on that difference.
  if (state->filter == nullptr) {
    return true;
  }
  for (int index = 0; index < state->filter->count; index++) {
    // Parents that joined the tree together with a disk were given that disk's device name, so
    // naming one device selects the chain that was added for it as well.
    if (node->deviceName == state->filter->names[index]) {
      return true;
    }
  }
  return false;
}

/*
 * Names deleted from the VM directory: S the log stem, B the configuration's base name, D one
 * or more digits; a name must match a pattern whole.
 */
struct Piece {
  std::string literal; /* empty: a run of digits */
};
using Pattern = std::vector<Piece>;

// Turns a pattern into literal pieces and digit runs. With the stem "ostrel", "S-stats-D.log"
// becomes "ostrel-stats-", a digit run and ".log". Just the capitals S, B and D are placeholders;
// lower-case letters stand for themselves.
Pattern Parse(const std::string &text, const std::string &stem, const std::string &base) {
  Pattern pattern;
  std::string literal;
  for (char each : text) {
    if (each == 'S' || each == 'B' || each == 'D') {
      if (each == 'D') {
        // An empty literal means a digit run to Matches, so pending text is pushed only when there
        // is some. An empty stem thus adds nothing instead of adding a stray digit run.
        if (!literal.empty()) {
          pattern.push_back({literal});
          literal.clear();
        }
        pattern.push_back({""});
      } else {
        literal += each == 'S' ? stem : base;
      }
    } else {
      literal += each;
    }
  }
  if (!literal.empty()) {
    pattern.push_back({literal});
  }
  return pattern;
}

// Consumes the name from left to right without going back. A digit run takes all digits it can, so
// a pattern must not put a literal starting with a digit right after D. "stats-12" matches
// "stats-D", while "stats-" fails for want of a digit and "stats-12x" because a character is left
// over.
bool Matches(const Pattern &pattern, const std::string &name) {
  size_t at = 0;
  for (const Piece &piece : pattern) {
    if (piece.literal.empty()) {
      size_t start = at;
      // The cast matters because isdigit is undefined for negative values, which a plain char can
      // hold for bytes outside ASCII.
      while (at < name.size() && isdigit(static_cast<unsigned char>(name[at]))) {
        at++;
      }
      if (at == start) {
        return false;
      }
    } else {
      // The offset cannot pass the end of the name: a literal that compares equal lies wholly
      // inside it, and comparing at the very end just yields a mismatch.
      if (name.compare(at, piece.literal.size(), piece.literal) != 0) {
        return false;
      }
      at += piece.literal.size();
    }
  }
  return at == name.size();
}

bool StartsWith(const std::string &name, const std::string &prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string &name, const std::string &suffix) {
  // The length test must come first, since the unsigned subtraction would wrap around for a name
  // shorter than the suffix.
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/* What a directory entry of the VM is: 0 kept, 1 a file to delete, 2 a tree to delete. */
int Classify(const std::string &name, const std::string &stem, const std::string &base,
             bool faultTolerant) {
  if (Matches(Parse("stats-D", stem, base), name)) {
    return 2;
  }
  std::vector<std::string> patterns = {
      "S-D.log",       "zevtmp.D.D",           "stats32-D",
      "S-stats-D.log", "callstacks.vcpuD.D.D", "samples.vcpuD.D.D"};
  // For a VM with an ftUuid these two names stay in the directory.
  if (!faultTolerant) {
    patterns.push_back(".ft-generationD");
    patterns.push_back("shared.lurm");
  }
  for (const std::string &text : patterns) {
    /* The stem and base may hold the placeholder letters themselves: they are put in after. */
    if (Matches(Parse(text, stem, base), name)) {
      return 1;
    }
  }
  // With an empty base name, files such as "-screenshot-3.png" would match although nothing ties
  // them to this VM. With the base "web", "web-screenshot-3.png" goes and "web-screenshot-.png"
  // stays.
  if (!base.empty()) {
    Pattern screenshot = {{base + "-screenshot-"}, {""}, {".png"}};
    if (Matches(screenshot, name)) {
      return 1;
    }
  }
  // The bare name "core" must match whole, and the list below adds "core." as a prefix. So
  // "core.1234" goes, but "corefile" is kept.
  if (name == "core" || EndsWith(name, ".dmp")) {
    return 1;
  }
  for (const char *prefix :
       {"ostrel-core", "ostrel64-core", "core.", "vmmcores", "zox-zdump", "zox-debug-zdump"}) {
    if (StartsWith(name, prefix)) {
      return 1;
    }
  }
  // Without the test for an empty base, the prefix would shrink to "zox-" and take swap files that
  // carry any name.
  if (!base.empty() && StartsWith(name, "zox-" + base) && EndsWith(name, ".vswp")) {
    return 1;
  }
  return 0;
}

// Works in two passes: the names are gathered while the directory is read and removed after it is
// closed, so that readdir does not run over a directory that is changing. A directory that cannot
// be opened is passed over silently, as the deletion is past its last point of refusal.
void DeleteMatchingEntries(SnapshotConfigInfo *info, const std::string &stem,
                           const std::string &base) {
  DIR *directory = opendir(info->vmDirectory.c_str());
  if (directory == nullptr) {
    return;
  }
  std::vector<std::pair<std::string, int>> doomed;
  bool faultTolerant = !info->ftUuid.empty();
  while (struct dirent *entry = readdir(directory)) {
    std::string name = entry->d_name;
    int kind = name == "." || name == ".." ? 0 : Classify(name, stem, base, faultTolerant);
    if (kind != 0) {
      doomed.emplace_back(name, kind);
    }
  }
  closedir(directory);
  for (const auto &[name, kind] : doomed) {
    std::string path = info->vmDirectory + "/" + name;
    struct stat status;
    // This bool hides the DIR pointer of the same name, which is already closed. A link to a
    // directory gives false, because lstat looks at the link itself.
    bool directory = lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    // Kind 2 is a wish for a tree; when the entry turns out to be a plain file or a link, it is
    // removed as a file.
    if (kind == 2 && directory) {
      SnapshotDeleteDirectoryTree(info, path.c_str());
    } else {
      SnapshotDeleteFile(info, path.c_str());
    }
  }
}

/* The files of "scripts": ".xml" and ".ganx" in any case, then the directory. */
void DeleteBrenmarFiles(SnapshotConfigInfo *info) {
  const char *function = "SnapshotDeleteBrenmarFiles";
  std::string scripts = info->vmDirectory + "/scripts";
  struct stat status;
  if (lstat(scripts.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return; /* absent, or a link leading elsewhere */
  }
  char **names = nullptr;
  // A count of zero or less skips the loop, and names then stays as the listing left it for the
  // free below.
  int count = File_ListDirectory(scripts.c_str(), &names);
  for (int index = 0; index < count; index++) {
    std::string name = names[index];
    size_t dot = name.rfind('.');
    // The extension runs from the last dot and includes it: "a.b.XML" gives ".XML" and matches,
    // while a name without a dot gives an empty extension and is kept.
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    if (strcasecmp(extension.c_str(), ".xml") == 0 || strcasecmp(extension.c_str(), ".ganx") == 0) {
      SnapshotDeleteFile(info, (scripts + "/" + name).c_str());
    }
    free(names[index]);
  }
  free(names);
  // Files with other extensions stay behind and keep the directory from being empty. The failure
  // is logged only when the listing had entries.
  if (!File_DeleteEmptyDirectory(scripts.c_str()) && count > 0) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't remove directory '%s'.\n", function, scripts.c_str());
  }
}

/* Removes this VM from the clone list of its parent VM's snapshot. */
void Unclone(SnapshotConfigInfo *info, char **parentPath) {
  const char *function = "SnapshotUnclone";
  if (info->cloneOf.empty()) {
    return;
  }
  const std::string parent = info->cloneOf.front();
  // The caller receives its own malloc'd copy and must free it. It is set before the parent is
  // opened, so it is also there when the rest of this function gives up.
  if (parentPath != nullptr) {
    *parentPath = Util_SafeStrdup(parent.c_str());
  }
  SnapshotConfigInfo *parentInfo = nullptr;
  SnapshotError error = SnapshotConfigInfoReadWork(parent.c_str(), info->keyData, info->userRing,
                                                   SNAPSHOT_LOCK_NONE, false, false, &parentInfo);
  // The error is tested first, because parentInfo can only be relied on after a successful read.
  bool isTemplate = !SnapshotFailed(error) && parentInfo->templateVM;
  SnapshotConfigInfoRelease(parentInfo);
  parentInfo = nullptr;
  // A template parent is left as it is, and no read-write lock on it is requested.
  if (!SnapshotFailed(error) && isTemplate) {
    return;
  }
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoRead(parent.c_str(), info->keyData, info->userRing,
                                   SNAPSHOT_LOCK_READWRITE, &parentInfo);
  }
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX
        "%s: Couldn't open the parent virtual machine when deleting '%s'. Error ignored, but the "
        "linked clone will still be listed in the snapshot.\n",
        function, info->configPath.c_str());
    return;
  }
  struct Search {
    const std::string *configPath;
    bool found;
  } search{&info->configPath, false};
  SnapshotTreeIterate(
      parentInfo->root,
      [](SnapshotNode *node, void *data) {
        auto *state = static_cast<Search *>(data);
        for (auto clone = node->clones.begin(); clone != node->clones.end(); ++clone) {
          // Equal text settles the usual case; File_IsSameFile catches another spelling of the
          // same path.
          if (*clone == *state->configPath ||
              File_IsSameFile(clone->c_str(), state->configPath->c_str())) {
            // Erasing invalidates the iterator, so the callback leaves at once. One entry is
            // removed at most.
            node->clones.erase(clone);
            state->found = true;
            return false;
          }
        }
        return true;
      },
      &search);
  // The parent's configuration is written back only when an entry was really taken out.
  if (!search.found) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't find a reference to '%s' in the snapshots of '%s'.\n",
        function, info->configPath.c_str(), parent.c_str());
  } else {
    error = SnapshotConfigInfoWrite(parentInfo);
    if (SnapshotFailed(error)) {
      SnapshotLogFailure(function, error);
    }
  }
  SnapshotConfigInfoRelease(parentInfo);
}

/* The redo logs of the current state's disks that run without keeping their changes. */
void DeleteNonPersistentDisks(SnapshotDeleteVMState *state) {
  const char *function = "SnapshotDeleteNonPersistentDisks";
  SnapshotConfigInfo *info = state->info;
  for (const SnapshotDiskInfo &disk : info->currentState->disks) {
    if (disk.redo.empty()) {
      continue;
    }
    // SnapshotDeleteVMInt has emptied info->workingDir by now, so the directory must come from the
    // copy kept in the state.
    const char *workingDir = state->workingDir.empty() ? nullptr : state->workingDir.c_str();
    char *full = Snapshot_MakeFullPath(workingDir, state->vmDirectory.c_str(), disk.redo.c_str());
    if (full == nullptr) {
      Log(SNAPSHOT_PREFIX "%s: Could not build full path for '%s'\n", function, disk.redo.c_str());
      continue;
    }
    if (Present(full)) {
      // The unlink is tried only after SnapshotDiskMayBeDeleted agrees; a refusal and a failed
      // unlink produce the same log line, and the loop goes on.
      bool deleted = SnapshotDiskMayBeDeleted(info, full) &&
                     DivuVov_IsSuccess(DivuVov_Unlink(full, state->ring));
      Log(SNAPSHOT_PREFIX "%s: %s '%s'.\n", function, deleted ? "Deleted" : "Could not delete",
          full);
    }
    free(full);
  }
}

/* The files "<uuid>.kelv" and "<uuid>.kelv.lck" of a VM whose memory is named by its UUID. */
void DeleteUuidMemoryFiles(SnapshotConfigInfo *info) {
  if (info->uuidLocation.empty()) {
    return;
  }
  // The text form of a UUID has 36 characters, so with its terminator it fits in 40.
  char text[40];
  if (UUID_ConvertToRfcText(info->uuidLocation.c_str(), text, sizeof text) == nullptr) {
    return;
  }
  std::string memory = info->vmDirectory + "/" + text + ".kelv";
  std::string lockName = memory + ".lck";
  struct stat status;
  DeleteVMFile(info, memory);
  // The lock can be a directory or a file, and each needs its own way of removal. A link counts as
  // a file here.
  if (lstat(lockName.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    SnapshotDeleteDirectoryTree(info, lockName.c_str());
  } else {
    DeleteVMFile(info, lockName);
  }
}

/* Steps that cannot fail: everything from the snapshots' files on. */
void DeleteFiles(SnapshotDeleteVMState *state, bool keepDisks, SnapshotDiskNode *tree) {
  SnapshotConfigInfo *info = state->info;
  SnapshotTreeIterate(info->root, SnapshotDeleteVMSnapshot, state);

  if (!info->checkpointFile.empty()) {
    std::string memoryFile = TakeString(SnapshotMemoryFileName(info->checkpointFile.c_str()));
    DeleteVMFile(info, info->checkpointFile);
    if (SnapshotMayDelete(info, memoryFile)) {
      DeleteMemoryFile(info, memoryFile);
    }
  }
  DeleteUuidMemoryFiles(info);

  if (!keepDisks) {
    SnapshotDiskTreeWalk(tree, SnapshotDeleteVMDisk, state);
    DeleteNonPersistentDisks(state);
  }

  for (const char *name :
       {"gmon.kstats", "gmon.kstats32", "gmon.kstats64", "gmon.monitor", "gmon.monitor32",
        "gmon.monitor32.1", "gmon.monitor64", "gmon.monitor64.1", "gmon.perf", "gmon.perf_kstats",
        "gmon.monitor32.0", "gmon.monitor64.0", "status", "vprintproxy.log", "autoinst.flp",
        "autoinst.iso", "quicklook-cache.png"}) {
    DeleteVMFile(info, name);
  }
  if (!info->applianceLogo.empty()) {
    // Only the last component is used, so a logo path that points elsewhere selects the file of
    // that name in the VM directory.
    DeleteVMFile(info, SnapshotBaseOf(info->applianceLogo));
  }
  DeleteVMFile(info, info->swapName);
  DeleteVMFile(info, info->hostLog);
  SnapshotDeleteDirectoryTree(info, "Tarn Resources");
  SnapshotDeleteDirectoryTree(info, "Packages");

  std::string logFile = info->logFile.empty() ? "ostrel.log" : info->logFile;
  std::string stem = SnapshotBaseOf(logFile);
  // Cuts at the first dot: "web.1.log" gives "web", and then "web-stats.log" and rotated logs such
  // as "web-0.log" are taken. Without a dot, find returns npos and the whole name remains.
  stem = stem.substr(0, stem.find('.'));
  DeleteVMFile(info, stem + "-stats.log");
  DeleteVMFile(info, logFile);
  SnapshotDeleteDirectoryTree(info, "stats");
  SnapshotDeleteDirectoryTree(info, "caches");
  DeleteMatchingEntries(info, stem, info->vmName);

  DeleteVMFile(info, TakeString(File_ReplaceExtension(info->configPath.c_str(), ".zoxf", 0)));
  DeleteBrenmarFiles(info);
  DeleteVMFile(info, info->nvramPath);
  DeleteVMFile(info, info->namespaceDatabasePath);
  DeleteVMFile(info, info->namespaceJournalPath);
}

// Applied to every failure before the first removal, so a not-found from the configuration, a
// snapshot or a disk reaches the caller as an inconsistent VM.
SnapshotError Inconsistent(SnapshotError error) {
  return error.kind == SNAPSHOT_ERROR_NOTFOUND ? SnapshotKind(SNAPSHOT_ERROR_INCONSISTENT) : error;
}

}  // namespace

/*
 * Walk steps.
 */

SnapshotError SnapshotDeleteVMDiskCheck(SnapshotDiskNode *node, void *data) {
  const char *function = "SnapshotDeleteVMDiskCheck";
  auto *state = static_cast<SnapshotDeleteVMState *>(data);
  if (!IsCandidate(node, state)) {
    return kSnapshotSuccess;
  }
  int lockError = 0;
  FileLockToken *lock =
      FileLock_Lock(node->fileName.c_str(), false, kLockWaitMs, &lockError, nullptr);
  if (lock == nullptr) {
    // A null lock with an error code means that locking itself failed; with zero it means that
    // someone else holds the disk.
    if (lockError != 0) {
      Log(SNAPSHOT_PREFIX "%s Disk '%s' lock failure: %s.\n", function, node->fileName.c_str(),
          strerror(lockError));
    } else {
      Log(SNAPSHOT_PREFIX "%s Disk '%s' is locked, aborting deletion.\n", function,
          node->fileName.c_str());
    }
    return SnapshotLockError(lockError);
  }
  int unlockError = 0;
  if (!FileLock_Unlock(lock, &unlockError, nullptr)) {
    Log(SNAPSHOT_PREFIX "%s Disk '%s' unlock failure: %s.\n", function, node->fileName.c_str(),
        strerror(unlockError));
  }
  return kSnapshotSuccess;
}

// Returns success whatever happens, because a failure would end the walk and leave the remaining
// disks untouched.
SnapshotError SnapshotDeleteVMDisk(SnapshotDiskNode *node, void *data) {
  const char *function = "SnapshotDeleteVMDisk";
  auto *state = static_cast<SnapshotDeleteVMState *>(data);
  if (!IsCandidate(node, state)) {
    return kSnapshotSuccess;
  }
  const std::string &path = node->fileName;
  // Compares the directories as text, so a disk in a subdirectory of the VM also counts as outside
  // and is kept.
  if (SnapshotDirectoryOf(path) != state->vmDirectory) {
    Log(SNAPSHOT_PREFIX "%s: Not deleting disk '%s' because it's outside '%s'.\n", function,
        path.c_str(), state->vmDirectory.c_str());
    return kSnapshotSuccess;
  }
  if (!SnapshotDiskMayBeDeleted(state->info, path) ||
      DivuVov_IsFailure(DivuVov_Unlink(path.c_str(), state->ring))) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't delete disk '%s'.\n", function, path.c_str());
  }
  return kSnapshotSuccess;
}

// Returns true throughout, so that one snapshot with missing files does not end the iteration.
// Without its state file, the logs and memory file are passed over, but the backup manifest is
// still handled.
bool SnapshotDeleteVMSnapshot(SnapshotNode *node, void *data) {
  const char *function = "SnapshotDeleteVMSnapshot";
  auto *state = static_cast<SnapshotDeleteVMState *>(data);
  SnapshotConfigInfo *info = state->info;
  char *found = nullptr;
  if (!node->fileName.empty() &&
      SnapshotFindFileInSearchPath(info, node->fileName.c_str(), &found)) {
    std::string stateFile = TakeString(found);
    // TakeString has freed the buffer, so the pointer is cleared to keep the free further down
    // from releasing it twice.
    found = nullptr;
    // Asked once, before the state file goes, and used again for the memory file, so both share
    // one answer.
    bool ours = SnapshotMayDelete(info, stateFile);
    if (ours) {
      SnapshotDeleteFile(info, stateFile.c_str());
    }
    for (const SnapshotTovanRecord &record : node->tovans) {
      auto ref = info->pathRefs.find(record.fileName);
      // The test also lowers the count, so a log shared by snapshots goes with the last one. With
      // a count of 2 the first snapshot leaves 1 and skips it, and the second reaches 0 and
      // deletes it. A log without an entry is left alone.
      if (ref == info->pathRefs.end() || --ref->second > 0) {
        continue;
      }
      const char *workingDir = state->workingDir.empty() ? nullptr : state->workingDir.c_str();
      std::string log = record.fileName[0] == '/'
                            ? record.fileName
                            : TakeString(Snapshot_MakeFullPath(
                                  workingDir, state->vmDirectory.c_str(), record.fileName.c_str()));
      Log(SNAPSHOT_PREFIX "%s: Deleting '%s'.\n", function, log.c_str());
      DeleteVMFile(info, log);
    }
    if (ours) {
      DeleteMemoryFile(info, TakeString(SnapshotMemoryFileName(stateFile.c_str())));
    }
  }
  free(found);
  SnapshotDeleteBackupManifest(
      info, node->uid, node->backupManifest.empty() ? nullptr : node->backupManifest.c_str());
  return true;
}

// Here data is the SnapshotConfigInfo itself, not the deletion state. A screenshot goes when the
// first log it names has no references left, so the counts must be up to date before this runs.
bool SnapshotDeleteOrphanScreenshot(SnapshotNode *node, void *data) {
  auto *info = static_cast<SnapshotConfigInfo *>(data);
  if (node->type != SNAPSHOT_TYPE_SCREENSHOT || node->tovans.empty()) {
    return true;
  }
  auto ref = info->pathRefs.find(node->tovans.front().fileName);
  if (ref == info->pathRefs.end() || ref->second <= 0) {
    SnapshotDeleteScreenshot(info, node);
  }
  return true;
}

/*
 * The deletion.
 */

SnapshotError SnapshotDeleteVMInt(const char *configPath, bool keepDisks, KeyLocatorCache *keyData,
                                  KeySafeUserRing *ring, const SnapshotDeviceFilter *filter,
                                  char **parentPath) {
  const char *function = "SnapshotDeleteVMInt";
  if (snapshotUncommittedUID != 0) {
    return SnapshotKind(SNAPSHOT_ERROR_UNCOMMITTED);
  }
  // A filter picks disks to delete, so it contradicts keepDisks. Without a filter the caller must
  // pass a place for the parent's path, and it must hold null so that no earlier string is
  // overwritten.
  if (configPath == nullptr || (filter != nullptr && keepDisks) ||
      (filter == nullptr && (parentPath == nullptr || *parentPath != nullptr))) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  std::string fullPath = TakeString(File_FullPath(configPath));
  if (fullPath.empty()) {
    Log(SNAPSHOT_PREFIX "%s: File_FullPath failed on %s\n", function, configPath);
    return {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR};
  }
  int lockError = 0;
  // Held through all the removals up to the configuration's own files. Each later step runs only
  // while error is still success, so all failures meet at one exit below.
  FileLockToken *lock = FileLock_Lock(fullPath.c_str(), false, kLockWaitMs, &lockError, nullptr);
  SnapshotError error = lock == nullptr ? SnapshotLockError(lockError) : kSnapshotSuccess;

  SnapshotConfigInfo *info = nullptr;
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoRead(fullPath.c_str(), keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  }
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoExpand(info, true);
  }
  if (!SnapshotFailed(error) && info->templateVM) {
    error = SnapshotKind(SNAPSHOT_ERROR_TEMPLATE);
  }
  SnapshotDeleteVMState state{info, "", "", ring, filter};
  SnapshotDiskNode *tree = nullptr;
  if (!SnapshotFailed(error)) {
    /* Nothing outside the VM directory goes, whatever the working directory. */
    state.vmDirectory = info->vmDirectory;
    // The state must take its copy before the next lines clear the field in info; redo logs and
    // snapshot logs are still resolved against the original working directory.
    state.workingDir = info->workingDir;
    state.ring = info->userRing;
    info->workingDir.clear();
    SnapshotDiskTreeOptions options = {0, 1, 1, 1, 1, nullptr};
    error = SnapshotDiskTreeBuild(info, &options, &tree);
  }
  if (!SnapshotFailed(error) && !keepDisks) {
    error = SnapshotDiskTreeWalk(tree, SnapshotDeleteVMDiskCheck, &state);
  }
  // The single way out on failure. Nothing has been removed yet, and the parts that were not
  // reached are still null.
  if (SnapshotFailed(error)) {
    error = Inconsistent(error);
    SnapshotLogFailure(function, error);
    SnapshotDiskTreeFree(tree, true);
    SnapshotConfigInfoRelease(info);
    if (lock != nullptr) {
      FileLock_Unlock(lock, nullptr, nullptr);
    }
    return error;
  }

  // From here on the function returns success, and problems are only logged.
  Unclone(info, filter == nullptr ? parentPath : nullptr);
  DeleteFiles(&state, keepDisks, tree);

  // Copied because releasing info ends the life of its strings. After that, the code uses this
  // copy, fullPath and the state's own vmDirectory, and passes null where info was passed before.
  std::string databasePath = info->databasePath;
  SnapshotDiskTreeFree(tree, true);
  SnapshotConfigInfoRelease(info);
  FileLock_Unlock(lock, nullptr, nullptr);
  /* The configuration goes last: until then the VM can be found and its deletion repeated. */
  SnapshotDeleteFile(nullptr, databasePath.c_str());
  char *temporary = FileIO_AtomicTempPath(fullPath.c_str());
  if (temporary != nullptr && Present(temporary)) {
    SnapshotDeleteFile(nullptr, temporary);
  }
  free(temporary);
  SnapshotDeleteFile(nullptr, fullPath.c_str());
  if (!keepDisks) {
    std::string directory = state.vmDirectory;
    // Removes the directory only if it is empty, so files that were kept also keep the directory.
    if (!File_DeleteEmptyDirectory(directory.c_str())) {
      Log(SNAPSHOT_PREFIX "%s: Couldn't remove directory '%s'.\n", function, directory.c_str());
    }
  }
  return kSnapshotSuccess;
}

SnapshotError SnapshotDeleteVM(const char *configPath, bool keepDisks, KeyLocatorCache *keyData,
                               KeySafeUserRing *ring, char **parentPath) {
  return SnapshotDeleteVMInt(configPath, keepDisks, keyData, ring, nullptr, parentPath);
}

SnapshotError SnapshotDeleteVMFiltered(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, const SnapshotDeviceFilter *filter) {
  // A null filter means "all disks" to SnapshotDeleteVMInt, so a caller who passes null here gets
  // an empty filter instead and no disk is deleted.
  static const SnapshotDeviceFilter none = {0, nullptr};
  return SnapshotDeleteVMInt(configPath, false, keyData, ring, filter == nullptr ? &none : filter,
                             nullptr);
}
