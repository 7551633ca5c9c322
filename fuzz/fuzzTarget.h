/*
 * Fuzz targets: each parser of outside input is driven by one target. A target is a set-up run
 * once per process, a body run on every input, and the seed inputs made with the project's own
 * writers. Built for libFuzzer (OSTREL_FUZZ_LIBFUZZER) a target file is a fuzzer of its own;
 * otherwise its target joins a registry, which the seed maker and the replay tests of the normal
 * suite walk.
 *
 * A body must accept any bytes: it returns whether the input was taken as valid, and ends the
 * process through FUZZ_CHECK when an invariant of what it read does not hold.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

struct Target {
  const char *name;
  void (*setUp)();
  bool (*run)(const uint8_t *data, size_t size);
  std::vector<std::string> (*seeds)();
};

/* Every target linked into the program, in link order (registry builds only). */
std::vector<const Target *> &Registry();

struct Registration {
  explicit Registration(const Target *target) { Registry().push_back(target); }
};

/* Quiets the log (OSTREL_FUZZ_LOG=1 sends it to standard error instead) and sets up the
 * libraries every target shares. Idempotent. */
void SetUpCommon();

/* A scratch directory of this process on a memory file system, made on first use and removed
 * at exit. */
const std::string &ScratchDirectory();

/* Replaces the file name inside the scratch directory by bytes; its full path. */
std::string WriteScratchFile(const std::string &name, const uint8_t *data, size_t size);
inline std::string WriteScratchFile(const std::string &name, const std::string &bytes) {
  return WriteScratchFile(name, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}
/* Removes every file of the scratch directory (not the directory). */
void ClearScratchDirectory();

/* Cuts input at each occurrence of separator into at most maxParts parts (the last part takes
 * the rest). */
std::vector<std::string> SplitInput(const uint8_t *data, size_t size, const std::string &separator,
                                    size_t maxParts);

[[noreturn]] void CheckFailed(const char *file, int line, const char *condition);

}  // namespace fuzz

/* An invariant of what a parser accepted: a violation is a fault, reported like a crash. */
#define FUZZ_CHECK(condition)                              \
  do {                                                     \
    if (!(condition)) {                                    \
      ::fuzz::CheckFailed(__FILE__, __LINE__, #condition); \
    }                                                      \
  } while (0)

#if defined(OSTREL_FUZZ_LIBFUZZER)
/* The entry points are weak: the seed maker links the objects of every target (without
 * libFuzzer), each of which also registers its target. */
#define OSTREL_FUZZ_TARGET(targetName, setUpFunction, runFunction, seedsFunction)                 \
  extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *, char ***) {                    \
    ::fuzz::SetUpCommon();                                                                        \
    setUpFunction();                                                                              \
    return 0;                                                                                     \
  }                                                                                               \
  extern "C" __attribute__((weak)) int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { \
    (void)runFunction(data, size);                                                                \
    return 0;                                                                                     \
  }                                                                                               \
  static const ::fuzz::Target fuzzTargetRecord = {targetName, setUpFunction, runFunction,         \
                                                  seedsFunction};                                 \
  static const ::fuzz::Registration fuzzTargetRegistration(&fuzzTargetRecord);
#else
#define OSTREL_FUZZ_TARGET(targetName, setUpFunction, runFunction, seedsFunction)         \
  static const ::fuzz::Target fuzzTargetRecord = {targetName, setUpFunction, runFunction, \
                                                  seedsFunction};                         \
  static const ::fuzz::Registration fuzzTargetRegistration(&fuzzTargetRecord);
#endif
