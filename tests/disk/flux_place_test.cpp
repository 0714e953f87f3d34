// Sectors from their own place, on captures of the project's encoder with
// what an attacker or a careful archivist tries: IDs naming another
// cylinder, a foreign ID where a sector reads badly, a duplicate ID with
// other data, revolutions that disagree, spoiled IDs with foreign data
// behind them, gap 2 of 1 Mbit/s and a first revolution off speed. Each
// case's sectors end as they must in the flux drive (condition and
// status) and in a rescue copy of the capture (map state, exit status and
// the bytes in the image).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/flux_drive.h"
#include "disk/rescue.h"
#include "flux/flux_support.h"
#include "image/rescue_map.h"
#include "support/cli.h"

namespace velmar::testing {
namespace {

using fluxenc::EncodeOptions;

enum class Bytes { Disk, Marker };

struct Expected {
  fluxenc::SectorAt at;
  SectorCondition condition;
  DiskStatus status;
  SectorState state;  // in the rescue copy's map
  Bytes bytes;        // in its image
};

struct PlaceCase {
  const char* name;
  int digit;  // the format as -f gives it
  EncodeOptions options;
  int exit_status;
  std::vector<Expected> sectors;
};

void PrintTo(const PlaceCase& c, std::ostream* out) { *out << c.name; }

EncodeOptions options_of(int digit, int revolutions, int cylinders) {
  EncodeOptions options;
  options.format = fluxenc::kFormats[static_cast<std::size_t>(digit - 1)];
  options.revolutions = revolutions;
  options.cylinders = cylinders;
  options.seed = 9;
  return options;
}

std::vector<PlaceCase> place_cases() {
  std::vector<PlaceCase> cases;
  constexpr auto kGood = SectorCondition::Good;
  constexpr auto kRead = SectorState::Finished;
  constexpr auto kBad = SectorState::Bad;

  // Track 5 formatted one cylinder off: every ID there says C=6. Cylinder 5
  // reads nothing (wrong cylinder), cylinder 6 its own data only.
  EncodeOptions shifted = options_of(3, 2, 8);
  for (int s = 1; s <= 15; ++s) shifted.renamed_ids.push_back({{5, 0, s}, 6, 0});
  cases.push_back({"TrackIdsNameTheNextCylinder",
                   3,
                   shifted,
                   2,
                   {{{5, 0, 3}, SectorCondition::WrongCylinder, kStatusSectorNotFound, kBad, Bytes::Marker},
                    {{6, 0, 3}, kGood, kStatusOk, kRead, Bytes::Disk},
                    {{5, 1, 3}, kGood, kStatusOk, kRead, Bytes::Disk}}});

  // Cylinder 5's sector 3 reads badly, and track 7 holds an ID saying C=5,
  // sector 3: never cylinder 5's data.
  EncodeOptions foreign = options_of(3, 2, 8);
  foreign.bad_sectors = {{{5, 0, 3}, ~0u}};
  foreign.renamed_ids = {{{7, 0, 3}, 5, 0}};
  cases.push_back({"ForeignIdWhereASectorReadsBadly",
                   3,
                   foreign,
                   2,
                   {{{5, 0, 3}, SectorCondition::BadCrc, kStatusDataError, kBad, Bytes::Marker},
                    {{7, 0, 3}, SectorCondition::WrongCylinder, kStatusSectorNotFound, kBad, Bytes::Marker}}});

  // A duplicate ID with other data on the track: a conflict in one
  // revolution, the first kept.
  EncodeOptions duplicate = options_of(8, 1, 4);
  duplicate.duplicate_ids = {{1, 0, 4}};
  cases.push_back({"DuplicateIdWithOtherData",
                   8,
                   duplicate,
                   2,
                   {{{1, 0, 4}, SectorCondition::Conflict, kStatusDataError, kBad, Bytes::Disk},
                    {{1, 0, 5}, kGood, kStatusOk, kRead, Bytes::Disk}}});

  // Three revolutions read (another sector of the side is bad in two), the
  // first of which holds other data: a conflict, the two that agree kept.
  EncodeOptions revolutions = options_of(2, 3, 4);
  revolutions.altered_sectors = {{{2, 1, 5}, 0b001}};
  revolutions.bad_sectors = {{{2, 1, 7}, 0b011}};
  cases.push_back({"RevolutionsDisagreeTheMajorityKept",
                   2,
                   revolutions,
                   2,
                   {{{2, 1, 5}, SectorCondition::Conflict, kStatusDataError, kBad, Bytes::Disk},
                    {{2, 1, 7}, kGood, kStatusOk, kRead, Bytes::Disk}}});

  // The one reading behind the sector's own ID is bad; in the later
  // revolutions its ID is spoiled and other data (with its right CRC) lies
  // behind it: combined, they never outvote the owned reading.
  EncodeOptions spoiled = options_of(2, 3, 4);
  spoiled.bad_sectors = {{{1, 1, 6}, 0b001}};
  spoiled.bad_ids = {{{1, 1, 6}, 0b110}};
  spoiled.altered_sectors = {{{1, 1, 6}, 0b110}};
  cases.push_back({"SpoiledIdsWithForeignDataLater",
                   2,
                   spoiled,
                   2,
                   {{{1, 1, 6}, SectorCondition::BadCrc, kStatusDataError, kBad, Bytes::Marker}}});

  // 2.88 MB at 1 Mbit/s, written with its standard gap 2 of 41 bytes: the
  // data mark 63 bytes after the ID mark; one data field 30 bytes further
  // on belongs to no ID.
  EncodeOptions extra_density = options_of(7, 2, 3);
  extra_density.displaced_sectors = {{{2, 1, 20}, 30}};
  cases.push_back({"Gap2Of41BytesAt1Mbit",
                   7,
                   extra_density,
                   2,
                   {{{0, 0, 1}, kGood, kStatusOk, kRead, Bytes::Disk},
                    {{1, 1, 36}, kGood, kStatusOk, kRead, Bytes::Disk},
                    {{2, 1, 20}, SectorCondition::NoData, kStatusDataError, kBad, Bytes::Marker}}});

  // Each track side's first revolution 6 % slow, a whole 180 KB disk: read
  // whole.
  EncodeOptions slow_start = options_of(5, 2, 40);
  slow_start.first_revolution_speed = 1.06;
  cases.push_back(
      {"FirstRevolutionOffSpeed",
       5,
       slow_start,
       0,
       {{{0, 0, 1}, kGood, kStatusOk, kRead, Bytes::Disk}, {{39, 0, 9}, kGood, kStatusOk, kRead, Bytes::Disk}}});
  return cases;
}

class FluxPlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(FluxPlace, EachSectorEndsAsItMust) {
  const PlaceCase& c = GetParam();
  const fluxenc::DiskFormat& format = c.options.format;
  const FloppyFormat& row = floppy_formats[static_cast<std::size_t>(c.digit - 1)];
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(format), 3);
  const std::vector<std::uint8_t> scp = fluxenc::encode_scp(image, c.options);
  for (const Expected& e : c.sectors) {
    SCOPED_TRACE(std::to_string(e.at.cylinder) + "/" + std::to_string(e.at.head) + "/" + std::to_string(e.at.sector));
    FluxDrive drive(open_scp_capture(scp));
    std::vector<std::uint8_t> buffer(kSectorSize);
    const DiskResult result = drive.read_sectors(kDriveA, e.at.cylinder, e.at.head, e.at.sector, 1, buffer);
    EXPECT_EQ(result.status, e.status);
    EXPECT_EQ(result.outcome(0).condition, e.condition);
    if (result.outcome(0).has_data()) {
      EXPECT_EQ(buffer, sector_of(image, format, e.at.cylinder, e.at.head, e.at.sector));
    }
  }

  TempDir dir;
  const auto image_path = dir / "DISK.IMG";
  const auto map_path = dir / "disk.map";
  FluxDrive drive(open_scp_capture(scp));
  const RunResult run =
      run_in_process({"-f", std::to_string(c.digit), "-e", map_path.string(), "A:", image_path.string()}, drive);
  EXPECT_EQ(run.status, c.exit_status) << run.out << run.err;
  // Wrong cylinders are counted.
  const auto wrong = static_cast<unsigned>(std::count_if(c.sectors.begin(), c.sectors.end(), [](const Expected& e) {
    return e.condition == SectorCondition::WrongCylinder;
  }));
  if (wrong > 0) {
    EXPECT_NE(run.out.find("VLM7502W  "), std::string::npos) << run.out;
  } else {
    EXPECT_EQ(run.out.find("VLM7502W  "), std::string::npos) << run.out;
  }
  const std::optional<std::string> text = read_map_text(map_path.string());
  ASSERT_TRUE(text.has_value());
  MapFault fault{};
  const std::optional<RescueMap> parsed = parse_rescue_map(*text, fault);
  ASSERT_TRUE(parsed.has_value());
  const RescueMap& map = *parsed;
  const std::vector<std::uint8_t> written = read_file(image_path);
  const std::size_t header = row.copy_kind == ImageKind::Native ? 84 : 0;
  for (const Expected& e : c.sectors) {
    SCOPED_TRACE(std::to_string(e.at.cylinder) + "/" + std::to_string(e.at.head) + "/" + std::to_string(e.at.sector));
    const std::size_t lba =
        (static_cast<std::size_t>(e.at.cylinder) * format.heads + e.at.head) * format.sectors_per_track + e.at.sector -
        1;
    ASSERT_LT(lba, map.sectors.size());
    EXPECT_EQ(map.sectors[lba], e.state);
    std::vector<std::uint8_t> expected = sector_of(image, format, e.at.cylinder, e.at.head, e.at.sector);
    if (e.bytes == Bytes::Marker) fill_unread_sector(expected, e.at.cylinder, e.at.head, e.at.sector);
    ASSERT_GE(written.size(), header + (lba + 1) * kSectorSize);
    const auto at = written.begin() + static_cast<std::ptrdiff_t>(header + lba * kSectorSize);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), at));
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, FluxPlace, ::testing::ValuesIn(place_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
