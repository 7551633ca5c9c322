/*
 * Disk chains and links: opening by parent hints, the routing of pieces by their source code,
 * access and range checks, extent splits, content-ID renewal, request accounting, and the disk
 * data base of partial chains.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diskChainTestSupport.h"

namespace {

// With this flag an open follows the parent hints and links the parents in. A child opened without
// it gives a chain whose complete is false, which the tests use for attach and for partial-chain
// rules.
constexpr uint32_t kOpenParent = 0x2;
// Besides being asked for by a test, this bit is set by the chain itself on a parent's link,
// whatever the caller passed.
constexpr uint32_t kOpenRdonly = 0x4;

// Reads the fake disk's bytes directly, past the chain, so a test can compare what the chain
// returned with what an extent really holds. first counts from the start of that extent, not of
// the chain, and first + count must stay within the disk, since nothing is checked here.
std::string Sectors(const FakeDisk *disk, uint64_t first, uint64_t count) {
  return std::string(reinterpret_cast<const char *>(disk->data.data()) + first * 512, count * 512);
}

/* A base disk "base.bin" of 256 sectors under a child "child.bin", both one extent. */
class TwoLinkTest : public ChainTest {
 protected:
  // The last argument of Disk is the source code its sectors start with: 0 means the data is here,
  // 1 means ask the parent, 2 means zeros. The child starts at 1 throughout, so it is transparent
  // until something fills or writes it. Its parentCID 0x1234 has to equal the base's CID, or
  // opening with the parent is refused; 0xFFFFFFFF marks the base as a root.
  void SetUp() override {
    ChainTest::SetUp();
    base_ = Disk("base.bin", 256, 0);
    base_->Fill(0, 256, 11);
    child_ = Disk("child.bin", 256, 1);
    WriteText(dir_ / "base.plax",
              DescriptorText(0x1234, 0xFFFFFFFF, "", {{"RW", 256, "base.bin"}}));
    WriteText(dir_ / "child.plax",
              DescriptorText(0x5678, 0x1234, "base.plax", {{"RW", 256, "child.bin"}}));
  }
  FakeDisk *base_ = nullptr;
  FakeDisk *child_ = nullptr;
};

TEST_F(TwoLinkTest, ReadsFallThroughToTheParentWhereTheChildHoldsNothing) {
  // Fill also makes sectors 10 to 19 the child's own. The read of 40 sectors is then served in
  // three pieces: 0 to 9 from the base, 10 to 19 from the child and 20 to 39 from the base.
  child_->Fill(10, 10, 77);
  DiskChain *chain = Open(dir_ / "child.plax", kOpenParent);
  ASSERT_NE(chain, nullptr);
  EXPECT_TRUE(chain->complete);
  EXPECT_EQ(chain->capacity, 256u);
  std::string buffer(40 * 512, '\0');
  ASSERT_EQ(ChainIO(chain, true, 0, 40, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(buffer.substr(0, 10 * 512), Sectors(base_, 0, 10));
  EXPECT_EQ(buffer.substr(10 * 512, 10 * 512), Sectors(child_, 10, 10));
  EXPECT_EQ(buffer.substr(20 * 512), Sectors(base_, 20, 20));
  EXPECT_EQ(diskChainInterface.close(chain), 0u);
}

TEST_F(TwoLinkTest, ZeroedAreasAndAreasWithoutParentReadAsZeros) {
  // The base is open and holds non-zero data here, so zeros in the buffer together with an
  // unchanged read count show that code 2 ends the search at the child.
  child_->source.assign(256, 2);
  DiskChain *chain = Open(dir_ / "child.plax", kOpenParent);
  std::string buffer(8 * 512, 'x');
  ASSERT_EQ(ChainIO(chain, true, 100, 8, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(buffer, std::string(8 * 512, '\0')) << "code 2 does not ask the parent";
  EXPECT_EQ(base_->reads, 0);
  diskChainInterface.close(chain);

  // Code 1 does ask the parent, but this open links none in. The read must still succeed and
  // overwrite the 'x' bytes with zeros rather than leave the buffer untouched.
  child_->source.assign(256, 1);
  chain = Open(dir_ / "child.plax", 0);
  EXPECT_FALSE(chain->complete);
  buffer.assign(8 * 512, 'x');
  ASSERT_EQ(ChainIO(chain, true, 100, 8, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(buffer, std::string(8 * 512, '\0')) << "code 1 without an open parent";
  diskChainInterface.close(chain);
}

// One write of four sectors to a child whose sectors all carry code. withParent says whether the
// base is linked in, zeros whether the data is all zero bytes, and stored whether the child's
// extent is expected to receive the write.
struct ZeroWriteCase {
  const char *name;
  uint8_t code;
  bool withParent;
  bool zeros;
  bool stored;
};

// TwoLinkTest already derives from the gtest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring that base class in a second time.
class ZeroWriteTest : public TwoLinkTest, public ::testing::WithParamInterface<ZeroWriteCase> {};

// Dropping a write of zeros is right only if the area reads as zeros anyway: with code 2, or with
// code 1 and no parent open. With code 1 over an open parent, a dropped write would let the base's
// data show through, so there the zeros must reach the extent. Reading back checks the visible
// result in both cases, not just the write count.
TEST_P(ZeroWriteTest, ZerosAreStoredOnlyWhereTheyHideParentData) {
  const ZeroWriteCase &c = GetParam();
  child_->source.assign(256, c.code);
  DiskChain *chain = Open(dir_ / "child.plax", c.withParent ? kOpenParent : 0);
  std::string data(4 * 512, c.zeros ? '\0' : 'd');
  ASSERT_EQ(ChainIO(chain, false, 20, 4, data.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(child_->writes, c.stored ? 1 : 0);
  if (c.stored) {
    EXPECT_EQ(Sectors(child_, 20, 4), data);
  }
  std::string back(4 * 512, 'x');
  ASSERT_EQ(ChainIO(chain, true, 20, 4, back.data()), DIVUVOV_SUCCESS);
  if (c.zeros) {
    EXPECT_EQ(back, std::string(4 * 512, '\0')) << "zeros read back over the parent's data";
  } else {
    EXPECT_EQ(back, data);
  }
  diskChainInterface.close(chain);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ZeroWriteTest,
    ::testing::Values(ZeroWriteCase{"ZerosOverParentAreStored", 1, true, true, true},
                      ZeroWriteCase{"ZerosWithoutParentAreDropped", 1, false, true, false},
                      ZeroWriteCase{"ZerosOverZeroedAreDropped", 2, true, true, false},
                      ZeroWriteCase{"DataIsStored", 1, true, false, true},
                      ZeroWriteCase{"DataOverZeroedIsStored", 2, false, false, true}),
    [](const ::testing::TestParamInfo<ZeroWriteCase> &info) { return info.param.name; });

// The write is 10241 sectors, and the buffer holds 4096, so the passes cover 4096, 4096 and 2049
// sectors. The odd last sector makes the final pass a partial one, and starting at sector 7 keeps
// the request off any round boundary.
TEST_F(TwoLinkTest, ZerosLargerThanTheSharedBufferAreStoredInFull) {
  /* 5 MiB of zeros over data: the vector is pointed at the 2 MiB buffer three times. */
  base_->Resize(20480, 0);
  base_->Fill(0, 20480, 5);
  child_->Resize(20480, 1);
  WriteText(dir_ / "base.plax",
            DescriptorText(0x1234, 0xFFFFFFFF, "", {{"RW", 20480, "base.bin"}}));
  WriteText(dir_ / "child.plax",
            DescriptorText(0x5678, 0x1234, "base.plax", {{"RW", 20480, "child.bin"}}));
  // This changes the bytes but not the source codes, which stay at 1, so the zeros still have to
  // be stored to hide the base. With 0xEE underneath, a part that was skipped would show up, and
  // sector 6 shows that nothing was written ahead of the start.
  std::fill(child_->data.begin(), child_->data.end(), 0xEE);
  DiskChain *chain = Open(dir_ / "child.plax", kOpenParent);
  std::string zeros(10241 * 512, '\0');
  ASSERT_EQ(ChainIO(chain, false, 7, 10241, zeros.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(Sectors(child_, 7, 10241), zeros);
  EXPECT_EQ(Sectors(child_, 6, 1), std::string(512, '\xEE'));
  diskChainInterface.close(chain);
}

// Both links come from one open with the same flags, yet only the parent's link gains the
// read-only bit. The write lands in the child even though sector 3 was until then read from the
// base.
TEST_F(TwoLinkTest, WritesGoToTheTopAndParentsOpenReadOnly) {
  DiskChain *chain = Open(dir_ / "child.plax", kOpenParent);
  EXPECT_NE(chain->top->parent->link->openFlags & kOpenRdonly, 0u);
  EXPECT_EQ(chain->top->link->openFlags & kOpenRdonly, 0u);
  std::string data(512, 'w');
  ASSERT_EQ(ChainIO(chain, false, 3, 1, data.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(child_->writes, 1);
  EXPECT_EQ(base_->writes, 0);
  diskChainInterface.close(chain);
}

// The extra bit 0x80 makes the top link the read cache. A read of sectors 130 to 132 misses in the
// child, and the whole aligned span of 128 sectors around it, 128 to 255, is copied there in one
// write. Sector 127 keeps code 1 because it belongs to the span before.
TEST_F(TwoLinkTest, AReadCacheLinkKeepsAlignedSpansReadFromTheParent) {
  DiskChain *chain = Open(dir_ / "child.plax", kOpenParent | 0x80);
  ASSERT_EQ(chain->readCache, chain->top);
  std::string buffer(3 * 512, '\0');
  ASSERT_EQ(ChainIO(chain, true, 130, 3, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(buffer, Sectors(base_, 130, 3));
  EXPECT_EQ(child_->writes, 1);
  EXPECT_EQ(Sectors(child_, 128, 128), Sectors(base_, 128, 128));
  EXPECT_EQ(child_->source[127], 1);
  EXPECT_EQ(child_->source[128], 0);
  EXPECT_EQ(child_->source[255], 0);
  // Sector 200 was not asked for earlier but lies in the span just stored, so the base's read
  // count must not move.
  int baseReads = base_->reads;
  ASSERT_EQ(ChainIO(chain, true, 200, 2, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(base_->reads, baseReads) << "now served by the read-cache link";
  diskChainInterface.close(chain);
}

// Only the extent behind the base is gone; its descriptor is still there. The failure below the
// child is reported as a parent that could not be opened, so a caller can tell it from trouble
// with the disk it named.
TEST_F(TwoLinkTest, AMissingParentIsOpenParentAndNothingStaysOpen) {
  FakeDisks().erase("base.bin");
  uint32_t code = 0;
  DiskChain *chain = Open(dir_ / "child.plax", kOpenParent, &code);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(code, DIVUVOV_OPENPARENT);
}

// Each hint has a form that does not name a local file: a user and host, a web address or a plugin
// scheme. The refusal is DIVUVOV_INVAL, unlike a remote extent name, which makes the disk itself
// invalid.
TEST_F(TwoLinkTest, ParentsNamedFromALocalDescriptorMustBeLocalFiles) {
  const char *hints[] = {"user@host:/vms/base.plax", "http://host/base.plax",
                         "https://host/base.plax", "someplugin://base"};
  for (const char *hint : hints) {
    WriteText(dir_ / "child.plax",
              DescriptorText(0x5678, 0x1234, hint, {{"RW", 256, "child.bin"}}));
    LogCapture log;
    uint32_t code = 0;
    DiskChain *chain = Open(dir_ / "child.plax", kOpenParent, &code);
    EXPECT_EQ(chain, nullptr) << hint;
    EXPECT_EQ(code, DIVUVOV_INVAL) << hint;
    EXPECT_TRUE(log.Saw("may not be remote")) << hint;
  }
  /* The same child with a local hint opens. */
  WriteText(dir_ / "child.plax",
            DescriptorText(0x5678, 0x1234, "base.plax", {{"RW", 256, "child.bin"}}));
  DiskChain *chain = Open(dir_ / "child.plax", kOpenParent);
  ASSERT_NE(chain, nullptr);
  diskChainInterface.close(chain);
}

TEST_F(TwoLinkTest, ExtentNamesOfALocalDescriptorMustBeLocalFiles) {
  // The fake disk is registered under the remote-looking name, so opening it would work. The
  // refusal can therefore come only from the check of the name, not from a missing extent.
  Disk("user@host:disk", 256, 0);
  WriteText(dir_ / "base.plax",
            DescriptorText(0x1234, 0xFFFFFFFF, "", {{"RW", 256, "user@host:disk"}}));
  uint32_t code = 0;
  LogCapture log;
  EXPECT_EQ(Open(dir_ / "base.plax", 0, &code), nullptr);
  EXPECT_EQ(code, DIVUVOV_INVALIDDISK);
  EXPECT_TRUE(log.Saw("names a remote file: refused"));
}

// In both shapes the content IDs agree: 0x5678 with itself, then 0x1234 and 0x5678 crosswise. The
// ID check would let them pass, so the self reference and the loop have to be found on their own,
// or the open would go on round the loop.
TEST_F(TwoLinkTest, SelfParentingAndLoopsAreInvalidDisks) {
  WriteText(dir_ / "child.plax",
            DescriptorText(0x5678, 0x5678, "child.plax", {{"RW", 256, "child.bin"}}));
  {
    LogCapture log;
    uint32_t code = 0;
    EXPECT_EQ(Open(dir_ / "child.plax", kOpenParent, &code), nullptr);
    EXPECT_EQ(code, DIVUVOV_INVALIDDISK);
    EXPECT_TRUE(log.Saw("points to itself as parent"));
  }
  WriteText(dir_ / "child.plax",
            DescriptorText(0x5678, 0x1234, "base.plax", {{"RW", 256, "child.bin"}}));
  WriteText(dir_ / "base.plax",
            DescriptorText(0x1234, 0x5678, "child.plax", {{"RW", 256, "base.bin"}}));
  uint32_t code = 0;
  EXPECT_EQ(Open(dir_ / "child.plax", kOpenParent, &code), nullptr);
  EXPECT_EQ(code, DIVUVOV_INVALIDDISK);
  /* Opened by a relative name, the loop is still found. */
  std::string cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back right after the open.
  // The check in between is an EXPECT, which does not return from the test on failure, so the
  // restoring line is reached either way.
  std::filesystem::current_path(dir_.path());
  EXPECT_EQ(Open("child.plax", kOpenParent, &code), nullptr);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(code, DIVUVOV_INVALIDDISK);
}

// The base's CID is 0x1234 while the child expects 0x9999, which is refused. When the child's data
// base also lists 00001234 as the alternate, the open accepts the base and repairs the descriptor:
// parentCID takes the alternate value, the alternate entry goes away and the extent lines stay.
TEST_F(TwoLinkTest, AContentIDMismatchIsRefusedUnlessTheAlternateParentMatches) {
  WriteText(dir_ / "child.plax",
            DescriptorText(0x5678, 0x9999, "base.plax", {{"RW", 256, "child.bin"}}));
  uint32_t code = 0;
  EXPECT_EQ(Open(dir_ / "child.plax", kOpenParent, &code), nullptr);
  EXPECT_EQ(code, DIVUVOV_CID_MISMATCH);

  WriteText(dir_ / "child.plax",
            DescriptorText(0x5678, 0x9999, "base.plax", {{"RW", 256, "child.bin"}},
                           "ddb.alternateParentCID = \"00001234\"\n"));
  LogCapture log;
  DiskChain *chain = Open(dir_ / "child.plax", kOpenParent);
  ASSERT_NE(chain, nullptr);
  EXPECT_TRUE(log.Saw("butparentCID == alternateParentCID"));
  diskChainInterface.close(chain);
  std::string text = FileBytes(dir_ / "child.plax");
  EXPECT_NE(text.find("parentCID=00001234"), std::string::npos) << text;
  EXPECT_EQ(text.find("alternateParentCID"), std::string::npos) << text;
  EXPECT_NE(text.find("\"child.bin\""), std::string::npos) << text;
}

// attach takes the parent chain first and the child second. The child's lowest link must name a
// parent, so a second open of the base cannot be attached below another chain.
TEST_F(TwoLinkTest, AttachChecksCapacityAndRootLinks) {
  WriteText(dir_ / "child.plax",
            DescriptorText(0x5678, 0x1234, "base.plax", {{"RW", 128, "child.bin"}}));
  uint32_t code = 0;
  EXPECT_EQ(Open(dir_ / "child.plax", kOpenParent, &code), nullptr);
  EXPECT_EQ(code, DIVUVOV_CAPACITY_MISMATCH);

  WriteText(dir_ / "child.plax",
            DescriptorText(0x5678, 0x1234, "base.plax", {{"RW", 256, "child.bin"}}));
  DiskChain *base = Open(dir_ / "base.plax", 0);
  DiskChain *other = Open(dir_ / "base.plax", 0);
  EXPECT_EQ(DivuVov_ErrorCode(diskChainInterface.attach(base, other)), DIVUVOV_ATTACH_ROOTLINK);
  // A refused attach leaves both chains with the caller: other is closed here and base is used
  // again for the next attach.
  diskChainInterface.close(other);
  DiskChain *child = Open(dir_ / "child.plax", 0);
  EXPECT_FALSE(child->complete);
  // After success the base's links are part of child, so closing child is enough and base must not
  // be closed separately.
  ASSERT_EQ(diskChainInterface.attach(base, child), 0u);
  EXPECT_TRUE(child->complete);
  std::string buffer(512, '\0');
  ASSERT_EQ(ChainIO(child, true, 9, 1, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(buffer, Sectors(base_, 9, 1));
  diskChainInterface.close(child);
}

// A key can be found, absent or undecidable in a partial chain. "adapterType" is in the child and
// is returned as a copy the caller frees; "deletable" answers success with a null value; "uuid"
// might be set in the parent that is not open, so the lookup fails instead of claiming it is
// absent. Setting keys is divided likewise: "grain" is accepted, "toolsVersion" refused.
TEST_F(TwoLinkTest, APartialChainRefusesKeysAMissingParentMightHold) {
  DiskChain *chain = Open(dir_ / "child.plax", 0);
  ASSERT_FALSE(chain->complete);
  char *value = nullptr;
  EXPECT_EQ(diskChainInterface.dbGet(chain, "deletable", &value, true), 0u);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(DivuVov_ErrorCode(diskChainInterface.dbGet(chain, "uuid", &value, true)),
            DIVUVOV_PARTIALCHAIN);
  EXPECT_EQ(diskChainInterface.dbGet(chain, "adapterType", &value, true), 0u);
  EXPECT_STREQ(value, "lsilogic");
  free(value);
  EXPECT_EQ(diskChainInterface.dbSet(chain, "grain", "128", true, false), 0u);
  EXPECT_EQ(DivuVov_ErrorCode(diskChainInterface.dbSet(chain, "toolsVersion", "1", true, false)),
            DIVUVOV_PARTIALCHAIN);
  diskChainInterface.close(chain);
  EXPECT_NE(FileBytes(dir_ / "child.plax").find("ddb.grain = \"128\""), std::string::npos);
}

TEST_F(TwoLinkTest, ChainInformationListsTheLinksTopFirst) {
  DiskChain *chain = Open(dir_ / "child.plax", kOpenParent);
  DiskChainInfo *info = nullptr;
  ASSERT_EQ(diskChainInterface.getInfo(chain, &info), 0u);
  ASSERT_EQ(info->numLinks, 2u);
  EXPECT_TRUE(info->complete);
  EXPECT_EQ(info->linkInfo[0]->CID, 0x5678u);
  EXPECT_EQ(info->linkInfo[0]->parentCID, 0x1234u);
  EXPECT_STREQ(info->linkInfo[0]->parentFileNameHint, "base.plax");
  EXPECT_EQ(info->linkInfo[1]->parentCID, 0xFFFFFFFFu);
  EXPECT_EQ(info->linkInfo[1]->capacity, 256u);
  EXPECT_TRUE(info->linkInfo[1]->deletable);
  diskChainInterface.freeInfo(info);
  diskChainInterface.close(chain);
}

/*
 * Links: access, range, extent boundaries, content IDs and accounting.
 */

class LinkTest : public ChainTest {
 protected:
  // The three extents lie end to end: a.bin holds disk sectors 0 to 99, b.bin 100 to 149 and c.bin
  // 150 to 219, 220 in all. Different fill seeds make a piece sent to the wrong extent visible. No
  // descriptor is written here, because the tests choose their own access modes.
  void SetUp() override {
    ChainTest::SetUp();
    a_ = Disk("a.bin", 100, 0);
    b_ = Disk("b.bin", 50, 0);
    c_ = Disk("c.bin", 70, 0);
    a_->Fill(0, 100, 1);
    b_->Fill(0, 50, 2);
    c_->Fill(0, 70, 3);
  }
  // Must come before the open. Calling it again replaces the descriptor, which also undoes any
  // size or content ID an earlier open wrote into it.
  void Write(const char *accessA = "RW", const char *accessB = "RW", const char *accessC = "RW") {
    WriteText(
        dir_ / "disk.plax",
        DescriptorText(0xABCD, 0xFFFFFFFF, "",
                       {{accessA, 100, "a.bin"}, {accessB, 50, "b.bin"}, {accessC, 70, "c.bin"}}));
  }
  FakeDisk *a_ = nullptr;
  FakeDisk *b_ = nullptr;
  FakeDisk *c_ = nullptr;
};

// Sectors 90 to 189 become 10 sectors at 90 of a.bin, 50 at 0 of b.bin and 40 at 0 of c.bin. The
// recorded starts are relative to each extent, not to the disk.
TEST_F(LinkTest, ARequestOverThreeExtentsIsCutAtTheirBoundaries) {
  Write();
  DiskChain *chain = Open(dir_ / "disk.plax", 0);
  EXPECT_EQ(chain->capacity, 220u);
  std::string buffer(100 * 512, '\0');
  ASSERT_EQ(ChainIO(chain, true, 90, 100, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(a_->pieceStarts, std::vector<uint64_t>{90});
  EXPECT_EQ(b_->pieceStarts, std::vector<uint64_t>{0});
  EXPECT_EQ(c_->pieceStarts, std::vector<uint64_t>{0});
  EXPECT_EQ(buffer.substr(0, 10 * 512), Sectors(a_, 90, 10));
  EXPECT_EQ(buffer.substr(10 * 512, 50 * 512), Sectors(b_, 0, 50));
  EXPECT_EQ(buffer.substr(60 * 512), Sectors(c_, 0, 40));

  /* A vector of more entries than the pool holds is cut the same way. */
  std::vector<std::string> parts(300, std::string(512, '\0'));
  std::vector<struct iovec> entries(300);
  for (size_t i = 0; i < 300; i++) {
    entries[i] = {parts[i].data(), 512};
  }
  // The vector is filled in by hand to get one entry per sector. Of the 300 entries only the first
  // 220 are in use, matching the disk's size; entry 150 is therefore the first sector of c.bin.
  IOV iov = {};
  iov.startSector = 0;
  iov.numSectors = 220;
  iov.numBytes = 220 * 512;
  iov.numEntries = 220;
  iov.read = true;
  iov.entries = entries.data();
  IOOutcome outcome;
  // outstanding starts at the request's full byte count and the callback runs once when all of it
  // is accounted for. The fake disks complete at once here, so the call has already happened when
  // queueIO returns.
  DiskLinkRequest request = {};
  request.outstanding = iov.numBytes;
  request.callback = IODone;
  request.callbackData = &outcome;
  diskChainInterface.queueIO(chain, &iov, &request, 0);
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(parts[150], Sectors(c_, 0, 1));
  EXPECT_EQ(entries[150].iov_len, 512u) << "the caller's entries are left as they were";
  diskChainInterface.close(chain);
}

struct RangeCase {
  const char *name;
  bool read;
  uint64_t start;
  uint64_t count;
  uint32_t code;
};

class LinkRangeTest : public LinkTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(LinkRangeTest, AccessAndRangeAreCheckedBeforeAnythingMoves) {
  const RangeCase &c = GetParam();
  Write("RW", "RDONLY", "NOACCESS");
  DiskChain *chain = Open(dir_ / "disk.plax", 0);
  // The size is capped so that the huge count allocates no more than 301 sectors; that case must
  // be refused before any byte moves. The extra sector gives the empty requests a real buffer too.
  std::string buffer((c.count < 300 ? c.count : 300) * 512 + 512, 'q');
  EXPECT_EQ(ChainIO(chain, c.read, c.start, c.count, buffer.data()), c.code);
  diskChainInterface.close(chain);
}

// The disk ends at 220, and the start must lie below that even for an empty request. 200 + 21 =
// 221 is one sector too far. The read of 50 sectors from 100 stops exactly at 150, where the
// no-access extent begins.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkRangeTest,
    ::testing::Values(RangeCase{"LastSectorReads", true, 149, 1, DIVUVOV_SUCCESS},
                      RangeCase{"ReadOnlyExtentReads", true, 100, 50, DIVUVOV_SUCCESS},
                      RangeCase{"ReadOnlyExtentRefusesWrites", false, 100, 1, DIVUVOV_PERMISSIONS},
                      RangeCase{"NoAccessExtentRefusesReads", true, 150, 1, DIVUVOV_PERMISSIONS},
                      RangeCase{"StartAtCapacity", true, 220, 1, DIVUVOV_OUTOFRANGE},
                      RangeCase{"EmptyAtCapacity", true, 220, 0, DIVUVOV_OUTOFRANGE},
                      RangeCase{"EndBeyondCapacity", true, 200, 21, DIVUVOV_OUTOFRANGE},
                      RangeCase{"HugeCount", true, 1, UINT64_MAX / 1024, DIVUVOV_OUTOFRANGE},
                      RangeCase{"EmptyInside", true, 10, 0, DIVUVOV_SUCCESS},
                      RangeCase{"EmptyWriteInside", false, 10, 0, DIVUVOV_SUCCESS}),
    [](const ::testing::TestParamInfo<RangeCase> &info) { return info.param.name; });

// The write covers 5 sectors of a.bin, 50 of the read-only b.bin and 5 of c.bin. Pieces are
// checked as they are reached, so a refused request can already have changed the disk: a caller
// must not take the error to mean that nothing was written.
TEST_F(LinkTest, PiecesBeforeARefusedExtentStillComplete) {
  Write("RW", "RDONLY", "RW");
  DiskChain *chain = Open(dir_ / "disk.plax", 0);
  std::string data(60 * 512, 'z');
  EXPECT_EQ(ChainIO(chain, false, 95, 60, data.data()), DIVUVOV_PERMISSIONS);
  EXPECT_EQ(a_->writes, 1);
  EXPECT_EQ(Sectors(a_, 95, 5), std::string(5 * 512, 'z'));
  EXPECT_EQ(c_->writes, 0) << "nothing after the refused piece is queued";
  diskChainInterface.close(chain);
}

// These refusals come from how the link was opened and have their own codes, distinct from
// DIVUVOV_PERMISSIONS, which an extent's access mode gives.
TEST_F(LinkTest, LinksOpenedReadOnlyOrWithoutIORefuseTransfers) {
  Write();
  std::string buffer(512, '\0');
  DiskChain *chain = Open(dir_ / "disk.plax", kOpenRdonly);
  EXPECT_EQ(ChainIO(chain, false, 0, 1, buffer.data()), DIVUVOV_RDONLY);
  EXPECT_EQ(ChainIO(chain, true, 0, 1, buffer.data()), DIVUVOV_SUCCESS);
  diskChainInterface.close(chain);
  chain = Open(dir_ / "disk.plax", 0x1);
  EXPECT_EQ(ChainIO(chain, true, 0, 1, buffer.data()), DIVUVOV_NOIO);
  diskChainInterface.close(chain);
  chain = Open(dir_ / "disk.plax", 0x20000);
  EXPECT_EQ(ChainIO(chain, true, 0, 1, buffer.data()), DIVUVOV_WRONLY);
  diskChainInterface.close(chain);
}

TEST_F(LinkTest, TheFirstWriteRenewsTheContentIDAndRewritesTheDescriptor) {
  Write();
  std::string before = FileBytes(dir_ / "disk.plax");
  DiskChain *chain = Open(dir_ / "disk.plax", 0);
  std::string buffer(512, 'r');
  ASSERT_EQ(ChainIO(chain, true, 0, 1, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(FileBytes(dir_ / "disk.plax"), before) << "reads change nothing";
  ASSERT_EQ(ChainIO(chain, false, 0, 1, buffer.data()), DIVUVOV_SUCCESS);
  std::string after = FileBytes(dir_ / "disk.plax");
  uint32_t cid = chain->top->link->descriptor->CID;
  EXPECT_NE(cid, 0xABCDu);
  char cidText[16];
  snprintf(cidText, sizeof cidText, "CID=%08x", cid);
  EXPECT_NE(after.find(cidText), std::string::npos) << after;
  char *longID = nullptr;
  ASSERT_EQ(diskChainInterface.dbGet(chain, "longContentID", &longID, true), 0u);
  ASSERT_NE(longID, nullptr);
  EXPECT_EQ(strlen(longID), 32u);
  char cidHex[16];
  snprintf(cidHex, sizeof cidHex, "%08x", cid);
  // The long ID is 32 characters, and its last 8 are the CID in hexadecimal, so both must be
  // renewed together.
  EXPECT_EQ(std::string(longID).substr(24), cidHex);
  EXPECT_NE(after.find(std::string("ddb.longContentID = \"") + longID + "\""), std::string::npos);
  free(longID);

  ASSERT_EQ(ChainIO(chain, false, 1, 1, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(chain->top->link->descriptor->CID, cid) << "renewed once per open";
  EXPECT_EQ(FileBytes(dir_ / "disk.plax"), after);
  diskChainInterface.close(chain);
  EXPECT_EQ(FileBytes(dir_ / "disk.plax"), after);

  /* An owner that asks for no renewal keeps the content ID. */
  chain = Open(dir_ / "disk.plax", 0);
  // The renewal is decided at the first write, so setting the owner's flag after the open is still
  // in time. The cast relies on the owner area beginning with a DiskChainOwnerHead.
  static_cast<DiskChainOwnerHead *>(chain->ownerArea)->openFlags = 0x200;
  ASSERT_EQ(ChainIO(chain, false, 2, 1, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(chain->top->link->descriptor->CID, cid);
  diskChainInterface.close(chain);
}

TEST_F(LinkTest, AResumePointIsResetByTheFirstWrite) {
  WriteText(dir_ / "disk.plax", DescriptorText(0xABCD, 0xFFFFFFFF, "", {{"RW", 100, "a.bin"}},
                                               "ddb.resumeConsolidateSector = \"64\"\n"));
  DiskChain *chain = Open(dir_ / "disk.plax", 0);
  EXPECT_EQ(chain->top->link->resumeSector, 64u);
  std::string buffer(512, 'r');
  // The descriptor is read before the close, so the reset must reach the file with the write
  // itself and not wait for the chain to be closed.
  ASSERT_EQ(ChainIO(chain, false, 0, 1, buffer.data()), DIVUVOV_SUCCESS);
  EXPECT_EQ(chain->top->link->resumeSector, 0u);
  EXPECT_NE(FileBytes(dir_ / "disk.plax").find("ddb.resumeConsolidateSector = \"0\""),
            std::string::npos);
  diskChainInterface.close(chain);
}

// Sectors 90 to 219 touch all three extents. With completion held back, the test picks the order:
// b, a, c ends with the file error of c.bin, and b, c, a with the no-space error of a.bin. The
// callback waits for the third piece, so one early failure does not end the request.
TEST_F(LinkTest, TheFailureReportedLastIsTheRequestsResult) {
  Write();
  DiskChain *chain = Open(dir_ / "disk.plax", 0);
  for (bool reversed : {false, true}) {
    for (FakeDisk *disk : {a_, b_, c_}) {
      disk->defer = true;
      disk->deferred.clear();
    }
    a_->rwvError = DIVUVOV_NOSPACE;
    b_->rwvError = DIVUVOV_SUCCESS;
    c_->rwvError = DIVUVOV_FILEIO;
    std::string buffer(130 * 512, '\0');
    struct iovec entry;
    IOV iov;
    IOV_Init(&iov, &entry, 90, 130, 512, buffer.data(), true);
    IOOutcome outcome;
    DiskLinkRequest request = {};
    request.outstanding = iov.numBytes;
    request.callback = IODone;
    request.callbackData = &outcome;
    diskChainInterface.queueIO(chain, &iov, &request, 0);
    ASSERT_EQ(a_->deferred.size(), 1u);
    ASSERT_EQ(c_->deferred.size(), 1u);
    b_->FireDeferred(0);
    (reversed ? c_ : a_)->FireDeferred(0);
    EXPECT_EQ(outcome.calls, 0);
    (reversed ? a_ : c_)->FireDeferred(0);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(DivuVov_ErrorCode(outcome.error), reversed ? DIVUVOV_NOSPACE : DIVUVOV_FILEIO);
  }
  for (FakeDisk *disk : {a_, b_, c_}) {
    disk->defer = false;
    disk->rwvError = 0;
  }
  diskChainInterface.close(chain);
}

// The sync waits for every extent even after b.bin has failed, and the later success of c.bin does
// not wipe out that error.
TEST_F(LinkTest, AnAsynchronousSyncCallsBackOnceAfterEveryExtent) {
  Write();
  DiskChain *chain = Open(dir_ / "disk.plax", 0);
  for (FakeDisk *disk : {a_, b_, c_}) {
    disk->defer = true;
  }
  b_->rwvError = DIVUVOV_FILEIO;
  IOOutcome outcome;
  EXPECT_EQ(DivuVov_ErrorCode(diskChainInterface.syncAsync(chain, IODone, &outcome)),
            DIVUVOV_ASYNC);
  ASSERT_EQ(a_->deferred.size(), 1u);
  a_->FireDeferred(0);
  b_->FireDeferred(0);
  EXPECT_EQ(outcome.calls, 0);
  c_->FireDeferred(0);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(DivuVov_ErrorCode(outcome.error), DIVUVOV_FILEIO);

  /* Extents that complete at once. */
  for (FakeDisk *disk : {a_, b_, c_}) {
    disk->defer = false;
    disk->rwvError = 0;
  }
  // With nothing held back, the callback has run before syncAsync returns, so a caller must have
  // its callback data ready before the call.
  outcome = {};
  diskChainInterface.syncAsync(chain, IODone, &outcome);
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(DivuVov_ErrorCode(outcome.error), DIVUVOV_SUCCESS);

  /* The synchronous sync reports the failing extent. */
  c_->rwvError = DIVUVOV_NOSPACE;
  EXPECT_EQ(DivuVov_ErrorCode(diskChainInterface.syncLinks(chain)), DIVUVOV_NOSPACE);
  c_->rwvError = 0;
  diskChainInterface.close(chain);
}

// Growing the last extent from 70 to 90 sectors only lengthens the disk, to 100 + 50 + 90 = 240,
// and the descriptor is updated. If b.bin grew from 50 to 60, c.bin would begin at 160 instead of
// 150 and its data would appear at the wrong sectors, so that open is refused.
TEST_F(LinkTest, TheLastExtentMayReportANewSizeButNoOtherMay) {
  Write();
  c_->reportSectors = 90;
  DiskChain *chain = Open(dir_ / "disk.plax", 0);
  EXPECT_EQ(chain->capacity, 240u);
  diskChainInterface.close(chain);
  EXPECT_NE(FileBytes(dir_ / "disk.plax").find("RW 90 SPARSE \"c.bin\""), std::string::npos);

  Write();
  b_->reportSectors = 60;
  LogCapture log;
  uint32_t code = 0;
  EXPECT_EQ(Open(dir_ / "disk.plax", 0, &code), nullptr);
  EXPECT_EQ(code, DIVUVOV_INVALIDDISK);
  EXPECT_TRUE(log.Saw("changed from 50 to 60.  Disk corrupted."));
}

// Bit 0x400 alone is refused; it needs bit 0x1, under which transfers fail with DIVUVOV_NOIO. The
// missing extent still counts with its 50 sectors, so the capacity stays at 220.
TEST_F(LinkTest, MissingExtentsOpenAsZerosOnlyWhenAskedWithoutIO) {
  Write();
  FakeDisks().erase("b.bin");
  uint32_t code = 0;
  EXPECT_EQ(Open(dir_ / "disk.plax", 0x400, &code), nullptr);
  EXPECT_EQ(code, DIVUVOV_INVAL);
  DiskChain *chain = Open(dir_ / "disk.plax", 0x401);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->capacity, 220u);
  diskChainInterface.close(chain);
}

}  // namespace
