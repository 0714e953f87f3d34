// The last stage of the decoder: the sectors resolved from their readings,
// and the checks an unreadable one costs.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "flux/flux_support.h"
#include "flux/mfm_sectors.h"

namespace velmar::testing {
namespace {

using fluxenc::EncodeOptions;

// The CRC checks spent on a sector that no reading gives: one a
// revolution, and one for the readings combined.
TEST(FluxEndings, ChecksOnAnUnreadableSectorAreBounded) {
  for (const int revolutions : {1, 2, 5, 24}) {
    SCOPED_TRACE(revolutions);
    EncodeOptions options = options_of(fluxenc::kFormat720, revolutions);
    options.bad_sectors = {{{0, 0, 6}, ~0u}};
    const std::vector<std::uint8_t> image = pattern_data(image_size_of(options.format));
    const auto capture = capture_of(CaptureKind::Scp, image, options);
    FluxTrack track;
    capture->read_track(0, track);
    MfmScratch scratch;
    std::vector<DecodedSector> sectors;
    decode_mfm_track(track, sectors, scratch);
    const auto bad = std::find_if(sectors.begin(), sectors.end(), [](const DecodedSector& s) { return s.sector == 6; });
    ASSERT_NE(bad, sectors.end());
    EXPECT_EQ(bad->condition, SectorCondition::BadCrc);
    EXPECT_LE(bad->crc_checks, revolutions + 2);
    EXPECT_EQ(bad->crc_checks, revolutions + (revolutions > 1 ? kCombinedChecks : 0));
  }
}

}  // namespace
}  // namespace velmar::testing
