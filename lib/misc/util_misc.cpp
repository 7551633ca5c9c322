/*
 * Small utilities: thread ids, canonical and absolute paths, primes, and the expansion of "~"
 * and "$NAME" in paths taken from settings.
 */
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log.h"
#include "panic.h"
#include "posix.h"
#include "str.h"
#include "util.h"

// Offers process and path helpers that stand on their own, plus the expansion of settings paths.
// Util_ExpandString cuts a text into chunks, replaces those that start with "~" or "$" from the
// environment, the user database or the process, and joins them again. Strings it returns are new
// copies. The one piece of state kept between calls is the flag that records a failed thread id
// system call.
pid_t Util_GetCurrentThreadId(void) {
  // After one failure the system call isn't tried again and the process id serves instead. Relaxed
  // order is enough, as the flag guards no other data.
  static std::atomic<bool> gettidFailed{false};
  if (!gettidFailed.load(std::memory_order_relaxed)) {
    long id = syscall(SYS_gettid);
    if (id != -1) {
      return static_cast<pid_t>(id);
    }
    gettidFailed.store(true, std::memory_order_relaxed);
  }
  return getpid();
}

char *Util_GetCanonicalPath(const char *path) {
  return Posix_RealPath(path);
}

bool Util_IsAbsolutePath(const char *path) {
  return path != nullptr && path[0] == '/';
}

// Returns the smallest prime that is not below n, so a prime n comes back unchanged; 14 gives 17
// after 15 fails.
uint32_t Util_NextPrime(uint32_t n) {
  constexpr uint32_t kLargestPrime = 4294967291u;
  // A larger n has no prime above it in 32 bits, and the search would wrap around.
  if (n > kLargestPrime) {
    Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
  }
  if (n < 3) {
    return 2;
  }
  // Makes the candidate odd; steps of 2 then skip the even numbers, and odd divisors suffice.
  uint32_t candidate = n | 1;
  for (;;) {
    bool prime = true;
    // The divisor is 64 bits wide so that its square can't wrap near the top of the range.
    for (uint64_t divisor = 3; divisor * divisor <= candidate; divisor += 2) {
      if (candidate % divisor == 0) {
        prime = false;
        break;
      }
    }
    if (prime) {
      return candidate;
    }
    candidate += 2;
  }
}

namespace {

constexpr size_t kMaximumChunks = 100;

bool IsNameCharacter(char byte) {
  // The cast is needed because isalnum is undefined for negative char values other than EOF.
  return isalnum(static_cast<unsigned char>(byte)) != 0 || byte == '_';
}

// The home directory of user (the running user's HOME for an empty name); false when unknown.
bool HomeDirectory(const std::string &user, std::string *home) {
  if (user.empty()) {
    const char *value = Posix_Getenv("HOME");
    if (value == nullptr) {
      Warning("Could not expand environment variable HOME.\n");
      return false;
    }
    *home = value;
    return true;
  }
  struct passwd record;
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  // A user who doesn't exist is reported as success with a null result, so both must be tested.
  if (Posix_Getpwnam_r(user.c_str(), &record, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    Warning("Could not get information for user '%s'.\n", user.c_str());
    return false;
  }
  *home = found->pw_dir;
  return true;
}

// Looks up the real user id, not the effective one.
std::string RealUserName() {
  struct passwd record;
  struct passwd *found = nullptr;
  std::vector<char> buffer(16384);
  if (Posix_Getpwuid_r(getuid(), &record, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return "unknown";
}

}  // namespace

// Returns a new string, or null when the text needs more than 100 chunks. "~/a$USER.log" is cut
// into "~", "/a", "$USER" and ".log".
char *Util_ExpandString(const char *text) {
  if (text[0] != '~' && strchr(text, '$') == nullptr) {
    return Util_SafeStrdup(text);
  }
  // Cut into chunks: "$name", a leading "~user" up to the first "/", or a plain run.
  std::vector<std::string> chunks;
  const char *cursor = text;
  while (*cursor != '\0') {
    if (chunks.size() == kMaximumChunks) {
      Log("%s: Filename \"%s\" has too many chunks.\n", "Util_ExpandString", text);
      return nullptr;
    }
    const char *end = cursor + 1;
    if (*cursor == '$') {
      while (IsNameCharacter(*end)) {
        end++;
      }
    } else if (cursor == text && *cursor == '~') {
      while (*end != '\0' && *end != '/') {
        end++;
      }
    } else {
      while (*end != '\0' && *end != '$') {
        end++;
      }
    }
    chunks.emplace_back(cursor, static_cast<size_t>(end - cursor));
    cursor = end;
  }

  for (size_t index = 0; index < chunks.size(); index++) {
    std::string &chunk = chunks[index];
    // A "~" counts only at the start of the text. If the home directory can't be found, the chunk
    // stays as written.
    if (index == 0 && chunk[0] == '~') {
      std::string home;
      if (HomeDirectory(chunk.substr(1), &home)) {
        chunk = home;
      }
    } else if (chunk[0] == '$' && chunk.size() > 1) {
      std::string name = chunk.substr(1);
      const char *value = Posix_Getenv(name.c_str());
      // A set variable wins over the built-in names PID and USER, which match in either case.
      // Unknown names become empty text, with a warning.
      if (value != nullptr) {
        chunk = value;
      } else if (strcasecmp(name.c_str(), "PID") == 0) {
        chunk = std::to_string(getpid());
      } else if (strcasecmp(name.c_str(), "USER") == 0) {
        chunk = RealUserName();
      } else {
        Warning("Environment variable '%s' not defined in '%s'.\n", name.c_str(), text);
        chunk.clear();
      }
    }
  }
  std::string joined;
  for (const std::string &chunk : chunks) {
    joined += chunk;
  }
  return Util_SafeStrdup(joined.c_str());
}

// The log needs nothing of the platform on this system.
void Log_PlatformInit(void) {}

void Log_PlatformExit(void) {}
