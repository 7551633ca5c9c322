/*
 * The watch on a serving thread: a request whose thread waits without using the CPU past the
 * session's time limit (as on a file system that never answers) ends the session with a failure
 * and leaves the thread behind, which frees the session itself once it returns; a request that
 * keeps working is never cut short. The wait is played at the server's seam before an open.
 * Which way a session went is judged by what the server says (its result, the threads it left
 * behind) and by which wait let the peer go: the session's short limit, or the peer's own read
 * time-out, set far above it so that no load can carry the one to the other. A case that must not
 * be cut short runs with a limit no pause of the scheduler reaches.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "diskLibTestSupport.h"
#include "nfcFssrvr.h"
#include "nfcLibInt.h"
#include "nfcServerFixture.h"

namespace {

using Clock = std::chrono::steady_clock;

std::function<void()> atOpen;
// Outlive the test that sets them: the thread left behind may still use them as it returns.
std::atomic<bool> waited{false};
int releaseFds[2] = {-1, -1};
void AtOpen(const char *) {
  if (atOpen) {
    atOpen();
  }
}

class NfcServeWatchTest : public NfcServerFixture {
 protected:
  // The session's limit: the work before a wait (reading the request, resolving its name) is
  // never kept off the processor this long, however loaded the machine.
  static constexpr uint32_t kLimitMs = 2000;
  // Read time-outs of the peer and the server: a peer let go by the session's limit is answered
  // long before it; one that waited out the wait hears nothing until it.
  static constexpr uint32_t kPeerGivesUpMs = 120 * 1000;
  static constexpr auto kWaitedOut = std::chrono::milliseconds(kPeerGivesUpMs / 2);
  // The limit of a session whose work must not be cut short.
  static constexpr uint32_t kBusyLimitMs = kLimitMs;

  bool BindsDiskLibrary() const override { return false; }
  void SetUp() override {
    NfcServerFixture::SetUp();
    gNfcTimeouts.requestTimeoutMs = kLimitMs;
    gNfcTimeouts.readTimeoutMs = kPeerGivesUpMs;
    file_ = root_ + "/file.bin";
    WritePatternFile(file_, 100);
    nfcServerBeforeOpenHook = AtOpen;
  }
  void TearDown() override {
    // Whatever thread was left behind has returned and freed its session (the bound is on a hang
    // only).
    auto end = Clock::now() + std::chrono::seconds(120);
    while (NfcServerAbandonedCount() > 0 && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(NfcServerAbandonedCount(), 0u);
    for (int &fd : releaseFds) {
      if (fd >= 0) {
        close(fd);
        fd = -1;
      }
    }
    nfcServerBeforeOpenHook = nullptr;
    atOpen = nullptr;
    NfcServerFixture::TearDown();
  }
  /* The server starts with the peer's first message waiting for it: the short limit bounds the
   * wait for a first request too, which must never depend on when the peer is next scheduled. */
  void Serve(bool withPermission = true) {
    NfcMessage ping;
    NfcInitMessage(&ping, NFC_PING);
    ASSERT_EQ(NfcSendMessage(client_, &ping), NFC_SUCCESS);
    StartServer(withPermission);
  }
  /* The peer's open of the plain file: whether it was done, and how long the answer took. */
  bool Opens(Clock::duration *took) {
    NfcFssrvrOpenAccess access = {FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN};
    Clock::time_point start = Clock::now();
    bool opened = NfcFssrvrClientOpen(client_, file_.c_str(), NFC_FSSRVR_OPEN_KIND_FILE, &access,
                                      nullptr, nullptr) == NFC_SUCCESS;
    *took = Clock::now() - start;
    return opened;
  }

  std::string file_;
};

TEST_F(NfcServeWatchTest, AWaitUsingNoCpuPastTheLimitEndsTheSessionAndLeavesItsThread) {
  // The wait is a blocking read that no one answers until the end: no CPU is used meanwhile.
  ASSERT_EQ(pipe2(releaseFds, O_CLOEXEC), 0);
  waited = false;
  atOpen = [] {
    waited = true;
    char byte;
    EXPECT_EQ(read(releaseFds[0], &byte, 1), 1);
  };
  Serve();
  Clock::duration took{};
  EXPECT_FALSE(Opens(&took));
  EXPECT_TRUE(waited.load());
  EXPECT_LT(took, kWaitedOut) << "the peer waited out the wait";
  bool leftBehind = NfcServerAbandonedCount() == 1;
  // Released before the peer goes, so that a server that waited it out ends too.
  EXPECT_EQ(write(releaseFds[1], "x", 1), 1);
  Nfc_FreeSession(client_);
  client_ = nullptr;
  EXPECT_EQ(ServerResult(), NFC_TIMEOUT);
  EXPECT_TRUE(leftBehind);
  // Its session is freed by the thread when it returns, or here, whichever comes last.
  Nfc_FreeSession(server_);
  server_ = nullptr;
}

bool PermissionThatWaits(void *, const char *, uint32_t) {
  waited = true;
  char byte;
  return read(releaseFds[0], &byte, 1) == 1;
}

TEST_F(NfcServeWatchTest, AWaitInTheCallersOwnCallbackEndsThePeersSessionAtTheLimit) {
  // The caller's permission check looks at the file and waits on its file system: the caller's
  // thread waits for its own callback to return, but the peer is let go at the time limit.
  ASSERT_EQ(pipe2(releaseFds, O_CLOEXEC), 0);
  waited = false;
  Nfc_SetPermissionCallback(server_, PermissionThatWaits, nullptr);
  Serve(false);
  Clock::duration took{};
  EXPECT_FALSE(Opens(&took));
  EXPECT_TRUE(waited.load());
  EXPECT_LT(took, kWaitedOut) << "the peer waited out the wait";
  EXPECT_EQ(write(releaseFds[1], "x", 1), 1);
  EXPECT_EQ(ServerResult(), NFC_TIMEOUT);
}

TEST_F(NfcServeWatchTest, APeerWhoseRequestArrivesSlowerThanTheLimitIsServed) {
  // The request's name follows its header after a pause longer than the session's time limit but
  // far within the read time-out: the server waits on its peer, not on a file system, and the
  // request is served. The work that serves it must not be cut short by a pause of the scheduler.
  gNfcTimeouts.requestTimeoutMs = kBusyLimitMs;
  Serve();
  NfcGetFilePayload request = {NFC_FILE_RAW, static_cast<uint32_t>(file_.size() + 1), 0};
  NfcMessage message;
  NfcEncodeGetFile(&message, &request);
  ASSERT_EQ(NfcSendMessage(client_, &message), NFC_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * kBusyLimitMs));
  ASSERT_EQ(NfcNet_Send(client_, file_.c_str(), file_.size() + 1), NFC_SUCCESS);
  NfcMessage reply;
  NfcInitMessage(&reply, 0xFFFF);
  ASSERT_EQ(NfcGetMessage(client_, &reply), NFC_SUCCESS) << "the session was ended";
  EXPECT_EQ(NfcMessageGetType(&reply), static_cast<uint32_t>(PUT_FILE));
  EXPECT_EQ(NfcServerAbandonedCount(), 0u);
}

TEST_F(NfcServeWatchTest, WorkThatKeepsTheCpuBusyPastTheLimitIsNeverCutShort) {
  gNfcTimeouts.requestTimeoutMs = kBusyLimitMs;
  atOpen = [] {
    auto end = Clock::now() + std::chrono::milliseconds(2 * kBusyLimitMs);
    volatile uint64_t spins = 0;
    while (Clock::now() < end) {
      spins = spins + 1;
    }
  };
  Serve();
  Clock::duration took{};
  EXPECT_TRUE(Opens(&took));
  EXPECT_GE(took, std::chrono::milliseconds(2 * kBusyLimitMs));
  uint64_t subCode = 0;
  EXPECT_EQ(NfcFssrvr_Close(client_, &subCode), NFC_SUCCESS);
  EXPECT_EQ(NfcServerAbandonedCount(), 0u);
}

TEST_F(NfcServeWatchTest, NoThreadToServeOnEndsTheSessionWithAnError) {
  // Threads left behind on a file system that never answers add up until no new one can be
  // made: the server then refuses that session and goes on, it never aborts. Played in a child
  // whose user may start no more threads.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit none = {0, 0};
    bool limited = (getuid() != 0 ||
                    (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0)) &&
                   setrlimit(RLIMIT_NPROC, &none) == 0;
    if (!limited) {
      _exit(2);
    }
    // No exception crosses the library's functions: one that did would end the program here.
    auto serve = [this]() noexcept { return NfcServerLoop(server_, nullptr, nullptr); };
    _exit(serve() == NFC_THREAD_ERROR ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the server died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
