/*
 * Info files: written with every key in a fixed order, read back with defaults for the optional
 * keys, partition pairs read up to the first gap, and refused when they are not root's own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "runDirectory.h"

namespace {

using Pairs = std::set<std::pair<std::string, std::string>>;

// The tests build a handle or an info text by hand, pass it through RireVuvurReadInfoFile and
// RireVuvurWriteInfoFile, and compare fields, text and result codes. The writer only rewrites a
// file that exists, so WriteInfoText has to create one first, even an empty one. A read turns the
// order of the partition records around, which is why this helper gathers them in a set: it
// compares which mount path belongs to which loop path, whatever their order. The tests count on
// running as root, since they expect files owned by uid 0 and give one away with chown.
Pairs PartitionPairs(const FuseDiskHandle *handle) {
  Pairs pairs;
  for (const FusePartitionMount *mount = handle->partitionMounts; mount != nullptr;
       mount = mount->next) {
    pairs.emplace(mount->mountPath, mount->loopPath);
  }
  return pairs;
}

// These are the three keys a read cannot do without. Each line ends in a newline, so tests can
// append further keys directly.
constexpr char kRequiredKeys[] =
    "backingPath = \"/disks/a.plax\"\n"
    "diskName = \"/disks/a.plax\"\n"
    "mountPath = \"/mnt/a\"\n";

using InfoFile = RunDirectoryTest;

TEST_F(InfoFile, RoundTripKeepsEveryFieldAndPairing) {
  FuseDiskHandle *handle = RireVuvurAllocHandle();
  handle->ID = 42;
  handle->diskName = strdup("user@host:[ds] vm/vm.plax");
  // The quotes, bars and line break must come back unchanged, although the file itself uses quotes
  // around values and line breaks between keys.
  handle->backingPath = strdup("[ds] vm/vm \"quoted\" |bar|\nline.plax");
  handle->mountPath = strdup("/run/ostrel/fuse/42");
  handle->flatPath = strdup("/run/ostrel/fuse/42/flat");
  handle->infoPath = RireVuvurGetInfoPath(42);
  handle->openFlags = RIREVUVUR_OPEN_FLAG_READ_ONLY;
  handle->refCount = 3;
  handle->privateFlatFile = false;
  handle->isRemote = true;
  handle->readOnly = true;
  // Each mount is added at the front of the list, so adding c, b, a leaves a first, and the writer
  // numbers it 0.
  RireVuvurAddPartitionMount(handle, "/mnt/c", "/dev/loop2");
  RireVuvurAddPartitionMount(handle, "/mnt/b", "/dev/loop1");
  RireVuvurAddPartitionMount(handle, "/mnt/a", "/dev/loop0");
  // The empty file is needed because a write to a missing info file fails with RIREVUVUR_DICT.
  WriteInfoText(42, "");
  ASSERT_EQ(RireVuvurWriteInfoFile(handle), RIREVUVUR_SUCCESS);

  // Keys in the writer's order, the partition pairs numbered from the front of the list.
  std::string text = ReadText(InfoPath(42));
  const char *order[] = {"backingPath =",
                         "diskName =",
                         "mountPath =",
                         "refCount =",
                         "privateFlatFile =",
                         "isRemote =",
                         "openFlags =",
                         "readOnly =",
                         "mountPath0 = \"/mnt/a\"",
                         "loopPath0 = \"/dev/loop0\"",
                         "mountPath1 = \"/mnt/b\"",
                         "loopPath1 = \"/dev/loop1\"",
                         "mountPath2 = \"/mnt/c\"",
                         "loopPath2 = \"/dev/loop2\""};
  size_t position = 0;
  for (const char *key : order) {
    // Each search starts just past the previous match, so a key that appears only earlier in the
    // file is not found and the order is proved along with the presence.
    size_t found = text.find(key, position);
    ASSERT_NE(found, std::string::npos) << key << " in\n" << text;
    position = found + 1;
  }
  struct stat status;
  // lstat does not follow links, so a link put in place of the file would fail the regular-file
  // check.
  ASSERT_EQ(lstat(InfoPath(42).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The mask keeps the set-ID and sticky bits as well as the permissions, so none of them may be
  // set either.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, 0u);

  FuseDiskHandle *read = nullptr;
  ASSERT_EQ(RireVuvurReadInfoFile(42, &read), RIREVUVUR_SUCCESS);
  EXPECT_EQ(read->ID, 42u);
  EXPECT_STREQ(read->diskName, handle->diskName);
  EXPECT_STREQ(read->backingPath, handle->backingPath);
  EXPECT_STREQ(read->mountPath, handle->mountPath);
  EXPECT_STREQ(read->flatPath, handle->flatPath);
  EXPECT_STREQ(read->infoPath, handle->infoPath);
  EXPECT_EQ(read->openFlags, RIREVUVUR_OPEN_FLAG_READ_ONLY);
  EXPECT_EQ(read->refCount, 3);
  EXPECT_FALSE(read->privateFlatFile);
  EXPECT_TRUE(read->isRemote);
  EXPECT_TRUE(read->readOnly);
  EXPECT_FALSE(read->borrowed);
  EXPECT_EQ(read->keyRing, nullptr);
  EXPECT_EQ(PartitionPairs(read), PartitionPairs(handle));

  // Written again and read again, the numbers change but every pair stays together.
  ASSERT_EQ(RireVuvurWriteInfoFile(read), RIREVUVUR_SUCCESS);
  FuseDiskHandle *again = nullptr;
  ASSERT_EQ(RireVuvurReadInfoFile(42, &again), RIREVUVUR_SUCCESS);
  EXPECT_EQ(PartitionPairs(again), PartitionPairs(handle));
  // The reader also adds at the front: the file's a, b, c becomes the list c, b, a, and the second
  // write gives number 0 to c.
  EXPECT_NE(ReadText(InfoPath(42)).find("mountPath0 = \"/mnt/c\""), std::string::npos);
  RireVuvurFreeHandle(again);
  RireVuvurFreeHandle(read);
  RireVuvurFreeHandle(handle);
}

/* What a partition mount is known by stays with its own record through a write and a read: a
 * mount ID or unique mount ID lost or given to another record would have the mount taken for
 * another one, or one of another user's taken for it. */
TEST_F(InfoFile, PartitionMountIdsStayWithTheirRecord) {
  FuseDiskHandle *handle = RireVuvurAllocHandle();
  handle->ID = 43;
  handle->diskName = strdup("/disks/b.plax");
  handle->backingPath = strdup("/disks/b.plax");
  handle->mountPath = strdup("/run/ostrel/fuse/43");
  handle->flatPath = strdup("/run/ostrel/fuse/43/flat");
  handle->infoPath = RireVuvurGetInfoPath(43);
  // One partition mount as it should come back. A mount ID of -1 and zeros in the other number
  // fields stand for values that are not known.
  struct Record {
    const char *mountPath;
    long mountId;
    uint64_t uniqueId;
    uint64_t flatDevice; /* the loop's backing file, as the loop driver tells it */
    uint64_t flatInode;
  };
  // The large values show up any narrowing on the way: cut to 32 bits, 0x1234567890 would become
  // 0x34567890 and the inode 0x100000002 would become 2.
  const Record records[] = {
      {"/mnt/old", -1, 0, 0, 0},               // an older program's: known by its name
      {"/mnt/plain", 71, 0, 0, 0},             // a kernel without unique mount IDs
      {"/mnt/unique", 72, 0x80000123u, 0, 0},  // the first unique IDs lie above 2^31
      {"/mnt/large", 73, 0x1234567890ull, 0, 0},
      {"/mnt/file", 74, 0x80000124u, 0x5d, 0x100000002ull},  // and its loop's file
  };
  for (const Record &record : records) {
    // All records share one loop path, so the mount path is the only thing that tells them apart
    // when they are matched below.
    RireVuvurAddPartitionMount(handle, record.mountPath, "/dev/loop9", record.mountId,
                               record.uniqueId, record.flatDevice, record.flatInode);
  }
  WriteInfoText(43, "");
  ASSERT_EQ(RireVuvurWriteInfoFile(handle), RIREVUVUR_SUCCESS);
  FuseDiskHandle *read = nullptr;
  ASSERT_EQ(RireVuvurReadInfoFile(43, &read), RIREVUVUR_SUCCESS);
  // Written again from what was read: the records' numbers change.
  ASSERT_EQ(RireVuvurWriteInfoFile(read), RIREVUVUR_SUCCESS);
  FuseDiskHandle *again = nullptr;
  ASSERT_EQ(RireVuvurReadInfoFile(43, &again), RIREVUVUR_SUCCESS);
  // Both generations are checked, because the second read sees the records under other numbers
  // than the first.
  for (FuseDiskHandle *copy : {read, again}) {
    int seen = 0;
    for (FusePartitionMount *mount = copy->partitionMounts; mount != nullptr; mount = mount->next) {
      for (const Record &record : records) {
        if (strcmp(mount->mountPath, record.mountPath) == 0) {
          SCOPED_TRACE(record.mountPath);
          EXPECT_EQ(mount->mountId, record.mountId);
          EXPECT_EQ(mount->uniqueId, record.uniqueId);
          EXPECT_EQ(mount->flatDevice, record.flatDevice);
          EXPECT_EQ(mount->flatInode, record.flatInode);
          seen++;
        }
      }
    }
    // The checks above run only for records that are found. This count catches one that was lost,
    // or one that came back twice.
    EXPECT_EQ(seen, 5);
  }
  RireVuvurFreeHandle(again);
  RireVuvurFreeHandle(read);
  RireVuvurFreeHandle(handle);
}

TEST_F(InfoFile, OptionalKeysTakeTheirDefaults) {
  WriteInfoText(7, kRequiredKeys);
  FuseDiskHandle *handle = nullptr;
  ASSERT_EQ(RireVuvurReadInfoFile(7, &handle), RIREVUVUR_SUCCESS);
  EXPECT_EQ(handle->refCount, 0);
  // A file that does not mention the flat file's privacy is read as private. The path is still
  // worked out as the mount path plus "/flat", but RireVuvur_GetFlatFilePath returns null for it.
  EXPECT_TRUE(handle->privateFlatFile);
  EXPECT_FALSE(handle->isRemote);
  EXPECT_EQ(handle->openFlags, 0);
  EXPECT_FALSE(handle->readOnly);
  EXPECT_EQ(handle->partitionMounts, nullptr);
  EXPECT_STREQ(handle->flatPath, "/mnt/a/flat");
  EXPECT_EQ(RireVuvur_GetFlatFilePath(handle), nullptr);
  RireVuvurFreeHandle(handle);
}

TEST_F(InfoFile, PairsStopAtTheFirstGap) {
  struct Case {
    const char *pairs;
    Pairs expected;
  };
  // Numbers are tried from 0 upwards, and a number lacking either half ends the reading. So pair 2
  // is dropped when 1 is missing or has no loop path, and a complete pair 1 is dropped when 0 has
  // no mount path. The last case shows that the order of the lines does not matter.
  const Case cases[] = {
      {"mountPath0 = \"/p0\"\nloopPath0 = \"/dev/loop0\"\n"
       "mountPath2 = \"/p2\"\nloopPath2 = \"/dev/loop2\"\n",
       {{"/p0", "/dev/loop0"}}},
      {"mountPath0 = \"/p0\"\nloopPath0 = \"/dev/loop0\"\nmountPath1 = \"/p1\"\n"
       "mountPath2 = \"/p2\"\nloopPath2 = \"/dev/loop2\"\n",
       {{"/p0", "/dev/loop0"}}},
      {"loopPath0 = \"/dev/loop0\"\nmountPath1 = \"/p1\"\nloopPath1 = \"/dev/loop1\"\n", {}},
      {"loopPath1 = \"/dev/loop1\"\nmountPath1 = \"/p1\"\n"
       "loopPath0 = \"/dev/loop0\"\nmountPath0 = \"/p0\"\n",
       {{"/p0", "/dev/loop0"}, {"/p1", "/dev/loop1"}}},
  };
  for (const Case &c : cases) {
    WriteInfoText(8, std::string(kRequiredKeys) + c.pairs);
    FuseDiskHandle *handle = nullptr;
    // A gap is not an error: the read succeeds and the pairs after the gap are left out without
    // notice.
    ASSERT_EQ(RireVuvurReadInfoFile(8, &handle), RIREVUVUR_SUCCESS) << c.pairs;
    EXPECT_EQ(PartitionPairs(handle), c.expected) << c.pairs;
    RireVuvurFreeHandle(handle);
  }
}

TEST_F(InfoFile, MissingRequiredKeyIsAnInternalError) {
  // The complete file reads; each one without one of the three required keys does not.
  WriteInfoText(9, kRequiredKeys);
  FuseDiskHandle *handle = nullptr;
  ASSERT_EQ(RireVuvurReadInfoFile(9, &handle), RIREVUVUR_SUCCESS);
  RireVuvurFreeHandle(handle);
  for (const char *dropped : {"backingPath", "diskName", "mountPath"}) {
    std::string text;
    std::istringstream lines(kRequiredKeys);
    for (std::string line; std::getline(lines, line);) {
      // rfind with position 0 can match only at the start of the line, and the added space makes
      // it match the whole key name.
      if (line.rfind(std::string(dropped) + " ", 0) != 0) {
        text += line + "\n";
      }
    }
    WriteInfoText(9, text + "refCount = \"1\"\n");
    handle = nullptr;
    EXPECT_EQ(RireVuvurReadInfoFile(9, &handle), RIREVUVUR_INTERNAL) << dropped;
    // A failed read leaves the caller's pointer null, so there is nothing to free.
    EXPECT_EQ(handle, nullptr);
  }
}

TEST_F(InfoFile, MissingFileIsNotMountedAndWriteDoesNotCreateIt) {
  FuseDiskHandle *handle = nullptr;
  EXPECT_EQ(RireVuvurReadInfoFile(10, &handle), RIREVUVUR_DISK_NOT_MOUNTED);
  EXPECT_EQ(handle, nullptr);

  WriteInfoText(10, kRequiredKeys);
  ASSERT_EQ(RireVuvurReadInfoFile(10, &handle), RIREVUVUR_SUCCESS);
  // The handle outlives its file here, as it does when a disk is unmounted while someone still
  // holds a handle.
  ASSERT_EQ(unlink(InfoPath(10).c_str()), 0);
  EXPECT_EQ(RireVuvurWriteInfoFile(handle), RIREVUVUR_DICT);
  // A late write must not bring the file back, since a disk with an info file would be looked up
  // as mounted again.
  EXPECT_FALSE(std::filesystem::exists(InfoPath(10)));
  // For the same missing file, a refresh reports that the disk is not mounted, while the write
  // above reports a dictionary error.
  EXPECT_EQ(RireVuvurRefreshInfo(handle), RIREVUVUR_DISK_NOT_MOUNTED);
  RireVuvurFreeHandle(handle);
}

TEST_F(InfoFile, EntriesRootDidNotMakeAreRefused) {
  // A sound info file elsewhere, reached through a link, owned by another user, or a FIFO.
  std::string elsewhere = dir_ + "/elsewhere.info";
  std::ofstream(elsewhere) << kRequiredKeys;
  ASSERT_EQ(chmod(elsewhere.c_str(), 0644), 0);

  WriteInfoText(11, kRequiredKeys);
  FuseDiskHandle *handle = nullptr;
  // This handle is read while the file is sound, so the writes below have valid contents and are
  // refused only because of what now stands at the path.
  ASSERT_EQ(RireVuvurReadInfoFile(11, &handle), RIREVUVUR_SUCCESS);

  ASSERT_EQ(unlink(InfoPath(11).c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), InfoPath(11).c_str()), 0);
  FuseDiskHandle *refused = nullptr;
  EXPECT_EQ(RireVuvurReadInfoFile(11, &refused), RIREVUVUR_DICT);
  EXPECT_EQ(RireVuvurWriteInfoFile(handle), RIREVUVUR_DICT);
  // The write must not have gone through the link into the file behind it.
  EXPECT_EQ(ReadText(elsewhere), kRequiredKeys);
  struct stat status;
  ASSERT_EQ(lstat(InfoPath(11).c_str(), &status), 0);
  // Nor may the write replace the link with a regular file.
  EXPECT_TRUE(S_ISLNK(status.st_mode));

  ASSERT_EQ(unlink(InfoPath(11).c_str()), 0);
  WriteInfoText(11, kRequiredKeys);
  // Only the owner changes. Contents and mode stay sound, so ownership alone has to cause the
  // refusal.
  ASSERT_EQ(chown(InfoPath(11).c_str(), 65534, 65534), 0);
  EXPECT_EQ(RireVuvurReadInfoFile(11, &refused), RIREVUVUR_DICT);
  EXPECT_EQ(RireVuvurWriteInfoFile(handle), RIREVUVUR_DICT);
  EXPECT_EQ(ReadText(InfoPath(11)), kRequiredKeys);

  ASSERT_EQ(unlink(InfoPath(11).c_str()), 0);
  ASSERT_EQ(mkfifo(InfoPath(11).c_str(), 0644), 0);
  // A plain open of a FIFO for reading waits until a writer appears, so this call must also return
  // without one.
  EXPECT_EQ(RireVuvurReadInfoFile(11, &refused), RIREVUVUR_DICT);
  EXPECT_EQ(refused, nullptr);
  RireVuvurFreeHandle(handle);
}

}  // namespace
