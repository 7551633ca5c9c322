/*
 * The printf engine: a descendant of the BSD vfprintf that formats into memory.
 *
 * Word sizes follow the host's C rules: "l", "z", "Z", "t", "j", "I", "I64", "ll", "q" and "L"
 * on integers take 64-bit arguments; "I32" and no modifier take an int; pointers are 64-bit.
 */
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bsd_output.h"
#include "panic.h"
#include "unicodeUtfConvert.h"

const char blanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                         ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const char zeroes[16] = {'0', '0', '0', '0', '0', '0', '0', '0',
                         '0', '0', '0', '0', '0', '0', '0', '0'};
const char xdigs_lower[17] = "0123456789abcdef";
const char xdigs_upper[17] = "0123456789ABCDEF";

namespace {

// Directive flags.
enum : unsigned {
  kAlternate = 1u << 0,    // "#"
  kLeftAdjust = 1u << 1,   // "-"
  kZeroPad = 1u << 2,      // "0"
  kGrouping = 1u << 3,     // "'"
  kLongInt = 1u << 4,      // "l"
  kLongLongInt = 1u << 5,  // "ll", "q", "I64"
  kShortInt = 1u << 6,     // "h"
  kCharInt = 1u << 7,      // "hh"
  kSizeT = 1u << 8,        // "z", "Z", "I"
  kPtrdiffT = 1u << 9,     // "t"
  kIntmaxT = 1u << 10,     // "j"
  kLongDouble = 1u << 11,  // "L"
  kWideModifier = kLongInt,
  k64BitMask = kLongInt | kLongLongInt | kSizeT | kPtrdiffT | kIntmaxT | kLongDouble,
};

constexpr int kDigitArea = 100;
// Argument numbers beyond this are refused rather than read from a list that cannot hold them.
constexpr int kMaxArgument = 65535;

// What an argument is fetched as. Everything narrower than int arrives promoted to int.
enum class ArgType : uint8_t { kUnused, kInt, kInt64, kDouble, kLongDouble, kPointer };

union ArgValue {
  int intValue;
  long long int64Value;
  double doubleValue;
  long double longDoubleValue;
  void *pointerValue;
};

/* Copies a piece; the short pieces most directives give are copied inline, without a call. */
inline void CopyPiece(char *target, const char *source, size_t count) {
  if (count >= 16) {
    memcpy(target, source, count);
  } else if (count >= 8) {
    memcpy(target, source, 8);
    memcpy(target + count - 8, source + count - 8, 8);
  } else if (count >= 4) {
    memcpy(target, source, 4);
    memcpy(target + count - 4, source + count - 4, 4);
  } else {
    for (size_t index = 0; index < count; index++) {
      target[index] = source[index];
    }
  }
}

/*
 * The output: fixed (the caller's buffer of size bytes; what does not fit is only counted) or
 * allocating (grown as pieces arrive). position is the full length produced so far.
 */
class Output {
 public:
  Output(char *buffer, size_t size, bool grow) : buffer_(buffer), size_(size), grow_(grow) {}

  bool failed() const { return failed_; }
  size_t position() const { return position_; }
  void Fail() { failed_ = true; }

  void Append(const char *bytes, size_t count) {
    if (count == 0 || failed_) {
      return;
    }
    if (count > static_cast<size_t>(INT_MAX) - position_) {
      failed_ = true;
      return;
    }
    if (grow_) {
      if (position_ + count + 1 > size_ && !Grow(count)) {
        return;
      }
      CopyPiece(buffer_ + position_, bytes, count);
    } else if (position_ + 1 < size_) {
      size_t room = size_ - 1 - position_;
      CopyPiece(buffer_ + position_, bytes, count < room ? count : room);
    }
    position_ += count;
  }

  // count copies of with[0] (the padding arrays hold one character repeated).
  void Pad(const char *with, int count) {
    if (count <= 0 || failed_) {
      return;
    }
    size_t length = static_cast<size_t>(count);
    if (length > static_cast<size_t>(INT_MAX) - position_) {
      failed_ = true;
      return;
    }
    if (grow_) {
      if (position_ + length + 1 > size_ && !Grow(length)) {
        return;
      }
      memset(buffer_ + position_, with[0], length);
    } else if (position_ + 1 < size_) {
      size_t room = size_ - 1 - position_;
      memset(buffer_ + position_, with[0], length < room ? length : room);
    }
    position_ += length;
  }

  // Terminates the output. The buffer of the allocating mode is kept only on success.
  char *Finish() {
    if (grow_) {
      if (failed_) {
        free(buffer_);
        return nullptr;
      }
      buffer_[position_] = '\0';
    } else if (size_ != 0) {
      buffer_[position_ < size_ - 1 ? position_ : size_ - 1] = '\0';
    }
    return buffer_;
  }

 private:
  bool Grow(size_t count) {
    size_t newSize = size_ * ((position_ + count + size_) / size_);
    char *grown = static_cast<char *>(realloc(buffer_, newSize));
    if (grown == nullptr) {
      failed_ = true;
      return false;
    }
    buffer_ = grown;
    size_ = newSize;
    return true;
  }

  char *buffer_;
  size_t size_;
  size_t position_ = 0;
  bool grow_;
  bool failed_ = false;
};

// Records argument types while the format is scanned; fetches return dummies.
class TypeRecorder {
 public:
  void Seek(int number) { next_ = number; }
  int NextInt() { return Record(next_++, ArgType::kInt), 0; }
  int IntAt(int number) { return Record(number, ArgType::kInt), 0; }
  void Value(ArgType type) { Record(next_++, type); }
  const std::vector<ArgType> &types() const { return types_; }
  bool failed() const { return failed_; }

 private:
  void Record(int number, ArgType type) {
    if (number < 1 || number > kMaxArgument) {
      failed_ = true;
      return;
    }
    if (static_cast<size_t>(number) >= types_.size()) {
      types_.resize(std::max<size_t>(types_.size() * 2, static_cast<size_t>(number) + 1),
                    ArgType::kUnused);
    }
    types_[number] = type;
  }

  int next_ = 1;
  std::vector<ArgType> types_ = std::vector<ArgType>(8, ArgType::kUnused);
  bool failed_ = false;
};

/*
 * Arguments, taken from the list in order until the first "n$"; from then on from a table of
 * all arguments, built once by scanning the whole format for their types.
 */
class Arguments {
 public:
  Arguments(const char *format, va_list list) : format_(format) {
    va_copy(list_, list);
    va_copy(original_, list);
  }
  ~Arguments() {
    va_end(list_);
    va_end(original_);
  }
  Arguments(const Arguments &) = delete;
  Arguments &operator=(const Arguments &) = delete;

  bool failed() const { return failed_; }

  // An "n$": from now on every argument comes from the table.
  void Seek(int number) {
    BuildTable();
    next_ = number;
  }
  int NextInt() { return Fetch(ArgType::kInt).intValue; }
  int IntAt(int number) {
    BuildTable();
    int saved = next_;
    next_ = number;
    int value = Fetch(ArgType::kInt).intValue;
    next_ = saved;
    return value;
  }
  ArgValue Fetch(ArgType type) {
    ArgValue value{};
    if (table_.empty()) {
      switch (type) {
        case ArgType::kUnused:
        case ArgType::kInt:
          value.intValue = va_arg(list_, int);
          break;
        case ArgType::kInt64:
          value.int64Value = va_arg(list_, long long);
          break;
        case ArgType::kDouble:
          value.doubleValue = va_arg(list_, double);
          break;
        case ArgType::kLongDouble:
          value.longDoubleValue = va_arg(list_, long double);
          break;
        case ArgType::kPointer:
          value.pointerValue = va_arg(list_, void *);
          break;
      }
    } else if (next_ >= 1 && static_cast<size_t>(next_) < table_.size()) {
      value = table_[next_];
    } else {
      failed_ = true;
    }
    next_++;
    return value;
  }

 private:
  void BuildTable();

  const char *format_;
  va_list list_;
  va_list original_;
  int next_ = 1;
  std::vector<ArgValue> table_;
  bool failed_ = false;
};

// Reads a decimal number; false when it exceeds INT_MAX.
bool ReadNumber(const char *&cursor, int &number) {
  long long value = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    value = value * 10 + (*cursor - '0');
    if (value > INT_MAX) {
      return false;
    }
    cursor++;
  }
  number = static_cast<int>(value);
  return true;
}

struct Directive {
  unsigned flags = 0;
  int width = 0;
  int precision = -1;
  char sign = '\0';
  char conversion = '\0';
};

/*
 * Parses one directive after its "%", fetching the width and precision arguments through args.
 * Returns the character after the conversion, or NULL when the directive is malformed (a
 * number out of range).
 */
template <typename Args>
const char *ParseDirective(const char *cursor, Directive &directive, Args &args) {
  for (;;) {
    char ch = *cursor++;
    switch (ch) {
      case ' ':
        if (directive.sign == '\0') {
          directive.sign = ' ';
        }
        continue;
      case '#':
        directive.flags |= kAlternate;
        continue;
      case '*': {
        int width;
        const char *after = cursor;
        int number;
        if (*after >= '1' && *after <= '9' && ReadNumber(after, number) && *after == '$') {
          width = args.IntAt(number);
          cursor = after + 1;
        } else {
          width = args.NextInt();
        }
        if (width < 0) {
          if (width == INT_MIN) {
            return nullptr;
          }
          directive.flags |= kLeftAdjust;
          width = -width;
        }
        directive.width = width;
        continue;
      }
      case '-':
        directive.flags |= kLeftAdjust;
        continue;
      case '+':
        directive.sign = '+';
        continue;
      case '\'':
        directive.flags |= kGrouping;
        continue;
      case '.':
        if (*cursor == '*') {
          cursor++;
          const char *after = cursor;
          int number;
          int precision;
          if (*after >= '1' && *after <= '9' && ReadNumber(after, number) && *after == '$') {
            precision = args.IntAt(number);
            cursor = after + 1;
          } else {
            precision = args.NextInt();
          }
          directive.precision = precision < 0 ? -1 : precision;
        } else {
          int precision;
          if (!ReadNumber(cursor, precision)) {
            return nullptr;
          }
          directive.precision = precision;
        }
        continue;
      case '0':
        directive.flags |= kZeroPad;
        continue;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        cursor--;
        int number;
        if (!ReadNumber(cursor, number)) {
          return nullptr;
        }
        if (*cursor == '$') {
          cursor++;
          args.Seek(number);
        } else {
          directive.width = number;
        }
        continue;
      }
      case 'h':
        if (directive.flags & kShortInt) {
          directive.flags = (directive.flags & ~kShortInt) | kCharInt;
        } else {
          directive.flags |= kShortInt;
        }
        continue;
      case 'l':
        if (directive.flags & kLongInt) {
          directive.flags = (directive.flags & ~kLongInt) | kLongLongInt;
        } else {
          directive.flags |= kLongInt;
        }
        continue;
      case 'q':
        directive.flags |= kLongLongInt;
        continue;
      case 'L':
        directive.flags |= kLongDouble;
        continue;
      case 'j':
        directive.flags |= kIntmaxT;
        continue;
      case 't':
        directive.flags |= kPtrdiffT;
        continue;
      case 'z':
      case 'Z':
        directive.flags |= kSizeT;
        continue;
      case 'I':
        if (cursor[0] == '6' && cursor[1] == '4') {
          directive.flags |= kLongLongInt;
          cursor += 2;
        } else if (cursor[0] == '3' && cursor[1] == '2') {
          cursor += 2;
        } else {
          directive.flags |= kSizeT;
        }
        continue;
      default:
        directive.conversion = ch;
        return cursor;
    }
  }
}

// The type of the value a conversion takes, kUnused for conversions that take none.
ArgType ValueType(char conversion, unsigned flags) {
  switch (conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      return flags & k64BitMask ? ArgType::kInt64 : ArgType::kInt;
    case 'D':
    case 'U':
    case 'O':
      return ArgType::kInt64;
    case 'c':
    case 'C':
      return ArgType::kInt;
    case 'p':
    case 's':
    case 'S':
    case 'n':
      return ArgType::kPointer;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      return flags & (kLongDouble | kLongLongInt) ? ArgType::kLongDouble : ArgType::kDouble;
    default:
      return ArgType::kUnused;
  }
}

void Arguments::BuildTable() {
  if (!table_.empty()) {
    return;
  }
  TypeRecorder recorder;
  for (const char *cursor = format_;;) {
    cursor = strchr(cursor, '%');
    if (cursor == nullptr) {
      break;
    }
    Directive directive;
    cursor = ParseDirective(cursor + 1, directive, recorder);
    if (cursor == nullptr || directive.conversion == '\0') {
      break;
    }
    ArgType type = ValueType(directive.conversion, directive.flags);
    if (type != ArgType::kUnused) {
      recorder.Value(type);
    }
  }
  if (recorder.failed()) {
    failed_ = true;
  }
  const std::vector<ArgType> &types = recorder.types();
  size_t count = types.size();
  while (count > 1 && types[count - 1] == ArgType::kUnused) {
    count--;
  }
  table_.resize(count < 2 ? 2 : count);
  // Arguments already taken in order were taken from list_; the table reads them all afresh.
  for (size_t number = 1; number < count; number++) {
    switch (types[number]) {
      case ArgType::kUnused:
      case ArgType::kInt:
        table_[number].intValue = va_arg(original_, int);
        break;
      case ArgType::kInt64:
        table_[number].int64Value = va_arg(original_, long long);
        break;
      case ArgType::kDouble:
        table_[number].doubleValue = va_arg(original_, double);
        break;
      case ArgType::kLongDouble:
        table_[number].longDoubleValue = va_arg(original_, long double);
        break;
      case ArgType::kPointer:
        table_[number].pointerValue = va_arg(original_, void *);
        break;
    }
  }
}

/*
 * Punctuation: the locale's is read only when a directive needs it, so that plain formats do
 * not pay for it.
 */
struct Punctuation {
  bool fromLocale;
  const char *grouping;  // NULL: groups of three
  char thousandsSeparator;
  const char *decimalPoint;

  void Resolve() {
    if (fromLocale) {
      // The same items localeconv() gives, read in place instead of copied out.
      grouping = nl_langinfo(GROUPING);
      thousandsSeparator = nl_langinfo(THOUSEP)[0];
      decimalPoint = nl_langinfo(RADIXCHAR);
      fromLocale = false;
    }
    if (decimalPoint == nullptr || decimalPoint[0] == '\0') {
      decimalPoint = ".";
    }
  }
};

/*
 * Copies count digits (given forwards at digits) backwards to end, inserting the separator after
 * each group the grouping string gives from the right: CHAR_MAX (or any non-positive size) ends
 * grouping, and the last size repeats. Returns the start of the grouped text.
 */
char *GroupDigits(const char *digits, size_t count, char *end, const char *grouping,
                  char separator) {
  static const char kThrees[] = "\3";
  if (grouping == nullptr) {
    grouping = kThrees;
  }
  char *out = end;
  int groupSize = static_cast<signed char>(*grouping);
  int inGroup = 0;
  for (size_t i = count; i > 0; i--) {
    if (groupSize > 0 && groupSize != CHAR_MAX && inGroup == groupSize) {
      *--out = separator;
      inGroup = 0;
      if (grouping[1] != '\0') {
        grouping++;
        groupSize = static_cast<signed char>(*grouping);
      }
    }
    *--out = digits[i - 1];
    inGroup++;
  }
  return out;
}

// The two-digit numbers 00 to 99, so that decimal digits come two per division.
constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits of value in base 8, 10 or 16, backwards from end; returns the first digit.
char *UllongToDigits(unsigned long long value, char *end, int base, const char *xdigs) {
  char *cursor = end;
  switch (base) {
    case 10:
      while (value >= 100) {
        unsigned pair = static_cast<unsigned>(value % 100);
        value /= 100;
        cursor -= 2;
        cursor[0] = kDigitPairs[2 * pair];
        cursor[1] = kDigitPairs[2 * pair + 1];
      }
      if (value >= 10) {
        cursor -= 2;
        cursor[0] = kDigitPairs[2 * value];
        cursor[1] = kDigitPairs[2 * value + 1];
      } else {
        *--cursor = static_cast<char>('0' + value);
      }
      break;
    case 8:
      do {
        *--cursor = static_cast<char>('0' + (value & 7));
        value >>= 3;
      } while (value != 0);
      break;
    case 16:
      do {
        *--cursor = xdigs[value & 15];
        value >>= 4;
      } while (value != 0);
      break;
    default:
      abort();
  }
  return cursor;
}

/*
 * A wide string as UTF-8 (lenient: surrogates kept, values beyond U+10FFFF replaced), at most
 * precision bytes (negative: no limit) of whole characters. The target starts at
 * min(precision, 4 x length) bytes and doubles, never beyond the precision, while it runs out.
 */
std::string WcsToMbs(const wchar_t *string, int precision) {
  static_assert(sizeof(wchar_t) == sizeof(uint32_t));
  size_t length = wcslen(string);
  size_t limit = precision >= 0 ? static_cast<size_t>(precision) : SIZE_MAX;
  size_t capacity = std::min(limit, 4 * length);
  std::string text;
  for (;;) {
    text.resize(capacity);
    const uint32_t *source = reinterpret_cast<const uint32_t *>(string);
    uint8_t *target = reinterpret_cast<uint8_t *>(text.data());
    UtfConvertResult result =
        UtfConvert_32To8(&source, source + length, &target, target + capacity, UTFCONVERT_LENIENT);
    size_t written = static_cast<size_t>(target - reinterpret_cast<uint8_t *>(text.data()));
    bool consumed = source == reinterpret_cast<const uint32_t *>(string) + length;
    // A value beyond U+10FFFF is reported but written as U+FFFD, and the conversion goes on.
    if ((result == UTFCONVERT_OK || result == UTFCONVERT_SOURCE_ILLEGAL) && consumed) {
      text.resize(written);
      return text;
    }
    if (result != UTFCONVERT_TARGET_EXHAUSTED) {
      Panic("NOT_IMPLEMENTED %s:%d\n", "lib/string/bsd_vsnprintf", 403);
    }
    if (capacity >= limit) {
      text.resize(written);  // the precision is reached: whole characters only
      return text;
    }
    capacity = capacity > limit / 2 ? limit : std::max<size_t>(capacity * 2, 4);
  }
}

// With a precision, the cut of "%.Ns" moves back before a character it would split.
size_t CutStringLength(const char *string, int precision) {
  size_t length = strnlen(string, static_cast<size_t>(precision));
  if (length == 0 || length < static_cast<size_t>(precision)) {
    return length;
  }
  size_t lead = length - 1;
  while (lead > 0 && (static_cast<unsigned char>(string[lead]) & 0xc0) == 0x80) {
    lead--;
  }
  unsigned char byte = static_cast<unsigned char>(string[lead]);
  size_t announced = (byte & 0xe0) == 0xc0   ? 2
                     : (byte & 0xf0) == 0xe0 ? 3
                     : (byte & 0xf8) == 0xf0 ? 4
                                             : 1;
  return (byte & 0x80) != 0 && announced > length - lead ? lead : length;
}

// The digits of a float with the position of the decimal point: digits "1234" with decimalPoint 2
// stand for 12.34, with decimalPoint -1 for 0.01234.
struct FloatDigits {
  std::string digits;
  int decimalPoint;
  bool negative;

  char At(long position) const {
    return position >= 0 && static_cast<size_t>(position) < digits.size()
               ? digits[static_cast<size_t>(position)]
               : '0';
  }
};

/*
 * Fixed digits of magnitude (finite, not negative) to count places in integer arithmetic, when
 * the exact value times 10^count fits: magnitude is m * 2^e exactly, and m * 10^count shifted
 * right by -e, rounded half to even on the bits shifted out, is what printf rounds to. False for
 * values out of that range, which go the general way.
 */
bool FastFixedDigits(double magnitude, int count, FloatDigits *result) {
  constexpr int kMaxPlaces = 19;  // 10^19 < 2^64, and m < 2^53: the product fits 128 bits
  if (count > kMaxPlaces || magnitude >= 0x1p63) {
    return false;
  }
  int exponent = 0;
  double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent
  uint64_t significand = static_cast<uint64_t>(std::ldexp(fraction, 53));
  int shift = 53 - exponent;  // magnitude = significand / 2^shift
  uint64_t scale = 1;
  for (int index = 0; index < count; index++) {
    scale *= 10;
  }
  unsigned __int128 scaled = static_cast<unsigned __int128>(significand) * scale;
  unsigned __int128 rounded;
  if (shift <= 0) {
    if (shift < -10) {
      return false;  // magnitude < 2^63 keeps shift above -10; never reached
    }
    rounded = scaled << -shift;
  } else if (shift >= 127) {
    return false;  // too small for the shift; rare enough for the general way
  } else {
    rounded = scaled >> shift;
    unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (rounded & 1) != 0)) {
      rounded++;
    }
  }
  if (rounded > UINT64_MAX) {
    return false;
  }
  char area[24];
  char *end = area + sizeof area;
  char *start = end;
  uint64_t value = static_cast<uint64_t>(rounded);
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  int length = static_cast<int>(end - start);
  if (length <= count) {
    // Below one: a zero integer digit, then the places, zeros first.
    result->digits.assign(static_cast<size_t>(count - length + 1), '0');
    result->digits.append(start, end);
    result->decimalPoint = 1;
  } else {
    result->digits.assign(start, end);
    result->decimalPoint = length - count;
  }
  return true;
}

/*
 * The digits of value rounded to count digits after the decimal point (fixed) or to count
 * significant digits. std::to_chars with a precision rounds exactly as printf does in the C
 * locale, and keeps no state.
 */
FloatDigits Dtoa(double value, int count, bool fixed) {
  FloatDigits result;
  result.negative = std::signbit(value);
  double magnitude = std::fabs(value);
  if (fixed && FastFixedDigits(magnitude, count, &result)) {
    return result;
  }
  // Room for the 309 integer digits of the largest double, the point, the digits asked for and
  // an exponent; on the stack unless many digits are asked for.
  size_t room = 320 + static_cast<size_t>(count);
  char stackText[512];
  std::string heapText;
  char *text = stackText;
  if (room > sizeof stackText) {
    heapText.resize(room);
    text = heapText.data();
  }
  std::to_chars_result converted =
      fixed ? std::to_chars(text, text + room, magnitude, std::chars_format::fixed, count)
            : std::to_chars(text, text + room, magnitude, std::chars_format::scientific, count - 1);
  if (converted.ec != std::errc()) {
    Panic("NOT_IMPLEMENTED %s:%d\n", "lib/string/bsd_vsnprintf", __LINE__);
  }
  const char *start = text;
  const char *end = converted.ptr;
  const char *exponent = fixed ? end : std::find(start, end, 'e');
  const char *point = std::find(start, exponent, '.');
  result.digits.reserve(static_cast<size_t>(exponent - start));
  result.digits.append(start, point);
  if (point != exponent) {
    result.digits.append(point + 1, exponent);
  }
  if (fixed) {
    result.decimalPoint = static_cast<int>(point - start);
  } else {
    int power = 0;
    std::from_chars(exponent + (exponent[1] == '+' ? 2 : 1), end, power);
    result.decimalPoint = power + 1;
  }
  return result;
}

void AppendExponent(std::string &text, int exponent, char letter) {
  text.push_back(letter);
  text.push_back(exponent < 0 ? '-' : '+');
  unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
  char digits[12];
  char *end = digits + sizeof digits;
  char *start = UllongToDigits(magnitude, end, 10, xdigs_lower);
  if (end - start < 2) {
    text.push_back('0');
  }
  text.append(start, end);
}

void AppendIntegerPart(std::string &text, const FloatDigits &digits, bool grouping,
                       Punctuation &punctuation) {
  std::string integer;
  if (digits.decimalPoint <= 0) {
    integer = "0";
  } else {
    for (int i = 0; i < digits.decimalPoint; i++) {
      integer.push_back(digits.At(i));
    }
  }
  if (grouping && punctuation.thousandsSeparator != '\0') {
    std::vector<char> area(integer.size() * 2 + 1);
    char *end = area.data() + area.size();
    char *start = GroupDigits(integer.data(), integer.size(), end, punctuation.grouping,
                              punctuation.thousandsSeparator);
    text.append(start, end);
  } else {
    text += integer;
  }
}

void AppendFixed(std::string &text, const FloatDigits &digits, int fractionDigits, bool forcePoint,
                 bool grouping, Punctuation &punctuation) {
  AppendIntegerPart(text, digits, grouping, punctuation);
  if (fractionDigits > 0 || forcePoint) {
    text += punctuation.decimalPoint;
  }
  for (int i = 0; i < fractionDigits; i++) {
    text.push_back(digits.At(static_cast<long>(digits.decimalPoint) + i));
  }
}

void AppendExponential(std::string &text, const FloatDigits &digits, int fractionDigits,
                       bool forcePoint, bool zero, char letter, Punctuation &punctuation) {
  text.push_back(digits.At(0));
  if (fractionDigits > 0 || forcePoint) {
    text += punctuation.decimalPoint;
  }
  for (int i = 1; i <= fractionDigits; i++) {
    text.push_back(digits.At(i));
  }
  AppendExponent(text, zero ? 0 : digits.decimalPoint - 1, letter);
}

// The body of a float conversion (sign excluded). Sets sign for negative values; clears the
// zero padding for inf and nan.
std::string FormatFloat(double value, Directive &directive, Punctuation &punctuation) {
  char conversion = directive.conversion;
  bool upper = conversion == 'E' || conversion == 'F' || conversion == 'G';
  if (std::isnan(value) || std::isinf(value)) {
    directive.flags &= ~kZeroPad;
    if (std::isnan(value)) {
      directive.sign = '\0';
      return upper ? "NAN" : "nan";
    }
    if (value < 0) {
      directive.sign = '-';
    }
    return upper ? "INF" : "inf";
  }
  punctuation.Resolve();
  bool alternate = (directive.flags & kAlternate) != 0;
  bool grouping = (directive.flags & kGrouping) != 0;
  int precision = directive.precision < 0 ? 6 : directive.precision;
  std::string text;
  FloatDigits digits;
  switch (conversion) {
    case 'e':
    case 'E':
      digits = Dtoa(value, precision + 1, false);
      AppendExponential(text, digits, precision, alternate, value == 0, upper ? 'E' : 'e',
                        punctuation);
      break;
    case 'f':
    case 'F':
      digits = Dtoa(value, precision, true);
      AppendFixed(text, digits, precision, alternate, grouping, punctuation);
      break;
    default: {  // g, G
      if (precision == 0) {
        precision = 1;
      }
      digits = Dtoa(value, precision, false);
      int significant = static_cast<int>(digits.digits.size());
      if (!alternate) {
        while (significant > 0 && digits.digits[static_cast<size_t>(significant) - 1] == '0') {
          significant--;
        }
      }
      int exponent = value == 0 ? 0 : digits.decimalPoint - 1;
      if (exponent >= -4 && exponent < precision) {
        int fractionDigits =
            alternate ? precision - 1 - exponent : std::max(0, significant - digits.decimalPoint);
        AppendFixed(text, digits, fractionDigits, alternate, grouping, punctuation);
      } else {
        int fractionDigits = alternate ? precision - 1 : std::max(0, significant - 1);
        AppendExponential(text, digits, fractionDigits, alternate, value == 0, upper ? 'E' : 'e',
                          punctuation);
      }
      break;
    }
  }
  if (digits.negative) {
    directive.sign = '-';
  }
  return text;
}

// Lays out one converted field: padding, sign, prefix, zeros, body, padding.
void EmitField(Output &output, const Directive &directive, const char *body, size_t bodyLength,
               int precisionZeros, const char *prefix) {
  size_t prefixLength = prefix != nullptr ? 2 : 0;
  size_t real = bodyLength + static_cast<size_t>(precisionZeros) +
                (directive.sign != '\0' ? 1 : 0) + prefixLength;
  int padding =
      static_cast<size_t>(directive.width) > real ? directive.width - static_cast<int>(real) : 0;
  unsigned layout = directive.flags & (kLeftAdjust | kZeroPad);
  if (layout == 0) {
    output.Pad(blanks, padding);
  }
  if (directive.sign != '\0') {
    output.Append(&directive.sign, 1);
  }
  if (prefixLength != 0) {
    output.Append(prefix, 2);
  }
  if (layout == kZeroPad) {
    output.Pad(zeroes, padding);
  }
  output.Pad(zeroes, precisionZeros);
  output.Append(body, bodyLength);
  if (layout & kLeftAdjust) {
    output.Pad(blanks, padding);
  }
}

void StoreCount(void *target, unsigned flags, size_t count) {
  if (target == nullptr) {
    return;
  }
  if (flags & (kLongLongInt | kLongDouble | kIntmaxT | kLongInt | kSizeT | kPtrdiffT)) {
    *static_cast<long long *>(target) = static_cast<long long>(count);
  } else if (flags & kShortInt) {
    *static_cast<short *>(target) = static_cast<short>(count);
  } else if (flags & kCharInt) {
    *static_cast<signed char *>(target) = static_cast<signed char>(count);
  } else {
    *static_cast<int *>(target) = static_cast<int>(count);
  }
}

int RunEngine(char **bufferPointer, Punctuation punctuation, size_t size, const char *format,
              va_list list) {
  bool grow = *bufferPointer == nullptr;
  char *buffer = *bufferPointer;
  if (grow) {
    size_t formatLength = strlen(format);
    size = formatLength == 0 ? 1 : (formatLength / 64 + 1) * 64;
    buffer = static_cast<char *>(malloc(size));
    if (buffer == nullptr) {
      return -1;
    }
  }
  Output output(buffer, size, grow);
  Arguments args(format, list);
  const char *cursor = format;
  while (!output.failed()) {
    const char *percent = strchrnul(cursor, '%');
    output.Append(cursor, static_cast<size_t>(percent - cursor));
    if (*percent == '\0') {
      break;
    }
    Directive directive;
    cursor = ParseDirective(percent + 1, directive, args);
    if (cursor == nullptr || args.failed()) {
      output.Fail();
      break;
    }
    char conversion = directive.conversion;
    if (conversion == '\0') {
      break;
    }
    unsigned flags = directive.flags;
    char area[kDigitArea];
    char *areaEnd = area + kDigitArea;
    const char *body = nullptr;
    size_t bodyLength = 0;
    int precisionZeros = 0;
    const char *prefix = nullptr;
    std::string text;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'D':
      case 'u':
      case 'U':
      case 'o':
      case 'O':
      case 'x':
      case 'X':
      case 'p': {
        ArgType type = ValueType(conversion, flags);
        ArgValue value = args.Fetch(type);
        unsigned long long magnitude;
        int base = 10;
        const char *xdigs = xdigs_lower;
        bool isSigned = conversion == 'd' || conversion == 'i' || conversion == 'D';
        if (type == ArgType::kPointer) {
          magnitude = reinterpret_cast<uintptr_t>(value.pointerValue);
        } else if (type == ArgType::kInt64) {
          magnitude = static_cast<unsigned long long>(value.int64Value);
        } else if (isSigned) {
          long long narrow = flags & kCharInt    ? static_cast<signed char>(value.intValue)
                             : flags & kShortInt ? static_cast<short>(value.intValue)
                                                 : value.intValue;
          magnitude = static_cast<unsigned long long>(narrow);
        } else {
          magnitude = flags & kCharInt    ? static_cast<unsigned char>(value.intValue)
                      : flags & kShortInt ? static_cast<unsigned short>(value.intValue)
                                          : static_cast<unsigned>(value.intValue);
        }
        if (isSigned) {
          if (static_cast<long long>(magnitude) < 0) {
            magnitude = 0 - magnitude;
            directive.sign = '-';
          }
        } else {
          directive.sign = '\0';
        }
        switch (conversion) {
          case 'o':
          case 'O':
            base = 8;
            flags &= ~kGrouping;
            break;
          case 'X':
            xdigs = xdigs_upper;
            [[fallthrough]];
          case 'x':
            base = 16;
            flags &= ~kGrouping;
            if ((flags & kAlternate) && magnitude != 0) {
              prefix = conversion == 'X' ? "0X" : "0x";
            }
            break;
          case 'p':
            base = 16;
            xdigs = xdigs_upper;
            flags &= ~kGrouping;
            break;
          default:
            break;
        }
        if (directive.precision >= 0) {
          flags &= ~kZeroPad;
        }
        directive.flags = flags;
        char *start = areaEnd;
        if (magnitude != 0 || directive.precision != 0) {
          start = UllongToDigits(magnitude, areaEnd, base, xdigs);
        }
        if (base == 8 && (flags & kAlternate) && (start == areaEnd || *start != '0')) {
          *--start = '0';
        }
        bodyLength = static_cast<size_t>(areaEnd - start);
        if (directive.precision > static_cast<int>(bodyLength)) {
          precisionZeros = directive.precision - static_cast<int>(bodyLength);
        }
        if ((flags & kGrouping) && base == 10) {
          punctuation.Resolve();
          if (punctuation.thousandsSeparator != '\0') {
            char grouped[kDigitArea];
            char *groupedEnd = grouped + kDigitArea;
            char *groupedStart = GroupDigits(start, bodyLength, groupedEnd, punctuation.grouping,
                                             punctuation.thousandsSeparator);
            text.assign(groupedStart, groupedEnd);
            body = text.data();
            bodyLength = text.size();
            break;
          }
        }
        body = start;
        break;
      }
      case 'c':
      case 'C': {
        directive.sign = '\0';
        int character = args.Fetch(ArgType::kInt).intValue;
        if (conversion == 'C' || (flags & kWideModifier)) {
          mbstate_t state{};
          char encoded[MB_LEN_MAX];
          size_t length = wcrtomb(encoded, static_cast<wchar_t>(character), &state);
          if (length == static_cast<size_t>(-1)) {
            output.Fail();
            break;
          }
          text.assign(encoded, length);
          body = text.data();
          bodyLength = text.size();
        } else {
          area[0] = static_cast<char>(character);
          body = area;
          bodyLength = 1;
        }
        break;
      }
      case 's':
      case 'S': {
        directive.sign = '\0';
        void *pointer = args.Fetch(ArgType::kPointer).pointerValue;
        if (pointer == nullptr) {
          body = "(null)";
          bodyLength = 6;
          if (directive.precision >= 0 && directive.precision < 6) {
            bodyLength = static_cast<size_t>(directive.precision);
          }
        } else if (conversion == 'S' || (flags & kWideModifier)) {
          text = WcsToMbs(static_cast<const wchar_t *>(pointer), directive.precision);
          body = text.data();
          bodyLength = text.size();
        } else {
          body = static_cast<const char *>(pointer);
          bodyLength =
              directive.precision >= 0 ? CutStringLength(body, directive.precision) : strlen(body);
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        ArgType type = ValueType(conversion, flags);
        ArgValue value = args.Fetch(type);
        double number = type == ArgType::kLongDouble ? static_cast<double>(value.longDoubleValue)
                                                     : value.doubleValue;
        text = FormatFloat(number, directive, punctuation);
        body = text.data();
        bodyLength = text.size();
        break;
      }
      case 'n':
        StoreCount(args.Fetch(ArgType::kPointer).pointerValue, flags, output.position());
        continue;
      default:
        directive.sign = '\0';
        area[0] = conversion;
        body = area;
        bodyLength = 1;
        break;
    }
    if (output.failed() || args.failed()) {
      output.Fail();
      break;
    }
    EmitField(output, directive, body, bodyLength, precisionZeros, prefix);
  }
  if (args.failed()) {
    output.Fail();
  }
  bool failed = output.failed();
  size_t length = output.position();
  char *finished = output.Finish();
  if (failed) {
    return -1;
  }
  *bufferPointer = finished;
  return static_cast<int>(length);
}

}  // namespace

int BsdPrintf_Engine(char **buffer, const char *grouping, char thousandsSeparator,
                     const char *decimalPoint, size_t size, const char *format, va_list arguments) {
  Punctuation punctuation{false, grouping, thousandsSeparator, decimalPoint};
  return RunEngine(buffer, punctuation, size, format, arguments);
}

int BsdPrintf_Vsnprintf(char **buffer, size_t size, const char *format, va_list arguments) {
  Punctuation punctuation{true, nullptr, '\0', nullptr};
  return RunEngine(buffer, punctuation, size, format, arguments);
}

int BsdPrintf_VsnprintfC(char **buffer, size_t size, const char *format, va_list arguments) {
  Punctuation punctuation{false, nullptr, ',', "."};
  return RunEngine(buffer, punctuation, size, format, arguments);
}

wint_t BsdPrintf_Btowc(int byte) {
  if (byte == EOF) {
    return WEOF;
  }
  char single = static_cast<char>(byte);
  wchar_t wide;
  mbtowc(nullptr, nullptr, 0);
  if (mbtowc(&wide, &single, 1) < 0) {
    return WEOF;
  }
  return static_cast<wint_t>(wide);
}

void BsdPrintf_Free(void *buffer) {
  free(buffer);
}
