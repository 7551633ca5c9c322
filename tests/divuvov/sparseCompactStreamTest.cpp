/*
 * Defragment, shrink and grain invalidation of compressed, stream-optimized sparse files as
 * other writers make them: the directory named only by a footer before the end-of-stream
 * marker, tables after the grains or before them, with or without the marker, records in
 * reverse order, and compressed grains without markers; and of legacy ("COWD") files, base disks
 * and children, with tables in front, made on demand or after the grains. The fixtures are built
 * here, byte by byte, from the file format. After every operation the disk reads the same as
 * before, through the handle that did the work and after a new open, the file keeps a valid end,
 * and the disk takes new data.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bitvector.h"
#include "diskHandleInt.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "logCollector.h"
#include "sparseDiskTestSupport.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr uint64_t kGrain = 8;       /* sectors per grain */
constexpr uint32_t kEntries = 32;    /* entries per grain table */
constexpr uint64_t kGrains = 96;     /* three tables; the last one never allocated */
constexpr uint64_t kDescriptor = 20; /* sectors of the embedded descriptor area */
constexpr uint64_t kGDAtEnd = ~0ull;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

void PutLE(std::string *bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; i++) {
    (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

uint64_t GetLE(const std::string &bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; i--) {
    value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  }
  return value;
}

bool FileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

uint64_t Round(uint64_t value, uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

/* What grain g holds in the fixtures: nothing (unallocated), zeros written as a record, or data
 * that compresses to records of different lengths. */
enum class Holds { kNothing, kZeros, kData };
Holds GrainHolds(uint64_t g) {
  if (g >= 2 * kEntries || g % 5 == 1) {
    return Holds::kNothing;
  }
  return g % 5 == 3 ? Holds::kZeros : Holds::kData;
}

std::string GrainData(uint64_t g, uint32_t seed) {
  std::string bytes(kGrain * kSector, '\0');
  if (GrainHolds(g) == Holds::kZeros) {
    return bytes;
  }
  std::mt19937 random(seed * 131 + static_cast<uint32_t>(g));
  /* A random run of a length that varies with the grain, then a repeated pattern. */
  size_t noisy = (g * 397) % bytes.size();
  for (size_t i = 0; i < bytes.size(); i++) {
    bytes[i] = static_cast<char>(i < noisy ? random() : (i % 7) + 1);
  }
  return bytes;
}

/* Shapes of stream-optimized files. */
struct Shape {
  const char *name;
  bool footer;        /* the leading header's gdOffset has all bits set; a footer names it */
  bool endMarker;     /* the file ends with the end-of-stream marker */
  bool tablesInFront; /* directory and tables before the grains, else after them */
  bool reverse;       /* records in the file from the last grain to the first */
  bool markers;       /* records carry their grain's sector (stream layout), else size only */
};

const Shape kShapes[] = {
    {"footer, tables after the grains, marker", true, true, false, false, true},
    {"footer, tables after the grains, reverse order", true, true, false, true, true},
    {"footer, tables in front, marker", true, true, true, false, true},
    {"no footer, tables after the grains, no marker", false, false, false, false, true},
    {"tables in front, reverse order, marker", false, true, true, true, true},
    {"compressed grains without markers", false, false, true, true, false},
};

/* A sparse header as the format lays it out. */
std::string Header(const Shape &shape, uint64_t gdOffset, uint64_t overHead) {
  std::string bytes(kSector, '\0');
  uint32_t flags = 0x1 | 0x10000 | (shape.markers ? 0x20000 : 0);
  PutLE(&bytes, 0, 0x504C4158, 4); /* "PLAX", the "P" in the most significant byte */
  PutLE(&bytes, 4, 3, 4);
  PutLE(&bytes, 8, flags, 4);
  PutLE(&bytes, 12, kGrains * kGrain, 8);
  PutLE(&bytes, 20, kGrain, 8);
  PutLE(&bytes, 28, 1, 8);
  PutLE(&bytes, 36, kDescriptor, 8);
  PutLE(&bytes, 44, kEntries, 4);
  PutLE(&bytes, 48, 0, 8);
  PutLE(&bytes, 56, gdOffset, 8);
  PutLE(&bytes, 64, overHead, 8);
  bytes[72] = 0;
  const char newlineTest[] = {0x0A, 0x20, 0x0D, 0x0A};
  bytes.replace(73, 4, newlineTest, 4);
  PutLE(&bytes, 77, 1, 2);
  return bytes;
}

/* The compressed-grain record of grain g: header, zlib stream, zeros to a whole sector. */
std::string Record(const Shape &shape, uint64_t g, const std::string &grain) {
  uLongf length = compressBound(grain.size());
  std::string stream(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(stream.data()), &length,
                      reinterpret_cast<const Bytef *>(grain.data()), grain.size(), 6),
            Z_OK);
  stream.resize(length);
  size_t headerBytes = shape.markers ? 12 : 4;
  std::string record(headerBytes, '\0');
  if (shape.markers) {
    PutLE(&record, 0, g * kGrain, 8);
    PutLE(&record, 8, stream.size(), 4);
  } else {
    PutLE(&record, 0, stream.size(), 4);
  }
  record += stream;
  record.resize(Round(record.size(), kSector), '\0');
  return record;
}

/* Writes a stream-optimized disk of the shape at path; returns the disk's contents. */
std::string BuildStreamDisk(const std::string &path, const Shape &shape) {
  const uint64_t numTables = (kGrains + kEntries - 1) / kEntries;
  const uint64_t gdSectors = 1;
  const uint64_t gtSectors = Round(kEntries * 4, kSector) / kSector;
  /* Without the stream layout every table is preallocated in front, as the format has it. */
  std::vector<bool> tableUsed(numTables, !shape.markers);
  for (uint64_t g = 0; g < kGrains; g++) {
    if (GrainHolds(g) != Holds::kNothing) {
      tableUsed[g / kEntries] = true;
    }
  }
  uint64_t usedTables = 0;
  for (bool used : tableUsed) {
    usedTables += used ? 1 : 0;
  }
  uint64_t metadataSectors = gdSectors + usedTables * gtSectors;
  uint64_t overHead = Round(1 + kDescriptor + (shape.tablesInFront ? metadataSectors : 0), kGrain);

  std::string file(overHead * kSector, '\0');
  std::string descriptor =
      sparse_test::DescriptorText("streamOptimized", 0xffffffff, "",
                                  {"RW " + std::to_string(kGrains * kGrain) + " SPARSE \"" +
                                   sparse_test::BaseName(path) + "\""});
  file.replace(kSector, descriptor.size(), descriptor);

  std::string contents(kGrains * kGrain * kSector, '\0');
  std::vector<uint32_t> entries(numTables * kEntries, 0);
  for (uint64_t i = 0; i < kGrains; i++) {
    uint64_t g = shape.reverse ? kGrains - 1 - i : i;
    if (GrainHolds(g) == Holds::kNothing) {
      continue;
    }
    std::string grain = GrainData(g, 1);
    contents.replace(g * kGrain * kSector, grain.size(), grain);
    entries[g] = static_cast<uint32_t>(file.size() / kSector);
    file += Record(shape, g, grain);
  }
  uint64_t gdOffset =
      shape.tablesInFront ? 1 + kDescriptor : file.size() / kSector + usedTables * gtSectors;
  uint64_t tableAt = shape.tablesInFront ? 1 + kDescriptor + gdSectors : file.size() / kSector;
  std::string directory(gdSectors * kSector, '\0');
  std::string tables;
  for (uint64_t t = 0; t < numTables; t++) {
    if (!tableUsed[t]) {
      continue;
    }
    PutLE(&directory, t * 4, tableAt, 4);
    std::string table(gtSectors * kSector, '\0');
    for (uint32_t e = 0; e < kEntries; e++) {
      PutLE(&table, e * 4, entries[t * kEntries + e], 4);
    }
    tables += table;
    tableAt += gtSectors;
  }
  if (shape.tablesInFront) {
    file.replace((1 + kDescriptor) * kSector, directory.size() + tables.size(), directory + tables);
  } else {
    file += tables + directory;
  }
  if (shape.footer) {
    file += Header(shape, gdOffset, overHead);
  }
  if (shape.endMarker) {
    file += std::string(kSector, '\0');
  }
  file.replace(0, kSector, Header(shape, shape.footer ? kGDAtEnd : gdOffset, overHead));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  return contents;
}

/* The file's grain-table entries (in disk-sector order), found through its leading header. */
std::vector<uint32_t> Entries(const std::string &file) {
  uint64_t gdOffset = GetLE(file, 56, 8);
  std::vector<uint32_t> entries;
  for (uint64_t t = 0; t < (kGrains + kEntries - 1) / kEntries; t++) {
    uint64_t table = GetLE(file, gdOffset * kSector + t * 4, 4);
    for (uint32_t e = 0; e < kEntries; e++) {
      entries.push_back(
          table == 0 ? 0 : static_cast<uint32_t>(GetLE(file, table * kSector + e * 4ULL, 4)));
    }
  }
  return entries;
}

class SparseCompactStreamTest : public DiskLibraryTest {
 protected:
  std::string ReadAll(DiskHandle *handle, uint64_t sectors = kGrains * kGrain) {
    std::string bytes(sectors * kSector, '\x55');
    EXPECT_EQ(Code(DivuVov_Read(handle, 0, sectors, bytes.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    return bytes;
  }

  /* The disk reads contents after a new open, read-only and writable. */
  void ExpectReopensWith(const std::string &path, const std::string &contents, uint32_t chain = 0) {
    for (uint32_t flags : {OPEN_RDONLY, 0u}) {
      DiskHandle *handle = nullptr;
      ASSERT_EQ(Code(DivuVov_Open(path.c_str(), flags | chain, nullptr, &handle)), DIVUVOV_SUCCESS);
      EXPECT_TRUE(ReadAll(handle, contents.size() / kSector) == contents) << "flags " << flags;
      EXPECT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    }
  }

  TempDir dir_;
};

/* A stream-optimized file ends with its marker (after a footer that names the directory the
 * leading header names, when it has a footer). */
void ExpectValidEnd(const std::string &file, bool markers, bool footer) {
  if (!markers) {
    return;
  }
  ASSERT_EQ(file.size() % kSector, 0u);
  ASSERT_GE(file.size(), 3 * kSector);
  EXPECT_EQ(file.substr(file.size() - kSector), std::string(kSector, '\0'));
  if (footer) {
    std::string copy = file.substr(file.size() - 2 * kSector, kSector);
    EXPECT_EQ(GetLE(copy, 0, 4), 0x504C4158u) << "the footer is gone";
    EXPECT_EQ(GetLE(copy, 56, 8), GetLE(file, 56, 8));
  }
}

struct Operation {
  const char *name;
  std::function<DivuVovError(DiskHandle *)> run;
  bool dropsZeros;  /* zero grains leave the file */
  bool invalidates; /* the chunks of kDropped read as zeros afterwards */
  bool orders;      /* grains lie in disk-sector order afterwards */
};

/* Chunks of two grains whose data is no longer needed: one in each allocated table, and one
 * that holds the last grain written in the reverse shapes. */
const uint32_t kDropped[] = {0, 7, 20};
constexpr uint64_t kChunk = 2 * kGrain;

DivuVovError Invalidate(DiskHandle *handle) {
  BitVector *chunks = BitVector_Alloc(kGrains * kGrain / kChunk);
  for (uint32_t c : kDropped) {
    BitVector_Set(chunks, c);
  }
  DiskChain *chain = handle->chain;
  DivuVovError error = chain->interface->invalidate(chain, 0, 1, kChunk, nullptr, nullptr, chunks);
  BitVector_Free(chunks);
  return error;
}

const Operation kOperations[] = {
    {"defragment", [](DiskHandle *h) { return DivuVov_Defragment(h, nullptr, nullptr, nullptr); },
     false, false, true},
    {"shrink by copy",
     [](DiskHandle *h) { return DivuVov_Shrink(h, nullptr, nullptr, nullptr, nullptr, 0, 0); },
     true, false, true},
    {"in-place shrink",
     [](DiskHandle *h) { return DivuVov_Shrink(h, nullptr, nullptr, nullptr, nullptr, 1, 0); },
     true, false, false},
    {"grain invalidation", Invalidate, false, true, false},
};

TEST_F(SparseCompactStreamTest, EveryOperationKeepsTheDataOfEveryShape) {
  for (const Shape &shape : kShapes) {
    for (const Operation &op : kOperations) {
      SCOPED_TRACE(std::string(shape.name) + ": " + op.name);
      std::string path = dir_ / "stream.plax";
      std::string contents = BuildStreamDisk(path, shape);
      ExpectReopensWith(path, contents);
      std::string before = FileBytes(path);
      std::vector<uint32_t> entriesBefore = Entries(before);

      DiskHandle *handle = nullptr;
      ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
      ASSERT_EQ(Code(op.run(handle)), DIVUVOV_SUCCESS);
      if (op.invalidates) {
        for (uint32_t c : kDropped) {
          contents.replace(c * kChunk * kSector, kChunk * kSector,
                           std::string(kChunk * kSector, '\0'));
        }
      }
      EXPECT_TRUE(ReadAll(handle) == contents) << "the open handle reads on";
      ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

      std::string after = FileBytes(path);
      ExpectValidEnd(after, shape.markers && shape.endMarker, shape.footer);
      EXPECT_FALSE(FileExists(path + ".dfgshkgrw-tmp"));
      ExpectReopensWith(path, contents);
      std::vector<uint32_t> entries = Entries(after);
      uint64_t zerosDropped = 0;
      uint32_t previous = 0;
      for (uint64_t g = 0; g < kGrains; g++) {
        bool zero = GrainHolds(g) == Holds::kZeros;
        bool invalidated = op.invalidates && std::find(std::begin(kDropped), std::end(kDropped),
                                                       g * kGrain / kChunk) != std::end(kDropped);
        bool kept = entriesBefore[g] != 0 && !(op.dropsZeros && zero) && !invalidated;
        EXPECT_EQ(entries[g] >= 2, kept) << "grain " << g;
        zerosDropped += op.dropsZeros && zero ? 1 : 0;
        if (op.orders && entries[g] >= 2) {
          EXPECT_GT(entries[g], previous) << "grain " << g;
          previous = entries[g];
        }
      }
      if (op.dropsZeros || op.invalidates) {
        EXPECT_LT(after.size(), before.size());
      }

      /* New data goes on after the rewritten file's last record. */
      std::string grain = GrainData(2, 5);
      ASSERT_EQ(Code(WriteSparseTestDisk(path, 1 * kGrain, grain)), DIVUVOV_SUCCESS);
      contents.replace(1 * kGrain * kSector, grain.size(), grain);
      ExpectValidEnd(FileBytes(path), shape.markers, false);
      ExpectReopensWith(path, contents);
    }
  }
}

/* A copy or a compaction whose writes fail part-way leaves a disk that opens with its data. */
TEST_F(SparseCompactStreamTest, FailedWritesLeaveTheDataWhole) {
  for (const Shape &shape : {kShapes[0], kShapes[4]}) {
    for (const Operation &op : kOperations) {
      SCOPED_TRACE(std::string(shape.name) + ": " + op.name);
      std::string path = dir_ / "stream.plax";
      std::string contents = BuildStreamDisk(path, shape);
      uint64_t size = FileBytes(path).size();
      DiskHandle *handle = nullptr;
      ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
      DivuVovError error;
      {
        /* Below the file's end: a copy cannot be written whole, and a compaction cannot write
         * what lies beyond the limit. */
        FileSizeLimit limit(size * 2 / 5);
        error = op.run(handle);
      }
      bool copies = op.orders;
      if (copies) {
        EXPECT_TRUE(DivuVov_IsFailure(error));
        EXPECT_FALSE(FileExists(path + ".dfgshkgrw-tmp"));
      }
      /* A chunk no longer needed may read as before or as zeros; everything else as before. */
      std::string now = ReadAll(handle);
      if (op.invalidates) {
        for (uint32_t c : kDropped) {
          size_t at = c * kChunk * kSector;
          std::string zeros(kChunk * kSector, '\0');
          EXPECT_TRUE(now.compare(at, zeros.size(), zeros) == 0 ||
                      now.compare(at, zeros.size(), contents, at, zeros.size()) == 0);
          contents.replace(at, zeros.size(), now.substr(at, zeros.size()));
        }
      }
      EXPECT_TRUE(now == contents);
      ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
      ExpectReopensWith(path, contents);
    }
  }
}

/* Every rewrite keeps the file's own ending, with a marker only where it had one, so it needs
 * no room beyond the file's size: under a file-size limit of exactly that size, each one
 * succeeds, and leaves a file no larger that reads the same. */
TEST_F(SparseCompactStreamTest, EveryRewriteFitsInTheFileSizeAndKeepsItsEnding) {
  std::string other = dir_ / "elsewhere";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  const struct {
    const char *name;
    uintptr_t mode;
    bool defragment;
  } operations[] = {
      {"defragment", 0, true},
      {"shrink by copy", 0, false},
      {"in-place shrink", 1, false},
      {"shrink by copy through another directory", 2, false},
  };
  for (const Shape &shape : {kShapes[3], kShapes[0], kShapes[4], kShapes[5]}) {
    for (const auto &op : operations) {
      SCOPED_TRACE(std::string(shape.name) + ": " + op.name);
      std::string path = dir_ / "stream.plax";
      std::string contents = BuildStreamDisk(path, shape);
      std::string before = FileBytes(path);
      bool marker = before.substr(before.size() - kSector) == std::string(kSector, '\0');
      ASSERT_EQ(marker, shape.endMarker);
      DiskHandle *handle = nullptr;
      ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
      DivuVovError error;
      {
        FileSizeLimit limit(before.size());
        error = op.defragment
                    ? DivuVov_Defragment(handle, nullptr, nullptr, nullptr)
                    : DivuVov_Shrink(handle, nullptr, nullptr, nullptr, nullptr, op.mode,
                                     op.mode == 2 ? reinterpret_cast<uintptr_t>(other.c_str()) : 0);
      }
      EXPECT_EQ(Code(error), DIVUVOV_SUCCESS) << DivuVov_Err2String(error);
      EXPECT_TRUE(ReadAll(handle) == contents);
      ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
      std::string after = FileBytes(path);
      EXPECT_LE(after.size(), before.size());
      EXPECT_EQ(after.substr(after.size() - kSector) == std::string(kSector, '\0'), marker);
      ExpectValidEnd(after, shape.markers && marker, shape.footer);
      EXPECT_FALSE(FileExists(path + ".dfgshkgrw-tmp"));
      ExpectReopensWith(path, contents);
    }
  }
}

bool StopAfterThree(void *data, uint64_t, uint64_t) {
  return ++*static_cast<int *>(data) <= 3;
}

/* A stopped copy leaves the old file as it was (the clean mark of the header aside). */
TEST_F(SparseCompactStreamTest, CancelledCopyKeepsTheOldFile) {
  std::string path = dir_ / "stream.plax";
  std::string contents = BuildStreamDisk(path, kShapes[1]);
  for (bool shrink : {false, true}) {
    SCOPED_TRACE(shrink ? "shrink" : "defragment");
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    std::string before = FileBytes(path);
    int calls = 0;
    DivuVovError error =
        shrink ? DivuVov_Shrink(handle, StopAfterThree, &calls, nullptr, nullptr, 0, 0)
               : DivuVov_Defragment(handle, StopAfterThree, &calls, nullptr);
    EXPECT_EQ(Code(error), DIVUVOV_CANCELLED);
    EXPECT_TRUE(ReadAll(handle) == contents);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
    std::string after = FileBytes(path);
    EXPECT_TRUE(after.substr(kSector) == before.substr(kSector));
    EXPECT_FALSE(FileExists(path + ".dfgshkgrw-tmp"));
    ExpectReopensWith(path, contents);
  }
}

TEST_F(SparseCompactStreamTest, RecordOfAnotherGrainIsRefusedAndNothingChanges) {
  std::string path = dir_ / "stream.plax";
  std::string contents = BuildStreamDisk(path, kShapes[4]);
  /* Grain 2's record names grain 4's sector. */
  std::string file = FileBytes(path);
  uint64_t record = Entries(file)[2];
  PutLE(&file, record * kSector, 4 * kGrain, 8);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  for (const Operation &op : kOperations) {
    SCOPED_TRACE(op.name);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
    std::string before = FileBytes(path);
    LogCollector log;
    EXPECT_TRUE(DivuVov_IsFailure(op.run(handle)));
    EXPECT_TRUE(log.Has("does not hold grain 2")) << log.All();
    EXPECT_TRUE(FileBytes(path) == before);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  }
}

/*
 * Legacy files: a 2048-byte header, the directory at rootOffset, 512-entry tables and grains
 * with nothing between them, the end of the last one the next free sector.
 */

constexpr uint32_t kLegacyEntries = 512;
constexpr uint64_t kLegacyTables = 3; /* the last one never allocated */
constexpr uint64_t kLegacySectors = kLegacyTables * kLegacyEntries * kGrain;
constexpr uint64_t kLegacyTableSectors = kLegacyEntries * 4 / kSector;
/* The base disk's generation, which its child names. A chain open takes a legacy base disk's
 * content ID for 0 whatever its generation, so the fixtures' base is of generation 0. */
constexpr uint32_t kLegacyGeneration = 0;

/* Grain g of a legacy child holds what grain g % 512 of the stream fixtures holds, in the first
 * two tables; its parent holds data under all of those grains. */
Holds ChildHolds(uint64_t g) {
  return g < 2 * kLegacyEntries ? GrainHolds(g % kLegacyEntries) : Holds::kNothing;
}
Holds ParentHolds(uint64_t g) {
  return g < 2 * kLegacyEntries && g % kLegacyEntries < 64 ? Holds::kData : Holds::kNothing;
}

std::string LegacyGrain(Holds holds, uint64_t g, uint32_t seed) {
  std::string bytes(kGrain * kSector, '\0');
  if (holds == Holds::kData) {
    std::mt19937 random(seed * 7919 + static_cast<uint32_t>(g));
    for (char &c : bytes) {
      c = static_cast<char>(random() | 1);
    }
  }
  return bytes;
}

struct LegacyShape {
  const char *name;
  bool child; /* no ROOT flag: the parent's file name and generation instead of a geometry */
  enum { kInFront, kOnDemand } tables;
  bool reverse; /* grains in the file from the last to the first */
  /* A table that no grain uses yet after the last grain, then these sectors after the next free
   * sector: what a writer that grows its file ahead of the data leaves. */
  uint64_t freeTail;
};

const LegacyShape kLegacyShapes[] = {
    {"base, tables in front", false, LegacyShape::kInFront, false, 0},
    {"base, tables made on demand, reverse order", false, LegacyShape::kOnDemand, true, 0},
    {"base, a table at the end for a grain never written, space after the next free sector", false,
     LegacyShape::kInFront, false, 3 * kGrain},
    {"child, tables made on demand", true, LegacyShape::kOnDemand, false, 0},
    {"child, tables in front, reverse order", true, LegacyShape::kInFront, true, 0},
};

/* Byte offsets of the legacy header's allocation fields. */
constexpr size_t kRootOffsetAt = 20;
constexpr size_t kFreeSectorAt = 28;

std::string LegacyHeader(bool child, const std::string &parent, uint64_t freeSector) {
  std::string bytes(2048, '\0');
  PutLE(&bytes, 0, 0x44574F43, 4); /* "COWD" */
  PutLE(&bytes, 4, 3, 4);
  PutLE(&bytes, 8, child ? 0x1A : 0x1B, 4);
  PutLE(&bytes, 12, kLegacySectors, 4);
  PutLE(&bytes, 16, kGrain, 4);
  PutLE(&bytes, kRootOffsetAt, 4, 4);
  PutLE(&bytes, 24, kLegacyTables, 4);
  PutLE(&bytes, kFreeSectorAt, freeSector, 4);
  if (child) {
    bytes.replace(32, parent.size(), parent);
    PutLE(&bytes, 1056, kLegacyGeneration, 4);
  } else {
    PutLE(&bytes, 32, kLegacySectors, 4);
    PutLE(&bytes, 36, 1, 4);
    PutLE(&bytes, 40, 1, 4);
  }
  uint32_t generation = child ? 3 : kLegacyGeneration;
  PutLE(&bytes, 1060, generation, 4);
  bytes.replace(1064, 4, "disk");
  bytes.replace(1124, 11, "legacy disk");
  PutLE(&bytes, 1636, generation, 4);
  bytes.replace(1640, 3, "ide");
  PutLE(&bytes, 1648, 0, 4);
  PutLE(&bytes, 1652, 1, 4);
  PutLE(&bytes, 1656, 12, 4);
  PutLE(&bytes, 1660, 16, 4);
  PutLE(&bytes, 1664, 64, 4);
  PutLE(&bytes, 1668, kLegacySectors, 4);
  PutLE(&bytes, 1676, 0x3FF800, 4);
  PutLE(&bytes, 1680, 3, 4);
  PutLE(&bytes, 1684, 0x1234, 4);
  return bytes;
}

/* Writes a legacy file of the shape at path holding holds(g) with data of the seed; adds its
 * grains to contents. */
void BuildLegacyDisk(const std::string &path, const LegacyShape &shape, const std::string &parent,
                     Holds (*holds)(uint64_t), uint32_t seed, std::string *contents) {
  const uint64_t numGrains = kLegacyTables * kLegacyEntries;
  std::vector<uint32_t> entries(numGrains, 0);
  std::vector<uint64_t> tableAt(kLegacyTables, 0);
  std::string file(5 * kSector, '\0'); /* header and a one-sector directory */
  auto placeTable = [&](uint64_t t) {
    tableAt[t] = file.size() / kSector;
    file += std::string(kLegacyTableSectors * kSector, '\0');
  };
  if (shape.tables == LegacyShape::kInFront) {
    placeTable(0);
    placeTable(1);
  }
  for (uint64_t i = 0; i < numGrains; i++) {
    uint64_t g = shape.reverse ? numGrains - 1 - i : i;
    if (holds(g) == Holds::kNothing) {
      continue;
    }
    if (shape.tables == LegacyShape::kOnDemand && tableAt[g / kLegacyEntries] == 0) {
      placeTable(g / kLegacyEntries);
    }
    std::string grain = LegacyGrain(holds(g), g, seed);
    contents->replace(g * kGrain * kSector, grain.size(), grain);
    entries[g] = static_cast<uint32_t>(file.size() / kSector);
    file += grain;
  }
  if (shape.freeTail != 0) {
    placeTable(2);
  }
  for (uint64_t t = 0; t < kLegacyTables; t++) {
    PutLE(&file, 4 * kSector + t * 4, tableAt[t], 4);
    for (uint32_t e = 0; e < kLegacyEntries && tableAt[t] != 0; e++) {
      PutLE(&file, tableAt[t] * kSector + e * 4, entries[t * kLegacyEntries + e], 4);
    }
  }
  file.replace(0, 2048, LegacyHeader(shape.child, parent, file.size() / kSector));
  file += std::string(shape.freeTail * kSector, '\0');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
}

/* The legacy file's grain-table entries, in disk-sector order, and the sectors of its tables. */
std::vector<uint32_t> LegacyEntries(const std::string &file, std::vector<uint32_t> *tables) {
  uint64_t root = GetLE(file, kRootOffsetAt, 4);
  std::vector<uint32_t> entries;
  for (uint64_t t = 0; t < kLegacyTables; t++) {
    uint64_t table = GetLE(file, root * kSector + t * 4, 4);
    if (table != 0) {
      tables->push_back(static_cast<uint32_t>(table));
    }
    for (uint32_t e = 0; e < kLegacyEntries; e++) {
      entries.push_back(
          table == 0 ? 0 : static_cast<uint32_t>(GetLE(file, table * kSector + e * 4ULL, 4)));
    }
  }
  return entries;
}

class SparseCompactLegacyTest : public SparseCompactStreamTest {
 protected:
  /* Builds the shape's disk (over a legacy base for a child); returns what it reads. */
  std::string Build(const LegacyShape &shape) {
    std::string contents(kLegacySectors * kSector, '\0');
    std::string parent;
    if (shape.child) {
      parent = dir_ / "base.dsk";
      BuildLegacyDisk(parent, kLegacyShapes[0], "", ParentHolds, 9, &contents);
      parentContents_ = contents;
    } else {
      parentContents_.assign(contents.size(), '\0');
    }
    BuildLegacyDisk(file_, shape, parent, ChildHolds, 1, &contents);
    /* A child is opened through a descriptor naming its parent: a legacy child opened on its
     * own is not shrunk. */
    path_ = file_;
    if (shape.child) {
      path_ = dir_ / "child.desc";
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << sparse_test::DescriptorText(
          "twoGbMaxExtentSparse", kLegacyGeneration, "base.dsk",
          {"RW " + std::to_string(kLegacySectors) + " SPARSE \"disk.dsk\""});
    }
    return contents;
  }

  std::string file_ = dir_ / "disk.dsk"; /* the legacy file */
  std::string path_;                     /* the disk */
  std::string parentContents_;
};

TEST_F(SparseCompactLegacyTest, EveryOperationKeepsTheDataOfEveryShape) {
  for (const LegacyShape &shape : kLegacyShapes) {
    for (const Operation &op : kOperations) {
      SCOPED_TRACE(std::string(shape.name) + ": " + op.name);
      std::string contents = Build(shape);
      ExpectReopensWith(path_, contents, OPEN_PARENT);
      bool inPlace = !op.orders && !op.invalidates;

      DiskHandle *handle = nullptr;
      ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_PARENT, nullptr, &handle)), DIVUVOV_SUCCESS);
      std::string before = FileBytes(file_);
      std::vector<uint32_t> tablesBefore;
      std::vector<uint32_t> entriesBefore = LegacyEntries(before, &tablesBefore);
      LogCollector log;
      DivuVovError error = op.run(handle);
      if (inPlace) {
        /* Compacting in place leaves gaps between grains, which a legacy file may not hold. */
        EXPECT_EQ(Code(error), DIVUVOV_NOTSUPPORTED);
        EXPECT_TRUE(log.Has("DIVUVOV-SPARSE:Shrink: \"" + file_ +
                            "\": in-place shrink not supported for legacy disks.\n"))
            << log.All();
        EXPECT_TRUE(FileBytes(file_) == before);
        EXPECT_TRUE(ReadAll(handle, kLegacySectors) == contents);
        ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
        continue;
      }
      ASSERT_EQ(Code(error), DIVUVOV_SUCCESS) << log.All();
      if (op.invalidates) {
        /* What is no longer needed reads as the parent's data, or zeros on a base disk. */
        for (uint32_t c : kDropped) {
          size_t at = c * kChunk * kSector;
          contents.replace(at, kChunk * kSector, parentContents_, at, kChunk * kSector);
        }
      }
      EXPECT_TRUE(ReadAll(handle, kLegacySectors) == contents) << "the open handle reads on";
      ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);

      std::string after = FileBytes(file_);
      EXPECT_FALSE(FileExists(file_ + ".dfgshkgrw-tmp"));
      ExpectReopensWith(path_, contents, OPEN_PARENT);
      EXPECT_LE(after.size(), before.size());
      /* The old header's fields, a directory after the header and the end of the last grain as
       * the next free sector. */
      ASSERT_GE(after.size(), 2048u);
      for (size_t at = 0; at < 2048; at += 4) {
        if (at != kRootOffsetAt && at != kFreeSectorAt) {
          EXPECT_EQ(GetLE(after, at, 4), GetLE(before, at, 4)) << "header byte " << at;
        }
      }
      EXPECT_EQ(GetLE(after, kRootOffsetAt, 4), 4u);
      EXPECT_EQ(GetLE(after, kFreeSectorAt, 4), after.size() / kSector);
      std::vector<uint32_t> tables;
      std::vector<uint32_t> entries = LegacyEntries(after, &tables);
      EXPECT_EQ(tables.size(), tablesBefore.size());
      uint32_t previous = 0;
      bool anyDropped = false;
      for (uint64_t g = 0; g < entries.size(); g++) {
        bool zero = ChildHolds(g) == Holds::kZeros;
        bool invalidated = op.invalidates && std::find(std::begin(kDropped), std::end(kDropped),
                                                       g * kGrain / kChunk) != std::end(kDropped);
        /* A child keeps its zero grains: without them the parent's data would show. */
        bool kept =
            entriesBefore[g] != 0 && !(op.dropsZeros && zero && !shape.child) && !invalidated;
        anyDropped = anyDropped || (entriesBefore[g] != 0 && !kept);
        EXPECT_EQ(entries[g] >= 2, kept) << "grain " << g;
        if (entries[g] >= 2 && op.orders) {
          /* A copy: every table in front, the grains in disk-sector order. */
          EXPECT_GT(entries[g], previous) << "grain " << g;
          EXPECT_GE(entries[g], tables.back() + kLegacyTableSectors) << "grain " << g;
          previous = entries[g];
        }
      }
      /* In place, a grain moves only to a hole after its own table: the file is smaller when
       * the tables lie in front. */
      if (anyDropped && (op.orders || shape.tables == LegacyShape::kInFront)) {
        EXPECT_LT(after.size(), before.size());
      }

      /* New data goes on after the rewritten file's last grain. */
      std::string grain = LegacyGrain(Holds::kData, 1, 5);
      ASSERT_EQ(Code(WriteSparseTestDisk(path_, 1 * kGrain, grain)), DIVUVOV_SUCCESS);
      contents.replace(1 * kGrain * kSector, grain.size(), grain);
      ExpectReopensWith(path_, contents, OPEN_PARENT);
    }
  }
}

/* A copy whose writes fail part-way, or that is stopped, leaves the old file; an invalidation
 * whose writes fail part-way leaves a disk that opens with its data. */
TEST_F(SparseCompactLegacyTest, FailedOrStoppedWorkKeepsTheData) {
  for (const LegacyShape &shape : {kLegacyShapes[1], kLegacyShapes[4]}) {
    for (const Operation &op : kOperations) {
      for (bool stop : {false, true}) {
        if ((!op.orders && !op.invalidates) || (stop && op.invalidates)) {
          continue;
        }
        SCOPED_TRACE(std::string(shape.name) + ": " + op.name + (stop ? ", stopped" : ""));
        std::string contents = Build(shape);
        DiskHandle *handle = nullptr;
        ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_PARENT, nullptr, &handle)),
                  DIVUVOV_SUCCESS);
        std::string before = FileBytes(file_);
        DivuVovError error;
        if (stop) {
          int calls = 0;
          error = op.dropsZeros
                      ? DivuVov_Shrink(handle, StopAfterThree, &calls, nullptr, nullptr, 0, 0)
                      : DivuVov_Defragment(handle, StopAfterThree, &calls, nullptr);
          EXPECT_EQ(Code(error), DIVUVOV_CANCELLED);
        } else {
          /* Below the file's end, a copy cannot be written whole. The compaction's tables
           * lie below the limit and its holes from the lowest on above it: entries are
           * cleared, and the first grain to move fails. */
          uint64_t limitBytes = before.size() * 2 / 5;
          if (op.invalidates) {
            std::vector<uint32_t> tables;
            std::vector<uint32_t> entries = LegacyEntries(before, &tables);
            uint64_t lowestHole = before.size() / kSector;
            for (uint64_t g = 0; g < entries.size(); g++) {
              bool dropped = std::find(std::begin(kDropped), std::end(kDropped),
                                       g * kGrain / kChunk) != std::end(kDropped);
              if (dropped && entries[g] >= 2) {
                lowestHole = std::min<uint64_t>(lowestHole, entries[g]);
              }
            }
            ASSERT_GT(lowestHole, *std::max_element(tables.begin(), tables.end()));
            limitBytes = lowestHole * kSector;
          }
          FileSizeLimit limit(limitBytes);
          error = op.run(handle);
          EXPECT_TRUE(DivuVov_IsFailure(error));
        }
        if (op.orders) {
          EXPECT_TRUE(FileBytes(file_) == before);
          EXPECT_FALSE(FileExists(file_ + ".dfgshkgrw-tmp"));
        }
        /* A chunk no longer needed may read as before or as the parent's; all else as before. */
        std::string now = ReadAll(handle, kLegacySectors);
        if (op.invalidates) {
          for (uint32_t c : kDropped) {
            size_t at = c * kChunk * kSector;
            size_t length = kChunk * kSector;
            EXPECT_TRUE(now.compare(at, length, parentContents_, at, length) == 0 ||
                        now.compare(at, length, contents, at, length) == 0);
            contents.replace(at, length, now, at, length);
          }
        }
        EXPECT_TRUE(now == contents);
        ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
        ExpectReopensWith(path_, contents, OPEN_PARENT);
      }
    }
  }
}

/* Legacy disks of two files made by this library, with every table in front or each made by the
 * first write into it: every operation keeps what the disk reads, file by file. */
TEST_F(SparseCompactLegacyTest, SplitDisksOfThisLibraryKeepTheirData) {
  for (bool directoryOnly : {false, true}) {
    for (const Operation &op : kOperations) {
      SCOPED_TRACE(std::string(directoryOnly ? "tables on demand: " : "tables in front: ") +
                   op.name);
      std::string disk = dir_ / "split.dsk";
      std::string second = SparseTestLegacyMemberName(disk, 1);
      unlink(disk.c_str());
      unlink(second.c_str());
      SparseTestDisk layout;
      layout.layout = SparseTestLayout::kLegacy;
      layout.capacity = 4096;
      layout.grainSize = 16;
      layout.extentSectors = 2048;
      layout.directoryOnly = directoryOnly;
      std::string contents;
      ASSERT_EQ(CreateFilledSparseTestDisk(disk, layout, 4, &contents), "");
      /* A grain of zeros in each file. */
      std::string zeros(16 * kSector, '\0');
      for (uint64_t sector : {48u, 2048u + 160u}) {
        ASSERT_EQ(Code(WriteSparseTestDisk(disk, sector, zeros)), DIVUVOV_SUCCESS);
        contents.replace(sector * kSector, zeros.size(), zeros);
      }
      uint64_t sizes[] = {FileBytes(disk).size(), FileBytes(second).size()};

      DiskHandle *handle = nullptr;
      ASSERT_EQ(Code(DivuVov_Open(disk.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
      DivuVovError error = op.run(handle);
      if (!op.orders && !op.invalidates) {
        EXPECT_EQ(Code(error), DIVUVOV_NOTSUPPORTED);
      } else {
        EXPECT_EQ(Code(error), DIVUVOV_SUCCESS);
      }
      if (op.invalidates) {
        for (uint32_t c : kDropped) {
          contents.replace(c * kChunk * kSector, kChunk * kSector,
                           std::string(kChunk * kSector, '\0'));
        }
      }
      EXPECT_TRUE(ReadAll(handle, layout.capacity) == contents);
      ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
      ExpectReopensWith(disk, contents);
      uint64_t now[] = {FileBytes(disk).size(), FileBytes(second).size()};
      EXPECT_LE(now[0], sizes[0]);
      EXPECT_LE(now[1], sizes[1]);
      if (op.dropsZeros && op.orders) {
        EXPECT_LE(now[0], sizes[0] - 16 * kSector);
        EXPECT_LE(now[1], sizes[1] - 16 * kSector);
      }
      if (op.invalidates) {
        EXPECT_LT(now[0], sizes[0]);
      }
    }
  }
}

/* The legacy delta kind allocates at its own next free sector, ahead of which its file grows:
 * none of the operations rewrites it, and nothing changes. */
TEST_F(SparseCompactLegacyTest, LegacyDeltaRefusesEveryOperation) {
  constexpr uint64_t kDeltaEntries = 4096;
  constexpr uint64_t kDeltaTableSectors = kDeltaEntries * 4 / kSector;
  std::string contents(kLegacySectors * kSector, '\0');
  std::string file(5 * kSector, '\0');
  PutLE(&file, 4 * kSector, 5, 4);
  std::string table(kDeltaTableSectors * kSector, '\0');
  file += table;
  for (uint64_t g : {0u, 3u, 40u, 700u}) {
    std::string grain = LegacyGrain(Holds::kData, g, 3);
    contents.replace(g * kGrain * kSector, grain.size(), grain);
    PutLE(&file, 5 * kSector + g * 4, file.size() / kSector, 4);
    file += grain;
  }
  std::string header = LegacyHeader(false, "", file.size() / kSector);
  PutLE(&header, 24, 1, 4); /* one table of 4096 entries */
  file.replace(0, 2048, header);
  file += std::string(64 * kSector, '\0'); /* grown ahead of the data */
  std::string data = dir_ / "delta.dsk";
  path_ = dir_ / "delta.desc";
  std::ofstream(data, std::ios::binary | std::ios::trunc) << file;
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << sparse_test::DescriptorText(
      "zeltSparse", 0xffffffff, "",
      {"RW " + std::to_string(kLegacySectors) + " ZELTSPARSE \"delta.dsk\""});
  ExpectReopensWith(path_, contents, OPEN_PARENT);
  for (const Operation &op : kOperations) {
    SCOPED_TRACE(op.name);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path_.c_str(), OPEN_PARENT, nullptr, &handle)), DIVUVOV_SUCCESS);
    std::string before = FileBytes(data);
    LogCollector log;
    EXPECT_EQ(Code(op.run(handle)), DIVUVOV_NOTSUPPORTED);
    EXPECT_TRUE(log.Has("legacy delta disk cannot be defragmented")) << log.All();
    EXPECT_TRUE(FileBytes(data) == before);
    EXPECT_FALSE(FileExists(data + ".dfgshkgrw-tmp"));
    EXPECT_TRUE(ReadAll(handle, kLegacySectors) == contents);
    ASSERT_EQ(Code(DivuVov_Close(handle)), DIVUVOV_SUCCESS);
  }
  ExpectReopensWith(path_, contents, OPEN_PARENT);
}

}  // namespace
