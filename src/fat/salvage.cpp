// The salvage scan (-a): every 32-byte record from the root directory to
// the end of the image that looks like a file's entry is listed and its
// file extracted into one host directory.
#include "fat/salvage.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "fat/extract.h"
#include "fat/fat.h"
#include "fat/listing.h"
#include "fat/walk.h"

namespace velmar {

namespace {

// Offsets inside the ten bytes at 12 to 21 that later systems fill in.
constexpr std::size_t kCaseFlags = 0;           // byte 12: lower-case name and extension flags
constexpr std::size_t kCreationHundredths = 1;  // byte 13: 0 to 199
constexpr std::size_t kHighClusterLow = 8;      // bytes 20 and 21: zero on FAT12
constexpr std::size_t kHighClusterHigh = 9;
constexpr std::uint8_t kCaseFlagBits = 0x08 | 0x10;

constexpr std::int64_t kScanChunkSize = 64 * 1024;

// Names the candidate at position by the long-name slots right in front of
// it (from the root directory on), read anew: candidates are few.
void name_by_slots_in_front(FatVolume& volume, std::int64_t position, const DirectoryEntry& entry,
                            std::vector<std::uint8_t>& buffer) {
  constexpr auto kRecord = static_cast<std::int64_t>(kEntrySize);
  const std::int64_t from =
      std::max(std::int64_t{volume.image.root_offset}, position - kRecord * static_cast<std::int64_t>(kMostSlots + 1));
  const auto records = read_image_at(volume, from, static_cast<std::size_t>(position - from), buffer);
  // Only the run of slots that ends at the candidate counts.
  std::size_t first = records.size() / kEntrySize;
  while (first > 0 && is_long_name_slot(records.subspan((first - 1) * kEntrySize, kEntrySize))) --first;
  LongNames& names = *volume.long_names;
  names.begin_directory();
  for (std::size_t at = first * kEntrySize; at + kEntrySize <= records.size(); at += kEntrySize) {
    names.pass_over(records.subspan(at, kEntrySize));
  }
  names.name_entry(entry);
}

}  // namespace

bool is_salvage_candidate(const DirectoryEntry& entry) {
  // Every first byte the listing takes, so that a file it shows is never
  // left out for its first letter; "." and ".." name no file.
  if (!first_byte_passes(entry) || entry.is_dot_entry()) return false;
  // All zero as DOS wrote them, or the case flags, the creation time and
  // date and the access date as every later system writes them.
  const auto& reserved = entry.reserved;
  if ((reserved[kCaseFlags] & ~kCaseFlagBits) != 0) return false;
  if (reserved[kCreationHundredths] > 199) return false;
  if (reserved[kHighClusterLow] != 0 || reserved[kHighClusterHigh] != 0) return false;
  return entry.first_cluster != 0 && entry.size != 0;
}

void salvage_files(Context& context, const std::string& image_name, const std::string& destination) {
  ImageFile image;
  // Only read: an image that may not be written (an archive's) is scanned.
  open_volume_image(context.console, image, image_name, KindReport::Print, FileMode::Read, {5702, 5703});
  FatVolume volume(context.console, image);
  volume.long_names = long_names_for(context.console, context.options, LongNames::Use::HostFiles);
  settle_volume_layout(volume);
  ExtractionVisitor extraction(volume, destination);
  std::vector<std::uint8_t> slots;

  // The files all go into the image's one host directory, and their
  // messages name them with no directory path.
  const PendingDirectory extracted{.path = "", .host_path = "", .position = image.root_offset};
  // The records are read in large chunks, not one read per record.
  std::vector<std::uint8_t> chunk;
  std::int64_t position = image.root_offset;
  while (position < image.length) {
    const std::int64_t wanted = std::min<std::int64_t>(kScanChunkSize, image.length - position);
    const auto records = read_image_at(volume, position, static_cast<std::size_t>(wanted), chunk);
    if (records.size() < kEntrySize) {
      stop_with_error(5706, "seeking image file <%s> at position %ld", image.name.c_str(), static_cast<long>(position));
    }
    for (std::size_t at = 0; at + kEntrySize <= records.size(); at += kEntrySize) {
      // Most records fail on their first byte; only the others are decoded.
      if (!first_byte_may_pass(records[at])) continue;
      const DirectoryEntry entry = read_directory_entry(records.subspan(at, kEntrySize));
      if (!is_salvage_candidate(entry)) continue;
      const EntryName* long_name = nullptr;
      if (volume.long_names) {
        name_by_slots_in_front(volume, position + static_cast<std::int64_t>(at), entry, slots);
        long_name = &volume.long_names->current();
      }
      print_listing_line(context.console, image, entry, long_name);
      extraction.visit_entry(entry, extracted);
    }
    position += static_cast<std::int64_t>(records.size() / kEntrySize * kEntrySize);
  }
  // Directories among the candidates are listed, never walked.
}

}  // namespace velmar
