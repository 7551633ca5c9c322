/*
 * MsgFmt: typed argument arrays. A compact engine: it parses a format's conversions into typed
 * arguments and formats them again one conversion at a time with the C library.
 */
#include "msgfmt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "err.h"
#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

/* The message-id marker that begins a text with an id, and its opening parenthesis. */
constexpr char kMarkerOpen[] = "@&!*@*@(";
constexpr size_t kMarkerLength = 7;

constexpr const char *kConversions = "ACEFGSXacdefginopsux";

/* One conversion of a format: where it is and what it asks for. */
struct MsgFmtSpec {
  size_t start;          // offset of the "%"
  size_t end;            // offset after the conversion character
  int position;          // 1-based argument position
  std::string flags;     // flags, width and precision as written
  std::string modifier;  // normalised length modifier: "", "hh", "h", "l", "L", "j", "t", "z"
  char conversion;
  int precision;  // -1 when none
};

bool MsgFmtIsFlagChar(char c) {
  return strchr(" #'+-0", c) != nullptr;
}

/* Walks format; false (with a reason) for a bad format. */
bool MsgFmtScan(const char *format, std::vector<MsgFmtSpec> *specs, std::string *error) {
  const size_t length = strlen(format);
  int sequential = 0;
  int kind = 0;  // 1 positional, 2 sequential
  for (size_t i = 0; i < length; i++) {
    if (format[i] != '%') {
      continue;
    }
    if (format[i + 1] == '%') {
      i++;
      continue;
    }
    MsgFmtSpec spec{};
    spec.start = i;
    spec.precision = -1;
    size_t p = i + 1;
    size_t digitsEnd = p;
    while (format[digitsEnd] >= '0' && format[digitsEnd] <= '9') {
      digitsEnd++;
    }
    int thisKind = 2;
    if (digitsEnd > p && format[p] != '0' && format[digitsEnd] == '$') {
      spec.position = atoi(std::string(format + p, digitsEnd - p).c_str());
      p = digitsEnd + 1;
      thisKind = 1;
    }
    if (kind == 0) {
      kind = thisKind;
    } else if (kind != thisKind) {
      *error = "MsgFmt_GetArgs: error in format string";
      return false;
    }
    if (thisKind == 2) {
      spec.position = ++sequential;
    }
    while (MsgFmtIsFlagChar(format[p])) {
      spec.flags += format[p++];
    }
    while (format[p] >= '0' && format[p] <= '9') {
      spec.flags += format[p++];
    }
    if (format[p] == '.') {
      spec.flags += format[p++];
      spec.precision = 0;
      while (format[p] >= '0' && format[p] <= '9') {
        spec.precision = spec.precision * 10 + (format[p] - '0');
        spec.flags += format[p++];
        if (spec.precision > 100000) {
          *error = "MsgFmt_GetArgs: error in format string";
          return false;
        }
      }
    }
    if (strncmp(format + p, "hh", 2) == 0 || strncmp(format + p, "ll", 2) == 0) {
      spec.modifier = format[p] == 'h' ? "hh" : "L";
      p += 2;
    } else if (strncmp(format + p, "I64", 3) == 0) {
      spec.modifier = "L";
      p += 3;
    } else if (strncmp(format + p, "I32", 3) == 0) {
      p += 3;
    } else if (format[p] == 'I' || format[p] == 'Z' || format[p] == 'z') {
      spec.modifier = "z";
      p++;
    } else if (format[p] == 'q' || format[p] == 'L') {
      spec.modifier = "L";
      p++;
    } else if (format[p] != '\0' && strchr("hljt", format[p]) != nullptr) {
      spec.modifier = std::string(1, format[p]);
      p++;
    }
    if (format[p] == '\0' || strchr(kConversions, format[p]) == nullptr) {
      *error = format[p] == 'n' ? "MsgFmtGetArg1: %n not supported"
                                : "MsgFmt_GetArgs: error in format string";
      return false;
    }
    spec.conversion = format[p];
    spec.end = p + 1;
    specs->push_back(spec);
    i = p;
  }
  return true;
}

int MsgFmtTypeOf(const MsgFmtSpec &spec) {
  const std::string &m = spec.modifier;
  switch (spec.conversion) {
    case 'c':
    case 'C':
      return MSGFMT_ARG_INT32;
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      return m == "L" || m == "j" ? MSGFMT_ARG_INT64 : MSGFMT_ARG_INT32;
    case 'p':
      return MSGFMT_ARG_PTR64;
    case 's':
      return m == "l" || m == "L" || m == "j" ? MSGFMT_ARG_STRING32 : MSGFMT_ARG_STRING8;
    case 'S':
      return MSGFMT_ARG_STRING32;
    default:
      return m == "L" || m == "j" ? -1 : MSGFMT_ARG_FLOAT64;
  }
}

char *MsgFmtCopyString(const char *string, int precision) {
  if (string == nullptr) {
    return nullptr;
  }
  size_t length = precision >= 0 ? strnlen(string, precision) : strlen(string);
  return Util_SafeStrndup(string, length);
}

}  // namespace

bool MsgFmt_GetArgs(const char *format, va_list arguments, MsgFmtArg **args, int *numArgs,
                    char **error, void *buffer, size_t *bufferSize) {
  std::vector<MsgFmtSpec> specs;
  std::string reason;
  *error = nullptr;
  if (buffer != nullptr) {
    // Only the heap form is offered; a caller buffer is reported as unusable.
    *error = Util_SafeStrdup("MsgFmt_GetArgs: out of memory");
    return false;
  }
  if (!MsgFmtScan(format, &specs, &reason)) {
    *error = Util_SafeStrdup(reason.c_str());
    return false;
  }
  int count = 0;
  for (const MsgFmtSpec &spec : specs) {
    count = spec.position > count ? spec.position : count;
  }
  std::vector<MsgFmtArg> array(count, MsgFmtArg{});
  for (const MsgFmtSpec &spec : specs) {
    int type = MsgFmtTypeOf(spec);
    MsgFmtArg &arg = array[spec.position - 1];
    if (type < 0) {
      *error = Str_SafeAsprintf(nullptr, "MsgFmtGetArg1: %%%c%c not supported", spec.modifier[0],
                                spec.conversion);
      return false;
    }
    if (arg.type != MSGFMT_ARG_INVALID && arg.type != type) {
      *error = Str_SafeAsprintf(nullptr,
                                "MsgFmtGetArg1: incompatible specifiers for argument %d, old "
                                "type %d, new type %d",
                                spec.position, arg.type, type);
      return false;
    }
    arg.type = type;
    arg.precision = spec.conversion == 's' || spec.conversion == 'S' ? spec.precision : -1;
  }
  for (int i = 0; i < count; i++) {
    if (array[i].type == MSGFMT_ARG_INVALID) {
      *error = Str_SafeAsprintf(nullptr, "MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
      return false;
    }
  }
  for (MsgFmtArg &arg : array) {
    switch (arg.type) {
      case MSGFMT_ARG_INT32:
        arg.v.signed32 = va_arg(arguments, int32_t);
        break;
      case MSGFMT_ARG_INT64:
        arg.v.signed64 = va_arg(arguments, int64_t);
        break;
      case MSGFMT_ARG_PTR64:
        arg.v.ptr = va_arg(arguments, void *);
        break;
      case MSGFMT_ARG_FLOAT64:
        arg.v.float64 = va_arg(arguments, double);
        break;
      case MSGFMT_ARG_STRING8: {
        const char *string = va_arg(arguments, const char *);
        arg.v.string8 = MsgFmtCopyString(string, arg.precision);
        // A cached errno text stays known as one, so that it can be shown localised.
        int errorNumber = string == nullptr ? -1 : Err_StringToErrno(string);
        if (errorNumber != -1) {
          arg.type = MSGFMT_ARG_ERRNO;
          arg.errnoFlag = 1;
          arg.errnoValue = errorNumber;
        }
        break;
      }
      default: {
        const wchar_t *wide = va_arg(arguments, const wchar_t *);
        if (wide == nullptr) {
          arg.v.string32 = nullptr;
          break;
        }
        size_t units = wcslen(wide);
        if (arg.precision >= 0 && static_cast<size_t>(arg.precision) < units) {
          units = arg.precision;
        }
        int32_t *copy = static_cast<int32_t *>(Util_SafeMalloc((units + 1) * sizeof(int32_t)));
        for (size_t u = 0; u < units; u++) {
          copy[u] = static_cast<int32_t>(wide[u]);
        }
        copy[units] = 0;
        arg.v.string32 = copy;
        break;
      }
    }
    arg.precision = 0;
  }
  if (args != nullptr) {
    *args =
        count == 0 ? nullptr : static_cast<MsgFmtArg *>(Util_SafeMalloc(count * sizeof(MsgFmtArg)));
    if (count != 0) {
      memcpy(*args, array.data(), count * sizeof(MsgFmtArg));
    }
  } else {
    for (MsgFmtArg &arg : array) {
      if (arg.type >= MSGFMT_ARG_STRING8) {
        free(arg.v.ptr);
      }
    }
  }
  if (numArgs != nullptr) {
    *numArgs = count;
  }
  if (bufferSize != nullptr) {
    *bufferSize = 0;
  }
  return true;
}

bool MsgFmt_GetArgsSimple(const char *format, va_list arguments, MsgFmtArg **args, int *numArgs,
                          char **error) {
  return MsgFmt_GetArgs(format, arguments, args, numArgs, error, nullptr, nullptr);
}

char *MsgFmt_Asprintf(size_t *length, const char *format, const MsgFmtArg *args, int numArgs) {
  std::vector<MsgFmtSpec> specs;
  std::string reason;
  if (!MsgFmtScan(format, &specs, &reason)) {
    return nullptr;
  }
  std::string out;
  size_t literalStart = 0;
  auto appendLiteral = [&](size_t end) {
    for (size_t i = literalStart; i < end; i++) {
      out += format[i];
      if (format[i] == '%' && format[i + 1] == '%') {
        i++;
      }
    }
  };
  for (const MsgFmtSpec &spec : specs) {
    appendLiteral(spec.start);
    literalStart = spec.end;
    if (spec.position > numArgs) {
      return nullptr;
    }
    const MsgFmtArg &arg = args[spec.position - 1];
    std::string piece;
    char conversion[2] = {spec.conversion, '\0'};
    std::string plain = "%" + spec.flags;
    int type = MsgFmtTypeOf(spec);
    switch (type) {
      case MSGFMT_ARG_INT32:
      case MSGFMT_ARG_INT64: {
        if (spec.conversion == 'c' || spec.conversion == 'C') {
          if (arg.type != MSGFMT_ARG_INT32) return nullptr;
          piece = Str_SafeAsprintf(nullptr, (plain + "c").c_str(), arg.v.signed32);
          break;
        }
        const std::string &m = spec.modifier;
        bool wide = m == "L" || m == "j";
        bool either = m == "l" || m == "t" || m == "z";
        if (wide ? arg.type != MSGFMT_ARG_INT64
                 : (either ? arg.type != MSGFMT_ARG_INT32 && arg.type != MSGFMT_ARG_INT64
                           : arg.type != MSGFMT_ARG_INT32)) {
          return nullptr;
        }
        int64_t value = arg.type == MSGFMT_ARG_INT64 ? arg.v.signed64 : arg.v.signed32;
        bool isSigned = spec.conversion == 'd' || spec.conversion == 'i';
        if (m == "h") {
          value = isSigned ? static_cast<int16_t>(value) : static_cast<uint16_t>(value);
        } else if (m == "hh") {
          value = isSigned ? static_cast<int8_t>(value) : static_cast<uint8_t>(value);
        } else if (!wide && arg.type == MSGFMT_ARG_INT32 && !isSigned) {
          value = static_cast<uint32_t>(value);
        }
        char *text = Str_SafeAsprintf(nullptr, (plain + "ll" + conversion).c_str(),
                                      static_cast<long long>(value));
        piece = text;
        free(text);
        break;
      }
      case MSGFMT_ARG_PTR64: {
        if (arg.type != MSGFMT_ARG_PTR32 && arg.type != MSGFMT_ARG_PTR64) return nullptr;
        char text[32];
        snprintf(text, sizeof text, "%llX",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(arg.v.ptr)));
        piece = text;
        break;
      }
      case MSGFMT_ARG_FLOAT64: {
        if (arg.type != MSGFMT_ARG_FLOAT64) return nullptr;
        char *text = Str_SafeAsprintf(nullptr, (plain + conversion).c_str(), arg.v.float64);
        piece = text;
        free(text);
        break;
      }
      case MSGFMT_ARG_STRING8: {
        if (arg.type != MSGFMT_ARG_STRING8 && arg.type != MSGFMT_ARG_ERRNO) return nullptr;
        const char *string = arg.v.string8 == nullptr ? "(null)" : arg.v.string8;
        // An embedded message shows its text, not its id.
        if (strncmp(string, kMarkerOpen, kMarkerLength + 1) == 0) {
          const char *close = strchr(string, ')');
          if (close != nullptr) {
            string = close + 1;
          }
        }
        char *text = Str_SafeAsprintf(nullptr, (plain + "s").c_str(), string);
        piece = text;
        free(text);
        break;
      }
      default: {
        if (arg.type != MSGFMT_ARG_STRING32) return nullptr;
        std::wstring wide;
        for (const int32_t *unit = arg.v.string32; unit != nullptr && *unit != 0; unit++) {
          wide += static_cast<wchar_t>(*unit);
        }
        char *text = Str_SafeAsprintf(nullptr, (plain + "ls").c_str(), wide.c_str());
        piece = text;
        free(text);
        break;
      }
    }
    out += piece;
  }
  appendLiteral(strlen(format));
  if (length != nullptr) {
    *length = out.size();
  }
  return Util_SafeStrdup(out.c_str());
}

MsgFmtArg *MsgFmt_CopyArgs(const MsgFmtArg *args, int numArgs) {
  if (numArgs <= 0) {
    return nullptr;
  }
  MsgFmtArg *copy = static_cast<MsgFmtArg *>(malloc(numArgs * sizeof(MsgFmtArg)));
  if (copy == nullptr) {
    return nullptr;
  }
  memcpy(copy, args, numArgs * sizeof(MsgFmtArg));
  for (int i = 0; i < numArgs; i++) {
    if ((copy[i].type == MSGFMT_ARG_STRING8 || copy[i].type == MSGFMT_ARG_ERRNO) &&
        copy[i].v.string8 != nullptr) {
      copy[i].v.string8 = Util_SafeStrdup(copy[i].v.string8);
    } else if (copy[i].type == MSGFMT_ARG_STRING16 || copy[i].type == MSGFMT_ARG_STRING32) {
      NOT_IMPLEMENTED();
    }
  }
  return copy;
}

void MsgFmt_FreeArgs(MsgFmtArg *args, int numArgs) {
  for (int i = 0; i < numArgs; i++) {
    if (args[i].type >= MSGFMT_ARG_STRING8) {
      free(args[i].v.ptr);
    }
  }
  free(args);
}
