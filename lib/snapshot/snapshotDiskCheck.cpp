/*
 * Whether a local disk may be written: a disk that a virtual machine in the same directory holds
 * read-only in its snapshot chain, or that belongs to a suspended virtual machine, must keep its
 * exact contents. The check fails closed: whatever it cannot read or analyse answers "do not
 * write". It only reads; no file is created or changed in the VM's directory.
 */
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary.h"
#include "file.h"
#include "log.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

// Fills the bracketed fields of the log, so true prints as [X] and false as [ ].
const char *Flag(bool value) {
  return value ? "X" : " ";
}

bool EqualsIgnoringCase(const std::string &a, const char *b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// Takes ownership of a heap string and frees it once copied. Null becomes an empty string, so
// callers test only empty() and treat a missing key like one with an empty value.
std::string TakeString(char *text) {
  std::string value = text == nullptr ? "" : text;
  free(text);
  return value;
}

/* A configuration file is named by any extension the record reader knows, in any letter
 * case. */
bool IsConfigName(std::string_view name) {
  // Every extension below has at least four characters, so a name of three or fewer cannot match.
  if (name.size() <= 3) {
    return false;
  }
  for (std::string_view extension : {".zox", ".cfg", ".dorx", ".zoxa"}) {
    // The size test keeps the start of the compared tail inside the name. Only the tail counts:
    // "vm.zoxa" does not end in ".zox", which is why ".zoxa" has its own entry.
    if (name.size() >= extension.size() && strncasecmp(name.data() + name.size() - extension.size(),
                                                       extension.data(), extension.size()) == 0) {
      return true;
    }
  }
  return false;
}

/* Loads a configuration without blocking on a FIFO that carries its name. */
bool LoadConfig(const char *configPath, Dictionary *dict) {
  FileIODescriptor file;
  FileIO_Init(&file);
  if (FileIO_Open(&file, configPath, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_NONBLOCK, FILEIO_OPEN) !=
      FILEIO_SUCCESS) {
    return false;
  }
  struct stat status;
  // The type is read from the open descriptor, so the file tested is the file loaded. The order
  // matters: a FIFO or directory with a configuration name is turned away before any read.
  bool loaded = fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode) &&
                Dictionary_LoadFromOpenFile(dict, &file);
  FileIO_Close(&file);
  return loaded;
}

// State carried through one walk of a snapshot tree. lastHolder is overwritten by each later
// match, so the order of the visits decides which node it names. The path is borrowed and must
// outlive the walk.
struct TreeSearch {
  const char *diskFullPath;
  int visited = 0;
  SnapshotNode *lastHolder = nullptr;
};

// Counts the node whether or not it holds the disk, then stops at its first matching entry, as one
// match is enough to make it a holder.
void VisitNode(SnapshotNode *node, TreeSearch *search) {
  search->visited++;
  for (const SnapshotDiskInfo &disk : node->disks) {
    if (!disk.fileName.empty() && File_IsSameFile(disk.fileName.c_str(), search->diskFullPath)) {
      search->lastHolder = node;
      return;
    }
  }
}

// Returns true even after a match, because a later holder must be able to replace an earlier one
// and the count goes on.
bool VisitTreeNode(SnapshotNode *node, void *data) {
  VisitNode(node, static_cast<TreeSearch *>(data));
  return true;
}

/* The disks of the current state, in device order. */
void WarnModifiableDisks(const char *configPath) {
  SnapshotFileList *devices = nullptr;
  SnapshotFileList *files = nullptr;
  int count = 0;
  SnapshotError error =
      Snapshot_GetBaseDisks(configPath, nullptr, nullptr, &devices, &files, &count);
  if (error.kind == SNAPSHOT_ERROR_SUCCESS && count > 0) {
    std::vector<const char *> names;
    for (const SnapshotFileList *node = files; node != nullptr; node = node->next) {
      // Inserting at the front reverses the list: nodes c, b, a are printed as a, b, c. The
      // pointers still belong to the list, so it is freed only after printing.
      names.insert(names.begin(), node->string);
    }
    Warning("In this chain you may only modify the following disk(s):\n");
    for (const char *name : names) {
      Warning("   - %s\n", name);
    }
  }
  Snapshot_FreeStringList(devices);
  Snapshot_FreeStringList(files);
}

}  // namespace

// Reports the first present device whose file name matches the disk. Outputs are written only on a
// match, so the caller must preset them; each may be null if not wanted. A returned mode is a heap
// copy that the caller frees.
void FindDiskInDictionary(Dictionary *dict, const char *configPath, const char *diskFullPath,
                          bool *found, bool *hasRedo, char **mode, bool *suspended) {
  // A configuration may name the disk by full path or by bare file name, so both forms are
  // compared: for /vms/a/x.dsk the second is x.dsk.
  const char *slash = strrchr(diskFullPath, '/');
  const char *baseName = slash == nullptr ? diskFullPath : slash + 1;

  // The order of this list decides which device wins when several name the disk: ide0:0 to ide1:1
  // first, then the scsi units adapter by adapter.
  std::vector<std::string> devices;
  for (int bus = 0; bus < 2; bus++) {
    for (int unit = 0; unit < 2; unit++) {
      devices.push_back("ide" + std::to_string(bus) + ":" + std::to_string(unit));
    }
  }
  for (int adapter = 0; adapter < 4; adapter++) {
    std::string virtualDevice =
        TakeString(Dictionary_GetStringFmt(dict, "buslogic", "scsi%d.virtualDev", adapter));
    int32_t targets = 16;
    if (EqualsIgnoringCase(virtualDevice, "pvscsi")) {
      targets = Dictionary_GetInt32Fmt(dict, 16, "scsi%d.maxTargets", adapter);
      // Keeps the count between 16 and 255: 8 becomes 16, 64 stays, 300 becomes 255. Other adapter
      // types always use 16.
      targets = targets >= 256 ? 255 : targets <= 15 ? 16 : targets;
    }
    for (int32_t unit = 0; unit < targets; unit++) {
      devices.push_back("scsi" + std::to_string(adapter) + ":" + std::to_string(unit));
    }
  }

  for (const std::string &device : devices) {
    if (!Dictionary_GetBoolFmt(dict, false, "%s.present", device.c_str())) {
      continue;
    }
    std::string fileName =
        TakeString(Dictionary_GetStringFmt(dict, nullptr, "%s.fileName", device.c_str()));
    if (fileName.empty()) {
      Log(SNAPSHOT_PREFIX
          "fileName for %s is missing in the config file %s.\nThis probably "
          "means that either the config file was wrongly modified or the device has a physical "
          "cdrom backend.\n",
          device.c_str(), configPath);
      continue;
    }
    if (!EqualsIgnoringCase(fileName, diskFullPath) && !EqualsIgnoringCase(fileName, baseName)) {
      continue;
    }
    std::string diskMode =
        TakeString(Dictionary_GetStringFmt(dict, "persistent", "%s.mode", device.c_str()));
    // The default passed above covers a missing key; this covers one that is present but empty.
    if (diskMode.empty()) {
      diskMode = "persistent";
    }
    std::string redo =
        TakeString(Dictionary_GetStringFmt(dict, nullptr, "%s.redo", device.c_str()));
    // This key belongs to the whole virtual machine, not to the device; any non-empty value counts
    // as suspended.
    std::string state = TakeString(Dictionary_GetStringFmt(dict, nullptr, "checkpoint.vmState"));
    if (found != nullptr) {
      *found = true;
    }
    // A redo entry counts only in these three modes. A "persistent" disk with a leftover redo name
    // gives false.
    if (hasRedo != nullptr) {
      *hasRedo = (EqualsIgnoringCase(diskMode, "undoable") ||
                  EqualsIgnoringCase(diskMode, "independent-nonpersistent") ||
                  EqualsIgnoringCase(diskMode, "dependent-nonpersistent")) &&
                 !redo.empty();
    }
    if (mode != nullptr) {
      *mode = Util_SafeStrdup(diskMode.c_str());
    }
    if (suspended != nullptr) {
      *suspended = !state.empty();
    }
    return;
  }
}

// The result says whether the configuration was loaded, not whether the disk is in it: a readable
// file without the disk returns true with *found false. Outputs are reset first, so after a failed
// load they hold false and null.
bool FindDiskInConfig(const char *configPath, const char *diskFullPath, bool *found, bool *hasRedo,
                      char **mode, bool *suspended) {
  if (found != nullptr) {
    *found = false;
  }
  if (hasRedo != nullptr) {
    *hasRedo = false;
  }
  if (mode != nullptr) {
    *mode = nullptr;
  }
  if (suspended != nullptr) {
    *suspended = false;
  }
  Dictionary *dict = Dictionary_Create();
  if (!LoadConfig(configPath, dict)) {
    Log(SNAPSHOT_PREFIX "%s: Could not load the dictionary file '%s'.\n", "FindDiskInConfig",
        configPath);
    Dictionary_Free(dict);
    return false;
  }
  FindDiskInDictionary(dict, configPath, diskFullPath, found, hasRedo, mode, suspended);
  Dictionary_Free(dict);
  return true;
}

// Finds the disk in the snapshot tree of one configuration. The three outputs must not be null; on
// an error they stay false, false and 0.
SnapshotError AnalyzeSnapshotTree(const char *configPath, const char *diskFullPath, bool *inTree,
                                  bool *isCurrent, int *numStates) {
  *inTree = false;
  *isCurrent = false;
  *numStates = 0;
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error = SnapshotConfigInfoReadWork(configPath, nullptr, nullptr, SNAPSHOT_LOCK_READ,
                                                   false, false, &info);
  if (error.kind != SNAPSHOT_ERROR_SUCCESS) {
    return error;
  }
  error = SnapshotConfigInfoExpand(info, false);
  if (error.kind == SNAPSHOT_ERROR_SUCCESS) {
    TreeSearch search{diskFullPath};
    SnapshotTreeIterate(info->root, VisitTreeNode, &search);
    // The current state is visited last so that it wins over a snapshot holding the same disk;
    // isCurrent depends on this order. The extra visit is taken off again below: three nodes
    // walked plus this one make 4 visits and numStates 3.
    VisitNode(info->currentState, &search);
    *inTree = search.lastHolder != nullptr;
    *isCurrent = search.lastHolder == info->currentState;
    *numStates = search.visited - 1;
  }
  SnapshotConfigInfoRelease(info);
  return error;
}

// Checks the disk against each configuration in its own directory. The answer starts as true and
// can only turn false; the loop goes on after a refusal, so every reason is reported and all
// holders are counted. A directory without configurations leaves it true.
bool IsDiskModifySafe(const char *path, bool baseDiskOnly, bool checkSuspended) {
  const char *function = "IsDiskModifySafe";
  char *fullPathText = path == nullptr ? nullptr : File_FullPath(path);
  if (fullPathText == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: File_FullPath failed on %s\n", function, path == nullptr ? "" : path);
    return false;
  }
  std::string fullPath = TakeString(fullPathText);
  // Keeps the trailing slash, since file names are appended directly: /vms/a/x.dsk gives /vms/a/.
  std::string directory = fullPath.substr(0, fullPath.rfind('/') + 1);

  Log(SNAPSHOT_PREFIX "%s: Scanning directory of file %s for zox files.\n", function,
      fullPath.c_str());
  char **names = nullptr;
  int count = File_ListDirectory(directory.c_str(), &names);
  if (count < 0) {
    /* What cannot be seen cannot be shown safe. */
    Warning(SNAPSHOT_PREFIX "%s: Could not read the directory '%s'.\n", function,
            directory.c_str());
    return false;
  }

  bool answer = true;
  int holders = 0;
  for (int index = 0; index < count; index++) {
    std::string name = names[index];
    if (!IsConfigName(name)) {
      continue;
    }
    std::string configPath = directory + name;
    Log(SNAPSHOT_PREFIX "%s: baseDir = '%s', zox file = '%s'\n", function, directory.c_str(),
        name.c_str());

    bool found = false;
    bool suspended = false;
    if (checkSuspended &&
        FindDiskInConfig(configPath.c_str(), fullPath.c_str(), &found, nullptr, nullptr,
                         &suspended) &&
        found && suspended) {
      Warning("The disk %s is attached to a suspended virtual machine.\n", path);
      answer = false;
    }

    Log(SNAPSHOT_PREFIX "%s: Search start:      '%s', baseDiskOnly [%s]\n", "AnalyzeSnapshotTree",
        configPath.c_str(), Flag(baseDiskOnly));
    bool inTree = false;
    bool isCurrent = false;
    bool isLegacy = false;
    bool legacySuccess = true;
    int numStates = 0;
    SnapshotError error =
        AnalyzeSnapshotTree(configPath.c_str(), fullPath.c_str(), &inTree, &isCurrent, &numStates);
    // A version error is not final: the answer is then built from the plain dictionary entries and
    // the error cleared, so that the common test below judges the legacy result by legacySuccess.
    if (error.kind == SNAPSHOT_ERROR_VERSION) {
      Log(SNAPSHOT_PREFIX "%s: Search note:       potential legacy zox file detected.\n",
          "AnalyzeSnapshotTree");
      bool hasRedo = false;
      legacySuccess = FindDiskInConfig(configPath.c_str(), fullPath.c_str(), &found, &hasRedo,
                                       nullptr, nullptr);
      inTree = found;
      isCurrent = found && !hasRedo;
      // With a redo in use the named file is no longer the current state, so it counts as 2 states
      // and is refused below like a snapshot's disk. Without one it is 1 state and current.
      numStates = !found ? 0 : hasRedo ? 2 : 1;
      isLegacy = true;
      error = {SNAPSHOT_ERROR_SUCCESS, 0};
    }

    // A disk found in a tree of no states is a contradiction and is refused like a read error.
    if (error.kind != SNAPSHOT_ERROR_SUCCESS || !legacySuccess || (inTree && numStates == 0)) {
      Warning(
          "Failed to analyze snapshot chain '%s'. \nWill not be able to make an informed "
          "decision based on partial information.\n",
          configPath.c_str());
      Log(SNAPSHOT_PREFIX
          "%s: Error analyzing '%s'. Snapshot error: %d, legacySuccess: %d, "
          "numStates: %d\n",
          "AnalyzeSnapshotTree", configPath.c_str(), static_cast<int>(error.kind),
          legacySuccess ? 1 : 0, numStates);
      answer = false;
    } else {
      Log(SNAPSHOT_PREFIX
          "%s: Search result:     inTree [%s], isCurrent [%s], isLegacy [%s], "
          "states: %d\n",
          "AnalyzeSnapshotTree", Flag(inTree), Flag(isCurrent), Flag(isLegacy), numStates);
      // With baseDiskOnly, being current is not enough: a current disk with numStates 3 falls
      // through to the next branch, as isCurrent implies inTree.
      if (isCurrent && (!baseDiskOnly || numStates == 1)) {
        Log(SNAPSHOT_PREFIX "%s: Search analysis:   disk file found as part of current state.\n",
            "AnalyzeSnapshotTree");
      } else if (inTree) {
        Log(SNAPSHOT_PREFIX
            "%s: Search analysis:   disk file found in snapshot tree, not "
            "current state.\n",
            "AnalyzeSnapshotTree");
        char *mode = nullptr;
        // The result can be ignored: a failed load leaves found false and mode null, so the disk
        // does not count as independent and is refused. Only the two independent modes lift the
        // refusal.
        FindDiskInConfig(configPath.c_str(), fullPath.c_str(), &found, nullptr, &mode, nullptr);
        std::string diskMode = TakeString(mode);
        bool independent = found && (EqualsIgnoringCase(diskMode, "independent-nonpersistent") ||
                                     EqualsIgnoringCase(diskMode, "independent-persistent"));
        if (!independent) {
          answer = false;
          if (baseDiskOnly) {
            Warning(
                "This disk is part of a snapshot chain in '%s'.\nThe selected operation can "
                "only be executed on a disk with no snapshots.\n",
                configPath.c_str());
          } else {
            Warning("This disk is read-only in the snapshot chain in '%s'.\n", configPath.c_str());
            WarnModifiableDisks(configPath.c_str());
          }
        }
      } else {
        Log(SNAPSHOT_PREFIX "%s: Search analysis:   disk file not part of snapshot tree.\n",
            "AnalyzeSnapshotTree");
      }
    }
    if (inTree) {
      holders++;
    }
  }
  for (int index = 0; index < count; index++) {
    free(names[index]);
  }
  free(names);

  // Sharing only adds a warning; the answer stays as the loop left it.
  if (holders > 1) {
    Warning(
        "It appears that the disk '%s' may be shared by more than \none VM with different "
        "snapshot information.\n",
        path);
  }
  return answer;
}

// Accepts a disk of the current state even when snapshots exist, but refuses one attached to a
// suspended virtual machine.
bool Snapshot_CheckDiskModifySafe(const char *diskPath) {
  return IsDiskModifySafe(diskPath, false, true);
}
