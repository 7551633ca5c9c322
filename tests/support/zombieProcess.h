/*
 * A child process that has ended and is not reaped: a zombie, as a daemon's dead process stays
 * until its parent (often the system's first process) reaps it.
 */
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

/* Forks a child that runs body (when given) and exits; waits for its end without reaping it.
 * The zombie is reaped when the object goes. */
class ZombieProcess {
 public:
  template <typename Body>
  explicit ZombieProcess(Body body) {
    pid_ = fork();
    if (pid_ == 0) {
      body();
      _exit(0);
    }
    siginfo_t info{};
    while (pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
  }
  ZombieProcess() : ZombieProcess([] {}) {}
  ~ZombieProcess() {
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
    }
  }
  ZombieProcess(const ZombieProcess &) = delete;
  ZombieProcess &operator=(const ZombieProcess &) = delete;

  pid_t pid() const { return pid_; }
  /* The state letter of /proc/<pid>/stat ('Z' while it waits to be reaped). */
  char State() const { return ProcessState(pid_); }

  /* The state letter of /proc/<pid>/stat of any process, '?' once it is gone. */
  static char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
  }

 private:
  pid_t pid_ = -1;
};
