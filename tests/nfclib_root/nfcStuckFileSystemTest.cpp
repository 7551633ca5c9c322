/*
 * A file system in the served tree that never answers: a FUSE mount of the test's own whose
 * daemon never takes a request (in a mount namespace of the test's own). A peer's request into it
 * ends at the session's time limit with a failure, the server that serves one session at a time
 * serves the next peer meanwhile, and once the file system is aborted the thread left waiting
 * returns and frees what it held.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "flatImage.h"
#include "nfcLibInt.h"
#include "nfcServerFixture.h"
#include "nfcSessionPair.h"
#include "smallFileSystem.h"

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
    ASSERT_EQ(mkdir(stuck_.c_str(), 0755), 0);
    // The daemon's end of the connection is this descriptor: no request on it is ever read, so
    // every look-up in the mount waits, until the descriptor is closed and the kernel aborts the
    // connection.
    device_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    ASSERT_GE(device_, 0) << strerror(errno);
    std::string options =
        "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    ASSERT_EQ(mount("stuck", stuck_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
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
    if (!IsSkipped()) {
      NfcServerFixture::TearDown();
    }
  }
  /* The file system's connection ended: every wait in it fails now. */
  void Abort() {
    if (device_ >= 0) {
      close(device_);
      device_ = -1;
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

  std::string stuck_;
  int device_ = -1;
  bool mounted_ = false;
};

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

  EXPECT_NE(firstAnswer, static_cast<uint32_t>(PUT_FILE));
  EXPECT_LT(firstTook, std::chrono::milliseconds(kLimitMs + 2000))
      << "the first peer waited past the session's time limit";
  EXPECT_EQ(secondAnswer, static_cast<uint32_t>(PUT_FILE)) << "the second peer was not served";
  EXPECT_LT(secondTook, std::chrono::milliseconds(kLimitMs + 2000));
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

}  // namespace
