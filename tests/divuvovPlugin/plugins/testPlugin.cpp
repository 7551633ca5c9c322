/*
 * Plugin libraries the plugin tests load: disk plugins over memory, descriptors that break each
 * registration rule, and a NAS plugin. TEST_PLUGIN_VARIANT picks the library:
 *   1: the full set;  2: only a plugin whose init fails;  3: no entry point.
 * Counters of calls are read through TestPlugin_Count.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pluginInt.h"

namespace {

// Implements disk and NAS plugins whose behaviour the tests steer through the path they open.
// MemOpen parses the options after the '?' into a MemDisk and hands out a pointer to its head; the
// other disk operations cast that pointer back. Small numeric error codes and injected failures
// let a test recognise exactly which answer came through the disk library. The descriptors near
// the end combine these functions into accepted and refused plugins, and the entry point table
// offers them in a fixed order. This map records both call counts and the last value of some
// arguments, and each loaded copy of the library has its own.
std::map<std::string, int> gCounts;

// A counter that does not exist yet is created as 0, so the first call leaves it at 1.
void Bump(const std::string &what) {
  gCounts[what]++;
}

/* A disk over memory; its path is "<name>[?key=value&...]". */
struct MemDisk {
  // Must stay the first member. Callers hold a pointer to this head, and the operations cast it
  // straight back to MemDisk, which relies on both having the same address.
  DivuVovPluginDiskHandle head;
  // The sectors one after another, 512 bytes each; its size is fixed when the disk is opened.
  std::vector<unsigned char> data;
  // Sorted by key, so the key list has a predictable order that tests compare literally.
  std::map<std::string, std::string> metadata;
  // When not 0, each read and write returns this code and moves no data.
  DivuVovPluginError failReadWrite = 0;
  int failFlushes = 0; /* flushes still to fail */
};

// Splits the part after the first '?' at each '&'. "disk1?capacity=64&cid=9" gives capacity "64"
// and cid "9". A piece without '=' is ignored, and a repeated key keeps its last value.
std::map<std::string, std::string> Options(const std::string &path) {
  std::map<std::string, std::string> options;
  size_t query = path.find('?');
  if (query == std::string::npos) {
    return options;
  }
  std::string rest = path.substr(query + 1);
  size_t start = 0;
  // Start can equal the size when the text is empty or ends in '&'. substr then returns an empty
  // piece, which has no '=' and is skipped.
  while (start <= rest.size()) {
    size_t end = rest.find('&', start);
    std::string pair = rest.substr(start, end == std::string::npos ? end : end - start);
    size_t equals = pair.find('=');
    if (equals != std::string::npos) {
      // Cut at the first '=', so a value may itself contain one.
      options[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    // Needed before the step below: npos + 1 wraps round to 0 and the loop would begin again.
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return options;
}

// Reads "64,4,16" as 64, 4 and 16. Numbers that are missing stay 0, so "10" gives 10, 0 and 0,
// which lets a test leave a geometry incomplete.
void Triple(const std::string &text, uint32_t *a, uint32_t *b, uint32_t *c) {
  unsigned long values[3] = {};
  sscanf(text.c_str(), "%lu,%lu,%lu", &values[0], &values[1], &values[2]);
  *a = static_cast<uint32_t>(values[0]);
  *b = static_cast<uint32_t>(values[1]);
  *c = static_cast<uint32_t>(values[2]);
}

// Serves the two-step call for text: a call without a buffer learns the size, a second one gets
// the text. The size counts the final NUL, so "memdisk-meta" needs 13 bytes. It is stored on
// failure too, which is what makes the first step work.
DivuVovPluginError Answer(const std::string &text, char *buffer, size_t size, size_t *needed) {
  *needed = text.size() + 1;
  if (buffer == nullptr || size < text.size() + 1) {
    return DIVUVOV_PLUGIN_E_BUFFER_TOOSMALL;
  }
  memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

// Ignores the three report functions; the count lets a test see that loading twice initialises
// only once.
DivuVovPluginError MemInit(DivuVovPluginReportFunc, DivuVovPluginReportFunc,
                           DivuVovPluginReportFunc) {
  Bump("init:memdisk");
  return 0;
}

void MemExit() {
  Bump("exit:memdisk");
}

// Builds a disk from the path's options. The call is counted before anything can fail, so "open"
// includes refused opens, and "close" matches it only when the opens succeeded.
DivuVovPluginError MemOpen(const char *path, uint32_t mode, DivuVovPluginDiskHandle **handle) {
  Bump("open");
  // Holds the latest mode, not a count; TestPlugin_Count returns it all the same.
  gCounts["lastMode"] = static_cast<int>(mode);
  std::map<std::string, std::string> options = Options(path);
  // Returns the requested code before anything is allocated, so there is no disk to release and
  // the caller's handle is left as it was. Base 0 accepts decimal as well as 0x numbers.
  if (options.count("failopen") != 0) {
    return strtoull(options["failopen"].c_str(), nullptr, 0);
  }
  // The parentheses zero the head before the defaults are applied, so a geometry not named in the
  // path is 0,0,0 and the disk library has to fill it in.
  auto *disk = new MemDisk();
  // Counted in sectors: the default of 2048 is 1 MiB.
  disk->head.capacity =
      options.count("capacity") != 0 ? strtoull(options["capacity"].c_str(), nullptr, 0) : 2048;
  disk->head.adapterType =
      options.count("adapter") != 0 ? static_cast<uint32_t>(atoi(options["adapter"].c_str())) : 1;
  if (options.count("geometry") != 0) {
    Triple(options["geometry"], &disk->head.cylinders, &disk->head.heads, &disk->head.sectors);
  }
  if (options.count("bios") != 0) {
    Triple(options["bios"], &disk->head.biosCylinders, &disk->head.biosHeads,
           &disk->head.biosSectors);
  }
  disk->head.virtualHWVersion =
      static_cast<uint16_t>(options.count("hw") != 0 ? atoi(options["hw"].c_str()) : 0);
  disk->head.descriptorCID = static_cast<uint32_t>(
      options.count("cid") != 0 ? strtoul(options["cid"].c_str(), nullptr, 0) : 0);
  disk->failReadWrite =
      options.count("failrw") != 0 ? strtoull(options["failrw"].c_str(), nullptr, 0) : 0;
  disk->failFlushes = options.count("failflush") != 0 ? atoi(options["failflush"].c_str()) : 0;
  // The whole disk is allocated and zeroed at once, so a capacity of 4096 takes 2 MiB and
  // unwritten sectors read as zeros.
  disk->data.assign(disk->head.capacity * 512, 0);
  // Without a '?' find gives npos and substr keeps the whole path. "disk2?capacity=2048" becomes
  // "disk2", and its uuid "memdisk-disk2".
  std::string name = std::string(path).substr(0, std::string(path).find('?'));
  disk->metadata["uuid"] = "memdisk-" + name;
  disk->metadata["comment"] = "from the plugin";
  *handle = &disk->head;
  return 0;
}

// Deleted as a MemDisk, not as the head, so that the data and the metadata are released as well.
DivuVovPluginError MemClose(DivuVovPluginDiskHandle *handle) {
  Bump("close");
  delete reinterpret_cast<MemDisk *>(handle);
  return 0;
}

DivuVovPluginError MemReadWrite(DivuVovPluginDiskHandle *handle, bool read, uint64_t startSector,
                                uint64_t numSectors, void *buffer) {
  auto *disk = reinterpret_cast<MemDisk *>(handle);
  Bump(read ? "read" : "write");
  // Recorded before any check, so it shows the size of the last request even if that request
  // failed.
  gCounts["lastSectors"] = static_cast<int>(numSectors);
  // Comes before the range check, so the injected code is returned whatever the range.
  if (disk->failReadWrite != 0) {
    return disk->failReadWrite;
  }
  // Subtracting avoids the overflow that startSector + numSectors could have, and the first test
  // keeps the subtraction from going below zero. With capacity 64 and start 60, four sectors pass
  // and five are refused.
  if (startSector > disk->head.capacity || numSectors > disk->head.capacity - startSector) {
    return DIVUVOV_PLUGIN_E_DISK_INVAL;
  }
  unsigned char *bytes = disk->data.data() + startSector * 512;
  if (read) {
    memcpy(buffer, bytes, numSectors * 512);
  } else {
    memcpy(bytes, buffer, numSectors * 512);
  }
  return 0;
}

/* Shows the path without its options; "bad..." cannot be told, "badfill..." fails the fill. */
DivuVovPluginError MemTranslate(const char *path, char *buffer, size_t size, size_t *needed) {
  std::string text = path;
  // rfind with position 0 tests for a prefix. "badfill" has to be tested before "bad", which it
  // also begins with.
  if (text.rfind("badfill", 0) == 0) {
    *needed = 8;
    // Answers the size query properly and fails only once a buffer is given, so the caller's
    // second step meets the error.
    return buffer == nullptr ? DIVUVOV_PLUGIN_E_BUFFER_TOOSMALL : 13;
  }
  // Fails already at the size query and leaves `needed` unset.
  if (text.rfind("bad", 0) == 0) {
    return 13;
  }
  return Answer(text.substr(0, text.find('?')), buffer, size, needed);
}

bool MemFlush(DivuVovPluginDiskHandle *handle) {
  Bump("flush");
  auto *disk = reinterpret_cast<MemDisk *>(handle);
  // Counts down the failures asked for: with failflush=1 the first flush fails and the second
  // succeeds.
  if (disk->failFlushes > 0) {
    disk->failFlushes--;
    return false;
  }
  return true;
}

// Packs the keys one after another, each with its NUL, and closes the list with one more.
// "comment" and "uuid" take 8 + 5 + 1 = 14 bytes.
DivuVovPluginError MemListKeys(DivuVovPluginDiskHandle *handle, char *buffer, size_t size,
                               size_t *needed) {
  auto *disk = reinterpret_cast<MemDisk *>(handle);
  std::string keys;
  for (const auto &entry : disk->metadata) {
    keys += entry.first;
    // Appended as a character, since the NUL is part of the data here and not the end of the
    // string.
    keys += '\0';
  }
  /* The list ends at an empty key; Answer adds its NUL. */
  *needed = keys.size() + 1;
  if (buffer == nullptr || size < keys.size() + 1) {
    return DIVUVOV_PLUGIN_E_BUFFER_TOOSMALL;
  }
  memcpy(buffer, keys.data(), keys.size());
  buffer[keys.size()] = '\0';
  return 0;
}

DivuVovPluginError MemGetMetadata(DivuVovPluginDiskHandle *handle, const char *key, char *buffer,
                                  size_t size, size_t *needed) {
  auto *disk = reinterpret_cast<MemDisk *>(handle);
  auto found = disk->metadata.find(key);
  if (found == disk->metadata.end()) {
    // An unknown key has its own code and leaves `needed` alone, which lets the caller tell it
    // from a buffer that is too small.
    return DIVUVOV_PLUGIN_E_KEY_NOTFOUND;
  }
  return Answer(found->second, buffer, size, needed);
}

// Adds the key or replaces its value without refusing any. A new key appears in the next key list.
DivuVovPluginError MemSetMetadata(DivuVovPluginDiskHandle *handle, const char *key,
                                  const char *value) {
  reinterpret_cast<MemDisk *>(handle)->metadata[key] = value;
  return 0;
}

/* Takes any geometry with a cylinder count. */
DivuVovPluginError MemSetGeometry(DivuVovPluginDiskHandle *, uint32_t adapterType,
                                  uint32_t cylinders, uint32_t heads, uint32_t, uint32_t, uint32_t,
                                  uint32_t) {
  // The values are only recorded, not stored in the disk's head.
  Bump("setGeometry");
  gCounts["lastAdapter"] = static_cast<int>(adapterType);
  gCounts["lastHeads"] = static_cast<int>(heads);
  // Refuses zero cylinders with code 3, which a test looks for in the caller's error.
  return cylinders == 0 ? 3 : 0;
}

// Counting before failing proves that the init was really tried and that its result kept the
// plugin out.
DivuVovPluginError FailingInit(DivuVovPluginReportFunc, DivuVovPluginReportFunc,
                               DivuVovPluginReportFunc) {
  Bump("init:failinit");
  return 1;
}

void PlainExit() {
  Bump("exit:plaindisk");
}

DivuVovPluginError PlainInit(DivuVovPluginReportFunc log, DivuVovPluginReportFunc,
                             DivuVovPluginReportFunc) {
  Bump("init:plaindisk");
  // The report function takes a va_list, which only a function with variable arguments can build.
  // A local struct is the way to define one inside this function.
  struct Reporter {
    static void Call(DivuVovPluginReportFunc function, const char *format, ...) {
      va_list arguments;
      va_start(arguments, format);
      function(format, arguments);
      va_end(arguments);
    }
  };
  // Reaches the log as "plaindisk says hello 7", which shows that format and arguments both arrive
  // intact.
  Reporter::Call(log, "plaindisk says %s %d\n", "hello", 7);
  return 0;
}

// Would succeed if it were called, so a count of 0 means the plugin was skipped earlier and not
// rejected by its init.
DivuVovPluginError DuplicateInit(DivuVovPluginReportFunc, DivuVovPluginReportFunc,
                                 DivuVovPluginReportFunc) {
  Bump("init:duplicate");
  return 0;
}

/*
 * The NAS plugin: claims stores whose server begins with "nas-"; offers clone and statistics.
 */
DivuVovPluginError NasStart(const DivuVovNasFsInfo *fsInfo, uint64_t *session) {
  Bump("nas:start");
  // The null test must come first because strncmp may not be given a null pointer. A store that is
  // not claimed gets 6 and no session number.
  if (fsInfo->server == nullptr || strncmp(fsInfo->server, "nas-", 4) != 0) {
    return 6;
  }
  *session = 42;
  return 0;
}

// One primitive is answered with 6, the others with 0, so a caller sees both outcomes from one
// plugin.
DivuVovPluginError NasQuery(uint64_t, uint32_t primitive) {
  return primitive == 0x4e415332 ? 6 : 0;
}

/* A clone copies the file; a destination named "-s002" fails, as a store that fills up. */
DivuVovPluginError NasCloneFile(const char *source, const char *destination) {
  // Matches anywhere in the destination, so an extension after "-s002" makes no difference.
  if (strstr(destination, "-s002") != nullptr) {
    return 5;
  }
  FILE *in = fopen(source, "rb");
  if (in == nullptr) {
    return 0; /* nothing there to copy: only the request is counted */
  }
  // The "x" makes the open fail when the destination already exists, so a clone does not overwrite
  // a file.
  FILE *out = fopen(destination, "wbx");
  bool copied = out != nullptr;
  char buffer[65536];
  size_t length = 0;
  // fread returns 0 both at the end of the file and on an error, so ferror below has to tell the
  // two apart.
  while (copied && (length = fread(buffer, 1, sizeof buffer, in)) > 0) {
    copied = fwrite(buffer, 1, length, out) == length;
  }
  copied = copied && ferror(in) == 0;
  if (out != nullptr) {
    // fclose stands first in the expression so that the file is closed after a failed copy too.
    // Its result counts because buffered data may be written only at this point.
    copied = fclose(out) == 0 && copied;
  }
  fclose(in);
  return copied ? 0 : 5;
}

// Counts each request, but copies only for the one primitive below and only when both names are
// given.
DivuVovPluginError NasRequest(uint64_t, uint32_t primitive, const char *source,
                              const char *destination, uint32_t mode, void *output,
                              DivuVovNasProgressFunc progress, void *progressData) {
  Bump("nas:request");
  gCounts["nas:lastMode"] = static_cast<int>(mode);
  if (primitive == 0x4e415331 && source != nullptr && destination != nullptr) {
    DivuVovPluginError code = NasCloneFile(source, destination);
    // A failed copy returns here, before any progress is reported.
    if (code != 0) {
      return code;
    }
  }
  if (progress != nullptr) {
    // Reported once, with both numbers equal.
    progress(progressData, 1024 * 1024, 1024 * 1024);
  }
  if (primitive == 0x4e415333 && output != nullptr) {
    // Only the first 64-bit word is written, so the caller's output must have room for at least
    // that.
    static_cast<uint64_t *>(output)[0] = 4096;
  }
  return 0;
}

void NasEnd(uint64_t) {
  Bump("nas:end");
}

// Fills in the three operations a disk plugin must have and leaves the six others null. Plugins
// made with it show how the disk library copes without path translation, flush, metadata and
// geometry.
#define DISK_OPS(open, close, rw)                                                     \
  {                                                                                   \
    .disk = { open, close, rw, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr } \
  }

// The only disk plugin here with all nine operations. The leading fields are the version, a number
// that must not be negative, the type, the name, and the init and exit functions.
const DivuVovPluginDescriptor kMemDisk = {
    1,
    0,
    DIVUVOV_PLUGIN_TYPE_DISK,
    "memdisk",
    MemInit,
    MemExit,
    {.disk = {MemOpen, MemClose, MemReadWrite, MemTranslate, MemFlush, MemListKeys, MemGetMetadata,
              MemSetMetadata, MemSetGeometry}}};
// Has the same type and name as kMemDisk and must follow it in the table, otherwise this one would
// be registered instead.
const DivuVovPluginDescriptor kDuplicate = {1,
                                            0,
                                            DIVUVOV_PLUGIN_TYPE_DISK,
                                            "memdisk",
                                            DuplicateInit,
                                            nullptr,
                                            DISK_OPS(MemOpen, MemClose, MemReadWrite)};
// Shares its name with kMemDisk but not its type, so it is no duplicate. Null init and exit
// functions are allowed.
const DivuVovPluginDescriptor kMemDiskTransport = {1,
                                                   0,
                                                   DIVUVOV_PLUGIN_TYPE_TRANSPORT,
                                                   "memdisk",
                                                   nullptr,
                                                   nullptr,
                                                   DISK_OPS(MemOpen, MemClose, MemReadWrite)};
// Exists under the transport type alone, so a path naming it can only be claimed through that
// type.
const DivuVovPluginDescriptor kTransportOnly = {1,
                                                0,
                                                DIVUVOV_PLUGIN_TYPE_TRANSPORT,
                                                "tonly",
                                                nullptr,
                                                nullptr,
                                                DISK_OPS(MemOpen, MemClose, MemReadWrite)};
const DivuVovPluginDescriptor kNameless = {1,
                                           0,
                                           DIVUVOV_PLUGIN_TYPE_DISK,
                                           nullptr,
                                           nullptr,
                                           nullptr,
                                           DISK_OPS(MemOpen, MemClose, MemReadWrite)};
const DivuVovPluginDescriptor kFuture = {2,
                                         0,
                                         DIVUVOV_PLUGIN_TYPE_DISK,
                                         "futuredisk",
                                         nullptr,
                                         nullptr,
                                         DISK_OPS(MemOpen, MemClose, MemReadWrite)};
// Differs from an accepted plugin in name and in the -1 alone.
const DivuVovPluginDescriptor kHidden = {1,
                                         -1,
                                         DIVUVOV_PLUGIN_TYPE_DISK,
                                         "hiddendisk",
                                         nullptr,
                                         nullptr,
                                         DISK_OPS(MemOpen, MemClose, MemReadWrite)};
// Lacks only the read/write function, one of the required three.
const DivuVovPluginDescriptor kHalf = {1,
                                       0,
                                       DIVUVOV_PLUGIN_TYPE_DISK,
                                       "halfdisk",
                                       nullptr,
                                       nullptr,
                                       DISK_OPS(MemOpen, MemClose, nullptr)};
const DivuVovPluginDescriptor kOddType = {
    1, 0, 7, "oddtype", nullptr, nullptr, DISK_OPS(MemOpen, MemClose, MemReadWrite)};
const DivuVovPluginDescriptor kFailing = {1,
                                          0,
                                          DIVUVOV_PLUGIN_TYPE_DISK,
                                          "failinit",
                                          FailingInit,
                                          nullptr,
                                          DISK_OPS(MemOpen, MemClose, MemReadWrite)};
const DivuVovPluginDescriptor kPlain = {1,
                                        0,
                                        DIVUVOV_PLUGIN_TYPE_DISK,
                                        "plaindisk",
                                        PlainInit,
                                        PlainExit,
                                        DISK_OPS(MemOpen, MemClose, MemReadWrite)};
const DivuVovPluginDescriptor kNas = {1,
                                      0,
                                      DIVUVOV_PLUGIN_TYPE_NAS,
                                      "nasbox",
                                      nullptr,
                                      nullptr,
                                      {.nas = {NasStart, NasQuery, NasRequest, NasEnd}}};
// Like kNas but without the request function, which is enough to keep it out.
const DivuVovPluginDescriptor kHalfNas = {1,
                                          0,
                                          DIVUVOV_PLUGIN_TYPE_NAS,
                                          "halfnas",
                                          nullptr,
                                          nullptr,
                                          {.nas = {NasStart, NasQuery, nullptr, NasEnd}}};

}  // namespace

extern "C" {

// Exported under its plain C name so that dlsym finds it, whatever the default visibility of the
// build. Uses find so that asking for an unknown event returns 0 without adding it to the map.
__attribute__((visibility("default"))) int TestPlugin_Count(const char *what) {
  auto found = gCounts.find(what);
  return found != gCounts.end() ? found->second : 0;
}

#if TEST_PLUGIN_VARIANT == 1 || TEST_PLUGIN_VARIANT == 2
// A const object at namespace scope is private to its source file in C++. Declaring it extern
// first makes the definition below visible to the loader.
__attribute__((visibility(
    "default"))) extern const DivuVovPluginDescriptor *const QorDivuVovPlugin_EntryPoint[];
#endif

#if TEST_PLUGIN_VARIANT == 1
// The order is part of what the tests check. Newer plugins are listed first, so within a type the
// registry shows this table in reverse: "plaindisk" before "memdisk", "tonly" before the transport
// "memdisk". The null pointer ends the table.
const DivuVovPluginDescriptor *const QorDivuVovPlugin_EntryPoint[] = {
    &kMemDisk, &kDuplicate, &kMemDiskTransport, &kTransportOnly, &kNameless, &kFuture,  &kHidden,
    &kHalf,    &kOddType,   &kFailing,          &kPlain,         &kNas,      &kHalfNas, nullptr};
#elif TEST_PLUGIN_VARIANT == 2
// With its only plugin failing, nothing registers from this library. Variant 3 defines no table at
// all but still exports the counter function.
const DivuVovPluginDescriptor *const QorDivuVovPlugin_EntryPoint[] = {&kFailing, nullptr};
#endif

}  // extern "C"
