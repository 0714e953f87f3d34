// The 32-bit data checksum of native images: big-endian 16-bit words added
// into the sum, which is rotated right by one bit after every word.
#pragma once

#include <cstdint>
#include <span>

namespace velmar {

// Folds one portion of sector data (an even number of bytes) into the
// running checksum. Portions of any even lengths give the same result as
// one pass over the whole data.
void image_checksum(std::uint32_t& sum, std::span<const std::uint8_t> data);

}  // namespace velmar
