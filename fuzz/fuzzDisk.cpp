/*
 * The disk-format targets' common road: files out of one input, and a disk opened, read and
 * written through the library's public functions.
 */
#include "fuzzDisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "divuVov.h"
#include "fuzzTarget.h"

namespace fuzz {

namespace {

// Turns a packed input into files and drives the disk library over them, with FUZZ_CHECK on each
// property that must hold whatever the bytes say. SplitDiskInput cuts the input into packed files,
// WriteDiskFile unpacks one into the scratch directory, and DriveDisk runs the optional check and
// repair before ExerciseDisk, so that the open sees the repaired disk. JoinDiskInput goes the
// other way and packs whole files, such as those FilesMadeBy collects, into one input.
// WalkZeroRuns and PackZeroRuns must agree on the marker and its count.
constexpr uint64_t kSectorSize = 512;
/* Sectors read at each place: a disk may claim terabytes, only its edges and middle are read. */
constexpr uint64_t kReadSpan = 128;
constexpr uint64_t kChunk = 64;

uint32_t Code(DivuVovError error) {
  return DivuVov_ErrorCode(error);
}

/* The places read: the start, the middle and the end of the disk. */
std::vector<std::pair<uint64_t, uint64_t>> Places(uint64_t capacity) {
  std::vector<std::pair<uint64_t, uint64_t>> places;
  // A disk of capacity 0 still gives places, of zero sectors each; ReadSectors then makes no call
  // and succeeds.
  places.emplace_back(0, std::min(capacity, kReadSpan));
  if (capacity > kReadSpan) {
    // A disk of 200 sectors has 72 beyond the first span, so span is 64 and the places are 0 to
    // 127, 100 to 163 and 136 to 199. Places may overlap.
    uint64_t span = std::min(capacity - kReadSpan, kChunk);
    places.emplace_back(capacity / 2, std::min(span, capacity - capacity / 2));
    places.emplace_back(capacity - span, span);
  }
  return places;
}

/* Reads count sectors at start in chunks; false when a read fails. */
bool ReadSectors(DiskHandle *handle, uint64_t start, uint64_t count, std::string *bytes) {
  // Sized before the loop, because each chunk is read straight into its place in the string. After
  // a failure the string holds only part of the data, so callers use it only on true.
  bytes->assign(count * kSectorSize, '\0');
  for (uint64_t done = 0; done < count; done += kChunk) {
    // The last chunk may be shorter: 100 sectors are read as 64 and then 36.
    uint64_t sectors = std::min(kChunk, count - done);
    if (DivuVov_IsFailure(DivuVov_Read(handle, start + done, sectors, &(*bytes)[done * kSectorSize],
                                       nullptr, nullptr))) {
      return false;
    }
  }
  return true;
}

// The bytes depend on the sector number alone, so ExerciseDisk can work them out again after the
// reopen instead of keeping them. Sector 0 starts 0x5A, 0x61; sector 1 starts 0xDD.
std::string Pattern(uint64_t sector) {
  std::string data(kSectorSize, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<char>((sector * 131 + i * 7 + 0x5A) & 0xFF);
  }
  return data;
}

uint64_t Capacity(DiskHandle *handle) {
  DivuVovInfo *info = nullptr;
  FUZZ_CHECK(DivuVov_IsSuccess(DivuVov_GetInfo(handle, &info)));
  FUZZ_CHECK(info != nullptr);
  // Copied out before the info is freed; the number is in sectors.
  uint64_t capacity = info->capacity;
  DivuVov_FreeInfo(info);
  return capacity;
}

/* Calls out(position, length) for each piece of packed text and zeros(count) for each zero run,
 * in order. */
template <typename Text, typename Zeros>
void WalkZeroRuns(const std::string &packed, Text text, Zeros zeros) {
  size_t position = 0;
  while (position < packed.size()) {
    size_t found = packed.find(kZeroRun, position);
    // A marker counts only with its four count bytes behind it. One at position 10 of a 20-byte
    // text would need 21 bytes, so the whole rest is passed on as text.
    if (found == std::string::npos || found + kZeroRun.size() + 4 > packed.size()) {
      text(position, packed.size() - position);
      return;
    }
    // The length is 0 when a marker opens the file or directly follows another run, so the
    // callback must accept empty pieces.
    text(position, found - position);
    const uint8_t *count = reinterpret_cast<const uint8_t *>(&packed[found + kZeroRun.size()]);
    // Lowest byte first: 00 00 10 00 is 0x100000, one megabyte of zeros. The top byte is widened
    // before its shift, since shifting it as an int could reach the sign bit.
    zeros(count[0] | count[1] << 8 | count[2] << 16 | static_cast<size_t>(count[3]) << 24);
    position = found + kZeroRun.size() + 4;
  }
}

std::string PackZeroRuns(const std::string &file) {
  constexpr size_t kShortestRun = 64;
  std::string packed;
  size_t position = 0;
  while (position < file.size()) {
    size_t start = file.find_first_not_of('\0', position);
    // When only zeros are left, start and end both become the file's size: the run is written, an
    // empty piece of data follows and the loop ends.
    start = start == std::string::npos ? file.size() : start;
    size_t end = file.find('\0', start);
    end = end == std::string::npos ? file.size() : end;
    // Zeros [position, start), then data [start, end).
    size_t zeros = start - position;
    // A marker with its count takes 11 bytes; runs shorter than 64 stay in the text as they are.
    if (zeros >= kShortestRun) {
      packed += kZeroRun;
      // The byte order WalkZeroRuns reads: 300 zeros (0x12C) are written as 2C 01 00 00.
      for (int shift = 0; shift < 32; shift += 8) {
        packed += static_cast<char>((zeros >> shift) & 0xFF);
      }
    } else {
      packed.append(zeros, '\0');
    }
    packed.append(file, start, end - start);
    position = end;
  }
  return packed;
}

}  // namespace

std::string WriteDiskFile(const std::string &name, const std::string &packed) {
  const std::string path = ScratchDirectory() + "/" + name;
  // O_TRUNC empties a file of the same name left by an earlier input, so none of its bytes show
  // through the holes.
  int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(descriptor >= 0);
  // Zero runs stay holes: large disks cost neither memory nor copying.
  uint64_t size = 0;
  WalkZeroRuns(
      packed,
      [&](size_t position, size_t length) {
        // size is both the write offset and the length so far. Clamping here and for zero runs
        // keeps it at or below kMaxFileSize, so the subtraction cannot wrap; once the file is
        // full, the remaining pieces shrink to nothing.
        length = static_cast<size_t>(std::min<uint64_t>(length, kMaxFileSize - size));
        FUZZ_CHECK(pwrite(descriptor, &packed[position], length, static_cast<off_t>(size)) ==
                   static_cast<ssize_t>(length));
        size += length;
      },
      [&](size_t count) { size += std::min<uint64_t>(count, kMaxFileSize - size); });
  // A zero run at the end only moved size forward; this gives the file its full length.
  FUZZ_CHECK(ftruncate(descriptor, static_cast<off_t>(size)) == 0);
  close(descriptor);
  return path;
}

DiskInput SplitDiskInput(const uint8_t *data, size_t size, size_t maxFiles) {
  DiskInput input;
  // Without a settings byte the settings stay 0, and data is not touched.
  if (size == 0) {
    input.files.resize(maxFiles);
    return input;
  }
  input.settings = data[0];
  input.files = SplitInput(data + 1, size - 1, kFileSeparator, maxFiles);
  // Pads with empty strings, so callers can index all maxFiles entries however few separators the
  // input had.
  input.files.resize(maxFiles);
  return input;
}

std::string JoinDiskInput(uint8_t settings, const std::vector<std::string> &files) {
  std::string input(1, static_cast<char>(settings));
  for (size_t index = 0; index < files.size(); index++) {
    if (index != 0) {
      input += kFileSeparator;
    }
    input += PackZeroRuns(files[index]);
  }
  return input;
}

bool CheckDisk(const std::string &path, bool repair) {
  DivuVovCheckInfo *info = nullptr;
  if (DivuVov_IsFailure(DivuVov_Check(path.c_str(), nullptr, &info))) {
    FUZZ_CHECK(info == nullptr);
    return false;
  }
  FUZZ_CHECK(info != nullptr);
  // A repair that fails is accepted; only one that reports success must leave a disk that checks
  // without errors. The repair works from the findings in info, so info is freed after it.
  if (repair && info->errorsFound && !info->unrepairable &&
      DivuVov_IsSuccess(DivuVov_Repair(path.c_str(), nullptr, info))) {
    // A repaired disk checks clean.
    DivuVovCheckInfo *again = nullptr;
    FUZZ_CHECK(DivuVov_IsSuccess(DivuVov_Check(path.c_str(), nullptr, &again)));
    FUZZ_CHECK(!again->errorsFound);
    DivuVov_FreeCheckInfo(again);
  }
  DivuVov_FreeCheckInfo(info);
  return true;
}

bool DriveDisk(const std::string &path, uint8_t settings) {
  // Bit 2 has no effect without bit 1: settings 6 check and repair, while 4 does neither.
  bool checked = (settings & 2) != 0 && CheckDisk(path, (settings & 4) != 0);
  // ExerciseDisk stands first, so it runs even when the check has already succeeded.
  return ExerciseDisk(path, (settings & 1) != 0, OpensParents(settings)) || checked;
}

std::vector<std::string> FilesMadeBy(void (*make)(const std::string &directory),
                                     const std::vector<std::string> &names) {
  std::string pattern = ScratchDirectory() + "-seed-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  FUZZ_CHECK(mkdtemp(name.data()) != nullptr);
  const std::string directory = name.data();
  make(directory);
  std::vector<std::string> files;
  for (const std::string &file : names) {
    std::ifstream in(directory + "/" + file, std::ios::binary);
    // A file that did not open reads as empty, which keeps the results in step with names.
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  return files;
}

void SetUpDiskLibrary() {
  static bool done = false;
  if (!done) {
    done = true;
    FUZZ_CHECK(DivuVov_Init());
  }
}

bool ExerciseDisk(const std::string &path, bool write, bool parents) {
  const uint32_t chain = parents ? OPEN_PARENT : 0;
  DiskHandle *handle = nullptr;
  DivuVovError error =
      DivuVov_Open(path.c_str(), (write ? 0 : OPEN_RDONLY) | chain, nullptr, &handle);
  if (DivuVov_IsFailure(error)) {
    // A failed open must not leave a handle behind, as nobody would close it.
    FUZZ_CHECK(handle == nullptr);
    return false;
  }
  FUZZ_CHECK(handle != nullptr);
  const uint64_t capacity = Capacity(handle);

  // Reads succeed or fail, and a second read gives the same bytes.
  std::vector<std::pair<uint64_t, std::string>> read;
  for (const auto &[start, count] : Places(capacity)) {
    std::string bytes;
    // A place that cannot be read is no error, but one that was read must read again, with the
    // same bytes.
    if (ReadSectors(handle, start, count, &bytes)) {
      std::string again;
      FUZZ_CHECK(ReadSectors(handle, start, count, &again));
      FUZZ_CHECK(again == bytes);
      read.emplace_back(start, bytes);
    }
  }
  // Nothing is read beyond the end.
  std::string beyond(kSectorSize, '\0');
  FUZZ_CHECK(DivuVov_IsFailure(DivuVov_Read(handle, capacity, 1, beyond.data(), nullptr, nullptr)));

  std::vector<uint64_t> written;
  if (write && capacity > 0) {
    // On a disk of one sector all three are sector 0; writing it repeatedly is harmless, because
    // the pattern for a sector does not change.
    for (uint64_t sector : {uint64_t{0}, capacity / 2, capacity - 1}) {
      std::string data = Pattern(sector);
      // The library may refuse a write; only sectors it accepted are held to the checks below.
      if (DivuVov_IsSuccess(DivuVov_Write(handle, sector, 1, data.data(), nullptr, nullptr))) {
        std::string back(kSectorSize, '\0');
        FUZZ_CHECK(
            DivuVov_IsSuccess(DivuVov_Read(handle, sector, 1, back.data(), nullptr, nullptr)));
        FUZZ_CHECK(back == data);
        written.push_back(sector);
      }
    }
  }
  error = DivuVov_Close(handle);
  // After a failed close nothing is expected of the written data. The result is still true, since
  // the disk did open.
  if (written.empty() || DivuVov_IsFailure(error)) {
    return true;
  }
  // What was written and closed stays written.
  handle = nullptr;
  // Opened with the same choice about parents as before, but read-only, so this pass cannot change
  // what it verifies.
  FUZZ_CHECK(Code(DivuVov_Open(path.c_str(), OPEN_RDONLY | chain, nullptr, &handle)) ==
             DIVUVOV_SUCCESS);
  FUZZ_CHECK(Capacity(handle) == capacity);
  for (uint64_t sector : written) {
    std::string back(kSectorSize, '\0');
    FUZZ_CHECK(DivuVov_IsSuccess(DivuVov_Read(handle, sector, 1, back.data(), nullptr, nullptr)));
    FUZZ_CHECK(back == Pattern(sector));
  }
  DivuVov_Close(handle);
  return true;
}

}  // namespace fuzz
