/*
 * Defragment, shrink and grain invalidation of compressed, stream-optimized sparse files as
 * other writers make them: the directory named only by a footer before the end-of-stream
 * marker, tables after the grains or before them, with or without the marker, records in
 * reverse order, and compressed grains without markers. The fixtures are built here, byte by byte,
 * from the file format. After every operation the disk reads the same as before, through the handle
 * that did the work and after a new open, the file keeps a valid end, and the disk takes new data.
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

class SparseCompactStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    divuVovMiscOptions.dataCacheSectorsLow = 0;
    divuVovMiscOptions.dataCacheReadAheadSectors = 0;
  }
  void TearDown() override { DivuVov_Exit(); }

  std::string ReadAll(DiskHandle *handle) {
    std::string bytes(kGrains * kGrain * kSector, '\x55');
    EXPECT_EQ(Code(DivuVov_Read(handle, 0, kGrains * kGrain, bytes.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    return bytes;
  }

  /* The disk reads contents after a new open, read-only and writable. */
  void ExpectReopensWith(const std::string &path, const std::string &contents) {
    for (uint32_t flags : {OPEN_RDONLY, 0u}) {
      DiskHandle *handle = nullptr;
      ASSERT_EQ(Code(DivuVov_Open(path.c_str(), flags, nullptr, &handle)), DIVUVOV_SUCCESS);
      EXPECT_TRUE(ReadAll(handle) == contents) << "flags " << flags;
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
      ExpectValidEnd(after, shape.markers, shape.footer);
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

}  // namespace
