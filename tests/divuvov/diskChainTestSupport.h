/*
 * Test support for links and chains: an extent kind kept in memory that answers chosen source
 * codes sector by sector, descriptors written by code, and synchronous reads and writes through
 * a chain.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "descriptor.h"
#include "diskChain.h"
#include "diskLibTestSupport.h"
#include "diskLink.h"
#include "divuVov.h"
#include "extentInterface.h"
#include "iovector.h"

/* The content of one fake extent file, found by the name its extent line quotes. */
struct FakeDisk {
  std::vector<uint8_t> data;   /* numSectors * 512 */
  std::vector<uint8_t> source; /* per sector: 0 here, 1 parent decides, 2 zeros */
  uint32_t rwvError = 0;       /* code every transfer completes with */
  bool defer = false;          /* completions wait for FireDeferred */
  uint64_t reportSectors = 0;  /* a size the open reports instead of the line's, when not 0 */
  int reads = 0;
  int writes = 0;
  /* One entry goes in per FakeQueueIO call, before that piece is cut into runs, so the list shows
     how the chain divided a request and not how the source codes did. */
  std::vector<uint64_t> pieceStarts; /* extent-relative start of each piece queued */
  /* The arguments of a completion that is being held back. The error is copied when the transfer
     is made, so changing rwvError afterwards does not alter completions already waiting. */
  struct Pending {
    DiskLinkRequest *request;
    uint64_t bytes;
    uint32_t error;
  };
  std::vector<Pending> deferred;

  /* Earlier content is thrown away: every sector reads as zeros and gets the same source code.
     Call it before Fill, which writes by index and does not grow the vectors. */
  void Resize(uint64_t sectors, uint8_t code) {
    data.assign(sectors * 512, 0);
    source.assign(sectors, code);
  }
  /* Sectors [first, first + count) hold the pattern of the given seed. */
  void Fill(uint64_t first, uint64_t count, uint8_t seed) {
    for (uint64_t sector = first; sector < first + count; sector++) {
      for (uint32_t byte = 0; byte < 512; byte++) {
        /* The sum is cut to eight bits, so it wraps at 256. With seed 1, sector 2 and byte 5 the
           value is 1 + 6 + 5 = 12. The step of 3 per sector makes neighbouring sectors differ, so
           data read from a wrong sector shows up. */
        data[sector * 512 + byte] = static_cast<uint8_t>(seed + sector * 3 + byte);
      }
      source[sector] = 0;
    }
  }
  void FireDeferred(size_t index) {
    /* The entry is copied first because the completion may queue more work and grow the vector,
       which would leave a reference dangling. It also stays in the list, so the indexes of the
       other entries do not shift; fire each index once. */
    Pending pending = deferred[index];
    DiskLink_RequestDone(pending.request, pending.bytes, pending.error);
  }
};

inline std::map<std::string, FakeDisk *> &FakeDisks() {
  /* The map does not own the disks. ChainTest keeps them in disks_ and clears this map in
     TearDown, before they are destroyed. */
  static std::map<std::string, FakeDisk *> disks;
  return disks;
}

struct FakeExtent {
  /* Must stay the first member: AsFake casts the Extent pointer that the library passes around
     straight to a FakeExtent. */
  Extent head;
  FakeDisk *disk;
  /* Held by pointer because the extent is raw memory from ExtentAllocate, where no constructor
     would run for a string member. */
  std::string *name;
};

inline FakeExtent *AsFake(Extent *extent) {
  return reinterpret_cast<FakeExtent *>(extent);
}

/* Declared ahead of its body because the interface table names this function and the body needs
   the table. */
inline DivuVovError FakeOpen(const ExtentLineInfo *info, const char *line, const char *,
                             size_t extraBytes, CryptoSectorKey *, Extent **extent);

inline DivuVovError FakeClose(Extent *extent) {
  /* The name goes first, since the pointer to it lives in the memory freed next. The FakeDisk is
     left alone, so its content survives a close and can be opened again. */
  delete AsFake(extent)->name;
  free(extent);
  return 0;
}

inline DivuVovError FakeQueueIO(Extent *extent, DiskLink *link, void *requester, IOV *iov,
                                DiskLinkRequest *request, void *hook, uint32_t flags) {
  FakeDisk *disk = AsFake(extent)->disk;
  disk->pieceStarts.push_back(iov->startSector);
  /* Hand the piece back in runs of one source code. */
  while (iov->numSectors != 0) {
    /* Both the start and the count are read afresh on each turn, because IOV_Split takes the run
       off the front of the vector. Three sectors with codes 0, 0, 1 go back to the chain as a run
       of two with code 0 and then a run of one with code 1. */
    uint64_t first = iov->startSector;
    uint8_t code = disk->source[first];
    uint64_t run = 1;
    while (run < iov->numSectors && disk->source[first + run] == code) {
      run++;
    }
    IOV *part = IOV_Split(iov, run, 512);
    DiskLinkExtentIOToChain(link, requester, extent, part, request, code, hook, flags);
  }
  /* Nothing is left in the vector by now. This function takes over the vector it was given, so it
     must not be used by the caller afterwards. */
  IOV_Free(iov);
  return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
}

inline DivuVovError FakeRWv(Extent *extent, void *, IOV *iov, DiskLinkRequest *request) {
  FakeDisk *disk = AsFake(extent)->disk;
  /* The start sector is relative to the extent, as data is: sector 4 begins at byte 2048. */
  uint64_t offset = iov->startSector * 512;
  if (iov->read) {
    disk->reads++;
    IOV_WriteBufToIov(disk->data.data() + offset, iov->numBytes, iov->entries, iov->numEntries);
  } else {
    disk->writes++;
    IOV_WriteIovToBuf(iov->entries, iov->numEntries, disk->data.data() + offset, iov->numBytes);
    for (uint64_t sector = 0; sector < iov->numSectors; sector++) {
      /* A written sector now belongs to this disk, so later reads no longer ask the parent for it.
         This happens even when rwvError is set, as the error only changes the code the transfer
         completes with. */
      disk->source[iov->startSector + sector] = 0;
    }
  }
  /* The bytes have already been moved at this point; deferring holds back only the completion. */
  if (disk->defer) {
    disk->deferred.push_back({request, iov->numBytes, disk->rwvError});
  } else {
    DiskLink_RequestDone(request, iov->numBytes, disk->rwvError);
  }
  return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
}

inline char *FakeQuotedName(Extent *extent) {
  /* The string comes from strdup, so it has to be released with free. */
  return strdup(("\"" + *AsFake(extent)->name + "\"").c_str());
}

inline DivuVovError FakeGetInfo(Extent *extent, ExtentInfo **info) {
  auto *record = static_cast<ExtentInfo *>(calloc(1, sizeof(ExtentInfo)));
  /* The size comes from the extent and not from the disk's vectors, so a size forced through
     reportSectors is what callers see. */
  record->numSectors = extent->info.numSectors;
  record->typeId = 0;
  *info = record;
  return 0;
}

inline uint8_t FakeWaitForIO(Extent *) {
  return 0;
}

/* Completes a request that carries no data, with zero bytes, and follows defer and rwvError just
   as FakeRWv does. */
inline DivuVovError FakeCompleteEmpty(Extent *extent, DiskLinkRequest *request) {
  FakeDisk *disk = AsFake(extent)->disk;
  if (disk->defer) {
    disk->deferred.push_back({request, 0, disk->rwvError});
  } else {
    DiskLink_RequestDone(request, 0, disk->rwvError);
  }
  return DivuVov_MakeError(DIVUVOV_ASYNC, 0, 0);
}

inline DivuVovError FakeSync(Extent *extent) {
  /* Sync has no request to complete, so the chosen code comes back directly as the return value. */
  return DivuVov_MakeError(AsFake(extent)->disk->rwvError, 0, 0);
}

inline const ExtentInterface fakeExtentInterface = {
    .name = "fake",
    .open = FakeOpen,
    .close = FakeClose,
    .queueIO = FakeQueueIO,
    .rwv = FakeRWv,
    .validateCreateParams = DoNothingOk,
    .isFileSizeSupported = DoNothingFileSystemOk,
    .create = DoNothingOk,
    .getExtentLine = DoNothingNotReached,
    .getQuotedFileName = FakeQuotedName,
    .getHeaderSectors = DoNothingNotReached,
    .getInfo = FakeGetInfo,
    .setFileName = DoNothingOk,
    .getFragmentation = DoNothingFragmentation,
    .defragment = DoNothingDefragment,
    .inPlaceShrink = DoNothingDefragment,
    .getDataSectorsInUse = DoNothingDataSectors,
    .check = DoNothingOk,
    .repair = DoNothingOk,
    .freeCheckResult = DoNothingVoid,
    .getLegacyInfo = DoNothingNotReached,
    .setLegacyInfo = DoNothingNotReached,
    .waitForIO = FakeWaitForIO,
    .setCachingMode = DoNothingOk,
    .dropCaches = DoNothingVoid,
    .invalidateGrains = DoNothingFail,
    .getAllocatedChunks = DoNothingAllocatedChunks,
    .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
    .sync = FakeSync,
    .getSpaceInfo = nullptr,
    .getFileInfo = DoNothingFail,
    .unimplemented = DoNothingNotImplemented,
    .completeEmpty = FakeCompleteEmpty,
    .completeRange = DoNothingCompleteRange,
    .nativeClone = nullptr,
    .readDirect = nullptr,
};

inline DivuVovError FakeOpen(const ExtentLineInfo *info, const char *line, const char *,
                             size_t extraBytes, CryptoSectorKey *, Extent **extent) {
  std::string text(line);
  /* The name is what lies between the first and the last quote: RW 64 SPARSE "base.bin" gives
     base.bin. A line without quotes is taken whole as the name. */
  size_t first = text.find('"');
  size_t last = text.rfind('"');
  std::string name = first == std::string::npos ? text : text.substr(first + 1, last - first - 1);
  auto found = FakeDisks().find(name);
  /* Checked before the extent is allocated, so this failure leaves nothing to free. */
  if (found == FakeDisks().end()) {
    return DivuVov_MakeError(DIVUVOV_FILENOTFOUND, 0, 0);
  }
  FakeDisk *disk = found->second;
  *extent = ExtentAllocate(sizeof(FakeExtent), &fakeExtentInterface, info, extraBytes);
  AsFake(*extent)->disk = disk;
  AsFake(*extent)->name = new std::string(name);
  if (disk->reportSectors != 0) {
    (*extent)->info.numSectors = disk->reportSectors;
  }
  /* FakeQueueIO indexes source by sector, so the vectors must cover the whole extent. A disk that
     is too small is made anew, with all sectors left to the parent, and loses what it held. */
  if (disk->source.size() < (*extent)->info.numSectors) {
    disk->Resize((*extent)->info.numSectors, 1);
  }
  return 0;
}

/* A text descriptor with sparse extents of the fake kind. */
struct ExtentSpec {
  const char *access;
  uint64_t sectors;
  std::string name;
};

inline std::string DescriptorText(uint32_t cid, uint32_t parentCID, const std::string &parentHint,
                                  const std::vector<ExtentSpec> &extents,
                                  const std::string &ddb = "") {
  char header[160];
  /* The ids are padded to eight hex digits, so 0x1234 becomes 00001234. The three lines come to 42
     characters at most and fit the buffer. */
  snprintf(header, sizeof header, "version=1\nCID=%08x\nparentCID=%08x\n", cid, parentCID);
  std::string text =
      std::string("# Disk DescriptorFile\n") + header + "createType=\"twoGbMaxExtentSparse\"\n";
  if (!parentHint.empty()) {
    text += "parentFileNameHint=\"" + parentHint + "\"\n";
  }
  text += "\n# Extent description\n";
  for (const ExtentSpec &extent : extents) {
    text += std::string(extent.access) + " " + std::to_string(extent.sectors) + " SPARSE \"" +
            extent.name + "\"\n";
  }
  /* The extra entries are appended as they are, so the caller supplies the quotes and line ends. */
  text += "\n#DDB\n\nddb.adapterType = \"lsilogic\"\n" + ddb;
  return text;
}

inline void WriteText(const std::string &path, const std::string &text) {
  /* The stream is closed when the function returns, so the text is in the file before a test opens
     it. */
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct IOOutcome {
  int calls = 0;
  DivuVovError error = 0;
};

inline void IODone(void *data, DivuVovError error) {
  auto *outcome = static_cast<IOOutcome *>(data);
  outcome->calls++;
  outcome->error = error;
}

/* One transfer through the chain's queue operation; the request's code. */
inline uint32_t ChainIO(DiskChain *chain, bool read, uint64_t start, uint64_t count, void *buffer) {
  struct iovec entry;
  IOV iov;
  IOV_Init(&iov, &entry, start, count, 512, buffer, read);
  IOOutcome outcome;
  DiskLinkRequest request = {};
  /* The request starts out owing all its bytes, 4096 for eight sectors, and the completions of the
     single pieces report their share against that. */
  request.outstanding = iov.numBytes;
  request.callback = IODone;
  request.callbackData = &outcome;
  DivuVovError queued = chain->interface->queueIO(chain, &iov, &request, 0);
  EXPECT_EQ(DivuVov_ErrorCode(queued), DIVUVOV_ASYNC);
  /* The request and the outcome live on this stack frame, so the transfer has to complete before
     the function returns. It therefore cannot be used on a disk with defer set. */
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(iov.startSector, start) << "the caller's vector is left as it was";
  return DivuVov_ErrorCode(outcome.error);
}

/* The library initialised, the fake kind serving SPARSE lines, and a scratch directory. */
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(DivuVov_Init());
    ExtentInterfaceSetForType(0, &fakeExtentInterface);
  }
  void TearDown() override {
    /* The kind is taken out of the library's table while the library is still initialised, the
       reverse of the order in SetUp. */
    ExtentInterfaceSetForType(0, nullptr);
    FakeDisks().clear();
    DivuVov_Exit();
  }
  FakeDisk *Disk(const std::string &name, uint64_t sectors, uint8_t code) {
    disks_.emplace_back(new FakeDisk);
    FakeDisk *disk = disks_.back().get();
    disk->Resize(sectors, code);
    /* A second disk of the same name takes over the map entry, while the first stays alive in
       disks_. The returned pointer is good until the fixture is destroyed. */
    FakeDisks()[name] = disk;
    return disk;
  }
  /* Passing code means that the test judges the result itself; without it a failed open fails the
     test. The chain returned is the caller's to close. */
  DiskChain *Open(const std::string &path, uint32_t flags, uint32_t *code = nullptr) {
    DiskChain *chain = nullptr;
    DivuVovError error =
        diskChainInterface.open(path.c_str(), flags, sizeof(DiskChainOwnerHead), nullptr, &chain);
    if (code != nullptr) {
      *code = DivuVov_ErrorCode(error);
    } else {
      EXPECT_TRUE(DivuVov_IsSuccess(error)) << DivuVov_Err2String(error);
    }
    return chain;
  }
  TempDir dir_;
  std::vector<std::unique_ptr<FakeDisk>> disks_;
};
