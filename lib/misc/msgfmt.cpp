/*
 * MsgFmt: typed argument arrays. A format is scanned once to learn the type of every argument
 * position, the arguments are fetched in position order, and a typed engine formats them again
 * later, one conversion at a time through the system's own printf engine so that the output is
 * the same as a direct Str_ call would give.
 */
#include "msgfmt.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "err.h"
#include "errTable.h"
#include "panic.h"
#include "str.h"
#include "util.h"

// The work runs in two halves that meet in the MsgFmtArg array. MsgFmt_GetArgs walks the format
// with MsgFmtParseFormat, whose callback MsgFmtGetArg1 records a type per position in a
// MsgFmtState; it then rejects gaps, reads the va_list and copies the strings. MsgFmt_Asprintf and
// MsgFmt_Snprintf pass such an array to MsgFmtFormat, which checks each conversion against the
// stored type before printing. Storage is either the heap, released with MsgFmt_FreeArgs, or one
// caller buffer with the array first and the strings behind it, the layout the two offset
// functions rely on. Types must all be recorded before the first string is copied, because in a
// buffer the array grows in place.
static_assert(sizeof(wchar_t) == sizeof(int32_t), "wide strings are kept in 4-byte units");

namespace {

// 'n' is listed although nothing here prints it: the scanner has to recognise it so that
// MsgFmtGetArg1 can refuse it with its own message.
constexpr char kConversions[] = "ACEFGSXacdefginopsux";
// Characters allowed between the percent sign and the conversion. '*' is absent, so
// MsgFmtParseFormat rejects a star width or precision with -2, while MsgFmtFormat accepts one when
// the array already holds its value.
constexpr char kSpecifierCharacters[] = " #'+-.0123456789ILZhjlqtz";
// '0' counts as a flag, so in "08d" the zero is consumed here and the width is 8.
constexpr char kFlagCharacters[] = " #'+-0";

/* Length modifiers after normalisation. */
enum MsgFmtModifier : char {
  // "I32" also ends up here, since a 32-bit integer is what a bare conversion takes.
  kModifierNone = 0,
  kModifierChar = 'H',  // hh
  kModifierShort = 'h',
  // Kept apart from kModifierLongLong although both fetch 64 bits: MsgFmtFormat lets 'l' print a
  // stored INT32 as well, but "ll" only an INT64.
  kModifierLong = 'l',
  kModifierLongLong = 'L',  // ll, L, q, I64
  kModifierIntMax = 'j',
  kModifierPtrDiff = 't',
  kModifierSize = 'z',  // z, Z, I
};

bool MsgFmtIsConversion(char c) {
  // strchr also finds the terminating zero of the set, so without the first test the end of a
  // format would count as a conversion and the scanners would run past it.
  return c != '\0' && strchr(kConversions, c) != nullptr;
}

bool MsgFmtIsOneOf(char c, const char *set) {
  return c != '\0' && strchr(set, c) != nullptr;
}

/* A decimal number of at least one digit; false when it would pass INT_MAX. */
bool MsgFmtParseDecimal(const char **cursor, const char *end, int *value) {
  // On failure neither *cursor nor *value is changed, so a caller can go on from where it was.
  const char *p = *cursor;
  if (p == end || !isdigit(static_cast<unsigned char>(*p))) {
    return false;
  }
  long long result = 0;
  for (; p != end && isdigit(static_cast<unsigned char>(*p)); p++) {
    result = result * 10 + (*p - '0');
    // Testing after each digit keeps result small enough never to overflow long long: 2147483647
    // passes, 2147483648 is refused at its last digit.
    if (result > INT_MAX) {
      return false;
    }
  }
  *value = static_cast<int>(result);
  *cursor = p;
  return true;
}

/* Reads a length modifier at *cursor (bounded by end). */
MsgFmtModifier MsgFmtParseModifier(const char **cursor, const char *end) {
  const char *p = *cursor;
  auto startsWith = [&](const char *text) {
    size_t length = strlen(text);
    // The remaining length is compared first because the specifier text is bounded by end, not
    // necessarily by a zero byte.
    return static_cast<size_t>(end - p) >= length && strncmp(p, text, length) == 0;
  };
  MsgFmtModifier modifier = kModifierNone;
  size_t used = 0;
  // The switch below reads *p, which must not happen at end.
  if (p == end) {
    return kModifierNone;
  }
  // The longer spellings are tried before the single letters. Were 'h' tested first, "hhd" would
  // leave "hd" behind, and MsgFmtParseSpec, which wants exactly one character after the modifier,
  // would reject it.
  if (startsWith("hh")) {
    modifier = kModifierChar, used = 2;
  } else if (startsWith("ll")) {
    modifier = kModifierLongLong, used = 2;
  } else if (startsWith("I64")) {
    modifier = kModifierLongLong, used = 3;
  } else if (startsWith("I32")) {
    modifier = kModifierNone, used = 3;
  } else {
    used = 1;
    switch (*p) {
      case 'h':
        modifier = kModifierShort;
        break;
      case 'l':
        modifier = kModifierLong;
        break;
      case 'L':
      case 'q':
        modifier = kModifierLongLong;
        break;
      case 'j':
        modifier = kModifierIntMax;
        break;
      case 't':
        modifier = kModifierPtrDiff;
        break;
      case 'z':
      case 'Z':
      case 'I':
        modifier = kModifierSize;
        break;
      default:
        // No modifier found: the cursor stays where it is, so the character is read next as the
        // conversion.
        used = 0;
        break;
    }
  }
  *cursor = p + used;
  return modifier;
}

// What the scanner needs in order to type an argument. Flags and width are checked but not kept,
// since they do not affect the type. The contents are complete only when MsgFmtParseSpec returns
// 0.
struct MsgFmtSpec {
  // Counted from 1 and at most kMaxPosition; the array index is position - 1.
  int position;
  int precision;  // -1 none
  MsgFmtModifier modifier;
  char conversion;
};

/* No call passes more arguments than this (the C library's own bound on positions); a larger
 * position would only size the argument array out of all proportion. */
constexpr int kMaxPosition = 4096;

/* Parses one specifier of the scanner: position text and specifier text. 0 or -2. */
int MsgFmtParseSpec(const char *position, unsigned int positionLength, const char *specifier,
                    unsigned int specifierLength, MsgFmtSpec *spec) {
  const char *cursor = position;
  const char *end = position + positionLength;
  // The whole text must be digits, so the cursor has to reach end. Position 0 is refused because
  // it would index the entry before the array.
  if (!MsgFmtParseDecimal(&cursor, end, &spec->position) || cursor != end || spec->position == 0 ||
      spec->position > kMaxPosition) {
    return -2;
  }
  cursor = specifier;
  end = specifier + specifierLength;
  while (cursor != end && MsgFmtIsOneOf(*cursor, kFlagCharacters)) {
    cursor++;
  }
  // Read only to step over the digits and refuse a value beyond INT_MAX; the number itself is
  // dropped.
  int width;
  if (cursor != end && isdigit(static_cast<unsigned char>(*cursor)) &&
      !MsgFmtParseDecimal(&cursor, end, &width)) {
    return -2;
  }
  spec->precision = -1;
  if (cursor != end && *cursor == '.') {
    cursor++;
    // A point without digits means precision 0, as in C, so "%.s" keeps no characters, whereas a
    // missing point leaves -1 and keeps them all.
    spec->precision = 0;
    if (cursor != end && isdigit(static_cast<unsigned char>(*cursor)) &&
        !MsgFmtParseDecimal(&cursor, end, &spec->precision)) {
      return -2;
    }
  }
  spec->modifier = MsgFmtParseModifier(&cursor, end);
  // Exactly one character may remain. "-8.3ld" loses the flag, the width 8, the precision 3 and
  // the 'l', leaving "d"; anything left over on either side of the conversion fails.
  if (end - cursor != 1 || !MsgFmtIsConversion(*cursor)) {
    return -2;
  }
  spec->conversion = *cursor;
  return 0;
}

/* Forgets everything parsed so far and records the error text. */
void MsgFmtError(MsgFmtState *state, const char *format, ...) __attribute__((format(printf, 2, 3)));

void MsgFmtError(MsgFmtState *state, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // On the heap the text is a fresh allocation that the caller of MsgFmt_GetArgs ends up owning.
  // Freeing up to maxArgs rather than numArgs is possible because MsgFmtGrow zeroes new entries,
  // so those not yet filled hold no string or a null one.
  if (state->bufStart == nullptr) {
    MsgFmt_FreeArgs(state->args, state->maxArgs);
    free(state->error);
    state->error = Str_Vasprintf(nullptr, format, arguments);
    VERIFY_MEM_ALLOC(state->error);
  } else {
    // With a caller buffer the text is written from the start, over the argument array, which is
    // given up anyway. The error then lives in the buffer, or is the constant below when there is
    // no room, and must not be freed.
    state->bufFree = state->bufStart;
    if (state->bufFree < state->bufEnd) {
      // A text that does not fit takes the rest of the buffer, cut.
      size_t room = static_cast<size_t>(state->bufEnd - state->bufFree);
      Str_Vsnprintf(state->bufFree, room, format, arguments);
      state->error = state->bufFree;
      state->bufFree = state->bufEnd;
    } else {
      state->error = const_cast<char *>("MsgFmt_GetArgs: out of memory");
    }
  }
  va_end(arguments);
  // The array is now freed or overwritten, so the state must stop referring to it.
  state->args = nullptr;
  state->numArgs = 0;
  state->maxArgs = 0;
}

/* Storage for the array's strings: the heap, or the caller buffer. */
void *MsgFmtAllocate(MsgFmtState *state, size_t size, size_t alignment) {
  if (state->bufStart == nullptr) {
    // malloc already aligns for the types stored here, so alignment matters only in a caller
    // buffer.
    return malloc(size);
  }
  uintptr_t free = reinterpret_cast<uintptr_t>(state->bufFree);
  // Rounds up to a multiple of alignment, which must be a power of two: with alignment 4, an
  // address ending in 0x01 becomes 0x04 and one ending in 0x04 stays.
  uintptr_t aligned = (free + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(state->bufEnd);
  // The first test has to come before the subtraction, because rounding up can step past end and
  // the unsigned difference would then wrap to a huge room. On failure bufFree is not moved.
  if (aligned > end || end - aligned < size) {
    return nullptr;
  }
  state->bufFree = reinterpret_cast<char *>(aligned + size);
  return reinterpret_cast<void *>(aligned);
}

/* Grows the array to hold position entries; new entries are zeroed. 0 or -1. */
int MsgFmtGrow(MsgFmtState *state, int position) {
  // Positions may come in any order, so a format that names 3 before 1 has the lower entries ready
  // already.
  if (position <= state->maxArgs) {
    return 0;
  }
  if (state->bufStart == nullptr) {
    // Adding the old size makes repeated growth cheap: position 1 gives 4 entries, position 5 then
    // gives 9. As position is at most 4096 and greater than maxArgs here, the sum stays below
    // 8192.
    int wanted = position + state->maxArgs;
    if (wanted < 4) {
      wanted = 4;
    }
    void *grown = realloc(state->args, static_cast<size_t>(wanted) * sizeof(MsgFmtArg));
    // A failed realloc leaves the old block valid and still held in state->args, so MsgFmtError
    // can release it later.
    if (grown == nullptr) {
      return -1;
    }
    state->args = static_cast<MsgFmtArg *>(grown);
    // realloc leaves the new part undefined. Zeroed entries are what MsgFmtGetArg1 and the gap
    // check take for MSGFMT_ARG_INVALID, that is, not seen yet.
    memset(state->args + state->maxArgs, 0,
           static_cast<size_t>(wanted - state->maxArgs) * sizeof(MsgFmtArg));
    state->maxArgs = wanted;
    return 0;
  }
  // In a caller buffer the array sits at its start and grows into the free space behind it.
  size_t extra = static_cast<size_t>(position - state->maxArgs) * sizeof(MsgFmtArg);
  // The new entries are taken straight from bufFree, which continues the array only while nothing
  // else has been allocated. Strings are therefore copied only after the whole format has been
  // scanned.
  if (static_cast<size_t>(state->bufEnd - state->bufFree) < extra) {
    return -1;
  }
  state->args = reinterpret_cast<MsgFmtArg *>(state->bufStart);
  memset(state->bufFree, 0, extra);
  state->bufFree += extra;
  state->maxArgs = position;
  return 0;
}

/* The type a conversion asks for; 0 with *refused set for those that are not supported. */
int MsgFmtTypeOf(const MsgFmtSpec &spec, bool *refused) {
  *refused = false;
  switch (spec.conversion) {
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    // char and short arguments arrive as int through the variable argument list, so "%hhd" and
    // "%hd" need the same 32-bit fetch as "%d"; the narrowing is done when the value is printed.
    case 'X':
      // On this LP64 host long, size_t and ptrdiff_t are 64-bit like long long.
      return spec.modifier == kModifierNone || spec.modifier == kModifierShort ||
                     spec.modifier == kModifierChar
                 ? MSGFMT_ARG_INT32
                 : MSGFMT_ARG_INT64;
    case 'c':
    case 'C':
      return MSGFMT_ARG_INT32;
    case 'p':
      // The tag does not follow the host's pointer width. MsgFmt_GetArgs fetches a full void * for
      // it, and MsgFmtFormat accepts both pointer tags.
      return MSGFMT_ARG_PTR32;
    case 's':
      return spec.modifier == kModifierLong || spec.modifier == kModifierLongLong ||
                     spec.modifier == kModifierIntMax
                 ? MSGFMT_ARG_STRING32
                 : MSGFMT_ARG_STRING8;
    case 'S':
      return MSGFMT_ARG_STRING32;
    case 'n':
      *refused = true;
      return MSGFMT_ARG_INVALID;
    default:  // floating conversions
      // These modifiers ask for something other than a double, which is the only floating type
      // fetched here. A plain 'l' changes nothing, so "%lf" passes.
      if (spec.modifier == kModifierLongLong || spec.modifier == kModifierIntMax) {
        *refused = true;
        return MSGFMT_ARG_INVALID;
      }
      return MSGFMT_ARG_FLOAT64;
  }
}

/* Copies a byte string of at most precision bytes (-1: all) into the state's storage. */
char *MsgFmtCopyString(MsgFmtState *state, const char *string, int precision) {
  // With precision 3, "abcdef" is copied as "abc" and takes 4 bytes with its terminator.
  size_t length = precision >= 0 ? strnlen(string, static_cast<size_t>(precision)) : strlen(string);
  char *copy = static_cast<char *>(MsgFmtAllocate(state, length + 1, 1));
  if (copy != nullptr) {
    memcpy(copy, string, length);
    copy[length] = '\0';
  }
  return copy;
}

// The wide counterpart counts precision in 4-byte units: precision 3 keeps up to three characters
// and takes 16 bytes with the terminator. A "%.3ls" in C limits output bytes, and a character
// needs at least one, so three characters are enough for it.
int32_t *MsgFmtCopyWide(MsgFmtState *state, const int32_t *string, int precision) {
  size_t length = 0;
  while (string[length] != 0 && (precision < 0 || length < static_cast<size_t>(precision))) {
    length++;
  }
  int32_t *copy = static_cast<int32_t *>(
      MsgFmtAllocate(state, (length + 1) * sizeof(int32_t), alignof(int32_t)));
  if (copy != nullptr) {
    memcpy(copy, string, length * sizeof(int32_t));
    copy[length] = 0;
  }
  return copy;
}

bool MsgFmtOwnsString(int32_t type) {
  // Depends on the string types and MSGFMT_ARG_ERRNO being numbered consecutively. A type added
  // inside this range would have its value freed by MsgFmt_FreeArgs and duplicated by
  // MsgFmt_CopyArgs as a string.
  return type >= MSGFMT_ARG_STRING8 && type <= MSGFMT_ARG_ERRNO;
}

/* Formats one converted value through the system's engine and appends it. */
template <typename Value>
bool MsgFmtAppend(std::string *out, const std::string &specifier, Value value) {
  size_t length = 0;
  // The specifier is assembled by MsgFmtFormat and must match the C type of Value, as the compiler
  // cannot check a format built at run time.
  char *piece = Str_Asprintf(&length, specifier.c_str(), value);
  if (piece == nullptr) {
    return false;
  }
  // The reported length is used instead of searching for the terminator, so a zero character
  // printed with "%c" stays in the output.
  out->append(piece, length);
  free(piece);
  return true;
}

/* A width or precision given as "*" or "*<n>$": a type-1 argument. */
bool MsgFmtStarArgument(const char **cursor, int *next, const MsgFmtArg *args, int numArgs,
                        int *value) {
  const char *p = *cursor;
  int position = 0;
  // "*2$" names its argument directly; a bare "*" takes the next sequential one and advances the
  // counter that the conversion itself uses afterwards.
  if (isdigit(static_cast<unsigned char>(*p))) {
    const char *digits = p;
    if (!MsgFmtParseDecimal(&digits, digits + strlen(digits), &position) || *digits != '$' ||
        position == 0) {
      return false;
    }
    p = digits + 1;
  } else {
    position = (*next)++;
  }
  // The type must match exactly, since the value is read from the 32-bit member of the union.
  if (position > numArgs || args[position - 1].type != MSGFMT_ARG_INT32) {
    return false;
  }
  *value = args[position - 1].value.signed32;
  *cursor = p;
  return true;
}

/* The typed engine: false on any error. */
bool MsgFmtFormat(std::string *out, const char *format, const MsgFmtArg *args, int numArgs) {
  // Number of the next argument for specifiers without a position. In "%*d" the star takes
  // argument 1 and the conversion argument 2. On failure out may already hold part of the text,
  // which both callers discard.
  int next = 1;
  const char *p = format;
  while (*p != '\0') {
    if (*p != '%') {
      const char *percent = strchr(p, '%');
      size_t length = percent != nullptr ? static_cast<size_t>(percent - p) : strlen(p);
      out->append(p, length);
      p += length;
      continue;
    }
    p++;
    if (*p == '%') {
      *out += '%';
      p++;
      continue;
    }
    int position = 0;
    // Digits here are a position only when '$' follows. "%12$d" sets position 12; for "%12d" p is
    // not moved and the digits are read again as the width.
    if (*p >= '1' && *p <= '9') {
      const char *digits = p;
      int number;
      if (MsgFmtParseDecimal(&digits, digits + strlen(digits), &number) && *digits == '$') {
        position = number;
        p = digits + 1;
      }
    }
    // The specifier for the system's engine is rebuilt piece by piece, without the position and
    // with stars replaced by their numbers, so that it takes exactly one argument.
    std::string specifier = "%";
    while (MsgFmtIsOneOf(*p, kFlagCharacters)) {
      specifier += *p++;
    }
    if (*p == '*') {
      p++;
      int width;
      if (!MsgFmtStarArgument(&p, &next, args, numArgs, &width)) {
        return false;
      }
      // A negative star width means left alignment, as in C: -8 becomes "-8" in the specifier.
      if (width < 0) {
        // INT_MIN has no positive counterpart in an int, so negating it would overflow.
        if (width == INT_MIN) {
          return false;
        }
        specifier += '-';
        width = -width;
      }
      specifier += std::to_string(width);
    } else {
      while (isdigit(static_cast<unsigned char>(*p))) {
        specifier += *p++;
      }
    }
    if (*p == '.') {
      p++;
      if (*p == '*') {
        p++;
        int precision;
        if (!MsgFmtStarArgument(&p, &next, args, numArgs, &precision)) {
          return false;
        }
        // A negative star precision counts as none at all, so not even the point is written.
        if (precision >= 0) {
          specifier += '.';
          specifier += std::to_string(precision);
        }
      } else {
        specifier += '.';
        while (isdigit(static_cast<unsigned char>(*p))) {
          specifier += *p++;
        }
      }
    }
    MsgFmtModifier modifier = MsgFmtParseModifier(&p, p + strlen(p));
    char conversion = *p;
    // "%n" stores through a pointer instead of printing and is refused. The end of the format also
    // fails here, as the zero byte is no conversion.
    if (!MsgFmtIsConversion(conversion) || conversion == 'n') {
      return false;
    }
    p++;
    // An explicit position does not advance the sequential counter.
    int argumentPosition = position != 0 ? position : next++;
    if (argumentPosition > numArgs) {
      return false;
    }
    const MsgFmtArg &arg = args[argumentPosition - 1];
    bool ok = false;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        // "ll" and 'j' demand a stored INT64. For 'l', 't' and 'z' either width is taken, so an
        // array holding a 32-bit value for "%ld" still prints. Without a modifier, or with 'h' or
        // "hh", only INT32 fits.
        bool wide = modifier == kModifierLongLong || modifier == kModifierIntMax;
        bool either =
            modifier == kModifierLong || modifier == kModifierPtrDiff || modifier == kModifierSize;
        bool typeOk = wide     ? arg.type == MSGFMT_ARG_INT64
                      : either ? arg.type == MSGFMT_ARG_INT32 || arg.type == MSGFMT_ARG_INT64
                               : arg.type == MSGFMT_ARG_INT32;
        if (!typeOk) {
          return false;
        }
        bool isSigned = conversion == 'd' || conversion == 'i';
        // A 32-bit value is widened according to the conversion: a stored -1 prints as -1 with
        // "%ld" but as 4294967295 with "%lu", because the unsigned member is extended with zeros.
        int64_t value = arg.type == MSGFMT_ARG_INT64 ? arg.value.signed64
                        : isSigned                   ? static_cast<int64_t>(arg.value.signed32)
                                                     : static_cast<int64_t>(arg.value.unsigned32);
        // The narrowing a direct call would do has to happen here, as the short modifiers are not
        // passed on: 300 prints as 44 with "%hhd", and -1 as ffff with "%hx".
        if (modifier == kModifierShort) {
          value = isSigned ? static_cast<int16_t>(value) : static_cast<uint16_t>(value);
        } else if (modifier == kModifierChar) {
          value = isSigned ? static_cast<int8_t>(value) : static_cast<uint8_t>(value);
        }
        // Every integer is printed at 64 bits, so one modifier covers all cases: "%-8hd" becomes
        // "%-8lld".
        specifier += "ll";
        specifier += conversion;
        ok = isSigned ? MsgFmtAppend(out, specifier, static_cast<long long>(value))
                      : MsgFmtAppend(out, specifier, static_cast<unsigned long long>(value));
        break;
      }
      case 'c':
      case 'C':
        if (arg.type != MSGFMT_ARG_INT32) {
          return false;
        }
        if (conversion == 'C' || modifier == kModifierLong) {
          specifier += "lc";
          ok = MsgFmtAppend(out, specifier, static_cast<wint_t>(arg.value.unsigned32));
        } else {
          specifier += 'c';
          ok = MsgFmtAppend(out, specifier, arg.value.signed32);
        }
        break;
      case 's':
        if (modifier == kModifierLong || modifier == kModifierLongLong ||
            modifier == kModifierIntMax) {
          if (arg.type != MSGFMT_ARG_STRING32) {
            return false;
          }
          specifier += "ls";
          ok = MsgFmtAppend(out, specifier, reinterpret_cast<const wchar_t *>(arg.value.string32));
        } else {
          // An ERRNO entry is a byte string that was also matched to an error number; its text is
          // in string8 as usual.
          if (arg.type != MSGFMT_ARG_STRING8 && arg.type != MSGFMT_ARG_ERRNO) {
            return false;
          }
          const char *string = arg.value.string8;
          // An embedded message shows its text, not its id.
          string = ErrTable_StripMsgId(string);
          specifier += 's';
          ok = MsgFmtAppend(out, specifier, string);
        }
        break;
      case 'S':
        if (arg.type != MSGFMT_ARG_STRING32) {
          return false;
        }
        specifier += "ls";
        ok = MsgFmtAppend(out, specifier, reinterpret_cast<const wchar_t *>(arg.value.string32));
        break;
      case 'p':
        if (arg.type != MSGFMT_ARG_PTR32 && arg.type != MSGFMT_ARG_PTR64) {
          return false;
        }
        specifier += 'p';
        ok = MsgFmtAppend(out, specifier, arg.value.ptr);
        break;
      default:  // floating conversions
        if (arg.type != MSGFMT_ARG_FLOAT64 || modifier == kModifierLongLong ||
            modifier == kModifierIntMax) {
          return false;
        }
        // The modifier is left out because the value is a double, so "%lf" is passed on as "%f".
        specifier += conversion;
        ok = MsgFmtAppend(out, specifier, arg.value.float64);
        break;
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

/* The loop both format readers share. Literal text goes to the literal callback in runs; at each
 * percent sign, step reads what follows (from just past the sign), sets *next to where literal
 * text resumes, and returns a status that stops the walk when negative. */
template <typename Step>
int MsgFmtWalk(MsgFmtLitFunc *literal, void *clientData, const char *format, Step step) {
  const char *p = format;
  const char *literalStart = p;
  while (true) {
    if (*p != '\0' && *p != '%') {
      p++;
      continue;
    }
    // A run is handed over only when it is not empty, so two specifiers side by side cause no
    // empty callback. The pointer refers into the format itself and is not terminated at the run's
    // end.
    if (literal != nullptr && p > literalStart) {
      int status = literal(clientData, literalStart, static_cast<int>(p - literalStart));
      if (status < 0) {
        return status;
      }
    }
    if (*p == '\0') {
      return 0;
    }
    // The step moves p itself through its second argument. For a percent sign at the very end, p +
    // 1 is the terminator, and both readers answer that with -2.
    int status = step(p + 1, &p);
    if (status < 0) {
      return status;
    }
    literalStart = p;
  }
}

/* One character of literal text, such as the second of two percent signs. */
int MsgFmtLiteralChar(MsgFmtLitFunc *literal, void *clientData, const char *p) {
  return literal != nullptr ? literal(clientData, p, 1) : 0;
}

}  // namespace

// Passes each specifier to the callback as position text and specifier text. "%5.2f %d" yields "1"
// with "5.2f", then "2" with "d"; "%2$s" yields "2" with "s". Returns 0 at the end of the format,
// -2 for bad syntax, or the first negative callback status.
int MsgFmtParseFormat(MsgFmtLitFunc *literal, MsgFmtSpecFunc *specifier, void *clientData,
                      const char *format) {
  int kind = 0;  // 1 positional, 2 sequential: the first specifier decides
  int ordinal = 0;
  return MsgFmtWalk(literal, clientData, format, [&](const char *p, const char **next) {
    if (*p == '%') {
      *next = p + 1;
      return MsgFmtLiteralChar(literal, clientData, p);
    }
    const char *position = nullptr;
    unsigned int positionLength = 0;
    const char *specifierStart = p;
    if (*p >= '1' && *p <= '9') {
      const char *digits = p;
      while (isdigit(static_cast<unsigned char>(*digits))) {
        digits++;
      }
      if (*digits == '$') {
        position = p;
        positionLength = static_cast<unsigned int>(digits - p);
        specifierStart = digits + 1;
      }
    }
    const char *conversion = specifierStart;
    // Stops at the first conversion letter, checking only that the characters before it are
    // allowed at all. Their order is left to the callback: MsgFmtGetArg1 has MsgFmtParseSpec check
    // it.
    while (!MsgFmtIsConversion(*conversion)) {
      if (!MsgFmtIsOneOf(*conversion, kSpecifierCharacters)) {
        return -2;  // also the end of the format inside a specifier
      }
      conversion++;
    }
    // Positional and sequential specifiers cannot share a format, so "%1$d %d" fails. "%%"
    // returned earlier and does not count as either.
    int thisKind = position != nullptr ? 1 : 2;
    if (kind == 0) {
      kind = thisKind;
    } else if (kind != thisKind) {
      return -2;
    }
    char ordinalText[16];
    if (position == nullptr) {
      // Sequential specifiers get a made-up position, so the callback sees one form only. The text
      // sits in a local array and is valid only during the callback.
      snprintf(ordinalText, sizeof ordinalText, "%d", ++ordinal);
      position = ordinalText;
      positionLength = static_cast<unsigned int>(strlen(ordinalText));
    }
    // The callback takes a writable char *, so it gets a copy instead of a pointer into the
    // constant format. The copy is gone once the callback returns.
    std::string specifierText(specifierStart, conversion + 1);
    *next = conversion + 1;
    return specifier(clientData, position, positionLength, specifierText.data(),
                     static_cast<unsigned int>(specifierText.size()));
  });
}

// The same contract for the numbered insert style, where a specifier may follow between
// exclamation marks: "%1" gives "1" with "s", and "%2!08x!" gives "2" with "08x".
int MsgFmtParseInsertFormat(MsgFmtLitFunc *literal, MsgFmtSpecFunc *specifier, void *clientData,
                            const char *format) {
  return MsgFmtWalk(literal, clientData, format, [&](const char *p, const char **next) {
    if (*p == '\0') {
      return -2;
    }
    if (*p == '0' || *p == 'n') {
      NOT_IMPLEMENTED();
    }
    if (isdigit(static_cast<unsigned char>(*p))) {
      const char *position = p;
      while (isdigit(static_cast<unsigned char>(*p))) {
        p++;
      }
      unsigned int positionLength = static_cast<unsigned int>(p - position);
      // An insert without an explicit specifier is a plain string.
      std::string specifierText = "s";
      if (*p == '!') {
        const char *close = strchr(p + 1, '!');
        // The opening mark commits to a specifier, so a missing closing mark is an error rather
        // than literal text.
        if (close == nullptr) {
          return -2;
        }
        specifierText.assign(p + 1, close);
        p = close + 1;
      }
      *next = p;
      return specifier(clientData, position, positionLength, specifierText.data(),
                       static_cast<unsigned int>(specifierText.size()));
    }
    // Any other character after a percent sign is literal text (two percent signs give one).
    *next = p + 1;
    return MsgFmtLiteralChar(literal, clientData, p);
  });
}

int MsgFmtGetArg1(void *clientData, const char *position, unsigned int positionLength,
                  char *specifier, unsigned int specifierLength) {
  MsgFmtState *state = static_cast<MsgFmtState *>(clientData);
  // The "%.*s" in the messages takes its length as an int, and both texts are bounded by length.
  int positionTextLength = static_cast<int>(positionLength);
  int specifierTextLength = static_cast<int>(specifierLength);
  MsgFmtSpec spec;
  int status = MsgFmtParseSpec(position, positionLength, specifier, specifierLength, &spec);
  if (status < 0) {
    MsgFmtError(state, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"",
                status, positionTextLength, position, specifierTextLength, specifier);
    return status;
  }
  // This must come before the entry's address is taken, because growing may move the array.
  if (MsgFmtGrow(state, spec.position) < 0) {
    // Nothing is recorded for the heap case: MsgFmt_GetArgs sees -1 without an error text, writes
    // the message itself and releases the array.
    if (state->bufStart == nullptr) {
      return -1;
    }
    MsgFmtError(state, "MsgFmtGetArg1: out of memory at arg %d", spec.position);
    return -1;
  }
  bool refused;
  int type = MsgFmtTypeOf(spec, &refused);
  if (refused) {
    if (spec.conversion == 'n') {
      MsgFmtError(state, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"",
                  positionTextLength, position, specifierTextLength, specifier);
    } else {
      // "ll", "L" and 'q' were folded into one modifier, so the message shows all of them as 'L';
      // the quoted type still has the original spelling.
      char modifier = spec.modifier == kModifierIntMax ? 'j' : 'L';
      MsgFmtError(state, "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"",
                  modifier, spec.conversion, positionTextLength, position, specifierTextLength,
                  specifier);
    }
    return -2;
  }
  MsgFmtArg *arg = &state->args[spec.position - 1];
  // A position used twice must ask for the same type, as it is fetched from the va_list only once:
  // "%1$d %1$x" is fine, "%1$d %1$s" is not.
  if (arg->type != MSGFMT_ARG_INVALID && arg->type != type) {
    MsgFmtError(state,
                "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, new type "
                "%d, pos \"%.*s\", type \"%.*s\"",
                spec.position, arg->type, type, positionTextLength, position, specifierTextLength,
                specifier);
    return -2;
  }
  int precision = spec.conversion == 's' || spec.conversion == 'S' ? spec.precision : -1;
  if (arg->type == MSGFMT_ARG_INVALID) {
    arg->precision = precision;
  } else if (arg->precision != precision) {
    // The argument is printed more than once: keep enough for the widest use.
    arg->precision = arg->precision < 0 || precision < 0 ? -1
                     : arg->precision > precision        ? arg->precision
                                                         : precision;
  }
  arg->type = type;
  if (spec.position > state->numArgs) {
    // The highest position seen, not the number of specifiers; skipped positions are found by the
    // gap check in MsgFmt_GetArgs.
    state->numArgs = spec.position;
  }
  return 0;
}

bool MsgFmt_GetArgs(const char *format, va_list arguments, MsgFmtArg **args, int *numArgs,
                    char **error, void *buffer, size_t *bufferSize) {
  // A null bufStart is what selects heap storage throughout the helpers. On the heap the caller
  // frees the array with MsgFmt_FreeArgs, or *error on failure; with a buffer neither may be
  // freed.
  MsgFmtState state = {};
  if (buffer != nullptr) {
    size_t size = bufferSize != nullptr ? *bufferSize : 0;
    uintptr_t start = reinterpret_cast<uintptr_t>(buffer);
    uintptr_t end = start + size;
    uintptr_t aligned = (start + alignof(MsgFmtArg) - 1) & ~(uintptr_t{alignof(MsgFmtArg)} - 1);
    // If aligning the start would step past the end, the usable space becomes empty instead of
    // negative, and the first argument then reports out of memory.
    state.bufStart = reinterpret_cast<char *>(aligned <= end ? aligned : end);
    state.bufFree = state.bufStart;
    state.bufEnd = reinterpret_cast<char *>(end);
    state.args = reinterpret_cast<MsgFmtArg *>(state.bufStart);
  }
  // No literal callback: only the specifiers matter for collecting types.
  int status = MsgFmtParseFormat(nullptr, MsgFmtGetArg1, &state, format);
  if (status < 0) {
    // MsgFmtGetArg1 usually leaves a more exact message, which is kept. The ones here cover
    // failures of the scanner itself and of heap growth.
    if (state.error == nullptr) {
      if (status == -2) {
        MsgFmtError(&state, "MsgFmt_GetArgs: error in format string");
      } else if (status == -1) {
        MsgFmtError(&state, "MsgFmt_GetArgs: out of memory");
      } else {
        MsgFmtError(&state, "MsgFmt_GetArgs: error %d", status);
      }
    }
    *error = state.error;
    return false;
  }
  for (int index = 0; index < state.numArgs; index++) {
    // A va_list can be advanced only by naming each type in turn, so a position of unknown type
    // blocks all later ones. "%1$d %3$s" fails with a gap at position 2.
    if (state.args[index].type == MSGFMT_ARG_INVALID) {
      MsgFmtError(&state, "MsgFmt_GetArgs: gap in arguments at position %d", index + 1);
      *error = state.error;
      return false;
    }
  }
  // The list is read in position order, whatever the order in the format: for "%2$s %1$d" the int
  // is fetched first.
  for (int index = 0; index < state.numArgs; index++) {
    MsgFmtArg *arg = &state.args[index];
    switch (arg->type) {
      case MSGFMT_ARG_INT32:
        arg->value.signed32 = va_arg(arguments, int32_t);
        break;
      case MSGFMT_ARG_INT64:
        arg->value.signed64 = va_arg(arguments, int64_t);
        break;
      case MSGFMT_ARG_PTR32:
      case MSGFMT_ARG_PTR64:
        arg->value.ptr = va_arg(arguments, void *);
        break;
      case MSGFMT_ARG_FLOAT64:
        arg->value.float64 = va_arg(arguments, double);
        break;
      case MSGFMT_ARG_STRING8: {
        const char *string = va_arg(arguments, const char *);
        // A null string stays a null value with its string type; the entry was zeroed when the
        // array grew.
        if (string == nullptr) {
          break;
        }
        arg->value.string8 = MsgFmtCopyString(&state, string, arg->precision);
        if (arg->value.string8 == nullptr) {
          MsgFmtError(&state, "MsgFmt_GetArgs: out of memory");
          *error = state.error;
          return false;
        }
        int errorNumber = Err_StringToErrno(string);
        // Only the tag changes and the number is added. The copied text stays in string8, so
        // printing, copying and freeing go on treating the entry as a string.
        if (errorNumber != -1) {
          arg->type = MSGFMT_ARG_ERRNO;
          arg->errnoFlag = 1;
          arg->errnoValue = errorNumber;
        }
        break;
      }
      default: {  // wide strings
        const int32_t *string = va_arg(arguments, const int32_t *);
        if (string == nullptr) {
          break;
        }
        arg->value.string32 = MsgFmtCopyWide(&state, string, arg->precision);
        if (arg->value.string32 == nullptr) {
          MsgFmtError(&state, "MsgFmt_GetArgs: out of memory");
          *error = state.error;
          return false;
        }
        break;
      }
    }
    // The precision served only to limit the copy; when printing, MsgFmtFormat takes it from the
    // format again.
    arg->precision = 0;
  }
  if (args != nullptr) {
    *args = state.numArgs == 0 && state.bufStart == nullptr ? nullptr : state.args;
    if (state.numArgs == 0 && state.bufStart == nullptr) {
      free(state.args);
    }
  } else if (state.bufStart == nullptr) {
    // The caller wanted only the count or the check, so the heap copies have no owner and are
    // released here.
    MsgFmt_FreeArgs(state.args, state.numArgs);
  }
  if (numArgs != nullptr) {
    *numArgs = state.numArgs;
  }
  // Reports the bytes used from the caller's original pointer, so padding at the front counts too.
  // That many bytes hold the array and all its strings.
  if (bufferSize != nullptr) {
    *bufferSize =
        buffer != nullptr ? static_cast<size_t>(state.bufFree - static_cast<char *>(buffer)) : 0;
  }
  *error = nullptr;
  return true;
}

bool MsgFmt_GetArgsSimple(const char *format, va_list arguments, MsgFmtArg **args, int *numArgs,
                          char **error) {
  // Without a buffer everything is on the heap: the caller releases the array with MsgFmt_FreeArgs
  // and a returned error with free.
  return MsgFmt_GetArgs(format, arguments, args, numArgs, error, nullptr, nullptr);
}

char *MsgFmt_Asprintf(size_t *length, const char *format, const MsgFmtArg *args, int numArgs) {
  std::string out;
  // Start at the format's length rounded up past the next multiple of 64.
  out.reserve((strlen(format) / 64 + 1) * 64);
  // A null result means a format or type mismatch or a failed allocation; *length is then left
  // unset. A result that is not null belongs to the caller, who frees it.
  if (!MsgFmtFormat(&out, format, args, numArgs)) {
    return nullptr;
  }
  char *result = static_cast<char *>(malloc(out.size() + 1));
  if (result == nullptr) {
    return nullptr;
  }
  // One byte more than the size is copied because std::string keeps a terminator behind its data.
  memcpy(result, out.data(), out.size() + 1);
  if (length != nullptr) {
    *length = out.size();
  }
  return result;
}

int MsgFmt_Snprintf(char *buffer, size_t size, const char *format, const MsgFmtArg *args,
                    int numArgs) {
  std::string out;
  // Formatted in full first, so the buffer is touched only once the result and its size are known.
  // The return value is the length if everything fitted, else -1, unlike the C function, which
  // returns the length needed.
  bool ok = MsgFmtFormat(&out, format, args, numArgs);
  // There is no room even for a terminator, so nothing is written and only an empty result counts
  // as fitting.
  if (size == 0) {
    return ok && out.empty() ? 0 : -1;
  }
  if (!ok) {
    buffer[0] = '\0';
    return -1;
  }
  if (out.size() < size) {
    memcpy(buffer, out.data(), out.size() + 1);
    return static_cast<int>(out.size());
  }
  // Cut back to a whole UTF-8 character.
  size_t kept = size - 1;
  // out[kept] is the first byte dropped. While it is a continuation byte (binary 10xxxxxx) the cut
  // lies inside a character: for the bytes 61 C3 A9 and size 3, kept goes from 2 to 1 and only "a"
  // remains.
  while (kept > 0 && (static_cast<unsigned char>(out[kept]) & 0xC0) == 0x80) {
    kept--;
  }
  memcpy(buffer, out.data(), kept);
  buffer[kept] = '\0';
  return -1;
}

MsgFmtArg *MsgFmt_CopyArgs(const MsgFmtArg *args, int numArgs) {
  // An empty array also gives null, so a caller tells it from a failed allocation by numArgs.
  if (numArgs <= 0) {
    return nullptr;
  }
  size_t count = static_cast<size_t>(numArgs);
  MsgFmtArg *copy = static_cast<MsgFmtArg *>(malloc(count * sizeof(MsgFmtArg)));
  if (copy == nullptr) {
    return nullptr;
  }
  // Numbers and pointers are complete after this. String entries still share the source's storage
  // until the loop gives each its own heap copy, which makes the result fit for MsgFmt_FreeArgs
  // even if the source sits in a caller buffer.
  memcpy(copy, args, count * sizeof(MsgFmtArg));
  for (size_t index = 0; index < count; index++) {
    MsgFmtArg *arg = &copy[index];
    if (!MsgFmtOwnsString(arg->type) || arg->value.ptr == nullptr) {
      continue;
    }
    void *duplicate;
    if (arg->type == MSGFMT_ARG_STRING8 || arg->type == MSGFMT_ARG_ERRNO) {
      duplicate = strdup(arg->value.string8);
    } else {
      // Counts 4-byte units including the terminator; wcslen fits because wchar_t has that size
      // here.
      size_t units = wcslen(reinterpret_cast<const wchar_t *>(arg->value.string32)) + 1;
      duplicate = malloc(units * sizeof(int32_t));
      if (duplicate != nullptr) {
        memcpy(duplicate, arg->value.string32, units * sizeof(int32_t));
      }
    }
    if (duplicate == nullptr) {
      // Release what was copied so far; the rest still points at the caller's strings.
      for (size_t done = 0; done < index; done++) {
        if (MsgFmtOwnsString(copy[done].type)) {
          free(copy[done].value.ptr);
        }
      }
      free(copy);
      return nullptr;
    }
    arg->value.ptr = duplicate;
  }
  return copy;
}

// Meant for heap arrays only, where each string is its own allocation. In a caller buffer the
// strings are part of that buffer and must not be passed to free.
void MsgFmt_FreeArgs(MsgFmtArg *args, int numArgs) {
  if (args == nullptr) {
    return;
  }
  for (int index = 0; index < numArgs; index++) {
    if (MsgFmtOwnsString(args[index].type)) {
      free(args[index].value.ptr);
    }
  }
  free(args);
}

// Makes the array independent of its address, so the buffer can be moved or copied as a block. A
// string 96 bytes behind args is stored as 96. The strings must lie in the same block as the
// array. Offset 0 can stand for null because the array itself occupies the start.
void MsgFmt_ArgsToOffsets(MsgFmtArg *args, int numArgs) {
  for (int index = 0; index < numArgs; index++) {
    MsgFmtArg *arg = &args[index];
    if (MsgFmtOwnsString(arg->type)) {
      arg->value.offset = arg->value.ptr == nullptr
                              ? 0
                              : static_cast<uintptr_t>(static_cast<char *>(arg->value.ptr) -
                                                       reinterpret_cast<char *>(args));
    }
  }
}

// The reverse step, which checks each offset before turning it into a pointer. A bad entry becomes
// null and the result -1, but the loop continues, so no string entry is left holding an offset.
int MsgFmt_OffsetsToArgs(MsgFmtArg *args, int numArgs, const void *bufferEnd) {
  int result = 0;
  const char *arrayEnd = reinterpret_cast<const char *>(args + numArgs);
  const char *end = static_cast<const char *>(bufferEnd);
  for (int index = 0; index < numArgs; index++) {
    MsgFmtArg *arg = &args[index];
    if (!MsgFmtOwnsString(arg->type)) {
      continue;
    }
    uintptr_t offset = arg->value.offset;
    if (offset == 0) {
      arg->value.ptr = nullptr;
      continue;
    }
    bool valid = false;
    // A string must begin behind the array and before bufferEnd; an offset into the array would
    // read argument entries as text.
    if (offset >= static_cast<uintptr_t>(arrayEnd - reinterpret_cast<const char *>(args)) &&
        offset < static_cast<uintptr_t>(end - reinterpret_cast<const char *>(args))) {
      const char *string = reinterpret_cast<const char *>(args) + offset;
      if (arg->type == MSGFMT_ARG_STRING8 || arg->type == MSGFMT_ARG_ERRNO) {
        // The terminator has to be found before bufferEnd, or later readers of the string would
        // run past the buffer.
        valid = memchr(string, '\0', static_cast<size_t>(end - string)) != nullptr;
      } else {
        // Only whole 4-byte units are examined, so a tail of one to three bytes cannot pass for a
        // terminator; memcpy reads a unit at any alignment.
        for (const char *unit = string; end - unit >= 4 && !valid; unit += 4) {
          int32_t value;
          memcpy(&value, unit, sizeof value);
          valid = value == 0;
        }
      }
    }
    if (valid) {
      arg->value.ptr = reinterpret_cast<char *>(args) + offset;
    } else {
      arg->value.ptr = nullptr;
      result = -1;
    }
  }
  return result;
}
