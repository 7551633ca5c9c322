// The run-time binding of OpenSSL: loading, the version check, binding, init and exit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ssl.h"

namespace fs = std::filesystem;

namespace {

class SSLBindingTest : public ::testing::Test {
 protected:
  // The children fork from this process, whose binding every test leaves shut down; a child
  // that re-ran the test from the start would make a library directory nobody removes.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  void TearDown() override {
    if (!libDir.empty()) {
      fs::remove_all(libDir);
    }
  }

  /* A fresh library directory holding the given stand-ins under the real names in subDir. */
  std::string MakeLibDir(const char *crypto, const char *ssl, const std::string &subDir = "") {
    char pattern[] = "/tmp/sslTestXXXXXX";
    libDir = mkdtemp(pattern);
    fs::path where = fs::path(libDir) / subDir;
    fs::create_directories(where);
    if (crypto != nullptr) {
      fs::copy_file(crypto, where / SSL_LIBCRYPTO_NAME);
    }
    if (ssl != nullptr) {
      fs::copy_file(ssl, where / SSL_LIBSSL_NAME);
    }
    return libDir;
  }

  std::string libDir;
};

TEST_F(SSLBindingTest, InitBindsOnceAndExitAllowsAnotherInit) {
  SSL_Init(nullptr, nullptr, nullptr);
  SSL_CTX *first = SSL_DefaultContext();
  ASSERT_NE(first, nullptr);
  EXPECT_GE(OpenSSL_version_num(), SSL_MIN_OPENSSL_VERSION);
  EXPECT_NE(SSL_readFn, nullptr);
  EXPECT_NE(EVP_sha256Fn, nullptr);

  SSL_Init(nullptr, "/nonexistent", nullptr);  // bound already: nothing is loaded
  EXPECT_EQ(SSL_DefaultContext(), first);

  SSLStateLock(true);
  EXPECT_TRUE(SSLStateLockIsHeld());
  SSLStateLock(false);
  EXPECT_FALSE(SSLStateLockIsHeld());

  SSL_Exit();
  EXPECT_EQ(SSL_DefaultContext(), nullptr);
  EXPECT_NE(SSL_readFn, nullptr);  // the table keeps its pointers
  SSL_Exit();                      // not initialised: nothing to do

  SSL_Init(nullptr, nullptr, nullptr);
  EXPECT_NE(SSL_DefaultContext(), nullptr);
  SSL_Exit();
}

TEST_F(SSLBindingTest, DefaultContextIsConfigured) {
  SSL_Init(nullptr, nullptr, nullptr);
  SSL_CTX *context = SSL_DefaultContext();
  EXPECT_EQ(SSL_CTX_clear_options(context, 0) & (SSL_OP_ALL | SSL_OP_NO_TICKET),
            SSL_OP_ALL | SSL_OP_NO_TICKET);
  EXPECT_TRUE(SSL_CTX_ctrl(context, SSL_CTRL_MODE, 0, nullptr) & SSL_MODE_AUTO_RETRY);
  EXPECT_EQ(SSL_CTX_ctrl(context, SSL_CTRL_GET_SESS_CACHE_MODE, 0, nullptr), SSL_SESS_CACHE_OFF);
  SSL_Exit();
}

TEST_F(SSLBindingTest, CallbackSuppliesTheDirectory) {
  static int calls;
  calls = 0;
  auto callback = [](const char *libDir, void *data) -> char * {
    calls++;
    EXPECT_STREQ(libDir, "/given");
    EXPECT_EQ(data, &calls);
    return strdup("/nonexistent");
  };
  SSL_Init(callback, "/given", &calls);
  EXPECT_EQ(calls, 1);
  EXPECT_NE(SSL_DefaultContext(), nullptr);
  SSL_Exit();
}

TEST_F(SSLBindingTest, WrapperBeforeBindingPanics) {
  // The death test runs in a fresh process, where nothing has been bound yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SSL_CTX_free(nullptr), ::testing::ExitedWithCode(255),
              "SSL wrapper: invoked uninitialized function SSL_CTX_free!");
}

TEST_F(SSLBindingTest, InitOnDemandLoadsAtTheFirstUseFromTheDirectoryItNamed) {
  // The request loads nothing: the broken library pair of its directory is reached only by the
  // first bound call, in a fresh process where nothing has been bound yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dir = MakeLibDir(FAKE_CRYPTO_MISSING, FAKE_SSL);
  EXPECT_EXIT(
      {
        SSL_InitOnDemand(nullptr, dir.c_str(), nullptr);
        fprintf(stderr, "requested\n");
        SSL_CTX_free(nullptr);
      },
      ::testing::ExitedWithCode(255), "requested\n(.|\n)*DLSYM: Failed to resolve RAND_seed: ");
  // An SSL_Init without a directory of its own (as the cipher code calls it) takes the named one.
  EXPECT_EXIT(
      {
        SSL_InitOnDemand(nullptr, dir.c_str(), nullptr);
        SSL_Init(nullptr, nullptr, nullptr);
      },
      ::testing::ExitedWithCode(255), "DLSYM: Failed to resolve RAND_seed: ");
}

TEST_F(SSLBindingTest, InitOnDemandRunsOnceAndExitDropsTheRequest) {
  SSL_InitOnDemand(nullptr, nullptr, nullptr);
  SSL_InitOnDemand(nullptr, "/nonexistent", nullptr);  // the first request decides
  SSL_CTX *context = SSL_DefaultContext();             // runs it
  ASSERT_NE(context, nullptr);
  EXPECT_GE(SSL_GetExIndex(), 0);
  SSL_InitOnDemand(nullptr, "/nonexistent", nullptr);  // initialised: nothing changes
  EXPECT_EQ(SSL_DefaultContext(), context);
  SSL_Exit();

  SSL_InitOnDemand(nullptr, nullptr, nullptr);
  SSL_Exit();  // the request goes with the exit
  EXPECT_EQ(SSL_DefaultContext(), nullptr);
}

TEST_F(SSLBindingTest, MissingNameEndsInThePanicNamingIt) {
  std::string dir = MakeLibDir(FAKE_CRYPTO_MISSING, FAKE_SSL);
  EXPECT_EXIT(SSL_Init(nullptr, dir.c_str(), nullptr), ::testing::ExitedWithCode(255),
              "DLSYM: Failed to resolve RAND_seed: ");
}

TEST_F(SSLBindingTest, LibrariesUnderLibAreFoundByTheThirdPattern) {
  // Only <libdir>/lib/<name> exists: the two sub-directory patterns fail first.
  std::string dir = MakeLibDir(FAKE_CRYPTO_MISSING, FAKE_SSL, "lib");
  EXPECT_EXIT(SSL_Init(nullptr, dir.c_str(), nullptr), ::testing::ExitedWithCode(255),
              "DLSYM: Failed to resolve RAND_seed: ");
}

TEST_F(SSLBindingTest, LibrariesInANamedSubdirectoryAreFoundFirst) {
  // <libdir>/lib/<name>/<name>, the second pattern; the older 32-bit form does not apply here.
  std::string dir = MakeLibDir(FAKE_CRYPTO_MISSING, nullptr, "lib/" SSL_LIBCRYPTO_NAME);
  fs::create_directories(fs::path(dir) / "lib" / SSL_LIBSSL_NAME);
  fs::copy_file(FAKE_SSL, fs::path(dir) / "lib" / SSL_LIBSSL_NAME / SSL_LIBSSL_NAME);
  EXPECT_EXIT(SSL_Init(nullptr, dir.c_str(), nullptr), ::testing::ExitedWithCode(255),
              "DLSYM: Failed to resolve RAND_seed: ");
}

TEST_F(SSLBindingTest, TooOldOrIncompletePairsAreSkipped) {
  struct Case {
    const char *crypto;
    const char *ssl;
  } cases[] = {
      {FAKE_CRYPTO_OLD, FAKE_SSL},     // version below 3.0: the search goes on
      {FAKE_CRYPTO_MISSING, nullptr},  // libssl missing: the pair is not taken
  };
  for (const Case &c : cases) {
    std::string dir = MakeLibDir(c.crypto, c.ssl);
    EXPECT_EXIT(
        {
          SSL_Init(nullptr, dir.c_str(), nullptr);
          exit(OpenSSL_version_num() >= SSL_MIN_OPENSSL_VERSION && SSL_DefaultContext() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << dir;
    fs::remove_all(dir);
    libDir.clear();
  }
}

}  // namespace
