/*
 * Information URLs. The table is fixed at build time; only the redirects and the parameter
 * values change, both under "urlLock".
 */
#include "url.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "panic.h"
#include "str.h"
#include "userlock.h"
#include "util.h"

namespace {

// Builds information page addresses from a topic id, an optional redirect and the parameters that
// the topic asks for. Callers first store parameter values and redirects; URL_Make then looks up
// the id, swaps in the redirect and appends the escaped values chosen by the entry's mask. Ids and
// masks don't change, so they are read without the lock, while redirects and values are used under
// it. URL_Exit frees the values but leaves the redirects in place.
constexpr uint32_t kMaskBuild = 1u << URL_PARAM_BUILD;
constexpr uint32_t kMaskLogAndCore = (1u << URL_PARAM_LOG_FILE) | (1u << URL_PARAM_CORE_LOCATION);

struct URLEntry {
  unsigned int id;
  // Bit n stands for parameter slot n.
  uint32_t parameterMask;
  unsigned int redirect;  // 0: none
};

/* Topic ids of the product's information pages. Position 0 stays empty. */
URLEntry urlTable[] = {
    {0, 0, 0},           {1, 0, 0},           {2, 0, 0},
    {3, 0, 0},           {4, 0, 0},           {5, 0, 0},
    {6, 0, 0},           {7, 0, 0},           {8, kMaskLogAndCore, 0},
    {9, 0, 0},           {10, 0, 0},          {11, 0, 0},
    {12, 0, 0},          {17, kMaskBuild, 0}, {18, kMaskBuild, 0},
    {19, kMaskBuild, 0}, {26, kMaskBuild, 0}, {27, kMaskBuild, 0},
    {28, kMaskBuild, 0}, {33, 0, 0},          {34, 0, 0},
    {35, 0, 0},          {80, kMaskBuild, 0}, {81, kMaskBuild, 0},
    {1078, 0, 0},
};

// The position in the array below is the slot number, so its order must match the URL_PARAM
// constants. The slot owns its value, a heap copy or null when unset.
struct URLParameterSlot {
  const char *name;
  char *value;
};

URLParameterSlot urlParameters[URL_PARAM_COUNT] = {
    {"", nullptr},
    {"logFile", nullptr},
    {"coreLocation", nullptr},
    {"build", nullptr},
};

constexpr const char *kBuildNumber = "1890807";
constexpr const char *kPageFormat = "http://www.ostrel.example/info?id=%u";

std::atomic<MXUserExclLock *> urlLockSlot{nullptr};

// The lock is created on first use through the atomic slot, so no setup call is needed.
MXUserExclLock *URLGetLock() {
  MXUserExclLock *lock = MXUser_CreateSingletonExclLock(&urlLockSlot, "urlLock", 0xFF000000);
  VERIFY(lock != nullptr);
  return lock;
}

// Holds the lock for a scope, so early returns release it too. Copying is disabled because a copy
// would release it a second time.
class URLLocker {
 public:
  URLLocker() : lock_(URLGetLock()) { MXUser_AcquireExclLock(lock_); }
  ~URLLocker() { MXUser_ReleaseExclLock(lock_); }
  URLLocker(const URLLocker &) = delete;
  URLLocker &operator=(const URLLocker &) = delete;

 private:
  MXUserExclLock *lock_;
};

// The caller must hold the lock. A null value just empties the slot.
void URLSetSlot(int slot, const char *value) {
  free(urlParameters[slot].value);
  urlParameters[slot].value = value == nullptr ? nullptr : Util_SafeStrdup(value);
}

}  // namespace

void URL_SetParameter(int slot, const char *value) {
  if (slot < 0 || slot >= URL_PARAM_COUNT) {
    Warning("%s: Invalid parameter %d.\n", "URL_SetParameter", slot);
    return;
  }
  URLLocker locker;
  URLSetSlot(slot, value);
}

void URL_Exit(void) {
  URLLocker locker;
  for (int slot = 0; slot < URL_PARAM_COUNT; slot++) {
    URLSetSlot(slot, nullptr);
  }
}

// Sends an id to another page; a redirectId of 0 removes the redirect. The target isn't checked
// against the table. Returns false for id 0 or an unknown id.
bool URL_SetRedirect(unsigned int id, unsigned int redirectId) {
  if (id == 0) {
    Warning("%s: Invalid ID %d.\n", "URL_SetRedirect", id);
    return false;
  }
  bool found = false;
  {
    URLLocker locker;
    for (URLEntry &entry : urlTable) {
      if (entry.id == id) {
        entry.redirect = redirectId;
        found = true;
      }
    }
  }
  // The warning is issued after the inner scope has released the lock.
  if (!found) {
    Warning("%s: ID %d doesn't exist.\n", "URL_SetRedirect", id);
  }
  return found;
}

// Copies ASCII letters and digits and writes other bytes as "%" and two hex digits. Text that
// doesn't fit is cut, but the buffer is terminated whenever size isn't 0.
void URL_Escape(const char *text, char *buffer, size_t size) {
  if (size == 0) {
    return;
  }
  static const char hexDigits[] = "0123456789abcdef";
  size_t out = 0;
  for (const unsigned char *byte = reinterpret_cast<const unsigned char *>(text);
       *byte != '\0' && size - out > 4; byte++) {
    if (isascii(*byte) && isalnum(*byte)) {
      buffer[out++] = static_cast<char>(*byte);
    } else {
      buffer[out++] = '%';
      buffer[out++] = hexDigits[*byte >> 4];
      buffer[out++] = hexDigits[*byte & 0xF];
    }
  }
  buffer[out] = '\0';
}

// Returns a string that the caller must free, or null for id 0 or an unknown id.
char *URL_Make(unsigned int id, bool withParameters) {
  if (id == 0) {
    return nullptr;
  }
  const URLEntry *entry = nullptr;
  for (const URLEntry &candidate : urlTable) {
    if (candidate.id == id) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    return nullptr;
  }
  URLLocker locker;
  // A redirect changes just the page number; the parameters still follow the mask of the id asked
  // for.
  char *url = Str_SafeAsprintf(nullptr, kPageFormat, entry->redirect != 0 ? entry->redirect : id);
  if (withParameters) {
    // The built-in build number fills in when none was set, and stays in the slot until replaced
    // or cleared.
    if (urlParameters[URL_PARAM_BUILD].value == nullptr) {
      URLSetSlot(URL_PARAM_BUILD, kBuildNumber);
    }
    for (int slot = 0; slot < URL_PARAM_COUNT; slot++) {
      if ((entry->parameterMask & (1u << slot)) == 0 || urlParameters[slot].value == nullptr) {
        continue;
      }
      char name[1024];
      char value[1024];
      URL_Escape(urlParameters[slot].name, name, sizeof name);
      URL_Escape(urlParameters[slot].value, value, sizeof value);
      // The old string is an input of the new one, so it can be freed only afterwards.
      char *longer = Str_SafeAsprintf(nullptr, "%1$s&%2$s=%3$s", url, name, value);
      free(url);
      url = longer;
    }
  }
  return url;
}
