/*
 * The own formatting engine against the C library's snprintf on typical log lines.
 * Each iteration formats the same mix of lines, so the two numbers compare directly.
 */
#include "str.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

namespace {

using Formatter = int (*)(char *, size_t, const char *, ...);

int FormatMix(Formatter format, char *buffer, size_t size, int iteration) {
  int total = 0;
  total += format(buffer, size, "%s: opened \"%s\" (%u sectors, flags 0x%x)\n", "DiskOpen",
                  "/srv/disks/store1/vm/vm-flat.img", 41943040u, 0x1au);
  total += format(buffer, size, "%s:%d Buffer too small 0x%lx\n", "lib/string/str", 289,
                  static_cast<unsigned long>(0x7f12345678ul + static_cast<unsigned>(iteration)));
  total += format(buffer, size, "[%5d] read %llu bytes at offset %lld in %.3f ms\n", iteration,
                  static_cast<unsigned long long>(65536), static_cast<long long>(1) << 33, 1.2345);
  total += format(buffer, size, "%-16s %08x %p %c%c\n", "grain", 0xdeadbeefu,
                  static_cast<void *>(buffer), 'o', 'k');
  total += format(buffer, size, "%s", "A plain message with no directives at all.\n");
  return total;
}

void BM_StrSprintf(benchmark::State &state) {
  char buffer[256];
  int iteration = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatMix(Str_Sprintf, buffer, sizeof buffer, iteration++));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_StrSprintf);

void BM_GlibcSnprintf(benchmark::State &state) {
  char buffer[256];
  int iteration = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatMix(snprintf, buffer, sizeof buffer, iteration++));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_GlibcSnprintf);

}  // namespace
