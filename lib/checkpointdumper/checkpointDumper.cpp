/*
 * The checkpoint dumper: writes and reads checkpoint files (header, group descriptors, tagged
 * items, inline values and optionally zlib-compressed blocks) through a table of file operations.
 * Reading trusts nothing in the file: every offset, size and count is checked against the file's
 * size and its group before anything is read or allocated.
 */
#include "checkpointDumper.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "encFile.h"
#include "endianness.h"
#include "fileIO.h"
#include "log.h"
#include "util.h"

// Saves and restores checkpoint files as a header, a table of group descriptors and then groups of
// tagged items. A save runs BeginSave, then BeginGroup, items or blocks and EndGroup for each
// group, then EndSave, which goes back to fill in the descriptors and the final magic. A restore
// checks the header and descriptors, opens a group by name and scans its items into memory until
// the wanted one turns up. All of it shares one Dumper, whose error flag stays set after a failure
// and makes later steps refuse.
#define DUMPER_PREFIX "DUMPER: "

namespace {

// A descriptor is 64 bytes of name followed by offset and size: two 32-bit numbers in version 7
// (64 + 4 + 4 = 72) and two 64-bit ones from version 8 on (64 + 8 + 8 = 80).
constexpr uint32_t kDescriptorSizeV7 = 72;
constexpr uint32_t kDescriptorSize = 80;
// The kind has six bits in the tag. The two highest values mark blocks, which leaves 0 to 61 to
// serve directly as the length of an inline value.
constexpr uint8_t kTagCompressedBlock = 62;
constexpr uint8_t kTagBlock = 63;
/* deflate never expands data by more than this factor plus a little, so a compressed block
 * claiming more is corrupt (and no caller allocates for it). */
constexpr uint64_t kMaxInflateRatio = 1032;
/* Items read ahead while looking for another; a group holding more is refused. */
constexpr size_t kMaxRingItems = 1 << 22;

// The answer 0 doubles as "version not supported", which Dumper_BeginSave tests for.
uint32_t GroupLimit(uint32_t version) {
  switch (version) {
    case 7:
      return 96;
    case 8:
      return 192;
    case 9:
      return 1200;
    default:
      return 0;
  }
}

struct DumperGroup {
  // One byte longer than in the file, because a stored name may fill its whole field without a
  // terminator.
  char name[DUMPER_GROUP_NAME_SIZE + 1];
  uint64_t offset;
  uint64_t size;
};

/* An item met while reading a group. */
struct DumperItem {
  std::string name;
  int32_t index1;
  int32_t index2;
  uint8_t kind; /* inline length 0 to 61, kTagCompressedBlock or kTagBlock */
  std::array<uint8_t, DUMPER_MAX_INLINE> data;
  uint64_t dataStart;  /* blocks: file position of the stored data */
  uint64_t storedSize; /* blocks: bytes stored in the file */
  uint64_t dataSize;   /* blocks: bytes of data */
};

/* The default file: an encrypted-file handle, saved under a temporary name that replaces the
 * real one only when the save ends well. */
struct DefaultFile {
  EncFile *handle = nullptr;
  std::string path;
  std::string tempPath; /* empty: the file is written in place */
  // Set by Dumper_EndSave once everything has been written. While it is false, closing deletes the
  // temporary file and leaves the real one as it was.
  bool commit = false;
};

}  // namespace

// One structure serves both directions. saving and restoring exclude each other, and the two begin
// functions refuse while either is set.
struct Dumper {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t groupCount = 0;
  std::vector<DumperGroup> groups;
  // The dumper's own record of the file position. It moves with the bytes really read or written,
  // and group offsets and block padding are worked out from it.
  uint64_t position = 0;
  const DumperFileOps *ops = nullptr;
  void *file = nullptr;
  int fileError = 0;
  // Stays set until the next save or restore begins. Write and the block functions refuse while it
  // is set, so one failure stops the rest of the work.
  bool error = false;
  DumperError lastError = DUMPER_ERROR_SUCCESS;
  bool saving = false;
  bool restoring = false;
  bool ended = false;
  bool largeDescriptors = false;
  int compressionLevel = 0;
  // Zero means that the caller did not say how many groups will come. Space for the version's
  // maximum is then reserved.
  uint32_t declaredGroups = 0;
  bool streamActive = false;
  z_stream stream{};
  std::vector<uint8_t> streamBuffer;

  /* Saving. */
  bool inGroup = false;
  bool inBlock = false;
  bool blockCompressed = false;
  uint64_t blockSize = 0;
  uint64_t blockWritten = 0;
  uint64_t blockSizeField = 0; /* position of the stored-size field */
  uint64_t blockStored = 0;

  /* Restoring. */
  uint64_t fileSize = 0;
  int32_t openGroup = -1;
  uint64_t scanPosition = 0;
  uint64_t groupEnd = 0;
  bool scanDone = false;
  // The items of the open group in file order. ringIndex holds positions in this vector and not
  // pointers, because the vector moves its items as it grows.
  std::vector<DumperItem> ring;
  std::map<std::tuple<std::string, int32_t, int32_t>, size_t> ringIndex;
  bool readingBlock = false;
  bool readCompressed = false;
  uint64_t readRemaining = 0;   /* data bytes not yet handed out */
  uint64_t storedRemaining = 0; /* stored bytes not yet read */
  bool inflateEnded = false;
};

namespace {

// Keeps the first error, since later ones are mostly consequences of it, and returns false so that
// callers can return its result directly.
bool Fail(Dumper *dumper, DumperError error) {
  dumper->error = true;
  if (dumper->lastError == DUMPER_ERROR_SUCCESS) {
    dumper->lastError = error;
  }
  return false;
}

bool Seek(Dumper *dumper, uint64_t position) {
  if (dumper->ops == nullptr || !dumper->ops->seek(dumper, position)) {
    return Fail(dumper, DUMPER_ERROR_READ);
  }
  dumper->position = position;
  return true;
}

bool Write(Dumper *dumper, const void *bytes, size_t length) {
  if (dumper->error) {
    return false;
  }
  // A short write counts as a failure as well. DumperFileWrite has then already recorded the
  // error.
  return DumperFileWrite(dumper, bytes, length) == static_cast<int64_t>(length);
}

bool Read(Dumper *dumper, void *bytes, size_t length) {
  return DumperFileRead(dumper, bytes, length) == static_cast<int64_t>(length);
}

bool WriteZeros(Dumper *dumper, uint64_t count) {
  static const uint8_t zeros[4096] = {};
  while (count > 0) {
    // Written in pieces of at most 4096 bytes: 10000 zeros go out as 4096, 4096 and 1808.
    size_t piece = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
    if (!Write(dumper, zeros, piece)) {
      return false;
    }
    count -= piece;
  }
  return true;
}

/* The tag, name and indexes of an item. */
bool WriteItemHead(Dumper *dumper, const char *name, int32_t index1, int32_t index2, uint8_t kind) {
  size_t nameLength = name == nullptr ? 0 : strlen(name);
  if (nameLength == 0 || nameLength > DUMPER_MAX_NAME) {
    Log(DUMPER_PREFIX "Item name '%s' cannot be stored.\n", name == nullptr ? "" : name);
    return Fail(dumper, DUMPER_ERROR_BAD_FORMAT);
  }
  // An index of -1 means "none". If just the second is given, both are still stored, and the first
  // comes back as -1 when read, so the pair survives unchanged.
  uint32_t indexCount = index2 != -1 ? 2 : (index1 != -1 ? 1 : 0);
  uint8_t head[2 + DUMPER_MAX_NAME + 8];
  // Name length in bits 8 to 15, index count in bits 6 and 7, kind in bits 0 to 5. A three-letter
  // name with one index and a 4-byte value gives 0x0344. As the name is not empty, the tag cannot
  // be 0, which marks the end of a group.
  Endian_StoreLE16(head, static_cast<uint16_t>(nameLength << 8 | indexCount << 6 | kind));
  memcpy(head + 2, name, nameLength);
  size_t length = 2 + nameLength;
  if (indexCount >= 1) {
    Endian_StoreLE32(head + length, static_cast<uint32_t>(index1));
    length += 4;
  }
  if (indexCount == 2) {
    Endian_StoreLE32(head + length, static_cast<uint32_t>(index2));
    length += 4;
  }
  return Write(dumper, head, length);
}

bool CanSaveItems(Dumper *dumper) {
  return dumper->saving && dumper->inGroup && !dumper->inBlock && !dumper->error;
}

void EndStream(Dumper *dumper) {
  // deflate and inflate have different end calls, and the direction of the dumper picks the right
  // one. Clearing the flag lets error paths call this again without ending the stream twice.
  if (dumper->streamActive) {
    if (dumper->saving) {
      deflateEnd(&dumper->stream);
    } else {
      inflateEnd(&dumper->stream);
    }
    dumper->streamActive = false;
  }
}

/* Hands the compressor's output to the file in pieces of the buffer's size. */
bool Deflate(Dumper *dumper, int flush) {
  std::vector<uint8_t> &buffer = dumper->streamBuffer;
  int result;
  // A full output buffer means that more may be waiting, so the loop goes on until space is left
  // over. By then the input has been taken in whole, which Dumper_WriteBlockData relies on. When
  // finishing, it goes on until zlib reports the end of the stream.
  do {
    dumper->stream.next_out = buffer.data();
    dumper->stream.avail_out = static_cast<uInt>(buffer.size());
    result = deflate(&dumper->stream, flush);
    // Z_BUF_ERROR without output is normal between pieces, when the last round filled the buffer
    // exactly. While finishing it means that no progress is possible, and without this test the
    // loop would not end.
    bool stalled = result == Z_BUF_ERROR && dumper->stream.avail_out == buffer.size();
    if (result == Z_STREAM_ERROR || (flush == Z_FINISH && stalled)) {
      Log(DUMPER_PREFIX "Cannot compress data block, %d.\n", result);
      return Fail(dumper, DUMPER_ERROR_COMPRESS);
    }
    size_t produced = buffer.size() - dumper->stream.avail_out;
    if (produced > 0 && !Write(dumper, buffer.data(), produced)) {
      return false;
    }
    // Counts compressed bytes. Dumper_EndBlock writes the sum into the block's stored-size field.
    dumper->blockStored += produced;
  } while (dumper->stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
  return true;
}

/* Parses the descriptors held in bytes. */
void ParseDescriptors(Dumper *dumper, const std::vector<uint8_t> &bytes) {
  // The caller must have read groupCount descriptors of this size into bytes, as no length is
  // checked here.
  uint32_t size = dumper->largeDescriptors ? kDescriptorSize : kDescriptorSizeV7;
  dumper->groups.assign(dumper->groupCount, DumperGroup{});
  for (uint32_t index = 0; index < dumper->groupCount; index++) {
    const uint8_t *entry = bytes.data() + static_cast<size_t>(index) * size;
    DumperGroup &group = dumper->groups[index];
    memcpy(group.name, entry, DUMPER_GROUP_NAME_SIZE);
    group.name[DUMPER_GROUP_NAME_SIZE] = '\0';
    if (dumper->largeDescriptors) {
      group.offset = Endian_LoadLE64(entry + 64);
      group.size = Endian_LoadLE64(entry + 72);
    } else {
      group.offset = Endian_LoadLE32(entry + 64);
      group.size = Endian_LoadLE32(entry + 68);
    }
  }
}

/* Every group lies after the descriptors and inside the file. */
bool GroupsFitTheFile(Dumper *dumper) {
  uint64_t itemsStart =
      DUMPER_HEADER_SIZE + uint64_t{dumper->groupCount} *
                               (dumper->largeDescriptors ? kDescriptorSize : kDescriptorSizeV7);
  for (const DumperGroup &group : dumper->groups) {
    // The size is compared with what is left after the offset, not added to it, since the sum of
    // two 64-bit values from the file could wrap. In a file of 1000 bytes, a group at 900 with
    // size 200 is refused because 200 is more than 100.
    if (group.offset < itemsStart || group.offset > dumper->fileSize ||
        group.size > dumper->fileSize - group.offset) {
      Log(DUMPER_PREFIX "Group '%s' at %llu of %llu bytes lies outside the file of %llu bytes.\n",
          group.name, static_cast<unsigned long long>(group.offset),
          static_cast<unsigned long long>(group.size),
          static_cast<unsigned long long>(dumper->fileSize));
      return false;
    }
  }
  return true;
}

bool CloseFile(Dumper *dumper) {
  // With no file attached there is nothing to do, so Dumper_Free can call this after a save or
  // restore has already closed the file.
  if (dumper->ops == nullptr) {
    return true;
  }
  // The close operation finds its file through dumper->file, so the pointers are cleared after it
  // and not before. The default close also frees that object.
  bool closed = dumper->ops->close(dumper);
  dumper->ops = nullptr;
  dumper->file = nullptr;
  if (!closed) {
    Dumper_SetFileError(dumper, FILEIO_ERROR);
  }
  return closed;
}

// Frees any running stream and drops the scanned items, so item pointers handed out earlier become
// invalid. scanPosition and groupEnd are not touched: whoever opens the next group has to set
// both.
void ResetGroupRead(Dumper *dumper) {
  EndStream(dumper);
  dumper->openGroup = -1;
  dumper->scanDone = false;
  dumper->ring.clear();
  dumper->ringIndex.clear();
  dumper->readingBlock = false;
}

bool Corrupt(Dumper *dumper, uint64_t position, uint32_t nameLength, uint32_t indexCount,
             uint32_t dataLength) {
  Log(DUMPER_PREFIX "Found corrupt checkpoint file @%llu. Tag <%u.%u.%u>.\n",
      static_cast<unsigned long long>(position), nameLength, indexCount, dataLength);
  return Fail(dumper, DUMPER_ERROR_CORRUPT);
}

/* Reads the next item of the open group into the ring. FALSE at the group's end (scanDone) or
 * on failure (error set). */
bool ScanItem(Dumper *dumper) {
  // Nothing is stored until the whole head has been checked. scanPosition then moves past the
  // item, and since it moves forward by at least the two tag bytes, the scan of a group comes to
  // an end.
  uint64_t start = dumper->scanPosition;
  uint64_t end = dumper->groupEnd;
  // Fewer than two bytes cannot hold a tag, so the group also ends here when its end mark is
  // absent.
  if (dumper->scanDone || start + 2 > end) {
    dumper->scanDone = true;
    return false;
  }
  // The seek is needed for each item, because block data is skipped over without being read, and
  // reading a block in between moves the file position.
  if (!Seek(dumper, start)) {
    return false;
  }
  uint8_t tagBytes[2];
  if (!Read(dumper, tagBytes, 2)) {
    Log(DUMPER_PREFIX "Unexpected read errors dumping an item.\n");
    return Fail(dumper, DUMPER_ERROR_READ);
  }
  uint16_t tag = Endian_LoadLE16(tagBytes);
  if (tag == 0) {
    dumper->scanDone = true;
    return false;
  }
  // Undoes the packing of WriteItemHead: 0x0344 gives a name of 3 bytes, 1 index and an inline
  // value of 4 bytes.
  uint32_t nameLength = tag >> 8;
  uint32_t indexCount = (tag >> 6) & 3;
  uint8_t kind = tag & 0x3F;
  // These limits also bound the read below, so name and indexes fit the head buffer. Two bits can
  // express an index count of 3, but the format has at most two.
  if (nameLength == 0 || nameLength > DUMPER_MAX_NAME || indexCount == 3) {
    return Corrupt(dumper, start, nameLength, indexCount, kind);
  }
  uint64_t headLength = 2 + nameLength + 4 * indexCount;
  if (headLength > end - start) {
    return Corrupt(dumper, start, nameLength, indexCount, kind);
  }
  uint8_t head[DUMPER_MAX_NAME + 8];
  if (!Read(dumper, head, headLength - 2)) {
    Log(DUMPER_PREFIX "Unexpected read errors dumping an item.\n");
    return Fail(dumper, DUMPER_ERROR_READ);
  }
  DumperItem item{};
  item.name.assign(reinterpret_cast<const char *>(head), nameLength);
  // Missing indexes become -1, the value callers pass for "none", so the lookup key matches.
  item.index1 = indexCount >= 1 ? static_cast<int32_t>(Endian_LoadLE32(head + nameLength)) : -1;
  item.index2 = indexCount == 2 ? static_cast<int32_t>(Endian_LoadLE32(head + nameLength + 4)) : -1;
  item.kind = kind;
  uint64_t position = start + headLength;
  if (kind <= DUMPER_MAX_INLINE) {
    // For an inline value the kind is its length, so the same number is checked against the
    // group's end and used for the read.
    if (kind > end - position) {
      return Corrupt(dumper, start, nameLength, indexCount, kind);
    }
    if (!Read(dumper, item.data.data(), kind)) {
      Log(DUMPER_PREFIX "Unexpected read errors dumping an item.\n");
      return Fail(dumper, DUMPER_ERROR_READ);
    }
    position += kind;
  } else {
    bool compressed = kind == kTagCompressedBlock;
    uint64_t dataStart = 0;
    // From version 8 on, 18 bytes follow the head: stored size, data size and the number of
    // padding bytes before the data.
    if (dumper->version >= 8) {
      uint8_t sizes[18];
      if (sizeof sizes > end - position || !Read(dumper, sizes, sizeof sizes)) {
        // If the read failed, the error has been recorded already. Otherwise the sizes did not fit
        // in the group, which is corruption.
        return dumper->error ? false : Corrupt(dumper, start, nameLength, indexCount, kind);
      }
      item.storedSize = Endian_LoadLE64(sizes);
      item.dataSize = Endian_LoadLE64(sizes + 8);
      uint16_t pad = Endian_LoadLE16(sizes + 16);
      position += sizeof sizes;
      if (pad > end - position) {
        return Corrupt(dumper, start, nameLength, indexCount, kind);
      }
      dataStart = position + pad;
    } else {
      uint8_t sizes[8];
      // Version 7 has 8 bytes here, a 32-bit size and the absolute file position of the data. It
      // has no compressed blocks, so that kind is refused.
      if (compressed || sizeof sizes > end - position || !Read(dumper, sizes, sizeof sizes)) {
        return dumper->error ? false : Corrupt(dumper, start, nameLength, indexCount, kind);
      }
      item.storedSize = item.dataSize = Endian_LoadLE32(sizes);
      dataStart = Endian_LoadLE32(sizes + 4);
      position += sizeof sizes;
      // The data may not start before the end of this head. A smaller position would send the scan
      // backwards and could make it loop.
      if (dataStart < position || dataStart > end) {
        return Corrupt(dumper, start, nameLength, indexCount, kind);
      }
    }
    // A compressed block with 1000 stored bytes may claim up to 1034063 bytes of data: divided by
    // 1032 that is 1001, still within 1000 + 1. Dividing the claim avoids a product that could
    // overflow. An uncompressed block must have two equal sizes.
    bool sizesAgree = compressed ? item.dataSize / kMaxInflateRatio <= item.storedSize + 1
                                 : item.dataSize == item.storedSize;
    if (!sizesAgree || item.storedSize > end - dataStart) {
      return Corrupt(dumper, start, nameLength, indexCount, kind);
    }
    item.dataStart = dataStart;
    // The data itself is not read now. The next item is expected right after it.
    position = dataStart + item.storedSize;
  }
  if (dumper->ring.size() >= kMaxRingItems) {
    return Corrupt(dumper, start, nameLength, indexCount, kind);
  }
  dumper->scanPosition = position;
  // The index is the place the item gets in the push below, so the size has to be taken first. For
  // a repeated name and index pair, emplace keeps the first entry, and lookups find that one.
  dumper->ringIndex.emplace(std::make_tuple(item.name, item.index1, item.index2),
                            dumper->ring.size());
  dumper->ring.push_back(std::move(item));
  return true;
}

/* The item of the open group, read ahead as far as needed; NULL when absent. */
const DumperItem *FindItem(Dumper *dumper, const char *name, int32_t index1, int32_t index2,
                           bool block) {
  // Refused while a block is being read, because scanning would move the file position away from
  // the block's data. The pointer returned lies in the ring and holds until the next scan or
  // reset.
  if (!dumper->restoring || dumper->openGroup < 0 || dumper->readingBlock || name == nullptr) {
    return nullptr;
  }
  auto key = std::make_tuple(std::string(name), index1, index2);
  while (true) {
    // Looks among the items already met, then scans one more and looks again. Passed items stay in
    // the ring, so callers may ask in a different order from that of the file, and the group is
    // still scanned just once.
    auto found = dumper->ringIndex.find(key);
    if (found != dumper->ringIndex.end()) {
      const DumperItem &item = dumper->ring[found->second];
      bool isBlock = item.kind > DUMPER_MAX_INLINE;
      // An item found with the other kind, inline instead of block or the reverse, counts as
      // absent. No message is logged and the scan does not go on.
      return isBlock == block ? &item : nullptr;
    }
    if (!ScanItem(dumper)) {
      break;
    }
  }
  // A miss is logged when both indexes are at most 2, which includes -1 for "none". Higher indexes
  // fail without a message.
  if (!dumper->error && index1 <= 2 && index2 <= 2) {
    if (block) {
      Log(DUMPER_PREFIX "Block item '%s' [%d, %d] not found.\n", name, index1, index2);
    } else {
      Log(DUMPER_PREFIX "Item '%s' [%d, %d] not found.\n", name, index1, index2);
    }
  }
  return nullptr;
}

/*
 * The default file over the encrypted-file layer.
 */
DefaultFile *FileOf(Dumper *dumper) {
  return static_cast<DefaultFile *>(dumper->file);
}

int64_t DefaultRead(Dumper *dumper, void *buffer, size_t length) {
  size_t done = 0;
  EncFileResult result = EncFile_Read(FileOf(dumper)->handle, buffer, length, &done);
  if (result != ENCFILE_SUCCESS) {
    Dumper_SetFileError(dumper, result);
  }
  // The count is returned even after an error. DumperFileRead compares it with the length asked
  // for and turns a difference into a failure.
  return static_cast<int64_t>(done);
}

int64_t DefaultWrite(Dumper *dumper, const void *buffer, size_t length) {
  size_t done = 0;
  EncFileResult result = EncFile_Write(FileOf(dumper)->handle, buffer, length, &done);
  if (result != ENCFILE_SUCCESS) {
    Dumper_SetFileError(dumper, result);
  }
  return static_cast<int64_t>(done);
}

bool DefaultSeek(Dumper *dumper, uint64_t position) {
  // The file layer takes a signed offset, so a position above INT64_MAX is refused before the cast
  // could make it negative.
  return position <= INT64_MAX &&
         EncFile_Seek(FileOf(dumper)->handle, static_cast<int64_t>(position), 0) ==
             static_cast<int64_t>(position);
}

bool DefaultSetSize(Dumper *dumper, uint64_t size) {
  return EncFile_SetSize(FileOf(dumper)->handle, size);
}

int64_t DefaultGetSize(Dumper *dumper);

bool SyncDirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  // The slash is kept so that a file in the root directory gives "/" and not an empty name. A path
  // without a slash gives ".".
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // A rename lives in the directory, so the directory has to be synced for the new name to survive
  // a crash.
  bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

// The order protects the old checkpoint: flush, sync the data, close, then rename over the real
// name and sync the directory. Renaming before the data is on disk could leave an incomplete file
// under the real name after a crash.
bool DefaultClose(Dumper *dumper) {
  DefaultFile *file = FileOf(dumper);
  bool ok = EncFile_Flush(file->handle) == ENCFILE_SUCCESS;
  if (ok && !file->tempPath.empty()) {
    ok = FileIO_Sync(EncFile_GetFileIO(file->handle)) == 0;
  }
  // The close stands on the left so that it runs even when the flush or the sync has failed.
  ok = EncFile_Close(file->handle) == 0 && ok;
  if (!file->tempPath.empty()) {
    if (ok && file->commit) {
      ok = rename(file->tempPath.c_str(), file->path.c_str()) == 0 && SyncDirectoryOf(file->path);
    } else {
      unlink(file->tempPath.c_str());
    }
  }
  delete file;
  return ok;
}

const DumperFileOps kDefaultOps = {
    .read = DefaultRead,
    .write = DefaultWrite,
    .seek = DefaultSeek,
    .close = DefaultClose,
    .setSize = DefaultSetSize,
    .errorString = EncFile_MsgError,
    .getSize = DefaultGetSize,
};

/* Opens path (or, for a save, a temporary file beside it) and installs it. */
bool DefaultOpen(Dumper *dumper, const char *path, uint32_t access, FileIOOpenAction action,
                 bool throughTemporary) {
  // Belongs to this function until Dumper_SetFile hands it over, so the failure paths delete it
  // themselves. After that, DefaultClose deletes it.
  auto *file = new DefaultFile;
  file->path = path;
  const char *openPath = path;
  if (throughTemporary) {
    char *temporary = FileIO_AtomicTempPath(path);
    if (temporary == nullptr) {
      delete file;
      return false;
    }
    // The string is copied and the C buffer freed at once. openPath points into tempPath, which
    // must stay unchanged until the file has been opened.
    file->tempPath = temporary;
    free(temporary);
    openPath = file->tempPath.c_str();
  }
  EncFileResult result = EncFile_Create(&file->handle, openPath, access, action, 0600, nullptr);
  if (result != ENCFILE_SUCCESS) {
    Dumper_SetFileError(dumper, result);
    delete file;
    return false;
  }
  Dumper_SetFile(dumper, &kDefaultOps, file);
  return true;
}

int64_t DefaultGetSize(Dumper *dumper) {
  return EncFile_GetSize(FileOf(dumper)->handle);
}

bool WriteHeader(Dumper *dumper, uint32_t magic) {
  uint8_t header[DUMPER_HEADER_SIZE];
  Endian_StoreLE32(header, magic);
  Endian_StoreLE32(header + 4, dumper->version);
  Endian_StoreLE32(header + 8, dumper->groupCount);
  // Leaves the position right behind the header, where BeginSave continues with the zeros and
  // EndSave with the descriptors. Version and group count come from the dumper and must be set
  // before the call.
  return Seek(dumper, 0) && Write(dumper, header, sizeof header);
}

}  // namespace

/*
 * The dumper and its file.
 */

Dumper *Dumper_Create(void) {
  return new Dumper;
}

void Dumper_Free(Dumper *dumper) {
  if (dumper == nullptr) {
    return;
  }
  EndStream(dumper);
  // A save freed without Dumper_EndSave has not been committed, so for the default file the
  // temporary is deleted and an earlier checkpoint stays.
  CloseFile(dumper);
  delete dumper;
}

// With a file attached this way, the begin functions skip opening path. A file attached before is
// replaced without being closed.
void Dumper_SetFile(Dumper *dumper, const DumperFileOps *ops, void *file) {
  dumper->ops = ops;
  dumper->file = file;
}

void *Dumper_GetFile(Dumper *dumper) {
  return dumper->file;
}

void Dumper_SetFileError(Dumper *dumper, int code) {
  // The first code is kept, as with the dumper's own errors.
  if (dumper->fileError == 0) {
    dumper->fileError = code;
  }
}

int Dumper_GetFileError(Dumper *dumper) {
  return dumper->fileError;
}

bool Dumper_HasError(Dumper *dumper) {
  return dumper->error;
}

void *Dumper_DefaultFileOpen(Dumper *dumper, const char *path, bool modify, uint32_t accessMode,
                             Dictionary * /*settings*/) {
  bool opened;
  if (modify) {
    // Affects just the message: the open below creates the file if it is absent. No temporary file
    // is used, so changes go straight into the file, and accessMode is ignored.
    bool exists = access(path, F_OK) == 0;
    Log(exists ? DUMPER_PREFIX "Modifying checkpoint file '%s'.\n"
               : DUMPER_PREFIX "Creating checkpoint file '%s'.\n",
        path);
    opened = DefaultOpen(dumper, path, FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE, false);
  } else {
    opened = DefaultOpen(dumper, path, accessMode, FILEIO_OPEN, false);
  }
  return opened ? dumper->file : nullptr;
}

int64_t DumperFileRead(Dumper *dumper, void *buffer, size_t length) {
  int64_t done = dumper->ops == nullptr ? -1 : dumper->ops->read(dumper, buffer, length);
  // The position follows the bytes that arrived, even when there are fewer than asked for. -1,
  // given when no file is attached, leaves it alone.
  if (done > 0) {
    dumper->position += static_cast<uint64_t>(done);
  }
  if (done != static_cast<int64_t>(length)) {
    Fail(dumper, DUMPER_ERROR_READ);
  }
  return done;
}

int64_t DumperFileWrite(Dumper *dumper, const void *buffer, size_t length) {
  int64_t done = dumper->ops == nullptr ? -1 : dumper->ops->write(dumper, buffer, length);
  if (done > 0) {
    dumper->position += static_cast<uint64_t>(done);
  }
  if (done != static_cast<int64_t>(length)) {
    // Write failures share the code of read failures. Its text in Dumper_ErrorString speaks of
    // both.
    Fail(dumper, DUMPER_ERROR_READ);
  }
  return done;
}

/*
 * Saving.
 */

bool Dumper_BeginSave(Dumper *dumper, uint32_t groupCount, const char *path, int compressionLevel,
                      uint32_t version) {
  // The checks on version, group count and compression come before the file is opened, so a
  // refused call creates nothing and leaves the error state as it was.
  uint32_t limit = GroupLimit(version);
  if (limit == 0) {
    Log(DUMPER_PREFIX "Unsupported version number, version %d.\n", static_cast<int>(version));
    return false;
  }
  if (groupCount > limit) {
    Log(DUMPER_PREFIX "Unsupported group count %u, version %d.\n", groupCount,
        static_cast<int>(version));
    return false;
  }
  if (compressionLevel > 0 && version == 7) {
    Log(DUMPER_PREFIX "Compression not supported, version %d.\n", static_cast<int>(version));
    return false;
  }
  if (dumper->saving || dumper->restoring) {
    return false;
  }
  if (dumper->ops == nullptr &&
      (path == nullptr ||
       !DefaultOpen(dumper, path, FILEIO_OPEN_ACCESS_RW, FILEIO_OPEN_CREATE_EMPTY, true))) {
    Log(DUMPER_PREFIX "Failed to open checkpoint file.\n");
    return Fail(dumper, DUMPER_ERROR_CANT_OPEN);
  }
  dumper->saving = true;
  dumper->ended = false;
  dumper->error = false;
  dumper->lastError = DUMPER_ERROR_SUCCESS;
  dumper->magic = DUMPER_MAGIC_UNFINISHED;
  dumper->version = version;
  dumper->groupCount = 0;
  dumper->declaredGroups = groupCount;
  dumper->largeDescriptors = version >= 8;
  // Levels outside zlib's range are pulled in: -1 becomes 0, which means no compression, and 12
  // becomes 9.
  dumper->compressionLevel = std::clamp(compressionLevel, 0, 9);
  dumper->groups.clear();
  // The descriptors are written last but lie in front of the items, so their space has to be fixed
  // now. For version 8, three declared groups take 240 bytes, and an undeclared number takes 192 *
  // 80 = 15360.
  uint32_t reserved = groupCount != 0 ? groupCount : limit;
  uint64_t itemsStart =
      DUMPER_HEADER_SIZE +
      uint64_t{reserved} * (dumper->largeDescriptors ? kDescriptorSize : kDescriptorSizeV7);
  /* The header says "unfinished" until the save ends; the descriptors' space stays zero. */
  return WriteHeader(dumper, DUMPER_MAGIC_UNFINISHED) &&
         WriteZeros(dumper, itemsStart - DUMPER_HEADER_SIZE);
}

bool Dumper_BeginGroup(Dumper *dumper, const char *name) {
  if (!dumper->saving || dumper->inGroup || dumper->error) {
    return false;
  }
  // The same number for which BeginSave reserved descriptor space.
  uint32_t limit =
      dumper->declaredGroups != 0 ? dumper->declaredGroups : GroupLimit(dumper->version);
  if (dumper->groupCount >= limit) {
    /* Another group's descriptor would overwrite the first group's items. */
    Log(DUMPER_PREFIX "Reached maximum group count, %u.\n", limit);
    return Fail(dumper, DUMPER_ERROR_BAD_FORMAT);
  }
  // Version 7 stores offsets in 32 bits, so a group that starts beyond that range cannot be
  // described.
  if (!dumper->largeDescriptors && dumper->position > UINT32_MAX) {
    return Fail(dumper, DUMPER_ERROR_BAD_FORMAT);
  }
  DumperGroup group{};
  // Longer names are cut to the size of the descriptor field. Dumper_OpenGroup compares no more
  // than that many bytes, so the full name still finds the group.
  snprintf(group.name, sizeof group.name, "%s", name == nullptr ? "" : name);
  group.offset = dumper->position;
  // The size is still 0 and groupCount unchanged. Dumper_EndGroup sets both, and it finds this
  // entry as the last of the vector.
  dumper->groups.push_back(group);
  dumper->inGroup = true;
  return true;
}

bool Dumper_WriteItem(Dumper *dumper, const char *name, int32_t index1, int32_t index2,
                      const void *data, size_t length) {
  if (!CanSaveItems(dumper)) {
    return false;
  }
  // A larger length would be taken for one of the block kinds or spill into the index bits of the
  // tag. Longer data has to be saved as a block.
  if (length > DUMPER_MAX_INLINE) {
    Log(DUMPER_PREFIX "Item '%s' of %zu bytes is too long to store inline.\n", name, length);
    return Fail(dumper, DUMPER_ERROR_BAD_FORMAT);
  }
  return WriteItemHead(dumper, name, index1, index2, static_cast<uint8_t>(length)) &&
         (length == 0 || Write(dumper, data, length));
}

bool Dumper_BeginBlock(Dumper *dumper, const char *name, int32_t index1, int32_t index2,
                       uint32_t alignment, uint64_t size, bool compress) {
  if (!CanSaveItems(dumper)) {
    return false;
  }
  // The padding is smaller than the alignment, so with this limit it is at most 65535 and fits its
  // 16-bit field.
  if (alignment > 0x10000) {
    Log(DUMPER_PREFIX "Unsupported block alignment %u.\n", alignment);
    return Fail(dumper, DUMPER_ERROR_BAD_FORMAT);
  }
  // Decided before the head is written, because the tag names the kind. Compression needs the
  // caller's wish, version 8 or later, a level above 0 and a block above the threshold.
  bool compressed = compress && dumper->version >= 8 && dumper->compressionLevel > 0 &&
                    (size > DUMPER_COMPRESS_THRESHOLD || size > UINT32_MAX);
  if (compressed) {
    dumper->stream = z_stream{};
    int result = deflateInit(&dumper->stream, dumper->compressionLevel);
    if (result != Z_OK) {
      Log(DUMPER_PREFIX "Failed in initialize compression, %d.\n", result);
      // Without a compressor the block is stored plain instead of failing the save. A reader sees
      // this from the tag.
      compressed = false;
    } else {
      dumper->streamActive = true;
      dumper->streamBuffer.resize(DUMPER_COMPRESS_PIECE);
    }
  }
  if (!WriteItemHead(dumper, name, index1, index2, compressed ? kTagCompressedBlock : kTagBlock)) {
    EndStream(dumper);
    return false;
  }
  uint64_t align = alignment > 1 ? alignment : 1;
  if (dumper->version >= 8) {
    uint8_t sizes[18];
    // Remembered so that Dumper_EndBlock can come back and replace the first size with the
    // compressed one. Until then both fields hold the data size, which is already right for a
    // plain block.
    dumper->blockSizeField = dumper->position;
    Endian_StoreLE64(sizes, size);
    Endian_StoreLE64(sizes + 8, size);
    uint64_t dataPosition = dumper->position + sizeof sizes;
    // With an alignment of 4096 and data due at 5000, 5000 % 4096 is 904 and the padding 3192, so
    // the data starts at 8192. The outer remainder turns a full 4096 into 0 when the position is
    // already aligned.
    uint16_t pad = static_cast<uint16_t>((align - dataPosition % align) % align);
    Endian_StoreLE16(sizes + 16, pad);
    if (!Write(dumper, sizes, sizeof sizes) || !WriteZeros(dumper, pad)) {
      EndStream(dumper);
      return false;
    }
  } else {
    uint64_t afterSizes = dumper->position + 8;
    uint64_t dataPosition = afterSizes + (align - afterSizes % align) % align;
    // The size is tested alone first, so the sum after it cannot wrap. Both the position and the
    // end of the data must fit in 32 bits.
    if (size > UINT32_MAX || dataPosition + size > UINT32_MAX) {
      Log(DUMPER_PREFIX "Block '%s' does not fit a version 7 file.\n", name);
      return Fail(dumper, DUMPER_ERROR_BAD_FORMAT);
    }
    uint8_t sizes[8];
    Endian_StoreLE32(sizes, static_cast<uint32_t>(size));
    Endian_StoreLE32(sizes + 4, static_cast<uint32_t>(dataPosition));
    if (!Write(dumper, sizes, sizeof sizes) || !WriteZeros(dumper, dataPosition - afterSizes)) {
      return false;
    }
  }
  // Set after the head and padding are in the file, so a failed begin does not leave a block open.
  dumper->inBlock = true;
  dumper->blockCompressed = compressed;
  dumper->blockSize = size;
  dumper->blockWritten = 0;
  dumper->blockStored = 0;
  return true;
}

bool Dumper_WriteBlockData(Dumper *dumper, const void *data, size_t length) {
  if (!dumper->inBlock || dumper->error) {
    return false;
  }
  // blockWritten does not exceed blockSize, so the subtraction cannot wrap. Both count
  // uncompressed bytes.
  if (length > dumper->blockSize - dumper->blockWritten) {
    Log(DUMPER_PREFIX "Block data of %zu bytes exceeds the block's size.\n", length);
    return Fail(dumper, DUMPER_ERROR_BAD_FORMAT);
  }
  dumper->blockWritten += length;
  if (!dumper->blockCompressed) {
    return Write(dumper, data, length);
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  while (length > 0) {
    // zlib's input count has 32 bits, so a buffer of 5 GiB goes in as 4294967295 bytes and then
    // 1073741825.
    uInt piece = static_cast<uInt>(std::min<size_t>(length, UINT32_MAX));
    dumper->stream.next_in = const_cast<Bytef *>(bytes);
    dumper->stream.avail_in = piece;
    if (!Deflate(dumper, Z_NO_FLUSH)) {
      return false;
    }
    bytes += piece;
    length -= piece;
  }
  return true;
}

bool Dumper_EndBlock(Dumper *dumper) {
  if (!dumper->inBlock) {
    return false;
  }
  // Cleared first, so the block counts as closed on the failure paths as well.
  dumper->inBlock = false;
  if (dumper->error) {
    EndStream(dumper);
    return false;
  }
  // The data size is already in the file, so a block that received less would mislead the reader
  // about its contents.
  if (dumper->blockWritten != dumper->blockSize) {
    Log(DUMPER_PREFIX "Block ended after %llu of %llu bytes.\n",
        static_cast<unsigned long long>(dumper->blockWritten),
        static_cast<unsigned long long>(dumper->blockSize));
    EndStream(dumper);
    return Fail(dumper, DUMPER_ERROR_BAD_FORMAT);
  }
  if (!dumper->blockCompressed) {
    return true;
  }
  dumper->stream.next_in = nullptr;
  dumper->stream.avail_in = 0;
  // No input is left. This call pushes out what the compressor still holds, and blockStored is
  // complete after it.
  bool finished = Deflate(dumper, Z_FINISH);
  EndStream(dumper);
  if (!finished) {
    return false;
  }
  /* The stored size is known only now. */
  uint64_t end = dumper->position;
  uint8_t stored[8];
  Endian_StoreLE64(stored, dumper->blockStored);
  // Goes back to the first size field and then returns to the end. Without the last seek, the next
  // item would overwrite the block's data.
  return Seek(dumper, dumper->blockSizeField) && Write(dumper, stored, sizeof stored) &&
         Seek(dumper, end);
}

bool Dumper_EndGroup(Dumper *dumper) {
  // The same call ends a group in both directions. When restoring, it forgets the scanned items
  // and fails if no group was open.
  if (dumper->restoring) {
    bool wasOpen = dumper->openGroup >= 0;
    ResetGroupRead(dumper);
    return wasOpen && !dumper->error;
  }
  if (!dumper->saving || !dumper->inGroup || dumper->inBlock) {
    return false;
  }
  dumper->inGroup = false;
  // A tag of zero, at which ScanItem stops.
  static const uint8_t endTag[2] = {0, 0};
  if (!Write(dumper, endTag, sizeof endTag)) {
    return false;
  }
  DumperGroup &group = dumper->groups.back();
  // The size includes the end mark just written.
  group.size = dumper->position - group.offset;
  if (!dumper->largeDescriptors && (group.size > UINT32_MAX || dumper->position > UINT32_MAX)) {
    return Fail(dumper, DUMPER_ERROR_BAD_FORMAT);
  }
  // Counts finished groups, so Dumper_EndSave compares and describes complete ones.
  dumper->groupCount++;
  return true;
}

bool Dumper_EndSave(Dumper *dumper, uint32_t groupsWritten) {
  if (!dumper->saving) {
    /* A save ended without its begin: whatever file is attached gets the mark of that. */
    if (dumper->ops != nullptr && !dumper->restoring) {
      WriteHeader(dumper, DUMPER_MAGIC_NO_BEGIN);
      CloseFile(dumper);
    }
    return false;
  }
  dumper->saving = false;
  dumper->ended = true;
  // From here on ok gathers the checks. If one fails, the header keeps its "unfinished" magic, but
  // the file is still closed below.
  bool ok = !dumper->error && !dumper->inGroup;
  if (ok && dumper->declaredGroups != 0 && dumper->groupCount != dumper->declaredGroups) {
    Log(DUMPER_PREFIX "Ending save. Expected %u groups, but got %u.\n", dumper->declaredGroups,
        dumper->groupCount);
    Log(DUMPER_PREFIX "Partial save write groupdesc failure.\n");
    ok = false;
  }
  // The caller's own count has to agree as well, which also covers saves that declared no number
  // at the start.
  if (ok && groupsWritten != dumper->groupCount) {
    Log(DUMPER_PREFIX "Ending save. Expected %u groups, but got %u.\n", groupsWritten,
        dumper->groupCount);
    ok = false;
  }
  if (ok) {
    static const uint8_t endTag[2] = {0, 0};
    ok = Write(dumper, endTag, sizeof endTag);
  }
  if (ok) {
    uint32_t size = dumper->largeDescriptors ? kDescriptorSize : kDescriptorSizeV7;
    std::vector<uint8_t> descriptors(static_cast<size_t>(dumper->groupCount) * size, 0);
    for (uint32_t index = 0; index < dumper->groupCount; index++) {
      uint8_t *entry = descriptors.data() + static_cast<size_t>(index) * size;
      const DumperGroup &group = dumper->groups[index];
      // A name that fills its field is stored without a terminator, and shorter ones are followed
      // by the zeros of the vector.
      memcpy(entry, group.name, strnlen(group.name, DUMPER_GROUP_NAME_SIZE));
      if (dumper->largeDescriptors) {
        Endian_StoreLE64(entry + 64, group.offset);
        Endian_StoreLE64(entry + 72, group.size);
      } else {
        Endian_StoreLE32(entry + 64, static_cast<uint32_t>(group.offset));
        Endian_StoreLE32(entry + 68, static_cast<uint32_t>(group.size));
      }
    }
    // The header gets its final magic, and the descriptors go right behind it into the space that
    // BeginSave filled with zeros.
    ok = WriteHeader(dumper, dumper->version >= 8 ? DUMPER_MAGIC : DUMPER_MAGIC_V7) &&
         (descriptors.empty() || Write(dumper, descriptors.data(), descriptors.size()));
  }
  // FileOf is valid for the default operations alone, because a caller's own file object has
  // another type.
  if (ok && dumper->ops == &kDefaultOps) {
    FileOf(dumper)->commit = true;
  }
  bool closed = CloseFile(dumper);
  return ok && closed;
}

/*
 * Restoring.
 */

DumperError Dumper_BeginRestore(Dumper *dumper, const char *path, bool writable,
                                bool acceptUnfinished) {
  if (dumper->saving || dumper->restoring) {
    return DUMPER_ERROR_CANT_OPEN;
  }
  dumper->error = false;
  dumper->lastError = DUMPER_ERROR_SUCCESS;
  uint32_t access = writable ? FILEIO_OPEN_ACCESS_RW : FILEIO_OPEN_ACCESS_READ;
  if (dumper->ops == nullptr &&
      (path == nullptr || !DefaultOpen(dumper, path, access, FILEIO_OPEN, false))) {
    Log(DUMPER_PREFIX "Failed to open checkpoint file.\n");
    return DUMPER_ERROR_CANT_OPEN;
  }
  DumperError error = DUMPER_ERROR_SUCCESS;
  uint8_t header[DUMPER_HEADER_SIZE];
  // Without a size nothing in the file could be checked, so a file whose operations cannot tell it
  // is refused.
  int64_t size = dumper->ops->getSize == nullptr ? -1 : dumper->ops->getSize(dumper);
  dumper->fileSize = size < 0 ? 0 : static_cast<uint64_t>(size);
  dumper->position = 0;
  if (size < 0 || !Seek(dumper, 0) || !Read(dumper, header, sizeof header)) {
    error = DUMPER_ERROR_BAD_MAGIC;
  } else {
    dumper->magic = Endian_LoadLE32(header);
    dumper->version = Endian_LoadLE32(header + 4);
    dumper->groupCount = Endian_LoadLE32(header + 8);
    bool known = dumper->magic == DUMPER_MAGIC || dumper->magic == DUMPER_MAGIC_V7 ||
                 (acceptUnfinished && dumper->magic == DUMPER_MAGIC_UNFINISHED);
    if (!known) {
      Log(DUMPER_PREFIX "Bad magic %#x in header, '%s'.\n", dumper->magic,
          path == nullptr ? "" : path);
      error = DUMPER_ERROR_BAD_MAGIC;
    } else {
      Log(DUMPER_PREFIX "Restoring checkpoint version %d.\n", static_cast<int>(dumper->version));
      if (dumper->version > 9 || dumper->version < 7) {
        // Versions below 7 get this code too, and its text says "unsupported" and not "newer".
        error = DUMPER_ERROR_NEWER_VERSION;
      } else if (dumper->groupCount > GroupLimit(dumper->version) ||
                 (dumper->magic == DUMPER_MAGIC_V7 && dumper->version >= 8) ||
                 (dumper->magic == DUMPER_MAGIC && dumper->version == 7)) {
        error = DUMPER_ERROR_BAD_FORMAT;
      }
    }
  }
  if (error == DUMPER_ERROR_SUCCESS) {
    dumper->largeDescriptors = dumper->version >= 8;
    uint32_t entrySize = dumper->largeDescriptors ? kDescriptorSize : kDescriptorSizeV7;
    // The group count has been checked against the version's limit, so this takes at most 1200 *
    // 80 = 96000 bytes.
    std::vector<uint8_t> bytes(static_cast<size_t>(dumper->groupCount) * entrySize);
    if (!bytes.empty() && !Read(dumper, bytes.data(), bytes.size())) {
      Log(DUMPER_PREFIX "Failure reading checkpoint group descriptors.\n");
      error = DUMPER_ERROR_BAD_FORMAT;
    } else {
      ParseDescriptors(dumper, bytes);
      if (!GroupsFitTheFile(dumper)) {
        error = DUMPER_ERROR_CORRUPT;
      }
    }
  }
  // Every failure after the open ends here. The file is closed and the groups are cleared, so the
  // dumper can be used for another attempt.
  if (error != DUMPER_ERROR_SUCCESS) {
    int fileError = dumper->fileError;
    if (!CloseFile(dumper)) {
      Log(DUMPER_PREFIX "Close failure on begin restore, '%s' (%d).\n", path == nullptr ? "" : path,
          fileError);
    }
    dumper->groups.clear();
    dumper->groupCount = 0;
    dumper->lastError = error;
    return error;
  }
  dumper->restoring = true;
  dumper->error = false;
  dumper->lastError = DUMPER_ERROR_SUCCESS;
  ResetGroupRead(dumper);
  return DUMPER_ERROR_SUCCESS;
}

bool Dumper_OpenGroup(Dumper *dumper, const char *name) {
  if (!dumper->restoring || name == nullptr) {
    return false;
  }
  // Opening a group gives up the one before it, along with any block still being read.
  ResetGroupRead(dumper);
  for (uint32_t index = 0; index < dumper->groupCount; index++) {
    const DumperGroup &group = dumper->groups[index];
    // When two groups have the same name, the first one is opened.
    if (strncmp(group.name, name, DUMPER_GROUP_NAME_SIZE) == 0) {
      dumper->openGroup = static_cast<int32_t>(index);
      dumper->scanPosition = group.offset;
      dumper->groupEnd = group.offset + group.size;
      return true;
    }
  }
  Log(DUMPER_PREFIX "Group '%s' not found.\n", name);
  return false;
}

bool DumperGetItemData(Dumper *dumper, const char *name, int32_t index1, int32_t index2,
                       const void **data, size_t *length) {
  const DumperItem *item = FindItem(dumper, name, index1, index2, false);
  if (item == nullptr) {
    return false;
  }
  *data = item->data.data();
  *length = item->kind;
  return true;
}

bool Dumper_ReadItem(Dumper *dumper, const char *name, int32_t index1, int32_t index2, void *buffer,
                     size_t length) {
  const void *data = nullptr;
  size_t found = 0;
  if (!DumperGetItemData(dumper, name, index1, index2, &data, &found)) {
    return false;
  }
  // The length must match exactly, and buffer is left alone if it does not. A mismatch sets no
  // error, so the restore can go on.
  if (found != length) {
    Log(DUMPER_PREFIX "Item '%s' [%d, %d] holds %zu bytes, not %zu.\n", name, index1, index2, found,
        length);
    return false;
  }
  memcpy(buffer, data, length);
  return true;
}

bool Dumper_BeginBlockRead(Dumper *dumper, const char *name, int32_t index1, int32_t index2,
                           uint64_t *size) {
  const DumperItem *item = FindItem(dumper, name, index1, index2, true);
  if (item == nullptr || !Seek(dumper, item->dataStart)) {
    return false;
  }
  dumper->readCompressed = item->kind == kTagCompressedBlock;
  // Counts data bytes, while storedRemaining counts file bytes. The two differ for a compressed
  // block.
  dumper->readRemaining = item->dataSize;
  dumper->storedRemaining = item->storedSize;
  dumper->inflateEnded = false;
  if (dumper->readCompressed) {
    dumper->stream = z_stream{};
    int result = inflateInit(&dumper->stream);
    if (result != Z_OK) {
      Log(DUMPER_PREFIX "Failed to start decompress, %d.\n", result);
      return Fail(dumper, DUMPER_ERROR_COMPRESS);
    }
    dumper->streamActive = true;
    dumper->streamBuffer.resize(DUMPER_COMPRESS_PIECE);
    dumper->stream.avail_in = 0;
  }
  // From here until Dumper_EndBlockRead, lookups are refused so that the file position stays
  // within the block.
  dumper->readingBlock = true;
  *size = item->dataSize;
  return true;
}

bool Dumper_ReadBlockData(Dumper *dumper, void *buffer, size_t length) {
  if (!dumper->readingBlock || dumper->error) {
    return false;
  }
  // Asking for more than the block still holds is an error that stops the restore, not a short
  // read.
  if (length > dumper->readRemaining) {
    Log(DUMPER_PREFIX "Requested %llu bytes, found %llu bytes.\n",
        static_cast<unsigned long long>(length),
        static_cast<unsigned long long>(dumper->readRemaining));
    return Fail(dumper, DUMPER_ERROR_READ);
  }
  if (!dumper->readCompressed) {
    if (length > 0 && !Read(dumper, buffer, length)) {
      return false;
    }
    dumper->readRemaining -= length;
    // ScanItem made sure that both sizes of a plain block are equal, so the two counters fall
    // together.
    dumper->storedRemaining -= length;
    return true;
  }
  auto *out = static_cast<uint8_t *>(buffer);
  size_t produced = 0;
  // One call may need several pieces of input, and one piece may serve several calls. Unused input
  // stays in streamBuffer, and the stream keeps its place there.
  while (produced < length) {
    if (dumper->inflateEnded) {
      Log(DUMPER_PREFIX "Partial read on compressed data of %u bytes\n.",
          static_cast<unsigned>(length));
      return Fail(dumper, DUMPER_ERROR_COMPRESS);
    }
    if (dumper->stream.avail_in == 0) {
      size_t piece =
          static_cast<size_t>(std::min<uint64_t>(dumper->storedRemaining, DUMPER_COMPRESS_PIECE));
      // All stored bytes are used up, but the data is not complete.
      if (piece == 0) {
        Log(DUMPER_PREFIX "Partial read on compressed data of %u bytes\n.",
            static_cast<unsigned>(length));
        return Fail(dumper, DUMPER_ERROR_COMPRESS);
      }
      if (!Read(dumper, dumper->streamBuffer.data(), piece)) {
        return false;
      }
      dumper->storedRemaining -= piece;
      dumper->stream.next_in = dumper->streamBuffer.data();
      dumper->stream.avail_in = static_cast<uInt>(piece);
    }
    size_t want = std::min<size_t>(length - produced, UINT32_MAX);
    dumper->stream.next_out = out + produced;
    dumper->stream.avail_out = static_cast<uInt>(want);
    int result = inflate(&dumper->stream, Z_NO_FLUSH);
    produced += want - dumper->stream.avail_out;
    if (result == Z_STREAM_END) {
      dumper->inflateEnded = true;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      Log(DUMPER_PREFIX "Failed to decompress data block, %d.\n", result);
      return Fail(dumper, DUMPER_ERROR_COMPRESS);
    }
  }
  dumper->readRemaining -= length;
  return true;
}

bool Dumper_EndBlockRead(Dumper *dumper) {
  if (!dumper->readingBlock) {
    return false;
  }
  // The block may be left before all of its data has been read. The next scan seeks by itself.
  dumper->readingBlock = false;
  EndStream(dumper);
  return !dumper->error;
}

namespace {

bool CopyBlockData(Dumper *source, Dumper *target, const DumperItem &item) {
  uint64_t size = 0;
  /* The data keeps the alignment it had (a page-aligned image stays page-aligned). */
  uint32_t alignment = 0;
  if (item.dataStart != 0) {
    // Takes the lowest set bit of the position, which is the largest power of two that divides it,
    // up to 4096. Data at 0x5200 gives 512 and data at 0x5000 gives 4096.
    alignment =
        static_cast<uint32_t>(std::min<uint64_t>(item.dataStart & (~item.dataStart + 1), 4096));
  }
  // The data is unpacked by the source and packed again by the target. Whether it ends up
  // compressed also depends on the target's version, level and threshold.
  if (!Dumper_BeginBlockRead(source, item.name.c_str(), item.index1, item.index2, &size) ||
      !Dumper_BeginBlock(target, item.name.c_str(), item.index1, item.index2, alignment, size,
                         item.kind == kTagCompressedBlock)) {
    return false;
  }
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(size, DUMPER_COMPRESS_PIECE)));
  for (uint64_t done = 0; done < size;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(size - done, piece.size()));
    if (!Dumper_ReadBlockData(source, piece.data(), length) ||
        !Dumper_WriteBlockData(target, piece.data(), length)) {
      return false;
    }
    done += length;
  }
  return Dumper_EndBlockRead(source) && Dumper_EndBlock(target);
}

bool WriteWholeBlock(Dumper *target, const char *name, const void *data, size_t length) {
  return Dumper_BeginBlock(target, name, -1, -1, 0, length, false) &&
         (length == 0 || Dumper_WriteBlockData(target, data, length)) && Dumper_EndBlock(target);
}

}  // namespace

bool Dumper_CopyTo(Dumper *source, Dumper *target, const char *groupName, const char *itemName,
                   const void *data, size_t length) {
  if (!source->restoring || !target->saving || (groupName != nullptr && itemName == nullptr)) {
    return false;
  }
  for (uint32_t index = 0; index < source->groupCount; index++) {
    const DumperGroup group = source->groups[index];
    ResetGroupRead(source);
    source->openGroup = static_cast<int32_t>(index);
    source->scanPosition = group.offset;
    source->groupEnd = group.offset + group.size;
    // Reads the whole group into the ring. The loop also stops on failure, so the error has to be
    // tested after it.
    while (ScanItem(source)) {
    }
    if (source->error || !Dumper_BeginGroup(target, group.name)) {
      return false;
    }
    const bool replacing =
        groupName != nullptr && strncmp(group.name, groupName, DUMPER_GROUP_NAME_SIZE) == 0;
    bool replaced = false;
    // The loop works on its own copy, so it does not depend on the ring while block reads go
    // through the source's lookup.
    const std::vector<DumperItem> items = source->ring;
    for (const DumperItem &item : items) {
      bool ok;
      // Matches the item without indexes. Its place in the order is kept, and a second match makes
      // the copy fail, because the replacement would be written twice.
      if (replacing && item.name == itemName && item.index1 == -1 && item.index2 == -1) {
        ok = !replaced && WriteWholeBlock(target, itemName, data, length);
        replaced = true;
      } else if (item.kind <= DUMPER_MAX_INLINE) {
        ok = Dumper_WriteItem(target, item.name.c_str(), item.index1, item.index2, item.data.data(),
                              item.kind);
      } else {
        ok = CopyBlockData(source, target, item);
      }
      if (!ok) {
        return false;
      }
    }
    // The group had no such item, so the data is added at its end.
    if (replacing && !replaced && !WriteWholeBlock(target, itemName, data, length)) {
      return false;
    }
    if (!Dumper_EndGroup(target)) {
      return false;
    }
  }
  ResetGroupRead(source);
  return true;
}

bool Dumper_EndRestore(Dumper *dumper, bool mark) {
  if (!dumper->restoring) {
    return false;
  }
  ResetGroupRead(dumper);
  dumper->restoring = false;
  bool ok = !dumper->error;
  if (mark) {
    Log(DUMPER_PREFIX "Updating header magic on restore.\n");
    // Dumper_BeginRestore does not accept this magic, so a marked file cannot be restored again.
    // The file must have been opened for writing, and groupCount may be cleared only after this,
    // since the header repeats it.
    ok = WriteHeader(dumper, DUMPER_MAGIC_USED) && ok;
  }
  bool closed = CloseFile(dumper);
  dumper->groups.clear();
  dumper->groupCount = 0;
  return ok && closed;
}

uint32_t Dumper_GetVersion(Dumper *dumper) {
  return dumper->version;
}

uint32_t Dumper_GetGroupCount(Dumper *dumper) {
  // While saving, this counts finished groups. After the restore ends it is 0.
  return dumper->groupCount;
}

const char *Dumper_GetGroupName(Dumper *dumper, uint32_t index) {
  // The pointer lies in the group list and holds until that list is changed or cleared.
  return index < dumper->groups.size() ? dumper->groups[index].name : nullptr;
}

const char *Dumper_ErrorString(int error) {
  switch (error) {
    case DUMPER_ERROR_SUCCESS:
      return "The operation completed successfully.";
    case DUMPER_ERROR_CANT_OPEN:
      return "@&!*@*@(msg.dumper.error.open)Cannot open the checkpoint file";
    case DUMPER_ERROR_BAD_MAGIC:
      return "@&!*@*@(msg.dumper.error.magic)Not a checkpoint file";
    case DUMPER_ERROR_NEWER_VERSION:
      return "@&!*@*@(msg.dumper.error.version)Unsupported checkpoint file version";
    case DUMPER_ERROR_BAD_FORMAT:
      return "@&!*@*@(msg.dumper.error.format)Bad checkpoint file format";
    case DUMPER_ERROR_READ:
      return "@&!*@*@(msg.dumper.error.io)Checkpoint file read or write error";
    case DUMPER_ERROR_COMPRESS:
      return "@&!*@*@(msg.dumper.error.compress)Compression error";
    case DUMPER_ERROR_CORRUPT:
      return "@&!*@*@(msg.dumper.error.corrupt)Corruption detected";
    default:
      return "Unknown dumper error.";
  }
}
