/*
 * Dictionaries at scale: loading a text of n entries and freeing the dictionary it made. Only
 * the step named is timed; the other is done outside the clock.
 */
#include "dictionary.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace {

/* n assignments, a comment every tenth line, as a large configuration file looks. */
std::string DictionaryText(int64_t entries) {
  std::string text = ".encoding = \"UTF-8\"\n";
  for (int64_t i = 0; i < entries; i++) {
    if (i % 10 == 0) {
      text += "# group " + std::to_string(i / 10) + "\n";
    }
    text += "disk" + std::to_string(i) + ".fileName = \"disk-" + std::to_string(i) + ".img\"\n";
  }
  return text;
}

Dictionary *Loaded(const std::string &text) {
  Dictionary *dict = Dictionary_Create();
  if (!Dictionary_LoadFromBuffer(dict, text.c_str(), false)) {
    Dictionary_Free(dict);
    return nullptr;
  }
  return dict;
}

void BM_DictionaryLoad(benchmark::State &state) {
  const std::string text = DictionaryText(state.range(0));
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Dictionary *dict = Loaded(text);
    auto end = std::chrono::steady_clock::now();
    if (dict == nullptr) {
      state.SkipWithError("the text did not load");
      return;
    }
    benchmark::DoNotOptimize(Dictionary_NumEntries(dict));
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    Dictionary_Free(dict);
  }
}
BENCHMARK(BM_DictionaryLoad)
    ->Arg(1000)
    ->Arg(80000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_DictionaryFree(benchmark::State &state) {
  const std::string text = DictionaryText(state.range(0));
  for (auto _ : state) {
    Dictionary *dict = Loaded(text);
    if (dict == nullptr) {
      state.SkipWithError("the text did not load");
      return;
    }
    benchmark::DoNotOptimize(Dictionary_NumEntries(dict));
    auto start = std::chrono::steady_clock::now();
    Dictionary_Free(dict);
    benchmark::ClobberMemory();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_DictionaryFree)
    ->Arg(1000)
    ->Arg(80000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
