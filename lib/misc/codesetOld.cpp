/*
 * The fallback engine of the codeset layer: iconv for named code sets, the module's own
 * converters between UTF-8 and UTF-16, and the current code set of the process.
 */
#include "codesetOld.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codeset.h"
#include "codesetInt.h"
#include "endianness.h"
#include "panic.h"
#include "util.h"

namespace {

constexpr size_t kMaximumGrowBufSize = UINT32_MAX;

bool AppendUnit16le(GrowBuf *buffer, uint32_t unit) {
  uint8_t bytes[2];
  Endian_StoreLE16(bytes, static_cast<uint16_t>(unit));
  return GrowBuf_Append(buffer, bytes, 2);
}

bool AppendUtf8(GrowBuf *buffer, uint32_t value) {
  uint8_t bytes[4];
  int count = CodeSetEncodeUtf8(value, bytes);
  return GrowBuf_Append(buffer, bytes, static_cast<uint32_t>(count));
}

// Makes sure at least `room` bytes are free after the data.
bool EnsureRoom(GrowBuf *buffer, size_t room) {
  size_t needed = static_cast<size_t>(buffer->length) + room;
  if (needed > kMaximumGrowBufSize) {
    return false;
  }
  if (needed <= buffer->allocated) {
    return true;
  }
  return GrowBuf_Enlarge(buffer, static_cast<uint32_t>(needed));
}

// Writes the shift sequence that returns a stateful target encoding to its initial state.
bool FlushIconv(iconv_t descriptor, GrowBuf *buffer) {
  for (;;) {
    if (!EnsureRoom(buffer, 16)) {
      return false;
    }
    char *out = reinterpret_cast<char *>(buffer->data) + buffer->length;
    size_t outLeft = buffer->allocated - buffer->length;
    size_t status = iconv(descriptor, nullptr, nullptr, &out, &outLeft);
    buffer->length = static_cast<uint32_t>(out - reinterpret_cast<char *>(buffer->data));
    if (status != static_cast<size_t>(-1)) {
      return true;
    }
    if (errno != E2BIG || !EnsureRoom(buffer, buffer->allocated - buffer->length + 16)) {
      return false;
    }
  }
}

std::string LocaleCodeSet() {
  locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) {
    locale = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }
  if (locale == static_cast<locale_t>(0)) {
    return "ANSI_X3.4-1968";
  }
  std::string codeSet = nl_langinfo_l(CODESET, locale);
  freelocale(locale);
  return codeSet;
}

/* Whether the process runs with more privilege than its caller (set-uid or set-gid): then how it
 * names files is not the caller's to choose. */
bool RunsPrivileged() {
  return getauxval(AT_SECURE) != 0 || getuid() != geteuid() || getgid() != getegid();
}

const char *ComputeCurrentCodeSet() {
  std::string codeSet;
  const char *filenameEncoding = RunsPrivileged() ? nullptr : getenv("G_FILENAME_ENCODING");
  if (filenameEncoding != nullptr && filenameEncoding[0] != '\0') {
    codeSet = filenameEncoding;
    size_t comma = codeSet.find(',');
    if (comma != std::string::npos) {
      codeSet.resize(comma);
    }
    if (codeSet == "@locale") {
      codeSet = LocaleCodeSet();
    }
  } else if (getenv("G_BROKEN_FILENAMES") != nullptr) {
    codeSet = LocaleCodeSet();
  } else {
    codeSet = "UTF-8";
  }
  return Util_SafeStrdup(codeSet.c_str());
}

}  // namespace

const char *CodeSetOld_GetCurrentCodeSet(void) {
  static const char *const currentCodeSet = ComputeCurrentCodeSet();
  return currentCodeSet;
}

bool CodeSetFinishOutput(bool converted, GrowBuf *buffer, char **bufOut, size_t *sizeOut) {
  static const uint8_t terminator[4] = {0, 0, 0, 0};
  if (!converted || !GrowBuf_Append(buffer, terminator, sizeof terminator)) {
    GrowBuf_Destroy(buffer);
    return false;
  }
  uint32_t length = buffer->length - static_cast<uint32_t>(sizeof terminator);
  GrowBuf_Trim(buffer);  // a failed trim keeps the larger block, which is still valid
  *bufOut = static_cast<char *>(GrowBuf_Detach(buffer));
  if (sizeOut != nullptr) {
    *sizeOut = length;
  }
  return true;
}

namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

/* Bytes of one code unit of a code set: what is stepped over after an invalid one. */
size_t CodeUnitSize(const char *name) {
  std::string letters;
  for (; *name != '\0'; name++) {
    if (isalnum(static_cast<unsigned char>(*name))) {
      letters.push_back(static_cast<char>(tolower(static_cast<unsigned char>(*name))));
    }
  }
  auto startsWith = [&letters](const char *prefix) { return letters.rfind(prefix, 0) == 0; };
  if (startsWith("utf32") || startsWith("ucs4") || startsWith("iso10646ucs4")) {
    return 4;
  }
  if (startsWith("utf16") || startsWith("ucs2") || startsWith("iso10646ucs2") ||
      letters == "unicode") {
    return 2;
  }
  return 1;
}

/*
 * Runs iconv over the whole input into buffer. An input sequence iconv refuses (invalid, cut
 * off, or not representable in the target) fails the call when flags is STOP; otherwise
 * `replacement` (may be empty) is written for it and the conversion goes on after it:
 * `stepOver` gives the bytes it takes.
 */
template <typename StepOver>
bool RunIconv(iconv_t descriptor, const char *bufIn, size_t sizeIn, unsigned int flags,
              const std::string &replacement, StepOver stepOver, GrowBuf *buffer) {
  char *in = const_cast<char *>(bufIn);
  size_t inLeft = bufIn == nullptr ? 0 : sizeIn;
  size_t room = 4;
  while (inLeft > 0) {
    if (!EnsureRoom(buffer, room)) {
      return false;
    }
    char *outStart = reinterpret_cast<char *>(buffer->data) + buffer->length;
    char *out = outStart;
    size_t outLeft = buffer->allocated - buffer->length;
    size_t status = iconv(descriptor, &in, &inLeft, &out, &outLeft);
    int error = errno;
    size_t produced = static_cast<size_t>(out - outStart);
    buffer->length += static_cast<uint32_t>(produced);
    if (status != static_cast<size_t>(-1)) {
      continue;  // the input is used up
    }
    if (error == E2BIG) {
      // One character may need more than the free room: ask for more while nothing comes out.
      room = produced > 0 ? 4 : (buffer->allocated - buffer->length) * 2 + 4;
      continue;
    }
    if ((error != EILSEQ && error != EINVAL) || flags == CODESET_CONVERT_STOP) {
      return false;
    }
    if (flags == CODESET_CONVERT_SUBSTITUTE && !replacement.empty() &&
        !GrowBuf_Append(buffer, replacement.data(), static_cast<uint32_t>(replacement.size()))) {
      return false;
    }
    // A sequence cut off by the end of the input ends it.
    size_t step = error == EINVAL ? inLeft : std::min(inLeft, stepOver(in, inLeft));
    in += step;
    inLeft -= step;
  }
  return FlushIconv(descriptor, buffer);
}

/* The target's form of "?", for characters it cannot hold; empty when it has none. */
std::string TargetReplacement(const char *codeOut) {
  iconv_t descriptor = iconv_open(codeOut, "UTF-8");
  if (descriptor == kNoDescriptor) {
    return std::string();
  }
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  std::string replacement;
  if (RunIconv(
          descriptor, "?", 1, CODESET_CONVERT_STOP, std::string(),
          [](const char *, size_t) { return size_t{1}; }, &buffer)) {
    replacement.assign(reinterpret_cast<char *>(buffer.data), buffer.length);
  }
  GrowBuf_Destroy(&buffer);
  iconv_close(descriptor);
  return replacement;
}

/* Any code set into well-formed UTF-8: invalid input is refused, replaced by U+FFFD or dropped
 * by the flags; the own rules decide for UTF-8 input. */
bool DecodeToUtf8(const char *codeIn, const char *bufIn, size_t sizeIn, unsigned int flags,
                  GrowBuf *buffer) {
  if (CodeSetIsUtf8Name(codeIn)) {
    return CodeSetCleanUtf8(bufIn, sizeIn, flags, buffer);
  }
  iconv_t descriptor = iconv_open("UTF-8", codeIn);
  if (descriptor == kNoDescriptor) {
    return false;
  }
  size_t unit = CodeUnitSize(codeIn);
  GrowBuf decoded;
  GrowBuf_Init(&decoded);
  bool converted = RunIconv(
      descriptor, bufIn, sizeIn, flags, "\xEF\xBF\xBD",
      [unit](const char *, size_t) { return unit; }, &decoded);
  iconv_close(descriptor);
  // iconv writes values past U+10FFFF (from UCS-4, say) as UTF-8 of its own: the own rules
  // judge its output too.
  converted = converted && CodeSetCleanUtf8(reinterpret_cast<const char *>(decoded.data),
                                            decoded.length, flags, buffer);
  GrowBuf_Destroy(&decoded);
  return converted;
}

/* Well-formed UTF-8 into any code set: characters the target cannot hold are transliterated
 * where iconv can, else refused, replaced by the target's "?" or dropped by the flags. */
bool EncodeFromUtf8(const char *utf8, size_t size, const char *codeOut, unsigned int flags,
                    GrowBuf *buffer) {
  iconv_t descriptor = kNoDescriptor;
  if (flags != CODESET_CONVERT_STOP) {
    std::string transliterating = std::string(codeOut) + "//TRANSLIT";
    descriptor = iconv_open(transliterating.c_str(), "UTF-8");
  }
  if (descriptor == kNoDescriptor) {
    descriptor = iconv_open(codeOut, "UTF-8");
  }
  if (descriptor == kNoDescriptor) {
    return false;
  }
  std::string replacement =
      flags == CODESET_CONVERT_SUBSTITUTE ? TargetReplacement(codeOut) : std::string();
  bool converted = RunIconv(
      descriptor, utf8, size, flags, replacement,
      [](const char *at, size_t left) {
        int length = CodeSet_GetUtf8(at, at + left, nullptr);
        return static_cast<size_t>(length == 0 ? 1 : length);
      },
      buffer);
  iconv_close(descriptor);
  return converted;
}

}  // namespace

bool CodeSetOld_GenericToGenericGrowBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                                        const char *codeOut, unsigned int flags, GrowBuf *buffer) {
  if (flags != CODESET_CONVERT_STOP && flags != CODESET_CONVERT_SUBSTITUTE &&
      flags != CODESET_CONVERT_SKIP) {
    NOT_IMPLEMENTED();
  }
  if (bufIn == nullptr) {
    sizeIn = 0;
  }
  const uint32_t startLength = buffer->length;
  bool converted;
  if (CodeSetIsUtf8Name(codeOut)) {
    converted = DecodeToUtf8(codeIn, bufIn, sizeIn, flags, buffer);
  } else {
    // Through UTF-8, so that invalid input and characters the target lacks are told apart.
    GrowBuf utf8;
    GrowBuf_Init(&utf8);
    converted = DecodeToUtf8(codeIn, bufIn, sizeIn, flags, &utf8) &&
                EncodeFromUtf8(reinterpret_cast<const char *>(utf8.data), utf8.length, codeOut,
                               flags, buffer);
    GrowBuf_Destroy(&utf8);
  }
  if (!converted) {
    buffer->length = startLength;
  }
  return converted;
}

bool CodeSetOld_IsEncodingSupported(const char *name) {
  for (const auto &[to, from] : {std::pair{"UTF-8", name}, std::pair{name, "UTF-8"}}) {
    iconv_t descriptor = iconv_open(to, from);
    if (descriptor == kNoDescriptor) {
      return false;
    }
    iconv_close(descriptor);
  }
  return true;
}

bool CodeSetOld_Utf8ToUtf16leGrowBuf(const char *bufIn, size_t sizeIn, GrowBuf *buffer) {
  uint32_t startLength = buffer->length;
  const char *end = bufIn + sizeIn;
  for (const char *cursor = bufIn; cursor < end;) {
    uint32_t value;
    int length = CodeSet_GetUtf8(cursor, end, &value);
    bool ok = length != 0 && !(value >= 0xD800 && value <= 0xDFFF) && value <= 0x10FFFF;
    if (ok) {
      if (value <= 0xFFFF) {
        ok = AppendUnit16le(buffer, value);
      } else {
        uint32_t offset = value - 0x10000;
        ok = AppendUnit16le(buffer, 0xD800 + (offset >> 10)) &&
             AppendUnit16le(buffer, 0xDC00 + (offset & 0x3FF));
      }
    }
    if (!ok) {
      buffer->length = startLength;
      return false;
    }
    cursor += length;
  }
  return true;
}

bool CodeSetOld_Utf16leToUtf8GrowBuf(const char *bufIn, size_t sizeIn, GrowBuf *buffer) {
  if (sizeIn % 2 != 0) {
    return false;
  }
  uint32_t startLength = buffer->length;
  const auto *bytes = reinterpret_cast<const uint8_t *>(bufIn);
  size_t units = sizeIn / 2;
  for (size_t index = 0; index < units; index++) {
    uint32_t value = Endian_LoadLE16(bytes + 2 * index);
    bool ok = true;
    if (value >= 0xD800 && value <= 0xDBFF) {
      if (index + 1 >= units) {
        ok = false;
      } else {
        uint32_t low = Endian_LoadLE16(bytes + 2 * index + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
          index++;
        } else {
          ok = false;
        }
      }
    } else if (value >= 0xDC00 && value <= 0xDFFF) {
      ok = false;
    }
    if (!ok || !AppendUtf8(buffer, value)) {
      buffer->length = startLength;
      return false;
    }
  }
  return true;
}

bool CodeSetOld_Utf16beToUtf8GrowBuf(const char *bufIn, size_t sizeIn, GrowBuf *buffer) {
  if (sizeIn % 2 != 0) {
    return false;
  }
  std::vector<char> swapped(bufIn, bufIn + sizeIn);
  for (size_t index = 0; index + 1 < sizeIn; index += 2) {
    std::swap(swapped[index], swapped[index + 1]);
  }
  return CodeSetOld_Utf16leToUtf8GrowBuf(swapped.data(), sizeIn, buffer);
}

bool CodeSetOld_Utf8ToAscii(const char *bufIn, size_t sizeIn, unsigned int flags, char **bufOut,
                            size_t *sizeOut) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  const char *end = bufIn + sizeIn;
  bool converted = true;
  for (const char *cursor = bufIn; converted && cursor < end;) {
    auto byte = static_cast<uint8_t>(*cursor);
    if (byte < 0x80) {
      converted = GrowBuf_Append(&buffer, cursor, 1);
      cursor++;
      continue;
    }
    if (flags == 0) {
      converted = false;
      break;
    }
    if ((flags & 1) != 0) {
      static const char substitute = 0x1A;
      converted = GrowBuf_Append(&buffer, &substitute, 1);
    }
    int length = CodeSet_GetUtf8(cursor, end, nullptr);
    cursor += length == 0 ? 1 : length;
  }
  return CodeSetFinishOutput(converted, &buffer, bufOut, sizeOut);
}

bool CodeSetOld_AsciiToUtf8(const char *bufIn, size_t sizeIn, unsigned int flags, char **bufOut,
                            size_t *sizeOut) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  bool converted = true;
  for (size_t index = 0; converted && index < sizeIn; index++) {
    auto byte = static_cast<uint8_t>(bufIn[index]);
    if (byte < 0x80) {
      converted = GrowBuf_Append(&buffer, &bufIn[index], 1);
    } else if (flags == 0) {
      converted = false;
    } else if ((flags & 1) != 0) {
      static const uint8_t replacement[3] = {0xEF, 0xBF, 0xBD};
      converted = GrowBuf_Append(&buffer, replacement, sizeof replacement);
    }
  }
  return CodeSetFinishOutput(converted, &buffer, bufOut, sizeOut);
}
