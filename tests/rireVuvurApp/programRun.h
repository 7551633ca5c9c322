/*
 * Test support: runs the built program with arguments in an environment of the test's own
 * (HOME and TMPDIR in a private directory, so that its log lands there) and collects what it
 * printed on each stream and its exit status.
 */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

struct ProgramResult {
  std::string out;
  std::string err;
  int status = -1; /* exit status, -1 when the program did not exit normally */
};

/* Runs program with arguments; environment holds "NAME=value" texts. prefix runs before the
 * program (for instance setpriv with its options), each item one argument. */
inline ProgramResult RunProgram(const std::string &program,
                                const std::vector<std::string> &arguments,
                                const std::vector<std::string> &environment,
                                const std::vector<std::string> &prefix = {}) {
  ProgramResult result;
  int outPipe[2];
  int errPipe[2];
  // Closed on exec: a program started at the same time from another thread keeps none of them, so
  // each caller's reads end with its own program's output.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  std::vector<std::string> all = prefix;
  all.push_back(program);
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  for (std::string &argument : all) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> environmentCopy = environment;
  std::vector<char *> envp;
  for (std::string &entry : environmentCopy) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(devNull, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *targets[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char buffer[4096];
        ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          targets[i]->append(buffer, static_cast<size_t>(got));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          open--;
        }
      }
    }
  }
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

/* The disk kit's warning that the management web-service library is absent, as on this machine
 * (a line of its own): only a remote disk needs that library, so no run of local disks says it. */
inline const std::string &KitStartWarning() {
  static const std::string text =
      "QorDivuVov: Failed to load libqorDivuVovMell.so : Error = libqorDivuVovMell.so: cannot open "
      "shared object file: No such file or directory.\n";
  return text;
}

/* What the program printed on standard error; marked when it holds that warning, which a run of
 * local disks never needs. */
inline std::string ErrAfterKitStart(const std::string &err) {
  if (err.find(KitStartWarning()) != std::string::npos) {
    return "<kit start warning> " + err;
  }
  return err;
}

/* Once per process: a private mount namespace whose /run is a fresh tmpfs, so that the program's
 * run directory holds only what this test makes, and the end-of-run clean-up of a run as root
 * never reaches the disks of other runs on the host. The reason when that cannot be had. */
inline std::string EnterPrivateRunNamespace() {
  static std::string failure = [] {
    if (unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making the mounts private: ") + strerror(errno);
    }
    // The host's mounts under /run (a disk someone mounted there, a run of another test tree)
    // would stay listed below the new tmpfs, as if this test had made them: this namespace's
    // copies of them go first, deepest first. The host keeps its own.
    std::vector<std::string> underRun;
    if (FILE *table = fopen("/proc/self/mountinfo", "re")) {
      char line[8192];
      while (fgets(line, sizeof line, table) != nullptr) {
        char place[4096];
        if (sscanf(line, "%*s %*s %*s %*s %4095s", place) == 1 && strncmp(place, "/run/", 5) == 0) {
          underRun.emplace_back(place);
        }
      }
      fclose(table);
    }
    for (auto place = underRun.rbegin(); place != underRun.rend(); ++place) {
      // The table escapes blanks and the like ("\040"): such a place is passed over.
      (void)umount2(place->c_str(), MNT_DETACH);
    }
    if (mount("rireVuvurTest", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      return std::string("a tmpfs on /run: ") + strerror(errno);
    }
    return std::string();
  }();
  return failure;
}

/* A private directory for one test with HOME and TMPDIR in it; as root, a run directory of the
 * test's own too. */
class ProgramSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      // Where no namespace can be had the cases still hold; they only share the host's run
      // directory then.
      (void)EnterPrivateRunNamespace();
    }
    char pattern[] = "/tmp/rireVuvurApp.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ + "/home");
  }

  void TearDown() override {
    if (!dir_.empty()) {
      std::filesystem::remove_all(dir_);
    }
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> environment = {"HOME=" + dir_ + "/home", "TMPDIR=" + dir_,
                                            "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char *value = getenv(name);
      if (value != nullptr) {
        environment.push_back(std::string(name) + "=" + value);
      }
    }
    return environment;
  }

  ProgramResult Run(const std::vector<std::string> &arguments) const {
    return RunProgram(RIREVUVUR_PROGRAM, arguments, Environment());
  }

  /* What the program logged in this sandbox. */
  std::string LogText() const {
    std::string text;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_)) {
      if (entry.path().filename() == "rireVuvur.log") {
        FILE *stream = fopen(entry.path().c_str(), "r");
        char buffer[4096];
        size_t got;
        while (stream != nullptr && (got = fread(buffer, 1, sizeof buffer, stream)) > 0) {
          text.append(buffer, got);
        }
        if (stream != nullptr) {
          fclose(stream);
        }
      }
    }
    return text;
  }

  std::string dir_;
};
