/*
 * The operations that drive the mount flows: listing mounted disks, mounting a flat file or a
 * partition, unmounting a disk or everything.
 */
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fuseMnt.h"
#include "id.h"
#include "log.h"
#include "rireVuvur.h"

namespace {

/* What a failure of a mount is said with: the library's whole reason for a refusal when it has
 * one, else the text of its error code. */
std::string FuseMntFailureText(int error) {
  std::string refusal = RireVuvur_TakeRefusal();
  return refusal.empty() ? RireVuvur_GetErrorText(error) : refusal;
}

bool SameOption(const std::string &option, const char *name) {
  return strcasecmp(option.c_str(), name) == 0;
}

}  // namespace

bool FuseMntBuildMountOptions(const char *mountOptions, bool readOnly, bool realRoot,
                              std::vector<std::string> *options) {
  options->clear();
  if (mountOptions == nullptr) {
    options->push_back("nosuid");
    options->push_back("nodev");
    if (readOnly) {
      options->push_back("ro");
    }
    return true;
  }
  bool sawReadOnly = false;
  // The last of "ro" and "rw" wins, as in mount(8).
  bool endsReadOnly = readOnly;
  std::string readOnlyAlone;
  std::string text = mountOptions;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string token =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (token.empty()) {
      continue;
    }
    if (readOnly && SameOption(token, "rw")) {
      Warning("You cannot specify both the read-only flag and the \"rw\" mount option.\n");
      return false;
    }
    if (!realRoot && (SameOption(token, "suid") || SameOption(token, "dev"))) {
      continue;
    }
    // Judged here, before any disk is mounted or loop device taken.
    if (!realRoot && !RireVuvur_MountOptionIsAllowed(token.c_str())) {
      if (!RireVuvur_MountOptionIsAllowedReadOnly(token.c_str())) {
        Warning("Mount option '%s' is not allowed.\n", FuseMntPrintable(token.c_str()).c_str());
        return false;
      }
      readOnlyAlone = token;
    }
    sawReadOnly = sawReadOnly || SameOption(token, "ro");
    endsReadOnly =
        readOnly || SameOption(token, "ro") || (endsReadOnly && !SameOption(token, "rw"));
    options->push_back(token);
  }
  if (!readOnlyAlone.empty() && !endsReadOnly) {
    Warning("Mount option '%s' is allowed only on a read-only mount (-r).\n",
            FuseMntPrintable(readOnlyAlone.c_str()).c_str());
    return false;
  }
  if (readOnly && !sawReadOnly) {
    options->push_back("ro");
  }
  // For anyone else these two always come last, spelt as mount(8) knows them: a token in another
  // letter case or a later option cannot undo them.
  if (!realRoot) {
    options->push_back("nosuid");
    options->push_back("nodev");
  }
  return true;
}

bool FuseMntListDisks(void) {
  // A clean-up that fails is said; the listing still stands (and decides the exit status).
  int error = RireVuvur_CleanupMountlessDisks();
  if (error != RIREVUVUR_SUCCESS) {
    Warning("Failed to clean up mountless disks: %s\n", RireVuvur_GetErrorText(error));
  }
  // Shown only: no disk is held, so that the user's unmounts beside the listing go on.
  RireVuvurMountedDisks disks(true);
  if (disks.result() != RIREVUVUR_SUCCESS) {
    Warning("Failed to get disk list from rireVuvur library: %s\n",
            RireVuvur_GetErrorText(disks.result()));
    return false;
  }
  // Listed as mounted is only what stands: a record of a start under way, or of one that failed
  // or was cut before its mount was made, names nothing mounted (-k and -x still take it).
  std::vector<std::pair<FuseDiskHandle *, bool>> standing;
  for (int i = 0; i < disks.count(); i++) {
    if (RireVuvur_DiskStands(disks[i])) {
      standing.emplace_back(disks[i], false);
    }
  }
  for (int i = 0; i < disks.busyCount(); i++) {
    if (RireVuvur_DiskStands(disks.busy(i))) {
      standing.emplace_back(disks.busy(i), true);
    }
  }
  // Whether each daemon answers, asked of all of them at once: daemons that do not (stopped by
  // their users, or hung) cost the listing one wait in all, and are said to be silent.
  std::vector<FuseDiskHandle *> asked;
  for (const auto &[disk, busy] : standing) {
    if (!busy) {
      asked.push_back(disk);
    }
  }
  std::vector<RireVuvurDaemonAnswer> answers =
      RireVuvur_AskDaemons(asked.data(), static_cast<int>(asked.size()));
  printf(!standing.empty() ? "Disks with mounted partitions:\n" : "No mounted disks.\n");
  size_t next = 0;
  auto print = [&answers, &next](FuseDiskHandle *disk, bool busy) {
    RireVuvurDaemonAnswer answer = busy ? RireVuvurDaemonAnswer() : answers[next++];
    // Only the caller's own disks are listed (all of them for root), names escaped.
    printf("\t%s", FuseMntPrintable(RireVuvur_GetDiskName(disk)).c_str());
    // Where it stands now, wherever a rename of a folder above it took it.
    if (RireVuvur_GetFlatFilePath(disk) != nullptr) {
      printf("\t%s", FuseMntPrintable(RireVuvur_FlatFileNow(disk).c_str()).c_str());
    }
    if (RireVuvur_IsReadOnly(disk)) {
      printf("\t(read-only)");
    }
    if (busy) {
      // Told by its record alone: another run works on it now.
      printf("\t(busy: another run of the program holds its record)");
    } else if (answer.state == RireVuvurDaemonAnswer::kSilent) {
      // Listed all the same: its mounts stand, and serve again once it answers.
      printf("\t(its daemon did not answer within %g seconds: its files wait until it does)",
             answer.waitedMs / 1000.0);
    } else if (answer.state == RireVuvurDaemonAnswer::kCutOff) {
      // What stands of it fails every access until it is unmounted. A disk is mounted either for
      // its flat file (in her folder) or for its partitions (its flat file private): she is told
      // how to unmount what she has.
      printf("\t(its daemon did not answer in time and its connection was ended: %s)",
             RireVuvur_GetFlatFilePath(disk) != nullptr
                 ? "its flat file fails every access; unmount the disk with -k"
                 : "its partitions fail every access; unmount them with -d, or the disk with -k");
    } else if (RireVuvur_DaemonIsGone(disk)) {
      // Its partitions stand yet read nothing: they go once nothing uses them.
      printf(
          "\t(its daemon is gone: unmount its partitions with -d once they are not in use, or "
          "the disk with -k)");
    } else if (RireVuvur_AnyPartitionLivesElsewhere(disk)) {
      printf("\t(a partition unmounted here; its file system is still in use elsewhere)");
    }
    printf("\n");
  };
  for (const auto &[disk, busy] : standing) {
    print(disk, busy);
  }
  return true;
}

bool FuseMntUnmountAll(bool force) {
  // Each disk held as the listing reads it: an unmount tells another run's hold on a disk by the
  // references beside the mount's and its own, and one that held none would take that for its own
  // and unmount a disk another run works on (one that mounts a partition of it now).
  RireVuvurMountedDisks disks;
  if (disks.result() != RIREVUVUR_SUCCESS) {
    Warning("Failed to get disk list from rireVuvur library.: %s\n",
            RireVuvur_GetErrorText(disks.result()));
    return false;
  }
  bool unmounted = true;
  RireVuvurDaemonWaits *waits = RireVuvur_NewDaemonWaits();
  std::string done;
  for (int i = 0; i < disks.count(); i++) {
    if (FuseMntInterrupted()) {
      // Stopped between two disks: what was unmounted is said, and what is left.
      std::string left;
      for (int j = i; j < disks.count(); j++) {
        left += std::string(left.empty() ? "" : ", ") + "'" +
                FuseMntPrintable(RireVuvur_GetDiskName(disks[j])) + "'";
      }
      FuseMntSetDone((done.empty() ? std::string("no disk was unmounted")
                                   : "disks " + done + " were unmounted") +
                     "; " + left + " left as they were.");
      unmounted = false;
      break;
    }
    if (!FuseMntUnmountDisk(disks[i], force, waits)) {
      unmounted = false;
    }
    done += std::string(done.empty() ? "" : ", ") + "'" +
            FuseMntPrintable(RireVuvur_GetDiskName(disks[i])) + "'";
    FuseMntSetDone("the partitions and mounts of disks " + done +
                   " were taken down (or reported above).");
  }
  if (RireVuvur_AwaitDaemons(waits) > 0) {
    unmounted = false;
  }
  RireVuvur_FreeDaemonWaits(waits);
  // Left to the run that holds them (its user may have stopped it): named, and the run fails.
  for (int i = 0; i < disks.busyCount(); i++) {
    Warning(
        "Disk '%s' was not unmounted: another run of the program holds its record; it is left as "
        "it is.\n",
        FuseMntPrintable(RireVuvur_GetDiskName(disks.busy(i))).c_str());
    unmounted = false;
  }
  return unmounted;
}

bool FuseMntUnmountDisk(FuseDiskHandle *handle, bool force, RireVuvurDaemonWaits *waits) {
  std::string printable = FuseMntPrintable(RireVuvur_GetDiskName(handle));
  const char *name = printable.c_str();
  int error = RireVuvur_UnmountPartitions(handle);
  int left = 0;
  if (error != RIREVUVUR_SUCCESS) {
    Warning("Failed to unmount all partitions on disk '%s': %s\n", name,
            RireVuvur_GetErrorText(error));
  } else if (RireVuvur_GetPartitionMountPaths(handle, nullptr, &left) == RIREVUVUR_SUCCESS &&
             left > 0) {
    // Unmounted, but still written back through the disk (each said above): the disk under them
    // cannot go yet, and its unmount is not tried.
    Warning(
        "Disk '%s' stays mounted until its partitions are written back; a later -k or -x "
        "unmounts it.\n",
        name);
    return false;
  }
  if (waits == nullptr && FuseMntInterrupted()) {
    // Whether the disk itself stands is told at the run's end: its clean-up may take it down.
    FuseMntSetDone(std::string("the partitions of disk '") + name +
                   "' were unmounted (or reported above).");
    FuseMntSetDiskLeft(true);
    return false;
  }
  error = RireVuvur_UnmountDiskLater(handle, force, waits);
  if (error != RIREVUVUR_SUCCESS) {
    Warning("Error unmounting disk '%s': %s\n", name, RireVuvur_GetErrorText(error));
    return false;
  }
  if (waits == nullptr) {
    FuseMntSetDone(std::string("disk '") + name + "' was unmounted.");
  }
  return true;
}

bool FuseMntMountFlat(QorDivuVovConnectParams *params, const char *diskPath, const char *directory,
                      bool readOnly, KeySafeUserRing *keyRing) {
  if (RireVuvur_DiskIsMounted(params, diskPath)) {
    Warning("Disk already mounted: %s\n", FuseMntPrintable(diskPath).c_str());
    return false;
  }
  if (FuseMntInterrupted()) {
    return false;
  }
  FuseDiskHandle *handle = nullptr;
  int error = RireVuvur_MountDisk(params, diskPath, directory,
                                  readOnly ? RIREVUVUR_OPEN_FLAG_READ_ONLY : 0, keyRing, &handle);
  if (error != RIREVUVUR_SUCCESS) {
    Warning("Failed to mount disk '%s': %s\n", FuseMntPrintable(diskPath).c_str(),
            FuseMntFailureText(error).c_str());
    return false;
  }
  FuseMntNoteRunDisk(handle->ID);
  FuseMntSetDone("disk '" + FuseMntPrintable(diskPath) + "' was mounted on '" +
                 FuseMntPrintable(directory) + "'.");
  // The disk stays mounted: only this run's handle goes.
  RireVuvur_ReleaseHandle(handle);
  return true;
}

bool FuseMntMountPartition(QorDivuVovConnectParams *params, const char *diskPath, int partition,
                           const char *directory, bool readOnly, const char *mountOptions,
                           KeySafeUserRing *keyRing) {
  uid_t saved = Id_BeginRoot();
  bool haveRoot = geteuid() == 0;
  Id_EndRoot(saved);
  if (!haveRoot) {
    fprintf(stderr, "You must have root privileges to perform this action.\n");
    return false;
  }
  if (FuseMntInterrupted()) {
    return false;
  }
  // The options are judged before anything is mounted, so that a refusal leaves nothing behind.
  std::vector<std::string> options;
  bool realRoot = getuid() == 0 && geteuid() == 0;
  if (!FuseMntBuildMountOptions(mountOptions, readOnly, realRoot, &options)) {
    return false;
  }

  FuseDiskHandle *handle = nullptr;
  if (RireVuvur_DiskIsMounted(params, diskPath)) {
    int error = RireVuvur_GetMountedHandle(params, diskPath, &handle);
    if (error != RIREVUVUR_SUCCESS) {
      Warning("Failed to get handle for disk '%s': %s\n", FuseMntPrintable(diskPath).c_str(),
              RireVuvur_GetErrorText(error));
      return false;
    }
    if (RireVuvur_GetFlatFilePath(handle) != nullptr) {
      Warning("Cannot mount partitions from flat-mounted disks: '%s'\n",
              FuseMntPrintable(diskPath).c_str());
      RireVuvur_ReleaseHandle(handle);
      return false;
    }
  } else {
    // A read-only mount's disk is opened for writing only if a partition is mounted read-write
    // beside it later: until then nothing writes to it.
    bool mountsReadOnly = false;
    for (const std::string &option : options) {
      mountsReadOnly = SameOption(option, "ro") || (mountsReadOnly && !SameOption(option, "rw"));
    }
    int error = RireVuvur_MountDisk(params, diskPath, nullptr,
                                    mountsReadOnly ? RIREVUVUR_OPEN_FLAG_WRITABLE_ON_DEMAND : 0,
                                    keyRing, &handle);
    if (error != RIREVUVUR_SUCCESS) {
      Warning("Failed to mount disk '%s': %s\n", FuseMntPrintable(diskPath).c_str(),
              FuseMntFailureText(error).c_str());
      return false;
    }
  }

  FuseMntNoteRunDisk(handle->ID);
  std::vector<const char *> optionVector;
  for (const std::string &option : options) {
    optionVector.push_back(option.c_str());
  }
  optionVector.push_back(nullptr);
  static const char *const kTypes[] = {"auto", "ntfs-3g", nullptr};
  if (FuseMntInterrupted()) {
    // Stopped before the partition: a disk this run mounted for it goes with the run's end.
    RireVuvur_ReleaseHandle(handle);
    return false;
  }
  int error = RireVuvur_MountPartition(handle, partition, directory, kTypes, optionVector.data());
  if (error != RIREVUVUR_SUCCESS && FuseMntInterrupted()) {
    // A Ctrl-C reaches the run's children too: a step it cut short failed for that, and the
    // run's end says what stands. The step's own error would name a false cause.
    Log("RIREVUVUR: The mount of partition %d was interrupted: %s\n", partition,
        RireVuvur_GetErrorText(error));
  } else if (error == RIREVUVUR_NO_MOUNTABLE_PARTITIONS) {
    // The partition is there and its loop was made: it is mount(8) that failed, for the reason
    // it gave above (its file system, an option, the folder), not the disk's partitions; or the
    // run found what mount(8) made wrong, and says why.
    std::string refusal = RireVuvur_TakeRefusal();
    Warning(
        "Failed to mount partition %d of disk '%s' on '%s': %s\n", partition,
        FuseMntPrintable(diskPath).c_str(), FuseMntPrintable(directory).c_str(),
        refusal.empty() ? "mount could not mount it; its reason is given above." : refusal.c_str());
  } else if (error != RIREVUVUR_SUCCESS) {
    Warning("Failed to mount partition %d of disk '%s' on '%s': %s\n", partition,
            FuseMntPrintable(diskPath).c_str(), FuseMntPrintable(directory).c_str(),
            FuseMntFailureText(error).c_str());
  } else {
    FuseMntSetDone("partition " + std::to_string(partition) + " of disk '" +
                   FuseMntPrintable(diskPath) + "' was mounted on '" + FuseMntPrintable(directory) +
                   "'.");
  }
  RireVuvur_ReleaseHandle(handle);
  return error == RIREVUVUR_SUCCESS;
}
