/*
 * The own formatting engine against the C library's snprintf, line by line on a mix of typical
 * log lines. Both sides get the same format and arguments through the same calls. The formats
 * reach the calls through a pointer the compiler cannot see through, so that it cannot turn a
 * constant format into a copy or a store ("%s" of a literal is the classic case): every
 * iteration makes a real call on both sides (objdump -d shows one call of each per line).
 * bench/compare pairs Engine/<line> with Snprintf/<line>:
 *   bench/compare build/bench/bench/bench_str Engine Snprintf --repetitions 15
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "str.h"

namespace {

using Formatter = int (*)(char *, size_t, const char *, ...);

/* The format, hidden from the optimiser. */
const char *Opaque(const char *format) {
  benchmark::DoNotOptimize(format);
  return format;
}

template <Formatter Format>
int OpenLine(char *buffer, size_t size, int) {
  return Format(buffer, size, Opaque("%s: opened \"%s\" (%u sectors, flags 0x%x)\n"), "DiskOpen",
                "/srv/disks/store1/vm/vm-flat.img", 41943040u, 0x1au);
}

template <Formatter Format>
int AddressLine(char *buffer, size_t size, int iteration) {
  return Format(buffer, size, Opaque("%s:%d Buffer too small 0x%lx\n"), "lib/string/str", 289,
                static_cast<unsigned long>(0x7f12345678ul + static_cast<unsigned>(iteration)));
}

template <Formatter Format>
int TimingLine(char *buffer, size_t size, int iteration) {
  return Format(buffer, size, Opaque("[%5d] read %llu bytes at offset %lld in %.3f ms\n"),
                iteration, static_cast<unsigned long long>(65536), static_cast<long long>(1) << 33,
                1.2345 + (iteration & 7));
}

template <Formatter Format>
int FieldsLine(char *buffer, size_t size, int) {
  return Format(buffer, size, Opaque("%-16s %08x %p %c%c\n"), "grain", 0xdeadbeefu,
                static_cast<void *>(buffer), 'o', 'k');
}

template <Formatter Format>
int PlainLine(char *buffer, size_t size, int) {
  return Format(buffer, size, Opaque("%s"), "A plain message with no directives at all.\n");
}

template <int (*Line)(char *, size_t, int)>
void Run(benchmark::State &state) {
  char buffer[256];
  int iteration = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Line(buffer, sizeof buffer, iteration++));
    benchmark::ClobberMemory();
  }
}

BENCHMARK(Run<OpenLine<Str_Snprintf>>)->Name("Engine/Open");
BENCHMARK(Run<OpenLine<snprintf>>)->Name("Snprintf/Open");
BENCHMARK(Run<AddressLine<Str_Snprintf>>)->Name("Engine/Address");
BENCHMARK(Run<AddressLine<snprintf>>)->Name("Snprintf/Address");
BENCHMARK(Run<TimingLine<Str_Snprintf>>)->Name("Engine/Timing");
BENCHMARK(Run<TimingLine<snprintf>>)->Name("Snprintf/Timing");
BENCHMARK(Run<FieldsLine<Str_Snprintf>>)->Name("Engine/Fields");
BENCHMARK(Run<FieldsLine<snprintf>>)->Name("Snprintf/Fields");
BENCHMARK(Run<PlainLine<Str_Snprintf>>)->Name("Engine/Plain");
BENCHMARK(Run<PlainLine<snprintf>>)->Name("Snprintf/Plain");

}  // namespace
