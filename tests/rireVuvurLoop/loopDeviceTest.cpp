/*
 * Loop devices: the search for a free one, the old kernels' status record, and the check that
 * refuses kernels whose loop driver hangs the host.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "loopFixture.h"

namespace loopTest {
namespace {

/* A node of the test's own for the device at devicePath. */
void CopyNode(const std::string &devicePath, const std::string &node) {
  struct stat status;
  ASSERT_EQ(stat(devicePath.c_str(), &status), 0) << devicePath;
  ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, status.st_rdev), 0) << strerror(errno);
}

/* The folder devices made anew with nodes of the test's own: loop0 for the device at busyPath and,
 * when withFree, loop1 for the device the control device names free now. */
void LayDevices(const std::string &devices, const std::string &busyPath, bool withFree) {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  ASSERT_GE(control, 0);
  int freeNumber = ioctl(control, LOOP_CTL_GET_FREE);
  close(control);
  ASSERT_GE(freeNumber, 0);
  std::filesystem::remove_all(devices);
  std::filesystem::create_directories(devices);
  CopyNode(busyPath, devices + "/loop0");
  if (withFree) {
    CopyNode("/dev/loop" + std::to_string(freeNumber), devices + "/loop1");
  }
}

void MakeFile(const std::string &path, off_t size) {
  { std::ofstream create(path); }
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

TEST_F(LoopMountTest, SearchSkipsABoundDeviceAndTakesTheNextFree) {
  std::string scratch = dir_ + "/scratch.img";
  MakeFile(scratch, 1 << 20);
  char *busy = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(scratch.c_str(), 0, true, &busy), RIREVUVUR_SUCCESS);
  std::string busyPath = busy;
  free(busy);
  std::string devices = dir_ + "/dev";
  char *found = nullptr;
  // Another process may take the free device between our asking for it and binding it: ask
  // again then.
  for (int attempt = 0; attempt < 3 && found == nullptr; attempt++) {
    ASSERT_NO_FATAL_FAILURE(LayDevices(devices, busyPath, true));
    RireVuvurSetLoopPaths((devices + "/loop%d").c_str(), (dir_ + "/no-control").c_str());
    int result = RireVuvurAttachLoop(flat_.c_str(), 4096, true, &found);
    ASSERT_TRUE(result == RIREVUVUR_SUCCESS || result == RIREVUVUR_NO_LOOP) << result;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), devices + "/loop1");
  EXPECT_TRUE(FuseCommonLoopIsBoundTo(found, flat_.c_str()));
  EXPECT_FALSE(FuseCommonLoopIsBoundTo(found, scratch.c_str()));
  EXPECT_EQ(LoopsBoundTo(scratch), std::vector<std::string>{busyPath});
  EXPECT_TRUE(FuseCommonDetachLoop(found));
  EXPECT_TRUE(FuseCommonDetachLoop(busyPath.c_str()));
  free(found);
}

/* The devices a bind was asked of, by device number. */
std::vector<dev_t> gBindsAsked;
int RecordingBindIoctl(int fd, unsigned long request, void *argument) {
  struct stat status;
  if (request == LOOP_SET_FD && fstat(fd, &status) == 0) {
    gBindsAsked.push_back(status.st_rdev);
  }
  return ioctl(fd, request, argument);
}

/* A bound device is never opened to be tried (its open would wait while its last close writes
 * back through a daemon that may be stopped): with the control device, the free device it names
 * is taken; without it, the scan passes over the devices sysfs shows bound. */
TEST_F(LoopMountTest, ABoundDeviceIsNeverTried) {
  std::string scratch = dir_ + "/scratch.img";
  MakeFile(scratch, 1 << 20);
  char *busy = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(scratch.c_str(), 0, true, &busy), RIREVUVUR_SUCCESS);
  std::string busyPath = busy;
  free(busy);
  struct stat busyStatus;
  ASSERT_EQ(stat(busyPath.c_str(), &busyStatus), 0);
  for (bool withControl : {true, false}) {
    SCOPED_TRACE(withControl ? "with the control device" : "without it");
    std::string devices = dir_ + (withControl ? "/dev-control" : "/dev-scan");
    char *found = nullptr;
    // Another process may take the free device between our asking for it and binding it: ask
    // again then.
    for (int attempt = 0; attempt < 3 && found == nullptr; attempt++) {
      ASSERT_NO_FATAL_FAILURE(LayDevices(devices, busyPath, !withControl));
      RireVuvurSetLoopPaths((devices + "/loop%d").c_str(),
                            withControl ? "/dev/loop-control" : (dir_ + "/no-control").c_str());
      RireVuvurSetLoopIoctl(RecordingBindIoctl);
      gBindsAsked.clear();
      int result = RireVuvurAttachLoop(flat_.c_str(), 4096, true, &found);
      RireVuvurSetLoopIoctl(nullptr);
      ASSERT_TRUE(result == RIREVUVUR_SUCCESS || result == RIREVUVUR_NO_LOOP) << result;
      EXPECT_EQ(std::count(gBindsAsked.begin(), gBindsAsked.end(), busyStatus.st_rdev), 0)
          << "the bound device was tried";
    }
    ASSERT_NE(found, nullptr);
    EXPECT_NE(std::string(found), devices + "/loop0");
    EXPECT_TRUE(FuseCommonLoopIsBoundTo(found, flat_.c_str()));
    EXPECT_TRUE(FuseCommonDetachLoop(found));
    free(found);
  }
  EXPECT_EQ(LoopsBoundTo(scratch), std::vector<std::string>{busyPath});
  EXPECT_TRUE(FuseCommonDetachLoop(busyPath.c_str()));
}

/* Runs started together race for the device the control device names: each that loses it asks
 * again, and none is told that all devices are in use while the kernel can give one. Forty
 * claimers, released at once, each in a process of its own as runs are. */
TEST_F(LoopMountTest, ClaimersStartedTogetherEachGetADevice) {
  constexpr int kClaimers = 40;
  int start[2];
  int answers[2];
  ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(answers, O_CLOEXEC), 0);
  std::vector<pid_t> claimers;
  for (int made = 0; made < kClaimers; made++) {
    pid_t child = fork();
    ASSERT_GE(child, 0) << strerror(errno);
    if (child == 0) {
      close(start[1]);
      close(answers[0]);
      char go;
      while (read(start[0], &go, 1) < 0 && errno == EINTR) {
      }
      char *found = nullptr;
      int result = RireVuvurAttachLoop(flat_.c_str(), kSecondStart * 512, true, &found);
      char line[128];
      int length = snprintf(line, sizeof line, "%d %s\n", result, found == nullptr ? "-" : found);
      (void)!write(answers[1], line, static_cast<size_t>(length));
      _exit(0);
    }
    claimers.push_back(child);
  }
  close(start[0]);
  close(answers[1]);
  // Every claimer goes at once: the end of the pipe wakes them all.
  close(start[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t got; (got = read(answers[0], buffer, sizeof buffer)) != 0;) {
    if (got > 0) {
      said.append(buffer, static_cast<size_t>(got));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(answers[0]);
  for (pid_t claimer : claimers) {
    int status = 0;
    EXPECT_EQ(waitpid(claimer, &status, 0), claimer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream lines(said);
  std::set<std::string> devices;
  int refused = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    int result = -1;
    std::string device;
    fields >> result >> device;
    if (result == RIREVUVUR_SUCCESS) {
      EXPECT_TRUE(devices.insert(device).second) << device << " was given twice";
    } else {
      refused++;
      EXPECT_EQ(result, RIREVUVUR_NO_LOOP) << line;
    }
  }
  EXPECT_EQ(refused, 0) << "claimers told that no loop device is free";
  EXPECT_EQ(devices.size() + static_cast<size_t>(refused), static_cast<size_t>(kClaimers)) << said;
  EXPECT_EQ(LoopsBoundTo(flat_).size(), devices.size());
  for (const std::string &device : devices) {
    EXPECT_TRUE(FuseCommonDetachLoop(device.c_str())) << device;
  }
}

/* Binds refused once, for a reason other than the device being taken (as an open is refused
 * while another run clears the device), by device number. */
std::set<dev_t> gRefusedOnce;
int RefusingFirstBindIoctl(int fd, unsigned long request, void *argument) {
  struct stat status;
  if (request == LOOP_SET_FD && fstat(fd, &status) == 0 &&
      gRefusedOnce.insert(status.st_rdev).second) {
    errno = ENXIO;
    return -1;
  }
  return ioctl(fd, request, argument);
}

/* A device the control device names that could not be had for a moment is tried again: while it
 * stays unbound the kernel names it and makes no other, and the run would be told that all
 * devices are in use. */
TEST_F(LoopMountTest, ADeviceRefusedForAMomentIsTriedAgain) {
  std::string devices = dir_ + "/empty";
  std::filesystem::create_directories(devices);
  RireVuvurSetLoopPaths((devices + "/loop%d").c_str(), "/dev/loop-control");
  RireVuvurSetLoopIoctl(RefusingFirstBindIoctl);
  gRefusedOnce.clear();
  char *found = nullptr;
  int result = RireVuvurAttachLoop(flat_.c_str(), 0, true, &found);
  RireVuvurSetLoopIoctl(nullptr);
  ASSERT_EQ(result, RIREVUVUR_SUCCESS) << "told that no loop device is free";
  ASSERT_NE(found, nullptr);
  struct stat status;
  ASSERT_EQ(stat(found, &status), 0);
  EXPECT_EQ(gRefusedOnce.count(status.st_rdev), 1u) << "the refused device was not the one named";
  EXPECT_EQ(LoopsBoundTo(flat_).size(), 1u);
  EXPECT_TRUE(FuseCommonDetachLoop(found));
  free(found);
}

TEST_F(LoopMountTest, NoDeviceWithoutNodesOrControl) {
  RireVuvurSetLoopPaths((dir_ + "/none/loop%d").c_str(), (dir_ + "/none/control").c_str());
  char *found = nullptr;
  EXPECT_EQ(RireVuvurAttachLoop(flat_.c_str(), 0, true, &found), RIREVUVUR_NO_LOOP);
  EXPECT_EQ(found, nullptr);
  // None was seen free: all are in use, which the code's own text says.
  EXPECT_EQ(RireVuvur_TakeRefusal(), "");
  EXPECT_TRUE(LoopsBoundTo(flat_).empty());
}

/* The number of a free device, as the control device names it now; -1 when it names none. */
int FreeDeviceNumber() {
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  int number = control >= 0 ? ioctl(control, LOOP_CTL_GET_FREE) : -1;
  if (control >= 0) {
    close(control);
  }
  return number;
}

/* An exclusive hold of a free device, its number in *number: the control device names it still
 * once it is held (another process may take the one named first). -1 when none could be had. */
int HoldFreeDevice(int *number) {
  for (int attempt = 0; attempt < 5; attempt++) {
    *number = FreeDeviceNumber();
    int fd = *number < 0 ? -1
                         : open(("/dev/loop" + std::to_string(*number)).c_str(),
                                O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd >= 0 && FreeDeviceNumber() == *number) {
      return fd;
    }
    if (fd >= 0) {
      close(fd);
    }
  }
  return -1;
}

/* Another process's exclusive hold of a free device, let go at the first bind it refuses when
 * gLetGoOnRefusal is set. */
int gExclusiveHold = -1;
bool gLetGoOnRefusal = false;
int HeldDeviceIoctl(int fd, unsigned long request, void *argument) {
  int result = RecordingBindIoctl(fd, request, argument);
  int error = errno;
  if (request == LOOP_SET_FD && result != 0 && gLetGoOnRefusal && gExclusiveHold >= 0) {
    close(gExclusiveHold);
    gExclusiveHold = -1;
  }
  errno = error;
  return result;
}

/* A free device that another process holds open exclusively refuses every bind as busy while it
 * stays unbound, and the control device names it and makes no other. It is tried a few times,
 * as one let go a moment later is had, then passed over and named as held: the search neither
 * tries it until its deadline nor says that all devices are in use. */
TEST_F(LoopMountTest, AFreeDeviceHeldExclusivelyIsTriedAFewTimesThenNamed) {
  struct Case {
    const char *name;
    bool letGo;
  };
  for (const Case &c : {Case{"held throughout", false}, Case{"let go after a refusal", true}}) {
    SCOPED_TRACE(c.name);
    std::string devices = dir_ + (c.letGo ? "/let-go" : "/held");
    std::filesystem::create_directories(devices);
    int number = -1;
    gExclusiveHold = HoldFreeDevice(&number);
    ASSERT_GE(gExclusiveHold, 0) << "no free device could be held";
    struct stat held;
    ASSERT_EQ(fstat(gExclusiveHold, &held), 0);
    gLetGoOnRefusal = c.letGo;
    // Only the devices the control device names: no other free device is found by the scan.
    RireVuvurSetLoopPaths((devices + "/loop%d").c_str(), "/dev/loop-control");
    RireVuvurSetLoopIoctl(HeldDeviceIoctl);
    gBindsAsked.clear();
    (void)RireVuvur_TakeRefusal();
    char *found = nullptr;
    int result = RireVuvurAttachLoop(flat_.c_str(), 0, true, &found);
    RireVuvurSetLoopIoctl(nullptr);
    if (gExclusiveHold >= 0) {
      close(gExclusiveHold);
      gExclusiveHold = -1;
    }
    std::string refusal = RireVuvur_TakeRefusal();
    auto tries = std::count(gBindsAsked.begin(), gBindsAsked.end(), held.st_rdev);
    if (c.letGo) {
      ASSERT_EQ(result, RIREVUVUR_SUCCESS) << refusal;
      EXPECT_GE(tries, 2) << "the device let go was not tried again";
      EXPECT_TRUE(FuseCommonLoopIsBoundTo(found, flat_.c_str()));
      EXPECT_TRUE(FuseCommonDetachLoop(found));
      free(found);
    } else {
      EXPECT_EQ(result, RIREVUVUR_NO_LOOP);
      EXPECT_EQ(found, nullptr);
      EXPECT_LE(tries, 3) << "the held device was tried until the search's deadline";
      EXPECT_EQ(refusal, "No free loop device could be had: " + devices + "/loop" +
                             std::to_string(number) + " is held by another process.");
    }
  }
  EXPECT_TRUE(LoopsBoundTo(flat_).empty());
}

/* Another process that takes each device the search is about to bind, and lets go of the one it
 * took before: free devices are there all along, yet none can be had. Its devices are bound to
 * gTakerFile through descriptors it keeps. */
std::string gTakerFile;
std::vector<int> gTaken;
void LetGoOfTaken() {
  for (int fd : gTaken) {
    ioctl(fd, LOOP_CLR_FD, 0);
    close(fd);
  }
  gTaken.clear();
}
int TakingBindIoctl(int fd, unsigned long request, void *argument) {
  if (request != LOOP_SET_FD) {
    return ioctl(fd, request, argument);
  }
  int file = open(gTakerFile.c_str(), O_RDONLY | O_CLOEXEC);
  bool took = file >= 0 && ioctl(fd, LOOP_SET_FD, file) == 0;
  if (file >= 0) {
    close(file);
  }
  LetGoOfTaken();
  if (took) {
    gTaken.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  }
  errno = EBUSY;
  return -1;
}

/* A search that saw free devices and had none (others took each one first) says so at its
 * deadline, with that deadline; all devices are said to be in use only where none is seen free. */
TEST_F(LoopMountTest, ASearchOutOfTimeSaysOthersTookTheFreeDevices) {
  std::string devices = dir_ + "/taken";
  std::filesystem::create_directories(devices);
  gTakerFile = dir_ + "/taker.img";
  MakeFile(gTakerFile, 1 << 20);
  RireVuvurSetLoopPaths((devices + "/loop%d").c_str(), "/dev/loop-control");
  RireVuvurSetLoopIoctl(TakingBindIoctl);
  int previousWait = RireVuvurSetLoopSearchWait(300);
  (void)RireVuvur_TakeRefusal();
  char *found = nullptr;
  int result = RireVuvurAttachLoop(flat_.c_str(), 0, true, &found);
  RireVuvurSetLoopIoctl(nullptr);
  RireVuvurSetLoopSearchWait(previousWait);
  EXPECT_FALSE(gTaken.empty()) << "the other process took nothing";
  LetGoOfTaken();
  EXPECT_EQ(result, RIREVUVUR_NO_LOOP);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(RireVuvur_TakeRefusal(),
            "No free loop device could be had within 0.3 seconds: other processes kept taking the "
            "ones this run found free.");
  EXPECT_TRUE(LoopsBoundTo(flat_).empty());
  EXPECT_TRUE(LoopsBoundTo(gTakerFile).empty());
}

TEST_F(LoopMountTest, ControlDeviceGivesAFreshDeviceWhenNoNodeIsFree) {
  std::string devices = dir_ + "/empty";
  std::filesystem::create_directories(devices);
  RireVuvurSetLoopPaths((devices + "/loop%d").c_str(), "/dev/loop-control");
  char *found = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(flat_.c_str(), 0, true, &found), RIREVUVUR_SUCCESS);
  EXPECT_EQ(std::string(found).rfind(devices + "/loop", 0), 0u) << found;
  EXPECT_EQ(LoopsBoundTo(flat_).size(), 1u);
  EXPECT_TRUE(FuseCommonDetachLoop(found));
  free(found);
}

TEST_F(LoopMountTest, UnopenableFlatFileEndsTheSearch) {
  char *found = nullptr;
  EXPECT_EQ(RireVuvurAttachLoop((dir_ + "/missing").c_str(), 0, true, &found),
            RIREVUVUR_LOOP_FAILED);
  std::string link = flatDir_ + "/link";
  ASSERT_EQ(symlink(flat_.c_str(), link.c_str()), 0);
  EXPECT_EQ(RireVuvurAttachLoop(link.c_str(), 0, true, &found), RIREVUVUR_LOOP_FAILED);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(LoopsBoundTo(flat_).empty());
}

/* A kernel without the 64-bit status requests. */
int OldKernelIoctl(int fd, unsigned long request, void *argument) {
  if (request == LOOP_GET_STATUS64 || request == LOOP_SET_STATUS64) {
    errno = EINVAL;
    return -1;
  }
  return ioctl(fd, request, argument);
}

TEST_F(LoopMountTest, OldKernelsStatusRecordServesOffsetsBelowTwoGiBOnly) {
  RireVuvurSetLoopIoctl(OldKernelIoctl);
  LogCapture log;
  char *loop = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(flat_.c_str(), kSecondStart * 512, false, &loop),
            RIREVUVUR_SUCCESS);
  EXPECT_TRUE(log.Saw("LIBFUSE   :Kernel does not support 64-bit loop device ioctls.\n"));
  struct loop_info64 status;
  ASSERT_TRUE(LoopStatus(loop, &status));
  EXPECT_EQ(status.lo_offset, kSecondStart * 512);
  EXPECT_STREQ(reinterpret_cast<const char *>(status.lo_file_name), flat_.c_str());
  EXPECT_TRUE(FuseCommonDetachLoop(loop));
  free(loop);

  for (int attempt = 0; attempt < 2; attempt++) {
    loop = nullptr;
    EXPECT_EQ(RireVuvurAttachLoop(flat_.c_str(), 3ull << 30, false, &loop), RIREVUVUR_LOOP_FAILED);
    EXPECT_EQ(loop, nullptr);
    EXPECT_TRUE(LoopsBoundTo(flat_).empty());
  }
  size_t warnings = 0;
  for (const std::string &line : CapturedLogLines()) {
    warnings += line.find("support 64-bit loop device offsets") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1u);
}

/* A device whose backing file's file system does not answer (its daemon stopped): reading the
 * status waits on it, here for 20 seconds, and then fails as an interrupted wait does. */
std::atomic<int> gStatusReads{0};
int StoppedBackingIoctl(int fd, unsigned long request, void *argument) {
  if (request == LOOP_GET_STATUS64 || request == LOOP_GET_STATUS) {
    gStatusReads++;
    std::this_thread::sleep_for(std::chrono::seconds(20));
    errno = EINTR;
    return -1;
  }
  return ioctl(fd, request, argument);
}

TEST_F(LoopMountTest, AnAttachReadsNoStatusThroughTheBackingFile) {
  RireVuvurSetLoopIoctl(StoppedBackingIoctl);
  gStatusReads = 0;
  char *loop = nullptr;
  ASSERT_EQ(RireVuvurAttachLoop(flat_.c_str(), kSecondStart * 512, false, &loop),
            RIREVUVUR_SUCCESS);
  // Counted by the seam: a status read would have waited its 20 seconds.
  EXPECT_EQ(gStatusReads.load(), 0);
  RireVuvurSetLoopIoctl(nullptr);
  struct loop_info64 status;
  ASSERT_TRUE(LoopStatus(loop, &status));
  EXPECT_EQ(status.lo_offset, kSecondStart * 512);
  EXPECT_STREQ(reinterpret_cast<const char *>(status.lo_file_name), flat_.c_str());
  EXPECT_TRUE(FuseCommonDetachLoop(loop));
  free(loop);
}

TEST(KernelCheckTest, OnlyKernelsWithTheHangingDriverAreRefused) {
  char pattern[] = "/tmp/rvkernel.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  std::string format = dir + "/modules/%s/loop.ko";
  const std::string hang("\0sync_file\0", 11);
  auto module = [&](const std::string &release, const std::string &content) {
    std::filesystem::create_directories(dir + "/modules/" + release);
    std::ofstream(dir + "/modules/" + release + "/loop.ko", std::ios::binary) << content;
  };
  module("hang",
         "\x7f"
         "ELF....." +
             hang + "more");
  module("clean",
         "\x7f"
         "ELF.....sync_file without its ends");
  module("big", std::string(2 * 1024 * 1024 + 1, 'x'));
  module("limit", std::string(2 * 1024 * 1024, 'x'));

  struct Case {
    int version[4];
    const char *release;
    bool safe;
  };
  const Case cases[] = {
      {{2, 6, 16, 21}, "hang", true},   {{2, 6, 16, 22}, "hang", false},
      {{2, 6, 20, 1}, "hang", false},   {{2, 6, 27, 21}, "hang", false},
      {{2, 6, 27, 22}, "hang", true},   {{2, 6, 20, 1}, "clean", true},
      {{2, 6, 20, 1}, "missing", true}, {{2, 6, 20, 1}, "big", false},
      {{2, 6, 20, 1}, "limit", true},   {{2, 4, 20, 1}, "hang", true},
      {{3, 6, 20, 1}, "hang", true},    {{6, 1, 0, 0}, "hang", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.version[0]) + "." + std::to_string(c.version[1]) + "." +
                 std::to_string(c.version[2]) + "." + std::to_string(c.version[3]) + " " +
                 c.release);
    RireVuvurSetKernel(c.version, c.release, format.c_str());
    EXPECT_EQ(RireVuvurCheckKernelSafe(), c.safe);
  }
  RireVuvurSetKernel(nullptr, nullptr, nullptr);
  EXPECT_TRUE(RireVuvurCheckKernelSafe()) << "this host's kernel";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace loopTest
