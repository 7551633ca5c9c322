/*
 * Crash consistency of sparse disks: a child process writes through the library and is killed
 * at random moments; after each kill the disk opens (through the repair when it asks for one),
 * checks clean, and every write the child had flushed reads back. The child queues each write
 * and takes it as done only when the disk's flush says so.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "crashWriterPipe.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "sparseDiskTestSupport.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kCapacity = 4096;
constexpr uint32_t kMaxWriteSectors = 48;
/* A child that says nothing for this long is hung: it is killed and the test fails. */
constexpr int kHangMilliseconds = 60000;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

/* What the child tells the parent: a write it is about to make, and a write that is flushed. */
struct Message {
  uint32_t kind; /* kIntent or kFlushed */
  uint32_t sequence;
  uint64_t sector;
  uint32_t count;
  uint32_t seed;
};
constexpr uint32_t kIntent = 1;
constexpr uint32_t kFlushed = 2;

/* The bytes a write of seed puts in sector. */
void FillSector(uint32_t seed, uint64_t sector, char *bytes) {
  crashWriter::Fill(seed, sector, bytes, kSector);
}

/* A queued write's end, reported by its completion. */
struct WriteResult {
  std::atomic<bool> done{false};
  std::atomic<DivuVovError> error{0};
};

void WriteDone(void *data, DivuVovError error) {
  auto *result = static_cast<WriteResult *>(data);
  result->error = error;
  result->done = true;
}

/* The child: writes and flushes until it is killed. Never returns. */
[[noreturn]] void WriteUntilKilled(const std::string &path, int fd, uint32_t seed) {
  DiskHandle *handle = nullptr;
  if (DivuVov_IsFailure(DivuVov_Open(path.c_str(), 0, nullptr, &handle))) {
    _exit(2);
  }
  std::mt19937 random(seed);
  std::vector<char> data(kMaxWriteSectors * kSector);
  for (uint32_t sequence = 0;; sequence++) {
    Message message = {kIntent, sequence, random() % kCapacity,
                       1 + static_cast<uint32_t>(random() % kMaxWriteSectors),
                       static_cast<uint32_t>(random())};
    message.count =
        static_cast<uint32_t>(std::min<uint64_t>(message.count, kCapacity - message.sector));
    for (uint32_t i = 0; i < message.count; i++) {
      FillSector(message.seed, message.sector + i, data.data() + i * kSector);
    }
    crashWriter::Send(fd, message);
    WriteResult result;
    DivuVovError queued =
        DivuVov_Write(handle, message.sector, message.count, data.data(), WriteDone, &result);
    if (Code(queued) != DIVUVOV_ASYNC) {
      _exit(3);
    }
    /* The flush drives the write to its end; only a flush that succeeded acknowledges it. */
    if (DivuVov_IsFailure(DivuVov_Flush(handle)) || !result.done ||
        DivuVov_IsFailure(result.error)) {
      _exit(4);
    }
    message.kind = kFlushed;
    crashWriter::Send(fd, message);
  }
}

struct CrashCase {
  const char *name;
  SparseTestLayout layout;
  int rounds;
  int minRepairs; /* kills that must have left something to repair */
};

/* A case's rounds in five shards of a fifth, each on a disk of its own with its own seed, so that
 * a loaded machine runs them side by side. */
constexpr int kCrashShards = 5;

class SparseCrashTest : public ::testing::TestWithParam<std::tuple<CrashCase, int>> {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  static const CrashCase &Case() { return std::get<0>(GetParam()); }
  static int Shard() { return std::get<1>(GetParam()); }
  void TearDown() override { DivuVov_Exit(); }
  TempDir dir_;
};

TEST_P(SparseCrashTest, FlushedWritesSurviveAKillAtAnyMoment) {
  std::string path = dir_ / "disk.plax";
  SparseTestDisk disk;
  disk.layout = Case().layout;
  disk.capacity = kCapacity;
  disk.grainSize = 8;
  disk.gtesPerGT = 64;
  ASSERT_EQ(CreateSparseTestDisk(path, disk), "");
  /* What the disk holds for sure: every flushed write, and what the last checks read back. */
  std::string image(kCapacity * kSector, '\0');
  std::mt19937 random(4242 + static_cast<unsigned>(Shard()));
  int repairs = 0;
  std::string sector(kSector, '\0');
  std::string back(kCapacity * kSector, '\0');

  for (int round = Shard() * Case().rounds; round < (Shard() + 1) * Case().rounds; round++) {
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
    /* Kill after a random number of messages: before the open ends, inside a write, inside a
     * flush, or between writes. */
    uint32_t before = static_cast<uint32_t>(random() % 24);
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
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    /* Whatever the child sent before it died. */
    for (std::optional<Message> message;
         !hung && (message = crashWriter::Receive<Message>(fds[0], kHangMilliseconds, &hung));) {
      messages.push_back(*message);
    }
    close(fds[0]);
    ASSERT_FALSE(hung) << "the writer stopped making progress";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer failed on its own: status " << status;

    std::optional<Message> unflushed;
    for (const Message &message : messages) {
      if (message.kind == kIntent) {
        unflushed = message;
        continue;
      }
      for (uint32_t i = 0; i < message.count; i++) {
        FillSector(message.seed, message.sector + i, &image[(message.sector + i) * kSector]);
      }
      unflushed.reset();
    }

    LogCapture log;
    DiskHandle *handle = nullptr;
    DivuVovError error =
        DivuVov_Open(path.c_str(), OPEN_CHECK | OPEN_FORCE_REPAIR, nullptr, &handle);
    ASSERT_EQ(Code(error), DIVUVOV_SUCCESS) << DivuVov_Err2String(error);
    repairs += log.Saw("Attempting to repair the disk") ? 1 : 0;
    ASSERT_EQ(Code(DivuVov_Read(handle, 0, kCapacity, back.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

    DivuVovCheckInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_Check(path.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
    EXPECT_FALSE(info->errorsFound) << "the disk does not check clean after its repair";
    DivuVov_FreeCheckInfo(info);

    /* A sector the unflushed write covers holds either its old or its new bytes; every other
     * sector holds what the flushed writes put there. */
    for (uint64_t at = 0; at < kCapacity; at++) {
      const char *now = back.data() + at * kSector;
      if (memcmp(now, image.data() + at * kSector, kSector) == 0) {
        continue;
      }
      bool pending =
          unflushed && at >= unflushed->sector && at < unflushed->sector + unflushed->count;
      if (pending) {
        FillSector(unflushed->seed, at, sector.data());
        if (memcmp(now, sector.data(), kSector) == 0) {
          continue;
        }
      }
      FAIL() << "sector " << at
             << (pending ? " holds neither its old nor its new bytes" : " lost a flushed write");
    }
    image = back;
  }
  /* The kills must have left damage to repair, not only clean states. */
  EXPECT_GE(repairs, Case().minRepairs);
}

/* The rounds and repairs are a shard's: a fifth of the case's. */
INSTANTIATE_TEST_SUITE_P(
    Layouts, SparseCrashTest,
    ::testing::Combine(
        ::testing::Values(CrashCase{"Monolithic", SparseTestLayout::kMonolithic, 40, 20},
                          /* A legacy file has no unclean mark: it needs a repair only when a
                           * kill tore its metadata, which the timing of the kills may never do. */
                          CrashCase{"Legacy", SparseTestLayout::kLegacy, 20, 0}),
        ::testing::Range(0, kCrashShards)),
    [](const auto &info) {
      return std::string(std::get<0>(info.param).name) + "Shard" +
             std::to_string(std::get<1>(info.param));
    });

}  // namespace
