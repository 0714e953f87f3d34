// The dump (-d) and the header repair (-u, -t), end to end through the
// built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "image/maint_fixtures.h"

namespace velmar::testing {
namespace {

std::string hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

// The line is printed ahead of any look at the file, so the tests of missing files expect it too.
// Only -u changes it; -t alone has no effect on a dump.
std::string dump_start(const std::string& name, bool update) {
  return std::string(kBanner) + (update ? "VLM1402I  Reading disk image [" + name + "] for update\n"
                                        : "VLM1403I  Dumping disk image [" + name + "] for analysis\n");
}

// Positions are file offsets here, unlike in the conversions: start is the first data byte and
// length the whole file, so header or prefix bytes count in the percentage. A native 1.4 MB image
// starts at 84, and its first line says 84 + 9,216 = 9,300.
std::string dump_progress(std::int32_t start, std::int32_t length) {
  return progress_lines("VLM1407I  reading at ", start, length, length) + "\n";
}

// The data size leaves out header and prefix. The message numbers run from 5304 to 5315 without a
// gap, five native, five IBM and two PC, as the table has the PC kind in two capacities only.
constexpr ImageCase kDumpCases[] = {
    {"native 1.4 MB", ImageKind::Native, k1440, 5304, "1.4 MB"},
    {"native 720 KB", ImageKind::Native, k720, 5305, "720 KB"},
    {"native 1.2 MB", ImageKind::Native, k1200, 5306, "1.2 MB"},
    {"native 360 KB", ImageKind::Native, k360, 5307, "360 KB"},
    {"native 180 KB", ImageKind::Native, k180, 5308, "180 KB"},
    {"IBM 1.4 MB", ImageKind::Ibm, k1440, 5309, "1.4 MB"},
    {"IBM 720 KB", ImageKind::Ibm, k720, 5310, "720 KB"},
    {"IBM 1.2 MB", ImageKind::Ibm, k1200, 5311, "1.2 MB"},
    {"IBM 360 KB", ImageKind::Ibm, k360, 5312, "360 KB"},
    {"IBM 180 KB", ImageKind::Ibm, k180, 5313, "180 KB"},
    {"PC 1.4 MB", ImageKind::Pc, k1440, 5314, "1.4 MB"},
    {"PC 720 KB", ImageKind::Pc, k720, 5315, "720 KB"},
};

// Every capacity and kind: the kind line, the header report, the progress
// lines from the first data byte to the end of the file and the verdict.
TEST(Dump, EveryCapacityAndKind) {
  for (const ImageCase& c : kDumpCases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const Bytes data = pattern_data(c.data_size);
    const Bytes image = image_of(c, data);
    write_file(dir / "d.img", image);
    // Taken from the finished image, because the dump counts up to the end of the file and not to
    // the data size.
    const auto length = static_cast<std::int32_t>(image.size());

    std::string expected = dump_start("d.img", false) + kind_line(c, "d.img");
    // Of the three kinds only the native one has a header, so only here is there a title, a size
    // and a checksum to report, and further down a stored checksum to compare with.
    if (c.kind == ImageKind::Native) {
      expected += header_line("untitled", static_cast<std::uint32_t>(c.data_size), checksum_of(data));
    }
    expected += dump_progress(traits_of(c.kind).data_offset, length);
    if (c.kind == ImageKind::Native) {
      expected += "VLM1408I  The calculated checksum matches " + hex8(checksum_of(data)) + "\n";
    }
    if (c.kind == ImageKind::Pc) expected += "VLM1411W  The PC-image code is 78563412\n";
    expected += "VLM1418I  All done.\n";

    const RunResult result = run_cli({"-d", "d.img"}, dir.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(dir / "d.img"), image);
  }
}

// The 1,474,560 data bytes make 160 chunks of 9,216. The last position is 84 more than the data
// size, since the offsets include the header.
TEST(Dump, NativeOfOnePointFourRunsOneHundredSixtyChunks) {
  TempDir dir;
  write_file(dir / "d.img", native_image(pattern_data(k1440)));
  const RunResult result = run_cli({"-d", "d.img"}, dir.path());
  const auto lines = progress_of(result.out);
  ASSERT_EQ(lines.size(), 160u);
  EXPECT_EQ(lines.front(), "VLM1407I  reading at 00009300   00% done");
  EXPECT_EQ(lines.back(), "VLM1407I  reading at 01474644   100% done");
}

TEST(Dump, NativeOfOnePointTwoEndsWithAShortChunk) {
  TempDir dir;
  const Bytes data = pattern_data(k1200, 9);
  write_file(dir / "d.img", native_image(data));
  const RunResult result = run_cli({"-d", "d.img"}, dir.path());
  const auto lines = progress_of(result.out);
  // 1,228,800 / 9,216 is 133 with a rest of 3,072, hence one line more. The count is asserted
  // first because the next lines index up to 133.
  ASSERT_EQ(lines.size(), 134u);
  EXPECT_EQ(lines[132], "VLM1407I  reading at 01225812   99% done");   // 84 + 133 x 9216
  EXPECT_EQ(lines[133], "VLM1407I  reading at 01228884   100% done");  // 3072 bytes more
  // The checksum over the chunks is the one of a single pass over the data.
  EXPECT_NE(result.out.find("VLM1408I  The calculated checksum matches " + hex8(checksum_of(data)) + "\n"),
            std::string::npos);
}

TEST(Dump, StaleChecksumIsRepairedByTheUpdate) {
  TempDir dir;
  const Bytes data = pattern_data(k720, 3);
  const std::uint32_t sum = checksum_of(data);
  // Flipping one bit makes certain that the stored value differs from the real sum, whatever the
  // pattern gives.
  const std::uint32_t stale = sum ^ 0x00010000u;
  const Bytes image = native_image(data, std::nullopt, stale);
  write_file(dir / "d.img", image);

  const RunResult dump = run_cli({"-d", "d.img"}, dir.path());
  // A wrong checksum is only a warning, so the dump still ends with status 0.
  EXPECT_EQ(dump.status, 0);
  EXPECT_EQ(dump.out, dump_start("d.img", false) + kind_line(5305, "d.img", "720 KB", "velmar") +
                          header_line("untitled", k720, stale) + dump_progress(84, 737364) +
                          "VLM1409W  The calculated checksum is " + hex8(sum) + " (current=" + hex8(stale) +
                          ")\nVLM1418I  All done.\n");

  const RunResult update = run_cli({"-d", "-u", "d.img"}, dir.path());
  EXPECT_EQ(update.status, 0);
  EXPECT_EQ(update.err, "");
  // The report shows the header as it was read, with the stale value, because the sum that
  // replaces it is known only after the whole file has been read.
  EXPECT_EQ(update.out, dump_start("d.img", true) + kind_line(5305, "d.img", "720 KB", "velmar") +
                            header_line("untitled", k720, stale) + dump_progress(84, 737364) +
                            "VLM1409W  The calculated checksum is " + hex8(sum) + " (current=" + hex8(stale) +
                            ")\nVLM1418I  Image updated OK.\n");
  EXPECT_EQ(read_file(dir / "d.img"), native_image(data));

  const RunResult again = run_cli({"-d", "d.img"}, dir.path());
  EXPECT_NE(again.out.find("VLM1408I  The calculated checksum matches " + hex8(sum) + "\n"), std::string::npos);
}

// The update writes the checksum, the data size and the private word, and
// nothing else of the header.
TEST(Dump, UpdateRepairsSizeAndPrivateWordOnly) {
  TempDir dir;
  const Bytes data = pattern_data(k180, 5);
  // This header has a data size of zero and a wrong private word. The values put in below mark
  // fields that the update must leave alone, each one different so that a misplaced write shows up
  // in the comparison.
  Bytes image = unrepaired_native_image(data, "old title", 0x12345678u);
  put_be32(image, kTagSizeOffset, 0xA1A2A3A4u);
  put_be32(image, kTagChecksumOffset, 0xB1B2B3B4u);
  image[kDiskFormatOffset] = 0x77;
  image[kFormatByteOffset] = 0x66;
  image[40] = 0x55;  // in the title area, behind the title
  write_file(dir / "d.img", image);

  const RunResult result = run_cli({"-u", "-d", "d.img"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, dump_start("d.img", true) + kind_line(5308, "d.img", "180 KB", "velmar") +
                            "VLM1703W  Image header mismatch (private field wrong 0001)\n" +
                            header_line("old title", 0, 0x12345678u) +
                            "VLM1705W  No length in Header defined; update with [-u]\n" + dump_progress(84, 184404) +
                            "VLM1409W  The calculated checksum is " + hex8(checksum_of(data)) +
                            " (current=12345678)\nVLM1418I  Image updated OK.\n");

  // Starts from the image as it was written and changes the three repaired fields only, so the
  // markers and the byte behind the title must still be there for the files to match.
  Bytes expected = image;
  put_be32(expected, kDataSizeOffset, k180);
  put_be16(expected, kPrivateWordOffset, 0x0100);
  put_be32(expected, kDataChecksumOffset, checksum_of(data));
  EXPECT_EQ(read_file(dir / "d.img"), expected);
}

TEST(Dump, UpdateWithTitleRewritesOnlyTheTitleAndItsZero) {
  TempDir dir;
  const Bytes data = pattern_data(k360);
  write_file(dir / "d.img", native_image(data));
  const RunResult result = run_cli({"-d", "-u", "-t", "NEW", "d.img"}, dir.path());
  EXPECT_EQ(result.status, 0);
  const Bytes image = read_file(dir / "d.img");
  // The title untitled fills bytes 1 to 8. NEW writes length 3, its letters to bytes 1 to 3 and a
  // zero to byte 4 over the i, while the tail tled stays.
  const Bytes title_area(image.begin(), image.begin() + 12);
  EXPECT_EQ(title_area, (Bytes{3, 'N', 'E', 'W', 0, 't', 'l', 'e', 'd', 0, 0, 0}));
  EXPECT_EQ(Bytes(image.begin() + 84, image.end()), data);

  // An empty title leaves a zero length and a zero first character.
  ASSERT_EQ(run_cli({"-d", "-u", "-t", "", "d.img"}, dir.path()).status, 0);
  // The zero length goes to byte 0 and the closing zero to byte 1 over the N; E, W and the earlier
  // zero remain from the run before.
  const Bytes emptied = read_file(dir / "d.img");
  EXPECT_EQ(Bytes(emptied.begin(), emptied.begin() + 6), (Bytes{0, 0, 'E', 'W', 0, 't'}));
}

TEST(Dump, TitleLimitsOfTheUpdate) {
  TempDir dir;
  const Bytes data = pattern_data(k180);
  // The stored checksum of 0 is replaced by the first update, which is why the refused run further
  // down reports a match.
  const Bytes image = native_image(data, std::nullopt, 0);
  write_file(dir / "d.img", image);

  const std::string longest(32, 'T');
  ASSERT_EQ(run_cli({"-d", "-u", "-t", longest, "d.img"}, dir.path()).status, 0);
  const Bytes updated = read_file(dir / "d.img");
  EXPECT_EQ(updated[0], 32);
  EXPECT_EQ(header_title(updated), longest);

  // One character more is refused after the whole read, and the file stays
  // as it was.
  const std::string too_long(33, 'T');
  const RunResult result = run_cli({"-d", "-u", "-t", too_long, "d.img"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, dump_start("d.img", true) + kind_line(5308, "d.img", "180 KB", "velmar") +
                            header_line(longest, k180, checksum_of(data)) + dump_progress(84, 184404) +
                            "VLM1408I  The calculated checksum matches " + hex8(checksum_of(data)) + "\n");
  EXPECT_EQ(result.err, error_output(1415, "title [" + too_long + "] too long is 33 max 32 "));
  // The file to be kept is the one the first update left, with the longest title in it, not the
  // image written at the start.
  EXPECT_EQ(read_file(dir / "d.img"), updated);
}

TEST(Dump, TitleWithoutUpdateHasNoEffect) {
  TempDir dir;
  const Bytes image = native_image(pattern_data(k180));
  write_file(dir / "d.img", image);
  const RunResult plain = run_cli({"-d", "d.img"}, dir.path());
  // Forty characters would be refused with -u; without it the title is not even measured, so both
  // runs print the same.
  const RunResult titled = run_cli({"-t", std::string(40, 'x'), "-d", "d.img"}, dir.path());
  EXPECT_EQ(titled.status, 0);
  EXPECT_EQ(titled.out, plain.out);
  EXPECT_EQ(read_file(dir / "d.img"), image);
}

// An update of an image without header reads the whole file, prints its
// lines and only then refuses; the file is not changed.
TEST(Dump, UpdateOfRawKindsIsRefusedAfterTheRead) {
  // The lines stop short of VLM1418I, as the refusal comes in its place, but the PC code is still
  // shown. The PC row begins at offset 4, behind the prefix, and ends at 1,474,560 + 4 =
  // 1,474,564.
  const struct {
    const char* label;
    Bytes image;
    std::string lines;
  } cases[] = {
      {"IBM", pattern_data(k720), kind_line(5310, "r.img", "720 KB", "IBM") + dump_progress(0, 737280)},
      {"PC", pc_image(pattern_data(k1440), kPcPrefix),
       kind_line(5314, "r.img", "1.4 MB", "PC") + dump_progress(4, 1474564) +
           "VLM1411W  The PC-image code is 78563412\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    write_file(dir / "r.img", c.image);
    const RunResult result = run_cli({"-d", "-u", "-t", "NEW", "r.img"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, dump_start("r.img", true) + c.lines);
    EXPECT_EQ(result.err, error_output(1412, "cannot update IBM images (no header)"));
    EXPECT_EQ(read_file(dir / "r.img"), c.image);
  }
}

TEST(Dump, ReadOnlyImage) {
  TempDir dir;
  const Bytes image = native_image(pattern_data(k180), std::nullopt, 1);
  write_file(dir / "d.img", image);
  make_read_only(dir / "d.img");

  // Root may write to files whose mode forbids it, so the update has to run as an ordinary user
  // for the open to fail.
  const RunResult update = run_unprivileged({"-d", "-u", "d.img"}, dir.path());
  // Where that is not possible the run says nothing about the mode bits, so the test is skipped,
  // not failed. This has to come before the status is compared with 1.
  if (update.status == kCannotRunUnprivileged) GTEST_SKIP() << "the program cannot be run as an unprivileged user here";
  EXPECT_EQ(update.status, 1);
  // The open for update fails before the kind is looked at, so not even the kind line appears. The
  // same file then dumps normally, as a dump needs only to read.
  EXPECT_EQ(update.out, dump_start("d.img", true));
  EXPECT_EQ(update.err, error_output(1404, "unable to open image file [d.img] for update"));

  const RunResult dump = run_unprivileged({"-d", "d.img"}, dir.path());
  EXPECT_EQ(dump.status, 0);
  EXPECT_NE(dump.out.find("VLM1418I  All done.\n"), std::string::npos);
  EXPECT_EQ(read_file(dir / "d.img"), image);
}

// The length decides what counts as an image: 1,474,561 is one byte more than the 1.4 MB IBM image
// and fits no kind. A name over the 8.3 limit is refused before the opening line, so that row
// expects the banner alone.
TEST(Dump, FilesThatAreNoImage) {
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    std::int32_t length;  // of the file d.img; -1: no such file
    std::string out;
    std::string err;
  } cases[] = {
      {"one byte too long",
       {"-d", "d.img"},
       1474561,
       dump_start("d.img", false),
       error_output(5399, "unknown image type <d.img> (len=1474561)")},
      {"empty",
       {"-d", "-u", "d.img"},
       0,
       dump_start("d.img", true),
       error_output(5399, "unknown image type <d.img> (len=0)")},
      {"missing",
       {"-d", "d.img"},
       -1,
       dump_start("d.img", false),
       error_output(1405, "unable to open image file [d.img] for reading")},
      {"missing for update",
       {"-d", "-u", "d.img"},
       -1,
       dump_start("d.img", true),
       error_output(1404, "unable to open image file [d.img] for update")},
      {"name too long", {"-d", "LONGNAME1.IMG"}, -1, kBanner, error_output(1811, "file name too long (0,9)=9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    if (c.length >= 0) write_file(dir / "d.img", Bytes(static_cast<std::size_t>(c.length), 0xF6));
    const RunResult result = run_cli(c.arguments, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    // The rows with length -1 have no file, and file_size would throw for them.
    if (c.length >= 0) {
      EXPECT_EQ(std::filesystem::file_size(dir / "d.img"), static_cast<std::uintmax_t>(c.length));
    }
  }
}

TEST(Dump, DirectoryIsNoImageFile) {
  TempDir dir;
  // On POSIX systems a directory can be opened for reading, so a successful open alone does not
  // prove an image file; the expected message is that of a failed open.
  std::filesystem::create_directory(dir / "d.img");
  const RunResult result = run_cli({"-d", "d.img"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, dump_start("d.img", false));
  EXPECT_EQ(result.err, error_output(1405, "unable to open image file [d.img] for reading"));
}

// A FIFO given as a file of the image commands makes no open wait for its
// other end: the image is refused at its first seek, a boot file to read
// too, and a boot file to write with no reader fails as the open. A native
// image to be written and read back cannot be a FIFO at all.
TEST(ImageCommands, FifoInPlaceOfAFileFailsAtOnce) {
  const std::string ibm_line = kind_line(5313, "i.img", "180 KB", "IBM");
  // A seek on a FIFO fails with ESPIPE, which leads to the messages about seeking EOF. An open for
  // writing that does not wait fails when there is no reader, which leads to 1903. The boot file
  // is named without its extension, so f stands for f.bin.
  const RefusedRun cases[] = {
      {"-d",
       {"-d", "f.img"},
       "VLM1403I  Dumping disk image [f.img] for analysis\n",
       error_output(5301, "seeking image file EOF")},
      {"-d -u",
       {"-d", "-u", "f.img"},
       "VLM1402I  Reading disk image [f.img] for update\n",
       error_output(5301, "seeking image file EOF")},
      {"-r", {"-r", "f.img", "new.img"}, "", error_output(5301, "seeking image file EOF")},
      {"-w", {"-w", "f.img", "new.img"}, "", error_output(5301, "seeking image file EOF")},
      {"-r into a FIFO",
       {"-r", "i.img", "f.img"},
       ibm_line,
       error_output(1903, "unable to open image file [f.img] for writing")},
      {"-y image", {"-y", "f.img", "new"}, "", error_output(5301, "seeking image file EOF")},
      {"-y boot file", {"-y", "i.img", "f"}, ibm_line, error_output(5806, "opening boot file <f.bin> for reading")},
      {"-z boot file", {"-z", "f", "i.img"}, ibm_line, error_output(5907, "seeking boot_file file EOF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const Bytes ibm = pattern_data(k180);
    write_file(dir / "i.img", ibm);
    // Both FIFOs are present in each run, f.img for the image and f.bin for the boot file. The
    // test opens neither of them, so a blocking open in the program would wait without end.
    ASSERT_EQ(mkfifo((dir / "f.img").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir / "f.bin").c_str(), 0644), 0);
    // The time limit turns such a wait into a failure of this one case instead of a test run that
    // hangs.
    expect_refused(run_cli_within_seconds(c.arguments, dir), c);
    EXPECT_EQ(read_file(dir / "i.img"), ibm);
    // The conversions would have created new.img, and -y with the name new would have created
    // new.bin.
    EXPECT_FALSE(std::filesystem::exists(dir / "new.img"));
    EXPECT_FALSE(std::filesystem::exists(dir / "new.bin"));
  }
}

}  // namespace
}  // namespace velmar::testing
