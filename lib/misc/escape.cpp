/*
 * Escaping: keeps arbitrary bytes inside one-line text, plus a few quoting forms.
 */
#include "escape.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Takes both letter cases, though DoEscape writes upper case. The -1 result lets Escape_Undo tell
// a bad digit from the value 0.
int HexValue(unsigned char byte) {
  if (byte >= '0' && byte <= '9') {
    return byte - '0';
  }
  if (byte >= 'a' && byte <= 'f') {
    return byte - 'a' + 10;
  }
  if (byte >= 'A' && byte <= 'F') {
    return byte - 'A' + 10;
  }
  return -1;
}

// Hands the text over as a malloc'ed string; NULL when memory runs out.
char *Release(const std::string &text, size_t *outLength) {
  // The extra byte is for a closing zero that *outLength does not count. The text may hold zero
  // bytes of its own, so callers with binary data need that length.
  char *result = static_cast<char *>(malloc(text.size() + 1));
  if (result == nullptr) {
    return nullptr;
  }
  memcpy(result, text.data(), text.size());
  result[text.size()] = '\0';
  if (outLength != nullptr) {
    *outLength = text.size();
  }
  return result;
}

// Writes a marked byte as the escape text and two hex digits: with "%" the byte 0x2F becomes
// "%2F". The table is indexed by byte value, so it needs 256 entries. For Escape_Undo to restore
// the input, the table must mark the escape character too.
char *DoEscape(const char *escape, size_t escapeLength, const int *bytesToEscape, const void *bytes,
               size_t size, size_t *outLength) {
  const unsigned char *input = static_cast<const unsigned char *>(bytes);
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size; i++) {
    unsigned char byte = input[i];
    if (bytesToEscape[byte]) {
      text.append(escape, escapeLength);
      text.push_back(kUpperHex[byte >> 4]);
      text.push_back(kUpperHex[byte & 0xf]);
    } else {
      text.push_back(static_cast<char>(byte));
    }
  }
  return Release(text, outLength);
}

}  // namespace

char *Escape_Do(char escape, const int *bytesToEscape, const void *bytes, size_t size,
                size_t *outLength) {
  return DoEscape(&escape, 1, bytesToEscape, bytes, size, outLength);
}

char *Escape_DoString(const char *escape, const int *bytesToEscape, const void *bytes, size_t size,
                      size_t *outLength) {
  return DoEscape(escape, strlen(escape), bytesToEscape, bytes, size, outLength);
}

char *Escape_Undo(char escape, const void *bytes, size_t size, size_t *outLength) {
  const unsigned char *input = static_cast<const unsigned char *>(bytes);
  std::string text;
  text.reserve(size);
  size_t i = 0;
  while (i < size) {
    unsigned char byte = input[i];
    if (byte != static_cast<unsigned char>(escape)) {
      text.push_back(static_cast<char>(byte));
      i++;
      continue;
    }
    // Both digits are bounds-checked before they are read, and a missing one counts as a bad one.
    // The second is looked at only if the first is good.
    int high = i + 1 < size ? HexValue(input[i + 1]) : -1;
    int low = i + 2 < size && high >= 0 ? HexValue(input[i + 2]) : -1;
    if (high >= 0 && low >= 0) {
      text.push_back(static_cast<char>(high << 4 | low));
      i += 3;
    } else {
      // Not an escape: the escape byte and what follows it (up to the failing digit) stay.
      size_t keep = high >= 0 ? 3 : 2;
      // An escape cut off by the end of the input has fewer bytes to keep: a final "%4" asks for 3
      // and gets 2. In "%%41" the second "%" is the failing digit, so it is copied and does not
      // start an escape; the text stays as it is.
      if (i + keep > size) {
        keep = size - i;
      }
      text.append(reinterpret_cast<const char *>(input + i), keep);
      i += keep;
    }
  }
  return Release(text, outLength);
}

const char *Escape_Strchr(char escape, const char *string, char byte) {
  bool escaped = false;
  for (const char *cursor = string; *cursor != '\0'; cursor++) {
    if (escaped) {
      escaped = false;
      continue;
    }
    // Testing for the wanted byte before the escape lets a search for the escape character itself
    // succeed. With a backslash as escape, looking for a comma in "a\,b,c" skips the one at index
    // 2 and returns index 4.
    if (*cursor == byte) {
      return cursor;
    }
    if (*cursor == escape) {
      escaped = true;
    }
  }
  return nullptr;
}

void Escape_UnescapeCString(char *string) {
  // Rewriting in place works because an escape shrinks to one byte, so out never passes in.
  char *out = string;
  for (const char *in = string; *in != '\0';) {
    if (in[0] == '\\') {
      if (in[1] == 'n') {
        *out++ = '\n';
        in += 2;
        continue;
      }
      if (in[1] == '\\') {
        *out++ = '\\';
        in += 2;
        continue;
      }
      unsigned int value;
      // The digits are tested left to right and the test stops at the first failure, so the
      // terminator is never passed. "\101" gives 65, the letter A. A backslash that starts no
      // known escape is copied as it is.
      if (in[1] >= '0' && in[1] <= '7' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
          in[3] <= '7' && sscanf(in, "\\%03o", &value) == 1) {
        *out++ = static_cast<char>(value);
        in += 4;
        continue;
      }
    }
    *out++ = *in++;
  }
  *out = '\0';
}

char *Escape_Comma(const char *string) {
  std::string text;
  for (const char *cursor = string; *cursor != '\0'; cursor++) {
    // The backslash is escaped as well, so that Escape_Unescape with a backslash restores the
    // text: "a,b\c" becomes "a\,b\\c".
    if (*cursor == ',' || *cursor == '\\') {
      text.push_back('\\');
    }
    text.push_back(*cursor);
  }
  return Release(text, nullptr);
}

char *Escape_Unescape(char escape, const char *string) {
  std::string text;
  bool escaped = false;
  for (const char *cursor = string; *cursor != '\0'; cursor++) {
    // Only an escape that is not itself escaped is dropped, so a doubled one leaves one behind. A
    // lone escape at the very end vanishes.
    if (!escaped && *cursor == escape) {
      escaped = true;
      continue;
    }
    escaped = false;
    text.push_back(*cursor);
  }
  return Release(text, nullptr);
}

char *Escape_BRE(const void *bytes, size_t size, size_t *outLength) {
  const char *input = static_cast<const char *>(bytes);
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size; i++) {
    // strchr also finds the terminator of its set, so without the first test a zero byte would get
    // a backslash.
    if (input[i] != '\0' && strchr("$*.[\\]^", input[i]) != nullptr) {
      text.push_back('\\');
    }
    text.push_back(input[i]);
  }
  return Release(text, outLength);
}

char *Escape_Sh(const void *bytes, size_t size, size_t *outLength) {
  const char *input = static_cast<const char *>(bytes);
  std::string text = "'";
  for (size_t i = 0; i < size; i++) {
    if (input[i] == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds the quote within
      // double quotes and opens them again: it's becomes 'it'"'"'s'.
      text.append("'\"'\"'");
    } else {
      text.push_back(input[i]);
    }
  }
  text.push_back('\'');
  return Release(text, outLength);
}

char *Escape_AnsiToUnix(const void *bytes, size_t size, size_t *outLength) {
  const char *input = static_cast<const char *>(bytes);
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size; i++) {
    // Only a carriage return directly before a line feed is dropped; a lone one, or one at the end
    // of the input, stays.
    if (input[i] == '\r' && i + 1 < size && input[i + 1] == '\n') {
      continue;
    }
    text.push_back(input[i]);
  }
  return Release(text, outLength);
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHexEscape(std::string *out, unsigned char byte) {
  *out += "\\x";
  *out += kLowerHex[byte >> 4];
  *out += kLowerHex[byte & 0xF];
}

/* The length of the well-formed UTF-8 sequence at text[0] (of at most size bytes), 0 when there
 * is none. */
size_t Utf8SequenceLength(const unsigned char *text, size_t size) {
  unsigned char byte = text[0];
  // C0 and C1 could only start overlong forms, and F5 and up would pass U+10FFFF, so they count as
  // no lead byte, like a stray continuation byte.
  size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                  : byte >= 0xE0 && byte <= 0xEF ? 3
                  : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                 : 0;
  // The length must be checked first, because the tests below read the bytes after the lead.
  if (length == 0 || length > size) {
    return 0;
  }
  for (size_t k = 1; k < length; k++) {
    if ((text[k] & 0xC0) != 0x80) {
      return 0;
    }
  }
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  if ((byte == 0xE0 && text[1] < 0xA0) || (byte == 0xED && text[1] >= 0xA0) ||
      (byte == 0xF0 && text[1] < 0x90) || (byte == 0xF4 && text[1] >= 0x90)) {
    // For example, E0 9F BF would be U+07FF, which fits in two bytes, ED A0 80 would be U+D800,
    // and F4 90 80 80 would be U+110000.
    return 0;
  }
  return length;
}

/* A C1 control or a character that reorders the text around it. */
bool IsHiddenControl(const unsigned char *sequence, size_t length) {
  // The bytes are compared in encoded form, so the sequence must have passed Utf8SequenceLength
  // first.
  if (length == 2) {
    return (sequence[0] == 0xC2 && sequence[1] < 0xA0) ||  // U+0080 to U+009F
           (sequence[0] == 0xD8 && sequence[1] == 0x9C);   // U+061C
  }
  if (length != 3 || sequence[0] != 0xE2) {
    return false;
  }
  return (sequence[1] == 0x80 && (sequence[2] == 0x8E || sequence[2] == 0x8F)) ||  // U+200E/F
         (sequence[1] == 0x80 && sequence[2] >= 0xAA && sequence[2] <= 0xAE) ||    // U+202A-E
         (sequence[1] == 0x81 && sequence[2] >= 0xA6 && sequence[2] <= 0xA9);      // U+2066-9
}

std::string Printable(const void *bytes, size_t size, bool keepLines) {
  const auto *text = static_cast<const unsigned char *>(bytes);
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size;) {
    unsigned char byte = text[i];
    // Line mode still escapes a carriage return, through the next branch. Outside it a backslash
    // is doubled, which keeps a literal "\n" in the input distinct from a line feed.
    if (keepLines && (byte == '\n' || byte == '\t' || byte == '\\')) {
      out += static_cast<char>(byte);
      i++;
    } else if (byte == '\n' || byte == '\t' || byte == '\r' || byte == '\\') {
      out += '\\';
      out += byte == '\n' ? 'n' : byte == '\t' ? 't' : byte == '\r' ? 'r' : '\\';
      i++;
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendHexEscape(&out, byte);
      i++;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      i++;
    } else {
      size_t length = Utf8SequenceLength(text + i, size - i);
      if (length != 0 && !IsHiddenControl(text + i, length)) {
        out.append(reinterpret_cast<const char *>(text + i), length);
      } else {
        // A hidden control is escaped whole, so U+202E becomes \xe2\x80\xae. An ill-formed
        // sequence gives up just one byte, and the scan tries again at the next, so valid text
        // after a bad byte survives.
        for (size_t k = 0; k < (length != 0 ? length : 1); k++) {
          AppendHexEscape(&out, text[i + k]);
        }
      }
      i += length != 0 ? length : 1;
    }
  }
  return out;
}

}  // namespace

std::string Escape_Printable(const void *bytes, size_t size) {
  return Printable(bytes, size, false);
}

std::string Escape_Printable(const char *text) {
  return text != nullptr ? Printable(text, strlen(text), false) : "(null)";
}

std::string Escape_PrintableLines(const void *bytes, size_t size) {
  return Printable(bytes, size, true);
}
