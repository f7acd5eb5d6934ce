// Bytes made in the tests: the same seed gives the same bytes on every run and machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace zorvan::delta::testing {

inline std::vector<unsigned char> RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<unsigned char> bytes(size);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t value = random();
    for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
  }
  return bytes;
}

inline std::span<const unsigned char> AsBytes(const std::vector<unsigned char>& bytes) { return bytes; }

}  // namespace zorvan::delta::testing
