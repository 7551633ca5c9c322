/*
 * The line layer of dictionary files: parse one line into name and value, or keep it verbatim;
 * write one line back with the "|" hex escape.
 */
#include "dictll.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "panic.h"
#include "util.h"

namespace {

constexpr char kEscapeByte = '|';

struct DictLLClasses {
  bool blank[256];
  bool name[256];
  bool unquoted[256];
  bool quoted[256];
  bool escaped[256];

  DictLLClasses() {
    for (int c = 0; c < 256; c++) {
      blank[c] = c == '\t' || c == ' ';
      name[c] = c != 0 && !blank[c] && c != '#' && c != '=';
      unquoted[c] = c != 0 && !blank[c] && c != '#';
      quoted[c] = c != 0 && c != '"';
      escaped[c] = (c < 0x20 && c != '\t') || c == '"' || c == '|' || c == 0x7F;
    }
  }
};

const DictLLClasses kClasses;

int DictLLHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Every "|" followed by two hexadecimal digits becomes that byte; anything else is copied. */
char *DictLLUnescape(const char *text, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; i++) {
    if (text[i] == kEscapeByte && i + 2 < size) {
      int high = DictLLHexValue(text[i + 1]);
      int low = DictLLHexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  char *result = static_cast<char *>(malloc(out.size() + 1));
  if (result != nullptr) {
    memcpy(result, out.data(), out.size());
    result[out.size()] = '\0';
  }
  return result;
}

/* Reads one line of stream: it ends at LF, CR LF, CR before end of file, or a lone CR (the
 * following byte is pushed back). 2 and a new line, 1 at end of file, 0 on error. */
int DictLLReadNextLine(FILE *stream, char **line) {
  std::string text;
  bool any = false;
  for (;;) {
    int c = getc(stream);
    if (c == EOF) {
      if (ferror(stream)) {
        return 0;
      }
      break;
    }
    any = true;
    if (c == '\n') {
      break;
    }
    if (c == '\r') {
      int next = getc(stream);
      if (next != '\n' && next != EOF) {
        ungetc(next, stream);
      }
      break;
    }
    text += static_cast<char>(c);
  }
  if (!any) {
    return 1;
  }
  *line = static_cast<char *>(malloc(text.size() + 1));
  if (*line == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  memcpy(*line, text.data(), text.size());
  (*line)[text.size()] = '\0';
  return 2;
}

}  // namespace

const char *DictLL_SkipClass(const char *position, const bool *characterClass) {
  while (characterClass[static_cast<unsigned char>(*position)]) {
    position++;
  }
  return position;
}

char *DictLL_CopyN(const char *bytes, size_t n) {
  char *copy = static_cast<char *>(Util_SafeMalloc(n + 1));
  memcpy(copy, bytes, n);
  copy[n] = '\0';
  return copy;
}

const char *DictLL_ParseLine(const char *buffer, size_t length, char **line, char **name,
                             char **value) {
  *line = nullptr;
  *name = nullptr;
  *value = nullptr;
  if (length == 0) {
    return nullptr;
  }
  const char *newline = static_cast<const char *>(memchr(buffer, '\n', length));
  size_t lineLength = newline != nullptr ? static_cast<size_t>(newline - buffer) : length;
  const char *next = newline != nullptr ? newline + 1 : buffer + length;
  char *raw = DictLL_CopyN(buffer, lineLength);
  *line = raw;
  const char *end = raw + lineLength;  // an embedded NUL stops the scan before the end

  const char *p = DictLL_SkipClass(raw, kClasses.blank);
  const char *nameStart = p;
  p = DictLL_SkipClass(p, kClasses.name);
  const char *nameEnd = p;
  p = DictLL_SkipClass(p, kClasses.blank);
  if (nameEnd == nameStart || *p != '=') {
    return next;
  }
  p = DictLL_SkipClass(p + 1, kClasses.blank);
  const char *valueStart;
  const char *valueEnd;
  if (*p == '"') {
    valueStart = p + 1;
    valueEnd = DictLL_SkipClass(valueStart, kClasses.quoted);
    if (*valueEnd != '"') {
      return next;
    }
    p = valueEnd + 1;
  } else {
    valueStart = p;
    valueEnd = DictLL_SkipClass(p, kClasses.unquoted);
    p = valueEnd;
  }
  p = DictLL_SkipClass(p, kClasses.blank);
  if (p != end && *p != '#') {
    return next;
  }
  char *unescaped = DictLLUnescape(valueStart, valueEnd - valueStart);
  VERIFY_MEM_ALLOC(unescaped);
  *name = DictLL_CopyN(nameStart, nameEnd - nameStart);
  *value = unescaped;
  return next;
}

int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value) {
  *line = nullptr;
  *name = nullptr;
  *value = nullptr;
  char *text = nullptr;
  int status = DictLLReadNextLine(stream, &text);
  if (status != 2) {
    return status;
  }
  size_t length = strlen(text);
  if (length == 0) {
    *line = text;
    return 2;
  }
  DictLL_ParseLine(text, length, line, name, value);
  free(text);
  return 2;
}

bool DictLL_SkipBOM(FILE *stream) {
  if (stream == stdin) {
    return false;
  }
  unsigned char bytes[3];
  size_t got = fread(bytes, 1, sizeof bytes, stream);
  if (got == sizeof bytes && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return true;
  }
  rewind(stream);
  return false;
}

bool DictLL_MarshalLine(GrowBuf *output, const char *name, const char *value) {
  std::string line;
  if (name != nullptr) {
    static const char kHex[] = "0123456789ABCDEF";
    line += name;
    line += " = \"";
    for (const char *p = value; p != nullptr && *p != '\0'; p++) {
      unsigned char byte = static_cast<unsigned char>(*p);
      if (kClasses.escaped[byte]) {
        line += kEscapeByte;
        line += kHex[byte >> 4];
        line += kHex[byte & 0xF];
      } else {
        line += *p;
      }
    }
    line += '"';
  } else if (value != nullptr) {
    line += value;
  }
  line += '\n';
  return GrowBuf_Append(output, line.data(), static_cast<uint32_t>(line.size()));
}

bool DictLL_WriteLine(FILE *stream, const char *name, const char *value) {
  GrowBuf buffer;
  GrowBuf_Init(&buffer);
  if (!DictLL_MarshalLine(&buffer, name, value)) {
    GrowBuf_Destroy(&buffer);
    errno = ENOMEM;
    return false;
  }
  bool written = fwrite(buffer.data, 1, buffer.length, stream) == buffer.length;
  GrowBuf_Destroy(&buffer);
  return written;
}
