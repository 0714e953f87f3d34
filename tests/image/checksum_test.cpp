/*
 * Pins the image checksum to fixed vectors and shows that the running sum, passed by reference,
 * carries over from call to call, so data may be fed in portions.
 */
#include "image/checksum.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmar {
namespace {

struct ChecksumCase {
  const char* name;
  std::vector<std::uint8_t> data;
  std::uint32_t expected;
};

TEST(ImageChecksum, KnownVectors) {
  // Each big-endian 16-bit word is added and the sum then rotated right by one bit. For Abcd,
  // 0x6162 gives 0x30B1, adding 0x6364 gives 0x9415, and its low bit wraps round to make
  // 0x80004A0A.
  const ChecksumCase cases[] = {
      {"NoData", {}, 0},
      {"EvenWordHalves", {0x01, 0x02}, 0x00000081},
      {"OddSumRotatesIntoTopBit", {0x00, 0x01}, 0x80000000},
      {"Abcd", {0x61, 0x62, 0x63, 0x64}, 0x80004A0A},
      {"ZeroSector", std::vector<std::uint8_t>(512, 0), 0},
  };
  for (const auto& c : cases) {
    std::uint32_t sum = 0;
    image_checksum(sum, c.data);
    EXPECT_EQ(sum, c.expected) << c.name;
  }
}

TEST(ImageChecksum, PortionsFoldLikeOnePass) {
  std::vector<std::uint8_t> track(9216);
  for (std::size_t i = 0; i < track.size(); ++i) track[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  std::uint32_t whole = 0;
  image_checksum(whole, track);
  std::uint32_t by_sector = 0;
  for (std::size_t at = 0; at < track.size(); at += 512) {
    image_checksum(by_sector, std::span<const std::uint8_t>(track).subspan(at, 512));
  }
  EXPECT_EQ(whole, by_sector);
  EXPECT_NE(whole, 0u);
}

}  // namespace
}  // namespace velmar
