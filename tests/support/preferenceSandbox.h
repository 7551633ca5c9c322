/*
 * Test support: preferences over files in a private directory. HOME points into it (with its
 * .ostrel folder made), and the host defaults file is redirected to dir_/host.config, which
 * cases write as they need. Each case leaves the preferences and the messages reset.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../lib/config/preferenceInt.h"
#include "msg.h"
#include "preference.h"

class PreferenceSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/prefSandbox.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/home/.ostrel");
    setenv("HOME", (dir_ + "/home").c_str(), 1);
    hostFile_ = dir_ + "/host.config";
    hooks_ = {hostFile_.c_str(), 1};
    PreferenceSetTestHooks(&hooks_);
  }

  void TearDown() override {
    Preference_Exit();
    PreferenceSetTestHooks(nullptr);
    Msg_Reset(false);
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::string hostFile_;
  PreferenceTestHooks hooks_;
};
