// The checksum of a whole run of sector data, as the tests compare it.
#pragma once

#include <cstdint>
#include <span>

#include "image/checksum.h"

namespace velmar::testing {

inline std::uint32_t checksum_of(std::span<const std::uint8_t> data) {
  std::uint32_t sum = 0;
  image_checksum(sum, data);
  return sum;
}

}  // namespace velmar::testing
