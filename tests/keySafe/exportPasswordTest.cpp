/*
 * The passwords that wrap keys in locator texts and ring texts are settings: their defaults keep
 * stored texts readable, another value makes texts of its own.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../../lib/config/preferenceInt.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "keyLocator.h"
#include "keySafe.h"
#include "msg.h"
#include "preference.h"
#include "preferenceSandbox.h"

namespace {

// Checks that the password in force when a key text is written decides whether it can be read
// later. RawKeyUrl and RingText put the same key into two kinds of text, while ParseUrl and
// ImportRing report just the error of reading one back. The test goes from the defaults to site
// passwords and back again, so the settings are shared state and the order of its steps matters.
class ExportPasswordSetting : public PreferenceSandbox {
 protected:
  void SetUp() override {
    PreferenceSandbox::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be looked
    // for here before going on.
    if (HasFatalFailure()) {
      return;
    }
    const CryptoCipher *cipher = nullptr;
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-128", &cipher));
    ASSERT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Generate(cipher, &key_));
  }

  void TearDown() override {
    CryptoKey_Release(key_);
    PreferenceSandbox::TearDown();
  }

  // The text depends on the password setting at the time of the call, so calls made before and
  // after a change of settings are not interchangeable.
  std::string RawKeyUrl() {
    KeyLocator *locator = nullptr;
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_CreateRawKey(key_, &locator));
    char *url = nullptr;
    EXPECT_EQ(KEYLOCATOR_SUCCESS, KeyLocator_ToUrl(locator, &url));
    KeyLocator_Destroy(locator);
    std::string result = url;
    free(url);
    return result;
  }

  std::string RingText() {
    KeySafeUserRing *ring = nullptr;
    EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Create(&ring));
    EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_AddRawKey(ring, key_));
    char *text = nullptr;
    size_t length = 0;
    EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, KeySafeUserRing_Export(ring, false, &text, &length));
    KeySafeUserRing_Destroy(ring);
    std::string result(text, length);
    // The text holds key material, so it is wiped and not merely freed. The copy is taken first,
    // by length.
    Crypto_WipeAndFree(text, length);
    return result;
  }

  static KeyLocatorError ParseUrl(const std::string &url) {
    KeyLocator *locator = nullptr;
    KeyLocatorError error = KeyLocator_FromUrl(url.c_str(), &locator);
    KeyLocator_Destroy(locator);
    return error;
  }

  static KeySafeError ImportRing(const std::string &text) {
    KeySafeUserRing *ring = nullptr;
    KeySafeError error = KeySafeUserRing_Import(text.c_str(), text.size(), &ring);
    KeySafeUserRing_Destroy(ring);
    return error;
  }

  CryptoKey *key_ = nullptr;
};

TEST_F(ExportPasswordSetting, OtherPasswordsMakeTextsOfTheirOwn) {
  // Written with the defaults, before any setting is read.
  std::string defaultUrl = RawKeyUrl();
  std::string defaultRing = RingText();

  ASSERT_TRUE(Preference_Define("keyLocator.exportPassword=site password one", true));
  ASSERT_TRUE(Preference_Define("keySafe.ringExportPassword=site password two", true));
  // Comes after both definitions, so that the settings it brings into force include them.
  ASSERT_TRUE(Preference_InitDefault());
  // The same cause shows up as different codes: the locator names the cryptographic failure, the
  // ring gives its general error.
  EXPECT_EQ(KEYLOCATOR_ERROR_CRYPTO_FAILED, ParseUrl(defaultUrl));
  EXPECT_EQ(KEYSAFE_ERROR_FAILED, ImportRing(defaultRing));
  std::string siteUrl = RawKeyUrl();
  std::string siteRing = RingText();
  EXPECT_EQ(KEYLOCATOR_SUCCESS, ParseUrl(siteUrl));
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, ImportRing(siteRing));

  // Back on the defaults, the texts written with them read again.
  Preference_Exit();
  EXPECT_EQ(KEYLOCATOR_SUCCESS, ParseUrl(defaultUrl));
  EXPECT_EQ(KEYSAFE_ERROR_SUCCESS, ImportRing(defaultRing));
  // The refusal works in the other direction too: a text made with a site password does not read
  // under the default.
  EXPECT_EQ(KEYLOCATOR_ERROR_CRYPTO_FAILED, ParseUrl(siteUrl));
}

}  // namespace
