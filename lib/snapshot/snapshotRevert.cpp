/*
 * Reverting to a snapshot, in two steps: what the snapshot's state file keeps is extracted into
 * temporary files beside the configuration (and new delta disks are branched on the snapshot's
 * disks), then the temporary files replace the VM's own. And the commit of an uncommitted
 * snapshot's mirror database.
 */
#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "snapshot.h"
#include "snapshotInt.h"
#include "snapshotStateInt.h"

namespace {

/* The temporary files of a revert, named after the VM's configuration. */
struct RevertFiles {
  std::string config;
  std::string nvram;
  std::string extended;
};

// All three names share one stem in the VM's directory, and the configuration takes the stem
// itself. With vmDirectory "/vms/a" and vmName "web" they are "/vms/a/web.tmpRevert",
// "/vms/a/web.tmpRevert.nvram" and "/vms/a/web.tmpRevert.zoxf".
RevertFiles RevertFilesOf(const SnapshotConfigInfo *info) {
  std::string stem = info->vmDirectory + "/" + info->vmName + ".tmpRevert";
  return {stem, stem + ".nvram", stem + ".zoxf"};
}

// Results of the unlinks are ignored because any of the files may be absent. It runs before an
// extraction, to clear what an earlier revert left, and after a failed one.
void RemoveRevertFiles(const RevertFiles &files) {
  for (const std::string *path : {&files.nvram, &files.extended, &files.config}) {
    File_UnlinkNoFollow(path->c_str());
  }
}

/* path may be written: it is absent, or it is a file this process may write. */
SnapshotError CheckWritable(const char *function, const std::string &path, bool directory) {
  // ENOENT passes only for a file, which can still be created; a missing directory is an error.
  if (access(path.c_str(), W_OK) == 0 || (!directory && errno == ENOENT)) {
    return kSnapshotSuccess;
  }
  // errno is kept before the logging and strerror calls, either of which may change it.
  int saved = errno;
  Log(SNAPSHOT_PREFIX "%s: can't write to %s '%s': %s\n", function,
      directory ? "directory" : "file", path.c_str(), strerror(saved));
  return SnapshotErrorFromErrno(saved);
}

/* Extraction: the temporary configuration (with new delta disks on the snapshot's disks), NVRAM
 * and extended configuration. Nothing of the VM's own files changes. */
SnapshotError Extract(SnapshotConfigInfo *info, int32_t uid, uint32_t flags,
                      const RevertFiles &files, int *type) {
  const char *function = "SnapshotExtract";
  SnapshotError error = CheckWritable(function, info->vmDirectory, true);
  // Once one check fails the rest are skipped, so the first error is the one returned.
  for (const std::string *path : {&files.config, &files.nvram, &files.extended}) {
    if (!SnapshotFailed(error)) {
      error = CheckWritable(function, *path, false);
    }
  }
  if (SnapshotFailed(error)) {
    return error;
  }
  // A screenshot node is answered like an unknown UID, as it holds no state to go back to.
  SnapshotNode *node = SnapshotTreeFindUID(info->root, uid);
  if (node == nullptr || node->type == SNAPSHOT_TYPE_SCREENSHOT) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't find snapshot with UID %d.\n", function, uid);
    return SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
  }
  char *found = nullptr;
  if (node->fileName.empty() ||
      !SnapshotFindFileInSearchPath(info, node->fileName.c_str(), &found)) {
    Log(SNAPSHOT_PREFIX "SnapshotExtract: Couldn't find snapshot file '%s'.\n",
        node->fileName.c_str());
    return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  }
  // The path is copied so that the allocated string can be freed at once; stateFile is needed
  // again below as the checkpoint file.
  std::string stateFile = found;
  free(found);

  // Restore decides what to do by whether a temporary NVRAM or extended configuration exists. A
  // file left by an earlier revert would therefore be taken for this snapshot's and moved over the
  // VM's own.
  RemoveRevertFiles(files);
  SnapshotConfigData data{};
  error = SnapshotDumperData(info, stateFile.c_str(), &data, false, false);
  // A negative size skips the write, so no temporary file appears and Restore takes its "absent"
  // branch. A size of 0 still goes through the write.
  if (!SnapshotFailed(error) && data.nvramSize >= 0) {
    error = SnapshotSetFileData(info, files.nvram.c_str(), true, data.nvram, data.nvramSize);
  }
  if (!SnapshotFailed(error) && data.extendedConfigSize >= 0) {
    error = SnapshotSetFileData(info, files.extended.c_str(), false, data.extendedConfig,
                                data.extendedConfigSize);
  }
  if (!SnapshotFailed(error)) {
    error = SnapshotSetDictData(info, files.config.c_str(), data.configText,
                                static_cast<int64_t>(strlen(data.configText)));
  }
  // Freed on success and failure alike, and only here, because the three writes above read
  // straight from its buffers.
  SnapshotFreeConfigData(&data);
  if (SnapshotFailed(error)) {
    return error;
  }
  // A failure to set the mode is only logged; the revert goes on.
  if (!File_MakeExecutable(files.config.c_str())) {
    Log(SNAPSHOT_PREFIX "%s: Failed to set the mode for the new config file: %d\n", function,
        errno);
  }
  SnapshotConfigInfo *temp = nullptr;
  error = SnapshotConfigInfoRead(files.config.c_str(), info->keyData, info->userRing,
                                 SNAPSHOT_LOCK_READWRITE, &temp);
  std::vector<std::string> saved;
  bool branched = false;
  if (!SnapshotFailed(error)) {
    // These values come from the VM's own configuration info, since temp was read from a file with
    // a temporary name. They are set before the expansion and the branching that work on temp.
    temp->workingDir = info->workingDir;
    temp->templateVM = info->templateVM;
    temp->redoNotWithParent = info->redoNotWithParent;
    temp->displayName = info->displayName;
    temp->hostLog = info->hostLog;
    // Each disk of the temporary configuration is pointed at the file the snapshot recorded for
    // the same device, so the branch below starts from the snapshot's disks. Device names match
    // without regard to case ("scsi0:0" equals "SCSI0:0"), and a disk with no match keeps the name
    // from the configuration text.
    for (SnapshotDiskInfo &disk : temp->currentState->disks) {
      for (const SnapshotDiskInfo &kept : node->disks) {
        if (strcasecmp(kept.deviceName.c_str(), disk.deviceName.c_str()) == 0) {
          disk.fileName = kept.fileName;
          break;
        }
      }
    }
    error = SnapshotConfigInfoExpand(temp, true);
  }
  if (!SnapshotFailed(error)) {
    // For types 1 and 2 the snapshot's state file becomes the checkpoint file of the reverted VM.
    // It still belongs to the snapshot, so it is marked read-only with it: DeleteOldState removes
    // a checkpoint file only when that mark is clear. For other types both fields are reset.
    bool withState = node->type == 1 || node->type == 2;
    temp->checkpointFile = withState ? stateFile : "";
    temp->vmStateReadOnly = withState;
    // The names must be collected before SnapshotBranch puts new delta disks in their place;
    // SnapshotBranchUndo needs them to go back.
    for (const SnapshotDiskInfo &disk : temp->currentState->disks) {
      saved.push_back(disk.fileName);
    }
    // Bit 0 of flags adds the native requirement, and bit 1 chooses 192 instead of 64. As 192 is
    // 128 + 64, the 64 bit is set either way: flags 3 gives SNAPSHOT_BRANCH_NATIVE_REQUIRED | 192.
    uint32_t branchFlags =
        ((flags & 1) != 0 ? SNAPSHOT_BRANCH_NATIVE_REQUIRED : 0) | ((flags & 2) != 0 ? 192u : 64u);
    error = SnapshotBranch(temp, branchFlags, false, nullptr, nullptr);
    branched = !SnapshotFailed(error);
  }
  if (!SnapshotFailed(error)) {
    // The settings are copied before the write below, so that they end up in the temporary
    // configuration file.
    error = SnapshotConfigCopySettings(info, temp);
  }
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoWrite(temp);
  }
  if (temp != nullptr) {
    /* Writing the temporary configuration made a database of its own: it has no use. */
    File_UnlinkNoFollow(temp->databasePath.c_str());
  }
  // This is reached with branched set only when copying the settings or writing the configuration
  // failed after a successful branch. Without the undo, the new delta disks would stay behind with
  // no configuration using them.
  if (SnapshotFailed(error) && branched) {
    SnapshotBranchUndo(temp, temp->currentState, saved);
  }
  SnapshotConfigInfoRelease(temp);
  if (!SnapshotFailed(error)) {
    *type = node->type;
  }
  return error;
}

/* The temporary files over the VM's own: NVRAM, extended configuration, then the configuration. */
SnapshotError Restore(SnapshotConfigInfo *info, const RevertFiles &files) {
  const char *function = "SnapshotRevert";
  // A configuration that names no NVRAM file gets the default name, built from the VM's directory
  // and name.
  std::string nvram = !info->nvramPath.empty() ? info->nvramPath
                                               : info->vmDirectory + "/" + info->vmName + ".nvram";
  auto move = [&](const std::string &from, const std::string &to) {
    if (File_Move(from.c_str(), to.c_str(), nullptr)) {
      return kSnapshotSuccess;
    }
    Log(SNAPSHOT_PREFIX "%s: Failed to rename '%s' to '%s'.\n", function, from.c_str(), to.c_str());
    return SnapshotKind(SNAPSHOT_ERROR_NOPERM);
  };
  SnapshotError error = kSnapshotSuccess;
  // Without a temporary file the snapshot kept no NVRAM, so the VM's present one is deleted rather
  // than carried over from the state being discarded.
  if (File_Exists(files.nvram.c_str())) {
    error = move(files.nvram, nvram);
  } else if (File_Exists(nvram.c_str()) && File_UnlinkNoFollow(nvram.c_str()) != 0) {
    Log(SNAPSHOT_PREFIX "%s: Failed to rename '%s' to '%s'.\n", function, files.nvram.c_str(),
        nvram.c_str());
    error = SnapshotKind(SNAPSHOT_ERROR_NOPERM);
  }
  if (!SnapshotFailed(error)) {
    // Unlike the NVRAM, an extended configuration for which the snapshot has no counterpart stays
    // in place; this is logged and the revert continues.
    if (File_Exists(files.extended.c_str())) {
      std::string extended = !info->extendedConfigPath.empty()
                                 ? info->extendedConfigPath
                                 : info->vmDirectory + "/" + info->vmName + ".zoxf";
      error = move(files.extended, extended);
    } else if (!info->extendedConfigPath.empty() && File_Exists(info->extendedConfigPath.c_str())) {
      Log(SNAPSHOT_PREFIX "SnapshotRevert: Failed to restore '%s'.\n",
          info->extendedConfigPath.c_str());
    }
  }
  if (!SnapshotFailed(error)) {
    // The configuration moves last because it is what switches the VM to the new disks. If an
    // earlier step fails, configPath still holds the old configuration, whose disks have not been
    // touched.
    error = move(files.config, info->configPath);
  }
  return error;
}

/* What the old current state alone used: its redo logs and a suspend state of its own. */
void DeleteOldState(SnapshotConfigInfo *info) {
  // info was read before the files were replaced, so its current state still names the old disks
  // and not the new delta disks.
  SnapshotDeleteDisks(info, info->currentState, false);
  // A read-only state belongs to a snapshot and must survive; only a suspend state of the VM's own
  // goes, with its memory file and namespace database.
  if (!info->checkpointFile.empty() && !info->vmStateReadOnly) {
    char *memory = SnapshotMemoryFileName(info->checkpointFile.c_str());
    if (memory != nullptr) {
      SnapshotDeleteFile(info, memory);
      free(memory);
    }
    SnapshotDeleteFile(info, info->checkpointFile.c_str());
    if (!info->namespaceDatabasePath.empty()) {
      SnapshotDeleteFile(info, info->namespaceDatabasePath.c_str());
      SnapshotDeleteFile(info, info->namespaceJournalPath.c_str());
    }
  }
}

}  // namespace

// Extract prepares everything in temporary files, Restore moves them into place, DeleteOldState
// drops what the old state used, and the configuration is then read afresh to record the snapshot
// as current. The order matters: nothing old is deleted until the new configuration is in place.
SnapshotError Snapshot_Revert(const char *configPath, KeyLocatorCache *keyData,
                              KeySafeUserRing *ring, int uid, uint32_t flags, int *type) {
  const char *function = "Snapshot_Revert";
  // While a snapshot is waiting to be committed a revert is refused; Snapshot_CommitSnapshot sets
  // the variable back to 0.
  if (snapshotUncommittedUID != 0) {
    return SnapshotKind(SNAPSHOT_ERROR_UNCOMMITTED);
  }
  Log(SNAPSHOT_PREFIX "%s: '%s' : %d\n", function, configPath != nullptr ? configPath : "", uid);
  if (configPath == nullptr || uid == 0 || type == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadAndExpand(configPath, keyData, ring,
                                                        SNAPSHOT_LOCK_READWRITE, true, &info);
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
    return error;
  }
  RevertFiles files = RevertFilesOf(info);
  error = Extract(info, uid, flags, files, type);
  if (SnapshotFailed(error)) {
    RemoveRevertFiles(files);
    SnapshotLogFailure("SnapshotExtract", error);
    SnapshotConfigInfoRelease(info);
    return error;
  }
  error = Restore(info, files);
  if (!SnapshotFailed(error)) {
    // Deleting is left until Restore has succeeded, because until then the VM's configuration
    // still refers to these disks and this suspend state.
    DeleteOldState(info);
  }
  // info describes the configuration from before the move, and writing it would put the old one
  // back, so it is dropped and read again. The pointer is cleared because the read is skipped
  // after an error and the release further down would otherwise get the same object twice.
  SnapshotConfigInfoRelease(info);
  info = nullptr;
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoRead(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, &info);
  }
  if (!SnapshotFailed(error)) {
    // The node is looked up again by UID, since nodes of the earlier tree went with the info
    // released above.
    info->currentSnapshot = SnapshotTreeFindUID(info->root, uid);
    error = SnapshotConfigInfoWrite(info);
  }
  SnapshotConfigInfoRelease(info);
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  return error;
}

// The mirror is read, checked to hold the pending snapshot, and written out under the real
// database's name. Reading info with the mirror and then swapping its database file and path is
// what redirects the write.
SnapshotError Snapshot_CommitSnapshot(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, int uid) {
  const char *function = "Snapshot_CommitSnapshot";
  if (configPath == nullptr || uid == 0) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = nullptr;
  /* A missing mirror is read as an empty one, not made. */
  SnapshotError error = SnapshotConfigInfoReadWork(configPath, keyData, ring,
                                                   SNAPSHOT_LOCK_READWRITE, true, false, &info);
  if (!SnapshotFailed(error) &&
      (info->uncommittedUID != uid || SnapshotTreeFindUID(info->root, uid) == nullptr)) {
    /* The mirror becomes the whole snapshot database: one that does not hold the pending
     * snapshot (missing, cut short, of another take) would drop every snapshot it lacks. */
    Log(SNAPSHOT_PREFIX
        "%s: mirror database '%s' does not hold uncommitted snapshot %d; the "
        "snapshot database is left as it is.\n",
        function, info->databasePath.c_str(), uid);
    error = SnapshotKind(SNAPSHOT_ERROR_INCONSISTENT);
  }
  if (!SnapshotFailed(error)) {
    std::string mirror = info->databasePath;
    // The mirror's handle is closed first, because the same databaseFile field is reused for the
    // real database. A close that fails is only a warning.
    if (FileIO_IsValid(&info->databaseFile) && FileIO_Close(&info->databaseFile)) {
      Warning(SNAPSHOT_PREFIX "%s: failed to close mirror database cleanly.\n", function);
    }
    // The real name is the mirror's without its last extension: "a.b.c" becomes "a.b".
    std::string real = mirror.substr(0, mirror.rfind('.'));
    FileIOResult result = SnapshotCreateFile(&info->databaseFile, FILEIO_OPEN_CREATE,
                                             FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                             real.c_str(), info->shareClass, nullptr);
    if (result != FILEIO_SUCCESS) {
      Log(SNAPSHOT_PREFIX "%s: Couldn't open snapshot database: %s.\n", function,
          FileIO_MsgError(result));
      error = SnapshotErrorFromFileIO(result);
    } else {
      info->databasePath = real;
      // The pending mark is cleared before the write, so that the saved database no longer calls
      // the snapshot uncommitted. Nothing here edits the snapshots themselves, so the changed flag
      // is set by hand.
      info->uncommittedUID = 0;
      info->database.changed = true;
      error = SnapshotConfigInfoWrite(info);
      // The mirror goes only after the real database has been written, since until then the
      // pending snapshot is recorded nowhere else. Failing to remove it does not fail the commit.
      if (!SnapshotFailed(error) && File_UnlinkNoFollow(mirror.c_str()) != 0) {
        Log(SNAPSHOT_PREFIX "%s: failed to remove mirror snapshot database (%d).\n", function, uid);
      }
    }
  }
  SnapshotConfigInfoRelease(info);
  // Reset whatever the result, which also lets Snapshot_Revert run again.
  snapshotUncommittedUID = 0;
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  return error;
}
