/*
 * What the crash tests share: a writer child tells its parent, one fixed-size record at a time
 * over a pipe, what it is about to write and what was acknowledged, and both sides make a
 * write's bytes from its seed, so the parent knows what each place should hold without keeping
 * the data.
 */
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

namespace crashWriter {

/* The bytes a write of seed puts at the place numbered index (a sector or a block). */
inline void Fill(uint32_t seed, uint64_t index, char *bytes, size_t length) {
  uint64_t state = (uint64_t{seed} << 32) ^ (index * 0x9E3779B97F4A7C15ull);
  for (size_t i = 0; i + 8 <= length; i += 8) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    memcpy(bytes + i, &state, 8);
  }
}

/* Sends one record from the writer child; a parent gone ends the child. */
template <typename Record>
void Send(int fd, const Record &record) {
  static_assert(std::is_trivially_copyable_v<Record>);
  if (write(fd, &record, sizeof record) != static_cast<ssize_t>(sizeof record)) {
    _exit(5);
  }
}

/* The next record, or none at the end of the pipe; a child silent for hangMs sets *hung. */
template <typename Record>
std::optional<Record> Receive(int fd, int hangMs, bool *hung) {
  static_assert(std::is_trivially_copyable_v<Record>);
  Record record;
  size_t have = 0;
  while (have < sizeof record) {
    struct pollfd poller = {fd, POLLIN, 0};
    if (poll(&poller, 1, hangMs) != 1) {
      *hung = true;
      return std::nullopt;
    }
    ssize_t got = read(fd, reinterpret_cast<char *>(&record) + have, sizeof record - have);
    if (got <= 0) {
      return std::nullopt;
    }
    have += static_cast<size_t>(got);
  }
  return record;
}

}  // namespace crashWriter
