/*
 * Builds FAT12 floppy images in memory with Fat12Builder and checks the result byte by byte,
 * reading fields back at fixed offsets rather than asking the builder what it wrote. A test queues
 * files, directories, labels or FAT edits, calls build() for the image, then looks at it through
 * fat12_entry, record_at and name_of, with geometry() turning cluster numbers into offsets.
 * Cluster numbers in the expectations follow from the order of the add calls, so inserting or
 * moving one shifts those after it. The last test wraps built images with to_native and to_pc and
 * checks the added header or prefix around unchanged data.
 */
#include "fatbuild/fatbuild.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/bytes.h"
#include "image/checksum.h"
#include "image/image_file.h"
#include "support/native_header.h"

namespace velmar::fatbuild {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One capacity with the values its image must show. They are literals, not taken from geometry_of,
// so a wrong geometry cannot confirm itself.
struct CapacityCase {
  const char* name;
  Capacity capacity;
  std::int32_t bytes;
  int tracks, sectors_per_track, heads, sectors_per_fat, root_entries, sectors_per_cluster;
  std::uint8_t media;
};

// Each row must agree with itself: tracks * heads * sectors_per_track * 512 is bytes, as 80 * 2 *
// 18 * 512 = 1474560 in the first. The layout test walks the rows, and so does the test of files
// in pieces, so a new row has to satisfy both.
const CapacityCase kCapacities[] = {
    {"1.44MB", Capacity::K1440, 1474560, 80, 18, 2, 9, 224, 1, 0xF0},
    {"720KB", Capacity::K720, 737280, 80, 9, 2, 3, 112, 2, 0xF9},
    {"1.2MB", Capacity::K1200, 1228800, 80, 15, 2, 7, 224, 1, 0xF9},
    {"360KB", Capacity::K360, 368640, 40, 9, 2, 2, 112, 2, 0xFD},
    {"180KB", Capacity::K180, 184320, 40, 9, 1, 2, 64, 1, 0xFC},
};

// Reads one 12-bit entry from the FAT that starts at byte 512. Two entries share three bytes, so
// entry n starts at byte n * 3 / 2: cluster 2 reads the pair at 515 and keeps the low 12 bits,
// cluster 3 reads the pair at 516 and drops the low 4. The other nibble belongs to the
// neighbouring entry.
std::uint16_t fat12_entry(std::span<const std::uint8_t> image, std::uint16_t cluster) {
  const std::uint16_t pair = le16(image, 512 + cluster + cluster / 2);
  return cluster % 2 == 0 ? pair & 0x0FFF : pair >> 4;
}

// A view of one 32-byte directory record, not a copy: the image must outlive it, and offset + 32
// must lie within the image.
std::span<const std::uint8_t> record_at(const Bytes& image, std::int32_t offset) {
  return std::span<const std::uint8_t>(image).subspan(static_cast<std::size_t>(offset), 32);
}

// The name as stored, 8 + 3 characters padded with spaces and without a dot, so expected strings
// need all 11 characters.
std::string name_of(std::span<const std::uint8_t> record) { return std::string(record.begin(), record.begin() + 11); }

TEST(Fat12Builder, EveryCapacityHasItsDosLayoutAndBpb) {
  for (const auto& c : kCapacities) {
    SCOPED_TRACE(c.name);
    const Bytes image = Fat12Builder(c.capacity).build();
    const Geometry& g = geometry_of(c.capacity);
    // Stops this test on a wrong size, since the reads below use fixed offsets.
    ASSERT_EQ(image.size(), static_cast<std::size_t>(c.bytes));
    EXPECT_EQ(g.tracks * g.heads * g.sectors_per_track * 512, c.bytes);

    // Multi-byte fields of the boot sector are little-endian. The sector count at 19 has 16 bits,
    // enough for the largest row: 1474560 / 512 = 2880.
    EXPECT_EQ(le16(image, 11), 512);
    EXPECT_EQ(image[13], c.sectors_per_cluster);
    EXPECT_EQ(le16(image, 14), 1);
    EXPECT_EQ(image[16], 2);
    EXPECT_EQ(le16(image, 17), c.root_entries);
    EXPECT_EQ(le16(image, 19), c.bytes / 512);
    EXPECT_EQ(image[21], c.media);
    EXPECT_EQ(le16(image, 22), c.sectors_per_fat);
    EXPECT_EQ(le16(image, 24), c.sectors_per_track);
    EXPECT_EQ(le16(image, 26), c.heads);
    EXPECT_EQ(image[510], 0x55);
    EXPECT_EQ(image[511], 0xAA);

    // Both FATs start with the media byte and FF FF.
    for (int copy = 0; copy < 2; ++copy) {
      // The copies lie back to back after the boot sector. With 3 sectors per FAT the second
      // starts at 512 + 1536 = 2048.
      const std::size_t fat = 512 + static_cast<std::size_t>(copy * c.sectors_per_fat * 512);
      EXPECT_EQ(image[fat], c.media);
      EXPECT_EQ(image[fat + 1], 0xFF);
      EXPECT_EQ(image[fat + 2], 0xFF);
    }

    // The program's own layout table for the IBM and native images of this length.
    const ImageLayout* ibm = find_image_layout(c.bytes);
    ASSERT_NE(ibm, nullptr);
    EXPECT_EQ(ibm->kind, ImageKind::Ibm);
    EXPECT_EQ(ibm->root_offset, g.root_offset());
    // The base is set back by two clusters because numbering starts at 2, so base + n * size is
    // the offset of cluster n. For 720 KB that is 7168 - 2 * 1024 = 5120.
    EXPECT_EQ(ibm->cluster_base, g.data_offset() - 2 * g.cluster_size());
    EXPECT_EQ(ibm->cluster_size, g.cluster_size());
    EXPECT_EQ(ibm->tracks, c.tracks);
    EXPECT_EQ(ibm->sectors_per_track, c.sectors_per_track);
    EXPECT_EQ(ibm->heads, c.heads);
    // The native form puts 84 bytes in front of the same data, so both offsets move by 84 and
    // nothing else changes.
    const ImageLayout* native = find_image_layout(c.bytes + 84);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->root_offset, g.root_offset() + 84);
    EXPECT_EQ(native->cluster_base, ibm->cluster_base + 84);
  }
}

TEST(Fat12Builder, FilesTakeContiguousRunsInOrderWithTheirChains) {
  Fat12Builder builder(Capacity::K720);  // 1024-byte clusters
  Bytes first(2500);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 13 + 1);
  // 2500 bytes need three clusters of 1024, here 2 to 4. The empty file takes none and reports 0,
  // so the next file starts at 5, not 6.
  EXPECT_EQ(builder.add_file("BIG.BIN", first), 2);
  EXPECT_EQ(builder.add_file("EMPTY.TXT", std::string_view{}), 0);
  EXPECT_EQ(builder.add_file("SMALL.TXT", "hello"), 5);
  EXPECT_EQ(builder.next_free_cluster(), 6);
  const Bytes image = builder.build();
  const Geometry& g = builder.geometry();

  EXPECT_TRUE(std::equal(first.begin(), first.end(), image.begin() + g.cluster_offset(2)));
  EXPECT_EQ(std::string(image.begin() + g.cluster_offset(5), image.begin() + g.cluster_offset(5) + 5), "hello");
  // One boot sector, two FATs of 3 sectors and 112 root records of 32 bytes (7 sectors) come
  // first: 14 * 512 = 7168.
  EXPECT_EQ(g.cluster_offset(2), 7168);
  EXPECT_EQ(fat12_entry(image, 2), 3);
  EXPECT_EQ(fat12_entry(image, 3), 4);
  EXPECT_EQ(fat12_entry(image, 4), 0xFFF);
  EXPECT_EQ(fat12_entry(image, 5), 0xFFF);
  EXPECT_EQ(fat12_entry(image, 6), 0);
  // The second FAT is a copy of the first.
  const std::size_t fat_bytes = 3 * 512;
  EXPECT_TRUE(std::equal(image.begin() + 512, image.begin() + 512 + fat_bytes, image.begin() + 512 + fat_bytes));

  const auto big = record_at(image, g.root_offset());
  EXPECT_EQ(name_of(big), "BIG     BIN");
  EXPECT_EQ(big[11], 0x20);
  // No stamp was passed, so these are the builder's defaults: 0x6000 is 12:00:00 and 0x2821 is 1
  // January 2000 in DOS packing.
  EXPECT_EQ(le16(big, 22), 0x6000);
  EXPECT_EQ(le16(big, 24), 0x2821);
  EXPECT_EQ(le16(big, 26), 2);
  EXPECT_EQ(le32(big, 28), 2500u);
  const auto empty = record_at(image, g.root_offset() + 32);
  EXPECT_EQ(le16(empty, 26), 0);
  EXPECT_EQ(le32(empty, 28), 0u);
}

TEST(Fat12Builder, SubdirectoriesCarryDotRecords) {
  Fat12Builder builder(Capacity::K1440);
  Stamp stamp;
  stamp.time = 0x7A4B;
  stamp.date = 0x3C8F;
  stamp.reserved[0] = 0x18;
  EXPECT_EQ(builder.add_directory("SUB", stamp), 2);
  // The last argument reserves two clusters, 3 and 4, at once. That is why the file below starts
  // at 5 and the chain runs 3, 4, end.
  EXPECT_EQ(builder.add_directory("SUB\\DEEP", {}, 2), 3);
  EXPECT_EQ(builder.add_file("SUB\\DEEP\\NOTE.TXT", "deep note", stamp), 5);
  const Bytes image = builder.build();
  const Geometry& g = builder.geometry();

  const auto sub = record_at(image, g.root_offset());
  EXPECT_EQ(name_of(sub), "SUB        ");
  EXPECT_EQ(sub[11], 0x10);
  EXPECT_EQ(sub[12], 0x18);
  EXPECT_EQ(le16(sub, 22), 0x7A4B);
  EXPECT_EQ(le16(sub, 24), 0x3C8F);
  EXPECT_EQ(le16(sub, 26), 2);
  EXPECT_EQ(le32(sub, 28), 0u);

  struct RecordCase {
    const char* what;
    std::int32_t offset;
    const char* name;
    std::uint8_t attribute;
    std::uint16_t cluster;
  };
  // A new directory's first two records are its dot records, so its first real entry sits 64 bytes
  // in. A parent that is the root is written as cluster 0, since the root has no cluster number.
  const RecordCase cases[] = {
      {"dot of SUB", g.cluster_offset(2), ".          ", 0x10, 2},
      {"dot-dot of SUB points at the root", g.cluster_offset(2) + 32, "..         ", 0x10, 0},
      {"DEEP inside SUB", g.cluster_offset(2) + 64, "DEEP       ", 0x10, 3},
      {"dot of DEEP", g.cluster_offset(3), ".          ", 0x10, 3},
      {"dot-dot of DEEP", g.cluster_offset(3) + 32, "..         ", 0x10, 2},
      {"file in DEEP", g.cluster_offset(3) + 64, "NOTE    TXT", 0x20, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = record_at(image, c.offset);
    EXPECT_EQ(name_of(record), c.name);
    EXPECT_EQ(record[11], c.attribute);
    EXPECT_EQ(le16(record, 26), c.cluster);
  }
  EXPECT_EQ(le32(record_at(image, g.cluster_offset(3) + 64), 28), 9u);
  EXPECT_EQ(fat12_entry(image, 2), 0xFFF);
  EXPECT_EQ(fat12_entry(image, 3), 4);
  EXPECT_EQ(fat12_entry(image, 4), 0xFFF);
  // Unused records of a directory stay zero.
  EXPECT_EQ(image[static_cast<std::size_t>(g.cluster_offset(3) + 96)], 0);
}

// Records fill the root in the order of the add calls: label at 0, GONE.TXT at 32, the raw entry
// at 64. Deleting leaves the slot in place, so the raw entry does not move up.
TEST(Fat12Builder, LabelsRawEntriesAndDeletions) {
  Fat12Builder builder(Capacity::K180);
  builder.add_volume_label("SAMPLE");
  builder.add_file("GONE.TXT", "bye");
  RawEntry raw;
  raw.name = fat_name("ODD.BIN");
  raw.attribute = 0x07;
  raw.first_cluster = 300;
  raw.size = 0x80000000u;
  // A raw entry is stored as given, with no check of its cluster or size against the volume and no
  // clusters claimed for it.
  builder.add_raw_entry("", raw);
  builder.delete_entry("GONE.TXT");
  const Bytes image = builder.build();
  const Geometry& g = builder.geometry();

  const auto label = record_at(image, g.root_offset());
  EXPECT_EQ(name_of(label), "SAMPLE     ");
  EXPECT_EQ(label[11], 0x08);
  EXPECT_EQ(le16(label, 26), 0);
  EXPECT_EQ(std::string(image.begin() + 43, image.begin() + 54), "SAMPLE     ");

  const auto gone = record_at(image, g.root_offset() + 32);
  // Deletion overwrites just the first name byte. The rest of the name, the data and the FAT chain
  // stay, as the checks below show.
  EXPECT_EQ(gone[0], 0xE5);
  EXPECT_EQ(name_of(gone).substr(1), "ONE    TXT");
  EXPECT_EQ(std::string(image.begin() + g.cluster_offset(2), image.begin() + g.cluster_offset(2) + 3), "bye");
  EXPECT_EQ(fat12_entry(image, 2), 0xFFF);

  const auto odd = record_at(image, g.root_offset() + 64);
  EXPECT_EQ(odd[11], 0x07);
  EXPECT_EQ(le16(odd, 26), 300);
  EXPECT_EQ(le32(odd, 28), 0x80000000u);
  EXPECT_EQ(fat12_entry(image, 300), 0);  // nothing allocated for it
}

TEST(Fat12Builder, MisuseThrows) {
  Fat12Builder builder(Capacity::K180);
  EXPECT_THROW(builder.add_file("NOPE\\A.TXT", "x"), std::runtime_error);
  builder.add_file("A.TXT", "x");
  EXPECT_THROW(builder.add_file("A.TXT", "y"), std::runtime_error);
  EXPECT_THROW(builder.add_directory("A.TXT\\SUB"), std::runtime_error);
  EXPECT_THROW(builder.delete_entry("MISSING.TXT"), std::runtime_error);

  // A one-cluster directory of 512 bytes holds 16 records, "." and ".." among them.
  builder.add_directory("SUB");
  // Empty files use up records but no clusters, so the directory runs out of room and not the
  // disk.
  for (int i = 0; i < 14; ++i) builder.add_file("SUB\\F" + std::to_string(i), "");
  EXPECT_THROW(builder.add_file("SUB\\ONEMORE", ""), std::runtime_error);

  // The 180 KB root holds 64 records.
  Fat12Builder root(Capacity::K180);
  for (int i = 0; i < 64; ++i) root.add_file("F" + std::to_string(i), "");
  EXPECT_THROW(root.add_file("F64", ""), std::runtime_error);

  // 351 clusters of 512 bytes in the data area of a 180 KB volume.
  Fat12Builder full(Capacity::K180);
  // 360 sectors less 1 boot, 4 FAT and 4 root sectors leave 351, numbered 2 to 352.
  EXPECT_EQ(full.geometry().cluster_count(), 351);
  full.add_file("FILL.BIN", Bytes(350 * 512));
  // One cluster is left and 513 bytes need two. The refused call must not use it up, or LAST.BIN
  // could not get cluster 352 next.
  EXPECT_THROW(full.add_file("TOOMUCH.BIN", Bytes(513)), std::runtime_error);
  EXPECT_EQ(full.add_file("LAST.BIN", Bytes(512)), 352);
  EXPECT_EQ(full.build().size(), 184320u);
}

TEST(Fat12Builder, FilesInPiecesAndDirectoriesGrownElsewhere) {
  for (const auto& c : kCapacities) {
    SCOPED_TRACE(c.name);
    Fat12Builder builder(c.capacity);
    const Geometry& g = geometry_of(c.capacity);
    const auto cluster_size = static_cast<std::size_t>(g.cluster_size());
    // Numbering starts at 2, so the highest cluster is the count plus one, 352 on the 180 KB disk.
    const auto last = static_cast<std::uint16_t>(g.cluster_count() + 1);
    builder.add_directory("SUB");  // cluster 2
    // Three clusters: the image's last, then two before it with a gap.
    Bytes data(2 * cluster_size + 7);
    // The cluster index is added because i * 7 repeats every 256 bytes: without it full clusters
    // would hold the same bytes, and pieces written in the wrong order would still compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / cluster_size);
    const std::vector<std::uint16_t> pieces = {last, 9, 11};
    EXPECT_EQ(builder.add_file_at("PIECES.BIN", data, pieces), last);
    builder.grow_directory("SUB", std::vector<std::uint16_t>{20, 15});
    // Contiguous runs step over the clusters given.
    EXPECT_EQ(builder.add_file("RUN.BIN", Bytes(6 * cluster_size, 1)), 3);    // 3 to 8
    // Cluster 10 is free but stands alone between 9 and 11, so a run of two starts at 12.
    EXPECT_EQ(builder.add_file("NEXT.BIN", Bytes(2 * cluster_size, 1)), 12);  // 9 and 11 are taken
    EXPECT_EQ(builder.chain_of("SUB"), (std::vector<std::uint16_t>{2, 20, 15}));
    EXPECT_EQ(builder.chain_of("PIECES.BIN"), pieces);
    // Records past the first cluster of SUB land in its later clusters.
    const std::size_t per_cluster = cluster_size / 32;
    // Adds 2 * per_cluster - 1 files, which with the two dot records makes one record more than
    // two clusters hold. With 16 per cluster these are F0 to F30, and F30 opens the third cluster.
    for (std::size_t i = 0; i + 2 < 2 * per_cluster + 1; ++i) {
      builder.add_file("SUB\\F" + std::to_string(i), "x");
    }
    const Bytes image = builder.build();
    for (std::size_t n = 0; n + 1 < pieces.size(); ++n) EXPECT_EQ(fat12_entry(image, pieces[n]), pieces[n + 1]);
    EXPECT_EQ(fat12_entry(image, 11), 0xFFF);
    EXPECT_EQ(fat12_entry(image, 2), 20);
    EXPECT_EQ(fat12_entry(image, 20), 15);
    EXPECT_EQ(fat12_entry(image, 15), 0xFFF);
    for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
      const std::size_t at = static_cast<std::size_t>(g.cluster_offset(pieces[piece]));
      // The last piece holds just the 7 bytes left over, so the comparison stops there and not at
      // the cluster's end.
      const std::size_t n = std::min(cluster_size, data.size() - piece * cluster_size);
      EXPECT_TRUE(std::equal(data.begin() + static_cast<std::ptrdiff_t>(piece * cluster_size),
                             data.begin() + static_cast<std::ptrdiff_t>(piece * cluster_size + n),
                             image.begin() + static_cast<std::ptrdiff_t>(at)));
    }
    const auto padded = [](std::size_t i) {
      const std::string name = "F" + std::to_string(i);
      return name + std::string(11 - name.size(), ' ');
    };
    // The dot records shift file numbers by two: with 16 per cluster, cluster 20 opens with F14
    // and cluster 15 with F30.
    EXPECT_EQ(name_of(record_at(image, g.cluster_offset(20))), padded(per_cluster - 2));
    EXPECT_EQ(name_of(record_at(image, g.cluster_offset(15))), padded(2 * per_cluster - 2));
    // Both copies agree until they are edited.
    const std::size_t fat_size = static_cast<std::size_t>(g.sectors_per_fat) * 512;
    EXPECT_TRUE(std::equal(image.begin() + 512, image.begin() + 512 + static_cast<std::ptrdiff_t>(fat_size),
                           image.begin() + 512 + static_cast<std::ptrdiff_t>(fat_size)));
  }
}

TEST(Fat12Builder, EditsOfEitherFatCopy) {
  // Skips one FAT of 9 sectors so that the fixed offset in fat12_entry lands in the second copy.
  // The 9 holds for the 1.44 MB layout alone.
  const auto second_entry = [](const Bytes& image, std::uint16_t n) {
    return fat12_entry(std::span<const std::uint8_t>(image).subspan(9 * 512), n);
  };
  Fat12Builder builder(Capacity::K1440);
  builder.add_file("A.TXT", Bytes(1500, 'a'));  // clusters 2, 3, 4
  builder.set_fat_entry(FatCopy::First, 3, 3);  // a loop in copy 1 only
  builder.set_fat_entry(FatCopy::Second, 4, 0xFF7);
  builder.set_fat_entry(FatCopy::Both, 9, 0x123);
  // Building does not use up the builder: more edits follow, and the second build shows them along
  // with the earlier ones.
  Bytes image = builder.build();
  EXPECT_EQ(fat12_entry(image, 2), 3);
  EXPECT_EQ(fat12_entry(image, 3), 3);
  EXPECT_EQ(fat12_entry(image, 4), 0xFFF);
  EXPECT_EQ(fat12_entry(image, 9), 0x123);
  EXPECT_EQ(second_entry(image, 3), 4);
  EXPECT_EQ(second_entry(image, 4), 0xFF7);
  EXPECT_EQ(second_entry(image, 9), 0x123);

  // Zeroing wipes the whole copy, media bytes too; later edits still apply.
  builder.zero_fat(FatCopy::First);
  builder.set_fat_entry(FatCopy::First, 5, 0xFFF);
  image = builder.build();
  EXPECT_EQ(image[512], 0);
  EXPECT_EQ(fat12_entry(image, 2), 0);
  EXPECT_EQ(fat12_entry(image, 5), 0xFFF);
  EXPECT_EQ(image[512 + 9 * 512], 0xF0);
  EXPECT_EQ(second_entry(image, 2), 3);

  // A FAT of 9 sectors has room for 4608 * 2 / 3 = 3072 entries, so 3071 is the last valid number.
  EXPECT_THROW(builder.set_fat_entry(FatCopy::First, 3072, 0), std::runtime_error);
  // Clusters given must be free, in range and as many as the data needs.
  EXPECT_THROW(builder.add_file_at("B.TXT", Bytes(10), std::vector<std::uint16_t>{3}), std::runtime_error);
  // The 1.44 MB disk has 2847 clusters, numbered 2 to 2848, so 2849 is the first one past the end.
  EXPECT_THROW(builder.add_file_at("B.TXT", Bytes(10), std::vector<std::uint16_t>{2849}), std::runtime_error);
  EXPECT_THROW(builder.add_file_at("B.TXT", Bytes(10), std::vector<std::uint16_t>{1}), std::runtime_error);
  EXPECT_THROW(builder.add_file_at("B.TXT", Bytes(600), std::vector<std::uint16_t>{40}), std::runtime_error);
  // The count is right for 600 bytes, but a cluster may appear once only in a chain.
  EXPECT_THROW(builder.add_file_at("B.TXT", Bytes(600), std::vector<std::uint16_t>{40, 40}), std::runtime_error);
  EXPECT_THROW(builder.grow_directory("A.TXT", std::vector<std::uint16_t>{50}), std::runtime_error);
  EXPECT_THROW(builder.grow_directory("", std::vector<std::uint16_t>{50}), std::runtime_error);
}

// The base is cut or padded to 8 characters and the extension to 3. Case is kept as given, and the
// dots of "." and ".." are the name itself, not a separator.
TEST(FatName, SplitsPadsAndCuts) {
  const std::pair<const char*, const char*> cases[] = {
      {"README.TXT", "README  TXT"},        {"A", "A          "},       {".", ".          "}, {"..", "..         "},
      {"LONGFILENAME.TEXT", "LONGFILETEX"}, {"lower.c", "lower   c  "},
  };
  for (const auto& [input, expected] : cases) {
    const auto name = fat_name(input);
    EXPECT_EQ(std::string(name.begin(), name.end()), expected) << input;
  }
}

TEST(Wrappers, NativeHeaderAndPcPrefix) {
  Fat12Builder builder(Capacity::K1440);
  builder.add_file("DATA.BIN", Bytes(3000, 0xA7));
  const Bytes ibm = builder.build();
  std::uint32_t checksum = 0;
  image_checksum(checksum, ibm);
  // A checksum of zero would let the header check below pass even if the field had been left
  // unset.
  ASSERT_NE(checksum, 0u);

  const Bytes native = to_native(ibm, "fixture disk");
  ASSERT_EQ(native.size(), 1474644u);
  EXPECT_EQ(native[0], 12);
  EXPECT_EQ(header_title(native), "fixture disk");
  // Numbers in the native header are big-endian, unlike the little-endian fields of the FAT volume
  // inside it.
  EXPECT_EQ(be32(native, 64), 1474560u);
  EXPECT_EQ(be32(native, 68), 0u);
  EXPECT_EQ(be32(native, 72), checksum);
  EXPECT_EQ(be32(native, 76), 0u);
  EXPECT_EQ(native[80], 3);
  EXPECT_EQ(native[81], 0x22);
  EXPECT_EQ(be16(native, 82), 0x0100);
  EXPECT_TRUE(std::equal(ibm.begin(), ibm.end(), native.begin() + 84));

  // The header as the format lays it out.
  const Bytes expected = velmar::testing::native_header({.data_size = 1474560, .checksum = checksum});
  // Built without a title, since the header it is compared with was given none; the comparison
  // covers the header's length and not the data.
  const Bytes untitled = to_native(ibm);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), untitled.begin()));

  EXPECT_EQ(to_native(Fat12Builder(Capacity::K360).build())[80], 2);

  // Four bytes go in front of the image, the given value in little-endian order. The 1.2 MB image
  // is refused below.
  const Bytes pc = to_pc(ibm, 0x12345678);
  ASSERT_EQ(pc.size(), 1474564u);
  EXPECT_EQ(le32(pc, 0), 0x12345678u);
  EXPECT_TRUE(std::equal(ibm.begin(), ibm.end(), pc.begin() + 4));
  EXPECT_EQ(to_pc(Fat12Builder(Capacity::K720).build()).size(), 737284u);
  EXPECT_THROW(to_pc(Fat12Builder(Capacity::K1200).build()), std::runtime_error);
}

}  // namespace
}  // namespace velmar::fatbuild
