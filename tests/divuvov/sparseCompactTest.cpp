/*
 * Defragment, shrink and grain invalidation of sparse disks: what the file's grain tables say
 * afterwards, that the data reads the same (through the handle that did the work and after a
 * new open), that a cancel leaves the old file byte for byte, and that a kill at any moment of a
 * defragment leaves a disk that checks clean and reads the same.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bitvector.h"
#include "diskHandleInt.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "sparse.h"
#include "sparseDiskTestSupport.h"
#include "sparseTestSupport.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kGrain = 8;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

/* The bytes a test writes into grain g (never all zero). */
std::string GrainBytes(uint64_t grain, uint32_t seed) {
  std::string bytes(kGrain * kSector, '\0');
  std::mt19937 random(seed * 7919 + static_cast<uint32_t>(grain));
  for (char &byte : bytes) {
    byte = static_cast<char>(random() | 1);
  }
  return bytes;
}

/* Every grain-table entry of a monolithic sparse file, in disk-sector order, read from the
 * file itself. */
std::vector<uint32_t> Entries(const std::string &path) {
  std::string file = FileBytes(path);
  SparseExtentHeader header;
  SparseHeader_Decode(reinterpret_cast<const uint8_t *>(file.data()), &header);
  uint64_t span = header.grainSize * header.numGTEsPerGT;
  uint64_t numTables = (header.capacity + span - 1) / span;
  std::vector<uint32_t> entries;
  for (uint64_t t = 0; t < numTables; t++) {
    uint32_t tableSector;
    memcpy(&tableSector, file.data() + header.gdOffset * kSector + t * 4, 4);
    for (uint32_t e = 0; e < header.numGTEsPerGT; e++) {
      uint32_t value = 0;
      if (tableSector != 0) {
        memcpy(&value, file.data() + tableSector * kSector + e * 4ULL, 4);
      }
      entries.push_back(value);
    }
  }
  entries.resize(header.capacity / header.grainSize);
  return entries;
}

uint64_t FileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void WriteFileBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good());
}

void ClearUncleanMark(const std::string &path) {
  std::string file = FileBytes(path);
  SparseExtentHeader header;
  SparseHeader_Decode(reinterpret_cast<const uint8_t *>(file.data()), &header);
  header.uncleanShutdown = 0;
  uint8_t bytes[SPARSE_HEADER_SIZE];
  SparseHeader_Encode(&header, bytes);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, sizeof bytes, 0), static_cast<ssize_t>(sizeof bytes));
  close(fd);
}

/* Grains written in a test, in order: grain and whether it gets data (else zeros). */
using Writes = std::vector<std::pair<uint64_t, bool>>;

/* Every grain below grains, from the last when reverse; data(g) says whether g gets data. */
template <typename Data>
Writes AllGrains(uint64_t grains, bool reverse, Data data) {
  Writes writes;
  for (uint64_t i = 0; i < grains; i++) {
    uint64_t g = reverse ? grains - 1 - i : i;
    writes.push_back({g, data(g)});
  }
  return writes;
}

/* The data cache would answer reads without the extent: these tests read the file. */
class SparseCompactTest : public DiskLibraryTest {
 protected:
  /* A base disk of grains grains; written lists the grains written, in that order, with data
   * (zero: the grain is written with zeros). Returns the disk's expected contents. */
  std::string MakeDisk(const std::string &path, uint64_t grains, const Writes &written,
                       const std::string &parent = "") {
    SparseTestDisk disk;
    disk.capacity = grains * kGrain;
    disk.grainSize = kGrain;
    disk.gtesPerGT = 64;
    disk.parentPath = parent;
    EXPECT_EQ(CreateSparseTestDisk(path, disk), "");
    std::string contents(disk.capacity * kSector, '\0');
    DiskHandle *handle = nullptr;
    EXPECT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_PARENT, nullptr, &handle)), DIVUVOV_SUCCESS);
    for (const auto &[grain, data] : written) {
      std::string bytes = data ? GrainBytes(grain, 1) : std::string(kGrain * kSector, '\0');
      if (!data && parent.empty()) {
        /* A base disk stores no zeros in an unallocated grain: allocate it first. */
        std::string first = GrainBytes(grain, 3);
        EXPECT_EQ(
            Code(DivuVov_Write(handle, grain * kGrain, kGrain, first.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
      }
      EXPECT_EQ(Code(DivuVov_Write(handle, grain * kGrain, kGrain, bytes.data(), nullptr, nullptr)),
                DIVUVOV_SUCCESS);
      contents.replace(grain * kGrain * kSector, bytes.size(), bytes);
    }
    EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    return contents;
  }

  /* Opens the disk (with its parents), runs work on the handle, expects the handle to read
   * contents afterwards, and closes it; work's result. */
  template <typename Work>
  DivuVovError OnOpenDisk(const std::string &path, const std::string &contents, Work work) {
    DiskHandle *handle = nullptr;
    DivuVovError error = DivuVov_Open(path.c_str(), OPEN_PARENT, nullptr, &handle);
    EXPECT_EQ(Code(error), DIVUVOV_SUCCESS);
    if (DivuVov_IsFailure(error)) {
      return error;
    }
    error = work(handle);
    EXPECT_TRUE(ReadAll(handle, contents.size() / kSector) == contents);
    EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    return error;
  }

  std::string ReadAll(DiskHandle *handle, uint64_t sectors) {
    std::string bytes(sectors * kSector, '\x55');
    EXPECT_EQ(Code(DivuVov_Read(handle, 0, sectors, bytes.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    return bytes;
  }

  void ExpectCleanAndSame(const std::string &path, const std::string &contents) {
    DivuVovCheckInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_Check(path.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
    EXPECT_FALSE(info->errorsFound);
    DivuVov_FreeCheckInfo(info);
    std::string now;
    ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, contents.size() / kSector, &now)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(now == contents);
    EXPECT_FALSE(Exists(path + ".dfgshkgrw-tmp"));
  }

  TempDir dir_;
};

TEST_F(SparseCompactTest, DefragmentOrdersGrainsAndKeepsData) {
  std::string path = dir_ / "disk.plax";
  const uint64_t grains = 200;
  Writes written;
  for (uint64_t g = grains; g-- > 0;) {
    if (g % 3 != 1) {
      written.push_back({g, true});
    }
  }
  std::string contents = MakeDisk(path, grains, written);
  std::vector<uint32_t> before = Entries(path);
  ASSERT_GT(before[0], before[grains - 1]) << "the grains lie in reverse order";

  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_Defragment(handle, nullptr, nullptr, nullptr)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(ReadAll(handle, grains * kGrain) == contents) << "the open handle reads on";
  /* And writes on, into the new file. */
  std::string bytes = GrainBytes(1, 9);
  ASSERT_EQ(Code(DivuVov_Write(handle, kGrain, kGrain, bytes.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  contents.replace(kGrain * kSector, bytes.size(), bytes);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

  std::vector<uint32_t> after = Entries(path);
  uint32_t previous = 0;
  for (uint64_t g = 0; g < grains; g++) {
    if (g == 1) {
      continue;
    }
    EXPECT_EQ(after[g] == 0, before[g] == 0) << "grain " << g;
    if (after[g] != 0) {
      EXPECT_GT(after[g], previous) << "grain " << g;
      previous = after[g];
    }
  }
  ExpectCleanAndSame(path, contents);
}

TEST_F(SparseCompactTest, ShrinkByCopyDropsZeroGrainsOfABaseDisk) {
  std::string path = dir_ / "disk.plax";
  const uint64_t grains = 64;
  Writes written = AllGrains(grains, false, [](uint64_t g) { return g % 4 != 0; });
  std::string contents = MakeDisk(path, grains, written);
  uint64_t sizeBefore = FileSize(path);
  ASSERT_EQ(Code(OnOpenDisk(path, contents,
                            [](DiskHandle *handle) {
                              return DivuVov_Shrink(handle, nullptr, nullptr, nullptr, nullptr, 0,
                                                    0);
                            })),
            DIVUVOV_SUCCESS);
  std::vector<uint32_t> after = Entries(path);
  for (uint64_t g = 0; g < grains; g++) {
    EXPECT_EQ(after[g] == 0, g % 4 == 0) << "grain " << g;
  }
  EXPECT_EQ(sizeBefore - FileSize(path), grains / 4 * kGrain * kSector);
  ExpectCleanAndSame(path, contents);
}

TEST_F(SparseCompactTest, ChildShrinkKeepsZeroedAndUnallocatedEntries) {
  std::string parent = dir_ / "parent.plax";
  std::string child = dir_ / "child.plax";
  const uint64_t grains = 32;
  std::string contents =
      MakeDisk(parent, grains, AllGrains(grains, false, [](uint64_t) { return true; }));
  /* Grains 0 to 7 zeroed in the child (hiding the parent), 8 to 15 new data, the rest left to
   * the parent. */
  Writes childWrites;
  for (uint64_t g = 0; g < 16; g++) {
    childWrites.push_back({g, g >= 8});
  }
  SparseTestDisk disk;
  disk.capacity = grains * kGrain;
  disk.grainSize = kGrain;
  disk.gtesPerGT = 64;
  disk.parentPath = parent;
  ASSERT_EQ(CreateSparseTestDisk(child, disk), "");
  for (const auto &[grain, data] : childWrites) {
    std::string bytes = data ? GrainBytes(grain, 2) : std::string(kGrain * kSector, '\0');
    ASSERT_EQ(Code(WriteSparseTestDisk(child, grain * kGrain, bytes)), DIVUVOV_SUCCESS);
    contents.replace(grain * kGrain * kSector, bytes.size(), bytes);
  }

  ASSERT_EQ(Code(OnOpenDisk(child, contents,
                            [](DiskHandle *handle) {
                              return DivuVov_Shrink(handle, nullptr, nullptr, nullptr, nullptr, 0,
                                                    0);
                            })),
            DIVUVOV_SUCCESS);
  std::vector<uint32_t> entries = Entries(child);
  for (uint64_t g = 0; g < grains; g++) {
    uint32_t expected = g < 8 ? 1u : g < 16 ? 2u : 0u;
    EXPECT_EQ(std::min(entries[g], 2u), expected) << "grain " << g;
  }
  ExpectCleanAndSame(child, contents);
}

TEST_F(SparseCompactTest, InPlaceShrinkTruncatesAndKeepsData) {
  std::string path = dir_ / "disk.plax";
  const uint64_t grains = 48;
  /* Zero grains in the middle, and the last one written is zero too. */
  Writes written =
      AllGrains(grains, false, [&](uint64_t g) { return g % 5 != 2 && g != grains - 1; });
  std::string contents = MakeDisk(path, grains, written);
  uint64_t sizeBefore = FileSize(path);
  uint64_t zeros = 0;
  for (const auto &w : written) {
    zeros += w.second ? 0 : 1;
  }
  ASSERT_EQ(Code(OnOpenDisk(path, contents,
                            [](DiskHandle *handle) {
                              return DivuVov_Shrink(handle, nullptr, nullptr, nullptr, nullptr, 1,
                                                    0);
                            })),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(sizeBefore - FileSize(path), zeros * kGrain * kSector);
  std::vector<uint32_t> entries = Entries(path);
  for (uint64_t g = 0; g < grains; g++) {
    EXPECT_EQ(entries[g] == 0, !written[g].second) << "grain " << g;
    EXPECT_LT(entries[g] * kSector, FileSize(path));
  }
  ExpectCleanAndSame(path, contents);
}

struct CancelAfter {
  int calls = 0;
  int allowed;
  DiskHandle *handle = nullptr; /* set: cancel through DivuVov_ShrinkCancel instead */
  DivuVovError cancelResult = 0;
};

bool CancelProgress(void *data, uint64_t, uint64_t) {
  auto *cancel = static_cast<CancelAfter *>(data);
  if (++cancel->calls <= cancel->allowed) {
    return true;
  }
  if (cancel->handle != nullptr) {
    if (cancel->calls == cancel->allowed + 1) {
      cancel->cancelResult = DivuVov_ShrinkCancel(cancel->handle, nullptr, nullptr);
    }
    return true;
  }
  return false;
}

TEST_F(SparseCompactTest, CancelKeepsTheOldFile) {
  std::string path = dir_ / "disk.plax";
  const uint64_t grains = 128;
  Writes written = AllGrains(grains, true, [](uint64_t g) { return g % 2 == 0; });
  std::string contents = MakeDisk(path, grains, written);
  const struct {
    const char *name;
    bool shrink;
    bool shrinkCancel;
  } cases[] = {{"defragment", false, false},
               {"shrink", true, false},
               {"shrink cancelled by DivuVov_ShrinkCancel", true, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bool shrink = c.shrink;
    std::string before = FileBytes(path);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    EXPECT_EQ(Code(DivuVov_ShrinkCancel(handle, nullptr, nullptr)), DIVUVOV_NOTSUPPORTED)
        << "nothing runs";
    CancelAfter cancel{0, 5};
    if (c.shrinkCancel) {
      cancel.handle = handle;
    }
    DivuVovError error =
        shrink ? DivuVov_Shrink(handle, CancelProgress, &cancel, nullptr, nullptr, 0, 0)
               : DivuVov_Defragment(handle, CancelProgress, &cancel, nullptr);
    EXPECT_EQ(Code(error), DIVUVOV_CANCELLED);
    if (c.shrinkCancel) {
      EXPECT_EQ(Code(cancel.cancelResult), DIVUVOV_SUCCESS);
    }
    EXPECT_TRUE(ReadAll(handle, grains * kGrain) == contents);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    std::string after = FileBytes(path);
    /* Only the clean-shutdown mark of the header may differ. */
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.substr(kSector) == before.substr(kSector));
    ExpectCleanAndSame(path, contents);
  }
}

TEST_F(SparseCompactTest, InvalidationDropsWholeChunksAndCompacts) {
  std::string path = dir_ / "disk.plax";
  const uint64_t grains = 64;
  Writes written = AllGrains(grains, false, [](uint64_t) { return true; });
  std::string contents = MakeDisk(path, grains, written);
  uint64_t sizeBefore = FileSize(path);
  /* Chunks of two grains; chunks 0, 5 and 31 go. A chunk of half a grain cannot drop a grain
   * whose other half is still needed. */
  const uint64_t chunkSectors = 2 * kGrain;
  BitVector *chunks = BitVector_Alloc(grains / 2);
  for (uint32_t c : {0u, 5u, 31u}) {
    BitVector_Set(chunks, c);
    contents.replace(c * chunkSectors * kSector, chunkSectors * kSector,
                     std::string(chunkSectors * kSector, '\0'));
  }
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  DiskChain *chain = handle->chain;
  ASSERT_EQ(Code(chain->interface->invalidate(chain, 0, 1, chunkSectors, nullptr, nullptr, chunks)),
            DIVUVOV_SUCCESS);
  EXPECT_TRUE(ReadAll(handle, grains * kGrain) == contents);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  EXPECT_EQ(sizeBefore - FileSize(path), 6 * kGrain * kSector);
  ExpectCleanAndSame(path, contents);

  BitVector *halves = BitVector_Alloc(grains * 2);
  BitVector_Set(halves, 20); /* the first half of grain 10 only */
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  chain = handle->chain;
  ASSERT_EQ(Code(chain->interface->invalidate(chain, 0, 1, kGrain / 2, nullptr, nullptr, halves)),
            DIVUVOV_SUCCESS);
  EXPECT_TRUE(ReadAll(handle, grains * kGrain) == contents);
  ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  BitVector_Free(chunks);
  BitVector_Free(halves);
}

TEST_F(SparseCompactTest, CopyThatCannotBeWrittenKeepsTheOldFile) {
  std::string path = dir_ / "disk.plax";
  const uint64_t grains = 128;
  Writes written = AllGrains(grains, true, [](uint64_t g) { return g % 3 != 0; });
  std::string contents = MakeDisk(path, grains, written);
  for (bool shrink : {false, true}) {
    SCOPED_TRACE(shrink ? "shrink" : "defragment");
    std::string before = FileBytes(path);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    DivuVovError error;
    {
      FileSizeLimit limit(before.size() / 2);
      error = shrink ? DivuVov_Shrink(handle, nullptr, nullptr, nullptr, nullptr, 0, 0)
                     : DivuVov_Defragment(handle, nullptr, nullptr, nullptr);
    }
    EXPECT_TRUE(DivuVov_IsFailure(error));
    EXPECT_FALSE(Exists(path + ".dfgshkgrw-tmp"));
    EXPECT_TRUE(ReadAll(handle, grains * kGrain) == contents);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(FileBytes(path).substr(kSector) == before.substr(kSector));
    ExpectCleanAndSame(path, contents);
  }
}

/* How a grain move is stopped after some of its writes: every later write fails, the close's
 * included (as a kill there would leave the file), or only the next one fails and the writes
 * after it, the operation's own clean-up and the close, go through. */
enum class Stop { kKilled, kOneWriteFails };

struct StopCase {
  const char *name;
  bool shrink;    /* in-place shrink, else grain invalidation */
  bool redundant; /* the file keeps redundant tables */
};

/* A compaction stopped after each of its writes in turn leaves a disk that reads its data
 * read-only and, after the repair an open makes of what a kill leaves, writable, and that then
 * checks clean; a failed write the compaction outlives leaves a disk that opens writable as it
 * is, clean. */
TEST_F(SparseCompactTest, GrainMoveStoppedAfterAnyWriteLeavesAWholeDisk) {
  const StopCase cases[] = {
      {"in-place shrink, redundant tables", true, true},
      {"in-place shrink, no redundant tables", true, false},
      {"grain invalidation, redundant tables", false, true},
      {"grain invalidation, no redundant tables", false, false},
  };
  const uint64_t grains = 16;
  /* Zero grains low in the file, data at its end: the last grains move into the holes. */
  Writes written = AllGrains(grains, false, [](uint64_t g) { return g % 3 != 0 || g == 15; });
  const uint64_t chunkSectors = kGrain;
  const uint32_t dropped[] = {1, 4, 5, 9};
  RecordingManager recording;
  divuVovMiscOptions.unbufferedAIOMgrName = "Recording";
  struct Restore {
    ~Restore() {
      divuVovMiscOptions.unbufferedAIOMgrName = defaultDivuVovMiscOptions.unbufferedAIOMgrName;
      divuVovMiscOptions.sparseOption14 = defaultDivuVovMiscOptions.sparseOption14;
    }
  } restore;
  bool active = false;
  Stop stop = Stop::kKilled;
  uint64_t allowed = 0;
  uint64_t seen = 0;
  std::string path = dir_ / "disk.plax";
  /* A kill: the file as it is before the write that fails, whatever the operation does next. */
  std::string killedFile;
  recording.failWhen = [&](const RecordedTransfer &transfer) {
    if (!transfer.isWrite || !active) {
      return false;
    }
    uint64_t index = seen++;
    if (stop == Stop::kKilled && index == allowed) {
      killedFile = FileBytes(path);
    }
    return stop == Stop::kKilled ? index >= allowed : index == allowed;
  };
  auto run = [&](DiskHandle *handle, bool shrink) {
    if (shrink) {
      return DivuVov_Shrink(handle, nullptr, nullptr, nullptr, nullptr, 1, 0);
    }
    BitVector *chunks = BitVector_Alloc(grains * kGrain / chunkSectors);
    for (uint32_t c : dropped) {
      BitVector_Set(chunks, c);
    }
    DiskChain *chain = handle->chain;
    DivuVovError error =
        chain->interface->invalidate(chain, 0, 1, chunkSectors, nullptr, nullptr, chunks);
    BitVector_Free(chunks);
    return error;
  };

  for (const StopCase &c : cases) {
    SCOPED_TRACE(c.name);
    divuVovMiscOptions.sparseOption14 = c.redundant ? 1 : 0;
    unlink(path.c_str());
    std::string contents = MakeDisk(path, grains, written);
    std::string pristine = FileBytes(path);
    {
      SparseExtentHeader header;
      SparseHeader_Decode(reinterpret_cast<const uint8_t *>(pristine.data()), &header);
      ASSERT_EQ((header.flags & SPARSE_FLAG_REDUNDANT) != 0, c.redundant);
    }
    /* The chunks no longer needed read as before or as zeros. */
    auto expectData = [&](DiskHandle *handle) {
      std::string now = ReadAll(handle, grains * kGrain);
      std::string expected = contents;
      if (!c.shrink) {
        for (uint32_t chunk : dropped) {
          size_t at = chunk * chunkSectors * kSector;
          size_t length = chunkSectors * kSector;
          if (now.compare(at, length, std::string(length, '\0')) == 0) {
            expected.replace(at, length, length, '\0');
          }
        }
      }
      return now == expected;
    };

    /* A first run counts the operation's writes. */
    uint64_t total = 0;
    {
      DiskHandle *handle = nullptr;
      ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
      size_t before = recording.transfers.size();
      ASSERT_EQ(Code(run(handle, c.shrink)), DIVUVOV_SUCCESS);
      for (size_t i = before; i < recording.transfers.size(); i++) {
        total += recording.transfers[i].isWrite ? 1 : 0;
      }
      ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
      std::string after = contents;
      for (uint32_t chunk : c.shrink
                                ? std::vector<uint32_t>{}
                                : std::vector<uint32_t>(std::begin(dropped), std::end(dropped))) {
        after.replace(chunk * chunkSectors * kSector, chunkSectors * kSector,
                      chunkSectors * kSector, '\0');
      }
      ExpectCleanAndSame(path, after);
      ASSERT_LT(FileSize(path), pristine.size());
    }
    ASSERT_GT(total, 10u);

    for (Stop how : {Stop::kKilled, Stop::kOneWriteFails}) {
      /* A kill after the last write comes after the cut too, before the close. */
      for (uint64_t n = 0; n < total + (how == Stop::kKilled ? 1 : 0); n++) {
        SCOPED_TRACE(std::string(how == Stop::kKilled ? "killed" : "one write failed") +
                     " after write " + std::to_string(n));
        WriteFileBytes(path, pristine);
        DiskHandle *handle = nullptr;
        ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
        stop = how;
        allowed = n;
        seen = 0;
        active = true;
        killedFile.clear();
        EXPECT_EQ(DivuVov_IsFailure(run(handle, c.shrink)), n < total);
        if (how == Stop::kOneWriteFails) {
          EXPECT_TRUE(expectData(handle)) << "the open handle reads on";
          active = false;
        }
        DivuVov_Close(handle);
        active = false;
        if (how == Stop::kKilled) {
          ASSERT_FALSE(killedFile.empty());
          WriteFileBytes(path, killedFile);
        }

        ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)), DIVUVOV_SUCCESS);
        EXPECT_TRUE(expectData(handle)) << "read-only";
        ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
        DivuVovCheckInfo *info = nullptr;
        ASSERT_EQ(Code(DivuVov_Check(path.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
        EXPECT_FALSE(info->unrepairable);
        bool errors = info->errorsFound;
        DivuVov_FreeCheckInfo(info);
        /* Only a kill leaves something for the open to repair: the unclean mark, at least. */
        EXPECT_EQ(errors, how == Stop::kKilled);
        ASSERT_EQ(Code(DivuVov_Open(path.c_str(), how == Stop::kKilled ? OPEN_FORCE_REPAIR : 0,
                                    nullptr, &handle)),
                  DIVUVOV_SUCCESS);
        EXPECT_TRUE(expectData(handle)) << "writable";
        ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
        ASSERT_EQ(Code(DivuVov_Check(path.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
        EXPECT_FALSE(info->errorsFound) << "after the open";
        DivuVov_FreeCheckInfo(info);
        EXPECT_LE(FileSize(path), pristine.size());
      }
    }
  }
}

/* An in-place shrink that cannot write all it would (a file-size limit below the file's end)
 * fails, and leaves a disk that opens writable as it is, with its data, and checks clean: what
 * it had begun is settled or given back, and nothing is left that no entry names. */
TEST_F(SparseCompactTest, FailedInPlaceShrinkLeavesACleanDisk) {
  std::string path = dir_ / "disk.plax";
  const uint64_t grains = 24;
  Writes written = AllGrains(grains, false, [](uint64_t g) { return g % 4 != 1; });
  std::string contents = MakeDisk(path, grains, written);
  std::string pristine = FileBytes(path);
  std::vector<uint32_t> entries = Entries(path);
  SparseExtentHeader header;
  SparseHeader_Decode(reinterpret_cast<const uint8_t *>(pristine.data()), &header);
  /* No grain can be written; the first hole can, the next one not. */
  const uint64_t limits[] = {header.overHead * kSector, (entries[5] + kGrain / 2) * kSector};
  for (uint64_t limit : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    WriteFileBytes(path, pristine);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    DivuVovError error;
    {
      FileSizeLimit limited(limit);
      error = DivuVov_Shrink(handle, nullptr, nullptr, nullptr, nullptr, 1, 0);
    }
    EXPECT_TRUE(DivuVov_IsFailure(error));
    EXPECT_TRUE(ReadAll(handle, grains * kGrain) == contents);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    ASSERT_EQ(
        Code(OnOpenDisk(path, contents,
                        [](DiskHandle *) { return DivuVov_MakeError(DIVUVOV_SUCCESS, 0, 0); })),
        DIVUVOV_SUCCESS);
    ExpectCleanAndSame(path, contents);
    EXPECT_LE(FileSize(path), pristine.size());
  }
}

/* A defragment killed at random moments (fixed seeds) leaves the old file or the new one: the
 * disk checks clean and reads the same every time. Sixty kills within two hundred rounds, in five
 * shards of twelve within forty, each with its own seed, so that a loaded machine runs them side
 * by side. */
class SparseCompactKill : public SparseCompactTest, public ::testing::WithParamInterface<int> {};

constexpr int kDefragmentKillsPerShard = 12;
constexpr int kDefragmentRoundsPerShard = 40;

TEST_P(SparseCompactKill, KillDuringDefragmentLeavesAWholeDisk) {
  const int shard = GetParam();
  std::string path = dir_ / "disk.plax";
  const uint64_t grains = 640;
  Writes written = AllGrains(grains, true, [](uint64_t g) { return g % 7 != 3; });
  std::string contents = MakeDisk(path, grains, written);

  /* The child tells when the defragment starts ('S') and when every grain is copied ('C'):
   * from there on the new file is synced, renamed over the old one and taken up. */
  auto defragmentInChild = [&](int *signals) {
    int fds[2];
    if (pipe(fds) != 0) {
      return pid_t{-1};
    }
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      static int out;
      out = fds[1];
      DiskHandle *handle = nullptr;
      if (DivuVov_IsFailure(DivuVov_Open(path.c_str(), 0, nullptr, &handle))) {
        _exit(2);
      }
      auto progress = [](void *, uint64_t done, uint64_t total) {
        if (done >= total && write(out, "C", 1) != 1) {
          _exit(6);
        }
        return true;
      };
      if (write(out, "S", 1) != 1 ||
          DivuVov_IsFailure(DivuVov_Defragment(handle, progress, nullptr, nullptr))) {
        _exit(3);
      }
      _exit(DivuVov_IsFailure(DivuVov_Close(handle)) ? 4 : 0);
    }
    close(fds[1]);
    *signals = fds[0];
    return child;
  };
  /* Waits for the child's signal; false when the pipe closed first. */
  auto await = [](int fd, char wanted) {
    char got = 0;
    while (read(fd, &got, 1) == 1) {
      if (got == wanted) {
        return true;
      }
    }
    return false;
  };
  auto now = [] { return std::chrono::steady_clock::now(); };
  auto microsSince = [&](std::chrono::steady_clock::time_point from) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now() - from).count());
  };

  /* One run to learn how long the copy and the replacement take. */
  int signals = -1;
  pid_t child = defragmentInChild(&signals);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(await(signals, 'S'));
  auto started = now();
  ASSERT_TRUE(await(signals, 'C'));
  uint64_t copyMicros = microsSince(started) + 1;
  auto copied = now();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  uint64_t replaceMicros = microsSince(copied) + 1;
  close(signals);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ExpectCleanAndSame(path, contents);

  /* Half the kills fall anywhere in the copy, half after it: while the new file is synced,
   * renamed over the old one and taken up. */
  std::mt19937 random(20261213 + static_cast<unsigned>(shard));
  int killed = 0;
  for (int round = shard * kDefragmentRoundsPerShard;
       killed < kDefragmentKillsPerShard && round < (shard + 1) * kDefragmentRoundsPerShard;
       round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    child = defragmentInChild(&signals);
    ASSERT_GT(child, 0);
    bool late = round % 2 == 1;
    bool waited = await(signals, late ? 'C' : 'S');
    uint64_t delay = random() % (late ? replaceMicros : copyMicros);
    if (waited) {
      struct timespec pause = {static_cast<time_t>(delay / 1000000),
                               static_cast<long>(delay % 1000000) * 1000};
      nanosleep(&pause, nullptr);
    }
    kill(child, SIGKILL);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(signals);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status;
    killed += WIFSIGNALED(status) ? 1 : 0;
    /* A writer killed with the disk open leaves its unclean mark, which an open repairs
     * after a check. Cleared here by hand, the check itself must find nothing: every table and
     * grain whole. A leftover temporary file is not the disk; the next defragment replaces
     * it. */
    ASSERT_TRUE(Exists(path)) << "the disk is gone";
    ClearUncleanMark(path);
    DivuVovCheckInfo *info = nullptr;
    ASSERT_EQ(Code(DivuVov_Check(path.c_str(), nullptr, &info)), DIVUVOV_SUCCESS);
    EXPECT_FALSE(info->errorsFound);
    DivuVov_FreeCheckInfo(info);
    std::string bytes;
    ASSERT_EQ(Code(ReadSparseTestDisk(path, 0, grains * kGrain, &bytes)), DIVUVOV_SUCCESS);
    ASSERT_TRUE(bytes == contents);
  }
  EXPECT_GE(killed, kDefragmentKillsPerShard);
}

INSTANTIATE_TEST_SUITE_P(Shards, SparseCompactKill, ::testing::Range(0, 5));

}  // namespace
