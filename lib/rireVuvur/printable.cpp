/*
 * Names and paths as the program prints them: whatever bytes a user put in a file or folder name
 * reach a terminal (root's too) only as visible text, also where a program the run started
 * (mount(8), a look aside) printed them. The escaping is the one every layer uses.
 */
#include <string>

#include "escape.h"
#include "rireVuvur.h"
#include "rireVuvurInt.h"

std::string RireVuvur_Printable(const char *text) {
  return Escape_Printable(text);
}

std::string RireVuvur_Printable(const std::string &text) {
  return Escape_Printable(text);
}

std::string RireVuvurPrintableOutput(const std::string &text) {
  std::string printable;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    printable += Escape_Printable(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return printable + Escape_Printable(text.substr(start));
}
