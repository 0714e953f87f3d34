// The conversions to the native kind (-r) and to the raw kind (-w), end to
// end through the built program, with the guards that keep a refused
// conversion from harming an existing file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "image/maint_fixtures.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;

std::string crc_line(std::uint32_t sum) {
  char line[64];
  std::snprintf(line, sizeof line, "VLM1913I  calcuated Velmar CRC is %08X\n", sum);
  return line;
}

// One disk capacity with the message numbers of its kind line. The number depends on size and kind
// together: 1.4 MB is 5309 as a bare IBM image and 5304 once it carries the native header.
struct Capacity {
  std::int32_t size;
  int ibm_message;
  int native_message;
  const char* text;
};

constexpr Capacity kCapacities[] = {
    {k1440, 5309, 5304, "1.4 MB"}, {k720, 5310, 5305, "720 KB"}, {k1200, 5311, 5306, "1.2 MB"},
    {k360, 5312, 5307, "360 KB"},  {k180, 5313, 5308, "180 KB"},
};

// Puts together the whole output of a successful -r. The data is passed without any prefix, since
// the progress positions and the checksum both count from its first byte. The newline after the
// progress lines is needed because these end in a carriage return, and the next message would
// otherwise share their row.
std::string to_native_output(const std::string& kind_text, const std::string& intro, const Bytes& data) {
  const auto size = static_cast<std::int32_t>(data.size());
  return std::string(kBanner) + kind_text + intro + progress_lines("VLM1912I  Writing at ", 0, size, size) + "\n" +
         crc_line(checksum_of(data)) + "VLM1918I  All done.\n";
}

// Expected output of a successful -w. The names n.img and i.img are fixed in the text, so a test
// that uses this must give the command those two names. The header lines come from the caller
// because they depend on what the header holds.
std::string to_raw_output(const std::string& header_lines, std::int32_t size) {
  return std::string(kBanner) + header_lines + "VLM2005I  Writing VELMAR image file [n.img] to IBM format [i.img]\n" +
         progress_lines("VLM2008I  Writing at ", 0, size, size) + "\nVLM2009I  All done.\n";
}

// Every IBM capacity through -r and back through -w: the exact lines of
// both, the native image between them, and the IBM image given back byte
// for byte.
TEST(Convert, IbmThroughBothConversions) {
  for (const Capacity& c : kCapacities) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    // The size picks the seed, which gives each capacity its own: 1,474,560 >> 12 is 360, which
    // the cast cuts to 104, and 184,320 >> 12 is 45.
    const Bytes data = pattern_data(c.size, static_cast<std::uint8_t>(c.size >> 12));
    write_file(dir / "i.img", data);

    const RunResult to_native = run_cli({"-r", "i.img", "n.img"}, dir.path());
    EXPECT_EQ(to_native.status, 0);
    EXPECT_EQ(to_native.err, "");
    EXPECT_EQ(to_native.out,
              to_native_output(kind_line(c.ibm_message, "i.img", c.text, "IBM"),
                               "VLM1909I  Writing IBM image file [i.img] as VELMAR image [n.img]\n", data));
    EXPECT_EQ(read_file(dir / "n.img"), native_image(data));

    // With the IBM file gone, the comparison at the end can only succeed on bytes that -w wrote,
    // not on the ones laid down at the start.
    fs::remove(dir / "i.img");
    const RunResult to_raw = run_cli({"-w", "n.img", "i.img"}, dir.path());
    EXPECT_EQ(to_raw.status, 0);
    EXPECT_EQ(to_raw.err, "");
    EXPECT_EQ(to_raw.out,
              to_raw_output(kind_line(c.native_message, "n.img", c.text, "velmar") +
                                header_line("untitled", static_cast<std::uint32_t>(c.size), checksum_of(data)),
                            c.size));
    EXPECT_EQ(read_file(dir / "i.img"), data);
  }
}

// Holds the chunk lines against numbers written out here instead of the helper's. 1,474,560 bytes
// are exactly 160 chunks of 9,216, while 1,228,800 are 133 chunks and a rest of 3,072.
TEST(Convert, ChunksOfTheLargestAndTheUnevenCapacity) {
  TempDir dir;
  write_file(dir / "a.img", pattern_data(k1440));
  const auto large = progress_of(run_cli({"-r", "a.img", "b.img"}, dir.path()).out);
  // An ASSERT, because front() and back() on an empty list would be undefined behaviour.
  ASSERT_EQ(large.size(), 160u);
  // The position is the end of the chunk, and the percentage is cut, not rounded: 9,216 of
  // 1,474,560 is 0.625 percent and prints as 00.
  EXPECT_EQ(large.front(), "VLM1912I  Writing at 00009216   00% done");
  EXPECT_EQ(large.back(), "VLM1912I  Writing at 01474560   100% done");
  const Bytes header = read_file(dir / "b.img");
  // The header holds the length of the data alone, without its own 84 bytes. The format byte
  // depends on the capacity: 3 here, 2 for the 1.2 MB image below.
  EXPECT_EQ(be32(header, kDataSizeOffset), static_cast<std::uint32_t>(k1440));
  EXPECT_EQ(header[kDiskFormatOffset], 3);

  const Bytes data = pattern_data(k1200, 4);
  write_file(dir / "c.img", data);
  const RunResult to_native = run_cli({"-r", "c.img", "d.img"}, dir.path());
  const auto uneven = progress_of(to_native.out);
  ASSERT_EQ(uneven.size(), 134u);
  EXPECT_EQ(uneven[132], "VLM1912I  Writing at 01225728   99% done");
  EXPECT_EQ(uneven[133], "VLM1912I  Writing at 01228800   100% done");
  EXPECT_NE(to_native.out.find(crc_line(checksum_of(data))), std::string::npos);
  EXPECT_EQ(read_file(dir / "d.img")[kDiskFormatOffset], 2);

  const auto back = progress_of(run_cli({"-w", "d.img", "e.img"}, dir.path()).out);
  ASSERT_EQ(back.size(), 134u);
  EXPECT_EQ(back[133], "VLM2008I  Writing at 01228800   100% done");
}

// A PC image loses its prefix: the native image equals the one made from
// the IBM image of the same data with the same title, and -w then gives
// the data alone.
TEST(Convert, PcImageThroughBothConversions) {
  const struct {
    std::int32_t size;
    int message;
    const char* text;
  } cases[] = {{k1440, 5314, "1.4 MB"}, {k720, 5315, "720 KB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    const Bytes data = pattern_data(c.size, 77);
    // The second argument is the prefix word, which -r reports as the PC checksum and then drops;
    // the CRC line still covers the data alone.
    write_file(dir / "p.img", pc_image(data, 0x78563412));
    write_file(dir / "i.img", data);

    // The title option works on either side of -r, and the two conversions here use both orders.
    // They need the same title because the headers are compared as well.
    const RunResult from_pc = run_cli({"-t", "Same", "-r", "p.img", "n.img"}, dir.path());
    EXPECT_EQ(from_pc.status, 0);
    EXPECT_EQ(from_pc.out, to_native_output(kind_line(c.message, "p.img", c.text, "PC"),
                                            "VLM1906I  Writing PC image file [p.img] as VELMAR image [n.img]\n"
                                            "VLM1908I  The PC checksum is 78563412\n",
                                            data));
    ASSERT_EQ(run_cli({"-r", "-t", "Same", "i.img", "m.img"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir / "n.img"), read_file(dir / "m.img"));
    EXPECT_EQ(read_file(dir / "n.img"), native_image(data, std::string("Same")));

    ASSERT_EQ(run_cli({"-w", "n.img", "raw.img"}, dir.path()).status, 0);
    EXPECT_EQ(read_file(dir / "raw.img"), data);
  }
}

// The title is stored with its length in byte 0 and may have at most 32 characters, so this tries
// both ends of the range. The second run overwrites the n.img of the first.
TEST(Convert, TitleOfTheNewHeader) {
  TempDir dir;
  const Bytes data = pattern_data(k180);
  write_file(dir / "i.img", data);
  const std::string longest(32, 'L');
  ASSERT_EQ(run_cli({"-t", longest, "-r", "i.img", "n.img"}, dir.path()).status, 0);
  EXPECT_EQ(read_file(dir / "n.img"), native_image(data, longest));
  ASSERT_EQ(run_cli({"-t", "", "-r", "i.img", "n.img"}, dir.path()).status, 0);
  EXPECT_EQ(read_file(dir / "n.img")[0], 0);
}

// -w copies what follows the header whatever the header says of it.
TEST(Convert, RawConversionTakesNoNoticeOfTheHeader) {
  TempDir dir;
  const Bytes data = pattern_data(k360, 8);
  // The header has a zero length, a wrong private word and an arbitrary checksum. They show up in
  // warnings and in the report line but do not stop the copy, and the number of bytes copied
  // cannot come from that zero length.
  write_file(dir / "n.img", unrepaired_native_image(data, "x", 0xDEADBEEFu));
  const RunResult result = run_cli({"-w", "n.img", "i.img"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, to_raw_output(kind_line(5307, "n.img", "360 KB", "velmar") +
                                          "VLM1703W  Image header mismatch (private field wrong 0001)\n" +
                                          header_line("x", 0, 0xDEADBEEFu) +
                                          "VLM1705W  No length in Header defined; update with [-u]\n",
                                      k360));
  EXPECT_EQ(read_file(dir / "i.img"), data);
}

// Files present in a test directory, by name; an empty optional: no file.
struct Files {
  Bytes ibm = pattern_data(k180, 1);
  // The refusal tests work out the checksum in the header line from seed 2, so a new seed here has
  // to be changed there too.
  Bytes native = native_image(pattern_data(k180, 2));
  Bytes odd = Bytes(1000, 0x5A);
  Bytes old_destination = Bytes(300, 0x33);
};

void lay_out(const TempDir& dir, const Files& files) {
  write_file(dir / "i.img", files.ibm);
  write_file(dir / "n.img", files.native);
  write_file(dir / "odd.img", files.odd);
  write_file(dir / "old.img", files.old_destination);
}

// Each run in a directory of its own, laid out with the files and then
// prepared further: refused as given, and every file left as it was.
void expect_refusals_change_nothing(std::span<const RefusedRun> runs,
                                    const std::function<void(const TempDir&)>& prepare = {}) {
  for (const RefusedRun& run : runs) {
    SCOPED_TRACE(run.label);
    TempDir dir;
    const Files files;
    lay_out(dir, files);
    // Runs once the files exist, so that it can link to them. An empty function is skipped, since
    // calling one would throw std::bad_function_call.
    if (prepare) prepare(dir);
    expect_refused(run_cli(run.arguments, dir.path()), run);
    EXPECT_EQ(read_file(dir / "i.img"), files.ibm);
    EXPECT_EQ(read_file(dir / "n.img"), files.native);
    EXPECT_EQ(read_file(dir / "odd.img"), files.odd);
    EXPECT_EQ(read_file(dir / "old.img"), files.old_destination);
    // The runs use new.img for a destination that does not exist yet; finding it would mean that
    // the program created the file before its last check.
    EXPECT_FALSE(fs::exists(dir / "new.img"));
  }
}

// A refused conversion changes no file and creates none: the checks on
// the source, the title and the destination all come before the
// destination is created. (A swapped pair of operands must not empty the
// good image named second.)
TEST(Convert, RefusalLeavesEveryFileAsItWas) {
  const std::string ibm_line = kind_line(5313, "i.img", "180 KB", "IBM");
  // Holds the kind line and the header line. -w prints both before it looks at the destination,
  // while -r refuses a native source right after the kind line, hence the cut at the first newline
  // in the rows below.
  const std::string native_lines =
      kind_line(5308, "n.img", "180 KB", "velmar") + header_line("untitled", k180, checksum_of(pattern_data(k180, 2)));
  const std::string too_long(33, 'T');
  // The expected output shows how far a run gets. Names are measured and the source is opened
  // before the kind line appears, so those rows expect an empty string; a wrong kind or a long
  // title is found only after it. LONGNAME1 has nine characters where the 8.3 form allows eight.
  const RefusedRun runs[] = {
      {"-r swapped operands",
       {"-r", "n.img", "i.img"},
       native_lines.substr(0, native_lines.find('\n') + 1),
       error_output(1904, "expected IBM image [n.img] for reading")},
      {"-r native source, new destination",
       {"-r", "n.img", "new.img"},
       native_lines.substr(0, native_lines.find('\n') + 1),
       error_output(1904, "expected IBM image [n.img] for reading")},
      {"-r source of no image length",
       {"-r", "odd.img", "old.img"},
       "",
       error_output(5399, "unknown image type <odd.img> (len=1000)")},
      {"-r title too long",
       {"-t", too_long, "-r", "i.img", "old.img"},
       ibm_line,
       error_output(1801, "title [" + too_long + "] too long is 33 max 32 ")},
      {"-r title too long, new destination",
       {"-r", "-t", too_long, "i.img", "new.img"},
       ibm_line,
       error_output(1801, "title [" + too_long + "] too long is 33 max 32 ")},
      {"-r missing source",
       {"-r", "none.img", "old.img"},
       "",
       error_output(1902, "unable to open image file [none.img] for reading")},
      {"-r destination name too long",
       {"-r", "i.img", "LONGNAME1.IMG"},
       "",
       error_output(1811, "file name too long (0,9)=9")},
      {"-w swapped operands",
       {"-w", "i.img", "n.img"},
       ibm_line,
       error_output(2004, "expected VELMAR image [i.img] for reading")},
      {"-w IBM source, new destination",
       {"-w", "i.img", "new.img"},
       ibm_line,
       error_output(2004, "expected VELMAR image [i.img] for reading")},
      {"-w source of no image length",
       {"-w", "odd.img", "old.img"},
       "",
       error_output(5399, "unknown image type <odd.img> (len=1000)")},
      {"-w missing source",
       {"-w", "none.img", "old.img"},
       "",
       error_output(2002, "unable to open image file [none.img] for reading")},
  };
  expect_refusals_change_nothing(runs);
}

// A destination that is the source itself, under its own name, another
// name, a hard link or a symbolic link, is refused before anything is
// written.
TEST(Convert, DestinationThatIsTheSourceIsRefused) {
  const std::string ibm_line = kind_line(5313, "i.img", "180 KB", "IBM");
  const std::string native_lines =
      kind_line(5308, "n.img", "180 KB", "velmar") + header_line("untitled", k180, checksum_of(pattern_data(k180, 2)));
  const auto same_file = [](int number, const std::string& destination) {
    return error_output(number, "source and destination are the same file <" + destination + ">");
  };
  // Comparing names would catch only the first row of each command. The links and the other
  // spelling reach the same file by another path, so the program has to compare what the paths
  // lead to.
  const RefusedRun runs[] = {
      {"-r same name", {"-r", "i.img", "i.img"}, ibm_line, same_file(1919, "i.img")},
      {"-r other spelling", {"-r", "i.img", "./i.img"}, ibm_line, same_file(1919, "./i.img")},
      {"-r hard link", {"-r", "i.img", "hard.img"}, ibm_line, same_file(1919, "hard.img")},
      {"-r symbolic link", {"-r", "i.img", "sym.img"}, ibm_line, same_file(1919, "sym.img")},
      {"-w same name", {"-w", "n.img", "n.img"}, native_lines, same_file(2010, "n.img")},
      {"-w hard link", {"-w", "n.img", "nhard.img"}, native_lines, same_file(2010, "nhard.img")},
      {"-w symbolic link", {"-w", "n.img", "sub/../nsym.img"}, native_lines, same_file(2010, "sub/../nsym.img")},
  };
  expect_refusals_change_nothing(runs, [](const TempDir& dir) {
    // Needed for sub/../nsym.img, which resolves only if sub exists.
    fs::create_directory(dir / "sub");
    fs::create_hard_link(dir / "i.img", dir / "hard.img");
    // The relative target is resolved from the directory of the link, not from that of the test
    // process.
    fs::create_symlink("i.img", dir / "sym.img");
    fs::create_hard_link(dir / "n.img", dir / "nhard.img");
    fs::create_symlink("n.img", dir / "nsym.img");
  });
}

// A copy of the source is another file: it is overwritten as usual.
TEST(Convert, EqualContentIsNoSameFile) {
  TempDir dir;
  const Bytes data = pattern_data(k180);
  write_file(dir / "i.img", data);
  write_file(dir / "copy.img", data);
  // The two files hold the same bytes but are separate files, so a check by content would wrongly
  // refuse this conversion.
  ASSERT_EQ(run_cli({"-r", "i.img", "copy.img"}, dir.path()).status, 0);
  EXPECT_EQ(read_file(dir / "copy.img"), native_image(data));
  write_file(dir / "copy.img", native_image(data));
  ASSERT_EQ(run_cli({"-w", "copy.img", "i.img"}, dir.path()).status, 0);
  EXPECT_EQ(read_file(dir / "i.img"), data);
}

// The source is accepted first, so its lines are printed in each row. -w announces its copy only
// once the destination is open: VLM2005I is absent for the missing directory and present for the
// full device. /dev/full opens normally and fails writes with ENOSPC; -r meets that at its header,
// -w, which writes no header, at position 0 of the data.
TEST(Convert, DestinationThatCannotBeWritten) {
  const std::string ibm_line = kind_line(5313, "i.img", "180 KB", "IBM");
  const std::string native_lines =
      kind_line(5308, "n.img", "180 KB", "velmar") + header_line("untitled", k180, checksum_of(pattern_data(k180, 2)));
  const RefusedRun runs[] = {
      {"-r into a missing directory",
       {"-r", "i.img", "missing/n.img"},
       ibm_line,
       error_output(1903, "unable to open image file [missing/n.img] for writing")},
      {"-w into a missing directory",
       {"-w", "n.img", "missing/i.img"},
       native_lines,
       error_output(2003, "unable to open image file [missing/i.img] for writing")},
      // A full device takes no byte: the step that writes says so at once.
      {"-r onto a full device",
       {"-r", "i.img", "/dev/full"},
       ibm_line,
       error_output(1905, "writing image file header [/dev/full] (disk full)")},
      {"-w onto a full device",
       {"-w", "n.img", "/dev/full"},
       native_lines + "VLM2005I  Writing VELMAR image file [n.img] to IBM format [/dev/full]\n\n",
       error_output(2007, "writing image file [/dev/full] at position 00000000")},
  };
  expect_refusals_change_nothing(runs);
}

// The raw conversion holds only its source to the 8.3 lengths.
TEST(Convert, RawDestinationNameIsNotMeasured) {
  TempDir dir;
  const Bytes data = pattern_data(k180);
  write_file(dir / "n.img", native_image(data));
  // Both parts are over the limit, 16 characters before the dot and eight after it. A destination
  // of -r with too long a name is refused with 1811.
  ASSERT_EQ(run_cli({"-w", "n.img", "A-VERY-LONG-NAME.RAWIMAGE"}, dir.path()).status, 0);
  EXPECT_EQ(read_file(dir / "A-VERY-LONG-NAME.RAWIMAGE"), data);
}

}  // namespace
}  // namespace velmar::testing
