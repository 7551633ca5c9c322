/*
 * Cloning a virtual machine: a new configuration, NVRAM file and snapshot database in the
 * destination's directory, and either full copies of the disks or new delta disks on the source
 * snapshot's disks. An encrypted VM gets new data keys or loses its encryption as asked.
 */
#include <errno.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "cryptoKey.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "encFile.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "snapshot.h"
#include "snapshotInt.h"
#include "snapshotStateInt.h"

namespace {

/* The destination's files, named after its configuration. */
struct CloneNames {
  // The path just as the caller gave it; the other three members are derived from it.
  std::string config;
  std::string directory;
  std::string nvram;
  std::string database;
};

// For "/vms/web/web.cfg" the NVRAM file is "/vms/web/web.nvram" and the database
// "/vms/web/web.quen". A dot at the very start does not count as an extension, so ".web" keeps its
// whole name.
CloneNames NamesOf(const char *destinationPath) {
  CloneNames names;
  names.config = destinationPath;
  names.directory = SnapshotDirectoryOf(names.config);
  std::string base = SnapshotBaseOf(names.config);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    base.resize(dot);
  }
  names.nvram = names.directory + "/" + base + ".nvram";
  names.database = names.directory + "/" + base + ".quen";
  return names;
}

// Used both to clear the way for an overwrite and to clean up after a failed clone. Files that do
// not exist are no problem, as the results are not looked at. Disks and a copied logo are not
// covered here.
void RemoveDestination(const CloneNames &names) {
  for (const std::string *path : {&names.nvram, &names.database, &names.config}) {
    File_UnlinkNoFollow(path->c_str());
  }
}

// Keeps the whole library error as the code, so a caller can still read its parts.
SnapshotError DiskError(DivuVovError error) {
  return {SNAPSHOT_ERROR_DIVUVOV, static_cast<uint32_t>(error)};
}

/* A destination file may be made: absent, or present and allowed to go. */
SnapshotError CheckDestinationFile(const std::string &path, bool overwrite) {
  // Uses lstat and not stat, so a symbolic link counts as an existing file even when its target is
  // gone.
  struct stat status;
  if (lstat(path.c_str(), &status) == 0) {
    if (!overwrite) {
      Log(SNAPSHOT_PREFIX "%s: won't overwrite existing file '%s'.\n", "SnapshotClone",
          path.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_EXISTS);
    }
  } else if (errno != ENOENT) {
    return SnapshotErrorFromErrno(errno);
  }
  return kSnapshotSuccess;
}

// Empties the lists and nulls the ring pointers so that nothing freed stays reachable. CloneDisks
// tests dataKeyRing against null to decide about encryption. The user ring is left alone.
void DropDataKeys(SnapshotConfigInfo *info) {
  for (CryptoKey *key : info->dataKeys) {
    CryptoKey_Release(key);
  }
  info->dataKeys.clear();
  // Iterates over the addresses of the members, because the fields themselves must be set to null
  // and not copies of them.
  for (KeySafeUserRing **ring : {&info->dataKeyRing, &info->allDataKeysRing, &info->ancestorRing}) {
    KeySafeUserRing_Destroy(*ring);
    *ring = nullptr;
  }
}

/* A first data key for a VM that had none, of the cipher its user keys use. */
SnapshotError NewDataKey(SnapshotConfigInfo *info) {
  // Without a user ring, or when the ring yields no cipher, AES-128 is used.
  const CryptoCipher *cipher = nullptr;
  if (info->userRing == nullptr ||
      KeySafeUserRing_GetAppropriateCipher(info->userRing, &cipher) != KEYSAFE_ERROR_SUCCESS) {
    CryptoCipher_FromString("AES-128", &cipher);
  }
  CryptoKey *key = nullptr;
  if (CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS) {
    return SnapshotKind(SNAPSHOT_ERROR_CRYPTO);
  }
  KeySafeUserRing *ring = nullptr;
  // The ring and the key are stored in info only after both calls succeed, so a failure releases
  // them here and leaves info as it was.
  if (KeySafeUserRing_Create(&ring) != KEYSAFE_ERROR_SUCCESS ||
      KeySafeUserRing_AddRawKey(ring, key) != KEYSAFE_ERROR_SUCCESS) {
    KeySafeUserRing_Destroy(ring);
    CryptoKey_Release(key);
    return SnapshotKind(SNAPSHOT_ERROR_CRYPTO);
  }
  info->dataKeys.push_back(key);
  info->dataKeyRing = ring;
  return kSnapshotSuccess;
}

/* The destination's keys as the crypto mode asks, and its NVRAM re-keyed to them. */
SnapshotError CloneKeys(SnapshotConfigInfo *source, SnapshotConfigInfo *destination,
                        const CloneNames &names, int32_t cryptoMode) {
  const char *function = "SnapshotClone";
  // An unencrypted source stays unencrypted unless mode 2 or 3 asks for encryption.
  if (source->dataKeys.empty() && cryptoMode != 2 && cryptoMode != 3) {
    return kSnapshotSuccess;
  }
  SnapshotError error = kSnapshotSuccess;
  // Mode 1 removes the keys. In the other modes a destination without keys gets its first one, and
  // a destination that took over the source's keys gets new ones, so the clone does not go on
  // using the source's data key.
  if (cryptoMode == 1) {
    DropDataKeys(destination);
  } else if (destination->dataKeys.empty()) {
    error = NewDataKey(destination);
  } else {
    error = SnapshotConfigGenNewDataKeys(destination);
  }
  if (SnapshotFailed(error) || !File_Exists(names.nvram.c_str())) {
    return error;
  }
  // The NVRAM file was made from the source's data and is still under the source's first key, so
  // the old key must come from the source and not from the destination, whose keys were just
  // changed. A null key stands for a side without encryption.
  CryptoKey *oldKey = source->dataKeys.empty() ? nullptr : source->dataKeys.front();
  CryptoKey *newKey = destination->dataKeys.empty() ? nullptr : destination->dataKeys.front();
  EncFileRewrite *rewrite = nullptr;
  EncFileResult result = EncFile_BeginRewrite(names.nvram.c_str(), oldKey, newKey, &rewrite);
  if (result == 6) {
    return kSnapshotSuccess; /* a file in the clear stays as it is */
  }
  if (result != 0) {
    Log(SNAPSHOT_PREFIX "%s: EncFile_RekeyStart failed: Error %d.\n", function, result);
    return {SNAPSHOT_ERROR_ENCFILE, static_cast<uint32_t>(result)};
  }
  // BeginRewrite alone does not complete the change; the rewrite has to be finished before the
  // destination's NVRAM counts as re-keyed.
  result = EncFile_FinishRewrite(rewrite);
  if (result != 0) {
    Log(SNAPSHOT_PREFIX "%s: EncFile_RekeyCommit failed: Error %d.\n", function, result);
    return {SNAPSHOT_ERROR_ENCFILE, static_cast<uint32_t>(result)};
  }
  return kSnapshotSuccess;
}

/* "." becomes the source's directory, a relative element goes under it, an absolute one stays. */
std::string RebuildSearchPath(const std::string &searchPath, const std::string &sourceDirectory) {
  // With source directory "/vms/a", the path ".;disks;;/iso" becomes "/vms/a;/vms/a/disks;/iso".
  // Empty elements are dropped, and an empty path stays empty.
  std::string rebuilt;
  size_t start = 0;
  while (start <= searchPath.size() && !searchPath.empty()) {
    size_t end = searchPath.find(';', start);
    std::string element =
        searchPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!element.empty()) {
      if (element == ".") {
        element = sourceDirectory;
      } else if (element[0] != '/') {
        element = sourceDirectory + "/" + element;
      }
      rebuilt += (rebuilt.empty() ? "" : ";") + element;
    }
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return rebuilt;
}

/* Progress over all disks: each disk is one unit of kUnit. */
constexpr uint64_t kUnit = 1000;
// Handed to DivuVov_Clone as opaque data. CloneDisks fills in the number of disks and moves the
// index on before each copy.
struct CloneProgress {
  SnapshotCloneProgressFunc callback;
  void *data;
  uint64_t disk;
  uint64_t disks;
};

// Turns the progress of one disk into progress over all of them. For the second of three disks
// (index 1) with 50 of 200 done, part is 250 and the callback gets 1250 of 3000. A total of 0
// counts as a finished disk, which also avoids dividing by zero. The callback's answer goes back
// to the library unchanged.
bool DiskProgress(void *data, uint64_t done, uint64_t total) {
  auto *progress = static_cast<CloneProgress *>(data);
  uint64_t part = total == 0 ? kUnit : done * kUnit / total;
  return progress->callback(progress->data, progress->disk * kUnit + part, progress->disks * kUnit);
}

/* Full copies of the destination's current-state disks into its directory. */
SnapshotError CloneDisks(SnapshotConfigInfo *source, SnapshotConfigInfo *destination,
                         const CloneNames &names, const SnapshotCloneCryptoSpec *spec,
                         CloneProgress *progress) {
  const char *function = "SnapshotCloneDisks";
  // The copies finished so far, which are deleted again if a later disk fails.
  std::vector<std::string> made;
  SnapshotError error = kSnapshotSuccess;
  std::vector<SnapshotDiskInfo> &disks = destination->currentState->disks;
  progress->disks = disks.size();
  uint32_t cloneFlags = spec != nullptr ? spec->diskTypeBits & 3 : 0;
  // Only modes 2 and 3 encrypt the copies explicitly. A missing spec means neither encryption nor
  // a change of disk type.
  bool encrypt = spec != nullptr && (spec->cryptoMode == 2 || spec->cryptoMode == 3);
  for (size_t index = 0; index < disks.size() && !SnapshotFailed(error); index++) {
    SnapshotDiskInfo &disk = disks[index];
    progress->disk = index;
    DiskHandle *handle = nullptr;
    DivuVovInfo *info = nullptr;
    // The source disk is opened with the source's ring of all data keys, while the copy is written
    // with the destination's data key ring; the two must not be mixed up.
    DivuVovError diskError = DivuVov_OpenWithInfo(
        disk.fileName.c_str(), OPEN_RDONLY | OPEN_LOCK | OPEN_BUFFERED | OPEN_PARENT,
        source->allDataKeysRing, &handle, &info);
    if (DivuVov_IsFailure(diskError)) {
      Log(SNAPSHOT_PREFIX "%s: Failed to open and get info for disk '%s': %s (%d).\n", function,
          disk.fileName.c_str(), DivuVov_Err2String(diskError), static_cast<int>(diskError & 0xff));
      error = DiskError(diskError);
      break;
    }
    // The copy keeps the disk's file name if that is free in the destination. Otherwise
    // SnapshotChildName numbers it: with two disks called "data.img" from different directories,
    // the second becomes "data-000001.img". The wanted path serves as the parent path, so the new
    // name stays in the destination directory.
    SnapshotChildNameRequest request{};
    std::string base = SnapshotBaseOf(disk.fileName);
    std::string wanted = names.directory + "/" + base;
    request.parentPath = wanted.c_str();
    request.vmDirectory = names.directory.c_str();
    request.searchPath = ".";
    request.linkedClone = false;
    std::string target = File_Exists(wanted.c_str()) ? SnapshotChildName(request) : wanted;
    if (target.empty()) {
      error = SnapshotKind(SNAPSHOT_ERROR_MEM);
    }
    DivuVovCreateParam param;
    memset(&param, 0, sizeof param);
    DivuVovEncryption *encryption = nullptr;
    if (!SnapshotFailed(error)) {
      diskError = SnapshotCloneDiskParam(handle, target.c_str(), &cloneFlags, &param);
      if (DivuVov_IsFailure(diskError)) {
        Log(SNAPSHOT_PREFIX "%s: Failed to get createParam for '%s': %s (%d).", function,
            disk.fileName.c_str(), DivuVov_Err2String(diskError),
            static_cast<int>(diskError & 0xff));
        error = DiskError(diskError);
      }
    }
    if (!SnapshotFailed(error)) {
      param.fileName = target.c_str();
      // Mode 1 clears the encryption explicitly, so nothing that SnapshotCloneDiskParam left in
      // the parameters can encrypt the copy. In the remaining cases its setting stands.
      if (encrypt && destination->dataKeyRing != nullptr) {
        encryption = DivuVovEncryption_Create(1);
        DivuVovEncryption_SetUserRing(encryption, destination->dataKeyRing);
        param.encryption = encryption;
      } else if (spec != nullptr && spec->cryptoMode == 1) {
        param.encryption = nullptr;
      }
      diskError = DivuVov_Clone(handle, &param, DiskProgress, progress);
      if (DivuVov_IsFailure(diskError)) {
        error = DiskError(diskError);
      } else {
        // Recorded before the descriptor is encrypted, so a failure in that later step still gets
        // this copy deleted.
        made.push_back(target);
      }
    }
    // Reached on success and on failure alike, which is why the steps above record an error and do
    // not return.
    DivuVovEncryption_Free(encryption);
    DivuVov_Close(handle);
    DivuVov_FreeInfo(info);
    // The descriptor is encrypted in a separate step, after the copy is complete and the source
    // closed, through a writable handle on the new file.
    if (!SnapshotFailed(error) && encrypt && destination->dataKeyRing != nullptr) {
      DiskHandle *clone = nullptr;
      diskError = DivuVov_Open(target.c_str(), OPEN_BUFFERED, destination->dataKeyRing, &clone);
      if (DivuVov_IsFailure(diskError)) {
        Log(SNAPSHOT_PREFIX
            "%s: Failed to open clone disk for descriptor encryption '%s' : %s "
            "(%d)\n",
            function, target.c_str(), DivuVov_Err2String(diskError),
            static_cast<int>(diskError & 0xff));
      } else {
        diskError = DivuVov_ReencryptDescriptor(clone, destination->dataKeyRing);
        if (DivuVov_IsFailure(diskError)) {
          Log(SNAPSHOT_PREFIX "%s: Failed to encrypt descriptor on clone disk '%s' : %s (%d)\n",
              function, target.c_str(), DivuVov_Err2String(diskError),
              static_cast<int>(diskError & 0xff));
        }
        DivuVov_Close(clone);
      }
      if (DivuVov_IsFailure(diskError)) {
        error = DiskError(diskError);
      }
    }
    // The destination names the copy only once it is fully encrypted. Names changed for earlier
    // disks are not put back after a failure, because the caller then neither writes this
    // configuration nor keeps its files.
    if (!SnapshotFailed(error)) {
      disk.fileName = target;
    }
    SnapshotDiskTreeFree(nullptr, true);
  }
  if (SnapshotFailed(error)) {
    for (const std::string &path : made) {
      DivuVov_Unlink(path.c_str(), destination->dataKeyRing);
    }
    SnapshotLogFailure(function, error);
  }
  return error;
}

/* Checks of the arguments and the destination, before anything is made. */
SnapshotError CheckClone(SnapshotConfigInfo *source, int32_t uid, int cloneType, uint32_t flags,
                         const SnapshotCloneCryptoSpec *spec, const CloneNames &names) {
  const char *function = "Snapshot_CloneWithFlags";
  bool overwrite = (flags & 2) != 0;
  // A full clone does not accept the overwrite flag, so the removal of old files further down
  // applies to linked clones.
  if (cloneType == 0 && overwrite) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  if (cloneType == 1 && spec != nullptr && spec->cryptoMode == 1) {
    Log(SNAPSHOT_PREFIX "%s: Invalid crypto property for linked clone.\n", function);
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  if (cloneType != 0 && spec != nullptr && (spec->diskTypeBits & 3) != 0) {
    Log(SNAPSHOT_PREFIX "%s: Cannot change disk type for a linked clone.\n", function);
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  // errno is saved before logging, since the Log call could change it before it is turned into the
  // returned error.
  if (access(names.directory.c_str(), W_OK) != 0) {
    int saved = errno;
    Log(SNAPSHOT_PREFIX "SnapshotClone: can't write to directory '%s': %s\n",
        names.directory.c_str(), strerror(saved));
    return SnapshotErrorFromErrno(saved);
  }
  // The three files and the logo are all checked before the first is removed, so a refusal over
  // one of them leaves the others in place.
  for (const std::string *path : {&names.config, &names.nvram, &names.database}) {
    SnapshotError error = CheckDestinationFile(*path, overwrite);
    if (SnapshotFailed(error)) {
      return error;
    }
  }
  // SetDestination later copies the logo into the destination directory under its base name, so a
  // file already there must be found now.
  if (!source->applianceLogo.empty()) {
    std::string logo = names.directory + "/" + SnapshotBaseOf(source->applianceLogo);
    char *full = File_FullPath(logo.c_str());
    if (full == nullptr) {
      Log(SNAPSHOT_PREFIX "%s: File_FullPath failed on %s\n", function, logo.c_str());
      return SnapshotErrorFromFileIO(FILEIO_ERROR);
    }
    SnapshotError error = CheckDestinationFile(full, overwrite);
    free(full);
    if (SnapshotFailed(error)) {
      return error;
    }
  }
  if (overwrite) {
    RemoveDestination(names);
  }
  // Only full copies need room for whole disks. The UID is looked up first so that an unknown
  // snapshot is reported as such.
  if (cloneType == 0 && !(spec != nullptr && spec->skipSpaceCheck)) {
    if (uid != 0 && SnapshotTreeFindUID(source->root, uid) == nullptr) {
      return SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
    }
    uint64_t needed = 0;
    SnapshotError error = SnapshotGetSpaceRequiredForClone(
        source, uid, spec != nullptr ? spec->diskTypeBits : 0, &needed);
    if (SnapshotFailed(error)) {
      return error;
    }
    uint64_t available = File_GetFreeSpace(names.directory.c_str(), false);
    // All bits set is the answer for a failed query. Unchecked, it would pass as an enormous
    // amount of free space.
    if (available == ~uint64_t{0}) {
      return SnapshotKind(SNAPSHOT_ERROR_NOTPATH);
    }
    if (available < needed) {
      // The error carries the space needed in units of 64 KiB, rounded up: 200000 bytes give
      // (200000 + 65535) / 65536 = 4. It is the whole need and not the shortfall.
      uint32_t units = static_cast<uint32_t>((needed + 0xFFFF) / 0x10000);
      return DiskError(DivuVov_MakeError(DIVUVOV_NOSPACE, units, 0));
    }
  }
  return kSnapshotSuccess;
}

/* The destination's configuration and NVRAM: copies of the source's for the current state, else
 * what the snapshot's state file keeps. */
SnapshotError CopyConfiguration(SnapshotConfigInfo *source, int32_t uid, const CloneNames &names,
                                std::string *stateFile) {
  const char *function = "SnapshotClone";
  // UID 0 stands for the current state, where the files are simply copied. A missing NVRAM file is
  // accepted, while one that exists must copy. stateFile stays empty in this case.
  if (uid == 0) {
    if (!File_Copy(source->configPath.c_str(), names.config.c_str(), false) ||
        (File_Exists(source->nvramPath.c_str()) &&
         !File_Copy(source->nvramPath.c_str(), names.nvram.c_str(), false))) {
      Log(SNAPSHOT_PREFIX "%s: couldn't copy '%s' to '%s'.\n", function, source->configPath.c_str(),
          names.config.c_str());
      return SnapshotKind(SNAPSHOT_ERROR_NOPERM);
    }
    return kSnapshotSuccess;
  }
  SnapshotNode *node = SnapshotTreeFindUID(source->root, uid);
  if (node == nullptr) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't find snapshot with UID %d.\n", function, uid);
    return SnapshotKind(SNAPSHOT_ERROR_UNKNOWNUID);
  }
  char *found = nullptr;
  // The empty name is tested first, so the search is not run for a snapshot without a state file.
  if (node->fileName.empty() ||
      !SnapshotFindFileInSearchPath(source, node->fileName.c_str(), &found)) {
    Log(SNAPSHOT_PREFIX "%s: Couldn't find snapshot file '%s'.\n", function,
        node->fileName.c_str());
    return SnapshotKind(SNAPSHOT_ERROR_NOTFOUND);
  }
  *stateFile = found;
  free(found);
  SnapshotConfigData data{};
  SnapshotError error = SnapshotDumperData(source, stateFile->c_str(), &data, false, false);
  // A negative size means that the state file holds no NVRAM, and no file is made then. Size 0
  // still makes an empty one.
  if (!SnapshotFailed(error) && data.nvramSize >= 0) {
    error = SnapshotSetFileData(source, names.nvram.c_str(), false, data.nvram, data.nvramSize);
  }
  if (!SnapshotFailed(error)) {
    error = SnapshotSetFileData(source, names.config.c_str(), true, data.configText,
                                static_cast<int64_t>(strlen(data.configText)));
  }
  // Runs whether or not the writes succeeded, so data must not be used after this.
  SnapshotFreeConfigData(&data);
  return error;
}

/* The destination's own settings (see Snapshot_CloneWithFlags). */
SnapshotError SetDestination(SnapshotConfigInfo *source, SnapshotConfigInfo *destination,
                             int32_t uid, uint32_t flags, int cloneType, const char *displayName,
                             const CloneNames &names, const std::string &stateFile,
                             const SnapshotCloneCryptoSpec *spec) {
  // Stored as a bare name, since the NVRAM file lies beside the configuration.
  destination->nvram = SnapshotBaseOf(names.nvram);
  // With no working directory, SnapshotBranchDisk passes null for it and a linked clone's children
  // go to the clone's own VM directory.
  destination->workingDir.clear();
  // The copied path was written relative to the source. Made absolute, it still finds the source's
  // files from the new directory, which a linked clone needs for its parent disks.
  destination->configuredSearchPath =
      RebuildSearchPath(source->configuredSearchPath, source->vmDirectory);
  if (displayName != nullptr) {
    destination->displayName = displayName;
  }
  destination->templateVM = false;
  if (!source->applianceLogo.empty()) {
    std::string logo = names.directory + "/" + SnapshotBaseOf(source->applianceLogo);
    std::string from = source->applianceLogo[0] == '/'
                           ? source->applianceLogo
                           : source->vmDirectory + "/" + source->applianceLogo;
    // A logo that cannot be copied does not fail the clone; it only loses its logo.
    if (File_Copy(from.c_str(), logo.c_str(), false)) {
      destination->applianceLogo = SnapshotBaseOf(logo);
    } else {
      Warning("Copy of appliance logo image %s failed.", from.c_str());
      destination->applianceLogo.clear();
    }
  }
  // The copied configuration may carry the source's own origin, so that is cleared first. Only a
  // linked clone with flag 1 records where it came from, matching the entry that
  // Snapshot_CloneWithFlags adds to the source snapshot.
  destination->cloneOf.clear();
  if ((flags & 1) != 0 && cloneType == 1) {
    destination->cloneOf.push_back(source->configPath);
  }
  SnapshotNode *node = uid != 0 ? SnapshotTreeFindUID(source->root, uid) : nullptr;
  // The clone refers to the snapshot's state file in its original place and does not copy it,
  // hence the read-only mark. In the other cases a checkpoint named by the copied configuration is
  // cleared.
  if (node != nullptr && (node->type == 1 || node->type == 2) && !stateFile.empty()) {
    destination->checkpointFile = stateFile;
    destination->vmStateReadOnly = true;
  } else {
    destination->checkpointFile.clear();
    destination->vmStateReadOnly = false;
  }
  if (node != nullptr) {
    // The disks are pointed at the files of the chosen snapshot. Devices are matched by name
    // without regard to case, and a device that the snapshot does not list keeps its configured
    // file.
    for (SnapshotDiskInfo &disk : destination->currentState->disks) {
      for (const SnapshotDiskInfo &kept : node->disks) {
        if (strcasecmp(kept.deviceName.c_str(), disk.deviceName.c_str()) == 0) {
          disk.fileName = kept.fileName;
          break;
        }
      }
    }
  }
  /* The copied configuration names its disks as the source saw them. */
  std::string directory = destination->vmDirectory;
  // The source's directories are put in just for the expansion, because relative disk names only
  // resolve there, and the destination's own are put back before the error is looked at. The
  // expanded mark is cleared so that the work is really done again with these directories.
  std::string searchPath = destination->searchPath;
  destination->vmDirectory = source->vmDirectory;
  destination->searchPath = source->searchPath;
  destination->disksExpanded = false;
  SnapshotError error = SnapshotConfigInfoExpandDisks(destination, true, nullptr);
  destination->vmDirectory = directory;
  destination->searchPath = searchPath;
  // Comes after the directories are restored, so the clone's other paths are worked out from its
  // own location.
  SnapshotConfigInfoExpandVM(destination);
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigCopySettings(source, destination);
  }
  SnapshotConfigHolder *config = &destination->config;
  // These values came over with the copied configuration. They are blanked so that the clone does
  // not share them with its source.
  for (const char *key : {"uuid.bios", "uuid.location", "kr.uuid", "policy.vm.mvmtid"}) {
    SnapshotConfigSetString(config, "", nullptr, "%s", key);
  }
  destination->uuidLocation.clear();
  // CloneKeys has dropped the keys in this mode, so the entries that describe them must go from
  // the configuration as well.
  if (spec != nullptr && spec->cryptoMode == 1) {
    SnapshotConfigSetString(config, nullptr, nullptr, "dataFileKey");
    SnapshotConfigSetString(config, nullptr, nullptr, "ancestorDataFileKeys");
  }
  // Written only when it is set, so a configuration without the entry does not gain one.
  if (SnapshotConfigGetBool(config, false, "inVMTeam")) {
    SnapshotConfigSetBool(config, false, false, "inVMTeam");
  }
  return error;
}

}  // namespace

// Works in a fixed order: check, copy the configuration, open the copy as the destination, change
// its keys, adapt its settings, make the disks, write it. The keys must come before the disks,
// because these are encrypted with the new key ring. Nothing is left to the caller on failure, as
// the files made are removed here.
SnapshotError Snapshot_CloneWithFlags(const char *configPath, KeyLocatorCache *keyData,
                                      KeySafeUserRing *ring, int uid, int cloneType, uint32_t flags,
                                      const char *destinationPath, const char *displayName,
                                      const SnapshotCloneCryptoSpec *cryptoSpec,
                                      SnapshotCloneProgressFunc progress, void *progressData) {
  const char *function = "SnapshotClone";
  if (snapshotUncommittedUID != 0) {
    return SnapshotKind(SNAPSHOT_ERROR_UNCOMMITTED);
  }
  // A linked clone needs a snapshot, since its UID is looked up later to record the clone. The
  // callback is required because DiskProgress calls it without a test.
  if (configPath == nullptr || destinationPath == nullptr || progress == nullptr || cloneType < 0 ||
      cloneType > 2 || (uid == 0 && cloneType == 1)) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  if (cloneType == 2) {
    /* A type with no defined meaning: refused rather than guessed at. */
    Log(SNAPSHOT_PREFIX "%s: clone type %d is not supported.\n", "Snapshot_CloneWithFlags",
        cloneType);
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  bool readOnlySource = cryptoSpec != nullptr && cryptoSpec->readOnlySource;
  SnapshotConfigInfo *source = nullptr;
  SnapshotError error = SnapshotConfigInfoReadAndExpand(
      configPath, keyData, ring, readOnlySource ? SNAPSHOT_LOCK_NONE : SNAPSHOT_LOCK_READ, true,
      &source);
  // Recording a linked clone changes the source, which needs the write lock. Whether the source is
  // a template is known only after a first read, so the source is released and read afresh, as it
  // may have changed between the two locks. Templates and read-only sources are not written and
  // keep the lighter lock.
  if (!SnapshotFailed(error) && cloneType == 1 && (flags & 1) != 0 && !source->templateVM &&
      !readOnlySource) {
    SnapshotConfigInfoRelease(source);
    source = nullptr;
    error = SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, SNAPSHOT_LOCK_READWRITE,
                                            true, &source);
  }
  if (SnapshotFailed(error)) {
    SnapshotConfigInfoRelease(source);
    return error;
  }
  CloneNames names = NamesOf(destinationPath);
  error = CheckClone(source, uid, cloneType, flags, cryptoSpec, names);
  // Returns without removing destination files: the check may have failed just because they belong
  // to something else, and nothing has been made yet.
  if (SnapshotFailed(error)) {
    SnapshotConfigInfoRelease(source);
    return error;
  }

  std::string stateFile;
  SnapshotConfigInfo *destination = nullptr;
  error = CopyConfiguration(source, uid, names, &stateFile);
  if (!SnapshotFailed(error)) {
    if (!File_MakeExecutable(names.config.c_str())) {
      Log(SNAPSHOT_PREFIX "%s: Failed to set the mode for the new config file: %d\n", function,
          errno);
    }
    // The fresh copy is opened as a VM in its own right, with a write lock of its own; the later
    // steps change this object and not the file.
    error = SnapshotConfigInfoRead(names.config.c_str(), keyData, ring, SNAPSHOT_LOCK_READWRITE,
                                   &destination);
  }
  if (!SnapshotFailed(error)) {
    error =
        CloneKeys(source, destination, names, cryptoSpec != nullptr ? cryptoSpec->cryptoMode : 0);
  }
  if (!SnapshotFailed(error)) {
    error = SetDestination(source, destination, uid, flags, cloneType, displayName, names,
                           stateFile, cryptoSpec);
  }
  if (!SnapshotFailed(error)) {
    if (cloneType == 1) {
      // The null node selects the destination's current state, whose disks SetDestination has just
      // pointed at the snapshot's files. Their children become the clone's disks.
      error = SnapshotBranch(destination, 0, true, nullptr, nullptr);
      // Must stay the same condition as the one that fetched the write lock above. The lookup
      // finds the node, because CopyConfiguration has already failed for an unknown UID.
      if (!SnapshotFailed(error) && (flags & 1) != 0 && !source->templateVM && !readOnlySource) {
        SnapshotTreeFindUID(source->root, uid)->clones.push_back(names.config);
        error = SnapshotConfigInfoWrite(source);
      }
    } else {
      CloneProgress record{progress, progressData, 0, 0};
      error = CloneDisks(source, destination, names, cryptoSpec, &record);
      // The copies lie in the clone's own directory, so the path back to the source's directories
      // is no longer needed.
      destination->configuredSearchPath = ".";
    }
  }
  if (!SnapshotFailed(error)) {
    error = SnapshotConfigInfoWrite(destination);
  }
  if (SnapshotFailed(error)) {
    // Matters when a write fails after a successful branch. If SnapshotBranch itself failed, it
    // has deleted its children and shortened this list already.
    if (destination != nullptr && cloneType == 1) {
      for (const std::string &child : destination->newCloneDisks) {
        DivuVov_Unlink((names.directory + "/" + child).c_str(), destination->dataKeyRing);
      }
    }
    SnapshotLogFailure(function, error);
  }
  // The destination is released before its files are removed, since it holds the lock on them. The
  // children above had to go first, as deleting them uses its key ring.
  SnapshotConfigInfoRelease(destination);
  if (SnapshotFailed(error)) {
    RemoveDestination(names);
  }
  SnapshotConfigInfoRelease(source);
  return error;
}

SnapshotError Snapshot_Clone(const char *configPath, KeyLocatorCache *keyData,
                             KeySafeUserRing *ring, int uid, int cloneType,
                             const char *destinationPath, const char *displayName,
                             const SnapshotCloneCryptoSpec *cryptoSpec,
                             SnapshotCloneProgressFunc progress, void *progressData) {
  if (cloneType >= 3) {
    return SnapshotKind(SNAPSHOT_ERROR_INVAL);
  }
  // Types 0 and 1 get flag 1, so a linked clone is recorded in its source. The overwrite bit is
  // not set, so existing files make the call fail. Types 2 and below 0 are refused by the called
  // function.
  return Snapshot_CloneWithFlags(configPath, keyData, ring, uid, cloneType, cloneType <= 1 ? 1 : 0,
                                 destinationPath, displayName, cryptoSpec, progress, progressData);
}

SnapshotError Snapshot_GetSpaceRequiredForClone(const char *configPath, KeyLocatorCache *keyData,
                                                KeySafeUserRing *ring, int uid,
                                                const SnapshotCloneCryptoSpec *cryptoSpec,
                                                uint64_t *bytes) {
  if (configPath == nullptr || bytes == nullptr) {
    SnapshotError error = SnapshotKind(SNAPSHOT_ERROR_INVAL);
    SnapshotLogFailure("Snapshot_GetSpaceRequiredForClone", error);
    return error;
  }
  // Reads without a lock, so the VM may change while or after the size is worked out, and the
  // result is an estimate. A missing spec counts as no change of disk type.
  SnapshotConfigInfo *info = nullptr;
  SnapshotError error =
      SnapshotConfigInfoReadAndExpand(configPath, keyData, ring, SNAPSHOT_LOCK_NONE, true, &info);
  if (!SnapshotFailed(error)) {
    error = SnapshotGetSpaceRequiredForClone(
        info, uid, cryptoSpec != nullptr ? cryptoSpec->diskTypeBits : 0, bytes);
  }
  SnapshotConfigInfoRelease(info);
  return error;
}
