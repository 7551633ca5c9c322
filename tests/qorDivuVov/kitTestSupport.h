/*
 * Test support for the disk kit: the caller's outputs collected line by line, a library directory
 * with or without a transport plugin, and the records of the stub libraries.
 */
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "diskLibTestSupport.h"
#include "qorDivuVov.h"
#include "stubs/stubState.h"

/* What the kit wrote through the caller's log and warning outputs. */
struct KitOutput {
  std::vector<std::string> log;
  std::vector<std::string> warnings;

  static KitOutput &Get() {
    static KitOutput output;
    return output;
  }
  static std::string Format(const char *format, va_list arguments) {
    char text[8192];
    vsnprintf(text, sizeof text, format, arguments);
    return text;
  }
  static void Log(const char *format, va_list arguments) {
    Get().log.push_back(Format(format, arguments));
  }
  static void Warning(const char *format, va_list arguments) {
    Get().warnings.push_back(Format(format, arguments));
  }
  static void Panic(const char *format, va_list arguments) {
    ADD_FAILURE() << "kit panic: " << Format(format, arguments);
  }
  static size_t Count(const std::vector<std::string> &lines, const std::string &text) {
    size_t count = 0;
    for (const std::string &line : lines) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }
  static bool Logged(const std::string &text) { return Count(Get().log, text) > 0; }
  static bool Warned(const std::string &text) { return Count(Get().warnings, text) > 0; }
  /* Every line either output saw. */
  static std::string All() {
    std::string all;
    for (const auto *lines : {&Get().log, &Get().warnings}) {
      for (const std::string &line : *lines) {
        all += line;
      }
    }
    return all;
  }
  static void Clear() {
    Get().log.clear();
    Get().warnings.clear();
  }
};

/* Starts the kit with the collecting outputs. */
inline QorError KitInit(const char *libDir, const char *configFile = nullptr) {
  return QorDivuVov_InitEx(1, 0, KitOutput::Log, KitOutput::Warning, KitOutput::Panic, libDir,
                           configFile);
}

/* A library directory of its own; with a stub, "lib32/libdivuVovPlugin.so" is a fresh copy of it
 * (a new file: the loader gives it fresh state). */
inline void InstallPlugin(const TempDir &dir, const char *stub) {
  std::filesystem::create_directories(dir / "lib32");
  std::filesystem::copy_file(stub, dir / "lib32/libdivuVovPlugin.so",
                             std::filesystem::copy_options::overwrite_existing);
}

/* The record of a stub library the kit has loaded (NULL when it is not loaded). */
template <typename State>
State *StubState(const std::string &library, const char *symbol) {
  void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    return nullptr;
  }
  auto *state = static_cast<State *>(dlsym(handle, symbol));
  dlclose(handle);
  return state;
}

inline StubPluginState *PluginState(const TempDir &dir) {
  return StubState<StubPluginState>(dir / "lib32/libdivuVovPlugin.so", "StubPlugin_State");
}

/* Local connection and a flat disk, closed again at the end. */
struct KitDisk {
  QorDivuVovConnection *connection = nullptr;
  QorDivuVovHandle *handle = nullptr;
  ~KitDisk() {
    if (handle != nullptr) {
      EXPECT_EQ(QorDivuVov_Close(handle), QOR_OK);
    }
    if (connection != nullptr) {
      EXPECT_EQ(QorDivuVov_Disconnect(connection), QOR_OK);
    }
  }
};
