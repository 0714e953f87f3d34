// The FAT12 copies of a volume and the sound chains in them.
#include "fat/fat_table.h"

#include <algorithm>

#include "base/bytes.h"

namespace velmar {

namespace {

// Values from 0xFF0 up are marks (reserved, bad, end), never cluster
// numbers, however large a copy is.
constexpr std::uint32_t kLastClusterNumber = 0xFEF;

}  // namespace

std::uint16_t fat12_entry(std::span<const std::uint8_t> copy, std::uint16_t n) {
  const std::uint16_t word = le16(copy, static_cast<std::size_t>(n) * 3 / 2);
  return n % 2 == 0 ? static_cast<std::uint16_t>(word & 0x0FFF) : static_cast<std::uint16_t>(word >> 4);
}

std::uint32_t fat12_entry_count(std::size_t copy_size) {
  // Entry n needs the two bytes from n × 3 / 2: the last n has
  // n × 3 / 2 at most copy_size − 2.
  if (copy_size < 2) return 0;
  return static_cast<std::uint32_t>(((copy_size - 2) * 2 + 1) / 3 + 1);
}

ClusterRange cluster_range_of(const ImageFile& image, std::size_t copy_size) {
  ClusterRange range;
  const std::int64_t cluster_size = image.cluster_size;
  if (cluster_size <= 0) return range;
  const std::int64_t room = static_cast<std::int64_t>(image.length) - image.cluster_base - cluster_size;
  if (room < 0) return range;
  std::int64_t last = room / cluster_size;
  const std::uint32_t entries = fat12_entry_count(copy_size);
  if (entries == 0) return range;
  last = std::min<std::int64_t>({last, static_cast<std::int64_t>(entries) - 1, kLastClusterNumber});
  if (last >= range.first) range.last = static_cast<std::uint16_t>(last);
  return range;
}

FatTable fat_table_from(const ImageFile& image, const FatPlace& place, std::span<const std::uint8_t> copies) {
  FatTable table;
  const std::size_t copy_size = place.copy_size;
  table.clusters = cluster_range_of(image, copy_size);
  if (copy_size == 0) return table;
  if (copies.size() >= copy_size) {
    table.first_copy.assign(copies.begin(), copies.begin() + static_cast<std::ptrdiff_t>(copy_size));
  }
  if (place.copies >= 2 && copies.size() >= 2 * copy_size) {
    const auto second = copies.subspan(copy_size, copy_size);
    table.second_copy.assign(second.begin(), second.end());
  }
  return table;
}

FatTable fat_table_from(const ImageFile& image, std::span<const std::uint8_t> both_copies) {
  return fat_table_from(image, fat_place_of(image), both_copies);
}

std::vector<std::uint16_t> chain_in_copy(std::span<const std::uint8_t> copy, const ClusterRange& clusters,
                                         std::uint16_t first, const ChainTarget& target) {
  if (copy.empty() || clusters.count() == 0) return {};
  // A chain that repeats a member never reaches an end value, so a bound on
  // its length is all the repeat test needs: a file's chain may not be
  // longer than its size needs, a directory's not longer than the image.
  std::uint32_t limit = clusters.count();
  if (!target.is_directory) {
    if (target.size <= 0 || target.cluster_size <= 0) return {};
    const std::int64_t needed =
        (static_cast<std::int64_t>(target.size) + target.cluster_size - 1) / target.cluster_size;
    if (needed > limit) return {};
    limit = static_cast<std::uint32_t>(needed);
  }
  std::vector<std::uint16_t> chain;
  chain.reserve(target.is_directory ? 4 : limit);
  std::uint32_t cluster = first;
  for (;;) {
    if (!clusters.holds(cluster) || chain.size() == limit) return {};
    if (static_cast<std::size_t>(cluster) * 3 / 2 + 1 >= copy.size()) return {};
    chain.push_back(static_cast<std::uint16_t>(cluster));
    const std::uint16_t next = fat12_entry(copy, static_cast<std::uint16_t>(cluster));
    if (next >= kFatFirstEndValue) break;
    cluster = next;
  }
  if (!target.is_directory && chain.size() != limit) return {};
  return chain;
}

std::vector<std::uint16_t> sound_chain(const FatTable& table, std::uint16_t first, const ChainTarget& target) {
  std::vector<std::uint16_t> chain = chain_in_copy(table.first_copy, table.clusters, first, target);
  if (chain.empty()) chain = chain_in_copy(table.second_copy, table.clusters, first, target);
  return chain;
}

std::vector<ClusterRun> runs_of(std::span<const std::uint16_t> chain) {
  std::vector<ClusterRun> runs;
  for_each_cluster_run(chain, [&](const ClusterRun& run) {
    runs.push_back(run);
    return true;
  });
  return runs;
}

}  // namespace velmar
