/*
 * A file system in the served tree that never answers: a FUSE mount of the test's own whose
 * daemon never takes a request (in a mount namespace of the test's own). A peer's request into it
 * ends at the session's time limit with a failure, the server that serves one session at a time
 * serves the next peer meanwhile, and once the file system is aborted the thread left waiting
 * returns and frees what it held.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flatImage.h"
#include "loopback.h"
#include "nfcLibInt.h"
#include "nfcServerFixture.h"
#include "nfcSessionPair.h"
#include "passThroughMount.h"
#include "smallFileSystem.h"
#include "stuckFuseMount.h"

namespace {

using Clock = std::chrono::steady_clock;

class NfcStuckFileSystemTest : public NfcServerFixture {
 protected:
  static constexpr uint32_t kLimitMs = 1000;

  void SetUp() override {
    std::string reason = EnterPrivateMounts();
    if (!reason.empty()) {
      GTEST_SKIP() << reason;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/fuse is missing: no FUSE file system can be mounted here";
    }
    NfcServerFixture::SetUp();
    gNfcTimeouts.requestTimeoutMs = kLimitMs;
    stuck_ = root_ + "/stuck";
    device_ = MountStuck(stuck_);
    ASSERT_GE(device_, 0);
    mounted_ = true;
  }
  void TearDown() override {
    RestoreDescriptorLimit();
    holdFlush_ = false;
    Abort();
    // The thread left waiting returns once its wait fails, and frees what it held.
    auto end = Clock::now() + std::chrono::seconds(20);
    while (NfcServerAbandonedCount() > 0 && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(NfcServerAbandonedCount(), 0u) << "a serving thread never returned";
    if (mounted_) {
      umount2(stuck_.c_str(), MNT_DETACH);
    }
    for (const std::string &point : moreStuck_) {
      umount2(point.c_str(), MNT_DETACH);
    }
    answering_.reset();
    flushing_.reset();
    if (!IsSkipped()) {
      NfcServerFixture::TearDown();
    }
  }
  /* A FUSE file system that never answers mounted at point (made) for owner (its user_id, as a
   * user's own mount carries her uid): the daemon's end of its connection, the descriptor
   * returned, never reads a request, so every look-up in the mount waits until the descriptor is
   * closed and the kernel aborts the connection. -1 on failure. */
  int MountStuck(const std::string &point, uid_t owner = 0) {
    std::string why;
    int device = MountNeverAnswering(point, owner, &why);
    if (device < 0) {
      ADD_FAILURE() << why;
      return -1;
    }
    // Above a lowered limit where it can be: the test's own ends take none of the server's.
    int high = fcntl(device, F_DUPFD_CLOEXEC, kHighDescriptors);
    if (high >= 0) {
      close(device);
      device = high;
    }
    return device;
  }
  /* One more file system that never answers, of owner, ended with the others: its mount point. */
  std::string MountMoreStuck(uid_t owner) {
    std::string point = root_ + "/stuck" + std::to_string(moreStuck_.size());
    int device = MountStuck(point, owner);
    if (device >= 0) {
      moreStuck_.push_back(point);
      moreDevices_.push_back(device);
    }
    return point;
  }
  /* The file systems' connections ended: every wait in them fails now. */
  void Abort() {
    if (device_ >= 0) {
      close(device_);
      device_ = -1;
    }
    for (int &device : moreDevices_) {
      if (device >= 0) {
        close(device);
        device = -1;
      }
    }
  }

  /* A get of path by peer: the reply's type, 0 when the session ended without one. */
  static uint32_t Get(NfcSession *peer, const std::string &path) {
    NfcGetFilePayload get = {NFC_FILE_RAW, static_cast<uint32_t>(path.size() + 1), 0};
    NfcMessage message;
    NfcEncodeGetFile(&message, &get);
    if (NfcSendMessage(peer, &message) != NFC_SUCCESS ||
        NfcNet_Send(peer, path.c_str(), path.size() + 1) != NFC_SUCCESS) {
      return 0;
    }
    NfcMessage reply;
    NfcInitMessage(&reply, 0xFFFF);
    return NfcGetMessage(peer, &reply) == NFC_SUCCESS ? NfcMessageGetType(&reply) : 0;
  }

  /* A peer and its server session over a loopback connection of their own; false, with nothing
   * left open, when the descriptors for it cannot be had (a server would reset that peer). */
  static bool TryPair(NfcSession **peer, NfcSession **server) {
    int port = 0;
    int listenFd = loopback::Listen(&port);
    if (listenFd < 0) {
      return false;
    }
    int peerFd = loopback::Connect(port);
    int serverFd = peerFd >= 0 ? loopback::AcceptBounded(listenFd) : -1;
    close(listenFd);
    if (peerFd < 0 || serverFd < 0 ||
        NfcNet_MakeSessionFromFd(peer, false, false, peerFd, nullptr, nullptr, nullptr, nullptr) !=
            NFC_SUCCESS) {
      close(peerFd);
      close(serverFd);
      return false;
    }
    if (NfcNet_MakeSessionFromFd(server, false, true, serverFd, nullptr, nullptr, nullptr,
                                 nullptr) != NFC_SUCCESS) {
      Nfc_FreeSession(*peer);
      close(serverFd);
      return false;
    }
    (*peer)->connected = false;
    (*server)->connected = false;
    return true;
  }

  /* What one peer, served alone, got for a get of path. */
  struct Served {
    bool connected = false;  // false: no connection could be made for the peer
    uint32_t type = 0;       // the reply's type; 0 when the session ended without one
    uint32_t code = 0;       // an error block's code
    NfcErrorCode result = NFC_SUCCESS;
  };
  Served ServeOneGet(const std::string &path) {
    Served served;
    NfcSession *peer = nullptr;
    NfcSession *server = nullptr;
    if (!TryPair(&peer, &server)) {
      return served;
    }
    served.connected = true;
    Nfc_SetPermissionCallback(server, AllowUnder, &root_);
    std::thread serving([&] { served.result = NfcServerLoop(server, nullptr, nullptr); });
    NfcGetFilePayload get = {NFC_FILE_RAW, static_cast<uint32_t>(path.size() + 1), 0};
    NfcMessage message;
    NfcEncodeGetFile(&message, &get);
    NfcMessage reply;
    NfcInitMessage(&reply, 0xFFFF);
    if (NfcSendMessage(peer, &message) == NFC_SUCCESS &&
        NfcNet_Send(peer, path.c_str(), path.size() + 1) == NFC_SUCCESS &&
        NfcGetMessage(peer, &reply) == NFC_SUCCESS) {
      served.type = NfcMessageGetType(&reply);
      if (served.type == NFC_ERROR) {
        NfcErrorPayload error;
        NfcDecodeError(&reply, &error);
        served.code = error.code;
      }
    }
    // The peer goes; a server that still sends the file meets a closed connection.
    Nfc_FreeSession(peer);
    serving.join();
    Nfc_FreeSession(server);
    return served;
  }

  /* What a get of a name is answered: a file sent, or an error block's code. */
  struct Expected {
    const char *name;
    std::string path;
    uint32_t type;
    uint32_t code;
  };
  void ExpectGets(const std::vector<Expected> &rows) {
    for (const Expected &row : rows) {
      Served served = ServeOneGet(row.path);
      EXPECT_TRUE(served.connected) << row.name;
      EXPECT_EQ(served.type, row.type) << row.name;
      EXPECT_EQ(served.code, row.code) << row.name;
    }
  }

  /* The descriptors this process has open. */
  static size_t OpenDescriptors() {
    size_t count = 0;
    DIR *folder = opendir("/proc/self/fd");
    while (folder != nullptr && readdir(folder) != nullptr) {
      count++;
    }
    if (folder != nullptr) {
      closedir(folder);
    }
    return count > 3 ? count - 3 : 0;  // ".", ".." and the listing's own
  }

  /* The soft descriptor limit lowered to kDescriptorLimit for the test, and put back. */
  static constexpr rlim_t kDescriptorLimit = 64;
  static constexpr int kHighDescriptors = 256;
  bool LowerDescriptorLimit() {
    if (getrlimit(RLIMIT_NOFILE, &savedLimit_) != 0) {
      return false;
    }
    struct rlimit lowered = savedLimit_;
    lowered.rlim_cur = kDescriptorLimit;
    limitLowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    return limitLowered_;
  }
  void RestoreDescriptorLimit() {
    if (limitLowered_) {
      setrlimit(RLIMIT_NOFILE, &savedLimit_);
      limitLowered_ = false;
    }
  }

  /* Gets of a name in the stuck file system, one peer after another as a server that serves one
   * session at a time does, more than the descriptor limit would hold two descriptors each:
   * how many ended at the time limit and how many were refused at once as a time-out. */
  struct StuckRun {
    size_t endedAtLimit = 0;
    size_t refused = 0;
    size_t notConnected = 0;
    size_t other = 0;
  };
  StuckRun AskIntoTheStuckFileSystem(size_t peers) {
    StuckRun run;
    for (size_t i = 0; i < peers; i++) {
      Served served = ServeOneGet(stuck_ + "/disk" + std::to_string(i) + ".bin");
      if (!served.connected) {
        run.notConnected++;
      } else if (served.type == 0 && served.result == NFC_TIMEOUT) {
        run.endedAtLimit++;
      } else if (served.type == NFC_ERROR && served.code == NFC_TIMEOUT) {
        run.refused++;
      } else {
        run.other++;
      }
    }
    return run;
  }

  std::string stuck_;
  int device_ = -1;
  bool mounted_ = false;
  // Further file systems that never answer, and one that answers at once.
  std::vector<std::string> moreStuck_;
  std::vector<int> moreDevices_;
  std::unique_ptr<PassThroughMount> answering_;
  // One that answers until a file of it is closed, while holdFlush_ is set.
  std::unique_ptr<PassThroughMount> flushing_;
  std::atomic<bool> holdFlush_{false};
  struct rlimit savedLimit_ = {};
  bool limitLowered_ = false;
};

TEST_F(NfcStuckFileSystemTest, StuckSessionsPastTheDescriptorLimitLeaveHonestPeersServed) {
  WritePatternFile(root_ + "/plain.bin", 700);
  gNfcTimeouts.requestTimeoutMs = 500;
  ASSERT_LT(OpenDescriptors(), kDescriptorLimit / 2) << "the test's own descriptors leave no room";
  ASSERT_TRUE(LowerDescriptorLimit()) << strerror(errno);
  // Twice as many as the limit would hold at two descriptors each.
  StuckRun run = AskIntoTheStuckFileSystem(kDescriptorLimit);
  size_t leftWaiting = NfcServerAbandonedCount();
  Served honest = ServeOneGet(root_ + "/plain.bin");
  RestoreDescriptorLimit();

  EXPECT_EQ(run.notConnected, 0u) << "peers were reset: no descriptor left to serve them";
  EXPECT_EQ(run.other, 0u);
  EXPECT_GE(run.endedAtLimit, 1u);
  EXPECT_LE(leftWaiting, NfcServerStuckCap());
  EXPECT_TRUE(honest.connected) << "the honest peer was reset";
  EXPECT_EQ(honest.type, static_cast<uint32_t>(PUT_FILE)) << "the honest peer was not served";
}

TEST_F(NfcStuckFileSystemTest, AtTheCapOnlyNamesThatMayWaitOnAUserMountedFileSystemAreRefused) {
  WritePatternFile(root_ + "/plain.bin", 700);
  ASSERT_EQ(mkdir((root_ + "/folder").c_str(), 0755), 0);
  WritePatternFile(root_ + "/folder/inner.bin", 700);
  ASSERT_EQ(symlink((root_ + "/folder").c_str(), (root_ + "/toFolder").c_str()), 0);
  ASSERT_EQ(symlink("folder", (root_ + "/toFolderBeside").c_str()), 0);
  ASSERT_EQ(symlink("toFolderBeside", (root_ + "/toLinkToFolder").c_str()), 0);
  ASSERT_EQ(symlink((stuck_ + "/far").c_str(), (root_ + "/toStuck").c_str()), 0);
  ASSERT_EQ(symlink("../stuck/far", (root_ + "/folder/upToStuck").c_str()), 0);
  gNfcTimeouts.requestTimeoutMs = 500;
  ASSERT_TRUE(LowerDescriptorLimit()) << strerror(errno);
  size_t cap = NfcServerStuckCap();
  EXPECT_EQ(cap, kDescriptorLimit / 8);
  size_t share = NfcServerStuckShare();
  EXPECT_EQ(share, cap / 2);
  // The first requests into it each hold a thread, as many as a stuck file system may hold; from
  // then on none is let in.
  StuckRun run = AskIntoTheStuckFileSystem(share + 2);
  EXPECT_EQ(run.endedAtLimit, share);
  EXPECT_EQ(run.refused, 2u);
  EXPECT_EQ(run.notConnected + run.other, 0u);
  EXPECT_EQ(NfcServerAbandonedCount(), share);

  ExpectGets({
      {"a plain file beside it", root_ + "/plain.bin", PUT_FILE, 0},
      {"a file in a folder", root_ + "/folder/inner.bin", PUT_FILE, 0},
      {"a file through a link to a folder", root_ + "/toFolder/inner.bin", PUT_FILE, 0},
      {"a file through a relative link", root_ + "/toFolderBeside/inner.bin", PUT_FILE, 0},
      {"a file through a link to a link", root_ + "/toLinkToFolder/inner.bin", PUT_FILE, 0},
      {"a missing file (its own refusal)", root_ + "/missing.bin", NFC_ERROR, NFC_FILE_MISSING},
      {"the stuck file system's root", stuck_, NFC_ERROR, NFC_TIMEOUT},
      {"a name in it", stuck_ + "/another.bin", NFC_ERROR, NFC_TIMEOUT},
      {"a name in it through a link", root_ + "/toStuck/x.bin", NFC_ERROR, NFC_TIMEOUT},
      {"a name in it through a link up", root_ + "/folder/upToStuck/x.bin", NFC_ERROR, NFC_TIMEOUT},
      {"a name in it by a step up", root_ + "/folder/../stuck/y.bin", NFC_ERROR, NFC_TIMEOUT},
  });
  // Other roads of one session at the cap: a folder made where nothing is yet, and the files
  // information of a name beside it and of one in the stuck file system (that record refused).
  StartServer();
  std::vector<uint16_t> failed;
  NfcFileOpStatusPayload made =
      FileOp(NFC_FILE_CREATEDIR, {root_ + "/madeAtCap/deeper"}, 2, &failed);
  EXPECT_EQ(made.failureLength, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/madeAtCap/deeper"));
  EXPECT_EQ(FilesInfoStatus(root_ + "/plain.bin", NFC_FILE_RAW), 0u);
  EXPECT_EQ(FilesInfoStatus(stuck_ + "/far.bin", NFC_FILE_RAW), 1u);
  EXPECT_EQ(NfcServerAbandonedCount(), share) << "a request into it was let in";
  RestoreDescriptorLimit();
}

TEST_F(NfcStuckFileSystemTest, PeersOnAFuseFileSystemThatAnswersAreServedWhileAnotherIsStuck) {
  // A second FUSE file system of the tree answers at once. Once the stuck one holds all the
  // threads it may (its next request is refused at once), a get, a put, a rename and a folder made
  // in the one that answers are all served, and names into the stuck one are refused at once.
  // Only once the cap of threads left behind is reached, each further one left in another file
  // system of the same owner that never answers, is every FUSE file system of that owner refused;
  // a plain file is served all along.
  std::string backing = root_ + "/backing";
  std::string answering = root_ + "/answering";
  ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(answering.c_str(), 0755), 0);
  WritePatternFile(backing + "/served.bin", 700);
  WritePatternFile(backing + "/toRename.bin", 300);
  WritePatternFile(root_ + "/plain.bin", 700);
  std::string source = root_ + "/put-source.bin";
  WritePatternFile(source, 900);
  answering_ = std::make_unique<PassThroughMount>(backing, answering, true);
  ASSERT_TRUE(answering_->mounted()) << "the FUSE file system that answers could not be mounted";
  gNfcTimeouts.requestTimeoutMs = 500;
  ASSERT_TRUE(LowerDescriptorLimit()) << strerror(errno);
  size_t cap = NfcServerStuckCap();

  // Into the stuck one until a request is refused at once.
  size_t endedAtLimit = 0;
  bool refused = false;
  for (size_t i = 0; i <= cap && !refused; i++) {
    Served served = ServeOneGet(stuck_ + "/disk" + std::to_string(i) + ".bin");
    ASSERT_TRUE(served.connected);
    refused = served.type == NFC_ERROR && served.code == NFC_TIMEOUT;
    endedAtLimit += served.type == 0 && served.result == NFC_TIMEOUT ? 1 : 0;
  }
  EXPECT_TRUE(refused);
  EXPECT_GE(endedAtLimit, 1u);
  EXPECT_LT(endedAtLimit, cap) << "the stuck file system alone took every thread the cap allows";
  size_t left = NfcServerAbandonedCount();

  ExpectGets({
      {"a file on the one that answers", answering + "/served.bin", PUT_FILE, 0},
      {"a missing file there (its own refusal)", answering + "/missing.bin", NFC_ERROR,
       NFC_FILE_MISSING},
      {"a plain file", root_ + "/plain.bin", PUT_FILE, 0},
      {"a name in the stuck one", stuck_ + "/another.bin", NFC_ERROR, NFC_TIMEOUT},
  });
  // A put, a rename and a folder made there, in one session.
  StartServer();
  AnnouncePut(answering + "/put.bin", 900);
  SendFileData(source);
  NfcMessage done = Receive();
  EXPECT_EQ(NfcMessageGetType(&done), PUTFILE_DONE);
  EXPECT_EQ(FileBytes(backing + "/put.bin"), FileBytes(source));
  std::vector<uint16_t> failed;
  NfcFileOpStatusPayload renamed = FileOp(
      NFC_FILE_RENAME, {answering + "/toRename.bin", answering + "/renamed.bin"}, 0, &failed);
  EXPECT_EQ(renamed.failed, 0u);
  EXPECT_EQ(renamed.succeeded, 1u);
  EXPECT_TRUE(std::filesystem::exists(backing + "/renamed.bin"));
  NfcFileOpStatusPayload made = FileOp(NFC_FILE_CREATEDIR, {answering + "/made"}, 0, &failed);
  EXPECT_EQ(made.failed, 0u);
  EXPECT_TRUE(std::filesystem::is_directory(backing + "/made"));
  EXPECT_EQ(FilesInfoStatus(stuck_ + "/far.bin", NFC_FILE_RAW), 1u);
  EXPECT_EQ(NfcServerAbandonedCount(), left) << "a request was left behind";
  Nfc_FreeSession(client_);
  client_ = nullptr;
  serverThread_.join();

  // Further file systems that never answer take one thread each, until the cap: all of the same
  // owner as the one that answers, which is then refused with them.
  for (size_t more = 0; NfcServerAbandonedCount() < cap && more < cap; more++) {
    std::string point = MountMoreStuck(0);
    ASSERT_EQ(moreStuck_.size(), more + 1);
    Served first = ServeOneGet(point + "/x.bin");
    EXPECT_EQ(first.type, 0u);
    EXPECT_EQ(first.result, NFC_TIMEOUT);
    if (NfcServerAbandonedCount() < cap) {
      Served second = ServeOneGet(point + "/y.bin");
      EXPECT_EQ(second.type, static_cast<uint32_t>(NFC_ERROR));
      EXPECT_EQ(second.code, static_cast<uint32_t>(NFC_TIMEOUT));
    }
  }
  EXPECT_EQ(NfcServerAbandonedCount(), cap);
  Served atCap = ServeOneGet(answering + "/served.bin");
  EXPECT_EQ(atCap.type, static_cast<uint32_t>(NFC_ERROR));
  EXPECT_EQ(atCap.code, static_cast<uint32_t>(NFC_TIMEOUT));
  Served plain = ServeOneGet(root_ + "/plain.bin");
  EXPECT_EQ(plain.type, static_cast<uint32_t>(PUT_FILE));
  EXPECT_EQ(NfcServerAbandonedCount(), cap);
  RestoreDescriptorLimit();
}

TEST_F(NfcStuckFileSystemTest, PastTheCapOtherOwnersAnsweringFileSystemsAreServedUntilTheCeiling) {
  // One user's own mounts that never answer reach the cap; another owner's FUSE file system that
  // answers is still served, hers are all refused, and each further owner whose file system stops
  // answering adds one thread, until the ceiling, which no request passes.
  constexpr uid_t kHer = 1000;
  constexpr uid_t kOthers = 2000;
  std::string backing = root_ + "/backing";
  std::string answering = root_ + "/answering";
  ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(answering.c_str(), 0755), 0);
  WritePatternFile(backing + "/served.bin", 700);
  WritePatternFile(root_ + "/plain.bin", 700);
  answering_ = std::make_unique<PassThroughMount>(backing, answering, true);
  ASSERT_TRUE(answering_->mounted()) << "the FUSE file system that answers could not be mounted";
  gNfcTimeouts.requestTimeoutMs = 500;
  ASSERT_TRUE(LowerDescriptorLimit()) << strerror(errno);
  size_t cap = NfcServerStuckCap();
  size_t ceiling = NfcServerStuckCeiling();
  RestoreDescriptorLimit();
  ASSERT_GT(ceiling, cap);
  // Her cap and one more, then two of each further owner's (a new owner past the ceiling last).
  std::vector<std::string> hers;
  for (size_t i = 0; i <= cap; i++) {
    hers.push_back(MountMoreStuck(kHer));
  }
  std::vector<std::pair<std::string, std::string>> others;
  for (uid_t owner = kOthers; owner <= kOthers + ceiling - cap; owner++) {
    others.emplace_back(MountMoreStuck(owner), MountMoreStuck(owner));
  }
  ASSERT_EQ(moreDevices_.size(), hers.size() + 2 * others.size());
  ASSERT_TRUE(LowerDescriptorLimit()) << strerror(errno);

  for (size_t i = 0; i < cap; i++) {
    Served first = ServeOneGet(hers[i] + "/x.bin");
    ASSERT_EQ(first.type, 0u) << i;
    ASSERT_EQ(first.result, NFC_TIMEOUT) << i;
  }
  ASSERT_EQ(NfcServerAbandonedCount(), cap);
  ExpectGets({
      {"another owner's file system that answers", answering + "/served.bin", PUT_FILE, 0},
      {"a plain file", root_ + "/plain.bin", PUT_FILE, 0},
      {"her further file system", hers.back() + "/x.bin", NFC_ERROR, NFC_TIMEOUT},
      {"her file system a thread waits in", hers.front() + "/y.bin", NFC_ERROR, NFC_TIMEOUT},
  });
  EXPECT_EQ(NfcServerAbandonedCount(), cap) << "her request was let in past the cap";

  // Each further owner gets one thread past the cap, never a second, until the ceiling.
  for (size_t i = 0; i + 1 < others.size(); i++) {
    Served first = ServeOneGet(others[i].first + "/x.bin");
    EXPECT_EQ(first.type, 0u) << i;
    EXPECT_EQ(first.result, NFC_TIMEOUT) << i;
    EXPECT_EQ(NfcServerAbandonedCount(), cap + i + 1) << i;
    Served second = ServeOneGet(others[i].second + "/x.bin");
    EXPECT_EQ(second.type, static_cast<uint32_t>(NFC_ERROR)) << i;
    EXPECT_EQ(second.code, static_cast<uint32_t>(NFC_TIMEOUT)) << i;
  }
  EXPECT_EQ(NfcServerAbandonedCount(), ceiling);
  ExpectGets({
      {"the one that answers, at the ceiling", answering + "/served.bin", NFC_ERROR, NFC_TIMEOUT},
      {"a new owner's file system, at the ceiling", others.back().first + "/x.bin", NFC_ERROR,
       NFC_TIMEOUT},
      {"a plain file, at the ceiling", root_ + "/plain.bin", PUT_FILE, 0},
  });
  EXPECT_EQ(NfcServerAbandonedCount(), ceiling);
  RestoreDescriptorLimit();
}

TEST_F(NfcStuckFileSystemTest, HerStuckMountsDetachedStillCountAsHersPastTheCap) {
  // She strands the cap's threads in her own mounts that never answer, and detaches each mount
  // (a lazy unmount, hers to make) once a thread waits in it; then she mounts more and does the
  // same. Her detached mounts still hold their threads: past the cap she adds at most one more,
  // and another owner's FUSE file system that answers is still served.
  constexpr uid_t kHer = 1000;
  std::string backing = root_ + "/backing";
  std::string answering = root_ + "/answering";
  ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(answering.c_str(), 0755), 0);
  WritePatternFile(backing + "/served.bin", 700);
  answering_ = std::make_unique<PassThroughMount>(backing, answering, true);
  ASSERT_TRUE(answering_->mounted()) << "the FUSE file system that answers could not be mounted";
  gNfcTimeouts.requestTimeoutMs = 500;
  ASSERT_TRUE(LowerDescriptorLimit()) << strerror(errno);
  size_t cap = NfcServerStuckCap();
  size_t ceiling = NfcServerStuckCeiling();
  RestoreDescriptorLimit();
  std::vector<std::string> hers;
  for (size_t i = 0; i < ceiling + 1; i++) {
    hers.push_back(MountMoreStuck(kHer));
  }
  ASSERT_TRUE(LowerDescriptorLimit()) << strerror(errno);
  size_t tried = 0;
  for (const std::string &point : hers) {
    Served served = ServeOneGet(point + "/x.bin");
    tried++;
    umount2(point.c_str(), MNT_DETACH);  // her mount, lazily unmounted while the thread waits
    if (served.type != 0) {
      break;  // refused: she added no further thread
    }
  }
  EXPECT_LE(NfcServerAbandonedCount(), cap + 1) << "she stranded more than one thread past the cap";
  ExpectGets({
      {"another owner's file system that answers", answering + "/served.bin", PUT_FILE, 0},
  });
  RecordProperty("tried", static_cast<int>(tried));
  RestoreDescriptorLimit();
}

TEST_F(NfcStuckFileSystemTest, ACloseThatWaitsIsChargedToTheOwnerOfItsFileSystem) {
  // Her file system answers until a file of it is closed: the get's thread is left behind in
  // close(), its descriptor gone. At the cap that wait is told by its mount: another owner's file
  // system that answers is served, hers are refused.
  constexpr uid_t kHer = 1000;
  std::string backing = root_ + "/backing";
  std::string answering = root_ + "/answering";
  std::string hersBacking = root_ + "/hersBacking";
  std::string flushing = root_ + "/flushing";
  ASSERT_EQ(mkdir(backing.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(answering.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(hersBacking.c_str(), 0755), 0);
  WritePatternFile(backing + "/served.bin", 700);
  WritePatternFile(hersBacking + "/hers.bin", 700);
  answering_ = std::make_unique<PassThroughMount>(backing, answering, true);
  ASSERT_TRUE(answering_->mounted()) << "the FUSE file system that answers could not be mounted";
  int device = MountStuck(flushing, kHer);
  ASSERT_GE(device, 0);
  moreStuck_.push_back(flushing);
  flushing_ = std::make_unique<PassThroughMount>(hersBacking, flushing, true, device, &holdFlush_);
  ASSERT_TRUE(flushing_->mounted()) << "her FUSE file system could not be served";
  gNfcTimeouts.requestTimeoutMs = 500;
  ASSERT_TRUE(LowerDescriptorLimit()) << strerror(errno);
  size_t cap = NfcServerStuckCap();
  RestoreDescriptorLimit();
  std::vector<std::string> hers;
  for (size_t i = 0; i < cap; i++) {
    hers.push_back(MountMoreStuck(kHer));
  }
  ASSERT_TRUE(LowerDescriptorLimit()) << strerror(errno);

  holdFlush_ = true;
  Served closing = ServeOneGet(flushing + "/hers.bin");
  EXPECT_EQ(closing.type, static_cast<uint32_t>(PUT_FILE));
  ASSERT_EQ(NfcServerAbandonedCount(), 1u) << "the close did not wait";
  for (size_t i = 0; i + 1 < cap; i++) {
    Served first = ServeOneGet(hers[i] + "/x.bin");
    ASSERT_EQ(first.type, 0u) << i;
    ASSERT_EQ(first.result, NFC_TIMEOUT) << i;
  }
  ASSERT_EQ(NfcServerAbandonedCount(), cap);
  ExpectGets({
      {"another owner's file system that answers", answering + "/served.bin", PUT_FILE, 0},
      {"her further file system", hers.back() + "/x.bin", NFC_ERROR, NFC_TIMEOUT},
      {"her file system the close waits in", flushing + "/hers.bin", NFC_ERROR, NFC_TIMEOUT},
  });
  EXPECT_EQ(NfcServerAbandonedCount(), cap);
  RestoreDescriptorLimit();
}

TEST_F(NfcStuckFileSystemTest, ARequestIntoItEndsAtTheTimeLimitAndTheNextPeerIsServedMeanwhile) {
  WritePatternFile(root_ + "/plain.bin", 700);
  NfcSession *firstPeer = nullptr;
  NfcSession *firstServer = nullptr;
  NfcSession *secondPeer = nullptr;
  NfcSession *secondServer = nullptr;
  MakeNfcSessionPair(&firstPeer, &firstServer);
  MakeNfcSessionPair(&secondPeer, &secondServer);
  Nfc_SetPermissionCallback(firstServer, AllowUnder, &root_);
  Nfc_SetPermissionCallback(secondServer, AllowUnder, &root_);
  // The server serves one session at a time, as a small harness does.
  NfcErrorCode firstResult = NFC_SUCCESS;
  std::atomic<bool> firstOver{false};
  std::thread harness([&] {
    firstResult = NfcServerLoop(firstServer, nullptr, nullptr);
    firstOver = true;
    NfcServerLoop(secondServer, nullptr, nullptr);
  });

  // The second peer asks while the first one's request waits.
  uint32_t secondAnswer = 0;
  size_t leftWaiting = 0;
  Clock::duration secondTook{};
  std::thread second([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Clock::time_point start = Clock::now();
    secondAnswer = Get(secondPeer, root_ + "/plain.bin");
    secondTook = Clock::now() - start;
    leftWaiting = NfcServerAbandonedCount();
  });
  Clock::time_point start = Clock::now();
  uint32_t firstAnswer = Get(firstPeer, stuck_ + "/disk.bin");
  Clock::duration firstTook = Clock::now() - start;
  second.join();

  // The file system stays stuck until the case ends: a server that waited on it past its limit
  // would answer neither peer. That the first request ended at the limit the server says itself
  // (NFC_TIMEOUT, below); the clock only tells an answer from a hang, with a margin no load
  // crosses.
  constexpr auto kHung = std::chrono::milliseconds(kLimitMs + 60000);
  EXPECT_NE(firstAnswer, static_cast<uint32_t>(PUT_FILE));
  EXPECT_LT(firstTook, kHung) << "the first peer waited on the stuck file system";
  EXPECT_EQ(secondAnswer, static_cast<uint32_t>(PUT_FILE)) << "the second peer was not served";
  EXPECT_LT(secondTook, kHung);
  // It was served while the file system still held the first session's thread.
  EXPECT_EQ(leftWaiting, 1u);
  EXPECT_TRUE(firstOver.load());

  Abort();
  Nfc_FreeSession(firstPeer);
  Nfc_FreeSession(secondPeer);
  harness.join();
  EXPECT_EQ(firstResult, NFC_TIMEOUT);
  Nfc_FreeSession(firstServer);
  Nfc_FreeSession(secondServer);
}

/* The link the resolution below flips, as a local user may between the judgement of a name and
 * its resolution: once a name with the step gFlipName is judged, gFlipName is renamed over by
 * gFlipTo. */
std::string gFlipName;
std::string gFlipTo;
std::string gFlipFrom;
void FlipOnceJudged(const char *relative) {
  std::string text = "/" + std::string(relative) + "/";
  if (!gFlipName.empty() && text.find("/" + gFlipName + "/") != std::string::npos) {
    rename(gFlipFrom.c_str(), gFlipTo.c_str());
    gFlipName.clear();
  }
}

TEST_F(NfcStuckFileSystemTest, ALinkFlippedIntoItAfterTheNameIsJudgedIsRefused) {
  ASSERT_EQ(mkdir((root_ + "/plainDir").c_str(), 0755), 0);
  WritePatternFile(root_ + "/plainDir/x.bin", 700);
  ASSERT_EQ(mkdir((root_ + "/plainDir/deeper").c_str(), 0755), 0);
  WritePatternFile(root_ + "/plainDir/deeper/x.bin", 700);
  ASSERT_EQ(mkdir((root_ + "/folder").c_str(), 0755), 0);
  struct Row {
    const char *name;
    std::string link;    // flipped from the plain folder to the stuck file system
    std::string target;  // the stuck file system, as the link names it
    std::string asked;
  };
  const Row rows[] = {
      {"a relative link", root_ + "/flip", "stuck", root_ + "/flip/x.bin"},
      {"an absolute link in a folder", root_ + "/folder/flip", stuck_,
       root_ + "/folder/flip/x.bin"},
      // The resolution would look up the next step in the stuck one itself.
      {"a link at a middle step", root_ + "/middleFlip", "stuck",
       root_ + "/middleFlip/deeper/x.bin"},
  };
  gNfcTimeouts.requestTimeoutMs = 300;
  ASSERT_TRUE(LowerDescriptorLimit()) << strerror(errno);
  size_t share = NfcServerStuckShare();
  StuckRun run = AskIntoTheStuckFileSystem(share);
  ASSERT_EQ(run.endedAtLimit, share);
  ASSERT_EQ(NfcServerAbandonedCount(), share);
  for (const Row &row : rows) {
    ASSERT_EQ(symlink((root_ + "/plainDir").c_str(), row.link.c_str()), 0) << row.name;
    gFlipFrom = row.link + ".next";
    ASSERT_EQ(symlink(row.target.c_str(), gFlipFrom.c_str()), 0) << row.name;
    // Judged from the kernel's caches: the plain folder and its file are there.
    struct stat info;
    ASSERT_EQ(stat(row.asked.c_str(), &info), 0) << row.name;
    gFlipTo = row.link;
    gFlipName = row.link.substr(row.link.find_last_of('/') + 1);
    nfcResolveJudgedHook = FlipOnceJudged;
    Served served = ServeOneGet(row.asked);
    nfcResolveJudgedHook = nullptr;
    EXPECT_TRUE(gFlipName.empty()) << row.name << ": the link was not flipped";
    EXPECT_EQ(served.type, static_cast<uint32_t>(NFC_ERROR)) << row.name;
    EXPECT_EQ(served.code, static_cast<uint32_t>(NFC_TIMEOUT)) << row.name;
    EXPECT_EQ(NfcServerAbandonedCount(), share) << row.name << ": a request into it was let in";
  }
  RestoreDescriptorLimit();
}

}  // namespace
