/*
 * A partition mounted from a disk of every format the project reads, and its files read: the
 * same ext4 image written as a flat disk, a fixed and a dynamic virtual hard disk, a Parallels
 * image, and sparse, stream-optimized and split disks made by the disk library's own create.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "../divuvov/vhdTestSupport.h"
#include "diskCreateTestSupport.h"
#include "divuVov.h"
#include "divuVovError.h"
#include "e2eFixture.h"

namespace e2e {
namespace {

constexpr char kText[] = "the same file in every format\n";

/* Writes the disk named by path (without extension) from the raw image; the disk's path. */
using DiskWriter = std::function<std::string(const std::string &stem, const std::string &raw)>;

struct FormatCase {
  const char *name;
  DiskWriter write;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FormatCase &format, std::ostream *out) {
  *out << format.name;
}

bool IsZero(const std::string &bytes, size_t offset, size_t length) {
  for (size_t i = offset; i < offset + length; i++) {
    if (bytes[i] != '\0') {
      return false;
    }
  }
  return true;
}

constexpr size_t kChunk = 64 * 1024;

/* A disk of createType made by the library's create at stem.plax, written with the raw image's
 * non-zero chunks in ascending order (a stream-optimized disk only appends). */
std::string CreatedDisk(const std::string &stem, const std::string &raw, uint32_t createType,
                        uint64_t maxExtentSize = 0, uint32_t changeTracking = 0) {
  std::string path = stem + ".plax";
  std::string bytes = ReadWholeFile(raw);
  if (!DivuVov_Init()) {
    ADD_FAILURE() << "the disk library did not start";
    return path;
  }
  TestDiskOptions options;
  options.maxExtentSize = maxExtentSize;
  options.changeTracking = changeTracking;
  DivuVovError error = TestCreateDisk(path, createType, bytes.size() / 512, options);
  EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
  DiskHandle *handle = nullptr;
  error = DivuVov_Open(path.c_str(), 0, nullptr, &handle);
  EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
  for (size_t offset = 0; handle != nullptr && offset < bytes.size(); offset += kChunk) {
    if (!IsZero(bytes, offset, kChunk)) {
      error = DivuVov_Write(handle, offset / 512, kChunk / 512, bytes.data() + offset, nullptr,
                            nullptr);
      EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    }
  }
  if (handle != nullptr) {
    EXPECT_TRUE(DivuVov_IsSuccess(DivuVov_Close(handle)));
  }
  DivuVov_Exit();
  if (maxExtentSize != 0) {
    // The descriptor and one extent file per maxExtentSize sectors.
    std::string directory = stem.substr(0, stem.rfind('/'));
    std::string name = stem.substr(stem.rfind('/') + 1);
    size_t files = 0;
    for (const std::string &entry : TestDirectoryNames(directory)) {
      files += entry.rfind(name, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(files, 1 + bytes.size() / (maxExtentSize * 512)) << "a split disk";
  }
  return path;
}

const FormatCase kFormats[] = {
    {"Flat",
     [](const std::string &stem, const std::string &raw) {
       WriteFlatDisk(stem + ".plax", raw);
       return stem + ".plax";
     }},
    {"FixedVhd",
     [](const std::string &stem, const std::string &raw) {
       WriteWholeFile(stem + ".vhd", vhdtest::FixedVhd(ReadWholeFile(raw)));
       return stem + ".vhd";
     }},
    {"DynamicVhd",
     [](const std::string &stem, const std::string &raw) {
       std::string bytes = ReadWholeFile(raw);
       vhdtest::DynamicVhd vhd(bytes.size() / 512);
       for (size_t sector = 0; sector < bytes.size() / 512; sector++) {
         if (!IsZero(bytes, sector * 512, 512)) {
           vhd.SetSector(sector, bytes.substr(sector * 512, 512));
         }
       }
       WriteWholeFile(stem + ".vhd", vhd.Bytes());
       return stem + ".vhd";
     }},
    /* As another writer may lay it out: the blocks not in table order, and padding between the
     * data and the footer. */
    {"DynamicVhdOtherLayout",
     [](const std::string &stem, const std::string &raw) {
       std::string bytes = ReadWholeFile(raw);
       vhdtest::DynamicVhd vhd(bytes.size() / 512);
       for (size_t sector = bytes.size() / 512; sector-- > 0;) {
         if (!IsZero(bytes, sector * 512, 512)) {
           vhd.SetSector(sector, bytes.substr(sector * 512, 512));
         }
       }
       std::string disk = vhd.Bytes();
       disk.insert(disk.size() - 512, std::string(64 * 512, '\0'));
       WriteWholeFile(stem + ".vhd", disk);
       return stem + ".vhd";
     }},
    {"Parallels",
     [](const std::string &stem, const std::string &raw) {
       constexpr uint32_t kBlockSectors = 256;
       std::string bytes = ReadWholeFile(raw);
       uint32_t sectors = static_cast<uint32_t>(bytes.size() / 512);
       vhdtest::ParallelsImage image(kBlockSectors, sectors / kBlockSectors, sectors);
       for (uint32_t block = 0; block < sectors / kBlockSectors; block++) {
         size_t offset = static_cast<size_t>(block) * kBlockSectors * 512;
         if (!IsZero(bytes, offset, kBlockSectors * 512)) {
           image.SetBlock(block, bytes.substr(offset, kBlockSectors * 512));
         }
       }
       WriteWholeFile(stem + ".hdd", image.Bytes());
       return stem + ".hdd";
     }},
    {"MonolithicSparse",
     [](const std::string &stem, const std::string &raw) {
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE);
     }},
    {"StreamOptimized",
     [](const std::string &stem, const std::string &raw) {
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_STREAM_OPTIMIZED);
     }},
    {"SplitSparse",
     [](const std::string &stem, const std::string &raw) {
       // 4 MiB extents: the 16 MiB disk lies in four files.
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_TWOGB_SPARSE, 8192);
     }},
    {"SplitFlat",
     [](const std::string &stem, const std::string &raw) {
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_TWOGB_FLAT, 8192);
     }},
};

class DiskFormats : public E2eTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DiskFormats, APartitionMountsAndItsFilesRead) {
  std::string raw = dir_ + "/image.raw";
  ASSERT_TRUE(MakeRawImage(raw, 16, {{"file.txt", kText}}));
  std::string disk = GetParam().write(dir_ + "/disk", raw);
  std::string part = MakeDirectory("part");

  ProgramResult listed = Run({"-p", disk});
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("\n 1       2048      30720 BIOS 83 Linux\n"), std::string::npos)
      << listed.out;

  ProgramResult mounted = Run({"-r", disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(ReadWholeFile(part + "/file.txt"), kText);
  ProgramResult unmounted = Run({"-d", part});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_TRUE(RunFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, DiskFormats, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase> &info) {
                           return std::string(info.param.name);
                         });

/* A disk that takes only appends cannot have its file system written in place: a read-write
 * partition mount is refused before anything is bound or mounted, saying why in one whole
 * message that nothing contradicts; read-only it mounts. */
TEST_F(E2eTest, AStreamOptimizedDisksPartitionMountsReadOnlyOnly) {
  std::string raw = dir_ + "/image.raw";
  ASSERT_TRUE(MakeRawImage(raw, 16, {{"file.txt", kText}}));
  std::string disk = CreatedDisk(dir_ + "/disk", raw, DIVUVOV_CREATETYPE_STREAM_OPTIMIZED);
  std::string part = MakeDirectory("part");
  // Another run on the host mounts a partition meanwhile: its loop is not this test's to judge.
  PartitionOfAnotherRun another(MakeFlatExt4Disk("another", {{"file.txt", kText}}),
                                MakeDirectory("another"), Environment(false));
  ASSERT_EQ(another.failure(), "");

  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{disk, part},
        std::vector<std::string>{"-o", "ro,rw", disk, part}}) {
    ProgramResult refused = Run(arguments);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(ErrAfterKitStart(refused.err),
              "Failed to mount partition 1 of disk '" + disk + "' on '" + part +
                  "': the disk takes only appends (it is stream-optimized): mount its partitions "
                  "read-only (-r).\n");
    EXPECT_FALSE(IsMountPoint(part));
    EXPECT_TRUE(RunFiles().empty()) << "the disk mounted for the partition stays";
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
  }

  ProgramResult mounted = Run({"-r", disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(ReadWholeFile(part + "/file.txt"), kText);
  ProgramResult unmounted = Run({"-d", part});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_TRUE(RunFiles().empty());
}

/* A btrfs partition: its superblock's device is anonymous, not the loop device. */
struct FileSystemCase {
  const char *name;
  bool asUser;
  bool sparse;
  bool gpt;
};

void PrintTo(const FileSystemCase &fileSystem, std::ostream *out) {
  *out << fileSystem.name;
}

constexpr uint64_t kBtrfsDiskMiB = 160;
constexpr uint64_t kBtrfsPartitionMiB = 128;

/* A raw image of kBtrfsDiskMiB with partition 1 (from kPartitionStart, kBtrfsPartitionMiB long)
 * holding btrfs with the file file.txt; false (reported) when a tool failed. */
bool MakeBtrfsImage(const std::string &path, bool gpt) {
  std::string content = path + ".content";
  std::filesystem::create_directories(content);
  WriteWholeFile(content + "/file.txt", kText);
  std::string partition = path + ".partition";
  { std::ofstream image(partition); }
  if (truncate(partition.c_str(), static_cast<off_t>(kBtrfsPartitionMiB << 20)) != 0) {
    return false;
  }
  ToolResult fileSystem = RunTool({"mkfs.btrfs", "-q", "-f", "-r", content, partition});
  std::filesystem::remove_all(content);
  if (fileSystem.status != 0) {
    ADD_FAILURE() << "mkfs.btrfs: " << fileSystem.output;
    return false;
  }
  { std::ofstream image(path); }
  if (truncate(path.c_str(), static_cast<off_t>(kBtrfsDiskMiB << 20)) != 0) {
    return false;
  }
  ToolResult table =
      RunTool({"sfdisk", "-q", path}, std::string("label: ") + (gpt ? "gpt" : "dos") +
                                          "\nstart=" + std::to_string(kPartitionStart) +
                                          ", size=" + std::to_string(kBtrfsPartitionMiB << 11) +
                                          (gpt ? ", type=L\n" : ", type=83\n"));
  if (table.status != 0) {
    ADD_FAILURE() << "sfdisk: " << table.output;
    return false;
  }
  // The file system's non-zero chunks at the partition's offset: the image stays sparse.
  std::string bytes = ReadWholeFile(partition);
  std::filesystem::remove(partition);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0;
  for (size_t offset = 0; written && offset < bytes.size(); offset += kChunk) {
    if (!IsZero(bytes, offset, kChunk)) {
      written = pwrite(fd, bytes.data() + offset, kChunk,
                       static_cast<off_t>(kPartitionStart * 512 + offset)) ==
                static_cast<ssize_t>(kChunk);
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  return written;
}

class PartitionFileSystems : public E2eTest, public ::testing::WithParamInterface<FileSystemCase> {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    if (access("/usr/sbin/mkfs.btrfs", X_OK) != 0 && access("/usr/bin/mkfs.btrfs", X_OK) != 0) {
      GTEST_SKIP() << "mkfs.btrfs is needed to make the btrfs partition";
    }
    // The kernel lists a file system that is a module only once something loaded it: alone
    // after other cases (a btrfs place mounted) it is there, first among cases side by side it
    // is not. It is loaded here as a mount would load it.
    auto known = [] {
      std::ifstream list("/proc/filesystems");
      bool btrfs = false;
      for (std::string line; std::getline(list, line);) {
        btrfs = btrfs || line.find("\tbtrfs") != std::string::npos;
      }
      return btrfs;
    };
    if (!known()) {
      RunTool({"modprobe", "btrfs"}, "", true);
    }
    if (!known()) {
      GTEST_SKIP() << "this kernel has no btrfs";
    }
  }
};

TEST_P(PartitionFileSystems, ABtrfsPartitionIsMountedListedAndUnmounted) {
  const FileSystemCase &param = GetParam();
  std::string directory = param.asUser ? MakeDirectory("user", true) : dir_;
  std::string raw = dir_ + "/image.raw";
  ASSERT_TRUE(MakeBtrfsImage(raw, param.gpt));
  std::string disk =
      param.sparse ? CreatedDisk(directory + "/disk", raw, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE)
                   : (WriteFlatDisk(directory + "/disk.plax", raw), directory + "/disk.plax");
  if (param.asUser) {
    for (const auto &entry : std::filesystem::directory_iterator(directory)) {
      GiveToUser({entry.path()});
    }
  }
  std::string part = MakeDirectory("part", param.asUser);

  ProgramResult mounted = RunAs(param.asUser, {disk, part});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<MountSeen> mounts = MountsUnder(part);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].type, "btrfs");
  EXPECT_EQ(ReadWholeFile(part + "/file.txt"), kText);

  ProgramResult mountList = RunAs(param.asUser, {"-l", disk});
  EXPECT_EQ(mountList.status, 0) << mountList.err;
  EXPECT_EQ(mountList.out,
            "Mountpoints for partitions from disk '" + disk + "':\n\t" + part + "\n");
  ProgramResult diskList = RunAs(param.asUser, {"-L"});
  EXPECT_EQ(diskList.status, 0) << diskList.err;
  EXPECT_EQ(diskList.out, "Disks with mounted partitions:\n\t" + disk + "\n");

  ProgramResult unmounted = RunAs(param.asUser, {"-d", part});
  EXPECT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_TRUE(MountsUnder("/run/ostrel").empty());
  EXPECT_TRUE(RunFiles().empty());
}

const FileSystemCase kFileSystems[] = {
    {"RootFlatMbr", false, false, false},
    {"RootSparseGpt", false, true, true},
    {"UserFlatGpt", true, false, true},
    {"UserSparseMbr", true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Btrfs, PartitionFileSystems, ::testing::ValuesIn(kFileSystems),
                         [](const ::testing::TestParamInfo<FileSystemCase> &info) {
                           return std::string(info.param.name);
                         });

/*
 * A read-only partition mount writes nothing to the disk: every file of the disk keeps its bytes
 * for each file system, clean or left with a journal or log to replay, on disks of several kinds.
 * A file system that can only be mounted by writing it is refused with a message that says how
 * to mount it, and the option it advises mounts it, still writing nothing.
 */
enum class FileSystemKind { kExt4, kXfs, kBtrfs, kNtfs };

struct ReadOnlyFileSystem {
  const char *name;
  FileSystemKind kind;
  uint64_t megabytes; /* the partition's size */
  bool dirty;         /* left with a journal or log to replay */
  const char *advice; /* what the refusal says of it; nullptr: it mounts */
  const char *advisedOption;
};

const ReadOnlyFileSystem kReadOnlyFileSystems[] = {
    {"Ext4", FileSystemKind::kExt4, 16, false, nullptr, nullptr},
    {"Ext4Dirty", FileSystemKind::kExt4, 16, true,
     "Partition 1 was not mounted: its ext4 file system was not cleanly unmounted and needs its "
     "journal replayed, which writes to the disk, and a read-only mount writes nothing. Mount it "
     "without -r to replay the journal, or read-only without replaying it with -o noload (the "
     "changes the journal holds are then not seen).\n",
     "noload"},
    {"Xfs", FileSystemKind::kXfs, 64, false, nullptr, nullptr},
    {"XfsDirty", FileSystemKind::kXfs, 64, true,
     "Partition 1 was not mounted: its xfs file system refused a read-only mount. If it was not "
     "cleanly unmounted, it needs its log replayed, which writes to the disk. Mount it without "
     "-r to replay the log, or read-only without replaying it with -o norecovery (the changes "
     "the log holds are then not seen).\n",
     "norecovery"},
    {"Btrfs", FileSystemKind::kBtrfs, 128, false, nullptr, nullptr},
    {"BtrfsDirty", FileSystemKind::kBtrfs, 128, true,
     "Partition 1 was not mounted: its btrfs file system was not cleanly unmounted and needs its "
     "log replayed, which writes to the disk, and a read-only mount writes nothing. Mount it "
     "without -r to replay the log, or read-only without replaying it with -o "
     "rescue=nologreplay (the changes the log holds are then not seen).\n",
     "rescue=nologreplay"},
    {"Ntfs", FileSystemKind::kNtfs, 16, false, nullptr, nullptr},
};

void PrintTo(const ReadOnlyFileSystem &fileSystem, std::ostream *out) {
  *out << fileSystem.name;
}

struct ReadOnlyDiskKind {
  const char *name;
  DiskWriter write;
};

void PrintTo(const ReadOnlyDiskKind &diskKind, std::ostream *out) {
  *out << diskKind.name;
}

const ReadOnlyDiskKind kReadOnlyDiskKinds[] = {
    {"Sparse",
     [](const std::string &stem, const std::string &raw) {
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE);
     }},
    {"DynamicVhd", kFormats[2].write},
    {"StreamOptimized",
     [](const std::string &stem, const std::string &raw) {
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_STREAM_OPTIMIZED);
     }},
};

/* What a disk's folder holds: each file's size and a hash of its bytes. */
std::map<std::string, std::pair<uint64_t, size_t>> FilesOf(const std::string &directory) {
  std::map<std::string, std::pair<uint64_t, size_t>> files;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) {
    std::string bytes = ReadWholeFile(entry.path());
    files[entry.path().filename()] = {bytes.size(), std::hash<std::string>()(bytes)};
  }
  return files;
}

/* Mounts the file system image at image on folder through a loop device of mount(8)'s, which
 * goes with the unmount. */
bool MountImage(const std::string &image, const std::string &folder, const char *type,
                const std::string &options = "loop") {
  ToolResult mounted = RunTool({"mount", "-t", type, "-o", options, image, folder});
  if (mounted.status != 0) {
    ADD_FAILURE() << "mount " << type << ": " << mounted.output;
  }
  return mounted.status == 0;
}

/* Stops the file system mounted on folder as a crash would, once its log is on the device: its
 * unmount then leaves the log to be replayed. */
bool ShutDown(const std::string &folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  uint32_t flags = 1;  // the log flushed first
  bool done = fd >= 0 && ioctl(fd, _IOR('X', 125, uint32_t), &flags) == 0;
  if (!done) {
    ADD_FAILURE() << "shutdown of " << folder << ": " << strerror(errno);
  }
  if (fd >= 0) {
    close(fd);
  }
  return done;
}

/* The file system of kind at image (of its size) holding file.txt, written and
 * cleanly unmounted; when dirty, then mounted again, written and shut down before its unmount. */
bool MakeFileSystem(const std::string &image, const ReadOnlyFileSystem &fileSystem,
                    const std::string &work) {
  { std::ofstream file(image); }
  if (truncate(image.c_str(), static_cast<off_t>(fileSystem.megabytes << 20)) != 0) {
    return false;
  }
  std::string folder = work + "/mnt";
  std::filesystem::create_directories(folder);
  std::string content = work + "/content";
  std::filesystem::create_directories(content);
  WriteWholeFile(content + "/file.txt", kText);
  ToolResult made;
  const char *type = "";
  switch (fileSystem.kind) {
    case FileSystemKind::kExt4:
      type = "ext4";
      made = RunTool({"mkfs.ext4", "-q", "-F", "-d", content, image});
      break;
    case FileSystemKind::kXfs:
      type = "xfs";
      made = RunTool({"mkfs.xfs", "-q", "-f", image});
      break;
    case FileSystemKind::kBtrfs:
      type = "btrfs";
      made = RunTool({"mkfs.btrfs", "-q", "-f", "-r", content, image});
      break;
    case FileSystemKind::kNtfs:
      made = RunTool({"mkntfs", "-q", "-F", "-Q", "-p", std::to_string(kPartitionStart), image});
      if (made.status == 0) {
        made = RunTool({"ntfscp", "-f", image, content + "/file.txt", "file.txt"});
      }
      break;
  }
  if (made.status != 0) {
    ADD_FAILURE() << "making " << fileSystem.name << ": " << made.output;
    return false;
  }
  if (fileSystem.kind == FileSystemKind::kXfs) {
    if (!MountImage(image, folder, type)) {
      return false;
    }
    WriteWholeFile(folder + "/file.txt", kText);
    if (umount2(folder.c_str(), 0) != 0) {
      ADD_FAILURE() << "umount: " << strerror(errno);
      return false;
    }
  }
  if (fileSystem.dirty && fileSystem.kind == FileSystemKind::kBtrfs) {
    // btrfs has no shut-down: its image is copied as a crash would leave it, once an fsync has
    // written a log tree and before a commit takes it in.
    if (!MountImage(image, folder, type, "loop,commit=300")) {
      return false;
    }
    WriteWholeFile(folder + "/later.txt", "written, never in place\n");
    int fd = open((folder + "/later.txt").c_str(), O_RDONLY | O_CLOEXEC);
    bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) {
      close(fd);
    }
    std::string crashed = image + ".crashed";
    bool copied = synced && std::filesystem::copy_file(image, crashed);
    if (umount2(folder.c_str(), 0) != 0 || !copied) {
      ADD_FAILURE() << "fsync, copy or umount: " << strerror(errno);
      return false;
    }
    std::filesystem::rename(crashed, image);
  } else if (fileSystem.dirty) {
    if (!MountImage(image, folder, type)) {
      return false;
    }
    WriteWholeFile(folder + "/later.txt", "written, never in place\n");
    sync();
    bool shut = ShutDown(folder);
    if (umount2(folder.c_str(), 0) != 0 || !shut) {
      ADD_FAILURE() << "umount: " << strerror(errno);
      return false;
    }
  }
  return true;
}

/* A raw image with partition 1 (from kPartitionStart to a MiB before the end) holding image's
 * bytes, written sparsely. */
bool MakePartitionedImage(const std::string &path, const std::string &image) {
  uint64_t partitionMiB = std::filesystem::file_size(image) >> 20;
  { std::ofstream file(path); }
  if (truncate(path.c_str(), static_cast<off_t>((partitionMiB + 2) << 20)) != 0) {
    return false;
  }
  ToolResult table = RunTool({"sfdisk", "-q", path},
                             "label: dos\nstart=" + std::to_string(kPartitionStart) +
                                 ", size=" + std::to_string(partitionMiB << 11) + ", type=83\n");
  if (table.status != 0) {
    ADD_FAILURE() << "sfdisk: " << table.output;
    return false;
  }
  std::string bytes = ReadWholeFile(image);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool written = fd >= 0;
  for (size_t offset = 0; written && offset < bytes.size(); offset += kChunk) {
    if (!IsZero(bytes, offset, kChunk)) {
      written = pwrite(fd, bytes.data() + offset, kChunk,
                       static_cast<off_t>(kPartitionStart * 512 + offset)) ==
                static_cast<ssize_t>(kChunk);
    }
  }
  if (fd >= 0) {
    close(fd);
  }
  return written;
}

class ReadOnlyMount
    : public E2eTest,
      public ::testing::WithParamInterface<std::tuple<ReadOnlyFileSystem, ReadOnlyDiskKind>> {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    const ReadOnlyFileSystem &fileSystem = std::get<0>(GetParam());
    static const char *const kTools[][2] = {
        {"ext4", "mkfs.ext4"}, {"xfs", "mkfs.xfs"}, {"btrfs", "mkfs.btrfs"}, {"fuse", "mkntfs"}};
    const char *const *need = kTools[static_cast<int>(fileSystem.kind)];
    if (access((std::string("/usr/sbin/") + need[1]).c_str(), X_OK) != 0 &&
        access((std::string("/sbin/") + need[1]).c_str(), X_OK) != 0) {
      GTEST_SKIP() << need[1] << " is needed to make the partition";
    }
    std::ifstream known("/proc/filesystems");
    std::string line;
    bool kernelKnows = false;
    while (std::getline(known, line)) {
      kernelKnows = kernelKnows || line.find(std::string("\t") + need[0]) != std::string::npos;
    }
    if (!kernelKnows) {
      GTEST_SKIP() << "this kernel has no " << need[0];
    }
    // Below its usual least size, which only test setups may make.
    setenv("TEST_DIR", dir_.c_str(), 1);
    setenv("TEST_DEV", "test", 1);
    setenv("QA_CHECK_FS", "1", 1);
  }

  void TearDown() override {
    unsetenv("TEST_DIR");
    unsetenv("TEST_DEV");
    unsetenv("QA_CHECK_FS");
    E2eTest::TearDown();
  }
};

TEST_P(ReadOnlyMount, WritesNothingToTheDisk) {
  const auto &[fileSystem, diskKind] = GetParam();
  std::string work = MakeDirectory("work");
  std::string image = work + "/partition.img";
  ASSERT_TRUE(MakeFileSystem(image, fileSystem, work));
  std::string raw = work + "/image.raw";
  ASSERT_TRUE(MakePartitionedImage(raw, image));
  std::filesystem::remove(image);
  std::string diskDirectory = MakeDirectory("disk");
  std::string disk = diskKind.write(diskDirectory + "/disk", raw);
  std::filesystem::remove(raw);
  std::string part = MakeDirectory("part");
  const auto before = FilesOf(diskDirectory);

  std::vector<std::string> mount = {"-r", disk, part};
  ProgramResult mounted = Run(mount);
  if (fileSystem.advice != nullptr) {
    // Refused with the way to mount it, and nothing left.
    EXPECT_EQ(mounted.status, 1);
    EXPECT_NE(mounted.err.find(fileSystem.advice), std::string::npos) << mounted.err;
    EXPECT_FALSE(IsMountPoint(part));
    EXPECT_TRUE(RunFiles().empty());
    EXPECT_EQ(LoopsOfDisk(disk), std::vector<std::string>{});
    EXPECT_EQ(FilesOf(diskDirectory), before) << "the refused mount";
    mount = {"-r", "-o", fileSystem.advisedOption, disk, part};
    mounted = Run(mount);
  }
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::vector<MountSeen> mounts = MountsUnder(part);
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_TRUE(HasOption(mounts[0].options, "ro")) << mounts[0].options;
  EXPECT_EQ(ReadWholeFile(part + "/file.txt"), kText);
  // The device under it refuses writes, whatever the file system would do.
  std::string ownRunFiles =
      std::string(kRunDirectory) + "/" +
      std::to_string(RireVuvurComputeDiskID(std::filesystem::canonical(disk).c_str())) + "/";
  std::vector<std::string> readOnlyLoops;
  for (const auto &[device, file] : BoundLoops()) {
    if (file.rfind(ownRunFiles, 0) == 0) {
      readOnlyLoops.push_back(ReadWholeFile("/sys/block/" + device.substr(5) + "/ro"));
    }
  }
  EXPECT_EQ(readOnlyLoops, std::vector<std::string>{"1\n"});

  // The disk is closed as a whole: nothing was written, so nothing is said to be lost.
  ProgramResult closed = Run({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.err.find("lost"), std::string::npos) << closed.err;
  EXPECT_FALSE(IsMountPoint(part));
  EXPECT_TRUE(RunFiles().empty());
  EXPECT_EQ(FilesOf(diskDirectory), before);
}

INSTANTIATE_TEST_SUITE_P(
    EveryFileSystem, ReadOnlyMount,
    ::testing::Combine(::testing::ValuesIn(kReadOnlyFileSystems),
                       ::testing::ValuesIn(kReadOnlyDiskKinds)),
    [](const ::testing::TestParamInfo<std::tuple<ReadOnlyFileSystem, ReadOnlyDiskKind>> &info) {
      return std::string(std::get<0>(info.param).name) + "On" + std::get<1>(info.param).name;
    });

/*
 * A read-only partition mount writes nothing to any file of the disk by any road, the disk
 * library's own included (a cut growth's mend, the unclean mark, change tracking, a parent):
 * not while it stands, not at its unmount, not once its daemon was killed, and not by the runs
 * that follow, a refused one among them. A partition mounted read-write beside a read-only one
 * is written, and the read-only one's bytes stay.
 */
struct UntouchedDiskKind {
  const char *name;
  DiskWriter write;
};

void PrintTo(const UntouchedDiskKind &diskKind, std::ostream *out) {
  *out << diskKind.name;
}

/* The sparse header's byte that is 1 while the disk is open for writing. */
constexpr size_t kUncleanShutdownOffset = 72;

const UntouchedDiskKind kUntouchedDiskKinds[] = {
    /* A growth cut inside its new block: the footer's place holds the block's bitmap, and the
     * file ends in the block's first sectors, with no footer behind them. */
    {"DynamicVhdWithACutGrowth",
     [](const std::string &stem, const std::string &raw) {
       std::string path = kFormats[2].write(stem, raw);
       std::string bytes = ReadWholeFile(path);
       bytes.resize(bytes.size() - 512);
       std::string bitmap(512, '\0');
       bitmap[0] = static_cast<char>(0x80);
       WriteWholeFile(path, bytes + bitmap + std::string(4096 - 512, '\0'));
       return path;
     }},
    {"Sparse",
     [](const std::string &stem, const std::string &raw) {
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE);
     }},
    /* As a program that stopped with the disk open for writing leaves it. */
    {"SparseLeftUnclean",
     [](const std::string &stem, const std::string &raw) {
       std::string path = CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE);
       std::string bytes = ReadWholeFile(path);
       bytes[kUncleanShutdownOffset] = 1;
       WriteWholeFile(path, bytes);
       return path;
     }},
    {"SplitSparse",
     [](const std::string &stem, const std::string &raw) {
       return CreatedDisk(stem, raw, DIVUVOV_CREATETYPE_TWOGB_SPARSE, 8192);
     }},
    /* A child whose data all lies in its tracked sparse parent. */
    {"TrackedChild",
     [](const std::string &stem, const std::string &raw) {
       std::string parent =
           CreatedDisk(stem + "-base", raw, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 0, 2);
       std::string child = stem + ".plax";
       EXPECT_TRUE(DivuVov_Init());
       DivuVovError error = TestCreateChild(parent, child);
       EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
       DivuVov_Exit();
       return child;
     }},
};

class UntouchedByReadOnly : public E2eTest,
                            public ::testing::WithParamInterface<UntouchedDiskKind> {
 protected:
  /* The disk's daemon: it detached from the program, so this test, the subreaper, is its
   * parent; the one child that holds the FUSE device open. */
  static pid_t DaemonPid() {
    pid_t found = -1;
    for (pid_t child : Children()) {
      std::error_code error;
      for (const auto &entry :
           std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error) == "/dev/fuse") {
          EXPECT_EQ(found, -1) << "more than one daemon";
          found = child;
          break;
        }
      }
    }
    return found;
  }

  /* Whether the daemon holds none of the disk's files (directory's, named in files) open for
   * writing, looking every 10 ms for at most waitMs: the release of a partition's flat file
   * reaches the daemon after its unmount has returned. */
  template <typename Files>
  static bool AwaitNoWriter(pid_t daemon, const std::string &directory, const Files &files,
                            int waitMs) {
    const std::filesystem::path folder = std::filesystem::canonical(directory);
    const std::string proc = "/proc/" + std::to_string(daemon);
    for (int waited = 0; waited <= waitMs; waited += 10) {
      bool writer = false;
      std::error_code error;
      for (const auto &entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target.parent_path() != folder ||
            files.count(target.filename().string()) == 0) {
          continue;
        }
        std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
        std::string word;
        unsigned long flags = 0;
        while (info >> word) {
          if (word == "flags:") {
            info >> std::oct >> flags;
            break;
          }
        }
        writer = writer || (flags & O_ACCMODE) != O_RDONLY;
      }
      if (!writer) {
        return true;
      }
      usleep(10000);
    }
    return false;
  }
};

TEST_P(UntouchedByReadOnly, NoFileOfTheDiskChangesHoweverItsMountEnds) {
  std::string raw = dir_ + "/image.raw";
  ASSERT_TRUE(MakeTwoPartitionImage(raw));
  std::string diskDirectory = MakeDirectory("disk");
  std::string disk = GetParam().write(diskDirectory + "/disk", raw);
  std::string first = MakeDirectory("first");
  std::string second = MakeDirectory("second");
  std::string flat = MakeDirectory("flat");
  const auto before = FilesOf(diskDirectory);
  // The files of the disk whose bytes changed (a lock beside them comes and goes with its open).
  auto changed = [&] {
    std::vector<std::string> names;
    for (const auto &[name, identity] : before) {
      std::string bytes = ReadWholeFile(diskDirectory + "/" + name);
      if (std::make_pair(static_cast<uint64_t>(bytes.size()), std::hash<std::string>()(bytes)) !=
          identity) {
        names.push_back(name);
      }
    }
    return names;
  };
  const std::vector<std::string> none;

  ProgramResult mounted = Run({"-r", disk, "1", first});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(ReadWholeFile(first + "/one.txt"), "one.txt");
  EXPECT_EQ(changed(), none) << "while the mount stands";
  ProgramResult unmounted = Run({"-d", first});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_EQ(changed(), none) << "after its unmount";

  mounted = Run({"-r", disk, "1", first});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(daemon, 60000));
  EXPECT_EQ(changed(), none) << "after its daemon was killed";
  // Refused once the disk is open: it has no partition 5. The first such run also clears what
  // the killed daemon left.
  for (int run = 0; run < 2; run++) {
    ProgramResult refused = Run({"-r", disk, "5", second});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_EQ(changed(), none) << "after refused run " << run;
  }
  EXPECT_FALSE(IsMountPoint(first));
  mounted = Run({"-r", disk, "1", first});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(ReadWholeFile(first + "/one.txt"), "one.txt");
  EXPECT_EQ(changed(), none) << "mounted again";
  // A read-write run of the partition mounted read-only is refused (it is served already): the
  // disk stays open read-only, so its daemon killed now leaves every byte as it was.
  ProgramResult twice = Run({disk, "1", second});
  EXPECT_EQ(twice.status, 1) << twice.out << twice.err;
  EXPECT_FALSE(IsMountPoint(second));
  EXPECT_EQ(changed(), none) << "after a refused read-write run of the same partition";
  daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(daemon, 60000));
  EXPECT_EQ(changed(), none) << "its daemon killed after a refused read-write run";
  ProgramResult cleared = Run({"-k", disk});
  EXPECT_EQ(changed(), none) << "after the killed daemon's mount was cleared: " << cleared.err;
  EXPECT_FALSE(IsMountPoint(first)) << cleared.err;
  mounted = Run({"-r", disk, "1", first});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(ReadWholeFile(first + "/one.txt"), "one.txt");
  EXPECT_EQ(Run({"-k", disk}).status, 0);
  EXPECT_EQ(changed(), none) << "mounted once more and closed";
  EXPECT_TRUE(MountsUnder("/run/ostrel").empty());
  EXPECT_TRUE(RunFiles().empty());
}

/* Partition 2 mounted read-write beside partition 1 read-only, served by the same daemon, and
 * written: the disk holds partition 1 as it was and partition 2's new file. (Its own case, side
 * by side with the one above: that one leaves every byte of the disk as it was made.) */
TEST_P(UntouchedByReadOnly, APartitionWrittenBesideAReadOnlyOneLeavesItsBytes) {
  std::string raw = dir_ + "/image.raw";
  ASSERT_TRUE(MakeTwoPartitionImage(raw));
  std::string diskDirectory = MakeDirectory("disk");
  std::string disk = GetParam().write(diskDirectory + "/disk", raw);
  std::string first = MakeDirectory("first");
  std::string second = MakeDirectory("second");
  std::string flat = MakeDirectory("flat");
  ProgramResult mounted = Run({"-r", disk, "1", first});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;

  mounted = Run({disk, "2", second});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  WriteWholeFile(second + "/new.txt", "written beside a read-only partition\n");
  EXPECT_EQ(ReadWholeFile(first + "/one.txt"), "one.txt");
  ProgramResult closed = Run({"-k", disk});
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_TRUE(RunFiles().empty());

  // The disk holds partition 1 as it was and partition 2's new file.
  mounted = Run({"-f", "-r", disk, flat});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  std::string image = ReadWholeFile(raw);
  std::string served = ReadWholeFile(flat + "/flat");
  ASSERT_EQ(served.size(), image.size());
  EXPECT_TRUE(served.substr(kPartitionStart * 512, kFirstSectors * 512) ==
              image.substr(kPartitionStart * 512, kFirstSectors * 512))
      << "partition 1 changed";
  EXPECT_EQ(Run({"-k", disk}).status, 0);
  mounted = Run({"-r", disk, "2", second});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  EXPECT_EQ(ReadWholeFile(second + "/new.txt"), "written beside a read-only partition\n");
  EXPECT_EQ(Run({"-k", disk}).status, 0);
  EXPECT_TRUE(MountsUnder("/run/ostrel").empty());
  EXPECT_TRUE(RunFiles().empty());
}

/* A partition mounted read-write beside a read-only one, then unmounted: the disk is opened
 * read-only again, its files left as a clean close leaves them, so that its daemon killed then
 * changes no byte; the read-only partition reads on, and the partition mounts read-write again. */
TEST_P(UntouchedByReadOnly, AReadWritePartitionEndedLeavesTheDiskAsACleanCloseDoes) {
  std::string raw = dir_ + "/image.raw";
  ASSERT_TRUE(MakeTwoPartitionImage(raw));
  std::string diskDirectory = MakeDirectory("disk");
  std::string disk = GetParam().write(diskDirectory + "/disk", raw);
  std::string first = MakeDirectory("first");
  std::string second = MakeDirectory("second");
  // The disk's own files (a lock beside them comes and goes with its open).
  const auto made = FilesOf(diskDirectory);
  auto files = [&] {
    std::map<std::string, std::pair<uint64_t, size_t>> now;
    for (const auto &[name, identity] : made) {
      std::string bytes = ReadWholeFile(diskDirectory + "/" + name);
      now[name] = {bytes.size(), std::hash<std::string>()(bytes)};
    }
    return now;
  };
  // Partition 2 mounted read-write beside partition 1, written and unmounted, twice.
  auto writeBeside = [&](const std::string &name) {
    ProgramResult mounted = Run({disk, "2", second});
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    WriteWholeFile(second + "/" + name, name);
    ProgramResult unmounted = Run({"-d", second});
    ASSERT_EQ(unmounted.status, 0) << unmounted.err;
    pid_t daemon = DaemonPid();
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(AwaitNoWriter(daemon, diskDirectory, made, 20000))
        << "the daemon of the read-only partition left holds the disk open for writing";
    EXPECT_EQ(ReadWholeFile(first + "/one.txt"), "one.txt");
  };

  ProgramResult mounted = Run({"-r", disk, "1", first});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  ASSERT_NO_FATAL_FAILURE(writeBeside("a.txt"));
  ASSERT_NO_FATAL_FAILURE(writeBeside("b.txt"));
  const auto afterWriters = files();
  ProgramResult unmounted = Run({"-d", first});
  EXPECT_EQ(unmounted.status, 0) << unmounted.err;
  EXPECT_TRUE(RunFiles().empty());
  EXPECT_EQ(files(), afterWriters) << "the daemon's clean close changed what its writers left";

  mounted = Run({"-r", disk, "1", first});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  ASSERT_NO_FATAL_FAILURE(writeBeside("c.txt"));
  const auto beforeKill = files();
  pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(AwaitExit(daemon, 60000));
  EXPECT_EQ(files(), beforeKill) << "after its daemon was killed";
  ProgramResult cleared = Run({"-k", disk});
  EXPECT_EQ(files(), beforeKill) << "after the killed daemon's mount was cleared: " << cleared.err;
  EXPECT_FALSE(IsMountPoint(first)) << cleared.err;

  mounted = Run({"-r", disk, "2", second});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  for (const char *name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(ReadWholeFile(second + "/" + name), name);
  }
  EXPECT_EQ(Run({"-k", disk}).status, 0);
  EXPECT_TRUE(MountsUnder("/run/ostrel").empty());
  EXPECT_TRUE(RunFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, UntouchedByReadOnly, ::testing::ValuesIn(kUntouchedDiskKinds),
                         [](const ::testing::TestParamInfo<UntouchedDiskKind> &info) {
                           return std::string(info.param.name);
                         });

/* Her read-write mount of partition 2 beside her read-only one of partition 1, once she may no
 * longer write the disk's data: refused, saying why and what to do, with partition 1 left
 * mounted and the disk unchanged; done as it says, partition 2 mounts read-write. */
TEST_F(E2eTest, AReadWriteMountBesideReadOnlyOnesOfADiskThatCannotBeWrittenSaysWhatToDo) {
  std::string directory = MakeDirectory("user", true);
  std::string raw = dir_ + "/image.raw";
  ASSERT_TRUE(MakeTwoPartitionImage(raw));
  std::string disk = directory + "/disk.plax";
  WriteFlatDisk(disk, raw);
  std::string extent = FlatExtent(disk);
  GiveToUser({disk, extent});
  std::string first = MakeDirectory("first", true);
  std::string second = MakeDirectory("second", true);

  ProgramResult mounted = RunAsUser({"-r", disk, "1", first});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  ASSERT_EQ(chmod(extent.c_str(), 0444), 0);
  const std::string before = ReadWholeFile(disk) + ReadWholeFile(extent);
  ProgramResult refused = RunAsUser({disk, "2", second});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Disk '" + disk +
                             "' is open read-only for its partitions mounted read-only and could "
                             "not be opened for writing (Permission denied): partition 2 is not "
                             "mounted. Unmount the disk's partitions first, then mount partition "
                             "2 read-write.\n"),
            std::string::npos)
      << refused.err;
  EXPECT_FALSE(IsMountPoint(second));
  EXPECT_EQ(ReadWholeFile(first + "/one.txt"), "one.txt");
  EXPECT_TRUE(ReadWholeFile(disk) + ReadWholeFile(extent) == before);

  ASSERT_EQ(chmod(extent.c_str(), 0644), 0);
  EXPECT_EQ(RunAsUser({"-k", disk}).status, 0);
  mounted = RunAsUser({disk, "2", second});
  ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
  WriteWholeFile(second + "/new.txt", "written\n");
  EXPECT_EQ(RunAsUser({"-k", disk}).status, 0);
  EXPECT_TRUE(RunFiles().empty());
}

}  // namespace
}  // namespace e2e
