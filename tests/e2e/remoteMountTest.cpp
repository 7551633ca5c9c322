/*
 * A remote disk mounted by the program: the stub management library issues the ticket, the
 * program logs in to the authorization-service double, which hands each connection to this
 * system's own NFC server serving a local disk. The flat file reads back what the disk holds, a
 * partition of it mounts, and writes reach the server's disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "authdDouble.h"
#include "e2eFixture.h"
#include "nfcBehindAuthd.h"
#include "nfcLib.h"
#include "nfcSession.h"
#include "ssl.h"
#include "testCertificates.h"

namespace e2e {
namespace {

constexpr char kGreeting[] = "hello from the remote disk\n";

class RemoteMount : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(certificates_.Make()) << certificates_.error;
    SSL_Init(nullptr, nullptr, nullptr);
    ASSERT_TRUE(Nfc_Init(1, -1, -1, 10000, 5000, -1, -1, 0, nullptr, true));
    serverRoot_ = MakeDirectory("server");
    disk_ = serverRoot_ + "/remote.plax";
    std::string raw = serverRoot_ + "/remote.raw";
    ASSERT_TRUE(MakeRawImage(raw, 16, {{"greeting.txt", kGreeting}}));
    WriteFlatDisk(disk_, raw);
    AuthdDouble::Options options;
    options.connections = 8;  // the program opens the disk once per step that needs it
    options.body = [this](SSLSocket *socket) {
      nfc_behind_authd::Serve(socket, service_.get(), &serverRoot_);
    };
    service_ = std::make_unique<AuthdDouble>(&certificates_, options);
    passwordFile_ = dir_ + "/pw";
    WriteWholeFile(passwordFile_, "secret\n");
    ASSERT_EQ(chmod(passwordFile_.c_str(), 0600), 0);
  }

  void TearDown() override {
    E2eTest::TearDown();
    // The service double waits for connections no run made only as long as its bound.
    service_.reset();
  }

  ProgramResult RunRemote(const std::vector<std::string> &operation) {
    std::vector<std::string> arguments = {
        "-h", "127.0.0.1",   "-u", "alice",
        "-F", passwordFile_, "-P", std::to_string(service_->port())};
    arguments.insert(arguments.end(), operation.begin(), operation.end());
    std::vector<std::string> environment = Environment(false);
    environment.push_back(std::string("LD_LIBRARY_PATH=") + E2E_MELL_DIR);
    environment.push_back("OSTREL_TEST_MELL_HOST=127.0.0.1");
    environment.push_back("OSTREL_TEST_MELL_THUMBPRINT=" + service_->Thumbprint());
    return RunProgram(RIREVUVUR_PROGRAM, arguments, environment);
  }

  TestCertificates certificates_;
  std::string serverRoot_;
  std::string disk_;
  std::string passwordFile_;
  std::unique_ptr<AuthdDouble> service_;
};

TEST_F(RemoteMount, FlatReadsBackThePartitionMountsAndWritesReachTheServer) {
  std::string extent = FlatExtent(disk_);
  std::string before = ReadWholeFile(extent);

  std::string flatDir = MakeDirectory("flat");
  ProgramResult flat = RunRemote({"-f", disk_, flatDir});
  ASSERT_EQ(flat.status, 0) << flat.out << flat.err;
  EXPECT_EQ(ReadWholeFile(flatDir + "/flat"), before);
  {
    int fd = open((flatDir + "/flat").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string data(4096, 'R');
    EXPECT_EQ(pwrite(fd, data.data(), data.size(), 512), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
  }
  ProgramResult unmount = RunRemote({"-k", disk_});
  EXPECT_EQ(unmount.status, 0) << unmount.out << unmount.err;
  EXPECT_EQ(ReadWholeFile(extent).substr(512, 4096), std::string(4096, 'R'));

  std::string partitionDir = MakeDirectory("p1");
  ProgramResult mount = RunRemote({disk_, partitionDir});
  ASSERT_EQ(mount.status, 0) << mount.out << mount.err;
  EXPECT_EQ(ReadWholeFile(partitionDir + "/greeting.txt"), kGreeting);
  ProgramResult down = RunRemote({"-d", partitionDir});
  EXPECT_EQ(down.status, 0) << down.out << down.err;

  for (const ProgramResult *run : {&flat, &unmount, &mount, &down}) {
    EXPECT_EQ(run->out.find("secret"), std::string::npos) << run->out;
    EXPECT_EQ(run->err.find("secret"), std::string::npos) << run->err;
  }
}

}  // namespace
}  // namespace e2e
