// How each sector of a capture ends, on captures of the project's encoder
// with the cases a marginal or odd disk shows: deleted data, a second good
// reading that differs, a data field too far from its ID, readings that
// slipped a cell, noisy revolutions before clean ones; and the sweep over
// noise, drift, peak shift and revolutions in which no sector returned
// good may differ from the one encoded.
#include <gtest/gtest.h>

#include <algorithm>

#include "disk/flux_drive.h"
#include "flux/flux_support.h"

namespace velmar::testing {
namespace {

using fluxenc::EncodeOptions;

struct Ending {
  fluxenc::SectorAt at;
  DiskStatus status;
  SectorCondition condition;
};

struct EndingCase {
  const char* name;
  EncodeOptions options;
  std::vector<Ending> endings;  // every other sector reads good
  // A sector whose data bytes are all zero, so that its slips run through
  // 00 cells, which read as FF one cell off and keep the clock rule.
  std::optional<fluxenc::SectorAt> zero_sector = std::nullopt;
};

std::vector<EndingCase> ending_cases() {
  std::vector<EndingCase> cases;
  EncodeOptions deleted = options_of(fluxenc::kFormat144, 2);
  deleted.deleted_sectors = {{0, 0, 3}};
  cases.push_back({"DeletedData", deleted, {{{0, 0, 3}, kStatusAddressMarkNotFound, SectorCondition::Deleted}}});

  // The second revolution is read for the sector bad in the first: there
  // the other sector's second good reading differs. Neither has more than
  // half: the first is kept.
  EncodeOptions conflict = options_of(fluxenc::kFormat720, 2);
  conflict.altered_sectors = {{{0, 1, 5}, 0b10}};
  conflict.bad_sectors = {{{0, 1, 4}, 0b01}};
  cases.push_back({"SecondGoodReadingDiffers", conflict, {{{0, 1, 5}, kStatusDataError, SectorCondition::Conflict}}});

  EncodeOptions displaced = options_of(fluxenc::kFormat144, 2);
  displaced.displaced_sectors = {{{0, 0, 7}, 30}, {{0, 1, 2}, 10}};
  cases.push_back({"DataFieldPastItsIdsGap", displaced, {{{0, 0, 7}, kStatusDataError, SectorCondition::NoData}}});

  EncodeOptions bad = options_of(fluxenc::kFormat360, 3);
  bad.bad_sectors = {{{0, 0, 4}, ~0u}, {{0, 1, 1}, 0b011}};
  bad.missing_sectors = {{0, 1, 9}};
  cases.push_back({"BadCrcAndMissing",
                   bad,
                   {{{0, 0, 4}, kStatusDataError, SectorCondition::BadCrc},
                    {{0, 1, 9}, kStatusSectorNotFound, SectorCondition::NotFound}}});

  // Each revolution slipped at another place: no reading is good alone,
  // the readings combined are.
  EncodeOptions slipped = options_of(fluxenc::kFormat144, 3);
  slipped.slips = {{{0, 0, 2}, 0, 10, 40}, {{0, 0, 2}, 1, 150, 60}, {{0, 0, 2}, 2, 400, 30}};
  cases.push_back({"SlipsInEveryRevolution", slipped, {}, fluxenc::SectorAt{0, 0, 2}});

  // Two revolutions slipped at the same place: the combined reading
  // follows them, fails its CRC, and the sector is lost, not wrong.
  EncodeOptions same_slip = options_of(fluxenc::kFormat144, 3);
  same_slip.slips = {{{0, 1, 8}, 0, 1, 378}, {{0, 1, 8}, 1, 1, 378}, {{0, 1, 8}, 2, 200, 20}};
  cases.push_back({"SlipsBeforeAZeroRun",
                   same_slip,
                   {{{0, 1, 8}, kStatusDataError, SectorCondition::BadCrc}},
                   fluxenc::SectorAt{0, 1, 8}});

  // An ID field spoiled in two revolutions: their data fields are placed
  // by where they lie, but never outvote the one reading behind the
  // sector's own good ID, whose data is bad where it was read cleanly.
  EncodeOptions spoiled_id = options_of(fluxenc::kFormat720, 3);
  spoiled_id.bad_ids = {{{0, 0, 5}, 0b101}, {{0, 1, 9}, ~0u}};
  spoiled_id.bad_sectors = {{{0, 0, 5}, 0b010}};
  cases.push_back({"IdSpoiledInSomeRevolutions",
                   spoiled_id,
                   {{{0, 0, 5}, kStatusDataError, SectorCondition::BadCrc},
                    {{0, 1, 9}, kStatusSectorNotFound, SectorCondition::NotFound}}});

  // A data field whose syncs read a cell off in two revolutions (no sync
  // found there): its readings there begin where its ID field's sync puts
  // them, and outvote the one revolution whose data is bad. One whose
  // sync no revolution shows is looked for where its ID and the side's
  // gap put it, and its readings combined read good; one written further
  // on than the gap allows stays without data.
  EncodeOptions unsynced = options_of(fluxenc::kFormat144, 3);
  unsynced.slips = {{{0, 1, 12}, 0, -2, 1}, {{0, 1, 12}, 2, -3, 1}};
  for (int revolution = 0; revolution < 3; ++revolution) unsynced.slips.push_back({{0, 0, 3}, revolution, -2, 1});
  unsynced.bad_sectors = {{{0, 1, 12}, 0b010}};
  unsynced.displaced_sectors = {{{0, 1, 5}, 30}};
  cases.push_back(
      {"DataSyncLostInSomeRevolutions", unsynced, {{{0, 1, 5}, kStatusDataError, SectorCondition::NoData}}});

  // One transition read far off in each of two revolutions, at other
  // places: each reading fails alone, the intervals combined read good.
  EncodeOptions misread = options_of(fluxenc::kFormat144, 2);
  misread.moved_transitions = {{{0, 0, 4}, 0, 50, 700}, {{0, 0, 4}, 1, 300, -650}};
  cases.push_back({"OneMisreadTransitionInEachRevolution", misread, {}});

  // A revolution that lost a transition disagrees with the others from
  // there: outvoted and aligned again, it does not spoil the sector; with
  // two revolutions, one of them lost a transition, there is no majority
  // to tell the sector by, and it is bad, never wrong.
  EncodeOptions dropped = options_of(fluxenc::kFormat144, 3);
  dropped.moved_transitions = {{{0, 1, 7}, 0, 120, 0, true}, {{0, 1, 7}, 1, 260, 700}, {{0, 1, 7}, 2, 410, -700}};
  cases.push_back({"ATransitionDroppedInOneRevolution", dropped, {}});
  EncodeOptions dropped_of_two = options_of(fluxenc::kFormat144, 2);
  dropped_of_two.moved_transitions = {{{0, 1, 7}, 0, 120, 0, true}, {{0, 1, 7}, 1, 260, 700}};
  cases.push_back({"ATransitionDroppedInOneOfTwoRevolutions",
                   dropped_of_two,
                   {{{0, 1, 7}, kStatusDataError, SectorCondition::BadCrc}}});

  // Revolutions whose ID and data sync were spoiled alike are found by
  // their flux: they settle a transition the reading behind the good ID
  // leaves uncertain, but where that reading is clean they never outvote
  // it, not even with other data of a right CRC.
  EncodeOptions settled = options_of(fluxenc::kFormat144, 3);
  settled.bad_ids = {{{0, 0, 9}, 0b110}, {{0, 1, 2}, 0b110}};
  settled.moved_transitions = {{{0, 0, 9}, 0, 333, 500}};
  settled.bad_sectors = {{{0, 1, 2}, 0b001}};
  settled.altered_sectors = {{{0, 1, 2}, 0b110}};
  for (const int sector : {9, 2}) {
    for (const int revolution : {1, 2}) settled.slips.push_back({{0, sector == 9 ? 0 : 1, sector}, revolution, -2, 1});
  }
  cases.push_back(
      {"SpoiledRevolutionsSettleButNeverOutvote", settled, {{{0, 1, 2}, kStatusDataError, SectorCondition::BadCrc}}});

  // An ID field misread in every revolution, at other places: read from
  // the revolutions combined, it is the sector's own, and so are the data
  // fields behind it. One written with a wrong CRC stays spoiled however
  // it is combined.
  EncodeOptions id_misread = options_of(fluxenc::kFormat144, 2);
  id_misread.moved_transitions = {{{0, 0, 12}, 0, -42, 700}, {{0, 0, 12}, 1, -40, -650}};
  id_misread.bad_ids = {{{0, 1, 6}, ~0u}};
  cases.push_back(
      {"IdMisreadInEveryRevolution", id_misread, {{{0, 1, 6}, kStatusSectorNotFound, SectorCondition::NotFound}}});

  EncodeOptions mixed = options_of(fluxenc::kFormat144, 7);
  mixed.noise_ns = 150;
  mixed.noisy_revolutions = 5;
  mixed.seed = 3;
  cases.push_back({"NoisyRevolutionsThenCleanOnes", mixed, {}});
  return cases;
}

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

class FluxEndings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(FluxEndings, EachSectorEndsAsExpected) {
  const EndingCase& c = GetParam();
  const fluxenc::DiskFormat& format = c.options.format;
  std::vector<std::uint8_t> image = pattern_data(image_size_of(format));
  if (c.zero_sector) {
    const std::size_t at = ((static_cast<std::size_t>(c.zero_sector->cylinder) * format.heads + c.zero_sector->head) *
                                format.sectors_per_track +
                            c.zero_sector->sector - 1) *
                           kSectorSize;
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at), kSectorSize, 0);
  }
  for (const CaptureKind kind : {CaptureKind::Scp, CaptureKind::Kryoflux}) {
    SCOPED_TRACE(name_of(kind));
    FluxDrive drive(capture_of(kind, image, c.options));
    for (int head = 0; head < format.heads; ++head) {
      for (int sector = 1; sector <= format.sectors_per_track; ++sector) {
        Ending expected{{0, head, sector}, kStatusOk, SectorCondition::Good};
        for (const Ending& ending : c.endings) {
          if (ending.at.head == head && ending.at.sector == sector) expected = ending;
        }
        std::vector<std::uint8_t> buffer(kSectorSize, 0xEE);
        const DiskResult result = drive.read_sectors(kDriveA, 0, head, sector, 1, buffer);
        EXPECT_EQ(result.status, expected.status) << "head " << head << " sector " << sector;
        ASSERT_GE(result.reached, 1) << "head " << head << " sector " << sector;
        EXPECT_EQ(result.outcome(0).status, expected.status) << "head " << head << " sector " << sector;
        EXPECT_EQ(result.outcome(0).condition, expected.condition) << "head " << head << " sector " << sector;
        // A good sector, and the first reading of a conflict, is the disk's.
        if (expected.condition == SectorCondition::Good || expected.condition == SectorCondition::Conflict) {
          EXPECT_EQ(buffer, sector_of(image, format, 0, head, sector)) << "head " << head << " sector " << sector;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Captures, FluxEndings, ::testing::ValuesIn(ending_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A read hands back each sector it reached; one that fails before any
// sector, or at a sector the disk does not have, says so.
TEST(FluxEndings, OutcomesOfAWholeSideAndOfSectorsNotThere) {
  EncodeOptions options = options_of(fluxenc::kFormat720, 1);
  options.bad_sectors = {{{0, 0, 5}, ~0u}};
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(options.format));
  FluxDrive drive(capture_of(CaptureKind::Scp, image, options));
  std::vector<std::uint8_t> side(9 * kSectorSize);
  const DiskResult first = drive.read_sectors(kDriveA, 0, 0, 1, 9, side);
  EXPECT_TRUE(first.failed);
  EXPECT_EQ(first.status, kStatusDataError);
  ASSERT_EQ(first.reached, 5);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(first.outcome(i).condition, SectorCondition::Good);
  EXPECT_EQ(first.outcome(4).condition, SectorCondition::BadCrc);
  const DiskResult second = drive.read_sectors(kDriveA, 0, 1, 1, 9, side);
  EXPECT_FALSE(second.failed);
  EXPECT_EQ(second.reached, 9);
  const DiskResult beyond = drive.read_sectors(kDriveA, 0, 0, 12, 1, side);
  EXPECT_EQ(beyond.outcome(0).status, kStatusSectorNotFound);
  EXPECT_EQ(beyond.outcome(0).condition, SectorCondition::NotFound);
  FluxDrive none(std::unique_ptr<FluxCapture>{});
  const DiskResult no_capture = none.read_sectors(kDriveA, 0, 0, 1, 1, side);
  EXPECT_EQ(no_capture.reached, 0);
  EXPECT_EQ(no_capture.outcome(0).status, kStatusNotReady);
  EXPECT_EQ(no_capture.outcome(0).condition, SectorCondition::Unknown);
}

// Every sector returned good equals the encoded one, over seeds, noise,
// drift, peak shift, revolutions and every format and capture kind.
TEST(FluxSweep, NoSectorReturnedGoodDiffers) {
  struct Row {
    fluxenc::DiskFormat format;
    int revolutions;
    double noise_ns;
    double drift;
    double peak_shift_ns;
  };
  const Row rows[] = {
      {fluxenc::kFormat144, 2, 100, 0, 0},     {fluxenc::kFormat144, 2, 140, 0, 0},
      {fluxenc::kFormat144, 5, 175, 0, 0},     {fluxenc::kFormat144, 3, 150, 0, 150},
      {fluxenc::kFormat144, 24, 140, 0, 0},    {fluxenc::kFormat144, 2, 300, 0.03, 0},
      {fluxenc::kFormat720, 2, 300, 0.03, 0},  {fluxenc::kFormat720, 5, 250, 0, 100},
      {fluxenc::kFormat12, 3, 160, 0.02, 0},   {fluxenc::kFormat360, 4, 280, 0, 0},
      {fluxenc::kFormat180, 2, 200, 0.04, 50}, {fluxenc::kFormatDmf, 2, 150, 0.02, 0},
      {fluxenc::kFormat288, 2, 80, 0.02, 0},   {fluxenc::kFormat288, 5, 100, 0, 40},
      {fluxenc::kFormat320, 3, 250, 0, 0},     {fluxenc::kFormat160, 2, 220, 0.03, 0},
  };
  int row_number = 0;
  for (const Row& row : rows) {
    ++row_number;
    for (const CaptureKind kind : {CaptureKind::Scp, CaptureKind::Kryoflux}) {
      EncodeOptions options = options_of(row.format, row.revolutions);
      options.noise_ns = row.noise_ns;
      options.drift = row.drift;
      options.peak_shift_ns = row.peak_shift_ns;
      options.seed = static_cast<std::uint64_t>(row_number) * 7 + (kind == CaptureKind::Scp ? 0 : 1);
      SCOPED_TRACE(std::string(row.format.name) + " " + name_of(kind) + " row " + std::to_string(row_number));
      const std::vector<std::uint8_t> image =
          pattern_data(image_size_of(row.format), static_cast<std::uint8_t>(row_number));
      FluxDrive drive(capture_of(kind, image, options));
      for (int head = 0; head < row.format.heads; ++head) {
        for (int sector = 1; sector <= row.format.sectors_per_track; ++sector) {
          std::vector<std::uint8_t> buffer(kSectorSize);
          if (drive.read_sectors(kDriveA, 0, head, sector, 1, buffer).failed) continue;
          EXPECT_EQ(buffer, sector_of(image, row.format, 0, head, sector)) << "head " << head << " sector " << sector;
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmar::testing
