/*
 * Encodings of dictionary files, through the Unicode layer.
 */
#include <cstdlib>

#include "dictionaryInt.h"
#include "unicodeBase.h"
#include "unicodeTypes.h"

// Maps encoding names to numbers and back, and converts dictionary text between UTF-8 and a file's
// encoding. A name that is not supported gives the unknown value instead of an error. Both
// converters resolve the encoding number first, and on failure return false with the output string
// left as it was.
int32_t DictionaryEncodingFromName(const char *name) {
  StringEncoding encoding = UnicodeIANALookup(name);
  return Unicode_IsEncodingValid(encoding) ? encoding : STRING_ENCODING_UNKNOWN;
}

const char *DictionaryEncodingName(int32_t encoding) {
  return Unicode_EncodingEnumToName(Unicode_ResolveEncoding(encoding));
}

int32_t DictionaryResolveEncoding(int32_t encoding) {
  return Unicode_ResolveEncoding(encoding);
}

bool DictionaryDecode(const std::string &bytes, int32_t encoding, std::string *utf8) {
  encoding = Unicode_ResolveEncoding(encoding);
  // Checked before converting, so malformed input ends here with nothing allocated.
  if (!Unicode_IsBufferValid(bytes.data(), static_cast<ssize_t>(bytes.size()), encoding)) {
    return false;
  }
  char *converted =
      Unicode_AllocWithLength(bytes.data(), static_cast<ssize_t>(bytes.size()), encoding);
  if (converted == nullptr) {
    return false;
  }
  *utf8 = converted;
  free(converted);
  return true;
}

bool DictionaryEncode(const std::string &utf8, int32_t encoding, std::string *bytes) {
  size_t length = 0;
  char *encoded = Unicode_ToEncodedBytesWithLength(utf8.c_str(), Unicode_ResolveEncoding(encoding),
                                                   static_cast<ssize_t>(utf8.size()), &length);
  if (encoded == nullptr) {
    return false;
  }
  // The explicit length keeps zero bytes inside the result, which encodings such as UTF-16
  // produce.
  bytes->assign(encoded, length);
  free(encoded);
  return true;
}
