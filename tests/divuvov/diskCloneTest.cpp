/*
 * Clone, copy, rename and reparent of whole disks, the disk data base copy with its selection, and
 * sector-range copies between two open disks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "diskCreateInt.h"
#include "diskCreateTestSupport.h"
#include "diskHandleInt.h"
#include "diskLibTestSupport.h"
#include "diskLink.h"
#include "divuVov.h"
#include "file.h"
#include "fileIO.h"

namespace {

constexpr uint64_t kCapacity = 4096; /* sectors */

// Reduces an error to its main code, so that comparisons with the DIVUVOV constants ignore
// whatever else the value carries.
uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

/* Spots written into every source: the first sector, a run across a grain and split boundary,
 * and the last sector; the rest of the disk reads as zeros. */
struct Spot {
  uint64_t sector;
  uint64_t count;
};
// The middle run covers sectors 1000 to 1099 and so crosses sector 1024, where the first two
// extents meet when a disk is split at 1024 sectors. The last spot is sector 4095.
const Spot kSpots[] = {{0, 1}, {1000, 100}, {kCapacity - 1, 1}};

class DiskClone : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(DivuVov_Init()); }
  void TearDown() override { DivuVov_Exit(); }

  /* Writes a pattern at the spots through the disk at path (seed makes layers differ). */
  static void WriteSpots(const std::string &path, uint8_t seed) {
    DiskHandle *handle = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_PARENT, nullptr, &handle)), DIVUVOV_SUCCESS);
    for (const Spot &spot : kSpots) {
      // The seed shifts the start of the pattern: with seed 1 the run at sector 1000 starts from
      // 1000 * 512 + 1 = 512001. Tests that compare against PatternBytes directly rely on this
      // formula.
      std::string bytes = PatternBytes(spot.sector * 512 + seed, spot.count * 512);
      ASSERT_EQ(
          Code(DivuVov_Write(handle, spot.sector, spot.count, bytes.data(), nullptr, nullptr)),
          DIVUVOV_SUCCESS);
    }
    DivuVov_Close(handle);
  }

  /* Every sector of the disk at path. */
  static std::string ReadAll(const std::string &path) {
    DiskHandle *handle = nullptr;
    std::string bytes;
    if (Code(DivuVov_Open(path.c_str(), OPEN_PARENT | OPEN_RDONLY, nullptr, &handle)) !=
        DIVUVOV_SUCCESS) {
      // Failures come back as short marker strings, which can never equal the content of a disk.
      // Some tests expect this one to show that a chain does not open.
      return "<cannot open>";
    }
    DivuVovInfo *info = nullptr;
    DivuVov_GetInfo(handle, &info);
    // The capacity is counted in sectors; 4096 of them make 2097152 bytes, all read in one call
    // below.
    bytes.resize(info->capacity * 512);
    DivuVov_FreeInfo(info);
    if (Code(DivuVov_Read(handle, 0, bytes.size() / 512, bytes.data(), nullptr, nullptr)) !=
        DIVUVOV_SUCCESS) {
      bytes = "<cannot read>";
    }
    DivuVov_Close(handle);
    return bytes;
  }

  /* A source of the case's kind at dir_/name: a plain disk, or a child over one (the child's
   * spots overwrite part of the base's). */
  std::string MakeSource(const std::string &name, uint32_t createType, bool child) {
    // For a child the plain name goes to the child and the base gets the prefix, so src.plax sits
    // over base-src.plax. Tests that move or look for the parent depend on this name.
    std::string base = dir_ / (child ? "base-" + name : name);
    EXPECT_EQ(
        Code(TestCreateDisk(base, createType, kCapacity, TestDiskOptions{.maxExtentSize = 1024})),
        DIVUVOV_SUCCESS);
    WriteSpots(base, 1);
    if (!child) {
      return base;
    }
    std::string top = dir_ / name;
    EXPECT_EQ(Code(TestCreateChild(base, top)), DIVUVOV_SUCCESS);
    DiskHandle *handle = nullptr;
    EXPECT_EQ(Code(DivuVov_Open(top.c_str(), OPEN_PARENT, nullptr, &handle)), DIVUVOV_SUCCESS);
    std::string bytes = PatternBytes(77, 50 * 512);
    // Sectors 1020 to 1069 lie inside the base's run of 1000 to 1099 and cross 1024. Reading that
    // run therefore takes data from the base, then from the child, then from the base again.
    EXPECT_EQ(Code(DivuVov_Write(handle, 1020, 50, bytes.data(), nullptr, nullptr)),
              DIVUVOV_SUCCESS);
    DivuVov_Close(handle);
    return top;
  }

  DivuVovError Clone(const std::string &source, const std::string &destination, uint32_t createType,
                     uint32_t createFlags = 0, uint32_t openFlags = 0) {
    DiskHandle *handle = nullptr;
    DivuVovError error =
        DivuVov_Open(source.c_str(), openFlags == 0 ? OPEN_PARENT : openFlags, nullptr, &handle);
    // An error from the open is returned just like one from the clone, so a test that expects a
    // code cannot tell which of the two steps gave it.
    if (!DivuVov_IsSuccess(error)) {
      return error;
    }
    DivuVovCreateParam param = TestDiskCreateParam(destination, createType, kCapacity);
    param.createFlags = createFlags;
    error = DivuVov_Clone(handle, &param, nullptr, nullptr);
    // The handle is closed whether or not the clone succeeded, and the clone's own error is what
    // the caller gets.
    DivuVov_Close(handle);
    return error;
  }

  TempDir dir_;
};

/*
 * Clone.
 */

TEST_F(DiskClone, EverySourceKindClonedIntoEveryTargetKindReadsTheSame) {
  struct Kind {
    const char *name;
    uint32_t createType;
  };
  const Kind sources[] = {
      {"monolithic sparse", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE},
      {"monolithic flat", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT},
      {"split sparse", DIVUVOV_CREATETYPE_TWOGB_SPARSE},
      {"split flat", DIVUVOV_CREATETYPE_TWOGB_FLAT},
  };
  const Kind targets[] = {
      {"monolithic sparse", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE},
      {"monolithic flat", DIVUVOV_CREATETYPE_MONOLITHIC_FLAT},
      {"split sparse", DIVUVOV_CREATETYPE_TWOGB_SPARSE},
      {"split flat", DIVUVOV_CREATETYPE_TWOGB_FLAT},
      {"stream optimized", DIVUVOV_CREATETYPE_STREAM_OPTIMIZED},
  };
  // Sources and destinations draw from the same counter, so no file name is used twice in the
  // shared directory.
  int index = 0;
  for (const Kind &source : sources) {
    for (bool child : {false, true}) {
      std::string sourceName = "src" + std::to_string(index++) + ".plax";
      std::string sourcePath = MakeSource(sourceName, source.createType, child);
      // Read once before any clone is made, and used both to judge each copy and to show that
      // cloning left the source as it was.
      std::string expected = ReadAll(sourcePath);
      // Rules out the marker strings of ReadAll. Without this, a source and a copy that both fail
      // to open would compare as equal.
      ASSERT_EQ(expected.size(), kCapacity * 512);
      for (const Kind &target : targets) {
        SCOPED_TRACE(std::string(source.name) + (child ? " with child" : "") + " -> " +
                     target.name);
        std::string destination = dir_ / ("dst" + std::to_string(index++) + ".plax");
        ASSERT_EQ(Code(Clone(sourcePath, destination, target.createType)), DIVUVOV_SUCCESS);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2 MiB each.
        EXPECT_TRUE(ReadAll(destination) == expected);
        EXPECT_EQ(TestDiskEntry(destination, "deletable"), "true");
        EXPECT_EQ(ReadAll(sourcePath), expected);
      }
    }
  }
}

/* A chain opened without its parents cannot give the data below its top: refused, nothing made. */
/* Progress runs over the used sectors of the source, once, or twice for a type that writes its
 * data in two passes (a flat destination is filled at creation, then copied into); it never goes
 * back and ends at its total. */
TEST_F(DiskClone, ProgressCountsTheUsedSectorsOnceOrTwice) {
  std::string source = MakeSource("src.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, false);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(source.c_str(), OPEN_PARENT, nullptr, &handle)), DIVUVOV_SUCCESS);
  DiskLinkSpaceUsed space = {};
  // Asks for the space of one link, starting at link 0. The counter is in bytes, while progress is
  // reported in sectors, hence the division by 512.
  ASSERT_EQ(Code(DivuVov_GetLinksSpaceUsed(handle, 0, 1, &space)), DIVUVOV_SUCCESS);
  uint64_t used = space.counters[0] / 512;
  // With nothing in use the expected totals would be zero for one pass and for two, and the test
  // could not tell them apart.
  ASSERT_GT(used, 0u);
  struct Report {
    uint64_t done;
    uint64_t total;
  };
  // The sparse destination takes one pass over the used sectors and the flat one two, so its total
  // is twice as large for the same source.
  for (auto [type, passes] :
       {std::pair<uint32_t, uint64_t>{DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 1},
        {DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 2}}) {
    SCOPED_TRACE(type);
    std::vector<Report> reports;
    // The lambda captures nothing, so it converts to a plain callback pointer; the list reaches it
    // through the data argument. Returning true lets the clone go on.
    auto record = [](void *data, uint64_t done, uint64_t total) {
      static_cast<std::vector<Report> *>(data)->push_back({done, total});
      return true;
    };
    std::string destination = dir_ / ("copy" + std::to_string(type) + ".plax");
    DivuVovCreateParam param = TestDiskCreateParam(destination, type, kCapacity);
    ASSERT_EQ(Code(DivuVov_Clone(handle, &param, record, &reports)), DIVUVOV_SUCCESS);
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i < reports.size(); i++) {
      EXPECT_EQ(reports[i].total, used * passes);
      EXPECT_LE(reports[i].done, reports[i].total);
      if (i > 0) {
        // Equal values in a row are accepted; only a step backwards is an error, including at the
        // change from the first pass to the second.
        EXPECT_GE(reports[i].done, reports[i - 1].done);
      }
    }
    EXPECT_EQ(reports.back().done, used * passes);
  }
  DivuVov_Close(handle);
}

TEST_F(DiskClone, PartialChainIsRefusedAndLeavesNoDestination) {
  std::string top = MakeSource("top.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, true);
  // Listed after the source has been made, so any later difference comes from the clone.
  std::vector<std::string> before = TestDirectoryNames(dir_.path());
  EXPECT_EQ(
      Code(Clone(top, dir_ / "copy.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 0, OPEN_RDONLY)),
      DIVUVOV_PARTIALCHAIN);
  EXPECT_EQ(TestDirectoryNames(dir_.path()), before);
}

TEST_F(DiskClone, DryRunLeavesNoDestination) {
  std::string source = MakeSource("src.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, false);
  std::vector<std::string> before = TestDirectoryNames(dir_.path());
  // Success here means only that the clone was tried out; the unchanged directory shows that no
  // descriptor or extent file stayed behind.
  EXPECT_EQ(Code(Clone(source, dir_ / "copy.plax", DIVUVOV_CREATETYPE_TWOGB_FLAT,
                       DIVUVOV_CREATE_DRY_RUN_CLONE)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(TestDirectoryNames(dir_.path()), before);
}

TEST_F(DiskClone, CloneOfTheTopLinkAsASiblingKeepsTheParent) {
  std::string top = MakeSource("top.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, true);
  std::string expected = ReadAll(top);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(top.c_str(), OPEN_PARENT, nullptr, &handle)), DIVUVOV_SUCCESS);
  std::string sibling = dir_ / "sibling.plax";
  DivuVovCreateParam param;
  // This call fills in the parameters from the open disk, so param is left uninitialised until
  // then and must not be read if the call fails.
  ASSERT_EQ(Code(DivuVov_InitChildCreateParam(handle, sibling.c_str(), &param)), DIVUVOV_SUCCESS);
  EXPECT_EQ(Code(DivuVov_CloneChild(handle, nullptr, &param, nullptr, nullptr, false)),
            DIVUVOV_SUCCESS);
  DivuVov_Close(handle);
  // The sibling holds only the data of the top link, so equal content also proves that it reaches
  // the same base.
  EXPECT_TRUE(ReadAll(sibling) == expected);
  DiskHandle *alone = nullptr;
  // Opened without its parents and without I/O, since only the hint stored in the sibling's own
  // descriptor is of interest.
  ASSERT_EQ(Code(DivuVov_Open(sibling.c_str(), OPEN_NOIO, nullptr, &alone)), DIVUVOV_SUCCESS);
  DivuVovInfo *info = nullptr;
  ASSERT_EQ(Code(DivuVov_GetInfo(alone, &info)), DIVUVOV_SUCCESS);
  // The name comes from MakeSource. The sibling is in the same directory as the base, so the hint
  // is the bare file name.
  EXPECT_STREQ(info->parentFileNameHint, "base-top.plax");
  DivuVov_FreeInfo(info);
  DivuVov_Close(alone);
}

/* A destination file system that refuses to grow the files part-way: the source is whole, and
 * nothing is left of the destination. */
TEST_F(DiskClone, CloneThatCannotWriteItsDataLeavesNoDestination) {
  std::string source = MakeSource("src.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, false);
  std::string expected = ReadAll(source);
  std::vector<std::string> before = TestDirectoryNames(dir_.path());
  struct Case {
    uint32_t createType;
    uint64_t limit; /* bytes a file may grow to: the data does not fit */
  } cases[] = {{DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 600 * 1024},
               {DIVUVOV_CREATETYPE_TWOGB_SPARSE, 40 * 1024}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.createType);
    DivuVovError error;
    {
      // The limit covers the clone alone and ends with the block, so the checks that follow run
      // under normal conditions.
      FileSizeLimit limit(c.limit);
      error = Clone(source, dir_ / "copy.plax", c.createType);
    }
    EXPECT_NE(Code(error), DIVUVOV_SUCCESS);
    // The comparison takes in every name in the directory, so a left-over extent file counts as
    // much as a left-over descriptor.
    EXPECT_EQ(TestDirectoryNames(dir_.path()), before);
    EXPECT_EQ(ReadAll(source), expected);
  }
}

TEST_F(DiskClone, NativeCloneIsNotOfferedOnThisHost) {
  LogCapture log;
  // Null arguments are enough, because the call is refused for the platform and not for what it
  // was given.
  EXPECT_EQ(Code(DivuVovNativeClone(nullptr, nullptr, nullptr, 0, nullptr, nullptr)),
            DIVUVOV_UNSUPPORTEDFEATURE);
  EXPECT_TRUE(log.Saw("Failed to native clone on non-ORN platform."));
}

TEST_F(DiskClone, HashCodesNeedADigestDisk) {
  std::string path = dir_ / "disk.plax";
  ASSERT_EQ(Code(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 64)), DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &handle)), DIVUVOV_SUCCESS);
  uint64_t offset = 0;
  // Starts at a value other than zero so that the check below can see that the failed call reset
  // it.
  uint32_t length = 7;
  uint8_t *hashes = nullptr;
  LogCapture log;
  EXPECT_EQ(Code(DivuVov_DigestGetHashByOffset(handle, 1, &offset, &length, &hashes, nullptr)),
            DIVUVOV_INVAL);
  EXPECT_TRUE(log.Saw("DivuVov_DigestGetHashByOffset: no digest disk associated."));
  EXPECT_EQ(length, 0u);
  // A missing offset array is refused with the same code as a missing digest.
  EXPECT_EQ(Code(DivuVov_DigestGetHashByOffset(handle, 1, nullptr, &length, &hashes, nullptr)),
            DIVUVOV_INVAL);
  DivuVov_Close(handle);
  EXPECT_EQ(Code(DivuVov_DigestGetHashByOffset(handle, 1, &offset, &length, &hashes, nullptr)),
            DIVUVOV_INVAL);
}

/*
 * Disk data base copy.
 */

TEST_F(DiskClone, DDBCopyTakesTheSelectedKeysOnly) {
  std::string from = dir_ / "from.plax";
  std::string to = dir_ / "to.plax";
  ASSERT_EQ(Code(TestCreateDisk(from, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64)), DIVUVOV_SUCCESS);
  // The order matters: the columns of the table below follow it. The last key belongs to no
  // selection and is copied in every case.
  const char *keys[] = {
      "thinProvisioned", "uuid",        "digestFilename", "digestType", "nativeParentHint",
      "nativeParentCID", "toolsVersion"};
  struct Case {
    uint32_t selection;
    std::vector<bool> copied; /* per key above */
  } cases[] = {
      {0, {false, false, false, false, false, false, true}},
      {DIVUVOV_DDB_COPY_THIN_PROVISIONED, {true, false, false, false, false, false, true}},
      {DIVUVOV_DDB_COPY_UUID, {false, true, false, false, false, false, true}},
      {DIVUVOV_DDB_COPY_DIGEST, {false, false, true, true, false, false, true}},
      {DIVUVOV_DDB_COPY_NATIVE_PARENT, {false, false, false, false, true, true, true}},
      {0xF, {true, true, true, true, true, true, true}},
  };
  DiskHandle *source = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(from.c_str(), OPEN_NOIO, nullptr, &source)), DIVUVOV_SUCCESS);
  for (const char *key : keys) {
    // The value is made from the key, so a value that lands under the wrong key is not taken for a
    // copy.
    ASSERT_EQ(Code(DivuVov_DBSet(source, key, (std::string("v-") + key).c_str())), DIVUVOV_SUCCESS);
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.selection);
    // A new destination for each case, so keys copied by an earlier case cannot make a later one
    // pass.
    ASSERT_EQ(Code(TestCreateDisk(to, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64)), DIVUVOV_SUCCESS);
    DiskHandle *destination = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(to.c_str(), OPEN_NOIO, nullptr, &destination)), DIVUVOV_SUCCESS);
    char *uuidBefore = nullptr;
    // Read before the copy, because a new disk already has a uuid of its own.
    DivuVov_DBGet(destination, "uuid", &uuidBefore);
    EXPECT_EQ(Code(DivuVov_CopyDDB(source, destination, c.selection)), DIVUVOV_SUCCESS);
    for (size_t i = 0; i < std::size(keys); i++) {
      char *value = nullptr;
      DivuVov_DBGet(destination, keys[i], &value);
      // A key that is absent leaves value null and counts as not copied. The same holds for a key
      // that has some other value, such as the destination's own uuid.
      bool copied = value != nullptr && std::string(value) == std::string("v-") + keys[i];
      EXPECT_EQ(copied, c.copied[i]) << keys[i];
      if (!c.copied[i] && strcmp(keys[i], "uuid") == 0) {
        /* The destination keeps the identity it was made with. */
        EXPECT_STREQ(value, uuidBefore);
      }
      free(value);
    }
    free(uuidBefore);
    DivuVov_Close(destination);
    // Frees the name, so that the next turn can create its disk at the same path.
    ASSERT_EQ(Code(DivuVov_Unlink(to.c_str(), nullptr)), DIVUVOV_SUCCESS);
  }
  DivuVov_Close(source);
}

TEST_F(DiskClone, DDBCopyTakesTheGrainOnlyWhereTheDestinationHasNone) {
  std::string from = dir_ / "from.plax";
  ASSERT_EQ(Code(TestCreateDisk(from, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64)), DIVUVOV_SUCCESS);
  DiskHandle *source = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(from.c_str(), OPEN_NOIO, nullptr, &source)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_DBSet(source, "grain", "64")), DIVUVOV_SUCCESS);
  // The cast gives both list elements the same type, which the braced list needs. The null entry
  // stands for a destination without a grain, the other for one that already says 8.
  for (const char *existing : {static_cast<const char *>(nullptr), "8"}) {
    std::string to = dir_ / (existing == nullptr ? "a.plax" : "b.plax");
    ASSERT_EQ(Code(TestCreateDisk(to, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64)), DIVUVOV_SUCCESS);
    DiskHandle *destination = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(to.c_str(), OPEN_NOIO, nullptr, &destination)), DIVUVOV_SUCCESS);
    if (existing != nullptr) {
      ASSERT_EQ(Code(DivuVov_DBSet(destination, "grain", existing)), DIVUVOV_SUCCESS);
    }
    EXPECT_EQ(Code(DivuVov_CopyDDB(source, destination, 0)), DIVUVOV_SUCCESS);
    char *grain = nullptr;
    DivuVov_DBGet(destination, "grain", &grain);
    // The source's 64 fills the gap in the first destination, while the second keeps its 8. No
    // selection flag is needed for this.
    EXPECT_STREQ(grain, existing == nullptr ? "64" : existing);
    free(grain);
    DivuVov_Close(destination);
  }
  DivuVov_Close(source);
}

/*
 * Rename on one file system (across two: see the root-labelled tests).
 */

TEST_F(DiskClone, RenameMovesEveryFileAndKeepsDataAndIdentity) {
  for (bool child : {false, true}) {
    SCOPED_TRACE(child ? "child" : "base");
    // Each turn has a directory of its own, so the search for left-over names sees only the files
    // of that turn.
    TempDir dir;
    std::string source = dir / "old.plax";
    ASSERT_EQ(
        Code(TestCreateDisk(child ? dir / "base.plax" : source, DIVUVOV_CREATETYPE_TWOGB_SPARSE,
                            kCapacity, TestDiskOptions{.maxExtentSize = 1024})),
        DIVUVOV_SUCCESS);
    if (child) {
      ASSERT_EQ(Code(TestCreateChild(dir / "base.plax", source)), DIVUVOV_SUCCESS);
    }
    WriteSpots(source, 3);
    std::string expected = ReadAll(source);
    // Remembered to show that a rename is not a copy with a new identity.
    std::string uuid = TestDiskEntry(source, "uuid");
    ASSERT_EQ(Code(DivuVov_Rename(source.c_str(), (dir / "new.plax").c_str(), nullptr)),
              DIVUVOV_SUCCESS);
    EXPECT_FALSE(File_Exists(source.c_str()));
    EXPECT_TRUE(ReadAll(dir / "new.plax") == expected);
    EXPECT_EQ(TestDiskEntry(dir / "new.plax", "uuid"), uuid);
    for (const std::string &name : TestDirectoryNames(dir.path())) {
      // All files of the disk start with old before the rename, so one such name left over means a
      // file was missed. A base keeps its own name and passes.
      EXPECT_EQ(name.find("old"), std::string::npos) << name;
    }
  }
}

TEST_F(DiskClone, RenameOntoAnExistingNameIsRefused) {
  std::string a = dir_ / "a.plax";
  std::string b = dir_ / "b.plax";
  ASSERT_EQ(Code(TestCreateDisk(a, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(TestCreateDisk(b, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, 64)), DIVUVOV_SUCCESS);
  std::vector<std::string> before = TestDirectoryNames(dir_.path());
  EXPECT_EQ(Code(DivuVov_Rename(a.c_str(), b.c_str(), nullptr)), DIVUVOV_FILEEXISTS);
  // A missing new name is a bad argument, not a conflict, and must leave the directory alone just
  // the same.
  EXPECT_EQ(Code(DivuVov_Rename(a.c_str(), nullptr, nullptr)), DIVUVOV_INVAL);
  EXPECT_EQ(TestDirectoryNames(dir_.path()), before);
}

/* The inode numbers of the files in a directory, by name. */
std::map<std::string, ino_t> Inodes(const std::string &directory) {
  std::map<std::string, ino_t> inodes;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    struct stat st = {};
    // Only regular files are taken. Directories are skipped, which lets a test keep its target
    // directory inside the one it examines.
    if (stat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      inodes[entry.path().filename()] = st.st_ino;
    }
  }
  return inodes;
}

/* Within one file system the files are moved, not copied: every file keeps its inode, under the
 * name the naming rules give the new disk. */
TEST_F(DiskClone, RenameOnOneFileSystemMovesTheFilesThemselves) {
  struct Case {
    uint32_t createType;
    std::vector<std::string> newNames;
  } cases[] = {
      {DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, {"new.plax"}},
      {DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, {"new.plax", "new-flat.plax"}},
      {DIVUVOV_CREATETYPE_TWOGB_SPARSE,
       {"new.plax", "new-s001.plax", "new-s002.plax", "new-s003.plax", "new-s004.plax"}},
      {DIVUVOV_CREATETYPE_TWOGB_FLAT,
       {"new.plax", "new-f001.plax", "new-f002.plax", "new-f003.plax", "new-f004.plax"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.createType);
    TempDir dir;
    std::string source = dir / "old.plax";
    ASSERT_EQ(Code(TestCreateDisk(source, c.createType, kCapacity,
                                  TestDiskOptions{.maxExtentSize = 1024})),
              DIVUVOV_SUCCESS);
    WriteSpots(source, 4);
    std::string expected = ReadAll(source);
    // Taken before the target directory and the rename, so it holds just the files of the old disk
    // with their inode numbers.
    std::map<std::string, ino_t> before = Inodes(dir.path());
    std::filesystem::create_directories(dir / "moved");
    std::string target = dir / "moved/new.plax";
    ASSERT_EQ(Code(DivuVov_Rename(source.c_str(), target.c_str(), nullptr)), DIVUVOV_SUCCESS);
    EXPECT_TRUE(ReadAll(target) == expected);
    std::map<std::string, ino_t> after = Inodes(dir / "moved");
    std::vector<std::string> names;
    for (const auto &[name, inode] : after) {
      names.push_back(name);
    }
    std::vector<std::string> wanted = c.newNames;
    // The map hands out names in sorted order, so the expected list must be sorted too:
    // new-f001.plax comes before new.plax, as a hyphen sorts before a dot.
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(names, wanted);
    // The moved directory still lies in here but is not a regular file, so an empty map means that
    // every file of the disk has left.
    EXPECT_TRUE(Inodes(dir.path()).empty());
    for (const auto &[name, inode] : before) {
      // Swaps the three letters of the old stem: old-s001.plax becomes new-s001.plax, and old.plax
      // becomes new.plax.
      std::string moved = "new" + name.substr(3);
      // A separate descriptor is written anew because its text names the extents, so its inode may
      // change. In the monolithic sparse disk the data is in that same file, which therefore has
      // to be moved.
      if (moved != "new.plax" || c.createType == DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE) {
        EXPECT_EQ(after[moved], inode) << name << " was not moved";
      }
    }
  }
}

/* A child moved into another directory still finds its parent: its relative hint is made again
 * for its new place. */
TEST_F(DiskClone, RenameIntoAnotherDirectoryKeepsTheChildsParent) {
  std::string child = MakeSource("child.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, true);
  std::string expected = ReadAll(child);
  std::filesystem::create_directories(dir_ / "sub");
  std::string target = dir_ / "sub/child.plax";
  ASSERT_EQ(Code(DivuVov_Rename(child.c_str(), target.c_str(), nullptr)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(ReadAll(target) == expected);
  // The base stays where it was, one level up, so the hint has to become its full path; the bare
  // name would be looked for in sub.
  EXPECT_NE(FileBytes(target).find("parentFileNameHint=\"" + (dir_ / "base-child.plax") + "\""),
            std::string::npos);
  /* And back beside its parent: the full path it names now serves from anywhere. */
  ASSERT_EQ(Code(DivuVov_Rename(target.c_str(), child.c_str(), nullptr)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(ReadAll(child) == expected);
}

/* The digest disk stays behind for now: a disk moved into another directory still finds it. */
TEST_F(DiskClone, RenameIntoAnotherDirectoryKeepsTheDigestReachable) {
  std::string source = dir_ / "old.plax";
  ASSERT_EQ(Code(TestCreateDisk(source, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)),
            DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_DigestEnable(source.c_str(), nullptr, nullptr, nullptr)), DIVUVOV_SUCCESS);
  std::filesystem::create_directories(dir_ / "sub");
  std::string target = dir_ / "sub/new.plax";
  ASSERT_EQ(Code(DivuVov_Rename(source.c_str(), target.c_str(), nullptr)), DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  // The digest is looked for when the disk opens, so only a new open from the new place shows that
  // the reference still leads to it.
  ASSERT_EQ(Code(DivuVov_Open(target.c_str(), OPEN_RDONLY, nullptr, &handle)), DIVUVOV_SUCCESS);
  EXPECT_NE(handle->digest, nullptr);
  DivuVov_Close(handle);
}

/* A rename that fails part-way (here its new descriptor cannot be written) moves every file back:
 * the disk is whole under its old name and nothing is left under the new one. */
TEST_F(DiskClone, RenameThatFailsPartWayRollsBack) {
  for (uint32_t createType :
       {DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE,
        DIVUVOV_CREATETYPE_TWOGB_SPARSE}) {
    SCOPED_TRACE(createType);
    TempDir dir;
    std::string source = dir / "old.plax";
    ASSERT_EQ(
        Code(TestCreateDisk(source, createType, kCapacity, TestDiskOptions{.maxExtentSize = 1024})),
        DIVUVOV_SUCCESS);
    WriteSpots(source, 5);
    std::string expected = ReadAll(source);
    // This list and the raw bytes below are the state that the roll-back has to restore.
    std::vector<std::string> before = TestDirectoryNames(dir.path());
    std::string oldText = FileBytes(source);
    DivuVovError error;
    {
      // Moving a file within one file system does not make it grow, so the limit leaves the moves
      // alone and strikes only when text is written.
      FileSizeLimit limit(64);
      error = DivuVov_Rename(source.c_str(), (dir / "new.plax").c_str(), nullptr);
    }
    EXPECT_NE(Code(error), DIVUVOV_SUCCESS);
    EXPECT_EQ(TestDirectoryNames(dir.path()), before);
    // Compared byte for byte, so a descriptor that was rewritten with the same meaning but
    // different text would also be caught.
    EXPECT_TRUE(FileBytes(source) == oldText);
    EXPECT_TRUE(ReadAll(source) == expected);
  }
}

/* A name that turns out to be taken part-way through the moves (a dangling link passes the first
 * check) stops the rename: the files moved so far go back and the link is left alone. */
TEST_F(DiskClone, RenameThatMeetsATakenNamePartWayRollsBack) {
  std::string source = dir_ / "old.plax";
  ASSERT_EQ(Code(TestCreateDisk(source, DIVUVOV_CREATETYPE_TWOGB_SPARSE, kCapacity,
                                TestDiskOptions{.maxExtentSize = 1024})),
            DIVUVOV_SUCCESS);
  WriteSpots(source, 6);
  std::string expected = ReadAll(source);
  // The link leads nowhere, so a check that follows links takes the name for free, while the name
  // itself is occupied. It is the third of the four extent names.
  ASSERT_EQ(symlink("nowhere", (dir_ / "new-s003.plax").c_str()), 0);
  // Listed after the link is in place, so the link itself must still be there after the roll-back.
  std::vector<std::string> before = TestDirectoryNames(dir_.path());
  EXPECT_EQ(Code(DivuVov_Rename(source.c_str(), (dir_ / "new.plax").c_str(), nullptr)),
            DIVUVOV_FILEEXISTS);
  EXPECT_EQ(TestDirectoryNames(dir_.path()), before);
  EXPECT_TRUE(ReadAll(source) == expected);
  char target[64] = {};
  // The length of the word nowhere is 7. Reading that back shows that the link is still a link and
  // was not replaced by a file; a failure would give -1.
  EXPECT_EQ(readlink((dir_ / "new-s003.plax").c_str(), target, sizeof target - 1), 7);
}

/* The new descriptor is made by whoever runs the rename: it takes the old one's access bits and
 * never a set-user-ID or set-group-ID bit, not even for the moment before its text is written
 * over it. Each file the rename opens or makes, the old descriptor aside, is looked at through
 * the descriptor the file layer got for it, so that a bit the final file loses is still seen. */
TEST_F(DiskClone, RenameNeverMakesASetIdDescriptor) {
  std::string source = dir_ / "old.plax";
  ASSERT_EQ(Code(TestCreateDisk(source, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, kCapacity)),
            DIVUVOV_SUCCESS);
  ASSERT_EQ(chmod(source.c_str(), 06640), 0);
  struct stat old = {};
  ASSERT_EQ(stat(source.c_str(), &old), 0);
  // Makes sure that both set-ID bits really took hold on the old file. If the system had dropped
  // them, the test would pass without testing anything.
  ASSERT_EQ(old.st_mode & 07777, 06640u);
  struct Seen {
    ino_t old;
    std::vector<mode_t> modes;
    static void Look(void *data, int fd) {
      Seen *seen = static_cast<Seen *>(data);
      struct stat st = {};
      // The old descriptor is known by its inode, as it rightly carries the bits. Whatever cannot
      // be examined or is not a regular file is left out.
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino != seen->old) {
        seen->modes.push_back(st.st_mode & 07777);
      }
    }
  } seen{old.st_ino, {}};
  FileIOMadeRecorder recorder = {
      [](void *data, int, const char *, int fd) { Seen::Look(data, fd); },
      [](void *, int, const char *, int, const char *) {}, &seen,
      [](void *data, int fd, int) {
        Seen::Look(data, fd);
        return true;
      }};
  std::string target = dir_ / "new.plax";
  const FileIOMadeRecorder *before = FileIO_SetMadeRecorder(&recorder);
  DivuVovError error = DivuVov_Rename(source.c_str(), target.c_str(), nullptr);
  // Put back before the first assertion, because a failing ASSERT returns at once and would leave
  // the file layer with a pointer to this stack frame.
  FileIO_SetMadeRecorder(before);
  ASSERT_EQ(Code(error), DIVUVOV_SUCCESS);
  // An empty list would let the loop below pass without checking a single file.
  EXPECT_FALSE(seen.modes.empty()) << "the new descriptor was not seen";
  for (mode_t mode : seen.modes) {
    EXPECT_EQ(mode & 06000, 0u) << std::oct << mode;
  }
  struct stat made = {};
  ASSERT_EQ(stat(target.c_str(), &made), 0);
  // The old mode 06640 without its set-ID bits is 0640, so the ordinary access bits must come over
  // unchanged.
  EXPECT_EQ(made.st_mode & 07777, 0640u);
}

/* The change-tracking file goes along with the disk, with its history. */
TEST_F(DiskClone, RenameCarriesTheChangeTracking) {
  std::string source = dir_ / "old.plax";
  ASSERT_EQ(Code(TestCreateDisk(source, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)),
            DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(source.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
  DivuVovChangeSetRecord *record = nullptr;
  ASSERT_EQ(DivuVov_ChangeTrackerNewSet(handle, &record), 0u);
  // The id is copied out before the record is handed to the commit, and is not read from the
  // record after that.
  DivuVovChangeId before = record->id;
  DivuVov_ChangeTrackerCommitSet(handle, record);
  DivuVov_Close(handle);
  ASSERT_TRUE(File_Exists((dir_ / "old-ctk.plax").c_str()));

  std::string target = dir_ / "new.plax";
  ASSERT_EQ(Code(DivuVov_Rename(source.c_str(), target.c_str(), nullptr)), DIVUVOV_SUCCESS);
  // The tracking file follows the naming of the disk, so old-ctk.plax has to be gone and
  // new-ctk.plax has to be in its place.
  EXPECT_FALSE(File_Exists((dir_ / "old-ctk.plax").c_str()));
  EXPECT_TRUE(File_Exists((dir_ / "new-ctk.plax").c_str()));
  ASSERT_EQ(Code(DivuVov_Open(target.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(DivuVov_BlockTrackIsActive(handle));
  DivuVovChangeId after = {};
  EXPECT_EQ(DivuVov_ChangeTrackerGetState(handle, &after), 0u);
  // The same id as before the rename means that the tracking was carried on; tracking begun afresh
  // would have an id of its own.
  EXPECT_STREQ(after.changeId, before.changeId);
  DivuVov_Close(handle);
}

/* A clone asked to keep the source's tracking (3) gets a copy with the same history; asked for new
 * tracking (2) a tracking file of its own. */
TEST_F(DiskClone, CloneCarriesTheChangeTrackingAsAsked) {
  std::string source = dir_ / "src.plax";
  ASSERT_EQ(Code(TestCreateDisk(source, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)),
            DIVUVOV_SUCCESS);
  DiskHandle *handle = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(source.c_str(), 0, nullptr, &handle)), DIVUVOV_SUCCESS);
  ASSERT_EQ(DivuVov_EnableChangeTracking(handle, 0, true), 0u);
  DivuVovChangeId state = {};
  // The source's state is read before either clone, and each copy is judged against it.
  ASSERT_EQ(DivuVov_ChangeTrackerGetState(handle, &state), 0u);
  for (uint32_t tracking : {2u, 3u}) {
    SCOPED_TRACE(tracking);
    std::string destination = dir_ / ("copy" + std::to_string(tracking) + ".plax");
    DivuVovCreateParam param =
        TestDiskCreateParam(destination, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity);
    param.changeTracking = tracking;
    ASSERT_EQ(Code(DivuVov_Clone(handle, &param, nullptr, nullptr)), DIVUVOV_SUCCESS);
    DiskHandle *copy = nullptr;
    ASSERT_EQ(Code(DivuVov_Open(destination.c_str(), 0, nullptr, &copy)), DIVUVOV_SUCCESS);
    // Tracking is active in both copies, so this alone does not tell the two modes apart; the
    // comparison of ids below does.
    EXPECT_TRUE(DivuVov_BlockTrackIsActive(copy));
    DivuVovChangeId copied = {};
    EXPECT_EQ(DivuVov_ChangeTrackerGetState(copy, &copied), 0u);
    if (tracking == 3) {
      EXPECT_STREQ(copied.changeId, state.changeId);
    } else {
      // New tracking must not claim the history of the source, so an equal id is an error here.
      EXPECT_STRNE(copied.changeId, state.changeId);
    }
    DivuVov_Close(copy);
  }
  DivuVov_Close(handle);
}

/*
 * Reparent.
 */

TEST_F(DiskClone, ParentHintForms) {
  // The directory is made so that the path through other/.. can be resolved. The disks named in
  // the cases are never created, so the hint is formed from the paths alone.
  std::filesystem::create_directories(dir_ / "other");
  struct Case {
    std::string child;
    std::string parent;
    std::string hint;
  } cases[] = {
      {dir_ / "child.plax", dir_ / "base.plax", "base.plax"},
      {dir_ / "child.plax", dir_ / "other/base.plax", dir_ / "other/base.plax"},
      {dir_ / "child.plax", dir_ / "other/../base.plax", "base.plax"},
      {dir_ / "child.plax", "http://host/disks/base.plax", "http://host/disks/base.plax"},
      {dir_ / "child.plax", "https://host/base.plax", "https://host/base.plax"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.parent);
    char *hint = nullptr;
    ASSERT_EQ(Code(DivuVovParentHint(c.child.c_str(), c.parent.c_str(), &hint)), DIVUVOV_SUCCESS);
    // A parent beside the child gives its bare name, also when the path takes a detour through
    // other/.. to get there. A parent elsewhere gives the full path, and a web address is kept as
    // it is.
    EXPECT_STREQ(hint, c.hint.c_str());
    free(hint);
  }
}

TEST_F(DiskClone, ReparentPointsTheChildAtTheMovedParent) {
  std::string child = MakeSource("child.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, true);
  std::string expected = ReadAll(child);
  std::filesystem::create_directories(dir_ / "store");
  std::string moved = dir_ / "store/base.plax";
  // Moved with the plain system call, so the child's descriptor knows nothing of it and still
  // names the old file.
  ASSERT_EQ(rename((dir_ / "base-child.plax").c_str(), moved.c_str()), 0);
  // Shows that the link is really broken first; without this the success after the reparent would
  // prove little.
  EXPECT_EQ(ReadAll(child), "<cannot open>");
  ASSERT_EQ(Code(DivuVov_Reparent(child.c_str(), moved.c_str(), nullptr)), DIVUVOV_SUCCESS);
  EXPECT_TRUE(ReadAll(child) == expected);
  /* Back beside the child: the bare name. */
  ASSERT_EQ(rename(moved.c_str(), (dir_ / "base.plax").c_str()), 0);
  // At this point the child still names the place under store, which no longer has the file, so
  // the reparent has to work on a child whose parent is missing.
  ASSERT_EQ(Code(DivuVov_Reparent(child.c_str(), (dir_ / "base.plax").c_str(), nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_TRUE(ReadAll(child) == expected);
  EXPECT_NE(FileBytes(child).find("parentFileNameHint=\"base.plax\""), std::string::npos);
}

TEST_F(DiskClone, ReparentNeedsAParentAndKeepsTheExpectedContent) {
  std::string base = dir_ / "base.plax";
  ASSERT_EQ(Code(TestCreateDisk(base, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)),
            DIVUVOV_SUCCESS);
  LogCapture log;
  // The disk has no parent, so there is no hint to replace, and the call is refused whichever path
  // is given.
  EXPECT_EQ(Code(DivuVov_Reparent(base.c_str(), base.c_str(), nullptr)), DIVUVOV_INVAL);
  EXPECT_TRUE(log.Saw("no parent detected"));
  EXPECT_EQ(Code(DivuVovReparentInt(base.c_str(), base.c_str(), nullptr, false, true)),
            DIVUVOV_INVAL);
  /* Re-pointed at a disk with other content, the child does not open over it. */
  std::string child = MakeSource("child.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, true);
  std::string other = dir_ / "other.plax";
  ASSERT_EQ(Code(TestCreateDisk(other, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)),
            DIVUVOV_SUCCESS);
  // Seed 9 gives this disk content other than that of the base, which was written with seed 1.
  WriteSpots(other, 9);
  // The reparent itself succeeds, since it does not judge the content of the new parent. The
  // mismatch comes out when the chain is opened.
  ASSERT_EQ(Code(DivuVov_Reparent(child.c_str(), other.c_str(), nullptr)), DIVUVOV_SUCCESS);
  EXPECT_EQ(ReadAll(child), "<cannot open>");
}

/*
 * Sector-range copies.
 */

TEST_F(DiskClone, CopyDataChecksItsChunks) {
  std::string from = MakeSource("from.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, false);
  std::string to = dir_ / "to.plax";
  ASSERT_EQ(Code(TestCreateDisk(to, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)),
            DIVUVOV_SUCCESS);
  DiskHandle *source = nullptr;
  DiskHandle *destination = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(from.c_str(), OPEN_RDONLY, nullptr, &source)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_Open(to.c_str(), 0, nullptr, &destination)), DIVUVOV_SUCCESS);
  struct Case {
    const char *name;
    std::vector<DivuVovCopyChunk> chunks;
    uint32_t code;
  } cases[] = {
      {"destinations touch end to start", {{1000, 10, 0}, {1010, 10, 10}}, DIVUVOV_SUCCESS},
      {"destinations overlap by one", {{1000, 10, 0}, {2000, 10, 9}}, DIVUVOV_INVAL},
      {"sources overlap by one", {{1000, 10, 0}, {1009, 10, 100}}, DIVUVOV_INVAL},
      {"past the source end", {{kCapacity - 5, 10, 0}}, DIVUVOV_INVAL},
      {"past the destination end", {{0, 10, kCapacity - 5}}, DIVUVOV_INVAL},
      {"no chunks", {}, DIVUVOV_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        Code(DivuVovCopyDataInt(source, destination, c.chunks.data(),
                                static_cast<uint32_t>(c.chunks.size()), false, nullptr, nullptr)),
        c.code);
  }
  std::vector<uint8_t> copied(20 * 512);
  ASSERT_EQ(Code(DivuVov_Read(destination, 0, 20, copied.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  // Sectors 0 to 19 must still hold what the first case copied. The second case would have put
  // zeros from source sector 2000 over sectors 9 to 18, so a refused call must not have written
  // any of its chunks.
  EXPECT_EQ(std::string(copied.begin(), copied.end()), PatternBytes(1000 * 512 + 1, 20 * 512));
  DivuVov_Close(source);
  DivuVov_Close(destination);
}

bool CountAndStop(void *data, uint64_t done, uint64_t total) {
  auto *calls = static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(data);
  calls->emplace_back(done, total);
  // The first call returns true and lets the copy go on; the second returns false and asks it to
  // stop. Each call is recorded before that.
  return calls->size() < 2;
}

TEST_F(DiskClone, CopyDataSkipsZeroPiecesReportsProgressAndStopsWhenAsked) {
  std::string from = MakeSource("from.plax", DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, false);
  std::string to = dir_ / "to.plax";
  ASSERT_EQ(Code(TestCreateDisk(to, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kCapacity)),
            DIVUVOV_SUCCESS);
  DiskHandle *source = nullptr;
  DiskHandle *destination = nullptr;
  ASSERT_EQ(Code(DivuVov_Open(from.c_str(), OPEN_RDONLY, nullptr, &source)), DIVUVOV_SUCCESS);
  ASSERT_EQ(Code(DivuVov_Open(to.c_str(), 0, nullptr, &destination)), DIVUVOV_SUCCESS);
  // A value that is not zero, so a zero sector written over it would be noticed.
  std::vector<uint8_t> marker(512, 0xAB);
  ASSERT_EQ(Code(DivuVov_Write(destination, 3000, 1, marker.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  // Source sector 2000 lies outside all the spots and reads as zeros; its destination is the
  // sector that holds the marker.
  DivuVovCopyChunk zeros = {2000, 1, 3000};
  EXPECT_EQ(Code(DivuVovCopyDataInt(source, destination, &zeros, 1, true, CountAndStop, &calls)),
            DIVUVOV_SUCCESS);
  std::vector<uint8_t> back(512);
  ASSERT_EQ(Code(DivuVov_Read(destination, 3000, 1, back.data(), nullptr, nullptr)),
            DIVUVOV_SUCCESS);
  EXPECT_EQ(back, marker);
  // The skipped sector still counts as done, so the single report says one of one.
  EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{1, 1}}));
  calls.clear();
  // Long enough to bring a second progress report before the copy is complete, which is when the
  // callback asks to stop.
  DivuVovCopyChunk large = {0, 1024, 0};
  EXPECT_EQ(Code(DivuVovCopyDataInt(source, destination, &large, 1, false, CountAndStop, &calls)),
            DIVUVOV_CANCELLED);
  // Once the callback has returned false it must not be called again.
  EXPECT_EQ(calls.size(), 2u);
  DivuVov_Close(source);
  DivuVov_Close(destination);
}

}  // namespace
