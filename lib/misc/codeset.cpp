/*
 * The codeset interface and its ICU engine. The engine is chosen at each call: the fallback
 * (codesetOld.cpp) when ICU is not to be used.
 */
#include "codeset.h"

#include <dlfcn.h>
#include <strings.h>
#include <sys/stat.h>
#include <unicode/putil.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "codesetInt.h"
#include "codesetOld.h"
#include "log.h"
#include "panic.h"
#include "unicodeTypes.h"

namespace {

// The ICU engine is chosen by CodeSet_Init; until then every call uses the fallback.
std::atomic<bool> dontUseIcu{true};

constexpr const char kDefaultIcuDataDir[] = "/etc/ostrel/icu";
constexpr const char kIcuDataFile[] = "icudt72l.dat";
constexpr size_t kPivotUnits = 1024;

/*
 * The ICU library is loaded at its first use, not with the program: most runs convert nothing but
 * ASCII and UTF-8, which the own code handles, and loading it (with the C++ run-time library it
 * needs) and relocating it cost every start of the program milliseconds. The entry points carry
 * the version suffix of the headers the program was built with (ucnv_open_72).
 */
#define CODESET_TEXT(x) #x
#define CODESET_NAME(x) CODESET_TEXT(x)

struct IcuLibrary {
  decltype(&ucnv_open) open;
  decltype(&ucnv_close) close;
  decltype(&ucnv_convertEx) convertEx;
  decltype(&ucnv_setToUCallBack) setToUCallBack;
  decltype(&ucnv_setFromUCallBack) setFromUCallBack;
  decltype(&ucnv_toUChars) toUChars;
  decltype(&u_setDataDirectory) setDataDirectory;
  UConverterToUCallback toStop, toSubstitute, toSkip;
  UConverterFromUCallback fromStop, fromSubstitute, fromSkip;
};

IcuLibrary icuLib{};
std::once_flag icuLoadOnce;
bool icuLoaded = false;
// The data file CodeSet_Init found, handed to ICU when it is loaded; set before any use.
std::string icuDataPath;

template <typename Function>
bool BindIcu(void *library, const char *name, Function *slot) {
  *slot = reinterpret_cast<Function>(dlsym(library, name));
  return *slot != nullptr;
}

void LoadIcu() {
  void *library =
      dlopen("libicuuc.so." CODESET_NAME(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return;
  }
  IcuLibrary bound{};
  bool complete =
      BindIcu(library, CODESET_NAME(ucnv_open), &bound.open) &&
      BindIcu(library, CODESET_NAME(ucnv_close), &bound.close) &&
      BindIcu(library, CODESET_NAME(ucnv_convertEx), &bound.convertEx) &&
      BindIcu(library, CODESET_NAME(ucnv_setToUCallBack), &bound.setToUCallBack) &&
      BindIcu(library, CODESET_NAME(ucnv_setFromUCallBack), &bound.setFromUCallBack) &&
      BindIcu(library, CODESET_NAME(ucnv_toUChars), &bound.toUChars) &&
      BindIcu(library, CODESET_NAME(u_setDataDirectory), &bound.setDataDirectory) &&
      BindIcu(library, CODESET_NAME(UCNV_TO_U_CALLBACK_STOP), &bound.toStop) &&
      BindIcu(library, CODESET_NAME(UCNV_TO_U_CALLBACK_SUBSTITUTE), &bound.toSubstitute) &&
      BindIcu(library, CODESET_NAME(UCNV_TO_U_CALLBACK_SKIP), &bound.toSkip) &&
      BindIcu(library, CODESET_NAME(UCNV_FROM_U_CALLBACK_STOP), &bound.fromStop) &&
      BindIcu(library, CODESET_NAME(UCNV_FROM_U_CALLBACK_SUBSTITUTE), &bound.fromSubstitute) &&
      BindIcu(library, CODESET_NAME(UCNV_FROM_U_CALLBACK_SKIP), &bound.fromSkip);
  if (!complete) {
    dlclose(library);
    return;
  }
  if (!icuDataPath.empty()) {
    bound.setDataDirectory(icuDataPath.c_str());
  }
  icuLib = bound;
  icuLoaded = true;
}

/* The ICU engine when it is chosen and its library loads; else the fallback serves, as it does
 * before CodeSet_Init. */
bool UseIcu() {
  if (dontUseIcu.load(std::memory_order_relaxed)) {
    return false;
  }
  std::call_once(icuLoadOnce, LoadIcu);
  return icuLoaded;
}

void CheckFlags(unsigned int flags) {
  if (flags != CODESET_CONVERT_STOP && flags != CODESET_CONVERT_SUBSTITUTE &&
      flags != CODESET_CONVERT_SKIP) {
    NOT_IMPLEMENTED();
  }
}

struct ConverterCloser {
  void operator()(UConverter *converter) const { icuLib.close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr OpenConverter(const char *name) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(icuLib.open(name, &status));
  if (U_FAILURE(status)) {
    return nullptr;
  }
  return converter;
}

bool SetCallbacks(UConverter *source, UConverter *target, unsigned int flags) {
  UConverterToUCallback toUnicode;
  UConverterFromUCallback fromUnicode;
  switch (flags) {
    case CODESET_CONVERT_STOP:
      toUnicode = icuLib.toStop;
      fromUnicode = icuLib.fromStop;
      break;
    case CODESET_CONVERT_SUBSTITUTE:
      toUnicode = icuLib.toSubstitute;
      fromUnicode = icuLib.fromSubstitute;
      break;
    default:
      toUnicode = icuLib.toSkip;
      fromUnicode = icuLib.fromSkip;
      break;
  }
  UErrorCode status = U_ZERO_ERROR;
  icuLib.setToUCallBack(source, toUnicode, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    return false;
  }
  icuLib.setFromUCallBack(target, fromUnicode, nullptr, nullptr, nullptr, &status);
  return U_SUCCESS(status);
}

bool IcuGenericToGenericGrowBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                                const char *codeOut, unsigned int flags, GrowBuf *buffer);

/* UTF-8 input is made well-formed by the own rules first, as in the fallback engine, so that
 * both engines accept, replace and drop the same bytes. */
bool IcuFromUtf8GrowBuf(const char *bufIn, size_t sizeIn, const char *codeOut, unsigned int flags,
                        GrowBuf *buffer) {
  if (CodeSetIsUtf8Name(codeOut)) {
    return CodeSetCleanUtf8(bufIn, sizeIn, flags, buffer);
  }
  GrowBuf utf8;
  GrowBuf_Init(&utf8);
  bool converted = CodeSetCleanUtf8(bufIn, sizeIn, flags, &utf8) &&
                   IcuGenericToGenericGrowBuf("UTF-8", reinterpret_cast<const char *>(utf8.data),
                                              utf8.length, codeOut, flags, buffer);
  GrowBuf_Destroy(&utf8);
  return converted;
}

bool IcuGenericToGenericGrowBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                                const char *codeOut, unsigned int flags, GrowBuf *buffer) {
  if (sizeIn == 0 || bufIn == nullptr) {
    return true;
  }
  ConverterPtr source = OpenConverter(codeIn);
  if (source == nullptr) {
    return false;
  }
  ConverterPtr target = OpenConverter(codeOut);
  if (target == nullptr || !SetCallbacks(source.get(), target.get(), flags)) {
    return false;
  }
  if (sizeIn >= UINT32_MAX - 3) {
    return false;
  }
  uint32_t startLength = buffer->length;
  uint64_t room = sizeIn + 4;
  UChar pivot[kPivotUnits];
  UChar *pivotSource = pivot;
  UChar *pivotTarget = pivot;
  const char *in = bufIn;
  const char *inEnd = bufIn + sizeIn;
  size_t written = 0;
  for (;;) {
    if (startLength + written + room > UINT32_MAX ||
        !GrowBuf_Resize(buffer, static_cast<uint32_t>(startLength + written + room))) {
      buffer->length = startLength;
      return false;
    }
    char *outStart = reinterpret_cast<char *>(buffer->data) + startLength + written;
    char *out = outStart;
    char *outEnd = outStart + room;
    UErrorCode status = U_ZERO_ERROR;
    icuLib.convertEx(target.get(), source.get(), &out, outEnd, &in, inEnd, pivot, &pivotSource,
                     &pivotTarget, pivot + kPivotUnits, false, true, &status);
    written += static_cast<size_t>(out - outStart);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      room *= 2;
      continue;
    }
    if (U_FAILURE(status)) {
      buffer->length = startLength;
      return false;
    }
    break;
  }
  buffer->length = static_cast<uint32_t>(startLength + written);
  return true;
}

/* Whether a code set name stands for US-ASCII under one of the names this program or the C
 * library give it; ICU knows more aliases, which simply take the converter's road. */
bool IsAsciiName(const char *name) {
  return strcasecmp(name, "US-ASCII") == 0 || strcasecmp(name, "ASCII") == 0 ||
         strcasecmp(name, "ANSI_X3.4-1968") == 0;
}

/* Text of bytes below 0x80 is the same in US-ASCII and UTF-8. Converting it needs no converter:
 * the first ICU converter a process opens costs it milliseconds (the library's data and alias
 * tables), and host names, paths and log texts are nearly always plain ASCII. */
bool IsPlainAsciiBetweenAsciiForms(const char *codeIn, const char *bufIn, size_t sizeIn,
                                   const char *codeOut) {
  if (bufIn == nullptr || sizeIn >= UINT32_MAX ||
      !(IsAsciiName(codeIn) || CodeSetIsUtf8Name(codeIn)) ||
      !(IsAsciiName(codeOut) || CodeSetIsUtf8Name(codeOut))) {
    return false;
  }
  for (size_t i = 0; i < sizeIn; i++) {
    if (static_cast<unsigned char>(bufIn[i]) >= 0x80) {
      return false;
    }
  }
  return true;
}

bool GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                      unsigned int flags, char **bufOut, size_t *sizeOut) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  bool converted = CodeSet_GenericToGenericGrowBuf(codeIn, bufIn, sizeIn, codeOut, flags, &buffer);
  return CodeSetFinishOutput(converted, &buffer, bufOut, sizeOut);
}

}  // namespace

bool CodeSet_Init(const char *icuDataDir) {
  std::string path =
      std::string(icuDataDir != nullptr ? icuDataDir : kDefaultIcuDataDir) + "/" + kIcuDataFile;
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
    icuDataPath = path;
    if (icuLoaded) {
      icuLib.setDataDirectory(path.c_str());
    }
  }
  // The ICU library carries its data, so its engine is usable without the file.
  dontUseIcu.store(false, std::memory_order_relaxed);
  return true;
}

void CodeSet_DontUseIcu(void) {
  dontUseIcu.store(true, std::memory_order_relaxed);
}

namespace {

/* Whether file names can be written in codeSet: the characters every path is made of ("/", ".",
 * letters, digits...) stay the same bytes there and back, as the system's calls expect. UTF-16,
 * UTF-32 or EBCDIC code sets cannot, nor one that no engine converts. */
bool CodeSetServesFileNames(const char *codeSet) {
  static const char kProbe[] =
      "/.-_ 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr size_t kProbeSize = sizeof kProbe - 1;
  char *encoded = nullptr;
  size_t encodedSize = 0;
  if (!CodeSet_GenericToGeneric("UTF-8", kProbe, kProbeSize, codeSet, CODESET_CONVERT_STOP,
                                &encoded, &encodedSize)) {
    return false;
  }
  bool same = encodedSize == kProbeSize && memcmp(encoded, kProbe, kProbeSize) == 0;
  free(encoded);
  char *decoded = nullptr;
  size_t decodedSize = 0;
  same = same && CodeSet_GenericToGeneric(codeSet, kProbe, kProbeSize, "UTF-8",
                                          CODESET_CONVERT_STOP, &decoded, &decodedSize);
  same = same && decodedSize == kProbeSize && memcmp(decoded, kProbe, kProbeSize) == 0;
  free(decoded);
  return same;
}

struct CurrentCodeSet {
  const char *name;
  std::string refused; /* the code set asked for when it could not be used */
};

}  // namespace

const char *CodeSet_GetCurrentCodeSet(void) {
  static const CurrentCodeSet current = [] {
    CurrentCodeSet chosen = {CodeSetOld_GetCurrentCodeSet(), ""};
    if (!CodeSetServesFileNames(chosen.name)) {
      chosen.refused = chosen.name;
      chosen.name = "UTF-8";
    }
    return chosen;
  }();
  // Said once, outside the computation: the log may ask for the code set itself.
  static std::atomic<bool> warned{false};
  if (!current.refused.empty() && !warned.exchange(true)) {
    Warning("The file name encoding \"%s\" cannot name files; UTF-8 is used instead.\n",
            current.refused.c_str());
  }
  return current.name;
}

bool CodeSet_GenericToGenericGrowBuf(const char *codeIn, const char *bufIn, size_t sizeIn,
                                     const char *codeOut, unsigned int flags, GrowBuf *buffer) {
  CheckFlags(flags);
  // Both engines follow the own rules here, without a converter.
  if (IsPlainAsciiBetweenAsciiForms(codeIn, bufIn, sizeIn, codeOut)) {
    return GrowBuf_Append(buffer, bufIn, static_cast<uint32_t>(sizeIn));
  }
  if (bufIn != nullptr && CodeSetIsUtf8Name(codeIn) && CodeSetIsUtf8Name(codeOut)) {
    return CodeSetCleanUtf8(bufIn, sizeIn, flags, buffer);
  }
  if (!UseIcu()) {
    return CodeSetOld_GenericToGenericGrowBuf(codeIn, bufIn, sizeIn, codeOut, flags, buffer);
  }
  if (CodeSetIsUtf8Name(codeIn) && bufIn != nullptr) {
    return IcuFromUtf8GrowBuf(bufIn, sizeIn, codeOut, flags, buffer);
  }
  return IcuGenericToGenericGrowBuf(codeIn, bufIn, sizeIn, codeOut, flags, buffer);
}

bool CodeSet_GenericToGeneric(const char *codeIn, const char *bufIn, size_t sizeIn,
                              const char *codeOut, unsigned int flags, char **bufOut,
                              size_t *sizeOut) {
  return GenericToGeneric(codeIn, bufIn, sizeIn, codeOut, flags, bufOut, sizeOut);
}

bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  return GenericToGeneric("UTF-8", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(), CODESET_CONVERT_STOP,
                          bufOut, sizeOut);
}

bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  return GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-8", CODESET_CONVERT_STOP,
                          bufOut, sizeOut);
}

bool CodeSet_Utf16leToUtf8GrowBuf(const char *bufIn, size_t sizeIn, GrowBuf *buffer) {
  if (!UseIcu()) {
    return CodeSetOld_Utf16leToUtf8GrowBuf(bufIn, sizeIn, buffer);
  }
  return IcuGenericToGenericGrowBuf("UTF-16LE", bufIn, sizeIn, "UTF-8", CODESET_CONVERT_STOP,
                                    buffer);
}

bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  bool converted = CodeSet_Utf16leToUtf8GrowBuf(bufIn, sizeIn, &buffer);
  return CodeSetFinishOutput(converted, &buffer, bufOut, sizeOut);
}

bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  bool converted =
      UseIcu() ? IcuFromUtf8GrowBuf(bufIn, sizeIn, "UTF-16LE", CODESET_CONVERT_STOP, &buffer)
               : CodeSetOld_Utf8ToUtf16leGrowBuf(bufIn, sizeIn, &buffer);
  return CodeSetFinishOutput(converted, &buffer, bufOut, sizeOut);
}

bool CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  return GenericToGeneric("UTF-16LE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                          CODESET_CONVERT_STOP, bufOut, sizeOut);
}

bool CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  return GenericToGeneric("UTF-16BE", bufIn, sizeIn, CodeSet_GetCurrentCodeSet(),
                          CODESET_CONVERT_STOP, bufOut, sizeOut);
}

bool CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut) {
  return GenericToGeneric(CodeSet_GetCurrentCodeSet(), bufIn, sizeIn, "UTF-16LE",
                          CODESET_CONVERT_STOP, bufOut, sizeOut);
}

bool CodeSet_Validate(const char *buffer, ssize_t size, const char *codeSet) {
  if (size < 0) {
    NOT_IMPLEMENTED();
  }
  if (size == 0) {
    return true;
  }
  if (CodeSetIsUtf8Name(codeSet)) {
    // The own rules in both engines.
    const auto *cursor = reinterpret_cast<const uint8_t *>(buffer);
    const uint8_t *end = cursor + size;
    while (cursor < end) {
      size_t badLength = 0;
      int length = CodeSetWellFormedUtf8(cursor, end, &badLength);
      if (length == 0) {
        return false;
      }
      cursor += length;
    }
    return true;
  }
  if (!UseIcu()) {
    char *scratch = nullptr;
    bool valid = GenericToGeneric(codeSet, buffer, static_cast<size_t>(size), "UTF-8",
                                  CODESET_CONVERT_STOP, &scratch, nullptr);
    free(scratch);
    return valid;
  }
  ConverterPtr converter = OpenConverter(codeSet);
  if (converter == nullptr) {
    NOT_IMPLEMENTED();
  }
  UErrorCode status = U_ZERO_ERROR;
  icuLib.setToUCallBack(converter.get(), icuLib.toStop, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    NOT_IMPLEMENTED();
  }
  if (size > INT32_MAX) {
    return false;  // beyond what one ICU call takes; no caller validates that much text
  }
  icuLib.toUChars(converter.get(), nullptr, 0, buffer, static_cast<int32_t>(size), &status);
  return status == U_BUFFER_OVERFLOW_ERROR;
}

bool CodeSet_IsEncodingSupported(const char *name) {
  if (!UseIcu()) {
    // Known to the encoding table, and a name iconv opens.
    return UnicodeIANALookup(name) != STRING_ENCODING_UNKNOWN &&
           CodeSetOld_IsEncodingSupported(name);
  }
  return OpenConverter(name) != nullptr;
}

char *CodeSet_LegacyPathFromUtf16(const utf16_t *) {
  return nullptr;
}
