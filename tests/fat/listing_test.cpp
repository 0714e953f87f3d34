// The contents listing (-c) and its catalogue form.
#include <gtest/gtest.h>

#include <string>

#include "base/fatal.h"
#include "fat/fat.h"
#include "fat/fat_fixture.h"

namespace velmar::testing {
namespace {

constexpr std::uint16_t kStampDate = 0x5C6E;  // 2026/03/14
constexpr std::uint16_t kStampTime = 0x4BC0;  // 09:30

// The volume every capacity is listed with: a volume label with a first
// cluster (shown) and one without (not valid), a file with every attribute
// letter, odd dates, negative sizes, a lower-case and a deleted name (never
// shown), and the directories A, B and D inside A.
fb::Fat12Builder standard_volume(fb::Capacity capacity) {
  fb::Fat12Builder builder(capacity);
  builder.add_volume_label("VELMAR", 0x0123);
  builder.add_raw_entry("", raw_entry("NOLABEL", 0x08, 0, 0));
  builder.add_file("README.TXT", std::string(100, 'r'), fb::Stamp{.time = kStampTime, .date = kStampDate});
  builder.add_raw_entry("", raw_entry("ALL     SYS", 0x27, 2, 10, 0, 0));
  builder.add_raw_entry("", raw_entry("MONTH0  TXT", 0x20, 2, 5, (23 << 11) | (63 << 5), (21 << 9) | 5));
  builder.add_raw_entry("", raw_entry("NEG     DAT", 0x20, 2, 0xFFFFFFFEu));
  builder.add_raw_entry("", raw_entry("BIGNEG  DAT", 0x20, 2, 0x80000000u));
  builder.add_raw_entry("", raw_entry("lower   txt", 0x20, 2, 1));
  builder.add_file("GONE.TXT", "gone");
  builder.delete_entry("GONE.TXT");
  builder.add_directory("A");
  builder.add_directory("B");
  builder.add_directory("A\\D");
  builder.add_file("A\\ONE.TXT", std::string(600, '1'));
  builder.add_file("A\\D\\TWO.TXT", "two\r\n");
  return builder;
}

struct Layout {
  fb::Capacity capacity;
  bool native;
  const char* kind_line;  // with <x.img>
};

// One listing line, column by column.
std::string line(const std::string& name, const char* kind, const char* letters, const char* stamp, const char* size,
                 std::uint16_t cluster, std::uint32_t position) {
  std::string text = name + std::string(14 - name.size(), ' ') + kind + letters + "  " + stamp + "  " + size + "  ";
  char tail[32];
  std::snprintf(tail, sizeof tail, "%04X ", cluster);
  return text + tail + hex8(position) + "\n";
}

class ListingTest : public ::testing::TestWithParam<Layout> {};

TEST_P(ListingTest, ExactOutput) {
  const Layout& layout = GetParam();
  const fb::Fat12Builder builder = standard_volume(layout.capacity);
  const fb::Geometry& g = builder.geometry();
  const std::uint32_t header = layout.native ? 84 : 0;
  const auto at = [&](std::uint16_t cluster) { return static_cast<std::uint32_t>(g.cluster_offset(cluster)) + header; };
  // Clusters in the order things were added: README 2, GONE.TXT 3 (its
  // cluster stays taken), A, B, D, ONE.TXT, TWO.TXT (ONE.TXT takes two
  // clusters of 512 bytes, one of 1024).
  const std::uint16_t a = 4, b = 5, d = 6, one = 7;
  const std::uint16_t two = g.cluster_size() == 512 ? 9 : 8;

  TempDir dir;
  auto image = builder.build();
  if (layout.native) image = fb::to_native(image);
  fb::write_image((dir / "x.img").string(), image);
  const RunResult result = run_cli({"-c", "x.img"}, dir.path());
  const char* noon = "2000/01/01 12:00";
  const std::string expected = std::string(kBanner) + layout.kind_line + "[x.img]:[\\]\n" +
                               line("VELMAR", "  <VOL>", "    ", noon, "       0", 0x0123, at(0x0123)) +
                               line("README.TXT", "       ", "   A", "2026/03/14 09:30", "     100", 2, at(2)) +
                               line("ALL.SYS", "       ", "RHSA", "1980/00/00 00:00", "      10", 2, at(2)) +
                               line("MONTH0.TXT", "       ", "   A", "2001/00/05 23:63", "       5", 2, at(2)) +
                               line("NEG.DAT", "       ", "   A", noon, "      -2", 2, at(2)) +
                               line("BIGNEG.DAT", "       ", "   A", noon, "-2147483648", 2, at(2)) +
                               line("A", "  <DIR>", "    ", noon, "       0", a, at(a)) +
                               line("B", "  <DIR>", "    ", noon, "       0", b, at(b)) +
                               "8 entry(s) total length -2147483535 byte(s)\n\n"
                               // A: "." counts; its ".." has first cluster 0 and is not valid.
                               "[x.img]:[\\A\\]\n" +
                               line("D", "  <DIR>", "    ", noon, "       0", d, at(d)) +
                               line("ONE.TXT", "       ", "   A", noon, "     600", one, at(one)) +
                               "3 entry(s) total length 600 byte(s)\n\n"
                               "[x.img]:[\\B\\]\n"
                               "1 entry(s) total length 0 byte(s)\n\n"
                               // D: "." and ".." both count, neither is shown.
                               "[x.img]:[\\A\\D\\]\n" +
                               line("TWO.TXT", "       ", "   A", noon, "       5", two, at(two)) +
                               "3 entry(s) total length 5 byte(s)\n\n";
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    EveryKindAndCapacity, ListingTest,
    ::testing::Values(Layout{fb::Capacity::K1440, false, "VLM5309I  <x.img> is a 1.4 MB IBM image.\n"},
                      Layout{fb::Capacity::K720, false, "VLM5310I  <x.img> is a 720 KB IBM image.\n"},
                      Layout{fb::Capacity::K1200, false, "VLM5311I  <x.img> is a 1.2 MB IBM image.\n"},
                      Layout{fb::Capacity::K360, false, "VLM5312I  <x.img> is a 360 KB IBM image.\n"},
                      Layout{fb::Capacity::K180, false, "VLM5313I  <x.img> is a 180 KB IBM image.\n"},
                      Layout{fb::Capacity::K1440, true, "VLM5304I  <x.img> is a 1.4 MB velmar image.\n"},
                      Layout{fb::Capacity::K720, true, "VLM5305I  <x.img> is a 720 KB velmar image.\n"},
                      Layout{fb::Capacity::K1200, true, "VLM5306I  <x.img> is a 1.2 MB velmar image.\n"},
                      Layout{fb::Capacity::K360, true, "VLM5307I  <x.img> is a 360 KB velmar image.\n"},
                      Layout{fb::Capacity::K180, true, "VLM5308I  <x.img> is a 180 KB velmar image.\n"}));

TEST(Listing, ColumnsOfOneLineSpelledOut) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("README.TXT", std::string(832, 'r'), fb::Stamp{.time = kStampTime, .date = kStampDate});
  fb::write_image((dir / "a.img").string(), builder.build());
  const RunResult result = run_cli({"-c", "a.img"}, dir.path());
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5309I  <a.img> is a 1.4 MB IBM image.\n"
                            "[a.img]:[\\]\n"
                            "README.TXT              A  2026/03/14 09:30       832  0002 00004200\n"
                            "1 entry(s) total length 832 byte(s)\n\n");
}

TEST(Listing, RootWithNoValidEntryInItsFirstBlock) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K720);
  auto image = builder.build();
  // A live entry in the root's second block is never reached.
  put_record(image, static_cast<std::size_t>(builder.geometry().root_offset() + 512),
             raw_entry("LATE    TXT", 0x20, 2, 1));
  fb::write_image((dir / "e.img").string(), image);
  const RunResult result = run_cli({"-c", "e.img"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5310I  <e.img> is a 720 KB IBM image.\n"
                            "[e.img]:[\\]\n"
                            "0 entry(s) total length 0 byte(s)\n\n");
}

TEST(Listing, AdjacentDirectoryEndsAtTheNextDotEntry) {
  // A fills its whole cluster, so its walk reads on into B's cluster, which
  // opens with B's "." entry: B's files are not listed as A's.
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_directory("A");
  builder.add_directory("B");
  for (int i = 0; i < 14; ++i) builder.add_file("A\\F" + std::to_string(i + 10) + ".TXT", "a");
  builder.add_file("B\\ONLY.TXT", "b");
  fb::write_image((dir / "adj.img").string(), builder.build());
  const RunResult result = run_cli({"-c", "adj.img"}, dir.path());
  ASSERT_EQ(result.status, 0) << result.err;
  const auto a_header = result.out.find("[adj.img]:[\\A\\]\n");
  const auto b_header = result.out.find("[adj.img]:[\\B\\]\n");
  ASSERT_NE(a_header, std::string::npos);
  ASSERT_NE(b_header, std::string::npos);
  const std::string a_part = result.out.substr(a_header, b_header - a_header);
  EXPECT_EQ(a_part.find("ONLY.TXT"), std::string::npos);
  EXPECT_NE(a_part.find("15 entry(s) total length 14 byte(s)\n\n"), std::string::npos) << a_part;
  EXPECT_NE(result.out.find("ONLY.TXT", b_header), std::string::npos);
}

TEST(Listing, SubdirectoryLongerThanOneReadAheadEndsAtItsDotBlock) {
  // BIG's run holds a live record in each of 20 blocks, more than one
  // read-ahead window, and then a block that opens with a "." entry: its
  // walk lists the 20 and ends there, in an IBM image and in a native one,
  // whose header moves every block off the 512-byte grid.
  constexpr std::uint16_t kBigCluster = 200;
  constexpr int kBlocks = 20;
  const std::int64_t big = std::int64_t{kBigCluster} * 512 + 15872;
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "IBM");
    TempDir dir;
    fb::Fat12Builder builder(fb::Capacity::K1440);
    builder.add_raw_entry("", raw_entry("BIG", 0x10, kBigCluster, 0));
    auto image = builder.build();
    for (int block = 0; block < kBlocks; ++block) {
      put_record(image, static_cast<std::size_t>(big + block * 512 + 32),
                 raw_entry("F" + std::to_string(block + 10) + "     BIN", 0x20, 2, 1));
    }
    const auto after = static_cast<std::size_t>(big + kBlocks * 512);
    put_record(image, after, raw_entry(".", 0x10, kBigCluster + kBlocks, 0));
    put_record(image, after + 32, raw_entry("NEXT    BIN", 0x20, 2, 1));
    put_record(image, after + 512, raw_entry("LATER   BIN", 0x20, 2, 1));
    fb::write_image((dir / "big.img").string(), native ? fb::to_native(image) : image);
    const RunResult result = run_cli({"-c", "big.img"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    const auto header = result.out.find("[big.img]:[\\BIG\\]\n");
    ASSERT_NE(header, std::string::npos) << result.out;
    const std::string part = result.out.substr(header);
    for (int block = 0; block < kBlocks; ++block) {
      EXPECT_NE(part.find("F" + std::to_string(block + 10) + ".BIN"), std::string::npos) << block;
    }
    EXPECT_EQ(part.find("NEXT.BIN"), std::string::npos);
    EXPECT_EQ(part.find("LATER.BIN"), std::string::npos);
    EXPECT_NE(part.find("20 entry(s) total length 20 byte(s)\n\n"), std::string::npos) << part;
  }
}

TEST(Listing, EveryBlockIsReadAsADirectoryBlockOnce) {
  // A chain of 64 blocks, each full of subdirectory entries that name the
  // next block: D's walk reads all 64, and each directory they name starts
  // at a block read already, so none is walked again. (Read on from every
  // start, the listing would grow with the square of the blocks.)
  constexpr std::uint16_t kFirst = 2;
  constexpr int kBlocks = 64;
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "IBM");
    TempDir dir;
    fb::Fat12Builder builder(fb::Capacity::K1440);
    builder.add_raw_entry("", raw_entry("D", 0x10, kFirst, 0));
    auto image = builder.build();
    for (int block = 0; block < kBlocks; ++block) {
      for (int record = 0; record < 16; ++record) {
        put_record(
            image, static_cast<std::size_t>(builder.geometry().cluster_offset(kFirst) + block * 512 + record * 32),
            raw_entry("S" + std::to_string(100 + record), 0x10, static_cast<std::uint16_t>(kFirst + block + 1), 0));
      }
    }
    fb::write_image((dir / "fan.img").string(), native ? fb::to_native(image) : image);
    const RunResult result = run_cli({"-c", "fan.img"}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = result.out.find("  <DIR>", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 1u + kBlocks * 16u);
    // The root and D alone: even the empty block after the run, which the
    // last block names, was read by D's walk (it ended there).
    EXPECT_NE(result.out.find("[fan.img]:[\\D\\]\n"), std::string::npos);
    EXPECT_NE(result.out.find(std::to_string(kBlocks * 16) + " entry(s) total length 0 byte(s)\n\n"),
              std::string::npos);
    std::size_t headers = 0;
    for (std::size_t at = 0; (at = result.out.find("[fan.img]:[", at)) != std::string::npos; ++at) ++headers;
    EXPECT_EQ(headers, 2u);
  }
}

// The volume read on to the image's end, as "full.img" in dir.
void write_image_read_on_to_its_end(const TempDir& dir) {
  fb::write_image((dir / "full.img").string(), volume_read_on_to_its_end());
}

TEST(Listing, RootEndsAtTheDataAreaARunReadsOnToTheImageEnd) {
  TempDir dir;
  write_image_read_on_to_its_end(dir);
  const RunResult result = run_cli({"-c", "full.img"}, dir.path());
  EXPECT_EQ(result.status, 1);
  const std::string fill = "FILL.BIN                A  2000/01/01 12:00         1  0002 00001200\n";
  EXPECT_EQ(
      result.out, std::string(kBanner) +
                      "VLM5313I  <full.img> is a 180 KB IBM image.\n"
                      "[full.img]:[\\]\n"
                      "SUB             <DIR>      2000/01/01 12:00         0  0002 00001200\n" +
                      fill + fill + fill + "4 entry(s) total length 3 byte(s)\n\n[full.img]:[\\SUB\\]\n" + [&] {
                        std::string lines;
                        for (int i = 0; i < (184320 - 4608) / 512; ++i) lines += fill;
                        return lines;
                      }());
  const int passes = (184320 - 4608) / 512 + 1;
  EXPECT_EQ(result.err,
            error_output(5206, "reading image file <full.img> at position 4608 (pass=" + std::to_string(passes) + ")"));
}

TEST(Listing, SubdirectoryStartingAtTheImageEndStopsWith5203) {
  // Its start equals the image's length, so the entry is valid; its first
  // block cannot be read.
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  const std::uint16_t last = static_cast<std::uint16_t>((1474560 - 15872) / 512);
  builder.add_raw_entry("", raw_entry("END", 0x10, last, 0));
  fb::write_image((dir / "end.img").string(), builder.build());
  const RunResult result = run_cli({"-c", "end.img"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5309I  <end.img> is a 1.4 MB IBM image.\n"
                            "[end.img]:[\\]\n"
                            "END             <DIR>      2000/01/01 12:00         0  0B21 00168000\n"
                            "1 entry(s) total length 0 byte(s)\n\n");
  EXPECT_EQ(result.err, error_output(5203, "reading image file <end.img> at position 1474560 (pass=1)"));
}

// The catalogue's lines of a directory are held for its end: a walk that
// stops inside one prints them ahead of its error all the same.
struct StoppedCase {
  const char* name;
  std::vector<std::string> arguments;
};

void PrintTo(const StoppedCase& c, std::ostream* os) { *os << c.name; }

class StoppedCatalogueTest : public ::testing::TestWithParam<StoppedCase> {};

TEST_P(StoppedCatalogueTest, PrintsTheLinesBeforeTheStop) {
  TempDir dir;
  write_image_read_on_to_its_end(dir);
  const RunResult result = run_cli(GetParam().arguments, dir.path());
  EXPECT_EQ(result.status, 1);
  const auto lines = [](const std::string& path, int count) {
    std::string line = path;
    line.resize(45, ' ');
    line += "        1  2000/01/01 12:00\n";
    std::string text;
    for (int i = 0; i < count; ++i) text += line;
    return text;
  };
  const int sub_blocks = (184320 - 4608) / 512;
  EXPECT_EQ(result.out,
            std::string(kBanner) + lines("./full.img\\FILL.BIN", 3) + lines("./full.img\\SUB\\FILL.BIN", sub_blocks));
  EXPECT_EQ(result.err, error_output(5206, "reading image file <./full.img> at position 4608 (pass=" +
                                               std::to_string(sub_blocks + 1) + ")"));
}

INSTANTIATE_TEST_SUITE_P(Names, StoppedCatalogueTest,
                         ::testing::Values(StoppedCase{"Short", {"-m", "."}}, StoppedCase{"Long", {"-n", "-m", "."}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Listing, Refusals) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  fb::write_image((dir / "pc.img").string(), fb::to_pc(builder.build()));
  fb::write_image((dir / "odd.img").string(), std::vector<std::uint8_t>(1000));
  RunResult result = run_cli({"-c", "pc.img"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, std::string(kBanner) + "VLM5314I  <pc.img> is a 1.4 MB PC image.\n");
  EXPECT_EQ(result.err, error_output(5403, "image file [pc.img] has to be converted first"));
  result = run_cli({"-c", "none.img"}, dir.path());
  EXPECT_EQ(result.err, error_output(5402, "opening image file <none.img>"));
  result = run_cli({"-c", "odd.img"}, dir.path());
  EXPECT_EQ(result.err, error_output(5399, "unknown image type <odd.img> (len=1000)"));
}

// The catalogue form, called as the catalogue calls it.
std::string catalogue_listing(const std::string& path) {
  DirectRun run;
  list_catalogue_contents(run.context, path, HostFile::open(path, FileMode::Read));
  return run.captured.out();
}

// "\" followed by directory names making a volume path of exactly length
// characters; each name is made of the letter.
std::string path_of_length(std::size_t length, char letter) {
  std::string path = "\\";
  while (path.size() < length) {
    std::size_t name = std::min<std::size_t>(8, length - path.size() - 1);
    // Never leave a single character, which could not hold a name and "\".
    if (length - path.size() - 1 - name == 1) --name;
    path += std::string(name, letter) + "\\";
  }
  return path;
}

TEST(CatalogueForm, PaddingAtTheTwoWidths) {
  TempDir dir;
  const std::string image_path = (dir / "cat.img").string();
  // Lines of exactly 44, 45 and 130 characters before the padding, made
  // with directory paths of the right length; README.TXT is 10 long.
  const std::size_t targets[] = {44, 45, 130};
  const char letters[] = {'P', 'Q', 'R'};
  fb::Fat12Builder builder(fb::Capacity::K1440);
  std::string paths[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_GT(targets[i], image_path.size() + 10 + 2);
    paths[i] = path_of_length(targets[i] - image_path.size() - 10, letters[i]);
    std::string sofar;
    for (std::size_t at = 1; at < paths[i].size();) {
      const std::size_t end = paths[i].find('\\', at);
      sofar += (sofar.empty() ? "" : "\\") + paths[i].substr(at, end - at);
      builder.add_directory(sofar);
      at = end + 1;
    }
    builder.add_file(sofar + "\\README.TXT", std::string(7, 'x'), fb::Stamp{.time = kStampTime, .date = kStampDate});
  }
  fb::write_image(image_path, builder.build());
  const std::string out = catalogue_listing(image_path);
  const std::string tail = "        7  2026/03/14 09:30\n";
  const std::string expected = image_path + paths[0] + "README.TXT" + " " + tail +  // 44: one space to 45
                               image_path + paths[1] + "README.TXT" + std::string(80, ' ') + tail +  // 45: to 125
                               image_path + paths[2] + "README.TXT" + tail;                          // 130: none
  EXPECT_EQ(out, expected);
}

TEST(CatalogueForm, SizeAndStampColumnsAsPrintfWritesThem) {
  // The size column at the widths it meets (short, seven digits, negative,
  // the most negative) and the extremes of the date and time bit fields,
  // checked against printf's own rendering.
  struct Case {
    const char* name11;
    std::uint32_t size;
    std::uint16_t time;
    std::uint16_t date;
  };
  const Case cases[] = {
      {"ZERO    BIN", 0, 0x0000, 0x0000},           {"SEVEN   BIN", 7, 0xFFFF, 0xFFFF},
      {"LARGE   BIN", 1400000, 0x4BC0, 0x5C6E},     {"NEG     BIN", 0xFFFFFFFEu, (23 << 11) | (63 << 5), (21 << 9) | 5},
      {"MINUS   BIN", 0xFFF0BDC0u, 0x0001, 0x0200}, {"MOST    BIN", 0x80000000u, 0x8000, 0x0021},
  };
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  for (const Case& c : cases) builder.add_raw_entry("", raw_entry(c.name11, 0x20, 2, c.size, c.time, c.date));
  const std::string image = (dir / "cols.img").string();
  fb::write_image(image, builder.build());
  std::string expected;
  for (const Case& c : cases) {
    std::string name(c.name11, 8);
    name.erase(name.find(' '));
    std::string text = image + "\\" + name + ".BIN";
    text.resize(text.size() <= 44 ? 45 : 125, ' ');
    char tail[64];
    std::snprintf(tail, sizeof tail, " %8ld  %04d/%02d/%02d %02d:%02d\n",
                  static_cast<long>(static_cast<std::int32_t>(c.size)), (c.date >> 9) + 1980, (c.date >> 5) & 0x0F,
                  c.date & 0x1F, c.time >> 11, (c.time >> 5) & 0x3F);
    expected += text + tail;
  }
  EXPECT_EQ(catalogue_listing(image), expected);
}

TEST(CatalogueForm, RootFilesNoImagesAndRefusals) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K360);
  builder.add_file("A.TXT", "abc", fb::Stamp{.time = kStampTime, .date = kStampDate});
  builder.add_directory("SUB");
  builder.add_file("SUB\\B.TXT", "b");
  fb::write_image((dir / "n.img").string(), fb::to_native(builder.build()));
  write_file(dir / "text.txt", std::string("not an image"));
  const std::string image = (dir / "n.img").string();
  const auto padded = [](std::string text) {
    text.resize(text.size() <= 44 ? 45 : 125, ' ');
    return text;
  };
  const std::string first = padded(image + "\\A.TXT");
  const std::string second = padded(image + "\\SUB\\B.TXT");
  EXPECT_EQ(catalogue_listing(image),
            first + "        3  2026/03/14 09:30\n" + second + "        1  2000/01/01 12:00\n");
  EXPECT_EQ(catalogue_listing((dir / "text.txt").string()), "[" + (dir / "text.txt").string() + "]\n");

  fb::write_image((dir / "pc.img").string(), fb::to_pc(fb::Fat12Builder(fb::Capacity::K720).build()));
  DirectRun run;
  try {
    const std::string path = (dir / "pc.img").string();
    list_catalogue_contents(run.context, path, HostFile::open(path, FileMode::Read));
    FAIL() << "no stop";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.number(), 5403);
  }
  EXPECT_EQ(run.captured.out(), "");
}

}  // namespace
}  // namespace velmar::testing
