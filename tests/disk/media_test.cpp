// Drive letters, forced formats and the capacity probe, against the fake
// disk service.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "disk/media.h"
#include "support/captured_console.h"
#include "support/fake_disk.h"

namespace velmar::testing {
namespace {

// What one run left behind: the console text, the number and text of a FatalError, and the image.
// An empty error_number means the call returned normally, so a stop and a settled format are told
// apart without looking at the text.
struct Detection {
  std::string out;
  std::optional<int> error_number;
  std::string error_text;
  ImageFile image;
};

// Runs the capacity detection for drive 0, shown as "A:", with a console and options made anew on
// each call, so no output carries over between cases. A FatalError becomes fields of the result;
// an exception of another type passes through to the test.
Detection detect(FakeDisk& disk, std::int16_t forced_format, bool show_seek_errors) {
  CapturedConsole console;
  Options options;
  // 0 lets the detection probe the disk; 1 to 9 name a format, and then the service is not called
  // at all.
  options.forced_format = forced_format;
  options.show_seek_errors = show_seek_errors;
  Context context{console.console(), options};
  Detection result;
  try {
    detect_floppy_capacity(context, disk, 0, "A:", result.image);
  } catch (const FatalError& error) {
    result.error_number = error.number();
    result.error_text = error.text();
  }
  // Read after the catch, so warnings printed before a fatal stop are kept: the EmptyDrive case
  // expects six of them together with error 1512.
  result.out = console.out();
  return result;
}

TEST(DriveLetter, AcceptsAAndBInEitherCase) {
  EXPECT_EQ(parse_drive_letter("A:"), 0);
  EXPECT_EQ(parse_drive_letter("a:"), 0);
  EXPECT_EQ(parse_drive_letter("B:"), 1);
  EXPECT_EQ(parse_drive_letter("b:"), 1);
}

// 1601 is for an operand that is not one character and a colon, so "AB" gets it despite its length
// of two. 1602 is for the right form with another letter, such as "C:".
TEST(DriveLetter, RefusesEverythingElse) {
  const struct {
    const char* operand;
    int number;
    const char* text;
  } cases[] = {
      {"A", 1601, "expected a drive letter [A] (e.g. A:)"},
      {"A:\\", 1601, "expected a drive letter [A:\\] (e.g. A:)"},
      {"", 1601, "expected a drive letter [] (e.g. A:)"},
      {"AB", 1601, "expected a drive letter [AB] (e.g. A:)"},
      {"C:", 1602, "valid disk drives are A: or B: (you gave [C:])"},
      {"q:", 1602, "valid disk drives are A: or B: (you gave [q:])"},
  };
  for (const auto& c : cases) {
    try {
      parse_drive_letter(c.operand);
      // Reached only when nothing was thrown. It records the failure and lets the loop go on to
      // the next operand; without it an accepted operand would pass unnoticed.
      ADD_FAILURE() << c.operand << " accepted";
    } catch (const FatalError& error) {
      EXPECT_EQ(error.number(), c.number) << c.operand;
      EXPECT_EQ(error.text(), c.text);
    }
  }
}

// Native lengths are the sector bytes plus 84: for digit 1, 80 * 2 * 18 * 512 = 1474560, and 84
// more give 1474644. Ibm lengths are the sector bytes alone: for digit 3, 80 * 2 * 15 * 512 =
// 1228800.
TEST(ForcedFormat, WritesTheRowAndNeverCallsTheService) {
  const struct {
    std::int16_t digit;
    const char* line;
    std::int32_t length;
    int tracks, heads, sectors;
    ImageKind kind;
  } rows[] = {
      {1, "VLM1501I  Floppy disk capacity = 1.4 MB\n", 1474644, 80, 2, 18, ImageKind::Native},
      {2, "VLM1502I  Floppy disk capacity = 720 KB\n", 737364, 80, 2, 9, ImageKind::Native},
      {3, "VLM1503I  Floppy disk capacity = 1.2 MB\n", 1228800, 80, 2, 15, ImageKind::Ibm},
      {4, "VLM1504I  Floppy disk capacity = 360 KB\n", 368640, 40, 2, 9, ImageKind::Ibm},
      {5, "VLM1505I  Floppy disk capacity = 180 KB\n", 184320, 40, 1, 9, ImageKind::Ibm},
      {6, "VLM7006I  Floppy disk capacity = DMF 1.68 MB\n", 1720404, 80, 2, 21, ImageKind::Native},
      {7, "VLM7007I  Floppy disk capacity = 2.88 MB\n", 2949204, 80, 2, 36, ImageKind::Native},
      {8, "VLM7008I  Floppy disk capacity = 320 KB\n", 327680, 40, 2, 8, ImageKind::Ibm},
      {9, "VLM7009I  Floppy disk capacity = 160 KB\n", 163840, 40, 1, 8, ImageKind::Ibm},
  };
  for (const auto& row : rows) {
    FakeDisk disk;
    disk.drive_parameters.reset();  // not even a drive: nothing may ask for one
    // Seek errors are switched on here, so the exact comparison of the output also shows that no
    // seek warning was printed.
    const Detection result = detect(disk, row.digit, true);
    EXPECT_FALSE(result.error_number) << row.digit;
    EXPECT_EQ(result.out, row.line);
    EXPECT_EQ(result.image.length, row.length);
    EXPECT_EQ(result.image.tracks, row.tracks);
    EXPECT_EQ(result.image.heads, row.heads);
    EXPECT_EQ(result.image.sectors_per_track, row.sectors);
    EXPECT_EQ(result.image.kind, row.kind);
    EXPECT_TRUE(disk.calls.empty()) << row.digit;
  }
}

// A disk and drive to probe, with the outcome expected. The length is compared only when
// error_number is 0, so the cases that stop carry 0 there.
struct ProbeCase {
  const char* name;
  int cylinders, heads, sectors;  // the disk in the drive
  bool no_disk;
  std::optional<DiskResult> drive_parameters;
  std::int16_t forced_format;
  bool show_seek_errors;
  std::string out;
  int error_number;  // 0: the probe settles a format
  std::string error_text;
  std::int32_t length;
  // Read calls in total, failed attempts included.
  int reads;
};

// googletest finds this by the type's namespace and prints the case name in failure messages, in
// place of the bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

// These strings are built at run time in the order of their definition, so they must stay above
// kProbeCases, which joins them. A disk that lacks sector 18 gives rc=04, an empty drive rc=80.
const std::string k1510 = "VLM1510W  rc=04  1.4 MB seek failed\n";
const std::string k1510NoDisk = "VLM1510W  rc=80  1.4 MB seek failed\n";
const std::string k1511NoDisk = "VLM1511W  rc=80  720 KB seek failed\n";
// The values are the highest numbers, in hex: 4F is cylinder 79 of 80, 12 is sector 18, and 24
// below is sector 36.
constexpr DiskResult kDrive144{.max_cylinder = 0x4F, .max_sector = 0x12, .max_head = 0x01};
constexpr DiskResult kDrive288{.max_cylinder = 0x4F, .max_sector = 0x24, .max_head = 0x01};

// The read counts follow from the order of the probe. Sector 18 comes first; if it is found, 36 is
// tried and then 21, so a 2.88 MB disk takes 2 reads, a DMF or 1.44 MB disk 3. If 18 fails three
// times, sector 9 is tried: 3 + 1 = 4 reads for 720 KB, 3 + 3 = 6 for an empty drive. An
// unsuitable or absent drive stops the probe before any read.
const ProbeCase kProbeCases[] = {
    // A 1.44 MB disk is read for sectors 36 and 21 as well, quietly: it has
    // neither.
    {"HighDensityDisk", 80, 2, 18, false, kDrive144, 0, true, "VLM1508I  Floppy disk capacity = 1.4 MB\n", 0, "",
     1474644, 3},
    {"FormatZeroProbes", 80, 2, 18, false, kDrive144, 0, false, "VLM1508I  Floppy disk capacity = 1.4 MB\n", 0, "",
     1474644, 3},
    {"DoubleDensityDiskShowsSeekErrors", 80, 2, 9, false, kDrive144, 0, true,
     k1510 + k1510 + k1510 + "VLM1509I  Floppy disk capacity = 720 KB\n", 0, "", 737364, 4},
    {"DoubleDensityDiskQuiet", 80, 2, 9, false, kDrive144, 0, false, "VLM1509I  Floppy disk capacity = 720 KB\n", 0, "",
     737364, 4},
    {"DmfDisk", 80, 2, 21, false, kDrive144, 0, true, "VLM7016I  Floppy disk capacity = DMF 1.68 MB\n", 0, "", 1720404,
     3},
    {"ExtraDensityDisk", 80, 2, 36, false, kDrive288, 0, true, "VLM7017I  Floppy disk capacity = 2.88 MB\n", 0, "",
     2949204, 2},
    // A drive that cannot read it still never takes it for a smaller disk.
    {"ExtraDensityDiskInAHighDensityDrive", 80, 2, 36, false, kDrive144, 0, false,
     "VLM7017I  Floppy disk capacity = 2.88 MB\n", 0, "", 2949204, 2},
    {"HighDensityDiskInAnExtraDensityDrive", 80, 2, 18, false, kDrive288, 0, true,
     "VLM1508I  Floppy disk capacity = 1.4 MB\n", 0, "", 1474644, 3},
    {"DoubleDensityDiskInAnExtraDensityDrive", 80, 2, 9, false, kDrive288, 0, true,
     k1510 + k1510 + k1510 + "VLM1509I  Floppy disk capacity = 720 KB\n", 0, "", 737364, 4},
    {"EmptyDrive", 80, 2, 18, true, kDrive144, 0, true,
     k1510NoDisk + k1510NoDisk + k1510NoDisk + k1511NoDisk + k1511NoDisk + k1511NoDisk, 1512,
     "80 00 00 reading floppy-disk capacity (no disk in drive ?)", 0, 6},
    {"NoDrive", 80, 2, 18, false, std::nullopt, 0, true, "", 1506, "reading floppy disk parameters (no drive A: ?)", 0,
     0},
    {"DoubleDensityDrive", 80, 2, 9, false, DiskResult{.max_cylinder = 0x4F, .max_sector = 0x09, .max_head = 0x01}, 0,
     true, "", 1507, "expexted 3.5inch drive 4F-09-01 (4F-12-01) as [A:]", 0, 0},
    {"HighCapacityFiveInchDrive", 80, 2, 15, false,
     DiskResult{.max_cylinder = 0x4F, .max_sector = 0x0F, .max_head = 0x01}, 0, true, "", 1507,
     "expexted 3.5inch drive 4F-0F-01 (4F-12-01) as [A:]", 0, 0},
};

TEST_P(ProbeTest, SettlesTheFormatOrStops) {
  const ProbeCase& c = GetParam();
  FakeDisk disk(c.cylinders, c.heads, c.sectors);
  disk.no_disk = c.no_disk;
  disk.drive_parameters = c.drive_parameters;
  const Detection result = detect(disk, c.forced_format, c.show_seek_errors);
  EXPECT_EQ(result.out, c.out);
  // No error counts as 0 here, the value the table uses for a settled format.
  EXPECT_EQ(result.error_number.value_or(0), c.error_number);
  EXPECT_EQ(result.error_text, c.error_text);
  if (c.error_number == 0) {
    EXPECT_EQ(result.image.length, c.length);
    EXPECT_EQ(result.image.kind, ImageKind::Native);
  }
  EXPECT_EQ(disk.count_of(FakeCall::Kind::Read), c.reads);
  EXPECT_EQ(disk.pauses, 0);
}

// The case names become part of the test names, so each must be unique and hold only characters
// googletest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Probe, ProbeTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Probe, ReadsOneSectorOfTheLastCylinderSecondSide) {
  FakeDisk disk;
  disk.no_disk = true;
  detect(disk, 0, false);
  // An ASSERT, because the lines below index up to calls[6].
  ASSERT_EQ(disk.calls.size(), 7u);
  EXPECT_EQ(disk.calls[0].kind, FakeCall::Kind::Parameters);
  const int expected_sectors[] = {18, 18, 18, 9, 9, 9};
  for (int i = 0; i < 6; ++i) {
    // The + 1 steps over the parameter call, which comes before the reads.
    const FakeCall& call = disk.calls[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(call.kind, FakeCall::Kind::Read);
    EXPECT_EQ(call.cylinder, 79);
    EXPECT_EQ(call.head, 1);
    EXPECT_EQ(call.first_sector, expected_sectors[i]);
    EXPECT_EQ(call.count, 1);
  }
}

// A sector 21 that is there but does not read makes the disk a DMF one
// (its copy then fails where the sector fails); only a sector that is not
// found rules the larger format out.
TEST(Probe, ASectorThatFailsToReadIsStillThere) {
  const struct {
    std::uint8_t status;
    std::string out;
  } cases[] = {
      {0x10, "VLM7016I  Floppy disk capacity = DMF 1.68 MB\n"},
      {0x80, "VLM7016I  Floppy disk capacity = DMF 1.68 MB\n"},
      {0x04, "VLM1508I  Floppy disk capacity = 1.4 MB\n"},
  };
  for (const auto& c : cases) {
    FakeDisk disk(80, 2, 21);
    Detection result;
    {
      // Stands between the probe and the fake disk: a read starting at sector 21 gets the chosen
      // status, everything else goes on to the fake. It holds a reference, so the disk must
      // outlive it.
      struct SectorFails final : DiskService {
        FakeDisk& inner;
        std::uint8_t status;
        SectorFails(FakeDisk& disk_in, std::uint8_t status_in) : inner(disk_in), status(status_in) {}
        DiskResult get_drive_parameters(int drive) override { return inner.get_drive_parameters(drive); }
        DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                std::span<std::uint8_t> buffer) override {
          // Comparing the first sector is enough, since the probe reads one sector at a time.
          if (first_sector == 21) return disk_failure(status);
          return inner.read_sectors(drive, cylinder, head, first_sector, count, buffer);
        }
        DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                 std::span<const std::uint8_t> buffer) override {
          return inner.write_sectors(drive, cylinder, head, first_sector, count, buffer);
        }
      } failing(disk, c.status);
      // detect() takes a FakeDisk, which this wrapper is not, so its set-up is repeated here. A
      // FatalError is not caught and would fail the test.
      CapturedConsole console;
      Options options;
      Context context{console.console(), options};
      detect_floppy_capacity(context, failing, 0, "A:", result.image);
      result.out = console.out();
    }
    // As an int the status prints as a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(result.out, c.out) << int{c.status};
  }
}

// A probe read that fails with the sector's ID found finds the sector
// there, after the format's three attempts; only an ID never found (04h)
// rules the format out. The same for the 18-sector read as for 36 and 21.
TEST(Probe, AProbeSectorWhoseIdIsFoundIsThere) {
  const std::string k1510Crc = "VLM1510W  rc=10  1.4 MB seek failed\n";
  const std::string k1510Mark = "VLM1510W  rc=02  1.4 MB seek failed\n";
  const std::string k1510None = "VLM1510W  rc=04  1.4 MB seek failed\n";
  const struct {
    const char* name;
    int sectors;
    DiskResult drive;
    std::uint8_t status;
    SectorCondition condition;
    std::string out;
    std::int32_t length;
  } cases[] = {
      {"BadCrc", 18, kDrive144, 0x10, SectorCondition::BadCrc,
       k1510Crc + k1510Crc + k1510Crc + "VLM1508I  Floppy disk capacity = 1.4 MB\n", 1474644},
      {"NoDataField", 18, kDrive144, 0x10, SectorCondition::NoData,
       k1510Crc + k1510Crc + k1510Crc + "VLM1508I  Floppy disk capacity = 1.4 MB\n", 1474644},
      {"DeletedMark", 18, kDrive144, 0x02, SectorCondition::Unknown,
       k1510Mark + k1510Mark + k1510Mark + "VLM1508I  Floppy disk capacity = 1.4 MB\n", 1474644},
      {"DataErrorOfADrive", 18, kDrive144, 0x10, SectorCondition::Unknown,
       k1510Crc + k1510Crc + k1510Crc + "VLM1508I  Floppy disk capacity = 1.4 MB\n", 1474644},
      {"DmfBadCrc", 21, kDrive144, 0x10, SectorCondition::BadCrc,
       k1510Crc + k1510Crc + k1510Crc + "VLM7016I  Floppy disk capacity = DMF 1.68 MB\n", 1720404},
      {"ExtraDensityBadCrc", 36, kDrive288, 0x10, SectorCondition::BadCrc,
       k1510Crc + k1510Crc + k1510Crc + "VLM7017I  Floppy disk capacity = 2.88 MB\n", 2949204},
      {"IdNotFound", 18, kDrive144, 0x04, SectorCondition::NotFound,
       k1510None + k1510None + k1510None + "VLM1509I  Floppy disk capacity = 720 KB\n", 737364},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk disk(80, 2, c.sectors);
    disk.drive_parameters = c.drive;
    disk.fail_sector(79, 1, 18, FakeDisk::kAlways, c.status);
    disk.conditions[{79, 1, 18}] = c.condition;
    const Detection result = detect(disk, 0, true);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.image.length, c.length);
  }
  // A read that succeeds at the second attempt ends the attempts there.
  FakeDisk disk;
  disk.fail_sector(79, 1, 18, 1, 0x10);
  EXPECT_EQ(detect(disk, 0, true).out, k1510Crc + "VLM1508I  Floppy disk capacity = 1.4 MB\n");
  EXPECT_EQ(disk.reads_of_sector(79, 1, 18), 2);
}

// A backend that knows its medium: the probe runs and prints as ever, and
// where its answer differs the medium's format is taken, with a warning.
TEST(Probe, TheMediumWinsOverTheProbe) {
  const struct {
    const char* name;
    int sectors;  // of the disk
    std::optional<MediumGeometry> medium;
    std::string out;
    std::int32_t length;
  } cases[] = {
      {"Agrees", 18, MediumGeometry{80, 2, 18}, "VLM1508I  Floppy disk capacity = 1.4 MB\n", 1474644},
      {"KnowsNothing", 18, std::nullopt, "VLM1508I  Floppy disk capacity = 1.4 MB\n", 1474644},
      {"HoldsMoreSectors", 9, MediumGeometry{80, 2, 18},
       "VLM1509I  Floppy disk capacity = 720 KB\n"
       "VLM7401W  the probe found 720 KB, but the medium holds 80 x 2 x 18 sectors: read as 1.4 MB\n",
       1474644},
      {"HoldsAFiveInchFormat", 18, MediumGeometry{80, 2, 15},
       "VLM1508I  Floppy disk capacity = 1.4 MB\n"
       "VLM7401W  the probe found 1.4 MB, but the medium holds 80 x 2 x 15 sectors: read as 1.2 MB\n",
       1228800},
      // More cylinders than any format: the format of its sides.
      {"HoldsMoreCylinders", 18, MediumGeometry{82, 2, 18}, "VLM1508I  Floppy disk capacity = 1.4 MB\n", 1474644},
      {"HoldsFewerCylinders", 18, MediumGeometry{3, 2, 18}, "VLM1508I  Floppy disk capacity = 1.4 MB\n", 1474644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk disk(80, 2, c.sectors);
    disk.reported_medium = c.medium;
    const Detection result = detect(disk, 0, false);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.image.length, c.length);
  }
}

// What a copy leaves out of a medium that says what it holds, each named.
TEST(LeftOut, EachPartBeyondTheFormatIsNamed) {
  const struct {
    const char* name;
    MediumGeometry medium;
    std::int16_t forced;
    std::string out;
  } cases[] = {
      {"Nothing", {80, 2, 18}, 0, ""},
      {"FewerCylinders", {3, 2, 18}, 1, ""},
      {"OneCylinder",
       {81, 2, 18},
       0,
       "VLM7403W  cylinder 80 of the medium lies beyond the 1.4 MB format: not copied\n"},
      {"ThreeCylinders",
       {83, 2, 18},
       0,
       "VLM7402W  cylinders 80 to 82 of the medium lie beyond the 1.4 MB format: not copied\n"},
      {"OneSector",
       {80, 2, 10},
       2,
       "VLM7406W  sector 10 of each track side of the medium lies beyond the 720 KB format: not copied\n"},
      {"AllOfIt",
       {80, 2, 18},
       5,
       "VLM7402W  cylinders 40 to 79 of the medium lie beyond the 180 KB format: not copied\n"
       "VLM7404W  head 1 of the medium lies beyond the 180 KB format: not copied\n"
       "VLM7405W  sectors 10 to 18 of each track side of the medium lie beyond the 180 KB format: not copied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk disk(c.medium.cylinders, c.medium.heads, c.medium.sectors_per_track);
    disk.reported_medium = c.medium;
    Detection result = detect(disk, c.forced, false);
    ASSERT_FALSE(result.error_number);
    CapturedConsole console;
    Options options;
    Context context{console.console(), options};
    warn_of_what_is_left_out(context, disk, 0, result.image);
    EXPECT_EQ(console.out(), c.out);
  }
  // A drive that knows nothing of its disk says nothing.
  FakeDisk unknown(82, 2, 18);
  Detection result = detect(unknown, 0, false);
  CapturedConsole console;
  Options options;
  Context context{console.console(), options};
  warn_of_what_is_left_out(context, unknown, 0, result.image);
  EXPECT_EQ(console.out(), "");
}

TEST(Probe, LastFailureShowsItsStatusAndCountTwice) {
  FakeDisk disk;
  // The 6 matches the three attempts at sector 18 and three at sector 9, so no format can be
  // settled.
  disk.fail_reads(79, 1, 6, 0x40, 0x02);
  const Detection result = detect(disk, 0, false);
  EXPECT_EQ(result.error_number, 1512);
  // The status, 40, comes first, then the count of the failed read, 02, two times over.
  EXPECT_EQ(result.error_text, "40 02 02 reading floppy-disk capacity (no disk in drive ?)");
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace velmar::testing
