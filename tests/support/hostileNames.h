/*
 * Test support: names a hostile user may give a file or a folder, and a check that a text a
 * message or a log line carries holds nothing of them raw.
 */
#pragma once

#include <string>
#include <vector>

struct HostileName {
  const char *what;
  std::string bytes;
  std::string escaped; /* as every message and log line shows it */
  bool utf8 = true;    /* false: no UTF-8 (a path of it is no name the file layer takes) */
};

inline const std::vector<HostileName> &HostileNames() {
  static const std::vector<HostileName> names = {
      {"title and clear", "x\x1b]2;owned\x07\x1b[2J", "x\\x1b]2;owned\\x07\\x1b[2J"},
      {"clear screen", "\x1b[2J", "\\x1b[2J"},
      {"7-bit CSI", "\x1b[31mred", "\\x1b[31mred"},
      {"C1 CSI in UTF-8",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"lone C1 CSI byte",
       "\x9b"
       "31m",
       "\\x9b31m", false},
      {"right-to-left override",
       "abc\xe2\x80\xae"
       "fdp.exe",
       "abc\\xe2\\x80\\xaefdp.exe"},
      {"left-to-right isolate", "\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      {"marks and embeddings", "\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xac\xd8\x9c",
       "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x80\\xaa\\xe2\\x80\\xac\\xd8\\x9c"},
      {"invalid UTF-8", "a\xff\xc0\xaf\xed\xa0\x80\xe2\x82",
       "a\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x82", false},
      {"newline", "a\nforged line", "a\\nforged line"},
      {"tab, return, backslash", "a\tb\rc\\d", "a\\tb\\rc\\\\d"},
      {"plain UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xd7\x90 \xf0\x9f\x92\xbe",
       "caf\xc3\xa9 \xe2\x82\xac \xd7\x90 \xf0\x9f\x92\xbe"},
  };
  return names;
}

/* The first byte sequence of text that could steer a terminal or mislead a reader, named; empty
 * when there is none. Line feeds and tabs count only when lines is false (a log keeps them). */
inline std::string RawControlIn(const std::string &text, bool lines = false) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
  size_t size = text.size();
  for (size_t i = 0; i < size; i++) {
    unsigned char byte = bytes[i];
    if ((byte < 0x20 && !(lines && (byte == '\n' || byte == '\t'))) || byte == 0x7F) {
      return "C0 control " + std::to_string(byte) + " at " + std::to_string(i);
    }
    if (byte < 0x80) {
      continue;
    }
    size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                    : byte >= 0xE0 && byte <= 0xEF ? 3
                    : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                   : 0;
    bool whole = length != 0 && i + length <= size;
    for (size_t k = 1; whole && k < length; k++) {
      whole = (bytes[i + k] & 0xC0) == 0x80;
    }
    if (!whole) {
      return "byte outside UTF-8 at " + std::to_string(i);
    }
    unsigned code =
        length == 2   ? (byte & 0x1Fu) << 6 | (bytes[i + 1] & 0x3Fu)
        : length == 3 ? (byte & 0x0Fu) << 12 | (bytes[i + 1] & 0x3Fu) << 6 | (bytes[i + 2] & 0x3Fu)
                      : 0x10000;
    if ((code >= 0x80 && code <= 0x9F) || code == 0x61C || code == 0x200E || code == 0x200F ||
        (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) ||
        (length == 3 && code < 0x800) || (code >= 0xD800 && code <= 0xDFFF)) {
      return "control or malformed character U+" + std::to_string(code) + " at " +
             std::to_string(i);
    }
    i += length - 1;
  }
  return "";
}
