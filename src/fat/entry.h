// Directory entries of a FAT volume as they lie in an image: the 32-byte
// record, the test that decides which records count as entries, the 8.3
// display name, and cluster numbers turned into image file positions.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "fat/stamp.h"
#include "image/image_file.h"

namespace velmar {

enum class EntryAttribute : std::uint8_t {
  ReadOnly = 0x01,
  Hidden = 0x02,
  System = 0x04,
  VolumeLabel = 0x08,
  Directory = 0x10,
  Archive = 0x20,
};

inline constexpr std::size_t kEntrySize = 32;

// Offsets of the fields inside the record; multi-byte fields little-endian.
inline constexpr std::size_t kEntryNameOffset = 0;
inline constexpr std::size_t kEntryNameSize = 8;
inline constexpr std::size_t kEntryExtensionOffset = 8;
inline constexpr std::size_t kEntryExtensionSize = 3;
inline constexpr std::size_t kEntryAttributesOffset = 11;
inline constexpr std::size_t kEntryReservedOffset = 12;
inline constexpr std::size_t kEntryReservedSize = 10;
inline constexpr std::size_t kEntryTimeOffset = 22;
inline constexpr std::size_t kEntryDateOffset = 24;
inline constexpr std::size_t kEntryFirstClusterOffset = 26;
inline constexpr std::size_t kEntrySizeOffset = 28;

struct DirectoryEntry {
  std::array<std::uint8_t, kEntryNameSize> name{};
  std::array<std::uint8_t, kEntryExtensionSize> extension{};
  std::uint8_t attributes = 0;
  std::array<std::uint8_t, kEntryReservedSize> reserved{};
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint16_t first_cluster = 0;
  std::int32_t size = 0;  // signed in every comparison and sum

  bool has(EntryAttribute attribute) const { return (attributes & static_cast<std::uint8_t>(attribute)) != 0; }
  // "." and ".." (and anything else whose name begins with a dot): no
  // handler shows or extracts them.
  bool is_dot_entry() const { return name[0] == '.'; }
};

// The entry in the 32 bytes of record, field by field.
DirectoryEntry read_directory_entry(std::span<const std::uint8_t> record);

// c × cluster_size + cluster_base, in 64 bits: with clusters of up to 32 KB
// a crafted cluster number lies past 2 GB.
std::int64_t cluster_position(const ImageFile& image, std::uint16_t cluster);

// True when the record is an entry worth handling.
bool is_valid_entry(const DirectoryEntry& entry, const ImageFile& image);

// True when every test but the last holds: the entry is valid apart from
// its run (start + size) passing the image's end.
bool passes_all_but_end_test(const DirectoryEntry& entry, const ImageFile& image);

// The first name byte of a deleted entry, and the byte that stands for it
// as the first byte of a live name.
inline constexpr std::uint8_t kDeletedMark = 0xE5;
inline constexpr std::uint8_t kStoredE5 = 0x05;

// The validity test's first-byte test: a printable ASCII first byte other
// than a blank or a lower-case letter; or a letter of a DOS code page (0x80
// up, 0xE5 being the deleted mark), or 0x05 standing for 0xE5, when the
// other ten bytes are a short name's.
bool first_byte_passes(const DirectoryEntry& entry);
// Whether a record beginning with this byte may pass that test (the other
// ten bytes decide for 0x05 and 0x80 up).
constexpr bool first_byte_may_pass(std::uint8_t first) {
  if (first > 0x20 && first < 0x7F) return first < 'a' || first > 'z';
  return first == kStoredE5 || (first >= 0x80 && first != kDeletedMark);
}

// A byte of a volume's name as every output shows it: a control byte
// (0x01 to 0x1F, 0x7F) as "_", so that no name can steer a terminal or
// split a line; any other byte unchanged.
constexpr bool is_control_name_byte(std::uint8_t byte) { return byte < 0x20 || byte == 0x7F; }
constexpr char name_byte(std::uint8_t byte) { return is_control_name_byte(byte) ? '_' : static_cast<char>(byte); }

// NAME or NAME.EXT, at most 8 + 1 + 3 bytes: each part up to its first 0
// or blank, a first byte 0x05 as 0xE5, every byte as name_byte shows it.
inline constexpr std::size_t kEntryNameTextSize = 12;
std::size_t put_entry_name(const DirectoryEntry& entry, std::span<char, kEntryNameTextSize> text);
// The same, appended to text.
void append_entry_name(const DirectoryEntry& entry, std::string& text);

// The entry's date and time fields taken apart (see fat/stamp.h).
inline EntryStamp decode_stamp(const DirectoryEntry& entry) { return decode_stamp(entry.date, entry.time); }

}  // namespace velmar
