/*
 * Encodings of dictionary files: UTF-8, US-ASCII and ISO-8859-1 are converted here.
 */
#include <langinfo.h>
#include <strings.h>

#include "dictionaryInt.h"

namespace {

constexpr int32_t kUtf8 = 0;
constexpr int32_t kAscii = 7;
constexpr int32_t kLatin1 = 8;

struct EncodingName {
  const char *name;
  int32_t encoding;
};

const EncodingName kNames[] = {
    {"UTF-8", kUtf8},
    {"UTF8", kUtf8},
    {"ASCII", kAscii},
    {"US-ASCII", kAscii},
    {"ANSI_X3.4-1968", kAscii},
    {"us", kAscii},
    {"ISO-8859-1", kLatin1},
    {"ISO_8859-1", kLatin1},
    {"ISO8859-1", kLatin1},
    {"latin1", kLatin1},
    {"l1", kLatin1},
};

bool DictionaryValidUtf8(const std::string &bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = bytes[i];
    size_t extra;
    uint32_t codePoint;
    if (c < 0x80) {
      i++;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      codePoint = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      codePoint = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      codePoint = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= bytes.size()) {
      return false;
    }
    for (size_t k = 1; k <= extra; k++) {
      unsigned char next = bytes[i + k];
      if ((next & 0xC0) != 0x80) {
        return false;
      }
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if ((extra == 2 && (codePoint < 0x800 || (codePoint >= 0xD800 && codePoint <= 0xDFFF))) ||
        (extra == 3 && (codePoint < 0x10000 || codePoint > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

int32_t DictionaryEncodingFromName(const char *name) {
  for (const EncodingName &entry : kNames) {
    if (strcasecmp(entry.name, name) == 0) {
      return entry.encoding;
    }
  }
  return -2;
}

const char *DictionaryEncodingName(int32_t encoding) {
  switch (DictionaryResolveEncoding(encoding)) {
    case kUtf8:
      return "UTF-8";
    case kAscii:
      return "ASCII";
    case kLatin1:
      return "ISO-8859-1";
    default:
      return "UTF-8";
  }
}

int32_t DictionaryResolveEncoding(int32_t encoding) {
  if (encoding != -1) {
    return encoding;
  }
  int32_t local = DictionaryEncodingFromName(nl_langinfo(CODESET));
  return local == -2 ? kUtf8 : local;
}

bool DictionaryDecode(const std::string &bytes, int32_t encoding, std::string *utf8) {
  switch (DictionaryResolveEncoding(encoding)) {
    case kUtf8:
      if (!DictionaryValidUtf8(bytes)) return false;
      *utf8 = bytes;
      return true;
    case kAscii:
      for (unsigned char c : bytes) {
        if (c >= 0x80) return false;
      }
      *utf8 = bytes;
      return true;
    case kLatin1:
      utf8->clear();
      for (unsigned char c : bytes) {
        if (c < 0x80) {
          *utf8 += static_cast<char>(c);
        } else {
          *utf8 += static_cast<char>(0xC0 | (c >> 6));
          *utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      return true;
    default:
      return false;
  }
}

bool DictionaryEncode(const std::string &utf8, int32_t encoding, std::string *bytes) {
  switch (DictionaryResolveEncoding(encoding)) {
    case kUtf8:
      *bytes = utf8;
      return true;
    case kAscii:
      for (unsigned char c : utf8) {
        if (c >= 0x80) return false;
      }
      *bytes = utf8;
      return true;
    case kLatin1:
      bytes->clear();
      for (size_t i = 0; i < utf8.size(); i++) {
        unsigned char c = utf8[i];
        if (c < 0x80) {
          *bytes += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
          *bytes += static_cast<char>(((c & 0x03) << 6) | (utf8[i + 1] & 0x3F));
          i++;
        } else {
          return false;
        }
      }
      return true;
    default:
      return false;
  }
}
