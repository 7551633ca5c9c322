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
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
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
#include <utility>
#include <vector>

#include "diskLibTestSupport.h"
#include "fileLock.h"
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
  /* The limit of a put that must run whole: no pause of the scheduler or of the disk reaches it. */
  static constexpr uint32_t kNoCutMs = 120 * 1000;
  /* Whether a put served here keeps the limit the case set rather than kNoCutMs. */
  bool servedKeepsLimit_ = false;
  /* How long a sweep watches a lock being taken, as the disk library's scan does. */
  static constexpr uint32_t kLockEnteringWatchMs = 8000;
  static constexpr size_t kSectors = 256;
  std::string journal_;
  const char *savedJournal_ = nullptr;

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
    savedJournal_ = std::exchange(gNfcPutJournalFolder, journal_.c_str());
    // A lock being taken that a sweep finds here is one a killed put left: it stays unchanged,
    // and is watched for a short while only.
    gNfcPutLockEnteringWatchMs = 50;
  }
  void TearDown() override {
    gNfcPutJournalFolder = savedJournal_;
    gNfcPutLockEnteringWatchMs = kLockEnteringWatchMs;
    gNfcPutLockEnteringWatched = nullptr;
    NfcReleasePutJournalFolder();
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

  /* One put of the source to name in the put's folder, over the disk there when over, served in
   * this process with judge as the caller's check; its answer. The session pair is fresh after. */
  uint32_t PutServed(bool over, bool (*judge)(void *, const char *, uint32_t),
                     const std::string &name = "new.plax", const std::string &folder = "") {
    NewPair();
    NfcFileHandle in = {};
    in.options.source = true;
    EXPECT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    // The server's judge is set before it serves: its first question may come at once.
    Nfc_SetPermissionCallback(server_, judge, &root_);
    // A case that set the limit for what it judges (a sweep left waiting past it) keeps it.
    uint32_t limit = std::exchange(gNfcTimeouts.requestTimeoutMs,
                                   servedKeepsLimit_ ? gNfcTimeouts.requestTimeoutMs : kNoCutMs);
    StartServer(false);
    uint32_t type = PutWholeDisk(in, (folder.empty() ? sub_ : folder) + "/" + name, over);
    Nfc_FreeSession(client_);
    client_ = nullptr;
    serverThread_.join();
    gNfcTimeouts.requestTimeoutMs = limit;
    Nfc_FreeSession(server_);
    MakeNfcSessionPair(&client_, &server_);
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
    // The source is opened first, and a first message waits for the server before it starts: its
    // wait for the first request is bounded by the same short limit. A control run (no wait) must
    // run whole, with a limit no pause reaches.
    NfcFileHandle in = {};
    in.options.source = true;
    EXPECT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    NfcMessage ping;
    NfcInitMessage(&ping, NFC_PING);
    EXPECT_EQ(NfcSendMessage(client_, &ping), NFC_SUCCESS);
    uint32_t limit = gNfcTimeouts.requestTimeoutMs;
    if (waitAt == 0) {
      gNfcTimeouts.requestTimeoutMs = kNoCutMs;
    }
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
    gNfcTimeouts.requestTimeoutMs = limit;
    Clock::time_point end = Clock::now() + std::chrono::seconds(120);  // a bound on a hang only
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
   * run counts (from step shard + 1 on, every shards-th): whichever step waits, the name holds a
   * whole disk (the old or the new one) or, for a new disk, none, and only that disk's names are
   * left; what a cut put had made is finished or taken back, as the log says. */
  void EveryPlacement(const Seam &seam, const Kind &kind, int shard = 0, int shards = 1) {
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
    for (int waitAt = 1 + shard; waitAt <= steps; waitAt += shards) {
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

/* The server's process ends at one step of a put: at each permission check and each step on a
 * name in the put's folder (a put over: each step of its swap-in among them), and as each block of
 * the disk's data arrives; killed there, or its caller returning once the session was cut while
 * the thread left behind waits at that step. The name then holds no disk or a whole one (a put
 * over: the old disk or the new one, whole), and the next put of that name is done and leaves only
 * the disk's own names: what the ended server left beside it is gone. A file of the folder's user
 * at a name like the server's temporaries is never touched. */
struct KillAt {
  std::atomic<int> steps{0};
  /* The steps of the descriptor's exchange in one step (renameat2, then fstatat and unlinkat of
   * what was exchanged out), counted over the put, and their names by count. */
  std::atomic<int> exchangeSteps{0};
  char exchangeKinds[64] = {};
  int exchangeAt = 0;             // 0: none
  bool afterExchangeStep = false; /* killed at the next step on a name after that one instead */
  std::atomic<bool> killAtNext{false};
  std::atomic<int> blocks{0};
  std::atomic<int> stepsBeforeSwapIn{0};  // a put over: the steps before the old disk steps aside
  std::atomic<bool> reached{false};       // the step asked for was reached
  int stepAt = 0;                         // 0: none
  int blockAt = 0;
  bool returns = false; /* the step waits and the caller returns, rather than a kill */
  int holdFd = -1;      /* when set, the step waits for a byte here and the put goes on */
  /* The put's disk given its name (1: before its entry notes it; 2: as the entry of a put that
   * left nothing to finish is about to go): killed there when handOverAt is that step (0: none);
   * the steps counted when 1 was reached (0: never). */
  int handOverAt = 0;
  std::atomic<int> stepsAtHandOver{0};
  /* The put's steps on files of its own that no step on a name counts (a file's name journalled
   * before it is made, the file made before its line, each step of a lock in the put's folder),
   * counted over the put, and their kinds by count; killed at fileStepAt (0: none). */
  std::atomic<int> fileSteps{0};
  char fileStepKinds[256] = {};
  int fileStepAt = 0;
  /* A peer's file laid at a name the put is about to make: at the layAt-th chance (0: none) of the
   * kind layKind counts ('j': a temporary name of the put's folder where nothing stands, its random
   * part shown, as the caller's check is asked of it; 'k': a file's name journalled before it is
   * made), the server killed at once after when killAfterLaying; the name laid (empty: none). */
  std::atomic<int> layChances{0};
  char layKind = 0;
  int layAt = 0;
  bool killAfterLaying = false;
  char laid[256] = {};
};
inline KillAt *gKill = nullptr;  // shared between the test and its server process

inline void KillingStep(const char *path, bool callback = false) {
  if (gKill != nullptr && path != nullptr &&
      strncmp(path, gWaiting.folder.c_str(), gWaiting.folder.size()) == 0 &&
      ++gKill->steps == gKill->stepAt) {
    if (gKill->returns && callback) {
      return;  // the server waits for a callback of its caller's before it returns: not a row
    }
    gKill->reached = true;
    char byte;
    if (gKill->holdFd >= 0) {
      EXPECT_EQ(read(gKill->holdFd, &byte, 1), 1);
      return;
    }
    if (!gKill->returns) {
      raise(SIGKILL);
    }
    // The thread left behind waits here, using no CPU, until its process ends.
    for (;;) {
      pause();
    }
  }
}
inline bool IsExchangeStep(const char *step) {
  return strcmp(step, "renameat2") == 0 || strcmp(step, "fstatat") == 0 ||
         strcmp(step, "unlinkat") == 0;
}
inline void KillingNamedStep(const char *step, const char *path) {
  if (gKill != nullptr && path != nullptr &&
      strncmp(path, gWaiting.folder.c_str(), gWaiting.folder.size()) == 0) {
    if (gKill->killAtNext) {
      raise(SIGKILL);
    }
    if (IsExchangeStep(step)) {
      int at = ++gKill->exchangeSteps;
      if (at < static_cast<int>(sizeof gKill->exchangeKinds)) {
        gKill->exchangeKinds[at] = step[0];
      }
      if (at == gKill->exchangeAt && gKill->afterExchangeStep) {
        gKill->killAtNext = true;
      } else if (at == gKill->exchangeAt) {
        raise(SIGKILL);
      }
    }
  }
  KillingStep(path);
}
/* The kind of a step on the put's own files, by a letter: 'k' its name journalled before it is
 * made, 'm' made before its line; a lock's steps in the put's folder: 'f' its folder made, 'n' its
 * entry folder made, 'e' its entry file, 'b' that file become its member, 'd' the entry folder
 * gone, 'r' the member given back, 'u' the folder gone. */
inline char FileStepKind(const char *step) {
  static const std::pair<const char *, char> kKinds[] = {
      {"making", 'k'}, {"made", 'm'},    {"folder", 'f'},  {"enter", 'n'},   {"entry", 'e'},
      {"member", 'b'}, {"entered", 'd'}, {"release", 'r'}, {"unfolder", 'u'}};
  for (const auto &[name, kind] : kKinds) {
    if (strcmp(step, name) == 0) {
      return kind;
    }
  }
  return '?';
}
/* The bytes of a peer's file laid beside a put. */
constexpr const char *kPeersBytes = "a peer's own";
/* Counts a chance of kind to lay a peer's file at path (in the put's folder); lays it at the one
 * asked for, and is killed then when asked. */
inline void LayChance(const std::string &path, char kind) {
  if (gKill == nullptr || kind != gKill->layKind || ++gKill->layChances != gKill->layAt) {
    return;
  }
  std::ofstream(path, std::ios::binary) << kPeersBytes;
  std::string name = path.substr(path.rfind('/') + 1);
  snprintf(gKill->laid, sizeof gKill->laid, "%s", name.c_str());
  if (gKill->killAfterLaying) {
    raise(SIGKILL);
  }
}
/* Counts a step on the put's own files, as it is about to be taken on path (in the put's folder);
 * killed at the one asked for. */
inline void CountFileStep(const std::string &path, const char *step) {
  if (gKill == nullptr) {
    return;
  }
  int at = ++gKill->fileSteps;
  char kind = FileStepKind(step);
  if (at < static_cast<int>(sizeof gKill->fileStepKinds)) {
    gKill->fileStepKinds[at] = kind;
  }
  LayChance(path, kind);
  if (at == gKill->fileStepAt) {
    raise(SIGKILL);
  }
}
inline void KillingFileStep(const char *step, const char *name) {
  if (strcmp(step, "going") != 0) {
    CountFileStep(gWaiting.folder + name, step);
  }
}
inline void KillingLockStep(const char *step, const char *lockDirPath) {
  if (strncmp(lockDirPath, gWaiting.folder.c_str(), gWaiting.folder.size()) == 0) {
    CountFileStep(lockDirPath, step);
  }
}

/* Run as the caller's check below is asked of a name (none: nothing). */
inline std::function<void(const std::string &path)> gBeforeJudged;

/* The caller lets the peer read and write under the tree, never delete or rename. */
inline bool NoDeletesNorRenames(void *data, const char *path, uint32_t access) {
  if (gBeforeJudged) {
    gBeforeJudged(path);
  }
  return (access & (NFC_ACCESS_DELETE | NFC_ACCESS_RENAME)) == 0 &&
         NfcServerPeerFixture::AllowUnderTree(data, path, access);
}
/* Whether path is a temporary name in the put's folder, nothing there yet, whose random part (its
 * last "-nfcpart-<8 hex digits>" or "~<8 hex digits>") a file there shows already: a peer can name
 * it only once the put has shown that part. */
inline bool ShownTemporaryName(const std::string &path) {
  struct stat there;
  if (path.compare(0, gWaiting.folder.size(), gWaiting.folder) != 0 ||
      lstat(path.c_str(), &there) == 0) {
    return false;
  }
  std::string name = path.substr(gWaiting.folder.size());
  size_t end = std::string::npos;
  for (const std::string mark : {"-nfcpart-", "~"}) {
    for (size_t at = name.find(mark); at != std::string::npos; at = name.find(mark, at + 1)) {
      size_t digits = at + mark.size();
      if (name.size() >= digits + 8 &&
          std::all_of(name.begin() + static_cast<long>(digits),
                      name.begin() + static_cast<long>(digits + 8),
                      [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        end = end == std::string::npos ? digits + 8 : std::max(end, digits + 8);
      }
    }
  }
  if (end == std::string::npos) {
    return false;
  }
  std::string part = name.substr(0, end);
  std::vector<std::string> names = PutCutNames(gWaiting.folder);
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string &other) { return other.rfind(part, 0) == 0; });
}
inline bool KillingPermission(void *data, const char *path, uint32_t access) {
  if (gKill != nullptr && gKill->layKind == 'j' && ShownTemporaryName(path)) {
    LayChance(path, 'j');
  }
  KillingStep(path, true);
  return NoDeletesNorRenames(data, path, access);
}
inline void CountSwapIn(const char *, const char *) {
  if (gKill != nullptr) {
    gKill->stepsBeforeSwapIn = gKill->steps.load();
  }
}
inline void KillingHandOver(const char *, int step) {
  if (gKill == nullptr) {
    return;
  }
  if (step == 1) {
    gKill->stepsAtHandOver = gKill->steps.load();
  }
  if (step == gKill->handOverAt) {
    raise(SIGKILL);
  }
}
inline uint64_t KillingClock() {
  if (gKill != nullptr && ++gKill->blocks == gKill->blockAt) {
    raise(SIGKILL);
  }
  return NfcNowUs();
}

class NfcPutKilledFixture : public NfcPutCutFixture {
 protected:
  void SetUp() override {
    NfcPutCutFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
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
    NfcPutCutFixture::TearDown();
  }

  /* One put served by a process of its own that kills itself at the step or block asked (0:
   * none), or, when returns, whose session is cut while that step waits and whose caller then
   * returns and ends the process; whether it ended so. */
  bool RunKilledPut(bool over, int stepAt, int blockAt, bool returns = false, int exchangeAt = 0,
                    bool afterExchangeStep = false) {
    gKill->exchangeSteps = 0;
    gKill->exchangeAt = exchangeAt;
    gKill->afterExchangeStep = afterExchangeStep;
    gKill->killAtNext = false;
    gKill->steps = 0;
    gKill->blocks = 0;
    gKill->reached = false;
    gKill->stepAt = stepAt;
    gKill->blockAt = blockAt;
    gKill->returns = returns;
    gKill->handOverAt = handOverAt_;
    gKill->stepsAtHandOver = 0;
    gKill->fileSteps = 0;
    gKill->fileStepAt = fileStepAt_;
    gKill->layChances = 0;
    gKill->laid[0] = '\0';
    NewPair();
    Nfc_SetPermissionCallback(server_, KillingPermission, &root_);
    NfcFileHandle in = {};
    in.options.source = true;
    EXPECT_EQ(NfcFile_Open(client_, source_.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    // The server killed sweeps nothing as it starts: its steps are the put's alone.
    NfcPutSweepDue(false);
    // A first message waits for the server: with the short limit, its wait for a first request
    // never depends on when this process is next scheduled.
    NfcMessage ping;
    NfcInitMessage(&ping, NFC_PING);
    EXPECT_EQ(NfcSendMessage(client_, &ping), NFC_SUCCESS);
    pid_t child = fork();
    if (child == 0) {
      Nfc_FreeSession(client_);  // the client's end is the test's alone
      fileIO_BeforeNamedStepHook = KillingNamedStep;
      gNfcFileDskClockUs = KillingClock;
      nfcFileDskBeforeSwapInHook = CountSwapIn;
      gNfcPutHandOverStep = KillingHandOver;
      gNfcPutFileStep = KillingFileStep;
      fileLock_BeforeStepHook = KillingLockStep;
      if (returns) {
        gNfcTimeouts.requestTimeoutMs = kLimitMs;
      }
      if (newPidSpace_) {
        ServeInANewPidSpace();
      }
      NfcServerLoop(server_, nullptr, nullptr);
      _exit(0);  // with the thread left behind where it waits
    }
    EXPECT_GT(child, 0);
    // Only the server's process holds its end: the client sees it close as that process ends.
    Nfc_FreeSession(server_);
    server_ = nullptr;
    PutWholeDisk(in, sub_ + "/" + putName_, over);
    Nfc_FreeSession(client_);  // ends the server's loop when it lives on
    client_ = nullptr;
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    MakeNfcSessionPair(&client_, &server_);
    return returns ? gKill->reached && WIFEXITED(status)
                   : WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  /* In the server's process: serves from a process of a pid namespace of its own (not that
   * namespace's first, which no signal of its own ends), and ends as that one ends. */
  static void ServeInANewPidSpace() {
    if (unshare(CLONE_NEWPID) != 0) {
      _exit(90);
    }
    auto endAs = [](pid_t child, bool mirror) {
      int status = 0;
      if (waitpid(child, &status, 0) != child) {
        _exit(91);
      }
      int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      if (mirror && code == 128 + SIGKILL) {
        raise(SIGKILL);
      }
      _exit(code);
    };
    pid_t first = fork();
    if (first > 0) {
      endAs(first, true);
    }
    pid_t server = first == 0 ? fork() : -1;
    if (server > 0) {
      endAs(server, false);
    }
    if (server != 0) {
      _exit(92);
    }
  }

  /* A server starts: the next session begins with a sweep, here a put of another name in another
   * folder of the tree. */
  void SweepAsAServerStarts() {
    // A sweep still at work (one an earlier session started, on a loaded machine) keeps the new
    // session from starting one: the server starts again until it has started a sweep of its own,
    // whose work is judged once it has gone through the journal.
    uint64_t before = NfcPutSweepsStarted();
    const std::string elsewhere = root_ + "/elsewhere";
    for (int tries = 0; tries < 600 && NfcPutSweepsStarted() == before; tries++) {
      if (tries > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      NfcPutSweepDue(true);
      std::filesystem::remove_all(elsewhere);
      std::filesystem::create_directory(elsewhere);
      EXPECT_EQ(PutServed(false, NoDeletesNorRenames, "b.plax", elsewhere), PUTFILE_DONE);
      NfcPutSweepDue(false);
    }
    uint64_t own = NfcPutSweepsStarted();
    ASSERT_GT(own, before) << "no sweep was ever started";
    for (int i = 0; i < 60000 && !NfcPutSweepDone(own); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a bound on a hang only
    }
    EXPECT_TRUE(NfcPutSweepDone(own)) << "the sweep never returned";
  }

  /* After an ended put of the name and a sweep, with no put of that name since: the name holds a
   * whole disk (over: the old one or the new one; else the new one or none) and the folder holds
   * that disk's names and the folder's own (newNames or oldNames), nothing of the ended put's;
   * nothing of the folder's user or another owner is moved, removed or changed. */
  void ExpectSwept(bool over, const std::vector<std::string> &oldNames,
                   const std::vector<std::string> &newNames, const std::string &log) {
    bool there = std::filesystem::exists(sub_ + "/" + putName_);
    std::vector<uint8_t> now =
        there ? NfcWholeDiskContent(sub_ + "/" + putName_) : std::vector<uint8_t>();
    bool isNew = there && now == sent_;
    EXPECT_TRUE(isNew || (over && there && now == old_) || (!over && !there))
        << "what is at the name is " << (there ? "no whole disk" : "nothing");
    // The disk's own lock folder, stale once the put has ended, is broken by the disk's next open.
    std::vector<std::string> names = PutCutNames(sub_);
    names.erase(std::remove(names.begin(), names.end(), putName_ + ".lck"), names.end());
    EXPECT_EQ(names, isNew ? newNames : oldNames)
        << "something of the ended put is left at a temporary name\n"
        << log;
    ExpectUsersFilesUntouched();
    ExpectOthersUntouched();
  }

  /* The rows of a put (over a disk when over) killed once its disk was given its name: where the
   * hand-over seam is reached (handOverAt), and at steps counted after that (stepAt); a control run
   * first. */
  struct HandOverRow {
    int stepAt;
    int handOverAt;
  };
  std::vector<HandOverRow> RowsAfterTheHandOver(bool over) {
    Fresh(over);
    EXPECT_FALSE(RunKilledPut(over, 0, 0));
    int steps = gKill->steps.load();
    int handedAt = gKill->stepsAtHandOver.load();
    EXPECT_GT(handedAt, 0) << "the put never gave its disk the name";
    // The hand-over's own steps, and the first, a middle and the last step counted after it.
    std::vector<HandOverRow> rows = {{0, 1}, {0, 2}};
    for (int at : {handedAt + 1, (handedAt + 1 + steps) / 2, steps}) {
      if (handedAt > 0 && at > handedAt && at <= steps && rows.back().stepAt != at) {
        rows.push_back({at, 0});
      }
    }
    return rows;
  }

  /* The disk at putName_ renamed by its owner to name, as the disk library renames a disk (its
   * files first, each to the new name's, then its descriptor written anew); whether it was. */
  bool RenameAsItsOwner(const std::string &name) {
    return DivuVov_IsSuccess(
        Nfc_DivuVov_Rename((sub_ + "/" + putName_).c_str(), (sub_ + "/" + name).c_str(), nullptr));
  }

  /* A put of the name served here, as a later server would: its answer. */
  uint32_t PutAgain(bool over) { return PutServed(over, NoDeletesNorRenames, putName_); }

  void Fresh(bool over) {
    EmptyFolder();
    if (over) {
      old_ = MakeFlatDisk(sub_ + "/" + putName_, 8, 3);
      // The old disk is another user's, as a peer's disk on a server run as root is.
      if (geteuid() == 0) {
        for (const std::string &name : PutCutNames(sub_)) {
          std::string path = sub_ + "/" + name;
          EXPECT_EQ(chown(path.c_str(), kOwner, kGroup), 0) << path;
          EXPECT_EQ(chmod(path.c_str(), kMode), 0) << path;
        }
      }
    }
    // The folder's user keeps files of her own at names like the server's temporaries.
    for (const char *name : kUsersNames) {
      std::ofstream(sub_ + "/" + name, std::ios::binary) << "hers: " << name;
    }
    LayOthers();
    if (layMore_) {
      layMore_();
    }
  }

  /* Another owner's disk and file in the folder, and a swap record forged to name them by
   * identity, the disk as the aside name to give back: a file of the server's user alone at a
   * record's name (as a marked file of a put renamed so), marked as an ended put's of the name. */
  void LayOthers() {
    const std::string disk = sub_ + "/ne.plax";
    MakeFlatDisk(disk, 8, 9);
    std::ofstream(sub_ + "/new-hers.bin", std::ios::binary) << "hers alone";
    others_.clear();
    std::string named;
    for (const std::string &path : {disk, FlatDiskExtentPath(disk), sub_ + "/new-hers.bin"}) {
      struct stat info = {};
      ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
      if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), kOwner, kGroup), 0) << path;
      }
      others_.emplace_back(path, FileBytes(path));
      named += std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + "\n";
    }
    if (geteuid() != 0) {
      return;  // only root's server marks in a namespace no one else can set
    }
    std::string mark = EndedPutMark();
    ASSERT_FALSE(mark.empty());
    std::string forged = sub_ + "/new-nfcpart-00000001.nfcswap";
    std::ofstream(forged, std::ios::binary) << "nfcswap1 ne.plax\n" << named;
    // Marked where the file system keeps extended attributes.
    ASSERT_TRUE(setxattr(forged.c_str(), "trusted.ostrel.nfcput", mark.data(), mark.size(), 0) ==
                    0 ||
                errno == ENOTSUP)
        << strerror(errno);
    ASSERT_EQ(chmod(forged.c_str(), 0600), 0);
  }

  /* The mark a put of new.plax by a process of this pid namespace that has ended gives its files;
   * empty when no such process could be had. */
  static std::string EndedPutMark() {
    pid_t gone = fork();
    if (gone == 0) {
      _exit(0);
    }
    struct stat space = {};
    if (gone < 0 || waitpid(gone, nullptr, 0) != gone || stat("/proc/self/ns/pid", &space) != 0) {
      ADD_FAILURE() << "no ended process to name: " << strerror(errno);
      return std::string();
    }
    return "nfcput1 " + std::to_string(gone) + " " + std::to_string(space.st_ino) + " new.plax";
  }

  /* After an ended put: the name holds a whole disk (over: the old one or the new one; else the
   * new one or none), the next put of the name is done, and it leaves only the disk's own names
   * (newNames): nothing of the ended put is left, and nothing of the folder's user or another
   * owner is moved, removed or changed. */
  void ExpectFinishedByTheNextPut(bool over, const std::vector<std::string> &newNames) {
    bool there = std::filesystem::exists(sub_ + "/" + putName_);
    std::vector<uint8_t> now =
        there ? NfcWholeDiskContent(sub_ + "/" + putName_) : std::vector<uint8_t>();
    bool whole = there && (now == sent_ || (over && now == old_));
    EXPECT_TRUE(whole || (!over && !there))
        << "what is at the name is " << (there ? "no whole disk" : "nothing");
    struct stat at = {};
    if (over && now == old_ && geteuid() == 0 && stat((sub_ + "/" + putName_).c_str(), &at) == 0) {
      // The old disk back at its name is still its owner's, to write as before.
      EXPECT_EQ(at.st_uid, kOwner);
      EXPECT_EQ(at.st_gid, kGroup);
      EXPECT_EQ(at.st_mode & 07777, kMode);
    }
    // The next put of the name is done, without overwriting where no disk is there.
    std::vector<std::string> before = PutCutNames(sub_);
    LogCollector log;
    EXPECT_EQ(PutAgain(over || there), PUTFILE_DONE) << log.All();
    EXPECT_TRUE(NfcWholeDiskContent(sub_ + "/" + putName_) == sent_);
    EXPECT_EQ(PutCutNames(sub_), newNames)
        << "something of the ended put is left; before the next put: "
        << ::testing::PrintToString(before) << "\n"
        << log.All();
    ExpectUsersFilesUntouched();
    ExpectOthersUntouched();
  }

  /* The folder's user's own files are at their names with their bytes. */
  void ExpectUsersFilesUntouched() {
    for (const char *name : kUsersNames) {
      std::ifstream in(sub_ + "/" + name, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str(), std::string("hers: ") + name) << name << " was removed or changed";
    }
  }

  /* Every file of another owner's is at its name with its bytes. */
  void ExpectOthersUntouched() {
    for (const auto &[path, bytes] : others_) {
      EXPECT_TRUE(std::filesystem::exists(path) && FileBytes(path) == bytes)
          << path << ", another owner's, was moved, removed or changed";
    }
  }
  std::vector<std::pair<std::string, std::string>> others_;
  static constexpr uid_t kOwner = 1000;
  static constexpr gid_t kGroup = 1001;
  static constexpr mode_t kMode = 0664;
  static constexpr const char *kUsersNames[] = {"new-nfcpart-0badf00d.plax", "new.plax~12345678",
                                                ".nfcgone-42", "new-s001.plax"};
  std::vector<uint8_t> old_;
  std::string putName_ = "new.plax"; /* the name put, in sub_ */
  std::function<void()> layMore_;    /* lays more of the folder in each fresh one */
  bool newPidSpace_ = false;         /* the server's process serves from a pid namespace apart */
  int handOverAt_ = 0;               /* the hand-over step a killed put is killed at (0: none) */
  int fileStepAt_ = 0; /* the step on its own files a killed put is killed at (0: none) */
};
