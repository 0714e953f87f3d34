// Directory entries, read field by field from the image's bytes.
#include "fat/entry.h"

#include <algorithm>
#include <string_view>

#include "base/bytes.h"

namespace velmar {

DirectoryEntry read_directory_entry(std::span<const std::uint8_t> record) {
  DirectoryEntry entry;
  std::copy_n(record.begin() + kEntryNameOffset, kEntryNameSize, entry.name.begin());
  std::copy_n(record.begin() + kEntryExtensionOffset, kEntryExtensionSize, entry.extension.begin());
  entry.attributes = record[kEntryAttributesOffset];
  std::copy_n(record.begin() + kEntryReservedOffset, kEntryReservedSize, entry.reserved.begin());
  entry.time = le16(record, kEntryTimeOffset);
  entry.date = le16(record, kEntryDateOffset);
  entry.first_cluster = le16(record, kEntryFirstClusterOffset);
  entry.size = static_cast<std::int32_t>(le32(record, kEntrySizeOffset));
  return entry;
}

std::int64_t cluster_position(const ImageFile& image, std::uint16_t cluster) {
  return std::int64_t{cluster} * image.cluster_size + image.cluster_base;
}

namespace {

// A byte no short name holds after its first: a control byte, a lower-case
// letter, or a character DOS keeps out of names.
bool is_forbidden_name_byte(std::uint8_t byte) {
  if (byte < 0x20 || (byte >= 'a' && byte <= 'z')) return true;
  static constexpr std::string_view kForbidden = "\"*+,./:;<=>?[\\]|";
  return kForbidden.find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

bool first_byte_passes(const DirectoryEntry& entry) {
  const std::uint8_t first = entry.name[0];
  if (!first_byte_may_pass(first)) return false;
  if (first > 0x20 && first < 0x7F) return true;
  const auto rest = std::span(entry.name).subspan(1);
  return std::none_of(rest.begin(), rest.end(), is_forbidden_name_byte) &&
         std::none_of(entry.extension.begin(), entry.extension.end(), is_forbidden_name_byte);
}

namespace {

// The first four tests; start is the entry's first cluster's position.
bool passes_first_tests(const DirectoryEntry& entry, const ImageFile& image, std::int64_t start) {
  if (!entry.has(EntryAttribute::Directory) && !entry.has(EntryAttribute::VolumeLabel) && entry.size == 0 &&
      entry.attributes == 0) {
    return false;
  }
  if (entry.first_cluster == 0) return false;
  if (!first_byte_passes(entry)) return false;
  return start <= image.length;
}

}  // namespace

bool passes_all_but_end_test(const DirectoryEntry& entry, const ImageFile& image) {
  const std::int64_t start = cluster_position(image, entry.first_cluster);
  return passes_first_tests(entry, image, start) && start + entry.size > image.length;
}

bool is_valid_entry(const DirectoryEntry& entry, const ImageFile& image) {
  const std::int64_t start = cluster_position(image, entry.first_cluster);
  if (!passes_first_tests(entry, image, start)) return false;
  // Summed in 64 bits: a size near 2^31 must not wrap round into a valid
  // end, while a negative size still lies below the image's end.
  return start + entry.size <= image.length;
}

namespace {

// The field's bytes up to its first 0 or blank, each as name_byte shows it.
template <std::size_t N>
char* put_field(const std::array<std::uint8_t, N>& field, char* at) {
  for (const std::uint8_t byte : field) {
    if (byte == 0 || byte == ' ') break;
    *at++ = name_byte(byte);
  }
  return at;
}

}  // namespace

std::size_t put_entry_name(const DirectoryEntry& entry, std::span<char, kEntryNameTextSize> text) {
  char* const start = text.data();
  char* at = put_field(entry.name, start);
  // A first byte 0x05 stands for 0xE5, which marks deleted entries.
  if (at != start && entry.name[0] == kStoredE5) *start = static_cast<char>(kDeletedMark);
  if (entry.extension[0] != 0 && entry.extension[0] != ' ') {
    *at++ = '.';
    at = put_field(entry.extension, at);
  }
  return static_cast<std::size_t>(at - start);
}

void append_entry_name(const DirectoryEntry& entry, std::string& text) {
  char name[kEntryNameTextSize];
  text.append(name, put_entry_name(entry, name));
}

}  // namespace velmar
