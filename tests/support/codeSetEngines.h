/*
 * Test support: cases that run once over ICU and once over the built-in code-set engine.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "codeset.h"

enum class Engine { kIcu, kFallback };

inline std::string EngineName(const ::testing::TestParamInfo<Engine> &info) {
  return info.param == Engine::kIcu ? "Icu" : "Fallback";
}

/* Selects the engine for each case: ICU through CodeSet_Init, the fallback by force. */
class CodeSetEngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::kIcu) {
      CodeSet_Init("/nonexistent");
    } else {
      CodeSet_DontUseIcu();
    }
  }
};
