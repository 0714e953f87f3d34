// The SuperCard Pro reader on files made by hand: the track offsets, zero
// carries, empty revolutions, and what it refuses.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "flux/scp_capture.h"

namespace velmar::testing {
namespace {

// A small SCP file by hand: one track (cylinder 0, head 0), the given
// revolutions of flux values, and an extension block between the track
// table and the track.
std::vector<std::uint8_t> scp_by_hand(const std::vector<std::vector<std::uint16_t>>& revolutions) {
  std::vector<std::uint8_t> file(16 + 168 * 4, 0);
  file[0] = 'S';
  file[1] = 'C';
  file[2] = 'P';
  file[5] = static_cast<std::uint8_t>(revolutions.size());
  for (const char byte : std::string_view("EXTS\x08\0\0\0abcdefgh", 16))
    file.push_back(static_cast<std::uint8_t>(byte));
  const std::size_t header = file.size();
  put_le32(file, 16, static_cast<std::uint32_t>(header));
  file.insert(file.end(), {'T', 'R', 'K', 0});
  file.resize(file.size() + 12 * revolutions.size());
  for (std::size_t r = 0; r < revolutions.size(); ++r) {
    const std::size_t data = file.size();
    for (const std::uint16_t value : revolutions[r])
      file.insert(file.end(), {std::uint8_t(value >> 8), std::uint8_t(value)});
    put_le32(file, header + 4 + 12 * r + 4, static_cast<std::uint32_t>(revolutions[r].size()));
    put_le32(file, header + 4 + 12 * r + 8, static_cast<std::uint32_t>(data - header));
  }
  return file;
}

TEST(FluxScp, ReadsThroughTheOffsetsWithZeroCarriesAndEmptyRevolutions) {
  const auto capture = open_scp_capture(scp_by_hand({{40, 0, 5, 0x1234}, {}, {80}}));
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(capture->tracks().size(), 1u);
  EXPECT_EQ(capture->tracks()[0].cylinder, 0);
  std::vector<std::uint32_t> flux;
  EXPECT_EQ(capture->read_flux(0, flux), 25.0);
  EXPECT_EQ(flux, (std::vector<std::uint32_t>{40, 65536 + 5, 0x1234, 80}));
}

TEST(FluxScp, RefusesWhatIsNoCaptureOrIsCutShort) {
  const std::vector<std::uint8_t> good = scp_by_hand({{40, 50, 60}});
  struct Row {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Row> rows;
  rows.push_back({"flux cut off", {good.begin(), good.end() - 1}});
  rows.push_back({"track table cut off", {good.begin(), good.begin() + 100}});
  std::vector<std::uint8_t> no_track_mark = good;
  no_track_mark[16 + 168 * 4 + 16] = 'X';
  rows.push_back({"no TRK at the offset", no_track_mark});
  std::vector<std::uint8_t> far_offset = good;
  put_le32(far_offset, 20, 0xFFFFFFF0u);
  rows.push_back({"track offset past the end", far_offset});
  std::vector<std::uint8_t> huge_count = good;
  put_le32(huge_count, 16 + 168 * 4 + 16 + 4 + 4, 0x7FFFFFFFu);
  rows.push_back({"flux count past the end", huge_count});
  std::vector<std::uint8_t> no_revolutions = good;
  no_revolutions[5] = 0;
  rows.push_back({"no revolutions", no_revolutions});
  // Two revolutions of the same 1,000 values: more flux than the file holds.
  std::vector<std::uint8_t> overlapping =
      scp_by_hand({std::vector<std::uint16_t>(1000, 40), std::vector<std::uint16_t>(1000, 40)});
  const std::size_t track = 16 + 168 * 4 + 16;
  put_le32(overlapping, track + 4 + 12 + 8, le32(overlapping, track + 4 + 8));
  overlapping.resize(overlapping.size() - 2000);
  rows.push_back({"revolutions sharing their flux", overlapping});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(open_scp_capture(row.bytes), nullptr);
  }
}

}  // namespace
}  // namespace velmar::testing
