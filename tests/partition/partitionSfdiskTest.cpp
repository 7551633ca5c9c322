/*
 * Tables written by sfdisk(8) into image files, read back through a pread callback. Skipped
 * where sfdisk is not installed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "partitionFixtures.h"

using namespace partitiontest;

namespace {

// Returns the first path that can be executed, or null, which makes SetUp skip the test. The fixed
// list does not depend on PATH, where an ordinary user may lack the sbin directories. The strings
// are literals, so the caller frees nothing.
const char *FindSfdisk() {
  for (const char *path : {"/usr/sbin/sfdisk", "/sbin/sfdisk", "/usr/bin/sfdisk"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return nullptr;
}

struct RunResult {
  // Stays -1 when a pipe or the fork fails, or when a signal ends the child, so that a check for 0
  // cannot pass unless sfdisk itself exited with 0.
  int status = -1;
  std::string output;  // standard output and standard error
};

/* Runs sfdisk with the arguments, the script on its standard input. */
RunResult RunSfdisk(const std::vector<std::string> &arguments, const std::string &script) {
  RunResult result;
  int input[2];
  int output[2];
  if (pipe(input) != 0 || pipe(output) != 0) {
    return result;
  }
  const char *program = FindSfdisk();
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>("sfdisk"));
  for (const std::string &argument : arguments) {
    // The pointers borrow from the caller's strings, which outlive the fork; execv takes non-const
    // pointers but does not change the text.
    argv.push_back(const_cast<char *>(argument.c_str()));
  }
  argv.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    close(input[0]);
    // The child must drop its copy of the write end: while it held one, sfdisk would never see the
    // end of its own standard input.
    close(input[1]);
    close(output[0]);
    close(output[1]);
    execv(program, argv.data());
    // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
    // the stdio buffers copied from the test process.
    _exit(127);
  }
  close(input[0]);
  // With this end still open in the parent, the read loop below would never get 0 and would hang.
  close(output[1]);
  if (!script.empty()) {
    // The script goes in whole before any output is read. That works because the scripts here are
    // a few hundred bytes and fit in the pipe; one larger than the pipe could leave both sides
    // waiting.
    EXPECT_EQ(write(input[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  }
  // Ends the script. An empty script gives sfdisk an end of input at once, as the dump needs.
  close(input[1]);
  char buffer[4096];
  ssize_t count;
  // The output is drained before waitpid, so the child cannot block on a full pipe while the
  // parent waits for it.
  while ((count = read(output[0], buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, count);
  }
  close(output[0]);
  int status = 0;
  // A failed fork gives -1, and waitpid(-1) would wait for any child, hence the test on child
  // first.
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// The context is a pointer to the descriptor and positions count in sectors of 512 bytes: first 1,
// count 1 reads bytes 512 to 1023. A short read, such as one past the end of the image, returns 0
// as a failure.
int FileRead(void *context, uint64_t first, uint64_t count, void *buffer) {
  int fd = *static_cast<int *>(context);
  size_t bytes = count * 512;
  return pread(fd, buffer, bytes, first * 512) == static_cast<ssize_t>(bytes);
}

int FileWrite(void *context, uint64_t first, uint64_t count, const void *buffer) {
  int fd = *static_cast<int *>(context);
  size_t bytes = count * 512;
  return pwrite(fd, buffer, bytes, first * 512) == static_cast<ssize_t>(bytes);
}

class PartitionSfdisk : public testing::Test {
 protected:
  void SetUp() override {
    if (FindSfdisk() == nullptr) {
      GTEST_SKIP() << "sfdisk is not installed (package fdisk)";
    }
    const char *directory = getenv("TMPDIR");
    path = std::string(directory != nullptr ? directory : "/tmp") + "/partitionImageXXXXXX";
    // mkstemp replaces the X's in place, so path holds the real name from here on. After a skip fd
    // is still -1, and TearDown, which runs even then, leaves the file system alone.
    fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
  }

  void TearDown() override {
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
    }
  }

  void Partition(uint64_t sectors, const std::string &script) {
    // The image's length is the disk size sfdisk sees: 131072 sectors make 64 MiB, held as a
    // sparse file.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(sectors * 512)), 0);
    // sfdisk opens the image by name while fd stays open on the same file, so later reads through
    // fd see what it wrote. The image is no kernel device, hence no reread and no notice to the
    // kernel.
    RunResult result = RunSfdisk({"--no-reread", "--no-tell-kernel", "-q", path}, script);
    ASSERT_EQ(result.status, 0) << result.output;
  }

  ListPtr Read(uint64_t sectors) {
    return ListPtr(Partition_ReadTable(FileRead, &fd, sectors, 512));
  }

  std::string path;
  int fd = -1;
};

// The extended partition covers sectors 22528 to 104447, so the next three lines of the script
// become logicals inside it. The last line starts at 104448, just past its end, and becomes
// primary 3.
TEST_F(PartitionSfdisk, DosLabelWithLogicalPartitions) {
  Partition(131072,
            "label: dos\n"
            "label-id: 0x12345678\n"
            "unit: sectors\n"
            "\n"
            "start=2048, size=20480, type=83, bootable\n"
            "start=22528, size=81920, type=f\n"
            "start=24576, size=10240, type=83\n"
            "start=36864, size=8192, type=82\n"
            "start=47104, size=4096, type=7\n"
            "start=104448, size=2048, type=c\n");
  ListPtr list = Read(131072);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->isGpt, 0);
  EXPECT_EQ(list->tableCount, 4);

  struct Row {
    uint32_t number;
    uint32_t type;
    uint64_t start;
    uint64_t size;
    uint32_t boot;
  };
  std::vector<Row> data;
  std::vector<uint32_t> containers;
  for (const PartitionItem *item : Items(list.get())) {
    EXPECT_EQ(item->kind, PARTITION_KIND_BIOS);
    if (item->container) {
      EXPECT_TRUE(Partition_IsExtended(item));
      containers.push_back(item->number);
    } else {
      data.push_back({item->number, item->type, item->startSector, item->sectorCount, item->boot});
    }
  }
  // Logicals take every second number: the EBR links between them take the others.
  EXPECT_EQ(containers, (std::vector<uint32_t>{2, 6, 8}));
  ASSERT_EQ(data.size(), 5u);
  // Rows follow the order of the list, not the numbers: logicals 5, 7 and 9 come before primary 3,
  // which lies after them on the disk.
  const Row expected[] = {{1, 0x83, 2048, 20480, 0x80},
                          {5, 0x83, 24576, 10240, 0},
                          {7, 0x82, 36864, 8192, 0},
                          {9, 0x07, 47104, 4096, 0},
                          {3, 0x0C, 104448, 2048, 0}};
  for (size_t i = 0; i < data.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(data[i].number, expected[i].number);
    EXPECT_EQ(data[i].type, expected[i].type);
    EXPECT_EQ(data[i].start, expected[i].start);
    EXPECT_EQ(data[i].size, expected[i].size);
    EXPECT_EQ(data[i].boot, expected[i].boot);
  }

  uint32_t signature = 0;
  ASSERT_TRUE(Partition_GetMbrSignature(FileRead, &fd, 512, &signature));
  EXPECT_EQ(signature, 0x12345678u);
  EXPECT_EQ(Partition_GetTableKind(FileRead, &fd, 131072, 512, false), 0);
}

TEST_F(PartitionSfdisk, GptLabel) {
  Partition(32768,
            "label: gpt\n"
            "label-id: 0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9\n"
            "unit: sectors\n"
            "\n"
            "start=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
            "uuid=11111111-2222-4333-8444-555555555555, name=\"EFI\"\n"
            "start=6144, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"root\"\n"
            "start=14336, size=4096, type=0657FD6D-A4AB-43C4-84E5-0933C84B4F4F\n");
  ListPtr list = Read(32768);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->isGpt, 1);
  auto items = Items(list.get());
  ASSERT_EQ(items.size(), 3u);
  // The names come from the type GUID, not from the script's name field: the entry called "root"
  // has a type that the lookup reports as "Unknown".
  const char *names[] = {"Efi System", "Unknown", "Linux Swap"};
  const uint64_t starts[] = {2048, 6144, 14336};
  const uint64_t sizes[] = {4096, 8192, 4096};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i]->number, i + 1);
    EXPECT_EQ(items[i]->kind, PARTITION_KIND_GPT);
    EXPECT_EQ(items[i]->type, 0xEEu);
    EXPECT_EQ(items[i]->startSector, starts[i]);
    EXPECT_EQ(items[i]->sectorCount, sizes[i]);
    EXPECT_STREQ(Partition_GetTypeName(items[i]), names[i]);
    // The script marks nothing bootable; the EFI system entry alone reports 1, where a DOS entry
    // carries 0x80.
    EXPECT_EQ(items[i]->boot, i == 0 ? 1u : 0u);
  }
  auto uniqueGuid = Guid("11111111-2222-4333-8444-555555555555");
  // The copy is not laid out like an entry on disk: the name follows the unique GUID directly, at
  // 32, while on disk two sector numbers and the attributes put it at 56.
  EXPECT_EQ(memcmp(items[0]->rawCopy + 16, uniqueGuid.data(), 16), 0);
  const uint8_t efiName[] = {'E', 0, 'F', 0, 'I', 0, 0, 0};
  EXPECT_EQ(memcmp(items[0]->rawCopy + 32, efiName, sizeof efiName), 0);

  uint8_t diskGuid[16];
  ASSERT_TRUE(Partition_GetDiskGuid(FileRead, &fd, 512, diskGuid));
  auto expectedDiskGuid = Guid("0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
  EXPECT_EQ(memcmp(diskGuid, expectedDiskGuid.data(), 16), 0);

  // The protective MBR alone, when GPT is ignored.
  ListPtr plain(Partition_ReadTableNoGpt(FileRead, &fd, 32768, 512));
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(Items(plain.get()).size(), 1u);
  EXPECT_EQ(plain->head->type, 0xEEu);
}

TEST_F(PartitionSfdisk, GptBackupMovedAfterGrowthSatisfiesSfdisk) {
  Partition(32768,
            "label: gpt\n"
            "unit: sectors\n"
            "\n"
            "start=2048, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
  // The old backup stays at sector 32767, now in the middle of the image, until the call below
  // moves it.
  ASSERT_EQ(ftruncate(fd, 65536 * 512), 0);
  bool rewritten = false;
  ASSERT_TRUE(Partition_FixGptAfterGrow(FileRead, &fd, FileWrite, &fd, 512, 65536, &rewritten));
  EXPECT_TRUE(rewritten);

  // sfdisk finds the backup at the new end and the usable area grown with it.
  RunResult dump = RunSfdisk({"--dump", path}, "");
  ASSERT_EQ(dump.status, 0) << dump.output;
  // The backup header takes sector 65535 and its 128 entries of 128 bytes take 32 sectors, 65503
  // to 65534, which leaves 65502 as the last usable one.
  EXPECT_NE(dump.output.find("last-lba: 65502\n"), std::string::npos) << dump.output;
  EXPECT_EQ(dump.output.find("backup"), std::string::npos) << dump.output;
  EXPECT_EQ(dump.output.find("MyLBA"), std::string::npos) << dump.output;

  // With the primary header wiped, the moved backup alone carries the table.
  std::vector<uint8_t> zeros(512, 0);
  // The primary header is sector 1, so its bytes start at 512.
  ASSERT_EQ(pwrite(fd, zeros.data(), 512, 512), 512);
  ListPtr list = Read(65536);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(Items(list.get()).size(), 1u);
  EXPECT_EQ(list->head->startSector, 2048u);
  EXPECT_EQ(list->head->sectorCount, 8192u);
  EXPECT_STREQ(Partition_GetTypeName(list->head), "Basic Data");
}

}  // namespace
