/*
 * Checks the library's name tables and disk database from outside, then the descriptor rewrite
 * they depend on. The name tests need no setup and call the lookups directly, with one hooking the
 * log to see what a failed lookup reports. The geometry tests start the library and create a disk,
 * set values through one handle, then read them back through a new one, so what is compared has
 * gone through the file. The last tests cap the file size so that a rewrite fails, and compare the
 * file with its earlier text.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "descriptor.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "fileIO.h"
#include "log.h"

namespace {

// Global because the log callback carries no context pointer; a test clears it before hooking the
// callback.
std::vector<std::string> gLogged;

// Copies the text, so the lines outlive the call that logged them.
void CollectLine(int, const char *text) {
  gLogged.emplace_back(text);
}

TEST(DiskDBNames, AdapterTypes) {
  struct Case {
    const char *name;
    uint32_t number;
  };
  const Case cases[] = {
      {"ide", 1},       {"BusLogic", 2}, {"LSILOGIC", 3}, {"lsilogic", 3},
      {"legacyorn", 4}, {"scsi", 0},     {"", 0},         {"lsilogicX", 0},
  };
  // A lookup ignores case but needs the whole name: "lsilogic" gives 3, while "lsilogicX", "scsi"
  // and the empty string give 0.
  for (const Case &c : cases) {
    EXPECT_EQ(DivuVov_AdapterTypeFromName(c.name), c.number) << c.name;
  }
  // The name comes back as a heap string that the caller frees.
  for (uint32_t number = 1; number <= 4; number++) {
    char *name = DivuVov_AdapterTypeName(number);
    EXPECT_EQ(DivuVov_AdapterTypeFromName(name), number);
    free(name);
  }
  char *name = DivuVov_AdapterTypeName(4);
  EXPECT_STREQ(name, "legacyORN");
  free(name);
}

// 0 is also the lookup's answer for an unknown name, so passing the result for "scsi" straight
// back to the name function ends the process.
TEST(DiskDBNamesDeathTest, AnAdapterOutsideTheTableHasNoName) {
  EXPECT_DEATH(DivuVov_AdapterTypeName(5), "NOT_REACHED lib/divuvov/diskDB");
  EXPECT_DEATH(DivuVov_AdapterTypeName(0), "NOT_REACHED");
}

TEST(DiskDBNames, CreateTypes) {
  EXPECT_EQ(DivuVov_CreateTypeFromName("monolithicSparse"), 2u);
  EXPECT_EQ(DivuVov_CreateTypeFromName("MONOLITHICSPARSE"), 2u);
  EXPECT_EQ(DivuVov_CreateTypeFromName("vpcFlat"), 20u);
  gLogged.clear();
  Log_SetCallback(CollectLine);
  // An unknown create type gives 27, not the 0 of the adapter lookup, and logs the name.
  EXPECT_EQ(DivuVov_CreateTypeFromName("floppy"), 27u);
  // Unhooked before the ASSERT, which leaves the test on failure and would otherwise keep the
  // callback installed.
  Log_SetCallback(nullptr);
  ASSERT_FALSE(gLogged.empty());
  EXPECT_NE(gLogged.back().find("DIVUVOV-LIB   : Unknown type of disk 'floppy'\n"),
            std::string::npos);
}

TEST(DiskDB, WithoutOpenDisksEveryHandleOperationAnswersNotInitialised) {
  // A non-null start value shows that a failed string read resets the output to null; a failed
  // integer read below leaves its 7 alone.
  char *value = reinterpret_cast<char *>(1);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_DBGet(nullptr, "adapterType", &value)), DIVUVOV_NOINIT);
  EXPECT_EQ(value, nullptr);
  uint32_t adapter = 0;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_GetAdapterType(nullptr, &adapter)), DIVUVOV_NOINIT);
  int32_t number = 7;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_DBGetInt(nullptr, "thinProvisioned", &number, 0)),
            DIVUVOV_NOINIT);
  EXPECT_EQ(number, 7);
  EXPECT_FALSE(DivuVov_IsThinProvisioned(nullptr));
  EXPECT_EQ(DivuVov_DBEnum(nullptr), nullptr);
}

class DiskGeometryEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    ASSERT_EQ(
        DivuVov_ErrorCode(TestCreateDisk(path_, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64 * 2048)),
        0u);
  }
  void TearDown() override { DivuVov_Exit(); }

  // Opens a new handle for each read, so values cached in a writer's handle cannot hide a missing
  // write. The 99s show that zeros in the result were stored by the call.
  static DivuVovCreateGeometry Read(const std::string &path, bool bios) {
    DiskHandle *handle = nullptr;
    EXPECT_EQ(DivuVov_ErrorCode(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)), 0u);
    DivuVovCreateGeometry geometry = {99, 99, 99};
    EXPECT_EQ(DivuVov_ErrorCode(DivuVov_GetGeometry(handle, &geometry, bios)), 0u);
    DivuVov_Close(handle);
    return geometry;
  }

  TempDir dir_;
  // Must stay declared after dir_, which its initialiser uses.
  std::string path_ = dir_ / "disk.plax";
};

/* Both sets of keys round-trip through the descriptor; a disk without BIOS entries reads zeros;
 * a deferred last set still reaches the file at the close. */
TEST_F(DiskGeometryEntries, SetThenReadBackThroughTheDescriptor) {
  DivuVovCreateGeometry created = Read(path_, false);
  EXPECT_GT(created.cylinders, 0u);
  // The geometry of a new disk multiplies out to its exact capacity, 64 * 2048 = 131072 sectors.
  EXPECT_EQ(created.heads * created.sectors * static_cast<uint64_t>(created.cylinders), 64u * 2048);
  DivuVovCreateGeometry none = Read(path_, true);
  EXPECT_EQ(none.cylinders, 0u);
  EXPECT_EQ(none.heads, 0u);
  EXPECT_EQ(none.sectors, 0u);

  // Order matters: the checks after the loop expect 520 from the first case and 4294967295 from
  // the last. A set geometry need not match the capacity: 520 * 16 * 63 is 524160 sectors, not
  // 131072.
  struct Case {
    bool bios;
    bool deferLast;
    DivuVovCreateGeometry geometry;
  } cases[] = {
      {false, false, {520, 16, 63}},
      {true, false, {1023, 255, 63}},
      {true, true, {4294967295u, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "bios " << c.bios << " defer " << c.deferLast);
    DiskHandle *handle = nullptr;
    ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), 0u);
    ASSERT_EQ(DivuVov_ErrorCode(DivuVov_SetGeometry(handle, &c.geometry, c.bios, c.deferLast)), 0u);
    DivuVovCreateGeometry now = {};
    // The same handle sees the new value at once, even when the write is deferred.
    ASSERT_EQ(DivuVov_ErrorCode(DivuVov_GetGeometry(handle, &now, c.bios)), 0u);
    EXPECT_EQ(now.cylinders, c.geometry.cylinders);
    DivuVov_Close(handle);
    DivuVovCreateGeometry read = Read(path_, c.bios);
    EXPECT_EQ(read.cylinders, c.geometry.cylinders);
    EXPECT_EQ(read.heads, c.geometry.heads);
    EXPECT_EQ(read.sectors, c.geometry.sectors);
  }
  /* The BIOS set left the disk's own geometry alone. */
  DivuVovCreateGeometry own = Read(path_, false);
  EXPECT_EQ(own.cylinders, 520u);
  std::string text = FileBytes(path_);
  // The largest 32-bit value is stored as unsigned decimal, not as -1.
  EXPECT_NE(text.find("ddb.geometry.biosCylinders = \"4294967295\""), std::string::npos) << text;
}

TEST_F(DiskGeometryEntries, RefusalsAndAFailedWriteKeepTheOldGeometry) {
  DivuVovCreateGeometry geometry = {1, 2, 3};
  // With the library started, a null handle is an invalid argument, not the "not initialised"
  // answer of the database calls.
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_GetGeometry(nullptr, &geometry, false)), DIVUVOV_INVAL);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_SetGeometry(nullptr, &geometry, false, false)),
            DIVUVOV_INVAL);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Open(path_.c_str(), OPEN_RDONLY, nullptr, &handle)), 0u);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_SetGeometry(handle, &geometry, false, false)),
            DIVUVOV_RDONLY);
  DivuVov_Close(handle);

  DivuVovCreateGeometry before = Read(path_, false);
  std::string descriptor = FileBytes(path_);
  ASSERT_EQ(DivuVov_ErrorCode(DivuVov_Open(path_.c_str(), 0, nullptr, &handle)), 0u);
  {
    /* The descriptor is rewritten through a new file: no room for it at all. */
    FileSizeLimit limit(0);
    DivuVovCreateGeometry wanted = {777, 16, 63};
    EXPECT_TRUE(DivuVov_IsFailure(DivuVov_SetGeometry(handle, &wanted, false, false)));
    EXPECT_TRUE(FileBytes(path_) == descriptor) << "the old descriptor stays whole";
    // Reads through a second handle while the writer is still open, so this shows the file's
    // state, not the writer's.
    DivuVovCreateGeometry after = Read(path_, false);
    EXPECT_EQ(after.cylinders, before.cylinders);
    EXPECT_EQ(after.heads, before.heads);
    EXPECT_EQ(after.sectors, before.sectors);
  }
  DivuVov_Close(handle);
}

/* A descriptor rewrite cut short by a full file system, whether the descriptor is named by its
 * path or held in its directory (as for a disk served to a peer): the error is reported, the
 * descriptor keeps its old text and no temporary file is left beside it. */
TEST(DescriptorRewrite, ACutShortRewriteKeepsTheOldTextWhereverTheNameIsTaken) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held in its directory" : "by its path");
    TempDir dir;
    std::string path = dir / "disk.plax";
    const std::string old = "version=1\nRW 8 ZERO\n";
    std::ofstream(path, std::ios::binary) << old;
    FileIODescriptor holder;
    FileIO_Init(&holder);
    FileIO_SetFileName(&holder, path.c_str());
    int dirFd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    if (held) {
      ASSERT_TRUE(FileIO_HoldAt(&holder, dirFd, "disk.plax", path.c_str()));
    }
    // Closed before the rewrite, which therefore cannot count on the caller's descriptor staying
    // open.
    close(dirFd);
    // 12 + 4000 + 12 = 4024 bytes, well over the limit of 1024, so the write can begin but not
    // finish; the old text has only 20.
    const std::string text = "version=1\n# " + std::string(4000, '#') + "\nRW 16 ZERO\n";
    {
      FileSizeLimit full(1024);
      EXPECT_NE(DescriptorWriteFileHeld(&holder, 0, 0, text.data(), text.size()), 0u);
    }
    FileIO_Cleanup(&holder);
    EXPECT_EQ(FileBytes(path), old);
    // The temporary file's name is the descriptor's path with "~" appended.
    EXPECT_FALSE(std::filesystem::exists(path + "~"));
  }
}

}  // namespace
