// The three floppy commands run through the driver against the fake disk
// service: disk to image, image to disk, verify.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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

// Builds an expected line from a format passed in as a value. The caller has to match the
// arguments to the placeholders, and a result of 256 characters or more is cut at 255.
std::string format(const char* text, auto... values) {
  char line[256];
  std::snprintf(line, sizeof line, text, values...);
  return line;
}

// The progress lines of a whole transfer, one per track side.
std::string progress_lines(const char* text, int tracks, int heads) {
  std::string lines;
  // The percentage counts tracks, not sides, so both heads of a track show the same value. It is
  // an integer division by tracks - 1: track 40 of 80 gives 4000 / 79 = 50, the last track gives
  // 100. A count of one track would divide by zero.
  for (int track = 0; track < tracks; ++track) {
    for (int head = 0; head < heads; ++head) lines += format(text, track, head, track * 100 / (tracks - 1), "%");
  }
  return lines;
}

// The percent sign is passed as an argument for %s, after the track, the head and the percentage.
// The line ends in a carriage return, so on a terminal each line overwrites the one before.
constexpr const char* kReading = "VLM1205I  Reading track=%02d, head=%1d    %02d%s done\r";
constexpr const char* kWriting = "VLM1305I  Writing track=%02d, head=%1d    %02d%s done\r";
constexpr const char* kVerifying = "VLM2107I  Verifying track=%02d, head=%1d    %02d%s done\r";

// The offset must not be larger than the size of the vector, since it is not clamped here.
std::vector<std::uint8_t> data_after(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end()};
}

// ---- disk to image ----

TEST(DiskToImage, CleanHighDensityCopy) {
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  // Without arguments the fake disk has 80 tracks, 2 heads and 18 sectors, and the probe
  // recognizes it as 1.4 MB.
  FakeDisk disk;
  const RunResult result = run_in_process({"A:", image}, disk);

  const std::uint32_t checksum = checksum_of(disk.medium);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The whole output is compared, so an extra line, a missing one or a changed order fails the
  // test, not just a wrong text.
  EXPECT_EQ(result.out, std::string(kBanner) + "VLM1508I  Floppy disk capacity = 1.4 MB\n" +
                            "VLM1202I  Writing disk image from drive [A:] to file [" + image + "]\n" +
                            progress_lines(kReading, 80, 2) + format("VLM1209I  calcuated CRC is %08lX\n", checksum) +
                            "\nVLM1215I  Velmar image created. all done.\n");
  // One read for each of the 80 x 2 track sides, and no pause, as pauses belong to failed reads.
  EXPECT_EQ(disk.track_side_reads(), 160);
  EXPECT_EQ(disk.pauses, 0);

  const std::vector<std::uint8_t> bytes = read_file(image);
  // Fatal, because the header fields and the data are taken from fixed offsets below.
  ASSERT_EQ(bytes.size(), 1474644u);
  EXPECT_EQ(be32(bytes, kDataSizeOffset), 1474560u);
  EXPECT_EQ(be32(bytes, kDataChecksumOffset), checksum);
  // The title that goes into the header when no -t is given.
  EXPECT_EQ(header_title(bytes), "untitled");
  EXPECT_EQ(be16(bytes, kPrivateWordOffset), kValidPrivateWord);
  EXPECT_EQ(data_after(bytes, kHeaderSize), disk.medium);
}

TEST(DiskToImage, ReadsTrackSidesInOrderFromSectorOne) {
  TempDir dir;
  FakeDisk disk;
  // The drive letter is given in lower case here and must still be accepted. It selects drive 1,
  // which is checked on every call.
  ASSERT_EQ(run_in_process({"b:", (dir / "DISK1.IMG").string()}, disk).status, 0);
  int side = 0;
  for (const FakeCall& call : disk.calls) {
    EXPECT_EQ(call.drive, 1);
    // Reads of a single sector are left out: they are not part of the copy, which reads whole
    // sides of 18 sectors.
    if (call.kind != FakeCall::Kind::Read || call.count == 1) continue;
    // The running number gives the expected place: side 5 must be cylinder 2, head 1. The head
    // changes before the cylinder does.
    EXPECT_EQ(call.cylinder, side / 2);
    EXPECT_EQ(call.head, side % 2);
    EXPECT_EQ(call.first_sector, 1);
    EXPECT_EQ(call.count, 18);
    ++side;
  }
  // Without this total, a copy that stopped early would pass, since the loop checks just the calls
  // that were made.
  EXPECT_EQ(side, 160);
}

TEST(DiskToImage, FiveInchFormatsMakeHeaderlessImages) {
  const struct {
    const char* digit;
    int tracks, heads;
    const char* capacity_line;
    std::size_t size;
  } rows[] = {
      {"4", 40, 2, "VLM1504I  Floppy disk capacity = 360 KB\n", 368640},
      {"5", 40, 1, "VLM1505I  Floppy disk capacity = 180 KB\n", 184320},
  };
  for (const auto& row : rows) {
    TempDir dir;
    const std::string image = (dir / "DISK1.IMG").string();
    // The disk is built with the geometry that the forced format expects; 40 x 1 x 9 x 512 =
    // 184320 bytes for format 5.
    FakeDisk disk(row.tracks, row.heads, 9);
    const RunResult result = run_in_process({"-f", row.digit, "A:", image}, disk);
    EXPECT_EQ(result.status, 0) << row.digit;
    EXPECT_EQ(result.out, std::string(kBanner) + row.capacity_line +
                              "VLM1202I  Writing disk image from drive [A:] to file [" + image + "]\n" +
                              progress_lines(kReading, row.tracks, row.heads) +
                              "\nVLM1216I  IBM image created. all done.\n");
    // With -f the drive is not asked for its parameters.
    EXPECT_EQ(disk.count_of(FakeCall::Kind::Parameters), 0);
    EXPECT_EQ(disk.track_side_reads(), row.tracks * row.heads);
    // The loop takes in every call, so it also rules out probing reads of one sector. On the
    // one-sided format the head must stay 0.
    for (const FakeCall& call : disk.calls) {
      EXPECT_EQ(call.count, 9);
      EXPECT_LT(call.head, row.heads);
    }
    // No header is expected, so the file is the disk data and nothing else.
    EXPECT_EQ(read_file(image), disk.medium);
    EXPECT_EQ(disk.medium.size(), row.size);
  }
}

TEST(DiskToImage, TitleGoesIntoTheHeader) {
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  // Nine sectors per track make a 720 KB disk. It is found without -f, and its image gets a header
  // that can hold the title.
  FakeDisk disk(80, 2, 9);
  ASSERT_EQ(run_in_process({"-t", "Work disk", "A:", image}, disk).status, 0);
  const std::vector<std::uint8_t> bytes = read_file(image);
  ASSERT_EQ(bytes.size(), 737364u);
  EXPECT_EQ(header_title(bytes), "Work disk");
  EXPECT_EQ(be32(bytes, kDataSizeOffset), 737280u);
  EXPECT_EQ(be32(bytes, kDataChecksumOffset), checksum_of(disk.medium));
}

// ---- read retries, shared by disk to image and verify ----

struct RetryCase {
  const char* name;
  bool verify;
  // How many reads of track 3, head 1 fail in a row before the disk answers again.
  int failures;
  // A format that takes the number of the attempt, the track and the head. Copy and verify use
  // different message numbers with the same wording.
  const char* warning;
  std::string tail;  // the end of standard output
  int error_number;  // 0: the command completes
  std::string error_text;
};

// Lets GoogleTest show the case name in a failure report instead of the raw bytes of the struct.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class ReadRetryTest : public ::testing::TestWithParam<RetryCase> {};

// Both commands are run on either side of the limit. After two failures the third attempt succeeds
// and the total is reported at the end; the ninth failure ends the command with an error.
const RetryCase kRetryCases[] = {
    {"CopyTwoFailures", false, 2, "VLM1206W  retry #%1d reading track=%02d, head=%1d           \r",
     "VLM1214I  2 retry(s) while reading from disk.\nVLM1215I  Velmar image created. all done.\n", 0, ""},
    {"CopyNineFailures", false, 9, "VLM1206W  retry #%1d reading track=%02d, head=%1d           \r", "\n", 1207,
     "00 reading disk; track=3, head=1, sect=1  "},
    {"VerifyTwoFailures", true, 2, "VLM2108W  retry #%1d reading track=%02d, head=%1d           \r",
     "VLM2114I  2 retry(s) while reading from disk.\nVLM2115I  Velmar image verifyed. all done.\n", 0, ""},
    {"VerifyNineFailures", true, 9, "VLM2108W  retry #%1d reading track=%02d, head=%1d           \r", "\n", 2109,
     "00 reading disk; track=3, head=1, sect=1  "},
};

TEST_P(ReadRetryTest, RetriesATrackSideUpToNineTimes) {
  const RetryCase& c = GetParam();
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  FakeDisk disk;
  // Verify needs an image to compare with. It is made from the same medium, so the failing reads
  // are the one thing that can go wrong.
  if (c.verify) write_file(image, native_image(disk.medium));
  disk.fail_reads(3, 1, c.failures);
  const RunResult result = c.verify ? run_in_process({"-v", image, "A:"}, disk) : run_in_process({"A:", image}, disk);

  // The warnings follow the progress line of track 3 head 1 directly.
  const std::string progress = format(c.verify ? kVerifying : kReading, 3, 1, 3, "%");
  std::string warnings;
  // Attempts are numbered from 1, and each failure prints a warning, the ninth included.
  for (int attempt = 1; attempt <= c.failures; ++attempt) warnings += format(c.warning, attempt, 3, 1);
  EXPECT_NE(result.out.find(progress + warnings), std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(result.out.size() - c.tail.size()), c.tail);
  // One pause for each failed read. The ninth failure pauses too, although no further attempt
  // follows it.
  EXPECT_EQ(disk.pauses, c.failures);
  if (c.error_number == 0) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // Each failed attempt is one more read of the same side, added to the 160 that succeed.
    EXPECT_EQ(disk.track_side_reads(), 160 + c.failures);
    if (!c.verify) {
      EXPECT_EQ(data_after(read_file(image), kHeaderSize), disk.medium);
    }
  } else {
    // Seven sides come before track 3, head 1 (3 x 2 + 1), and the failing side is tried nine
    // times, so 16 reads are expected in all.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, error_output(c.error_number, c.error_text));
    EXPECT_TRUE(result.out.ends_with(warnings + "\n"));
    // The copy stops at the track side that failed: nothing of it is read
    // after the ninth attempt.
    EXPECT_EQ(disk.track_side_reads(), 7 + 9);
  }
}

INSTANTIATE_TEST_SUITE_P(Floppy, ReadRetryTest, ::testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Formats of more and of fewer sectors per track than 18: every side is
// read whole in one call, retried as a side, written back in one call,
// and progress counts its own tracks and heads.
TEST(Floppy, SidesOfEverySizeAreReadRetriedAndWrittenWhole) {
  const struct {
    const char* digit;
    int tracks, heads, sectors;
    // These runs force the format. For DMF and 2.88 MB the message number differs from the one
    // after a probe, which floppy_cli_test.cpp expects as 7016 and 7017.
    const char* capacity_line;
    bool native;
  } rows[] = {
      {"6", 80, 2, 21, "VLM7006I  Floppy disk capacity = DMF 1.68 MB\n", true},
      {"7", 80, 2, 36, "VLM7007I  Floppy disk capacity = 2.88 MB\n", true},
      {"8", 40, 2, 8, "VLM7008I  Floppy disk capacity = 320 KB\n", false},
      {"9", 40, 1, 8, "VLM7009I  Floppy disk capacity = 160 KB\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.digit);
    TempDir dir;
    const std::string image = (dir / "DISK1.IMG").string();
    FakeDisk disk(row.tracks, row.heads, row.sectors);
    // The last head of the format, so that the failing side also exists on the disk with one head.
    const int head = row.heads - 1;
    disk.fail_reads(3, head, 2);
    const RunResult copy = run_in_process({"-f", row.digit, "A:", image}, disk);
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_TRUE(copy.out.starts_with(std::string(kBanner) + row.capacity_line)) << copy.out;
    const std::string retries = format("VLM1206W  retry #%1d reading track=%02d, head=%1d           \r", 1, 3, head) +
                                format("VLM1206W  retry #%1d reading track=%02d, head=%1d           \r", 2, 3, head);
    // The percentage follows the number of tracks: track 3 is 3 x 100 / 79 = 3 percent on an
    // 80-track disk and 3 x 100 / 39 = 7 percent on a 40-track one.
    EXPECT_NE(copy.out.find(format(kReading, 3, head, 3 * 100 / (row.tracks - 1), "%") + retries), std::string::npos);
    EXPECT_NE(copy.out.find(format(kReading, row.tracks - 1, head, 100, "%")), std::string::npos);
    EXPECT_NE(copy.out.find("VLM1214I  2 retry(s) while reading from disk.\n"), std::string::npos);
    // The two failed attempts count as reads of a whole side.
    EXPECT_EQ(disk.track_side_reads(), row.tracks * row.heads + 2);
    for (const FakeCall& call : disk.calls) {
      if (call.kind == FakeCall::Kind::Read) {
        // A retry must ask for the whole side again, not sector by sector, so each read has the
        // full sector count.
        EXPECT_EQ(call.count, row.sectors);
      }
    }
    const std::vector<std::uint8_t> bytes = read_file(image);
    EXPECT_EQ(data_after(bytes, row.native ? kHeaderSize : 0), disk.medium);

    FakeDisk blank(row.tracks, row.heads, row.sectors);
    // Overwrites whatever a new fake disk holds, so the comparison with the first disk depends on
    // the data that was written.
    std::fill(blank.medium.begin(), blank.medium.end(), std::uint8_t{0xF6});
    const RunResult write = run_in_process({"-f", row.digit, image, "A:"}, blank);
    ASSERT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(blank.count_of(FakeCall::Kind::Write), row.tracks * row.heads);
    EXPECT_EQ(blank.medium, disk.medium);
    // Verifies the disk that was just written against the image, which closes the circle from the
    // first disk through the file to the second.
    const RunResult verify = run_in_process({"-v", "-f", row.digit, image, "A:"}, blank);
    EXPECT_EQ(verify.status, 0) << verify.err;
  }
}

TEST(DiskToImage, NineFailuresLeaveAnOlderImageAsItWas) {
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  // Longer than the 1474644 bytes of the new image, so even an overwrite that left the tail in
  // place would be noticed.
  const std::vector<std::uint8_t> older(2000000, 0xAA);
  write_file(image, older);
  FakeDisk disk;
  // The last argument comes back as the 05 at the start of the error text; the retry tests above
  // leave it out and get 00.
  disk.fail_reads(3, 1, 9, 0x10, 0x05);
  const RunResult result = run_in_process({"A:", image}, disk);
  EXPECT_EQ(result.err, error_output(1207, "05 reading disk; track=3, head=1, sect=1  "));
  // The seven track sides read before are not kept: the copy stopped.
  EXPECT_EQ(read_file(image), older);
  // The older image must be the one file in the directory, so the stopped copy may not leave a
  // partial file under another name either.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"DISK1.IMG"});
}

TEST(DiskToImage, RetryTotalCountsTheWholeRun) {
  TempDir dir;
  FakeDisk disk;
  // One failure on the first side and three on a later one. Both stay below the limit of nine, and
  // the total of 4 shows that the count is not reset between sides.
  disk.fail_reads(0, 0, 1);
  disk.fail_reads(40, 1, 3);
  const RunResult result = run_in_process({"A:", (dir / "DISK1.IMG").string()}, disk);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("\nVLM1214I  4 retry(s) while reading from disk.\n"), std::string::npos);
}

// ---- refusals that leave an existing file untouched ----

TEST(DiskToImage, RefusalsBeforeTheCopyLeaveAnExistingFileUntouched) {
  // One character more than the 32 that the title may have, which is the smallest length that must
  // be refused.
  const std::string long_title(33, 'T');
  const struct {
    const char* name;
    std::vector<std::string> options;
    bool no_drive;
    int number;
    std::string text;
  } cases[] = {
      {"TitleTooLong", {"-t", long_title}, false, 1801, "title [" + long_title + "] too long is 33 max 32 "},
      {"NoDrive", {}, true, 1506, "reading floppy disk parameters (no drive A: ?)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string image = (dir / "DISK1.IMG").string();
    write_file(image, std::string("keep me"));
    FakeDisk disk;
    // Without parameters the fake service stands for a drive that is not there.
    if (c.no_drive) disk.drive_parameters.reset();
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"A:", image});
    const RunResult result = run_in_process(arguments, disk);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, error_output(c.number, c.text)) << c.name;
    // The old content must survive the refusal, so the file may not be opened for truncation
    // before the title and the drive have been checked.
    EXPECT_EQ(read_file(image), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'})) << c.name;
    EXPECT_EQ(disk.track_side_reads(), 0) << c.name;
  }
}

TEST(DiskToImage, TitleCheckFollowsTheDriveLine) {
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  FakeDisk disk;
  const RunResult result = run_in_process({"-t", std::string(40, 'x'), "A:", image}, disk);
  // The title is refused after the capacity and the copy line have been printed, so the drive has
  // already been asked by then.
  EXPECT_EQ(result.out, std::string(kBanner) + "VLM1508I  Floppy disk capacity = 1.4 MB\n" +
                            "VLM1202I  Writing disk image from drive [A:] to file [" + image + "]\n");
  // The refusal still comes early enough that no image file appears.
  EXPECT_FALSE(std::filesystem::exists(image));
}

TEST(DiskToImage, HeaderlessFormatsIgnoreTheTitle) {
  TempDir dir;
  FakeDisk disk(40, 2, 9);
  // The title has 40 characters, more than a header takes. Format 4 writes no header, so the
  // length is not checked and the copy succeeds.
  const RunResult result =
      run_in_process({"-t", std::string(40, 'x'), "-f", "4", "A:", (dir / "D.IMG").string()}, disk);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
}

TEST(DiskToImage, BadNameStopsBeforeTheDriveIsAsked) {
  FakeDisk disk;
  // The name has 9 characters before the dot. The relative path is harmless in a test without a
  // temporary directory, because the run stops before it creates a file.
  const RunResult result = run_in_process({"A:", "LONGNAME1.IMG"}, disk);
  EXPECT_EQ(result.err, error_output(1811, "file name too long (0,9)=9"));
  // Not even the drive parameters were requested, so the name is checked before the first call to
  // the disk service.
  EXPECT_TRUE(disk.calls.empty());
}

TEST(DiskToImage, ImageFileThatCannotBeWritten) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    // Also selects the sectors in the loop: 80 tracks go with 18 sectors, 40 tracks with 9.
    int tracks;
    int number;
    std::string text;
    // Shows how far the run came. When a progress line is open, a newline is printed before the
    // error, hence the end in a carriage return and a newline.
    std::string out_tail;
  } cases[] = {
      // A native image stops at its header, a headerless one at its
      // first track side, whose bytes the offset counts.
      {"HeaderToFullDevice",
       {"A:", "/dev/full"},
       80,
       1204,
       "writing image file header [/dev/full] (disk full)",
       "[/dev/full]\n"},
      {"TrackToFullDevice",
       {"-f", "4", "A:", "/dev/full"},
       40,
       1208,
       "writing image file [/dev/full] at offset 00001200 (disk full)",
       "VLM1205I  Reading track=00, head=0    00% done\r\n"},
      {"NoSuchDirectory",
       {"A:", "/nonexistent-velmar/DISK1.IMG"},
       80,
       1203,
       "cannot open file [/nonexistent-velmar/DISK1.IMG] for writing",
       "]\n"},
  };
  // /dev/full can be opened, but each write to it fails as on a full disk. The native copy
  // therefore fails at its header, and the headerless one at offset 1200 hex = 4608 = 9 x 512, the
  // end of its first side.
  for (const auto& c : cases) {
    FakeDisk disk(c.tracks, 2, c.tracks == 80 ? 18 : 9);
    const RunResult result = run_in_process(c.arguments, disk);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, error_output(c.number, c.text)) << c.name;
    EXPECT_TRUE(result.out.ends_with(c.out_tail)) << c.name << ": " << result.out;
  }
}

// ---- image to disk ----

TEST(ImageToDisk, NativeHighDensityImage) {
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  const std::vector<std::uint8_t> data = pattern_data(1474560);
  write_file(image, native_image(data, "Backup"));
  FakeDisk disk;
  // The filler makes sure that the final comparison tests what was written and not what the fake
  // disk held at the start.
  std::fill(disk.medium.begin(), disk.medium.end(), std::uint8_t{0xF6});
  const RunResult result = run_in_process({image, "A:"}, disk);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The image line repeats what the header holds: the title Backup, the data length 00168000,
  // which is 1474560 in hexadecimal, and the checksum.
  EXPECT_EQ(result.out,
            std::string(kBanner) + "VLM1508I  Floppy disk capacity = 1.4 MB\n" +
                "VLM1302I  Writing disk from image file [" + image + "] to drive [A:]\n" + "VLM5304I  <" + image +
                "> is a 1.4 MB velmar image.\n" +
                format("VLM1704I  Image name = <Backup>, length=00168000 chksum=%08lX\n", checksum_of(data)) +
                progress_lines(kWriting, 80, 2) + "\nVLM1307I  All done.\n");
  // One write for each of the 160 track sides, and the header must not reach the disk.
  EXPECT_EQ(disk.count_of(FakeCall::Kind::Write), 160);
  EXPECT_EQ(disk.medium, data);
}

TEST(ImageToDisk, RawImagesWriteOnlyTheirData) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    // With a prefix of 4 the file has 1474564 bytes. No option is given for it, so the program has
    // to recognize the kind of image by itself and skip these bytes.
    std::size_t prefix;  // bytes in front of the data
    std::size_t data_size;
    int tracks, heads, sectors;
  } cases[] = {
      {"Ibm360", {"-f", "4"}, 0, 368640, 40, 2, 9},
      {"Pc144", {}, 4, 1474560, 80, 2, 18},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string image = (dir / "DISK1.IMG").string();
    const std::vector<std::uint8_t> data = pattern_data(c.data_size);
    // The prefix has a fixed value of its own; if it were written as data, the whole disk would be
    // shifted by 4 bytes and the comparison would fail.
    std::vector<std::uint8_t> bytes(c.prefix, 0xAA);
    bytes.insert(bytes.end(), data.begin(), data.end());
    write_file(image, bytes);
    FakeDisk disk(c.tracks, c.heads, c.sectors);
    std::fill(disk.medium.begin(), disk.medium.end(), std::uint8_t{0});
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {image, "A:"});
    const RunResult result = run_in_process(arguments, disk);
    EXPECT_EQ(result.status, 0) << c.name << result.err;
    EXPECT_TRUE(result.out.ends_with(progress_lines(kWriting, c.tracks, c.heads) + "\nVLM1307I  All done.\n"))
        << c.name;
    EXPECT_EQ(disk.count_of(FakeCall::Kind::Write), c.tracks * c.heads) << c.name;
    EXPECT_EQ(disk.medium, data) << c.name;
  }
}

TEST(ImageToDisk, ImageGeometryDecidesWhatIsWritten) {
  // A 720 KB image onto a 1.44 MB disk: sectors 1 to 9 of every track
  // side are written, 10 to 18 keep their old contents.
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  const std::vector<std::uint8_t> data = pattern_data(737280);
  write_file(image, native_image(data));
  FakeDisk disk;
  // A copy taken before the run, needed to show that the second half of each track side was left
  // alone.
  const std::vector<std::uint8_t> before = disk.medium;
  ASSERT_EQ(run_in_process({image, "A:"}, disk).status, 0);
  for (const FakeCall& call : disk.calls) {
    if (call.kind == FakeCall::Kind::Write) {
      // The sector count comes from the image, 9, and not from the disk, which has 18.
      EXPECT_EQ(call.count, 9);
    }
  }
  for (std::size_t side = 0; side < 160; ++side) {
    // Sides lie 9216 bytes apart on the disk but 4608 in the image: side 3 starts at 27648 on the
    // medium and at 13824 in the data. The first half must match the image, the second half the
    // old contents.
    const auto at = static_cast<std::ptrdiff_t>(side * 9216);
    EXPECT_TRUE(std::equal(disk.medium.begin() + at, disk.medium.begin() + at + 4608,
                           data.begin() + static_cast<std::ptrdiff_t>(side * 4608)));
    EXPECT_TRUE(
        std::equal(disk.medium.begin() + at + 4608, disk.medium.begin() + at + 9216, before.begin() + at + 4608));
  }
}

TEST(ImageToDisk, WriteProtectedDiskStopsAtTheFirstTrackSide) {
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  write_file(image, native_image(pattern_data(1474560)));
  FakeDisk disk;
  disk.write_protected = true;
  const RunResult result = run_in_process({image, "A:"}, disk);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(1306, "300 writing disk; track=0, head=0, sect=1"));
  EXPECT_TRUE(result.out.ends_with("VLM1305I  Writing track=00, head=0    00% done\r\n"));
  // A write that is refused is not repeated: there is one attempt and no pause, unlike the nine
  // attempts of a failing read.
  EXPECT_EQ(disk.count_of(FakeCall::Kind::Write), 1);
  EXPECT_EQ(disk.pauses, 0);
}

TEST(ImageToDisk, MissingOrUnknownImage) {
  TempDir dir;
  // 1000 bytes fit no known image, and the error text repeats this length.
  write_file(dir / "ODD.IMG", std::vector<std::uint8_t>(1000));
  const struct {
    std::string image;
    int number;
    std::string text;
  } cases[] = {
      {(dir / "NONE.IMG").string(), 1303,
       "unable to open image file [" + (dir / "NONE.IMG").string() + "] for reading"},
      {(dir / "ODD.IMG").string(), 5399, "unknown image type <" + (dir / "ODD.IMG").string() + "> (len=1000)"},
  };
  for (const auto& c : cases) {
    FakeDisk disk;
    const RunResult result = run_in_process({c.image, "A:"}, disk);
    EXPECT_EQ(result.err, error_output(c.number, c.text));
    // In both cases the image is turned down before the disk is changed.
    EXPECT_EQ(disk.count_of(FakeCall::Kind::Write), 0);
  }
}

// ---- an image file that comes up short inside its data ----

// The fake disk, with the image file cut short right after the track side
// numbered cut_after has been moved to or from the disk: the next track
// side read from the image does not arrive whole.
class ImageCutShort final : public DiskService {
 public:
  // Keeps a reference to the fake disk, which must outlive this object. cut_after counts sides
  // from 0, and keep is the size in bytes that the file is left with, header included.
  ImageCutShort(FakeDisk& disk, std::filesystem::path image, int cut_after, std::uintmax_t keep)
      : disk_(disk), image_(std::move(image)), cut_after_(cut_after), keep_(keep) {}

  DiskResult get_drive_parameters(int drive) override { return disk_.get_drive_parameters(drive); }
  DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                          std::span<std::uint8_t> buffer) override {
    const DiskResult result = disk_.read_sectors(drive, cylinder, head, first_sector, count, buffer);
    // Single-sector reads do not count as a track side, so probing the disk does not bring the cut
    // forward. The sectors are read before the file is cut, so the call itself still delivers its
    // data.
    if (count > 1) moved();
    return result;
  }
  DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                           std::span<const std::uint8_t> buffer) override {
    const DiskResult result = disk_.write_sectors(drive, cylinder, head, first_sector, count, buffer);
    moved();
    return result;
  }

 private:
  void moved() {
    // Compares the old count and then raises it, so the cut happens once: with cut_after 2 the
    // third transfer triggers it, and later ones no longer match.
    if (sides_++ == cut_after_) std::filesystem::resize_file(image_, keep_);
  }

  FakeDisk& disk_;
  std::filesystem::path image_;
  int cut_after_;
  std::uintmax_t keep_;
  int sides_ = 0;
};

TEST(Floppy, ImageDataThatStopsShortStopsAtItsTrackSide) {
  // Three track sides of 9216 bytes come whole; the fourth, at data offset
  // 00006C00, brings only 100 bytes.
  const struct {
    const char* name;
    bool verify;
    int cut_after;  // the track side after which the file is cut
    int number;
    const char* last_progress;
  } cases[] = {
      // Image to disk reads a track side from the file before it writes
      // it: the file is cut after the third write.
      {"ImageToDisk", false, 2, 1304, "VLM1305I  Writing track=01, head=0    01% done\r\n"},
      // Verify reads the disk first: the file is cut after the fourth read.
      {"Verify", true, 3, 2110, "VLM2107I  Verifying track=01, head=1    01% done\r\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string image = (dir / "DISK1.IMG").string();
    FakeDisk disk;
    write_file(image, native_image(disk.medium));
    std::fill(disk.medium.begin(), disk.medium.end(), std::uint8_t{0xF6});
    // Verify must find the disk equal to the image up to the cut, or it would stop at a difference
    // first. The medium has just been filled, so the data is taken back from the image file.
    if (c.verify) disk.medium = data_after(read_file(image), kHeaderSize);
    // Leaves 3 x 9216 = 27648 data bytes, which is 6C00 hex, and 100 bytes of the fourth side. The
    // error names the start of that side, not the byte where the file ends.
    ImageCutShort service(disk, image, c.cut_after, kHeaderSize + 3 * 9216 + 100);
    const RunResult result =
        c.verify ? run_in_process({"-v", image, "A:"}, service) : run_in_process({image, "A:"}, service);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, error_output(c.number, "reading image file [" + image + "] at position 00006C00")) << c.name;
    EXPECT_TRUE(result.out.ends_with(c.last_progress)) << c.name << ": " << result.out;
    // Three sides are written and the fourth fails while it is read from the file, before its
    // progress line. Verify has already read the fourth side from the disk at that point, so it
    // shows four reads and the progress line of track 1, head 1.
    EXPECT_EQ(disk.count_of(FakeCall::Kind::Write), c.verify ? 0 : 3) << c.name;
    EXPECT_EQ(disk.track_side_reads(), c.verify ? 4 : 0) << c.name;
  }
}

// ---- verify ----

TEST(Verify, ImageMadeFromTheDiskVerifies) {
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  FakeDisk disk;
  write_file(image, native_image(disk.medium));
  const RunResult result = run_in_process({"-v", image, "A:"}, disk);
  const std::uint32_t checksum = checksum_of(disk.medium);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The order matters here as well: the checksum is reported after the last side, since it can be
  // judged just when all the data has been read.
  EXPECT_EQ(result.out,
            std::string(kBanner) + "VLM1508I  Floppy disk capacity = 1.4 MB\n" + "VLM2103I  Verify image-file [" +
                image + "] with disk [A:]\n" + "VLM5304I  <" + image + "> is a 1.4 MB velmar image.\n" +
                format("VLM1704I  Image name = <untitled>, length=00168000 chksum=%08lX\n", checksum) +
                progress_lines(kVerifying, 80, 2) + "\n" + format("VLM2113I  calcuated CRC %08lX is OK.\n", checksum) +
                "VLM2115I  Velmar image verifyed. all done.\n");
  EXPECT_EQ(disk.track_side_reads(), 160);
  // Verify may not change the disk.
  EXPECT_EQ(disk.count_of(FakeCall::Kind::Write), 0);
}

TEST(Verify, HeaderlessImageWithForcedFormat) {
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  FakeDisk disk(40, 2, 9);
  write_file(image, disk.medium);
  const RunResult result = run_in_process({"-v", "-f", "4", image, "A:"}, disk);
  EXPECT_EQ(result.status, 0);
  // A headerless image holds no checksum, so there is no title line and no CRC line: the final
  // message follows the progress lines directly.
  EXPECT_EQ(result.out, std::string(kBanner) + "VLM1504I  Floppy disk capacity = 360 KB\n" +
                            "VLM2103I  Verify image-file [" + image + "] with disk [A:]\n" + "VLM5312I  <" + image +
                            "> is a 360 KB IBM image.\n" + progress_lines(kVerifying, 40, 2) +
                            "\nVLM2116I  IBM image verifyed. all done.\n");
}

TEST(Verify, StopsAtTheFirstDifference) {
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  FakeDisk disk;
  const std::vector<std::uint8_t> good = disk.medium;
  const struct {
    const char* name;
    std::vector<std::uint8_t> file;
    // 0 means that the disk is left unchanged, so byte 0 itself cannot be chosen for a case.
    std::size_t changed;  // byte of the disk that differs, or none
    int number;
    std::string text;
    // Track sides read before the run stops: none when the sizes already disagree, and six when
    // the difference is in the sixth side. 5 x 9216 = 46080 is B400 hex, and +99 is the byte
    // within that side.
    int reads;
  } cases[] = {
      {"IbmImageOfHighDensityDisk", good, 0, 2106, "file (1474560) and floppy (1474644) capacity are not the same", 0},
      // Byte 100 of track 2 head 1: five track sides of 9216 bytes before.
      {"ByteDiffers", native_image(good), 5 * 9216 + 99, 2111, "comparing image at position 0000B400[+99]", 6},
  };
  for (const auto& c : cases) {
    write_file(image, c.file);
    // The disk is shared by the cases, so its contents and its list of calls are set back before
    // each run. Otherwise a changed byte or the reads of an earlier case would count in the next
    // one.
    disk.medium = good;
    // Flipping a single bit is enough, since the comparison has to notice the smallest change.
    if (c.changed != 0) disk.medium[c.changed] ^= 0x01;
    disk.calls.clear();
    const RunResult result = run_in_process({"-v", image, "A:"}, disk);
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.err, error_output(c.number, c.text)) << c.name;
    EXPECT_EQ(disk.track_side_reads(), c.reads) << c.name;
    if (c.reads > 0) {
      EXPECT_TRUE(result.out.ends_with("VLM2107I  Verifying track=02, head=1    02% done\r\n"));
    }
  }
}

TEST(Verify, StaleHeaderChecksum) {
  TempDir dir;
  const std::string image = (dir / "DISK1.IMG").string();
  FakeDisk disk;
  std::vector<std::uint8_t> file = native_image(disk.medium);
  // Just the stored checksum is changed; the data still equals the disk. The comparison therefore
  // passes on every side, and the error can come from the checksum alone.
  put_be32(file, kDataChecksumOffset, 0x12345678);
  write_file(image, file);
  const RunResult result = run_in_process({"-v", image, "A:"}, disk);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(2112, format("file <%s> crc=12345678, disk crc=%08lX", image.c_str(),
                                                  checksum_of(disk.medium))));
  // All sides are read before the error, because the checksum of the disk is known after the last
  // one.
  EXPECT_EQ(disk.track_side_reads(), 160);
  EXPECT_TRUE(result.out.ends_with(progress_lines(kVerifying, 80, 2) + "\n"));
}

}  // namespace
}  // namespace velmar::testing
