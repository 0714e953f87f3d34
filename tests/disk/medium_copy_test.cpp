// What the medium holds against what a copy takes: over the kinds of
// medium (a file standing in for a disk, a capture of the project's
// encoder, the fake disk) and the cases where a copy could leave sectors
// out (a bad CRC at the probe's sector, more cylinders than the format has,
// -f smaller than the medium), the plain copy and the rescue copy each
// give the image's length, its bytes, the warning and the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/flux_drive.h"
#include "disk/host_disk.h"
#include "flux/flux_support.h"
#include "image/formats.h"
#include "support/cli.h"
#include "support/fake_disk.h"

namespace velmar::testing {
namespace {

enum class MediumKind { File, Capture, FakeDrive, MeasuringFake };

const char* name_of(MediumKind kind) {
  switch (kind) {
    case MediumKind::File: return "File";
    case MediumKind::Capture: return "Capture";
    case MediumKind::FakeDrive: return "FakeDrive";  // knows nothing of its disk
    case MediumKind::MeasuringFake: return "MeasuringFake";
  }
  return "";
}

struct MediumCase {
  std::string name;
  MediumKind kind;
  fluxenc::DiskFormat disk;              // its cylinders may be more than the format's
  std::optional<fluxenc::SectorAt> bad;  // a bad CRC in every revolution
  int forced;                            // -f, 0 for none
  int copied;                            // the -f digit of the format the image has
  std::string warning;                   // the line beyond the designed ones, "" for none
  int plain_status;
  int rescue_status;
};

fluxenc::DiskFormat with_cylinders(fluxenc::DiskFormat format, int cylinders) {
  format.cylinders = cylinders;
  return format;
}

std::vector<MediumCase> medium_cases() {
  const fluxenc::SectorAt probe_sector{79, 1, 18};
  const std::string cylinders82 =
      "VLM7402W  cylinders 80 to 81 of the medium lie beyond the 1.4 MB format: not copied\n";
  const std::string forced3 =
      "VLM7405W  sectors 16 to 18 of each track side of the medium lie beyond the 1.2 MB format: not copied\n";
  const std::string forced2 =
      "VLM7405W  sectors 10 to 21 of each track side of the medium lie beyond the 720 KB format: not copied\n";
  std::vector<MediumCase> cases;
  const auto add = [&](const char* name, std::vector<MediumKind> kinds, fluxenc::DiskFormat disk,
                       std::optional<fluxenc::SectorAt> bad, int forced, int copied, const std::string& warning,
                       int plain_status, int rescue_status) {
    for (const MediumKind kind : kinds) {
      cases.push_back(
          {std::string(name) + name_of(kind), kind, disk, bad, forced, copied, warning, plain_status, rescue_status});
    }
  };
  using enum MediumKind;
  // The probe finds the format: the plain copy stops where the sector
  // fails, the rescue copy reads all but it.
  add("BadCrcAtTheProbeSector144", {Capture, FakeDrive}, fluxenc::kFormat144, probe_sector, 0, 1, "", 1, 2);
  add("BadCrcAtTheProbeSector288", {Capture, FakeDrive}, fluxenc::kFormat288, probe_sector, 0, 7, "", 1, 2);
  add("BadCrcAtTheProbeSectorDmf", {Capture, FakeDrive}, fluxenc::kFormatDmf, probe_sector, 0, 6, "", 1, 2);
  add("EightyTwoCylinders", {Capture, MeasuringFake}, with_cylinders(fluxenc::kFormat144, 82), std::nullopt, 0, 1,
      cylinders82, 0, 0);
  add("ForcedSmaller144", {File, Capture, MeasuringFake}, fluxenc::kFormat144, std::nullopt, 3, 3, forced3, 0, 0);
  add("ForcedSmallerDmf", {File, MeasuringFake}, fluxenc::kFormatDmf, std::nullopt, 2, 2, forced2, 0, 0);
  add("ProbeAndMediumAgree", {File, Capture, MeasuringFake}, fluxenc::kFormat144, std::nullopt, 0, 1, "", 0, 0);
  return cases;
}

void PrintTo(const MediumCase& c, std::ostream* out) { *out << c.name; }

std::size_t sector_offset(int cylinder, int head, int sector, int heads, int sectors_per_track) {
  return ((static_cast<std::size_t>(cylinder) * heads + head) * sectors_per_track + sector - 1) * kSectorSize;
}

// The drive of the case's kind holding the source's bytes.
std::unique_ptr<DiskService> drive_of(const MediumCase& c, const TempDir& dir,
                                      const std::vector<std::uint8_t>& source) {
  const fluxenc::DiskFormat& disk = c.disk;
  switch (c.kind) {
    case MediumKind::File:
      write_file(dir / "FLOPPY.IMG", source);
      return std::make_unique<HostDiskService>((dir / "FLOPPY.IMG").string(), "");
    case MediumKind::Capture: {
      fluxenc::EncodeOptions options;
      options.format = disk;
      if (c.bad) options.bad_sectors = {{*c.bad, ~0u}};
      return std::make_unique<FluxDrive>(write_capture(dir, CaptureKind::Scp, source, options).string());
    }
    case MediumKind::FakeDrive:
    case MediumKind::MeasuringFake: {
      auto fake = std::make_unique<FakeDisk>(disk.cylinders, disk.heads, disk.sectors_per_track);
      if (disk.sectors_per_track == 36)
        fake->drive_parameters = DiskResult{.max_cylinder = 0x4F, .max_sector = 0x24, .max_head = 1};
      if (c.bad) {
        fake->fail_sector(c.bad->cylinder, c.bad->head, c.bad->sector, FakeDisk::kAlways, kStatusDataError);
        fake->conditions[{c.bad->cylinder, c.bad->head, c.bad->sector}] = SectorCondition::BadCrc;
      }
      if (c.kind == MediumKind::MeasuringFake) {
        fake->reported_medium = MediumGeometry{disk.cylinders, disk.heads, disk.sectors_per_track};
      }
      return fake;
    }
  }
  return nullptr;
}

class MediumCopy : public ::testing::TestWithParam<MediumCase> {};

TEST_P(MediumCopy, NoSectorLeftOutWithoutAWord) {
  const MediumCase& c = GetParam();
  const fluxenc::DiskFormat& disk = c.disk;
  const std::vector<std::uint8_t> source = pattern_data(disk.data_size());
  TempDir dir;
  const std::unique_ptr<DiskService> drive = drive_of(c, dir, source);
  const FloppyFormat& copied = floppy_formats[static_cast<std::size_t>(c.copied - 1)];
  const auto front = static_cast<std::size_t>(traits_of(copied.copy_kind).data_offset);

  std::vector<std::string> forced;
  if (c.forced != 0) forced = {"-f", std::to_string(c.forced)};
  const auto arguments = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), forced.begin(), forced.end());
    return rest;
  };
  struct Copy {
    const char* name;
    std::vector<std::string> arguments;
    std::filesystem::path image;
    int status;
  };
  const Copy copies[] = {
      {"plain", arguments({"A:", (dir / "PLAIN.IMG").string()}), dir / "PLAIN.IMG", c.plain_status},
      {"rescue", arguments({"-e", (dir / "disk.map").string(), "A:", (dir / "RESCUE.IMG").string()}),
       dir / "RESCUE.IMG", c.rescue_status},
  };
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.name);
    const RunResult result = run_in_process(copy.arguments, *drive);
    EXPECT_EQ(result.status, copy.status) << result.out << result.err;
    if (c.warning.empty()) {
      EXPECT_EQ(result.out.find("VLM74"), std::string::npos) << result.out;
    } else {
      EXPECT_NE(result.out.find(c.warning), std::string::npos) << result.out;
    }
    if (copy.status == 1) {
      EXPECT_FALSE(std::filesystem::exists(copy.image));
      continue;
    }
    const std::vector<std::uint8_t> image = read_file(copy.image);
    ASSERT_EQ(image.size(), front + static_cast<std::size_t>(copied.data_size()));
    // Every sector of the image is the source's at its place, but the bad one.
    for (int cylinder = 0; cylinder < copied.tracks; ++cylinder) {
      for (int head = 0; head < copied.heads; ++head) {
        for (int sector = 1; sector <= copied.sectors_per_track; ++sector) {
          if (c.bad && c.bad->cylinder == cylinder && c.bad->head == head && c.bad->sector == sector) continue;
          const std::size_t at = front + sector_offset(cylinder, head, sector, copied.heads, copied.sectors_per_track);
          const std::size_t from = sector_offset(cylinder, head, sector, disk.heads, disk.sectors_per_track);
          ASSERT_TRUE(std::equal(image.begin() + static_cast<std::ptrdiff_t>(at),
                                 image.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize),
                                 source.begin() + static_cast<std::ptrdiff_t>(from)))
              << "C=" << cylinder << " H=" << head << " S=" << sector;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, MediumCopy, ::testing::ValuesIn(medium_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmar::testing
