// The volume's two FAT12 copies and the cluster chains they hold: where the
// copies lie, entry n of a copy, the clusters the image has room for, and
// the one chain of a file or directory that is sound enough to follow.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fat/layout.h"
#include "image/image_file.h"

namespace velmar {

// 0xFFF, or any value from 0xFF8 up, ends a chain.
inline constexpr std::uint16_t kFatFirstEndValue = 0xFF8;

// Entry n of one copy: the little-endian word at n × 3 / 2, its low 12 bits
// for an even n and its high 12 for an odd one. n must lie within the copy
// (fat12_entry_count).
std::uint16_t fat12_entry(std::span<const std::uint8_t> copy, std::uint16_t n);
// How many entries the copy has room for.
std::uint32_t fat12_entry_count(std::size_t copy_size);

// The image's clusters: 2 up to last, each ending within the image and
// having an entry in the copies. last < 2 when there is none.
struct ClusterRange {
  std::uint16_t first = 2;
  std::uint16_t last = 0;
  bool holds(std::uint32_t cluster) const { return cluster >= first && cluster <= last; }
  std::uint32_t count() const { return last >= first ? last - first + 1u : 0u; }
};
ClusterRange cluster_range_of(const ImageFile& image, std::size_t copy_size);

// The copies as read from the image, with the clusters they may name. A
// copy that could not be read whole is empty, and so holds no chain.
struct FatTable {
  std::vector<std::uint8_t> first_copy;
  std::vector<std::uint8_t> second_copy;
  ClusterRange clusters;
};

// The table from the bytes read at place.first_copy_offset (every copy, or
// fewer at the end of the image); with one copy there is no copy 2.
FatTable fat_table_from(const ImageFile& image, const FatPlace& place, std::span<const std::uint8_t> copies);
// The same at fat_place_of(image).
FatTable fat_table_from(const ImageFile& image, std::span<const std::uint8_t> both_copies);

// What a chain is followed for: a file needs exactly the clusters its size
// fills, a directory any number from one.
struct ChainTarget {
  bool is_directory = false;
  std::int32_t size = 0;
  std::int32_t cluster_size = 0;
};

// The chain from first in one copy when it is sound: every member a cluster
// of the range, none repeated, an end value after the last, and as many
// members as the target needs. Empty otherwise.
std::vector<std::uint16_t> chain_in_copy(std::span<const std::uint8_t> copy, const ClusterRange& clusters,
                                         std::uint16_t first, const ChainTarget& target);

// Copy 1's chain where it is sound, else copy 2's, else none: the caller
// then reads one contiguous run from the first cluster.
std::vector<std::uint16_t> sound_chain(const FatTable& table, std::uint16_t first, const ChainTarget& target);

// Consecutive clusters of a chain taken together, in chain order.
struct ClusterRun {
  std::uint16_t first = 0;
  std::uint16_t count = 0;
};
std::vector<ClusterRun> runs_of(std::span<const std::uint16_t> chain);

// Each run of the chain handed to visit in chain order, until visit
// returns false; nothing is allocated.
template <typename Visit>
void for_each_cluster_run(std::span<const std::uint16_t> chain, Visit&& visit) {
  std::size_t first = 0;
  while (first < chain.size()) {
    std::size_t end = first + 1;
    while (end < chain.size() && chain[end] == chain[end - 1] + 1) ++end;
    if (!visit(ClusterRun{.first = chain[first], .count = static_cast<std::uint16_t>(end - first)})) return;
    first = end;
  }
}

}  // namespace velmar
