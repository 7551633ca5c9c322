/*
 * The daemon's bound on the kernel's wait for its answers: the setting that may only lower it,
 * and the init answer that carries it, set only where the kernel offered it, in the fields the
 * kernel reads (the flag in the second flags word, the seconds at byte 40 of the init answer).
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../lib/rireVuvur/fuseDaemon.h"

namespace {

constexpr uint32_t kInit = 26;
constexpr uint32_t kExtension = 1U << 30;
constexpr uint32_t kBound2 = 1U << 10;

template <typename T>
void Put(std::vector<uint8_t> *bytes, size_t at, T value) {
  memcpy(bytes->data() + at, &value, sizeof value);
}

template <typename T>
T Get(const std::vector<uint8_t> &bytes, size_t at) {
  T value;
  memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

/* A request as the kernel sends it: 40 bytes of header, then the init request's 64. */
std::vector<uint8_t> Request(uint32_t opcode, uint64_t unique, uint32_t flags, uint32_t flags2) {
  std::vector<uint8_t> bytes(40 + 64, 0);
  Put(&bytes, 0, static_cast<uint32_t>(bytes.size()));
  Put(&bytes, 4, opcode);
  Put(&bytes, 8, unique);
  Put(&bytes, 40 + 0, uint32_t{7});
  Put(&bytes, 40 + 4, uint32_t{44});
  Put(&bytes, 40 + 12, flags);
  Put(&bytes, 40 + 16, flags2);
  return bytes;
}

/* libfuse's init answer: 16 bytes of header, then 64 of answer, its own flags set. */
std::vector<uint8_t> Answer(uint64_t unique, int32_t error = 0) {
  std::vector<uint8_t> bytes(16 + 64, 0);
  Put(&bytes, 0, static_cast<uint32_t>(bytes.size()));
  Put(&bytes, 4, error);
  Put(&bytes, 8, unique);
  Put(&bytes, 16 + 12, uint32_t{0x1234});
  Put(&bytes, 16 + 32, uint32_t{0x1});
  return bytes;
}

std::vector<uint8_t> Shortened(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}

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
  // A remote disk's is said against its own bound.
  const unsigned remote = FuseDaemonAnswerBoundSeconds(nullptr, true);
  std::string remoteSaid = FuseDaemonAnswerBoundComplaint("99999999", true);
  EXPECT_NE(remoteSaid.find("shorter than " + std::to_string(remote) + " seconds"),
            std::string::npos)
      << remoteSaid;
}

TEST(AnswerBound, TheInitAnswerCarriesItOnlyWhereTheKernelOffersIt) {
  struct Case {
    const char *what;
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer;
    bool bounded;
  } cases[] = {
      {"offered", Request(kInit, 9, kExtension, kBound2), Answer(9), true},
      {"offered among others", Request(kInit, 9, kExtension | 1, kBound2 | 3), Answer(9), true},
      {"not offered", Request(kInit, 9, kExtension, 0), Answer(9), false},
      {"second flags without the extension", Request(kInit, 9, 0, kBound2), Answer(9), false},
      {"an error answer", Request(kInit, 9, kExtension, kBound2), Answer(9, -71), false},
      {"a short answer", Request(kInit, 9, kExtension, kBound2), Shortened(Answer(9), 16 + 24),
       false},
  };
  for (Case &c : cases) {
    FuseDaemonInitWatch watch;
    FuseDaemonNoteRequest(c.request.data(), c.request.size(), &watch);
    ASSERT_TRUE(watch.asked) << c.what;
    std::vector<uint8_t> before = c.answer;
    EXPECT_EQ(FuseDaemonBoundInitAnswer(&c.answer, 17, &watch), c.bounded) << c.what;
    EXPECT_TRUE(watch.answered) << c.what;
    if (!c.bounded) {
      EXPECT_EQ(c.answer, before) << c.what;
      continue;
    }
    EXPECT_EQ(Get<uint32_t>(c.answer, 16 + 12), 0x1234U | kExtension) << c.what;
    EXPECT_EQ(Get<uint32_t>(c.answer, 16 + 32), 0x1U | kBound2) << c.what;
    EXPECT_EQ(Get<uint16_t>(c.answer, 16 + 40), 17) << c.what;
    // Nothing else of libfuse's answer changes.
    Put(&c.answer, 16 + 12, uint32_t{0x1234});
    Put(&c.answer, 16 + 32, uint32_t{0x1});
    Put(&c.answer, 16 + 40, uint16_t{0});
    EXPECT_EQ(c.answer, before) << c.what;
  }
}

TEST(AnswerBound, OnlyTheAnswerToTheInitRequestIsTouched) {
  FuseDaemonInitWatch watch;
  std::vector<uint8_t> other = Request(1, 4, kExtension, kBound2);
  FuseDaemonNoteRequest(other.data(), other.size(), &watch);
  EXPECT_FALSE(watch.asked);
  std::vector<uint8_t> init = Request(kInit, 5, kExtension, kBound2);
  FuseDaemonNoteRequest(init.data(), init.size(), &watch);
  std::vector<uint8_t> answerToOther = Answer(4);
  std::vector<uint8_t> before = answerToOther;
  EXPECT_FALSE(FuseDaemonBoundInitAnswer(&answerToOther, 17, &watch));
  EXPECT_EQ(answerToOther, before);
  EXPECT_FALSE(watch.answered);
  std::vector<uint8_t> answer = Answer(5);
  EXPECT_TRUE(FuseDaemonBoundInitAnswer(&answer, 17, &watch));
  // Once answered, an answer of the same id (a later request's) stays as it is.
  std::vector<uint8_t> again = Answer(5);
  before = again;
  EXPECT_FALSE(FuseDaemonBoundInitAnswer(&again, 17, &watch));
  EXPECT_EQ(again, before);
}

}  // namespace
