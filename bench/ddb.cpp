/*
 * A disk data base of many entries filled as a descriptor's parse fills it (all at once) and one
 * entry at a time: the first grows linearly with the entries, the second with their square.
 */
#include "ddb.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

struct Entries {
  explicit Entries(int count) {
    for (int i = 0; i < count; i++) {
      keys.push_back("bench.key" + std::to_string(i));
      values.push_back("value " + std::to_string(i));
    }
    for (int i = 0; i < count; i++) {
      keyTexts.push_back(keys[i].c_str());
      valueTexts.push_back(values[i].c_str());
    }
  }
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<const char *> keyTexts;
  std::vector<const char *> valueTexts;
};

void BM_DDBSetEach(benchmark::State &state) {
  Entries entries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    DDB list = DDB_New();
    DDB_SetEach(list, entries.keyTexts.size(), entries.keyTexts.data(), entries.valueTexts.data());
    DDB_Free(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DDBSetEach)->Arg(1000)->Arg(8000)->Arg(32000);

void BM_DDBSetOneByOne(benchmark::State &state) {
  Entries entries(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    DDB list = DDB_New();
    for (size_t i = 0; i < entries.keyTexts.size(); i++) {
      DDB_Set(list, entries.keyTexts[i], "%s", entries.valueTexts[i]);
    }
    DDB_Free(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DDBSetOneByOne)->Arg(1000)->Arg(8000);

}  // namespace
