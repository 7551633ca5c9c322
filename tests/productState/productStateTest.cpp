/*
 * Checks the product identity kept for the whole process, its text form, and the links built with
 * its build number. The identity can be set once, so cases that set it do so inside EXPECT_EXIT,
 * in a child, and the test process keeps the defaults that the first case and the link test
 * expect. A failed expectation in a child would not reach the parent, so each child folds its
 * checks into one exit code. The link test runs in the test process itself and clears its own
 * parameters before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "logToStderr.h"
#include "productState.h"
#include "url.h"

namespace {

/* Product state is set once per process: cases that set it run in a child of their own. */
class ProductStateTest : public ::testing::Test {
 protected:
  // In this style the child runs the test binary afresh up to the death test instead of continuing
  // from a bare fork, so it starts with unset state.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The serialized text is allocated for the caller; it is copied into a string and freed here.
std::string Serialized(uint32_t mask) {
  char *text = ProductState_Serialize(mask);
  std::string result = text;
  free(text);
  return result;
}

TEST_F(ProductStateTest, DefaultsAndDerivedStrings) {
  EXPECT_EQ(ProductState_GetProduct(), 0u);
  EXPECT_STREQ(ProductState_GetName(), "QorDivuVov");
  EXPECT_STREQ(ProductState_GetVersion(), "5.1.3");
  EXPECT_EQ(ProductState_GetBuildNumber(), 1890807u);
  EXPECT_STREQ(ProductState_GetBuildNumberString(), "build-1890807");
  EXPECT_STREQ(ProductState_GetFullVersion(), "5.1.3 build-1890807");
  EXPECT_STREQ(ProductState_GetRegistryRoot(), "SOFTWARE\\Ostrel, Inc.\\QorDivuVov");
  EXPECT_EQ(ProductState_GetCapabilities(), 0u);
  // The product is compared as bits: the default of 0 shares none with any mask, not even one with
  // every bit set.
  EXPECT_FALSE(ProductState_IsProduct(~0u));
  unsigned int major = 0;
  unsigned int minor = 0;
  unsigned int patch = 0;
  ProductState_ParseVersion(&major, &minor, &patch);
  EXPECT_EQ(major * 10000 + minor * 100 + patch, 50103u);
  // Each out pointer may be null, so a caller can ask for just one part.
  ProductState_ParseVersion(nullptr, nullptr, nullptr);
  EXPECT_EQ(Serialized(0), "");
  EXPECT_EQ(Serialized(PRODUCTSTATE_FLAG_VERSION | PRODUCTSTATE_FLAG_BUILDNUMBER),
            "version=5.1.3;buildnumber=1890807;");
}

TEST_F(ProductStateTest, SetOnceThenWarnings) {
  // Product 0x6 holds bits 0x2 and 0x4, so 0x1 matches only if the second set took effect. Build
  // 42 is padded to five digits, a version without digits still gives major 4, and the capability
  // bit 1 << 32 shows that 64 bits are kept. Logging turns to standard error before the second
  // set, where the expected warning is matched.
  EXPECT_EXIT(
      {
        ProductState_Set(0x6, "Disk Kit", "e.x.p", 42, 0x100000000ull);
        TestLogToStderr();
        ProductState_Set(0x1, "Other", "1.0.0", 1, 0);
        unsigned int major = 0;
        ProductState_ParseVersion(&major, nullptr, nullptr);
        bool ok = std::string(ProductState_GetName()) == "Disk Kit" &&
                  std::string(ProductState_GetBuildNumberString()) == "build-00042" &&
                  std::string(ProductState_GetFullVersion()) == "e.x.p build-00042" &&
                  ProductState_IsProduct(0x2) && !ProductState_IsProduct(0x1) && major == 4 &&
                  ProductState_GetCapabilities() == 0x100000000ull;
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "Ignoring subsequent product state set\n");
}

TEST_F(ProductStateTest, SerializeAndDeserializeRoundTrip) {
  // A separator inside a value is written as # and two hex digits: ";" becomes #3B and "#" becomes
  // #23, so "#1" turns into "#231". The largest 64-bit value must survive in decimal.
  EXPECT_EXIT(
      {
        ProductState_Set(7, "odd;name#1", "2.0.1", 99, 18446744073709551615ull);
        std::string all = Serialized(0x1f);
        bool ok = all ==
                  "product=7;name=odd#3Bname#231;version=2.0.1;buildnumber=99;"
                  "capabilities=18446744073709551615;";
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A second child, as the first has used up its one set. The piece without "=", the unknown key,
  // the empty version and the build that is not a number are passed over; the result has bits only
  // for the fields taken, and the others keep their defaults.
  EXPECT_EXIT(
      {
        uint32_t present = ProductState_Deserialize(
            "product=7;name=odd#3Bname#231;junk;version=;buildnumber=x12;capabilities=5;other=1");
        bool ok = present == (PRODUCTSTATE_FLAG_PRODUCT | PRODUCTSTATE_FLAG_NAME |
                              PRODUCTSTATE_FLAG_CAPABILITIES) &&
                  std::string(ProductState_GetName()) == "odd;name#1" &&
                  std::string(ProductState_GetVersion()) == "5.1.3" &&
                  ProductState_GetBuildNumber() == 1890807 && ProductState_GetProduct() == 7 &&
                  ProductState_GetCapabilities() == 5;
        // A later deserialise changes nothing.
        ProductState_Deserialize("name=again;");
        ok = ok && std::string(ProductState_GetName()) == "odd;name#1";
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

std::string Made(unsigned int id, bool withParameters) {
  char *url = URL_Make(id, withParameters);
  // Null means that the number has no link, as for 0 and 13; free accepts it too.
  std::string result = url != nullptr ? url : "<none>";
  free(url);
  return result;
}

TEST(URLTest, MakeEscapeAndRedirect) {
  EXPECT_EQ(Made(0, true), "<none>");
  EXPECT_EQ(Made(13, true), "<none>");
  EXPECT_EQ(Made(1, false), "http://www.ostrel.example/info?id=1");
  URL_SetParameter(URL_PARAM_LOG_FILE, "/tmp/my log.txt");
  URL_SetParameter(URL_PARAM_CORE_LOCATION, "/var/core");
  // An entry whose mask is 0 never gets parameters.
  EXPECT_EQ(Made(1, true), "http://www.ostrel.example/info?id=1");
  EXPECT_EQ(Made(8, true),
            "http://www.ostrel.example/info?id=8&logFile=%2ftmp%2fmy%20log%2etxt&coreLocation=%"
            "2fvar%2fcore");
  EXPECT_EQ(Made(17, true), "http://www.ostrel.example/info?id=17&build=1890807");
  EXPECT_EQ(Made(17, false), "http://www.ostrel.example/info?id=17");
  EXPECT_TRUE(URL_SetRedirect(17, 500));
  // The redirect replaces the number in the link, while the caller still asks for 17.
  EXPECT_EQ(Made(17, false), "http://www.ostrel.example/info?id=500");
  EXPECT_FALSE(URL_SetRedirect(0, 5));
  EXPECT_FALSE(URL_SetRedirect(13, 5));
  URL_SetRedirect(17, 0);
  // Parameters last for the process; after this, number 8 gives a bare link even when they are
  // asked for.
  URL_Exit();
  EXPECT_EQ(Made(8, true), "http://www.ostrel.example/info?id=8");

  char buffer[10];
  URL_Escape("a b", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "a%20b");
  // Stops when four bytes or fewer remain.
  URL_Escape("abcdefghij", buffer, sizeof buffer);
  // Six letters leave 10 - 6 = 4 bytes, so "g" is not copied and the text is still terminated.
  EXPECT_STREQ(buffer, "abcdef");
  URL_Escape("\xC3\xA9", buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "%c3%a9");
}

}  // namespace
