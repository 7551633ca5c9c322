/*
 * The bound on what a disk's held daemon holds up: the setting that may only lower it, and the
 * watcher's sum of the time requests waited on the daemon while it was stopped, traced or frozen,
 * which alone reaches it (a daemon that is only slow never does).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../lib/rireVuvur/fuseDaemon.h"

namespace {

/* One stretch of looks: for this long, at looks this far apart, requests waiting or not and the
 * daemon held or not. */
struct Stretch {
  int64_t ms;
  bool waiting;
  bool held;
};

/* The looks of the stretches in turn: the time (ms from the first) at which the sum reached the
 * bound, -1 when it never did. */
int64_t ReachedAt(int64_t boundMs, const std::vector<Stretch> &stretches, int64_t lookMs = 1000) {
  FuseDaemonHeldTally tally(boundMs);
  int64_t at = 0;
  for (const Stretch &stretch : stretches) {
    for (int64_t done = 0; done < stretch.ms;) {
      int64_t step = std::min(lookMs, stretch.ms - done);
      done += step;
      at += step;
      if (tally.Note(step, stretch.waiting, stretch.held)) {
        return at;
      }
    }
  }
  return -1;
}

/* The stretches, repeated times over. */
std::vector<Stretch> Cycles(const std::vector<Stretch> &cycle, int times) {
  std::vector<Stretch> all;
  for (int i = 0; i < times; i++) {
    all.insert(all.end(), cycle.begin(), cycle.end());
  }
  return all;
}

}  // namespace

TEST(AnswerBound, TheSettingOnlyShortensTheWait) {
  const uint16_t full = RIREVUVUR_DAEMON_ANSWER_WAIT_MS / 1000;
  struct Case {
    const char *setting;
    uint16_t seconds;
  } cases[] = {
      {nullptr, full}, {"", full},      {"1000", 1},      {"1500", 2},
      {"1", 1},        {"0", full},     {"-5", full},     {"10x", full},
      {"abc", full},   {" 5000", full}, {"120000", full}, {"99999999999999999999", full},
      {"59999", full},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FuseDaemonAnswerBoundSeconds(c.setting), c.seconds)
        << (c.setting != nullptr ? c.setting : "(unset)");
  }
  // A remote disk's daemon waits out what the network library itself waits out, and no more.
  const uint16_t remote = RIREVUVUR_DAEMON_REMOTE_ANSWER_WAIT_MS / 1000;
  EXPECT_GT(remote, 180);
  EXPECT_EQ(FuseDaemonAnswerBoundSeconds(nullptr, true), remote);
  EXPECT_EQ(FuseDaemonAnswerBoundSeconds("120000", true), 120);
  EXPECT_EQ(FuseDaemonAnswerBoundSeconds("999999", true), remote);
}

TEST(AnswerBound, ASettingNotTakenIsSaidWithTheWaitUsedInstead) {
  const std::string full = std::to_string(RIREVUVUR_DAEMON_ANSWER_WAIT_MS / 1000) + " seconds";
  constexpr char kNoNumber[] = "not a whole number of milliseconds";
  constexpr char kNoWait[] = "longer than 0 milliseconds";
  const std::string tooLong = "only a wait shorter than " + full + " is taken";
  struct Case {
    const char *setting;
    const char *why; /* NULL: taken (or unset), nothing said */
  } cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"30000", nullptr},
      {"59999", nullptr},
      {"abc", kNoNumber},
      {"30000ms", kNoNumber},
      {" 30000", kNoNumber},
      {"30000 ", kNoNumber},
      {"+5000", kNoNumber},
      {"1.5", kNoNumber},
      {"-", kNoNumber},
      {"0", kNoWait},
      {"000", kNoWait},
      {"-5", kNoWait},
      {"60000", tooLong.c_str()},
      {"120000", tooLong.c_str()},
      {"99999999999999999999", tooLong.c_str()},
  };
  for (const Case &c : cases) {
    std::string said = FuseDaemonAnswerBoundComplaint(c.setting);
    const char *shown = c.setting != nullptr ? c.setting : "(unset)";
    if (c.why == nullptr) {
      EXPECT_EQ(said, "") << shown;
      continue;
    }
    // The value as she set it, why it is not taken, and the wait used instead.
    EXPECT_NE(said.find(std::string("RIREVUVUR_DAEMON_ANSWER_WAIT_MS='") + c.setting + "'"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(c.why), std::string::npos) << said;
    EXPECT_NE(said.find("is " + full + "."), std::string::npos) << said;
    EXPECT_EQ(said.back(), '\n') << said;
  }
  // A shorter wait is said only where it is not taken as asked (the shortest there is).
  for (const char *setting : {"1", "999", "1000", "1500", "5000", "15000", "30000"}) {
    unsigned asked = static_cast<unsigned>((atoi(setting) + 999) / 1000);
    unsigned used = FuseDaemonAnswerBoundSeconds(setting);
    std::string said = FuseDaemonAnswerBoundComplaint(setting);
    if (used == asked) {
      EXPECT_EQ(said, "") << setting;
    } else {
      EXPECT_NE(said.find("the shortest wait is " + std::to_string(used) + " seconds"),
                std::string::npos)
          << said;
    }
  }
  // Her terminal gets the value escaped, never its control characters.
  std::string escaped = FuseDaemonAnswerBoundComplaint("5\x1b[2J\n");
  EXPECT_EQ(escaped.find('\x1b'), std::string::npos) << escaped;
  EXPECT_EQ(escaped.find('\n'), escaped.size() - 1) << escaped;
}

TEST(AnswerBound, OnlyTimeWaitedOnAHeldDaemonCounts) {
  constexpr int64_t kBound = 15000;
  struct Case {
    const char *what;
    std::vector<Stretch> stretches;
    int64_t lookMs;
    int64_t reachedAt;
  } cases[] = {
      // Slow: requests wait on a daemon that runs (or waits on its drive) for an hour.
      {"slow for an hour", {{3600000, true, false}}, 1000, -1},
      // Stopped with nothing asked of it: it holds nothing up.
      {"stopped, nothing waiting", {{3600000, false, true}}, 1000, -1},
      {"stopped with requests waiting", {{60000, true, true}}, 1000, kBound},
      // Stopped a little under the bound each time, let go on 0.3 s in between: the stops add up.
      {"stopped 10 s, on 0.3 s, again", Cycles({{10000, true, true}, {300, true, false}}, 10), 100,
       10000 + 300 + 5000},
      {"stopped 14 s, on 1 s, again", Cycles({{14000, true, true}, {1000, true, false}}, 10), 1000,
       14000 + 1000 + 1000},
      // Back at zero only after no request waited on a held daemon for as long as the bound.
      {"stopped 10 s, 14 s slow, stopped 10 s",
       {{10000, true, true}, {14000, true, false}, {10000, true, true}},
       1000,
       10000 + 14000 + 5000},
      {"stopped 10 s, 15 s slow, stopped 10 s",
       {{10000, true, true}, {15000, true, false}, {10000, true, true}},
       1000,
       -1},
      {"stopped 10 s, 15 s idle, stopped 10 s",
       {{10000, true, true}, {15000, false, true}, {10000, true, true}},
       1000,
       -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ReachedAt(kBound, c.stretches, c.lookMs), c.reachedAt) << c.what;
  }
}
