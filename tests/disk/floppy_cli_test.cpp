// The floppy commands end to end through the built binary, with drive A:
// and B: served by virtual floppies (regular files) and, where the host
// allows it, by loop block devices.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "image/checksum.h"
#include "image/image_file.h"
#include "support/checksum_of.h"
#include "support/cli.h"
#include "support/fake_disk.h"
#include "support/native_header.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

// Drops the first offset bytes of an image, which leaves the disk data behind the header. The
// offset is clamped to the size, so an image shorter than its header gives an empty vector and a
// failed comparison instead of an iterator past the end.
std::vector<std::uint8_t> data_after(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(std::min(offset, bytes.size())), bytes.end()};
}

// Copies the disk in A: to an image, writes the image onto the disk in B:
// and verifies B: against the image.
void round_trip(const TempDir& dir, const std::string& drive_a, const std::string& drive_b,
                const std::vector<std::uint8_t>& original) {
  // Both drives stay mapped for all three runs, so the image made from A: is the one written to B:
  // and then verified there.
  const std::map<std::string, std::string> env{{"VELMAR_DRIVE_A", drive_a}, {"VELMAR_DRIVE_B", drive_b}};

  const RunResult copy = run_cli({"A:", "DISK1.IMG"}, dir.path(), env);
  // An ASSERT in this helper returns from the helper alone. The calling test goes on and still
  // makes its own comparison of B:.
  ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
  EXPECT_TRUE(copy.out.ends_with("\nVLM1215I  Velmar image created. all done.\n"));
  const std::vector<std::uint8_t> image = read_file(dir / "DISK1.IMG");
  // 1474560 data bytes (80 tracks x 2 heads x 18 sectors x 512) and a header of 84 bytes. The
  // check is fatal because the next lines index into the header.
  ASSERT_EQ(image.size(), 1474644u);
  EXPECT_EQ(data_after(image, kHeaderSize), original);
  // The checksum in the header covers the data alone, so it can be computed from the disk contents
  // without knowing the other header fields.
  EXPECT_EQ(be32(image, kDataChecksumOffset), checksum_of(original));

  const RunResult write = run_cli({"DISK1.IMG", "B:"}, dir.path(), env);
  ASSERT_EQ(write.status, 0) << write.out << write.err;
  EXPECT_TRUE(write.out.ends_with("\nVLM1307I  All done.\n"));

  const RunResult verify = run_cli({"-v", "DISK1.IMG", "B:"}, dir.path(), env);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  char checksum_line[64];
  // The format asks for an unsigned long, hence the cast of the checksum. The whole line takes 40
  // characters, well inside the 64 of the buffer.
  std::snprintf(checksum_line, sizeof checksum_line, "VLM2113I  calcuated CRC %08lX is OK.\n",
                static_cast<unsigned long>(checksum_of(original)));
  EXPECT_TRUE(verify.out.ends_with(std::string("\n") + checksum_line + "VLM2115I  Velmar image verifyed. all done.\n"))
      << verify.out;
}

TEST(FloppyCli, RoundTripThroughVirtualFloppies) {
  TempDir dir;
  const std::vector<std::uint8_t> original = pattern_data(1474560);
  write_file(dir / "a.vfd", original);
  // B: starts with a uniform filler, so the comparison at the end shows that the data was really
  // written and was not there before.
  write_file(dir / "b.vfd", std::vector<std::uint8_t>(1474560, 0xF6));
  round_trip(dir, (dir / "a.vfd").string(), (dir / "b.vfd").string(), original);
  EXPECT_EQ(read_file(dir / "b.vfd"), original);
}

TEST(FloppyCli, VerifyFindsADiskChangedAfterTheCopy) {
  TempDir dir;
  std::vector<std::uint8_t> disk = pattern_data(1474560);
  write_file(dir / "a.vfd", disk);
  const std::map<std::string, std::string> env{{"VELMAR_DRIVE_A", (dir / "a.vfd").string()}};
  ASSERT_EQ(run_cli({"A:", "DISK1.IMG"}, dir.path(), env).status, 0);
  // Three track sides of 18 x 512 = 9216 bytes come first, so this is byte 7, counted from 0, of
  // the fourth side. XOR with FF changes the byte whatever value the pattern put there.
  disk[9216 * 3 + 7] ^= 0xFF;
  write_file(dir / "a.vfd", disk);
  const RunResult verify = run_cli({"-v", "DISK1.IMG", "A:"}, dir.path(), env);
  EXPECT_EQ(verify.status, 1);
  // The position names the start of the track side and the bracket the byte inside it: 3 x 9216 =
  // 27648 = 6C00 hex, then +7.
  EXPECT_EQ(verify.err, error_output(2111, "comparing image at position 00006C00[+7]"));
}

// 737280 bytes are 80 x 2 x 9 x 512. The probe tries the 1.4 MB layout first and settles on 720 KB
// after three failed seeks. The warnings show here because of -s: the DoubleDensity case of
// EveryFormat runs without it and expects the capacity line right after the banner.
TEST(FloppyCli, DoubleDensityVirtualFloppyIsFoundByTheProbe) {
  TempDir dir;
  const std::vector<std::uint8_t> original = pattern_data(737280);
  write_file(dir / "a.vfd", original);
  const RunResult result =
      run_cli({"-s", "A:", "DISK1.IMG"}, dir.path(), {{"VELMAR_DRIVE_A", (dir / "a.vfd").string()}});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string seek_error = "VLM1510W  rc=04  1.4 MB seek failed\n";
  EXPECT_TRUE(result.out.starts_with(std::string(kBanner) + seek_error + seek_error + seek_error +
                                     "VLM1509I  Floppy disk capacity = 720 KB\n" +
                                     "VLM1202I  Writing disk image from drive [A:] to file [DISK1.IMG]\n"))
      << result.out;
  const std::vector<std::uint8_t> image = read_file(dir / "DISK1.IMG");
  // 737280 bytes of data and the same 84-byte header as on a high-density image.
  ASSERT_EQ(image.size(), 737364u);
  EXPECT_EQ(data_after(image, kHeaderSize), original);
}

// A path that exists is not yet a drive. What is missing or is no regular file fails when the
// drive parameters are asked for (1506); a regular file of an unknown size gets past that and
// fails when its capacity is looked for (1512).
TEST(FloppyCli, DrivesThatCannotServe) {
  TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer comes, so a program that opened it
  // without looking at its type first could hang here instead of reporting an error.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "directory");
  write_file(dir / "odd.vfd", std::vector<std::uint8_t>(1000));
  const struct {
    const char* name;
    std::string drive;
    int number;
    std::string text;
  } cases[] = {
      {"Missing", (dir / "missing").string(), 1506, "reading floppy disk parameters (no drive A: ?)"},
      {"Fifo", (dir / "fifo").string(), 1506, "reading floppy disk parameters (no drive A: ?)"},
      {"Directory", (dir / "directory").string(), 1506, "reading floppy disk parameters (no drive A: ?)"},
      {"ForeignSize", (dir / "odd.vfd").string(), 1512, "80 00 00 reading floppy-disk capacity (no disk in drive ?)"},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so damage done in one case cannot carry over into the next. The
    // text is 9 characters long, which is the size checked below.
    write_file(dir / "DISK1.IMG", std::string("old image"));
    const RunResult result = run_cli({"A:", "DISK1.IMG"}, dir.path(), {{"VELMAR_DRIVE_A", c.drive}});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, error_output(c.number, c.text)) << c.name;
    EXPECT_EQ(read_file(dir / "DISK1.IMG").size(), 9u) << c.name << ": the old image must stay";
  }
}

// The same file is reached by its own name, by a symbolic link and by a hard link. A comparison of
// path names would miss the last two, and the hard link cannot be resolved to another path at all:
// what it shares with a.vfd is the file itself.
TEST(FloppyCli, ImageOverTheDiskItselfIsRefused) {
  TempDir dir;
  const std::vector<std::uint8_t> original = pattern_data(1474560);
  write_file(dir / "a.vfd", original);
  // The relative target is looked up from the directory of the link, so it leads to the a.vfd
  // beside it.
  std::filesystem::create_symlink("a.vfd", dir / "link.vfd");
  std::filesystem::create_hard_link(dir / "a.vfd", dir / "hard.vfd");
  const std::map<std::string, std::string> env{{"VELMAR_DRIVE_A", (dir / "a.vfd").string()}};
  // The image name is the last argument in each list, which the loop relies on. The hard link case
  // also forces the format, so the refusal is tested without the probe as well.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"A:", "a.vfd"}, {"A:", "link.vfd"}, {"-f", "1", "A:", "hard.vfd"}}) {
    const std::string& image = arguments.back();
    const RunResult result = run_cli(arguments, dir.path(), env);
    EXPECT_EQ(result.status, 1) << image;
    EXPECT_EQ(result.err, error_output(1217, "source and destination are the same file <" + image + ">")) << image;
    // The refusal comes after the line that announces the copy, so this line is still printed.
    EXPECT_TRUE(result.out.ends_with("VLM1202I  Writing disk image from drive [A:] to file [" + image + "]\n"));
  }
  // Had the destination been opened for writing and truncated before the check, the source would
  // be gone by now.
  EXPECT_EQ(read_file(dir / "a.vfd"), original);
}

// Format 4 is 40 x 2 x 9 x 512 = 368640 bytes. Its image has no header, so the file must equal the
// disk byte for byte, and the verify ends with the message for an IBM image.
TEST(FloppyCli, ForcedFormatCopiesWhatTheMediumHolds) {
  TempDir dir;
  const std::vector<std::uint8_t> original = pattern_data(368640);
  write_file(dir / "a.vfd", original);
  const std::map<std::string, std::string> env{{"VELMAR_DRIVE_A", (dir / "a.vfd").string()}};
  const RunResult copy = run_cli({"-f", "4", "A:", "D360.IMG"}, dir.path(), env);
  EXPECT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(read_file(dir / "D360.IMG"), original);
  const RunResult verify = run_cli({"-v", "-f", "4", "D360.IMG", "A:"}, dir.path(), env);
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_TRUE(verify.out.ends_with("\nVLM2116I  IBM image verifyed. all done.\n"));
}

// A virtual floppy of a 5.25-inch format stands in a drive made for it:
// without -f the probe of a 3.5-inch drive is refused, as a real 5.25-inch
// drive refuses it; with -f the copy holds every sector.
TEST(FloppyCli, FiveAndAQuarterInchVirtualFloppies) {
  const struct {
    const char* name;
    std::size_t size;
    const char* format;
    // The expected text gives the drive as three hexadecimal fields that fit the size: for 1228800
    // bytes, (4F+1) x 0F x (01+1) x 512 = 80 x 15 x 2 x 512. The 320 and 160 KB disks have 8
    // sectors per track, yet their drives are reported with 09, like those of the 360 and 180 KB
    // disks.
    const char* drive;
  } cases[] = {
      {"OnePointTwo", 1228800, "3", "4F-0F-01"}, {"ThreeSixty", 368640, "4", "27-09-01"},
      {"OneEighty", 184320, "5", "27-09-00"},    {"ThreeTwenty", 327680, "8", "27-09-01"},
      {"OneSixty", 163840, "9", "27-09-00"},
  };
  for (const auto& c : cases) {
    // A new directory for each case: the check that no image exists after the refused probe would
    // fail on the DISK1.IMG left by the forced copy of the case before.
    TempDir dir;
    const std::vector<std::uint8_t> original = pattern_data(c.size);
    write_file(dir / "a.vfd", original);
    const std::map<std::string, std::string> env{{"VELMAR_DRIVE_A", (dir / "a.vfd").string()}};
    // The run without -f has to come first, because the forced run below creates the same
    // DISK1.IMG.
    const RunResult probed = run_cli({"A:", "DISK1.IMG"}, dir.path(), env);
    EXPECT_EQ(probed.status, 1) << c.name;
    EXPECT_EQ(probed.err, error_output(1507, std::string("expexted 3.5inch drive ") + c.drive + " (4F-12-01) as [A:]"))
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "DISK1.IMG")) << c.name;

    const RunResult forced = run_cli({"-f", c.format, "A:", "DISK1.IMG"}, dir.path(), env);
    EXPECT_EQ(forced.status, 0) << c.name << forced.err;
    EXPECT_EQ(read_file(dir / "DISK1.IMG"), original) << c.name;
  }
}

// Every format through virtual floppies: the disk copied (found by the
// probe where a 3.5-inch drive can tell it, forced with -f otherwise),
// written onto a second disk and verified, the image converted to the other
// kind and back, its boot sector taken out and put back.
struct FormatCase {
  const char* name;
  // The argument for -f that selects this format.
  const char* digit;
  std::size_t size;
  // True when the run without -f finds the format. When false, with_format puts -f and the digit
  // in front of each command that touches a drive.
  bool probed;
  // The message number can depend on how the format was found: the probe reports DMF as 7016 and
  // 2.88 MB as 7017, while the forced runs in floppy_test.cpp expect 7006 and 7007.
  const char* capacity_line;
  // True when the image carries a header; otherwise it is the bare disk data. In this table the
  // value agrees with probed in every row.
  bool native;
};

// GoogleTest finds this by argument-dependent lookup and shows the name of a failing case. Without
// it the report would hold a dump of the bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

const FormatCase kFormatCases[] = {
    {"HighDensity", "1", 1474560, true, "VLM1508I  Floppy disk capacity = 1.4 MB\n", true},
    {"DoubleDensity", "2", 737280, true, "VLM1509I  Floppy disk capacity = 720 KB\n", true},
    {"OnePointTwo", "3", 1228800, false, "VLM1503I  Floppy disk capacity = 1.2 MB\n", false},
    {"ThreeSixty", "4", 368640, false, "VLM1504I  Floppy disk capacity = 360 KB\n", false},
    {"OneEighty", "5", 184320, false, "VLM1505I  Floppy disk capacity = 180 KB\n", false},
    {"Dmf", "6", 1720320, true, "VLM7016I  Floppy disk capacity = DMF 1.68 MB\n", true},
    {"ExtraDensity", "7", 2949120, true, "VLM7017I  Floppy disk capacity = 2.88 MB\n", true},
    {"ThreeTwenty", "8", 327680, false, "VLM7008I  Floppy disk capacity = 320 KB\n", false},
    {"OneSixty", "9", 163840, false, "VLM7009I  Floppy disk capacity = 160 KB\n", false},
};

class EveryFormat : public ::testing::TestWithParam<FormatCase> {};

// The steps build on one another: DISK.IMG from the copy is written, verified, converted, dumped
// and patched. A step that feeds a later one is therefore mostly checked with ASSERT, so one
// failure does not set off a row of others.
TEST_P(EveryFormat, ThroughVirtualFloppies) {
  const FormatCase& c = GetParam();
  TempDir dir;
  const std::vector<std::uint8_t> original = pattern_data(c.size);
  write_file(dir / "a.vfd", original);
  write_file(dir / "b.vfd", std::vector<std::uint8_t>(c.size, 0xF6));
  const std::map<std::string, std::string> env{{"VELMAR_DRIVE_A", (dir / "a.vfd").string()},
                                               {"VELMAR_DRIVE_B", (dir / "b.vfd").string()}};
  // Takes the arguments by value and puts the option at the front, before a -v and before the file
  // and drive names. Formats that the probe finds are passed on unchanged.
  const auto with_format = [&](std::vector<std::string> arguments) {
    if (!c.probed) arguments.insert(arguments.begin(), {"-f", c.digit});
    return arguments;
  };

  const RunResult copy = run_cli(with_format({"A:", "DISK.IMG"}), dir.path(), env);
  ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
  EXPECT_TRUE(copy.out.starts_with(std::string(kBanner) + c.capacity_line)) << copy.out;
  const std::vector<std::uint8_t> image = read_file(dir / "DISK.IMG");
  // Everything that follows about the layout of the image depends on this one offset: 84 bytes for
  // a native image, 0 for a bare one.
  const std::size_t header = c.native ? kHeaderSize : 0;
  ASSERT_EQ(image.size(), c.size + header);
  EXPECT_EQ(data_after(image, header), original);
  if (c.native) {
    EXPECT_EQ(be32(image, kDataChecksumOffset), checksum_of(original));
  }

  const RunResult write = run_cli(with_format({"DISK.IMG", "B:"}), dir.path(), env);
  ASSERT_EQ(write.status, 0) << write.out << write.err;
  EXPECT_EQ(read_file(dir / "b.vfd"), original);
  const RunResult verify = run_cli(with_format({"-v", "DISK.IMG", "B:"}), dir.path(), env);
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_TRUE(verify.out.ends_with(c.native ? "VLM2115I  Velmar image verifyed. all done.\n"
                                            : "VLM2116I  IBM image verifyed. all done.\n"))
      << verify.out;

  // -w makes the raw data of a native image, -r the native image of raw
  // data: a native copy comes back from its raw form byte for byte.
  if (c.native) {
    // The conversions work on files alone, so no drive is passed in the environment.
    ASSERT_EQ(run_cli({"-w", "DISK.IMG", "RAW.IMG"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir / "RAW.IMG"), original);
    ASSERT_EQ(run_cli({"-r", "RAW.IMG", "BACK.IMG"}, dir.path()).status, 0);
    // The whole file is compared, not just the data: the header that -r builds from raw data must
    // equal the one that the disk copy wrote.
    EXPECT_EQ(read_file(dir / "BACK.IMG"), image);
  } else {
    // The way round is reversed for a bare image: first a header is added, then it is taken off,
    // and the result must be the disk data again.
    ASSERT_EQ(run_cli({"-r", "DISK.IMG", "NAT.IMG"}, dir.path()).status, 0);
    EXPECT_EQ(data_after(read_file(dir / "NAT.IMG"), kHeaderSize), original);
    ASSERT_EQ(run_cli({"-w", "NAT.IMG", "BACK.IMG"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir / "BACK.IMG"), original);
  }
  const RunResult dump = run_cli({"-d", "DISK.IMG"}, dir.path());
  EXPECT_EQ(dump.status, 0) << dump.out << dump.err;

  // The boot sector out and back in leaves the image as it was.
  ASSERT_EQ(run_cli({"-y", "DISK.IMG", "BOOT.BIN"}, dir.path()).status, 0);
  // The boot sector is the first 512 bytes of the disk data, so for a native image it must be
  // taken from behind the header.
  EXPECT_EQ(read_file(dir / "BOOT.BIN"), std::vector<std::uint8_t>(original.begin(), original.begin() + 512));
  const RunResult put_back = run_cli({"-z", "BOOT.BIN", "DISK.IMG"}, dir.path());
  EXPECT_EQ(put_back.status, 0) << put_back.out << put_back.err;
  // Comparing the whole file also shows that putting back an unchanged sector leaves the header,
  // with its checksum, as it was.
  EXPECT_EQ(read_file(dir / "DISK.IMG"), image);
}

// The generator makes the case name the last part of the test name, as in
// NineFormats/EveryFormat.ThroughVirtualFloppies/Dmf. GoogleTest needs these names to be unique
// within the table and made of plain letters and digits.
INSTANTIATE_TEST_SUITE_P(NineFormats, EveryFormat, ::testing::ValuesIn(kFormatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- an image file that fills up part way ----

// The sides of a virtual floppy are written in a few large pieces, but a
// file that fills up at an exact byte shows what the copy side by side
// shows: the lines of every side up to the one that did not arrive whole,
// then the error naming where that side would have ended.
TEST(FloppyCli, ImageFileThatFillsUpStopsAtTheSideThatDidNotArrive) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    int tracks, heads, sectors;
    std::size_t header;
    // The size in bytes at which the image file can grow no further, header included.
    std::int64_t limit;
    // Counted from 0. With a limit of header + 5 x 9216 + 100, sides 0 to 4 fit and side 5 gets
    // 100 bytes. With header + 64 x 9216, side 64 gets none. One byte less than 368640 spoils side
    // 79, the last one.
    int failed_side;
  } cases[] = {
      {"InsideTheFirstBatch", {}, 80, 2, 18, kHeaderSize, kHeaderSize + 5 * 9216 + 100, 5},
      {"WhereABatchEnds", {}, 80, 2, 18, kHeaderSize, kHeaderSize + 64 * 9216, 64},
      {"HeaderlessAtTheLastSide", {"-f", "4"}, 40, 2, 9, 0, 368640 - 1, 79},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::size_t side_size = static_cast<std::size_t>(c.sectors) * 512;
    const std::vector<std::uint8_t> original = pattern_data(side_size * static_cast<std::size_t>(c.tracks * c.heads));
    write_file(dir / "a.vfd", original);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"A:", "DISK1.IMG"});
    const RunResult result =
        run_cli_with_file_limit(arguments, dir.path(), c.limit, {{"VELMAR_DRIVE_A", (dir / "a.vfd").string()}});

    char offset[16];
    // The message gives the end of the failed side, counted in data bytes without the header: side
    // 5 gives 6 x 9216 = 55296, printed as 0000D800.
    std::snprintf(offset, sizeof offset, "%08zX", (static_cast<std::size_t>(c.failed_side) + 1) * side_size);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err,
              error_output(1208, std::string("writing image file [DISK1.IMG] at offset ") + offset + " (disk full)"));
    std::string lines;
    // The failed side is included, because its progress line is printed before the error is
    // reported.
    for (int side = 0; side <= c.failed_side; ++side) {
      char line[80];
      const int track = side / c.heads;
      // Dividing by tracks - 1 makes the last track come out at 100 percent. Side 5 is track 2,
      // head 1, and 200 / 79 gives 02%; side 79 of the 40-track disk is track 39 and gives 100%.
      std::snprintf(line, sizeof line, "VLM1205I  Reading track=%02d, head=%1d    %02d%% done\r", track, side % c.heads,
                    track * 100 / (c.tracks - 1));
      lines += line;
    }
    EXPECT_TRUE(result.out.ends_with("]\n" + lines + "\n")) << result.out;
    // The copy that stopped keeps nothing: no image cut short, no
    // temporary file.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.vfd"});
  }
}

// ---- loop block devices ----

// losetup lives in /sbin, which a bare environment leaves off the path.
std::string run_command(const std::string& command, int& status) {
  const std::string line = "export PATH=\"$PATH:/sbin:/usr/sbin\" LC_ALL=C.UTF-8; " + command;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
  std::string output;
  if (!pipe) {
    status = -1;
    return output;
  }
  std::array<char, 256> chunk{};
  while (std::fgets(chunk.data(), static_cast<int>(chunk.size()), pipe.get()) != nullptr) output += chunk.data();
  status = pclose(pipe.release());
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

// A loop device over a file, detached again at the end of the test.
class LoopDevice {
 public:
  // losetup picks a free device and prints its name. When it fails or prints something else,
  // device_ stays empty, and the tests take that as a reason to skip.
  LoopDevice(const std::filesystem::path& file, bool read_only) {
    int status = 0;
    const std::string device = run_command(std::string("losetup ") + (read_only ? "--read-only " : "") +
                                               "--find --show '" + file.string() + "' 2>/dev/null",
                                           status);
    if (status == 0 && device.starts_with("/dev/loop")) device_ = device;
  }
  // An empty name means that nothing was attached. The result of detaching is dropped, since a
  // destructor has no way to report it.
  ~LoopDevice() {
    if (device_.empty()) return;
    int status = 0;
    run_command("losetup --detach '" + device_ + "' 2>/dev/null", status);
  }
  // A copy would detach the same device a second time, possibly after it had been given to another
  // file.
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

TEST(FloppyCli, RoundTripThroughLoopDevices) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  TempDir dir;
  const std::vector<std::uint8_t> original = pattern_data(1474560);
  write_file(dir / "a.vfd", original);
  write_file(dir / "b.vfd", std::vector<std::uint8_t>(1474560, 0xF6));
  // Declared after the TempDir, so the devices are destroyed first and let go of their files
  // before the directory is cleaned up. This also holds when the test leaves early through a skip.
  const LoopDevice a(dir / "a.vfd", false);
  const LoopDevice b(dir / "b.vfd", false);
  if (a.device().empty() || b.device().empty()) GTEST_SKIP() << "losetup cannot set up loop devices here";
  round_trip(dir, a.device(), b.device(), original);
  // This reads the file behind the device, not the device, so it also shows that the written data
  // has reached the file.
  EXPECT_EQ(read_file(dir / "b.vfd"), original);
}

TEST(FloppyCli, ReadOnlyLoopDeviceIsWriteProtected) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  TempDir dir;
  const std::vector<std::uint8_t> original = pattern_data(1474560);
  write_file(dir / "a.vfd", original);
  const LoopDevice a(dir / "a.vfd", true);
  if (a.device().empty()) GTEST_SKIP() << "losetup cannot set up loop devices here";
  const std::map<std::string, std::string> env{{"VELMAR_DRIVE_A", a.device()}};
  // A read-only disk still copies into an image...
  ASSERT_EQ(run_cli({"A:", "DISK1.IMG"}, dir.path(), env).status, 0);
  // ...but refuses the first track side written to it.
  const RunResult write = run_cli({"DISK1.IMG", "A:"}, dir.path(), env);
  EXPECT_EQ(write.status, 1);
  // The same text that floppy_test.cpp expects from a write-protected fake disk, so the refusal by
  // a real block device ends in the same message.
  EXPECT_EQ(write.err, error_output(1306, "300 writing disk; track=0, head=0, sect=1"));
  EXPECT_EQ(read_file(dir / "a.vfd"), original);
}

// A loop device stands for the file bound to it: a run whose source is
// the destination through a loop device is refused before anything is
// written, with the message the plain path gets.
TEST(FloppyCli, LoopDeviceOverTheDestinationIsTheSameFile) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  TempDir dir;
  const std::vector<std::uint8_t> disk = pattern_data(1474560);
  const std::vector<std::uint8_t> native = native_image(disk);
  write_file(dir / "disk.img", disk);
  write_file(dir / "nat.img", native);
  write_file(dir / "back.img", disk);
  const LoopDevice over_disk(dir / "disk.img", false);
  const LoopDevice over_native(dir / "nat.img", false);
  const LoopDevice over_back(dir / "back.img", false);
  // Two devices over one file have different names and device numbers. Only by looking at the file
  // behind each one can a program tell that they are the same.
  const LoopDevice second_over_disk(dir / "disk.img", false);
  if (over_disk.device().empty() || over_native.device().empty() || over_back.device().empty() ||
      second_over_disk.device().empty()) {
    GTEST_SKIP() << "losetup cannot set up loop devices here";
  }
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    // Empty for the conversions, which use no drive; the variable is then left out of the
    // environment.
    std::string drive;
    // Each command reports the same refusal under its own number: 1217 for disk to image, 2010 for
    // -w and 1919 for -r.
    int number;
    std::string destination;
  } cases[] = {
      {"DiskToImage", {"A:", "disk.img"}, over_disk.device(), 1217, "disk.img"},
      {"DiskToImageOfTwoLoops", {"A:", second_over_disk.device()}, over_disk.device(), 1217, second_over_disk.device()},
      {"ToRawOntoTheLoop", {"-w", "nat.img", over_native.device()}, "", 2010, over_native.device()},
      {"ToNativeFromTheLoop", {"-r", over_back.device(), "back.img"}, "", 1919, "back.img"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (!c.drive.empty()) env["VELMAR_DRIVE_A"] = c.drive;
    const RunResult result = run_cli(c.arguments, dir.path(), env);
    EXPECT_EQ(result.status, 1) << c.name << result.out;
    EXPECT_EQ(result.err, error_output(c.number, "source and destination are the same file <" + c.destination + ">"))
        << c.name;
  }
  // All three files are compared after the last case, so a write by any of the refused runs would
  // show here.
  EXPECT_EQ(read_file(dir / "disk.img"), disk);
  EXPECT_EQ(read_file(dir / "nat.img"), native);
  EXPECT_EQ(read_file(dir / "back.img"), disk);
}

}  // namespace
}  // namespace velmar::testing
