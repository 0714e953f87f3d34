// The damage by file: the sectors a rescue map marks as not read, placed in
// the volume's boot sector, FAT copies, directories and files.
#include "fat/damage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fat/entry.h"
#include "fat/extract.h"
#include "fat/fat.h"
#include "image/names.h"

namespace velmar {

namespace {

// The lost byte ranges of one file: [first, end) offsets into the file.
struct LostRange {
  std::int64_t first;
  std::int64_t end;
};

// Hands each file and directory of the walk on to its damage lines. In
// Report mode it prints a line per hurt file, directory and slack, and at
// the end (print_free_space) the unread sectors of no file; in Warn mode,
// beside an extraction, one warning per damaged file.
class DamageVisitor final : public WalkVisitor {
 public:
  enum class Mode { Report, Warn };
  DamageVisitor(FatVolume& volume, const RescueMap& map, Mode mode);

  void visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) override;

  // Report mode: the unread sectors of the data area that no file or
  // directory holds.
  void print_free_space();

 private:
  bool unread(std::int64_t lba) const;
  std::int64_t lba_of(std::int64_t position) const;
  // The clusters of a file or directory: its sound chain, or the run from
  // its first cluster that its size fills (one cluster for a directory).
  std::vector<std::uint16_t> clusters_of(const DirectoryEntry& entry);
  void visit_directory_entry(const DirectoryEntry& entry, const std::string& path);
  void visit_file(const DirectoryEntry& entry, const std::string& path);

  FatVolume& volume_;
  const RescueMap& map_;
  Mode mode_;
  // The sectors some file or directory holds.
  std::vector<bool> owned_;
};

constexpr std::int64_t kSector = kMapSectorSize;
constexpr std::int64_t kEntriesPerSector = kSector / static_cast<std::int64_t>(kEntrySize);

bool is_unread(const RescueMap& map, std::int64_t lba) {
  return lba >= 0 && lba < static_cast<std::int64_t>(map.sectors.size()) &&
         map.sectors[static_cast<std::size_t>(lba)] != SectorState::Finished;
}

std::int64_t lba_at(const ImageFile& image, std::int64_t position) {
  return (position - image.data_offset()) / kSector;
}

// Which FAT copies of the volume (as its layout places them) hold a
// sector not read. A hurt copy is set aside, so that the walk follows the
// whole one.
struct HurtFatCopies {
  std::array<bool, 2> hurt{};
  int copies = 2;
};

HurtFatCopies set_hurt_fat_copies_aside(FatVolume& volume, const RescueMap& map) {
  (void)fat_table_of(volume);
  const FatPlace place = *volume.fat_place;
  const std::int64_t sectors = static_cast<std::int64_t>(place.copy_size) / kSector;
  HurtFatCopies result;
  result.copies = place.copies;
  for (std::size_t copy = 0; copy < static_cast<std::size_t>(place.copies) && copy < 2; ++copy) {
    const std::int64_t first =
        lba_at(volume.image, place.first_copy_offset + static_cast<std::int64_t>(copy * place.copy_size));
    for (std::int64_t s = 0; s < sectors; ++s) result.hurt[copy] = result.hurt[copy] || is_unread(map, first + s);
  }
  if (result.hurt[0]) volume.fat->first_copy.clear();
  if (result.hurt[1]) volume.fat->second_copy.clear();
  return result;
}

// The byte ranges as the lines show them: "0-511, 2048-2559" (inclusive).
std::string lost_ranges_text(const std::vector<LostRange>& ranges) {
  std::string text;
  for (const LostRange& range : ranges) {
    if (!text.empty()) text += ", ";
    text += std::to_string(range.first) + "-" + std::to_string(range.end - 1);
  }
  return text;
}

}  // namespace

DamageVisitor::DamageVisitor(FatVolume& volume, const RescueMap& map, Mode mode)
    : volume_(volume), map_(map), mode_(mode), owned_(map.sectors.size()) {}

bool DamageVisitor::unread(std::int64_t lba) const { return is_unread(map_, lba); }

std::int64_t DamageVisitor::lba_of(std::int64_t position) const { return lba_at(volume_.image, position); }

std::vector<std::uint16_t> DamageVisitor::clusters_of(const DirectoryEntry& entry) {
  std::vector<std::uint16_t> clusters = chain_of_entry(volume_, entry);
  if (!clusters.empty()) return clusters;
  const ImageFile& image = volume_.image;
  const std::int64_t size = std::max<std::int64_t>(entry.size, 0);
  const std::int64_t count =
      entry.has(EntryAttribute::Directory) ? 1 : (size + image.cluster_size - 1) / std::max(image.cluster_size, 1);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t cluster = entry.first_cluster + i;
    if (cluster > 0xFFFF) break;
    const auto number = static_cast<std::uint16_t>(cluster);
    if (static_cast<std::int64_t>(cluster_position(image, number)) + image.cluster_size > image.length) break;
    clusters.push_back(number);
  }
  return clusters;
}

void DamageVisitor::visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) {
  if (entry.is_dot_entry()) return;
  std::string name;
  append_entry_name(entry, name);
  if (entry.has(EntryAttribute::Directory)) {
    visit_directory_entry(entry, directory.path + name + "\\");
  } else if (entry.size > 0) {
    visit_file(entry, directory.path + name);
  }
}

void DamageVisitor::visit_directory_entry(const DirectoryEntry& entry, const std::string& path) {
  const ImageFile& image = volume_.image;
  const std::int64_t sectors_per_cluster = image.cluster_size / kSector;
  std::int64_t index = 0;
  for (const std::uint16_t cluster : clusters_of(entry)) {
    for (std::int64_t j = 0; j < sectors_per_cluster; ++j, ++index) {
      const std::int64_t lba = lba_of(cluster_position(image, cluster) + j * kSector);
      if (lba < 0 || lba >= static_cast<std::int64_t>(owned_.size())) continue;
      owned_[static_cast<std::size_t>(lba)] = true;
      if (!unread(lba) || mode_ != Mode::Report) continue;
      volume_.console.print(
          "VLM7154W  directory <%s> sector LBA %lld not read: entries %lld to %lld lie in it; entries below may be "
          "missing\n",
          path.c_str(), static_cast<long long>(lba), static_cast<long long>(index * kEntriesPerSector),
          static_cast<long long>((index + 1) * kEntriesPerSector - 1));
    }
  }
}

void DamageVisitor::visit_file(const DirectoryEntry& entry, const std::string& path) {
  const ImageFile& image = volume_.image;
  const std::int64_t size = entry.size;
  const std::int64_t sectors_per_cluster = image.cluster_size / kSector;
  std::vector<LostRange> lost;
  std::int64_t lost_bytes = 0;
  std::int64_t slack_sectors = 0;
  std::int64_t offset = 0;
  for (const std::uint16_t cluster : clusters_of(entry)) {
    for (std::int64_t j = 0; j < sectors_per_cluster; ++j, offset += kSector) {
      const std::int64_t lba = lba_of(cluster_position(image, cluster) + j * kSector);
      if (lba < 0 || lba >= static_cast<std::int64_t>(owned_.size())) continue;
      owned_[static_cast<std::size_t>(lba)] = true;
      if (!unread(lba)) continue;
      if (offset >= size) {
        ++slack_sectors;
        continue;
      }
      const std::int64_t end = std::min(offset + kSector, size);
      lost_bytes += end - offset;
      if (!lost.empty() && lost.back().end == offset) {
        lost.back().end = end;
      } else {
        lost.push_back({offset, end});
      }
    }
  }
  Console& console = volume_.console;
  if (!lost.empty()) {
    const std::string ranges = lost_ranges_text(lost);
    if (mode_ == Mode::Report) {
      console.print("VLM7155W  file <%s> loses %lld of %lld bytes: %s\n", path.c_str(),
                    static_cast<long long>(lost_bytes), static_cast<long long>(size), ranges.c_str());
    } else {
      console.print("VLM7157W  file <%s> extracted with %lld of %lld bytes lost: %s\n", path.c_str(),
                    static_cast<long long>(lost_bytes), static_cast<long long>(size), ranges.c_str());
    }
  } else if (slack_sectors > 0 && mode_ == Mode::Report) {
    console.print("VLM7156I  file <%s>: %lld sector(s) not read lie in the slack after its end: file intact\n",
                  path.c_str(), static_cast<long long>(slack_sectors));
  }
}

void DamageVisitor::print_free_space() {
  const ImageFile& image = volume_.image;
  const std::int64_t data_area = lba_of(cluster_position(image, 2));
  const auto total = static_cast<std::int64_t>(owned_.size());
  for (std::int64_t lba = std::max<std::int64_t>(data_area, 0); lba < total;) {
    if (!unread(lba) || owned_[static_cast<std::size_t>(lba)]) {
      ++lba;
      continue;
    }
    std::int64_t end = lba + 1;
    while (end < total && unread(end) && !owned_[static_cast<std::size_t>(end)]) ++end;
    volume_.console.print("VLM7158I  LBA %lld, %lld sector(s) not read in free space: no file affected\n",
                          static_cast<long long>(lba), static_cast<long long>(end - lba));
    lba = end;
  }
}

void report_damage_by_file(Console& console, ImageFile& image, const RescueMap& map) {
  if (is_unread(map, 0)) {
    console.print("VLM7150W  boot sector (LBA 0) not read: the damage by file cannot be told\n");
    return;
  }
  FatVolume volume(console, image);
  const HurtFatCopies fat = set_hurt_fat_copies_aside(volume, map);
  const std::array<bool, 2>& hurt = fat.hurt;
  if (fat.copies == 1 && hurt[0]) {
    console.print("VLM7151W  FAT copy 1 holds sectors not read; the volume has no copy 2\n");
  }
  for (std::size_t copy = 0; fat.copies == 2 && copy < 2; ++copy) {
    if (!hurt[copy]) continue;
    console.print("VLM7151W  FAT copy %d holds sectors not read; copy %d is %s\n", static_cast<int>(copy + 1),
                  static_cast<int>(2 - copy), hurt[1 - copy] ? "hurt too" : "whole");
  }
  if ((hurt[0] && hurt[1]) || (fat.copies == 1 && hurt[0])) {
    console.print("VLM7152W  no FAT copy is whole: the damage by file cannot be told\n");
    return;
  }
  const std::int64_t root_first = lba_at(image, image.root_offset);
  const std::int64_t root_end = lba_at(image, cluster_position(image, 2));
  for (std::int64_t lba = root_first; lba < root_end; ++lba) {
    if (!is_unread(map, lba)) continue;
    const std::int64_t index = lba - root_first;
    console.print(
        "VLM7153W  root directory sector LBA %lld not read: entries %lld to %lld lie in it; entries below may be "
        "missing\n",
        static_cast<long long>(lba), static_cast<long long>(index * kEntriesPerSector),
        static_cast<long long>((index + 1) * kEntriesPerSector - 1));
  }
  DamageVisitor damage(volume, map, DamageVisitor::Mode::Report);
  walk_volume(volume, damage);
  damage.print_free_space();
}

namespace {

// Hands each entry to the extraction, then to the damage warnings.
class ExtractionWithDamage final : public WalkVisitor {
 public:
  ExtractionWithDamage(ExtractionVisitor& extraction, DamageVisitor& damage)
      : extraction_(extraction), damage_(damage) {}
  void begin_directory(const PendingDirectory& directory) override { extraction_.begin_directory(directory); }
  void visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) override {
    extraction_.visit_entry(entry, directory);
    damage_.visit_entry(entry, directory);
  }
  void end_directory(const PendingDirectory& directory, long count, long total) override {
    extraction_.end_directory(directory, count, total);
  }

 private:
  ExtractionVisitor& extraction_;
  DamageVisitor& damage_;
};

}  // namespace

void extract_files_with_map(Context& context, const std::string& image_name, const std::string& destination,
                            const RescueMap& map) {
  ImageFile image;
  open_extraction_image(context, image, image_name, destination);
  FatVolume volume(context.console, image);
  (void)set_hurt_fat_copies_aside(volume, map);
  ExtractionVisitor extraction(volume, destination);
  DamageVisitor damage(volume, map, DamageVisitor::Mode::Warn);
  ExtractionWithDamage both(extraction, damage);
  walk_volume(volume, both);
  extraction.stamp_directories();
}

}  // namespace velmar
