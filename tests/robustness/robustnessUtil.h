/*
 * Seeded random inputs for the robustness tests: random byte strings, texts drawn from an
 * alphabet that reaches the parsers' special characters, and mutations of valid inputs. Every
 * sequence depends only on its seed, so a failing case replays exactly.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace robustness {

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}

  /* Uniform in [0, bound); 0 when bound is 0. */
  uint64_t Below(uint64_t bound) {
    if (bound == 0) {
      return 0;
    }
    return std::uniform_int_distribution<uint64_t>(0, bound - 1)(engine_);
  }
  bool OneIn(uint64_t n) { return Below(n) == 0; }
  uint8_t Byte() { return static_cast<uint8_t>(Below(256)); }
  uint32_t U32() { return static_cast<uint32_t>(engine_()); }
  uint64_t U64() { return (static_cast<uint64_t>(engine_()) << 32) ^ engine_(); }

  /* Values that tend to sit on the edges of size, count and address checks. */
  uint64_t Interesting() {
    static const uint64_t values[] = {0,
                                      1,
                                      2,
                                      0x7F,
                                      0x80,
                                      0xFF,
                                      0x100,
                                      511,
                                      512,
                                      513,
                                      0x7FFF,
                                      0x8000,
                                      0xFFFF,
                                      0x10000,
                                      0x7FFFFFFF,
                                      0x80000000,
                                      0xFFFFFFFE,
                                      0xFFFFFFFF,
                                      0x100000000ull,
                                      UINT64_MAX / 2,
                                      UINT64_MAX - 1,
                                      UINT64_MAX};
    return values[Below(sizeof values / sizeof values[0])];
  }

  std::vector<uint8_t> Bytes(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (uint8_t &b : bytes) {
      b = Byte();
    }
    return bytes;
  }

  /* length characters of alphabet (random bytes when it is empty). */
  std::string Text(size_t length, const std::string &alphabet) {
    std::string text(length, '\0');
    for (char &c : text) {
      c = alphabet.empty() ? static_cast<char>(Byte()) : alphabet[Below(alphabet.size())];
    }
    return text;
  }

  /* A few random edits: flipped bits, overwritten bytes, interesting values, inserted and
   * removed runs, copies of pieces of the input itself. */
  template <typename Container>
  void Mutate(Container *data, int maxEdits = 4) {
    int edits = 1 + static_cast<int>(Below(maxEdits));
    for (int i = 0; i < edits; i++) {
      size_t size = data->size();
      switch (Below(size == 0 ? 1 : 6)) {
        case 0: {  // insert a random run
          size_t at = Below(size + 1);
          size_t count = 1 + Below(8);
          for (size_t j = 0; j < count; j++) {
            data->insert(data->begin() + at, static_cast<typename Container::value_type>(Byte()));
          }
          break;
        }
        case 1:
          (*data)[Below(size)] ^= static_cast<typename Container::value_type>(1u << Below(8));
          break;
        case 2:
          (*data)[Below(size)] = static_cast<typename Container::value_type>(Byte());
          break;
        case 3: {  // remove a run
          size_t at = Below(size);
          size_t count = 1 + Below(std::min<size_t>(size - at, 16));
          data->erase(data->begin() + at, data->begin() + at + count);
          break;
        }
        case 4: {  // duplicate a piece somewhere else
          size_t from = Below(size);
          size_t count = 1 + Below(std::min<size_t>(size - from, 32));
          Container piece(data->begin() + from, data->begin() + from + count);
          size_t at = Below(size + 1);
          data->insert(data->begin() + at, piece.begin(), piece.end());
          break;
        }
        default:
          (*data)[Below(size)] = static_cast<typename Container::value_type>(Interesting());
          break;
      }
    }
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace robustness
