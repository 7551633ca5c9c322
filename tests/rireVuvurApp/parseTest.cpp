/*
 * The command line parsed in-process: what each option leaves in the connection parameters and
 * the run's record, and the end of the run releasing it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../lib/rireVuvur/rireVuvurInt.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "fuseMnt.h"
#include "keySafe.h"
#include "programRun.h"
#include "qorDivuVov.h"

namespace {

// Each fixture case feeds words through Parse into FuseMntParseCommandLine and then checks the
// fields left in one FuseMntCommandLine record. SetUp initialises that record and TearDown ends a
// run that is still open, so a case that ends its run must initialise the record again before
// parsing once more. The strings and the argv array are members, so they outlive the Parse call
// for as long as a case looks at the record. The signal handler case stands outside the fixture
// and works on a forked child instead.
class CommandLineParse : public ProgramSandbox {
 protected:
  void SetUp() override {
    ProgramSandbox::SetUp();
    // The end of a run looks at the run directory: an empty one of the test's own.
    RireVuvurSetRunDirectory((dir_ + "/run").c_str());
    FuseMntInitCommandLine(&commandLine_);
  }

  void TearDown() override {
    // Null parameters mean that the case has already ended its run, as EndOfRunStatus does, and
    // the run must not be ended twice.
    if (commandLine_.params != nullptr) {
      FuseMntEndRun(&commandLine_, true);
    }
    // Reset only after the run has ended, because that end looks at the run directory; the sandbox
    // holding it is deleted last.
    RireVuvurSetRunDirectory(nullptr);
    ProgramSandbox::TearDown();
  }

  // Cases list only the words after the program name. Parse({"-L"}) makes argv
  // {"/usr/bin/rireVuvur", "-L", nullptr} with a count of 2, as the closing null is not counted.
  bool Parse(std::vector<std::string> arguments) {
    arguments_ = std::move(arguments);
    arguments_.insert(arguments_.begin(), "/usr/bin/rireVuvur");
    // Pointers from an earlier Parse refer to strings that the assignment above has replaced.
    argv_.clear();
    // Pointers are taken only once the program name is in: inserting it shifts the strings and
    // could leave earlier pointers stale.
    for (std::string &argument : arguments_) {
      argv_.push_back(argument.data());
    }
    argv_.push_back(nullptr);
    return FuseMntParseCommandLine(static_cast<int>(arguments_.size()), argv_.data(),
                                   &commandLine_);
  }

  std::string WriteFile(const std::string &name, const std::string &text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is handed to the parser.
    std::ofstream(path) << text;
    return path;
  }

  FuseMntCommandLine commandLine_;
  std::vector<std::string> arguments_;
  std::vector<char *> argv_;
};

TEST_F(CommandLineParse, RemoteOptionsFillTheConnectionParameters) {
  // The second line shows that only the first one becomes the password, without its newline.
  std::string password = WriteFile("password", "s3cret\nsecond line\n");
  ASSERT_TRUE(Parse({"-h", "esx.example", "-u", "root", "-F", password, "-v", "/dc/vm/x", "-l",
                     "[ds] vm/vm.plax"}));
  const QorDivuVovConnectParams *params = commandLine_.params;
  EXPECT_STREQ(params->serverName, "esx.example");
  EXPECT_EQ(params->credType, static_cast<uint32_t>(QORDIVUVOV_CRED_USERNAME_PASSWORD));
  EXPECT_STREQ(params->credentials.text.userName, "root");
  EXPECT_STREQ(params->credentials.text.password, "s3cret");
  EXPECT_STREQ(params->vmSpec, "vmPath=/dc/vm/x");
  EXPECT_EQ(params->port, FUSEMNT_DEFAULT_PORT);
  EXPECT_EQ(params->thumbprint, nullptr);
  EXPECT_EQ(commandLine_.operation, 'l');
  EXPECT_EQ(commandLine_.operationCount, 1);
  ASSERT_EQ(commandLine_.argumentCount, 1);
  EXPECT_STREQ(commandLine_.arguments[0], "[ds] vm/vm.plax");
}

TEST_F(CommandLineParse, PortIsKeptOrDefaulted) {
  ASSERT_TRUE(Parse({"-h", "host", "-u", "user", "-P", "903", "-L"}));
  EXPECT_EQ(commandLine_.params->port, 903u);
  // The first run is ended before the record is initialised again, which releases its parameters.
  FuseMntEndRun(&commandLine_, true);
  FuseMntInitCommandLine(&commandLine_);
  ASSERT_TRUE(Parse({"-h", "host", "-u", "user", "-L"}));
  EXPECT_EQ(commandLine_.params->port, 902u);
  FuseMntEndRun(&commandLine_, true);
  // Without a server no port is made up.
  FuseMntInitCommandLine(&commandLine_);
  ASSERT_TRUE(Parse({"-L"}));
  EXPECT_EQ(commandLine_.params->port, 0u);
  EXPECT_EQ(commandLine_.params->serverName, nullptr);
  EXPECT_EQ(commandLine_.params->credType, 0u);
}

TEST_F(CommandLineParse, PartitionMountKeepsOptionsAndArguments) {
  ASSERT_TRUE(Parse({"-r", "-o", "ro,noatime", "disk.plax", "2", "/mnt/p"}));
  // Without an operation letter the operation stays 0, and the disk, partition and mount point
  // remain as the three arguments.
  EXPECT_EQ(commandLine_.operation, 0);
  EXPECT_TRUE(commandLine_.readOnly);
  EXPECT_STREQ(commandLine_.mountOptions, "ro,noatime");
  ASSERT_EQ(commandLine_.argumentCount, 3);
  EXPECT_STREQ(commandLine_.arguments[0], "disk.plax");
  EXPECT_STREQ(commandLine_.arguments[2], "/mnt/p");
}

TEST_F(CommandLineParse, KeyFileLoadsIntoANewRing) {
  CryptoKey *key = nullptr;
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
  ASSERT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
  char *text = nullptr;
  size_t length = 0;
  ASSERT_EQ(CryptoKey_Export(key, nullptr, &text, &length), CRYPTO_ERROR_SUCCESS);
  // This file ends in a newline and the other does not. It is given last on the command line, so
  // the final check on the key text shows that the newline was dropped.
  std::string keyFile = WriteFile("key", std::string(text, length) + "\n");
  std::string otherKeyFile = WriteFile("other", std::string(text, length));
  Crypto_WipeAndFree(text, length);
  CryptoKey_Release(key);

  // A later -y replaces the earlier key and ring.
  ASSERT_TRUE(Parse({"-y", otherKeyFile, "-y", keyFile, "-L"}));
  ASSERT_NE(commandLine_.keyRing, nullptr);
  EXPECT_EQ(KeySafeUserRing_GetCount(commandLine_.keyRing), 1u);
  EXPECT_EQ(std::string(commandLine_.keyText).find('\n'), std::string::npos);
}

TEST_F(CommandLineParse, KeyThatDoesNotLoadEndsTheParse) {
  std::string keyFile = WriteFile("key", "type=key:cipher=AES-256:key=tooShort\n");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Parse({"-y", keyFile, "-L"}));
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to load key.\n");
  EXPECT_EQ(commandLine_.keyRing, nullptr);
  // Parsing stopped at the key: -L was not seen.
  EXPECT_EQ(commandLine_.operationCount, 0);
}

TEST_F(CommandLineParse, EndOfRunStatus) {
  ASSERT_TRUE(Parse({"-L"}));
  EXPECT_EQ(FuseMntEndRun(&commandLine_, false), 1);
  EXPECT_EQ(commandLine_.params, nullptr);
  FuseMntInitCommandLine(&commandLine_);
  ASSERT_TRUE(Parse({"-L"}));
  EXPECT_EQ(FuseMntEndRun(&commandLine_, true), 0);
}

/* A Ctrl-C reaches the run's children as well: one that was forked and still runs the program's
 * code (a look, an unmount child) runs the handler too, and must say nothing, or the terminal
 * shows the interrupt twice. Both streams of such a child are read. */
TEST(SignalHandler, AChildOfTheRunSaysNothingOfAnInterrupt) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(ends[1], STDOUT_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[0]);
    close(ends[1]);
    FuseMntSignalHandler(SIGINT);
    // _exit keeps the forked copy from running the test program's exit handlers and from flushing
    // output buffered before the fork.
    _exit(0);
  }
  // While the parent holds a write end, the loop below would never see the end of the pipe.
  close(ends[1]);
  std::string said;
  char buffer[256];
  ssize_t got;
  while ((got = read(ends[0], buffer, sizeof buffer)) > 0) {
    said.append(buffer, static_cast<size_t>(got));
  }
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "");
}

TEST_F(CommandLineParse, ProgramNameIsTheLastPathComponent) {
  FuseMntSetProgramName("/opt/tools/bin/rireVuvur");
  EXPECT_STREQ(FuseMntGetProgramName(), "rireVuvur");
  FuseMntSetProgramName("mounter");
  EXPECT_STREQ(FuseMntGetProgramName(), "mounter");
  // Null brings back the default name rather than keeping "mounter".
  FuseMntSetProgramName(nullptr);
  EXPECT_STREQ(FuseMntGetProgramName(), "rireVuvur");
}

}  // namespace
