/*
 * Small services other modules lean on: throttling, checksums, hex dumps, escaped lists,
 * derived file names, dotted versions, option parsing, process names and backtraces.
 */
#include "util.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "escape.h"
#include "file.h"
#include "fileIO.h"
#include "log.h"
#include "msg.h"
#include "panic.h"
#include "posix.h"
#include "str.h"

// Returns true for counts below 100, then for multiples of 100 up to 10000, multiples of 10000 up
// to a million, and multiples of a million beyond. So 99 and 300 pass, while 250 and 10100 do not.
// The function keeps no state; the caller does the counting.
bool Util_Throttle(uint32_t count) {
  return count < 100 || (count < 10000 && count % 100 == 0) ||
         (count < 1000000 && count % 10000 == 0) || count % 1000000 == 0;
}

// The byte count is rounded up to whole words: 5 bytes make (5 + 3) / 4 = 2 words, so the buffer
// must be readable up to that rounded size, and the padding bytes enter the sum.
uint32_t Util_XorChecksum32(const uint32_t *words, size_t byteCount) {
  uint32_t checksum = 0;
  for (size_t index = 0; index < (byteCount + 3) / 4; index++) {
    checksum ^= words[index];
  }
  return checksum;
}

uint32_t Util_XorChecksum(const void *buffer, size_t length) {
  const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
  uint32_t checksum = 0;
  size_t whole = length / 4;
  for (size_t index = 0; index < whole; index++) {
    uint32_t word;
    // Copying through memcpy lets the buffer start at any alignment, which a direct word read
    // would not.
    memcpy(&word, bytes + 4 * index, sizeof word);
    checksum ^= word;
  }
  for (size_t index = 0; index < length % 4; index++) {
    // The 1 to 3 leftover bytes go into the low lanes first, where a little-endian load would put
    // them if the tail were padded with zeros.
    checksum ^= uint32_t{bytes[4 * whole + index]} << (8 * index);
  }
  return checksum;
}

// On a little-endian host the result equals Util_XorChecksum over the concatenated pieces, however
// the data is split.
uint32_t Util_XorChecksumVectors(const struct iovec *vectors, int count) {
  uint32_t checksum = 0;
  size_t offset = 0;
  for (int index = 0; index < count; index++) {
    uint32_t piece = Util_XorChecksum(vectors[index].iov_base, vectors[index].iov_len);
    // A piece that starts off a word boundary has its bytes in the wrong lanes, so its checksum is
    // rotated by the misalignment. After a 3-byte vector the rotation is 24 bits: the next
    // vector's first byte lands in bits 24-31 and its second wraps to bits 0-7, as it would at
    // offset 4.
    unsigned rotation = 8 * (offset % 4);
    checksum ^= std::rotl(piece, static_cast<int>(rotation));
    offset += vectors[index].iov_len;
  }
  return checksum;
}

// Table-driven CRC-32 in the reflected form, with the register starting as all ones and inverted
// at the end. An empty buffer gives 0.
uint32_t Util_Crc32(const uint8_t *buffer, size_t length) {
  // The table is built on the first call; initialization of a local static is thread-safe, so
  // concurrent first callers need no lock.
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t entry = 0; entry < 256; entry++) {
      uint32_t value = entry;
      for (int bit = 0; bit < 8; bit++) {
        value = (value & 1) != 0 ? 0xEDB88320 ^ (value >> 1) : value >> 1;
      }
      entries[entry] = value;
    }
    return entries;
  }();
  uint32_t crc = 0xFFFFFFFF;
  for (size_t index = 0; index < length; index++) {
    crc = table[(crc ^ buffer[index]) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

uint32_t Util_HashString(const char *string) {
  uint32_t hash = 5381;
  for (const char *cursor = string; *cursor != '\0'; cursor++) {
    // Bytes are sign-extended whatever the platform's plain char is, so 0xFF adds -1 rather than
    // 255. Dropping the casts could change hashes of non-ASCII text between platforms. For "a" the
    // result is 5381 * 33 + 97 = 177670.
    hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*cursor)));
  }
  return hash;
}

// One step of the Lehmer generator, previous * 16807 modulo 2^31 - 1, without a division.
uint32_t Util_MinStdRandom(uint32_t previous) {
  uint64_t product = uint64_t{previous} * 16807;
  // Since 2^31 is congruent to 1 for this modulus, the high part can simply be added to the low 31
  // bits. The high part stays below 33614 for a 32-bit input, so one further correction is enough.
  uint64_t sum = (product >> 31) + (product & 0x7FFFFFFF);
  if (sum > 0x7FFFFFFF || sum == 0) {
    // Masking off 2^31 and adding 1 subtracts the modulus. The same expression turns a sum of 0
    // into 1, so an input of 0 does not lock the sequence at zero.
    sum = (sum & 0x7FFFFFFF) + 1;
  }
  return static_cast<uint32_t>(sum);
}

// Writes as many bytes as fit and returns false if some were left out. With a nonzero outputSize
// the text is terminated even when truncated.
bool Util_HexDump(char *output, size_t outputSize, const uint8_t *bytes, size_t count) {
  if (outputSize == 0) {
    return false;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  // A byte costs two digits and a separator, and the last separator's place is taken by the
  // terminator. A 10-byte buffer therefore holds 3 bytes of input in 9 characters.
  size_t fitting = outputSize / 3;
  size_t dumped = count < fitting ? count : fitting;
  for (size_t index = 0; index < dumped; index++) {
    output[3 * index] = kDigits[bytes[index] >> 4];
    output[3 * index + 1] = kDigits[bytes[index] & 15];
    output[3 * index + 2] = ' ';
  }
  output[dumped == 0 ? 0 : 3 * dumped - 1] = '\0';
  return dumped == count;
}

// Encodes the strings as one printable-safe C string: each is followed by a zero byte, then zero
// bytes and '#' itself are escaped with '#'. Util_SplitEscapedList reverses this. The caller owns
// the result.
char *Util_JoinEscapedList(const char *const *strings, size_t count) {
  std::string joined;
  for (size_t index = 0; index < count; index++) {
    joined.append(strings[index]);
    joined.push_back('\0');
  }
  int escapes[256] = {};
  // Zero bytes must be escaped so that they don't end the returned string early, and '#' so that a
  // literal one isn't read as an escape.
  escapes[0] = 1;
  escapes[static_cast<unsigned char>('#')] = 1;
  char *escaped = Escape_Do('#', escapes, joined.data(), joined.size(), nullptr);
  VERIFY_MEM_ALLOC(escaped);
  return escaped;
}

// On success returns an allocated, null-terminated array of separately allocated strings, owned by
// the caller. On a list without its final zero byte it returns null and leaves *count untouched.
// An empty input yields zero pieces and an array holding just the null.
char **Util_SplitEscapedList(const char *string, size_t *count) {
  size_t length;
  char *joined = Escape_Undo('#', string, strlen(string), &length);
  VERIFY_MEM_ALLOC(joined);
  // Every string is followed by its zero byte, so a proper list ends with one.
  if (length > 0 && joined[length - 1] != '\0') {
    free(joined);
    return nullptr;
  }
  size_t pieces = 0;
  for (size_t index = 0; index < length; index++) {
    pieces += joined[index] == '\0';
  }
  // The extra zeroed slot is the null terminator of the array.
  char **list = static_cast<char **>(Util_SafeCalloc(pieces + 1, sizeof(char *)));
  size_t start = 0;
  for (size_t piece = 0; piece < pieces; piece++) {
    list[piece] = Util_SafeStrdup(joined + start);
    // The step past the zero byte keeps empty strings: "a", zero, zero gives "a" and "". The check
    // above guarantees that strlen stops inside the buffer.
    start += strlen(joined + start) + 1;
  }
  free(joined);
  *count = pieces;
  return list;
}

namespace {

// The directory of a path without trailing separators, and its last component. A file in
// the root directory keeps "/" as its directory, so that a derived name stays absolute.
void SplitDirectory(const char *path, std::string *directory, std::string *last) {
  char *directoryPart = nullptr;
  char *lastPart = nullptr;
  File_GetPathName(path, &directoryPart, &lastPart);
  *directory = directoryPart;
  *last = lastPart;
  free(directoryPart);
  free(lastPart);
  if (directory->empty() && path[0] == '/') {
    directory->push_back('/');
  }
}

}  // namespace

// Builds a name next to path. With a base, that replaces the last component; without one, the last
// component is kept and its final extension replaced, so "/a/b.txt" with "log" gives "/a/b.log".
// The extension is passed without its dot. The caller frees the result.
char *Util_DeriveFileName(const char *path, const char *base, const char *extension) {
  if (path == nullptr || (base == nullptr && extension == nullptr)) {
    Warning("invalid use of function\n");
    return nullptr;
  }
  std::string directory;
  std::string last;
  SplitDirectory(path, &directory, &last);
  bool bare = directory.empty() || directory == ".";
  const char *separator = directory == "/" ? "" : "/";
  if (base != nullptr) {
    // An absolute base ignores the directory of path, and a directory that is empty or "." is not
    // put in front.
    if (base[0] == '/' || bare) {
      return extension == nullptr ? Str_SafeAsprintf(nullptr, "%s", base)
                                  : Str_SafeAsprintf(nullptr, "%s.%s", base, extension);
    }
    return extension == nullptr
               ? Str_SafeAsprintf(nullptr, "%s%s%s", directory.c_str(), separator, base)
               : Str_SafeAsprintf(nullptr, "%s%s%s.%s", directory.c_str(), separator, base,
                                  extension);
  }
  size_t dot = last.rfind('.');
  if (dot != std::string::npos) {
    last.resize(dot);
  }
  if (bare) {
    return Str_SafeAsprintf(nullptr, "%s.%s", last.c_str(), extension);
  }
  return Str_SafeAsprintf(nullptr, "%s%s%s.%s", directory.c_str(), separator, last.c_str(),
                          extension);
}

// Compares up to five numeric components and returns -1, 0 or 1. Missing components count as 0, so
// "6.5" equals "6.5.0", and 6.10 is above 6.9 because the comparison is numeric.
int Util_CompareDottedVersions(const char *versionA, const char *versionB) {
  int componentsA[5] = {};
  int componentsB[5] = {};
  if (sscanf(versionA, "%d.%d.%d.%d.%d", &componentsA[0], &componentsA[1], &componentsA[2],
             &componentsA[3], &componentsA[4]) < 1) {
    // Text that does not start with a number, the empty string included, is treated as version 1.
    componentsA[0] = 1;
  }
  if (sscanf(versionB, "%d.%d.%d.%d.%d", &componentsB[0], &componentsB[1], &componentsB[2],
             &componentsB[3], &componentsB[4]) < 1) {
    componentsB[0] = 1;
  }
  for (int index = 0; index < 5; index++) {
    if (componentsA[index] != componentsB[index]) {
      return componentsA[index] < componentsB[index] ? -1 : 1;
    }
  }
  return 0;
}

// Expands the path, creates the directory if stat fails, and then checks that it can be read,
// written and searched. Apart from a failed expansion, failures append a message for the user.
bool Util_EnsureDirectory(const char *path, int mode) {
  char *expanded = Util_ExpandString(path);
  if (expanded == nullptr) {
    return false;
  }
  bool ready = false;
  struct stat status;
  if (Posix_Stat(expanded, &status) != 0) {
    if (Posix_Mkdir(expanded, static_cast<mode_t>(mode)) != 0) {
      Msg_Append("@&!*@*@(msg.util.msde.mkdir)Cannot create directory \"%s\": %s.\n", expanded,
                 Err_ErrnoToString(errno));
      free(expanded);
      return false;
    }
  } else if (!S_ISDIR(status.st_mode)) {
    Msg_Append("@&!*@*@(msg.util.msde.notDir)The path \"%s\" exists, but it is not a directory.\n",
               expanded);
    free(expanded);
    return false;
  }
  if (FileIO_Access(expanded, FILEIO_ACCESS_EXISTS | FILEIO_ACCESS_READ | FILEIO_ACCESS_WRITE |
                                  FILEIO_ACCESS_EXEC) != FILEIO_SUCCESS) {
    Msg_Append("@&!*@*@(msg.util.msde.noAccess)Directory \"%s\" is not accessible: %s.\n", expanded,
               Err_ErrnoToString(errno));
  } else {
    ready = true;
  }
  free(expanded);
  return ready;
}

// Derives getopt's short option string from the same table that describes the long options, then
// makes one getopt_long call. Call it repeatedly, as with getopt_long, whose position lives in the
// global optind.
int Util_ParseOptions(int argc, char *const argv[], const struct option *options, int mode) {
  std::string shortOptions;
  // A leading '+' stops parsing at the first non-option argument; a leading '-' returns
  // non-options in place with option code 1. Other modes keep getopt's default.
  if (mode == 1) {
    shortOptions.push_back('+');
  } else if (mode == 2) {
    shortOptions.push_back('-');
  }
  std::vector<struct option> longOptions;
  // The table ends at an entry with neither name nor value. A null name alone marks an option that
  // has only a short form.
  for (const struct option *entry = options; entry->name != nullptr || entry->val != 0; entry++) {
    // Values outside 1 to 255 cannot be a short option character, so such entries are reachable by
    // their long name only.
    if (entry->val >= 1 && entry->val <= 255) {
      shortOptions.push_back(static_cast<char>(entry->val));
      if (entry->has_arg == required_argument) {
        shortOptions.push_back(':');
      } else if (entry->has_arg == optional_argument) {
        shortOptions.append("::");
      }
    }
    // Entries without a name are left out because getopt_long takes a null name as the end of its
    // table.
    if (entry->name != nullptr) {
      longOptions.push_back(*entry);
    }
  }
  longOptions.push_back(option{nullptr, 0, nullptr, 0});
  return getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
}

bool Util_IsRoot(void) {
  return geteuid() == 0;
}

bool Util_ReturnTrue(void) {
  return true;
}

void Util_Exit(int status) {
  exit(status);
}

// Ends the process without running atexit handlers or flushing stdio buffers, unlike Util_Exit.
void Util_ExitNow(int status) {
  _exit(status);
}

// Reads the name from the first line of the process's status file in /proc. The output buffer is
// written only on success.
bool Util_GetProcessName(pid_t pid, char *buffer, size_t size) {
  char path[64];
  Str_Sprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  int descriptor = Posix_Open(path, O_RDONLY);
  if (descriptor < 0) {
    Warning("%s: Error: cannot open %s\n", "Util_GetProcessName", path);
    return false;
  }
  // One byte more than is read, leaving room for the terminator that sscanf needs.
  char contents[129];
  ssize_t bytesRead;
  do {
    bytesRead = read(descriptor, contents, 128);
  } while (bytesRead < 0 && errno == EINTR);
  close(descriptor);
  if (bytesRead <= 0) {
    Warning("%s: Error: could not read %s\n", "Util_GetProcessName", path);
    return false;
  }
  contents[bytesRead] = '\0';
  char name[129];
  // The blanks in the format match any whitespace, including the tab that Linux writes after the
  // colon. The width of 128 fits name with its terminator.
  if (sscanf(contents, "Name:   %128[^\n]\n", name) != 1) {
    Warning("%s: Error, could not parse contents of %s\n", "Util_GetProcessName", path);
    return false;
  }
  // The kernel escapes special characters such as newlines in this field, so the name is decoded
  // before its length is checked against the buffer.
  Escape_UnescapeCString(name);
  size_t length = strlen(name);
  if (length + 1 > size) {
    Warning("%s: Error, process name (%zu bytes) is larger than output buffer\n",
            "Util_GetProcessName", length);
    return false;
  }
  memcpy(buffer, name, length + 1);
  return true;
}

// Output callback for the backtrace functions that sends one formatted line to the log and ensures
// that it ends in a newline.
void UtilBacktraceLogLine(void *data, const char *format, ...) {
  (void)data;
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  // Two bytes are held back so that a newline and a terminator still fit after a line that fills
  // the buffer.
  int length = Str_Vsnprintf(line, sizeof line - 2, format, arguments);
  va_end(arguments);
  if (length < 0) {
    // With no usable length from the formatter, the text that did reach the buffer is measured
    // instead.
    length = static_cast<int>(strlen(line));
  }
  if (length == 0 || line[length - 1] != '\n') {
    line[length] = '\n';
    line[length + 1] = '\0';
  }
  Log("%s", line);
}

namespace {

// Bounds the two address arrays that the callers of WalkFrames keep on the stack.
constexpr size_t kMaximumFrames = 256;
// The largest accepted distance between neighbouring frame records, 32 KiB; a longer jump ends the
// walk.
constexpr uintptr_t kFrameReach = 0x8000;

// The top of the calling thread's stack, 0 when unknown: a frame record must lie below it.
uintptr_t StackTop() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
    return 0;
  }
  void *base = nullptr;
  size_t size = 0;
  int error = pthread_attr_getstack(&attributes, &base, &size);
  pthread_attr_destroy(&attributes);
  // The attribute gives the lowest address of the stack, so adding the size yields its upper end.
  return error == 0 ? reinterpret_cast<uintptr_t>(base) + size : 0;
}

// Follows the saved frame pointers (each frame record holds the caller's frame pointer, then
// the return address) while they climb the stack in small steps.
size_t WalkFrames(uintptr_t *frame, uintptr_t *frames, uintptr_t *returns, size_t limit) {
  size_t count = 0;
  uintptr_t top = StackTop();
  while (frame != nullptr && count < limit) {
    uintptr_t address = reinterpret_cast<uintptr_t>(frame);
    // Both words of the record must fit below the top. Testing address > top first keeps the
    // unsigned subtraction from wrapping. With an unknown top this bound is skipped.
    if (top != 0 && (address > top || top - address < 2 * sizeof(uintptr_t))) {
      break;
    }
    frames[count] = reinterpret_cast<uintptr_t>(frame);
    returns[count] = frame[1];
    count++;
    uintptr_t next = frame[0];
    uintptr_t current = reinterpret_cast<uintptr_t>(frame);
    // Requiring a strictly higher address rules out loops and also stops on a zero link. From
    // 0x7000, a link to 0x7040 is followed, but one to 0x10000 is 0x9000 away and ends the walk.
    // The current frame has already been recorded.
    if (next <= current || next - current > kFrameReach || next % sizeof(uintptr_t) != 0) {
      break;
    }
    frame = reinterpret_cast<uintptr_t *>(next);
  }
  return count;
}

}  // namespace

// Prints the frames in two passes, raw addresses first and symbols second, so the plain trace is
// already out before dladdr is called. A null pointer starts at this function's own frame. Code
// built without frame pointers can cut the trace short.
void Util_BacktraceFromFrame(uintptr_t *framePointer, Util_OutputFunc output, void *data) {
  if (framePointer == nullptr) {
    framePointer = static_cast<uintptr_t *>(__builtin_frame_address(0));
  }
  uintptr_t frames[kMaximumFrames];
  uintptr_t returns[kMaximumFrames];
  size_t count = WalkFrames(framePointer, frames, returns, kMaximumFrames);
  for (size_t index = 0; index < count; index++) {
    output(data, "Backtrace[%d] %#08" PRIxPTR " eip %#08" PRIxPTR " \n", static_cast<int>(index),
           frames[index], returns[index]);
  }
  for (size_t index = 0; index < count; index++) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(returns[index]), &info) != 0) {
      output(data,
             "SymBacktrace[%d] %#08" PRIxPTR " eip %#08" PRIxPTR
             " in function %s in object %s loaded at %#08" PRIxPTR "\n",
             static_cast<int>(index), frames[index], returns[index],
             info.dli_sname != nullptr ? info.dli_sname : "(null)",
             info.dli_fname != nullptr ? info.dli_fname : "(null)",
             reinterpret_cast<uintptr_t>(info.dli_fbase));
    } else {
      output(data, "SymBacktrace[%d] %#08" PRIxPTR " eip %#08" PRIxPTR " \n",
             static_cast<int>(index), frames[index], returns[index]);
    }
  }
}

void Util_BacktraceWithFunc(int bugNumber, Util_OutputFunc output, void *data) {
  if (bugNumber != 0) {
    output(data, "Backtrace for bugNr=%d\n", bugNumber);
  } else {
    output(data, "Backtrace:\n");
  }
  Util_BacktraceFromFrame(static_cast<uintptr_t *>(__builtin_frame_address(0)), output, data);
}

void Util_Backtrace(int bugNumber) {
  Util_BacktraceWithFunc(bugNumber, UtilBacktraceLogLine, nullptr);
}

void Util_BacktraceToLog(uintptr_t *framePointer) {
  Util_BacktraceFromFrame(framePointer, UtilBacktraceLogLine, nullptr);
}

// Stores at most count return addresses, capped at 256, innermost first, and returns how many were
// written. Slots beyond that number are left as they were.
size_t Util_CollectReturnAddresses(uintptr_t *framePointer, uintptr_t *addresses, size_t count) {
  if (framePointer == nullptr) {
    framePointer = static_cast<uintptr_t *>(__builtin_frame_address(0));
  }
  uintptr_t frames[kMaximumFrames];
  uintptr_t returns[kMaximumFrames];
  size_t limit = count < kMaximumFrames ? count : kMaximumFrames;
  size_t found = WalkFrames(framePointer, frames, returns, limit);
  memcpy(addresses, returns, found * sizeof(uintptr_t));
  return found;
}
