/*
 * Crash consistency of a monolithic sparse disk written the way a disk's daemon writes it for a
 * writer of its flat file: each 64 KiB write is synchronous, then the disk is synced as the
 * daemon syncs it on the writer's fsync, and only then is the write acknowledged. The writer is
 * killed at random moments while processes beside it load the processors and the file system;
 * after each kill the disk is opened as the daemon opens it (the repair of what a stop left, then
 * the open again). A block holds, sector by sector, its acknowledged bytes or those of the one
 * write in flight when the writer died (a torn, unacknowledged rewrite); anything else is an
 * acknowledged write lost.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crashWriterPipe.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kDiskBytes = 256ull << 20;
constexpr uint64_t kBlockSectors = 128; /* 64 KiB */
constexpr uint64_t kBlocks = kDiskBytes / (kBlockSectors * kSector);
constexpr uint64_t kHotBlocks = 16;
constexpr int kRounds = 30;
constexpr int kHangMilliseconds = 60000;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

struct Message {
  uint32_t kind; /* kIntent, then kAcknowledged once the sync answered */
  uint32_t block;
  uint32_t seed;
};
constexpr uint32_t kIntent = 1;
constexpr uint32_t kAcknowledged = 2;

void FillBlock(uint32_t seed, uint32_t block, char *bytes) {
  crashWriter::Fill(seed, block, bytes, kBlockSectors * kSector);
}

/* The daemon's open: a disk that asks for the repair of what a stop left gets it, then opens. */
DivuVovError OpenAsTheDaemon(const std::string &path, DiskHandle **handle) {
  DivuVovError error = DivuVov_Open(path.c_str(), 0, nullptr, handle);
  if (Code(error) != DIVUVOV_NEEDSREPAIR) {
    return error;
  }
  DivuVovCheckInfo *check = nullptr;
  DivuVovError checked = DivuVov_CheckWithFlags(path.c_str(), 0, nullptr, &check);
  if (DivuVov_IsFailure(checked) || check == nullptr) {
    return checked;
  }
  DivuVovError repaired = DivuVov_RepairWithFlags(path.c_str(), 0, nullptr, check);
  DivuVov_FreeCheckInfo(check);
  if (DivuVov_IsFailure(repaired)) {
    return repaired;
  }
  return DivuVov_Open(path.c_str(), 0, nullptr, handle);
}

/* The writer: writes, syncs, acknowledges, until it is killed. Never returns. */
[[noreturn]] void WriteUntilKilled(const std::string &path, int fd, uint32_t seed) {
  DiskHandle *handle = nullptr;
  if (!DivuVov_Init() || DivuVov_IsFailure(OpenAsTheDaemon(path, &handle))) {
    _exit(2);
  }
  std::mt19937 random(seed);
  std::vector<char> data(kBlockSectors * kSector);
  for (;;) {
    /* Half of the writes go to a few blocks: acknowledged blocks are often rewritten, and a kill
     * then often lands inside the rewrite of one. */
    uint32_t block =
        static_cast<uint32_t>(random() % 2 == 0 ? random() % kHotBlocks : random() % kBlocks);
    Message message = {kIntent, block, static_cast<uint32_t>(random())};
    FillBlock(message.seed, message.block, data.data());
    crashWriter::Send(fd, message);
    if (DivuVov_IsFailure(DivuVov_Write(handle, message.block * kBlockSectors, kBlockSectors,
                                        data.data(), nullptr, nullptr)) ||
        DivuVov_IsFailure(DivuVov_FlushAsync(handle, false))) {
      _exit(4);
    }
    message.kind = kAcknowledged;
    crashWriter::Send(fd, message);
  }
}

/* Processes that keep the processors and the file system busy while they live (each ends by
 * itself after a bound, should the test not end it). */
class Load {
 public:
  explicit Load(const std::string &directory) {
    for (int i = 0; i < 3; i++) {
      pid_t child = fork();
      if (child == 0) {
        alarm(600);
        if (i == 0) {
          std::string path = directory + "/load";
          std::vector<char> bytes(1 << 20, 'x');
          for (;;) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            for (int j = 0; fd >= 0 && j < 16; j++) {
              (void)!write(fd, bytes.data(), bytes.size());
            }
            if (fd >= 0) {
              fsync(fd);
              close(fd);
            }
          }
        }
        std::atomic<uint64_t> spin{0};
        for (;;) {
          spin.fetch_add(1, std::memory_order_relaxed);
        }
      }
      if (child > 0) {
        children_.push_back(child);
      }
    }
  }
  ~Load() {
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  Load(const Load &) = delete;
  Load &operator=(const Load &) = delete;

 private:
  std::vector<pid_t> children_;
};

TEST(SparseDaemonCrashTest, NoAcknowledgedWriteIsLostWhenTheWriterIsKilled) {
  ASSERT_TRUE(DivuVov_Init());
  TempDir dir;
  std::string path = dir / "disk.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(
      TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kDiskBytes / kSector)));
  DivuVov_Exit();
  Load load(dir.path());

  std::map<uint32_t, uint32_t> acknowledged; /* block -> seed */
  std::mt19937 random(2718);
  std::vector<char> expected(kBlockSectors * kSector);
  std::vector<char> inFlight(kBlockSectors * kSector);
  std::vector<char> back(kBlockSectors * kSector);
  int torn = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      WriteUntilKilled(path, fds[1], static_cast<uint32_t>(random()));
    }
    close(fds[1]);
    uint32_t before = 2 + static_cast<uint32_t>(random() % 40);
    std::vector<Message> messages;
    bool hung = false;
    while (messages.size() < before) {
      std::optional<Message> message =
          crashWriter::Receive<Message>(fds[0], kHangMilliseconds, &hung);
      if (!message) {
        break;
      }
      messages.push_back(*message);
    }
    /* Now, or a moment later: inside the write or inside the sync. */
    usleep(static_cast<useconds_t>(random() % 3000));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    for (std::optional<Message> message;
         !hung && (message = crashWriter::Receive<Message>(fds[0], kHangMilliseconds, &hung));) {
      messages.push_back(*message);
    }
    close(fds[0]);
    ASSERT_FALSE(hung) << "the writer stopped making progress";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer failed on its own: status " << status;

    std::optional<Message> pending;
    for (const Message &message : messages) {
      if (message.kind == kIntent) {
        pending = message;
      } else {
        acknowledged[message.block] = message.seed;
        pending.reset();
      }
    }

    ASSERT_TRUE(DivuVov_Init());
    DiskHandle *handle = nullptr;
    DivuVovError error = OpenAsTheDaemon(path, &handle);
    ASSERT_EQ(Code(error), DIVUVOV_SUCCESS) << DivuVov_Err2String(error);
    for (const auto &[block, seed] : acknowledged) {
      ASSERT_EQ(Code(DivuVov_Read(handle, block * kBlockSectors, kBlockSectors, back.data(),
                                  nullptr, nullptr)),
                DIVUVOV_SUCCESS);
      FillBlock(seed, block, expected.data());
      bool rewritten = pending && pending->block == block;
      if (rewritten) {
        FillBlock(pending->seed, block, inFlight.data());
      }
      bool newer = false;
      for (uint64_t at = 0; at < kBlockSectors * kSector; at += kSector) {
        if (memcmp(&back[at], &expected[at], kSector) == 0) {
          continue;
        }
        if (rewritten && memcmp(&back[at], &inFlight[at], kSector) == 0) {
          newer = true;
          continue;
        }
        ADD_FAILURE() << "block " << block << " sector " << at / kSector
                      << " holds neither its acknowledged bytes"
                      << (rewritten ? " nor those of the write in flight" : "")
                      << ": an acknowledged write is lost";
        break;
      }
      if (newer) {
        /* The rewrite in flight reached the disk, whole or in part: it is made whole, so that
         * the block's bytes are known again. */
        torn++;
        ASSERT_EQ(Code(DivuVov_Write(handle, block * kBlockSectors, kBlockSectors, inFlight.data(),
                                     nullptr, nullptr)),
                  DIVUVOV_SUCCESS);
        ASSERT_EQ(Code(DivuVov_FlushAsync(handle, false)), DIVUVOV_SUCCESS);
        acknowledged[block] = pending->seed;
      }
    }
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    DivuVov_Exit();
  }
  RecordProperty("rewritesInFlightThatReachedTheDisk", torn);
  RecordProperty("acknowledgedBlocks", static_cast<int>(acknowledged.size()));
  EXPECT_GE(acknowledged.size(), 40u) << "too few writes were acknowledged to tell anything";
}

}  // namespace
