// The FAT12 copies of a volume: where they lie, their entries, the clusters
// of the image, and which chain a file or directory is read along.
#include "fat/fat_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "fat/entry.h"
#include "fat/fat_fixture.h"
#include "image/image_file.h"

namespace velmar {
namespace {

// The native rows are the ibm rows with 84 bytes in front: length and first copy offset both grow
// by 84 (512 becomes 596), while the copy size and last cluster stay the same.
TEST(FatTable, CopiesAndClustersOfEveryLayout) {
  struct Row {
    const char* name;
    // Must be the length of a known layout, because record_of_length dereferences what
    // find_image_layout returns.
    std::int32_t length;
    std::int64_t first_copy_offset;
    std::size_t copy_size;
    std::uint16_t last_cluster;
  };
  // The last cluster ends at the image's end exactly.
  constexpr Row kRows[] = {
      {"ibm_1440", 1474560, 512, 9 * 512, 2848}, {"native_1440", 1474644, 596, 9 * 512, 2848},
      {"ibm_720", 737280, 512, 3 * 512, 714},    {"native_720", 737364, 596, 3 * 512, 714},
      {"ibm_1200", 1228800, 512, 7 * 512, 2372}, {"native_1200", 1228884, 596, 7 * 512, 2372},
      {"ibm_360", 368640, 512, 2 * 512, 355},    {"native_360", 368724, 596, 2 * 512, 355},
      {"ibm_180", 184320, 512, 2 * 512, 352},    {"native_180", 184404, 596, 2 * 512, 352},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const ImageFile image = testing::record_of_length(row.length);
    const FatPlace place = fat_place_of(image);
    EXPECT_EQ(place.first_copy_offset, row.first_copy_offset);
    EXPECT_EQ(place.copy_size, row.copy_size);
    // A full copy has entries to spare in these rows, so the image's end sets the limit: 9 × 512 =
    // 4608 bytes hold 3072 entries, but a 1440 image stops at cluster 2848.
    const ClusterRange range = cluster_range_of(image, place.copy_size);
    EXPECT_EQ(range.first, 2);
    EXPECT_EQ(range.last, row.last_cluster);
    // Ties the cluster number to the byte position. For ibm_1440, cluster 2 lies at 16896, so
    // cluster 2848 starts at 16896 + 2846 × 512 = 1474048, and 512 more gives 1474560.
    EXPECT_EQ(cluster_position(image, range.last) + image.cluster_size, image.length);
  }
}

// The opposite limit to the layout test: the image has room for 2848, but a short copy runs out of
// entries first.
TEST(FatTable, ClusterRangeEndsWhereTheCopyHasNoEntry) {
  const ImageFile image = testing::record_of_length(1474560);
  struct Row {
    const char* name;
    std::size_t copy_size;
    std::uint32_t entries;
    // 0 marks a row whose range is empty, as entries 0 and 1 belong to no cluster. Three bytes
    // hold just those two; entry 2 needs bytes 3 and 4, so five bytes are the least that give a
    // cluster.
    std::uint16_t last;
  };
  // Entry n needs the two bytes from n × 3 / 2.
  constexpr Row kRows[] = {
      {"none", 0, 0, 0},          {"one_byte", 1, 0, 0},  {"two_entries", 3, 2, 0},
      {"three_entries", 5, 3, 2}, {"six_bytes", 6, 4, 3}, {"thirty_bytes", 30, 20, 19},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fat12_entry_count(row.copy_size), row.entries);
    const ClusterRange range = cluster_range_of(image, row.copy_size);
    // Clusters 2 to last number last - 1: thirty bytes give 20 entries, last is 19 and the count
    // 18.
    EXPECT_EQ(range.count(), row.last >= 2 ? row.last - 1u : 0u);
    // For an empty range the count alone is checked; what last holds then is left open.
    if (row.last >= 2) {
      EXPECT_EQ(range.last, row.last);
    }
  }
}

// Writes 12-bit entry n of a copy, as DOS packs two entries in three bytes.
void put_entry(std::vector<std::uint8_t>& copy, std::uint16_t n, std::uint16_t value) {
  // Entry 2 starts at byte 3 and entry 3 at byte 4, so copy must reach one byte past this offset.
  const std::size_t at = n * 3u / 2u;
  const std::uint16_t word = le16(copy, at);
  // An even entry takes the low 12 bits of the word and keeps the top four, which belong to entry
  // n + 1; an odd entry takes the high 12 and keeps the low four of entry n - 1. The value must
  // fit 12 bits, or an even write would spill into its neighbour.
  const std::uint16_t packed = n % 2 == 0 ? static_cast<std::uint16_t>((word & 0xF000) | value)
                                          : static_cast<std::uint16_t>((word & 0x000F) | (value << 4));
  put_le16(copy, at, packed);
}

TEST(FatTable, EntriesOfEvenAndOddClusters) {
  std::vector<std::uint8_t> copy(16, 0);
  // Neighbours share a byte: each write must leave the other's half alone.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> entries = {{0, 0xFF0}, {1, 0xFFF}, {2, 0x003}, {3, 0xABC},
                                                                        {4, 0xFF7}, {5, 0x123}, {8, 0x800}, {9, 0x001}};
  // All entries are written before the first is read back, so a write that damaged an earlier
  // neighbour shows up.
  for (const auto& [n, value] : entries) put_entry(copy, n, value);
  for (const auto& [n, value] : entries) EXPECT_EQ(fat12_entry(copy, n), value) << n;
  // The packing DOS uses: entries 2 and 3 as bytes 03 C0 AB.
  EXPECT_EQ(copy[3], 0x03);
  // The shared byte: its low half is the top digit of entry 2 (0), its high half the bottom digit
  // of entry 3 (C).
  EXPECT_EQ(copy[4], 0xC0);
  EXPECT_EQ(copy[5], 0xAB);
}

using Links = std::vector<std::pair<std::uint16_t, std::uint16_t>>;

// Entries not named in links stay 0, which marks a free cluster, so empty links make a wiped copy.
// Links go in last and may replace entries 0 and 1, as the first_cluster_one row does.
std::vector<std::uint8_t> copy_with(const Links& links) {
  std::vector<std::uint8_t> copy(9 * 512, 0);
  put_entry(copy, 0, 0xFF0);
  put_entry(copy, 1, 0xFFF);
  for (const auto& [n, value] : links) put_entry(copy, n, value);
  return copy;
}

TEST(FatTable, SoundChainOfFilesAndDirectories) {
  const ImageFile image = testing::record_of_length(1474560);  // 512-byte clusters, 2 to 2848
  // A directory gives no size to hold the chain against, so its rows turn on the links alone.
  const ChainTarget directory{.is_directory = true};
  // A file's chain must have exactly as many clusters as its size needs, rounded up. With 512-byte
  // clusters, 2000 and 2048 bytes fit the four-cluster chain, 2049 needs five and 1536 only three,
  // so both of those are refused.
  const auto file = [](std::int32_t size) { return ChainTarget{.size = size, .cluster_size = 512}; };
  const Links fragmented = {{10, 4}, {4, 5}, {5, 20}, {20, 0xFFF}};  // 2000 bytes in four clusters
  const std::vector<std::uint16_t> fragmented_chain = {10, 4, 5, 20};
  struct Row {
    const char* name;
    Links first_copy;
    Links second_copy;
    std::uint16_t first;
    ChainTarget target;
    std::vector<std::uint16_t> chain;  // empty: none sound, the run is read
  };
  // Where a row expects no chain, the second copy has to fail too, or it would supply one; empty
  // links see to that. The loop_back file needs 40 clusters, so its size is not reached before the
  // three-cluster loop comes round again.
  const Row rows[] = {
      {"fragmented_file", fragmented, fragmented, 10, file(2000), fragmented_chain},
      {"size_fills_last_cluster", fragmented, fragmented, 10, file(2048), fragmented_chain},
      {"one_cluster", {{7, 0xFFF}}, {}, 7, file(1), {7}},
      {"cluster_short", fragmented, fragmented, 10, file(2049), {}},
      {"cluster_long", fragmented, fragmented, 10, file(1536), {}},
      {"size_zero", {{7, 0xFFF}}, {{7, 0xFFF}}, 7, file(0), {}},
      {"size_negative", {{7, 0xFFF}}, {{7, 0xFFF}}, 7, file(-512), {}},
      {"loop_back", {{10, 11}, {11, 12}, {12, 10}}, {}, 10, file(20000), {}},
      {"loop_on_itself", {{10, 10}}, {}, 10, directory, {}},
      {"runs_into_free_entry", {{10, 11}}, {}, 10, file(1024), {}},
      {"first_entry_free", {}, {}, 10, file(512), {}},
      {"bad_cluster_mark", {{10, 11}, {11, 0xFF7}}, {}, 10, file(1024), {}},
      {"reserved_value", {{10, 0xFF0}}, {}, 10, file(512), {}},
      {"beyond_the_image", {{10, 2849}, {2849, 0xFFF}}, {}, 10, file(1024), {}},
      {"last_cluster_then_before_it", {{2848, 3}, {3, 4}, {4, 0xFFF}}, {}, 2848, file(1500), {2848, 3, 4}},
      {"first_cluster_beyond_the_image", {{2849, 0xFFF}}, {}, 2849, file(512), {}},
      {"first_cluster_one", {{1, 0xFFF}}, {}, 1, file(512), {}},
      {"first_cluster_zero", {}, {}, 0, directory, {}},
      {"end_FF8", {{10, 0xFF8}}, {}, 10, file(512), {10}},
      {"end_FFC", {{10, 0xFFC}}, {}, 10, file(512), {10}},
      {"end_FFF", {{10, 0xFFF}}, {}, 10, file(512), {10}},
      {"directory_in_pieces", {{19, 40}, {40, 41}, {41, 0xFFF}}, {}, 19, directory, {19, 40, 41}},
      {"directory_one_cluster", {{19, 0xFFF}}, {}, 19, directory, {19}},
      {"directory_into_bad_mark", {{19, 40}, {40, 0xFF7}}, {}, 19, directory, {}},
      {"copy_1_broken_copy_2_sound", {{10, 4}, {4, 0}}, fragmented, 10, file(2000), fragmented_chain},
      {"copy_1_wiped_copy_2_sound", {}, {{19, 40}, {40, 0xFFF}}, 19, directory, {19, 40}},
      {"copy_1_sound_over_copy_2", {{10, 11}, {11, 0xFFF}}, fragmented, 10, file(1000), {10, 11}},
      {"both_broken", {{10, 4}, {4, 0}}, {{10, 10}}, 10, file(2000), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::uint8_t> first = copy_with(row.first_copy);
    const std::vector<std::uint8_t> second = copy_with(row.second_copy);
    // The copies are joined end to end, the second starting at byte 4608, which is the form
    // fat_table_from splits.
    std::vector<std::uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    const FatTable table = fat_table_from(image, both);
    // Asserted, so that a wrong split stops the test here and is not taken for a fault in
    // following the chain.
    ASSERT_EQ(table.first_copy, first);
    ASSERT_EQ(table.second_copy, second);
    EXPECT_EQ(sound_chain(table, row.first, row.target), row.chain);
  }
}

// A copy cut short is dropped entirely and left empty, even if the entry wanted lies in the part
// that was read: entry 10 sits at bytes 15 and 16, yet 4000 bytes give no chain.
TEST(FatTable, CopiesNotReadWholeHoldNoChain) {
  const ImageFile image = testing::record_of_length(1474560);
  const std::vector<std::uint8_t> copy = copy_with({{10, 0xFFF}});
  const ChainTarget target{.size = 100, .cluster_size = 512};
  struct Row {
    const char* name;
    std::size_t bytes_read;
    bool first_whole, second_whole;
  };
  constexpr Row kRows[] = {
      {"nothing", 0, false, false},
      {"part_of_copy_1", 4000, false, false},
      {"copy_1_and_part_of_copy_2", 4608 + 100, true, false},
      {"both", 2 * 4608, true, true},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> both = copy;
    both.insert(both.end(), copy.begin(), copy.end());
    // Cuts the joined copies to what was read: 4708 bytes keep copy 1 whole and 100 bytes of copy
    // 2.
    both.resize(row.bytes_read);
    const FatTable table = fat_table_from(image, both);
    EXPECT_EQ(!table.first_copy.empty(), row.first_whole);
    EXPECT_EQ(!table.second_copy.empty(), row.second_whole);
    // Comparing with first_whole is enough, since no row has a whole second copy without a whole
    // first one.
    EXPECT_EQ(sound_chain(table, 10, target).empty(), !row.first_whole);
  }
}

// A run goes on while the next cluster is the previous plus one. Runs stay in chain order, not
// sorted by cluster, because that is the order of the file's bytes; a descending chain therefore
// gives one run per cluster.
TEST(FatTable, RunsOfAChain) {
  struct Row {
    const char* name;
    std::vector<std::uint16_t> chain;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> runs;  // first, count
  };
  const Row rows[] = {
      {"none", {}, {}},
      {"contiguous", {5, 6, 7}, {{5, 3}}},
      {"pieces_before_the_first", {20, 21, 4, 5, 9}, {{20, 2}, {4, 2}, {9, 1}}},
      {"backwards", {9, 8, 7}, {{9, 1}, {8, 1}, {7, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<std::uint16_t, std::uint16_t>> runs;
    // Copied into pairs so that one comparison covers the firsts, the counts and their order.
    for (const ClusterRun& run : runs_of(row.chain)) runs.emplace_back(run.first, run.count);
    EXPECT_EQ(runs, row.runs);
  }
}

}  // namespace
}  // namespace velmar
