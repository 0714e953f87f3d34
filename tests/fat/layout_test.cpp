// The volume's layout from its boot sector's parameter block where the
// block is sound, else the standard layout of its capacity: the block's
// tests one by one, and volumes laid out otherwise listed and extracted.
#include "fat/layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fat/fat_fixture.h"
#include "fat/fat_table.h"
#include "image/image_file.h"

namespace velmar::testing {
namespace {

// Checks how a volume's layout is chosen, first by calling the layout functions on crafted boot
// sectors, then by running the command line on whole images. A parameter block that passes its
// soundness test lays the volume out as it says; one that fails leaves it the layout standard for
// the image's length. The direct tests compare hand-worked offsets. The end-to-end tests write a
// built image into a temporary directory, run the commands there and compare the listings and
// extracted files with what the builder was given.
constexpr fb::Capacity kCapacities[] = {fb::Capacity::K1440, fb::Capacity::K720, fb::Capacity::K1200,
                                        fb::Capacity::K360, fb::Capacity::K180};

TEST(VolumeLayout, StandardVolumesKeepTheLayoutByLength) {
  for (const fb::Capacity capacity : kCapacities) {
    for (const bool native : {false, true}) {
      std::vector<std::uint8_t> image = fb::Fat12Builder(capacity).build();
      if (native) image = fb::to_native(image);
      SCOPED_TRACE(std::to_string(image.size()));
      const ImageFile record = record_of_length(static_cast<std::int32_t>(image.size()));
      const auto boot = std::span<const std::uint8_t>(image).subspan(native ? 84 : 0, 512);
      // The block is measured against the volume alone, so the 84 header bytes are taken off the
      // length here, while the record keeps the full file length.
      EXPECT_TRUE(is_sound_block(read_parameter_block(boot), image.size() - (native ? 84 : 0)));
      // The block is sound here, so equality means that the block and the length lead to the same
      // layout for an unaltered volume, not that the fallback was taken.
      EXPECT_EQ(volume_layout(record, boot), standard_layout(record));
    }
  }
}

// The block of a 1.44 MB volume with 2 sectors per cluster, and what it
// gives: clusters of 1024 bytes from the standard root on.
std::vector<std::uint8_t> two_sector_cluster_boot() {
  // Returns the whole image, not just its boot sector, so callers cut it to the 512 bytes, or
  // fewer, that they want to test.
  return fb::Fat12Builder(fb::Capacity::K1440, fb::LayoutChange{.sectors_per_cluster = 2}).build();
}

TEST(VolumeLayout, SoundBlocksGiveTheirOwnLayout) {
  struct Row {
    const char* name;
    std::function<void(std::span<std::uint8_t>)> change;
    // In order: the FAT's place, the root's offset, the position cluster 0 would have, and the
    // cluster size. Data starts at cluster 2, so the third value is the data offset less two
    // clusters: 1 reserved + 2 × 9 FAT + 14 root sectors = 33, × 512 = 16896, less 2 × 1024.
    VolumeLayout layout;
  };
  const auto place = [](std::int64_t offset, std::size_t sectors, int copies) {
    return FatPlace{.first_copy_offset = offset, .copy_size = sectors * 512, .copies = copies};
  };
  const Row rows[] = {
      {"two_sectors_per_cluster", [](auto) {}, {place(512, 9, 2), 9728, 16896 - 2048, 1024}},
      {"total_in_the_32_bit_field",
       [](auto b) {
         // The 32-bit total at offset 32 counts only while the 16-bit one at offset 19 is zero, so
         // both have to be written.
         put_le16(b, 19, 0);
         put_le32(b, 32, 2880);
       },
       {place(512, 9, 2), 9728, 16896 - 2048, 1024}},
      {"one_fat_copy", [](auto b) { b[16] = 1; }, {place(512, 9, 1), 5120, 12288 - 2048, 1024}},
      {"three_reserved", [](auto b) { put_le16(b, 14, 3); }, {place(1536, 9, 2), 10752, 17920 - 2048, 1024}},
      {"sixteen_root_entries", [](auto b) { put_le16(b, 17, 16); }, {place(512, 9, 2), 9728, 10240 - 2048, 1024}},
      {"sixty_four_sectors_per_cluster",
       [](auto b) { b[13] = 64; },
       {place(512, 9, 2), 9728, 16896 - 2 * 32768, 32768}},
      {"media_f8", [](auto b) { b[21] = 0xF8; }, {place(512, 9, 2), 9728, 16896 - 2048, 1024}},
      // The FAT has just the entries its clusters need: 1428 clusters and
      // entries 0 and 1 in 5 sectors.
      {"smallest_fat", [](auto b) { put_le16(b, 22, 5); }, {place(512, 5, 2), 5632, 12800 - 2048, 1024}},
  };
  const ImageFile record = record_of_length(1474560);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> boot = two_sector_cluster_boot();
    boot.resize(512);
    // Each row starts from a fresh sound block, so changes do not add up from row to row.
    row.change(boot);
    EXPECT_TRUE(is_sound_block(read_parameter_block(boot), 1474560));
    EXPECT_EQ(volume_layout(record, boot), row.layout);
  }
  // In a native image the block and every position lie 84 bytes further on.
  std::vector<std::uint8_t> native = fb::to_native(two_sector_cluster_boot());
  // The record has the file's length with its header, 1474560 + 84, but the span starts behind the
  // header, at the boot sector itself.
  const VolumeLayout moved = volume_layout(record_of_length(1474644), std::span(native).subspan(84, 512));
  EXPECT_EQ(moved, (VolumeLayout{place(596, 9, 2), 9812, 16980 - 2048, 1024}));
}

TEST(VolumeLayout, BlocksFailingOneTestGetTheStandardLayout) {
  struct Row {
    const char* name;
    std::function<void(std::span<std::uint8_t>)> change;
  };
  // Each row spoils the sound block of the two-sector-cluster volume. If a spoiled block were
  // accepted, the layout would keep 1024-byte clusters and differ from the standard one, so the
  // second expectation below also notices a missing test.
  const Row rows[] = {
      {"bytes_per_sector_1024", [](auto b) { put_le16(b, 11, 1024); }},
      {"bytes_per_sector_256", [](auto b) { put_le16(b, 11, 256); }},
      {"sectors_per_cluster_3", [](auto b) { b[13] = 3; }},
      {"sectors_per_cluster_0", [](auto b) { b[13] = 0; }},
      {"sectors_per_cluster_128", [](auto b) { b[13] = 128; }},
      {"no_reserved_sector", [](auto b) { put_le16(b, 14, 0); }},
      {"no_fat", [](auto b) { b[16] = 0; }},
      {"three_fats", [](auto b) { b[16] = 3; }},
      {"no_root_entry", [](auto b) { put_le16(b, 17, 0); }},
      {"root_entries_not_a_multiple_of_16", [](auto b) { put_le16(b, 17, 232); }},
      {"root_entries_8", [](auto b) { put_le16(b, 17, 8); }},
      {"total_sectors_one_short", [](auto b) { put_le16(b, 19, 2879); }},
      {"total_sectors_of_720_kb", [](auto b) { put_le16(b, 19, 1440); }},
      {"total_sectors_none_in_either_field", [](auto b) { put_le16(b, 19, 0); }},
      {"total_sectors_32_bit_one_over",
       [](auto b) {
         // With the 16-bit total cleared the 32-bit one is read: 2881 sectors are 512 bytes more
         // than the image holds.
         put_le16(b, 19, 0);
         put_le32(b, 32, 2881);
       }},
      {"media_f5", [](auto b) { b[21] = 0xF5; }},
      {"media_00", [](auto b) { b[21] = 0x00; }},
      {"no_sector_per_fat", [](auto b) { put_le16(b, 22, 0); }},
      // 1428 clusters need 1430 entries; 4 sectors hold 1365.
      {"fat_too_small_for_its_clusters", [](auto b) { put_le16(b, 22, 4); }},
      {"data_area_past_the_end", [](auto b) { put_le16(b, 17, 0xFFF0); }},
      // The first data sector is 2879: less than one cluster behind it.
      {"no_whole_cluster", [](auto b) { put_le16(b, 14, 2847); }},
      {"all_zero", [](auto b) { std::fill(b.begin() + 11, b.begin() + 36, std::uint8_t{0}); }},
  };
  const ImageFile record = record_of_length(1474560);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> boot = two_sector_cluster_boot();
    boot.resize(512);
    row.change(boot);
    EXPECT_FALSE(is_sound_block(read_parameter_block(boot), 1474560));
    EXPECT_EQ(volume_layout(record, boot), standard_layout(record));
  }
  // Too short a boot sector holds no block.
  std::vector<std::uint8_t> boot = two_sector_cluster_boot();
  // The bytes left are those of a sound block, so the length alone can cause the fallback. One
  // byte short is the nearest failing case.
  boot.resize(kParameterBlockSize - 1);
  EXPECT_EQ(volume_layout(record, boot), standard_layout(record));
}

TEST(VolumeLayout, ClusterCountUpTo4084) {
  // 8192 sectors, 1 reserved, 2 × 12 for the FATs, 16 root entries: the
  // cluster count is (8192 − 26) / sectors per cluster.
  ParameterBlock block{.bytes_per_sector = 512,
                       .sectors_per_cluster = 2,
                       .reserved_sectors = 1,
                       .fat_copies = 2,
                       .root_entries = 16,
                       .total_sectors = 8192,
                       .media = 0xF0,
                       .sectors_per_fat = 12};
  EXPECT_TRUE(is_sound_block(block, 8192 * 512));  // 4083 clusters
  // Two sectors make one more cluster. The length passed below grows with the total, since a total
  // that disagrees with the length would fail by itself.
  block.total_sectors = block.total_sectors + 2;
  EXPECT_TRUE(is_sound_block(block, 8194 * 512));  // 4084
  block.total_sectors = block.total_sectors + 2;
  // (8196 − 26) / 2 = 4085. The 12 FAT sectors hold 4096 entries, enough for 4085 + 2, so it is
  // the cluster limit that refuses this block and not the size of the FAT.
  EXPECT_FALSE(is_sound_block(block, 8196 * 512));  // 4085 is a FAT16 volume
}

TEST(VolumeLayout, OneCopyHasNoSecondCopy) {
  const ImageFile record = record_of_length(1474560);
  // Holds enough bytes for two copies, so an empty second copy must come from the copy count and
  // not from the data running out.
  const std::vector<std::uint8_t> bytes(2 * 9 * 512, 0xFF);
  const FatTable one =
      fat_table_from(record, FatPlace{.first_copy_offset = 512, .copy_size = 9 * 512, .copies = 1}, bytes);
  EXPECT_EQ(one.first_copy.size(), 9u * 512);
  EXPECT_TRUE(one.second_copy.empty());
}

// Volumes laid out otherwise, on every capacity and both kinds: -c shows
// every file at the position its layout gives, -x and -a write its bytes,
// -m lists it.
struct Shape {
  const char* name;
  // Fields left unset keep the capacity's standard values, so a shape departs from the standard in
  // one respect.
  fb::LayoutChange change;
};

// Letters repeat every 7 characters and line ends every 61, so the pattern recurs only after 427.
// No two of the few clusters a test file fills start at the same point of it, and clusters joined
// in the wrong order give a different text.
std::string text_of_size(int size, char fill) {
  std::string text;
  for (int i = 0; i < size; ++i) text.push_back(i % 61 == 60 ? '\n' : static_cast<char>(fill + i % 7));
  return text;
}

// The end of a listing line: the cluster in 4 hex digits, its byte position in 8, and the newline.
// Cluster 2 at 520192 gives "0002 0007F000".
std::string cluster_text(std::uint16_t cluster, std::int32_t position) {
  char text[32];
  std::snprintf(text, sizeof text, "%04X %08X\n", static_cast<unsigned>(cluster), static_cast<unsigned>(position));
  return text;
}

TEST(VolumeLayout, ShapesOnEveryCapacityListAndExtract) {
  for (const fb::Capacity capacity : kCapacities) {
    const std::vector<Shape> shapes = {
        {"larger_clusters", {.sectors_per_cluster = 2 * fb::geometry_of(capacity).sectors_per_cluster}},
        {"root_of_48", {.root_entries = 48}},
        {"root_of_240", {.root_entries = 240}},
        {"four_reserved", {.reserved_sectors = 4}},
        {"one_fat_copy", {.fat_copies = 1}},
        {"larger_fat", {.sectors_per_fat = 12}},
    };
    for (const Shape& shape : shapes) {
      fb::Fat12Builder builder(capacity, shape.change);
      const fb::Geometry& g = builder.geometry();
      const std::string big = text_of_size(3 * g.cluster_size() + 100, 'b');
      builder.add_file("KERNEL.SYS", text_of_size(g.cluster_size() + 7, 'k'));
      // FDOS fills its two clusters and goes on in one further away.
      builder.add_directory("FDOS", {}, 2);
      const auto far = static_cast<std::uint16_t>(builder.next_free_cluster() + 3);
      builder.grow_directory("FDOS", std::span(&far, 1));
      // Two clusters of directory entries, less "." and "..", plus three that spill into the far
      // cluster. With 1024-byte clusters that is 64 − 2 + 3 = 65 files: F0 to F61 fill the first
      // two, and F62 to F64 are found only by following the FAT chain.
      const int files = 2 * g.cluster_size() / 32 - 2 + 3;
      for (int i = 0; i < files; ++i)
        builder.add_file("FDOS\\F" + std::to_string(i) + ".TXT", "file " + std::to_string(i));
      const std::string last = "F" + std::to_string(files - 1) + ".TXT";
      // BIG.DAT lies in pieces, out of order.
      const std::uint16_t first = builder.next_free_cluster();
      // Three clusters and 100 bytes need four pieces. Reading straight on from the first would
      // swap the second and third and miss the last.
      const std::uint16_t pieces[] = {first, static_cast<std::uint16_t>(first + 2),
                                      static_cast<std::uint16_t>(first + 1), static_cast<std::uint16_t>(first + 5)};
      builder.add_file_at("FDOS\\BIG.DAT", bytes_of(big), pieces);
      for (const bool native : {false, true}) {
        SCOPED_TRACE(std::string(shape.name) + " " + std::to_string(g.bytes) + (native ? " native" : " ibm"));
        TempDir dir;
        std::vector<std::uint8_t> image = builder.build();
        if (native) image = fb::to_native(image);
        fb::write_image((dir / "v.img").string(), image);
        const std::int32_t header = native ? 84 : 0;

        const RunResult listed = run_cli({"-c", "v.img"}, dir.path());
        ASSERT_EQ(listed.status, 0) << listed.err;
        for (const std::string& path :
             std::vector<std::string>{"KERNEL.SYS", "FDOS", "FDOS\\BIG.DAT", "FDOS\\F7.TXT", "FDOS\\" + last}) {
          const std::string name = path.substr(path.rfind('\\') + 1);
          const std::uint16_t cluster = builder.chain_of(path).front();
          // The builder's geometry knows no header, so a native image's 84 bytes are added to the
          // position it gives.
          const std::string tail = cluster_text(cluster, g.cluster_offset(cluster) + header);
          // The newline before and the space after pin the name to the start of a line and to its
          // full length, so directory headings and longer names do not match.
          const std::size_t at = listed.out.find("\n" + name + " ");
          ASSERT_NE(at, std::string::npos) << path << "\n" << listed.out;
          // The search from at + 1 passes the newline that was matched and finds the one ending
          // this line. The text compared ends with that newline.
          EXPECT_EQ(listed.out.substr(listed.out.find('\n', at + 1) - tail.size() + 1, tail.size()), tail) << path;
        }

        std::filesystem::create_directory(dir / "x");
        const RunResult extracted = run_cli({"-x", "v.img", "x"}, dir.path());
        ASSERT_EQ(extracted.status, 0) << extracted.err;
        const auto tree = tree_of(dir / "x" / "v.img");
        EXPECT_EQ(tree.at("KERNEL.SYS"), text_of_size(g.cluster_size() + 7, 'k'));
        EXPECT_EQ(tree.at("FDOS/BIG.DAT"), big);
        EXPECT_EQ(tree.at("FDOS/" + last), "file " + std::to_string(files - 1));

        std::filesystem::create_directory(dir / "a");
        const RunResult salvaged = run_cli({"-a", "v.img", "a"}, dir.path());
        ASSERT_EQ(salvaged.status, 0) << salvaged.err;
        // The salvage saves files by bare name, so FDOS does not appear in the keys as it does for
        // -x.
        const auto saved = tree_of(dir / "a" / "v.img");
        EXPECT_EQ(saved.at("BIG.DAT"), big);
        EXPECT_EQ(saved.at(last), "file " + std::to_string(files - 1));

        std::filesystem::create_directories(dir / "t" / "s");
        fb::write_image((dir / "t" / "s" / "v.img").string(), image);
        const RunResult catalogued = run_cli({"-m", "t"}, dir.path());
        ASSERT_EQ(catalogued.status, 0) << catalogued.err;
        EXPECT_NE(catalogued.out.find("t/s/v.img\\FDOS\\BIG.DAT "), std::string::npos) << catalogued.out;
        EXPECT_NE(catalogued.out.find("t/s/v.img\\FDOS\\" + last + " "), std::string::npos) << catalogued.out;
      }
    }
  }
}

// Clusters of 32 KB behind a large reserved area: a crafted cluster number
// lies past 2 GB, where no entry is valid, and the salvage scan skips it.
TEST(VolumeLayout, PositionsPast2GbOfLargeClusters) {
  // 1000 reserved + 2 × 1 FAT + 14 root sectors = 1016, so the data area starts at 1016 × 512 =
  // 520192.
  fb::Fat12Builder builder(fb::Capacity::K1440,
                           fb::LayoutChange{.sectors_per_cluster = 64, .reserved_sectors = 1000, .sectors_per_fat = 1});
  builder.add_file("REAL.TXT", text_of_size(40000, 'r'));
  // 0xFFFF × 32768 + 454656 = 2147905536, above the largest signed 32-bit value, 2147483647. The
  // listing leaves the entry out of its lines and its count.
  builder.add_raw_entry("", raw_entry("FAR     TXT", 0x20, 0xFFFF, 10));
  TempDir dir;
  fb::write_image((dir / "v.img").string(), builder.build());
  const RunResult listed = run_cli({"-c", "v.img"}, dir.path());
  EXPECT_EQ(listed.status, 0) << listed.err;
  // Cluster 2 lies at 520192, right after the root: cluster 0 would lie
  // at 454656.
  EXPECT_NE(listed.out.find("REAL.TXT                A  2000/01/01 12:00     40000  0002 0007F000\n"
                            "1 entry(s) total length 40000 byte(s)\n"),
            std::string::npos)
      << listed.out;
  std::filesystem::create_directory(dir / "a");
  const RunResult salvaged = run_cli({"-a", "v.img", "a"}, dir.path());
  EXPECT_EQ(salvaged.status, 0) << salvaged.err;
  // The message shows the cluster number as a signed 16-bit value, so 0xFFFF appears as -1, while
  // the position is worked out from 65535.
  EXPECT_NE(salvaged.out.find("VLM5506E  Position 2147905536 not valid (-1*32768)+454656\n"), std::string::npos)
      << salvaged.out;
  EXPECT_EQ(tree_of(dir / "a" / "v.img").at("REAL.TXT"), text_of_size(40000, 'r'));
}

// A block that fails one test leaves the volume as the layout by length
// reads it: every command's output is that of the same volume with its
// block wiped.
TEST(VolumeLayout, AFailedTestReadsTheVolumeAsBefore) {
  // With 5-sector FATs the root starts at sector 1 + 2 × 5 = 11, not at sector 7 as on a standard
  // 720 KB volume, so the two layouts read different sectors as the root.
  fb::Fat12Builder builder(fb::Capacity::K720, fb::LayoutChange{.sectors_per_cluster = 1, .sectors_per_fat = 5});
  builder.add_directory("SUB");
  builder.add_file("SUB\\INSIDE.TXT", text_of_size(1500, 'i'));
  builder.add_file("ROOT.TXT", text_of_size(700, 'r'));
  const std::vector<std::uint8_t> sound = builder.build();
  // Joins the standard output of -c and -x with every extracted path and its contents. The image
  // has the same relative name in each run, so results from different temporary directories can be
  // compared.
  const auto outputs = [](const std::vector<std::uint8_t>& image) {
    TempDir dir;
    fb::write_image((dir / "v.img").string(), image);
    std::filesystem::create_directory(dir / "x");
    std::string all = run_cli({"-c", "v.img"}, dir.path()).out + run_cli({"-x", "v.img", "x"}, dir.path()).out;
    for (const auto& [path, contents] : tree_of(dir / "x")) all += path + "=" + contents + "\n";
    return all;
  };
  std::vector<std::uint8_t> wiped = sound;
  // Clears offsets 11 to 35, from the bytes per sector to the end of the 32-bit total. The rows
  // below change bytes only within this range, so outside it their images equal the wiped one.
  std::fill(wiped.begin() + 11, wiped.begin() + 36, std::uint8_t{0});
  const std::string as_before = outputs(wiped);
  // Without this the comparisons below would prove nothing: the sound block must make a visible
  // difference for its loss to be noticed.
  EXPECT_NE(outputs(sound), as_before);
  EXPECT_NE(outputs(sound).find("v.img/SUB/INSIDE.TXT=" + text_of_size(1500, 'i')), std::string::npos);
  const std::vector<std::pair<const char*, std::function<void(std::vector<std::uint8_t>&)>>> failing = {
      {"bytes_per_sector", [](auto& b) { put_le16(b, 11, 4096); }},
      {"sectors_per_cluster", [](auto& b) { b[13] = 6; }},
      {"total_sectors", [](auto& b) { put_le16(b, 19, 1439); }},
      {"media", [](auto& b) { b[21] = 0x12; }},
      {"no_fat", [](auto& b) { b[16] = 0; }},
      {"root_entries", [](auto& b) { put_le16(b, 17, 120); }},
      {"fat_too_small", [](auto& b) { put_le16(b, 22, 2); }},
      {"no_reserved_sector", [](auto& b) { put_le16(b, 14, 0); }},
  };
  for (const auto& [name, change] : failing) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> image = sound;
    change(image);
    EXPECT_EQ(outputs(image), as_before);
  }
}

}  // namespace
}  // namespace velmar::testing
