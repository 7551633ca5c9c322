/*
 * Checks the two-way mapping between errno values and their texts. Err_ErrnoToString must give the
 * same address each time for a number, because Err_StringToErrno recognises a text by address and
 * not by its characters. The tests therefore compare pointers where identity matters and
 * characters where wording does, and the last one repeats the identity check under contention.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "err.h"

namespace {

TEST(ErrErrnoToString, TextsAreTheSystemsAndStayAtOneAddress) {
  for (int number : {ENOENT, EACCES, EINVAL, ENOSPC, 0}) {
    const char *text = Err_ErrnoToString(number);
    EXPECT_STREQ(text, strerror(number)) << number;
    EXPECT_EQ(Err_ErrnoToString(number), text) << number;
    EXPECT_EQ(Err_StringToErrno(text), number) << number;
  }
}

TEST(ErrErrnoToString, UnknownNumbersGetTheSystemsUnknownText) {
  for (int number : {98765, -3}) {
    std::string expected = "Unknown error ";
    expected += std::to_string(number);
    const char *text = Err_ErrnoToString(number);
    // Compares characters, since expected is a std::string; the next check has two char pointers
    // and compares addresses.
    EXPECT_EQ(text, expected);
    EXPECT_EQ(Err_ErrnoToString(number), text);
    EXPECT_EQ(Err_StringToErrno(text), number);
  }
}

TEST(ErrErrnoToString, ErrnoIsKept) {
  errno = EBUSY;
  Err_ErrnoToString(EXDEV);  // first call for this number builds the record
  EXPECT_EQ(errno, EBUSY);
  Err_ErrnoToString(EXDEV);
  EXPECT_EQ(errno, EBUSY);
  errno = EMFILE;
  EXPECT_STREQ(Err_CurrentErrnoToString(), strerror(EMFILE));
  EXPECT_EQ(errno, EMFILE);
}

TEST(ErrStringToErrno, OnlyTheReturnedAddressIsRecognised) {
  const char *text = Err_ErrnoToString(EPERM);
  std::string copy = text;
  EXPECT_EQ(Err_StringToErrno(copy.c_str()), -1);
  EXPECT_EQ(Err_StringToErrno("No such file or directory"), -1);
  EXPECT_EQ(Err_StringToErrno(text), EPERM);
}

TEST(ErrErrnoToString, RacingThreadsGetOneText) {
  constexpr int kThreads = 8;
  std::vector<std::vector<const char *>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&seen, t] {
      // No other test here asks for 200 to 399, so the threads compete over first calls.
      for (int number = 200; number < 400; number++) {
        // No lock is needed: the outer vector is already at full size and each thread appends only
        // to its own element.
        seen[t].push_back(Err_ErrnoToString(number));
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (int i = 0; i < 200; i++) {
    for (int t = 1; t < kThreads; t++) {
      // Numbers were pushed in ascending order, so index i holds the text for 200 + i in every
      // thread.
      ASSERT_EQ(seen[t][i], seen[0][i]);
    }
    EXPECT_EQ(Err_StringToErrno(seen[0][i]), 200 + i);
  }
}

}  // namespace
