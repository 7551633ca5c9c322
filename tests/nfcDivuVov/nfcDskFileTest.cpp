/*
 * A virtual disk streamed through the NFC file layer over loopback into a new disk, and the
 * disk kind's positioned transfers; the 15-second clock, pass phrases, grain read-back, device
 * clones, and writes that fail part-way.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "divuVovEncryption.h"
#include "flatImage.h"
#include "keySafeTestSupport.h"
#include "loopback.h"
#include "nfcDiskTestSupport.h"
#include "nfcFile.h"
#include "nfcLibInt.h"
#include "nfcSessionPair.h"

namespace {

// Drives the disk kinds of the file layer against real disks in a temporary directory, either
// across a loopback session pair or by calling a handle's ops directly where the exact blocks
// matter. A handle gets its options, is opened, transfers, has its backend closed and is then
// destroyed. The close decides a destination's fate: a finished disk is put in place and an
// unfinished one is taken back, so tests compare contents and directory listings around it. Clock
// and journal hooks are globals, set and cleared by scope objects. The usual disk has 4096
// sectors, 2 MiB or 32 grains of 128 sectors.
constexpr size_t kSectors = 4096;

class NfcDskFileTest : public ::testing::Test {
 protected:
  // SIGPIPE is ignored because writing to a connection whose peer has gone would otherwise kill
  // the whole test process, and one test closes the receiver during a transfer. The timeouts are
  // saved before Nfc_Init so that TearDown can put back what was there earlier.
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

  /* The disk's sectors as the disk library reads them, through its parents. */
  static std::vector<uint8_t> Content(const std::string &path) {
    return NfcDiskContent(path, kSectors);
  }

  /* Streams the open source in to the open destination out, and closes both. */
  static void SendAcross(NfcFileHandle *in, NfcFileHandle *out) {
    // The sender needs its own thread because the two ends talk to each other, and running one to
    // its end before the other could block for good. The result is a plain variable written by
    // that thread, so it may be read only after the join.
    NfcErrorCode sent = NFC_SUCCESS;
    std::thread sending([&] { sent = NfcFile_Send(in, nullptr, nullptr); });
    EXPECT_EQ(NfcFile_Receive(out, nullptr, nullptr), NFC_SUCCESS);
    sending.join();
    EXPECT_EQ(sent, NFC_SUCCESS);
    EXPECT_EQ(NfcFileCloseBackend(out), NFC_SUCCESS);
    NfcFileCloseBackend(in);
    NfcFile_DestroyHandle(in);
    NfcFile_DestroyHandle(out);
  }

  TempDir dir_;
  NfcSession *sender_ = nullptr;
  NfcSession *receiver_ = nullptr;
  NfcTimeouts savedTimeouts_;
};

}  // namespace

TEST_F(NfcDskFileTest, ADiskStreamedOutAndBackInReadsIdentically) {
  std::string source = dir_ / "source.plax";
  // Two entries travel with the metadata: the uuid must arrive, while "7" is a marker that must
  // not replace the new disk's own allocation entry.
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
    // The flat extent holds sector n at byte n * 512, so the file can be patched directly. Sectors
    // 100 to 1099 and 2000 to 2002 become zero. The expected content is read only after this, so
    // it includes them.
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
  // Opening a source fills in its size, 4096 * 512 = 2097152 bytes. A new destination works the
  // other way round: it has to be told the size before it is opened.
  EXPECT_EQ(in.options.size, kSectors * 512);
  std::string dest = dir_ / "dest.plax";
  NfcFileHandle out = {};
  out.options.size = kSectors * 512;
  ASSERT_EQ(NfcFile_Open(receiver_, dest.c_str(), 0, NFC_FILE_DISK, &out), NFC_SUCCESS)
      << out.errorText;

  SendAcross(&in, &out);

  ASSERT_TRUE(std::filesystem::exists(dest));
  EXPECT_EQ(Content(dest), expected);
  DiskHandle *disk = nullptr;
  ASSERT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_Open(dest.c_str(), OPEN_RDONLY, nullptr, &disk)));
  char *value = nullptr;
  EXPECT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_DBGet(disk, "uuid", &value)));
  EXPECT_STREQ(value, "60 00 c2");
  free(value);
  // Reset after the free because the next lookup may find no such entry; the free that follows
  // then gets a null pointer, which is harmless.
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
  // The sender announces the end of the session without having sent a block, so the receiver stops
  // with NFC_CANCELLED while its disk is still incomplete. NfcFile_Delete then has to remove the
  // descriptor as well as the extent for the directory to be empty.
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
    // NFC_ASYNC is a value none of the cases expects, so a callback that did not run by the time
    // pread returns shows up as a failure.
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
  // The first case has a misaligned offset and the second a misaligned length; each alone is
  // enough for a refusal with sub-code 1. The third reads 1024 bytes at 1024, which are sectors 2
  // and 3.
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
  // With no create flags a destination that already exists is refused at the open, before any data
  // moves.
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
  // The swap of old and new happens in this close, so its result decides which content to expect
  // below: the source's on success, the old disk's otherwise.
  NfcErrorCode closed = NfcFileCloseBackend(&out);
  EXPECT_EQ(closed, NFC_SUCCESS);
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
    // A leftover temporary file counts as 100, so a single one pushes the total far from 4 even if
    // some other file were missing.
    files += entry.path().string().find("nfcpart") == std::string::npos ? 1 : 100;
  }
  EXPECT_EQ(files, 4u);  // two descriptors and their extents
}

namespace {

/* Writes count sectors of fill at sector into the disk at path. */
void FillSectors(const std::string &path, uint64_t sector, uint64_t count, uint8_t fill) {
  DiskHandle *disk = nullptr;
  // OPEN_PARENT lets the same helper write to a child disk as well as to one without parents. A
  // failed ASSERT here returns from this helper only; the calling test goes on.
  ASSERT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_Open(path.c_str(), OPEN_PARENT, nullptr, &disk)));
  std::vector<uint8_t> bytes(count * 512, fill);
  EXPECT_TRUE(
      DivuVov_IsSuccess(Nfc_DivuVov_Write(disk, sector, count, bytes.data(), nullptr, nullptr)));
  Nfc_DivuVov_Close(disk);
}

// Writes the low bytes of value, lowest first, whatever the byte order of the machine. The entry
// magic 0x24681357 in 4 bytes becomes 57 13 68 24.
void PutLE(std::vector<uint8_t> *out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; i++) {
    out->push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

}  // namespace

TEST_F(NfcDskFileTest, ADeltaOfAChildAppliedToACopyOfItsParentReadsAsTheChild) {
  std::string parent = dir_ / "parent.plax";
  ASSERT_FALSE(MakeFlatDisk(parent, kSectors, 7).empty());
  // A parent of its own content ID (the fixture's stands for "unchanged").
  {
    std::string text = FileBytes(parent);
    // Both texts have 12 characters, so the descriptor keeps its length. If the fixture's ID were
    // ever to change, find would return npos and replace would throw instead of leaving the disk
    // quietly unaltered.
    text.replace(text.find("CID=fffffffe"), 12, "CID=1234abcd");
    std::ofstream(parent, std::ios::binary | std::ios::trunc) << text;
  }
  std::string child = dir_ / "child.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(parent, child)));
  // In grains of 128 sectors, the first fill lies in grain 0, the second covers sectors 1000 to
  // 1299 and so touches grains 7 to 10, and the last sector, 4095, is in grain 31. Together 3 +
  // 300 + 1 = 304 sectors are written.
  FillSectors(child, 5, 3, 0xA5);
  FillSectors(child, 1000, 300, 0x5A);
  FillSectors(child, kSectors - 1, 1, 0x33);
  std::string copy = dir_ / "copy.plax";
  ASSERT_FALSE(MakeFlatDisk(copy, kSectors, 7).empty());
  // These two checks keep the test honest: the delta starts from a disk equal to the parent, and
  // the child really differs from it. Otherwise a delta that did nothing could pass.
  ASSERT_EQ(Content(copy), Content(parent));
  ASSERT_NE(Content(child), Content(parent));

  // The source sends its metadata, then the allocated chunks of the child only, and a closing
  // entry of no sectors at the end of the disk.
  {
    NfcFileHandle in = {};
    in.options.source = true;
    ASSERT_EQ(NfcFile_Open(sender_, child.c_str(), 0, NFC_FILE_DELTA_DISK, &in), NFC_SUCCESS)
        << in.errorText;
    EXPECT_EQ(in.options.grainSize, 128u);  // the child's grain, read back
    std::vector<uint8_t> block(NFC_FILE_STREAM_BLOCK);
    uint64_t sent = 0;
    bool ended = false;
    bool first = true;
    for (;;) {
      ssize_t got = in.ops->read(in.backend, block.data(), block.size());
      ASSERT_GE(got, 0);
      if (got == 0) {
        break;
      }
      ASSERT_GE(got, 8);
      // Byte 4 of a block tells metadata (1) from data (0). Only the first block may be metadata.
      EXPECT_EQ(block[4], first ? 1 : 0);
      if (!first) {
        // A data block is an 8-byte head followed by entries, each with a 20-byte head (4 bytes of
        // magic, 8 of start, 8 of count) and then count * 512 bytes. The fields are not aligned,
        // hence the memcpy. An entry of 2 sectors takes 20 + 1024 = 1044 bytes.
        for (size_t at = 8; at < static_cast<size_t>(got);) {
          uint64_t start = 0;
          uint64_t count = 0;
          memcpy(&start, block.data() + at + 4, 8);
          memcpy(&count, block.data() + at + 12, 8);
          // Overwritten for each entry, so after the loop it is true only if the very last entry
          // was the closing one. The check below also ties a count of zero to a start at the end
          // of the disk.
          ended = count == 0;
          EXPECT_EQ(ended, start == kSectors);
          sent += count;
          at += 20 + count * 512;
        }
      }
      first = false;
    }
    EXPECT_TRUE(ended);
    // Written chunks of 128 sectors: 0, 7 to 10 and 31.
    EXPECT_GE(sent, 304u);
    // Six grains were touched, so at most 6 * 128 = 768 sectors may be sent. A source that sent
    // the whole disk would reach 4096.
    EXPECT_LE(sent, 6u * 128);
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
  }

  // The first handle has been read to its end, so the transfer itself opens the child anew.
  NfcFileHandle in = {};
  in.options.source = true;
  ASSERT_EQ(NfcFile_Open(sender_, child.c_str(), 0, NFC_FILE_DELTA_DISK, &in), NFC_SUCCESS);
  NfcFileHandle out = {};
  out.options.option2 = true;
  ASSERT_EQ(NfcFile_Open(receiver_, copy.c_str(), 0, NFC_FILE_DELTA_DISK, &out), NFC_SUCCESS)
      << out.errorText;
  SendAcross(&in, &out);
  std::vector<uint8_t> applied = Content(copy);
  std::vector<uint8_t> wanted = Content(child);
  // Comparing sector by sector makes a failure name the first sector that differs instead of
  // printing two 2 MiB vectors.
  for (size_t sector = 0; sector < kSectors; sector++) {
    ASSERT_EQ(memcmp(applied.data() + sector * 512, wanted.data() + sector * 512, 512), 0)
        << "sector " << sector;
  }
}

TEST_F(NfcDskFileTest, ABrokenDeltaBlockIsRefusedAndWritesNothing) {
  std::string dest = dir_ / "dest.plax";
  ASSERT_FALSE(MakeFlatDisk(dest, kSectors, 7).empty());
  std::vector<uint8_t> old = Content(dest);
  NfcFileHandle out = {};
  out.options.option2 = true;
  ASSERT_EQ(NfcFile_Open(receiver_, dest.c_str(), 0, NFC_FILE_DELTA_DISK, &out), NFC_SUCCESS)
      << out.errorText;
  // Builds a data block with one entry in which each field can be wrong on its own. dataSectors is
  // how much data really follows, whatever count claims, and cut then removes bytes from the end,
  // which reaches into the entry head when there is no data.
  auto block = [](uint32_t magic, uint32_t entryMagic, uint64_t start, uint64_t count,
                  size_t dataSectors, size_t cut) {
    std::vector<uint8_t> bytes;
    PutLE(&bytes, magic, 4);
    PutLE(&bytes, 0, 4);
    PutLE(&bytes, entryMagic, 4);
    PutLE(&bytes, start, 8);
    PutLE(&bytes, count, 8);
    bytes.resize(bytes.size() + dataSectors * 512, 0xEE);
    bytes.resize(bytes.size() - cut);
    return bytes;
  };
  struct Case {
    const char *what;
    std::vector<uint8_t> bytes;
  };
  // Cut short, the head has 10 of its 20 bytes left. The entry past the disk covers sectors 4095
  // and 4096, one too many. In the last row 1 + UINT64_MAX wraps to 0, so a bounds check that
  // merely added start and count would let it through.
  const Case cases[] = {
      {"block magic", block(0x12345678, 0x24681357, 0, 1, 1, 0)},
      {"entry magic", block(0x87654321, 0x12345678, 0, 1, 1, 0)},
      {"head cut short", block(0x87654321, 0x24681357, 0, 1, 0, 10)},
      {"data past the block", block(0x87654321, 0x24681357, 0, 2, 1, 0)},
      {"data cut inside a sector", block(0x87654321, 0x24681357, 0, 1, 1, 100)},
      {"past the disk", block(0x87654321, 0x24681357, kSectors - 1, 2, 2, 0)},
      {"count overflowing", block(0x87654321, 0x24681357, 1, UINT64_MAX, 1, 0)},
  };
  // One open handle takes all the broken blocks, so this also shows that a refusal does not spoil
  // it: the valid empty entry that follows is still accepted.
  for (const Case &c : cases) {
    EXPECT_EQ(out.ops->write(out.backend, c.bytes.data(), c.bytes.size(), nullptr, nullptr), -1)
        << c.what;
  }
  // An entry of no sectors is passed over.
  std::vector<uint8_t> empty = block(0x87654321, 0x24681357, kSectors, 0, 0, 0);
  EXPECT_EQ(out.ops->write(out.backend, empty.data(), empty.size(), nullptr, nullptr),
            static_cast<ssize_t>(empty.size()));
  NfcFileCloseBackend(&out);
  NfcFile_DestroyHandle(&out);
  EXPECT_EQ(Content(dest), old);
}

namespace {

/* The clock of the disk kinds' 15-second limits, moved by the tests: each reading adds step. */
uint64_t gFakeNowUs = 0;
uint64_t gFakeStepUs = 0;
uint64_t FakeClock() {
  // Time moves only when the clock is read. With a step of 0 it stands still and no limit is ever
  // reached.
  gFakeNowUs += gFakeStepUs;
  return gFakeNowUs;
}

class FakeClockScope {
 public:
  // Start time and step are set before the hook is installed, so each scope begins at the same
  // moment whatever an earlier test left behind. The destructor removes the hook, which would
  // otherwise stay in force for later tests.
  explicit FakeClockScope(uint64_t stepUs) {
    gFakeNowUs = 1000000;
    gFakeStepUs = stepUs;
    gNfcFileDskClockUs = FakeClock;
  }
  ~FakeClockScope() { gNfcFileDskClockUs = nullptr; }
};

// Just over the 15-second limit, so two successive readings of the clock are already enough to
// pass it.
constexpr uint64_t kSixteenSeconds = 16ull * 1000 * 1000;

/* Every block a source hands out, read with a buffer of capacity bytes. */
std::vector<std::vector<uint8_t>> ReadBlocks(NfcFileHandle *in, size_t capacity) {
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint8_t> buffer(capacity);
  for (;;) {
    ssize_t got = in->ops->read(in->backend, buffer.data(), buffer.size());
    // An EXPECT is used because ASSERT cannot be used in a function that returns a value. A failed
    // read is recorded and the blocks gathered so far are returned. The buffer is reused, so each
    // block is copied out at its real length.
    EXPECT_GE(got, 0);
    if (got <= 0) {
      return blocks;
    }
    blocks.emplace_back(buffer.begin(), buffer.begin() + got);
  }
}

}  // namespace

TEST_F(NfcDskFileTest, ASourceHandsOutABlockAtLeastEveryFifteenSeconds) {
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 7).empty());
  // A block large enough for the whole disk: only the clock cuts it.
  const size_t capacity = 2 * kSectors * 512;
  struct Case {
    uint64_t step;
    size_t dataBlocks;
  };
  // With the clock standing still, the whole disk fits in one data block. With 16 seconds per
  // reading, a block is cut after every 512 sectors, which makes 4096 / 512 = 8. The metadata
  // block comes on top and is subtracted below.
  for (Case c : {Case{0, 1}, Case{kSixteenSeconds, kSectors / 512}}) {
    FakeClockScope clock(c.step);
    NfcFileHandle in = {};
    in.options.source = true;
    ASSERT_EQ(NfcFile_Open(sender_, source.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    std::vector<std::vector<uint8_t>> blocks = ReadBlocks(&in, capacity);
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0][4], 1);  // the metadata block first
    EXPECT_EQ(blocks.size() - 1, c.dataBlocks) << "clock step " << c.step;
  }
}

TEST_F(NfcDskFileTest, AReceiverHearsOfProgressEveryFifteenSecondsAndMayStop) {
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 7).empty());
  std::vector<std::vector<uint8_t>> blocks;
  {
    NfcFileHandle in = {};
    in.options.source = true;
    ASSERT_EQ(NfcFile_Open(sender_, source.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
    blocks = ReadBlocks(&in, NFC_FILE_STREAM_BLOCK);
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
  }
  // The blocks are recorded once and replayed in each case. There must be enough of them that a
  // stop at the second progress report falls well before the end.
  ASSERT_GT(blocks.size(), 4u);
  struct Progress {
    std::vector<uint32_t> heard;
    size_t stopAt;
  };
  auto listen = [](void *data, uint32_t percent) {
    Progress *progress = static_cast<Progress *>(data);
    // Returning false asks the receiver to stop. With stopAt 2 the first call compares 1 < 2 and
    // goes on, and the second compares 2 < 2 and stops. SIZE_MAX never stops.
    progress->heard.push_back(percent);
    return progress->heard.size() < progress->stopAt;
  };
  struct Case {
    uint64_t step;
    size_t stopAt;
    size_t heard; /* SIZE_MAX: once per data block */
  };
  // The three cases are a clock that stands still and gives no reports, one report for each data
  // block, and a listener that stops at its second report.
  for (Case c : {Case{0, SIZE_MAX, 0}, Case{kSixteenSeconds, SIZE_MAX, SIZE_MAX},
                 Case{kSixteenSeconds, 2, 2}}) {
    FakeClockScope clock(c.step);
    std::string dest = dir_ / "dest.plax";
    NfcFileHandle out = {};
    out.options.size = kSectors * 512;
    ASSERT_EQ(NfcFile_Open(receiver_, dest.c_str(), 0, NFC_FILE_DISK, &out), NFC_SUCCESS);
    Progress progress{{}, c.stopAt};
    bool stopped = false;
    for (const std::vector<uint8_t> &block : blocks) {
      ssize_t wrote = out.ops->write(out.backend, block.data(), block.size(), listen, &progress);
      // A stop asked for by the listener comes back as a negative result of the write that
      // reported it, and the remaining blocks are not offered.
      if (wrote < 0) {
        stopped = true;
        break;
      }
      EXPECT_EQ(wrote, static_cast<ssize_t>(block.size()));
    }
    // None of the cases marks the transfer complete, so the close removes the new disk. The next
    // case relies on this: it opens the same name without an overwrite flag, which an existing
    // disk would make fail.
    NfcFileCloseBackend(&out);
    NfcFile_DestroyHandle(&out);
    size_t expected = c.heard == SIZE_MAX ? blocks.size() - 1 : c.heard;
    EXPECT_EQ(progress.heard.size(), expected) << "clock step " << c.step;
    EXPECT_EQ(stopped, c.stopAt != SIZE_MAX);
    // The percentages may repeat but must not go back, and the first report must come before 100.
    EXPECT_TRUE(std::is_sorted(progress.heard.begin(), progress.heard.end()));
    if (!progress.heard.empty()) {
      EXPECT_LT(progress.heard.front(), 100u);
    }
  }
}

TEST_F(NfcDskFileTest, AnEncryptedDiskOpensWithItsPassPhraseOnly) {
  const char *phrase = "a pass phrase of the disk";
  RingPtr ring = NewRing();
  ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring.get(), phrase, "AES-128"), KEYSAFE_ERROR_SUCCESS);
  std::string path = dir_ / "secret.plax";
  DivuVovEncryption *encryption = DivuVovEncryption_Create(1);
  ASSERT_NE(encryption, nullptr);
  DivuVovEncryption_SetUserRing(encryption, ring.get());
  DivuVovCreateParam param =
      TestDiskCreateParam(path, DIVUVOV_CREATETYPE_MONOLITHIC_FLAT, kSectors);
  param.encryption = encryption;
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Create(&param, nullptr, nullptr)));
  DivuVovEncryption_Free(encryption);
  DiskHandle *disk = nullptr;
  // The disk library is given the key ring itself here, to put known data into sector 3. The cases
  // below have only the pass phrase and must read the same bytes back.
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Open(path.c_str(), 0, ring.get(), &disk)));
  std::vector<uint8_t> secret(512, 0x5C);
  ASSERT_TRUE(DivuVov_IsSuccess(DivuVov_Write(disk, 3, 1, secret.data(), nullptr, nullptr)));
  DivuVov_Close(disk);

  struct Case {
    const char *phrase;
    bool opens;
  };
  for (Case c : {Case{nullptr, false}, Case{"not the phrase", false}, Case{phrase, true}}) {
    NfcFileHandle in = {};
    in.options.source = true;
    // For an encrypted source diskText carries the pass phrase. Null stands for none, and the open
    // must then fail just as it does with a wrong one.
    in.options.diskText = c.phrase != nullptr ? strdup(c.phrase) : nullptr;
    NfcErrorCode code = NfcFile_Open(sender_, path.c_str(), 0, NFC_FILE_DISK, &in);
    EXPECT_EQ(code == NFC_SUCCESS, c.opens) << (c.phrase != nullptr ? c.phrase : "no phrase");
    if (code == NFC_SUCCESS) {
      std::vector<uint8_t> sector(512);
      NfcErrorCode read = NFC_ASYNC;
      in.ops->pread(
          in.backend, sector.data(), 512, 3 * 512,
          [](void *context, NfcErrorCode result, uint64_t) {
            *static_cast<NfcErrorCode *>(context) = result;
          },
          &read);
      EXPECT_EQ(read, NFC_SUCCESS);
      EXPECT_EQ(sector, secret);
    }
    // Close and destroy run even when the open failed, so both must cope with a handle that never
    // got a backend it could use.
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
  }
}

TEST_F(NfcDskFileTest, TheGrainReadBackIsThatOfASparseDiskAndZeroForAFlatOne) {
  std::string flat = dir_ / "flat.plax";
  ASSERT_FALSE(MakeFlatDisk(flat, kSectors, 7).empty());
  std::string sparse = dir_ / "sparse.plax";
  // A grain of 64 differs from the 128 of the child disk, so the value read back must come from
  // the disk and cannot be a fixed default.
  TestDiskOptions grain64;
  grain64.grainSize = 64;
  ASSERT_TRUE(DivuVov_IsSuccess(
      TestCreateDisk(sparse, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors, grain64)));
  std::string child = dir_ / "child.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(flat, child)));
  struct Case {
    std::string path;
    uint32_t type;
    uint32_t grain;
  };
  const Case cases[] = {
      {flat, NFC_FILE_DISK, 0},    {flat, NFC_FILE_DELTA_DISK, 0},
      {sparse, NFC_FILE_DISK, 64}, {sparse, NFC_FILE_DELTA_DISK, 64},
      {child, NFC_FILE_DISK, 128}, {child, NFC_FILE_DELTA_DISK, 128},
  };
  for (const Case &c : cases) {
    NfcFileHandle in = {};
    in.options.source = true;
    // A value no disk here has: the open must overwrite it even where the answer is 0, as for the
    // flat disk.
    in.options.grainSize = 999;
    ASSERT_EQ(NfcFile_Open(sender_, c.path.c_str(), 0, c.type, &in), NFC_SUCCESS) << c.path;
    EXPECT_EQ(in.options.grainSize, c.grain) << c.path << " type " << c.type;
    NfcFileCloseBackend(&in);
    NfcFile_DestroyHandle(&in);
  }
}

TEST_F(NfcDskFileTest, ADiskReplacedByATransferThatFailsPartWayStaysAsItWas) {
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 7).empty());
  std::string dest = dir_ / "dest.plax";
  ASSERT_FALSE(MakeFlatDisk(dest, kSectors, 9).empty());
  std::vector<uint8_t> old = Content(dest);
  // Names are recorded before either handle is opened, so any leftover of the failed transfer, or
  // a missing old file, shows in the comparison at the end.
  std::vector<std::string> before = TestDirectoryNames(dir_.path());

  NfcFileHandle in = {};
  in.options.source = true;
  ASSERT_EQ(NfcFile_Open(sender_, source.c_str(), 0, NFC_FILE_DISK, &in), NFC_SUCCESS);
  NfcFileHandle out = {};
  out.options.size = kSectors * 512;
  out.options.createFlags = NFC_FILE_CREATE_OVERWRITE;
  NfcErrorCode received = NFC_SUCCESS;
  {
    // The new disk's data file cannot grow past a quarter of the data.
    FileSizeLimit limit(kSectors * 512 / 4);
    // The limit is in force from the open until after the close, so removing the half-written disk
    // must work under it too. It is 2 MiB / 4 = 512 KiB, which the open fits into and the data
    // does not.
    ASSERT_EQ(NfcFile_Open(receiver_, dest.c_str(), 0, NFC_FILE_DISK, &out), NFC_SUCCESS)
        << out.errorText;
    std::thread sending([&] { NfcFile_Send(&in, nullptr, nullptr); });
    received = NfcFile_Receive(&out, nullptr, nullptr);
    // The sender learns of the failure when the receiver goes away.
    NfcNetClose(receiver_);
    sending.join();
    NfcFileCloseBackend(&out);
  }
  NfcFileCloseBackend(&in);
  NfcFile_DestroyHandle(&in);
  NfcFile_DestroyHandle(&out);
  EXPECT_NE(received, NFC_SUCCESS);
  EXPECT_EQ(Content(dest), old);
  EXPECT_EQ(TestDirectoryNames(dir_.path()), before);
}

TEST_F(NfcDskFileTest, ADeltaAppliedInPlaceThatFailsPartWayIsTakenBack) {
  // A delta of single sectors, one in every grain: the target's file grows by a grain for each
  // while the journal grows by a sector.
  std::vector<uint8_t> block;
  PutLE(&block, 0x87654321, 4);
  PutLE(&block, 0, 4);
  // This makes 32 entries, at sectors 5, 133 and so on up to 5 + 31 * 128 = 3973. Each is filled
  // with 0x80 plus its grain number, so a sector that lands in the wrong grain can be told from
  // the right one.
  for (uint64_t sector = 5; sector < kSectors; sector += 128) {
    PutLE(&block, 0x24681357, 4);
    PutLE(&block, sector, 8);
    PutLE(&block, 1, 8);
    block.resize(block.size() + 512, static_cast<uint8_t>(0x80 | (sector / 128)));
  }
  // A sparse disk of its own data, opened with its parents; and a child of a flat disk opened
  // without them (as the third option byte 0 asks), whose old data still lies in its parent.
  std::string sparse = dir_ / "sparse.plax";
  ASSERT_TRUE(
      DivuVov_IsSuccess(TestCreateDisk(sparse, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors)));
  // Sectors 0 to 255 and 2000 to 2099 occupy grains 0, 1, 15 and 16. The delta thus overwrites old
  // data in some grains and has to allocate others, and both must be undone.
  FillSectors(sparse, 0, 256, 0x11);
  FillSectors(sparse, 2000, 100, 0x22);
  ASSERT_FALSE(MakeFlatDisk(dir_ / "parent.plax", kSectors, 7).empty());
  std::string child = dir_ / "child.plax";
  ASSERT_TRUE(DivuVov_IsSuccess(TestCreateChild(dir_ / "parent.plax", child)));
  FillSectors(child, 300, 10, 0x33);
  struct Case {
    std::string target;
    bool withParents;
  };
  for (const Case &c : {Case{sparse, true}, Case{child, false}}) {
    SCOPED_TRACE(c.target);
    std::vector<uint8_t> old = Content(c.target);
    std::vector<std::string> before = TestDirectoryNames(dir_.path());
    NfcFileHandle out = {};
    out.options.option2 = c.withParents;
    ASSERT_EQ(NfcFile_Open(receiver_, c.target.c_str(), 0, NFC_FILE_DELTA_DISK, &out), NFC_SUCCESS)
        << out.errorText;
    {
      // The target may grow by 512 KiB, room for eight new grains of 64 KiB, while the delta needs
      // far more than that. The write therefore fails after part of it has been applied. Closing
      // inside this scope makes the undo run under the same limit.
      FileSizeLimit limit(std::filesystem::file_size(c.target) + kSectors * 512 / 4);
      EXPECT_EQ(out.ops->write(out.backend, block.data(), block.size(), nullptr, nullptr), -1);
      NfcFileCloseBackend(&out);  // never completed: taken back
    }
    NfcFile_DestroyHandle(&out);
    // Content is read through the parents, so for the child this also catches a grain that was
    // allocated but left hiding the parent's data.
    std::vector<uint8_t> now = Content(c.target);
    for (size_t sector = 0; sector < kSectors; sector++) {
      ASSERT_EQ(memcmp(now.data() + sector * 512, old.data() + sector * 512, 512), 0)
          << "sector " << sector;
    }
    EXPECT_EQ(TestDirectoryNames(dir_.path()), before);

    // Whole, the same delta stays.
    out = {};
    out.options.option2 = c.withParents;
    ASSERT_EQ(NfcFile_Open(receiver_, c.target.c_str(), 0, NFC_FILE_DELTA_DISK, &out), NFC_SUCCESS);
    EXPECT_EQ(out.ops->write(out.backend, block.data(), block.size(), nullptr, nullptr),
              static_cast<ssize_t>(block.size()));
    // This flag is what tells the close to keep the changes. Without it, as above, even a write
    // that succeeded is taken back.
    out.options.complete = true;
    EXPECT_EQ(NfcFileCloseBackend(&out), NFC_SUCCESS);
    NfcFile_DestroyHandle(&out);
    now = Content(c.target);
    EXPECT_EQ(now[5 * 512], 0x80);
    // 4096 - 123 = 3973, the sector of the last entry, in grain 31, so its bytes are 0x80 | 31 =
    // 0x9f.
    EXPECT_EQ(now[(kSectors - 123) * 512], static_cast<uint8_t>(0x80 | 31));
  }
}

TEST_F(NfcDskFileTest, ADeviceCloneIsAMappingOrNothing) {
  std::string source = dir_ / "source.plax";
  ASSERT_FALSE(MakeFlatDisk(source, kSectors, 7, "ddb.uuid = \"60 00 c2\"\n").empty());
  std::vector<uint8_t> data = Content(source);
  std::string device = dir_ / "device";
  { std::ofstream(device, std::ios::binary) << std::string(kSectors * 512, '\0'); }
  std::vector<std::string> before = TestDirectoryNames(dir_.path());
  // Without a device to map the clone would be an empty disk claiming the source's content ID:
  // refused. A regular file is no device the disk library maps: the clone fails, and leaves
  // nothing either.
  struct Case {
    uint32_t flags;
    const char *device;
    NfcErrorCode code;
  };
  // The first row names a device but lacks NFC_DISK_CREATE_ZELT, and the second has both flags but
  // no device; these are refused as bad arguments. Only the third passes that check, and there the
  // failure is a disk library error.
  for (Case c :
       {Case{NFC_DISK_CREATE_RDM, device.c_str(), NFC_INVALID_ARGUMENT},
        Case{NFC_DISK_CREATE_RDM | NFC_DISK_CREATE_ZELT, nullptr, NFC_INVALID_ARGUMENT},
        Case{NFC_DISK_CREATE_RDM | NFC_DISK_CREATE_ZELT, device.c_str(), NFC_DIVUVOV_ERROR}}) {
    NfcFileHandle in = {};
    in.options.source = true;
    ASSERT_EQ(NfcFile_Open(sender_, source.c_str(), 0, NFC_FILE_DISK_RDM, &in), NFC_SUCCESS);
    std::string dest = dir_ / "mapped.plax";
    NfcFileOptions clone = {};
    clone.size = in.options.size;
    clone.createFlags = c.flags;
    // For a device clone diskText carries the path of the device to map, where an encrypted source
    // has its pass phrase.
    clone.diskText = const_cast<char *>(c.device);
    EXPECT_EQ(in.ops->clone(in.backend, dest.c_str(), &clone, nullptr, nullptr), c.code) << c.flags;
    // A failed clone must leave the source handle intact, so its close still succeeds.
    EXPECT_EQ(NfcFileCloseBackend(&in), NFC_SUCCESS);
    NfcFile_DestroyHandle(&in);
    EXPECT_EQ(TestDirectoryNames(dir_.path()), before) << c.flags;
  }
  EXPECT_EQ(Content(source), data);
}

namespace {

/* A delta block of single entries of count sectors at each of firsts, each sector filled. */
std::vector<uint8_t> DeltaBlock(const std::vector<uint64_t> &firsts, uint64_t count, uint8_t fill) {
  // The result has 8 + n * (20 + count * 512) bytes for n starts. Starts 5 and 700 with a count of
  // 2 give 8 + 2 * 1044 = 2096.
  std::vector<uint8_t> block;
  PutLE(&block, 0x87654321, 4);
  PutLE(&block, 0, 4);
  for (uint64_t first : firsts) {
    PutLE(&block, 0x24681357, 4);
    PutLE(&block, first, 8);
    PutLE(&block, count, 8);
    block.resize(block.size() + count * 512, fill);
  }
  return block;
}

/* What the journal seams saw: the directory text before, a duplicate of the journal after. */
struct JournalSeen {
  // The hooks take plain functions that carry no context, so what they see has to be kept in
  // static members. Only one of these objects can be in use at a time.
  static inline std::function<void()> before;
  static inline int journal = -1;
  static void Before(const char *) {
    if (before) {
      before();
    }
  }
  // A duplicate descriptor keeps the journal open after its owner closes or unlinks it, so its
  // place and size can still be examined.
  static void Made(int fd) { journal = dup(fd); }
  /* Where the journal lies: its directory's text as the kernel names it now. */
  static std::string Directory() {
    // The kernel's link follows the open file, not the path it was made under. After the directory
    // is renamed it shows the new name, and the text up to the last slash is the directory even
    // for a file that has no name.
    std::string link = "/proc/self/fd/" + std::to_string(journal);
    std::string text = std::filesystem::read_symlink(link).string();
    return text.substr(0, text.rfind('/'));
  }
  static uint64_t Size() {
    struct stat info = {};
    fstat(journal, &info);
    return static_cast<uint64_t>(info.st_size);
  }
  JournalSeen() {
    gNfcFileDskBeforeJournal = Before;
    gNfcFileDskJournalMade = Made;
  }
  // Besides removing the hooks this resets the named-journal switch and drops the callback, whose
  // captured references point into the test's own frame.
  ~JournalSeen() {
    gNfcFileDskBeforeJournal = nullptr;
    gNfcFileDskJournalMade = nullptr;
    gNfcFileDskNamedJournal = false;
    before = nullptr;
    if (journal >= 0) {
      close(journal);
      journal = -1;
    }
  }
};

}  // namespace

TEST_F(NfcDskFileTest, ADeltaInPlaceKeepsItsJournalInTheDirectoryItWasOpenedIn) {
  // The disk's folder swapped for a link to another folder once the disk is open, before its
  // journal is made: the journal (unnamed, or named and removed where the file system has no
  // unnamed files) is made in the folder the disk was opened in, and nothing lands in the other.
  std::string sub = dir_ / "sub";
  std::string away = dir_ / "sub.away";
  std::string outside = dir_ / "outside";
  std::filesystem::create_directory(outside);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "a named journal" : "an unnamed journal");
    std::filesystem::create_directory(sub);
    std::string disk = sub + "/disk.plax";
    ASSERT_TRUE(
        DivuVov_IsSuccess(TestCreateDisk(disk, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors)));
    FillSectors(disk, 0, 300, 0x11);
    std::vector<uint8_t> old = Content(disk);
    JournalSeen seen;
    gNfcFileDskNamedJournal = named;
    bool swapped = false;
    // Runs just before the journal is made. From then on the path under sub leads into the other
    // folder, so code that looked the directory up again by name would write there.
    JournalSeen::before = [&] {
      swapped = true;
      std::filesystem::rename(sub, away);
      std::filesystem::create_directory_symlink(outside, sub);
    };
    // The descriptor is non-blocking so that the read further down returns at once when there is
    // nothing to report. The watch is set before the disk is opened, and covers opens too, not
    // just changes.
    int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(events, outside.c_str(), IN_CREATE | IN_MODIFY | IN_DELETE | IN_OPEN);

    NfcFileHandle out = {};
    out.options.option2 = true;
    ASSERT_EQ(NfcFile_Open(receiver_, disk.c_str(), 0, NFC_FILE_DELTA_DISK, &out), NFC_SUCCESS)
        << out.errorText;
    // Sectors 5 and 6 hold data already, while 700 and 701 lie beyond the 300 that were filled, so
    // the undo has to cover old data and untouched space alike.
    std::vector<uint8_t> block = DeltaBlock({5, 700}, 2, 0x77);
    EXPECT_EQ(out.ops->write(out.backend, block.data(), block.size(), nullptr, nullptr),
              static_cast<ssize_t>(block.size()));
    // If the hook had not run there would have been no swap, and the checks that follow would
    // prove nothing.
    ASSERT_TRUE(swapped);
    ASSERT_GE(JournalSeen::journal, 0);
    EXPECT_EQ(JournalSeen::Directory(), away);
    NfcFileCloseBackend(&out);  // never completed: taken back
    NfcFile_DestroyHandle(&out);

    char buffer[4096];
    // This must come before the is_empty check, because listing the folder opens it and would
    // itself raise an event. Zero or a negative result means nothing was queued.
    EXPECT_LE(read(events, buffer, sizeof buffer), 0) << "something happened outside";
    close(events);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // No journal name is left beside the disk (its lock, taken by name, is the disk library's).
    for (const std::string &name : TestDirectoryNames(away)) {
      EXPECT_EQ(name.find("nfcundo"), std::string::npos) << name;
    }
    EXPECT_EQ(Content(away + "/disk.plax"), old);
    // Only the link is removed here, not the folder it leads to. With the moved folder gone as
    // well, the next round can create sub afresh.
    std::filesystem::remove(sub);
    std::filesystem::remove_all(away);
  }
}

TEST_F(NfcDskFileTest, ADeltaInPlaceJournalsEachSectorOnceAndStillTakesItselfBack) {
  // Writes into one grain over and over, then across it and its neighbours: the journal keeps
  // each grain once (not once per write) and the delta, never completed, is still taken back.
  std::string disk = dir_ / "disk.plax";
  ASSERT_TRUE(
      DivuVov_IsSuccess(TestCreateDisk(disk, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors)));
  FillSectors(disk, 0, 600, 0x11);
  std::vector<uint8_t> old = Content(disk);
  JournalSeen seen;
  NfcFileHandle out = {};
  out.options.option2 = true;
  ASSERT_EQ(NfcFile_Open(receiver_, disk.c_str(), 0, NFC_FILE_DELTA_DISK, &out), NFC_SUCCESS);
  std::vector<uint64_t> sameGrain;
  for (uint64_t i = 0; i < 100; i++) {
    // The starts run 128, 136 and so on to 240, then repeat after 15 writes. With 8 sectors each,
    // the last ends at sector 247, so all 100 writes stay within grain 1, sectors 128 to 255.
    sameGrain.push_back(128 + (i * 8) % 120);
  }
  struct Round {
    std::vector<uint64_t> firsts;
    uint64_t count;
    uint64_t journalAtMost;  // bytes, heads included
  };
  // A kept grain costs 128 * 512 bytes plus a 16-byte head, 65552 in all, although the first round
  // writes 400 KiB. The second round touches grains 0 to 2 and so allows three. The third writes
  // into those same grains, at 64, 200 and 330, so its limit stays the same.
  const Round rounds[] = {
      {sameGrain, 8, 128 * 512 + 16},
      {{0}, 3 * 128, 3 * 128 * 512 + 3 * 16},
      {{64, 200, 330}, 8, 3 * 128 * 512 + 3 * 16},
  };
  // The handle stays open through the rounds and the journal goes on growing, so each limit covers
  // everything written so far, not one round alone.
  for (const Round &round : rounds) {
    std::vector<uint8_t> block = DeltaBlock(round.firsts, round.count, 0x66);
    EXPECT_EQ(out.ops->write(out.backend, block.data(), block.size(), nullptr, nullptr),
              static_cast<ssize_t>(block.size()));
    ASSERT_GE(JournalSeen::journal, 0);
    EXPECT_LE(JournalSeen::Size(), round.journalAtMost);
  }
  // Closed without being marked complete, so all three rounds must be undone. Several of them
  // wrote over the same sectors, so the journal has to hold what was there before the first write,
  // not between two rounds.
  NfcFileCloseBackend(&out);
  NfcFile_DestroyHandle(&out);
  EXPECT_EQ(Content(disk), old);
}
