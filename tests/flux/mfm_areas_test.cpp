// The second stage of the decoder: the areas of the flux, with their
// places and checks.
#include <gtest/gtest.h>

#include <vector>

#include "flux/flux_support.h"
#include "flux/mfm_areas.h"

namespace velmar::testing {
namespace {

using fluxenc::EncodeOptions;

// The areas of one clean track side: the index mark, then each sector's ID
// and data field in order, each whole with its checks holding.
TEST(FluxAreas, OneCleanRevolution) {
  EncodeOptions options = options_of(fluxenc::kFormat720, 1);
  options.deleted_sectors = {{0, 0, 4}};
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(options.format));
  const auto capture = capture_of(CaptureKind::Scp, image, options);
  FluxTrack track;
  capture->read_track(0, track);
  MfmScratch scratch;
  ASSERT_TRUE(find_flux_areas(track, scratch));
  ASSERT_EQ(scratch.areas.size(), 1u + 2u * 9u);
  EXPECT_EQ(scratch.areas[0].kind, AreaKind::IndexMark);
  for (std::size_t s = 0; s < 9; ++s) {
    const FluxArea& id = scratch.areas[1 + 2 * s];
    const FluxArea& data = scratch.areas[2 + 2 * s];
    EXPECT_EQ(id.kind, AreaKind::IdField);
    EXPECT_EQ(id.sector, s + 1);
    EXPECT_EQ(data.kind, s + 1 == 4 ? AreaKind::DeletedData : AreaKind::DataField);
    EXPECT_TRUE(id.complete && id.crc_good && id.clocks_good);
    EXPECT_TRUE(data.complete && data.crc_good && data.clocks_good);
    EXPECT_EQ(data.cell - id.cell, 44u * 16u);
  }
}

}  // namespace
}  // namespace velmar::testing
