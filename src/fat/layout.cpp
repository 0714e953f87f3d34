// The parameter block of a boot sector, its soundness, and the layout a
// volume takes from it or from its capacity.
#include "fat/layout.h"

#include "base/bytes.h"
#include "image/formats.h"

namespace velmar {

namespace {

// Turns a boot sector or, failing that, the image's capacity into the byte positions of the FAT
// copies, the root directory and the clusters. volume_layout reads the parameter block, tests it
// and does the arithmetic on it; a short or unsound block is dropped whole, and standard_layout
// feeds a block built from the format table through the same arithmetic. The image record stays
// untouched until apply_layout stores the root and cluster positions in it.
constexpr std::int64_t kSectorSize = 512;
// A volume with more clusters than this is FAT16, whose entries the 12-bit decoding would misread.
constexpr std::uint32_t kMostFat12Clusters = 4084;
constexpr std::int64_t kEntriesPerSector = kSectorSize / 32;

constexpr std::size_t kBytesPerSectorOffset = 11;
constexpr std::size_t kSectorsPerClusterOffset = 13;
constexpr std::size_t kReservedSectorsOffset = 14;
constexpr std::size_t kFatCopiesOffset = 16;
constexpr std::size_t kRootEntriesOffset = 17;
constexpr std::size_t kTotalSectorsOffset = 19;
constexpr std::size_t kMediaOffset = 21;
constexpr std::size_t kSectorsPerFatOffset = 22;
constexpr std::size_t kLargeTotalSectorsOffset = 32;

// Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, 6 & 5 is 4. Zero would
// pass that test too, so it is excluded first; is_sound_block later divides by this value.
bool is_cluster_size(std::uint8_t sectors) { return sectors != 0 && sectors <= 64 && (sectors & (sectors - 1)) == 0; }

bool is_media_byte(std::uint8_t media) { return media == 0xF0 || media >= 0xF8; }

// Sectors in front of the data area: reserved, FATs, root.
std::int64_t first_data_sector(const ParameterBlock& block) {
  // With 1 reserved sector, two FATs of 9 and 224 root entries this is 1 + 18 + 14 = 33. The
  // division is exact only for multiples of 16 entries, which is_sound_block checks before it
  // calls this.
  return std::int64_t{block.reserved_sectors} + std::int64_t{block.fat_copies} * block.sectors_per_fat +
         block.root_entries / kEntriesPerSector;
}

}  // namespace

ParameterBlock read_parameter_block(std::span<const std::uint8_t> boot_sector) {
  ParameterBlock block;
  block.bytes_per_sector = le16(boot_sector, kBytesPerSectorOffset);
  block.sectors_per_cluster = boot_sector[kSectorsPerClusterOffset];
  block.reserved_sectors = le16(boot_sector, kReservedSectorsOffset);
  block.fat_copies = boot_sector[kFatCopiesOffset];
  block.root_entries = le16(boot_sector, kRootEntriesOffset);
  block.total_sectors = le16(boot_sector, kTotalSectorsOffset);
  // The 32-bit field ends at byte 35, which is why a block needs 36 bytes.
  if (block.total_sectors == 0) block.total_sectors = le32(boot_sector, kLargeTotalSectorsOffset);
  block.media = boot_sector[kMediaOffset];
  block.sectors_per_fat = le16(boot_sector, kSectorsPerFatOffset);
  return block;
}

bool is_sound_block(const ParameterBlock& block, std::int64_t data_size) {
  if (block.bytes_per_sector != kSectorSize || !is_cluster_size(block.sectors_per_cluster)) return false;
  if (block.reserved_sectors < 1 || block.fat_copies < 1 || block.fat_copies > 2) return false;
  if (block.root_entries < 16 || block.root_entries % 16 != 0) return false;
  // The division drops a partial sector at the image's end.
  if (block.total_sectors != data_size / kSectorSize || !is_media_byte(block.media)) return false;
  if (block.sectors_per_fat < 1) return false;
  const std::int64_t first_data = first_data_sector(block);
  // Keeps the subtraction below positive.
  if (first_data >= block.total_sectors) return false;
  // Sectors left over after the last whole cluster are not counted: 2880 sectors with 33 in front
  // give 2847 clusters of one sector.
  const std::int64_t clusters = (block.total_sectors - first_data) / block.sectors_per_cluster;
  if (clusters < 1 || clusters > kMostFat12Clusters) return false;
  // The FAT holds an entry for cluster 0 and 1 and every cluster.
  return std::int64_t{block.sectors_per_fat} * kSectorSize * 2 / 3 >= clusters + 2;
}

VolumeLayout layout_of_block(const ParameterBlock& block, std::int32_t data_offset) {
  VolumeLayout layout;
  const std::int64_t copy_sectors = block.sectors_per_fat;
  layout.fat.first_copy_offset = data_offset + std::int64_t{block.reserved_sectors} * kSectorSize;
  layout.fat.copy_size = static_cast<std::size_t>(copy_sectors * kSectorSize);
  layout.fat.copies = block.fat_copies;
  const std::int64_t root = layout.fat.first_copy_offset + block.fat_copies * copy_sectors * kSectorSize;
  layout.root_offset = static_cast<std::int32_t>(root);
  layout.cluster_size = static_cast<std::int32_t>(block.sectors_per_cluster * kSectorSize);
  const std::int64_t cluster_2 = root + std::int64_t{block.root_entries} * 32;
  // Cluster numbers start at 2, so the base lies two clusters before the data and cluster n is at
  // base + n × size. With the root at 9728, 224 entries and 512-byte clusters, cluster 2 is at
  // 16896 and the base at 15872.
  layout.cluster_base = static_cast<std::int32_t>(cluster_2 - 2 * std::int64_t{layout.cluster_size});
  return layout;
}

std::int32_t volume_data_start(const ImageFile& image) { return image.traits().has_header ? image.data_offset() : 0; }

VolumeLayout standard_layout(const ImageFile& image) {
  const std::int64_t data_size = std::int64_t{image.length} - image.data_offset();
  const FatLayout* standard = standard_fat_layout(data_size);
  if (standard == nullptr) {
    // A copy size of 0 leaves both copies of the FAT table empty, so no chain is found and files
    // are read as contiguous runs.
    return VolumeLayout{.fat = FatPlace{.first_copy_offset = volume_data_start(image) + kSectorSize, .copy_size = 0},
                        .root_offset = image.root_offset,
                        .cluster_base = image.cluster_base,
                        .cluster_size = image.cluster_size};
  }
  // This block does not pass through is_sound_block; layout_of_block uses neither its sector size,
  // its total nor its media byte.
  const ParameterBlock block{.bytes_per_sector = static_cast<std::uint16_t>(kSectorSize),
                             .sectors_per_cluster = standard->sectors_per_cluster,
                             .reserved_sectors = standard->reserved_sectors,
                             .fat_copies = standard->fat_copies,
                             .root_entries = standard->root_entries,
                             .total_sectors = static_cast<std::uint32_t>(data_size / kSectorSize),
                             .media = standard->media,
                             .sectors_per_fat = standard->sectors_per_fat};
  return layout_of_block(block, volume_data_start(image));
}

// Ignores the boot sector, so it can differ from the place volume_layout gives.
FatPlace fat_place_of(const ImageFile& image) { return standard_layout(image).fat; }

VolumeLayout volume_layout(const ImageFile& image, std::span<const std::uint8_t> boot_sector) {
  if (boot_sector.size() >= kParameterBlockSize) {
    const ParameterBlock block = read_parameter_block(boot_sector);
    if (is_sound_block(block, std::int64_t{image.length} - image.data_offset())) {
      return layout_of_block(block, volume_data_start(image));
    }
  }
  return standard_layout(image);
}

void apply_layout(ImageFile& image, const VolumeLayout& layout) {
  // cluster_range_of reads these fields, so they must be set before a FAT table is built for this
  // layout. The FAT place is not stored here and has to be passed along separately.
  image.root_offset = layout.root_offset;
  image.cluster_base = layout.cluster_base;
  image.cluster_size = layout.cluster_size;
}

}  // namespace velmar
