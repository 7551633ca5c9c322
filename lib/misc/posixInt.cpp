/*
 * The conversion shared by the Posix wrappers, and the environment cache behind Posix_Getenv.
 */
#include "posixInt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "posix.h"

bool PosixConvertToCurrent(const char *text, char **out) {
  if (text == nullptr) {
    *out = nullptr;
    return true;
  }
  *out = Util_SafeStrdup(text);
  return true;
}

char *PosixConvertToUtf8(const char *text) { return Util_SafeStrdup(text); }

namespace {

// Values handed out stay valid through one later change of the variable: the record keeps
// the current value and the one before it.
struct EnvironmentValue {
  char *current;
  char *previous;
};

std::mutex environmentLock;
std::unordered_map<std::string, EnvironmentValue> *environmentCache;

}  // namespace

const char *Posix_Getenv(const char *name) {
  char *localName;
  if (!PosixConvertToCurrent(name, &localName)) {
    errno = EINVAL;
    return nullptr;
  }
  const char *rawValue = getenv(localName);
  free(localName);
  if (rawValue == nullptr) {
    return nullptr;
  }
  char *value = PosixConvertToUtf8(rawValue);

  std::lock_guard<std::mutex> guard(environmentLock);
  if (environmentCache == nullptr) {
    environmentCache = new std::unordered_map<std::string, EnvironmentValue>();
  }
  auto found = environmentCache->find(name);
  if (found == environmentCache->end()) {
    environmentCache->emplace(name, EnvironmentValue{value, nullptr});
    return value;
  }
  EnvironmentValue &record = found->second;
  if (strcmp(record.current, value) == 0) {
    free(value);
    return record.current;
  }
  free(record.previous);
  record.previous = record.current;
  record.current = value;
  return value;
}
