// Volumes that have been used: files in pieces, a subdirectory grown into
// clusters elsewhere, FAT copies broken one or both. Where a chain is sound
// -c, -m, -x and -a take the clusters in chain order; where it is not, the
// file or directory is read as one run from its first cluster, as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <ostream>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fat/entry.h"
#include "fat/fat_fixture.h"
#include "image/image_file.h"

namespace velmar::testing {
namespace {

// How a file comes back: its own bytes along the chain, the image's bytes
// of the run from its first cluster, or not at all (its run passes the
// image's end: the walk passes it over, the salvage scan skips it).
enum class ReadAs { Chain, Run, Skipped };

struct FileOnVolume {
  std::string directory;  // "" or "SUB"
  std::string name;
  std::vector<std::uint8_t> data;
  ReadAs read_as = ReadAs::Chain;
};

struct UsedVolume {
  fb::Fat12Builder builder;
  std::vector<FileOnVolume> files;  // in the order of their records
  std::uint16_t sub_cluster = 0;
  bool sub_read_whole = true;  // false: SUB read as one run loses its records past the first cluster
  std::size_t sub_records_in_first_cluster = 0;
};

// Lower-case letters only: no 32 bytes of a file's data pass the salvage
// test, and every cluster of a file differs from its neighbours.
std::vector<std::uint8_t> letters(std::size_t size, int seed, std::size_t cluster_size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>('a' + (i + static_cast<std::size_t>(seed) * 5 + i / cluster_size * 3) % 26);
  }
  return bytes;
}

// A volume as one that was used looks: A.TXT, SUB, B.TXT in runs; FRAG.BIN
// in five pieces, two of them before its first cluster; SUB grown into a
// cluster far behind; LAST.BIN from the image's last cluster on into two
// clusters before it; small files in SUB wherever there is room.
UsedVolume used_volume(fb::Capacity capacity) {
  UsedVolume volume{fb::Fat12Builder(capacity), {}};
  fb::Fat12Builder& b = volume.builder;
  const auto cs = static_cast<std::size_t>(b.geometry().cluster_size());
  const auto last = static_cast<std::uint16_t>(b.geometry().cluster_count() + 1);
  const auto file = [&](const std::string& directory, const std::string& name, std::vector<std::uint8_t> data,
                        const std::vector<std::uint16_t>& clusters) {
    const std::string path = directory.empty() ? name : directory + "\\" + name;
    if (clusters.empty()) {
      b.add_file(path, data);
    } else {
      b.add_file_at(path, data, clusters);
    }
    volume.files.push_back({directory, name, std::move(data)});
  };
  file("", "A.TXT", letters(cs + cs / 2, 1, cs), {});  // 2, 3
  volume.sub_cluster = b.add_directory("SUB");         // 4
  file("", "B.TXT", letters(2 * cs, 2, cs), {});       // 5, 6
  file("", "FRAG.BIN", letters(4 * cs + 100, 3, cs), {12, 13, 8, 9, 20});
  file("", "LAST.BIN", letters(2 * cs + 7, 4, cs), {last, 16, 17});
  b.grow_directory("SUB", std::vector<std::uint16_t>{30});
  // ".", ".." and the files: the last two records lie in cluster 30.
  volume.sub_records_in_first_cluster = cs / 32;
  for (std::size_t i = 0; i < cs / 32; ++i) {
    file("SUB", "S" + std::to_string(i) + ".TXT", letters(10 + i, 10 + static_cast<int>(i), cs), {});
  }
  return volume;
}

FileOnVolume& file_named(UsedVolume& volume, const std::string& name) {
  for (FileOnVolume& file : volume.files) {
    if (file.name == name) return file;
  }
  throw std::runtime_error("no file " + name);
}

struct Scenario {
  const char* name;
  std::function<void(UsedVolume&)> apply;  // FAT edits and what they change
};

void frag_run(UsedVolume& v) { file_named(v, "FRAG.BIN").read_as = ReadAs::Run; }

const Scenario kScenarios[] = {
    {"sound_chains", [](UsedVolume&) {}},
    {"copy_1_broken_copy_2_sound",
     [](UsedVolume& v) {
       v.builder.set_fat_entry(fb::FatCopy::First, 13, 0);
       v.builder.set_fat_entry(fb::FatCopy::First, v.sub_cluster, 0xFF7);
       v.builder.set_fat_entry(fb::FatCopy::First, 16, 16);
     }},
    {"copy_1_zeroed", [](UsedVolume& v) { v.builder.zero_fat(fb::FatCopy::First); }},
    {"both_zeroed",
     [](UsedVolume& v) {
       v.builder.zero_fat(fb::FatCopy::Both);
       for (FileOnVolume& file : v.files) file.read_as = ReadAs::Run;
       file_named(v, "LAST.BIN").read_as = ReadAs::Skipped;
       v.sub_read_whole = false;
     }},
    {"loop", [](UsedVolume& v) { v.builder.set_fat_entry(fb::FatCopy::Both, 9, 12), frag_run(v); }},
    {"cluster_short", [](UsedVolume& v) { v.builder.set_fat_entry(fb::FatCopy::Both, 9, 0xFFF), frag_run(v); }},
    {"cluster_long",
     [](UsedVolume& v) {
       v.builder.set_fat_entry(fb::FatCopy::Both, 20, 21);
       v.builder.set_fat_entry(fb::FatCopy::Both, 21, 0xFFF);
       frag_run(v);
     }},
    {"leaves_the_image",
     [](UsedVolume& v) {
       v.builder.set_fat_entry(fb::FatCopy::Both, 8,
                               static_cast<std::uint16_t>(v.builder.geometry().cluster_count() + 2));
       frag_run(v);
     }},
    {"bad_cluster_mark", [](UsedVolume& v) { v.builder.set_fat_entry(fb::FatCopy::Both, 8, 0xFF7), frag_run(v); }},
    {"last_file_broken",
     [](UsedVolume& v) {
       v.builder.set_fat_entry(fb::FatCopy::Both, 16, 0);
       file_named(v, "LAST.BIN").read_as = ReadAs::Skipped;
     }},
    {"directory_broken",
     [](UsedVolume& v) {
       v.builder.set_fat_entry(fb::FatCopy::Both, v.sub_cluster, 0);
       v.sub_read_whole = false;
     }},
};

struct Kind {
  const char* name;
  bool native;
};
constexpr Kind kKinds[] = {{"ibm", false}, {"native", true}};

struct CapacityRow {
  const char* name;
  fb::Capacity capacity;
};
constexpr CapacityRow kCapacityRows[] = {{"1440", fb::Capacity::K1440},
                                         {"720", fb::Capacity::K720},
                                         {"1200", fb::Capacity::K1200},
                                         {"360", fb::Capacity::K360},
                                         {"180", fb::Capacity::K180}};

std::string hex_field(const char* format, unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "%-14s" name, the kind column, the attribute letters, stamp, size,
// cluster, position: as -c and -a print a line.
std::string listing_line(const std::string& name, bool directory, long size, std::uint16_t cluster,
                         std::int64_t position) {
  std::string line = name;
  line.resize(std::max<std::size_t>(line.size(), 14), ' ');
  line += directory ? "  <DIR>    " : "          A";
  line += "  2000/01/01 12:00  ";
  line += hex_field("%8ld", static_cast<unsigned long>(size));
  line += "  " + hex_field("%04lX", cluster) + " " + hex_field("%08lX", static_cast<unsigned long>(position)) + "\n";
  return line;
}

std::string catalogue_line(const std::string& path, long size) {
  std::string line = path;
  line.resize(std::max<std::size_t>(line.size(), 45), ' ');
  return line + " " + hex_field("%8ld", static_cast<unsigned long>(size)) + "  2000/01/01 12:00\n";
}

void PrintTo(const CapacityRow& row, std::ostream* out) { *out << row.name; }
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }
void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// The file's modification time in whole seconds.
std::time_t modified_at(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return -1;
  return status.st_mtime;
}

class UsedVolumeTest : public ::testing::TestWithParam<std::tuple<CapacityRow, Kind, Scenario>> {};

TEST_P(UsedVolumeTest, ListsExtractsAndSalvagesAlongSoundChains) {
  const auto& [capacity, kind, scenario] = GetParam();
  UsedVolume volume = used_volume(capacity.capacity);
  scenario.apply(volume);
  const fb::Geometry& g = volume.builder.geometry();
  const std::vector<std::uint8_t> ibm = volume.builder.build();
  const std::vector<std::uint8_t> bytes = kind.native ? fb::to_native(ibm) : ibm;
  const ImageLayout& layout = *find_image_layout(static_cast<std::int64_t>(bytes.size()));
  const std::int64_t header = kind.native ? 84 : 0;
  const auto position_of = [&](std::uint16_t cluster) { return header + g.cluster_offset(cluster); };
  // What a file comes back as: its data, or the run from its first cluster.
  const auto expected_bytes = [&](const FileOnVolume& file) {
    if (file.read_as == ReadAs::Chain) return file.data;
    const std::uint16_t first =
        volume.builder.chain_of(file.directory.empty() ? file.name : file.directory + "\\" + file.name)[0];
    const auto at = static_cast<std::size_t>(g.cluster_offset(first));
    return std::vector<std::uint8_t>(ibm.begin() + static_cast<std::ptrdiff_t>(at),
                                     ibm.begin() + static_cast<std::ptrdiff_t>(at + file.data.size()));
  };
  const auto first_cluster_of = [&](const FileOnVolume& file) {
    return volume.builder.chain_of(file.directory.empty() ? file.name : file.directory + "\\" + file.name)[0];
  };
  // The files the walk reaches: none whose run passes the end without a
  // chain, and in SUB read as one run only those of its first cluster
  // (".", ".." and the files before them).
  std::vector<const FileOnVolume*> walked;
  std::size_t sub_index = 0;
  for (const FileOnVolume& file : volume.files) {
    if (file.directory == "SUB" && !volume.sub_read_whole && sub_index++ + 2 >= volume.sub_records_in_first_cluster) {
      continue;
    }
    if (file.read_as != ReadAs::Skipped) walked.push_back(&file);
  }

  TempDir dir;
  std::filesystem::create_directory(dir / "disks");
  const std::string image_name = "disks/used.img";
  fb::write_image((dir / image_name).string(), bytes);
  const std::string kind_line = "VLM" + std::to_string(layout.message) + "I  <" + image_name + "> is a " +
                                layout.capacity + " " + image_kind_name(layout.kind) + " image.\n";

  // -c: every line where it was, the first cluster's position, the counts.
  std::string expected = std::string(kBanner) + kind_line;
  for (const std::string directory : {"", "SUB"}) {
    expected += "[" + image_name + "]:[\\" + (directory.empty() ? "" : directory + "\\") + "]\n";
    long count = directory.empty() ? 0 : 1;  // "." counts, but is not shown
    long total = 0;
    for (const FileOnVolume& file : volume.files) {
      if (directory.empty() && file.name == "B.TXT") {
        expected += listing_line("SUB", true, 0, volume.sub_cluster, position_of(volume.sub_cluster));
        ++count;
      }
      if (file.directory != directory || std::find(walked.begin(), walked.end(), &file) == walked.end()) continue;
      expected += listing_line(file.name, false, static_cast<long>(file.data.size()), first_cluster_of(file),
                               position_of(first_cluster_of(file)));
      ++count;
      total += static_cast<long>(file.data.size());
    }
    expected += std::to_string(count) + " entry(s) total length " + std::to_string(total) + " byte(s)\n\n";
  }
  const RunResult listed = run_cli({"-c", image_name}, dir.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, expected);

  // -m: one line per file of the tree.
  std::string catalogue;
  for (const FileOnVolume* file : walked) {
    catalogue +=
        catalogue_line(image_name + "\\" + (file->directory.empty() ? "" : file->directory + "\\") + file->name,
                       static_cast<long>(file->data.size()));
  }
  const RunResult catalogued = run_cli({"-m", "disks"}, dir.path());
  EXPECT_EQ(catalogued.status, 0) << catalogued.err;
  EXPECT_EQ(catalogued.out, std::string(kBanner) + catalogue);

  // -x: the bytes of every file reached.
  std::filesystem::create_directory(dir / "out");
  const RunResult extracted = run_cli({"-x", image_name, "out"}, dir.path());
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  std::map<std::string, std::string> tree = {{"used.img", "<dir>"}, {"used.img/SUB", "<dir>"}};
  for (const FileOnVolume* file : walked) {
    const auto data = expected_bytes(*file);
    tree["used.img/" + (file->directory.empty() ? "" : file->directory + "/") + file->name] =
        std::string(data.begin(), data.end());
  }
  EXPECT_EQ(tree_of(dir / "out"), tree);
  // Each with its entry's date and time.
  const std::optional<std::time_t> stamped = modification_time_of(0x2821, 0x6000);
  ASSERT_TRUE(stamped);
  for (const auto& [path, contents] : tree) {
    if (contents == "<dir>") continue;
    EXPECT_EQ(modified_at(dir / "out" / path), *stamped) << path;
  }

  // -a: every file's record is found wherever its directory's clusters lie;
  // a run past the image's end without a chain is skipped.
  std::filesystem::create_directory(dir / "saved");
  const RunResult salvaged = run_cli({"-a", image_name, "saved"}, dir.path());
  EXPECT_EQ(salvaged.status, 0) << salvaged.err;
  std::map<std::string, std::string> saved = {{"used.img", "<dir>"}};
  for (const FileOnVolume& file : volume.files) {
    const std::string host = "saved/used.img/" + file.name;
    const std::string line = listing_line(file.name, false, static_cast<long>(file.data.size()), first_cluster_of(file),
                                          position_of(first_cluster_of(file))) +
                             "VLM5505I  Extracting <" + image_name + ":" + file.name + "> = <" + host + ">\n";
    if (file.read_as == ReadAs::Skipped) {
      EXPECT_NE(salvaged.out.find(line + "VLM5506E  Position " + std::to_string(position_of(first_cluster_of(file))) +
                                  " not valid (" + std::to_string(first_cluster_of(file)) + "*" +
                                  std::to_string(g.cluster_size()) + ")+" + std::to_string(layout.cluster_base) +
                                  "\nVLM5507E  file <" + host + "> is skipped\n"),
                std::string::npos)
          << file.name << "\n"
          << salvaged.out;
      continue;
    }
    EXPECT_NE(salvaged.out.find(line), std::string::npos) << file.name << "\n" << salvaged.out;
    const auto data = expected_bytes(file);
    saved["used.img/" + file.name] = std::string(data.begin(), data.end());
  }
  EXPECT_EQ(tree_of(dir / "saved"), saved);
}

INSTANTIATE_TEST_SUITE_P(EveryCapacityAndKind, UsedVolumeTest,
                         ::testing::Combine(::testing::ValuesIn(kCapacityRows), ::testing::ValuesIn(kKinds),
                                            ::testing::ValuesIn(kScenarios)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
                                  std::get<2>(info.param).name;
                         });

}  // namespace
}  // namespace velmar::testing
