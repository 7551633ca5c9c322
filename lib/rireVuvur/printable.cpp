/*
 * Names and paths as the program prints them: whatever bytes a user put in a file or folder name
 * reach a terminal (root's too) only as visible text.
 */
#include <cstring>
#include <string>

#include "rireVuvur.h"

std::string RireVuvur_Printable(const char *text) {
  if (text == nullptr) {
    return "(null)";
  }
  static const char kHex[] = "0123456789abcdef";
  auto hexEscape = [](std::string *out, unsigned char byte) {
    *out += "\\x";
    *out += kHex[byte >> 4];
    *out += kHex[byte & 0xF];
  };
  std::string printable;
  const auto *bytes = reinterpret_cast<const unsigned char *>(text);
  size_t length = strlen(text);
  for (size_t i = 0; i < length;) {
    unsigned char byte = bytes[i];
    if (byte == '\n' || byte == '\t' || byte == '\r' || byte == '\\') {
      printable += '\\';
      printable += byte == '\n' ? 'n' : byte == '\t' ? 't' : byte == '\r' ? 'r' : '\\';
      i++;
      continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      hexEscape(&printable, byte);
      i++;
      continue;
    }
    if (byte < 0x80) {
      printable += static_cast<char>(byte);
      i++;
      continue;
    }
    // A whole UTF-8 sequence passes, unless it encodes a C1 control (U+0080 to U+009F).
    size_t size = byte >= 0xC2 && byte <= 0xDF   ? 2
                  : byte >= 0xE0 && byte <= 0xEF ? 3
                  : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                 : 0;
    bool whole = size > 0 && i + size <= length;
    for (size_t k = 1; whole && k < size; k++) {
      whole = (bytes[i + k] & 0xC0) == 0x80;
    }
    if (whole && size == 3) {
      whole = !(byte == 0xE0 && bytes[i + 1] < 0xA0) && !(byte == 0xED && bytes[i + 1] >= 0xA0);
    } else if (whole && size == 4) {
      whole = !(byte == 0xF0 && bytes[i + 1] < 0x90) && !(byte == 0xF4 && bytes[i + 1] >= 0x90);
    }
    bool control = whole && size == 2 && byte == 0xC2 && bytes[i + 1] < 0xA0;
    if (whole && !control) {
      printable.append(text + i, size);
      i += size;
    } else {
      for (size_t k = 0; k < (control ? 2 : 1); k++) {
        hexEscape(&printable, bytes[i + k]);
      }
      i += control ? 2 : 1;
    }
  }
  return printable;
}
