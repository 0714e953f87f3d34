// Flux captures as drive A: end to end through the built binary: disk to
// image, verify and the header's checksum on all nine formats from both
// capture kinds, the probe, the retry loop on unreadable sectors, and a
// capture that would be overwritten by its own image.
#include <gtest/gtest.h>

#include <cstdio>

#include "base/bytes.h"
#include "disk/flux_drive.h"
#include "flux/flux_support.h"
#include "image/image_file.h"
#include "support/checksum_of.h"
#include "support/cli.h"

namespace velmar::testing {
namespace {

// One row of the round trip. The format and revolutions go to the encoder, kind picks the
// container that write_capture makes, and parameters is what the drive must report. name is a bare
// pointer, so its string has to outlive the case.
struct RoundTripCase {
  const char* name;
  fluxenc::DiskFormat format;
  CaptureKind kind;
  int revolutions;
  int forced_format;  // 0: found by the probe
  DiskResult parameters;
};

// These are highest numbers, not counts: cylinders and heads count from 0 and sectors from 1, so
// 0x4F, 0x12, 0x01 means 80 cylinders, 18 sectors and 2 heads.
constexpr DiskResult maxima(std::uint8_t cylinder, std::uint8_t sector, std::uint8_t head) {
  return {.max_cylinder = cylinder, .max_sector = sector, .max_head = head};
}

std::vector<RoundTripCase> round_trip_cases() {
  struct Format {
    const char* name;
    fluxenc::DiskFormat format;
    int forced;
    DiskResult parameters;
  };
  // The maxima describe the drive, not the disk: Dd720 has 9 sectors a track yet expects 0x12, and
  // the 8-sector Dd320 expects 0x09.
  const Format formats[] = {{"Hd144", fluxenc::kFormat144, 0, maxima(0x4F, 0x12, 0x01)},
                            {"Dd720", fluxenc::kFormat720, 0, maxima(0x4F, 0x12, 0x01)},
                            {"Hd12", fluxenc::kFormat12, 3, maxima(0x4F, 0x0F, 0x01)},
                            {"Dd360", fluxenc::kFormat360, 4, maxima(0x27, 0x09, 0x01)},
                            {"Ss180", fluxenc::kFormat180, 5, maxima(0x27, 0x09, 0x00)},
                            {"Dmf168", fluxenc::kFormatDmf, 0, maxima(0x4F, 0x12, 0x01)},
                            {"Ed288", fluxenc::kFormat288, 0, maxima(0x4F, 0x24, 0x01)},
                            {"Dd320", fluxenc::kFormat320, 8, maxima(0x27, 0x09, 0x01)},
                            {"Ss160", fluxenc::kFormat160, 9, maxima(0x27, 0x09, 0x00)}};
  std::vector<RoundTripCase> cases;
  // Static because the cases keep pointers into these strings and are used long after this
  // function has returned.
  static std::vector<std::string> names;
  // A reallocation would move the strings, and short ones store their characters inside the
  // object, so earlier c_str() pointers would dangle. The loops add 9 * 2 * 2 = 36 names less 4
  // skipped, 32 in all; rows that take it past 40 need a larger reserve.
  names.reserve(40);
  for (const Format& format : formats) {
    for (const CaptureKind kind : {CaptureKind::Scp, CaptureKind::Kryoflux}) {
      for (const int revolutions : {1, 3}) {
        // The two largest formats take the longest to encode and decode:
        // one revolution of each is enough to show them copied exactly.
        if (revolutions > 1 && format.format.sectors_per_track > 18) continue;
        // GoogleTest takes only letters, digits and underscores in a parameter name and wants each
        // one unique, so kind and revolutions are both part of it.
        names.push_back(std::string(format.name) + name_of(kind) + std::to_string(revolutions) + "Revolutions");
        cases.push_back({names.back().c_str(), format.format, kind, revolutions, format.forced, format.parameters});
      }
    }
  }
  return cases;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the name in a failure
// instead of the bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class FluxRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(FluxRoundTrip, DiskToImageVerifyAndChecksum) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(c.format));
  fluxenc::EncodeOptions options;
  options.format = c.format;
  options.revolutions = c.revolutions;
  // Mild enough that each sector must read at the first attempt, which the search for "retry"
  // below relies on.
  options.noise_ns = 30;
  options.drift = 0.01;
  const auto capture = write_capture(dir, c.kind, image, options);

  // Asked of the drive class directly, so a wrong geometry shows up here apart from what the
  // binary makes of it.
  const DiskResult parameters = FluxDrive(capture.string()).get_drive_parameters(kDriveA);
  EXPECT_FALSE(parameters.failed);
  EXPECT_EQ(parameters.max_cylinder, c.parameters.max_cylinder);
  EXPECT_EQ(parameters.max_sector, c.parameters.max_sector);
  EXPECT_EQ(parameters.max_head, c.parameters.max_head);

  const std::map<std::string, std::string> env{{"VELMAR_DRIVE_A", capture.string()}};
  std::vector<std::string> copy_arguments = {"A:", "FLUX.IMG"};
  std::vector<std::string> verify_arguments = {"-v", "FLUX.IMG", "A:"};
  if (c.forced_format != 0) {
    const std::string digit = std::to_string(c.forced_format);
    // The option and its digit go in front of what is there, so a verify of Hd12 runs as -f 3 -v
    // FLUX.IMG A:.
    copy_arguments.insert(copy_arguments.begin(), {"-f", digit});
    verify_arguments.insert(verify_arguments.begin(), {"-f", digit});
  }
  const RunResult copy = run_cli(copy_arguments, dir.path(), env);
  // Fatal, since the steps below read the image this run leaves behind.
  ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
  EXPECT_EQ(copy.out.find("retry"), std::string::npos) << copy.out;
  // The 3.5-inch formats make native images.
  const bool native = c.format.cylinders == 80 && c.format.sectors_per_track != 15;
  const std::vector<std::uint8_t> written = read_file(dir / "FLUX.IMG");
  // A native image has its header before the sector data, the others hold sectors alone. Hd12 also
  // has 80 cylinders, so its 15 sectors a track are what set it apart.
  const std::size_t header = native ? kHeaderSize : 0;
  // Fatal because std::equal below gets no end for the written file and would run past a shorter
  // one.
  ASSERT_EQ(written.size(), image.size() + header);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin() + static_cast<std::ptrdiff_t>(header)));

  const RunResult verify = run_cli(verify_arguments, dir.path(), env);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_TRUE(verify.out.ends_with(native ? "VLM2115I  Velmar image verifyed. all done.\n"
                                          : "VLM2116I  IBM image verifyed. all done.\n"))
      << verify.out;

  if (native) {
    // The checksum covers the sector data without the header that stores it, so it is computed
    // from the source image.
    EXPECT_EQ(be32(written, kDataChecksumOffset), checksum_of(image));
    char line[80];
    // %08lX needs an unsigned long, hence the cast. The line comes to 51 characters, well inside
    // the buffer.
    std::snprintf(line, sizeof line, "VLM1408I  The calculated checksum matches %08lX\n",
                  static_cast<unsigned long>(be32(written, kDataChecksumOffset)));
    const RunResult dump = run_cli({"-d", "FLUX.IMG"}, dir.path());
    EXPECT_EQ(dump.status, 0);
    EXPECT_NE(dump.out.find(line), std::string::npos) << dump.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FluxRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FluxCli, ProbeOfA12MbCaptureStopsForItsDrive) {
  TempDir dir;
  fluxenc::EncodeOptions options;
  options.format = fluxenc::kFormat12;
  const auto capture = write_capture(dir, CaptureKind::Scp, pattern_data(image_size_of(options.format)), options);
  const RunResult copy = run_cli({"A:", "FLUX.IMG"}, dir.path(), {{"VELMAR_DRIVE_A", capture.string()}});
  EXPECT_EQ(copy.status, 1);
  // The two triples are drive maxima in hex: 0F is the 15 sectors of this capture's drive, 12 the
  // 18 of a 3.5-inch one. Without -f the copy ends at that difference.
  EXPECT_EQ(copy.err, error_output(1507, "expexted 3.5inch drive 4F-0F-01 (4F-12-01) as [A:]"));
}

// A sector that no revolution reads, or whose ID is never found: the
// track side fails every attempt of the retry loop, which then stops.
TEST(FluxCli, UnreadableSectorStopsTheCopyAfterNineAttempts) {
  struct Row {
    const char* name;
    bool missing;
  };
  for (const Row& row : {Row{"bad data in every revolution", false}, Row{"sector never found", true}}) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    fluxenc::EncodeOptions options;
    options.format = fluxenc::kFormat360;
    options.revolutions = 3;
    if (row.missing) {
      options.missing_sectors = {{2, 1, 6}};
    } else {
      // Each bit of the mask spoils the sector in one revolution, so ~0u leaves no good copy in
      // any of the three.
      options.bad_sectors = {{{2, 1, 6}, ~0u}};
    }
    const auto capture =
        write_capture(dir, CaptureKind::Kryoflux, pattern_data(image_size_of(options.format)), options);
    std::vector<std::uint8_t> side(9 * kSectorSize);
    // One request for sectors 1 to 9, so the single faulty sector 6 fails the whole side. The
    // status still tells a bad data field from an ID that was never found.
    const DiskResult direct = FluxDrive(capture.string()).read_sectors(kDriveA, 2, 1, 1, 9, side);
    EXPECT_EQ(direct.status, row.missing ? kStatusSectorNotFound : kStatusDataError);

    const RunResult copy = run_cli({"-f", "4", "A:", "FLUX.IMG"}, dir.path(), {{"VELMAR_DRIVE_A", capture.string()}});
    EXPECT_EQ(copy.status, 1);
    EXPECT_NE(copy.out.find("VLM1206W  retry #9 reading track=02, head=1           \r\n"), std::string::npos);
    // sect=1 is where the failed request starts, not the faulty sector 6.
    EXPECT_EQ(copy.err, error_output(1207, "00 reading disk; track=2, head=1, sect=1  "));
  }
}

TEST(FluxCli, ImageOverTheCaptureIsRefused) {
  TempDir dir;
  fluxenc::EncodeOptions options;
  options.format = fluxenc::kFormat180;
  options.cylinders = 2;
  const auto capture = write_capture(dir, CaptureKind::Scp, pattern_data(image_size_of(options.format)), options);
  // Kept to show that the refusal comes before the capture is opened for writing: one truncated or
  // altered byte would fail the last check.
  const std::vector<std::uint8_t> before = read_file(capture);
  // The capture is reached through the variable and the image through its bare name, so the
  // program has to see one file behind both.
  const RunResult copy = run_cli({"-f", "5", "A:", "DISK.SCP"}, dir.path(), {{"VELMAR_DRIVE_A", capture.string()}});
  EXPECT_EQ(copy.status, 1);
  EXPECT_EQ(copy.err, error_output(1217, "source and destination are the same file <DISK.SCP>"));
  EXPECT_EQ(read_file(capture), before);
}

TEST(FluxCli, WritingOntoACaptureIsWriteProtected) {
  TempDir dir;
  fluxenc::EncodeOptions options;
  options.format = fluxenc::kFormat180;
  options.cylinders = 2;
  const std::vector<std::uint8_t> image = pattern_data(image_size_of(options.format));
  const auto capture = write_capture(dir, CaptureKind::Kryoflux, image, options);
  write_file(dir / "IBM.IMG", image);
  const RunResult write = run_cli({"-f", "5", "IBM.IMG", "A:"}, dir.path(), {{"VELMAR_DRIVE_A", capture.string()}});
  EXPECT_EQ(write.status, 1);
  // The first write already fails, at track 0, head 0, sector 1, because a flux drive answers
  // writes with write protected.
  EXPECT_EQ(write.err, error_output(1306, "300 writing disk; track=0, head=0, sect=1"));
}

// A file that is no valid capture, or is cut short, is a drive with no disk.
TEST(FluxCli, AnInvalidCaptureIsADriveWithNoDisk) {
  TempDir dir;
  fluxenc::EncodeOptions options;
  options.format = fluxenc::kFormat144;
  options.cylinders = 2;
  const std::vector<std::uint8_t> scp = fluxenc::encode_scp(pattern_data(image_size_of(options.format)), options);
  write_file(dir / "cut.scp",
             std::vector<std::uint8_t>(scp.begin(), scp.begin() + static_cast<std::ptrdiff_t>(scp.size() / 2)));
  write_file(dir / "junk.scp", std::string("SCP") + std::string(2000, '\x5A'));
  for (const char* name : {"cut.scp", "junk.scp"}) {
    SCOPED_TRACE(name);
    const RunResult copy = run_cli({"A:", "DISK.IMG"}, dir.path(), {{"VELMAR_DRIVE_A", (dir / name).string()}});
    EXPECT_EQ(copy.status, 1);
    EXPECT_EQ(copy.err, error_output(1512, "80 00 00 reading floppy-disk capacity (no disk in drive ?)"));
  }
}

}  // namespace
}  // namespace velmar::testing
