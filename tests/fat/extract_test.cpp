// The extraction of every file (-x) and the numbering of taken host names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "base/fatal.h"
#include "fat/extract.h"
#include "fat/fat_fixture.h"

namespace velmar::testing {
namespace {

// The quotient keeps the pattern from repeating every 256 bytes: byte 0 is 0, byte 256 is 1 (1792
// + 1, modulo 256) and byte 512 is 2. Clusters that were swapped, repeated or left out would
// therefore change the contents.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Built from the range, so zero bytes in the pattern are kept and the text compares with what
// tree_of returns.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Extract, RebuildsTheTreeWithEveryFilesBytes) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("README.TXT", "hello\n");
  builder.add_raw_entry("", raw_entry("EMPTY   TXT", 0x20, 2, 0));  // valid, size 0: no file
  builder.add_directory("A");
  builder.add_directory("B");  // empty, still made
  // 8192 bytes fill 16 clusters of 512 exactly, and 8193 need a 17th for a single byte. Together
  // they catch a last cluster that is dropped, or copied whole instead of cut to the file's size.
  const auto exact = pattern(8192);
  const auto longer = pattern(8193);
  builder.add_file("A\\EXACT.BIN", exact);
  builder.add_file("A\\LONGER.BIN", longer);
  builder.add_directory("A\\C");
  builder.add_file("A\\C\\DEEP.TXT", "deep");
  fb::write_image((dir / "x.img").string(), builder.build());
  std::filesystem::create_directory(dir / "out");

  const RunResult result = run_cli({"-x", "x.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // Lines appear for files alone: A, C and B are made silently, and EMPTY.TXT has neither a line
  // nor a file. A directory's contents follow as soon as the walk reaches it.
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5309I  <x.img> is a 1.4 MB IBM image.\n"
                            "VLM5505I  Extracting <x.img:\\README.TXT> = <out/x.img/README.TXT>\n"
                            "VLM5505I  Extracting <x.img:\\A\\EXACT.BIN> = <out/x.img/A/EXACT.BIN>\n"
                            "VLM5505I  Extracting <x.img:\\A\\LONGER.BIN> = <out/x.img/A/LONGER.BIN>\n"
                            "VLM5505I  Extracting <x.img:\\A\\C\\DEEP.TXT> = <out/x.img/A/C/DEEP.TXT>\n");
  const std::map<std::string, std::string> expected = {
      {"x.img", "<dir>"},
      {"x.img/README.TXT", "hello\n"},
      {"x.img/A", "<dir>"},
      {"x.img/A/EXACT.BIN", text_of(exact)},
      {"x.img/A/LONGER.BIN", text_of(longer)},
      {"x.img/A/C", "<dir>"},
      {"x.img/A/C/DEEP.TXT", "deep"},
      {"x.img/B", "<dir>"},
  };
  EXPECT_EQ(tree_of(dir / "out"), expected);
}

std::time_t modified_at(const std::filesystem::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mtime;
}

// Each directory made from an entry takes its entry's time, as a file of
// the same stamp does; one with a date that names no day keeps the time of
// the extraction, as the image's own directory does. More directories than
// the extraction holds open are stamped alike.
TEST(Extract, DirectoriesTakeTheirEntrysTime) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  const auto stamp_of_day = [](int day) {
    return fb::Stamp{.time = 0x5A6B, .date = static_cast<std::uint16_t>(0x3C80 + day)};
  };
  builder.add_directory("NODATE", fb::Stamp{.time = 0, .date = 0});
  constexpr int kDirectories = 40;
  for (int i = 1; i <= kDirectories; ++i) {
    const std::string name = "D" + std::to_string(i);
    builder.add_directory(name, stamp_of_day(i % 28 + 1));
    builder.add_directory(name + "\\IN", stamp_of_day((i + 7) % 28 + 1));
    builder.add_file(name + "\\IN\\F.TXT", "f", stamp_of_day((i + 7) % 28 + 1));
    builder.add_file(name + "\\G.TXT", "g", stamp_of_day(i % 28 + 1));
  }
  fb::write_image((dir / "t.img").string(), builder.build());
  // A rescue map that has read every sector: -x -e extracts alike.
  write_file(dir / "t.map", std::string("0x00000000 + 1\n0x00000000 0x00168000 +\n"));
  for (const std::vector<std::string>& options : {std::vector<std::string>{"-x"}, {"-x", "-e", "t.map"}}) {
    SCOPED_TRACE(options.size() == 1 ? "-x" : "-x -e");
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "out");
    const std::time_t before = std::time(nullptr);
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"t.img", "out"});
    const RunResult result = run_cli(arguments, dir.path());
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto out = dir / "out" / "t.img";
    for (int i = 1; i <= kDirectories; ++i) {
      const auto directory = out / ("D" + std::to_string(i));
      EXPECT_EQ(modified_at(directory), modified_at(directory / "G.TXT")) << directory;
      EXPECT_EQ(modified_at(directory / "IN"), modified_at(directory / "IN" / "F.TXT")) << directory;
      EXPECT_LT(modified_at(directory), before) << directory;
    }
    EXPECT_GE(modified_at(out / "NODATE"), before);
    EXPECT_GE(modified_at(out), before);
  }
}

TEST(Extract, RerunsNumberTheTakenNames) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K720);
  builder.add_file("README.TXT", "one");
  builder.add_file("MAKEFILE", "all:");
  fb::write_image((dir / "r.img").string(), fb::to_native(builder.build()));
  std::filesystem::create_directory(dir / "out");
  const std::string head = std::string(kBanner) + "VLM5305I  <r.img> is a 720 KB velmar image.\n";

  EXPECT_EQ(run_cli({"-x", "r.img", "out"}, dir.path()).out,
            head +
                "VLM5505I  Extracting <r.img:\\README.TXT> = <out/r.img/README.TXT>\n"
                "VLM5505I  Extracting <r.img:\\MAKEFILE> = <out/r.img/MAKEFILE>\n");
  // Each taken candidate gives one warning before the next is tried. README.TXT has its extension
  // replaced by the number, while MAKEFILE has none and gets the number appended.
  EXPECT_EQ(run_cli({"-x", "r.img", "out"}, dir.path()).out,
            head +
                "VLM5504W  File already exists <out/r.img/README.TXT>\n"
                "VLM5505I  Extracting <r.img:\\README.TXT> = <out/r.img/README.001>\n"
                "VLM5504W  File already exists <out/r.img/MAKEFILE>\n"
                "VLM5505I  Extracting <r.img:\\MAKEFILE> = <out/r.img/MAKEFILE.001>\n");
  // The trailing slash must not show up doubled in the host paths. Numbering starts over from the
  // plain name, so this run warns about both earlier copies before it settles on 002.
  const RunResult third = run_cli({"-x", "r.img", "out/"}, dir.path());
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(third.out, head +
                           "VLM5504W  File already exists <out/r.img/README.TXT>\n"
                           "VLM5504W  File already exists <out/r.img/README.001>\n"
                           "VLM5505I  Extracting <r.img:\\README.TXT> = <out/r.img/README.002>\n"
                           "VLM5504W  File already exists <out/r.img/MAKEFILE>\n"
                           "VLM5504W  File already exists <out/r.img/MAKEFILE.001>\n"
                           "VLM5505I  Extracting <r.img:\\MAKEFILE> = <out/r.img/MAKEFILE.002>\n");
  const auto tree = tree_of(dir / "out" / "r.img");
  // Two files from each of three runs: no run replaced the copy of an earlier one.
  EXPECT_EQ(tree.size(), 6u);
  for (const char* name : {"README.TXT", "README.001", "README.002"}) EXPECT_EQ(tree.at(name), "one") << name;
  for (const char* name : {"MAKEFILE", "MAKEFILE.001", "MAKEFILE.002"}) EXPECT_EQ(tree.at(name), "all:") << name;
}

TEST(PickHostFileName, NumbersUntilFree) {
  struct Case {
    const char* wanted;
    // Created before the call, in the order in which the picker will meet them, because the
    // expected warnings are built in this order. A final / makes a directory and a final @ a
    // dangling link; neither mark is part of the name.
    std::vector<std::string> taken;
    const char* picked;
  };
  // An extension of three digits is counted on, so LOG.099 gives LOG.100. DATA.1 has one digit and
  // starts at 001, not 002. The name is cut at its first dot, which turns A.B.TXT into A.001.
  const Case cases[] = {
      {"FREE.TXT", {}, "FREE.TXT"},
      {"README.TXT", {"README.TXT"}, "README.001"},
      {"README.TXT", {"README.TXT", "README.001"}, "README.002"},
      {"MAKEFILE", {"MAKEFILE"}, "MAKEFILE.001"},
      {"DATA.1", {"DATA.1"}, "DATA.001"},
      {"LOG.099", {"LOG.099"}, "LOG.100"},
      {"LOG.009", {"LOG.009"}, "LOG.010"},
      {"LOG.998", {"LOG.998"}, "LOG.999"},
      {"A.B.TXT", {"A.B.TXT"}, "A.001"},
      {"DIRNAME.TXT", {"DIRNAME.TXT/"}, "DIRNAME.001"},  // a directory takes the name
      {"LINK.TXT", {"LINK.TXT@"}, "LINK.001"},           // so does a dangling link
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The dot of the directory part is never looked at.
    const std::filesystem::path base = dir / "d.d";
    std::filesystem::create_directory(base);
    std::string lines;
    for (const auto& name : c.taken) {
      if (name.back() == '/') {
        std::filesystem::create_directory(base / name.substr(0, name.size() - 1));
      } else if (name.back() == '@') {
        // The target is never created, so a check that followed the link would find nothing and
        // call the name free.
        std::filesystem::create_symlink(dir / "nowhere", base / name.substr(0, name.size() - 1));
      } else {
        write_file(base / name, std::string("old"));
      }
    }
    for (const auto& name : c.taken) {
      // The marks are taken off because the warnings carry the name as it is on disk.
      const std::string bare = (name.back() == '/' || name.back() == '@') ? name.substr(0, name.size() - 1) : name;
      lines += "VLM5504W  File already exists <" + (base / bare).string() + ">\n";
    }
    CapturedConsole captured;
    std::string host = base.string() + "/";
    // Index of the first character of the file name, just behind the slash. The picker changes
    // host in place from there on, and the dot in d.d before it must not be taken for the start of
    // an extension.
    const std::size_t start = host.size();
    host += c.wanted;
    const auto directory = HostDirectory::open(base.string(), LastLink::Refuse);
    // A fatal check, because the directory is dereferenced on the next line.
    ASSERT_TRUE(directory);
    pick_host_file_name(captured.console(), *directory, host, start);
    EXPECT_EQ(host, (base / c.picked).string()) << c.wanted;
    EXPECT_EQ(captured.out(), lines) << c.wanted;
  }
}

TEST(PickHostFileName, StopsAfter999) {
  TempDir dir;
  write_file(dir / "LOG.999", std::string("old"));
  CapturedConsole captured;
  std::string host = (dir / "LOG.999").string();
  try {
    const auto directory = HostDirectory::open(dir.path().string(), LastLink::Refuse);
    ASSERT_TRUE(directory);
    // The 1 steps over the separator, so the name part is LOG.999. The number has no room beyond
    // three digits, and the call must throw instead of going on to a name such as LOG.1000.
    pick_host_file_name(captured.console(), *directory, host, dir.path().string().size() + 1);
    // Reached only when nothing was thrown; it ends the test at once, so the check of the output
    // is skipped.
    FAIL() << "no stop";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.number(), 5512);
    EXPECT_EQ(error.text(), "no free file name for <" + (dir / "LOG.999").string() + ">");
  }
  // The taken name is still reported once before the stop.
  EXPECT_EQ(captured.out(), "VLM5504W  File already exists <" + (dir / "LOG.999").string() + ">\n");
}

TEST(HostDirectories, Exist) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  write_file(dir / "file", std::string("f"));
  EXPECT_TRUE(directory_exists("C:"));  // a bare drive, never looked up
  EXPECT_TRUE(directory_exists("A:"));
  EXPECT_TRUE(directory_exists((dir / "real").string()));
  // A link to a directory counts as one here, so a destination may be a link, unlike the
  // directories that the extraction makes below it.
  EXPECT_TRUE(directory_exists((dir / "link").string()));
  EXPECT_FALSE(directory_exists((dir / "file").string()));
  EXPECT_FALSE(directory_exists((dir / "missing").string()));
  // The drive rule covers a letter and a colon alone; with a further character behind them it does
  // not apply.
  EXPECT_FALSE(directory_exists("C:x"));
}

TEST(HostDirectories, FatNamesLoseTheirSeparators) {
  EXPECT_EQ(host_name_for("README.TXT"), "README.TXT");
  EXPECT_EQ(host_name_for("/ETC/PWD"), "_ETC_PWD");
  // Separators turn into one underscore each and dots stay. With no separator left, the .. in the
  // middle is no longer a path component of its own.
  EXPECT_EQ(host_name_for("A\\..\\B.."), "A_.._B..");
}

TEST(Extract, HostDirectoryIsNamedAfterTheImagesLastComponent) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K180);
  builder.add_directory("SUB");
  builder.add_directory("SUB\\DEEP");
  builder.add_file("SUB\\DEEP\\F.TXT", "f");
  std::filesystem::create_directories(dir / "disks");
  std::filesystem::create_directories(dir / "out");
  fb::write_image((dir / "disks" / "a.img").string(), builder.build());
  const RunResult result = run_cli({"-x", "disks/a.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // The left side keeps the image path as it was given, while the host side uses a.img without
  // disks. SUB and DEEP hold no files directly on the way down, and are made without a line.
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5313I  <disks/a.img> is a 180 KB IBM image.\n"
                            "VLM5505I  Extracting <disks/a.img:\\SUB\\DEEP\\F.TXT> = <out/a.img/SUB/DEEP/F.TXT>\n");
  EXPECT_EQ(read_file(dir / "out" / "a.img" / "SUB" / "DEEP" / "F.TXT"), bytes_of("f"));
}

TEST(Extract, Refusals) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("A.TXT", "a");
  fb::write_image((dir / "pc.img").string(), fb::to_pc(builder.build()));
  fb::write_image((dir / "x.img").string(), builder.build());
  std::filesystem::create_directory(dir / "out");

  RunResult result = run_cli({"-x", "pc.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 1);
  // The kind of image is reported before the refusal, so the image was opened and recognised
  // first.
  EXPECT_EQ(result.out, std::string(kBanner) + "VLM5314I  <pc.img> is a 1.4 MB PC image.\n");
  EXPECT_EQ(result.err, error_output(5604, "image file [pc.img] has to be converted first"));

  result = run_cli({"-x", "x.img", "missing"}, dir.path());
  // Nothing but the banner comes out: the destination is checked before the image is reported on.
  EXPECT_EQ(result.out, kBanner);
  EXPECT_EQ(result.err, error_output(5601, "specified directory <missing> does not exist"));

  result = run_cli({"-x", "none.img", "out"}, dir.path());
  EXPECT_EQ(result.err, error_output(5603, "opening image file <none.img>"));

  result = run_cli({"-x", "TOOLONGNAME.IMG", "out"}, dir.path());
  // TOOLONGNAME has 11 characters, the number in the message. No such file exists, yet the length
  // is reported and not a failed open, so the name is checked first.
  EXPECT_EQ(result.err, error_output(1811, "file name too long (0,11)=11"));

  // Into the directory that holds the image: the host directory named
  // after the image is the image file itself.
  result = run_cli({"-x", "x.img", "."}, dir.path());
  EXPECT_EQ(result.err, error_output(5205, "0011 creating directory <./x.img>"));
  // 1440 * 1024 bytes: the image keeps its size although its own path was wanted for a directory.
  EXPECT_EQ(read_file(dir / "x.img").size(), 1474560u);

  // None of the refused runs left anything in the destination, not even an empty directory for the
  // image.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));

  // A destination whose path with the file's name is longer than the host
  // takes in one path: the files are made relative to their directory.
  std::string deep = "out";
  while (deep.size() + std::string("/x.img").size() < 4090) deep += "/.";
  // Each "/." adds two characters and still means the same directory. The loop ends with 4091
  // characters for the path up to x.img, which fits a limit of 4096 with its end mark; "/A.TXT"
  // makes 4097, which does not.
  result = run_cli({"-x", "x.img", deep}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  const std::string host_file = deep + "/x.img/A.TXT";
  EXPECT_EQ(result.out, std::string(kBanner) + "VLM5309I  <x.img> is a 1.4 MB IBM image.\n" +
                            "VLM5505I  Extracting <x.img:\\A.TXT> = <" + host_file + ">\n");
  // Read back by the short path, which is the same place without the added "/." parts.
  EXPECT_EQ(read_file(dir / "out" / "x.img" / "A.TXT"), bytes_of("a"));
  std::filesystem::remove_all(dir / "out" / "x.img");
}

}  // namespace
}  // namespace velmar::testing
