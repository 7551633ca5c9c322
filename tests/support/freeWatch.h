/*
 * Test support: what a block held at the moment it was freed, for checks that a secret is
 * overwritten before its memory goes back to the allocator.
 *
 * Under AddressSanitizer the sanitizer's free hook sees the block before it is released. Without
 * it the test program's own free() stands in front of the C library's. The free() is defined
 * here, so include this header in exactly one source file of a test program.
 *
 *   FreeWatch watch(pointer, length);   // watch one block
 *   ...code that frees it...
 *   EXPECT_TRUE(watch.Freed());
 *   EXPECT_EQ(watch.Contents(), std::string(length, '\0'));
 */
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_FREE_WATCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_FREE_WATCH_ASAN 1
#endif
#endif

#if defined(OSTREL_FREE_WATCH_ASAN)
// The sanitizer runtime's hook interface (its header does not come with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void *,
                                                                            size_t),
                                                         void (*freeHook)(const volatile void *));
#endif

namespace free_watch {

constexpr size_t kMaxBytes = 256;

struct State {
  const void *watched = nullptr;
  size_t length = 0;
  bool freed = false;
  unsigned char bytes[kMaxBytes] = {};
};

inline State &Watch() {
  static State state;
  return state;
}

/* Runs inside free(): no allocation, no locks. */
inline void Seen(const volatile void *pointer) {
  State &state = Watch();
  if (pointer != nullptr && pointer == state.watched && !state.freed) {
    memcpy(state.bytes, const_cast<const void *>(pointer), state.length);
    state.freed = true;
  }
}

#if defined(OSTREL_FREE_WATCH_ASAN)
inline void Allocated(const volatile void *, size_t) {}

inline void InstallHook() {
  // The sanitizer takes a pair of hooks; the allocation hook has nothing to do.
  static const int installed = __sanitizer_install_malloc_and_free_hooks(Allocated, Seen);
  (void)installed;
}
#else
inline void InstallHook() {}
#endif

}  // namespace free_watch

#if !defined(OSTREL_FREE_WATCH_ASAN)
extern "C" void __libc_free(void *pointer);
extern "C" void free(void *pointer) {
  free_watch::Seen(pointer);
  __libc_free(pointer);
}
#endif

class FreeWatch {
 public:
  FreeWatch(const void *pointer, size_t length) {
    free_watch::InstallHook();
    free_watch::State &state = free_watch::Watch();
    state.freed = false;
    state.length = length < free_watch::kMaxBytes ? length : free_watch::kMaxBytes;
    state.watched = pointer;
  }
  ~FreeWatch() { free_watch::Watch().watched = nullptr; }
  FreeWatch(const FreeWatch &) = delete;
  FreeWatch &operator=(const FreeWatch &) = delete;

  bool Freed() const { return free_watch::Watch().freed; }
  std::string Contents() const {
    const free_watch::State &state = free_watch::Watch();
    return std::string(reinterpret_cast<const char *>(state.bytes), state.length);
  }
};
