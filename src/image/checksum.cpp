// The data checksum of native images.
#include "image/checksum.h"

#include <bit>

namespace velmar {

// Adds each word modulo 2^32, then rotates: sum 0 with bytes 00 03 becomes 3, then 0x80000001. An
// odd last byte is left out.
void image_checksum(std::uint32_t& sum, std::span<const std::uint8_t> data) {
  std::uint32_t running = sum;
  const std::uint8_t* bytes = data.data();
  const std::size_t words = data.size() / 2;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint32_t word = (static_cast<std::uint32_t>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    running = std::rotr(running + word, 1);
  }
  sum = running;
}

}  // namespace velmar
