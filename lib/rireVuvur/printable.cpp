/*
 * Names and paths as the program prints them: whatever bytes a user put in a file or folder name
 * reach a terminal (root's too) only as visible text. The escaping is the one every layer uses.
 */
#include <string>

#include "escape.h"
#include "rireVuvur.h"

std::string RireVuvur_Printable(const char *text) {
  return Escape_Printable(text);
}

std::string RireVuvur_Printable(const std::string &text) {
  return Escape_Printable(text);
}
