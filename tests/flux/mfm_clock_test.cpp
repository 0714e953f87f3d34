// The first stage of the decoder: the CRC of the fields, and the cell
// found from the flux at each data rate.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "flux/flux_support.h"
#include "flux/mfm_clock.h"

namespace velmar::testing {
namespace {

using fluxenc::EncodeOptions;

TEST(FluxCrc, SyncBytesAndAFieldWithItsCrc) {
  const std::uint8_t sync[] = {0xA1, 0xA1, 0xA1};
  EXPECT_EQ(crc16_ccitt(kCrcInitial, sync), 0xCDB4);
  // An ID field of cylinder 0, head 0, sector 1, 512 bytes, with its CRC.
  const std::uint8_t id[] = {0xA1, 0xA1, 0xA1, 0xFE, 0, 0, 1, 2, 0xCA, 0x6F};
  EXPECT_EQ(crc16_ccitt(kCrcInitial, id), 0);
}

TEST(FluxCell, FoundFromTheFluxAtEachRate) {
  struct Row {
    const char* name;
    double rate;
    double rpm;
    double cell_ns;
  };
  const Row rows[] = {
      {"500 kbit/s", 500'000, 300, 1000}, {"300 kbit/s", 300'000, 360, 1666.7}, {"250 kbit/s", 250'000, 300, 2000}};
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(fluxenc::kFormat720));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EncodeOptions options;
    options.format = fluxenc::kFormat720;
    options.data_rate = row.rate;
    options.rpm = row.rpm;
    options.drift = 0.02;
    const std::vector<double> flux = fluxenc::track_flux_ns(image, options, 0, 0, 1);
    // Ticks of 10 ns.
    std::vector<std::uint32_t> ticks;
    for (const double ns : flux) ticks.push_back(static_cast<std::uint32_t>(ns / 10));
    EXPECT_NEAR(find_cell_ticks(ticks, 10.0) * 10.0, row.cell_ns, row.cell_ns * 0.03);
  }
  // An unformatted track: intervals anywhere from 1 to 10 µs.
  std::vector<std::uint32_t> unformatted;
  for (std::uint32_t i = 0; i < 5000; ++i) unformatted.push_back(100 + (i * 7919) % 900);
  EXPECT_EQ(find_cell_ticks(unformatted, 10.0), 0.0);
}

// A first revolution far off speed (a drive spinning up: 35 % slow) and
// two good ones: the rate is the good revolutions', not the first's.
TEST(FluxCell, ARevolutionFarOffSpeedDoesNotSetTheRate) {
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(fluxenc::kFormat144));
  EncodeOptions good;
  good.format = fluxenc::kFormat144;
  EncodeOptions slow = good;
  slow.data_rate = 500'000 * 0.65;
  std::vector<std::uint32_t> ticks;
  std::vector<std::size_t> ends;
  const auto add_revolution = [&](const EncodeOptions& options, std::uint64_t seed) {
    for (const double ns : fluxenc::track_flux_ns(image, options, 0, 0, seed)) {
      ticks.push_back(static_cast<std::uint32_t>(ns / 25));
    }
    ends.push_back(ticks.size());
  };
  add_revolution(slow, 1);
  EXPECT_NEAR(find_cell_ticks(ticks, 25.0) * 25.0, 1538, 1538 * 0.03);
  add_revolution(good, 2);
  add_revolution(good, 3);
  EXPECT_NEAR(find_cell_ticks(ticks, 25.0, ends) * 25.0, 1000, 1000 * 0.03);
  // Of two revolutions that disagree, the later one's.
  ends.pop_back();
  ticks.resize(ends.back());
  EXPECT_NEAR(find_cell_ticks(ticks, 25.0, ends) * 25.0, 1000, 1000 * 0.03);
}

}  // namespace
}  // namespace velmar::testing
