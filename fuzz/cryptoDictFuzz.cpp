/*
 * CryptoDict texts: the name/value lists that keys, wrapped data, locators and rings are written
 * in. Every value read as a number and as Base64; the list exported in both forms and imported
 * again.
 *
 * Input: the text.
 */
#include <string>
#include <vector>

#include "cryptoDict.h"
#include "fuzzKeys.h"
#include "fuzzTarget.h"

namespace {

std::string Export(const CryptoDict *dict, bool newline) {
  char *text = nullptr;
  size_t length = 0;
  FUZZ_CHECK(CryptoDict_Export(dict, newline, &text, &length) == CRYPTO_ERROR_SUCCESS);
  FUZZ_CHECK(text[length] == '\0');
  return fuzz::TakeText(text, length);
}

// The pairs are copied in the iterator's order, so they outlive it, and comparing two results
// checks the order of the entries as well as their content.
std::vector<std::pair<std::string, std::string>> Items(CryptoDict *dict) {
  std::vector<std::pair<std::string, std::string>> items;
  CryptoDictIterator *iterator = CryptoDict_IterateBegin(dict);
  FUZZ_CHECK(iterator != nullptr);
  const char *name = nullptr;
  const char *value = nullptr;
  while (CryptoDict_IterateNext(iterator, &name, &value)) {
    FUZZ_CHECK(name != nullptr && value != nullptr);
    items.emplace_back(name, value);
  }
  CryptoDict_IterateEnd(iterator);
  return items;
}

void SetUp() {}

bool Run(const uint8_t *data, size_t size) {
  CryptoDict *dict = nullptr;
  if (CryptoDict_Import(reinterpret_cast<const char *>(data), size, &dict) !=
      CRYPTO_ERROR_SUCCESS) {
    // A failed import must hand back no dictionary, which is why this path has nothing to free.
    FUZZ_CHECK(dict == nullptr);
    return false;
  }
  FUZZ_CHECK(!CryptoDict_HasFailed(dict));
  const std::vector<std::pair<std::string, std::string>> items = Items(dict);
  for (const auto &[name, value] : items) {
    FUZZ_CHECK(CryptoDict_Get(dict, name.c_str()) != CryptoDict_NotFound);
    uint32_t number = 0;
    if (CryptoDict_GetUint(dict, name.c_str(), &number) != CRYPTO_ERROR_SUCCESS) {
      // A value that is not a number must leave 0 behind, not a partly read result.
      FUZZ_CHECK(number == 0);
    }
    uint8_t *bytes = nullptr;
    size_t length = 0;
    if (CryptoDict_GetBase64(dict, name.c_str(), &bytes, &length) == CRYPTO_ERROR_SUCCESS) {
      // Base64 of what decoded gives the bytes again.
      CryptoDict *other = nullptr;
      // The second encoding goes into a dictionary of its own, since adding "b" to dict would
      // change what is exported and compared with items further down.
      FUZZ_CHECK(CryptoDict_Create(&other) == CRYPTO_ERROR_SUCCESS);
      FUZZ_CHECK(CryptoDict_SetBase64(other, "b", bytes, length) == CRYPTO_ERROR_SUCCESS);
      uint8_t *again = nullptr;
      size_t againLength = 0;
      FUZZ_CHECK(CryptoDict_GetBase64(other, "b", &again, &againLength) == CRYPTO_ERROR_SUCCESS);
      // The lengths are compared first, and for a length of 0 the test ends there without using
      // either pointer.
      FUZZ_CHECK(againLength == length &&
                 (length == 0 || std::string(reinterpret_cast<char *>(again), length) ==
                                     std::string(reinterpret_cast<char *>(bytes), length)));
      Crypto_WipeAndFree(again, againLength);
      CryptoDict_Free(other);
    } else {
      // A failed decode must leave null and 0, and the wipe below runs with those values too.
      FUZZ_CHECK(bytes == nullptr && length == 0);
    }
    Crypto_WipeAndFree(bytes, length);
  }

  // Both text forms read back to the same items, and export to the same text.
  const std::string joined = Export(dict, false);
  const std::string lines = Export(dict, true);
  for (const std::string &text : {joined, lines}) {
    CryptoDict *again = nullptr;
    FUZZ_CHECK(CryptoDict_Import(text.data(), text.size(), &again) == CRYPTO_ERROR_SUCCESS);
    FUZZ_CHECK(Items(again) == items);
    // The comparison is with the first export, not with the input, which may spell the same
    // entries differently. The text with line breaks must also come back to the joined form, so
    // neither form may lose anything.
    FUZZ_CHECK(Export(again, false) == joined);
    CryptoDict_Free(again);
  }
  CryptoDict_Free(dict);
  return true;
}

std::vector<std::string> Seeds() {
  CryptoDict *dict = nullptr;
  CryptoDict_Create(&dict);
  CryptoDict_Set(dict, "type", "wrappedData");
  // The value mixes %, :, =, a line break and two control characters, and Run requires all of them
  // to survive export and import.
  CryptoDict_Set(dict, "escaped", "a%b:c=d\n\x01\x7f");
  CryptoDict_SetUint(dict, "rounds", 1000);
  CryptoDict_Set(dict, "octal", "0777");
  // Together with "rounds" and "octal" this gives the number reader three spellings, here with the
  // largest value that 32 bits hold.
  CryptoDict_Set(dict, "hex", "0xffffffff");
  // The leading zero byte shows up any code that takes the data for a C string. Seven bytes are
  // two groups of three and one left over, so their Base64 has 12 characters and ends in two =
  // signs.
  const uint8_t bytes[] = {0, 1, 2, 0xfe, 0xff, '=', ':'};
  CryptoDict_SetBase64(dict, "salt", bytes, sizeof bytes);
  // An empty value has to stay an entry of its own through the round trip.
  CryptoDict_Set(dict, "empty", "");
  std::vector<std::string> seeds = {Export(dict, false), Export(dict, true)};
  CryptoDict_Free(dict);
  return seeds;
}

}  // namespace

OSTREL_FUZZ_TARGET("cryptoDict", SetUp, Run, Seeds)
