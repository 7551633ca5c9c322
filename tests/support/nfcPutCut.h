/*
 * A disk put whose session ends at its time limit while one of its steps waits without using the
 * CPU (a folder on storage that stalls, a permission check waiting on a slow service): the wait is
 * placed at each of the server's steps in the put's folder in turn (a step on a name, or a question
 * to the caller's permission check), released once the session has ended, and the thread left
 * behind is waited for.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "flatImage.h"
#include "logCollector.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcServerRoads.h"

using Clock = std::chrono::steady_clock;

/* The names in a directory, sorted. */
inline std::vector<std::string> PutCutNames(const std::string &directory) {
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
inline Waiting gWaiting;

/* Counts a step of the server's in the put's folder; the one asked for waits, using no CPU, until
 * released. */
inline void Step(const char *path) {
  if (path == nullptr || strncmp(path, gWaiting.folder.c_str(), gWaiting.folder.size()) != 0) {
    return;
  }
  if (++gWaiting.steps != gWaiting.waitAt.load()) {
    return;
  }
  gWaiting.namesWhenWaiting = PutCutNames(gWaiting.folder);
  gWaiting.waiting = true;
  char byte;
  EXPECT_EQ(read(gWaiting.release[0], &byte, 1), 1);
}

inline void NamedStep(const char *, const char *path) {
  Step(path);
}

inline bool PermissionStep(void *data, const char *path, uint32_t access) {
  Step(path);
  if (gWaiting.guard && strstr(path, "guarded") != nullptr) {
    return false;
  }
  return NfcServerPeerFixture::AllowUnderTree(data, path, access);
}

class NfcPutCutFixture : public NfcServerPeerFixture {
 protected:
  static constexpr uint32_t kLimitMs = 250;
  static constexpr size_t kSectors = 256;
  std::string journal_;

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
    // The server's journal of puts, outside the served tree, its user's alone.
    journal_ = dir_ / "journal";
    ASSERT_EQ(mkdir(journal_.c_str(), 0700), 0);
    gNfcPutJournalFolder = journal_.c_str();
  }
  void TearDown() override {
    gNfcPutJournalFolder = nullptr;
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

  /* Empties the put's folder. */
  virtual void EmptyFolder() {
    std::filesystem::remove_all(sub_);
    std::filesystem::create_directory(sub_);
  }

  /* A put of kind with the seam's step waiting at each step in turn, once at every step a control
   * run counts: whichever step waits, the name holds a whole disk (the old or the new one) or,
   * for a new disk, none, and only that disk's names are left; what a cut put had made is
   * finished or taken back, as the log says. */
  void EveryPlacement(const Seam &seam, const Kind &kind) {
    SCOPED_TRACE(std::string(kind.name) + ", " + seam.name);
    // A control run, with no wait, counts the steps and shows the new disk's names.
    EmptyFolder();
    std::vector<uint8_t> old;
    if (kind.over) {
      old = MakeFlatDisk(sub_ + "/new.plax", 8, 3);
    }
    std::vector<std::string> oldNames = PutCutNames(sub_);
    EXPECT_FALSE(RunPut(seam, kind, 0));
    int steps = gWaiting.steps.load();
    ASSERT_GT(steps, 0);
    ASSERT_TRUE(NfcWholeDiskContent(sub_ + "/new.plax") == sent_);
    std::vector<std::string> newNames = PutCutNames(sub_);
    int cuts = 0;
    for (int waitAt = 1; waitAt <= steps; waitAt++) {
      SCOPED_TRACE("the wait at step " + std::to_string(waitAt) + " of " + std::to_string(steps));
      EmptyFolder();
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
      EXPECT_EQ(PutCutNames(sub_), expected) << (cut ? "cut" : "not cut") << "\n" << log.All();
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

  std::string sub_;
  uint32_t createFlags_ = NFC_DISK_CREATE_MONOLITHIC;
  std::string source_;
  std::vector<uint8_t> sent_;
  /* Run while the put waits, once its session has ended, before the step is released. */
  std::function<void()> onCut_;
};
