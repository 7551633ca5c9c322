/*
 * Test support: whether a thread of this process sleeps in the kernel, and in which system call,
 * read from its entry in /proc. A case that must see a thread inside a blocking wait before it acts
 * (releases what the thread waits for, signals it) waits on this instead of on a moment: under load
 * a thread may take any time to get there.
 */
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

/* The calling thread's id for the kernel. */
inline pid_t ThisThreadId() {
  return gettid();
}

/* The state letter of thread tid of this process (R, S, D, ...); 0 when it is gone. */
inline char ThreadStateOf(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return 0;
  }
  // The name in parentheses may hold anything: the state follows its last ')'.
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

/* How many times thread tid gave up the processor of its own accord: once per sleep it began. */
inline long VoluntarySwitchesOf(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return -1;
}

/* Whether thread tid sleeps in the kernel now. */
inline bool ThreadSleeps(pid_t tid) {
  char state = ThreadStateOf(tid);
  return state == 'S' || state == 'D';
}

/* Whether thread tid sleeps in the kernel in system call `number` with first argument arg0 (a
 * descriptor, say; kAnyArgument for any), read from the kernel's record of the call it is blocked
 * in. */
constexpr long kAnyArgument = -1;
inline bool ThreadSleepsInCall(pid_t tid, long number, long arg0) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long at = -1;
  std::string first;
  if (!(file >> at >> first) || at != number) {
    return false;
  }
  return (arg0 == kAnyArgument || std::stol(first, nullptr, 16) == arg0) && ThreadSleeps(tid);
}

/* Waits until thread tid sleeps in system call `number` on arg0, or until done turns true (the
 * thread went past its wait, which the caller then judges). No bound of time: a thread that never
 * gets there is a hang the test's own limit ends. */
inline void AwaitThreadSleepsInCall(pid_t tid, long number, long arg0,
                                    const std::atomic<bool> &done) {
  while (!done.load() && !ThreadSleepsInCall(tid, number, arg0)) {
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

/* Waits until thread tid, which slept with `before` voluntary switches, has woken and gone back to
 * sleep in system call `number` on arg0 (or until done turns true). */
inline void AwaitThreadSleepsInCallAgain(pid_t tid, long before, long number, long arg0,
                                         const std::atomic<bool> &done) {
  while (!done.load() &&
         !(VoluntarySwitchesOf(tid) > before && ThreadSleepsInCall(tid, number, arg0))) {
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

/* Whether some thread of this process sleeps in the kernel in system call `number`. */
inline bool AnyThreadSleepsInCall(long number) {
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    std::ifstream file(entry.path() / "syscall");
    long at = -1;
    if (file >> at && at == number && ThreadSleeps(tid)) {
      return true;
    }
  }
  return false;
}
