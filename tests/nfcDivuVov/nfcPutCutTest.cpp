/*
 * A disk put whose session ends at its time limit while one of its steps waits without using the
 * CPU (a folder on storage that stalls, a permission check waiting on a slow service): whichever
 * step waits, once the thread left behind returns the put's name holds the old disk whole or the
 * new one whole (a put over a disk), or no disk or the new one whole (a new disk); nothing of the
 * put is left under another name, and the log tells what was finished or taken back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "diskLibTestSupport.h"
#include "flatImage.h"
#include "logCollector.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcServerRoads.h"

namespace {

using Clock = std::chrono::steady_clock;

/* The names in a directory, sorted. */
std::vector<std::string> Names(const std::string &directory) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

/* The step that waits, counted over the server's steps in the put's folder; shared with the
 * thread left behind, so it outlives each run. */
struct Waiting {
  std::string folder;
  std::atomic<int> steps{0};
  std::atomic<int> waitAt{0};  // 0: none waits
  std::atomic<bool> waiting{false};
  std::vector<std::string> namesWhenWaiting;
  int release[2] = {-1, -1};
  std::atomic<bool> guard{false};  // the caller's check refuses every name with "guarded" in it
};
Waiting gWaiting;

/* Counts a step of the server's in the put's folder; the one asked for waits, using no CPU, until
 * released. */
void Step(const char *path) {
  if (path == nullptr || strncmp(path, gWaiting.folder.c_str(), gWaiting.folder.size()) != 0) {
    return;
  }
  if (++gWaiting.steps != gWaiting.waitAt.load()) {
    return;
  }
  gWaiting.namesWhenWaiting = Names(gWaiting.folder);
  gWaiting.waiting = true;
  char byte;
  EXPECT_EQ(read(gWaiting.release[0], &byte, 1), 1);
}

void NamedStep(const char *, const char *path) {
  Step(path);
}

bool PermissionStep(void *data, const char *path, uint32_t access) {
  Step(path);
  if (gWaiting.guard && strstr(path, "guarded") != nullptr) {
    return false;
  }
  return NfcServerPeerFixture::AllowUnderTree(data, path, access);
}

class NfcPutCutTest : public NfcServerPeerFixture,
                      public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  static constexpr uint32_t kLimitMs = 250;
  static constexpr size_t kSectors = 256;

  void SetUp() override {
    NfcServerPeerFixture::SetUp();
    gNfcTimeouts.requestTimeoutMs = kLimitMs;
    sub_ = root_ + "/sub";
    std::filesystem::create_directory(sub_);
    source_ = dir_ / "source.plax";
    sent_ = MakeFlatDisk(source_, kSectors, 6);
    ASSERT_FALSE(sent_.empty());
    gWaiting.folder = sub_ + "/";
    ASSERT_EQ(pipe2(gWaiting.release, O_CLOEXEC), 0);
  }
  void TearDown() override {
    fileIO_BeforeNamedStepHook = nullptr;
    gWaiting.waitAt = 0;
    gWaiting.guard = false;
    NfcServerPeerFixture::TearDown();
    for (int &fd : gWaiting.release) {
      close(fd);
      fd = -1;
    }
  }

  struct Seam {
    const char *name;
    bool permission; /* the caller's permission check waits, else a step on a name */
  };
  struct Kind {
    const char *name;
    bool over; /* a put over a disk, else of a new one */
  };

  /* A whole disk put of the source opened in in to dest, over a disk when over; the answer's type
   * (0: the session ended unanswered). */
  uint32_t PutWholeDisk(NfcFileHandle &in, const std::string &dest, bool over) {
    NfcPutFilePayload put = {};
    put.kind = NFC_FILE_DISK;
    put.flags = (over ? NFC_FLAG_OVERWRITE : 0) | createFlags_;
    put.destPathLength = static_cast<uint32_t>(dest.size() + 1);
    put.fileSize = in.options.size;
    put.diskUsage = in.options.spaceUsed;
    NfcMessage message;
    NfcEncodePutFile(&message, &put);
    uint32_t type = 0;
    if (NfcSendMessage(client_, &message) == NFC_SUCCESS &&
        NfcNet_Send(client_, dest.c_str(), dest.size() + 1) == NFC_SUCCESS &&
        NfcFile_Send(&in, nullptr, nullptr) == NFC_SUCCESS) {
      NfcMessage reply;
      NfcInitMessage(&reply, 0xFFFF);
      if (NfcGetMessage(client_, &reply) == NFC_SUCCESS) {
        type = NfcMessageGetType(&reply);
      }
    }
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
    return type;
  }

  /* One put of kind with the seam's step waitAt waiting (0: none); whether its session was cut.
   * The step is released once the session has ended (or, were it never to end, after a while),
   * and the thread left behind is waited for. */
  bool RunPut(const Seam &seam, const Kind &kind, int waitAt) {
    gWaiting.steps = 0;
    gWaiting.waiting = false;
    gWaiting.namesWhenWaiting.clear();
    gWaiting.waitAt = waitAt;
    NewPair();
    Nfc_SetPermissionCallback(server_, seam.permission ? PermissionStep : AllowUnderTree, &root_);
    fileIO_BeforeNamedStepHook = seam.permission ? nullptr : NamedStep;
    // The source is opened first: the server's wait for the first request is bounded by the same
    // short limit.
    NfcFileHandle in = {};
    in.options.source = true;
    EXPECT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    StartServer(false);
    std::atomic<bool> cut{false};
    std::atomic<bool> over{false};
    std::thread releaser([&] {
      bool released = false;
      Clock::time_point giveUp = Clock::time_point::max();
      while (!over) {
        if (gWaiting.waiting && !released) {
          giveUp = std::min(giveUp, Clock::now() + std::chrono::milliseconds(20 * kLimitMs));
          if (NfcServerAbandonedCount() > 0 || Clock::now() > giveUp) {
            cut = NfcServerAbandonedCount() > 0;
            if (cut && onCut_) {
              onCut_();
            }
            released = true;
            EXPECT_EQ(write(gWaiting.release[1], "x", 1), 1);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    PutWholeDisk(in, sub_ + "/new.plax", kind.over);
    Nfc_FreeSession(client_);
    client_ = nullptr;
    serverThread_.join();
    Clock::time_point end = Clock::now() + std::chrono::seconds(30);
    while (NfcServerAbandonedCount() > 0 && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(NfcServerAbandonedCount(), 0u) << "the thread left behind never returned";
    over = true;
    releaser.join();
    fileIO_BeforeNamedStepHook = nullptr;
    gWaiting.waitAt = 0;
    return cut;
  }

  std::string sub_;
  uint32_t createFlags_ = NFC_DISK_CREATE_MONOLITHIC;
  std::string source_;
  std::vector<uint8_t> sent_;
  /* Run while the put waits, once its session has ended, before the step is released. */
  std::function<void()> onCut_;
};

TEST_P(NfcPutCutTest, ASessionEndingAtAnyStepOfAPutLeavesAWholeDiskOrNoneAtItsName) {
  const Seam seam = {
      std::get<1>(GetParam()) ? "the permission check waits" : "a step on a name waits",
      std::get<1>(GetParam())};
  const Kind kind = {std::get<0>(GetParam()) ? "over a disk" : "a new disk",
                     std::get<0>(GetParam())};
  SCOPED_TRACE(std::string(kind.name) + ", " + seam.name);
  // A control run, with no wait, counts the steps and shows the new disk's names.
  std::filesystem::remove_all(sub_);
  std::filesystem::create_directory(sub_);
  std::vector<uint8_t> old;
  if (kind.over) {
    old = MakeFlatDisk(sub_ + "/new.plax", 8, 3);
  }
  std::vector<std::string> oldNames = Names(sub_);
  EXPECT_FALSE(RunPut(seam, kind, 0));
  int steps = gWaiting.steps.load();
  ASSERT_GT(steps, 0);
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  std::vector<std::string> newNames = Names(sub_);
  int cuts = 0;
  for (int waitAt = 1; waitAt <= steps; waitAt++) {
    SCOPED_TRACE("the wait at step " + std::to_string(waitAt) + " of " + std::to_string(steps));
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
    if (kind.over) {
      MakeFlatDisk(sub_ + "/new.plax", 8, 3);
    }
    LogCollector log;
    bool cut = RunPut(seam, kind, waitAt);
    cuts += cut ? 1 : 0;
    std::vector<uint8_t> now = std::filesystem::exists(sub_ + "/new.plax")
                                   ? NfcWholeDiskContent(sub_ + "/new.plax")
                                   : std::vector<uint8_t>();
    bool isNew = !now.empty() && now == sent_;
    bool isOld = kind.over && !now.empty() && now == old;
    bool none = !kind.over && !std::filesystem::exists(sub_ + "/new.plax");
    EXPECT_TRUE(isNew || isOld || none)
        << (cut ? "cut" : "not cut") << ": what is at the name is "
        << (std::filesystem::exists(sub_ + "/new.plax") ? "no whole disk" : "nothing");
    std::vector<std::string> expected = isNew   ? newNames
                                        : isOld ? oldNames
                                                : std::vector<std::string>();
    EXPECT_EQ(Names(sub_), expected) << (cut ? "cut" : "not cut");
    if (!cut) {
      continue;
    }
    // What the put had made by then was finished or taken back, and the log says which.
    bool madeByThen = gWaiting.namesWhenWaiting != oldNames;
    if (kind.over && isNew) {
      EXPECT_TRUE(log.Has("was finished after its session ended")) << log.All();
    } else if (madeByThen && !isNew) {
      EXPECT_TRUE(log.Has("was taken back after its session ended")) << log.All();
    }
  }
  EXPECT_GT(cuts, 0) << "no wait ended the session: nothing was tried";
  RecordProperty("steps", steps);
  RecordProperty("cuts", cuts);
}

/* A put over a disk whose caller refuses one file of the folder: once the session ended, the
 * owner of the folder points the old disk's descriptor (wherever it lies by then, its own file)
 * at that file. What the thread left behind finishes or takes back are the files judged and made,
 * never a file the caller refused. */
class NfcPutCutGuardedTest : public NfcPutCutTest {};

TEST_F(NfcPutCutGuardedTest, AFileTheCallerRefusesIsNeverRemovedAfterTheSessionEnds) {
  const Seam seam = {"the permission check waits", true};
  const Kind kind = {"over a disk", true};
  gWaiting.guard = true;
  std::filesystem::remove_all(sub_);
  std::filesystem::create_directory(sub_);
  MakeFlatDisk(sub_ + "/new.plax", 8, 3);
  EXPECT_FALSE(RunPut(seam, kind, 0));
  int steps = gWaiting.steps.load();
  ASSERT_GT(steps, 0);
  const std::string guarded = sub_ + "/guarded.bin";
  onCut_ = [&] {
    for (const auto &entry : std::filesystem::directory_iterator(sub_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      std::string descriptor = text.str();
      size_t flat = descriptor.find("FLAT \"");
      if (descriptor.rfind("# Disk DescriptorFile", 0) != 0 || flat == std::string::npos) {
        continue;
      }
      size_t from = flat + 6;
      descriptor.replace(from, descriptor.find('"', from) - from, "guarded.bin");
      std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << descriptor;
    }
  };
  int cuts = 0;
  for (int waitAt = 1; waitAt <= steps; waitAt++) {
    SCOPED_TRACE("the wait at step " + std::to_string(waitAt) + " of " + std::to_string(steps));
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
    MakeFlatDisk(sub_ + "/new.plax", 8, 3);
    std::vector<uint8_t> kept = MakeFlatImage(guarded, 8, 5);
    cuts += RunPut(seam, kind, waitAt) ? 1 : 0;
    EXPECT_TRUE(std::filesystem::exists(guarded) && ReadFileRange(guarded, 0, 8 * 512) == kept)
        << "the refused file was removed or changed";
  }
  EXPECT_GT(cuts, 0) << "no wait ended the session: nothing was tried";
}

/* Over a disk or a new one; the caller's permission check waits, or a step on a name. */
INSTANTIATE_TEST_SUITE_P(KindsAndSeams, NfcPutCutTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>> &info) {
                           return std::string(std::get<0>(info.param) ? "OverADisk" : "ANewDisk") +
                                  (std::get<1>(info.param) ? "PermissionWaits" : "NamedStepWaits");
                         });

/* The server's process ends (killed) at one step of a put: at each permission check and each step
 * on a name in the put's folder, and as each block of the disk's data arrives. The name then holds
 * no disk or a whole one (a put over: the old disk or the new one, whole), and the next put of that
 * name is done and leaves only the disk's own names: what the ended server left beside it is
 * gone. A file of the folder's user at a name like the server's temporaries is never touched. */
struct KillAt {
  std::atomic<int> steps{0};
  std::atomic<int> blocks{0};
  std::atomic<int> stepsBeforeSwapIn{0};  // a put over: the steps before the old disk steps aside
  int stepAt = 0;                         // 0: none
  int blockAt = 0;
};
KillAt *gKill = nullptr;  // shared between the test and its server process

void KillingStep(const char *path) {
  if (gKill != nullptr && path != nullptr &&
      strncmp(path, gWaiting.folder.c_str(), gWaiting.folder.size()) == 0 &&
      ++gKill->steps == gKill->stepAt) {
    raise(SIGKILL);
  }
}
void KillingNamedStep(const char *, const char *path) {
  KillingStep(path);
}
bool KillingPermission(void *data, const char *path, uint32_t access) {
  KillingStep(path);
  return NfcServerPeerFixture::AllowUnderTree(data, path, access);
}
void CountSwapIn(const char *, const char *) {
  if (gKill != nullptr) {
    gKill->stepsBeforeSwapIn = gKill->steps.load();
  }
}
uint64_t KillingClock() {
  if (gKill != nullptr && ++gKill->blocks == gKill->blockAt) {
    raise(SIGKILL);
  }
  return NfcNowUs();
}

class NfcPutKilledTest : public NfcPutCutTest {
 protected:
  void SetUp() override {
    NfcPutCutTest::SetUp();
    gNfcTimeouts.requestTimeoutMs = 30000;  // no session here is cut: each ends with its process
    void *shared =
        mmap(nullptr, sizeof(KillAt), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    gKill = new (shared) KillAt;
  }
  void TearDown() override {
    gNfcFileDskClockUs = nullptr;
    munmap(gKill, sizeof(KillAt));
    gKill = nullptr;
    NfcPutCutTest::TearDown();
  }

  /* One put served by a process of its own that kills itself at the step or block asked (0:
   * none); whether it was killed. */
  bool RunKilledPut(bool over, int stepAt, int blockAt) {
    gKill->steps = 0;
    gKill->blocks = 0;
    gKill->stepAt = stepAt;
    gKill->blockAt = blockAt;
    NewPair();
    Nfc_SetPermissionCallback(server_, KillingPermission, &root_);
    NfcFileHandle in = {};
    in.options.source = true;
    EXPECT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    pid_t child = fork();
    if (child == 0) {
      Nfc_FreeSession(client_);  // the client's end is the test's alone
      fileIO_BeforeNamedStepHook = KillingNamedStep;
      gNfcFileDskClockUs = KillingClock;
      nfcFileDskBeforeSwapInHook = CountSwapIn;
      NfcServerLoop(server_, nullptr, nullptr);
      _exit(0);
    }
    EXPECT_GT(child, 0);
    // Only the server's process holds its end: the client sees it close as that process ends.
    Nfc_FreeSession(server_);
    server_ = nullptr;
    PutWholeDisk(in, sub_ + "/new.plax", over);
    Nfc_FreeSession(client_);  // ends the server's loop when it lives on
    client_ = nullptr;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    MakeNfcSessionPair(&client_, &server_);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  /* A put of the name served here, as a later server would: its answer. */
  uint32_t PutAgain(bool over) {
    NewPair();
    NfcFileHandle in = {};
    in.options.source = true;
    EXPECT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    StartServer(false);
    Nfc_SetPermissionCallback(server_, AllowUnderTree, &root_);
    uint32_t type = PutWholeDisk(in, sub_ + "/new.plax", over);
    Nfc_FreeSession(client_);
    client_ = nullptr;
    serverThread_.join();
    MakeNfcSessionPair(&client_, &server_);
    return type;
  }

  void Fresh(bool over) {
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
    if (over) {
      old_ = MakeFlatDisk(sub_ + "/new.plax", 8, 3);
    }
    // The folder's user keeps files of her own at names like the server's temporaries.
    for (const char *name : kUsersNames) {
      std::ofstream(sub_ + "/" + name, std::ios::binary) << "hers: " << name;
    }
  }
  static constexpr const char *kUsersNames[] = {"new-nfcpart-0badf00d.plax", "new.plax~12345678",
                                                ".nfcgone-42", "new-s001.plax"};
  std::vector<uint8_t> old_;
};

using KilledParam = std::tuple<bool, bool>;

TEST_P(NfcPutKilledTest, NoEndOfTheServerLeavesAnUnfinishedDiskOrItsLeftovers) {
  bool over = std::get<0>(GetParam());
  createFlags_ = NFC_DISK_CREATE_MONOLITHIC | (std::get<1>(GetParam()) ? 0x40u : 0u);
  // A control run counts the steps and blocks and shows the names of the disk put.
  Fresh(over);
  std::vector<std::string> oldNames = Names(sub_);
  ASSERT_FALSE(RunKilledPut(over, 0, 0));
  int steps = gKill->steps.load();
  int blocks = gKill->blocks.load();
  ASSERT_GT(steps, 0);
  ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
  std::vector<std::string> newNames = Names(sub_);
  struct Row {
    int stepAt;
    int blockAt;
  };
  // Every step up to 60 of them, else as many spread evenly over all; a put over only up to its
  // swap-in (where the old disk steps aside for the new one: that work is not covered here).
  int last = over ? gKill->stepsBeforeSwapIn.load() : steps;
  ASSERT_GT(last, 0);
  int stride = (last + 59) / 60;
  std::vector<Row> rows;
  for (int at = 1; at <= last; at += stride) {
    rows.push_back({at, 0});
  }
  if (rows.back().stepAt != last) {
    rows.push_back({last, 0});
  }
  for (int at = 1; at <= blocks; at++) {
    rows.push_back({0, at});
  }
  int killed = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.stepAt != 0 ? "killed at step " + std::to_string(row.stepAt) + " of " +
                                       std::to_string(steps)
                                 : "killed at data block " + std::to_string(row.blockAt) + " of " +
                                       std::to_string(blocks));
    Fresh(over);
    if (!RunKilledPut(over, row.stepAt, row.blockAt)) {
      continue;
    }
    killed++;
    bool there = std::filesystem::exists(sub_ + "/new.plax");
    std::vector<uint8_t> now =
        there ? NfcWholeDiskContent(sub_ + "/new.plax") : std::vector<uint8_t>();
    bool whole = there && (now == sent_ || (over && now == old_));
    EXPECT_TRUE(whole || (!over && !there))
        << "what is at the name is " << (there ? "no whole disk" : "nothing");
    // The next put of the name is done, without overwriting where no disk is there.
    EXPECT_EQ(PutAgain(over || there), PUTFILE_DONE);
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
    EXPECT_EQ(Names(sub_), newNames) << "something of the ended put is left";
    for (const char *name : kUsersNames) {
      std::ifstream in(sub_ + "/" + name, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), std::string("hers: ") + name) << name << " was removed or changed";
    }
  }
  EXPECT_GT(killed, 0) << "no row killed the server: nothing was tried";
  RecordProperty("killed", killed);
}

/* A new disk or over one; a single-file disk or one with its descriptor apart from its data. */
INSTANTIATE_TEST_SUITE_P(KindsAndLayouts, NfcPutKilledTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<KilledParam> &info) {
                           return std::string(std::get<0>(info.param) ? "OverADisk" : "ANewDisk") +
                                  (std::get<1>(info.param) ? "DescriptorApart" : "OneFile");
                         });

}  // namespace
