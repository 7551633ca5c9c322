/*
 * Loop devices: finding a free one and binding it to a disk's flat file at a partition's
 * offset, detaching it, and the check that refuses kernels whose loop driver hangs the host.
 *
 * The control device is asked for a free device first: it names only one that is bound to nothing,
 * without opening any, and makes a new one when none is free. Opening a device waits on it while
 * its last close is still writing back (a file system ended on a file whose daemon its user
 * stopped), so a device is opened only once the kernel has called it free, and then aside. Runs
 * started together are named the same device and all but one lose it: the control device is
 * asked again as long as it names a device not yet tried. After that, or where the control device
 * is missing or says that no device can be had, the nodes are scanned by number, each passed over
 * unless sysfs shows it unbound and unused; a scan that lost every free device it found to other
 * runs starts the search over, after a pause. A device that could not be opened or bound for
 * another reason is tried a few times in all (it may have been in another run's hands for a
 * moment); so is one whose bind was refused as busy while it stays unbound (another process holds
 * it open exclusively, or is clearing it), which the control device would name for ever; one whose
 * open did not answer is not opened again. It ends when no device can be had nor is seen free, or
 * at its deadline. All devices are said to be in use only when none was seen free: a search that
 * saw free ones and had none says why (they were taken, or refused), with its deadline where it
 * ended at that.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include "err.h"
#include "hostinfo.h"
#include "id.h"
#include "log.h"
#include "posix.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"
#include "util.h"

namespace {

constexpr char kDefaultDeviceFormat[] = "/dev/loop%d";
constexpr char kDefaultControlPath[] = "/dev/loop-control";
constexpr char kDefaultModuleFormat[] = "/lib/modules/%s/kernel/drivers/block/loop.ko";
constexpr int kLoopDeviceCount = 256;
/* The whole search for a free device while other runs keep taking the ones it finds. */
constexpr int64_t kSearchWaitMs = 30000;
/* Tries of a device that could not be opened or bound for a reason other than being taken: one
 * another run is clearing refuses opens for a moment, and while it stays unbound the control
 * device names it and makes no other. One that fails this often is passed over: one held open
 * exclusively by another process would refuse every bind until that process lets it go. */
constexpr int kUnusableTries = 3;
/* The pause before the search starts over: the runs that took the devices it found get on. */
constexpr useconds_t kSearchPauseUs = 20000;
constexpr off_t kModuleSizeLimit = 2 * 1024 * 1024;
constexpr char kHangPattern[] = {'\0', 's', 'y', 'n', 'c', '_', 'f', 'i', 'l', 'e', '\0'};

#ifndef BLKGETDISKSEQ
#define BLKGETDISKSEQ _IOR(0x12, 128, __u64)
#endif

/* The outcomes of one device that the search goes on from: bound by another process since it was
 * found free, or not to be had for another reason (no node, an open that failed or did not
 * answer, a bind refused otherwise), which is tried again only a few times. */
constexpr int kLoopTaken = -1;
constexpr int kLoopUnusable = -2;
/* A device whose open did not answer (or was not made, the run's looks spent): it is not opened
 * again, since another open would wait as long. */
constexpr int kLoopUnanswered = -3;
/* A device whose bind was refused as busy while it is still unbound: another process holds it
 * open exclusively (or is clearing it, which takes a moment). Tried as kLoopUnusable is. */
constexpr int kLoopHeld = -4;

int64_t gSearchWaitMs = kSearchWaitMs;

int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int SystemIoctl(int fd, unsigned long request, void *argument) {
  return ioctl(fd, request, argument);
}

struct LoopSettings {
  std::string deviceFormat = kDefaultDeviceFormat;
  std::string controlPath = kDefaultControlPath;
  RireVuvurLoopIoctlFn ioctlFn = SystemIoctl;
  bool kernelOverridden = false;
  std::array<int, 4> kernelVersion{};
  std::string kernelRelease;
  std::string moduleFormat = kDefaultModuleFormat;
};

LoopSettings &Settings() {
  static LoopSettings settings;
  return settings;
}

bool warnedNo64BitOffsets = false;

std::string LoopDevicePath(int number) {
  char path[64];
  snprintf(path, sizeof path, Settings().deviceFormat.c_str(), number);
  return path;
}

int LoopIoctl(int fd, unsigned long request, void *argument) {
  return Settings().ioctlFn(fd, request, argument);
}

/* Copies a path into a loop record's name field; a longer path is cut, never overrun. The name
 * is only shown to people: devices are matched to files by device and inode. */
void CopyLoopName(void *field, const char *path) {
  char *name = static_cast<char *>(field);
  strncpy(name, path, LO_NAME_SIZE - 1);
  name[LO_NAME_SIZE - 1] = '\0';
}

/* Gives the loop device its offset and name: the 64-bit record, or the old 32-bit one on a
 * kernel that knows no other. The device's status is never read first: reading it asks the
 * backing file's file system for its attributes, and the disk's daemon serving that file may
 * have been stopped by its user. Setting a status asks nothing of the file. */
int RireVuvurSetLoopStatus(int loopFd, const char *flatPath, uint64_t offset, uint64_t sizeLimit) {
  struct loop_info64 status64;
  memset(&status64, 0, sizeof status64);
  CopyLoopName(status64.lo_file_name, flatPath);
  status64.lo_offset = offset;
  status64.lo_sizelimit = sizeLimit;
  if (LoopIoctl(loopFd, LOOP_SET_STATUS64, &status64) == 0) {
    return RIREVUVUR_SUCCESS;
  }
  if (errno != EINVAL && errno != ENOTTY) {
    Log("LIBFUSE   : ioctl: LOOP_SET_STATUS64: %s\n", Err_ErrnoToString(errno));
    return RIREVUVUR_LOOP_FAILED;
  }
  Log("LIBFUSE   :Kernel does not support 64-bit loop device ioctls.\n");
  if (offset > static_cast<uint64_t>(INT32_MAX)) {
    if (!warnedNo64BitOffsets) {
      warnedNo64BitOffsets = true;
      Warning(
          "The operation failed because your kernel does not\nsupport 64-bit loop device "
          "offsets.\n");
    }
    return RIREVUVUR_LOOP_FAILED;
  }
  struct loop_info status;
  memset(&status, 0, sizeof status);
  CopyLoopName(status.lo_name, flatPath);
  status.lo_offset = static_cast<int>(offset);
  if (LoopIoctl(loopFd, LOOP_SET_STATUS, &status) != 0) {
    Log("LIBFUSE   : ioctl: LOOP_SET_STATUS: %s\n", Err_ErrnoToString(errno));
    return RIREVUVUR_LOOP_FAILED;
  }
  return RIREVUVUR_SUCCESS;
}

/* Whether sysfs shows the loop device unbound and unused (below). */
bool LoopLooksFree(dev_t device);

/* One device bound to the open flat file flatFd (named flatPath), as root: 0 when bound,
 * kLoopTaken when another process bound it first, kLoopHeld when its bind was refused as busy
 * while it stays unbound, kLoopUnusable when it cannot be opened or bound otherwise,
 * kLoopUnanswered when its open did not answer, RIREVUVUR_LOOP_FAILED when the search must end. A
 * read-only binding is one the kernel itself refuses writes through: a file system given only "ro"
 * may still write its device (a log replayed, a superblock stamped). The device is opened aside:
 * should another run have bound it since it was found free, and its last close wait on a stopped
 * daemon, the open would wait with it; the bind itself, on a device held open, waits on no one's
 * close. */
int RireVuvurTryLoop(const std::string &device, int flatFd, const char *flatPath, uint64_t offset,
                     uint64_t sizeLimit, bool readOnly, uint64_t *loopSeq) {
  RireVuvurFileLook look;
  int loopFd = RireVuvurOpenFileAsRootAside(device.c_str(), O_RDWR | O_LARGEFILE, &look);
  if (loopFd < 0) {
    if (look.answered) {
      Log("LIBFUSE   :%s: failed to open file: %s\n", RireVuvur_Printable(device).c_str(),
          Err_ErrnoToString(look.error));
    }
    return look.startError != 0 ? RIREVUVUR_SYSTEM
           : look.answered      ? kLoopUnusable
                                : kLoopUnanswered;
  }
  uid_t saved = Id_BeginRoot();
  int result = RIREVUVUR_SUCCESS;
  bool attached = false;
  {
    if (LoopIoctl(loopFd, LOOP_SET_FD, reinterpret_cast<void *>(intptr_t{flatFd})) != 0) {
      int error = errno;
      Log("LIBFUSE   : ioctl: LOOP_SET_FD: %s\n", Err_ErrnoToString(error));
      // Busy is a bind by another process only where sysfs shows the device bound now; one that
      // stays unbound is held (opened exclusively by another process), and would be named again.
      struct stat status;
      result = error != EBUSY                                                 ? kLoopUnusable
               : fstat(loopFd, &status) == 0 && LoopLooksFree(status.st_rdev) ? kLoopHeld
                                                                              : kLoopTaken;
    } else {
      attached = true;
      // This binding's own number, asked of the descriptor that made it.
      uint64_t seq = 0;
      *loopSeq = LoopIoctl(loopFd, BLKGETDISKSEQ, &seq) == 0 ? seq : 0;
      result = RireVuvurSetLoopStatus(loopFd, flatPath, offset, sizeLimit);
      // The driver makes a binding to a file opened read-only a read-only device; that is
      // checked, not assumed.
      int deviceReadOnly = 0;
      if (result == RIREVUVUR_SUCCESS && readOnly &&
          (LoopIoctl(loopFd, BLKROGET, &deviceReadOnly) != 0 || deviceReadOnly == 0)) {
        Log("LIBFUSE   :%s: the loop device is not read-only.\n",
            RireVuvur_Printable(device).c_str());
        result = RIREVUVUR_LOOP_FAILED;
      }
    }
  }
  // Taken back through the descriptor that bound it: the device is not opened again.
  if (attached && result == RIREVUVUR_LOOP_FAILED && LoopIoctl(loopFd, LOOP_CLR_FD, nullptr) != 0) {
    Log("LIBFUSE   : ioctl: LOOP_CLR_FD: %s\n", Err_ErrnoToString(errno));
  }
  close(loopFd);
  Id_EndRoot(saved);
  return result;
}

/* Whether sysfs shows the loop device with the numbers device unbound, of no size and claimed by
 * nothing: only such a device is opened by the scan. One sysfs cannot tell of is passed over. */
bool LoopLooksFree(dev_t device) {
  char base[64];
  snprintf(base, sizeof base, "/sys/dev/block/%u:%u", major(device), minor(device));
  int folder = Posix_Open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return false;
  }
  bool free = faccessat(folder, "loop/backing_file", F_OK, 0) != 0 && errno == ENOENT;
  char size[32] = {};
  int sizeFd = free ? openat(folder, "size", O_RDONLY | O_CLOEXEC) : -1;
  free = sizeFd >= 0 && read(sizeFd, size, sizeof size - 1) > 0 && strtoull(size, nullptr, 10) == 0;
  if (sizeFd >= 0) {
    close(sizeFd);
  }
  int holdersFd = free ? openat(folder, "holders", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR *holders = holdersFd >= 0 ? fdopendir(holdersFd) : nullptr;
  free = holders != nullptr;
  for (struct dirent *entry = free ? readdir(holders) : nullptr; entry != nullptr && free;
       entry = readdir(holders)) {
    free = strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0;
  }
  if (holders != nullptr) {
    closedir(holders);
  } else if (holdersFd >= 0) {
    close(holdersFd);
  }
  close(folder);
  return free;
}

/* Makes the node of loop device number when the kernel created the device without one (a /dev
 * that is not devtmpfs); its numbers come from sysfs. */
void RireVuvurEnsureLoopNode(const std::string &device, int number) {
  struct stat status;
  if (Posix_Lstat(device.c_str(), &status) == 0) {
    return;
  }
  char sysPath[96];
  snprintf(sysPath, sizeof sysPath, "/sys/devices/virtual/block/loop%d/dev", number);
  FILE *file = Posix_Fopen(sysPath, "r");
  if (file == nullptr) {
    return;
  }
  unsigned major = 0;
  unsigned minor = 0;
  bool parsed = fscanf(file, "%u:%u", &major, &minor) == 2;
  fclose(file);
  if (parsed) {
    uid_t saved = Id_BeginRoot();
    Posix_Mknod(device.c_str(), S_IFBLK | 0660, makedev(major, minor));
    Id_EndRoot(saved);
  }
}

/* The number of a free loop device from the control device (which creates one when none is
 * free), or -1; *missing set when this host has no control device or it knows no such request. */
int RireVuvurGetFreeLoop(bool *missing) {
  uid_t saved = Id_BeginRoot();
  int number = -1;
  int controlFd = Posix_Open(Settings().controlPath.c_str(), O_RDWR | O_CLOEXEC);
  *missing = controlFd < 0;
  if (controlFd >= 0) {
    number = LoopIoctl(controlFd, LOOP_CTL_GET_FREE, nullptr);
    if (number < 0) {
      *missing = errno == ENOTTY || errno == EINVAL;
      Log("LIBFUSE   : ioctl: LOOP_CTL_GET_FREE: %s\n", Err_ErrnoToString(errno));
    }
    close(controlFd);
  }
  Id_EndRoot(saved);
  return number;
}

int KernelVersion(unsigned index) {
  if (Settings().kernelOverridden) {
    return index < 4 ? Settings().kernelVersion[index] : 0;
  }
  return Hostinfo_OSVersion(index);
}

/* The release text of the running kernel; false when it cannot be had. */
bool KernelRelease(std::string *release) {
  if (Settings().kernelOverridden) {
    *release = Settings().kernelRelease;
    return true;
  }
  struct utsname names;
  if (uname(&names) != 0) {
    return false;
  }
  *release = names.release;
  return true;
}

/* Why a device seen free was passed over, as the refusal of a search that had none says it. */
std::string PassedOverText(const std::string &device, int how) {
  switch (how) {
    case kLoopHeld:
      return device + " is held by another process";
    case kLoopUnanswered:
      return device + " did not answer";
    default:
      return device + " could not be opened or bound";
  }
}

/* A free loop device bound to the open flat file flatFd at offset. A search that has none says
 * why, as the run's refusal: all devices are in use only when none was seen free. */
int AttachLoopTo(int flatFd, const char *flatPath, uint64_t offset, uint64_t sizeLimit,
                 bool readOnly, char **loopPath, uint64_t *loopSeq) {
  int64_t deadline = NowMs() + gSearchWaitMs;
  std::map<int, int> failures;
  // How each device that could not be had failed last (kLoopHeld, kLoopUnanswered or
  // kLoopUnusable), and whether one was taken by another process.
  std::map<int, int> refusedHow;
  bool lost = false;
  auto unusable = [&failures](int number) {
    auto found = failures.find(number);
    return found != failures.end() && found->second >= kUnusableTries;
  };
  auto tryDevice = [&](int number, const std::string &device) {
    int result = RireVuvurTryLoop(device, flatFd, flatPath, offset, sizeLimit, readOnly, loopSeq);
    if (result == kLoopUnusable || result == kLoopUnanswered || result == kLoopHeld) {
      failures[number] = result == kLoopUnanswered ? kUnusableTries : failures[number] + 1;
      refusedHow[number] = result;
      result = kLoopUnusable;
    } else if (result == kLoopTaken) {
      lost = true;
    } else if (result == RIREVUVUR_SUCCESS) {
      *loopPath = Util_SafeStrdup(device.c_str());
    }
    return result;
  };
  // The devices passed over that were last seen free, each with why (at most a few named).
  auto passedOver = [&](const std::set<int> &numbers) {
    std::string text;
    int named = 0;
    for (int number : numbers) {
      if (named++ == 3) {
        text += "; and " + std::to_string(numbers.size() - 3) + " more";
        break;
      }
      text +=
          (text.empty() ? "" : "; ") + PassedOverText(LoopDevicePath(number), refusedHow[number]);
    }
    return text;
  };
  auto outOfTime = [&](const std::set<int> &refusing) {
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%g", static_cast<double>(gSearchWaitMs) / 1000.0);
    std::string why = lost ? "other processes kept taking the ones this run found free" : "";
    if (!refusing.empty()) {
      why += (why.empty() ? "" : "; ") + passedOver(refusing);
    }
    RireVuvurSetRefusal("No free loop device could be had within " + std::string(seconds) +
                        " seconds" + (why.empty() ? "" : ": " + why) + ".");
    return RIREVUVUR_NO_LOOP;
  };
  for (;;) {
    // Each ask names a device not bound now, or a new one: one named again was lost to another
    // process meanwhile, or cannot be had, and the kernel would name it for ever.
    std::set<int> asked;
    // The devices seen free in this round that are passed over.
    std::set<int> refusing;
    bool controlMissing = false;
    bool controlNames = false;
    for (;;) {
      int number = RireVuvurGetFreeLoop(&controlMissing);
      controlNames = number >= 0 && !unusable(number);
      if (number >= 0 && !controlNames) {
        refusing.insert(number);
      }
      if (!controlNames || !asked.insert(number).second) {
        break;
      }
      std::string device = LoopDevicePath(number);
      RireVuvurEnsureLoopNode(device, number);
      int result = tryDevice(number, device);
      if (result != kLoopTaken && result != kLoopUnusable) {
        return result;
      }
      if (NowMs() >= deadline) {
        return outOfTime(refusing);
      }
    }
    bool sawFree = false;
    for (int number = 0; number < kLoopDeviceCount; number++) {
      std::string device = LoopDevicePath(number);
      struct stat status;
      if (Posix_Stat(device.c_str(), &status) != 0) {
        break;
      }
      if (!S_ISBLK(status.st_mode) || !LoopLooksFree(status.st_rdev)) {
        continue;
      }
      if (unusable(number)) {
        refusing.insert(number);
        continue;
      }
      sawFree = true;
      int result = tryDevice(number, device);
      if (result != kLoopTaken && result != kLoopUnusable) {
        return result;
      }
    }
    if (!controlNames && !sawFree) {
      // All are in use only when the control device has none to give and none is seen free;
      // free ones that refused this run are named.
      if (!refusing.empty()) {
        RireVuvurSetRefusal("No free loop device could be had: " + passedOver(refusing) + ".");
      }
      return RIREVUVUR_NO_LOOP;
    }
    if (NowMs() >= deadline) {
      return outOfTime(refusing);
    }
    usleep(kSearchPauseUs);
  }
}

}  // namespace

int RireVuvurAttachLoop(const char *flatPath, uint64_t offset, bool readOnly, char **loopPath,
                        uint64_t sizeLimit, uint64_t *loopSeq) {
  *loopPath = nullptr;
  uint64_t seq = 0;
  if (loopSeq == nullptr) {
    loopSeq = &seq;
  }
  *loopSeq = 0;
  // The flat file is the disk's own, served by its daemon, which may not answer: it is opened
  // aside, once, and a link put in its place is not followed.
  RireVuvurFileLook look;
  int flatFd =
      RireVuvurOpenFileAsRootAside(flatPath, (readOnly ? O_RDONLY : O_RDWR) | O_LARGEFILE, &look);
  if (flatFd < 0) {
    if (look.startError != 0) {
      return RIREVUVUR_SYSTEM;
    }
    if (look.answered) {
      Log("LIBFUSE   :%s: failed to open file: %s\n", RireVuvur_Printable(flatPath).c_str(),
          Err_ErrnoToString(look.error));
    }
    return RIREVUVUR_LOOP_FAILED;
  }
  int result = AttachLoopTo(flatFd, flatPath, offset, sizeLimit, readOnly, loopPath, loopSeq);
  close(flatFd);
  return result;
}

std::string RireVuvurLoopDeviceNumber(const char *loopPath) {
  struct stat status;
  uid_t saved = Id_BeginRoot();
  bool found = Posix_Stat(loopPath, &status) == 0 && S_ISBLK(status.st_mode);
  Id_EndRoot(saved);
  return found ? std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev))
               : "";
}

uint64_t RireVuvurLoopSeq(const char *loopPath) {
  const char *name = strrchr(loopPath, '/');
  if (name == nullptr || strncmp(name + 1, "loop", 4) != 0) {
    return 0;
  }
  FILE *file = Posix_Fopen((std::string("/sys/block/") + (name + 1) + "/diskseq").c_str(), "re");
  if (file == nullptr) {
    return 0;
  }
  unsigned long long seq = 0;
  bool read = fscanf(file, "%llu", &seq) == 1;
  fclose(file);
  return read ? seq : 0;
}

bool FuseCommonDetachLoop(const char *loopPath) {
  uid_t saved = Id_BeginRoot();
  bool detached = false;
  int loopFd = Posix_Open(loopPath, O_RDWR | O_LARGEFILE | O_CLOEXEC);
  if (loopFd < 0) {
    Log("LIBFUSE   :%s: failed to open file: %s\n", RireVuvur_Printable(loopPath).c_str(),
        Err_ErrnoToString(errno));
  } else {
    if (LoopIoctl(loopFd, LOOP_CLR_FD, nullptr) != 0) {
      Log("LIBFUSE   : ioctl: LOOP_CLR_FD: %s\n", Err_ErrnoToString(errno));
    } else {
      detached = true;
    }
    close(loopFd);
  }
  Id_EndRoot(saved);
  return detached;
}

bool FuseCommonLoopIsHeld(const char *loopPath) {
  uid_t saved = Id_BeginRoot();
  // A mounted file system claims its device exclusively: the claim fails while one lives.
  int loopFd = Posix_Open(loopPath, O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
  int error = errno;
  Id_EndRoot(saved);
  if (loopFd >= 0) {
    close(loopFd);
    return false;
  }
  return error == EBUSY;
}

bool FuseCommonLoopIsBoundTo(const char *loopPath, const char *flatPath) {
  uid_t saved = Id_BeginRoot();
  bool bound = false;
  // The file itself, not its name: the kernel keeps only the first LO_NAME_SIZE - 1 bytes of the
  // name, which two paths may share. A link in the flat file's place is never the flat file.
  struct stat flatStatus;
  if (Posix_Lstat(flatPath, &flatStatus) != 0 || !S_ISREG(flatStatus.st_mode)) {
    Log("LIBFUSE   : Cannot retrieve information about %s: %s.\n",
        RireVuvur_Printable(flatPath).c_str(), Err_ErrnoToString(errno));
  } else {
    int loopFd = Posix_Open(loopPath, O_RDWR | O_LARGEFILE | O_CLOEXEC);
    if (loopFd < 0) {
      Log("LIBFUSE   :%s: failed to open file: %s\n", RireVuvur_Printable(loopPath).c_str(),
          Err_ErrnoToString(errno));
    } else {
      struct loop_info64 status64;
      memset(&status64, 0, sizeof status64);
      if (LoopIoctl(loopFd, LOOP_GET_STATUS64, &status64) == 0) {
        bound = status64.lo_device == static_cast<uint64_t>(flatStatus.st_dev) &&
                status64.lo_inode == static_cast<uint64_t>(flatStatus.st_ino);
      }
      close(loopFd);
    }
  }
  Id_EndRoot(saved);
  return bound;
}

bool FuseCommonLoopIsOfDisk(const char *loopPath, const FuseDiskHandle *handle) {
  std::string place;
  if (!FuseCommonDaemonMountPlace(handle, &place, nullptr)) {
    // A daemon of an older program recorded no device: the flat file is looked at.
    return !FuseCommonRecordedMountDevice(handle).empty()
               ? false
               : FuseCommonLoopIsBoundTo(loopPath, handle->flatPath);
  }
  // The loop driver's status asks the backing file's file system for its attributes (it would
  // wait on a stopped daemon); the name of the backing file it keeps in sysfs asks nothing.
  const char *name = strrchr(loopPath, '/');
  if (name == nullptr || strncmp(name + 1, "loop", 4) != 0) {
    return false;
  }
  std::string attribute = std::string("/sys/block/") + (name + 1) + "/loop/backing_file";
  FILE *file = fopen(attribute.c_str(), "re");
  if (file == nullptr) {
    return false;
  }
  char backing[PATH_MAX + 2] = {};
  bool read = fgets(backing, sizeof backing, file) != nullptr;
  fclose(file);
  std::string text = read ? backing : "";
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text == (place == "/" ? "" : place) + "/flat";
}

bool RireVuvurCheckKernelSafe(void) {
  if (KernelVersion(0) != 2 || KernelVersion(1) != 6) {
    return true;
  }
  int level = KernelVersion(2) * 1000 + KernelVersion(3);
  if (level <= 16021 || level > 27021) {
    return true;
  }
  std::string release;
  if (!KernelRelease(&release)) {
    return false;
  }
  char modulePath[PATH_MAX];
  snprintf(modulePath, sizeof modulePath, Settings().moduleFormat.c_str(), release.c_str());
  int moduleFd = Posix_Open(modulePath, O_RDONLY | O_CLOEXEC);
  if (moduleFd < 0) {
    return true;
  }
  bool safe = false;
  struct stat status;
  if (fstat(moduleFd, &status) == 0 && status.st_size <= kModuleSizeLimit) {
    size_t size = static_cast<size_t>(status.st_size);
    if (size == 0) {
      safe = true;
    } else {
      void *image = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, moduleFd, 0);
      if (image != MAP_FAILED) {
        safe = memmem(image, size, kHangPattern, sizeof kHangPattern) == nullptr;
        munmap(image, size);
      }
    }
  }
  close(moduleFd);
  return safe;
}

void RireVuvurSetLoopPaths(const char *deviceFormat, const char *controlPath) {
  Settings().deviceFormat = deviceFormat == nullptr ? kDefaultDeviceFormat : deviceFormat;
  Settings().controlPath = controlPath == nullptr ? kDefaultControlPath : controlPath;
}

int RireVuvurSetLoopSearchWait(int waitMs) {
  int previous = static_cast<int>(gSearchWaitMs);
  gSearchWaitMs = waitMs > 0 ? waitMs : kSearchWaitMs;
  return previous;
}

void RireVuvurSetLoopIoctl(RireVuvurLoopIoctlFn ioctlFn) {
  Settings().ioctlFn = ioctlFn == nullptr ? SystemIoctl : ioctlFn;
}

void RireVuvurSetKernel(const int *version, const char *release, const char *moduleFormat) {
  LoopSettings &settings = Settings();
  settings.kernelOverridden = version != nullptr;
  for (unsigned i = 0; i < 4; i++) {
    settings.kernelVersion[i] = version == nullptr ? 0 : version[i];
  }
  settings.kernelRelease = release == nullptr ? "" : release;
  settings.moduleFormat = moduleFormat == nullptr ? kDefaultModuleFormat : moduleFormat;
}
