/*
 * What every fuzz target shares: the quiet log, the scratch directory on a memory file system,
 * input splitting and the report of a broken invariant.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzzTarget.h"
#include "log.h"
#include "random.h"
#include "ssl.h"

namespace fuzz {

namespace {

// Holds the state that targets share in function-local statics: the registry, the set-up flag and
// the scratch path. Such a static is built on the first call, so Registration objects in other
// translation units can add to the registry before main in whatever order they are initialized.
// Writing and clearing files both go through ScratchDirectory, which makes the directory when the
// path is still empty, so neither needs a call before it. Failures to make or write files end the
// process, while failures to remove them are passed over.
void DiscardLogLine(int, const char *) {}

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
// A negative length is turned down before the cast, where -1 would become the largest size_t.
// OpenSSL reads 1 as success and 0 as failure.
int FixedRandomBytes(unsigned char *buffer, int length) {
  return length >= 0 && Random_Crypto(static_cast<size_t>(length), buffer) ? 1 : 0;
}

int FixedRandomStatus() {
  return 1;
}
#endif

void WriteLogLine(int, const char *text) {
  fputs(text, stderr);
}

void RemoveScratchFiles(const std::string &directory) {
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(directory, error)) {
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::string &ScratchPath() {
  static std::string path;
  return path;
}

void RemoveScratchDirectory() {
  if (!ScratchPath().empty()) {
    RemoveScratchFiles(ScratchPath());
    rmdir(ScratchPath().c_str());
  }
}

}  // namespace

std::vector<const Target *> &Registry() {
  static std::vector<const Target *> targets;
  return targets;
}

void SetUpCommon() {
  static bool done = false;
  if (done) {
    return;
  }
  done = true;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Keys that OpenSSL makes (the seeds' key pairs) come from the fixed sequence that the code
  // under test draws from in fuzzing builds: a seed corpus and a run repeat themselves.
  static const RAND_METHOD fixedRandom = {
      nullptr, FixedRandomBytes, nullptr, nullptr, FixedRandomBytes, FixedRandomStatus,
  };
  SSL_Init(nullptr, nullptr, nullptr);
  // OpenSSL keeps the pointer and not a copy, so the table has to be static.
  RAND_set_rand_method(&fixedRandom);
#endif
  const char *showLog = getenv("OSTREL_FUZZ_LOG");
  Log_SetCallback(showLog != nullptr && *showLog == '1' ? WriteLogLine : DiscardLogLine);
}

const std::string &ScratchDirectory() {
  std::string &path = ScratchPath();
  if (path.empty()) {
    // Files are rewritten for every input: a memory file system keeps that cheap.
    struct stat status {};
    std::string base =
        stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) ? "/dev/shm" : "/tmp";
    std::string pattern = base + "/ostrel-fuzz-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer, and the string's
    // iterators leave out the terminating NUL.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
      fprintf(stderr, "fuzz: cannot make a scratch directory under %s: %s\n", base.c_str(),
              strerror(errno));
      abort();
    }
    path = name.data();
    // Registered after the path's static was constructed, so at exit the handler runs before that
    // string is destroyed.
    atexit(RemoveScratchDirectory);
  }
  return path;
}

std::string WriteScratchFile(const std::string &name, const uint8_t *data, size_t size) {
  std::string path = ScratchDirectory() + "/" + name;
  int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), strerror(errno));
    abort();
  }
  size_t done = 0;
  // write may take fewer bytes than asked: if 4 of 10 go out, the next turn starts at data + 4
  // with 6 left.
  while (done < size) {
    ssize_t written = write(descriptor, data + done, size - done);
    if (written <= 0) {
      fprintf(stderr, "fuzz: cannot write %s: %s\n", path.c_str(), strerror(errno));
      abort();
    }
    done += static_cast<size_t>(written);
  }
  close(descriptor);
  return path;
}

void ClearScratchDirectory() {
  RemoveScratchFiles(ScratchDirectory());
}

std::vector<std::string> SplitInput(const uint8_t *data, size_t size, const std::string &separator,
                                    size_t maxParts) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  // Leaves room for the final part: with maxParts 3, "a,b,c,d" cut at "," gives "a", "b" and
  // "c,d". There is at least one part, even for empty input.
  while (parts.size() + 1 < maxParts) {
    size_t found = input.find(separator, start);
    if (found == std::string::npos) {
      break;
    }
    parts.push_back(input.substr(start, found - start));
    start = found + separator.size();
  }
  parts.push_back(input.substr(start));
  return parts;
}

void CheckFailed(const char *file, int line, const char *condition) {
  fprintf(stderr, "fuzz: invariant broken at %s:%d: %s\n", file, line, condition);
  abort();
}

}  // namespace fuzz
