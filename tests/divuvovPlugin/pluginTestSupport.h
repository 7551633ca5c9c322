/*
 * Support of the plugin tests: the library initialised for each test (and its plugins unloaded
 * after it), copies of the test plugin libraries, and the plugins' call counters.
 */
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "divuVov.h"

/* The library of a plugin path while the test holds it: loaded only when the registry loaded
 * it, kept loaded while this lives. */
class PluginLibrary {
 public:
  explicit PluginLibrary(const std::string &path)
      : handle_(dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD)) {}
  ~PluginLibrary() {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
  }
  PluginLibrary(const PluginLibrary &) = delete;
  PluginLibrary &operator=(const PluginLibrary &) = delete;

  bool loaded() const { return handle_ != nullptr; }
  /* How often the plugin counted the event ("open", "init:<name>", "exit:<name>", ...). */
  int Count(const char *what) const {
    auto count = reinterpret_cast<int (*)(const char *)>(dlsym(handle_, "TestPlugin_Count"));
    return count != nullptr ? count(what) : -1;
  }

  static bool IsLoaded(const std::string &path) { return PluginLibrary(path).loaded(); }

 private:
  void *handle_;
};

/* The log lines written while it lives; lines the log replays to a new capture (kept from
 * before) are not counted. */
class FreshLog {
 public:
  FreshLog() : start_(capture_.lines().size()) {}
  std::vector<std::string> lines() const {
    return std::vector<std::string>(capture_.lines().begin() + static_cast<long>(start_),
                                    capture_.lines().end());
  }
  size_t Count(const std::string &text) const {
    size_t count = 0;
    for (const std::string &line : lines()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }
  bool Saw(const std::string &text) const { return Count(text) > 0; }

 private:
  LogCapture capture_;
  size_t start_;
};

/* The disk library for one test; exit unloads every plugin. */
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "plugin libraries load only from files root owns; run as root";
    }
    ASSERT_TRUE(DivuVov_Init());
  }
  void TearDown() override {
    if (geteuid() == 0) {
      DivuVov_Exit();
    }
  }

  /* A copy of a plugin library in the test's directory, with the given mode. */
  std::string CopyPlugin(const char *source, const std::string &name, mode_t mode = 0755) {
    std::string target = directory_ / name;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    chmod(target.c_str(), mode);
    return target;
  }

  TempDir directory_;
};
