// The flux drive's disk services on captures of the project's encoder:
// clean ones, and ones with the faults of real disks, drives and files.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "disk/drive_bay.h"
#include "disk/flux_drive.h"
#include "flux/capture_formats.h"
#include "flux/flux_support.h"
#include "flux/scp_capture.h"

namespace velmar::testing {
namespace {

using fluxenc::EncodeOptions;

// The status each sector of a capture should read with, and what it did.
struct SectorStatus {
  fluxenc::SectorAt at;
  DiskStatus status;
};

struct ImpairedCase {
  const char* name;
  CaptureKind kind;
  EncodeOptions options;
  std::vector<SectorStatus> failing;  // every other sector reads good
  // The drive the capture's format is made for, where it holds a whole disk.
  std::optional<DiskResult> parameters = std::nullopt;
};

constexpr DiskResult k360Drive{.max_cylinder = 0x27, .max_sector = 0x09, .max_head = 0x01};
constexpr DiskResult k180Drive{.max_cylinder = 0x27, .max_sector = 0x09, .max_head = 0x00};

// Three cylinders, and the noise of seed 11.
EncodeOptions drive_options(fluxenc::DiskFormat format, int revolutions, int cylinders = 3) {
  return options_of(format, revolutions, cylinders, 11);
}

std::vector<ImpairedCase> impaired_cases() {
  std::vector<ImpairedCase> cases;
  const auto add = [&](const char* name, CaptureKind kind, EncodeOptions options,
                       std::vector<SectorStatus> failing = {}, std::optional<DiskResult> parameters = std::nullopt) {
    cases.push_back({name, kind, std::move(options), std::move(failing), parameters});
  };
  for (const CaptureKind kind : {CaptureKind::Scp, CaptureKind::Kryoflux}) {
    const bool scp = kind == CaptureKind::Scp;
    EncodeOptions noise = drive_options(fluxenc::kFormat144, 2);
    noise.noise_ns = 100;
    add(scp ? "NoiseScp" : "NoiseKryoflux", kind, noise);
    EncodeOptions drift = drive_options(fluxenc::kFormat720, 1);
    drift.drift = 0.04;
    add(scp ? "DriftScp" : "DriftKryoflux", kind, drift);
    EncodeOptions shift = drive_options(fluxenc::kFormat144, 1);
    shift.peak_shift_ns = 160;
    shift.noise_ns = 40;
    add(scp ? "PeakShiftScp" : "PeakShiftKryoflux", kind, shift);
    EncodeOptions one_bad = drive_options(fluxenc::kFormat12, 3);
    one_bad.bad_sectors = {{{1, 1, 7}, 0b001}, {{2, 0, 15}, 0b100}};
    add(scp ? "BadInOneRevolutionScp" : "BadInOneRevolutionKryoflux", kind, one_bad);
    EncodeOptions all_bad = drive_options(fluxenc::kFormat360, 3);
    all_bad.bad_sectors = {{{1, 0, 4}, ~0u}};
    add(scp ? "BadInEveryRevolutionScp" : "BadInEveryRevolutionKryoflux", kind, all_bad,
        {{{1, 0, 4}, kStatusDataError}});
    EncodeOptions missing = drive_options(fluxenc::kFormat720, 2);
    missing.missing_sectors = {{0, 1, 9}, {2, 0, 1}};
    missing.absent_sides = {{1, 1}};
    std::vector<SectorStatus> gone = {{{0, 1, 9}, kStatusSectorNotFound}, {{2, 0, 1}, kStatusSectorNotFound}};
    for (int s = 1; s <= 9; ++s) gone.push_back({{1, 1, s}, kStatusSectorNotFound});
    add(scp ? "MissingSectorsAndSideScp" : "MissingSectorsAndSideKryoflux", kind, missing, gone);
    EncodeOptions every_other = drive_options(fluxenc::kFormat360, 1, 40);
    every_other.stepping = fluxenc::Stepping::EveryOther;
    add(scp ? "DoubleSteppedEveryOtherScp" : "DoubleSteppedEveryOtherKryoflux", kind, every_other, {}, k360Drive);
    EncodeOptions twice = drive_options(fluxenc::kFormat360, 1, 40);
    twice.stepping = fluxenc::Stepping::Twice;
    // Bad wherever the track was read: at both capture cylinders.
    twice.bad_sectors = {{{5, 1, 2}, ~0u}};
    add(scp ? "DoubleSteppedTwiceScp" : "DoubleSteppedTwiceKryoflux", kind, twice, {{{5, 1, 2}, kStatusDataError}},
        k360Drive);
    add(scp ? "SingleSidedScp" : "SingleSidedKryoflux", kind, drive_options(fluxenc::kFormat180, 1, 40), {}, k180Drive);
    // The 8-sector disks of DOS 1.x, read in an 80-track drive.
    EncodeOptions eight_every_other = drive_options(fluxenc::kFormat320, 1, 40);
    eight_every_other.stepping = fluxenc::Stepping::EveryOther;
    add(scp ? "EightSectorsDoubleSteppedScp" : "EightSectorsDoubleSteppedKryoflux", kind, eight_every_other, {},
        k360Drive);
    EncodeOptions eight_twice = drive_options(fluxenc::kFormat160, 1, 40);
    eight_twice.stepping = fluxenc::Stepping::Twice;
    add(scp ? "OneSidedEightSectorsSteppedTwiceScp" : "OneSidedEightSectorsSteppedTwiceKryoflux", kind, eight_twice, {},
        k180Drive);
    // 1 Mbit/s, and DMF's gaps of 8 bytes, under noise and drift.
    EncodeOptions extra_density = drive_options(fluxenc::kFormat288, 2);
    extra_density.noise_ns = 25;
    extra_density.drift = 0.02;
    add(scp ? "ExtraDensityScp" : "ExtraDensityKryoflux", kind, extra_density);
    EncodeOptions dmf = drive_options(fluxenc::kFormatDmf, 2);
    dmf.noise_ns = 50;
    dmf.drift = 0.02;
    dmf.bad_sectors = {{{1, 1, 21}, ~0u}};
    add(scp ? "DmfScp" : "DmfKryoflux", kind, dmf, {{{1, 1, 21}, kStatusDataError}});
    EncodeOptions fast_drive = drive_options(fluxenc::kFormat360, 1);
    fast_drive.data_rate = 300'000;
    fast_drive.rpm = 360;
    add(scp ? "At300KbitInA360RpmDriveScp" : "At300KbitInA360RpmDriveKryoflux", kind, fast_drive);
  }
  EncodeOptions consecutive = drive_options(fluxenc::kFormat180, 2, 40);
  consecutive.side_numbering = fluxenc::SideNumbering::Consecutive;
  add("SingleSidedNumberedConsecutivelyScp", CaptureKind::Scp, consecutive, {}, k180Drive);
  EncodeOptions checksum = drive_options(fluxenc::kFormat144, 1);
  checksum.wrong_checksum = true;
  add("WrongChecksumScp", CaptureKind::Scp, checksum);
  return cases;
}

void PrintTo(const ImpairedCase& c, std::ostream* out) { *out << c.name; }

class FluxImpaired : public ::testing::TestWithParam<ImpairedCase> {};

// Every sector of the capture's cylinders read one at a time: the good
// ones equal the image, the others fail with their status; a whole track
// side reads when all of its sectors do.
TEST_P(FluxImpaired, EverySectorReadsAsExpected) {
  const ImpairedCase& c = GetParam();
  const fluxenc::DiskFormat& format = c.options.format;
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(format));
  TempDir dir;
  FluxDrive drive(write_capture(dir, c.kind, image, c.options).string());
  if (c.parameters) {
    const DiskResult parameters = drive.get_drive_parameters(kDriveA);
    EXPECT_FALSE(parameters.failed);
    EXPECT_EQ(parameters.max_cylinder, c.parameters->max_cylinder);
    EXPECT_EQ(parameters.max_sector, c.parameters->max_sector);
    EXPECT_EQ(parameters.max_head, c.parameters->max_head);
  }
  for (int cylinder = 0; cylinder < c.options.cylinders; ++cylinder) {
    for (int head = 0; head < 2; ++head) {
      bool side_good = head < format.heads;
      for (int sector = 1; sector <= format.sectors_per_track; ++sector) {
        DiskStatus expected = head < format.heads ? kStatusOk : kStatusSectorNotFound;
        for (const SectorStatus& failing : c.failing) {
          if (failing.at.cylinder == cylinder && failing.at.head == head && failing.at.sector == sector) {
            expected = failing.status;
          }
        }
        side_good = side_good && expected == kStatusOk;
        std::vector<std::uint8_t> buffer(kSectorSize);
        const DiskResult result = drive.read_sectors(kDriveA, cylinder, head, sector, 1, buffer);
        ASSERT_EQ(result.status, expected) << "cylinder " << cylinder << " head " << head << " sector " << sector;
        EXPECT_EQ(result.failed, expected != kStatusOk);
        if (!result.failed) {
          EXPECT_EQ(buffer, sector_of(image, format, cylinder, head, sector));
        }
      }
      std::vector<std::uint8_t> side(static_cast<std::size_t>(format.sectors_per_track) * kSectorSize);
      const DiskResult whole = drive.read_sectors(kDriveA, cylinder, head, 1, format.sectors_per_track, side);
      EXPECT_EQ(whole.failed, !side_good);
      EXPECT_EQ(whole.count, side_good ? format.sectors_per_track : 0);
    }
  }
  std::vector<std::uint8_t> sector(kSectorSize);
  EXPECT_EQ(drive.write_sectors(kDriveA, 0, 0, 1, 1, sector).status, kStatusWriteProtected);
}

INSTANTIATE_TEST_SUITE_P(Captures, FluxImpaired, ::testing::ValuesIn(impaired_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Heavy noise: many sectors are lost, but none comes back wrong.
TEST(FluxNoise, NoSectorReturnedWrongUnderHeavyNoise) {
  for (const double sigma : {150.0, 175.0, 220.0}) {
    SCOPED_TRACE(sigma);
    EncodeOptions options = drive_options(fluxenc::kFormat144, 2, 4);
    options.noise_ns = sigma;
    const std::vector<std::uint8_t> image = pattern_data(image_size_of(options.format));
    FluxDrive drive(open_scp_capture(fluxenc::encode_scp(image, options)));
    for (int cylinder = 0; cylinder < options.cylinders; ++cylinder) {
      for (int head = 0; head < 2; ++head) {
        for (int number = 1; number <= 18; ++number) {
          std::vector<std::uint8_t> buffer(kSectorSize);
          if (!drive.read_sectors(kDriveA, cylinder, head, number, 1, buffer).failed) {
            EXPECT_EQ(buffer, sector_of(image, options.format, cylinder, head, number));
          }
        }
      }
    }
  }
}

// What the factory gives for paths of each kind, and what such a drive
// answers when it holds no valid capture: a drive with no disk.
TEST(FluxBackend, InvalidCapturesAreNoMedium) {
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(fluxenc::kFormat180));
  const EncodeOptions options = drive_options(fluxenc::kFormat180, 1, 2);
  const std::vector<std::uint8_t> scp = fluxenc::encode_scp(image, options);
  struct Row {
    const char* name;
    std::function<std::filesystem::path(const TempDir&)> make;
  };
  const Row rows[] = {
      {"SCP cut short",
       [&](const TempDir& dir) {
         write_file(dir / "cut.scp",
                    std::vector<std::uint8_t>(scp.begin(), scp.begin() + static_cast<std::ptrdiff_t>(scp.size() / 2)));
         return dir / "cut.scp";
       }},
      {"SCP header and garbage",
       [&](const TempDir& dir) {
         write_file(dir / "junk.scp", std::string("SCP") + std::string(2000, '\x5A'));
         return dir / "junk.scp";
       }},
      {"stream file cut short",
       [&](const TempDir& dir) {
         auto files = fluxenc::encode_kryoflux(image, options, "d");
         std::filesystem::create_directories(dir / "s");
         for (auto& file : files) write_file(dir / "s" / file.name, file.bytes);
         auto& last = files.back();
         last.bytes.resize(last.bytes.size() - 30);
         write_file(dir / "s" / last.name, last.bytes);
         return dir / "s";
       }},
      {"SCP file beyond the bound of a capture",
       [&](const TempDir& dir) {
         write_file(dir / "big.scp", scp);
         std::filesystem::resize_file(dir / "big.scp", static_cast<std::uintmax_t>(kLargestCapture) + 1);
         return dir / "big.scp";
       }},
      {"stream file of garbage",
       [&](const TempDir& dir) {
         write_file(dir / "x00.0.raw", std::string(3000, '\x0D'));
         return dir / "x00.0.raw";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto path = row.make(dir);
    ASSERT_TRUE(serves_flux_capture(path.string()));
    const auto drive = open_drive_backend(kDriveA, path.string());
    std::vector<std::uint8_t> buffer(kSectorSize * 9);
    // A drive with no disk: the drive is there, its disk is not.
    const DiskResult parameters = drive->get_drive_parameters(kDriveA);
    EXPECT_FALSE(parameters.failed);
    EXPECT_EQ(parameters.max_sector, 0x12);
    EXPECT_EQ(drive->medium_geometry(kDriveA), std::nullopt);
    EXPECT_EQ(drive->read_sectors(kDriveA, 0, 0, 1, 9, buffer).status, kStatusNotReady);
    EXPECT_EQ(drive->write_sectors(kDriveA, 0, 0, 1, 9, buffer).status, kStatusNotReady);
  }

  TempDir dir;
  write_file(dir / "floppy.img", std::vector<std::uint8_t>(1474560, 0xF6));
  std::filesystem::create_directories(dir / "empty");
  EXPECT_FALSE(serves_flux_capture((dir / "floppy.img").string()));
  EXPECT_FALSE(serves_flux_capture((dir / "empty").string()));
  EXPECT_FALSE(serves_flux_capture((dir / "none").string()));
}

// A capture held in memory, each track side's flux as the test made it.
class HeldCapture final : public FluxCapture {
 public:
  HeldCapture(std::vector<CapturedTrack> tracks, std::vector<FluxTrack> flux)
      : tracks_(std::move(tracks)), flux_(std::move(flux)) {}
  const std::vector<CapturedTrack>& tracks() const override { return tracks_; }
  void read_track(std::size_t track, FluxTrack& flux) const override { flux = flux_[track]; }

 private:
  std::vector<CapturedTrack> tracks_;
  std::vector<FluxTrack> flux_;
};

// Each track side's first revolution far off speed (a drive spinning up:
// its speed swings by half over the revolution), the two after it good:
// every sector reads.
TEST(FluxBackend, AFirstRevolutionOffSpeedStillReads) {
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(fluxenc::kFormat144));
  EncodeOptions good;
  good.format = fluxenc::kFormat144;
  EncodeOptions slow = good;
  slow.drift = 0.5;
  std::vector<CapturedTrack> tracks;
  std::vector<FluxTrack> flux;
  for (int head = 0; head < 2; ++head) {
    tracks.push_back({0, head});
    FluxTrack side;
    side.tick_ns = 25.0;
    std::uint64_t seed = 1;
    for (const EncodeOptions* options : {&slow, &good, &good}) {
      for (const double ns : fluxenc::track_flux_ns(image, *options, 0, head, seed++)) {
        side.intervals.push_back(static_cast<std::uint32_t>(ns / side.tick_ns));
      }
      side.revolution_ends.push_back(side.intervals.size());
    }
    flux.push_back(std::move(side));
  }
  FluxDrive drive(std::make_unique<HeldCapture>(std::move(tracks), std::move(flux)));
  std::vector<std::uint8_t> side(18 * kSectorSize);
  for (int head = 0; head < 2; ++head) {
    SCOPED_TRACE(head);
    ASSERT_FALSE(drive.read_sectors(kDriveA, 0, head, 1, 18, side).failed);
    for (int sector = 1; sector <= 18; ++sector) {
      EXPECT_TRUE(std::equal(side.begin() + (sector - 1) * static_cast<std::ptrdiff_t>(kSectorSize),
                             side.begin() + sector * static_cast<std::ptrdiff_t>(kSectorSize),
                             sector_of(image, fluxenc::kFormat144, 0, head, sector).begin()));
    }
  }
}

}  // namespace
}  // namespace velmar::testing
