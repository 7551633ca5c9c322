/*
 * Creates sparse extents in a temporary directory and compares the raw bytes of the files with
 * sizes and offsets worked out by hand. The small readers at the top turn file bytes into numbers
 * without going through the library's own decoder, so a layout mistake there cannot hide itself.
 * The checks share one layout: header, optional descriptor area, then directories each followed by
 * their tables, counted in 512-byte sectors. Later tests cover refused parameters, failed
 * creation, header queries and creation from an extent description. Tests that change a
 * process-wide setting put it back before they assert on the result.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "sparseTestSupport.h"

namespace {

// Builds the value from the highest byte down, so 00 08 00 00 in the file gives 0x800. The cast to
// uint8_t matters where char is signed: a byte such as 0xF8 would otherwise extend its sign over
// the higher bits. Four bytes must exist at offset, since nothing here checks the length.
uint32_t LE32(const std::string &bytes, uint64_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; i--) {
    value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
  }
  return value;
}

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t LE64(const std::string &bytes, uint64_t offset) {
  return LE32(bytes, offset) | static_cast<uint64_t>(LE32(bytes, offset + 4)) << 32;
}

// The range is half-open, so to itself is not looked at and an empty range counts as zero. The
// caller keeps to within the string.
bool ZeroBytes(const std::string &bytes, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; i++) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

// Takes sectors, not bytes, with toSector excluded: 1 to 21 covers bytes 512 up to 10752.
bool AllZero(const std::string &bytes, uint64_t fromSector, uint64_t toSector) {
  return ZeroBytes(bytes, fromSector * 512, toSector * 512);
}

/* The directory at sector start lists numGTs tables of gtSectors right behind its gdSectors. */
void ExpectPreallocatedDirectory(const std::string &file, uint64_t start, uint64_t numGTs,
                                 uint64_t gdSectors, uint64_t gtSectors) {
  // With start 130, one directory sector and 4-sector tables, the entries run 131, 135 and so on
  // up to 255 for the 32nd. A failed ASSERT leaves this helper but not the test that called it.
  for (uint64_t i = 0; i < numGTs; i++) {
    ASSERT_EQ(start + gdSectors + i * gtSectors, LE32(file, start * 512 + i * 4)) << i;
  }
  // The unused rest of the directory must be zero: 32 entries fill 128 bytes of a sector, which
  // leaves 384 to check.
  for (uint64_t i = start * 512 + numGTs * 4; i < (start + gdSectors) * 512; i++) {
    ASSERT_EQ(0, file[i]) << "directory pad " << i;
  }
  // The tables are listed but their entries are still zero, as no grain has been allocated yet.
  EXPECT_TRUE(AllZero(file, start + gdSectors, start + gdSectors + numGTs * gtSectors));
}

// GoogleTest builds a new fixture object for each test, so every test starts with a directory of
// its own and a freshly initialised library.
class SparseCreateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ObjLib_Init()); }
  void TearDown() override { ObjLib_Exit(); }
  TempDir dir_;
};

// A monolithic 1 GiB extent, 128-sector grains, 512-entry tables, no descriptor area: the
// numbers follow from the format's rules, worked out here rather than copied from the code.
TEST_F(SparseCreateTest, OneGiBExtentIsByteExact) {
  std::string path = dir_ / "disk.plax";
  SparseExtentCreateParams params = MonolithicParams(path, 2097152);
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentCreate(&params)));

  const uint64_t capacity = 2097152, grain = 128, entries = 512;
  const uint64_t numGTs = (capacity + grain * entries - 1) / (grain * entries);  // 32
  const uint64_t gdSectors = (numGTs * 4 + 511) / 512;                           // 1
  const uint64_t gtSectors = entries * 4 / 512;                                  // 4
  const uint64_t metadata = gdSectors + numGTs * gtSectors;                      // 129
  const uint64_t rgdOffset = 1, gdOffset = rgdOffset + metadata;                 // 1, 130
  // Space for both metadata copies is rounded up to a whole grain, so that grain data starts
  // aligned: 1 + 258 = 259 becomes 3 * 128 = 384.
  const uint64_t overhead = (1 + 2 * metadata + grain - 1) / grain * grain;      // 384
  ASSERT_EQ(32u, numGTs);
  ASSERT_EQ(130u, gdOffset);
  ASSERT_EQ(384u, overhead);

  std::string file = FileBytes(path);
  // The file ends where the first grain would go. Asserting the size here also keeps the reads
  // below inside the string.
  ASSERT_EQ(overhead * 512, file.size());
  EXPECT_EQ("XALP", file.substr(0, 4));
  EXPECT_EQ(1u, LE32(file, 4));    // version
  EXPECT_EQ(0x3u, LE32(file, 8));  // newline test valid, redundant directory
  EXPECT_EQ(capacity, LE64(file, 12));
  EXPECT_EQ(grain, LE64(file, 20));
  EXPECT_EQ(0u, LE64(file, 28));  // no descriptor area
  EXPECT_EQ(0u, LE64(file, 36));
  EXPECT_EQ(entries, LE32(file, 44));
  EXPECT_EQ(rgdOffset, LE64(file, 48));
  EXPECT_EQ(gdOffset, LE64(file, 56));
  EXPECT_EQ(overhead, LE64(file, 64));
  EXPECT_EQ(0, file[72]);  // clean
  EXPECT_EQ(std::string("\n \r\n"), file.substr(73, 4));
  // This field has 16 bits, while LE32 reads bytes 77 to 80; the mask drops the two bytes that
  // belong to the padding checked next.
  EXPECT_EQ(0u, LE32(file, 77) & 0xFFFF);
  EXPECT_TRUE(ZeroBytes(file, 79, 512));

  ExpectPreallocatedDirectory(file, rgdOffset, numGTs, gdSectors, gtSectors);
  ExpectPreallocatedDirectory(file, gdOffset, numGTs, gdSectors, gtSectors);
  // The gap between the end of the tables at sector 259 and the first grain at 384 is zero filled.
  EXPECT_TRUE(AllZero(file, gdOffset + metadata, overhead));

  // The redundant tables lie where the format says: the table's sector plus rgd minus gd.
  for (uint64_t i = 0; i < numGTs; i++) {
    // For table 0 that is 131 + 1 - 130 = 2, the sector right behind the redundant directory.
    EXPECT_EQ(LE32(file, gdOffset * 512 + i * 4) + rgdOffset - gdOffset,
              LE32(file, rgdOffset * 512 + i * 4));
  }
}

TEST_F(SparseCreateTest, DescriptorAreaAndDisabledRedundancy) {
  std::string path = dir_ / "disk.plax";
  SparseExtentCreateParams params = MonolithicParams(path, 2097152);
  params.descriptorSectors = 20;
  uint8_t saved = divuVovMiscOptions.sparseOption14;
  // The option is global to the process. It is restored before the assertion, which returns from
  // the test on failure and would otherwise leave it off for the tests that follow.
  divuVovMiscOptions.sparseOption14 = 0;
  DivuVovError error = SparseExtentCreate(&params);
  divuVovMiscOptions.sparseOption14 = saved;
  ASSERT_TRUE(DivuVov_IsSuccess(error));

  std::string file = FileBytes(path);
  // 1 + 20 + 2 * 129 = 279 sectors, rounded up to 384.
  ASSERT_EQ(384u * 512, file.size());
  // Bit 0x2 is gone compared with the default, yet both directories are still written and filled,
  // as the checks at sectors 21 and 150 show. The option changes the flag, not the layout.
  EXPECT_EQ(0x1u, LE32(file, 8));
  EXPECT_EQ(1u, LE64(file, 28));
  EXPECT_EQ(20u, LE64(file, 36));
  EXPECT_EQ(21u, LE64(file, 48));
  EXPECT_EQ(150u, LE64(file, 56));
  // Creation reserves the descriptor area but leaves it zero.
  EXPECT_TRUE(AllZero(file, 1, 21));
  ExpectPreallocatedDirectory(file, 21, 32, 1, 4);
  ExpectPreallocatedDirectory(file, 150, 32, 1, 4);

  uint64_t offset = 0, size = 0, capacity = 0;
  // The header is passed in a buffer here, so no open handle is needed. Offset and size come back
  // in bytes although the header stores sectors; capacity stays in sectors.
  EXPECT_TRUE(SparseExtentGetDescriptorInfo(0, 0, reinterpret_cast<const uint8_t *>(file.data()),
                                            512, &offset, &size, &capacity));
  EXPECT_EQ(512u, offset);
  EXPECT_EQ(20u * 512, size);
  EXPECT_EQ(2097152u, capacity);
}

TEST_F(SparseCreateTest, StreamOptimizedEndsWithMarkerOnGrainBoundary) {
  std::string path = dir_ / "stream.plax";
  SparseExtentCreateParams params = MonolithicParams(path, 2097152);
  params.descriptorSectors = 20;
  params.streamOptimized = true;
  params.compressAlgorithm = SPARSE_COMPRESSION_DEFLATE;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentCreate(&params)));

  std::string file = FileBytes(path);
  // Header, 20 descriptor sectors, two copies of 129 metadata sectors: 279, next grain at 384,
  // the end-of-stream marker there.
  ASSERT_EQ(385u * 512, file.size());
  EXPECT_EQ(3u, LE32(file, 4));
  EXPECT_EQ(0x30001u, LE32(file, 8));
  EXPECT_EQ(0u, LE64(file, 48));   // no redundant directory
  EXPECT_EQ(21u, LE64(file, 56));  // right after the descriptor area
  EXPECT_EQ(384u, LE64(file, 64));
  EXPECT_EQ(1u, LE32(file, 77) & 0xFFFF);
  ExpectPreallocatedDirectory(file, 21, 32, 1, 4);
  EXPECT_TRUE(Sparse_IsEndOfStreamMarker(reinterpret_cast<const uint8_t *>(&file[384 * 512])));
}

// Describes a root disk with a valid geometry. The fields not set here stay zero, among them
// singleCOWDiskSize and virtualHWVersion, for which creation writes its own defaults; tests adjust
// their copy as needed.
SparseLegacyCreateInfo RootInfo() {
  SparseLegacyCreateInfo info = {};
  info.isRoot = true;
  info.generation = 7;
  memcpy(info.driveType, "ide", 3);
  info.diskNum = 0;
  info.numDisks = 1;
  info.totalCylinders = 99;
  info.totalHeads = 16;
  info.totalSectors = 63;
  info.totalCapacity = 100000;
  info.toolsVersion = 5;
  return info;
}

TEST_F(SparseCreateTest, LegacyRootHeaderAndDirectory) {
  std::string path = dir_ / "legacy.dsk";
  SparseLegacyCreateInfo info = RootInfo();
  SparseExtentCreateParams params = MonolithicParams(path, 100000, 16);
  params.headerMode = SPARSE_HEADER_MODE_LEGACY;
  params.legacy = &info;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentCreate(&params)));

  // 512-entry tables of 16-sector grains cover 8192 sectors: 13 tables, one directory sector,
  // 4 sectors each; overhead 4 + 1 + 52, not rounded.
  std::string file = FileBytes(path);
  ASSERT_EQ(57u * 512, file.size());
  SparseLegacyHeader header;
  SparseLegacyHeader_Decode(reinterpret_cast<const uint8_t *>(file.data()), &header);
  EXPECT_EQ("COWD", file.substr(0, 4));
  EXPECT_EQ(3u, header.version);
  // Bit 0 follows isRoot: the child in the next test has 0x1A.
  EXPECT_EQ(0x1Bu, header.flags);
  EXPECT_EQ(100000u, header.numSectors);
  EXPECT_EQ(16u, header.grainSize);
  // The legacy header takes 4 sectors, 2048 bytes, so the directory starts at sector 4 and the
  // first table at 5.
  EXPECT_EQ(4u, header.rootOffset);
  EXPECT_EQ(13u, header.numRootEntries);
  EXPECT_EQ(57u, header.freeSector);
  // The extent's own geometry is the capacity as cylinders with one head and one sector, so the
  // product is exactly 100000. The disk geometry further down is kept as passed, even though 99 *
  // 16 * 63 gives just 99792.
  EXPECT_EQ(100000u, header.cylinders);
  EXPECT_EQ(1u, header.heads);
  EXPECT_EQ(1u, header.sectors);
  EXPECT_EQ(7u, header.generation);
  EXPECT_EQ(7u, header.savedGeneration);
  // The field is copied by its full length of 8, so the comparison does not depend on a terminator
  // inside it.
  EXPECT_STREQ("ide", std::string(header.driveType, 8).c_str());
  EXPECT_EQ(1u, header.numDisks);
  EXPECT_EQ(99u, header.totalCylinders);
  EXPECT_EQ(16u, header.totalHeads);
  EXPECT_EQ(63u, header.totalSectors);
  EXPECT_EQ(100000u, header.totalCapacity);
  EXPECT_EQ(0u, header.sequenceNumber);
  // RootInfo leaves this and virtualHWVersion at zero, so the values expected here are the
  // defaults.
  EXPECT_EQ(0x3FF800u, header.singleCOWDiskSize);
  EXPECT_EQ(2u, header.virtualHWVersion);
  EXPECT_EQ(5u, header.toolsVersion);
  EXPECT_TRUE(ZeroBytes(file, 1688, 2048));
  EXPECT_EQ(100000u, SparseLegacy_Capacity(&header, 0));
  ExpectPreallocatedDirectory(file, 4, 13, 1, 4);
}

TEST_F(SparseCreateTest, LegacyChildWithDirectoryOnly) {
  std::string path = dir_ / "child.dsk";
  SparseLegacyCreateInfo info = RootInfo();
  info.isRoot = false;
  strcpy(info.parentFileName, "/vm/parent.dsk");
  info.parentGeneration = 3;
  info.parentCapacity = 100000;
  info.singleCOWDiskSize = 4096;
  info.virtualHWVersion = 4;
  SparseExtentCreateParams params = MonolithicParams(path, 100000, 16);
  params.headerMode = SPARSE_HEADER_MODE_LEGACY;
  params.legacy = &info;
  // Without preallocated tables the file is the 4 header sectors plus one directory sector, 5 in
  // all, and freeSector points right behind them.
  params.directoryOnly = true;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentCreate(&params)));

  std::string file = FileBytes(path);
  ASSERT_EQ(5u * 512, file.size());
  SparseLegacyHeader header;
  SparseLegacyHeader_Decode(reinterpret_cast<const uint8_t *>(file.data()), &header);
  EXPECT_EQ(0x1Au, header.flags);
  EXPECT_EQ(100000u, header.numSectors);
  EXPECT_STREQ("/vm/parent.dsk", header.parentFileName);
  EXPECT_EQ(3u, header.parentGeneration);
  EXPECT_EQ(5u, header.freeSector);
  // Values other than zero are stored as given instead of being replaced by the defaults.
  EXPECT_EQ(4096u, header.singleCOWDiskSize);
  EXPECT_EQ(4u, header.virtualHWVersion);
  EXPECT_EQ(0u, header.totalCylinders);  // no geometry for a child
  // With no tables on disk, every directory entry is zero.
  EXPECT_TRUE(AllZero(file, 4, 5));
}

TEST_F(SparseCreateTest, RefusesParametersItCannotCreate) {
  std::string path = dir_ / "refused.plax";
  SparseLegacyCreateInfo info = RootInfo();
  // Each case changes a copy of parameters known to be valid. The changes are lambdas without
  // captures, which convert to plain function pointers, so the record they need is passed as an
  // argument.
  struct Case {
    const char *what;
    void (*change)(SparseExtentCreateParams *, const SparseLegacyCreateInfo *);
  } cases[] = {
      {"grain not a power of two", [](SparseExtentCreateParams *p, auto) { p->grainSize = 96; }},
      {"grain below 8", [](SparseExtentCreateParams *p, auto) { p->grainSize = 4; }},
      {"legacy record in mode 1", [](SparseExtentCreateParams *p, auto i) { p->legacy = i; }},
      {"directory-only in mode 1",
       [](SparseExtentCreateParams *p, auto) { p->directoryOnly = true; }},
      {"mode 2 without record",
       [](SparseExtentCreateParams *p, auto) { p->headerMode = SPARSE_HEADER_MODE_LEGACY; }},
      {"mode 2 with descriptor",
       [](SparseExtentCreateParams *p, auto i) {
         // Mode and record are both set correctly, which leaves the descriptor area as the sole
         // reason to refuse.
         p->headerMode = SPARSE_HEADER_MODE_LEGACY;
         p->legacy = i;
         p->descriptorSectors = 20;
       }},
      {"mode 2 beyond 32 bits",
       [](SparseExtentCreateParams *p, auto i) {
         p->headerMode = SPARSE_HEADER_MODE_LEGACY;
         p->legacy = i;
         // One more than the largest number a 32-bit sector field can hold.
         p->capacity = 1ull << 32;
       }},
      {"unknown mode", [](SparseExtentCreateParams *p, auto) { p->headerMode = 3; }},
      {"capacity plus overhead overflows",
       [](SparseExtentCreateParams *p, auto) { p->capacity = ~0ull - 100; }},
  };
  SparseExtentCreateParams good = MonolithicParams(path, 2097152);
  // Proves the starting point is accepted, so a refusal below comes from the change and not from
  // the base parameters.
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentValidateCreateParams(&good)));
  for (const Case &c : cases) {
    SparseExtentCreateParams params = good;
    c.change(&params, &info);
    EXPECT_EQ(DIVUVOV_INVAL, DivuVov_ErrorCode(SparseExtentCreate(&params))) << c.what;
    // A refused call must not leave a file, which would also make the following cases fail for the
    // wrong reason, as creation does not replace an existing file.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
  }

  LogCapture log;
  SparseExtentCreateParams compressed = good;
  // An unknown algorithm has an error code of its own and a log line, unlike the invalid
  // parameters above.
  compressed.compressAlgorithm = 2;
  EXPECT_EQ(DIVUVOV_CMPUNSUP, DivuVov_ErrorCode(SparseExtentCreate(&compressed)));
  EXPECT_TRUE(log.Saw("DIVUVOV-SPARSE: Unsupported compression algorithm 2.\n"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SparseCreateTest, ExistingFileIsLeftAlone) {
  std::string path = dir_ / "existing.plax";
  WritePatternFile(path, 4096);
  SparseExtentCreateParams params = MonolithicParams(path, 2097152);
  EXPECT_TRUE(DivuVov_IsFailure(SparseExtentCreate(&params)));
  EXPECT_EQ(PatternBytes(0, 4096), FileBytes(path));
}

// A write that fails half-way (the file-size limit stops the tables) leaves no file behind.
TEST_F(SparseCreateTest, FailedWriteRemovesTheFile) {
  std::string path = dir_ / "big.plax";
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignoring it makes the
  // write return an error instead.
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // 64 KiB is well below the 196608 bytes this extent needs. Only the soft limit is lowered, so
  // the process may raise it again afterwards.
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limited));
  LogCapture log;
  SparseExtentCreateParams params = MonolithicParams(path, 2097152);
  DivuVovError error = SparseExtentCreate(&params);
  // The limit goes back first and the signal handling second, both before any check, so that later
  // writes run under normal conditions.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_TRUE(DivuVov_IsFailure(error));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(log.Saw("DIVUVOV-SPARSE: Failed to create "));
  EXPECT_TRUE(log.Saw("DIVUVOV-SPARSE: line "));
}

TEST_F(SparseCreateTest, HeaderOnlyQueries) {
  std::string path = dir_ / "disk.plax";
  SparseExtentCreateParams params = MonolithicParams(path, 2097152);
  params.descriptorSectors = 10;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentCreate(&params)));
  ObjLibOpenParams open = {};
  open.path = path.c_str();
  open.access = FILEIO_OPEN_ACCESS_READ;
  uint32_t handle = 0;
  ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&open, &handle)));
  uint64_t offset = 0, size = 0, capacity = 0;
  EXPECT_TRUE(SparseExtentGetDescriptorInfo(handle, 0, nullptr, 0, &offset, &size, &capacity));
  EXPECT_EQ(512u, offset);
  EXPECT_EQ(5120u, size);
  EXPECT_EQ(2097152u, capacity);
  // Sector 1 is the (zero) descriptor area: no header there.
  EXPECT_FALSE(SparseExtentGetDescriptorInfo(handle, 1, nullptr, 0, &offset, &size, &capacity));
  // One byte short of a header sector, so the buffer must be refused.
  uint8_t shortBuffer[511] = {};
  EXPECT_FALSE(SparseExtentGetDescriptorInfo(0, 0, shortBuffer, sizeof shortBuffer, nullptr,
                                             nullptr, nullptr));
  uint32_t diskNum = 9, numDisks = 9;
  EXPECT_FALSE(SparseExtentGetLegacyDiskNumbers(handle, &diskNum, &numDisks));
  ObjLib_Close(&handle);

  std::string legacyPath = dir_ / "legacy.dsk";
  SparseLegacyCreateInfo info = RootInfo();
  info.diskNum = 2;
  info.numDisks = 3;
  SparseExtentCreateParams legacy = MonolithicParams(legacyPath, 100000, 16);
  legacy.headerMode = SPARSE_HEADER_MODE_LEGACY;
  legacy.legacy = &info;
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentCreate(&legacy)));
  open.path = legacyPath.c_str();
  ASSERT_TRUE(ObjLib_IsSuccess(ObjLib_Open(&open, &handle)));
  EXPECT_TRUE(SparseExtentGetLegacyDiskNumbers(handle, &diskNum, &numDisks));
  EXPECT_EQ(2u, diskNum);
  EXPECT_EQ(3u, numDisks);
  // A legacy header is not accepted by the descriptor query, just as the sparse one above gave no
  // legacy disk numbers.
  EXPECT_FALSE(SparseExtentGetDescriptorInfo(handle, 0, nullptr, 0, &offset, &size, &capacity));
  ObjLib_Close(&handle);
}

// The kind's slots take the link's extent description.
TEST_F(SparseCreateTest, SlotsTakeTheExtentDescription) {
  std::string path = dir_ / "slot.plax";
  std::string hint = dir_ / "hint";
  WritePatternFile(hint, 512);
  // 0640 is distinctive enough to show below that the new file took its mode from the hint file.
  ASSERT_EQ(0, chmod(hint.c_str(), 0640));
  DivuVovExtentCreateParam description = {};
  description.fileName = const_cast<char *>(path.c_str());
  description.permissionHint = const_cast<char *>(hint.c_str());
  description.access = 2;
  description.length = 2097152;
  description.create = true;
  description.type = 0;
  description.grainSize = 128;
  description.sparseLegacyType = SPARSE_HEADER_MODE_SPARSE;
  EXPECT_EQ(1u, SparseExtentGetHeaderSectors(&description));
  ASSERT_TRUE(DivuVov_IsSuccess(SparseExtentValidateDescription(&description)));

  uintptr_t savedMode = divuVovMiscOptions.createPermissionMode;
  // With this mode the permission hint takes effect; the old value returns before the assertion
  // for the same reason as the other global option.
  divuVovMiscOptions.createPermissionMode = 2;
  DivuVovError error =
      SparseExtentCreateFromDescription(&description, nullptr, 0, 0, nullptr, nullptr);
  divuVovMiscOptions.createPermissionMode = savedMode;
  ASSERT_TRUE(DivuVov_IsSuccess(error));
  std::string file = FileBytes(path);
  EXPECT_EQ(384u * 512, file.size());
  EXPECT_EQ(130u, LE64(file, 56));
  struct stat status;
  ASSERT_EQ(0, stat(path.c_str(), &status));
  EXPECT_EQ(0640u, status.st_mode & 0777);

  std::string legacyPath = dir_ / "slot.dsk";
  SparseLegacyCreateInfo info = RootInfo();
  description.fileName = const_cast<char *>(legacyPath.c_str());
  description.length = 100000;
  description.grainSize = 16;
  description.sparseLegacyType = SPARSE_HEADER_MODE_LEGACY;
  description.legacyMagic = &info;
  // This is the description's way to ask for directoryOnly, hence the 5-sector file below.
  description.dynamicAllocGT = true;
  EXPECT_EQ(5u, SparseExtentGetHeaderSectors(&description));
  ASSERT_TRUE(DivuVov_IsSuccess(
      SparseExtentCreateFromDescription(&description, nullptr, 0, 0, nullptr, nullptr)));
  file = FileBytes(legacyPath);
  EXPECT_EQ("COWD", file.substr(0, 4));
  EXPECT_EQ(5u * 512, file.size());  // directory only

  // Legacy extents have no room for a descriptor area, so adding one to the description that just
  // worked must make it invalid.
  description.embeddedDescSize = 20;
  EXPECT_EQ(DIVUVOV_INVAL, DivuVov_ErrorCode(SparseExtentValidateDescription(&description)));
}

}  // namespace
