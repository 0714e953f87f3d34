// The directory walk shared by the listing, the catalogue and the extraction.
#include "fat/walk.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "base/fatal.h"
#include "fat/extract.h"
#include "fat/layout.h"
#include "host/host_path.h"

namespace velmar {

namespace {

// The eleven name bytes of a "." entry: a further block that opens with
// one is the first block of another directory.
bool opens_with_dot_entry(std::span<const std::uint8_t> block) {
  static constexpr char kDotName[] = ".          ";
  return std::equal(block.begin(), block.begin() + 11, kDotName);
}

// How many bytes the walk reads ahead from a directory block at position:
// from the root, its whole run and the block after it; from any other
// block, kDirectoryReadAhead.
constexpr std::size_t kDirectoryReadAhead = 4096;

std::size_t directory_read_ahead(const ImageFile& image, std::int64_t position) {
  if (position == image.root_offset) {
    // The data area, and so the end of the root's run, starts at cluster 2.
    const std::int64_t data_start = cluster_position(image, 2);
    const std::int64_t root_run = data_start - image.root_offset;
    // No layout has a root run longer than this; a larger figure is not
    // trusted with a buffer.
    constexpr std::int64_t kLongestRootRun = 64 * 1024;
    if (root_run > 0 && root_run <= kLongestRootRun) {
      return std::max(kDirectoryReadAhead, static_cast<std::size_t>(root_run + kDirectoryBlockSize));
    }
  }
  return kDirectoryReadAhead;
}

// The 512 bytes at position, or an empty span when the image holds fewer;
// served from the volume's window, which is read anew from position when
// it does not hold them: read_ahead bytes, or as directory_read_ahead says
// (the root's window starts at the FAT in front of it). The span lasts
// until the next call.
std::span<const std::uint8_t> directory_block_at(FatVolume& volume, std::int64_t position, std::size_t read_ahead = 0) {
  if (position < 0) return {};
  constexpr auto kBlock = static_cast<std::size_t>(kDirectoryBlockSize);
  const bool held = volume.window_position >= 0 && position >= volume.window_position &&
                    static_cast<std::uint64_t>(position - volume.window_position) + kBlock <= volume.window_length;
  if (!held) {
    const ImageFile& image = volume.image;
    std::int64_t from = position;
    std::size_t size = read_ahead != 0 ? read_ahead : directory_read_ahead(image, position);
    // The FAT copies lie right in front of the root: the root's read takes
    // them along, so that the FAT costs no read of its own.
    const FatPlace fat = volume.fat_place.value_or(FatPlace{});
    const std::size_t fat_size = fat.all_copies_size();
    const bool with_fat = !volume.fat && position == image.root_offset && fat.copy_size > 0 &&
                          fat.first_copy_offset + static_cast<std::int64_t>(fat_size) == position;
    if (with_fat) {
      from = fat.first_copy_offset;
      size += fat_size;
    }
    const auto read = read_image_at(volume, from, size, volume.window);
    if (with_fat) volume.fat = fat_table_from(image, fat, read.first(std::min(read.size(), fat_size)));
    volume.window_position = from;
    volume.window_length = read.size();
    if (static_cast<std::uint64_t>(position - from) + kBlock > read.size()) return {};
  }
  const auto offset = static_cast<std::size_t>(position - volume.window_position);
  return std::span<const std::uint8_t>(volume.window.data() + offset, kBlock);
}

}  // namespace

void settle_volume_layout(FatVolume& volume) {
  if (volume.fat_place) return;
  ImageFile& image = volume.image;
  // One read from the boot sector to past the root as the standard layout
  // places it: on a standard volume it holds the FAT and the root's run as
  // well, and the walk reads neither again.
  const VolumeLayout standard = standard_layout(image);
  const std::int64_t from = volume_data_start(image);
  const std::int64_t in_front = std::max<std::int64_t>(standard.root_offset - from, kDirectoryBlockSize);
  const std::size_t size = static_cast<std::size_t>(in_front) + directory_read_ahead(image, standard.root_offset);
  const auto read = read_image_at(volume, from, size, volume.window);
  volume.window_position = from;
  volume.window_length = read.size();

  const VolumeLayout layout =
      volume_layout(image, read.first(std::min(read.size(), static_cast<std::size_t>(kDirectoryBlockSize))));
  apply_layout(image, layout);
  volume.fat_place = layout.fat;
  // The FAT where the read holds every copy of it; else it comes with the
  // root's read, or when a chain is first asked for.
  const std::int64_t fat_start = layout.fat.first_copy_offset - from;
  const std::size_t fat_size = layout.fat.all_copies_size();
  if (layout.fat.copy_size > 0 && fat_start >= 0 && static_cast<std::uint64_t>(fat_start) + fat_size <= read.size()) {
    volume.fat = fat_table_from(image, layout.fat, read.subspan(static_cast<std::size_t>(fat_start), fat_size));
  }
}

const FatTable& fat_table_of(FatVolume& volume) {
  settle_volume_layout(volume);
  if (!volume.fat) {
    const FatPlace place = *volume.fat_place;
    std::vector<std::uint8_t> copies;
    const auto read = read_image_at(volume, place.first_copy_offset, place.all_copies_size(), copies);
    volume.fat = fat_table_from(volume.image, place, read);
  }
  return *volume.fat;
}

std::vector<std::uint16_t> chain_of_entry(FatVolume& volume, const DirectoryEntry& entry) {
  const ChainTarget target{.is_directory = entry.has(EntryAttribute::Directory),
                           .size = entry.size,
                           .cluster_size = volume.image.cluster_size};
  return sound_chain(fat_table_of(volume), entry.first_cluster, target);
}

std::span<const std::uint8_t> read_image_at(FatVolume& volume, std::int64_t position, std::size_t size,
                                            std::vector<std::uint8_t>& buffer) {
  if (position < 0) return {};
  if (buffer.size() < size) buffer.resize(size);
  const std::size_t got = volume.image.stream.read_at(position, std::span(buffer.data(), size));
  return std::span<const std::uint8_t>(buffer.data(), got);
}

namespace {

// A set of image positions of 512-byte blocks. Every directory block of
// a volume lies on the grid of 512-byte blocks that starts at the sector
// data: the positions of the image's own blocks are bits, any other (past
// the image's end, or off the grid in a crafted layout) goes to a hash set.
class BlockSet {
 public:
  explicit BlockSet(const ImageFile& image)
      : origin_(image.data_offset()),
        bits_(static_cast<std::size_t>(std::max<std::int64_t>(image.length, 0) / kDirectoryBlockSize + 1)) {}

  bool contains(std::int64_t position) const {
    const auto bit = bit_of(position);
    return bit ? bits_[*bit] : others_.contains(position);
  }
  // True when the position was not in the set before.
  bool insert(std::int64_t position) {
    const auto bit = bit_of(position);
    if (!bit) return others_.insert(position).second;
    if (bits_[*bit]) return false;
    bits_[*bit] = true;
    return true;
  }

 private:
  std::optional<std::size_t> bit_of(std::int64_t position) const {
    const std::int64_t from_origin = position - origin_;
    if (from_origin < 0 || from_origin % kDirectoryBlockSize != 0) return std::nullopt;
    const auto bit = static_cast<std::size_t>(from_origin / kDirectoryBlockSize);
    if (bit >= bits_.size()) return std::nullopt;
    return bit;
  }

  std::int64_t origin_;
  std::vector<bool> bits_;
  std::unordered_set<std::int64_t> others_;
};

// One walk of a volume: the directories still to walk, the positions
// already queued, and every block already read as a directory block.
class VolumeWalk {
 public:
  VolumeWalk(FatVolume& volume, WalkVisitor& visitor)
      : volume_(volume), visitor_(visitor), queued_(volume.image), read_blocks_(volume.image) {}

  void run() {
    const PendingDirectory root{.path = "\\", .host_path = "", .position = volume_.image.root_offset};
    queued_.insert(root.position);
    walk_directory(root);
    // The queue grows at the back while its front is walked.
    while (!pending_.empty()) {
      const PendingDirectory next = std::move(pending_.front());
      pending_.pop_front();
      // A directory whose first block was read already lies inside one
      // walked before: it is dropped.
      if (read_blocks_.contains(next.position)) continue;
      walk_directory(next);
    }
  }

 private:
  void walk_directory(const PendingDirectory& directory);
  // Where the directory's block after the one at position lies, or none:
  // along its chain when it has a sound one, else the next 512 bytes (the
  // root's run ends at the data area).
  std::optional<std::int64_t> next_block(const PendingDirectory& directory, std::int64_t position);
  // Along a chain, the bytes of the run of adjacent blocks from the current
  // one (at most a few clusters): only what the directory holds is read.
  // Read as one run, 0: the default read-ahead.
  std::size_t chain_run_bytes() const;
  // A valid entry, and also a file whose run would pass the image's end
  // when its chain is sound.
  bool is_walked_entry(const DirectoryEntry& entry);
  void queue_subdirectory(const DirectoryEntry& entry, const PendingDirectory& parent);

  FatVolume& volume_;
  WalkVisitor& visitor_;
  std::deque<PendingDirectory> pending_;
  BlockSet queued_;
  BlockSet read_blocks_;
  // The blocks of the directory being walked, in order, when its chain is
  // sound; empty when it is read as one run.
  std::vector<std::int64_t> chain_blocks_;
  std::size_t chain_block_index_ = 0;
};

std::size_t VolumeWalk::chain_run_bytes() const {
  if (chain_blocks_.empty()) return 0;
  constexpr std::size_t kLongestRun = 16;
  std::size_t blocks = 1;
  for (std::size_t i = chain_block_index_ + 1; i < chain_blocks_.size() && blocks < kLongestRun; ++i, ++blocks) {
    if (chain_blocks_[i] != chain_blocks_[i - 1] + kDirectoryBlockSize) break;
  }
  return blocks * static_cast<std::size_t>(kDirectoryBlockSize);
}

bool VolumeWalk::is_walked_entry(const DirectoryEntry& entry) {
  const ImageFile& image = volume_.image;
  if (is_valid_entry(entry, image)) return true;
  // Only the last test can fail for a file with a sound chain: its bytes
  // are its clusters', wherever its run would have ended.
  if (entry.has(EntryAttribute::Directory) || !passes_all_but_end_test(entry, image)) return false;
  return !chain_of_entry(volume_, entry).empty();
}

std::optional<std::int64_t> VolumeWalk::next_block(const PendingDirectory& directory, std::int64_t position) {
  if (!chain_blocks_.empty()) {
    if (++chain_block_index_ >= chain_blocks_.size()) return std::nullopt;
    return chain_blocks_[chain_block_index_];
  }
  const std::int64_t next = position + kDirectoryBlockSize;
  if (directory.first_cluster == 0) {
    // Root entries × 32 bytes end where cluster 2 begins; the data area is
    // never read as root entries.
    const ImageFile& image = volume_.image;
    const std::int64_t data_start = cluster_position(image, 2);
    if (next >= data_start) return std::nullopt;
  }
  return next;
}

void VolumeWalk::walk_directory(const PendingDirectory& directory) {
  const ImageFile& image = volume_.image;
  if (directory.position < 0) {
    stop_with_error(5202, "seeking image file <%s> at position %ld", image.name.c_str(),
                    static_cast<long>(directory.position));
  }
  std::int64_t position = directory.position;
  chain_blocks_.clear();
  chain_block_index_ = 0;
  if (directory.first_cluster != 0) {
    DirectoryEntry as_directory;
    as_directory.attributes = static_cast<std::uint8_t>(EntryAttribute::Directory);
    as_directory.first_cluster = directory.first_cluster;
    const std::int64_t blocks_per_cluster = image.cluster_size / kDirectoryBlockSize;
    for (const std::uint16_t cluster : chain_of_entry(volume_, as_directory)) {
      for (std::int64_t b = 0; b < blocks_per_cluster; ++b) {
        chain_blocks_.push_back(cluster_position(image, cluster) + b * kDirectoryBlockSize);
      }
    }
  }

  std::span<const std::uint8_t> block = directory_block_at(volume_, position, chain_run_bytes());
  if (block.empty()) {
    stop_with_error(5203, "reading image file <%s> at position %ld (pass=%d)", image.name.c_str(),
                    static_cast<long>(directory.position), 1);
  }
  visitor_.begin_directory(directory);
  if (volume_.long_names) volume_.long_names->begin_directory();

  // Neither counter wraps round, however many records a crafted volume
  // lets one directory hold.
  long count = 0;
  long total = 0;
  for (int pass = 1;; ++pass) {
    read_blocks_.insert(position);
    // A block not read holds no entries to judge: the directory goes on.
    const bool unread = volume_.unread_block && volume_.unread_block(position);
    bool any_valid = unread;
    for (std::size_t offset = 0; !unread && offset < static_cast<std::size_t>(kDirectoryBlockSize);
         offset += kEntrySize) {
      const auto record = block.subspan(offset, kEntrySize);
      const DirectoryEntry entry = read_directory_entry(record);
      if (!is_walked_entry(entry)) {
        // Under -n a block of long-name slots belongs to the entry after
        // it: the directory goes on.
        if (volume_.long_names) any_valid = volume_.long_names->pass_over(record) || any_valid;
        continue;
      }
      if (volume_.long_names) volume_.long_names->name_entry(entry);
      any_valid = true;
      ++count;
      visitor_.visit_entry(entry, directory);
      if (entry.has(EntryAttribute::Directory)) queue_subdirectory(entry, directory);
      total += entry.size;
    }
    if (!any_valid) break;
    const std::optional<std::int64_t> next = next_block(directory, position);
    if (!next) break;
    position = *next;
    // A block read already belongs to a directory walked before.
    if (read_blocks_.contains(position)) break;
    block = directory_block_at(volume_, position, chain_run_bytes());
    if (block.empty()) {
      stop_with_error(5206, "reading image file <%s> at position %ld (pass=%d)", image.name.c_str(),
                      static_cast<long>(directory.position), pass + 1);
    }
    // Directories made one after another lie in adjacent clusters: read as
    // one run, the next one's "." entry ends this one. A chain knows its
    // own end.
    if (chain_blocks_.empty() && opens_with_dot_entry(block)) break;
  }
  visitor_.end_directory(directory, count, total);
}

void VolumeWalk::queue_subdirectory(const DirectoryEntry& entry, const PendingDirectory& parent) {
  if (entry.is_dot_entry()) return;
  const std::int64_t position = cluster_position(volume_.image, entry.first_cluster);
  // A directory reached before is walked once, under the first path that
  // reached it; the walk in breadth-first order meets that one first.
  if (!queued_.insert(position)) return;
  std::string name;
  append_entry_name(entry, name);
  PendingDirectory& child = pending_.emplace_back(PendingDirectory{
      .path = parent.path + name + "\\",
      .host_path = host_path_below(parent.host_path, host_name_for(name)),
      .position = position,
      .first_cluster = entry.first_cluster,
  });
  if (volume_.long_names) {
    // The entry was named just before it was visited.
    const EntryName& long_name = volume_.long_names->current();
    child.long_path = (parent.long_path.empty() ? parent.path : parent.long_path) + long_name.shown + "\\";
    child.host_path = host_path_below(parent.host_path, long_name.host);
  }
}

}  // namespace

void walk_volume(FatVolume& volume, WalkVisitor& visitor) {
  settle_volume_layout(volume);
  VolumeWalk(volume, visitor).run();
}

}  // namespace velmar
