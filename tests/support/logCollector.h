/*
 * Test support: what the code logs, collected through the log's output callback (which gets it
 * line by line).
 */
#pragma once

#include <string>
#include <vector>

#include "log.h"

class LogCollector {
 public:
  LogCollector() {
    Lines().clear();
    Log_SetCallback(Collect);
  }
  ~LogCollector() { Log_SetCallback(nullptr); }
  LogCollector(const LogCollector &) = delete;
  LogCollector &operator=(const LogCollector &) = delete;

  void Clear() { Lines().clear(); }
  std::string All() const {
    std::string all;
    for (const std::string &line : Lines()) {
      all += line;
    }
    return all;
  }
  bool Has(const std::string &text) const { return All().find(text) != std::string::npos; }

 private:
  static std::vector<std::string> &Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Collect(int, const char *text) { Lines().emplace_back(text); }
};
