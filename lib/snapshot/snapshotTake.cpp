/*
 * Taking a snapshot: the checks that refuse one, a new snapshot UID and its file names, the node
 * in the tree, the VM's configuration files saved into the snapshot's state file (or the suspend
 * checkpoint turned into it), every persistent disk branched into a new redo log, and the record
 * written back. Screenshots keep the image of the suspended state in a file of their own.
 *
 * Every step is journalled: a take that fails anywhere gives back every file it moved, removes
 * every file and redo log it made and leaves the tree and the VM's files as they were. Nothing
 * the record on disk may still name is removed: when the record cannot be written back, the
 * new files stay.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "checkpointDumper.h"
#include "divuVov.h"
#include "file.h"
#include "hostinfo.h"
#include "log.h"
#include "snapshotStateInt.h"
#include "util.h"

namespace {

// 0xA00000 is 10 * 1048576 = 10485760 bytes. The bound goes with the NVRAM read alone; the
// extended configuration is read with 0 in the same argument.
constexpr uint64_t kNvramLimit = 0xA00000;
// 2147483645, two below the int32_t maximum: the n++ in SnapshotAllocUID stops at 0x7FFFFFFE, so
// stepping past the last uid does not overflow.
constexpr int32_t kLastUID = 0x7FFFFFFD;
constexpr int kStateFileVersion = 9;
constexpr int kStateFileCompression = 0; /* blocks stored as they are */
constexpr const char *kSnapshotGroup = "Snapshot";

// Takes over a malloc'ed string: its text is copied and the original freed, so the caller must not
// use the pointer again. NULL becomes "", which callers test as "no path".
std::string TakeString(char *text) {
  std::string copy = text == nullptr ? "" : text;
  free(text);
  return copy;
}

// NULL stands for "no working directory configured". The pointer goes into info's own string, so
// it holds only until workingDir changes or info is released.
const char *WorkingDir(const SnapshotConfigInfo *info) {
  return info->workingDir.empty() ? nullptr : info->workingDir.c_str();
}

/* A file name of the VM's working directory as a full path; "" when it cannot be formed. */
std::string InWorkingDir(const SnapshotConfigInfo *info, const std::string &name) {
  return TakeString(
      Snapshot_MakeFullPath(WorkingDir(info), info->vmDirectory.c_str(), name.c_str()));
}

/* A text read as bytes, cut at its first NUL, as a new NUL-terminated string; frees the bytes. */
char *TextOf(void *bytes, size_t length, int64_t *size) {
  // The bytes need not end in a NUL, so the scan is bounded by length. The reported size can be
  // smaller than the input: 5 bytes "ab\0cd" give the text "ab" and a size of 2.
  size_t textLength = bytes == nullptr ? 0 : strnlen(static_cast<const char *>(bytes), length);
  auto *text = static_cast<char *>(Util_SafeMalloc(textLength + 1));
  // A missing or empty input skips the copy and still yields an allocated "", so the caller gets a
  // string it can free.
  if (textLength > 0) {
    memcpy(text, bytes, textLength);
  }
  text[textLength] = '\0';
  *size = static_cast<int64_t>(textLength);
  free(bytes);
  return text;
}

// lstat looks at the name itself rather than at a link's target, so a dangling symbolic link
// counts as present and its name is not taken for a new file.
bool Present(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

bool FoundInSearchPath(const SnapshotConfigInfo *info, const std::string &name) {
  char *found = nullptr;
  bool result = SnapshotFindFileInSearchPath(info, name.c_str(), &found);
  free(found);
  return result;
}

/* Moves a file to a place that must be free; across file systems by copy. */
bool MoveFile(const std::string &from, const std::string &to) {
  // A rename can replace an existing target, so an occupied one is refused first. Undo moves files
  // back through here too and is therefore held to the same rule.
  if (Present(to)) {
    errno = EEXIST;
    return false;
  }
  int error = FileRename(from.c_str(), to.c_str());
  if (error == 0) {
    return true;
  }
  // EXDEV, two different file systems, is the one failure that a copy can get round. For other
  // errors the source stays where it is and the caller reports the failure.
  if (error != EXDEV) {
    return false;
  }
  if (!File_Move(from.c_str(), to.c_str(), nullptr)) {
    File_UnlinkNoFollow(to.c_str()); /* no partial copy; the source is whole */
    return false;
  }
  return true;
}

/*
 * What a take changed, so that a failure can give it all back.
 */
class TakeJournal {
 public:
  // Records the values a take is going to change, so it must be built before the first of them
  // changes, that is before SnapshotAllocUID raises lastUID. Snapshot_Take clears uncommittedUID
  // ahead of this, so an undo gives back 0 and not an old pending uid.
  explicit TakeJournal(SnapshotConfigInfo *info)
      : info_(info),
        lastUID_(info->lastUID),
        helperUID_(info->helperUID),
        uncommittedUID_(info->uncommittedUID),
        currentSnapshot_(info->currentSnapshot),
        checkpointFile_(info->checkpointFile),
        vmStateReadOnly_(info->vmStateReadOnly) {
    for (const SnapshotDiskInfo &disk : info->currentState->disks) {
      currentDisks_.push_back(disk.fileName);
    }
    // The mirror lies beside the database under the same name plus ".usd". One that was there
    // before the take is not this take's to remove, hence the note of whether it existed.
    mirror_ = info->databasePath + ".usd";
    mirrorExisted_ = Present(mirror_);
  }

  /* The new node, linked into the tree or not (a screenshot is linked at the end). */
  void SetNode(SnapshotNode *node) {
    // The disk names are noted as they are now, so this has to run before SnapshotFinishCreate: an
    // extra redo log renames the node's disks, and Undo finds those logs by the difference.
    node_ = node;
    nodeDisks_.clear();
    for (const SnapshotDiskInfo &disk : node->disks) {
      nodeDisks_.push_back(disk.fileName);
    }
  }
  SnapshotNode *node() const { return node_; }
  // For files this take made itself: Undo unlinks whatever is listed here, so a path that already
  // belonged to someone else must not be added.
  void Created(const std::string &path) { created_.push_back(path); }
  // Called straight after a move has succeeded. The order of the entries matters, because Undo
  // walks them from last to first.
  void Moved(const std::string &from, const std::string &to) { moves_.emplace_back(from, to); }
  void SetProcessUncommitted() { processUncommitted_ = true; }

  /* Writes the record; whatever reached the VM's files is remembered, so that a failure writes
   * the old record back. */
  SnapshotError Write(bool mirror) {
    // Brings the in-memory record into the two dictionaries first, which settles their changed
    // flags. A file then counts as written when its flag was set before SnapshotConfigWrite and is
    // clear after it, even if the call as a whole failed. If the configuration gets through and
    // the database does not, configWritten_ alone becomes true.
    SnapshotConfigInfoWriteToDict(info_, &info_->config, &info_->database);
    bool configPending = info_->config.changed;
    bool databasePending = info_->database.changed;
    SnapshotError error = SnapshotConfigWrite(info_, mirror);
    // The old value is kept in the OR because an uncommitted take writes twice: a failure in the
    // second write must still undo what the first one put on disk.
    configWritten_ = configWritten_ || (configPending && !info_->config.changed);
    /* A mirror goes with the take (it is removed); the real database is not touched. */
    databaseWritten_ = databaseWritten_ || (!mirror && databasePending && !info_->database.changed);
    return error;
  }

  /* Gives back every change: the record first (when something of it was written), then the
   * files, so that the record on disk never names a file that is gone. */
  bool Undo() {
    std::vector<std::string> children;
    SnapshotDiskTreeFree(nullptr, true);
    std::vector<SnapshotDiskInfo> &disks = info_->currentState->disks;
    for (size_t index = 0; index < disks.size() && index < currentDisks_.size(); index++) {
      // A name that differs from the recorded one is a redo log made by the branch. If "base" was
      // recorded and the disk is now "child", "child" is queued for deletion and "base" is put
      // back. After SnapshotBranchUndo the names match again, so nothing is queued twice.
      if (disks[index].fileName != currentDisks_[index]) {
        children.push_back(disks[index].fileName);
        disks[index].fileName = currentDisks_[index];
      }
    }
    if (node_ != nullptr) {
      // The node's disks are compared in the same way, but their old names are not put back, since
      // the node itself is freed below. The redo log names are copied out before that happens.
      for (size_t index = 0; index < node_->disks.size() && index < nodeDisks_.size(); index++) {
        if (node_->disks[index].fileName != nodeDisks_[index]) {
          children.push_back(node_->disks[index].fileName);
        }
      }
      SnapshotNodeRemove(node_);
      SnapshotNodeFree(node_);
      node_ = nullptr;
    }
    info_->lastUID = lastUID_;
    info_->helperUID = helperUID_;
    info_->uncommittedUID = uncommittedUID_;
    // LinkNode may have pointed currentSnapshot at the node that was just freed. The old pointer
    // has to be back before the record is turned into dictionaries again below.
    info_->currentSnapshot = currentSnapshot_;
    info_->checkpointFile = checkpointFile_;
    info_->vmStateReadOnly = vmStateReadOnly_;
    // This uid is global to the process. Left set, it would make the next Snapshot_Take or
    // Snapshot_BeginCreate fail with UNCOMMITTED for a snapshot that is gone.
    if (processUncommitted_) {
      snapshotUncommittedUID = 0;
    }
    // Stays true when nothing had reached the disk, as there is then nothing to write back. The
    // value is also the result, which tells EndTake whether the new files were removed or kept.
    bool restored = true;
    if (configWritten_ || databaseWritten_) {
      /* Only what reached the disk is written back: the rest already holds the old record. */
      SnapshotConfigInfoWriteToDict(info_, &info_->config, &info_->database);
      info_->config.changed = info_->config.changed && configWritten_;
      info_->database.changed = info_->database.changed && databaseWritten_;
      if (SnapshotFailed(SnapshotConfigWrite(info_, false))) {
        /* The files stay for the record on disk that may name them. */
        restored = false;
      } else {
        configWritten_ = false;
        databaseWritten_ = false;
      }
    }
    if (restored) {
      if (!mirrorExisted_ && Present(mirror_)) {
        File_UnlinkNoFollow(mirror_.c_str());
      }
      for (const std::string &path : created_) {
        File_UnlinkNoFollow(path.c_str());
      }
      // Newest move first: MoveSuspendState moves the checkpoint and then its memory file, so the
      // memory file returns first. A move that fails is logged and the others still go ahead.
      for (auto move = moves_.rbegin(); move != moves_.rend(); ++move) {
        if (!MoveFile(move->second, move->first)) {
          Log(SNAPSHOT_PREFIX "%s: Failed to rename '%s' back to '%s'.\n", "SnapshotCreate",
              move->second.c_str(), move->first.c_str());
        }
      }
      for (const std::string &child : children) {
        Log(SNAPSHOT_PREFIX "%s: Unlinking '%s'.\n", "SnapshotCreate", child.c_str());
        DivuVovError error = DivuVov_Unlink(child.c_str(), info_->userRing);
        // A redo log that cannot be deleted is logged and does not change the result: the record
        // already names the old disks again, so the leftover is an unused file.
        if (DivuVov_IsFailure(error)) {
          Log(SNAPSHOT_PREFIX "%s: Couldn't delete disk '%s': %s.\n", "SnapshotCreate",
              child.c_str(), DivuVov_Err2String(error));
        }
      }
    }
    created_.clear();
    moves_.clear();
    SnapshotDiskTreeFree(nullptr, true);
    return restored;
  }

 private:
  SnapshotConfigInfo *info_;
  // From here to vmStateReadOnly_ are the info's values at construction, which Undo assigns back
  // unchanged.
  int32_t lastUID_;
  int32_t helperUID_;
  int32_t uncommittedUID_;
  // Points into the info's tree and is not owned here, so the journal must not be used once the
  // info has been released.
  SnapshotNode *currentSnapshot_;
  std::string checkpointFile_;
  bool vmStateReadOnly_;
  // Matches info_->currentState->disks by index. Undo compares position by position, so a take
  // must not reorder, add or drop disks in that list.
  std::vector<std::string> currentDisks_;
  SnapshotNode *node_ = nullptr;
  // Matches node_->disks by index, as the list was when SetNode was called; empty for a
  // screenshot, which has no disks.
  std::vector<std::string> nodeDisks_;
  std::vector<std::string> created_;
  std::vector<std::pair<std::string, std::string>> moves_;
  std::string mirror_;
  bool mirrorExisted_ = false;
  bool processUncommitted_ = false;
  // Together with databaseWritten_, true once this take's record has replaced the old one on disk.
  // Undo writes back just the files marked here.
  bool configWritten_ = false;
  bool databaseWritten_ = false;
};

/* The info read and expanded for update; a failure is logged. */
SnapshotError ReadForUpdate(const char *configPath, KeyLocatorCache *keyData, KeySafeUserRing *ring,
                            const char *function, SnapshotConfigInfo **info) {
  // Opened with the read-write lock, as the callers go on to change the record. They return at
  // once when this fails and release nothing; after a success the info is theirs to release or to
  // hand on.
  SnapshotError error =
      SnapshotConfigInfoGet(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE, info);
  if (SnapshotFailed(error)) {
    SnapshotLogFailure(function, error);
  }
  return error;
}

/* Gives back a failed take's changes, or hands out the new uid; the info goes in both cases. */
SnapshotError EndTake(SnapshotConfigInfo *info, TakeJournal *journal, SnapshotError error,
                      const char *function, int32_t newUid, int32_t *uid) {
  // The undo works on the info and its tree, so it has to be finished before the release below. A
  // failed write-back is logged on its own, and the caller still receives the error that ended the
  // take.
  if (SnapshotFailed(error)) {
    if (!journal->Undo()) {
      Log(SNAPSHOT_PREFIX "Could not clean up snapshot %s (uid %d): %s\n", info->configPath.c_str(),
          newUid, "the configuration could not be written back; the new files are kept");
    }
    SnapshotLogFailure(function, error);
  } else if (uid != nullptr) {
    *uid = newUid;
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

/* A node of the new snapshot or screenshot under the current snapshot, not yet linked. */
SnapshotNode *NewNode(SnapshotConfigInfo *info, int32_t uid, int32_t type, const char *displayName,
                      const char *description, int32_t clientFlags) {
  auto *node = new SnapshotNode;
  node->uid = uid;
  node->type = type;
  // A bare file name, not a path: InWorkingDir turns it into the full path when the file is to be
  // made.
  node->fileName = SnapshotStateFileName(info, uid, type == SNAPSHOT_TYPE_SCREENSHOT);
  node->displayName = displayName == nullptr ? "" : displayName;
  node->description = description == nullptr ? "" : description;
  node->clientFlags = clientFlags;
  // The time is stored as two 32-bit halves. A value of 0x0000000512345678 gives 0x00000005 in the
  // high field and 0x12345678 in the low one.
  uint64_t now = static_cast<uint64_t>(Hostinfo_GetTimeOfDay());
  node->createTimeHigh = static_cast<uint32_t>(now >> 32);
  node->createTimeLow = static_cast<uint32_t>(now);
  // The node takes the disk names as they are before the branch. The branch then gives the current
  // state new redo logs, and the node keeps naming the files that hold the disks' contents at the
  // time of the take.
  if (type != SNAPSHOT_TYPE_SCREENSHOT) {
    for (const SnapshotDiskInfo &disk : info->currentState->disks) {
      SnapshotDiskInfo copy;
      copy.deviceName = disk.deviceName;
      copy.fileName = disk.fileName;
      copy.mode = disk.mode;
      node->disks.push_back(copy);
    }
  }
  return node;
}

// The new node goes under the snapshot that is current now. An ordinary take then becomes the
// current snapshot itself; a screenshot, a take with an extra redo log and one that keeps the
// current snapshot leave that pointer alone, so the next take lands beside them under the same
// parent.
void LinkNode(SnapshotConfigInfo *info, SnapshotNode *node, uint32_t takeFlags) {
  SnapshotNodeAddChild(info->currentSnapshot, node);
  if (node->type != SNAPSHOT_TYPE_SCREENSHOT &&
      (takeFlags & (SNAPSHOT_TAKE_EXTRA_REDO | SNAPSHOT_TAKE_KEEP_CURRENT)) == 0) {
    info->currentSnapshot = node;
  }
}

/* Turns the suspend checkpoint (and its memory file, when there is one) into the snapshot's
 * state file. */
SnapshotError MoveSuspendState(SnapshotConfigInfo *info, TakeJournal *journal,
                               const std::string &statePath) {
  const char *function = "SnapshotCreate";
  // Set at the end of this function once the checkpoint has become a snapshot's state file. A
  // second take from that same suspended state finds it set and gets NOCHANGE, which keeps the
  // first snapshot's file from being moved away.
  if (info->vmStateReadOnly) {
    return SnapshotKind(SNAPSHOT_ERROR_NOCHANGE);
  }
  if (!info->replayFile.empty()) {
    Log(SNAPSHOT_PREFIX
        "Snapshots are not allowed on VMs that are suspended while recording or replaying.\n");
    return SnapshotKind(SNAPSHOT_ERROR_RRSUSPEND);
  }
  std::string suspend = info->checkpointFile;
  if (!MoveFile(suspend, statePath)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to rename suspend file '%s' to '%s'.\n", function,
        suspend.c_str(), statePath.c_str());
    return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  }
  // Noted before the memory file is tried: if that second move fails, the undo still brings the
  // checkpoint back.
  journal->Moved(suspend, statePath);
  // The memory file's name is derived from the name of the state file, so the two must move as a
  // pair. Moving just one would leave a state file whose memory is looked for under another name.
  std::string oldMemory = TakeString(SnapshotMemoryFileName(suspend.c_str()));
  std::string newMemory = TakeString(SnapshotMemoryFileName(statePath.c_str()));
  if (File_Exists(oldMemory.c_str())) {
    if (!MoveFile(oldMemory, newMemory)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to rename MainMem file '%s' to '%s'.\n", function,
          oldMemory.c_str(), newMemory.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_NOPERM);
    }
    journal->Moved(oldMemory, newMemory);
  }
  // The suspended VM now continues from the snapshot's own file. Marking it read-only goes with
  // this; both values are restored by the journal if a later step fails.
  info->checkpointFile = statePath;
  info->vmStateReadOnly = true;
  return kSnapshotSuccess;
}

SnapshotError SaveConfigData(SnapshotConfigInfo *info, TakeJournal *journal,
                             const std::string &statePath) {
  SnapshotConfigData data;
  SnapshotError error = SnapshotConfigDataGet(info, &data);
  if (!SnapshotFailed(error)) {
    error = SnapshotDumperData(info, statePath.c_str(), &data, true, false);
  }
  SnapshotFreeConfigData(&data);
  // Noted only after success, because SnapshotDumperData removes a file it made when it fails. It
  // also fails when the path is already taken, and noting the path then would have Undo delete a
  // file that this take did not make.
  if (!SnapshotFailed(error)) {
    journal->Created(statePath);
  }
  return error;
}

/* The pre-checks and the new uid. */
SnapshotError CheckAndAllocUID(SnapshotConfigInfo *info, int32_t state, int32_t *uid) {
  SnapshotError error = SnapshotAllowTakeWithState(info, state);
  return SnapshotFailed(error) ? error : SnapshotAllocUID(info, state, uid);
}

/* The new node, linked, and its state file's full path. */
SnapshotError MakeNode(SnapshotConfigInfo *info, TakeJournal *journal, int32_t uid, int32_t state,
                       const char *displayName, const char *description, int32_t clientFlags,
                       uint32_t takeFlags, std::string *statePath) {
  SnapshotNode *node = NewNode(info, uid, state, displayName, description, clientFlags);
  LinkNode(info, node, takeFlags);
  // The node is already linked, so the journal has to know it before the path check below can
  // fail. Otherwise the tree would keep a node for a take that was refused.
  journal->SetNode(node);
  *statePath = InWorkingDir(info, node->fileName);
  if (statePath->empty()) {
    return {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR};
  }
  return kSnapshotSuccess;
}

}  // namespace

// The one place where these names are formed, so that the search for a free uid and the node
// agree. For a VM named "vm" and uid 3 it gives "vm-Snapshot3.tavo", or "vm-Screenshot3.png" for a
// screenshot.
std::string SnapshotStateFileName(const SnapshotConfigInfo *info, int32_t uid, bool screenshot) {
  return info->vmName + (screenshot ? "-Screenshot" : "-Snapshot") + std::to_string(uid) +
         (screenshot ? ".png" : ".tavo");
}

SnapshotError SnapshotCheckSpaceAndSnapshotNum(SnapshotConfigInfo *info) {
  const char *function = "SnapshotCheckSpaceAndSnapshotNum";
  std::string directory = InWorkingDir(info, ".");
  // All bits set means that the free space is unknown. A directory that cannot be formed is given
  // the same value, so both cases end in the one error below instead of passing as a huge amount
  // of space.
  uint64_t freeSpace =
      directory.empty() ? ~uint64_t{0} : File_GetFreeSpace(directory.c_str(), false);
  if (freeSpace == ~uint64_t{0}) {
    Log(SNAPSHOT_PREFIX "%s: Error getting the free space on the storage disk\n", function);
    return {SNAPSHOT_ERROR_FILEIO, FILEIO_ERROR};
  }
  uint64_t minimum = static_cast<uint64_t>(info->minFreeSpace);
  // Exactly the minimum is still enough; one byte less is refused.
  if (freeSpace < minimum) {
    Log(SNAPSHOT_PREFIX
        "%s: Available free space = %llu bytes is less than the minimum free space required = "
        "%llu bytes\n",
        function, static_cast<unsigned long long>(freeSpace),
        static_cast<unsigned long long>(minimum));
    return SnapshotKind(SNAPSHOT_ERROR_MINFREESPACE);
  }
  // A negative limit switches the count off, while 0 refuses every take. The snapshot about to be
  // made is not in the tree yet, so with a limit of 3 a count of 2 passes and a count of 3 is
  // refused.
  if (info->maxSnapshots >= 0) {
    int count = SnapshotTreeCount(info->root, false);
    if (count >= info->maxSnapshots) {
      Log(SNAPSHOT_PREFIX "%s: Total snapshots = %d > Maximum permitted snapshots = %d\n", function,
          count, info->maxSnapshots);
      return SnapshotKind(SNAPSHOT_ERROR_MAXSNAPSHOTS);
    }
  }
  return kSnapshotSuccess;
}

SnapshotError SnapshotAllowTakeWithState(SnapshotConfigInfo *info, int32_t state) {
  if (info->roamingVM) {
    Log(SNAPSHOT_PREFIX "Cannot snapshot a roaming VM.\n");
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  // Snapshot_Take passes 2 for a suspended VM and 0 otherwise, while Snapshot_BeginCreate passes
  // on its caller's value. With state 0 the disk modes are not looked at, so independent disks do
  // not stop such a take.
  if (state == 1 || state == 2) {
    for (const SnapshotDiskInfo &disk : info->currentState->disks) {
      if (disk.mode == SNAPSHOT_DISK_INDEPENDENT_PERSISTENT ||
          disk.mode == SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT) {
        Log(SNAPSHOT_PREFIX "%s: No stateful snapshot with independent disks (%s)\n",
            "SnapshotAllowTakeWithState", disk.fileName.c_str());
        return SnapshotKind(SNAPSHOT_ERROR_INDEPDISK);
      }
    }
  }
  return SnapshotCheckSpaceAndSnapshotNum(info);
}

SnapshotError SnapshotAllocUID(SnapshotConfigInfo *info, int32_t state, int32_t *uid) {
  bool screenshot = state == SNAPSHOT_TYPE_SCREENSHOT;
  // Walks up from the last uid until no file clashes. With lastUID 4 and a state file for 5
  // already present, the result is 6 and lastUID becomes 6, so 5 is not tried again. The n > 0
  // test keeps zero and negative uids out; 0 means "no snapshot" in the pending and helper fields.
  for (int32_t n = info->lastUID + 1; n > 0 && n <= kLastUID; n++) {
    std::string name = SnapshotStateFileName(info, n, screenshot);
    std::string replay = info->vmName + "-state" + std::to_string(n) + ".daff";
    /* The search path and the very place the file goes: a file is never made over another. */
    bool clash = FoundInSearchPath(info, name) || Present(InWorkingDir(info, name));
    // A stateful or plain snapshot must also have its replay name free, for example
    // "vm-state6.daff". Screenshots skip this.
    if (!clash && !screenshot) {
      clash = FoundInSearchPath(info, replay);
    }
    if (!clash) {
      // Changes the info in memory alone; it reaches the disk with the next journal write, and an
      // undo puts the old number back.
      info->lastUID = n;
      *uid = n;
      return kSnapshotSuccess;
    }
  }
  Log(SNAPSHOT_PREFIX "%s: Couldn't get a non-clashing filename for checkpoint file.\n",
      "SnapshotAllocUID");
  return SnapshotKind(SNAPSHOT_ERROR_EXISTS);
}

SnapshotError SnapshotFinishCreate(SnapshotConfigInfo *info, SnapshotNode *node, uint32_t takeFlags,
                                   int32_t *uid) {
  // Translates the take's flags into the branch's flags. They go with the first branch alone; the
  // extra one below is made with 0.
  uint32_t branchFlags = 0;
  if ((takeFlags & SNAPSHOT_TAKE_NATIVE_REQUIRED) != 0) {
    branchFlags |= SNAPSHOT_BRANCH_NATIVE_REQUIRED;
  }
  if ((takeFlags & SNAPSHOT_TAKE_NATIVE_PREFERRED) != 0) {
    branchFlags |= SNAPSHOT_BRANCH_NATIVE_PREFERRED;
  }
  if ((takeFlags & SNAPSHOT_TAKE_EXTRA_REDO) != 0) {
    branchFlags |= SNAPSHOT_BRANCH_BUMP_CTK_EPOCH;
  }
  if ((takeFlags & SNAPSHOT_TAKE_HELPER) != 0) {
    branchFlags |= SNAPSHOT_BRANCH_PASS_ON;
  }
  // The names before the first branch, kept for the case in which it succeeds and the extra branch
  // then fails.
  std::vector<std::string> saved;
  for (const SnapshotDiskInfo &disk : info->currentState->disks) {
    saved.push_back(disk.fileName);
  }
  // The current state's disks move on to new redo logs here. With the extra redo log asked for, a
  // second branch then does the same for the node's own disks.
  SnapshotError error = SnapshotBranch(info, branchFlags, false, nullptr, nullptr);
  if (SnapshotFailed(error)) {
    return error;
  }
  if ((takeFlags & SNAPSHOT_TAKE_EXTRA_REDO) != 0) {
    error = SnapshotBranch(info, 0, false, nullptr, node);
    if (SnapshotFailed(error)) {
      // This loop just logs. A name that differs from the saved one belongs to a redo log of the
      // first branch, which the call below takes away.
      for (size_t index = 0; index < saved.size(); index++) {
        const SnapshotDiskInfo &disk = info->currentState->disks[index];
        if (disk.fileName != saved[index]) {
          Log(SNAPSHOT_PREFIX
              "%s: Unlinking previous redo log '%s' due to failure to create extra redo "
              "log(s).\n",
              "SnapshotFinishCreate", disk.fileName.c_str());
        }
      }
      /* The redo logs go and every disk is named as before. */
      SnapshotBranchUndo(info, info->currentState, saved);
      return error;
    }
  }
  if (uid != nullptr) {
    *uid = node->uid;
  }
  return kSnapshotSuccess;
}

// The record is reset to its empty form after freeing, so freeing it twice does no harm.
// SaveConfigData relies on this: SnapshotConfigDataGet has already freed the record when it fails.
void SnapshotFreeConfigData(SnapshotConfigData *data) {
  if (data == nullptr) {
    return;
  }
  free(data->configText);
  free(data->extendedConfig);
  free(data->nvram);
  *data = SnapshotConfigData{nullptr, 0, nullptr, -1, nullptr, -1};
}

SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData *data) {
  const char *function = "SnapshotConfigDataGet";
  *data = SnapshotConfigData{nullptr, 0, nullptr, -1, nullptr, -1};
  size_t length = 0;
  SnapshotError error = SnapshotGetDictData(info->configPath.c_str(), info->keyData, info->userRing,
                                            &data->configText, &length);
  data->configSize = static_cast<int64_t>(length);
  if (!SnapshotFailed(error)) {
    // NULL in the key's place: the NVRAM is read without a data key, unlike the extended
    // configuration below.
    error = SnapshotGetFileData(info->nvramPath.c_str(), nullptr, true, kNvramLimit, &data->nvram,
                                &data->nvramSize);
    if (error.kind == SNAPSHOT_ERROR_NOTFOUND) {
      error = kSnapshotSuccess; /* a VM that never ran has none */
    }
  }
  if (!SnapshotFailed(error)) {
    if (info->extendedConfigPath.empty()) {
      Log(SNAPSHOT_PREFIX "Current VM has no extended configuration file.\n");
    } else {
      void *buffer = nullptr;
      // The first data key is used when the VM has any; without one the file is read with no key.
      CryptoKey *key = info->dataKeys.empty() ? nullptr : info->dataKeys.front();
      error = SnapshotGetFileData(info->extendedConfigPath.c_str(), key, false, 0, &buffer,
                                  &data->extendedConfigSize);
      if (error.kind == SNAPSHOT_ERROR_NOTFOUND) {
        error = kSnapshotSuccess;
      } else if (!SnapshotFailed(error)) {
        // The size serves as input and output: its value is copied for the length argument before
        // TextOf overwrites it with the length up to the first NUL. TextOf also frees buffer.
        data->extendedConfig = TextOf(buffer, static_cast<size_t>(data->extendedConfigSize),
                                      &data->extendedConfigSize);
      }
    }
  }
  if (SnapshotFailed(error)) {
    SnapshotFreeConfigData(data);
    SnapshotLogFailure(function, error);
  }
  return error;
}

bool SnapshotDumperDataWithDumper(Dumper *dumper, bool save, SnapshotConfigData *data,
                                  bool keepSizes) {
  const char *function = "SnapshotDumperDataWithDumper";
  struct Item {
    const char *name;
    void **data;
    int64_t *size; /* -1: none */
    bool text;     /* NUL-terminated; a restored one is cut at its first NUL */
    const char *saveFailure;
  };
  // The last column does double duty: an entry with a failure text is optional, one without is
  // required. That makes cfgFile the single item whose absence fails a restore. A new entry must
  // follow this convention.
  const Item items[] = {
      {"cfgFile", reinterpret_cast<void **>(&data->configText), &data->configSize, true, nullptr},
      {"nvramFile", &data->nvram, &data->nvramSize, false,
       SNAPSHOT_PREFIX "%s: Failed to dump nvram file.\n"},
      {"extendedConfigFile", reinterpret_cast<void **>(&data->extendedConfig),
       &data->extendedConfigSize, true, SNAPSHOT_PREFIX "%s: Failed to dump extended config.\n"},
  };
  for (const Item &item : items) {
    bool optional = item.saveFailure != nullptr;
    // Applies to saving as well as restoring: the caller's NVRAM and extended configuration are
    // freed and marked as missing, not merely passed over.
    if (optional && keepSizes) {
      free(*item.data);
      *item.data = nullptr;
      *item.size = -1;
      continue;
    }
    if (save) {
      // A missing item is left out of the file instead of being written empty, so a later restore
      // finds no item and reports -1 again. A size of 0 differs from that and is written as an
      // empty block.
      if (optional && *item.size == -1) {
        continue;
      }
      size_t length = *item.data == nullptr ? 0 : static_cast<size_t>(*item.size);
      if (!SnapshotDumperBlock(dumper, true, item.name, item.data, &length, 0, -1)) {
        if (optional) {
          Log(item.saveFailure, function);
        } else {
          Log(SNAPSHOT_PREFIX "%s: Failed to %s config file.\n", function, "save");
        }
        return false;
      }
      continue;
    }
    void *block = nullptr;
    size_t length = 0;
    if (!SnapshotDumperBlock(dumper, false, item.name, &block, &length, 0, -1)) {
      if (!optional) {
        Log(SNAPSHOT_PREFIX "%s: Failed to %s config file.\n", function, "restore");
        return false;
      }
      *item.size = -1; /* an item the state file does not hold */
      continue;
    }
    // Whatever the record held before is released first, so data must come in either cleared or
    // with pointers that it owns.
    free(*item.data);
    if (item.text) {
      *item.data = TextOf(block, length, item.size);
    } else {
      *item.data = block;
      *item.size = static_cast<int64_t>(length);
    }
  }
  return true;
}

SnapshotError SnapshotDumperData(SnapshotConfigInfo *info, const char *path,
                                 SnapshotConfigData *data, bool save, bool keepSizes) {
  const char *function = "SnapshotDumperData";
  Dumper *dumper = Dumper_Create();
  bool ok = false;
  if (save) {
    /* Made exclusively: the state file of a new snapshot never replaces a file. */
    EncFile *handle = nullptr;
    EncFileResult result =
        SnapshotCreateEncFile(info, false, path, FILEIO_OPEN_CREATE_SAFE, &handle);
    if (result == ENCFILE_SUCCESS) {
      SnapshotDumperAttachEncFile(dumper, handle);
    }
    if (result != ENCFILE_SUCCESS ||
        !Dumper_BeginSave(dumper, 1, path, kStateFileCompression, kStateFileVersion)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to initiate checkpoint save to '%s'.\n", function, path);
      Dumper_Free(dumper);
      // The file is removed only if this call made it. When the exclusive creation failed, the
      // path may hold another file, which must stay.
      if (result == ENCFILE_SUCCESS) {
        unlink(path);
      }
      return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
    }
    if (!Dumper_BeginGroup(dumper, kSnapshotGroup)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to save Snapshot group.\n", function);
    } else {
      ok = SnapshotDumperDataWithDumper(dumper, true, data, keepSizes);
      // The call stands first so that the group is closed even after an item has failed; with ok
      // in front, && would skip it. The same order is used for ending the save and the restore.
      ok = Dumper_EndGroup(dumper) && ok;
    }
    ok = Dumper_EndSave(dumper, ok ? 1 : 0) && ok;
    Dumper_Free(dumper);
    if (!ok) {
      unlink(path); /* no half-written state file */
      return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
    }
    return kSnapshotSuccess;
  }
  *data = SnapshotConfigData{nullptr, 0, nullptr, -1, nullptr, -1};
  if (SnapshotDumperOpenFromInfo(dumper, path, false, 0, info) == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Failed to initiate checkpoint restore to '%s': %s.\n", function, path,
        Dumper_ErrorString(DUMPER_ERROR_CANT_OPEN));
    Dumper_Free(dumper);
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  DumperError restore = Dumper_BeginRestore(dumper, nullptr, false, false);
  if (restore != DUMPER_ERROR_SUCCESS) {
    Log(SNAPSHOT_PREFIX "%s: Failed to initiate checkpoint restore to '%s': %s.\n", function, path,
        Dumper_ErrorString(restore));
  } else if (!Dumper_OpenGroup(dumper, kSnapshotGroup)) {
    Log(SNAPSHOT_PREFIX "%s: Failed to checkpoint restore Snapshot group.\n", function);
    // The restore has begun, so it must be ended even though the group could not be opened. The
    // branch above has no such call, because there the restore did not start.
    Dumper_EndRestore(dumper, false);
  } else {
    ok = SnapshotDumperDataWithDumper(dumper, false, data, keepSizes);
    ok = Dumper_EndGroup(dumper) && ok;
    ok = Dumper_EndRestore(dumper, false) && ok;
  }
  Dumper_Free(dumper);
  // Some items may have been restored before the failure. They are freed here, so the caller gets
  // a cleared record and not a partial one.
  if (!ok) {
    SnapshotFreeConfigData(data);
    return SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  return kSnapshotSuccess;
}

SnapshotError Snapshot_Take(const char *configPath, KeyLocatorCache *keyData, KeySafeUserRing *ring,
                            const char *displayName, const char *description, int32_t clientFlags,
                            uint32_t takeFlags, int32_t *uid) {
  const char *function = "Snapshot_Take";
  // A uid left by an earlier uncommitted take in this process refuses one call and is cleared by
  // it, so the following call gets past this check.
  if (snapshotUncommittedUID != 0) {
    snapshotUncommittedUID = 0;
    return SnapshotKind(SNAPSHOT_ERROR_UNCOMMITTED);
  }
  if (configPath == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  // Works from the path and not from an info, so it has to come before the record is read below;
  // otherwise the info would show the state before the cleanup.
  SnapshotCleanupUncommitted(configPath, keyData, ring);
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = ReadForUpdate(configPath, keyData, ring, function, &info);
  if (SnapshotFailed(error)) {
    return error;
  }
  info->uncommittedUID = 0;
  bool helper = (takeFlags & SNAPSHOT_TAKE_HELPER) != 0;
  bool uncommitted = (takeFlags & SNAPSHOT_TAKE_UNCOMMITTED) != 0;
  if (helper && info->helperUID != 0) {
    Log(SNAPSHOT_PREFIX "%s: Cannot take multiple helper snapshots\n", function);
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  // A suspend checkpoint makes this a take with state 2, whose state file is that very checkpoint.
  // Without one the state is 0 and a new state file holds the configuration data.
  int32_t state = info->checkpointFile.empty() ? 0 : 2;
  TakeJournal journal(info);
  std::string statePath;
  int32_t allocated = 0;
  if (!SnapshotFailed(error)) {
    error = CheckAndAllocUID(info, state, &allocated);
  }
  if (!SnapshotFailed(error) && uncommitted) {
    /* The pending snapshot is known on disk before any of its files exists. */
    info->uncommittedUID = allocated;
    snapshotUncommittedUID = allocated;
    journal.SetProcessUncommitted();
    error = journal.Write(false);
  }
  if (!SnapshotFailed(error)) {
    error = MakeNode(info, &journal, allocated, state, displayName, description, clientFlags,
                     takeFlags, &statePath);
  }
  // NULL when an earlier step failed before MakeNode ran; the steps below that use it are skipped
  // in that case.
  SnapshotNode *node = journal.node();
  if (!SnapshotFailed(error)) {
    error = state == 2 ? MoveSuspendState(info, &journal, statePath)
                       : SaveConfigData(info, &journal, statePath);
    if (SnapshotFailed(error)) {
      SnapshotLogFailure("SnapshotCreate", error);
    }
  }
  int32_t newUid = 0;
  if (!SnapshotFailed(error)) {
    error = SnapshotFinishCreate(info, node, takeFlags, &newUid);
  }
  if (!SnapshotFailed(error)) {
    // Set before the write, so that the helper's uid and its node reach the disk in the same
    // record.
    if (helper) {
      info->helperUID = newUid;
    }
    // An uncommitted take writes the mirror here in place of the real database; the other takes
    // write the record proper.
    error = journal.Write(uncommitted);
  }
  return EndTake(info, &journal, error, function, allocated, uid);
}

SnapshotError SnapshotScreenshotCreate(const char *configPath, KeyLocatorCache *keyData,
                                       KeySafeUserRing *ring, const char *displayName,
                                       const char *description, int32_t clientFlags, int32_t *uid) {
  const char *function = "SnapshotScreenshotCreate";
  SnapshotError error = SnapshotChangeRefusal(configPath);
  if (SnapshotFailed(error)) {
    return error;
  }
  SnapshotConfigInfo *info = nullptr;
  error = ReadForUpdate(configPath, keyData, ring, function, &info);
  if (SnapshotFailed(error)) {
    return error;
  }
  TakeJournal journal(info);
  int32_t newUid = 0;
  error = SnapshotAllocUID(info, SNAPSHOT_TYPE_SCREENSHOT, &newUid);
  SnapshotNode *node = nullptr;
  if (!SnapshotFailed(error)) {
    node = NewNode(info, newUid, SNAPSHOT_TYPE_SCREENSHOT, displayName, description, clientFlags);
    journal.SetNode(node); /* linked only once its image is written */
  }
  void *image = nullptr;
  size_t imageLength = 0;
  // The image comes out of the suspend checkpoint, so a VM without one cannot have a screenshot.
  // The node exists by now, and the undo in EndTake frees it.
  if (!SnapshotFailed(error) && info->checkpointFile.empty()) {
    error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
  } else if (!SnapshotFailed(error)) {
    Dumper *dumper = Dumper_Create();
    bool ok = SnapshotDumperOpenFromInfo(dumper, info->checkpointFile.c_str(), false, 0, info) !=
                  nullptr &&
              Dumper_BeginRestore(dumper, nullptr, false, false) == DUMPER_ERROR_SUCCESS;
    if (ok) {
      ok = Dumper_OpenGroup(dumper, "MKSZOX") &&
           SnapshotDumperBlock(dumper, false, "imageData", &image, &imageLength, 0, -1);
      ok = Dumper_EndRestore(dumper, false) && ok;
    }
    Dumper_Free(dumper);
    if (!ok) {
      error = SnapshotKind(SNAPSHOT_ERROR_DUMPER);
    } else if (imageLength == 0) {
      // An item that is present but empty is refused too, before a file is made for it.
      error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
    }
    if (!SnapshotFailed(error)) {
      std::string path = InWorkingDir(info, node->fileName);
      FileIODescriptor file;
      FileIO_Init(&file);
      FileIOResult result =
          path.empty()
              ? FILEIO_ERROR
              : SnapshotCreateFile(&file, FILEIO_OPEN_CREATE_SAFE, FILEIO_OPEN_ACCESS_WRITE,
                                   path.c_str(), info->shareClass, nullptr);
      if (result == FILEIO_SUCCESS) {
        // Noted as soon as the file exists, ahead of the write, so a failed write, sync or close
        // still gets the file removed.
        journal.Created(path);
        size_t written = 0;
        result = FileIO_Write(&file, image, imageLength, &written);
        // The image must be on disk before the record that names it is written further down.
        if (result == FILEIO_SUCCESS && FileIO_Sync(&file) != 0) {
          result = FILEIO_ERROR;
        }
        // The close comes first in the condition so that it runs after a failed write too. Its own
        // failure counts only if there was no earlier one, which keeps the first error.
        if (FileIO_Close(&file) && result == FILEIO_SUCCESS) {
          result = FILEIO_ERROR;
        }
      }
      error = SnapshotErrorFromFileIO(result);
    }
  }
  free(image);
  if (!SnapshotFailed(error)) {
    LinkNode(info, node, 0);
    error = journal.Write(false);
  }
  return EndTake(info, &journal, error, function, newUid, uid);
}

SnapshotError Snapshot_BeginCreate(const char *configPath, KeyLocatorCache *keyData,
                                   KeySafeUserRing *ring, const char *displayName,
                                   const char *description, int32_t state, int32_t clientFlags,
                                   uint32_t takeFlags, char **statePath,
                                   SnapshotPendingCreate **pending) {
  const char *function = "Snapshot_BeginCreate";
  // Unlike Snapshot_Take, this leaves the pending uid set, so the refusal repeats until something
  // else clears it.
  if (snapshotUncommittedUID != 0) {
    return SnapshotKind(SNAPSHOT_ERROR_UNCOMMITTED);
  }
  if (configPath == nullptr || statePath == nullptr || pending == nullptr || !snapshotInVMProcess) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  *statePath = nullptr;
  *pending = nullptr;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = ReadForUpdate(configPath, keyData, ring, function, &info);
  if (SnapshotFailed(error)) {
    return error;
  }
  // The journal covers only the steps in this function and ends with it. After a successful
  // return, undoing the take is the task of Snapshot_TakeDone.
  TakeJournal journal(info);
  std::string path;
  /* The VM process writes the state file; the record learns of it when the take is done. */
  int32_t uid = 0;
  // The flag is dropped for the later steps as well, since the pending record carries these flags
  // on to the finish.
  uint32_t flags = takeFlags & ~SNAPSHOT_TAKE_UNCOMMITTED;
  error = CheckAndAllocUID(info, state, &uid);
  if (!SnapshotFailed(error)) {
    error =
        MakeNode(info, &journal, uid, state, displayName, description, clientFlags, flags, &path);
  }
  // Nothing has been written to the VM's files at this point, so Undo has no record to put back
  // and its result needs no check.
  if (SnapshotFailed(error)) {
    journal.Undo();
    SnapshotLogFailure(function, error);
    SnapshotConfigInfoRelease(info);
    return error;
  }
  *statePath = Util_SafeStrdup(path.c_str());
  *pending = new SnapshotPendingCreate{info, journal.node(), flags};
  // The info is not released on this path. It now belongs to the pending record, together with the
  // linked node, and goes when that record is finished or freed.
  return kSnapshotSuccess;
}

SnapshotError Snapshot_DumpConfigData(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, Dumper *dumper) {
  if (!snapshotInVMProcess || configPath == nullptr || dumper == nullptr) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  SnapshotConfigInfo *info = nullptr;
  // Read without a lock, as this function changes nothing in the record.
  SnapshotError error =
      SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, SNAPSHOT_LOCK_NONE, true, &info);
  // Starts out empty so that the common cleanup below also works when the info could not be read.
  SnapshotConfigData data{nullptr, 0, nullptr, -1, nullptr, -1};
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigDataGet(info, &data);
  }
  // The items go into whatever group the caller has open in its dumper; opening and closing that
  // group is left to the caller.
  if (!SnapshotFailed(error) && !SnapshotDumperDataWithDumper(dumper, true, &data, false)) {
    error = SnapshotKind(SNAPSHOT_ERROR_DUMPER);
  }
  SnapshotFreeConfigData(&data);
  if (SnapshotFailed(error)) {
    SnapshotLogFailure("Snapshot_DumpConfigData", error);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}
