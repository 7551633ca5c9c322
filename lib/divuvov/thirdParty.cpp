/*
 * The image-library kind: images of another vendor's backup format, read through an image
 * library this system does not have. The open checks its arguments, takes the image password
 * out of the line (and wipes it there), and then fails.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "codeset.h"
#include "descriptor.h"
#include "descriptorKinds.h"
#include "divuVovInt.h"
#include "extentCommon.h"
#include "extentInterface.h"
#include "iovector.h"
#include "panic.h"
#include "util.h"

namespace {

constexpr uint32_t kThirdPartyTypeId = 16;
constexpr uint64_t kSectorSize = 512;

/* THIRDPARTY details. */
constexpr uint32_t kNotImplemented = 1;
constexpr uint32_t kInvalidInput = 6;
constexpr uint32_t kCharacterSet = 9;
constexpr uint32_t kCannotWrite = 10;
constexpr uint32_t kLibraryCallFailed = 12;

// The range is half open: endSector is the first sector not read. Returning false makes the
// request fail with kLibraryCallFailed.
typedef bool (*ImageReadFunc)(void *image, void *userData, uint64_t firstSector, uint64_t endSector,
                              void *buffer);
typedef void (*ImageCallbackFunc)(void *image, void *userData);

struct ThirdPartyExtent {
  // Must stay the first member, because AsThirdParty casts the generic Extent pointer to this
  // structure.
  Extent head;
  void *image;
  void *userData;
  ImageReadFunc read;
  // Both close and free may be null, and closing the extent then skips them.
  ImageCallbackFunc close;
  ImageCallbackFunc free;
  uint32_t *fileName; /* wide characters */
  uint64_t sizeSectors;
};

ThirdPartyExtent *AsThirdParty(Extent *extent) {
  return reinterpret_cast<ThirdPartyExtent *>(extent);
}

DivuVovError ThirdPartyError(uint32_t detail) {
  return DivuVov_MakeError(DIVUVOV_THIRDPARTY, detail, 0);
}

// Clears the characters before the memory goes back to the heap. explicit_bzero is used because a
// plain memset just before free may be optimized away. Null is accepted, as the open may have had
// no password to convert.
void WipeAndFreeWide(uint32_t *text) {
  if (text == nullptr) {
    return;
  }
  size_t length = 0;
  while (text[length] != 0) {
    length++;
  }
  explicit_bzero(text, length * sizeof(uint32_t));
  free(text);
}

// Gives the UTF-8 form of the stored name in newly allocated memory. A missing name or a failed
// conversion yields an allocated empty string, so callers get the same kind of result either way.
char *FileNameText(const ThirdPartyExtent *image) {
  char *name = nullptr;
  if (image->fileName == nullptr || !CodeSet_Utf32ToUtf8(image->fileName, &name)) {
    return Util_SafeStrdup("");
  }
  return name;
}

/*
 * The line is the file name, optionally in double quotes, optionally followed by a newline and
 * the image password. The password is overwritten in the caller's line on every path.
 */
DivuVovError ThirdPartyExtentOpen(const ExtentLineInfo *info, const char *line,
                                  const char * /* directory */, size_t /* extraBytes */,
                                  CryptoSectorKey * /* key */, Extent **extentOut) {
  *extentOut = nullptr;
  // A null line is treated as an empty one. The const is cast away because the wipe writes into
  // the caller's line; the empty literal has no newline and is therefore not written to.
  char *text = const_cast<char *>(line != nullptr ? line : "");
  char *newline = strrchr(text, '\n');
  // Only read-only opens get further. The wipe comes before the return, so a refused open clears
  // the password in the line as well.
  if ((info->openFlags & DESCRIPTOR_OPEN_RDONLY) == 0) {
    ThirdPartyExtentWipePassword(text);
    return ThirdPartyError(kCannotWrite);
  }
  uint32_t *password = nullptr;
  std::string fileName = text;
  if (newline != nullptr) {
    // The order matters: the conversion has to read the password before the wipe zeroes it, and
    // the wipe has to come before the failure return.
    bool converted = CodeSet_Utf8ToUtf32(newline + 1, &password);
    ThirdPartyExtentWipePassword(text);
    if (!converted) {
      return ThirdPartyError(kCharacterSet);
    }
    // The wipe starts after the newline, so the name in front of it is still intact and the
    // pointer difference is its length.
    fileName.assign(text, static_cast<size_t>(newline - text));
  }
  // A leading quote removes the first and the last character: "a.v2i" in quotes has 7 characters
  // and leaves the middle 5. A single quote on its own gives an empty name.
  if (!fileName.empty() && fileName[0] == '"') {
    fileName = fileName.size() >= 2 ? fileName.substr(1, fileName.size() - 2) : std::string();
  }
  /* Here the image library would open fileName with the password. */
  WipeAndFreeWide(password);
  return ThirdPartyError(kNotImplemented);
}

// The library's close callback runs before its free callback, both while the image handle is still
// held; the name and the structure itself are released last.
DivuVovError ThirdPartyExtentClose(Extent *extent) {
  ThirdPartyExtent *image = AsThirdParty(extent);
  if (image->close != nullptr) {
    image->close(image->image, image->userData);
  }
  if (image->free != nullptr) {
    image->free(image->image, image->userData);
  }
  free(image->fileName);
  free(image);
  return Success();
}

// Serves reads one buffer at a time and reports the result through the request, not through the
// return value, which is Async on every path that returns. Writes panic, since the open refuses
// anything but read-only use.
DivuVovError ThirdPartyExtentRWv(Extent *extent, void * /* parent */, IOV *iov,
                                 DiskLinkRequest *request) {
  ThirdPartyExtent *image = AsThirdParty(extent);
  if (!iov->read) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/divuvov/thirdParty", __LINE__);
  }
  if (ExtentCompleteIfNoData(iov, request)) {
    return Async();
  }
  DivuVovError outcome = Success();
  uint64_t sector = iov->startSector;
  for (uint32_t index = 0; index < iov->numEntries; index++) {
    const struct iovec &entry = iov->entries[index];
    // The image is read by sector numbers, so each buffer must be a whole number of sectors. A bad
    // length stops the loop, but buffers before it have already been filled.
    if (entry.iov_len % kSectorSize != 0) {
      outcome = ThirdPartyError(kInvalidInput);
      break;
    }
    // A 4096-byte buffer at sector 10 covers sectors 10 to 17, so end is 18, and that is also
    // where the next buffer starts.
    uint64_t end = sector + entry.iov_len / kSectorSize;
    if (!image->read(image->image, image->userData, sector, end, entry.iov_base)) {
      outcome = ThirdPartyError(kLibraryCallFailed);
      break;
    }
    sector = end;
  }
  // Reached after success and after either failure alike, so the request is completed once with
  // the first error met, or with success.
  DiskLink_RequestDone(request, iov->numBytes, static_cast<uint32_t>(outcome));
  return Async();
}

DivuVovError ThirdPartyExtentGetInfo(Extent *extent, ExtentInfo **info) {
  ThirdPartyExtent *image = AsThirdParty(extent);
  char *name = FileNameText(image);
  return ExtentNewInfo(extent, name, name, image->sizeSectors, kThirdPartyTypeId, info);
}

DivuVovError ThirdPartyExtentGetFileInfo(Extent *extent, ExtentFileInfo **info) {
  ThirdPartyExtent *image = AsThirdParty(extent);
  *info = ExtentNewFileInfo(FileNameText(image), image->sizeSectors * kSectorSize);
  return Success();
}

}  // namespace

// Zeroes what follows the last newline, the same split the open uses, and keeps the newline and
// the name. Null and a line without a newline are left alone, so it can be called on any line,
// also a second time.
void ThirdPartyExtentWipePassword(char *line) {
  char *newline = line != nullptr ? strrchr(line, '\n') : nullptr;
  if (newline != nullptr) {
    explicit_bzero(newline + 1, strlen(newline + 1));
  }
}

// Reading and the info queries are implemented above; the other operations use shared handlers.
// getSpaceInfo, nativeClone and readDirect are null, so a caller has to test them before calling.
const ExtentInterface thirdPartyExtentInterface = {
    .name = "v2i",
    .open = ThirdPartyExtentOpen,
    .close = ThirdPartyExtentClose,
    .queueIO = ExtentQueueIOThis,
    .rwv = ThirdPartyExtentRWv,
    .validateCreateParams = DoNothingOk,
    .isFileSizeSupported = DoNothingFileSystemOk,
    .create = DoNothingOk,
    .getExtentLine = DoNothingNotReached,
    .getQuotedFileName = DoNothingEmptyName,
    .getHeaderSectors = DoNothingNotReached,
    .getInfo = ThirdPartyExtentGetInfo,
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
    .waitForIO = ExtentNothingPending,
    .setCachingMode = DoNothingOk,
    .dropCaches = DoNothingVoid,
    .invalidateGrains = DoNothingFail,
    .getAllocatedChunks = DoNothingAllocatedChunks,
    .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
    .sync = DoNothingOk,
    .getSpaceInfo = nullptr,
    .getFileInfo = ThirdPartyExtentGetFileInfo,
    .unimplemented = DoNothingNotImplemented,
    .completeEmpty = DoNothingCompleteEmpty,
    .completeRange = DoNothingCompleteRange,
    .nativeClone = nullptr,
    .readDirect = nullptr,
};
