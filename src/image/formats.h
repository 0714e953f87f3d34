// The floppy formats as data: one row per format, with everything the
// program knows of it. The image lengths and their layouts, the probe, the
// drives the backends report, the track buffer, the native header's disk
// format and the standard FAT layout all come from here.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "image/kinds.h"

namespace velmar {

inline constexpr std::int32_t kFormatSectorSize = 512;

// A drive as the disk services report it: its highest cylinder, sector and
// head, and the drive types of the kernel's floppy driver (its CMOS codes,
// 0 for none) that stand for it.
struct FloppyDrive {
  const char* name;
  std::uint8_t max_cylinder;
  std::uint8_t max_sector;
  std::uint8_t max_head;
  std::array<std::uint8_t, 2> cmos_types;
  bool probed;  // a disk in it is probed for its format; any other drive needs -f
};

inline constexpr std::array<FloppyDrive, 6> floppy_drives = {{
    {"1.44 MB 3.5-inch", 0x4F, 0x12, 0x01, {4, 0}, true},
    {"2.88 MB 3.5-inch", 0x4F, 0x24, 0x01, {5, 6}, true},
    {"720 KB 3.5-inch", 0x4F, 0x09, 0x01, {3, 0}, false},
    {"1.2 MB 5.25-inch", 0x4F, 0x0F, 0x01, {2, 0}, false},
    {"360 KB 5.25-inch", 0x27, 0x09, 0x01, {1, 0}, false},
    {"180 KB 5.25-inch, one side", 0x27, 0x09, 0x00, {0, 0}, false},
}};
inline constexpr const FloppyDrive* kDrive144 = &floppy_drives[0];
inline constexpr const FloppyDrive* kDrive288 = &floppy_drives[1];
inline constexpr const FloppyDrive* kDrive720 = &floppy_drives[2];
inline constexpr const FloppyDrive* kDrive12 = &floppy_drives[3];
inline constexpr const FloppyDrive* kDrive360 = &floppy_drives[4];
inline constexpr const FloppyDrive* kDrive180 = &floppy_drives[5];

// The drive that reports these maxima, or null.
const FloppyDrive* drive_of_maxima(std::uint8_t max_cylinder, std::uint8_t max_sector, std::uint8_t max_head);
// The drive a kernel floppy of this CMOS type is, or null.
const FloppyDrive* drive_of_cmos_type(int cmos_type);

// The standard FAT layout a format carries, as DOS formats it.
struct FatLayout {
  std::uint16_t reserved_sectors;
  std::uint8_t fat_copies;
  std::uint16_t sectors_per_fat;
  std::uint16_t root_entries;
  std::uint8_t sectors_per_cluster;
  std::uint8_t media;
};

// How the probe reads a format's sector on the last cylinder's second side.
enum class ProbeRole : std::uint8_t {
  None,    // never probed: the format needs -f
  Probe,   // three attempts, in table order, the first success settles the probe
  Refine,  // one read after the probe found the format with the next lower probe sector
};

// The message numbers of a format's lines; 0 for a line it does not have.
struct FormatMessages {
  std::int16_t forced;       // capacity line of -f
  std::int16_t found;        // capacity line of a probe that found it
  std::int16_t seek_failed;  // a failed probe read, with -s
  std::int16_t native_kind;  // kind line of its native image
  std::int16_t ibm_kind;     // kind line of its IBM image
  std::int16_t pc_kind;      // kind line of its PC image; 0: it has none
};

struct FloppyFormat {
  const char* name;      // as the documentation names it
  const char* capacity;  // as the capacity and kind lines show it
  std::uint8_t tracks;
  std::uint8_t heads;
  std::uint8_t sectors_per_track;
  std::int32_t data_rate;  // bit/s
  std::int16_t rpm;
  std::uint8_t gap3;          // bytes of gap after each data field as a formatter writes them
  const FloppyDrive* drive;   // the drive a medium of this format reports
  std::uint8_t probe_sector;  // the sector the probe reads, 0 for none
  ProbeRole probe;
  FatLayout fat;
  std::uint8_t header_disk_format;  // the native header's disk format byte
  ImageKind copy_kind;              // the kind of image a copy of the disk makes
  FormatMessages messages;

  constexpr std::int32_t data_size() const {
    return std::int32_t{tracks} * heads * sectors_per_track * kFormatSectorSize;
  }
  // Bytes of gap after each ID field as a formatter writes them: 22 at 250,
  // 300 and 500 kbit/s, 41 at 1 Mbit/s.
  constexpr std::uint8_t gap2() const { return data_rate >= 1'000'000 ? 41 : 22; }
};

// Row n is the format of -f n. Rows 1 and 2 are probed; 6 and 7 are told from
// row 1 by one more read.
// clang-format off
inline constexpr std::array<FloppyFormat, 9> floppy_formats = {{
    // name, capacity, tracks, heads, sectors, data rate, rpm, gap3, drive,
    // probe sector and role, FAT layout, header disk format, copy kind,
    // messages
    {"1.44 MB", "1.4 MB", 80, 2, 18, 500'000, 300, 84, kDrive144, 18, ProbeRole::Probe,
     {1, 2, 9, 224, 1, 0xF0}, 3, ImageKind::Native, {1501, 1508, 1510, 5304, 5309, 5314}},
    {"720 KB", "720 KB", 80, 2, 9, 250'000, 300, 80, kDrive144, 9, ProbeRole::Probe,
     {1, 2, 3, 112, 2, 0xF9}, 2, ImageKind::Native, {1502, 1509, 1511, 5305, 5310, 5315}},
    {"1.2 MB", "1.2 MB", 80, 2, 15, 500'000, 360, 84, kDrive12, 0, ProbeRole::None,
     {1, 2, 7, 224, 1, 0xF9}, 2, ImageKind::Ibm, {1503, 0, 0, 5306, 5311, 0}},
    {"360 KB", "360 KB", 40, 2, 9, 250'000, 300, 80, kDrive360, 0, ProbeRole::None,
     {1, 2, 2, 112, 2, 0xFD}, 2, ImageKind::Ibm, {1504, 0, 0, 5307, 5312, 0}},
    {"180 KB", "180 KB", 40, 1, 9, 250'000, 300, 80, kDrive180, 0, ProbeRole::None,
     {1, 2, 2, 64, 1, 0xFC}, 2, ImageKind::Ibm, {1505, 0, 0, 5308, 5313, 0}},
    // Microsoft's Distribution Media Format: 21 sectors in a 1.44 MB drive,
    // with gaps so tight that only its own formatter writes them.
    {"DMF 1.68 MB", "DMF 1.68 MB", 80, 2, 21, 500'000, 300, 8, kDrive144, 21, ProbeRole::Refine,
     {1, 2, 3, 16, 4, 0xF0}, 2, ImageKind::Native, {7006, 7016, 0, 7026, 7036, 0}},
    {"2.88 MB", "2.88 MB", 80, 2, 36, 1'000'000, 300, 84, kDrive288, 36, ProbeRole::Refine,
     {1, 2, 9, 240, 2, 0xF0}, 2, ImageKind::Native, {7007, 7017, 0, 7027, 7037, 0}},
    // The 5.25-inch disks of DOS 1.x: 8 sectors per track.
    {"320 KB", "320 KB", 40, 2, 8, 250'000, 300, 80, kDrive360, 0, ProbeRole::None,
     {1, 2, 1, 112, 2, 0xFF}, 2, ImageKind::Ibm, {7008, 0, 0, 7028, 7038, 0}},
    {"160 KB", "160 KB", 40, 1, 8, 250'000, 300, 80, kDrive180, 0, ProbeRole::None,
     {1, 2, 1, 64, 1, 0xFE}, 2, ImageKind::Ibm, {7009, 0, 0, 7029, 7039, 0}},
}};
// clang-format on

// The format of -f digit, or null for a digit that forces none.
const FloppyFormat* format_of_digit(int digit);

// The format whose data fills exactly this many bytes, or null.
const FloppyFormat* format_of_data_size(std::int64_t data_size);

// The standard FAT layout of a volume of this many data bytes, or null for
// a size that is no floppy format's.
const FatLayout* standard_fat_layout(std::int64_t data_size);

// The recognised image lengths, derived from the formats: each image a
// format has, in the order of their kind lines' message numbers (the
// first five formats' native, IBM and PC images, then the later ones', so
// that a length keeps its place as rows are added). The offsets of a PC
// image are those of the IBM image of its capacity, not moved by its
// prefix.
namespace format_table {

constexpr std::int16_t kind_message(const FloppyFormat& format, ImageKind kind) {
  switch (kind) {
    case ImageKind::Native: return format.messages.native_kind;
    case ImageKind::Ibm: return format.messages.ibm_kind;
    case ImageKind::Pc: return format.messages.pc_kind;
  }
  return 0;
}

constexpr std::size_t layout_count() {
  std::size_t count = 0;
  for (const ImageKindTraits& kind : image_kinds) {
    for (const FloppyFormat& format : floppy_formats) {
      if (kind_message(format, kind.kind) != 0) ++count;
    }
  }
  return count;
}

constexpr ImageLayout layout_of(const FloppyFormat& format, const ImageKindTraits& kind) {
  const FatLayout& fat = format.fat;
  // The FATs' offsets count the header in front of the data; a PC prefix is
  // not counted.
  const std::int32_t front = kind.has_header ? kind.data_offset : 0;
  const std::int32_t root_offset =
      front + (fat.reserved_sectors + fat.fat_copies * fat.sectors_per_fat) * kFormatSectorSize;
  const std::int32_t data_area = root_offset + fat.root_entries * 32;
  const std::int32_t cluster_size = fat.sectors_per_cluster * kFormatSectorSize;
  return {format.data_size() + kind.data_offset,
          kind.kind,
          format.capacity,
          root_offset,
          data_area - 2 * cluster_size,
          cluster_size,
          format.tracks,
          format.sectors_per_track,
          format.heads,
          kind_message(format, kind.kind)};
}

}  // namespace format_table

inline constexpr std::array<ImageLayout, format_table::layout_count()> image_layouts = [] {
  std::array<ImageLayout, format_table::layout_count()> layouts{};
  std::size_t at = 0;
  for (const ImageKindTraits& kind : image_kinds) {
    for (const FloppyFormat& format : floppy_formats) {
      if (format_table::kind_message(format, kind.kind) != 0) layouts[at++] = format_table::layout_of(format, kind);
    }
  }
  std::sort(layouts.begin(), layouts.end(),
            [](const ImageLayout& a, const ImageLayout& b) { return a.message < b.message; });
  return layouts;
}();

}  // namespace velmar
