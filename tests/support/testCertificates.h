/*
 * Test support: certificates made with the openssl command when a test starts, in a directory of
 * their own: a CA, a server certificate it signed (with DNS and IP subject alternative names), an
 * expired one it signed, and a self-signed one.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

extern char **environ;

class TestCertificates {
 public:
  /* The names the server certificate answers to. */
  static constexpr const char *kServerName = "server.test";
  static constexpr const char *kAltNames =
      "subjectAltName=DNS:server.test,DNS:alias.test,DNS:*.wild.test,IP:127.0.0.1,IP:::1";

  /* False (and a reason in error) when openssl is missing or fails. */
  bool Make() {
    char pattern[] = "/tmp/testCertsXXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      error = "mkdtemp failed";
      return false;
    }
    dir = pattern;
    std::ofstream(Path("ext.cnf")) << kAltNames << "\n";
    return Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("ca.key"), "-out",
                Path("ca.crt"), "-days", "30", "-subj", "/CN=Test CA"}) &&
           Signed("server", "/CN=server.test", "30") &&
           Signed("expired", "/CN=server.test", "-1") &&
           Run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Path("self.key"),
                "-out", Path("self.crt"), "-days", "30", "-subj", "/CN=self.test", "-addext",
                "subjectAltName=DNS:self.test"});
  }

  ~TestCertificates() {
    if (!dir.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }

  std::string Path(const std::string &name) const { return dir + "/" + name; }

  /* The SHA-1 thumbprint of a certificate file as openssl prints it (upper-case, ":"). */
  std::string Thumbprint(const std::string &name) {
    std::string out = Path(name + ".fp");
    if (!Run(
            {"x509", "-in", Path(name + ".crt"), "-noout", "-fingerprint", "-sha1", "-out", out})) {
      return "";
    }
    std::string line;
    std::getline(std::ifstream(out), line);
    return line.substr(line.find('=') + 1);
  }

  std::string dir;
  std::string error;

 private:
  bool Signed(const std::string &name, const std::string &subject, const std::string &days) {
    return Run({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", Path(name + ".key"),
                "-out", Path(name + ".csr"), "-subj", subject}) &&
           Run({"x509", "-req", "-in", Path(name + ".csr"), "-CA", Path("ca.crt"), "-CAkey",
                Path("ca.key"), "-CAcreateserial", "-out", Path(name + ".crt"), "-days", days,
                "-extfile", Path("ext.cnf")});
  }

  bool Run(std::initializer_list<std::string> arguments) {
    std::vector<std::string> words = {"openssl"};
    words.insert(words.end(), arguments);
    std::vector<char *> argv;
    for (std::string &word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      error = "openssl " + *arguments.begin() + " failed";
      return false;
    }
    return true;
  }
};

/* A suite whose cases speak TLS: the certificates are made once for the suite, and a peer that
 * hangs up is a failed write, as in the program. */
class CertificateSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);
    certificates = new TestCertificates;
    if (!certificates->Make()) {
      GTEST_FAIL() << certificates->error;
    }
  }
  static void TearDownTestSuite() {
    delete certificates;
    certificates = nullptr;
  }

 public:
  /* Also for the servers and doubles a case starts. */
  inline static TestCertificates *certificates = nullptr;
};
