/*
 * The fuzz targets run as tests: each accepts every one of its seeds (the undamaged starting
 * points the fuzzer mutates), and each reproducer of a fault once found passes its target
 * without a crash, a sanitizer report or a broken invariant.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzzTarget.h"

namespace {

const fuzz::Target *FindTarget(const std::string &name) {
  for (const fuzz::Target *target : fuzz::Registry()) {
    if (name == target->name) {
      return target;
    }
  }
  return nullptr;
}

void SetUpTarget(const fuzz::Target *target) {
  fuzz::SetUpCommon();
  target->setUp();
}

std::string TestName(std::string text) {
  for (char &c : text) {
    if (!isalnum(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return text;
}

class FuzzSeeds : public testing::TestWithParam<std::string> {};

TEST_P(FuzzSeeds, AreAcceptedByTheirTarget) {
  const fuzz::Target *target = FindTarget(GetParam());
  ASSERT_NE(target, nullptr);
  SetUpTarget(target);
  const std::vector<std::string> seeds = target->seeds();
  ASSERT_FALSE(seeds.empty());
  for (size_t index = 0; index < seeds.size(); index++) {
    const std::string &seed = seeds[index];
    EXPECT_TRUE(target->run(reinterpret_cast<const uint8_t *>(seed.data()), seed.size()))
        << "seed " << index;
  }
}

std::vector<std::string> TargetNames() {
  std::vector<std::string> names;
  for (const fuzz::Target *target : fuzz::Registry()) {
    names.push_back(target->name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, testing::ValuesIn(TargetNames()),
                         [](const testing::TestParamInfo<std::string> &info) {
                           return TestName(info.param);
                         });

/* reproducers/<target>/<name>. */
struct Reproducer {
  std::string target;
  std::string path;
};

class FuzzReproducers : public testing::TestWithParam<Reproducer> {};

TEST_P(FuzzReproducers, PassTheirTarget) {
  const fuzz::Target *target = FindTarget(GetParam().target);
  ASSERT_NE(target, nullptr) << GetParam().path;
  SetUpTarget(target);
  std::ifstream in(GetParam().path, std::ios::binary);
  ASSERT_TRUE(in.good()) << GetParam().path;
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Accepted or refused: what counts is that no check, sanitizer or invariant fires.
  (void)target->run(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

std::vector<Reproducer> Reproducers() {
  std::vector<Reproducer> reproducers;
  std::error_code error;
  for (const auto &folder : std::filesystem::directory_iterator(OSTREL_FUZZ_REPRODUCERS, error)) {
    if (!folder.is_directory()) {
      continue;
    }
    for (const auto &file : std::filesystem::directory_iterator(folder.path(), error)) {
      if (file.is_regular_file()) {
        reproducers.push_back({folder.path().filename().string(), file.path().string()});
      }
    }
  }
  std::sort(reproducers.begin(), reproducers.end(),
            [](const Reproducer &a, const Reproducer &b) { return a.path < b.path; });
  return reproducers;
}

INSTANTIATE_TEST_SUITE_P(Found, FuzzReproducers, testing::ValuesIn(Reproducers()),
                         [](const testing::TestParamInfo<Reproducer> &info) {
                           return TestName(
                               info.param.target + "_" +
                               std::filesystem::path(info.param.path).filename().string());
                         });

/* The fuzzer runs input after input in one process, so a fault may need what an earlier input
 * left behind (a cache, a table filled once). Each target's reproducers run here one after
 * another, in the order of their names, in one process. */
class FuzzReproducersInOneProcess : public testing::TestWithParam<std::string> {};

TEST_P(FuzzReproducersInOneProcess, PassTheirTargetInNameOrder) {
  const fuzz::Target *target = FindTarget(GetParam());
  ASSERT_NE(target, nullptr);
  SetUpTarget(target);
  for (const Reproducer &reproducer : Reproducers()) {
    if (reproducer.target != GetParam()) {
      continue;
    }
    SCOPED_TRACE(reproducer.path);
    std::ifstream in(reproducer.path, std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    (void)target->run(reinterpret_cast<const uint8_t *>(input.data()), input.size());
  }
}

std::vector<std::string> TargetsWithReproducers() {
  std::vector<std::string> targets;
  for (const Reproducer &reproducer : Reproducers()) {
    if (std::find(targets.begin(), targets.end(), reproducer.target) == targets.end()) {
      targets.push_back(reproducer.target);
    }
  }
  return targets;
}

INSTANTIATE_TEST_SUITE_P(Found, FuzzReproducersInOneProcess,
                         testing::ValuesIn(TargetsWithReproducers()),
                         [](const testing::TestParamInfo<std::string> &info) {
                           return TestName(info.param);
                         });

}  // namespace
