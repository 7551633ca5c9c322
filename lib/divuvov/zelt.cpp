/*
 * The cluster-file-system kinds, which this platform does not have: seven kinds that refuse to
 * open or be created, and "zelt", which creates a flat file and writes its extent line but is
 * opened as a flat extent by the descriptor.
 */
#include <cstdlib>
#include <string>

#include "descriptor.h"
#include "descriptorKinds.h"
#include "divuVovInt.h"
#include "extentInterface.h"
#include "flatInt.h"
#include "log.h"
#include "util.h"

namespace {

// Seven of the kinds here are tables from RefusedKind that differ in name alone; their open and
// parameter check fail with DIVUVOV_NOTSUPPORTED, and the other slots hold DoNothing handlers or
// null. The "zelt" table has no open at all: it creates through FlatCommonExtentCreate and builds
// its descriptor line with ZeltExtentGetExtentLine, which edits the line of the flat kind. The
// functions at the end answer questions about legacy files with false and refuse a native combine,
// so callers need no platform test of their own.
DivuVovError ZeltExtentOpen(const ExtentLineInfo * /* info */, const char * /* line */,
                            const char * /* directory */, size_t /* extraBytes */,
                            CryptoSectorKey * /* key */, Extent **extent) {
  *extent = nullptr;
  Log("ZeltExtentOpen: Zelt not supported on this product.\n");
  return Fail(DIVUVOV_NOTSUPPORTED);
}

// The refusal to create sits here: the create slot of the refused kinds is DoNothingOk, so a
// caller that skipped this check would see a creation succeed with no file made.
DivuVovError ZeltValidateCreateParams(const DivuVovExtentCreateParam * /* param */) {
  return Fail(DIVUVOV_NOTSUPPORTED);
}

/* "ZELT" and the quoted name, or the flat line with the offset; the name is written as the flat
 * kind writes it. */
char *ZeltExtentGetExtentLine(const DivuVovExtentCreateParam *param, const char *directory) {
  // The flat kind hands back a heap string that this function owns and must either return or free.
  char *flatLine = flatExtentInterface.getExtentLine(param, directory);
  // For other types the flat line is already right, and its ownership passes on to the caller.
  if (param->type != EXTENT_TYPE_ZELT) {
    return flatLine;
  }
  // The text is copied before the release because the edits below still need it.
  std::string line = flatLine;
  free(flatLine);
  /* "FLAT <name> <offset>\n": the name lies between the type word and the last blank. */
  size_t nameStart = line.find(' ') + 1;
  // Searching from the end keeps blanks inside the name. For FLAT "my disk" 0 the first blank is
  // at 4 and the last at 14, so the 9 characters from 5 on are the quoted name, and the result is
  // ZELT "my disk" without the offset.
  size_t nameEnd = line.rfind(' ');
  std::string text = "ZELT " + line.substr(nameStart, nameEnd - nameStart) + "\n";
  // The local string dies on return, so the caller gets a heap copy, released with free just like
  // the flat line.
  return Util_SafeStrdup(text.c_str());
}

// The table is built at compile time and keeps the name pointer as given, so the name must outlive
// it, as a string literal does. Slots such as close, rwv and getInfo can stay null because open
// yields no extent to call them on.
constexpr ExtentInterface RefusedKind(const char *name) {
  return ExtentInterface{
      .name = name,
      .open = ZeltExtentOpen,
      .close = nullptr,
      .queueIO = nullptr,
      .rwv = nullptr,
      .validateCreateParams = ZeltValidateCreateParams,
      .isFileSizeSupported = DoNothingFileSystemOk,
      .create = DoNothingOk,
      .getExtentLine = nullptr,
      .getQuotedFileName = DoNothingEmptyName,
      .getHeaderSectors = DoNothingNotReached,
      .getInfo = nullptr,
      .setFileName = nullptr,
      .getFragmentation = DoNothingFragmentation,
      .defragment = DoNothingDefragment,
      .inPlaceShrink = DoNothingDefragment,
      .getDataSectorsInUse = DoNothingDataSectors,
      .check = DoNothingOk,
      .repair = DoNothingOk,
      .freeCheckResult = DoNothingVoid,
      .getLegacyInfo = DoNothingNotReached,
      .setLegacyInfo = DoNothingNotReached,
      .waitForIO = nullptr,
      .setCachingMode = DoNothingOk,
      .dropCaches = DoNothingVoid,
      .invalidateGrains = DoNothingFail,
      .getAllocatedChunks = DoNothingAllocatedChunks,
      .getAllocatedChunksAt = DoNothingAllocatedChunksAt,
      .sync = DoNothingOk,
      .getSpaceInfo = DoNothingFail,
      .getFileInfo = DoNothingFail,
      .unimplemented = DoNothingNotImplemented,
      .completeEmpty = nullptr,
      .completeRange = nullptr,
      .nativeClone = nullptr,
      .readDirect = nullptr,
  };
}

}  // namespace

const ExtentInterface zeltSparseExtentInterface = RefusedKind("zeltSparse");
const ExtentInterface seSparseExtentInterface = RefusedKind("seSparse");
const ExtentInterface zeltRDMExtentInterface = RefusedKind("zeltRDM");
const ExtentInterface zeltRawExtentInterface = RefusedKind("zeltRaw");
const ExtentInterface zeltLegacyExtentInterface = RefusedKind("zeltLegacy");
const ExtentInterface zeltLegacyRDMExtentInterface = RefusedKind("zeltLegacyRDM");
const ExtentInterface zeltLegacySparseExtentInterface = RefusedKind("zeltLegacySparse");

// A null open means that code holding this table must not open through it. More slots are null
// than in the refused tables, dropCaches and getSpaceInfo among them, so a caller has to test a
// slot before using it.
const ExtentInterface zeltExtentInterface = {
    .name = "zelt",
    .open = nullptr,
    .close = nullptr,
    .queueIO = nullptr,
    .rwv = nullptr,
    .validateCreateParams = DoNothingOk,
    .isFileSizeSupported = DoNothingFileSystemOk,
    .create = FlatCommonExtentCreate,
    .getExtentLine = ZeltExtentGetExtentLine,
    .getQuotedFileName = DoNothingEmptyName,
    .getHeaderSectors = DoNothingNotReached,
    .getInfo = nullptr,
    .setFileName = nullptr,
    .getFragmentation = DoNothingFragmentation,
    .defragment = DoNothingDefragment,
    .inPlaceShrink = DoNothingDefragment,
    .getDataSectorsInUse = DoNothingDataSectors,
    .check = DoNothingOk,
    .repair = DoNothingOk,
    .freeCheckResult = DoNothingVoid,
    .getLegacyInfo = DoNothingNotReached,
    .setLegacyInfo = DoNothingNotReached,
    .waitForIO = nullptr,
    .setCachingMode = DoNothingOk,
    .dropCaches = nullptr,
    .invalidateGrains = nullptr,
    .getAllocatedChunks = nullptr,
    .getAllocatedChunksAt = nullptr,
    .sync = DoNothingOk,
    .getSpaceInfo = nullptr,
    .getFileInfo = nullptr,
    .unimplemented = DoNothingNotImplemented,
    .completeEmpty = nullptr,
    .completeRange = nullptr,
    .nativeClone = nullptr,
    .readDirect = nullptr,
};

// The path is not looked at, so a missing file gets the same false as an existing one.
bool ZeltIsLegacyFile(const char * /* path */) {
  return false;
}

bool ZeltIsLegacySparseFile(const char * /* path */) {
  return false;
}

bool ZeltIsLegacyRDMFile(const char * /* path */) {
  return false;
}

// The chain is left untouched, so a caller can still combine the links in another way after this
// failure.
DivuVovError DivuVovNativeCombine(DiskChain * /* chain */, uint32_t /* linkOffset */,
                                  uint32_t /* numLinks */) {
  return Fail(DIVUVOV_NOTSUPPORTED);
}
