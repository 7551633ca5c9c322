/*
 * Block access to a remote disk: the file-server client against this system's own server over
 * loopback, and the client against a scripted peer for the replies a sound server never sends.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bitvector.h"
#include "diskCreateTestSupport.h"
#include "diskLibTestSupport.h"
#include "divuVov.h"
#include "fileIO.h"
#include "flatImage.h"
#include "loopback.h"
#include "md5.h"
#include "nfcBehindAuthd.h"
#include "nfcFssrvr.h"
#include "nfcLibInt.h"
#include "nfcServerFixture.h"
#include "tlsTestFixture.h"
#include "userlock.h"

namespace {

// At 512 bytes a sector this is a disk of 2 MiB, or 32 grains of 128 sectors in the sparse layout.
// Expected values further down are worked out from it, among them the default geometries and the
// last valid offsets, so a change here means redoing those.
constexpr size_t kSectors = 4096;

// Works out the digest locally from the bytes the disk was filled with, so a checksum returned
// over the session is compared with an independent result. A length of 0 yields the digest of
// empty input, which one of the extents in the checksum test needs.
std::vector<uint8_t> Md5Of(const uint8_t *bytes, size_t length) {
  std::vector<uint8_t> digest(16);
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, bytes, length);
  MD5Final(digest.data(), &context);
  return digest;
}

// Tests built on this class call StartServer first and then use these helpers over client_. The
// helpers check with EXPECT rather than ASSERT, so a failure is recorded while the helper still
// returns and the test carries on with whatever came back.
class NfcFssrvrTest : public NfcServerFixture {
 protected:
  // Flags of 0 open the disk for reading and writing; OPEN_RDONLY is passed where a later change
  // has to fail. The reply starts out zeroed, so after an open that fails the size checks of the
  // caller compare against zeros and not against leftover memory.
  NfcFssrvrOpenReply OpenDisk(const std::string &path, uint32_t flags = 0) {
    NfcFssrvrOpenAccess access = {flags, 0};
    NfcFssrvrOpenReply reply = {};
    uint64_t subCode = 0;
    EXPECT_EQ(NfcFssrvrClientOpen(client_, path.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, &reply,
                                  &subCode),
              NFC_SUCCESS);
    return reply;
  }

  // A length of 0 is a valid request and yields an empty vector. Since the expected code is
  // checked in here, a caller that compares only the bytes has still checked the result of the
  // call.
  std::vector<uint8_t> Read(uint64_t offset, uint32_t length, NfcErrorCode expect = NFC_SUCCESS) {
    std::vector<uint8_t> bytes(length);
    uint64_t subCode = 0;
    EXPECT_EQ(NfcFssrvr_IO(client_, false, offset, length, bytes.data(), &subCode), expect);
    return bytes;
  }

  void Write(uint64_t offset, const std::vector<uint8_t> &bytes) {
    uint64_t subCode = 0;
    // One call serves both directions and takes a writable buffer, hence the const_cast; the
    // second argument being true makes it a write.
    EXPECT_EQ(NfcFssrvr_IO(client_, true, offset, static_cast<uint32_t>(bytes.size()),
                           const_cast<uint8_t *>(bytes.data()), &subCode),
              NFC_SUCCESS);
  }

  /* A sparse disk of kSectors with 128-sector grains, nothing allocated. */
  std::string MakeSparse() {
    std::string path = dir_ / "sparse.plax";
    EXPECT_TRUE(
        DivuVov_IsSuccess(TestCreateDisk(path, DIVUVOV_CREATETYPE_MONOLITHIC_SPARSE, kSectors)));
    return path;
  }

  /* Sends a raw block (and data) as the client and reads the reply block. */
  NfcMessage Exchange(const NfcMessage &request, const std::vector<uint8_t> &data = {}) {
    // Only the fixed block of the reply is read here. A test that gets an error and then goes on
    // with the same session has to take the error text as well, by ErrorText, before its next
    // request.
    Send(request, data.data(), data.size());
    return Receive();
  }
};

TEST_F(NfcFssrvrTest, OpenGivesSizeAndGeometryFromTheDiskOrItsCapacity) {
  struct Case {
    std::string ddb;
    uint32_t cylinders, heads, sectors;
  };
  // The two default rows follow from the capacity divided by heads times sectors, rounded down:
  // 4096 / (64 * 32) = 2 cylinders for SCSI, and 4096 / (16 * 63) = 4.06, so 4, for IDE. The first
  // row does not multiply out to the capacity (7 * 8 * 9 = 504 sectors), which shows that stored
  // values are passed on as they are.
  const Case cases[] = {
      {"ddb.geometry.cylinders = \"7\"\nddb.geometry.heads = \"8\"\nddb.geometry.sectors = \"9\"\n",
       7, 8, 9},
      // No geometry: what a new SCSI disk of that capacity gets.
      {"", 2, 64, 32},
      {"ddb.adapterType = \"ide\"\n", 4, 16, 63},
  };
  // One server and one session serve all three rounds, so this also shows that a disk can be
  // opened again after a close.
  StartServer();
  for (const Case &c : cases) {
    // The same path is written anew in each round. The close at the end of the loop body has to
    // come first, or the next disk would be made underneath one that is still open.
    std::string path = dir_ / "flat.plax";
    ASSERT_FALSE(MakeFlatDisk(path, kSectors, 3, c.ddb).empty());
    NfcFssrvrOpenReply reply = OpenDisk(path);
    EXPECT_EQ(reply.size, kSectors * 512);
    EXPECT_EQ(reply.sectorSize, 512u);
    EXPECT_EQ(reply.cylinders, c.cylinders) << c.ddb;
    EXPECT_EQ(reply.heads, c.heads) << c.ddb;
    EXPECT_EQ(reply.sectors, c.sectors) << c.ddb;
    EXPECT_EQ(NfcFssrvr_Close(client_, nullptr), NFC_SUCCESS);
  }
}

TEST_F(NfcFssrvrTest, ReadsAndWritesReachTheDisk) {
  std::string path = dir_ / "flat.plax";
  std::vector<uint8_t> expected = MakeFlatDisk(path, kSectors, 5);
  ASSERT_FALSE(expected.empty());
  StartServer();
  OpenDisk(path);
  EXPECT_EQ(Read(10 * 512, 4096),
            std::vector<uint8_t>(expected.begin() + 10 * 512, expected.begin() + 10 * 512 + 4096));
  std::vector<uint8_t> data(8 * 512);
  for (size_t i = 0; i < data.size(); i++) {
    // A byte pattern that starts at 1 and steps by 31. Because 31 is odd, 256 bytes in a row take
    // 256 different values, so misplaced bytes within such a run show up in the comparison.
    data[i] = static_cast<uint8_t>(i * 31 + 1);
  }
  Write(100 * 512, data);
  EXPECT_EQ(Read(100 * 512, static_cast<uint32_t>(data.size())), data);
  // The last sector, and nothing of the disk moves for a read of 0 bytes.
  EXPECT_EQ(Read((kSectors - 1) * 512, 512),
            std::vector<uint8_t>(expected.end() - 512, expected.end()));
  EXPECT_TRUE(Read(0, 0).empty());
  EXPECT_EQ(NfcFssrvr_Close(client_, nullptr), NFC_SUCCESS);
  // Reads the extent file itself and not through the session, after the close. The read-back above
  // could be met from memory held by the server; this one shows that the bytes arrived at offset
  // 51200 of the file.
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(path), 100 * 512, data.size()), data);
}

TEST_F(NfcFssrvrTest, MetadataGetSetEnumerateAndRemove) {
  std::string path = dir_ / "flat.plax";
  ASSERT_FALSE(MakeFlatDisk(path, kSectors, 5, "ddb.uuid = \"aa bb\"\n").empty());
  StartServer();
  OpenDisk(path);
  char *value = nullptr;
  uint64_t subCode = 0;
  EXPECT_EQ(NfcFssrvr_DDBGet(client_, "uuid", &value, &subCode), NFC_SUCCESS);
  EXPECT_STREQ(value, "aa bb");
  // The value handed back belongs to the caller and is released with free; the pointer is then
  // used again for the next get.
  free(value);
  EXPECT_EQ(NfcFssrvr_DDBSet(client_, "nfc.test", "42", &subCode), NFC_SUCCESS);
  EXPECT_EQ(NfcFssrvr_DDBGet(client_, "nfc.test", &value, &subCode), NFC_SUCCESS);
  EXPECT_STREQ(value, "42");
  free(value);

  NfcFssrvrKeyList keys = {};
  ASSERT_EQ(NfcFssrvr_DDBEnum(client_, &keys), NFC_SUCCESS);
  // The names are copied into strings before the list is freed, since the array and the keys it
  // points to belong to the list. The searches below rely on the copies.
  std::vector<std::string> names(keys.keys, keys.keys + keys.count);
  NfcFssrvr_FreeKeyList(&keys);
  EXPECT_NE(std::find(names.begin(), names.end(), "uuid"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "nfc.test"), names.end());

  EXPECT_EQ(NfcFssrvr_DDBRemove(client_, "nfc.test", &subCode), NFC_SUCCESS);
  EXPECT_EQ(NfcFssrvr_DDBGet(client_, "nfc.test", &value, &subCode), NFC_SUCCESS);
  EXPECT_EQ(value, nullptr);  // absent: success and no value
  // Removing a key that was never set counts as success, just as a get of an absent key does, so a
  // caller can't tell the two cases apart by the code.
  EXPECT_EQ(NfcFssrvr_DDBRemove(client_, "never.there", &subCode), NFC_SUCCESS);

  // A key longer than the next read leaves that read's reply exactly its own length.
  std::string longKey(2000, 'k');
  EXPECT_EQ(NfcFssrvr_DDBGet(client_, longKey.c_str(), &value, &subCode), NFC_SUCCESS);
  EXPECT_EQ(Read(0, 512).size(), 512u);
  EXPECT_EQ(NfcFssrvr_Close(client_, nullptr), NFC_SUCCESS);
}

TEST_F(NfcFssrvrTest, EmptyOrValuelessMetadataRequestsAreRefusedAndTheSessionGoesOn) {
  std::string path = dir_ / "flat.plax";
  ASSERT_FALSE(MakeFlatDisk(path, kSectors).empty());
  StartServer();
  OpenDisk(path);
  for (uint32_t type : {NFC_FSSRVR_DDB_GET, NFC_FSSRVR_DDB_SET, NFC_FSSRVR_DDB_REMOVE}) {
    NfcMessage request;
    // The block is sent with no length filled in and no data behind it, which the server takes as
    // a key of length zero. In the error reply the field at 4 is the family and the field at 8 the
    // code within that family.
    NfcInitMessage(&request, type);
    NfcMessage reply = Exchange(request);
    ASSERT_EQ(NfcMessageGetType(&reply), NFC_ERROR) << type;
    EXPECT_EQ(NfcMessageGetU32(&reply, 4), NFC_ERROR_FAMILY_NFC);
    EXPECT_EQ(NfcMessageGetU32(&reply, 8), NFC_INVALID_REQUEST);
    EXPECT_NE(ErrorText(reply).find("empty key"), std::string::npos);
  }
  // A set whose data holds the key alone.
  NfcMessage request;
  NfcInitMessage(&request, NFC_FSSRVR_DDB_SET);
  // The announced length of 4 covers 'k', 'e', 'y' and the NUL, so the key uses up all the data
  // and nothing is left that could be a value.
  NfcMessagePutU32(&request, 4, 4);
  NfcMessage reply = Exchange(request, {'k', 'e', 'y', 0});
  ASSERT_EQ(NfcMessageGetType(&reply), NFC_ERROR);
  EXPECT_EQ(NfcMessageGetU32(&reply, 8), NFC_INVALID_REQUEST);
  EXPECT_EQ(ErrorText(reply), "Received DDBSet request with no value!");
  char *value = nullptr;
  // Serves two checks at once: the refused set stored nothing under the key, and the session still
  // answers after four errors in a row.
  EXPECT_EQ(NfcFssrvr_DDBGet(client_, "key", &value, nullptr), NFC_SUCCESS);
  EXPECT_EQ(value, nullptr);
}

TEST_F(NfcFssrvrTest, BatchesReadAndWriteWithAndWithoutCompression) {
  std::string path = dir_ / "flat.plax";
  std::vector<uint8_t> disk = MakeFlatDisk(path, kSectors, 9);
  ASSERT_FALSE(disk.empty());
  StartServer();
  OpenDisk(path);
  // The fixed seed makes the bytes the same in every run, so a failure can be repeated. The
  // generator lives outside the loop, so the two rounds write different random data to the same
  // offsets.
  std::mt19937 random(11);
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    // Writes: a compressible record, an incompressible one, and one of zeros.
    NfcFssrvrMultiIO *writes = NfcFssrvr_CreateMultiIO(true, compress);
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> records = {
        {512 * 40, std::vector<uint8_t>(4096, 0x5A)},
        {512 * 300, std::vector<uint8_t>(8192)},
        {512 * 1000, std::vector<uint8_t>(512, 0)}};
    // Random bytes do not shrink under deflate, so in the compressed round this record covers data
    // whose stored form is no smaller than the original.
    for (uint8_t &byte : records[1].second) {
      byte = static_cast<uint8_t>(random());
    }
    for (auto &[offset, bytes] : records) {
      ASSERT_TRUE(
          NfcFssrvr_AddWrite(writes, offset, static_cast<uint32_t>(bytes.size()), bytes.data()));
      // The vector read from the new disk doubles as the model: each queued write is applied to it
      // too, and both the batch read and the final comparison of the whole file are checked
      // against it.
      memcpy(disk.data() + offset, bytes.data(), bytes.size());
    }
    // A batch has one direction, fixed when it is created. The refused add must leave the batch as
    // it was, since the same batch is then sent and has to succeed.
    EXPECT_FALSE(NfcFssrvr_AddRead(writes, 0, 512));
    EXPECT_EQ(NfcFssrvr_DoMultiIO(writes, client_, nullptr), NFC_SUCCESS);
    NfcFssrvr_FreeMultiIO(writes);

    NfcFssrvrMultiIO *reads = NfcFssrvr_CreateMultiIO(false, compress);
    // The requests are not in ascending order, so the loop below can tell results in request order
    // from results sorted by offset. The range at sector 1000 covers the zeroed sector and the
    // untouched one after it, and the last range ends exactly at the end of the disk: 4000 + 96 =
    // 4096.
    std::vector<std::pair<uint64_t, uint32_t>> wanted = {
        {512 * 300, 8192}, {0, 512}, {512 * 40, 4096}, {512 * 1000, 1024}, {512 * 4000, 512 * 96}};
    for (auto [offset, length] : wanted) {
      ASSERT_TRUE(NfcFssrvr_AddRead(reads, offset, length));
    }
    EXPECT_FALSE(NfcFssrvr_AddWrite(reads, 0, 512, disk.data()));
    ASSERT_EQ(NfcFssrvr_DoMultiIO(reads, client_, nullptr), NFC_SUCCESS);
    uint64_t offset;
    uint32_t length;
    const uint8_t *data;
    size_t seen = 0;
    while (NfcFssrvr_GetNextResult(reads, &offset, &length, &data)) {
      // Has to be an ASSERT: one result too many would otherwise index past the end of the wanted
      // list in the next lines.
      ASSERT_LT(seen, wanted.size());
      EXPECT_EQ(offset, wanted[seen].first);
      EXPECT_EQ(length, wanted[seen].second);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(memcmp(data, disk.data() + offset, length), 0) << "request " << seen;
      seen++;
    }
    // The loop also ends when results run out early, so the count is checked to catch missing
    // ones.
    EXPECT_EQ(seen, wanted.size());
    NfcFssrvr_FreeMultiIO(reads);
  }
  EXPECT_EQ(NfcFssrvr_Close(client_, nullptr), NFC_SUCCESS);
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(path), 0, disk.size()), disk);
}

// The limit is kept while the batch is being built. Nothing is sent, so no server is started, and
// the large read asks for no buffer from the caller.
TEST_F(NfcFssrvrTest, BatchLimitIsSixteenMebibytes) {
  NfcFssrvrMultiIO *reads = NfcFssrvr_CreateMultiIO(false, false);
  // Exactly 16 MiB is still accepted, and one byte more is then refused, which places the limit on
  // the sum of the lengths and makes it inclusive. Both adds use offset 0: ranges that overlap are
  // not what is being refused.
  EXPECT_TRUE(NfcFssrvr_AddRead(reads, 0, 16777216));
  EXPECT_FALSE(NfcFssrvr_AddRead(reads, 0, 1));
  NfcFssrvr_FreeMultiIO(reads);
  NfcFssrvrMultiIO *writes = NfcFssrvr_CreateMultiIO(true, false);
  std::vector<uint8_t> data(512);
  // A write without data is refused at once, and the batch stays usable: the next add with a real
  // buffer succeeds.
  EXPECT_FALSE(NfcFssrvr_AddWrite(writes, 0, 512, nullptr));
  EXPECT_TRUE(NfcFssrvr_AddWrite(writes, 0, 512, data.data()));
  NfcFssrvr_FreeMultiIO(writes);
}

// NfcFssrvr_AddRead enforces the limit on the client's side, so these requests are put together by
// hand to reach the server's own checks.
TEST_F(NfcFssrvrTest, TheServerRefusesBadBatchesCleanly) {
  std::string path = dir_ / "flat.plax";
  std::vector<uint8_t> disk = MakeFlatDisk(path, kSectors, 9);
  StartServer();
  OpenDisk(path);
  struct Case {
    const char *what;
    uint32_t total;
    std::vector<std::pair<uint64_t, uint32_t>> records;
  };
  // Each row breaks one rule. In the first the total is true (16777216 + 512) and only the limit
  // is passed; in the second the lengths add up to 1024 against a total of 512; in the third to
  // 512 against 4096.
  const Case cases[] = {
      {"larger than the limit", 16777216 + 512, {{0, 16777216}, {0, 512}}},
      {"lengths above the total", 512, {{0, 512}, {512, 512}}},
      {"lengths below the total", 4096, {{0, 512}}},
  };
  for (const Case &c : cases) {
    // The body is one leading byte followed by 12 bytes for each record: the offset in 8 bytes,
    // then the length in 4, lowest byte first. Two records take 1 + 24 = 25 bytes. The leading
    // byte stays 0 here.
    std::vector<uint8_t> body(1 + 12 * c.records.size());
    for (size_t i = 0; i < c.records.size(); i++) {
      for (int b = 0; b < 8; b++) {
        // Shifting by 8 * b puts the lowest byte first whatever the byte order of the host: an
        // offset of 512 (0x200) becomes 00 02 and six zeros.
        body[1 + 12 * i + b] = static_cast<uint8_t>(c.records[i].first >> (8 * b));
      }
      for (int b = 0; b < 4; b++) {
        body[1 + 12 * i + 8 + b] = static_cast<uint8_t>(c.records[i].second >> (8 * b));
      }
    }
    NfcMessage request;
    NfcInitMessage(&request, NFC_FSSRVR_MULTI_IO);
    // The field at 8 carries the sum of the record lengths that the server checks, and the field
    // at 16 the number of body bytes that follow the block.
    NfcMessagePutU32(&request, 8, c.total);
    NfcMessagePutU32(&request, 16, static_cast<uint32_t>(body.size()));
    NfcMessage reply = Exchange(request, body);
    ASSERT_EQ(NfcMessageGetType(&reply), NFC_ERROR) << c.what;
    EXPECT_EQ(NfcMessageGetU32(&reply, 8), NFC_INVALID_REQUEST) << c.what;
    // The text itself is not compared. The call takes it out of the way so that the next round,
    // and the read at the end, start at a fresh reply.
    ErrorText(reply);
  }
  // The session is still there.
  EXPECT_EQ(Read(0, 512), std::vector<uint8_t>(disk.begin(), disk.begin() + 512));
}

TEST_F(NfcFssrvrTest, AMultiWriteRecordThatDoesNotInflateToItsLengthFailsAloneAndIsReported) {
  std::string path = dir_ / "flat.plax";
  std::vector<uint8_t> disk = MakeFlatDisk(path, kSectors, 9);
  StartServer();
  OpenDisk(path);
  // The buffer has the worst-case size zlib gives for the input, then shrinks to what was really
  // produced, because the stored length in the record must match the stream exactly.
  auto packed = [](const std::vector<uint8_t> &data) {
    std::vector<uint8_t> out(compressBound(data.size()));
    size_t length = 0;
    EXPECT_TRUE(NfcFssrvrCompress(data.data(), data.size(), out.data(), out.size(), &length));
    out.resize(length);
    return out;
  };
  std::vector<uint8_t> first(1024, 0x11), second(1024, 0x22), third(512, 0x33);
  // The second record claims 2048 bytes, but its stream holds 1024.
  struct Record {
    uint64_t offset;
    uint32_t length;
    std::vector<uint8_t> stored;
  };
  std::vector<Record> records = {
      {0, 1024, packed(first)}, {8192, 2048, packed(second)}, {16384, 512, packed(third)}};
  std::vector<uint8_t> body = {1};
  for (const Record &r : records) {
    // A record of a compressed write has a head of 16 bytes: the offset in 8, the inflated length
    // in 4 and the stored length in 4, then the stored bytes. The stored length is what tells
    // where the next record begins, so the third record can be found even though the second one
    // fails.
    uint8_t head[16];
    for (int b = 0; b < 8; b++) head[b] = static_cast<uint8_t>(r.offset >> (8 * b));
    for (int b = 0; b < 4; b++) head[8 + b] = static_cast<uint8_t>(r.length >> (8 * b));
    uint32_t stored = static_cast<uint32_t>(r.stored.size());
    for (int b = 0; b < 4; b++) head[12 + b] = static_cast<uint8_t>(stored >> (8 * b));
    body.insert(body.end(), head, head + 16);
    body.insert(body.end(), r.stored.begin(), r.stored.end());
  }
  NfcMessage request;
  NfcInitMessage(&request, NFC_FSSRVR_MULTI_IO);
  request.bytes[4] = 1;
  NfcMessagePutU32(&request, 16, static_cast<uint32_t>(body.size()));
  NfcMessage reply = Exchange(request, body);
  ASSERT_EQ(NfcMessageGetType(&reply), NFC_ERROR);
  EXPECT_EQ(NfcMessageGetU32(&reply, 8), NFC_COMPRESSION_ERROR);
  ErrorText(reply);
  // The error does not undo the batch. The first record was written, the range of the second still
  // holds the original bytes from 8192 up to 10240, and the third was written although it comes
  // after the failure.
  EXPECT_EQ(Read(0, 1024), first);
  EXPECT_EQ(Read(8192, 2048), std::vector<uint8_t>(disk.begin() + 8192, disk.begin() + 10240));
  EXPECT_EQ(Read(16384, 512), third);
}

TEST_F(NfcFssrvrTest, AllocationBitmapAndUnmap) {
  std::string path = MakeSparse();
  StartServer();
  OpenDisk(path);
  // Sector 3 * 128 = 384 opens grain 3. The next write starts at sector 1281, one into grain 10,
  // so a grain has to count as allocated when only one sector inside it was written.
  Write(3 * 128 * 512, std::vector<uint8_t>(1024, 0xEE));
  Write(10 * 128 * 512 + 512, std::vector<uint8_t>(512, 0xAB));
  uint64_t chunkSize = 0;
  BitVector *bitmap = nullptr;
  ASSERT_EQ(NfcFssrvr_GetAllocatedSectorChunks(client_, 0, 0, &chunkSize, &bitmap, nullptr),
            NFC_SUCCESS);
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(chunkSize, 128u);
  // The bitmap may have more bits than the disk has grains (4096 / 128 = 32), so only the first 32
  // are compared.
  ASSERT_GE(bitmap->numBits, kSectors / 128);
  for (uint32_t chunk = 0; chunk < kSectors / 128; chunk++) {
    EXPECT_EQ(BitVector_Test(bitmap, chunk), chunk == 3 || chunk == 10) << chunk;
  }
  BitVector_Free(bitmap);
  // Without a place for the chunk size the bits could not be mapped back to sectors, so the call
  // is refused as a bad argument.
  EXPECT_EQ(NfcFssrvr_GetAllocatedSectorChunks(client_, 0, 0, nullptr, &bitmap, nullptr),
            NFC_INVALID_ARGUMENT);

  // Covers grain 3 exactly. What those sectors read as afterwards is left open; the check below is
  // that the data in grain 10 survives.
  EXPECT_EQ(NfcFssrvr_Unmap(client_, 3 * 128, 128, nullptr), NFC_SUCCESS);
  EXPECT_EQ(Read(10 * 128 * 512 + 512, 512), std::vector<uint8_t>(512, 0xAB));
  EXPECT_EQ(NfcFssrvr_Close(client_, nullptr), NFC_SUCCESS);
}

// A disk opened read-only makes the unmap fail in the disk library. The error has to come back
// from this very call, not from a later request that happens to read it.
TEST_F(NfcFssrvrTest, AFailedUnmapIsReportedOnItsOwnReply) {
  std::string path = MakeSparse();
  StartServer();
  OpenDisk(path, OPEN_RDONLY);
  EXPECT_EQ(NfcFssrvr_Unmap(client_, 0, 128, nullptr), NFC_DIVUVOV_ERROR);
}

TEST_F(NfcFssrvrTest, ExtentChecksumsAreTheMd5OfEachExtent) {
  std::string path = dir_ / "flat.plax";
  std::vector<uint8_t> disk = MakeFlatDisk(path, kSectors, 13);
  StartServer();
  OpenDisk(path);
  const std::vector<NfcFssrvrExtent> extents = {
      {0, 1000},
      {1000, 1000},   // contiguous: one read
      {5000, 65537},  // a piece of 65536 bytes and one of 1
      {200000, 0},    // empty input
      {3000, 10},
      {70000, 65536},  // a gap, then exactly one read's worth
      {kSectors * 512 - 7, 7},
  };
  // Each extent gets 16 bytes at 16 * i, in the order of the request. The list is not sorted by
  // offset, so sorting inside the server must not show in the result.
  std::vector<uint8_t> sums(extents.size() * 16);
  ASSERT_EQ(
      NfcFssrvr_GetExtentChecksums(client_, static_cast<uint32_t>(extents.size()), extents.data(),
                                   NFC_FSSRVR_CHECKSUM_MD5, sums.data(), nullptr),
      NFC_SUCCESS);
  for (size_t i = 0; i < extents.size(); i++) {
    std::vector<uint8_t> expected = Md5Of(disk.data() + extents[i].offset, extents[i].length);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sums.begin() + 16 * i)) << i;
  }
  // An empty request is refused although the pointers are valid.
  EXPECT_EQ(NfcFssrvr_GetExtentChecksums(client_, 0, extents.data(), 0, sums.data(), nullptr),
            NFC_INVALID_ARGUMENT);
  // A size of 0 marks a checksum type that is not known. The request below is sent all the same,
  // with one extent and that type, and comes back with the server's refusal.
  EXPECT_EQ(NfcFssrvrChecksumSizeOf(1), 0u);
  // Another checksum type is refused by the server.
  EXPECT_EQ(NfcFssrvr_GetExtentChecksums(client_, 1, extents.data(), 1, sums.data(), nullptr),
            NFC_INVALID_REQUEST);
}

TEST_F(NfcFssrvrTest, EachErrorFamilyReachesTheClient) {
  std::string path = dir_ / "flat.plax";
  ASSERT_FALSE(MakeFlatDisk(path, kSectors).empty());
  std::string plain = dir_ / "plain.bin";
  WritePatternFile(plain, 1000);
  StartServer();
  OpenDisk(path);
  std::vector<uint8_t> buffer(512);
  // Disk library: past the end, with its error value.
  uint64_t subCode = 0;
  // Byte 2097152 is the first one past the end, and the request is aligned, so it passes the NFC
  // checks and fails in the disk library.
  EXPECT_EQ(NfcFssrvr_IO(client_, false, kSectors * 512, 512, buffer.data(), &subCode),
            NFC_DIVUVOV_ERROR);
  // Only the low byte is compared, since the error value can carry more in its upper bits than the
  // plain code.
  EXPECT_EQ(subCode & 0xFF, static_cast<uint64_t>(DIVUVOV_OUTOFRANGE));
  // NFC: an unaligned read; the session goes on after both.
  EXPECT_EQ(NfcFssrvr_IO(client_, false, 100, 512, buffer.data(), &subCode), NFC_INVALID_ARGUMENT);
  EXPECT_EQ(Read(0, 512).size(), 512u);
  EXPECT_EQ(NfcFssrvr_Close(client_, nullptr), NFC_SUCCESS);

  // File I/O: a plain file read past its end.
  uint64_t size = 0;
  ASSERT_EQ(NfcFssrvr_OpenFile(client_, plain.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, &size,
                               &subCode),
            NFC_SUCCESS);
  EXPECT_EQ(size, 1000u);
  std::string bytes = FileBytes(plain);
  // For a plain file the length need not be a multiple of 512: all 1000 bytes come in one read.
  EXPECT_EQ(Read(0, 1000), std::vector<uint8_t>(bytes.begin(), bytes.end()));
  // The range would end at 900 + 512 = 1412 in a file of 1000 bytes. The read is reported as a
  // failure and not as a shorter success.
  EXPECT_EQ(NfcFssrvr_IO(client_, false, 900, 512, buffer.data(), &subCode), NFC_FILE_ERROR);
  EXPECT_NE(subCode, 0u);
  EXPECT_EQ(NfcFssrvr_Close(client_, nullptr), NFC_SUCCESS);

  // An open that fails: the disk library's code, and the session ends.
  NfcFssrvrOpenAccess access = {0, 0};
  EXPECT_EQ(NfcFssrvrClientOpen(client_, (dir_ / "missing.plax").c_str(), NFC_FSSRVR_OPEN_KIND_DISK,
                                &access, nullptr, &subCode),
            NFC_DIVUVOV_ERROR);
  EXPECT_NE(subCode, 0u);
}

TEST_F(NfcFssrvrTest, WithoutAPermissionCheckNothingOpens) {
  std::string path = dir_ / "flat.plax";
  ASSERT_FALSE(MakeFlatDisk(path, kSectors).empty());
  // No callback at all: refused, not allowed.
  StartServer(false);
  NfcFssrvrOpenAccess access = {0, 0};
  EXPECT_EQ(NfcFssrvrClientOpen(client_, path.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, nullptr,
                                nullptr),
            NFC_NO_PERMISSION);
}

TEST_F(NfcFssrvrTest, PathsOutsideWhatThePermissionCheckAllowsAreRefused) {
  StartServer();
  NfcFssrvrOpenAccess access = {FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN};
  // The error has to be the one for missing permission, which shows that the check decides, and
  // not whatever opening the file would give.
  EXPECT_EQ(NfcFssrvrClientOpen(client_, "/etc/hostname", NFC_FSSRVR_OPEN_KIND_FILE, &access,
                                nullptr, nullptr),
            NFC_NO_PERMISSION);
}

TEST_F(NfcFssrvrTest, AnIllegalMessageDuringBlockAccessEndsTheSessionWithAnError) {
  std::string path = dir_ / "flat.plax";
  ASSERT_FALSE(MakeFlatDisk(path, kSectors).empty());
  StartServer();
  OpenDisk(path);
  NfcMessage request;
  NfcInitMessage(&request, NFC_PUTFILES_INFO);
  NfcMessage reply = Exchange(request);
  ASSERT_EQ(NfcMessageGetType(&reply), NFC_ERROR);
  EXPECT_EQ(NfcMessageGetU32(&reply, 8), NFC_INVALID_REQUEST);
  EXPECT_EQ(ErrorText(reply), "Illegal message during fssrvr session, id = 25");
  // serverResult_ is set by the server's thread, so the thread is joined before the value is read.
  // The join returning also proves that the loop has ended.
  serverThread_.join();
  EXPECT_EQ(serverResult_, NFC_INVALID_REQUEST);
}

TEST_F(NfcFssrvrTest, RandomReadsAndWritesMatchAnInMemoryModel) {
  std::string path = MakeSparse();
  // Starts as all zeros because sectors of the sparse disk that were never written read as zeros.
  std::vector<uint8_t> model(kSectors * 512, 0);
  StartServer();
  OpenDisk(path);
  std::mt19937 random(2026);
  for (int step = 0; step < 300; step++) {
    // A range has 1 to 64 sectors, and the first sector is drawn from 0 up to 4096 minus that
    // number. With 64 sectors the highest start is 4032, so the range ends at the disk's last
    // sector at the latest and no step fails for being out of range.
    uint32_t sectors = 1 + random() % 64;
    uint64_t first = random() % (kSectors - sectors + 1);
    uint64_t offset = first * 512;
    uint32_t length = sectors * 512;
    switch (random() % 4) {
      case 0: {
        std::vector<uint8_t> data(length);
        uint8_t fill = static_cast<uint8_t>(random());
        for (uint8_t &byte : data) {
          // About one byte in three has the same value, which keeps the data partly compressible
          // for the batches that later read it back compressed.
          byte = random() % 3 == 0 ? fill : static_cast<uint8_t>(random());
        }
        Write(offset, data);
        memcpy(model.data() + offset, data.data(), length);
        break;
      }
      case 1: {
        NfcFssrvrMultiIO *batch = NfcFssrvr_CreateMultiIO(true, random() % 2 == 0);
        std::vector<uint8_t> data(length, static_cast<uint8_t>(step));
        ASSERT_TRUE(NfcFssrvr_AddWrite(batch, offset, length, data.data()));
        memcpy(model.data() + offset, data.data(), length);
        ASSERT_EQ(NfcFssrvr_DoMultiIO(batch, client_, nullptr), NFC_SUCCESS);
        NfcFssrvr_FreeMultiIO(batch);
        break;
      }
      case 2: {
        NfcFssrvrMultiIO *batch = NfcFssrvr_CreateMultiIO(false, random() % 2 == 0);
        ASSERT_TRUE(NfcFssrvr_AddRead(batch, offset, length));
        // The second request goes to sector 0 each time, so a batch carries two ranges that may
        // overlap and that are compared separately.
        ASSERT_TRUE(NfcFssrvr_AddRead(batch, 0, 512));
        ASSERT_EQ(NfcFssrvr_DoMultiIO(batch, client_, nullptr), NFC_SUCCESS);
        uint64_t at;
        uint32_t size;
        const uint8_t *data;
        while (NfcFssrvr_GetNextResult(batch, &at, &size, &data)) {
          ASSERT_EQ(memcmp(data, model.data() + at, size), 0) << "step " << step;
        }
        NfcFssrvr_FreeMultiIO(batch);
        break;
      }
      default:
        ASSERT_EQ(Read(offset, length),
                  std::vector<uint8_t>(model.begin() + offset, model.begin() + offset + length))
            << "step " << step;
    }
  }
  EXPECT_EQ(NfcFssrvr_Close(client_, nullptr), NFC_SUCCESS);
  DiskHandle *disk = nullptr;
  // Opened again locally, without the session, and only after the close above. The whole disk is
  // compared in one go, so a write that landed in a range the random reads never visited is found
  // too.
  ASSERT_TRUE(DivuVov_IsSuccess(Nfc_DivuVov_Open(path.c_str(), OPEN_RDONLY, nullptr, &disk)));
  std::vector<uint8_t> stored(model.size());
  EXPECT_TRUE(
      DivuVov_IsSuccess(Nfc_DivuVov_Read(disk, 0, kSectors, stored.data(), nullptr, nullptr)));
  Nfc_DivuVov_Close(disk);
  EXPECT_EQ(stored, model);
}

/*
 * The client against a scripted peer.
 */

class NfcFssrvrClientTest : public NfcFssrvrTest {
 protected:
  /* The peer reads one request block and the data that follows it. */
  NfcMessage PeerReceive(size_t dataLength = 0) {
    NfcMessage request;
    EXPECT_EQ(NfcGetMessage(server_, &request), NFC_SUCCESS);
    if (dataLength > 0) {
      std::vector<uint8_t> data(dataLength);
      EXPECT_EQ(NfcNet_Recv(server_, data.data(), dataLength), NFC_SUCCESS);
    }
    return request;
  }
  void PeerSend(const NfcMessage &reply, const std::vector<uint8_t> &data = {}) {
    EXPECT_EQ(NfcSendMessage(server_, &reply), NFC_SUCCESS);
    if (!data.empty()) {
      EXPECT_EQ(NfcNet_Send(server_, data.data(), data.size()), NFC_SUCCESS);
    }
  }
  /* A fresh connection for a case that leaves the last one out of step. */
  void NewPair() {
    // Both ends are replaced, so bytes left unread in either direction go with them. Must not run
    // while a peer thread still uses server_.
    Nfc_FreeSession(client_);
    Nfc_FreeSession(server_);
    MakeNfcSessionPair(&client_, &server_);
  }
  /* True when no byte from the client waits at the peer. */
  bool PeerHeardNothing() {
    int fd = -1;
    EXPECT_EQ(NfcNet_GetSockFd(server_, &fd), NFC_SUCCESS);
    struct pollfd waitFor = {fd, POLLIN, 0};
    // A wait of 0 makes this a look at the present moment. It is meant for after the peer thread
    // has been joined, when nobody else takes bytes from the socket.
    return poll(&waitFor, 1, 0) == 0;
  }
  /* After a refused reply the session is spent: a read fails at once and sends nothing. */
  void ExpectSessionSpent(const char *what) {
    // Filled with 0xEE so that even a partial write to the caller's buffer by the failing read
    // would be noticed.
    std::vector<uint8_t> buffer(512, 0xEE);
    EXPECT_TRUE(NfcFssrvr_SessionLost(client_)) << what;
    EXPECT_EQ(NfcFssrvr_IO(client_, false, 0, 512, buffer.data(), nullptr), NFC_NETWORK_ERROR)
        << what;
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xEE)) << what;
    EXPECT_TRUE(PeerHeardNothing()) << what;
  }
};

/* A metadata reply larger than any disk database is refused before anything is reserved for it
 * or read; the largest one is taken. */
TEST_F(NfcFssrvrClientTest, AMetadataReplyLargerThanAnyDiskDatabaseIsRefusedUnread) {
  struct Case {
    uint32_t type;
    uint32_t announced;
    NfcErrorCode expect;
  };
  // The limit itself is accepted and limit + 1 refused, for a get and for an enumeration.
  // 0xFFFFFFF0 lies 16 below the top of the 32-bit range, where a length that is added to before
  // being checked could wrap round to a small one.
  const Case cases[] = {
      {NFC_FSSRVR_DDB_GET, NFC_FSSRVR_MAX_DDB_REPLY, NFC_SUCCESS},
      {NFC_FSSRVR_DDB_ENUM, NFC_FSSRVR_MAX_DDB_REPLY, NFC_SUCCESS},
      {NFC_FSSRVR_DDB_GET, NFC_FSSRVR_MAX_DDB_REPLY + 1, NFC_SESSION_ERROR},
      {NFC_FSSRVR_DDB_GET, 0xFFFFFFF0u, NFC_SESSION_ERROR},
      {NFC_FSSRVR_DDB_ENUM, NFC_FSSRVR_MAX_DDB_REPLY + 1, NFC_SESSION_ERROR},
      {NFC_FSSRVR_DDB_ENUM, 0xFFFFFFF0u, NFC_SESSION_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " announcing " + std::to_string(c.announced));
    NewPair();
    bool sound = c.expect == NFC_SUCCESS;
    std::thread peer([&] {
      // A get of "k" is followed by 2 bytes, the letter and its NUL; an enumeration sends the
      // block alone.
      PeerReceive(c.type == NFC_FSSRVR_DDB_GET ? 2 : 0);
      NfcMessage reply;
      NfcInitMessage(&reply, c.type);
      NfcMessagePutU32(&reply, 4, c.announced);
      // A sound reply carries its bytes; a lying one only the block.
      std::vector<uint8_t> data;
      if (sound) {
        // One NUL, at the very end: for a get this is a single value, and for an enumeration a
        // list of exactly one key. Either way the string is one shorter than the announced length.
        data.assign(c.announced, 'k');
        data.back() = '\0';
      }
      PeerSend(reply, data);
    });
    char *value = nullptr;
    NfcFssrvrKeyList keys = {};
    NfcErrorCode got = c.type == NFC_FSSRVR_DDB_GET
                           ? NfcFssrvr_DDBGet(client_, "k", &value, nullptr)
                           : NfcFssrvr_DDBEnum(client_, &keys);
    // The join comes before the checks, so the peer has finished with the socket when
    // ExpectSessionSpent looks for stray bytes.
    peer.join();
    EXPECT_EQ(got, c.expect);
    if (sound) {
      ASSERT_TRUE(value != nullptr || keys.count == 1);
      EXPECT_EQ(c.type == NFC_FSSRVR_DDB_GET ? strlen(value) : strlen(keys.keys[0]),
                c.announced - 1);
      EXPECT_FALSE(NfcFssrvr_SessionLost(client_));
    } else {
      // A refused reply must leave nothing behind for the caller to use or release: the value
      // stays null and the list stays empty.
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(keys.count, 0u);
      ExpectSessionSpent("after a refused metadata reply");
    }
    free(value);
    NfcFssrvr_FreeKeyList(&keys);
  }
}

TEST_F(NfcFssrvrClientTest, MalformedRepliesAreSessionErrorsAndSpendTheSession) {
  // Here requestData is the number of bytes that follow the request block: 2 for the key "k" with
  // its NUL, 512 for the writes, 0 otherwise. The peer has to take them all before it answers.
  struct Case {
    const char *what;
    std::function<NfcErrorCode()> call;
    NfcMessage reply;
    std::vector<uint8_t> data;
    size_t requestData;
  };
  NfcMessage unterminated;
  NfcInitMessage(&unterminated, NFC_FSSRVR_DDB_GET);
  // Announces 3 bytes, and the data is 'a', 'b', 'c' with no NUL. Handing that out as a string
  // would let the caller read past its end.
  NfcMessagePutU32(&unterminated, 4, 3);
  NfcMessage encoded;
  NfcInitMessage(&encoded, NFC_FSSRVR_ASM);
  NfcMessagePutU32(&encoded, 20, 1);
  NfcMessage wrongType;
  NfcInitMessage(&wrongType, NFC_FSSRVR_CLOSE);
  /* Replies to {read or write, offset 4096, 512 bytes} that answer another request. */
  auto ioReply = [](uint8_t write, uint64_t offset, uint32_t length) {
    NfcMessage reply;
    NfcInitMessage(&reply, NFC_FSSRVR_IO);
    reply.bytes[4] = write;
    NfcMessagePutU64(&reply, 8, offset);
    NfcMessagePutU32(&reply, 16, length);
    return reply;
  };
  NfcMessage unmapOther;
  // The request is for sector 0 and a count of 1. This reply names sector 8 with the right count,
  // so only the comparison of the start can catch it.
  NfcInitMessage(&unmapOther, NFC_FSSRVR_UNMAP_REQ);
  NfcMessagePutU64(&unmapOther, 4, 8);
  NfcMessagePutU64(&unmapOther, 12, 1);
  char *value = nullptr;
  uint64_t chunk = 0;
  BitVector *bitmap = nullptr;
  std::vector<uint8_t> buffer(512, 0xEE);
  // Does double duty: it is the source for the writes, and the recognisable content the peer sends
  // with replies to the wrong request. If 0x5A turned up in the read buffer, bytes of another
  // request would have been taken.
  std::vector<uint8_t> stale(512, 0x5A);
  // These lambdas look up client_ when they are called, not when they are made, so they use the
  // session that NewPair sets up for each case.
  auto read = [&] { return NfcFssrvr_IO(client_, false, 4096, 512, buffer.data(), nullptr); };
  auto write = [&] { return NfcFssrvr_IO(client_, true, 4096, 512, stale.data(), nullptr); };
  std::vector<Case> cases;
  cases.push_back({"value without NUL",
                   [&] { return NfcFssrvr_DDBGet(client_, "k", &value, nullptr); },
                   unterminated,
                   {'a', 'b', 'c'},
                   2});
  cases.push_back(
      {"encoded bit vector",
       [&] { return NfcFssrvr_GetAllocatedSectorChunks(client_, 0, 0, &chunk, &bitmap, nullptr); },
       encoded,
       {},
       0});
  cases.push_back({"reply of another type",
                   [&] { return NfcFssrvr_Unmap(client_, 0, 1, nullptr); },
                   wrongType,
                   {},
                   0});
  cases.push_back({"unmap reply for other sectors",
                   [&] { return NfcFssrvr_Unmap(client_, 0, 1, nullptr); },
                   unmapOther,
                   {},
                   0});
  // Says 256 bytes where 512 were asked for. No data follows, so the client has to refuse on the
  // block alone; waiting for the bytes first would not end in this error.
  cases.push_back({"read reply of another length", read, ioReply(0, 4096, 256), {}, 0});
  cases.push_back({"read reply for another offset", read, ioReply(0, 0, 512), stale, 0});
  cases.push_back({"write reply to a read", read, ioReply(1, 4096, 512), stale, 0});
  cases.push_back({"read reply to a write", write, ioReply(0, 4096, 512), stale, 512});
  cases.push_back({"write reply for another offset", write, ioReply(1, 8192, 512), {}, 512});
  for (Case &c : cases) {
    NewPair();
    std::thread peer([&] {
      PeerReceive(c.requestData);
      PeerSend(c.reply, c.data);
    });
    EXPECT_EQ(c.call(), NFC_SESSION_ERROR) << c.what;
    peer.join();
    // The bytes that came with a refused reply never reach the caller's buffer.
    EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0xEE)) << c.what;
    ExpectSessionSpent(c.what);
  }
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(bitmap, nullptr);
}

/* A reply that comes after the client gave up waiting stays in the stream; the next read must
 * never take it (the bytes of another range) for its own answer, and reads queued behind it fail
 * at once instead of waiting out their own time-outs. */
TEST_F(NfcFssrvrClientTest, AReplyLaterThanTheTimeOutIsNeverTakenForALaterRead) {
  // A short wait and no pings make the first read give up after about a tenth of a second, while
  // the connection itself stays up.
  gNfcTimeouts.readTimeoutMs = 100;
  gNfcTimeouts.pingsOnReadTimeout = 0;
  std::promise<void> gaveUp;
  std::thread peer([&] {
    NfcMessage request = PeerReceive();
    EXPECT_EQ(NfcMessageGetU64(&request, 8), 0u);
    // The peer holds its answer until the client has returned from the first read, so the reply is
    // late in every run and not just on a slow machine.
    gaveUp.get_future().wait();
    // The answer to the first read, as a slow server finally sends it.
    NfcMessage reply;
    NfcInitMessage(&reply, NFC_FSSRVR_IO);
    NfcMessagePutU32(&reply, 16, 4096);
    PeerSend(reply, std::vector<uint8_t>(4096, 0x11));
  });
  std::vector<uint8_t> buffer(4096, 0xEE);
  EXPECT_EQ(NfcFssrvr_IO(client_, false, 0, 4096, buffer.data(), nullptr), NFC_NETWORK_ERROR);
  gaveUp.set_value();
  // Joined before the later reads so that the stale reply has been sent in full by then. Those
  // reads have to fail with an answer already on its way, not for lack of one.
  peer.join();
  // Offset 0 is the hardest case and comes last: the stale reply matches that request in offset
  // and length, so comparing the fields would accept it. Only the fact that the session was given
  // up earlier can stop it.
  for (uint64_t offset : {uint64_t{5} << 20, uint64_t{9} << 20, uint64_t{0}}) {
    EXPECT_EQ(NfcFssrvr_IO(client_, false, offset, 4096, buffer.data(), nullptr), NFC_NETWORK_ERROR)
        << offset;
    EXPECT_EQ(buffer, std::vector<uint8_t>(4096, 0xEE)) << offset;
  }
  EXPECT_EQ(NfcFssrvr_Close(client_, nullptr), NFC_NETWORK_ERROR);
  // Nothing more was sent: the stale reply is all the stream holds, on the client's side.
  EXPECT_TRUE(PeerHeardNothing());
}

/* An error reply read whole leaves the session in step: the next request is served. */
TEST_F(NfcFssrvrClientTest, AnErrorReplyReadWholeKeepsTheSession) {
  std::thread peer([&] {
    PeerReceive();
    // The error family picks the code the client returns, here the one for the disk library, and
    // the 7 comes through unchanged as the sub-code.
    EXPECT_EQ(NfcSendErrorMessageFmt(server_, NFC_ERROR_FAMILY_DISK, 7, "%s", "no such sector"),
              NFC_SUCCESS);
    PeerReceive();
    NfcMessage reply;
    NfcInitMessage(&reply, NFC_FSSRVR_IO);
    // A reply has to repeat the offset and length of its request. With the offset left at 0 the
    // client would refuse this one as the answer to another read.
    NfcMessagePutU64(&reply, 8, 512);
    NfcMessagePutU32(&reply, 16, 512);
    PeerSend(reply, std::vector<uint8_t>(512, 0x33));
  });
  std::vector<uint8_t> buffer(512);
  uint64_t subCode = 0;
  EXPECT_EQ(NfcFssrvr_IO(client_, false, 0, 512, buffer.data(), &subCode), NFC_DIVUVOV_ERROR);
  EXPECT_EQ(subCode, 7u);
  EXPECT_FALSE(NfcFssrvr_SessionLost(client_));
  EXPECT_EQ(NfcFssrvr_IO(client_, false, 512, 512, buffer.data(), nullptr), NFC_SUCCESS);
  EXPECT_EQ(buffer, std::vector<uint8_t>(512, 0x33));
  peer.join();
}

TEST_F(NfcFssrvrClientTest, ACompressedReadReplyThatInflatesToAnotherSizeIsAnError) {
  std::vector<uint8_t> shortData(1024, 0x42);
  std::vector<uint8_t> stream(compressBound(shortData.size()));
  size_t length = 0;
  ASSERT_TRUE(
      NfcFssrvrCompress(shortData.data(), shortData.size(), stream.data(), stream.size(), &length));
  stream.resize(length);
  std::thread peer([&] {
    // One read record: the leading byte and 12 bytes of offset and length.
    PeerReceive(1 + 12);
    NfcMessage reply;
    NfcInitMessage(&reply, NFC_FSSRVR_MULTI_IO);
    // Only the size of the compressed stream is announced. That it inflates to 1024 bytes and not
    // the 2048 asked for comes out during inflation, hence a compression error and not a session
    // error.
    NfcMessagePutU32(&reply, 16, static_cast<uint32_t>(stream.size()));
    PeerSend(reply, stream);
  });
  NfcFssrvrMultiIO *batch = NfcFssrvr_CreateMultiIO(false, true);
  ASSERT_TRUE(NfcFssrvr_AddRead(batch, 0, 2048));
  EXPECT_EQ(NfcFssrvr_DoMultiIO(batch, client_, nullptr), NFC_COMPRESSION_ERROR);
  peer.join();
  NfcFssrvr_FreeMultiIO(batch);
}

TEST(NfcFssrvrCompression, InflatingChecksTheSizeAndTheEndOfTheStream) {
  std::vector<uint8_t> data(4096);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i / 7);
  }
  // The 4 extra bytes leave room for the check further down that passes length + 4 as the input
  // size without reading outside the vector. Compression is given the size without them.
  std::vector<uint8_t> stream(compressBound(data.size()) + 4);
  size_t length = 0;
  ASSERT_TRUE(
      NfcFssrvrCompress(data.data(), data.size(), stream.data(), stream.size() - 4, &length));
  std::vector<uint8_t> out(data.size());
  EXPECT_TRUE(NfcFssrvrDecompress(stream.data(), length, out.data(), out.size()));
  EXPECT_EQ(out, data);
  std::vector<uint8_t> bigger(data.size() + 1);
  // The three sizes around the true one: with room for 4097 bytes the stream ends too soon, and
  // with room for 4095 it doesn't fit. Both fail, so the size passed is an exact demand and not an
  // upper limit.
  EXPECT_FALSE(NfcFssrvrDecompress(stream.data(), length, bigger.data(), bigger.size()));
  std::vector<uint8_t> smaller(data.size() - 1);
  EXPECT_FALSE(NfcFssrvrDecompress(stream.data(), length, smaller.data(), smaller.size()));
  // The stream is complete and fills the output, but 4 bytes are left over after its end. Bytes
  // nobody accounts for make it a failure.
  EXPECT_FALSE(NfcFssrvrDecompress(stream.data(), length + 4, out.data(), out.size()));
  EXPECT_FALSE(NfcFssrvrCompress(data.data(), 0, stream.data(), stream.size(), &length));
}

TEST(NfcFssrvrResponseState, IllegalTransitionsAreRefusedAndLeaveTheState) {
  NfcFssrvrResponse response{};
  response.lock = MXUser_CreateExclLock("nfcFssrvrResponseStateLock", 0xF0004505);
  // The condition variable is tied to the lock, so the lock is created first and destroyed last.
  response.cond = MXUser_CreateCondVarExclLock(response.lock);
  // Rows are the present state and columns the next one. State 0 can be entered from all three, 1
  // only from 0, and 2 only from 1; staying in place is legal for 0 alone.
  const bool legal[3][3] = {{true, true, false}, {true, false, true}, {true, false, false}};
  for (uint32_t from = 0; from < 3; from++) {
    for (uint32_t to = 0; to < 3; to++) {
      // Set directly, so that each of the nine pairs is tried on its own and does not depend on
      // how the one before it ended.
      response.state = from;
      int called = 0;
      bool moved = NfcFssrvrTransitionResponseState(
          &response, to, [](void *data) { ++*static_cast<int *>(data); }, &called);
      EXPECT_EQ(moved, legal[from][to]) << from << "->" << to;
      EXPECT_EQ(response.state, legal[from][to] ? to : from) << from << "->" << to;
      EXPECT_EQ(called, legal[from][to] ? 1 : 0);
    }
  }
  // 3 is the first value outside the table. It is refused like an illegal move, with no callback
  // given.
  EXPECT_FALSE(NfcFssrvrTransitionResponseState(&response, 3, nullptr, nullptr));
  EXPECT_STREQ(NfcFssrvrResponseStateName(7), "Unrecognized NFC Fssrvr response state");
  MXUser_DestroyCondVar(response.cond);
  MXUser_DestroyExclLock(response.lock);
}

}  // namespace

/*
 * Block access over a TLS session: the client reads ahead of the records it was asked for, and
 * what it read ahead must serve the next reply without a wait.
 */

class NfcFssrvrTlsTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    // Writing to a connection the other side has closed would otherwise end the whole test
    // process; with the signal ignored the write returns an error.
    signal(SIGPIPE, SIG_IGN);
    // Taken before Nfc_Init, which is given time-outs of its own, so that TearDown puts back the
    // values from before this test.
    savedTimeouts_ = gNfcTimeouts;
    ASSERT_TRUE(Nfc_Init(1, -1, -1, 10000, 5000, -1, -1, 0, nullptr, true));
    // A reply left waiting in what was read ahead would stall the read until its time-out:
    // without a ping that is a failure.
    gNfcTimeouts.pingsOnReadTimeout = 0;
    SSL_SetCertKeyFiles(certificates->Path("server.crt").c_str(),
                        certificates->Path("server.key").c_str());
    // Symbolic links in the temporary path are resolved once here. The disk's path and the root
    // given to the permission check are both built from the result, so the two agree.
    root_ = std::filesystem::canonical(dir_.path()).string();
  }
  void TearDown() override {
    gNfcTimeouts = savedTimeouts_;
    Nfc_DivuVov_Exit();
    TlsTest::TearDown();
  }

  TempDir dir_;
  std::string root_;
  NfcTimeouts savedTimeouts_;
};

TEST_F(NfcFssrvrTlsTest, ReadsAndWritesOfEverySizeMatchTheDisk) {
  std::string path = root_ + "/flat.plax";
  std::vector<uint8_t> model = MakeFlatDisk(path, kSectors, 13);
  ASSERT_FALSE(model.empty());
  int port = 0;
  int listenFd = loopback::Listen(&port);
  int clientFd = loopback::Connect(port);
  int serverFd = loopback::AcceptBounded(listenFd);
  close(listenFd);
  NfcSession *server = nullptr;
  // The two sides of a TLS handshake wait for each other, so the server's side needs its own
  // thread while the client's runs in this one. An ASSERT inside the thread leaves only the
  // lambda, which is why the session is checked for null again after the join.
  std::thread accept([&] {
    ASSERT_EQ(
        NfcNet_MakeSessionFromFd(&server, true, true, serverFd, nullptr, nullptr, nullptr, nullptr),
        NFC_SUCCESS);
  });
  SSLVerifyParam verify = {};
  // The client checks the server's certificate against this name, so it has to be the one the test
  // certificate was made for.
  strcpy(verify.hostName, TestCertificates::kServerName);
  NfcSession *client = nullptr;
  ASSERT_EQ(
      NfcNet_MakeSessionFromFd(&client, true, false, clientFd, nullptr, nullptr, nullptr, &verify),
      NFC_SUCCESS)
      << AllLogged();
  accept.join();
  ASSERT_NE(server, nullptr);
  // The callback gets the address of root_, which is a member of the fixture and so outlives the
  // server's thread. It is set before the loop starts, as an open without a permission check is
  // refused.
  Nfc_SetPermissionCallback(server, nfc_behind_authd::AllowUnder, &root_);
  std::thread serving([&] { NfcServerLoop(server, nullptr, nullptr); });

  NfcFssrvrOpenAccess access = {0, 0};
  NfcFssrvrOpenReply reply = {};
  ASSERT_EQ(NfcFssrvrClientOpen(client, path.c_str(), NFC_FSSRVR_OPEN_KIND_DISK, &access, &reply,
                                nullptr),
            NFC_SUCCESS);
  // Sizes across the record size, so that replies end inside records read ahead.
  std::mt19937 draw(5);
  for (int i = 0; i < 60; i++) {
    // Every third request has up to 2048 sectors (1 MiB), the others up to 40 (20480 bytes). A TLS
    // record carries at most 16384 bytes, so there are replies within one record and replies
    // spread over many.
    uint32_t sectors = 1 + draw() % (i % 3 == 0 ? 2048 : 40);
    uint64_t first = draw() % (kSectors - sectors + 1);
    uint64_t offset = first * 512;
    uint32_t length = sectors * 512;
    // One request in four is a write. Later reads are compared with the updated model, so they
    // check both directions over TLS.
    if (i % 4 == 1) {
      std::vector<uint8_t> data(length);
      for (uint8_t &byte : data) {
        byte = static_cast<uint8_t>(draw());
      }
      ASSERT_EQ(NfcFssrvr_IO(client, true, offset, length, data.data(), nullptr), NFC_SUCCESS);
      std::copy(data.begin(), data.end(), model.begin() + static_cast<ptrdiff_t>(offset));
    } else {
      std::vector<uint8_t> got(length);
      ASSERT_EQ(NfcFssrvr_IO(client, false, offset, length, got.data(), nullptr), NFC_SUCCESS);
      ASSERT_TRUE(
          std::equal(got.begin(), got.end(), model.begin() + static_cast<ptrdiff_t>(offset)))
          << "read " << i << " of " << length << " bytes at " << offset;
    }
  }
  EXPECT_EQ(NfcFssrvr_Close(client, nullptr), NFC_SUCCESS);
  // The order matters: closing the client's end is what lets the serving thread finish, the join
  // waits for that, and only then may the server's session be freed, since the loop uses it until
  // it returns.
  Nfc_FreeSession(client);  // ends the server's loop
  serving.join();
  Nfc_FreeSession(server);
  EXPECT_EQ(ReadFileRange(FlatDiskExtentPath(path), 0, model.size()), model);
}
