/*
 * Test support: steps that change what the process is (its ids, its mounts) run in a child
 * process, so that nothing leaks into later tests. steps() returns the first step that went
 * wrong, or nothing when all went right; the child leaves with _exit, since the leak checker
 * cannot inspect a process whose threads changed ids.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#define EXPECT_CHILD_SUCCEEDS(steps)                      \
  EXPECT_EXIT(                                            \
      {                                                   \
        std::string failure = steps();                    \
        fprintf(stderr, "failed: %s\n", failure.c_str()); \
        _exit(failure.empty() ? 0 : 1);                   \
      },                                                  \
      ::testing::ExitedWithCode(0), "failed: \n")
