/*
 * The line layer of dictionary files: parse one line into name and value, or keep it verbatim;
 * write one line back with the "|" hex escape.
 */
#include "dictll.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "escape.h"
#include "panic.h"
#include "util.h"

namespace {

constexpr char kEscapeByte = '|';

struct DictLLClasses {
  bool blank[256];
  bool name[256];
  bool unquoted[256];
  bool quoted[256];
  int escaped[256];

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
  char *unescaped = Escape_Undo(kEscapeByte, valueStart, valueEnd - valueStart, nullptr);
  VERIFY_MEM_ALLOC(unescaped);
  *name = DictLL_CopyN(nameStart, nameEnd - nameStart);
  *value = unescaped;
  return next;
}

int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value) {
  *line = nullptr;
  *name = nullptr;
  *value = nullptr;
  // Only a newline ends a line, as in a buffer: a lone carriage return is part of the line.
  char *text = nullptr;
  size_t capacity = 0;
  ssize_t got = getline(&text, &capacity, stream);
  if (got < 0) {
    free(text);
    // Out of memory leaves the stream neither failed nor at its end.
    return ferror(stream) || !feof(stream) ? 0 : 1;
  }
  size_t length = static_cast<size_t>(got);
  if (length > 0 && text[length - 1] == '\n') {
    length--;
  }
  // An embedded NUL ends the line's text (the line is kept as a string): cut there first, so
  // that no carriage return before it survives at the end.
  length = strnlen(text, length);
  // The carriage returns that end a line go, before a newline and at the end of the text alike:
  // a line read never ends in one, so it reads back the same once written with its newline.
  while (length > 0 && text[length - 1] == '\r') {
    length--;
  }
  if (length == 0) {
    free(text);
    *line = Util_SafeStrdup("");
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
    line += name;
    line += " = \"";
    if (value != nullptr && *value != '\0') {
      size_t length;
      char *escaped = Escape_Do(kEscapeByte, kClasses.escaped, value, strlen(value), &length);
      if (escaped == nullptr) {
        return false;
      }
      line.append(escaped, length);
      free(escaped);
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
