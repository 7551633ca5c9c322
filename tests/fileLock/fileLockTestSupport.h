/*
 * Scratch directories, lock holders in child processes and member records for the lock tests.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fileLock.h"

/* A fresh directory under /tmp, removed with everything in it at the end of the test. */
class LockScratchDir {
 public:
  LockScratchDir() {
    char pattern[] = "/tmp/ostrel-lock-test-XXXXXX";
    char *made = mkdtemp(pattern);
    path_ = made == nullptr ? std::string() : std::string(made);
  }
  ~LockScratchDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteBytes(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline bool Exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

/* Entry names of a directory, sorted; empty when it cannot be read. */
inline std::vector<std::string> Entries(const std::string &path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> Members(const std::string &lockDir) {
  std::vector<std::string> members;
  for (const std::string &name : Entries(lockDir)) {
    if (name[0] == 'M') {
      members.push_back(name);
    }
  }
  return members;
}

/* A 512-byte member record: the text, then NUL bytes. */
inline std::string MemberRecord(const std::string &text) {
  std::string record = text;
  record.resize(512, '\0');
  return record;
}

/* The start time the lock module writes for a process, from its stat file. */
inline uint64_t StartTimeOf(pid_t pid) {
  std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; i++) {
    fields >> field;
  }
  return std::stoull(field);
}

/* The process id of a process that has ended and been reaped. */
inline pid_t DeadPid() {
  pid_t pid = fork();
  if (pid == 0) {
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
  return pid;
}

/* The location hash text of a lock directory path. */
inline std::string LocationHash(const std::string &lockDirPath) {
  uint32_t hash = 5381;
  for (char c : lockDirPath) {
    hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
  }
  return std::to_string(hash);
}

/*
 * Counts events on one file by any process or thread (inotify; IN_OPEN by default): how a test
 * sees that the other side has got as far as reading the file, instead of sleeping and hoping
 * it has. Made before a fork, it counts in the child as well.
 */
class FileWatch {
 public:
  explicit FileWatch(const std::string &path, uint32_t mask = IN_OPEN) : mask_(mask) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) {
      watch_ = inotify_add_watch(fd_, path.c_str(), mask);
    }
  }
  ~FileWatch() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  FileWatch(const FileWatch &) = delete;
  FileWatch &operator=(const FileWatch &) = delete;

  bool Valid() const { return fd_ >= 0 && watch_ >= 0; }

  /* Forgets the events seen so far. */
  void Drain() {
    Collect(0);
    events_ = 0;
  }

  /* Waits until count events were seen since the last Drain; false when limitMsec pass first (a
   * bound against a hang, not a timing expectation). */
  bool Await(int count, int limitMsec) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMsec);
    while (events_ < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        return false;
      }
      Collect(static_cast<int>(left));
    }
    return true;
  }

 private:
  void Collect(int timeoutMsec) {
    struct pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, timeoutMsec) <= 0) {
      return;
    }
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
      ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) {
        return;
      }
      for (char *at = buffer; at < buffer + got;) {
        const auto *event = reinterpret_cast<const struct inotify_event *>(at);
        if ((event->mask & mask_) != 0) {
          events_++;
        }
        at += sizeof(struct inotify_event) + event->len;
      }
    }
  }

  uint32_t mask_;
  int fd_ = -1;
  int watch_ = -1;
  int events_ = 0;
};

/*
 * A lock held by a child process: the child takes the lock, reports the result, and releases it
 * when told to (or after releaseAfterMsec on its own), then exits.
 */
class LockHolder {
 public:
  LockHolder() = default;
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;
  ~LockHolder() {
    if (pid_ > 0) {
      Kill();
    }
  }

  /* Starts the child; returns the child's lock result (0 when it holds the lock). */
  int Start(const std::string &path, bool readOnly, uint32_t maxWait = 0,
            int releaseAfterMsec = -1) {
    int report[2];
    int command[2];
    if (pipe(report) != 0 || pipe(command) != 0) {
      return -1;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(command[1]);
      int err = 0;
      FileLockToken *token = FileLock_Lock(path.c_str(), readOnly, maxWait, &err, nullptr);
      int status = token != nullptr ? 0 : (err == 0 ? EAGAIN : err);
      if (write(report[1], &status, sizeof status) != sizeof status) {
        _exit(2);
      }
      if (token == nullptr) {
        _exit(0);
      }
      if (releaseAfterMsec >= 0) {
        usleep(static_cast<useconds_t>(releaseAfterMsec) * 1000);
      } else {
        char byte;
        if (read(command[0], &byte, 1) != 1) {
          _exit(3);
        }
      }
      int unlockErr = 0;
      bool unlocked = FileLock_Unlock(token, &unlockErr, nullptr);
      _exit(unlocked ? 0 : 4);
    }
    close(report[1]);
    close(command[0]);
    commandFd_ = command[1];
    int status = -1;
    if (read(report[0], &status, sizeof status) != sizeof status) {
      status = -1;
    }
    close(report[0]);
    return status;
  }

  /* Tells the child to release its lock; its exit status (0 when the release worked). */
  int Release() {
    char byte = 'r';
    if (write(commandFd_, &byte, 1) != 1) {
      return -1;
    }
    return Reap();
  }

  /* Waits for the child; a child still holding its lock exits without releasing it. */
  int Reap() {
    close(commandFd_);
    commandFd_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Kill() {
    kill(pid_, SIGKILL);
    Reap();
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int commandFd_ = -1;
};
