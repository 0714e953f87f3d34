// Volumes made by dosfstools and mtools: what mdir lists, -c lists; what
// mcopy extracts, -x and -a extract, with the dates mcopy -m gives. Fresh
// volumes, used ones whose files and directories lie in pieces, and
// volumes laid out otherwise than the standard way of their capacity.
// Skipped when the tools are missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "fat/fat_fixture.h"
#include "fat/fat_table.h"
#include "fat/layout.h"
#include "fat/mtools_shell.h"
#include "image/image_file.h"

namespace velmar::testing {
namespace {

bool tools_present() {
  const std::string check = std::string(kMtoolsEnvironment) +
                            "sh -c 'command -v mkfs.fat && command -v mcopy && "
                            "command -v mmd && command -v mdir' >/dev/null 2>&1";
  return std::system(check.c_str()) == 0;
}

// Runs a shell command with the tools on the path; its standard output.
std::string shell(const std::string& command) { return shell_output(std::string(kMtoolsEnvironment) + command); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

using Listing = std::map<std::string, std::set<std::pair<std::string, long>>>;

// mdir -/ : "Directory for ::/A/C" opens each directory's lines; a file's
// line holds its name in columns 1-8, its extension in 10-12, then its size.
Listing mdir_listing(const std::string& out) {
  Listing listing;
  std::istringstream lines(out);
  std::string line;
  std::string directory;
  while (std::getline(lines, line)) {
    if (line.starts_with("Directory for ::")) {
      std::string path = line.substr(16);
      if (path.back() != '/') path += '/';
      for (char& c : path) c = c == '/' ? '\\' : c;
      directory = path;
      continue;
    }
    if (line.starts_with("Total files listed")) break;
    if (directory.empty() || line.size() < 13 || line.find("<DIR>") != std::string::npos || line[0] == ' ') continue;
    auto trim = [](std::string text) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    };
    const std::string name = trim(line.substr(0, 8));
    const std::string extension = trim(line.substr(9, 3));
    long size = 0;
    std::istringstream(line.substr(12)) >> size;
    listing[directory].insert({upper(extension.empty() ? name : name + "." + extension), size});
  }
  return listing;
}

// velmar -c: "[img]:[\A\]" opens each directory; file lines hold the name
// in columns 1-14 and the size in 46-53.
Listing contents_listing(const std::string& out) {
  Listing listing;
  std::istringstream lines(out);
  std::string line;
  std::string directory;
  while (std::getline(lines, line)) {
    const auto bracket = line.find("]:[");
    if (line.starts_with("[") && bracket != std::string::npos) {
      directory = line.substr(bracket + 3, line.size() - bracket - 4);
      continue;
    }
    if (directory.empty() || line.size() < 68 || line.substr(14, 7) != "       ") continue;
    std::string name = line.substr(0, 14);
    while (name.back() == ' ') name.pop_back();
    listing[directory].insert({name, std::stol(line.substr(45, 8))});
  }
  return listing;
}

std::string text_file(const std::string& word, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + " of " + word + "\n";
  return text;
}

class RealImageTest : public ::testing::TestWithParam<int> {};

TEST_P(RealImageTest, AgreesWithMtools) {
  if (!tools_present()) GTEST_SKIP() << "mkfs.fat, mmd, mcopy or mdir not found; install dosfstools and mtools";
  const int kilobytes = GetParam();
  TempDir dir;
  const std::string image = (dir / "vol.img").string();
  shell("mkfs.fat -C '" + image + "' " + std::to_string(kilobytes) + " >/dev/null");
  // Directories made one after another lie in adjacent clusters.
  shell("mmd -i '" + image + "' ::/A ::/B ::/A/C ::/D");
  struct File {
    std::string where, name;
    int lines;
  };
  const std::vector<File> files = {
      {"", "ROOT.TXT", 5},      {"", "0ZERO.TXT", 30},  {"", "ZULU.TXT", 400},     {"A/", "F2.TXT", 2},
      {"A/", "lower.txt", 900}, {"A/", "MAKEFILE", 50}, {"A/C/", "BIG.TXT", 1200}, {"B/", "BEE.TXT", 10},
  };
  std::filesystem::create_directory(dir / "src");
  for (const auto& [where, name, lines] : files) {
    write_file(dir / "src" / name, text_file(name, lines));
    shell("mcopy -i '" + image + "' '" + (dir / "src" / name).string() + "' ::/" + where);
  }

  // Every name and size mdir lists is in the -c listing of that directory.
  const Listing expected = mdir_listing(shell("mdir -/ -i '" + image + "' ::"));
  const RunResult listed = run_cli({"-c", "vol.img"}, dir.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Listing shown = contents_listing(listed.out);
  ASSERT_EQ(expected.size(), 4u);  // the root, A, A/C and B hold files; D is empty
  for (const auto& [directory, entries] : expected) {
    for (const auto& entry : entries) {
      EXPECT_TRUE(shown.contains(directory) && shown.at(directory).contains(entry))
          << directory << entry.first << " " << entry.second << "\n"
          << listed.out;
    }
  }

  // -x extracts, for each file, exactly the bytes mcopy extracts.
  std::filesystem::create_directory(dir / "mc");
  shell("mcopy -s -i '" + image + "' '::*' '" + (dir / "mc").string() + "/'");
  std::filesystem::create_directory(dir / "out");
  const RunResult extracted = run_cli({"-x", "vol.img", "out"}, dir.path());
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  std::map<std::string, std::string> from_mcopy;
  for (const auto& [path, contents] : tree_of(dir / "mc")) {
    if (contents != "<dir>") from_mcopy["vol.img/" + upper(path)] = contents;
  }
  ASSERT_EQ(from_mcopy.size(), files.size());
  std::map<std::string, std::string> from_velmar = tree_of(dir / "out");
  std::erase_if(from_velmar, [](const auto& item) { return item.second == "<dir>"; });
  EXPECT_EQ(from_velmar, from_mcopy);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out" / "vol.img" / "D"));

  // -a finds every one of them and extracts it into one directory.
  std::filesystem::create_directory(dir / "salvaged");
  const RunResult salvaged = run_cli({"-a", "vol.img", "salvaged"}, dir.path());
  ASSERT_EQ(salvaged.status, 0) << salvaged.err;
  for (const auto& [where, name, lines] : files) {
    const auto path = dir / "salvaged" / "vol.img" / upper(name);
    ASSERT_TRUE(std::filesystem::exists(path)) << name << "\n" << salvaged.out;
    EXPECT_EQ(read_file(path), read_file(dir / "src" / name)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(FourCapacities, RealImageTest, ::testing::Values(1440, 720, 1200, 360));

bool mtools_present() {
  const std::string check = std::string(kMtoolsEnvironment) +
                            "sh -c 'command -v mformat && command -v mcopy && "
                            "command -v mmd && command -v mdel && command -v mdir' "
                            ">/dev/null 2>&1";
  return std::system(check.c_str()) == 0;
}

// Every regular file below root, by its path relative to root, with its
// bytes and its modification time.
std::map<std::string, std::pair<std::string, std::time_t>> files_with_times(const std::filesystem::path& root) {
  std::map<std::string, std::pair<std::string, std::time_t>> files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    struct stat status {};
    ::stat(item.path().c_str(), &status);
    const auto bytes = read_file(item.path());
    files[upper(item.path().lexically_relative(root).string())] = {std::string(bytes.begin(), bytes.end()),
                                                                   status.st_mtime};
  }
  return files;
}

// mformat's options for a volume of the capacity: its own preset, or for
// DMF, which has none, the geometry with the cluster size and root
// directory DMF disks carry.
std::string mformat_geometry(int kilobytes) {
  if (kilobytes == 1680) return "-t 80 -h 2 -s 21 -c 4 -r 1 ";
  return "-f " + std::to_string(kilobytes) + " ";
}

// A floppy as a user leaves it, made by mtools on one capacity: a
// directory made first, ten files of which every other one is deleted, a
// larger file written into the gaps, forty files into the directory after
// that (it grows into clusters behind the others), a file deleted and
// written again larger, and a directory two levels down.
class UsedFloppyTest : public ::testing::TestWithParam<int> {};

TEST_P(UsedFloppyTest, AgreesWithMtools) {
  if (!mtools_present()) GTEST_SKIP() << "mformat, mcopy, mmd, mdel or mdir not found; install mtools";
  const int kilobytes = GetParam();
  TempDir dir;
  const std::string image = (dir / "used.img").string();
  const std::string on = " -i '" + image + "' ";
  std::filesystem::create_directory(dir / "src");
  const auto copy_in = [&](const std::string& name, const std::string& contents, const std::string& where) {
    write_file(dir / "src" / name, contents);
    shell("mcopy" + on + "'" + (dir / "src" / name).string() + "' ::/" + where);
  };
  shell("mformat -C" + on + mformat_geometry(kilobytes) + " ::");
  shell("mmd" + on + "::/SUB");
  for (int i = 0; i < 10; ++i)
    copy_in("F" + std::to_string(i) + ".TXT", text_file("F" + std::to_string(i), 20 + 9 * i), "");
  shell("mdel" + on + "::/F1.TXT ::/F3.TXT ::/F5.TXT ::/F7.TXT ::/F9.TXT");
  copy_in("BIG.TXT", text_file("BIG", 1400).substr(0, 20000), "");
  for (int i = 0; i < 40; ++i)
    copy_in("S" + std::to_string(i) + ".TXT", text_file("S" + std::to_string(i), 3 + i), "SUB/");
  shell("mdel" + on + "::/F2.TXT");
  copy_in("F2.TXT", text_file("F2 again", 150), "");
  shell("mmd" + on + "::/SUB/DEEP");
  copy_in("LOG.001", text_file("LOG", 60), "SUB/DEEP/");
  copy_in("LAST.TXT", text_file("LAST", 70), "");
  // Every name and size mdir lists is in the -c listing of that directory.
  const Listing expected = mdir_listing(shell("mdir -/" + on + "::"));
  const RunResult listed = run_cli({"-c", "used.img"}, dir.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Listing shown = contents_listing(listed.out);
  ASSERT_EQ(expected.size(), 3u);  // the root, SUB and SUB/DEEP
  std::size_t files = 0;
  for (const auto& [directory, entries] : expected) {
    for (const auto& entry : entries) {
      ++files;
      EXPECT_TRUE(shown.contains(directory) && shown.at(directory).contains(entry))
          << directory << entry.first << " " << entry.second << "\n"
          << listed.out;
    }
  }
  EXPECT_EQ(files, 5u + 1u + 40u + 1u + 1u);

  // BIG.TXT and SUB lie in pieces, or this would not be the used floppy
  // it claims to be.
  const std::vector<std::uint8_t> bytes = read_file(image);
  const ImageFile record = record_of_length(static_cast<std::int64_t>(bytes.size()));
  const FatPlace place = fat_place_of(record);
  const FatTable table = fat_table_from(
      record, std::span<const std::uint8_t>(bytes).subspan(static_cast<std::size_t>(place.first_copy_offset)));
  for (const std::string name : {"BIG.TXT ", "SUB     "}) {
    // SUB's 42 records fill one cluster of 2048 bytes (DMF's) and grow no
    // further.
    if (name.starts_with("SUB") && 42 * 32 <= record.cluster_size) continue;
    const std::size_t at = listed.out.find("\n" + name);
    ASSERT_NE(at, std::string::npos) << name;
    const auto cluster = static_cast<std::uint16_t>(std::stoul(listed.out.substr(at + 1 + 56, 4), nullptr, 16));
    const auto size = static_cast<std::int32_t>(std::stol(listed.out.substr(at + 1 + 45, 8)));
    const auto chain = sound_chain(
        table, cluster,
        ChainTarget{.is_directory = name.starts_with("SUB"), .size = size, .cluster_size = record.cluster_size});
    EXPECT_GT(runs_of(chain).size(), 1u) << name;
  }

  // -x writes, for every file, the bytes and the time mcopy -m writes.
  std::filesystem::create_directory(dir / "mc");
  shell("mcopy -s -m" + on + "'::*' '" + (dir / "mc").string() + "/'");
  std::filesystem::create_directory(dir / "out");
  const RunResult extracted = run_cli({"-x", "used.img", "out"}, dir.path());
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  const auto from_mcopy = files_with_times(dir / "mc");
  ASSERT_EQ(from_mcopy.size(), files);
  EXPECT_EQ(files_with_times(dir / "out" / "used.img"), from_mcopy);

  // -a finds every live file, with its bytes, in its one directory.
  std::filesystem::create_directory(dir / "saved");
  const RunResult salvaged = run_cli({"-a", "used.img", "saved"}, dir.path());
  ASSERT_EQ(salvaged.status, 0) << salvaged.err;
  for (const auto& [path, contents] : from_mcopy) {
    const std::string name = std::filesystem::path(path).filename().string();
    const auto saved = dir / "saved" / "used.img" / name;
    ASSERT_TRUE(std::filesystem::exists(saved)) << name << "\n" << salvaged.out;
    const auto bytes = read_file(saved);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), contents.first) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(FiveCapacities, UsedFloppyTest, ::testing::Values(1440, 720, 1200, 360, 180));
INSTANTIATE_TEST_SUITE_P(DmfExtraDensityAndEightSectors, UsedFloppyTest, ::testing::Values(1680, 2880, 320, 160));

// The files below root by their paths from root, upper case, with their
// sizes: as -m lists them, and as mcopy writes them.
std::set<std::pair<std::string, long>> catalogue_files(const std::string& out, const std::string& prefix) {
  std::set<std::pair<std::string, long>> files;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(prefix)) continue;
    std::istringstream fields(line.substr(prefix.size()));
    std::string path;
    long size = 0;
    fields >> path >> size;
    files.insert({path, size});
  }
  return files;
}

// What velmar's -c, -x, -a and -m make of the image at dir/name (an IBM
// image, or its native form when native) against mdir and mcopy -m.
void expect_agrees_with_mtools(const TempDir& dir, const std::string& name, bool native) {
  const std::string image = (dir / name).string();
  const std::string on = " -i '" + image + "' ";
  const std::string tag = native ? "nat-" : "";
  const std::string velmar_name = native ? "native.img" : name;
  const std::vector<std::uint8_t> bytes = read_file(dir / name);
  fb::write_image((dir / velmar_name).string(), native ? fb::to_native(bytes) : bytes);

  const Listing expected = mdir_listing(shell("mdir -/" + on + "::"));
  const RunResult listed = run_cli({"-c", velmar_name}, dir.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Listing shown = contents_listing(listed.out);
  std::set<std::pair<std::string, long>> all;
  for (const auto& [directory, entries] : expected) {
    for (const auto& entry : entries) {
      all.insert({directory.substr(1) + entry.first, entry.second});
      EXPECT_TRUE(shown.contains(directory) && shown.at(directory).contains(entry))
          << directory << entry.first << " " << entry.second << "\n"
          << listed.out;
    }
  }

  const auto mc = dir / (tag + "mc-" + name);
  std::filesystem::create_directory(mc);
  shell("mcopy -s -m" + on + "'::*' '" + mc.string() + "/'");
  const auto from_mcopy = files_with_times(mc);
  ASSERT_EQ(from_mcopy.size(), all.size());
  const auto out = dir / (tag + "x-" + name);
  std::filesystem::create_directory(out);
  const RunResult extracted = run_cli({"-x", velmar_name, out.filename().string()}, dir.path());
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(files_with_times(out / velmar_name), from_mcopy);

  const auto saved = dir / (tag + "a-" + name);
  std::filesystem::create_directory(saved);
  const RunResult salvaged = run_cli({"-a", velmar_name, saved.filename().string()}, dir.path());
  ASSERT_EQ(salvaged.status, 0) << salvaged.err;
  for (const auto& [path, contents] : from_mcopy) {
    const std::string file = std::filesystem::path(path).filename().string();
    ASSERT_TRUE(std::filesystem::exists(saved / velmar_name / file)) << file << "\n" << salvaged.out;
    const auto got = read_file(saved / velmar_name / file);
    EXPECT_EQ(std::string(got.begin(), got.end()), contents.first) << file;
  }

  const auto tree = dir / (tag + "tree-" + name);
  std::filesystem::create_directory(tree);
  std::filesystem::copy_file(dir / velmar_name, tree / velmar_name);
  const RunResult catalogued = run_cli({"-m", tree.filename().string()}, dir.path());
  ASSERT_EQ(catalogued.status, 0) << catalogued.err;
  EXPECT_EQ(catalogue_files(catalogued.out, tree.filename().string() + "/" + velmar_name + "\\"), all)
      << catalogued.out;
}

// The volume's own block is sound and not the standard layout: or the
// volume would not test what it is made for.
void expect_own_layout(const std::filesystem::path& path) {
  const std::vector<std::uint8_t> bytes = read_file(path);
  const ImageFile record = record_of_length(static_cast<std::int64_t>(bytes.size()));
  EXPECT_NE(volume_layout(record, std::span(bytes).first(512)), standard_layout(record));
}

// mformat with another cluster size, root size, reserved sectors or one
// FAT copy, on every capacity: files in the root and two levels down, one
// of them written into the gap a deleted one left.
struct Formatted {
  int kilobytes;
  const char* option;
};

class OtherLayoutTest : public ::testing::TestWithParam<Formatted> {};

TEST_P(OtherLayoutTest, AgreesWithMtools) {
  if (!mtools_present()) GTEST_SKIP() << "mformat, mcopy, mmd, mdel or mdir not found; install mtools";
  const auto& [kilobytes, option] = GetParam();
  TempDir dir;
  const std::string image = (dir / "other.img").string();
  const std::string on = " -i '" + image + "' ";
  shell("mformat -C" + on + "-f " + std::to_string(kilobytes) + " " + option + " ::");
  expect_own_layout(image);
  shell("mmd" + on + "::/SUB ::/SUB/DEEP");
  std::filesystem::create_directory(dir / "src");
  const auto copy_in = [&](const std::string& file, const std::string& contents, const std::string& where) {
    write_file(dir / "src" / file, contents);
    shell("mcopy" + on + "'" + (dir / "src" / file).string() + "' ::/" + where);
  };
  copy_in("ROOT.TXT", text_file("ROOT", 4), "");
  copy_in("GAP.TXT", text_file("GAP", 30), "");
  copy_in("KEEP.TXT", text_file("KEEP", 20), "");
  shell("mdel" + on + "::/GAP.TXT");
  copy_in("BIG.TXT", text_file("BIG", 900), "SUB/");
  for (int i = 0; i < 20; ++i) copy_in("S" + std::to_string(i) + ".TXT", text_file("S", i + 1), "SUB/");
  copy_in("DEEP.TXT", text_file("DEEP", 50), "SUB/DEEP/");
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "ibm");
    expect_agrees_with_mtools(dir, "other.img", native);
  }
}

INSTANTIATE_TEST_SUITE_P(FiveCapacities, OtherLayoutTest,
                         ::testing::Values(Formatted{1440, "-c 2"}, Formatted{1440, "-r 10"}, Formatted{1440, "-R 3"},
                                           Formatted{1440, "-d 1"}, Formatted{720, "-c 4"}, Formatted{720, "-r 10"},
                                           Formatted{720, "-R 3"}, Formatted{720, "-d 1"}, Formatted{1200, "-c 2"},
                                           Formatted{1200, "-r 10"}, Formatted{1200, "-R 3"}, Formatted{1200, "-d 1"},
                                           Formatted{360, "-c 1"}, Formatted{360, "-r 10"}, Formatted{360, "-R 3"},
                                           Formatted{360, "-d 1"}, Formatted{180, "-c 2"}, Formatted{180, "-r 10"},
                                           Formatted{180, "-R 3"}, Formatted{180, "-d 1"}),
                         [](const ::testing::TestParamInfo<Formatted>& info) {
                           std::string name = std::to_string(info.param.kilobytes) + "_" + info.param.option;
                           std::erase_if(name, [](char c) { return c == '-' || c == ' '; });
                           return name;
                         });

// Every directory below root, by its path relative to root, with its
// modification time.
std::map<std::string, std::time_t> directories_with_times(const std::filesystem::path& root) {
  std::map<std::string, std::time_t> directories;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_directory()) continue;
    struct stat status {};
    ::stat(item.path().c_str(), &status);
    directories[upper(item.path().lexically_relative(root).string())] = status.st_mtime;
  }
  return directories;
}

// Directories written with their dates by mcopy -m come back out of -x
// (and -x -n) with the times mcopy -m gives them, each set after what it
// holds was written.
TEST(DirectoryDates, AgreeWithMcopy) {
  if (!mtools_present()) GTEST_SKIP() << "mformat or mcopy not found; install mtools";
  TempDir dir;
  const auto src = dir / "src" / "OLD";
  std::filesystem::create_directories(src / "DEEP" / "DEEPER");
  std::filesystem::create_directories(src / "EMPTY");
  write_file(src / "G.TXT", std::string("g"));
  write_file(src / "DEEP" / "F.TXT", std::string("f"));
  write_file(src / "DEEP" / "DEEPER" / "E.TXT", std::string("e"));
  const std::pair<std::filesystem::path, const char*> times[] = {
      {src / "G.TXT", "1995-06-15 10:20:30"},
      {src / "DEEP" / "F.TXT", "1996-01-02 03:04:06"},
      {src / "DEEP" / "DEEPER" / "E.TXT", "2001-12-24 18:00:00"},
      {src / "DEEP" / "DEEPER", "1999-07-08 09:10:12"},
      {src / "DEEP", "1994-02-03 04:05:06"},
      {src / "EMPTY", "1990-05-06 07:08:10"},
      {src, "1993-03-04 05:06:08"},
  };
  for (const auto& [path, moment] : times) shell("touch -d '" + std::string(moment) + "' '" + path.string() + "'");
  const std::string image = (dir / "d.img").string();
  const std::string on = " -i '" + image + "' ";
  shell("mformat -C" + on + "-f 1440 ::");
  shell("mcopy -s -m" + on + "'" + src.string() + "' ::/");
  std::filesystem::create_directory(dir / "mc");
  shell("mcopy -s -m" + on + "'::*' '" + (dir / "mc").string() + "/'");
  const auto from_mcopy = directories_with_times(dir / "mc");
  ASSERT_EQ(from_mcopy.size(), 4u);
  for (const bool long_names : {false, true}) {
    SCOPED_TRACE(long_names ? "-x -n" : "-x");
    const std::string out = long_names ? "outn" : "out";
    std::filesystem::create_directory(dir / out);
    const RunResult extracted = run_cli(
        long_names ? std::vector<std::string>{"-x", "-n", "d.img", out} : std::vector<std::string>{"-x", "d.img", out},
        dir.path());
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    EXPECT_EQ(directories_with_times(dir / out / "d.img"), from_mcopy);
    EXPECT_EQ(files_with_times(dir / out / "d.img"), files_with_times(dir / "mc"));
    // The image's own directory, the root's, has no entry: it keeps the
    // time of its making.
    struct stat root {};
    ::stat((dir / out / "d.img").c_str(), &root);
    EXPECT_GT(root.st_mtime, from_mcopy.at("OLD"));
  }
}

// Shaped like the FreeDOS boot disks a common script makes: 1.44 MB with
// 2 sectors per cluster, 224 root entries and 9 sectors per FAT, the
// system files in the root and the rest in subdirectories.
TEST(FreeDosBootDisk, AgreesWithMtools) {
  if (!mtools_present()) GTEST_SKIP() << "mcopy or mdir not found; install mtools";
  fb::Fat12Builder builder(fb::Capacity::K1440, fb::LayoutChange{.sectors_per_cluster = 2});
  ASSERT_EQ(builder.geometry().root_entries, 224);
  ASSERT_EQ(builder.geometry().sectors_per_fat, 9);
  const fb::Stamp stamp{.time = 0x5A6B, .date = 0x3C8E};  // 2010/04/14 11:19:22
  builder.add_volume_label("FREEDOS");
  builder.add_file("KERNEL.SYS", text_file("KERNEL", 1100), stamp);
  builder.add_file("COMMAND.COM", text_file("COMMAND", 2400), stamp);
  builder.add_directory("FDOS", stamp);
  builder.add_directory("FDOS\\BIN", stamp);
  builder.add_file("CONFIG.SYS", text_file("CONFIG", 12), stamp);
  builder.add_file("README.TXT", text_file("README", 90), stamp);
  builder.add_file("FDOS\\AUTOEXEC.BAT", text_file("AUTOEXEC", 8), stamp);
  for (const char* name : {"EDIT.EXE", "FDISK.EXE", "FORMAT.EXE", "SYS.COM", "XCOPY.EXE"}) {
    builder.add_file(std::string("FDOS\\BIN\\") + name, text_file(name, 700), stamp);
  }
  TempDir dir;
  fb::write_image((dir / "freedos.img").string(), builder.build());
  expect_own_layout(dir / "freedos.img");
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "ibm");
    expect_agrees_with_mtools(dir, "freedos.img", native);
  }
}

}  // namespace
}  // namespace velmar::testing
