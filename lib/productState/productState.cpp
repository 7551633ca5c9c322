/*
 * Product identity. The state is set at most once; the derived strings are made on first use and
 * kept, so the pointers handed out stay valid for the life of the process.
 */
#include "productState.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "escape.h"
#include "log.h"
#include "panic.h"
#include "str.h"
#include "userlock.h"
#include "util.h"

namespace {

// Initially name and version point at string literals; ProductState_Set replaces them with heap
// copies. Nothing here frees or replaces those copies, which is why getters can return the raw
// pointers after dropping the lock.
struct ProductStateData {
  uint32_t product;
  const char *name;
  const char *version;
  uint32_t buildNumber;
  uint64_t capabilities;
  bool set;
};

ProductStateData productState = {0, "QorDivuVov", "5.1.3", 1890807, 0, false};

/* Derived strings, filled once; a reader may fill them, so they are atomic slots. */
std::atomic<char *> buildNumberString{nullptr};
std::atomic<char *> fullVersion{nullptr};
std::atomic<char *> registryRoot{nullptr};

struct ParsedVersion {
  unsigned int major;
  unsigned int minor;
  unsigned int patch;
  bool parsed;
};
// Filled on the first ProductState_ParseVersion call, under the write lock, and reused from then
// on.
ParsedVersion parsedVersion = {0, 0, 0, false};

// Holds the one lock that guards productState and parsedVersion. It is created on first use, so no
// separate init call is needed.
std::atomic<MXUserRWLock *> productStateLockSlot{nullptr};

MXUserRWLock *ProductStateGetLock() {
  MXUserRWLock *lock =
      MXUser_CreateSingletonRWLock(&productStateLockSlot, "productStateLock", 0xFF000000);
  if (lock == nullptr) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/productState/productState", __LINE__);
  }
  return lock;
}

// Holds the read lock for the enclosing scope. A return expression is evaluated before the
// destructor runs, so returned fields are still read under the lock.
class ProductStateReadLock {
 public:
  ProductStateReadLock() : lock_(ProductStateGetLock()) { MXUser_AcquireForRead(lock_); }
  ~ProductStateReadLock() { MXUser_ReleaseRWLock(lock_); }
  ProductStateReadLock(const ProductStateReadLock &) = delete;
  ProductStateReadLock &operator=(const ProductStateReadLock &) = delete;

 private:
  MXUserRWLock *lock_;
};

/* The text cached in slot, made by make() the first time; a racing maker's copy is dropped. */
template <typename Make>
const char *ProductStateCached(std::atomic<char *> *slot, Make make) {
  const char *cached = slot->load();
  if (cached != nullptr) {
    return cached;
  }
  char *made = make();
  char *expected = nullptr;
  // The strong form matters: a weak exchange may fail spuriously and leave expected null, which
  // would then be returned. On a real failure, expected receives the winner's pointer, so every
  // caller gets the same string.
  if (!slot->compare_exchange_strong(expected, made)) {
    free(made);
    return expected;
  }
  return made;
}

/* Decimal only, no sign, no trailing text. */
bool ProductStateParseDecimal(const char *text, uint64_t maximum, uint64_t *value) {
  // Also rejects empty text, because its terminator sorts below '0'; the loop alone would accept
  // it as 0.
  if (*text < '0' || *text > '9') {
    return false;
  }
  uint64_t result = 0;
  for (const char *digit = text; *digit != '\0'; digit++) {
    if (*digit < '0' || *digit > '9') {
      return false;
    }
    unsigned int next = static_cast<unsigned int>(*digit - '0');
    // Tests for overflow before multiplying. With maximum 4294967295 and result 429496729, a next
    // digit of 5 gives a limit of 429496729 and passes, while 6 gives 429496728 and is refused. On
    // failure, *value is left untouched.
    if (result > (maximum - next) / 10) {
      return false;
    }
    result = result * 10 + next;
  }
  *value = result;
  return true;
}

/* ";" and "#" written as "#xx". */
char *ProductStateEscape(const char *value) {
  int bytesToEscape[256] = {0};
  bytesToEscape[static_cast<unsigned char>(';')] = 1;
  // The escape character must be escaped too, or a name that contains "#3b" literally would come
  // back as ";".
  bytesToEscape[static_cast<unsigned char>('#')] = 1;
  char *escaped = Escape_Do('#', bytesToEscape, value, strlen(value), nullptr);
  VERIFY_MEM_ALLOC(escaped);
  return escaped;
}

}  // namespace

// The first call wins and later ones change nothing but log a warning. Call it before the getters
// that cache a derived string and before ProductState_ParseVersion, since those keep what they
// computed from the earlier state.
void ProductState_Set(uint32_t product, const char *name, const char *version, uint32_t buildNumber,
                      uint64_t capabilities) {
  MXUserRWLock *lock = ProductStateGetLock();
  MXUser_AcquireForWrite(lock);
  bool ignored = productState.set;
  if (!ignored) {
    productState.product = product;
    // Null becomes an empty string, so the strlen, strcmp and "%s" uses elsewhere always have a
    // valid pointer.
    productState.name = Util_SafeStrdup(name != nullptr ? name : "");
    productState.version = Util_SafeStrdup(version != nullptr ? version : "");
    productState.buildNumber = buildNumber;
    productState.capabilities = capabilities;
    productState.set = true;
  }
  MXUser_ReleaseRWLock(lock);
  // Logged from a local copy of the flag, after the lock is released, so the logging code does not
  // run under the write lock.
  if (ignored) {
    Warning("Ignoring subsequent product state set\n");
  }
}

// Reads "key=value;" items as written by ProductState_Serialize and passes the result to
// ProductState_Set. The returned flags tell which fields were parsed, not whether the state was
// accepted: they are the same when the set is ignored. Unknown keys are skipped, and the last of
// any duplicates wins.
uint32_t ProductState_Deserialize(const char *text) {
  uint32_t present = 0;
  uint32_t product;
  uint32_t buildNumber;
  uint64_t capabilities;
  std::string name;
  std::string version;
  {
    // Fields absent from the text keep their current values. The scope ends the read lock here
    // because ProductState_Set takes the same lock for writing.
    ProductStateReadLock locker;
    product = productState.product;
    buildNumber = productState.buildNumber;
    capabilities = productState.capabilities;
    name = productState.name;
    version = productState.version;
  }
  const char *cursor = text != nullptr ? text : "";
  while (*cursor != '\0') {
    // Splitting comes before unescaping, so "name=a#3bb;" is one item whose value becomes "a;b".
    const char *end = strchr(cursor, ';');
    std::string item = end != nullptr ? std::string(cursor, end) : std::string(cursor);
    cursor = end != nullptr ? end + 1 : cursor + item.size();
    size_t equals = item.find('=');
    // Drops items with no "=" or nothing after it, so "name=" leaves the name unchanged and its
    // flag clear.
    if (equals == std::string::npos || equals + 1 == item.size()) {
      continue;
    }
    std::string key = item.substr(0, equals);
    std::string escaped = item.substr(equals + 1);
    char *value = Escape_Undo('#', escaped.data(), escaped.size(), nullptr);
    VERIFY_MEM_ALLOC(value);
    uint64_t number;
    if (key == "product") {
      if (ProductStateParseDecimal(value, UINT32_MAX, &number)) {
        product = static_cast<uint32_t>(number);
        present |= PRODUCTSTATE_FLAG_PRODUCT;
      }
    } else if (key == "name") {
      name = value;
      present |= PRODUCTSTATE_FLAG_NAME;
    } else if (key == "version") {
      version = value;
      present |= PRODUCTSTATE_FLAG_VERSION;
    } else if (key == "buildnumber") {
      if (ProductStateParseDecimal(value, UINT32_MAX, &number)) {
        buildNumber = static_cast<uint32_t>(number);
        present |= PRODUCTSTATE_FLAG_BUILDNUMBER;
      }
    } else if (key == "capabilities") {
      if (ProductStateParseDecimal(value, UINT64_MAX, &number)) {
        capabilities = number;
        present |= PRODUCTSTATE_FLAG_CAPABILITIES;
      }
    }
    free(value);
  }
  ProductState_Set(product, name.c_str(), version.c_str(), buildNumber, capabilities);
  return present;
}

// Writes only the fields selected by mask, in a fixed order; a mask of 0 gives an empty string.
// The caller owns the returned copy.
char *ProductState_Serialize(uint32_t mask) {
  std::string text;
  ProductStateReadLock locker;
  // Takes ownership of item and frees it once appended.
  auto appendItem = [&text](char *item) {
    text += item;
    free(item);
  };
  if ((mask & PRODUCTSTATE_FLAG_PRODUCT) != 0) {
    appendItem(Str_SafeAsprintf(nullptr, "%s=%u;", "product", productState.product));
  }
  if ((mask & PRODUCTSTATE_FLAG_NAME) != 0) {
    char *escaped = ProductStateEscape(productState.name);
    appendItem(Str_SafeAsprintf(nullptr, "%s=%s;", "name", escaped));
    free(escaped);
  }
  if ((mask & PRODUCTSTATE_FLAG_VERSION) != 0) {
    char *escaped = ProductStateEscape(productState.version);
    appendItem(Str_SafeAsprintf(nullptr, "%s=%s;", "version", escaped));
    free(escaped);
  }
  if ((mask & PRODUCTSTATE_FLAG_BUILDNUMBER) != 0) {
    appendItem(Str_SafeAsprintf(nullptr, "%s=%u;", "buildnumber", productState.buildNumber));
  }
  if ((mask & PRODUCTSTATE_FLAG_CAPABILITIES) != 0) {
    appendItem(
        Str_SafeAsprintf(nullptr, "%s=%" PRIu64 ";", "capabilities", productState.capabilities));
  }
  return Util_SafeStrdup(text.c_str());
}

uint32_t ProductState_GetProduct(void) {
  ProductStateReadLock locker;
  return productState.product;
}

const char *ProductState_GetName(void) {
  ProductStateReadLock locker;
  return productState.name;
}

const char *ProductState_GetVersion(void) {
  ProductStateReadLock locker;
  return productState.version;
}

uint32_t ProductState_GetBuildNumber(void) {
  ProductStateReadLock locker;
  return productState.buildNumber;
}

const char *ProductState_GetBuildNumberString(void) {
  ProductStateReadLock locker;
  return ProductStateCached(&buildNumberString, [] {
    // Pads to at least five digits: 42 gives "build-00042", while 1890807 gives "build-1890807".
    return Str_SafeAsprintf(nullptr, "build-%05u", productState.buildNumber);
  });
}

const char *ProductState_GetFullVersion(void) {
  return ProductStateCached(&fullVersion, [] {
    // Fetched before the lock below is taken, because that getter takes the read lock itself and
    // the two would otherwise nest on one thread.
    const char *build = ProductState_GetBuildNumberString();
    ProductStateReadLock locker;
    return Str_SafeAsprintf(nullptr, "%s %s", productState.version, build);
  });
}

uint64_t ProductState_GetCapabilities(void) {
  ProductStateReadLock locker;
  return productState.capabilities;
}

const char *ProductState_GetRegistryRoot(void) {
  ProductStateReadLock locker;
  return ProductStateCached(&registryRoot, [] {
    return Str_SafeAsprintf(nullptr, "SOFTWARE\\Ostrel, Inc.\\%s", productState.name);
  });
}

// True if product shares at least one bit with mask, so several products can be tested at once. A
// mask of 0 gives false.
bool ProductState_IsProduct(uint32_t mask) {
  ProductStateReadLock locker;
  return (productState.product & mask) != 0;
}

// Any output pointer may be null if the caller does not need that part.
void ProductState_ParseVersion(unsigned int *major, unsigned int *minor, unsigned int *patch) {
  MXUserRWLock *lock = ProductStateGetLock();
  // A write lock even though this is a query, since the first call fills parsedVersion.
  MXUser_AcquireForWrite(lock);
  if (!parsedVersion.parsed) {
    if (strcmp(productState.version, "e.x.p") == 0) {
      parsedVersion = {4, 0, 0, true};
    } else {
      // Parts that sscanf does not reach stay 0: "5.1.3" gives 5, 1, 3 and "5.1" gives 5, 1, 0.
      unsigned int numbers[3] = {0, 0, 0};
      sscanf(productState.version, "%u.%u.%u", &numbers[0], &numbers[1], &numbers[2]);
      parsedVersion = {numbers[0], numbers[1], numbers[2], true};
    }
  }
  ParsedVersion result = parsedVersion;
  MXUser_ReleaseRWLock(lock);
  if (major != nullptr) {
    *major = result.major;
  }
  if (minor != nullptr) {
    *minor = result.minor;
  }
  if (patch != nullptr) {
    *patch = result.patch;
  }
}
