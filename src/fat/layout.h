// The layout of a FAT volume in its image file: where its FAT copies, its
// root directory and its clusters lie. The boot sector's parameter block
// gives it where the block is sound; else the volume has the standard
// layout of its capacity.
#pragma once

#include <cstdint>
#include <span>

#include "image/image_file.h"

namespace velmar {

// The fields of a parameter block that place the volume, as read from a
// boot sector (little-endian, at the offsets DOS puts them).
struct ParameterBlock {
  std::uint16_t bytes_per_sector = 0;    // offset 11
  std::uint8_t sectors_per_cluster = 0;  // 13
  std::uint16_t reserved_sectors = 0;    // 14
  std::uint8_t fat_copies = 0;           // 16
  std::uint16_t root_entries = 0;        // 17
  std::uint32_t total_sectors = 0;       // 19, or the 32-bit field at 32 where that is 0
  std::uint8_t media = 0;                // 21
  std::uint16_t sectors_per_fat = 0;     // 22
};

// The bytes a boot sector must hold for its parameter block to be read.
inline constexpr std::size_t kParameterBlockSize = 36;

// The block of a boot sector of at least kParameterBlockSize bytes.
ParameterBlock read_parameter_block(std::span<const std::uint8_t> boot_sector);

// True when the block describes a FAT12 volume of data_size bytes that the
// image can hold: 512-byte sectors, a power of two from 1 to 64 sectors per
// cluster, a reserved sector at least, one or two FAT copies, whole sectors
// of root entries, as many sectors as the image has, a media byte (F0, or
// F8 to FF), a FAT of at least one sector that has entries for every
// cluster, and from 1 to 4084 clusters behind the root.
bool is_sound_block(const ParameterBlock& block, std::int64_t data_size);

// Where the FAT copies lie in the image file: copy 2 (where there are two)
// right behind copy 1, both copy_size bytes.
struct FatPlace {
  std::int64_t first_copy_offset = 0;
  std::size_t copy_size = 0;
  int copies = 2;
  std::size_t all_copies_size() const { return static_cast<std::size_t>(copies) * copy_size; }
  bool operator==(const FatPlace&) const = default;
};

// Where a volume's parts lie in the image file.
struct VolumeLayout {
  FatPlace fat;
  std::int32_t root_offset = 0;
  std::int32_t cluster_base = 0;  // where cluster 0 would lie: cluster 2 starts right after the root
  std::int32_t cluster_size = 0;
  bool operator==(const VolumeLayout&) const = default;
};

// The layout a sound block gives a volume whose sector data starts at
// data_offset in the image file.
VolumeLayout layout_of_block(const ParameterBlock& block, std::int32_t data_offset);

// Where the volume's sector data, and so its boot sector, starts in the
// image file: behind a native header; at the file's start otherwise, as
// the layouts by length have it for a PC image too.
std::int32_t volume_data_start(const ImageFile& image);

// The standard layout of the image's capacity, as the table of floppy
// formats gives it; for a length of no format, the record's root and
// cluster positions and no FAT.
VolumeLayout standard_layout(const ImageFile& image);
// Where the FAT copies lie in the standard layout.
FatPlace fat_place_of(const ImageFile& image);

// The volume's layout: its boot sector's (the bytes at volume_data_start;
// fewer than a block's when the image has none) where its parameter block
// is sound, else the standard one.
VolumeLayout volume_layout(const ImageFile& image, std::span<const std::uint8_t> boot_sector);

// The record takes the layout's root and cluster positions, which every
// entry position follows.
void apply_layout(ImageFile& image, const VolumeLayout& layout);

}  // namespace velmar
