/*
 * Checks which source answers for a configuration key, and what the getters give when no source
 * does. Tests of file contents write their layer files into a private directory before
 * Preference_InitDefault loads them, then ask for single keys whose values name the layer they
 * came from. The last two tests do without the directory: one calls getters before anything has
 * been initialised, the other expects attempts to write the global configuration to end the
 * process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../lib/config/preferenceInt.h"
#include "config.h"
#include "dictionary.h"
#include "logToStderr.h"
#include "msg.h"
#include "preference.h"
#include "preferenceSandbox.h"

namespace {

/* The six layers over files in a private directory: HOME and the library directory point into
 * it, and the host defaults file is redirected there. */
class PreferenceLayers : public PreferenceSandbox {
 protected:
  // A fatal assertion in the base class only returns from its own SetUp, so the result is checked
  // before anything is built on dir_.
  void SetUp() override {
    PreferenceSandbox::SetUp();
    if (!HasFatalFailure()) {
      std::filesystem::create_directories(dir_ + "/lib");
    }
  }

  // Replaces the file if it exists. The parent directory has to exist already, since opening a
  // stream does not create it.
  void Write(const std::string &relative, const std::string &text) {
    std::ofstream(dir_ + "/" + relative, std::ios::trunc) << text;
  }

  /* Every layer file, each defining the keys of its own and the ones below it. The host file
   * also names the library directory. */
  void WriteAllLayers(const std::string &hostExtra = "") {
    // The keys are staggered so that a wrong order shows as the wrong layer's name: "d", for
    // example, is in the user, host and site files, and only "user" is the right answer.
    Write("lib/settings", "a = \"settings\"\n");
    Write("home/.ostrel/preferences", "a = \"prefs\"\nb = \"prefs\"\nc = \"prefs\"\n");
    Write("home/.ostrel/config", "a = \"user\"\nb = \"user\"\nc = \"user\"\nd = \"user\"\n");
    // The extra text goes between two assignments, so it has to end with its own newline.
    Write("host.config", "libdir = \"" + dir_ + "/lib\"\n" + hostExtra +
                             "a = \"host\"\nb = \"host\"\nc = \"host\"\nd = \"host\"\n"
                             "e = \"host\"\n");
    Write("lib/config",
          "a = \"site\"\nb = \"site\"\nc = \"site\"\nd = \"site\"\ne = \"site\"\nf = \"site\"\n");
  }

  // The getter hands out an allocated string, which is copied and freed here. A key without a
  // value becomes "(none)", a text no layer file uses.
  static std::string Get(const char *key) {
    char *value = Preference_GetString(nullptr, key);
    std::string result = value == nullptr ? "(none)" : value;
    free(value);
    return result;
  }
};

TEST_F(PreferenceLayers, FirstLayerThatDefinesTheKeyWins) {
  WriteAllLayers();
  // Defined in memory before the load: "b" then beats the preferences file, while "a" still comes
  // from lib/settings, which ranks above memory.
  ASSERT_TRUE(Preference_Define("b=memory", false));
  ASSERT_TRUE(Preference_Define("a=memory", false));
  ASSERT_TRUE(Preference_InitDefault());
  EXPECT_EQ(Get("a"), "settings");
  EXPECT_EQ(Get("b"), "memory");
  EXPECT_EQ(Get("c"), "prefs");
  EXPECT_EQ(Get("d"), "user");
  EXPECT_EQ(Get("e"), "host");
  // "f" is defined in lib/config alone, so this answer also shows that the libdir line of the host
  // file was followed.
  EXPECT_EQ(Get("f"), "site");
  EXPECT_EQ(Get("g"), "(none)");
  char *libDir = Preference_GetLibDir("/x");
  EXPECT_EQ(std::string(libDir), dir_ + "/lib/x");
  free(libDir);
}

TEST_F(PreferenceLayers, UserFilesAreIgnoredWhenTheIdsDiffer) {
  WriteAllLayers();
  // The ids are made to differ before initialisation, which is when the user's files are accepted
  // or ignored. "c" and "d" then fall through to the host file.
  hooks_.idsEqual = 0;
  PreferenceSetTestHooks(&hooks_);
  TestLogToStderr();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Preference_InitDefault());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Ignore user's config\n"), std::string::npos);
  EXPECT_NE(log.find("Ignore user's preferences\n"), std::string::npos);
  EXPECT_EQ(Get("c"), "host");
  EXPECT_EQ(Get("d"), "host");
}

TEST_F(PreferenceLayers, AllocatedStateNeverLoadsUserPreferences) {
  // The explicit FALSE rules out the host switch as the reason why "c" is answered by the user's
  // config and not by the preferences file.
  WriteAllLayers("disableUserPreferences = \"FALSE\"\n");
  Preference_AllocState();
  ASSERT_TRUE(Preference_InitDefault());
  EXPECT_EQ(Get("c"), "user");
}

TEST_F(PreferenceLayers, HostDefaultsCanDisableUserPreferences) {
  WriteAllLayers("disableUserPreferences = \"TRUE\"\n");
  TestLogToStderr();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Preference_InitDefault());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("PREF Disabling user preferences because disableUserPreferences is set.\n"),
            std::string::npos);
  // Just the preferences file is dropped; the user's config file still takes part and outranks the
  // host's "c".
  EXPECT_EQ(Get("c"), "user");
}

TEST_F(PreferenceLayers, MissingFilesGiveDefaults) {
  TestLogToStderr();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Preference_InitDefault());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("PREF Optional preferences file not found at " + hostFile_ +
                     ". Using default values.\n"),
            std::string::npos);
  // A missing optional file is worth a log line but must not leave a message waiting.
  EXPECT_FALSE(Msg_HasPendingMessages());
  EXPECT_EQ(Preference_GetInt32(3, "n"), 3);
  char *libDir = Preference_GetLibDir("");
  EXPECT_STREQ(libDir, "/usr/lib/ostrel");
  free(libDir);
}

TEST_F(PreferenceLayers, TypedGettersReadTheirTypes) {
  Write("host.config",
        "flag = \"yes\"\nn = \"0x20\"\nbig = \"8589934592\"\nratio = \"0.25\"\ntri = \"auto\"\n"
        "path = \"$HOME/logs\"\nmode = \"Fast\"\n");
  ASSERT_TRUE(Preference_InitDefault());
  EXPECT_TRUE(Preference_GetBool(false, "flag"));
  // The key is built from the format, giving "n", and the hexadecimal text 0x20 is read as 2 * 16
  // = 32.
  EXPECT_EQ(Config_GetInt32(0, "%c", 'n'), 32);
  // 8589934592 is 2 to the power 33, too large for a 32-bit getter.
  EXPECT_EQ(Config_GetInt64(0, "big"), 8589934592LL);
  EXPECT_EQ(Config_GetDouble(0, "ratio"), 0.25);
  EXPECT_EQ(Config_GetTriState(1, "tri"), -1);
  char *expanded = Config_GetExpandedString(nullptr, "path");
  EXPECT_EQ(std::string(expanded), dir_ + "/home/logs");
  free(expanded);
  EXPECT_EQ(Config_GetExpandedString(nullptr, "none"), nullptr);
  const char *const choices[] = {"slow", "fast", nullptr};
  // The file says "Fast" and the answer is "fast": case is ignored in the match, and the spelling
  // returned is that of the null-terminated list.
  char *mode = Preference_GetEnum("slow", choices, "mode");
  EXPECT_STREQ(mode, "fast");
  free(mode);
  EXPECT_FALSE(Config_NotSet("fl%s", "ag"));
  EXPECT_TRUE(Config_NotSet("absent"));
}

TEST_F(PreferenceLayers, DefaultIsRecordedForLaterCalls) {
  ASSERT_TRUE(Preference_InitDefault());
  EXPECT_EQ(Config_GetInt32(5, "filePosix.coalesce.%s", "count"), 5);
  // The 5 given as default by the first call wins over the 9 given here, yet the key still counts
  // as not set.
  EXPECT_EQ(Config_GetInt32(9, "filePosix.coalesce.count"), 5);
  EXPECT_TRUE(Config_NotSet("filePosix.coalesce.count"));
}

TEST_F(PreferenceLayers, LongKeyIsCutByTheBoundedFormatter) {
  ASSERT_TRUE(Preference_InitDefault());
  // With the 17 characters added below, the formatted key would have 1040. The lookup succeeds
  // only if it is cut back to these 1023.
  std::string key(1023, 'k');
  ASSERT_TRUE(Preference_Define((key + "=found").c_str(), true));
  char *value = Config_GetString(nullptr, "%s%s", key.c_str(), "beyond the buffer");
  EXPECT_STREQ(value, "found");
  free(value);
}

TEST_F(PreferenceLayers, AfterExitGettersAnswerDefaultsAgain) {
  Write("host.config", "n = \"4\"\n");
  ASSERT_TRUE(Preference_InitDefault());
  EXPECT_EQ(Preference_GetInt32(0, "n"), 4);
  Preference_Exit();
  EXPECT_EQ(Preference_GetInt32(0, "n"), 0);
  EXPECT_TRUE(Preference_NotSet("n"));
}

TEST(Preference, EarlyGetReturnsTheDefaultAndSaysSo) {
  TestLogToStderr();
  testing::internal::CaptureStderr();
  EXPECT_EQ(Preference_GetInt32(7, "early.key"), 7);
  EXPECT_TRUE(Config_GetBool(true, "early.%s", "flag"));
  char *value = Config_GetString("d", "early.string");
  EXPECT_STREQ(value, "d");
  free(value);
  // No list of choices is needed here, because before initialisation the default is returned as it
  // is.
  char *enumValue = Preference_GetEnum("x", nullptr, "early.enum");
  EXPECT_STREQ(enumValue, "x");
  free(enumValue);
  EXPECT_EQ(Preference_GetInt32(1, "msg.dictionary.error.quiet"), 1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("PREF early PreferenceGet(early.key), using default\n"), std::string::npos);
  // This key is left out of the early-access messages, unlike "early.key" above.
  EXPECT_EQ(log.find("msg.dictionary.error.quiet"), std::string::npos);
  EXPECT_TRUE(Preference_NotSet("early.key"));
}

// EXPECT_DEATH runs each call in a child process and matches its stderr, so the test program
// itself survives. The pattern leaves the number after the file name open, so moving code there
// does not break the test.
TEST(ConfigDeathTest, GlobalConfigurationCannotBeWritten) {
  EXPECT_DEATH(Config_Write(), "NOT_REACHED lib/config/configUL:[0-9]+");
  EXPECT_DEATH(Config_SetString("v", "k"), "NOT_IMPLEMENTED lib/config/configUL:[0-9]+");
  EXPECT_DEATH(Config_SetPathName("v", "k"), "NOT_IMPLEMENTED lib/config/configUL:[0-9]+");
  EXPECT_DEATH(Config_SetBool(true, "k"), "NOT_IMPLEMENTED lib/config/configUL:[0-9]+");
  EXPECT_DEATH(Config_SetInt32(1, "k"), "NOT_IMPLEMENTED lib/config/configUL:[0-9]+");
  EXPECT_DEATH(Config_SetInt64(1, "k"), "NOT_IMPLEMENTED lib/config/configUL:[0-9]+");
}

}  // namespace
