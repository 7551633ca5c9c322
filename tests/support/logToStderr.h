/*
 * Test support: the log writes nothing to standard error by default. Tests that match what the
 * code logged (death tests above all) open the log without a file and with a standard-error
 * threshold.
 */
#pragma once

#include "log.h"

inline void TestLogToStderr(int stderrMinLevel = LOG_LEVEL_DEBUG_10) {
  LogParameters params;
  Log_InitParams(&params);
  params.stderrMinLevel = stderrMinLevel;
  Log_InitWithParams(&params);
}
