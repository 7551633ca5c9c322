/*
 * The process log: an entry below both thresholds (the cost every filtered debug line pays) and
 * a 100-byte line written to the log file with its prefix.
 */
#include "log.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void BM_LogBelowThresholds(benchmark::State &state) {
  Log_Exit();
  for (auto _ : state) {
    Log_Level(LOG_LEVEL_DEBUG_10, "%s: filtered %d\n", "Bench", 42);
  }
}
BENCHMARK(BM_LogBelowThresholds);

void BM_LogWrittenLine(benchmark::State &state) {
  char pattern[] = "/tmp/logBench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string path = std::string(pattern) + "/bench.log";
  LogParameters params;
  Log_InitParams(&params);
  params.fileName = path.c_str();
  params.keepHistory = false;
  params.throttleBytesPerSec = -1;  // measure writing, not throttling
  if (!Log_InitWithParams(&params)) {
    state.SkipWithError("log did not open");
    return;
  }
  // With its prefix of about 60 bytes the line in the file is about 160 bytes.
  const std::string text(94, 'x');
  for (auto _ : state) {
    Log("line %s\n", text.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 100);
  Log_RemoveFile(true);
  Log_Exit();
  rmdir(pattern);
}
BENCHMARK(BM_LogWrittenLine);

}  // namespace
