/*
 * Installed set-uid root and run by another user, the program gives up root before it touches
 * anything the user names: a file only root may read stays unread, and the log is the user's.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "programRun.h"

namespace {

constexpr uid_t kNobody = 65534;

class SetUid : public ProgramSandbox {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "installing a set-uid root copy of the program needs root";
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) {
      GTEST_SKIP() << "setpriv is needed to run the program as another user";
    }
    ProgramSandbox::SetUp();
    // The sandbox is reachable by the other user; its home is theirs.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chown((dir_ + "/home").c_str(), kNobody, kNobody), 0);
    program_ = dir_ + "/rireVuvur";
    std::filesystem::copy_file(RIREVUVUR_PROGRAM, program_);
    ASSERT_EQ(chown(program_.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(program_.c_str(), 04755), 0);
    secret_ = dir_ + "/secret";
    std::ofstream(secret_) << "root only\n";
    ASSERT_EQ(chmod(secret_.c_str(), 0600), 0);
  }

  ProgramResult RunAsNobody(const std::vector<std::string> &arguments) {
    // A set-uid process cannot report leaks (it may not be traced), so leak checking is off.
    std::vector<std::string> environment;
    for (const std::string &entry : Environment()) {
      if (entry.rfind("ASAN_OPTIONS=", 0) != 0) {
        environment.push_back(entry);
      }
    }
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    return RunProgram(program_, arguments, environment,
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }

  std::string program_;
  std::string secret_;
};

TEST_F(SetUid, UserFilesAreOpenedWithoutRoot) {
  // Root itself may read the file: the program gets past the option.
  ProgramResult asRoot = RunProgram(program_, {"-F", secret_, "-x", "extra"}, Environment());
  EXPECT_EQ(asRoot.out.find("Can't open specified password/key file."), std::string::npos);

  ProgramResult result = RunAsNobody({"-F", secret_, "-x", "extra"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Can't open specified password/key file.\n");

  // The log was opened as the user, in the user's safe directory.
  std::string log = dir_ + "/home/ostrel-nobody/rireVuvur.log";
  struct stat status;
  ASSERT_EQ(stat(log.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kNobody);
}

}  // namespace
