// The damage report and the extraction of a rescued image, checked against
// mtools' own reading of the image before the damage: for each pattern of
// unread sectors, every file mcopy reads is extracted with mcopy's bytes or
// named in a warning, and only the files whose entries lay in a directory
// sector not read are missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fat/mtools_shell.h"
#include "support/cli.h"
#include "support/fake_disk.h"
#include "support/patterns.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

// mtools in its own environment, for each command it runs.
std::string mtools(const std::string& command) { return mtools_shell(command); }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// The files below a host directory by their path from it ("SUB/S01.TXT",
// upper case) and their bytes.
std::map<std::string, std::vector<std::uint8_t>> files_below(const std::filesystem::path& root) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    files[upper(std::filesystem::relative(item.path(), root).string())] = read_file(item.path());
  }
  return files;
}

// The clusters of a file or directory of the volume, in chain order, as
// mshowfat tells them ("::/SUB <150> <160-161>").
std::vector<int> chain_of(const std::filesystem::path& image, const std::string& path) {
  const std::string out = mtools("mshowfat -i " + image.string() + " ::/" + path);
  std::vector<int> chain;
  std::size_t at = out.find('<') + 1;
  while (at < out.size() && out[at] != '\n') {
    if (out[at] == '<' || out[at] == '>' || out[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t used = 0;
    const int first = std::stoi(out.substr(at), &used);
    at += used;
    int last = first;
    if (out[at] == '-') {
      last = std::stoi(out.substr(at + 1), &used);
      at += used + 1;
    }
    for (int c = first; c <= last; ++c) chain.push_back(c);
  }
  return chain;
}
int first_cluster(const std::filesystem::path& image, const std::string& path) { return chain_of(image, path).at(0); }

constexpr int kDataLba = 33;  // cluster 2 of a 1.44 MB volume
int lba_of_cluster(int cluster) { return kDataLba + cluster - 2; }

// A 1.44 MB volume made by mtools: 40 files in the root (entries 0-39, two
// clusters each), ten more with gaps between them that a fragmented file
// fills, and a directory of 40 files spread over three clusters.
struct Volume {
  TempDir dir;
  std::filesystem::path image = dir / "made.img";
  std::map<std::string, std::vector<std::uint8_t>> reading;  // mcopy's, before the damage

  Volume() {
    const std::string img = image.string();
    mtools("mformat -C -i " + img + " -f 1440 ::");
    const auto put = [&](const std::string& name, std::size_t size, int seed, const std::string& into) {
      write_file(dir / name, pattern_data(size, seed));
      mtools("mcopy -i " + img + " " + (dir / name).string() + " ::/" + into);
      std::filesystem::remove(dir / name);
    };
    char name[16];
    for (int i = 0; i < 40; ++i) {
      std::snprintf(name, sizeof name, "R%02d.TXT", i);
      put(name, 700, i + 1, "");
    }
    for (int i = 0; i < 10; ++i) {
      std::snprintf(name, sizeof name, "G%d.TMP", i);
      put(name, 400, 60 + i, "");
      std::snprintf(name, sizeof name, "K%d.TXT", i);
      put(name, 400, 70 + i, "");
    }
    mtools("mdel -i " + img + " '::/G*.TMP'");
    put("BIG.BIN", 12000, 90, "");
    mtools("mmd -i " + img + " ::/SUB");
    for (int i = 0; i < 40; ++i) {
      std::snprintf(name, sizeof name, "S%02d.TXT", i);
      put(name, 600, 100 + i, "SUB/");
    }
    std::filesystem::create_directory(dir / "ref");
    mtools("mcopy -s -n -i " + img + " '::*' " + (dir / "ref").string() + "/");
    reading = files_below(dir / "ref");
  }
};

struct Pattern {
  const char* name;
  // The unread LBAs, from the volume.
  std::vector<int> (*unread)(const Volume&);
  // The files (as files_below names them) that cannot be extracted.
  std::set<std::string> missing;
  std::vector<std::string> report_has;
  std::vector<std::string> report_lacks;
};
void PrintTo(const Pattern& p, std::ostream* os) { *os << p.name; }

std::set<std::string> names(const char* form, int first, int last) {
  std::set<std::string> set;
  char name[32];
  for (int i = first; i <= last; ++i) {
    std::snprintf(name, sizeof name, form, i);
    set.insert(name);
  }
  return set;
}

const Pattern kPatterns[] = {
    {"RootSectorAndAFileSectorBehindIt",
     [](const Volume& v) {
       return std::vector<int>{20, lba_of_cluster(first_cluster(v.image, "R35.TXT"))};
     },
     names("R%02d.TXT", 16, 31),
     {"VLM7153W  root directory sector LBA 20 not read: entries 16 to 31",
      "VLM7155W  file <\\R35.TXT> loses 512 of 700 bytes: 0-511\n", "allocated, owner lost"},
     {"VLM7158I"}},
    {"SubdirectorySectorAndAFileOfIt",
     [](const Volume& v) {
       const int second = chain_of(v.image, "SUB").at(1);
       return std::vector<int>{lba_of_cluster(second), lba_of_cluster(first_cluster(v.image, "SUB/S35.TXT"))};
     },
     names("SUB/S%02d.TXT", 14, 29),
     {"VLM7154W  directory <\\SUB\\> sector LBA", "VLM7155W  file <\\SUB\\S35.TXT> loses 512 of 600 bytes: 0-511\n"},
     {"VLM7158I"}},
    {"BothFatsAtDifferentOffsets",
     [](const Volume&) {
       return std::vector<int>{1, 11};
     },
     {},
     {"VLM7151W  FAT copy 1 holds sectors not read; copy 2 is hurt too\n", "VLM7166I  FAT copies 1 and 2 merged"},
     {"VLM7155W", "VLM7167W", "VLM7168W"}},
    {"BothFatsAtTheSameOffset",
     [](const Volume&) {
       return std::vector<int>{1, 10};
     },
     // SUB's chain from its first cluster is lost with the entries: the
     // entries behind its first cluster are unknown.
     names("SUB/S%02d.TXT", 14, 39),
     {"VLM7167W  FAT sector LBA 1 not read in any copy: entries 0 to 341 unknown\n",
      "VLM7168W  file <\\BIG.BIN>: its chain runs through FAT entries not read",
      "VLM7175W  directory <\\SUB\\>: its chain runs through FAT entries not read: entries from 16 on unknown\n"},
     {}},
    {"BootSector",
     [](const Volume&) { return std::vector<int>{0}; },
     {},
     {"VLM7165W  boot sector (LBA 0) not read: the volume is read with the standard layout of a 1.4 MB disk\n"},
     {"VLM7155W"}},
    {"AllocatedClustersWithoutAnEntry",
     [](const Volume& v) {
       return std::vector<int>{20, lba_of_cluster(first_cluster(v.image, "R20.TXT")) + 1};
     },
     names("R%02d.TXT", 16, 31),
     {"allocated, owner lost: 1 sector(s) of them not read\n"},
     {"VLM7158I"}},
};

class RescueAgainstMtools : public ::testing::TestWithParam<Pattern> {};

TEST_P(RescueAgainstMtools, EveryFileIsRightOrNamed) {
  if (!mtools_installed()) GTEST_SKIP() << "mtools is not installed (Debian package mtools)";
  const Pattern& p = GetParam();
  const Volume volume;
  ASSERT_EQ(volume.reading.size(), 40u + 10 + 1 + 40);
  FakeDisk disk;
  disk.medium = read_file(volume.image);
  for (const int lba : p.unread(volume)) {
    disk.fail_sector(lba / 36, lba / 18 % 2, lba % 18 + 1, FakeDisk::kAlways);
  }
  const std::string map = (volume.dir / "disk.map").string();
  const std::string image = (volume.dir / "DISK.IMG").string();
  const RunResult copy = run_in_process({"-f", "1", "-e", map, "A:", image}, disk);
  ASSERT_EQ(copy.status, 2) << copy.err;
  for (const std::string& line : p.report_has) EXPECT_NE(copy.out.find(line), std::string::npos) << line << copy.out;
  for (const std::string& line : p.report_lacks) EXPECT_EQ(copy.out.find(line), std::string::npos) << line << copy.out;

  const auto out = volume.dir / "out";
  std::filesystem::create_directory(out);
  const RunResult extraction = run_in_process({"-x", "-e", map, image, out.string()}, disk);
  EXPECT_EQ(extraction.status, 2) << extraction.err;
  const auto extracted = files_below(out / "DISK.IMG");
  for (const auto& [path, bytes] : volume.reading) {
    const auto found = extracted.find(path);
    if (p.missing.count(path) != 0) {
      EXPECT_EQ(found, extracted.end()) << path;
      continue;
    }
    ASSERT_NE(found, extracted.end()) << path << extraction.out;
    if (found->second == bytes) continue;
    // Bytes not vouched for are named, with their ranges.
    std::string shown = "\\" + path;
    std::replace(shown.begin(), shown.end(), '/', '\\');
    const bool named = extraction.out.find("file <" + shown + "> extracted with") != std::string::npos;
    EXPECT_TRUE(named) << path << " extracted with other bytes and no warning\n" << extraction.out;
  }
  EXPECT_EQ(extracted.size() + p.missing.size(), volume.reading.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, RescueAgainstMtools, ::testing::ValuesIn(kPatterns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
