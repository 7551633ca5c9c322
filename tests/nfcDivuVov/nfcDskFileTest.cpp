/*
 * A virtual disk streamed through the NFC file layer over loopback into a new disk, and the
 * disk kind's positioned transfers.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "flatImage.h"
#include "loopback.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcSessionPair.h"

namespace {

constexpr size_t kSectors = 4096;

class NfcDskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    savedTimeouts_ = gNfcTimeouts;
    ASSERT_TRUE(Nfc_Init(4, -1, -1, 10000, 5000, -1, -1, 0, nullptr, true));
    MakeNfcSessionPair(&sender_, &receiver_);
  }
  void TearDown() override {
    gNfcTimeouts = savedTimeouts_;
    Nfc_FreeSession(sender_);
    Nfc_FreeSession(receiver_);
    Nfc_DivuVov_Exit();
  }

  /* The disk's sectors as the disk library reads them. */
  static std::vector<uint8_t> Content(const std::string &path) {
    DiskHandle *disk = nullptr;
    std::vector<uint8_t> bytes(kSectors * 512);
    EXPECT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &disk)));
    if (disk != nullptr) {
      EXPECT_TRUE(
          DivuVov_IsSuccess(Nfc_DivuVov_Read(disk, 0, kSectors, bytes.data(), nullptr, nullptr)));
      Nfc_DivuVov_Close(disk);
    }
    return bytes;
  }

  TempDir dir_;
  NfcSession *sender_ = nullptr;
  NfcSession *receiver_ = nullptr;
  NfcTimeouts savedTimeouts_;
};

}  // namespace

TEST_F(NfcDskFileTest, ADiskStreamedOutAndBackInReadsIdentically) {
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 7,
                            "ddb.uuid = \"60 00 c2\"\n"
                            "ddb.thinProvisioned = \"7\"\n")
                   .empty());
  // Zero areas: a long one (skipped by the new disk) and a short one between data.
  std::string extent = FlatDiskExtentPath(source);
  std::vector<uint8_t> zeros(1000 * 512, 0);
  {
    FILE *file = fopen(extent.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    fseek(file, 100 * 512, SEEK_SET);
    fwrite(zeros.data(), 1, zeros.size(), file);
    fseek(file, 2000 * 512, SEEK_SET);
    fwrite(zeros.data(), 1, 3 * 512, file);
    fclose(file);
  }
  std::vector<uint8_t> expected = Content(source);

  NfcFileHandle in = {};
  in.options.source = true;
  ASSERT_EQ(NfcFile_Open(sender_, source.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS)
      << in.errorText;
  EXPECT_EQ(in.options.size, kSectors * 512);
  std::string dest = dir_ / "dest.plax";
  NfcFileHandle out = {};
  out.options.size = kSectors * 512;
  ASSERT_EQ(NfcFile_Open(receiver_, dest.c_str(), 0, NFC_FILE_DISK, &out), NFC_SUCCESS)
      << out.errorText;

  NfcErrorCode sent = NFC_SUCCESS;
  std::thread sending([&] { sent = NfcFile_Send(&in, nullptr, nullptr); });
  EXPECT_EQ(NfcFile_Receive(&out, nullptr, nullptr), NFC_SUCCESS);
  sending.join();
  EXPECT_EQ(sent, NFC_SUCCESS);
  EXPECT_EQ(NfcFileCloseBackend(&out), NFC_SUCCESS);
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
  NfcFile_DestroyHandle(&out);

  ASSERT_TRUE(std::filesystem::exists(dest));
  EXPECT_EQ(Content(dest), expected);
  DiskHandle *disk = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_Open(dest.c_str(), OPEN_RDONLY, nullptr, &disk)));
  char *value = nullptr;
  EXPECT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_DBGet(disk, "uuid", &value)));
  EXPECT_STREQ(value, "60 00 c2");
  free(value);
  value = nullptr;
  // The new disk's own allocation entry is never overwritten by the source's.
  if (DivuVov_IsSuccess(Nfc_DivuVov_DBGet(disk, "thinProvisioned", &value))) {
    EXPECT_STRNE(value, "7");
  }
  free(value);
  uint32_t cid = 0;
  EXPECT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_GetContentID(disk, &cid)));
  EXPECT_EQ(cid, 0xfffffffeu);  // the source's content ID
  Nfc_DivuVov_Close(disk);
}

TEST_F(NfcDskFileTest, AnUnfinishedDiskLeavesNothingBehind) {
  std::string dest = dir_ / "dest.plax";
  NfcFileHandle out = {};
  out.options.size = kSectors * 512;
  ASSERT_EQ(NfcFile_Open(receiver_, dest.c_str(), 0, NFC_FILE_DISK, &out), NFC_SUCCESS)
      << out.errorText;
  NfcMessage end;
  NfcEncodeU32Message(&end, NFC_SESSION_COMPLETE, 0);
  ASSERT_EQ(NfcSendMessage(sender_, &end), NFC_SUCCESS);
  EXPECT_EQ(NfcFile_Receive(&out, nullptr, nullptr), NFC_CANCELLED);
  NfcFile_Delete(&out);
  NfcFile_DestroyHandle(&out);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(NfcDskFileTest, PositionedTransfersMustBeSectorAligned) {
  std::string source = dir_ / "source.plax";
  std::vector<uint8_t> bytes = MakeFlatDisk(source, kSectors);
  ASSERT_FALSE(bytes.empty());
  NfcFileHandle in = {};
  in.options.source = true;
  ASSERT_EQ(NfcFile_Open(sender_, source.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS)
      << in.errorText;
  struct Result {
    NfcErrorCode code = NFC_ASYNC;
    uint64_t sub = 0;
  };
  auto done = [](void *context, NfcErrorCode code, uint64_t sub) {
    *static_cast<Result *>(context) = {code, sub};
  };
  std::vector<uint8_t> buffer(1024);
  struct Case {
    uint64_t offset;
    size_t length;
    NfcErrorCode code;
  };
  for (Case c : {Case{100, 512, NFC_INVALID_ARGUMENT}, Case{512, 100, NFC_INVALID_ARGUMENT},
                 Case{1024, 1024, NFC_SUCCESS}}) {
    Result result;
    in.ops->pread(in.backend, buffer.data(), c.length, c.offset, done, &result);
    EXPECT_EQ(result.code, c.code) << c.offset;
    if (c.code == NFC_INVALID_ARGUMENT) {
      EXPECT_EQ(result.sub, 1u);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()),
                std::vector<uint8_t>(bytes.begin() + 1024, bytes.begin() + 2048));
    }
  }
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
}

TEST_F(NfcDskFileTest, ADiskThatCannotBeReplacedSafelyStaysAsItWas) {
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 7).empty());
  std::string dest = dir_ / "dest.plax";
  ASSERT_FALSE(MakeFlatDisk(dest, kSectors, 9).empty());
  std::vector<uint8_t> old = Content(dest);
  NfcFileHandle out = {};
  out.options.size = kSectors * 512;
  EXPECT_EQ(NfcFile_Open(receiver_, dest.c_str(), 0, NFC_FILE_DISK, &out), NFC_WOULD_OVERWRITE);
  NfcFile_DestroyHandle(&out);
  // Asked to, a taken name gives way to "_0".
  out = {};
  out.options.size = kSectors * 512;
  out.options.createFlags = NFC_FILE_CREATE_RENAME;
  ASSERT_EQ(NfcFile_Open(receiver_, dest.c_str(), 0, NFC_FILE_DISK, &out), NFC_SUCCESS);
  EXPECT_EQ(std::string(out.localPath), dir_ / "dest_0.plax");
  NfcFileCloseBackend(&out);  // unfinished: removed again
  NfcFile_DestroyHandle(&out);

  // With overwrite the new disk is made beside the old one; whatever happens at the end, the
  // old disk is either replaced whole or left as it was, and no other file remains.
  NfcFileHandle in = {};
  in.options.source = true;
  ASSERT_EQ(NfcFile_Open(sender_, source.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
  out = {};
  out.options.size = kSectors * 512;
  out.options.createFlags = NFC_FILE_CREATE_OVERWRITE;
  ASSERT_EQ(NfcFile_Open(receiver_, dest.c_str(), 0, NFC_FILE_DISK, &out), NFC_SUCCESS)
      << out.errorText;
  std::thread sending([&] { NfcFile_Send(&in, nullptr, nullptr); });
  EXPECT_EQ(NfcFile_Receive(&out, nullptr, nullptr), NFC_SUCCESS);
  sending.join();
  NfcErrorCode closed = NfcFileCloseBackend(&out);
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
  NfcFile_DestroyHandle(&out);
  if (closed == NFC_SUCCESS) {
    EXPECT_EQ(Content(dest), Content(source));
  } else {
    EXPECT_EQ(Content(dest), old);
  }
  size_t files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
    files += entry.path().string().find("nfcpart") == std::string::npos ? 1 : 100;
  }
  EXPECT_EQ(files, 4u);  // two descriptors and their extents
}
