/*
 * Descriptors of disks without a text descriptor of the normal form: the legacy DEVICE and
 * DRIVETYPE texts, and the descriptors made up from the legacy information of foreign files.
 */
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "descriptorInt.h"
#include "descriptorKinds.h"
#include "descriptorOpenInt.h"
#include "deviceCreate.h"
#include "divuVov.h"
#include "divuVovInt.h"
#include "file.h"
#include "log.h"
#include "objLib.h"
#include "parallelsInt.h"
#include "str.h"
#include "util.h"

namespace {

// Detection and the choice of form both stop after this many lines, so a keyword further down has
// no effect: a DEVICE line that is the 23rd line leaves the form at DRIVETYPE.
constexpr uint32_t kLegacyProbeLines = 22;
constexpr uint32_t kMaxLegacyExtents = 10000;
constexpr size_t kMaxDeviceName = 64;

// substr cuts its count to the text's length, so a text shorter than the prefix compares unequal
// and needs no length check of its own.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsBlank(char character) {
  return character == ' ' || character == '\t';
}

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

/* The next word; false at the end of the text. */
bool TakeWord(std::string_view *text, std::string_view *word) {
  // The scan runs on a copy, so a text with no word left stays as the caller had it. After a
  // success the text starts at the blank behind the word, or is empty.
  std::string_view rest = TrimLeft(*text);
  if (rest.empty()) {
    return false;
  }
  size_t end = 0;
  while (end < rest.size() && !IsBlank(rest[end])) {
    end++;
  }
  *word = rest.substr(0, end);
  *text = rest.substr(end);
  return true;
}

/* A file name: a quoted text, or a word. */
bool TakeName(std::string_view *text, std::string *name) {
  std::string_view rest = TrimLeft(*text);
  if (rest.empty()) {
    return false;
  }
  if (rest.front() == '"') {
    // There is no escape for a quote inside a name: the next quote ends it. From "a b" 0 the name
    // is a b and the text left over is the blank and the 0.
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) {
      return false;
    }
    name->assign(rest.substr(1, close - 1));
    *text = rest.substr(close + 1);
    // An empty pair of quotes is refused, although the text has moved past it by then. Callers
    // give up on the line at a failure, so the position no longer matters.
    return !name->empty();
  }
  std::string_view word;
  TakeWord(&rest, &word);
  name->assign(word);
  *text = rest;
  return true;
}

// Takes decimal digits alone: a sign, a hexadecimal prefix or a unit makes the whole word fail.
// The value is written only on success, while the text has moved past the word in either case.
bool TakeNumber(std::string_view *text, uint64_t *value) {
  std::string_view word;
  if (!TakeWord(text, &word)) {
    return false;
  }
  uint64_t number = 0;
  for (char character : word) {
    if (character < '0' || character > '9') {
      return false;
    }
    uint64_t digit = static_cast<uint64_t>(character - '0');
    // Tested before the multiplication, which could wrap. With number at 1844674407370955161, a
    // digit of 5 passes and gives UINT64_MAX exactly, while a digit of 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (number > (UINT64_MAX - digit) / 10) {
      return false;
    }
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

/* "KEY %d" at the start of the line. */
bool KeyNumber(std::string_view line, std::string_view key, int64_t *value) {
  // The key must be followed by a blank, so a longer word that merely begins with the key does not
  // match, nor does a key standing alone on its line.
  if (!StartsWith(line, key) || line.size() == key.size() || !IsBlank(line[key.size()])) {
    return false;
  }
  // sscanf needs a terminated string, which a view does not give, hence the copy. Text after the
  // number is ignored: "HEADS 16 x" yields 16. Unlike TakeNumber, this accepts a minus sign.
  std::string text(line.substr(key.size()));
  long long number = 0;
  if (sscanf(text.c_str(), "%lld", &number) != 1) {
    return false;
  }
  *value = number;
  return true;
}

// Owns one read-only handle on the descriptor's path and the line reader over it. ReadLine may be
// called only after Open has succeeded, because the reader does not exist before that. Each
// instance has its own position in the file, which lets the caller probe the first lines with one
// and parse with another.
class LegacyFile {
 public:
  explicit LegacyFile(Descriptor *descriptor) : descriptor_(descriptor) {}
  ~LegacyFile() {
    // The reader goes before the handle it was made from is closed.
    delete reader_;
    if (handleId_ != 0) {
      ObjLib_Close(&handleId_);
    }
  }
  DivuVovError Open() {
    ObjLibOpenParams params = {};
    params.path = descriptor_->path;
    params.access = FILEIO_OPEN_ACCESS_READ;
    params.openAction = FILEIO_OPEN;
    params.managerName = divuVovMiscOptions.defaultAIOMgrName;
    ObjLibError error = ObjLib_Open(&params, &handleId_);
    if (!ObjLib_IsSuccess(error)) {
      // Zero marks that there is nothing to close, which is what the destructor tests.
      handleId_ = 0;
      return DivuVov_MakeErrorFromObjLib(error);
    }
    reader_ = new ObjectLineReader(handleId_, 0, UINT64_MAX);
    return Success();
  }
  bool ReadLine(std::string *line) { return reader_->ReadLine(line); }

 private:
  Descriptor *descriptor_;
  uint32_t handleId_ = 0;
  ObjectLineReader *reader_ = nullptr;
};

// While this is null, DescriptorGetDeviceFacts asks DeviceCreate_GetDeviceFacts.
DescriptorDeviceFactsFunc deviceFactsFunction = nullptr;

// The forms differ in their extent lines. A DRIVETYPE line gives access, file name, start sector
// and size; a DEVICE line gives access, first sector and last sector, all on the one device named
// earlier.
enum class LegacyForm { kDriveType, kDevice };

/* A parse failure: the reason is logged and the disk is invalid. */
DivuVovError LegacyFailure(const char *reason) {
  Log(DSCPTR_PREFIX "Failed to parse in legacy mode : %s\n", reason);
  return Fail(DIVUVOV_INVALIDDISK);
}

// Logs which part of the line was wrong and in which disk, then lets LegacyFailure log the general
// reason and supply the error.
DivuVovError LineFailure(Descriptor *descriptor, const char *what) {
  Log(DSCPTR_PREFIX "Failed to parse descriptor line in legacy %s:%s\n", descriptor->displayName,
      what);
  return LegacyFailure("Wrong format in descriptor line.");
}

/* RDONLY, ACCESS, and in the DEVICE form any word beginning with NO_ACCESS. */
bool PermissionOf(std::string_view word, LegacyForm form, uint32_t *access) {
  // These two words must match exactly, whereas NO_ACCESS is compared without regard to case. The
  // view is not terminated, so the length test has to come before strncasecmp reads nine
  // characters. An unknown word leaves the access value untouched.
  if (word == "RDONLY") {
    *access = DESCRIPTOR_ACCESS_RDONLY;
  } else if (word == "ACCESS") {
    *access = DESCRIPTOR_ACCESS_RW;
  } else if (form == LegacyForm::kDevice && word.size() >= 9 &&
             strncasecmp(word.data(), "NO_ACCESS", 9) == 0) {
    *access = DESCRIPTOR_ACCESS_NOACCESS;
  } else {
    return false;
  }
  return true;
}

// The offset is counted in sectors from the start of the device, since each extent of the DEVICE
// form lies on that same device. Sector 63 of /dev/sdb gives the quoted name followed by 63 and a
// blank.
std::string DeviceExtentText(const std::string &device, uint64_t firstSector) {
  return "\"" + device + "\" " + std::to_string(firstSector) + " ";
}

// Carries what one line must know of those before it. The end value is the first sector not yet
// covered, against which each new extent line is checked.
struct LegacyParse {
  LegacyForm form = LegacyForm::kDriveType;
  bool sawDriveType = false;
  bool sawDevice = false;
  std::string device;
  uint64_t deviceCapacity = 0;
  uint64_t end = 0; /* sectors described so far */
};

// Tries the known keys first and takes what remains, apart from comments, as an extent line. The
// caller has already removed version lines and blank lines.
DivuVovError ParseDriveTypeLine(Descriptor *descriptor, LegacyParse *state, std::string_view line) {
  int64_t number = 0;
  // The stated capacity is only checked for zero and then dropped; the size of the disk comes from
  // its extent lines. The key that begins with a hash sign has to be tried here, before the
  // comment test below would skip it.
  if (KeyNumber(line, "#vm|CAPACITY", &number) || KeyNumber(line, "CAPACITY", &number)) {
    return number == 0 ? LegacyFailure("Capacity of 0 sectors.") : Success();
  }
  if (KeyNumber(line, "CYLINDERS", &number)) {
    DDB_Set(descriptor->ddb, "geometry.cylinders", "%" PRId64, number);
    return Success();
  }
  if (KeyNumber(line, "HEADS", &number)) {
    DDB_Set(descriptor->ddb, "geometry.heads", "%" PRId64, number);
    return Success();
  }
  if (KeyNumber(line, "SECTORS", &number)) {
    DDB_Set(descriptor->ddb, "geometry.sectors", "%" PRId64, number);
    return Success();
  }
  if (StartsWith(line, "DRIVETYPE")) {
    std::string_view rest = line.substr(9);
    std::string_view word;
    if (!TakeWord(&rest, &word)) {
      return LegacyFailure("No driveType.");
    }
    // No more than 16 characters of the word are compared. "scsi" in any case selects buslogic,
    // and every other word selects ide.
    std::string type(word.substr(0, 16));
    DDB_Set(descriptor->ddb, "adapterType", "%s",
            strcasecmp(type.c_str(), "scsi") == 0 ? "buslogic" : "ide");
    state->sawDriveType = true;
    return Success();
  }
  // Reading the first character relies on the caller having skipped blank lines.
  if (line[0] == '#') {
    return Success();
  }
  std::string_view rest = line;
  std::string_view word;
  uint32_t access = 0;
  if (!TakeWord(&rest, &word)) {
    return LineFailure(descriptor, "Perm Line Error");
  }
  if (!PermissionOf(word, LegacyForm::kDriveType, &access)) {
    Log(DSCPTR_PREFIX "Failed to parse descriptor line in legacy %s:%s\n", descriptor->displayName,
        "Perm Line Error");
    return LegacyFailure("Unknown permStr.");
  }
  std::string name;
  if (!TakeName(&rest, &name)) {
    return LineFailure(descriptor, "FileName error");
  }
  uint64_t start = 0;
  uint64_t size = 0;
  if (!TakeNumber(&rest, &start) || !TakeNumber(&rest, &size)) {
    return LineFailure(descriptor, "FirstSecond error");
  }
  // Extents must follow one another without gap or overlap: after one of 1000 sectors from 0, the
  // next must start at 1000. The last test keeps the running end from wrapping when the size is
  // added.
  if (start != state->end || size == 0 || size > UINT64_MAX - state->end) {
    return LegacyFailure("Bad format in descriptor line.");
  }
  if (descriptor->numExtents >= kMaxLegacyExtents) {
    return LegacyFailure("Too many extents.");
  }
  // The file offset is 0 whatever the start sector was, because each file holds its own part of
  // the disk from its beginning. The start sector served only for the order check.
  DescriptorAddExtent(descriptor, EXTENT_TYPE_FLAT, access, size, ("\"" + name + "\" 0 ").c_str());
  state->end += size;
  return Success();
}

DivuVovError ParseDeviceLine(Descriptor *descriptor, LegacyParse *state, std::string_view line) {
  // The first line that reaches this function must name the device, since range lines cannot be
  // checked without its capacity. Later lines are all taken as ranges, so a second DEVICE line
  // fails as an unknown access word.
  if (!state->sawDevice) {
    if (!StartsWith(line, "DEVICE")) {
      return LegacyFailure("Device not found.");
    }
    std::string_view rest = line.substr(6);
    std::string name;
    if (!TakeName(&rest, &name)) {
      return LegacyFailure("Device not found.");
    }
    if (name.size() > kMaxDeviceName) {
      return LegacyFailure("Extent name too long.");
    }
    DescriptorDeviceFacts facts = {};
    DivuVovError error = DescriptorGetDeviceFacts(name.c_str(), &facts);
    if (DivuVov_IsFailure(error)) {
      Log(DSCPTR_PREFIX "Failed to parse in legacy mode : %s\n", "Couldn't get Device Facts");
      return error;
    }
    // The geometry and adapter type come from the device itself; this form has no lines for them.
    DDB_Set(descriptor->ddb, "geometry.cylinders", "%u", facts.cylinders);
    DDB_Set(descriptor->ddb, "geometry.heads", "%u", facts.heads);
    DDB_Set(descriptor->ddb, "geometry.sectors", "%u", facts.sectors);
    DDB_Set(descriptor->ddb, "geometry.biosCylinders", "%u", facts.biosCylinders);
    DDB_Set(descriptor->ddb, "geometry.biosHeads", "%u", facts.biosHeads);
    DDB_Set(descriptor->ddb, "geometry.biosSectors", "%u", facts.biosSectors);
    DDB_Set(descriptor->ddb, "adapterType", "%s", facts.ide ? "ide" : "buslogic");
    state->sawDevice = true;
    state->device = name;
    state->deviceCapacity = facts.capacity;
    return Success();
  }
  std::string_view rest = line;
  std::string_view word;
  uint32_t access = 0;
  if (!TakeWord(&rest, &word)) {
    return LineFailure(descriptor, "Perm Line Error");
  }
  if (!PermissionOf(word, LegacyForm::kDevice, &access)) {
    Log(DSCPTR_PREFIX "Failed to parse descriptor line in legacy %s:%s\n", descriptor->displayName,
        "Perm Line Error");
    return LegacyFailure("Unknown permStr.");
  }
  uint64_t first = 0;
  uint64_t last = 0;
  // The last sector is included in the range, so "RDONLY 0 62" describes 63 sectors and a range of
  // one sector has both numbers equal.
  if (!TakeNumber(&rest, &first) || !TakeNumber(&rest, &last) || last < first) {
    return LineFailure(descriptor, "FirstSecond error");
  }
  /* A range must lie on the device, after what is described already. */
  if (first < state->end || last >= state->deviceCapacity) {
    return LegacyFailure("Bad offset in descriptor line.");
  }
  // One line can add two extents, the gap before the range and the range itself, so room for both
  // is required up front: 9998 existing extents pass and 9999 do not.
  if (descriptor->numExtents + 2 > kMaxLegacyExtents) {
    return LegacyFailure("Too many extents.");
  }
  // Sectors the text leaves out become a NOACCESS extent, so that the extents keep covering the
  // device without a hole. With 63 sectors described and a range from 100, this adds 37 sectors at
  // offset 63.
  if (first > state->end) {
    DescriptorAddExtent(descriptor, EXTENT_TYPE_FLAT, DESCRIPTOR_ACCESS_NOACCESS,
                        first - state->end, DeviceExtentText(state->device, state->end).c_str());
  }
  DescriptorAddExtent(descriptor, EXTENT_TYPE_FLAT, access, last - first + 1,
                      DeviceExtentText(state->device, first).c_str());
  // This cannot wrap, because the last sector was checked to be below the capacity.
  state->end = last + 1;
  return Success();
}

/* The file is read again for the rewrite: every line but the version lines is kept. */
bool VersionLine(std::string_view line) {
  // Uses the same match as the parser in DescriptorOpenLegacy, so exactly the lines whose values
  // went into the disk database are dropped. A version key without a number is kept like any other
  // line.
  int64_t number = 0;
  return KeyNumber(line, "#vm|VERSION", &number) || KeyNumber(line, "#vm|TOOLSVERSION", &number);
}

std::string ExtentDirectoryOf(const Descriptor *descriptor) {
  char *directory = nullptr;
  File_GetPathName(descriptor->path, &directory, nullptr);
  // A bare file name has no directory part; the current directory stands in for it, so that
  // joining it with a member name still gives a usable path.
  std::string extentDirectory = directory != nullptr && directory[0] != '\0' ? directory : ".";
  free(directory);
  return extentDirectory;
}

ExtentLineInfo MemberLineInfo(uint32_t openFlags, uint64_t startSector, uint64_t numSectors) {
  ExtentLineInfo info = {};
  // The lock flag is taken out of the flags a member is opened with, while the others pass
  // through. The access follows from the read-only flag alone.
  info.openFlags = openFlags & ~DESCRIPTOR_OPEN_LOCK;
  info.access =
      (openFlags & DESCRIPTOR_OPEN_RDONLY) != 0 ? DESCRIPTOR_ACCESS_RDONLY : DESCRIPTOR_ACCESS_RW;
  info.startSector = startSector;
  info.numSectors = numSectors;
  return info;
}

// Also opens the later members of a sparse set. The file text goes to the extent kind as it is, so
// the caller decides on quotes and offset. A size of 0 is passed where the caller does not know it
// yet and reads it from the opened extent.
DivuVovError OpenFirstMember(Descriptor *descriptor, uint32_t typeId, uint32_t openFlags,
                             const std::string &fileText, uint64_t numSectors, Extent **extent) {
  std::string extentDirectory = ExtentDirectoryOf(descriptor);
  ExtentLineInfo info = MemberLineInfo(openFlags, 0, numSectors);
  return DescriptorOpenExtentOfType(typeId, &info, fileText.c_str(), extentDirectory.c_str(),
                                    nullptr, extent);
}

/* The file a single-file disk's extent names: the full path, so that the extent's own joining
 * with the directory cannot apply a relative path twice. */
std::string FullPathOf(const Descriptor *descriptor) {
  char *full = File_FullPath(descriptor->path);
  // If no full path can be made, the path as given is used.
  std::string path = full != nullptr ? full : descriptor->path;
  free(full);
  return path;
}

/* Keeps the opened extents for the caller, or closes them when none are asked for. */
DivuVovError HandOver(ExtentListNode *head, ExtentListNode **extents) {
  if (extents != nullptr) {
    *extents = head;
    return Success();
  }
  // Only the open extents go; the records that DescriptorAddExtent made stay in the descriptor, so
  // a caller can ask for the description alone.
  DescriptorCloseExtents(head);
  return Success();
}

DivuVovError GetLegacyInfo(Extent *extent, ExtentLegacyInfo **info) {
  *info = nullptr;
  // The slot is optional in an extent kind, so it is tested before the call.
  if (extent->interface->getLegacyInfo == nullptr) {
    return Fail(DIVUVOV_NOTSUPPORTED);
  }
  return extent->interface->getLegacyInfo(extent, info);
}

// One row holds all that differs between the single-file kinds handled by DescriptorOpenForeign.
// The three messages are used as Log formats with the display name as their only argument, so each
// must keep exactly one %s. A null last message turns off the check for a first and only member.
struct ForeignKind {
  DescriptorKind kind;
  uint32_t typeId;     /* of the extent opened */
  uint32_t createType; /* of the descriptor */
  bool fileTextInLine; /* the extent record keeps the quoted path */
  const char *openFailed;
  const char *infoFailed;
  const char *notFirst;
};

const ForeignKind kForeignKinds[] = {
    {DESCRIPTOR_KIND_VPC_FLAT, EXTENT_TYPE_VPCFLAT, DIVUVOV_CREATETYPE_VPC_FLAT, true,
     DSCPTR_PREFIX ": \"%s\" : Failed to open first VPC flat member.\n",
     DSCPTR_PREFIX ": \"%s\" : Failed to get info on first VPC flat member.\n",
     DSCPTR_PREFIX ": \"%s\" : This is not the first VPC flat member.\n"},
    {DESCRIPTOR_KIND_VPC_SPARSE, EXTENT_TYPE_VPCSPARSE, DIVUVOV_CREATETYPE_VPC_SPARSE, true,
     DSCPTR_PREFIX ": \"%s\" : Failed to open first VPC sparse member.\n",
     DSCPTR_PREFIX ": \"%s\" : Failed to get info on first VPC Sparse member.\n",
     DSCPTR_PREFIX ": \"%s\" : This is not the first VPC sparse member.\n"},
    {DESCRIPTOR_KIND_PARALLELS_2X_SPARSE, EXTENT_TYPE_PARALLELSSPARSE, DIVUVOV_CREATETYPE_PARALLELS,
     false, DSCPTR_PREFIX ": \"%s\" : Failed to open 2x sparse Parallels member.\n",
     DSCPTR_PREFIX ": \"%s\" : Failed to get info on 2x sparse Parallels member.\n",
     DSCPTR_PREFIX ": \"%s\" : This is not the 2x sparse Parallels member.\n"},
    {DESCRIPTOR_KIND_NBD, EXTENT_TYPE_NBD, DIVUVOV_CREATETYPE_CUSTOM, false,
     DSCPTR_PREFIX ": \"%s\" : Failed to open NBD extent.\n",
     DSCPTR_PREFIX ": \"%s\" : Failed to get info on NBD extent.\n", nullptr},
};

DivuVovError OpenParallelsFlat(Descriptor *descriptor, uint32_t openFlags,
                               ExtentListNode **extents) {
  // The offset 0 after the quoted name says that the data starts at the beginning of the file.
  std::string fileText = " \"" + FullPathOf(descriptor) + "\" 0";
  Extent *extent = nullptr;
  DivuVovError error =
      OpenFirstMember(descriptor, EXTENT_TYPE_FLAT, openFlags, fileText, 0, &extent);
  if (DivuVov_IsFailure(error)) {
    Log(DSCPTR_PREFIX "%s: Failed to open Parallels 2.x Flat extent.\n", descriptor->displayName);
    return error;
  }
  // The size was passed as 0 when opening, so the record takes the size and access that the opened
  // extent reports.
  DescriptorAddExtent(descriptor, EXTENT_TYPE_FLAT, extent->info.access, extent->info.numSectors,
                      fileText.c_str());
  descriptor->createType = DIVUVOV_CREATETYPE_PARALLELS;
  descriptor->CID = 0;
  // This value stands for "no parent"; DescriptorSetLegacyInfo tests for it.
  descriptor->parentCID = 0xFFFFFFFF;
  DDB_Set(descriptor->ddb, "virtualHWVersion", "%d", 1);
  DDB_Set(descriptor->ddb, "toolsVersion", "%d", 1);
  DDB_Set(descriptor->ddb, "adapterType", "%s", "buslogic");
  // Ends the list explicitly, since the node is handed on as a list of one.
  extent->listNode->next = nullptr;
  return HandOver(extent->listNode, extents);
}

}  // namespace

/*
 * Raw-device facts.
 */

DivuVovError DescriptorGetDeviceFacts(const char *path, DescriptorDeviceFacts *facts) {
  *facts = {};
  // A replacement function receives facts already set to zero, so it need fill in only the fields
  // it cares about.
  if (deviceFactsFunction != nullptr) {
    return deviceFactsFunction(path, facts);
  }
  DiskGeometry physical = {};
  DiskGeometry bios = {};
  DivuVovError error =
      DeviceCreate_GetDeviceFacts(path, &facts->capacity, &physical, &bios, &facts->ide);
  // The geometry is copied even when the query failed. The facts count only if the returned error
  // is a success, which the caller must check first.
  facts->cylinders = physical.cylinders;
  facts->heads = physical.heads;
  facts->sectors = physical.sectors;
  facts->biosCylinders = bios.cylinders;
  facts->biosHeads = bios.heads;
  facts->biosSectors = bios.sectors;
  return error;
}

void DescriptorSetDeviceFactsFunc(DescriptorDeviceFactsFunc function) {
  deviceFactsFunction = function;
}

/*
 * Legacy text descriptors.
 */

bool DescriptorIsLegacyText(uint32_t handleId) {
  ObjectLineReader reader(handleId, 0, UINT64_MAX);
  bool device = false;
  bool driveType = false;
  std::string line;
  for (uint32_t count = 0; count < kLegacyProbeLines && reader.ReadLine(&line); count++) {
    device = device || StartsWith(line, "DEVICE");
    driveType = driveType || StartsWith(line, "DRIVETYPE");
  }
  // Exactly one of the two keywords must appear. A text with both is no more a legacy descriptor
  // than a text with neither, which is why the loop does not stop at the first match.
  return device != driveType;
}

// Reads the file twice: once for the form, since it decides how each line is parsed, and once to
// fill the extents and the disk database. On a failure the extents added so far remain in the
// descriptor.
DivuVovError DescriptorOpenLegacy(Descriptor *descriptor) {
  LegacyFile file(descriptor);
  DivuVovError error = file.Open();
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  LegacyParse state;
  std::string line;
  /* The form: a DEVICE line among the first lines makes the DEVICE form. */
  {
    // A second handle is used so that the main one still stands at the first line when parsing
    // begins.
    LegacyFile probe(descriptor);
    if (DivuVov_IsSuccess(probe.Open())) {
      for (uint32_t count = 0; count < kLegacyProbeLines && probe.ReadLine(&line); count++) {
        if (StartsWith(line, "DEVICE")) {
          state.form = LegacyForm::kDevice;
        }
      }
    }
  }
  while (file.ReadLine(&line)) {
    std::string_view text = line;
    int64_t number = 0;
    // Version lines begin with a hash sign, so they must be handled before either form skips its
    // comments.
    if (KeyNumber(text, "#vm|VERSION", &number)) {
      DDB_Set(descriptor->ddb, "virtualHWVersion", "%" PRId64, number);
      continue;
    }
    if (KeyNumber(text, "#vm|TOOLSVERSION", &number)) {
      DDB_Set(descriptor->ddb, "toolsVersion", "%" PRId64, number);
      continue;
    }
    if (TrimLeft(text).empty()) {
      continue;
    }
    if (state.form == LegacyForm::kDevice) {
      if (text[0] == '#') {
        continue;
      }
      error = ParseDeviceLine(descriptor, &state, text);
    } else {
      error = ParseDriveTypeLine(descriptor, &state, text);
    }
    if (DivuVov_IsFailure(error)) {
      return error;
    }
  }
  // The keyword may come after the extent lines, so its absence can be judged only at the end.
  if (state.form == LegacyForm::kDriveType && !state.sawDriveType) {
    return LegacyFailure("No driveType.");
  }
  if (state.form == LegacyForm::kDevice) {
    if (!state.sawDevice) {
      return LegacyFailure("Device not found.");
    }
    // Checked before the rest of the device is filled in below. Otherwise a text with a DEVICE
    // line and no ranges would pass as a disk with one NOACCESS extent.
    if (descriptor->numExtents == 0) {
      return LegacyFailure("No extent.");
    }
    // Covers the end of the device in the same way as the gaps: with 900 of 1000 sectors
    // described, 100 sectors at offset 900 become NOACCESS.
    if (state.end < state.deviceCapacity) {
      DescriptorAddExtent(descriptor, EXTENT_TYPE_FLAT, DESCRIPTOR_ACCESS_NOACCESS,
                          state.deviceCapacity - state.end,
                          DeviceExtentText(state.device, state.end).c_str());
    }
  }
  if (descriptor->numExtents == 0) {
    return LegacyFailure("No extent.");
  }
  // None of the lines read above carries a content ID or a parent, so these are fixed.
  descriptor->CID = 0;
  descriptor->parentCID = 0xFFFFFFFF;
  descriptor->createType = state.form == LegacyForm::kDevice ? DIVUVOV_CREATETYPE_LEGACY_SAFE_RAW
                                                             : DIVUVOV_CREATETYPE_LEGACY_PLAIN;
  return Success();
}

// Only the two version values are brought up to date; other changes to the disk database or the
// extents do not reach a legacy text. The file is read completely before it is written, because
// the new text replaces the one being read. The version lines end up last, wherever they stood
// before.
DivuVovError DescriptorWriteLegacy(Descriptor *descriptor) {
  LegacyFile file(descriptor);
  DivuVovError error = file.Open();
  if (DivuVov_IsFailure(error)) {
    return error;
  }
  std::string text;
  std::string line;
  while (file.ReadLine(&line)) {
    if (!VersionLine(line)) {
      text += line;
      text += '\n';
    }
  }
  char *value = DDB_Get(descriptor->ddb, "virtualHWVersion");
  // A value that the disk database lacks gets no line, and its old line is gone as well.
  if (value != nullptr) {
    text += std::string("#vm|VERSION ") + value + "\n";
    free(value);
  }
  value = DDB_Get(descriptor->ddb, "toolsVersion");
  if (value != nullptr) {
    text += std::string("#vm|TOOLSVERSION ") + value + "\n";
    free(value);
  }
  return DescriptorWriteFile(descriptor->path, 0, 0, text.data(), text.size());
}

/*
 * Foreign files.
 */

DivuVovError DescriptorOpenLegacySparse(Descriptor *descriptor, uint32_t openFlags,
                                        ExtentListNode **extents) {
  /* The full path, as the single-file kinds pass it: the extent joins a relative name with the
   * descriptor's directory, which a relative path holds already. */
  std::string path = FullPathOf(descriptor);
  std::string quoted = "\"" + path + "\"";
  Extent *first = nullptr;
  ExtentLegacyInfo *info = nullptr;
  DivuVovError error =
      OpenFirstMember(descriptor, EXTENT_TYPE_SPARSE, openFlags, quoted, 0, &first);
  if (DivuVov_IsSuccess(error)) {
    error = GetLegacyInfo(first, &info);
  }
  if (DivuVov_IsFailure(error)) {
    Log(DSCPTR_PREFIX ": \"%s\" : Failed to open first BigCOWMember.\n", descriptor->displayName);
    // The extent is open here if only the query for its legacy information failed, and must then
    // be closed.
    if (first != nullptr) {
      first->interface->close(first);
    }
    return error;
  }
  // The set has to be opened through its first file, because the names of the others are derived
  // from that path and the capacity is counted from there.
  if (info->memberIndex != 0 || info->memberCount < 1) {
    Log(DSCPTR_PREFIX ": \"%s\" : This is not the first COWMember.\n", descriptor->displayName);
    DescriptorFreeLegacyInfo(info);
    first->interface->close(first);
    return Fail(DIVUVOV_INVALIDDISK);
  }
  ExtentListNode *head = first->listNode;
  head->next = nullptr;
  // Points at the link to fill next, so members are appended in disk order without walking the
  // list.
  ExtentListNode **tail = &head->next;
  DescriptorAddExtent(descriptor, EXTENT_TYPE_SPARSE, first->info.access, first->info.numSectors,
                      quoted.c_str());
  uint64_t described = first->info.numSectors;
  for (int32_t member = 1; member < info->memberCount && DivuVov_IsSuccess(error); member++) {
    char *name = DivuVovLegacyExtentFileName(path.c_str(), member);
    std::string memberText = std::string("\"") + name + "\"";
    free(name);
    // Stops at 0 when the members already cover the capacity, since the unsigned difference would
    // wrap.
    uint64_t left = info->capacity > described ? info->capacity - described : 0;
    // Every member but the last is taken to be as large as the largest. With a capacity of 10000,
    // members of at most 4000 and a first one of 4000, the second is opened with 4000 and the
    // third with the remaining 2000.
    uint64_t size = info->largestMemberSize < left ? info->largestMemberSize : left;
    Extent *extent = nullptr;
    error = OpenFirstMember(descriptor, EXTENT_TYPE_SPARSE, openFlags, memberText, size, &extent);
    if (DivuVov_IsFailure(error)) {
      break;
    }
    // OpenFirstMember opens each member at sector 0, so its place on the disk is set here.
    extent->info.startSector = described;
    *tail = extent->listNode;
    extent->listNode->next = nullptr;
    tail = &extent->listNode->next;
    DescriptorAddExtent(descriptor, EXTENT_TYPE_SPARSE, extent->info.access,
                        extent->info.numSectors, memberText.c_str());
    described += extent->info.numSectors;
  }
  if (DivuVov_IsSuccess(error)) {
    descriptor->createType = DIVUVOV_CREATETYPE_LEGACY_SPARSE;
    DescriptorLegacyInfo2DescriptorInfo(descriptor, info);
  }
  // The information is needed up to this point, for the member sizes and then for the descriptor,
  // and is released on success and failure alike.
  DescriptorFreeLegacyInfo(info);
  if (DivuVov_IsFailure(error)) {
    // Closes the first member and every later one that was linked before the failure.
    DescriptorCloseExtents(head);
    return error;
  }
  return HandOver(head, extents);
}

DivuVovError DescriptorOpenLegacyZelt(Descriptor *descriptor, uint32_t openFlags,
                                      ExtentListNode **extents) {
  static const uint32_t kTypes[] = {EXTENT_TYPE_LEGACYZELT, EXTENT_TYPE_LEGACYZELTSPARSE,
                                    EXTENT_TYPE_LEGACYZELTRDM};
  // The kind serves as an index, so the three legacy kinds must have consecutive values in the
  // order of this table, and the table of create types below must keep the same order. The caller
  // must not come here with another kind.
  uint32_t typeId = kTypes[descriptor->kind - DESCRIPTOR_KIND_LEGACY_ZELT];
  std::string path = descriptor->path;
  Extent *extent = nullptr;
  DivuVovError error = OpenFirstMember(descriptor, typeId, openFlags, path, 0, &extent);
  if (DivuVov_IsFailure(error)) {
    Log(DSCPTR_PREFIX "%s: \"%s\" : Failed to open zelt disk.\n", "DescriptorOpenLegacyZelt",
        descriptor->displayName);
    return error;
  }
  ExtentLegacyInfo *info = nullptr;
  error = GetLegacyInfo(extent, &info);
  if (DivuVov_IsFailure(error)) {
    Log(DSCPTR_PREFIX "%s : \"%s\" : Failed to finish opening zelt disk.\n",
        "DescriptorOpenLegacyZelt", descriptor->displayName);
    extent->interface->close(extent);
    return error;
  }
  DescriptorAddExtent(descriptor, typeId, extent->info.access, extent->info.numSectors,
                      path.c_str());
  static const uint32_t kCreateTypes[] = {DIVUVOV_CREATETYPE_ZELT_LEGACY,
                                          DIVUVOV_CREATETYPE_ZELT_LEGACY_SPARSE, 15};
  descriptor->createType = kCreateTypes[descriptor->kind - DESCRIPTOR_KIND_LEGACY_ZELT];
  DescriptorLegacyInfo2DescriptorInfo(descriptor, info);
  DescriptorFreeLegacyInfo(info);
  extent->listNode->next = nullptr;
  return HandOver(extent->listNode, extents);
}

DivuVovError DescriptorOpenForeign(Descriptor *descriptor, uint32_t openFlags,
                                   ExtentListNode **extents) {
  // This kind does not take part in the table below: its file is opened as a plain flat extent and
  // no legacy information is asked for.
  if (descriptor->kind == DESCRIPTOR_KIND_PARALLELS_2X_FLAT) {
    return OpenParallelsFlat(descriptor, openFlags, extents);
  }
  const ForeignKind *kind = nullptr;
  for (const ForeignKind &candidate : kForeignKinds) {
    if (candidate.kind == descriptor->kind) {
      kind = &candidate;
    }
  }
  if (kind == nullptr) {
    return Fail(DIVUVOV_INVALIDDISK);
  }
  bool nbd = descriptor->kind == DESCRIPTOR_KIND_NBD;
  // An NBD path names a remote disk, not a local file, so it is neither completed with a directory
  // nor quoted.
  std::string path = nbd ? std::string(descriptor->path) : FullPathOf(descriptor);
  std::string fileText = nbd ? path : "\"" + path + "\"";
  Extent *extent = nullptr;
  DivuVovError error = Success();
  if (kind->typeId == EXTENT_TYPE_PARALLELSSPARSE) {
    /* The kind has no open slot: its images are opened by name. */
    ExtentLineInfo info = MemberLineInfo(openFlags, 0, 0);
    error = ParallelsSparseExtentOpen(&info, path.c_str(), ExtentDirectoryOf(descriptor).c_str(),
                                      sizeof(ExtentListNode), 0, &extent);
  } else {
    error = OpenFirstMember(descriptor, kind->typeId, openFlags, fileText, 0, &extent);
  }
  if (DivuVov_IsFailure(error)) {
    Log(kind->openFailed, descriptor->displayName);
    return error;
  }
  ExtentLegacyInfo *info = nullptr;
  error = GetLegacyInfo(extent, &info);
  if (DivuVov_IsFailure(error)) {
    Log(kind->infoFailed, descriptor->displayName);
    extent->interface->close(extent);
    return error;
  }
  // These kinds are supported only as a single file, so a member of a larger set is refused even
  // if it is the first: index 0 of 2 fails here.
  if (kind->notFirst != nullptr && (info->memberIndex != 0 || info->memberCount != 1)) {
    Log(kind->notFirst, descriptor->displayName);
    DescriptorFreeLegacyInfo(info);
    extent->interface->close(extent);
    return Fail(DIVUVOV_INVALIDDISK);
  }
  // The record gets the quoted path only for the kinds whose row asks for it; the others are
  // recorded without a file text.
  DescriptorAddExtent(descriptor, kind->typeId, extent->info.access, extent->info.numSectors,
                      kind->fileTextInLine ? fileText.c_str() : nullptr);
  descriptor->createType = kind->createType;
  // Cleared before the information is turned into descriptor fields, so that a content ID reported
  // by the extent is not carried over.
  info->CID = 0;
  DescriptorLegacyInfo2DescriptorInfo(descriptor, info);
  DescriptorFreeLegacyInfo(info);
  extent->listNode->next = nullptr;
  return HandOver(extent->listNode, extents);
}

// The given file is one image of a bundle, and the description beside it tells which images make
// up the disk. The links become extents in order; parent and geometry are set once all have
// opened. Whatever was opened is closed if any step fails.
DivuVovError DescriptorOpenParallels3x(Descriptor *descriptor, uint32_t openFlags,
                                       ExtentListNode **extents) {
  std::string path = FullPathOf(descriptor);
  char *directoryText = nullptr;
  char *baseText = nullptr;
  File_GetPathName(path.c_str(), &directoryText, &baseText);
  std::string directory =
      directoryText != nullptr && directoryText[0] != '\0' ? directoryText : ".";
  std::string file = baseText != nullptr ? baseText : "";
  free(directoryText);
  free(baseText);

  std::string xmlPath = directory + "/DiskDescriptor.xml";
  ParallelsDescriptor *parsed = nullptr;
  if (!ParallelsDescriptorParse(xmlPath.c_str(), &parsed)) {
    char *display = DivuVov_DisplayPath(xmlPath.c_str());
    Log(DSCPTR_PREFIX "Parsing disk descriptor %s failed.\n", display);
    free(display);
    return Fail(DIVUVOV_INVALIDDISK);
  }
  ParallelsLink *links = nullptr;
  uint32_t count = 0;
  char *guid = nullptr;
  char *parentFile = nullptr;
  DivuVovError error = Success();
  // The description is searched by base name, not by path, so the directory was split off above.
  if (!ParallelsDescriptorGetLinkList(parsed, file.c_str(), &links, &count)) {
    Log(DSCPTR_PREFIX "ParallelsParserGetLinkInfo for file %s failed.\n", file.c_str());
    // The parent is looked up by the GUID found just before, so the order of the two calls
    // matters. The GUID may still be null when the message is logged.
    error = Fail(DIVUVOV_INVALIDDISK);
  } else if (!ParallelsDescriptorGetGuidOfFile(parsed, file.c_str(), &guid) ||
             !ParallelsDescriptorGetParentFile(parsed, guid, &parentFile)) {
    Log(DSCPTR_PREFIX "ParallelsParserGetParent for GUID %s failed.\n",
        guid != nullptr ? guid : "");
    error = Fail(DIVUVOV_INVALIDDISK);
  }

  ExtentListNode *head = nullptr;
  ExtentListNode **tail = &head;
  bool sparseSeen = false;
  for (uint32_t index = 0; index < count && DivuVov_IsSuccess(error); index++) {
    const ParallelsLink &link = links[index];
    // The end is exclusive: a link from 2048 to 6144 has 4096 sectors.
    uint64_t size = link.end - link.start;
    ExtentLineInfo info = MemberLineInfo(openFlags, link.start, size);
    std::string imagePath = directory + "/" + link.file;
    bool sparse = link.type == "Compressed";
    std::string fileText;
    Extent *extent = nullptr;
    if (sparse) {
      // The padding from the description applies only to the image that holds the start of the
      // disk.
      uint64_t bias = link.start == 0 ? parsed->padding : 0;
      error = ParallelsSparseExtentOpen(&info, imagePath.c_str(), directory.c_str(),
                                        sizeof(ExtentListNode), bias, &extent);
    } else {
      fileText = " \"" + imagePath + "\" " + std::to_string(link.start);
      error = DescriptorOpenExtentOfType(EXTENT_TYPE_FLAT, &info, fileText.c_str(),
                                         directory.c_str(), nullptr, &extent);
    }
    if (DivuVov_IsFailure(error)) {
      break;
    }
    *tail = extent->listNode;
    extent->listNode->next = nullptr;
    tail = &extent->listNode->next;
    // The extent is already in the list at this point, so the common cleanup closes it too when
    // its size does not match the link.
    if (extent->info.numSectors != size) {
      Log(DSCPTR_PREFIX "Capacity of [%d]: %s changed from %" PRIu64 " to %" PRIu64
                        ".  Disk corrupted.\n",
          static_cast<int>(index), link.file.c_str(), size, extent->info.numSectors);
      error = Fail(DIVUVOV_INVALIDDISK);
      break;
    }
    DescriptorAddExtent(descriptor, sparse ? EXTENT_TYPE_PARALLELSSPARSE : EXTENT_TYPE_FLAT,
                        extent->info.access, size, sparse ? nullptr : fileText.c_str());
    // Only the first compressed image is given the geometry and the parent, and its index counts
    // flat images as well: behind one flat image it is 1. The parent name is lent for the call and
    // is still owned by this function.
    if (sparse && !sparseSeen) {
      sparseSeen = true;
      ExtentLegacyInfo legacy = {};
      legacy.memberCount = static_cast<int32_t>(count);
      legacy.memberIndex = static_cast<int32_t>(index);
      legacy.hasParent = parentFile != nullptr;
      legacy.parentFileName = parentFile;
      legacy.cylinders = parsed->cylinders;
      legacy.heads = parsed->heads;
      legacy.sectors = parsed->sectors;
      error = extent->interface->setLegacyInfo(extent, &legacy);
    }
  }
  if (DivuVov_IsSuccess(error)) {
    descriptor->createType = DIVUVOV_CREATETYPE_PARALLELS;
    descriptor->CID = 0;
    DDB_Set(descriptor->ddb, "virtualHWVersion", "%d", 1);
    DDB_Set(descriptor->ddb, "toolsVersion", "%d", 1);
    DDB_Set(descriptor->ddb, "adapterType", "%s", "buslogic");
    if (parentFile != nullptr) {
      /* The parent snapshot is an image of the same bundle, whose content ID is 0 as well. */
      free(descriptor->parentFileNameHint);
      // The descriptor needs its own copy, because the parsed name is freed below.
      descriptor->parentFileNameHint = Util_SafeStrdup(parentFile);
      descriptor->parentCID = 0;
    } else {
      // Geometry is recorded only for an image without a parent, the same split that
      // DescriptorSetLegacyInfo makes when it asks for it.
      descriptor->parentCID = 0xFFFFFFFF;
      DDB_Set(descriptor->ddb, "geometry.cylinders", "%u", parsed->cylinders);
      DDB_Set(descriptor->ddb, "geometry.heads", "%u", parsed->heads);
      DDB_Set(descriptor->ddb, "geometry.sectors", "%u", parsed->sectors);
    }
  }
  // Reached on success and failure alike once the description has been parsed, which is why errors
  // above leave the loop instead of returning.
  free(guid);
  free(parentFile);
  ParallelsDescriptorFreeLinkList(links, count);
  ParallelsDescriptorFree(parsed);
  if (DivuVov_IsFailure(error)) {
    DescriptorCloseExtents(head);
    return error;
  }
  return HandOver(head, extents);
}

// The reverse of opening a foreign file: gathers the descriptor's values and hands them to every
// extent for its own header. The hardware version is required; the tools version stays 0 and the
// adapter type becomes NONE if absent or unknown.
DivuVovError DescriptorSetLegacyInfo(Descriptor *descriptor, ExtentListNode *extents) {
  ExtentLegacyInfo info = {};
  info.memberCount = static_cast<int32_t>(descriptor->numExtents);
  info.CID = descriptor->CID;
  int32_t number = 0;
  bool hasHWVersion = DDB_GetInt(descriptor->ddb, "virtualHWVersion", &info.virtualHWVersion);
  if (DDB_GetInt(descriptor->ddb, "toolsVersion", &number)) {
    info.toolsVersion = number;
  }
  char *adapter = DDB_Get(descriptor->ddb, "adapterType");
  uint32_t adapterType = adapter != nullptr ? DivuVov_AdapterTypeFromName(adapter) : 0;
  info.adapterType = adapterType != 0 ? adapterType : DIVUVOV_ADAPTER_NONE;
  free(adapter);
  info.hasParent = descriptor->parentCID != 0xFFFFFFFF;
  bool complete = hasHWVersion;
  if (info.hasParent) {
    info.parentCID = descriptor->parentCID;
    // Borrowed from the descriptor for the duration of the calls below.
    info.parentFileName = descriptor->parentFileNameHint;
  } else {
    int32_t cylinders = 0;
    int32_t heads = 0;
    int32_t sectors = 0;
    // Geometry is required only of a disk without a parent; a child is complete with the hardware
    // version alone.
    complete = complete && DDB_GetInt(descriptor->ddb, "geometry.cylinders", &cylinders) &&
               DDB_GetInt(descriptor->ddb, "geometry.heads", &heads) &&
               DDB_GetInt(descriptor->ddb, "geometry.sectors", &sectors);
    info.cylinders = static_cast<uint32_t>(cylinders);
    info.heads = static_cast<uint32_t>(heads);
    info.sectors = static_cast<uint32_t>(sectors);
  }
  // Decided before the first extent is touched, so an incomplete descriptor changes no file.
  if (!complete) {
    Log(DSCPTR_PREFIX "Attempt to write incomplete descriptor aborted.  Bad.\n");
    return Fail(DIVUVOV_INVALIDDISK);
  }
  int32_t index = 0;
  for (ExtentListNode *node = extents; node != nullptr; node = node->next, index++) {
    Extent *extent = node->extent;
    info.memberIndex = index;
    // The capacity is that of the one extent, not of the whole disk, and is replaced along with
    // the index for each. If a call fails, the extents before it keep what they were given.
    info.capacity = extent->info.numSectors;
    DivuVovError error = extent->interface->setLegacyInfo(extent, &info);
    if (DivuVov_IsFailure(error)) {
      Log(DSCPTR_PREFIX "SetLegacyInfo failed\n");
      return error;
    }
  }
  return Success();
}

// Composes the plain text in memory, encrypts it with the container's key safe and writes only the
// result. Without a key safe the descriptor counts as read-only.
DivuVovError DescriptorWriteEncrypted(Descriptor *descriptor) {
  if (descriptor->containerKeySafe == nullptr) {
    return Fail(DIVUVOV_RDONLY);
  }
  GrowBuf text;
  GrowBuf_Init(&text);
  DivuVovError error = DescriptorComposeNormal(descriptor, &text);
  if (DivuVov_IsSuccess(error)) {
    EncryptedDescriptorHeader header = {};
    char *adapter = DDB_Get(descriptor->ddb, "adapterType");
    if (adapter != nullptr) {
      /* The field is NUL-padded, not NUL-terminated: a 16-byte name fills it. */
      memcpy(header.adapterType, adapter, strnlen(adapter, sizeof header.adapterType));
      free(adapter);
    } else {
      Log(DSCPTR_PREFIX "%s: couldn't get adapterType\n", descriptor->displayName);
    }
    // Version 3 is used when the disk database has none. It is set again after a failed query, so
    // the result does not depend on what that call left in the variable.
    int32_t hwVersion = 3;
    if (!DDB_GetInt(descriptor->ddb, "virtualHWVersion", &hwVersion)) {
      Log(DSCPTR_PREFIX "%s: couldn't get hwVersion\n", descriptor->displayName);
      hwVersion = 3;
    }
    header.virtualHWVersion = static_cast<uint32_t>(hwVersion);
    header.CID = descriptor->CID;
    uint8_t *bytes = nullptr;
    size_t length = 0;
    error = DescriptorAssembleEncrypted(reinterpret_cast<const char *>(text.data), text.length,
                                        &header, descriptor->containerKeySafe, &bytes, &length);
    if (DivuVov_IsSuccess(error)) {
      FileIODescriptor named;
      FileIO_Init(&named);
      // Written into the region at the embedded offset, with the region's size passed along so
      // that the writer knows the room there is.
      error =
          DescriptorWriteBytesHeld(DescriptorHolder(descriptor, &named), descriptor->embeddedOffset,
                                   descriptor->embeddedSize, bytes, length, false);
      FileIO_Cleanup(&named);
    }
    // Starts as null, so freeing it is also right when nothing was assembled.
    free(bytes);
  }
  GrowBuf_Destroy(&text);
  return error;
}
