/*
 * Fixing the paths a VM stores after its files moved, by whole path or by prefix.
 *
 * Every file a fix changes is first kept under a second name (a hard link, or a copy where links
 * are not possible). The configuration, the database and the state files are each replaced whole
 * by a renamed new file, so the kept name holds the old content; a fix that fails part-way
 * renames every kept file back and leaves the VM as it found it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checkpointDumper.h"
#include "dictionary.h"
#include "divuVov.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "msgList.h"
#include "snapshotFixPathsInt.h"
#include "snapshotStateInt.h"
#include "util.h"

namespace {

// Accepts null and answers false, which lets the map checks test a pointer and its form in one
// call.
bool IsAbsolute(const char *path) {
  return path != nullptr && path[0] == '/';
}

// Compares device and inode, so two spellings of a path, a symbolic link and its target, or two
// hard links count as the same file. If either path can't be examined, including an empty one, the
// answer is false.
bool SameFile(const std::string &a, const std::string &b) {
  struct stat first {};
  struct stat second {};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// "/vm/a.cfg" gives "/vm", "/a.cfg" gives "/", and "a.cfg" gives ".", so the result can be opened
// as a directory in each case.
std::string DirName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

bool HasPrefixNoCase(const char *text, const char *prefix) {
  return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool HasSuffixNoCase(const char *text, const char *suffix) {
  size_t length = strlen(text);
  size_t suffixLength = strlen(suffix);
  // The length test comes first because text + length - suffixLength would otherwise point before
  // the start of a short text.
  return length >= suffixLength && strcasecmp(text + length - suffixLength, suffix) == 0;
}

bool IsPathNode(const SnapshotNode *node) {
  return node->type >= 0 && node->type < SNAPSHOT_TYPE_SCREENSHOT && !node->fileName.empty();
}

/* Snapshot records with a state file, in tree order (the empty root is left out). */
std::vector<SnapshotNode *> PathNodes(SnapshotConfigInfo *info) {
  // The collected pointers lead into the tree of info, so they are good only until that record is
  // released.
  std::vector<SnapshotNode *> nodes;
  SnapshotTreeIterate(
      info->root,
      [](SnapshotNode *node, void *data) {
        if (IsPathNode(node)) {
          static_cast<std::vector<SnapshotNode *> *>(data)->push_back(node);
        }
        return true;
      },
      &nodes);
  return nodes;
}

// A rename is sure to survive a crash only once the directory holding the name is flushed. This is
// best effort: a directory that can't be opened or flushed is passed over without an error.
void SyncDirectory(const std::string &path) {
  int fd = open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

}  // namespace

// Going out of scope deletes the kept files, so an owner that wants the old content back must call
// Restore before that.
SnapshotFileRollback::~SnapshotFileRollback() {
  Commit();
}

bool SnapshotFileRollback::Keep(const std::string &path) {
  for (const auto &[kept, backup] : files_) {
    // A path is kept once. A second backup could be taken after a change and would then hold the
    // new content, so the first one stays the one to restore.
    if (kept == path) {
      return true;
    }
  }
  /* A name nobody uses: a file someone else left under it is never touched. */
  for (int attempt = 0; attempt < 100; attempt++) {
    // The names tried are "a.cfg~fix", then "a.cfg~fix1" up to "a.cfg~fix99".
    std::string backup = path + "~fix" + (attempt == 0 ? "" : std::to_string(attempt));
    // link fails when the name is taken instead of replacing it, so testing the name and claiming
    // it are one step.
    if (link(path.c_str(), backup.c_str()) == 0) {
      files_.emplace_back(path, backup);
      return true;
    }
    if (errno == EEXIST) {
      continue;
    }
    // link may report another error although the name is taken, for instance where links aren't
    // supported. The copy is therefore tried only under a name that isn't in use.
    if (File_Exists(backup.c_str())) {
      continue;
    }
    if (File_Copy(path.c_str(), backup.c_str(), false)) {
      files_.emplace_back(path, backup);
      return true;
    }
    // Removes what a failed copy may have left behind. The loop ends here because the failure
    // wasn't about the name, so another one wouldn't help.
    unlink(backup.c_str());
    break;
  }
  Log(SNAPSHOT_PREFIX "%s: Failed to keep a copy of '%s'.\n", "SnapshotFileRollback", path.c_str());
  return false;
}

// Works from the newest backup to the oldest and goes on after a failure, so one file that can't
// be put back doesn't keep the others from being restored.
void SnapshotFileRollback::Restore() {
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) {
    // The two names are still one file only if the backup is a hard link and the path was not
    // replaced. A backup made by copying is a different file and is renamed back even when nothing
    // changed.
    if (SameFile(it->first, it->second)) {
      unlink(it->second.c_str()); /* never changed; renaming a link onto itself does nothing */
      continue;
    }
    if (rename(it->second.c_str(), it->first.c_str()) != 0) {
      Log(SNAPSHOT_PREFIX "%s: Failed to put back '%s' (kept as '%s').\n", "SnapshotFileRollback",
          it->first.c_str(), it->second.c_str());
      continue;
    }
    SyncDirectory(it->first);
  }
  // Forgetting the entries also protects a backup that couldn't be renamed back: the Commit in the
  // destructor no longer sees it, so it stays on disk under the name given in the log.
  files_.clear();
}

// Makes the changes final by deleting the backups. The list is emptied, so a further Commit, such
// as the destructor's, does nothing.
void SnapshotFileRollback::Commit() {
  for (const auto &[path, backup] : files_) {
    unlink(backup.c_str());
  }
  files_.clear();
}

namespace {

// Holds borrowed pointers only and frees nothing. In the disk map uid 0 stands for the current
// state; in the state map it is refused by CheckMaps. The prefix change builds one with empty
// maps, since it needs just the record and the keys.
struct FixContext {
  SnapshotConfigInfo *info;
  KeyLocatorCache *keyData;
  KeySafeUserRing *ring;
  SnapshotDiskMapEntry *diskMap;
  uint32_t diskCount;
  SnapshotStateMapEntry *stateMap;
  uint32_t stateCount;
};

// The first entry with the uid wins. A second entry for the same uid is not reached, so its pairs
// stay unused and ReportUnused names them.
SnapshotDiskMapEntry *DiskEntry(const FixContext &context, int32_t uid) {
  for (uint32_t i = 0; i < context.diskCount; i++) {
    if (context.diskMap[i].uid == uid) {
      return &context.diskMap[i];
    }
  }
  return nullptr;
}

SnapshotStateMapEntry *StateEntry(const FixContext &context, int32_t uid) {
  for (uint32_t i = 0; i < context.stateCount; i++) {
    if (context.stateMap[i].uid == uid) {
      return &context.stateMap[i];
    }
  }
  return nullptr;
}

// Matches the recorded name by exact text, so oldPath must be spelled as the record spells it,
// relative or full. A null entry means that nothing is to change for this node.
void FixDisksPathNode(SnapshotDiskMapEntry *entry, SnapshotNode *node) {
  if (entry == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < entry->count; i++) {
    SnapshotPathPair &pair = entry->pairs[i];
    for (SnapshotDiskInfo &disk : node->disks) {
      if (pair.oldPath != nullptr && disk.fileName == pair.oldPath) {
        Log(SNAPSHOT_PREFIX "%s: Fixing disk path '%s' -> '%s' inside config & quen.\n",
            "SnapshotFixDisksPathNode", disk.fileName.c_str(), pair.newPath);
        disk.fileName = pair.newPath;
        pair.used = true;
        // A pair changes one disk and stops. Two disks recorded under the same name need two equal
        // pairs: the first pair renames the first disk, which no longer matches, and the second
        // pair then reaches the other. MapNodeDisks produces its pairs that way, one for each
        // matching disk.
        break;
      }
    }
  }
}

/* Sets every entry for which change (name, value, new value) answers true; the entries are
 * collected first, so that setting one does not disturb the walk. */
template <typename Change>
void ChangeEntries(Dictionary *dict, Change change) {
  // The names and values are copied out of the dictionary, so change works on strings that stay
  // intact while entries are being set.
  std::vector<std::pair<std::string, std::string>> entries;
  Dictionary_Iterate(
      dict,
      [](const char *name, const char *value, int, void *list) {
        static_cast<std::vector<std::pair<std::string, std::string>> *>(list)->emplace_back(
            name, value == nullptr ? "" : value);
      },
      &entries, false);
  for (const auto &[name, value] : entries) {
    std::string newValue;
    if (change(name, value, &newValue)) {
      // The new value comes before the format, and the format with its arguments spells the
      // entry's name. Passing the name through "%s" keeps a percent sign in it from being read as
      // a format.
      Dictionary_SetStringFmt(dict, newValue.c_str(), "%s", name.c_str());
    }
  }
}

/* A dictionary loaded from a saved configuration text and unlocked. */
Dictionary *LoadConfigText(const FixContext &context, const char *text, const char *function) {
  // The caller owns the returned dictionary and must free it. Both failures free it here and
  // return null.
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_LoadFromBuffer(dict, text, false)) {
    Log(SNAPSHOT_PREFIX "%s: unable to load dictionary from buffer.\n", function);
    Dictionary_Free(dict);
    return nullptr;
  }
  if (Dictionary_IsEncrypted(dict) && !Dictionary_Unlock(dict, context.keyData, context.ring)) {
    Log(SNAPSHOT_PREFIX "%s: unable to unlock dictionary.\n", function);
    Dictionary_Free(dict);
    return nullptr;
  }
  return dict;
}

/* Rewrites the configuration saved in the state file at path with change (name, value, data)
 * deciding the new values. */
template <typename Change>
SnapshotError RewriteSavedConfig(const FixContext &context, const std::string &path,
                                 const char *function, Change change) {
  SnapshotConfigData data{};
  SnapshotError error = SnapshotDumperData(context.info, path.c_str(), &data, false, true);
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to extract config from checkpoint file %s.\n", function,
        path.c_str());
    return error;
  }
  Dictionary *dict = LoadConfigText(context, data.configText, function);
  // The extracted data is released before the result is tested, so the failure path below has
  // nothing of it to free.
  SnapshotFreeConfigData(&data);
  if (dict == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_DICTIONARY);
  }
  ChangeEntries(dict, change);
  char *text = nullptr;
  size_t length = 0;
  if (!Dictionary_WriteToBuffer(dict, true, &text, &length)) {
    Log(SNAPSHOT_PREFIX "%s: unable to generate dictionary buffer.\n", function);
    Dictionary_Free(dict);
    return SnapshotKind(SNAPSHOT_ERROR_DICTIONARY);
  }
  Dictionary_Free(dict);
  // The text is taken by its length rather than up to a terminator, and the same length goes to
  // the replacement below.
  std::string configText(text, length);
  free(text);
  // The block is replaced even when change altered no entry, so a state file passed to this method
  // counts as changed and must have been kept beforehand.
  error = SnapshotReplaceCheckpointBlock(context.info, path.c_str(), "Snapshot", "cfgFile",
                                         configText.data(), configText.size());
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: failed to update checkpoint for checkpoint %s: %s (%d).\n", function,
        path.c_str(), Snapshot_Err2String(error), static_cast<int>(error.kind));
  }
  return error;
}

// Applies the maps to the configuration saved in one state file. The uid picks the entries; the
// suspend file is handled with uid 0 and so gets the same disk pairs as the current state.
SnapshotError FixCheckpoint(const FixContext &context, const std::string &path, int32_t uid) {
  const char *function = "SnapshotFixCheckpoint";
  SnapshotDiskMapEntry *entry = DiskEntry(context, uid);
  const bool moved = StateEntry(context, uid) != nullptr;
  SnapshotConfigInfo *info = context.info;
  return RewriteSavedConfig(
      context, path, function,
      [&](const std::string &name, const std::string &value, std::string *newValue) {
        const char *key = name.c_str();
        // Selects entries such as "scsi0:1.fileName" or "ide0:0.filename", ignoring case. Without
        // a disk entry for this uid the test fails and the key falls through to the later checks,
        // which leave it unchanged.
        if ((HasPrefixNoCase(key, "ide") || HasPrefixNoCase(key, "scsi")) &&
            HasSuffixNoCase(key, "fileName") && entry != nullptr) {
          for (uint32_t i = 0; i < entry->count; i++) {
            SnapshotPathPair &pair = entry->pairs[i];
            if (pair.oldPath == nullptr || value != pair.oldPath) {
              continue;
            }
            // The short name is stored only if the search finds that very file. For "/new/d0.img"
            // the value becomes "d0.img" when the search leads to the same file; if it finds
            // another d0.img first, or none, the full path is stored.
            std::string base = SnapshotBaseOf(pair.newPath);
            *newValue =
                SameFile(SnapshotFindInSearchPath(info, base), pair.newPath) ? base : pair.newPath;
            Log(SNAPSHOT_PREFIX "%s: Fixed path for '%s' inside snapshot %d.\n", function,
                value.c_str(), uid);
            // Marks the pair here as well as in FixDisksPathNode, so a path that occurs only in a
            // saved configuration still counts as used.
            pair.used = true;
            return true;
          }
          return false;
        }
        // The saved search path and working directory are brought up to date only for a snapshot
        // whose state file moved. The suspend file, handled as uid 0, has no state entry and keeps
        // its own values.
        if (moved && strcasecmp(key, "fileSearchPath") == 0) {
          *newValue = info->configuredSearchPath;
          Log(SNAPSHOT_PREFIX "%s: Setting fileSearchPath for snapshot %d to %s.\n", function, uid,
              newValue->c_str());
          return true;
        }
        if (moved && strcasecmp(key, "workingDir") == 0) {
          *newValue = info->workingDir;
          Log(SNAPSHOT_PREFIX "%s: Setting workingDir for snapshot %d to %s.\n", function, uid,
              newValue->c_str());
          return true;
        }
        return false;
      });
}

// A path that is missing or isn't a directory answers false, so PruneSearchPath keeps such an
// element; it drops only a directory that was seen to be empty.
bool IsEmptyDirectory(const std::string &path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return false;
  }
  int count = File_ListDirectory(path.c_str(), nullptr);
  return count == 0;
}

/* "." first, then each element put first in turn (an empty directory dropped, a later duplicate
 * removed): a, b, c with b empty gives c;a;. */
void PruneSearchPath(SnapshotConfigInfo *info) {
  // An unset search path stays unset; without this return it would become ".".
  if (info->configuredSearchPath.empty()) {
    return;
  }
  std::vector<std::string> list = {"."};
  std::string old = info->configuredSearchPath;
  size_t start = 0;
  while (start <= old.size()) {
    size_t end = old.find(';', start);
    std::string element =
        old.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // After the last element start goes one past the size, which ends the loop. With a trailing
    // ';' start equals the size, and one more round sees an empty element and skips it.
    start = end == std::string::npos ? old.size() + 1 : end + 1;
    if (element.empty()) {
      continue;
    }
    // A relative element is completed only for the test of the directory; the search path keeps it
    // as it was written.
    std::string full = element[0] == '/' ? element : info->vmDirectory + "/" + element;
    if (IsEmptyDirectory(full)) {
      continue;
    }
    // Removing the earlier equal element lets the later one move to the front: "a;b;a" goes
    // through "a;." and "b;a;." to "a;b;.". The starting "." is treated alike, so ".;a" gives
    // "a;." with a single dot.
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == element) {
        list.erase(it);
        break;
      }
    }
    list.insert(list.begin(), element);
  }
  std::string pruned;
  for (const std::string &element : list) {
    pruned += (pruned.empty() ? "" : ";") + element;
  }
  Log(SNAPSHOT_PREFIX "%s: Old fileSearchPath = '%s', new fileSearchPath = '%s'.\n",
      "SnapshotPruneSearchPath", old.c_str(), pruned.c_str());
  info->configuredSearchPath = pruned;
}

// Tests the maps before any file is touched and sets the used marks to false, so marks left by an
// earlier call can't hide an unused entry. The new files must already be in place: a fix changes
// references and moves nothing. Old paths aren't tested here; a null one simply matches no disk.
SnapshotError CheckMaps(const char *function, SnapshotDiskMapEntry *diskMap, uint32_t diskCount,
                        SnapshotStateMapEntry *stateMap, uint32_t stateCount) {
  if (diskCount > 0 && diskMap == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Invalid disk map.\n", function);
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  for (uint32_t i = 0; i < diskCount; i++) {
    SnapshotDiskMapEntry &entry = diskMap[i];
    for (uint32_t j = 0; j < entry.count; j++) {
      // The test for null pairs comes first in the condition, before pairs[j] is read.
      if (entry.pairs == nullptr || !IsAbsolute(entry.pairs[j].newPath) ||
          !File_Exists(entry.pairs[j].newPath)) {
        Log(SNAPSHOT_PREFIX "%s: Invalid entry in disk map.\n", function);
        return SnapshotKind(SNAPSHOT_ERROR_INVAL);
      }
      entry.pairs[j].used = false;
    }
  }
  if (stateCount > 0 && stateMap == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Invalid snapshot map.\n", function);
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  for (uint32_t i = 0; i < stateCount; i++) {
    // A uid of 0 is refused because it names the current state, which has no snapshot state file
    // to move.
    if (stateMap[i].uid == 0 || !IsAbsolute(stateMap[i].newPath) ||
        !File_Exists(stateMap[i].newPath)) {
      Log(SNAPSHOT_PREFIX "%s: Invalid entry in snapshot map.\n", function);
      return SnapshotKind(SNAPSHOT_ERROR_INVAL);
    }
    stateMap[i].used = false;
  }
  return kSnapshotSuccess;
}

/* The VM directory and its working directory (made full against it). */
bool InVmOrWorkingDirectory(const SnapshotConfigInfo *info, const std::string &path) {
  // The directory itself is compared, so a file in a subdirectory doesn't qualify: "/vm/old/s1"
  // has the directory "/vm/old", which is not "/vm". The comparison is by SameFile, so a symbolic
  // link to the VM directory is accepted.
  std::string directory = DirName(path);
  if (SameFile(directory, info->vmDirectory)) {
    return true;
  }
  if (info->workingDir.empty()) {
    return false;
  }
  std::string working =
      info->workingDir[0] == '/' ? info->workingDir : info->vmDirectory + "/" + info->workingDir;
  return SameFile(directory, working);
}

/* The changes of a fix (steps after the checks); the caller restores on failure. */
SnapshotError ApplyFix(FixContext &context, const std::string &suspendFile,
                       SnapshotFileRollback *rollback) {
  const char *function = "SnapshotFixPathsInt";
  SnapshotConfigInfo *info = context.info;
  std::vector<SnapshotNode *> nodes = PathNodes(info);
  /* Every file that may change is kept before the first change. */
  std::vector<std::string> stateFiles;
  for (SnapshotNode *node : nodes) {
    // For a moved snapshot the record still holds the old name, so the path is taken from the map;
    // the others are found through the search path.
    SnapshotStateMapEntry *moved = node->uid == 0 ? nullptr : StateEntry(context, node->uid);
    std::string path =
        moved != nullptr ? moved->newPath : SnapshotFindInSearchPath(info, node->fileName);
    if (path.empty()) {
      Log(SNAPSHOT_PREFIX "%s: can't find checkpoint file %s.\n", "SnapshotFixPathsInsideSnapshot",
          node->fileName.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
    }
    stateFiles.push_back(path);
  }
  // The backups start only after the whole list of state files was resolved, so a missing state
  // file ends the fix before a single backup is made.
  for (const std::string &path : stateFiles) {
    if (!rollback->Keep(path)) {
      return SnapshotErrorFromFileIO(FILEIO_ERROR);
    }
  }
  // The suspend file and the database are kept only if there are such files, while the
  // configuration must be kept in every case. Any failure here comes before the first change.
  if ((!suspendFile.empty() && !rollback->Keep(suspendFile)) || !rollback->Keep(info->configPath) ||
      (File_Exists(info->databasePath.c_str()) && !rollback->Keep(info->databasePath))) {
    return SnapshotErrorFromFileIO(FILEIO_ERROR);
  }

  for (SnapshotNode *node : nodes) {
    if (node->uid == 0) {
      continue;
    }
    FixDisksPathNode(DiskEntry(context, node->uid), node);
    SnapshotStateMapEntry *entry = StateEntry(context, node->uid);
    if (entry == nullptr) {
      continue;
    }
    // The record gets the bare file name, so the search must lead from that name to the very file
    // given in the map. Another file of the same name found first would attach the wrong state to
    // the snapshot, and the fix stops instead.
    std::string base = SnapshotBaseOf(entry->newPath);
    if (!SameFile(SnapshotFindInSearchPath(info, base), entry->newPath)) {
      Log(SNAPSHOT_PREFIX "%s: '%s' doesn't exists in fileSearchPath.\n", "SnapshotFixPathsNode",
          base.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
    }
    node->fileName = base;
    Log(SNAPSHOT_PREFIX "%s: Fixed & storing path '%s'\n", "SnapshotFixPathsNode", entry->newPath);
    entry->used = true;
  }
  // The current state isn't handled in the loop, which skips uid 0, so its disks are fixed here
  // with the entry for uid 0.
  FixDisksPathNode(DiskEntry(context, 0), info->currentState);
  // This must come before the state files are rewritten: FixCheckpoint copies the pruned search
  // path into the saved configuration of each moved snapshot.
  PruneSearchPath(info);

  for (SnapshotNode *node : nodes) {
    // Looks the files up again because the names and the search path changed above; the paths
    // collected for the backups may no longer be what the record leads to.
    std::string path = SnapshotFindInSearchPath(info, node->fileName);
    if (path.empty()) {
      Log(SNAPSHOT_PREFIX "%s: can't find checkpoint file %s.\n", "SnapshotFixPathsInsideSnapshot",
          node->fileName.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
    }
    SnapshotError error = FixCheckpoint(context, path, node->uid);
    if (SnapshotFailed(error)) {
      return error;
    }
  }
  if (!suspendFile.empty()) {
    SnapshotError error = FixCheckpoint(context, suspendFile, 0);
    if (SnapshotFailed(error)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to fix paths in suspend checkpoint: %s (%d).\n", function,
          Snapshot_Err2String(error), static_cast<int>(error.kind));
      return error;
    }
  }
  // Up to here the changes to the record exist only in memory. The state files are rewritten
  // first, and the write of the record follows once they have all succeeded.
  SnapshotError error = SnapshotConfigInfoWrite(info);
  if (SnapshotFailed(error)) {
    return error;
  }
  SnapshotConfigInfo *check = nullptr;
  // Reads the written files back as a test. If they can't be loaded and expanded, the error makes
  // the caller restore the old ones. No lock is requested, since info was read with the read-write
  // lock and is still held.
  error = SnapshotConfigInfoReadAndExpand(info->configPath.c_str(), context.keyData, context.ring,
                                          SNAPSHOT_LOCK_NONE, true, &check);
  SnapshotConfigInfoRelease(check);
  return error;
}

/* Reports every pair and entry the fix did not use. */
SnapshotError ReportUnused(const FixContext &context) {
  // Goes through both maps to the end instead of stopping at the first unused entry, so the log
  // names each of them.
  SnapshotError error = kSnapshotSuccess;
  const SnapshotError invalid = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  for (uint32_t i = 0; i < context.diskCount; i++) {
    for (uint32_t j = 0; j < context.diskMap[i].count; j++) {
      if (!context.diskMap[i].pairs[j].used) {
        Log(SNAPSHOT_PREFIX "Failed to fix path for '%s' : %s (%d).\n",
            context.diskMap[i].pairs[j].newPath, Snapshot_Err2String(invalid),
            static_cast<int>(invalid.kind));
        error = invalid;
      }
    }
  }
  for (uint32_t i = 0; i < context.stateCount; i++) {
    if (!context.stateMap[i].used) {
      Log(SNAPSHOT_PREFIX "Failed to fix path for '%s' : %s (%d).\n", context.stateMap[i].newPath,
          Snapshot_Err2String(invalid), static_cast<int>(invalid.kind));
      error = invalid;
    }
  }
  return error;
}

}  // namespace

/*
 * The fix by whole paths. rollback (may be NULL) keeps the old files; without one a failure
 * before the end restores them here. *ranToEnd tells whether every change was written.
 */
SnapshotError SnapshotFixPathsInt(const char *configPath, KeyLocatorCache *keyData,
                                  KeySafeUserRing *ring, SnapshotDiskMapEntry *diskMap,
                                  uint32_t diskCount, SnapshotStateMapEntry *stateMap,
                                  uint32_t stateCount, bool checkOnly,
                                  SnapshotFileRollback *rollback, bool *ranToEnd) {
  const char *function = "SnapshotFixPathsInt";
  if (ranToEnd != nullptr) {
    *ranToEnd = false;
  }
  // Nothing is fixed while a snapshot is uncommitted. The test precedes the argument checks, so
  // this error is returned even for bad arguments.
  if (snapshotUncommittedUID != 0) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_UNCOMMITTED));
  }
  if (configPath == nullptr || (diskCount == 0 && stateCount == 0)) {
    Log(SNAPSHOT_PREFIX
        "%s: Invalid input: numDiskMapEntries = %u, numSnapMapEntries = %u or null config "
        "file.\n",
        function, diskCount, stateCount);
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  SnapshotError error = CheckMaps(function, diskMap, diskCount, stateMap, stateCount);
  if (SnapshotFailed(error)) {
    return SnapshotLogged(function, error);
  }
  char *fullText = File_FullPath(configPath);
  if (fullText == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Unable to get full path name for '%s'.\n", function, configPath);
    return SnapshotLogged(function, SnapshotErrorFromFileIO(FILEIO_ERROR));
  }
  std::string full = SnapshotTakeString(fullText);
  if (!File_Exists(full.c_str())) {
    Log(SNAPSHOT_PREFIX "%s %s doesn't exist.\n", function, full.c_str());
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  // Snapshots are recorded in the database, so a state map without an existing database can't
  // match anything and is refused early. A disk map alone may go on without one.
  if (stateCount > 0) {
    char *database = nullptr;
    SnapshotConfigGetQuenPath(full.c_str(), &database);
    bool exists = database != nullptr && File_Exists(database);
    if (!exists) {
      Log(SNAPSHOT_PREFIX "%s %s doesn't exist or invalid snapshot map.\n", function,
          database == nullptr ? full.c_str() : database);
    }
    // The log line above may still print the database path, so it is freed after that and before
    // the return.
    free(database);
    if (!exists) {
      return SnapshotLogged(function, SnapshotErrorFromFileIO(FILEIO_ERROR));
    }
  }
  FixContext context{nullptr, keyData, ring, diskMap, diskCount, stateMap, stateCount};
  error =
      SnapshotConfigInfoRead(full.c_str(), keyData, ring, SNAPSHOT_LOCK_READWRITE, &context.info);
  if (SnapshotFailed(error)) {
    return SnapshotLogged(function, error);
  }
  SnapshotConfigInfo *info = context.info;
  SnapshotConfigInfoExpandVM(info);
  // The condition on error ends the loop at the first file outside both directories. This runs
  // before ApplyFix, so a refusal leaves the files unchanged.
  for (uint32_t i = 0; i < stateCount && !SnapshotFailed(error); i++) {
    if (!InVmOrWorkingDirectory(info, stateMap[i].newPath)) {
      Log(SNAPSHOT_PREFIX "%s: Snapshot file should be moved to VM dir or working dir.\n",
          function);
      error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
    }
  }
  std::string suspendFile;
  // A recorded suspend file must be found before the changes begin, because its saved
  // configuration is rewritten too.
  if (!SnapshotFailed(error) && !info->checkpointFile.empty()) {
    suspendFile = SnapshotFindInSearchPath(info, info->checkpointFile);
    if (suspendFile.empty()) {
      Log(SNAPSHOT_PREFIX "%s: Can't find suspend file %s.\n", function,
          info->checkpointFile.c_str());
      error = SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
    }
  }
  // With checkOnly the method ends after the checks: success then means that the maps were
  // accepted, and *ranToEnd stays false.
  if (!SnapshotFailed(error) && !checkOnly) {
    SnapshotFileRollback own;
    // With the caller's rollback, the backups outlive this method and the caller decides about
    // restoring. With the local one, they are deleted at the end of this block, so a failure must
    // restore before that.
    SnapshotFileRollback *kept = rollback != nullptr ? rollback : &own;
    error = ApplyFix(context, suspendFile, kept);
    if (SnapshotFailed(error)) {
      if (rollback == nullptr) {
        Log(SNAPSHOT_PREFIX "%s: Restoring the files changed so far.\n", function);
        own.Restore();
      }
    } else {
      if (ranToEnd != nullptr) {
        *ranToEnd = true;
      }
      // *ranToEnd is already true here, which lets a caller tell the two kinds of error apart:
      // false means the changes stopped on the way, true means they were written but some entry
      // matched nothing.
      error = ReportUnused(context);
    }
  }
  SnapshotConfigInfoRelease(info);
  return SnapshotLogged(function, error);
}

// Has the signature of a SnapshotTreeIterate callback, and data must point to a
// SnapshotDiskRename. It compares the recorded text exactly and renames each matching disk of the
// node, not just the first.
bool SnapshotRenameDiskInSnapshot(SnapshotNode *node, void *data) {
  const auto *rename = static_cast<const SnapshotDiskRename *>(data);
  for (SnapshotDiskInfo &disk : node->disks) {
    if (disk.fileName == rename->oldName) {
      disk.fileName = rename->newName;
    }
  }
  return true;
}

// Passes no rollback, so a failure on the way is undone inside. If the changes were written but an
// entry was unused, the call returns an error and the changes stay.
SnapshotError Snapshot_FixPaths(const char *configPath, KeyLocatorCache *keyData,
                                KeySafeUserRing *ring, SnapshotDiskMapEntry *diskMap,
                                uint32_t diskCount, SnapshotStateMapEntry *stateMap,
                                uint32_t stateCount) {
  return SnapshotFixPathsInt(configPath, keyData, ring, diskMap, diskCount, stateMap, stateCount,
                             false, nullptr, nullptr);
}

/*
 * The fix by old/new path pairs.
 */
namespace {

// The vectors run in step: pairs[i] belongs to disks[i] and stateTexts[i] to states[i], while the
// two string vectors hold the texts of all pairs in one flat sequence. The pointers in pairs,
// disks and states stay null while the vectors grow, since growth can move the strings and leave
// earlier pointers dangling.
struct AltLists {
  std::vector<SnapshotDiskMapEntry> disks;
  std::vector<std::vector<SnapshotPathPair>> pairs; /* one vector per disk entry */
  std::vector<std::string> strings[2];              /* owners of the pairs' texts */
  std::vector<SnapshotStateMapEntry> states;
  std::vector<std::string> stateTexts;
};

/* Records the node's disks whose resolved path is an old disk path (of a pair that changes). */
SnapshotError MapNodeDisks(SnapshotConfigInfo *info, const SnapshotPathMaps *maps,
                           SnapshotNode *node, int32_t uid, AltLists *lists) {
  std::vector<SnapshotPathPair> pairs;
  std::vector<std::pair<std::string, std::string>> texts;
  // Builds at most one disk entry for the node. A pair with equal paths is skipped before the
  // disks are looked at, so it can't cause a NOTFOUND.
  for (uint32_t i = 0; i < maps->diskCount; i++) {
    if (strcmp(maps->oldDisks[i], maps->newDisks[i]) == 0) {
      continue;
    }
    for (const SnapshotDiskInfo &disk : node->disks) {
      std::string resolved = !disk.fileName.empty() && disk.fileName[0] == '/'
                                 ? disk.fileName
                                 : SnapshotFindInSearchPath(info, disk.fileName);
      // One disk that can't be resolved fails the whole mapping, even if it has nothing to do with
      // the pair at hand.
      if (resolved.empty()) {
        Log(SNAPSHOT_PREFIX "Couldn't find disk '%s' in searchPath '%s'.\n", disk.fileName.c_str(),
            info->searchPath.c_str());
        return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
      }
      // The comparison uses the resolved path, but the recorded name is stored, because
      // FixDisksPathNode later matches that text. A disk recorded as "d0.img" and found at
      // "/old/d0.img" yields the pair "d0.img" and "/new/d0.img".
      if (resolved == maps->oldDisks[i]) {
        texts.emplace_back(disk.fileName, maps->newDisks[i]);
      }
    }
  }
  if (!texts.empty()) {
    lists->pairs.emplace_back();
    for (const auto &[stored, newPath] : texts) {
      lists->strings[0].push_back(stored);
      lists->strings[1].push_back(newPath);
      // Just a place for the pair; Snapshot_FixPathsAlt fills in the pointers later by walking the
      // strings in this same order.
      lists->pairs.back().push_back({nullptr, nullptr, false});
    }
    lists->disks.push_back({uid, static_cast<uint32_t>(texts.size()), nullptr});
  }
  return kSnapshotSuccess;
}

}  // namespace

SnapshotError Snapshot_FixPathsAlt(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, const SnapshotPathMaps *maps,
                                   bool noRestore) {
  const char *function = "Snapshot_FixPathsAlt";
  if (configPath == nullptr || maps == nullptr || (maps->diskCount == 0 && maps->stateCount == 0)) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  for (uint32_t i = 0; i < maps->diskCount; i++) {
    // The old path must be absolute, as it is compared with resolved paths. The new one is only
    // tested for null here; CheckMaps later demands that it is absolute and exists.
    if (!IsAbsolute(maps->oldDisks[i]) || maps->newDisks[i] == nullptr) {
      Log(SNAPSHOT_PREFIX "%s: Invalid entry in disk map.\n", function);
      return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
    }
  }
  for (uint32_t i = 0; i < maps->stateCount; i++) {
    if (!IsAbsolute(maps->oldStates[i]) || maps->newStates[i] == nullptr) {
      Log(SNAPSHOT_PREFIX "%s: Invalid entry in snapshot map.\n", function);
      return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
    }
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READ, &info);
  if (SnapshotFailed(error)) {
    return SnapshotLogged(function, error);
  }
  SnapshotConfigInfoExpandVM(info);
  AltLists lists;
  for (SnapshotNode *node : PathNodes(info)) {
    if (node->uid == 0) {
      continue;
    }
    if (maps->diskCount > 0) {
      error = MapNodeDisks(info, maps, node, node->uid, &lists);
      if (SnapshotFailed(error)) {
        Log(SNAPSHOT_PREFIX "%s : Generating fix paths map failed for snapshot UID %d : %s (%d).\n",
            "SnapshotGenerateFixPathsMap", node->uid, Snapshot_Err2String(error),
            static_cast<int>(error.kind));
        Log(SNAPSHOT_PREFIX "%s: Failed to generate pathMap for snapshot nodes: %s (%d)\n",
            function, Snapshot_Err2String(error), static_cast<int>(error.kind));
        break;
      }
    }
    // The file name can't be empty here, because PathNodes leaves out such nodes, so its first
    // character can be read.
    std::string statePath =
        node->fileName[0] == '/'
            ? node->fileName
            : SnapshotTakeString(Snapshot_MakeFullPath(
                  info->workingDir.c_str(), info->vmDirectory.c_str(), node->fileName.c_str()));
    for (uint32_t i = 0; i < maps->stateCount; i++) {
      // The first pair that matches settles the snapshot, so a uid gets at most one state entry. A
      // pair with equal paths is passed over.
      if (strcmp(maps->oldStates[i], maps->newStates[i]) != 0 && statePath == maps->oldStates[i]) {
        lists.stateTexts.push_back(maps->newStates[i]);
        lists.states.push_back({node->uid, nullptr, false});
        break;
      }
    }
  }
  if (!SnapshotFailed(error) && maps->diskCount > 0) {
    error = MapNodeDisks(info, maps, info->currentState, 0, &lists);
    if (SnapshotFailed(error)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to generate pathMap of current disks: %s (%d)\n", function,
          Snapshot_Err2String(error), static_cast<int>(error.kind));
    }
  }
  // The path is copied out because the record is released next. The release must come before the
  // fix, which asks for the read-write lock on the same VM.
  std::string fullConfig = info->configPath;
  SnapshotConfigInfoRelease(info);
  if (SnapshotFailed(error)) {
    return SnapshotLogged(function, error);
  }
  // Returns here because SnapshotFixPathsInt would answer two empty maps with INVAL, while having
  // nothing to change counts as success.
  if (lists.disks.empty() && lists.states.empty()) {
    Log(SNAPSHOT_PREFIX
        "%s: All identical disks and snapshot paths were passed. Returning success.\n",
        function);
    return kSnapshotSuccess;
  }
  /* The texts are settled: point the entries at them. */
  size_t next = 0;
  for (size_t i = 0; i < lists.disks.size(); i++) {
    // The counter next runs on across the entries: with two pairs in the first entry and one in
    // the second, they take the strings 0, 1 and 2.
    for (SnapshotPathPair &pair : lists.pairs[i]) {
      pair.oldPath = lists.strings[0][next].c_str();
      pair.newPath = lists.strings[1][next].c_str();
      next++;
    }
    lists.disks[i].pairs = lists.pairs[i].data();
  }
  for (size_t i = 0; i < lists.states.size(); i++) {
    lists.states[i].newPath = lists.stateTexts[i].c_str();
  }
  SnapshotFileRollback rollback;
  bool ranToEnd = false;
  error =
      SnapshotFixPathsInt(fullConfig.c_str(), keyData, ring, lists.disks.data(),
                          static_cast<uint32_t>(lists.disks.size()), lists.states.data(),
                          static_cast<uint32_t>(lists.states.size()), false, &rollback, &ranToEnd);
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to fix paths: %s (%d)\n", function, Snapshot_Err2String(error),
        static_cast<int>(error.kind));
    // noRestore matters only when the changes were written to the end and the error came from
    // unused entries; it then keeps them. A fix that stopped on the way is restored whatever
    // noRestore says.
    if (!noRestore || !ranToEnd) {
      Log(SNAPSHOT_PREFIX "%s: Restoring old paths...\n", function);
      rollback.Restore();
    }
  }
  // After a Restore the list is empty and this does nothing. Otherwise it deletes the backups and
  // the new files stay.
  rollback.Commit();
  return error;
}

/*
 * The change of path prefixes.
 */
namespace {

// The arrays of prefixes are borrowed and hold count strings each, paired by position. Failures
// are collected instead of ending the work at once, and the count in failures decides at the end
// whether everything is put back.
struct PrefixContext {
  const char **oldPrefixes;
  const char **newPrefixes;
  uint32_t count;
  KeyLocatorCache *keyData;
  KeySafeUserRing *ring;
  std::string report;
  uint32_t failures;
};

/* The value with its prefix replaced; false when no prefix leads it. */
bool ReplacePrefix(const PrefixContext &context, const std::string &value, std::string *result) {
  char *replaced =
      File_ReplacePrefix(value.c_str(), context.count, context.oldPrefixes, context.newPrefixes);
  if (replaced == nullptr) {
    return false;
  }
  *result = SnapshotTakeString(replaced);
  return true;
}

/* The new value of one entry: every element of the search path (order kept), any other value
 * when a prefix leads it. */
bool PrefixValue(const PrefixContext &context, const std::string &name, const std::string &value,
                 std::string *newValue) {
  // Entries are not chosen by name: any value led by an old prefix is changed, whatever its key.
  // Only the search path is treated apart, because a prefix may lead an element in its middle.
  if (strcasecmp(name.c_str(), "fileSearchPath") != 0) {
    return ReplacePrefix(context, value, newValue);
  }
  newValue->clear();
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    std::string element =
        value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? value.size() + 1 : end + 1;
    if (element.empty()) {
      // Empty elements are dropped on the way. With "/old" replaced by "/new", the value
      // "/old/a;;/b" becomes "/new/a;/b".
      continue;
    }
    std::string replaced;
    *newValue += (newValue->empty() ? "" : ";") +
                 (ReplacePrefix(context, element, &replaced) ? replaced : element);
  }
  // Compares the rebuilt text with the old one, so dropping an empty element counts as a change
  // even if no prefix matched: "/b;;/c" is stored as "/b;/c".
  return *newValue != value;
}

// Adds one line to the report and raises the count together, so the two outputs of the prefix
// change agree.
void AddFailure(PrefixContext *context, const std::string &path, SnapshotError error) {
  context->report += path + ": " + Snapshot_Err2String(error) + "\n";
  context->failures++;
}

// Loads from the open file and writes back to the same one; opening and closing it is left to the
// caller, as is recording the failure.
SnapshotError PrefixChangeDictionary(FileIODescriptor *file, PrefixContext *context) {
  const char *function = "SnapshotPathPrefixChangeDictionary";
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_LoadOpenFileAndUnlock(dict, file, context->keyData, context->ring)) {
    Log(SNAPSHOT_PREFIX "%s: failed to load and unlock dictionary.\n", function);
    Dictionary_Free(dict);
    return SnapshotKind(SNAPSHOT_ERROR_DICTIONARY);
  }
  ChangeEntries(dict,
                [&](const std::string &name, const std::string &value, std::string *newValue) {
                  return PrefixValue(*context, name, value, newValue);
                });
  MsgList *messages = nullptr;
  bool written = Dictionary_WriteToOpenFile(dict, file, &messages);
  MsgList_Free(messages);
  Dictionary_Free(dict);
  if (!written) {
    Log(SNAPSHOT_PREFIX "%s: failed to write dictionary.\n", function);
    return SnapshotKind(SNAPSHOT_ERROR_DICTIONARY);
  }
  return kSnapshotSuccess;
}

/* The dictionary file at path; a missing file is passed over when it may be missing. */
void PrefixChangeDictionaryFile(const std::string &path, bool mayBeMissing,
                                SnapshotFileRollback *rollback, PrefixContext *context) {
  const char *function = "Snapshot_PathPrefixChange";
  // When mayBeMissing is false, a missing file goes on to Keep, fails there and is recorded as a
  // failure.
  if (mayBeMissing && !File_Exists(path.c_str())) {
    Log(SNAPSHOT_PREFIX "%s %s not found.\n", function, path.c_str());
    return;
  }
  // The backup comes before the file is opened for writing; without one the file is left alone,
  // since it couldn't be put back.
  if (!rollback->Keep(path)) {
    AddFailure(context, path, SnapshotErrorFromFileIO(FILEIO_ERROR));
    return;
  }
  FileIODescriptor file;
  FileIO_Init(&file);
  FileIOResult result = FileIO_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN);
  if (result != FILEIO_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Open error on '%s': %s\n", function, path.c_str(),
        FileIO_ErrorText(result));
    AddFailure(context, path, SnapshotErrorFromFileIO(result));
    return;
  }
  SnapshotError error = PrefixChangeDictionary(&file, context);
  // The file is closed before the result is looked at, so the error path doesn't leave it open.
  FileIO_Close(&file);
  if (SnapshotFailed(error)) {
    Log(SNAPSHOT_PREFIX "%s: failed to fix paths in dictionary %s: %s (%d).\n", function,
        path.c_str(), Snapshot_Err2String(error), static_cast<int>(error.kind));
    AddFailure(context, path, error);
  }
}

void PrefixChangeCheckpoint(SnapshotConfigInfo *info, const std::string &path,
                            SnapshotFileRollback *rollback, PrefixContext *context) {
  if (!rollback->Keep(path)) {
    AddFailure(context, path, SnapshotErrorFromFileIO(FILEIO_ERROR));
    return;
  }
  // The maps are empty because PrefixValue decides the new values here; RewriteSavedConfig takes
  // only the record, the keys and the ring from this context.
  FixContext fix{info, context->keyData, context->ring, nullptr, 0, nullptr, 0};
  SnapshotError error = RewriteSavedConfig(
      fix, path, "SnapshotPathPrefixChangeCheckpoint",
      [&](const std::string &name, const std::string &value, std::string *newValue) {
        return PrefixValue(*context, name, value, newValue);
      });
  if (SnapshotFailed(error)) {
    AddFailure(context, path, error);
  }
}

/* The disk at path and its parents found through their parent references, child first. */
std::vector<std::string> ChainFiles(const std::string &path, KeySafeUserRing *ring) {
  std::vector<std::string> chain;
  std::string current = path;
  // The limit of 4096 files ends the walk when parent references form a loop.
  while (!current.empty() && chain.size() < 4096) {
    chain.push_back(current);
    DiskHandle *handle = nullptr;
    DivuVovInfo *info = nullptr;
    std::string hint;
    if (DivuVov_IsSuccess(
            DivuVov_OpenWithInfo(current.c_str(), OPEN_NOIO | OPEN_RDONLY, ring, &handle, &info))) {
      hint = info->parentFileNameHint != nullptr ? info->parentFileNameHint : "";
      DivuVov_FreeInfo(info);
      DivuVov_Close(handle);
    }
    char *parent = nullptr;
    // The chain ends at a disk without a parent hint, at one that can't be opened, which also
    // leaves the hint empty, or at a parent that can't be located. The files found so far are
    // returned, with the given path at the front.
    if (hint.empty() ||
        DivuVov_IsFailure(DivuVov_GetParentFullPath(current.c_str(), hint.c_str(), &parent))) {
      free(parent);
      break;
    }
    current = SnapshotTakeString(parent);
  }
  return chain;
}

}  // namespace

SnapshotError Snapshot_PathPrefixChange(const char *configPath, KeyLocatorCache *keyData,
                                        KeySafeUserRing *ring, const char **oldPrefixes,
                                        const char **newPrefixes, uint32_t count, bool disks,
                                        char **failureReport, uint32_t *failureCount) {
  const char *function = "Snapshot_PathPrefixChange";
  if (configPath == nullptr || oldPrefixes == nullptr || newPrefixes == nullptr || count == 0 ||
      failureReport == nullptr || failureCount == nullptr) {
    return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
  }
  *failureReport = nullptr;
  *failureCount = 0;
  // From here on both outputs are set, so a refusal returns a null report and 0 failures; the
  // caller then has only the error to go by.
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (SnapshotFailed(error)) {
    return SnapshotLogged(function, error);
  }
  char *fullText = File_FullPath(configPath);
  if (fullText == nullptr) {
    Log(SNAPSHOT_PREFIX "Unable to get full path name for '%s'.\n", configPath);
    return SnapshotLogged(function, SnapshotErrorFromFileIO(FILEIO_ERROR));
  }
  const std::string full = SnapshotTakeString(fullText);
  PrefixContext context{oldPrefixes, newPrefixes, count, keyData, ring, "", 0};
  // One rollback spans the dictionaries and the state files. On the successful return its
  // destructor deletes the backups.
  SnapshotFileRollback rollback;
  // The configuration must exist, whereas the database and shared.lurm may be missing.
  PrefixChangeDictionaryFile(full, false, &rollback, &context);
  char *database = nullptr;
  SnapshotConfigGetQuenPath(full.c_str(), &database);
  if (database != nullptr) {
    PrefixChangeDictionaryFile(database, true, &rollback, &context);
  }
  free(database);
  PrefixChangeDictionaryFile(DirName(full) + "/shared.lurm", true, &rollback, &context);

  /* Disk files changed (each disk with its parents), for undoing them with the prefixes
   * swapped. */
  std::vector<std::string> disksDone;
  SnapshotConfigInfo *info = nullptr;
  // The record is read after the dictionaries were rewritten, so the searches below follow the new
  // prefixes. If a dictionary failed, this stage is skipped and info stays null.
  if (context.failures == 0) {
    error = SnapshotConfigInfoReadAndExpand(full.c_str(), keyData, ring, SNAPSHOT_LOCK_NONE, true,
                                            &info);
  }
  if (info != nullptr) {
    if (!info->checkpointFile.empty()) {
      std::string suspend = SnapshotFindInSearchPath(info, info->checkpointFile);
      if (suspend.empty()) {
        Log(SNAPSHOT_PREFIX "%s: can't find suspend file %s.\n", function,
            info->checkpointFile.c_str());
        AddFailure(&context, info->checkpointFile, SnapshotKind(SNAPSHOT_ERROR_NOTFOUND));
      } else {
        // The checkpoint method returns nothing, so a failure in it shows only as a rise in the
        // count.
        size_t before = context.failures;
        PrefixChangeCheckpoint(info, suspend, &rollback, &context);
        if (context.failures != before) {
          Log(SNAPSHOT_PREFIX "%s: failed to fix paths in suspend checkpoint: %s (%d).\n", function,
              suspend.c_str(), static_cast<int>(SNAPSHOT_ERROR_DUMPER));
        }
      }
    }
    // A failed state file doesn't end this loop, so the report names all the state files that
    // can't be changed, not just the first.
    for (SnapshotNode *node : PathNodes(info)) {
      std::string path = SnapshotFindInSearchPath(info, node->fileName);
      if (path.empty()) {
        Log(SNAPSHOT_PREFIX "%s: can't find checkpoint file %s.\n",
            "SnapshotPathPrefixChangeSnapshot", node->fileName.c_str());
        AddFailure(&context, node->fileName, SnapshotKind(SNAPSHOT_ERROR_NOTFOUND));
        continue;
      }
      PrefixChangeCheckpoint(info, path, &rollback, &context);
    }
    // The disks come last and only if nothing failed so far, because the rollback doesn't keep
    // them: undoing a disk means changing its prefixes again. For the same reason the first
    // failure ends the loop.
    for (size_t i = 0; disks && context.failures == 0 && i < info->currentState->disks.size();
         i++) {
      const SnapshotDiskInfo &disk = info->currentState->disks[i];
      std::string path = disk.fileName;
      if (path.empty() || !File_Exists(path.c_str())) {
        Log(SNAPSHOT_PREFIX "%s cannot find file %s in search path.\n", function,
            disk.fileName.c_str());
        AddFailure(&context, disk.fileName, SnapshotKind(SNAPSHOT_ERROR_NOTFOUND));
        break;
      }
      char *failedPath = nullptr;
      DivuVovError diskError = DivuVov_PathPrefixChange(path.c_str(), ring, oldPrefixes,
                                                        newPrefixes, count, true, &failedPath);
      if (DivuVov_IsFailure(diskError)) {
        Log(SNAPSHOT_PREFIX "%s Path resignature failed on %s : %s %d.\n", function,
            failedPath != nullptr ? failedPath : path.c_str(), DivuVov_Err2String(diskError),
            static_cast<int>(DivuVov_ErrorCode(diskError)));
        // failedPath may name another file than the disk itself, so it is preferred in the report
        // and freed only after its last use.
        AddFailure(&context, failedPath != nullptr ? failedPath : path,
                   SnapshotErrorFromDivuVov(diskError));
        free(failedPath);
        break;
      }
      free(failedPath);
      // The chain is collected after the change, when the references already lead to the parents
      // by their new paths.
      for (const std::string &file : ChainFiles(path, ring)) {
        disksDone.push_back(file);
      }
    }
    SnapshotConfigInfoRelease(info);
  } else if (SnapshotFailed(error)) {
    AddFailure(&context, full, error);
  }
  if (context.failures == 0) {
    return kSnapshotSuccess;
  }
  /* Nothing stays half-changed: the files go back and the disks take their old prefixes. */
  Log(SNAPSHOT_PREFIX "%s: %u file(s) could not be changed; putting back the others.\n", function,
      context.failures);
  rollback.Restore();
  // Undoes the disk files in reverse order with the two arrays of prefixes exchanged. A failure
  // here is logged but doesn't enter the report, which lists what stopped the change.
  for (auto it = disksDone.rbegin(); it != disksDone.rend(); ++it) {
    char *failedPath = nullptr;
    DivuVovError undo = DivuVov_PathPrefixChange(it->c_str(), ring, newPrefixes, oldPrefixes, count,
                                                 false, &failedPath);
    if (DivuVov_IsFailure(undo)) {
      Log(SNAPSHOT_PREFIX "%s Path resignature failed on %s : %s %d.\n", function,
          failedPath != nullptr ? failedPath : it->c_str(), DivuVov_Err2String(undo),
          static_cast<int>(DivuVov_ErrorCode(undo)));
    }
    free(failedPath);
  }
  *failureReport = Util_SafeStrdup(context.report.c_str());
  *failureCount = context.failures;
  // Individual errors are summed up as INVAL; the causes are in the report, one line per file. The
  // report is a fresh copy that the caller has to free.
  return SnapshotLogged(function, SnapshotKind(SNAPSHOT_ERROR_INVAL));
}
