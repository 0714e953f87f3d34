// Test data that differs from sector to sector, within each sector and
// from seed to seed, so that a chunk copied twice, left out or moved
// changes the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmar::testing {

inline std::uint8_t pattern_byte(std::size_t offset, std::uint8_t seed = 1) {
  return static_cast<std::uint8_t>(offset * 7 + offset / 512 * 13 + seed);
}

inline std::vector<std::uint8_t> pattern_data(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i, seed);
  return bytes;
}

}  // namespace velmar::testing
