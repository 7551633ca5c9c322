/*
 * A disk mounted for real: the daemon is started as the mount flow starts it, serves "flat" over
 * FUSE on a user directory or the private one, and ends on an unmount or a signal, removing its
 * run files. The test process adopts the detached daemon (child subreaper) so that it can wait
 * for its exit.
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../lib/rireVuvur/fuseDaemon.h"
#include "../rireVuvur/runDirectory.h"
#include "cryptoKey.h"
#include "cryptoSector.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "flatImage.h"
#include "fsyncSpy.h"
#include "keySafeTestSupport.h"
#include "mountTable.h"
#include "qorDivuVov.h"
#include "sparseDiskTestSupport.h"

namespace {

constexpr size_t kSectors = 64;
constexpr size_t kDiskBytes = kSectors * 512;

/* Mount points of the FUSE file systems mounted now. */
std::vector<std::string> FuseMountPoints() {
  std::vector<std::string> points;
  for (const MountSeen &mount : AllMounts()) {
    if (mount.type == "fuse") {
      points.push_back(mount.mountPoint);
    }
  }
  return points;
}

bool IsFuseMount(const std::string &path) {
  std::vector<std::string> points = FuseMountPoints();
  return std::find(points.begin(), points.end(), path) != points.end();
}

/* The processes whose parent is this one. */
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream statFile(entry.path() / "stat");
    std::string text;
    std::getline(statFile, text);
    size_t close = text.rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != getpid()) {
      continue;
    }
    pid_t child = static_cast<pid_t>(std::stoi(name));
    // A daemon's watcher outlives a daemon that died only until it sees that, as the test's
    // child once its daemon is gone: it is reaped, never counted as a daemon.
    if (text.find("(rireVuvur-watch)") != std::string::npos) {
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      continue;
    }
    children.push_back(child);
  }
  return children;
}

/* The wait status of a child, -1 when it cannot be waited for. */
int WaitStatus(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid ? status : -1;
}

/* The exit status of a child, -1 when it did not exit normally. */
int WaitExit(pid_t pid) {
  int status = WaitStatus(pid);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void NoSleep(void) {}

/* Disk opens of daemons whose init never answers or dies. */
QorError HangingOpen(QorDivuVovConnection *, const char *, uint32_t, KeySafeUserRing *,
                     QorDivuVovHandle **) {
  for (;;) {
    pause();
  }
}

QorError DyingOpen(QorDivuVovConnection *, const char *, uint32_t, KeySafeUserRing *,
                   QorDivuVovHandle **) {
  _exit(3);
}

/* Runs argv (argv[0] a full path) with stdin fed from input; its exit status and standard
 * output. */
int RunProgram(const std::vector<std::string> &argv, const std::string &input,
               std::string *output) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    return -1;
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<char *> args;
    for (const std::string &arg : argv) {
      args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    output->clear();
  }
  close(in[1]);
  output->clear();
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
    output->append(buffer, static_cast<size_t>(got));
  }
  close(out[0]);
  return WaitExit(child);
}

class FlatMount : public RunDirectoryTest {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/fuse is missing: FUSE mounts cannot be made here";
    }
    RunDirectoryTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Other users reach the mount through these directories.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    std::filesystem::remove(mountDir_ + "/flat");
    bytes_ = MakeFlatDisk(disk_, kSectors);
    ASSERT_EQ(bytes_.size(), kDiskBytes);
    char *real = realpath(mountDir_.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    userDir_ = real;
    free(real);
    ASSERT_EQ(QorDivuVov_Init(1, 0, nullptr, nullptr, nullptr, "/usr/lib/ostrel"), QOR_OK);
    kitStarted_ = true;
  }

  void TearDown() override {
    // Whatever a failed case left mounted is its own daemon's: end it.
    for (const std::string &point : FuseMountPoints()) {
      if (point.rfind(dir_, 0) == 0) {
        ADD_FAILURE() << point << " is still mounted";
        umount2(point.c_str(), MNT_DETACH);
      }
    }
    for (pid_t child : Children()) {
      kill(child, SIGTERM);
      WaitExit(child);
    }
    FuseDaemonSetFlatWaitSleep(nullptr);
    FuseDaemonSetOpenFunction(nullptr);
    FuseDaemonSetStatusWait(0);
    if (kitStarted_) {
      QorDivuVov_Exit();
    }
    RunDirectoryTest::TearDown();
  }

  /* The handle and info file that the mount flow makes before it starts the daemon. */
  FuseDiskHandle *NewHandle(bool privateFlatFile, bool readOnly) {
    FuseDiskHandle *handle = RireVuvurAllocHandle();
    handle->diskName = RireVuvurGetDiskName(nullptr, disk_.c_str());
    handle->backingPath = RireVuvurGetDiskName(nullptr, disk_.c_str());
    handle->ID = RireVuvurComputeDiskID(handle->diskName);
    if (privateFlatFile) {
      handle->mountPath = RireVuvurGetPrivateMountPath(handle->ID);
      std::filesystem::create_directory(handle->mountPath);
    } else {
      handle->mountPath = strdup(userDir_.c_str());
    }
    handle->flatPath = strdup((std::string(handle->mountPath) + "/flat").c_str());
    handle->infoPath = RireVuvurGetInfoPath(handle->ID);
    handle->refCount = 2;  // this run's handle and the mount's own reference
    handle->privateFlatFile = privateFlatFile;
    handle->readOnly = readOnly;
    handle->openFlags = readOnly ? RIREVUVUR_OPEN_FLAG_READ_ONLY : 0;
    EXPECT_EQ(RireVuvurCreateInfoFile(handle->infoPath), RIREVUVUR_SUCCESS);
    EXPECT_EQ(RireVuvurWriteInfoFile(handle), RIREVUVUR_SUCCESS);
    return handle;
  }

  /* Starts the daemon of a new handle; the daemon's pid, or -1. */
  pid_t Mount(bool privateFlatFile, bool readOnly, FuseDiskHandle **handle) {
    *handle = NewHandle(privateFlatFile, readOnly);
    int result = RireVuvurStartDaemon(nullptr, nullptr, *handle);
    EXPECT_EQ(result, RIREVUVUR_SUCCESS) << RireVuvur_GetErrorText(result);
    if (result != RIREVUVUR_SUCCESS) {
      *handle = nullptr;
      return -1;
    }
    std::vector<pid_t> children = Children();
    EXPECT_EQ(children.size(), 1u) << "the daemon is the one child left";
    return children.size() == 1 ? children[0] : -1;
  }

  /* Unmounts what the daemon mounted and waits for it: its exit status. */
  int Unmount(const std::string &point, pid_t daemon) {
    EXPECT_EQ(umount2(point.c_str(), 0), 0) << strerror(errno);
    return WaitExit(daemon);
  }

  std::vector<uint8_t> bytes_;
  std::string userDir_;
  bool kitStarted_ = false;
};

TEST_F(FlatMount, FlatServesTheDiskOnAUserDirectory) {
  FuseDiskHandle *handle = nullptr;
  pid_t daemon = Mount(false, false, &handle);
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(IsFuseMount(userDir_));
  EXPECT_EQ(StoredRefCount(handle->ID), 2) << "the mount's own count and the handle's";
  // A loop device over flat reads 1 MiB at a time: the kernel's read-ahead must not cut that
  // into 128 KiB round trips to the daemon.
  std::string device = FuseDaemonFuseMountDevice(userDir_.c_str());
  ASSERT_FALSE(device.empty());
  std::ifstream readahead("/sys/class/bdi/" + device + "/read_ahead_kb");
  int readaheadKiB = 0;
  readahead >> readaheadKiB;
  EXPECT_EQ(readaheadKiB, kFuseDaemonReadaheadKiB);

  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(userDir_)) {
    names.push_back(entry.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"flat"});
  struct stat flat;
  struct stat backing;
  ASSERT_EQ(stat(handle->flatPath, &flat), 0);
  ASSERT_EQ(stat(disk_.c_str(), &backing), 0);
  EXPECT_TRUE(S_ISREG(flat.st_mode));
  EXPECT_EQ(flat.st_mode, backing.st_mode);
  EXPECT_EQ(static_cast<size_t>(flat.st_size), kDiskBytes);

  int fd = open(handle->flatPath, O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<uint8_t> buffer(4096);
  ASSERT_EQ(pread(fd, buffer.data(), 4096, 8192), 4096);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), bytes_.begin() + 8192));
  std::vector<uint8_t> whole(1 << 20);
  ASSERT_EQ(pread(fd, whole.data(), whole.size(), 0), static_cast<ssize_t>(kDiskBytes))
      << "a read past the end stops at the end";
  EXPECT_TRUE(std::equal(bytes_.begin(), bytes_.end(), whole.begin()));
  EXPECT_EQ(pread(fd, buffer.data(), 512, kDiskBytes), 0);

  std::vector<uint8_t> data(4096, 0xA5);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 4096), 4096);
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(disk_), 4096, 4096), data)
      << "the write reached the disk";
  std::copy(data.begin(), data.end(), bytes_.begin() + 4096);

  errno = 0;
  EXPECT_EQ(pwrite(fd, data.data(), 100, 0), -1);
  EXPECT_EQ(errno, EIO) << "a write of part of a sector is refused";
  EXPECT_EQ(pwrite(fd, data.data(), 512, 256), -1);
  EXPECT_LE(pwrite(fd, data.data(), 512, kDiskBytes), 0) << "flat cannot be grown";
  EXPECT_LE(pwrite(fd, data.data(), 512, kDiskBytes + 4096), 0);
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(disk_), 0, kDiskBytes + 512), bytes_)
      << "refused writes change nothing and the disk keeps its size";
  EXPECT_EQ(fsync(fd), 0);
  EXPECT_EQ(ftruncate(fd, 0), -1) << "the disk cannot be truncated through flat";
  close(fd);
  EXPECT_EQ(unlink(handle->flatPath), -1);
  EXPECT_EQ(open((userDir_ + "/other").c_str(), O_CREAT | O_WRONLY, 0600), -1);

  RireVuvur_ReleaseHandle(handle);
  EXPECT_EQ(StoredRefCount(DiskID()), 1);
  EXPECT_EQ(Unmount(userDir_, daemon), 0);
  EXPECT_FALSE(std::filesystem::exists(InfoPath(DiskID()))) << "the daemon removes its info file";
  EXPECT_TRUE(std::filesystem::is_directory(userDir_)) << "the user's directory stays";
  EXPECT_FALSE(IsFuseMount(userDir_));
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(disk_), 0, kDiskBytes + 512), bytes_);
}

TEST_F(FlatMount, SigtermEndsAPrivateMountAndRemovesItsRunFiles) {
  FuseDiskHandle *handle = nullptr;
  pid_t daemon = Mount(true, false, &handle);
  ASSERT_GT(daemon, 0);
  std::string privateDir = handle->mountPath;
  EXPECT_TRUE(IsFuseMount(privateDir));
  EXPECT_EQ(ReadFileRange(handle->flatPath, 512, 512),
            std::vector<uint8_t>(bytes_.begin() + 512, bytes_.begin() + 1024));
  RireVuvur_ReleaseHandle(handle);

  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(WaitExit(daemon), 0);
  EXPECT_FALSE(IsFuseMount(privateDir));
  EXPECT_FALSE(std::filesystem::exists(privateDir));
  EXPECT_FALSE(std::filesystem::exists(InfoPath(DiskID())));
}

TEST_F(FlatMount, ReadOnlyDiskIsServedWithoutWriteAccess) {
  FuseDiskHandle *handle = nullptr;
  pid_t daemon = Mount(false, true, &handle);
  ASSERT_GT(daemon, 0);
  struct stat flat;
  ASSERT_EQ(stat(handle->flatPath, &flat), 0);
  EXPECT_EQ(flat.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
  errno = 0;
  EXPECT_EQ(open(handle->flatPath, O_RDWR), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(ReadFileRange(handle->flatPath, 0, kDiskBytes), bytes_);
  RireVuvur_ReleaseHandle(handle);
  EXPECT_EQ(Unmount(userDir_, daemon), 0);
}

/* Another user gets from flat what the backing file's mode gives them. The user opens flat
 * first and reads only after root has read the data, which is in the kernel's cache then: the
 * check at open keeps the cache from serving a user whom the daemon would refuse. */
TEST_F(FlatMount, OtherUsersGetWhatTheBackingFileAllows) {
  struct Case {
    mode_t mode;
    bool canRead;
    bool canWrite;
  };
  for (const Case &c :
       {Case{0600, false, false}, Case{0604, true, false}, Case{0606, true, true}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(disk_.c_str(), c.mode), 0);
    FuseDiskHandle *handle = nullptr;
    pid_t daemon = Mount(false, false, &handle);
    ASSERT_GT(daemon, 0);
    int opened[2];
    int readNow[2];
    ASSERT_EQ(pipe(opened), 0);
    ASSERT_EQ(pipe(readNow), 0);

    pid_t user = fork();
    if (user == 0) {
      close(opened[0]);
      close(readNow[1]);
      if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
          setresuid(65534, 65534, 65534) != 0) {
        _exit(100);
      }
      int result = 0;
      int reader = open(handle->flatPath, O_RDONLY);
      int readerError = errno;
      int writer = open(handle->flatPath, O_WRONLY);
      int writerError = errno;
      char go = 0;
      if (write(opened[1], &go, 1) != 1 || read(readNow[0], &go, 1) != 1) {
        _exit(101);
      }
      uint8_t sector[512];
      bool didRead = reader >= 0 && pread(reader, sector, 512, 512) == 512 &&
                     memcmp(sector, bytes_.data() + 512, 512) == 0;
      if (didRead != c.canRead || (reader < 0 && readerError != EACCES)) {
        result |= 1;
      }
      bool didWrite = writer >= 0 && pwrite(writer, bytes_.data() + 512, 512, 512) == 512;
      if (didWrite != c.canWrite || (writer < 0 && writerError != EACCES)) {
        result |= 2;
      }
      _exit(result);
    }
    ASSERT_GT(user, 0);
    close(opened[1]);
    close(readNow[0]);
    char go = 0;
    ASSERT_EQ(read(opened[0], &go, 1), 1);
    int cached = open(handle->flatPath, O_RDONLY);
    ASSERT_GE(cached, 0);
    std::vector<uint8_t> whole(kDiskBytes);
    EXPECT_EQ(pread(cached, whole.data(), whole.size(), 0), static_cast<ssize_t>(kDiskBytes));
    ASSERT_EQ(write(readNow[1], &go, 1), 1);
    EXPECT_EQ(WaitExit(user), 0) << "1: reading was wrong, 2: writing was wrong";
    close(cached);
    close(opened[0]);
    close(readNow[1]);
    RireVuvur_ReleaseHandle(handle);
    EXPECT_EQ(Unmount(userDir_, daemon), 0);
  }
}

TEST_F(FlatMount, DaemonWhoseDiskCannotOpenReportsItsStatusByte) {
  FuseDiskHandle *handle = NewHandle(false, false);
  std::string infoPath = handle->infoPath;
  ASSERT_EQ(unlink(disk_.c_str()), 0);
  LogCapture log;
  testing::internal::CaptureStderr();
  int result = RireVuvurStartDaemon(nullptr, nullptr, handle);
  std::string terminal = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, RIREVUVUR_DISK_CANT_OPEN);
  EXPECT_NE(terminal.find("Failed to open disk: "), std::string::npos) << terminal;
  EXPECT_TRUE(log.Saw("Fuse initialization failed.\n"));
  EXPECT_FALSE(std::filesystem::exists(infoPath));

  // The parent's tear-down unmounted the daemon, which ends on its own.
  std::vector<pid_t> children = Children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(WaitExit(children[0]), 0);
  EXPECT_FALSE(IsFuseMount(userDir_));
}

TEST_F(FlatMount, DaemonThatCannotMountReportsItBeforeInit) {
  FuseDiskHandle *handle = NewHandle(false, false);
  ASSERT_TRUE(std::filesystem::remove(mountDir_));
  FuseDaemonSetFlatWaitSleep(NoSleep);
  LogCapture log;
  EXPECT_EQ(RireVuvurStartDaemon(nullptr, nullptr, handle), RIREVUVUR_DAEMON);
  EXPECT_TRUE(log.Saw("Fuse initialization failed.\n"));
  EXPECT_FALSE(std::filesystem::exists(InfoPath(DiskID())));
  // The daemon is no child of the caller; this test process is its subreaper and reaps it.
  std::vector<pid_t> ended = Children();
  EXPECT_EQ(ended.size(), 1u) << "one daemon was started";
  for (pid_t daemon : ended) {
    EXPECT_EQ(WaitExit(daemon), 1) << "the daemon that failed ended with status 1";
  }
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(FuseMountPoints().empty() || !IsFuseMount(userDir_));
}

/* The daemon records its mount in its mark before the mount can be seen: a mount whose record
 * cannot be written, or whose mark is no longer the disk's (a run gave the start up and removed
 * it), is never placed, and the daemon ends with failure. */
TEST_F(FlatMount, MountWhoseRecordCannotBeWrittenIsNeverPlaced) {
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "the mark is no longer the disk's" : "the mark cannot be written");
    FuseDiskHandle *handle = NewHandle(false, false);
    int mark = FuseCommonTakeDaemonMark(handle->ID);
    ASSERT_GE(mark, 0);
    std::string markPath = FuseCommonDaemonMarkPath(handle->ID);
    if (writable) {
      ASSERT_EQ(unlink(markPath.c_str()), 0);
    } else {
      // The mark is written through a descriptor opened for the write: an immutable file has none.
      int flags = 0;
      ASSERT_EQ(ioctl(mark, FS_IOC_GETFLAGS, &flags), 0) << strerror(errno);
      flags |= FS_IMMUTABLE_FL;
      ASSERT_EQ(ioctl(mark, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
    }
    FuseDaemonSetFlatWaitSleep(NoSleep);
    int result = RireVuvurStartDaemon(nullptr, nullptr, handle, mark);
    int left = writable ? -1 : open(markPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (left >= 0) {
      int flags = 0;
      EXPECT_EQ(ioctl(left, FS_IOC_GETFLAGS, &flags), 0);
      flags &= ~FS_IMMUTABLE_FL;
      EXPECT_EQ(ioctl(left, FS_IOC_SETFLAGS, &flags), 0);
      close(left);
    }
    EXPECT_EQ(result, RIREVUVUR_DAEMON);
    if (result == RIREVUVUR_SUCCESS) {
      // Placed unrecorded: taken down here, so that its daemon ends.
      EXPECT_FALSE(IsFuseMount(userDir_)) << "a mount stands without its record";
      umount2(userDir_.c_str(), MNT_DETACH);
      RireVuvur_ReleaseHandle(handle);
      FuseCommonRemoveRunFiles(DiskID());
    }
    std::vector<pid_t> ended = Children();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(WaitExit(ended[0]), 1) << "the daemon ends with failure";
    EXPECT_FALSE(IsFuseMount(userDir_));
    EXPECT_FALSE(std::filesystem::exists(InfoPath(DiskID())));
  }
}

/* The status byte of an open that fails tells the parent why; the daemon's line reaches the
 * terminal and the parent's tear-down leaves nothing behind. */
TEST_F(FlatMount, FailedOpenGivesTheStatusOfItsCause) {
  struct Case {
    const char *name;
    int result;
  };
  for (const Case &c :
       {Case{"locked", RIREVUVUR_DISK_NOT_SAFE}, Case{"invalid", RIREVUVUR_DISK_INVALID}}) {
    SCOPED_TRACE(c.name);
    MakeFlatDisk(disk_, kSectors);
    QorDivuVovConnection *connection = nullptr;
    QorDivuVovHandle *holder = nullptr;
    if (std::string(c.name) == "locked") {
      ASSERT_EQ(QorDivuVov_Connect(nullptr, &connection), QOR_OK);
      ASSERT_EQ(QorDivuVov_Open(connection, disk_.c_str(), 0, &holder), QOR_OK)
          << "the disk opens while nobody else holds it";
    } else {
      std::ofstream(disk_, std::ios::trunc) << "not a disk\n";
    }
    FuseDiskHandle *handle = NewHandle(false, false);
    LogCapture log;
    testing::internal::CaptureStderr();
    int result = RireVuvurStartDaemon(nullptr, nullptr, handle);
    std::string terminal = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << RireVuvur_GetErrorText(result);
    EXPECT_NE(terminal.find("Failed to open disk: "), std::string::npos) << terminal;
    EXPECT_TRUE(log.Saw("Fuse initialization failed.\n"));
    EXPECT_FALSE(std::filesystem::exists(InfoPath(DiskID())));
    std::vector<pid_t> children = Children();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(WaitExit(children[0]), 0) << "the daemon ends with its unmount";
    EXPECT_FALSE(IsFuseMount(userDir_));
    if (holder != nullptr) {
      EXPECT_EQ(QorDivuVov_Close(holder), QOR_OK);
      QorDivuVov_Disconnect(connection);
    }
  }
}

TEST_F(FlatMount, DaemonThatDiesInInitIsReportedAndItsMountRemoved) {
  FuseDaemonSetOpenFunction(DyingOpen);
  FuseDiskHandle *handle = NewHandle(true, false);
  std::string privateDir = handle->mountPath;
  LogCapture log;
  EXPECT_EQ(RireVuvurStartDaemon(nullptr, nullptr, handle), RIREVUVUR_DAEMON);
  EXPECT_TRUE(log.Saw("Fuse crashed before init.\n"));
  std::vector<pid_t> children = Children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(WaitExit(children[0]), 3);
  EXPECT_FALSE(IsFuseMount(privateDir));
  EXPECT_FALSE(std::filesystem::exists(privateDir));
  EXPECT_FALSE(std::filesystem::exists(InfoPath(DiskID())));
}

TEST_F(FlatMount, DaemonThatNeverAnswersIsKilledAndTornDown) {
  for (bool privateFlatFile : {false, true}) {
    SCOPED_TRACE(privateFlatFile);
    FuseDaemonSetOpenFunction(HangingOpen);
    FuseDaemonSetStatusWait(300);
    FuseDiskHandle *handle = NewHandle(privateFlatFile, false);
    std::string mountPath = handle->mountPath;
    LogCapture log;
    EXPECT_EQ(RireVuvurStartDaemon(nullptr, nullptr, handle), RIREVUVUR_DAEMON);
    EXPECT_TRUE(log.Saw("Fuse did not report its start within 300 ms.\n"));
    EXPECT_TRUE(log.Saw("Killing fuse daemon "));
    std::vector<pid_t> children = Children();
    ASSERT_EQ(children.size(), 1u) << "the detached daemon, adopted by the test";
    int status = WaitStatus(children[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(IsFuseMount(mountPath));
    EXPECT_EQ(std::filesystem::exists(mountPath), !privateFlatFile);
    EXPECT_FALSE(std::filesystem::exists(InfoPath(DiskID())));
  }
}

TEST_F(FlatMount, FsyncOfFlatReachesTheDisk) {
  // Inherited by the daemon: the disk's extent cannot be synced there.
  fsyncspy::Scope spy;
  spy.FailFileSyncs("-flat.plax", EIO);
  FuseDiskHandle *handle = nullptr;
  pid_t daemon = Mount(false, false, &handle);
  ASSERT_GT(daemon, 0);
  int fd = open(handle->flatPath, O_RDWR);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> data(512, 0x77);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), 512);
  errno = 0;
  EXPECT_EQ(fsync(fd), -1) << "the flush of the disk failed, and fsync says so";
  EXPECT_EQ(errno, EIO);
  close(fd);
  RireVuvur_ReleaseHandle(handle);
  EXPECT_EQ(Unmount(userDir_, daemon), 0);
}

/* A disk on a full file system: the writer learns why its write failed. */
TEST_F(FlatMount, WriteOnAFullFileSystemFailsWithEnospc) {
  std::string small = dir_ + "/small";
  std::filesystem::create_directory(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  struct Unmounter {
    std::string path;
    ~Unmounter() { EXPECT_EQ(umount2(path.c_str(), 0), 0) << strerror(errno); }
  } unmounter{small};
  disk_ = small + "/disk.plax";
  // A flat extent with a hole: writing into it needs space the file system no longer has.
  ASSERT_EQ(MakeFlatDisk(disk_, 1).size(), 512u);
  ASSERT_EQ(truncate(FlatDiskExtentPath(disk_).c_str(), 4 << 20), 0);
  std::string descriptor = ReadText(disk_);
  size_t extentLine = descriptor.find("RW 1 FLAT");
  ASSERT_NE(extentLine, std::string::npos);
  descriptor.replace(extentLine, 9, "RW 8192 FLAT");
  std::ofstream(disk_, std::ios::trunc) << descriptor;

  FuseDiskHandle *handle = nullptr;
  pid_t daemon = Mount(false, false, &handle);
  if (daemon > 0) {
    // Filled once the disk is open: the open itself needs room for its lock.
    {
      std::ofstream filler(small + "/filler", std::ios::binary);
      std::vector<char> chunk(64 << 10, 1);
      while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
      }
    }
    int fd = open(handle->flatPath, O_WRONLY);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> data(64 << 10, 0x42);
    errno = 0;
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), 2 << 20), -1);
    EXPECT_EQ(errno, ENOSPC) << strerror(errno);
    close(fd);
    RireVuvur_ReleaseHandle(handle);
    EXPECT_EQ(Unmount(userDir_, daemon), 0);
  }
}

/* Another user, as setpriv(1) makes one, reads and writes flat as far as the backing file's
 * owner and mode let them. */
TEST_F(FlatMount, SecondUserThroughSetprivGetsWhatTheBackingFileAllows) {
  const char *setpriv = "/usr/bin/setpriv";
  if (access(setpriv, X_OK) != 0) {
    GTEST_SKIP() << "setpriv is missing";
  }
  struct Case {
    uid_t owner;
    mode_t mode;
    bool canRead;
    bool canWrite;
  };
  for (const Case &c :
       {Case{0, 0600, false, false}, Case{0, 0644, true, false}, Case{65534, 0600, true, true}}) {
    SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
    ASSERT_EQ(chown(disk_.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(disk_.c_str(), c.mode), 0);
    FuseDiskHandle *handle = nullptr;
    pid_t daemon = Mount(false, false, &handle);
    ASSERT_GT(daemon, 0);
    std::vector<std::string> asUser = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                       "--"};
    std::vector<std::string> reader = asUser;
    reader.insert(reader.end(), {"/bin/cat", handle->flatPath});
    std::string output;
    int status = RunProgram(reader, "", &output);
    EXPECT_EQ(status == 0, c.canRead) << status;
    EXPECT_EQ(output, c.canRead ? std::string(bytes_.begin(), bytes_.end()) : "");

    std::vector<std::string> writer = asUser;
    writer.insert(writer.end(), {"/bin/dd", std::string("of=") + handle->flatPath, "bs=512",
                                 "seek=2", "count=1", "conv=notrunc", "status=none"});
    std::string sector(512, 'u');
    status = RunProgram(writer, sector, &output);
    EXPECT_EQ(status == 0, c.canWrite) << status;
    std::vector<uint8_t> expected(bytes_.begin() + 1024, bytes_.begin() + 1536);
    if (c.canWrite) {
      expected.assign(sector.begin(), sector.end());
      std::copy(expected.begin(), expected.end(), bytes_.begin() + 1024);
    }
    EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(disk_), 1024, 512), expected);
    RireVuvur_ReleaseHandle(handle);
    EXPECT_EQ(Unmount(userDir_, daemon), 0);
  }
}

/* The daemon sees a change of the backing file's mode at the next request, even while the
 * kernel still holds the old attributes of flat. */
TEST_F(FlatMount, ChangedBackingModeAppliesToTheNextRequest) {
  ASSERT_EQ(chmod(disk_.c_str(), 0644), 0);
  FuseDiskHandle *handle = nullptr;
  pid_t daemon = Mount(false, false, &handle);
  ASSERT_GT(daemon, 0);
  std::vector<std::string> reader = {"/usr/bin/setpriv",
                                     "--reuid=65534",
                                     "--regid=65534",
                                     "--clear-groups",
                                     "--",
                                     "/bin/dd",
                                     std::string("if=") + handle->flatPath,
                                     "iflag=direct",
                                     "bs=512",
                                     "count=1",
                                     "status=none"};
  std::string output;
  ASSERT_EQ(RunProgram(reader, "", &output), 0);
  EXPECT_EQ(output.size(), 512u);
  ASSERT_EQ(chmod(disk_.c_str(), 0600), 0);
  EXPECT_NE(RunProgram(reader, "", &output), 0);
  EXPECT_TRUE(output.empty());
  ASSERT_EQ(chmod(disk_.c_str(), 0644), 0);
  EXPECT_EQ(RunProgram(reader, "", &output), 0);
  EXPECT_EQ(output.size(), 512u);
  RireVuvur_ReleaseHandle(handle);
  EXPECT_EQ(Unmount(userDir_, daemon), 0);
}

/* A zero-filled encrypted flat disk at path whose data key is sealed for ring. */
void MakeEncryptedFlatDisk(const std::string &path, size_t sectors, KeySafeUserRing *ring) {
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-128", &cipher), CRYPTO_ERROR_SUCCESS);
  CryptoSectorKey *dataKey = nullptr;
  ASSERT_EQ(CryptoSectorKey_Create(cipher, &dataKey), CRYPTO_ERROR_SUCCESS);
  constexpr uint32_t kKeyID = 0x5eed0001;
  DivuVovKeyList *keys = DivuVovKeyList_Create();
  DivuVovKeyList_Add(keys, kKeyID, dataKey);
  CryptoSectorKey_Release(dataKey);
  KeySafe *keySafe = nullptr;
  DivuVovError sealed = DivuVovKeyList_WriteDict(ring, keys, &keySafe);
  DivuVovKeyList_Free(keys);
  ASSERT_TRUE(DivuVov_IsSuccess(sealed)) << DivuVov_Err2String(sealed);
  char *exported = nullptr;
  size_t length = 0;
  ASSERT_EQ(KeySafe_Export(keySafe, &exported, &length), KEYSAFE_ERROR_SUCCESS);
  KeySafe_Destroy(keySafe);
  std::string extent = FlatDiskExtentPath(path);
  std::ofstream(extent, std::ios::binary | std::ios::trunc) << std::string(sectors * 512, '\0');
  char keyID[32];
  snprintf(keyID, sizeof keyID, "keyID=%08x\n", kKeyID);
  std::ofstream(path, std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\ncreateType=\"monolithicFlat\"\n"
      << keyID << "encryptionKeys=\"" << exported << "\"\n\n# Extent description\nRW " << sectors
      << " FLAT \"" << extent.substr(extent.rfind('/') + 1)
      << "\" 0\n\n# The Disk Data Base \n#DDB\n\n";
  free(exported);
}

/* An encrypted flat disk mounts with the key ring of the command line and shows its plain
 * text through flat; without the ring it does not open. */
TEST_F(FlatMount, EncryptedDiskMountsWithTheKeyRing) {
  RingPtr ring = RingOfPassphrase("flat mount pass phrase");
  std::string path = dir_ + "/secret.plax";
  MakeEncryptedFlatDisk(path, kSectors, ring.get());
  std::string secret(kDiskBytes, '\0');
  for (size_t at = 0; at < secret.size(); at += 16) {
    memcpy(&secret[at], "PLAIN-TEXT-DATA!", 16);
  }
  DiskHandle *writer = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), 0, ring.get(), &writer)));
  ASSERT_TRUE(
      DivuVov_IsSuccess(DivuVov_Write(writer, 0, kSectors, secret.data(), nullptr, nullptr)));
  DivuVov_Close(writer);
  EXPECT_EQ(ReadText(FlatDiskExtentPath(path)).find("PLAIN-TEXT"), std::string::npos)
      << "the disk's file holds no plain text";
  disk_ = path;

  // Without the ring the disk does not open: the start fails and leaves nothing behind.
  FuseDiskHandle *handle = NewHandle(false, false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RireVuvurStartDaemon(nullptr, nullptr, handle), RIREVUVUR_DISK_CANT_OPEN);
  testing::internal::GetCapturedStderr();
  std::vector<pid_t> children = Children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(WaitExit(children[0]), 0);
  EXPECT_FALSE(std::filesystem::exists(InfoPath(DiskID())));

  handle = NewHandle(false, false);
  handle->keyRing = ring.get();
  ASSERT_EQ(RireVuvurStartDaemon(nullptr, nullptr, handle), RIREVUVUR_SUCCESS);
  children = Children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(ReadText(handle->flatPath), secret);
  int fd = open(handle->flatPath, O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string update(512, 'W');
  EXPECT_EQ(pwrite(fd, update.data(), update.size(), 1024), 512);
  close(fd);
  EXPECT_EQ(ReadFileRange(handle->flatPath, 1024, 512),
            std::vector<uint8_t>(update.begin(), update.end()));
  EXPECT_EQ(ReadText(FlatDiskExtentPath(path)).find("WWWWWWWW"), std::string::npos)
      << "what flat writes is stored encrypted";
  RireVuvur_ReleaseHandle(handle);
  EXPECT_EQ(Unmount(userDir_, children[0]), 0);
}

/* Sparse disks: flat shows every grain, allocated or not, on a user directory and on the
 * private one, and writes allocate grains. */
TEST_F(FlatMount, SparseDiskIsServedWholeAndGrows) {
  constexpr uint64_t kSparseSectors = 4096; /* 2 MiB, 32 grains of 64 KiB */
  struct Case {
    SparseTestLayout layout;
    bool privateFlatFile;
  };
  for (const Case &c :
       {Case{SparseTestLayout::kMonolithic, false}, Case{SparseTestLayout::kSplit, true}}) {
    SCOPED_TRACE(c.privateFlatFile);
    disk_ = dir_ + (c.privateFlatFile ? "/split.plax" : "/sparse.plax");
    SparseTestDisk layout;
    layout.layout = c.layout;
    layout.capacity = kSparseSectors;
    layout.extentSectors = c.layout == SparseTestLayout::kSplit ? 1024 : 0;
    ASSERT_EQ(CreateSparseTestDisk(disk_, layout), "");
    // Grains 1 and 20 hold data; the rest read as zeros.
    std::string grain(64 << 10, 'g');
    ASSERT_TRUE(DivuVov_IsSuccess(WriteSparseTestDisk(disk_, 128, grain)));
    ASSERT_TRUE(DivuVov_IsSuccess(WriteSparseTestDisk(disk_, 20 * 128, grain)));
    std::string expected(kSparseSectors * 512, '\0');
    expected.replace(128 * 512, grain.size(), grain);
    expected.replace(20 * 128 * 512, grain.size(), grain);
    uintmax_t sizeBefore = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.is_regular_file() && entry.path().extension() == ".plax") {
        sizeBefore += entry.file_size();
      }
    }

    FuseDiskHandle *handle = nullptr;
    pid_t daemon = Mount(c.privateFlatFile, false, &handle);
    ASSERT_GT(daemon, 0);
    std::string mountPath = handle->mountPath;
    struct stat flat;
    ASSERT_EQ(stat(handle->flatPath, &flat), 0);
    EXPECT_EQ(static_cast<uint64_t>(flat.st_size), kSparseSectors * 512);
    EXPECT_EQ(ReadText(handle->flatPath), expected);

    // A write into an unallocated grain, unaligned to the grain but whole sectors.
    int fd = open(handle->flatPath, O_RDWR);
    ASSERT_GE(fd, 0);
    std::string data(3 * 512, 'w');
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), 30 * 65536 + 512), 3 * 512);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    expected.replace(30 * 65536 + 512, data.size(), data);
    EXPECT_EQ(ReadText(handle->flatPath), expected);
    RireVuvur_ReleaseHandle(handle);
    if (c.privateFlatFile) {
      ASSERT_EQ(kill(daemon, SIGTERM), 0);
      EXPECT_EQ(WaitExit(daemon), 0);
      EXPECT_FALSE(std::filesystem::exists(mountPath));
    } else {
      EXPECT_EQ(Unmount(userDir_, daemon), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(InfoPath(DiskID())));

    std::string back;
    ASSERT_TRUE(DivuVov_IsSuccess(ReadSparseTestDisk(disk_, 0, kSparseSectors, &back)));
    EXPECT_EQ(back, expected) << "the write is in the disk once the daemon is gone";
    uintmax_t sizeAfter = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.is_regular_file() && entry.path().extension() == ".plax") {
        sizeAfter += entry.file_size();
      }
    }
    EXPECT_GT(sizeAfter, sizeBefore) << "the write allocated a grain";
  }
}

}  // namespace
