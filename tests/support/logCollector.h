/*
 * Test support: what the code logs, collected through the log's output callback (which gets it
 * line by line). Threads of the code under test may log while the test reads, so the lines are
 * kept under a lock.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log.h"

class LogCollector {
 public:
  LogCollector() {
    Clear();
    Log_SetCallback(Collect);
  }
  ~LogCollector() { Log_SetCallback(nullptr); }
  LogCollector(const LogCollector &) = delete;
  LogCollector &operator=(const LogCollector &) = delete;

  void Clear() {
    std::lock_guard<std::mutex> hold(Lock());
    Lines().clear();
  }
  std::string All() const {
    std::lock_guard<std::mutex> hold(Lock());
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
  static std::mutex &Lock() {
    static std::mutex lock;
    return lock;
  }
  static void Collect(int, const char *text) {
    std::lock_guard<std::mutex> hold(Lock());
    Lines().emplace_back(text);
  }
};
