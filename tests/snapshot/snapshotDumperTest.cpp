/*
 * A VM's whole files, dictionary files and checkpoint files over the encrypted-file layer: round
 * trips under the VM's data key, a wrong or missing key refused, deletion by length -1, the
 * dumper binding and its reads after an encrypted-file error, named items, and the parameters
 * forced on a cloned disk.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "checkpointDumper.h"
#include "cryptoKeyTestSupport.h"
#include "diskCreateTestSupport.h"
#include "endianness.h"
#include "snapshotInt.h"
#include "snapshotTestSupport.h"

namespace {

// Frees the info through the library's own function when the pointer leaves scope, including when
// a failed ASSERT returns from the test body early.
struct InfoDeleter {
  void operator()(SnapshotConfigInfo *info) const { SnapshotConfigInfoFree(info); }
};
using InfoPtr = std::unique_ptr<SnapshotConfigInfo, InfoDeleter>;

// Dumpers are declared after the InfoPtr they were opened from, so reverse destruction order frees
// the dumper first and the info after it.
struct DumperDeleter {
  void operator()(Dumper *dumper) const { Dumper_Free(dumper); }
};
using DumperPtr = std::unique_ptr<Dumper, DumperDeleter>;

// Returns the key as the text that ReadVm puts in a config. The exported buffer belongs to the
// caller, so it is copied by its length, which needs no terminator, and then freed.
std::string ExportedKey(CryptoKey *key) {
  char *text = nullptr;
  size_t length = 0;
  EXPECT_EQ(CryptoKey_Export(key, nullptr, &text, &length), CRYPTO_ERROR_SUCCESS);
  std::string exported(text, length);
  free(text);
  return exported;
}

// Builds a repeating pattern of the letters a to w. The period of 23 shares no factor with
// power-of-two block sizes, so data returned from a wrong block offset does not match: index 0
// holds 'a', while index 4096 holds 'c' because 4096 % 23 is 2.
std::string Contents(size_t length) {
  std::string bytes(length, '\0');
  for (size_t index = 0; index < length; index++) {
    bytes[index] = static_cast<char>('a' + index % 23);
  }
  return bytes;
}

class SnapshotDataFileTest : public ::testing::Test {
 protected:
  /* A VM whose files are encrypted under key (none: a plain VM). */
  InfoPtr ReadVm(CryptoKey *key) {
    Keys config = {{"config.version", "8"}};
    // Without a key the config has no dataFileKey entry, and that absence is what makes the VM a
    // plain one.
    if (key != nullptr) {
      config.emplace_back("dataFileKey", ExportedKey(key));
    }
    // Plain and encrypted configs have different names so that one test can hold both. Two
    // encrypted VMs in one test share enc.zox, so each must be read into its info before the next
    // config is written, as happens here.
    std::string path = dir_.WriteKeys(key != nullptr ? "enc.zox" : "plain.zox", config);
    SnapshotConfigInfo *info = nullptr;
    // ASSERT cannot be used in a function that returns a value, so a failed read is only recorded
    // here and callers check the result for null before using it.
    EXPECT_EQ(
        SnapshotConfigInfoRead(path.c_str(), nullptr, nullptr, SNAPSHOT_LOCK_NONE, &info).kind,
        SNAPSHOT_ERROR_SUCCESS);
    return InfoPtr(info);
  }

  struct Data {
    SnapshotError error;
    std::string bytes;
    int64_t length;
  };
  // Reads a whole file and turns the C result into values a test can compare. A maximum of 0 means
  // no limit. On failure it also checks that the call handed out no buffer and set the length to
  // -1, so each refusal in these tests covers that rule too.
  Data Get(const std::string &path, CryptoKey *key, bool plain, uint64_t maximum = 0) {
    void *buffer = nullptr;
    // Starts at 0 so that the -1 expected after a failure can only have come from the call.
    int64_t length = 0;
    SnapshotError error = SnapshotGetFileData(path.c_str(), key, plain, maximum, &buffer, &length);
    // The null check matters because a std::string must not be built from a null pointer with a
    // length of -1.
    Data data{error, buffer == nullptr ? "" : std::string(static_cast<char *>(buffer), length),
              length};
    if (error.kind != SNAPSHOT_ERROR_SUCCESS) {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(length, -1);
    }
    free(buffer);
    return data;
  }

  VmDirectory dir_;
  KeyPtr key_ = GenerateKey("AES-256");
  // Uses the same cipher as key_, so a refusal under this key comes from the key itself and not
  // from a cipher mismatch.
  KeyPtr otherKey_ = GenerateKey("AES-256");
};

TEST_F(SnapshotDataFileTest, WholeFileRoundTripUnderTheDataKey) {
  InfoPtr info = ReadVm(key_.get());
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->dataKeys.size(), 1u);
  // Borrowed from info, which must stay alive as long as this pointer is used.
  CryptoKey *dataKey = info->dataKeys.front();
  std::string path = dir_ / "vm.nvram";
  std::string contents = Contents(20000);
  ASSERT_EQ(SnapshotSetFileData(info.get(), path.c_str(), false, contents.data(),
                                static_cast<int64_t>(contents.size()))
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  std::string stored = FileBytes(path);
  // The stored file begins with the encrypted-file magic in little-endian order, whatever the
  // host's byte order.
  EXPECT_EQ(Endian_LoadLE32(stored.data()), ENCFILE_MAGIC);
  // The pattern repeats every 23 bytes, so any clear run of 86 bytes or more (22 + 64) would
  // contain this 64-byte piece, wherever in the file it lay.
  EXPECT_EQ(stored.find(contents.substr(0, 64)), std::string::npos);

  Data read = Get(path, dataKey, false);
  EXPECT_EQ(read.error.kind, SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(read.bytes, contents);

  struct Refusal {
    const char *name;
    CryptoKey *key;
    bool plain;
    uint32_t subCode;
  };
  // A wrong key is noticed only when a MAC fails, while a missing key is reported as such. The
  // last row passes the right key together with the plain flag and still gets NEED_KEY, so the
  // flag overrides the key.
  const Refusal refusals[] = {
      {"wrong key", otherKey_.get(), false, ENCFILE_ERROR_BAD_MAC},
      {"no key", nullptr, false, ENCFILE_ERROR_NEED_KEY},
      {"plain", dataKey, true, ENCFILE_ERROR_NEED_KEY},
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    Data refused = Get(path, refusal.key, refusal.plain);
    // The kind names the layer that failed, and subCode carries that layer's own error code.
    EXPECT_EQ(refused.error.kind, SNAPSHOT_ERROR_ENCFILE);
    EXPECT_EQ(refused.error.subCode, refusal.subCode);
  }

  /* The plain flag writes the file in the clear even for an encrypted VM. */
  ASSERT_EQ(SnapshotSetFileData(info.get(), path.c_str(), true, "clear", 5).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(FileBytes(path), "clear");
}

/* A write cut short by the file-size limit leaves the old file (and no new one) behind. */
TEST_F(SnapshotDataFileTest, FailedWriteKeepsTheOldFile) {
  InfoPtr info = ReadVm(key_.get());
  ASSERT_NE(info, nullptr);
  std::string path = dir_ / "vm.nvram";
  std::string old = Contents(1000);
  ASSERT_EQ(SnapshotSetFileData(info.get(), path.c_str(), false, old.data(),
                                static_cast<int64_t>(old.size()))
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  std::string before = FileBytes(path);
  std::string missing = dir_ / "new.nvram";
  // The file-size limit applies to the whole process and a lowered hard limit normally cannot be
  // raised again, so it is set in a child to leave the later tests unaffected.
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // By default SIGXFSZ kills the process at the limit. When it is ignored, the write fails with
    // an error instead, and the library's own failure path runs.
    signal(SIGXFSZ, SIG_IGN);
    // The 300000 bytes written below exceed this limit of 100000, so both writes must stop
    // partway.
    struct rlimit limit = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string large = Contents(300000);
    SnapshotError first = SnapshotSetFileData(info.get(), path.c_str(), false, large.data(),
                                              static_cast<int64_t>(large.size()));
    SnapshotError second = SnapshotSetFileData(info.get(), missing.c_str(), false, large.data(),
                                               static_cast<int64_t>(large.size()));
    // _exit skips destructors and exit handlers, so the child does not run cleanup that belongs to
    // the parent. The status is 0 only if both writes failed.
    _exit(first.kind != SNAPSHOT_ERROR_SUCCESS && second.kind != SNAPSHOT_ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(FileBytes(path), before);
  // Matching bytes show the file is untouched; decrypting it shows that it is also still readable
  // under the VM's key.
  EXPECT_EQ(Get(path, info->dataKeys.front(), false).bytes, old);
  EXPECT_EQ(access(missing.c_str(), F_OK), -1);
  // Neither write may leave a file with the "~" suffix beside its target.
  EXPECT_EQ(access((path + "~").c_str(), F_OK), -1);
  EXPECT_EQ(access((missing + "~").c_str(), F_OK), -1);
}

// The file holds 10 bytes: a maximum of 5 is refused, 10 is accepted because the bound is
// inclusive, and 0 turns the check off.
TEST_F(SnapshotDataFileTest, SizeLimitAndMissingFiles) {
  std::string path = dir_.Write("ten", "0123456789");
  struct Case {
    uint64_t maximum;
    uint32_t kind;
  };
  for (const Case &testCase : {Case{5, SNAPSHOT_ERROR_INVAL}, Case{10, SNAPSHOT_ERROR_SUCCESS},
                               Case{0, SNAPSHOT_ERROR_SUCCESS}}) {
    SCOPED_TRACE(testCase.maximum);
    Data data = Get(path, nullptr, true, testCase.maximum);
    EXPECT_EQ(data.error.kind, testCase.kind);
    if (testCase.kind == SNAPSHOT_ERROR_SUCCESS) {
      EXPECT_EQ(data.bytes, "0123456789");
      EXPECT_EQ(data.length, 10);
    }
  }
  EXPECT_EQ(Get(dir_ / "missing", nullptr, true).error.kind, SNAPSHOT_ERROR_NOTFOUND);
}

TEST_F(SnapshotDataFileTest, LengthMinusOneDeletes) {
  InfoPtr info = ReadVm(nullptr);
  ASSERT_NE(info, nullptr);
  std::string missing = dir_ / "never";
  // Deleting a file that does not exist counts as success and does not create it, so a caller need
  // not test for it first.
  EXPECT_EQ(SnapshotSetFileData(info.get(), missing.c_str(), false, nullptr, -1).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(access(missing.c_str(), F_OK), -1);
  std::string present = dir_.Write("present", "x");
  EXPECT_EQ(SnapshotSetFileData(info.get(), present.c_str(), false, nullptr, -1).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(access(present.c_str(), F_OK), -1);
  std::string dict = dir_.Write("dict", "a = \"b\"\n");
  // The dictionary writer follows the same -1 convention as the whole-file writer.
  EXPECT_EQ(SnapshotSetDictData(info.get(), dict.c_str(), nullptr, -1).kind,
            SNAPSHOT_ERROR_SUCCESS);
  EXPECT_EQ(access(dict.c_str(), F_OK), -1);
}

TEST_F(SnapshotDataFileTest, DictionaryFiles) {
  InfoPtr info = ReadVm(nullptr);
  ASSERT_NE(info, nullptr);
  std::string path = dir_ / "copy.zox";
  const std::string text = "displayName = \"copied\"\nmemsize = \"512\"\n";
  ASSERT_EQ(
      SnapshotSetDictData(info.get(), path.c_str(), text.c_str(), static_cast<int64_t>(text.size()))
          .kind,
      SNAPSHOT_ERROR_SUCCESS);
  char *read = nullptr;
  size_t length = 0;
  ASSERT_EQ(SnapshotGetDictData(path.c_str(), nullptr, nullptr, &read, &length).kind,
            SNAPSHOT_ERROR_SUCCESS);
  std::string readText(read, length);
  free(read);
  // Looks for each entry separately instead of comparing the whole text, so the test does not
  // depend on the exact layout or on extra lines.
  EXPECT_NE(readText.find("displayName = \"copied\""), std::string::npos);
  EXPECT_NE(readText.find("memsize = \"512\""), std::string::npos);

  /* The file is created exclusively: an existing one stays as it is. */
  std::string before = FileBytes(path);
  SnapshotError error = SnapshotSetDictData(info.get(), path.c_str(), "x = \"y\"\n", 8);
  EXPECT_EQ(error.kind, SNAPSHOT_ERROR_FILEIO);
  EXPECT_EQ(FileBytes(path), before);
  EXPECT_EQ(SnapshotGetDictData((dir_ / "none").c_str(), nullptr, nullptr, &read, &length).kind,
            SNAPSHOT_ERROR_NOTFOUND);
}

/* Saves a small checkpoint through a dumper attached by SnapshotDumperOpenFromInfo. */
bool SaveCheckpoint(SnapshotConfigInfo *info, const std::string &path, const std::string &block) {
  DumperPtr dumper(Dumper_Create());
  if (SnapshotDumperOpenFromInfo(dumper.get(), path.c_str(), true, 0, info) == nullptr) {
    return false;
  }
  int32_t value = 1234;
  // The block functions take a void ** because the same call also restores, so the const has to be
  // cast away even when saving.
  void *data = const_cast<char *>(block.data());
  size_t length = block.size();
  // The chain stops at the first failure. The true passed to the item functions selects saving;
  // the same functions restore when given false.
  bool ok = Dumper_BeginSave(dumper.get(), 1, path.c_str(), 6, 9) &&
            Dumper_BeginGroup(dumper.get(), "state") &&
            SnapshotDumperInt32(dumper.get(), true, "value", &value) &&
            SnapshotDumperBlock(dumper.get(), true, "blob", &data, &length, 100, 3) &&
            SnapshotDumperBlock(dumper.get(), true, "prefix", &data, &length, 0, -1) &&
            Dumper_EndGroup(dumper.get());
  // Dumper_EndSave stands on the left of && so that it runs even after an item has failed and ok
  // is false.
  return Dumper_EndSave(dumper.get(), 1) && ok;
}

TEST_F(SnapshotDataFileTest, CheckpointOverTheEncryptedFile) {
  InfoPtr info = ReadVm(key_.get());
  ASSERT_NE(info, nullptr);
  std::string path = dir_ / "vm-Snapshot1.tavo";
  std::string block = Contents(50000);
  LogCapture log;
  ASSERT_TRUE(SaveCheckpoint(info.get(), path, block));
  EXPECT_TRUE(log.Saw("Creating checkpoint file"));
  EXPECT_EQ(Endian_LoadLE32(FileBytes(path).data()), ENCFILE_MAGIC);

  DumperPtr dumper(Dumper_Create());
  ASSERT_NE(SnapshotDumperOpenFromInfo(dumper.get(), path.c_str(), false, 0, info.get()), nullptr);
  ASSERT_EQ(Dumper_BeginRestore(dumper.get(), nullptr, false, false), DUMPER_ERROR_SUCCESS);
  ASSERT_TRUE(Dumper_OpenGroup(dumper.get(), "state"));
  // The items are read as prefix, value, blob although they were saved as value, blob, prefix, so
  // this depends on lookup by name within the group and not on file order.
  char prefix[10];
  EXPECT_TRUE(SnapshotDumperReadBlockPrefix(dumper.get(), "prefix", prefix, sizeof prefix));
  EXPECT_EQ(std::string(prefix, sizeof prefix), block.substr(0, sizeof prefix));
  int32_t value = 0;
  EXPECT_TRUE(SnapshotDumperInt32(dumper.get(), false, "value", &value));
  EXPECT_EQ(value, 1234);
  // A null pointer on restore asks for a newly allocated buffer, which the test then has to free.
  void *data = nullptr;
  size_t length = 0;
  ASSERT_TRUE(SnapshotDumperBlock(dumper.get(), false, "blob", &data, &length, 0, 3));
  // The blob was saved with an extra 100, so it comes back as 50000 + 100 = 50100 bytes, and the
  // added tail must be zeros.
  EXPECT_EQ(length, block.size() + 100);
  EXPECT_EQ(std::string(static_cast<char *>(data), block.size()), block);
  EXPECT_EQ(std::string(static_cast<char *>(data) + block.size(), 100), std::string(100, '\0'));
  free(data);
  /* A prefix longer than the block is refused. */
  std::vector<char> tooLong(block.size() + 1);
  EXPECT_FALSE(
      SnapshotDumperReadBlockPrefix(dumper.get(), "prefix", tooLong.data(), tooLong.size()));
  // The refused prefix read must not prevent the restore from ending successfully.
  EXPECT_TRUE(Dumper_EndRestore(dumper.get(), false));

  /* A VM with another key, or none, cannot open it. */
  InfoPtr plain = ReadVm(nullptr);
  for (SnapshotConfigInfo *other : {plain.get()}) {
    DumperPtr refused(Dumper_Create());
    EXPECT_EQ(SnapshotDumperOpenFromInfo(refused.get(), path.c_str(), false, 0, other), nullptr);
  }
  KeyPtr third = GenerateKey("AES-256");
  InfoPtr wrong = ReadVm(third.get());
  DumperPtr refused(Dumper_Create());
  EXPECT_EQ(SnapshotDumperOpenFromInfo(refused.get(), path.c_str(), false, 0, wrong.get()),
            nullptr);

  /* Creating over an existing file modifies it. */
  LogCapture again;
  ASSERT_TRUE(SaveCheckpoint(info.get(), path, "short"));
  EXPECT_TRUE(again.Saw("Modifying checkpoint file"));
}

/* After an encrypted-file error a read hands back what really arrived and the dumper keeps the
 * error; a read that meets the file's end early records the end-of-file result. */
TEST_F(SnapshotDataFileTest, ReadAfterAnEncryptedFileErrorReportsTheTruth) {
  InfoPtr info = ReadVm(key_.get());
  ASSERT_NE(info, nullptr);
  std::string path = dir_ / "damaged.tavo";
  std::string contents = Contents(40000);
  ASSERT_EQ(SnapshotSetFileData(info.get(), path.c_str(), false, contents.data(),
                                static_cast<int64_t>(contents.size()))
                .kind,
            SNAPSHOT_ERROR_SUCCESS);
  /* Damage the middle of the stored file: some block after the first ones fails its MAC. */
  std::string stored = FileBytes(path);
  // XOR with a nonzero value changes every one of the 64 bytes, whatever they held, so the damage
  // is certain.
  for (size_t at = stored.size() / 2; at < stored.size() / 2 + 64; at++) {
    stored[at] = static_cast<char>(stored[at] ^ 0x5A);
  }
  WriteFile(path, stored);

  EncFile *handle = nullptr;
  ASSERT_EQ(EncFile_Open(&handle, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                         info->dataKeys.front()),
            ENCFILE_SUCCESS);
  DumperPtr dumper(Dumper_Create());
  SnapshotDumperAttachEncFile(dumper.get(), handle);
  std::vector<char> buffer(contents.size());
  // Asks for all 40000 bytes at once, so the read has to run into the damaged part.
  int64_t got = DumperFileRead(dumper.get(), buffer.data(), buffer.size());
  // The count may be 0 but not negative, and must fall short of the request. Whatever is counted
  // must equal the start of the original contents, so no unverified bytes are passed off as data.
  EXPECT_GE(got, 0);
  EXPECT_LT(got, static_cast<int64_t>(buffer.size()));
  EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(got)),
            contents.substr(0, static_cast<size_t>(got)));
  EXPECT_EQ(Dumper_GetFileError(dumper.get()), ENCFILE_ERROR_BAD_MAC);
  EXPECT_TRUE(Dumper_HasError(dumper.get()));

  /* The end of a good file. */
  std::string good = dir_ / "good";
  ASSERT_EQ(SnapshotSetFileData(info.get(), good.c_str(), false, "12345", 5).kind,
            SNAPSHOT_ERROR_SUCCESS);
  ASSERT_EQ(EncFile_Open(&handle, good.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                         info->dataKeys.front()),
            ENCFILE_SUCCESS);
  DumperPtr atEnd(Dumper_Create());
  SnapshotDumperAttachEncFile(atEnd.get(), handle);
  // Ten bytes are requested from a file of five. The short count looks like the damaged case
  // above, and only the recorded file error tells the end of the file from a MAC failure.
  EXPECT_EQ(DumperFileRead(atEnd.get(), buffer.data(), 10), 5);
  EXPECT_EQ(Dumper_GetFileError(atEnd.get()), FILEIO_READ_ERROR_EOF);
}

TEST(SnapshotCloneDiskParam, FlagsForceTheCreateType) {
  DiskLibrary library;
  ASSERT_TRUE(library.initialised());
  TempDir dir;
  std::string source = dir / "source.plax";
  ASSERT_TRUE(
      DivuVov_IsSuccess(TestCreateDisk(source, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, 2048)));
  DiskHandle *handle = nullptr;
  ASSERT_TRUE(
      DivuVov_IsSuccess(DivuVov_Open(source.c_str(), OPEN_NOIO | OPEN_RDONLY, nullptr, &handle)));
  std::string destination = dir / "clone.plax";

  // A null flags pointer gives the baseline; the rows with a create type of 0 must produce the
  // same type as this.
  DivuVovCreateParam unforced;
  ASSERT_TRUE(
      DivuVov_IsSuccess(SnapshotCloneDiskParam(handle, destination.c_str(), nullptr, &unforced)));
  struct Case {
    uint32_t flags;
    uint32_t createType; /* 0: as built */
  };
  // Bit 0 alone forces the flat type, and bit 1 forces the sparse type and wins when both are set,
  // as with 3. The value 3 << 2 is 12, which sets only bits 2 and 3 and so leaves the type as
  // built.
  const Case cases[] = {
      {0, 0},
      {1, DIVUVOV_CREATETYPE_TWOGB_FLAT},
      {2, DIVUVOV_CREATETYPE_TWOGB_SPARSE},
      {3, DIVUVOV_CREATETYPE_TWOGB_SPARSE},
      {3 << 2, 0},
  };
  for (const Case &testCase : cases) {
    SCOPED_TRACE(testCase.flags);
    DivuVovCreateParam param;
    ASSERT_TRUE(DivuVov_IsSuccess(
        SnapshotCloneDiskParam(handle, destination.c_str(), &testCase.flags, &param)));
    EXPECT_EQ(param.createType,
              testCase.createType != 0 ? testCase.createType : unforced.createType);
    // Forcing the flat type also has to fill in that type's own settings: the destination name and
    // preallocation.
    if (testCase.flags == 1) {
      EXPECT_STREQ(param.fileName, destination.c_str());
      EXPECT_TRUE(param.twoGbFlat.preallocate);
    }
  }
  // 16 is the first value above the four flag bits, whose largest combination is 15.
  uint32_t tooLarge = 16;
  DivuVovCreateParam param;
  // The mask keeps the low byte of the result, which is where the error code is compared.
  EXPECT_EQ(SnapshotCloneDiskParam(handle, destination.c_str(), &tooLarge, &param) & 0xFF,
            static_cast<DivuVovError>(DIVUVOV_INVAL));
  DivuVov_Close(handle);
}

TEST(SnapshotZoxFiles, RefusedOutsideTheVmProcess) {
  TempDir dir;
  EncFile *handle = nullptr;
  EXPECT_EQ(Snapshot_ZOXEncFileCreate((dir / "vm.zox").c_str(), nullptr, nullptr,
                                      (dir / "f").c_str(), true, &handle)
                .kind,
            SNAPSHOT_ERROR_INVAL);
  // A refused create leaves the caller's handle null, so there is nothing to close.
  EXPECT_EQ(handle, nullptr);
  DumperPtr dumper(Dumper_Create());
  EXPECT_EQ(Snapshot_ZOXDumperOpen((dir / "vm.zox").c_str(), nullptr, nullptr, (dir / "f").c_str(),
                                   true, dumper.get()),
            nullptr);
  // Both calls asked for the file to be created, yet neither may leave one behind when refused.
  EXPECT_EQ(access((dir / "f").c_str(), F_OK), -1);
}

}  // namespace
