/*
 * Test support: whole files as text, and counting what they hold.
 */
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

/* The bytes of the file at path; empty when it cannot be read. */
inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/* How often needle stands in text, overlaps counted. */
inline size_t CountOf(const std::string &text, const std::string &needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    count++;
  }
  return count;
}
