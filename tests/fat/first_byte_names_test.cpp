// Names whose first byte is a letter of a DOS code page (0x80 up), or 0x05
// standing for 0xE5: listed, extracted and catalogued when the rest of the
// name is a short name's; the bytes that never begin a name still do not.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fat/fat_fixture.h"
#include "fat/mtools_shell.h"

namespace velmar::testing {
namespace {

struct Rest {
  const char* what;
  std::string_view bytes;  // the ten bytes after the first
  bool clean;
};

constexpr std::uint8_t kFirstBytes[] = {0x05, 0x80, 0x90, 0x9A, 0xFF, 0xE5, 0x7F, 0x20};
const Rest kRests[] = {
    {"clean", "CLEAN  TXT", true},
    {"a forbidden character", "FO+BI  TXT", false},
    {"a lower-case letter", "LOWeR  TXT", false},
    {"a control byte", "CT\x01L   TXT", false},
};

bool first_byte_may_pass(std::uint8_t first) { return first == 0x05 || (first >= 0x80 && first != 0xE5); }

// The display name of the eleven bytes: 0x05 shown as 0xE5.
std::string shown_name(std::uint8_t first, std::string_view rest) {
  std::string name(1, static_cast<char>(first == 0x05 ? 0xE5 : first));
  std::string_view base = rest.substr(0, 7);
  base = base.substr(0, base.find(' '));
  return name.append(base).append(".").append(rest.substr(7));
}

// One volume holding a file for every first byte and rest; the names it
// should show, with each file's contents.
struct Volume {
  std::vector<std::uint8_t> image;
  std::map<std::string, std::string> shown;
};

Volume table_volume() {
  fb::Fat12Builder builder(fb::Capacity::K1440);
  std::vector<std::pair<std::string, std::string>> records;
  for (const std::uint8_t first : kFirstBytes) {
    for (const Rest& rest : kRests) {
      std::string name11(1, static_cast<char>(first));
      name11.append(rest.bytes);
      records.emplace_back(name11, "file " + std::to_string(records.size()) + "\n");
      builder.add_file("F" + std::to_string(records.size()), records.back().second);
    }
  }
  Volume volume{builder.build(), {}};
  const auto root = static_cast<std::size_t>(builder.geometry().root_offset());
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::copy_n(records[i].first.begin(), 11, volume.image.begin() + static_cast<std::ptrdiff_t>(root + 32 * i));
  }
  std::size_t i = 0;
  for (const std::uint8_t first : kFirstBytes) {
    for (const Rest& rest : kRests) {
      const bool valid = first_byte_may_pass(first) && rest.clean;
      // A blank, DEL or deleted first byte never passes; the old rule still
      // holds for them whatever follows.
      if (valid) volume.shown[shown_name(first, rest.bytes)] = records[i].second;
      ++i;
    }
  }
  return volume;
}

// The names of the entry lines of a -c listing (columns 1-14).
std::set<std::string> listed_names(const std::string& out) {
  std::set<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 68 || line.starts_with("[") || line.starts_with("VLM")) continue;
    std::string name = line.substr(0, 14);
    while (name.back() == ' ') name.pop_back();
    names.insert(name);
  }
  return names;
}

std::set<std::string> keys_of(const std::map<std::string, std::string>& map) {
  std::set<std::string> keys;
  for (const auto& [key, value] : map) keys.insert(key);
  return keys;
}

TEST(FirstByteNames, ListedExtractedAndCataloguedWhenTheRestIsAShortName) {
  TempDir dir;
  const Volume volume = table_volume();
  ASSERT_EQ(volume.shown.size(), 5u);  // 0x05, 0x80, 0x90, 0x9A, 0xFF, each with the clean rest
  std::filesystem::create_directory(dir / "cat");
  fb::write_image((dir / "cat" / "t.img").string(), volume.image);

  const RunResult listed = run_cli({"-c", "cat/t.img"}, dir.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed_names(listed.out), keys_of(volume.shown)) << listed.out;
  EXPECT_NE(listed.out.find("\n\xE5"
                            "CLEAN.TXT              A  2000/01/01 12:00         7  0002 00004200\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("5 entry(s) total length"), std::string::npos) << listed.out;

  std::filesystem::create_directory(dir / "out");
  const RunResult extracted = run_cli({"-x", "cat/t.img", "out"}, dir.path());
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  std::map<std::string, std::string> expected{{"t.img", "<dir>"}};
  for (const auto& [name, contents] : volume.shown) expected["t.img/" + name] = contents;
  EXPECT_EQ(tree_of(dir / "out"), expected);

  // The catalogue's line of each: image name, path and name, then the size.
  const RunResult catalogued = run_cli({"-m", "cat"}, dir.path());
  ASSERT_EQ(catalogued.status, 0) << catalogued.err;
  std::set<std::string> names;
  std::istringstream lines(catalogued.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("cat/t.img\\")) names.insert(line.substr(10, line.find(' ') - 10));
  }
  EXPECT_EQ(names, keys_of(volume.shown)) << catalogued.out;

  // The salvage scan takes every file the listing shows.
  std::filesystem::create_directory(dir / "salvaged");
  const RunResult salvaged = run_cli({"-a", "cat/t.img", "salvaged"}, dir.path());
  ASSERT_EQ(salvaged.status, 0) << salvaged.err;
  EXPECT_EQ(listed_names(salvaged.out), keys_of(volume.shown)) << salvaged.out;
  EXPECT_EQ(tree_of(dir / "salvaged"), expected);
}

// mdir's lines of files: "NAME EXT size date time long-name" with every
// file given an extension; the short name and the size.
std::set<std::pair<std::string, long>> mdir_files(const std::string& out) {
  std::set<std::pair<std::string, long>> files;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, extension;
    long size = 0;
    if (!(words >> name >> extension >> size) || extension == "<DIR>" || line.starts_with(" ")) continue;
    files.insert({name + "." + extension, size});
  }
  return files;
}

TEST(FirstByteNames, AgreeWithMdirOnVolumesMtoolsMade) {
  if (!mtools_installed()) GTEST_SKIP() << "mformat, mcopy, mmd, mdir or iconv not found; install mtools";
  TempDir dir;
  const std::string image = (dir / "eu.img").string();
  const std::string on = " -i '" + image + "' ";
  mtools_shell("mformat -C" + on + "-f 1440 ::");
  mtools_shell("mmd" + on + "::/Ärger");
  // mtools writes short names in code page 850: É is 0x90, Ü 0x9A, Õ 0xE5
  // (stored as 0x05), Ø 0x9D, Ñ 0xA5.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Éclair.txt", ""},     {"Ünïcode.txt", ""}, {"Õdd.txt", ""},    {"Øre.txt", "Ärger"},   {"Ñandu.txt", ""},
      {"PLAIN.TXT", "Ärger"}, {"$MONEY.TXT", ""},  {"_UNDER.TXT", ""}, {"0ZERO.TXT", "Ärger"},
  };
  std::filesystem::create_directory(dir / "src");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [name, where] = files[i];
    write_file(dir / "src" / name, std::string(100 + 37 * i, static_cast<char>('a' + i)));
    mtools_shell("mcopy" + on + "'" + (dir / "src" / name).string() + "' '::/" + where + "'");
  }
  const std::string mdir = mtools_shell("mdir" + on + "::/ ; mdir" + on + "::/Ärger");

  const RunResult listed = run_cli({"-c", "eu.img"}, dir.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  // velmar shows the bytes of the short names; in code page 850 they read
  // as mdir shows them.
  write_file(dir / "listed", listed.out);
  const std::string as_utf8 = mtools_shell("iconv -f CP850 -t UTF-8 '" + (dir / "listed").string() + "'");
  std::set<std::pair<std::string, long>> shown;
  std::istringstream lines(as_utf8);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, kind, date, time;
    long size = 0;
    if (line.starts_with("[") || !(words >> name >> kind >> date >> time >> size) || kind != "A") continue;
    shown.insert({name, size});
  }
  EXPECT_EQ(shown, mdir_files(mdir)) << as_utf8 << mdir;
  EXPECT_EQ(shown.size(), files.size());

  // Each file extracted has the bytes mcopy copied in.
  std::filesystem::create_directory(dir / "out");
  const RunResult extracted = run_cli({"-x", "eu.img", "out"}, dir.path());
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  std::size_t found = 0;
  for (const auto& [path, contents] : tree_of(dir / "out")) {
    if (contents == "<dir>") continue;
    ++found;
    const auto size = contents.size();
    EXPECT_EQ(contents, std::string(size, contents[0])) << path;
  }
  EXPECT_EQ(found, files.size());

  // The salvage scan finds each of them too.
  std::filesystem::create_directory(dir / "salvaged");
  const RunResult salvaged = run_cli({"-a", "eu.img", "salvaged"}, dir.path());
  ASSERT_EQ(salvaged.status, 0) << salvaged.err;
  std::size_t salvaged_files = 0;
  for (const auto& [path, contents] : tree_of(dir / "salvaged")) {
    if (contents == "<dir>") continue;
    ++salvaged_files;
    EXPECT_EQ(contents, std::string(contents.size(), contents[0])) << path;
  }
  EXPECT_EQ(salvaged_files, files.size()) << salvaged.out;
}

}  // namespace
}  // namespace velmar::testing
