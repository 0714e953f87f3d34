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
#include "image/kinds.h"
#include "image/names.h"

namespace velmar {

namespace {

// The lost byte ranges of one file: [first, end) offsets into the file.
struct LostRange {
  // A multiple of the sector size, because visit_file moves through the file in whole sectors.
  std::int64_t first;
  // Exclusive, and never past the file's size: the last sector of a file is cut there.
  std::int64_t end;
};

struct FatDamage;

// Hands each file and directory of the walk on to its damage lines. In
// Report mode it prints a line per hurt file, directory and slack, and at
// the end (print_free_space) the unread sectors of no file; in Warn mode,
// beside an extraction, one warning per damaged file.
class DamageVisitor final : public WalkVisitor {
 public:
  enum class Mode { Report, Warn };
  DamageVisitor(FatVolume& volume, const RescueMap& map, const FatDamage& fat, Mode mode,
                std::vector<HurtSector>* hurt = nullptr);

  void visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) override;

  // Report mode: the clusters the FAT allocates that no entry reached
  // (their owner's entry lost), then the unread sectors of the data area
  // that no file or directory holds.
  void print_free_space(bool directory_hurt);

 private:
  // The clusters of the chain from first that the FAT tells before an
  // entry it lost, and whether it lost one (else the chain is whole or
  // unsound on its own).
  bool chain_known_part(std::uint16_t first, std::vector<std::uint16_t>& known) const;
  // The unknown bytes of a file whose chain runs through lost FAT
  // entries, from the first cluster the FAT does not tell (or, beside an
  // extraction, the first that the extraction took otherwise); first >=
  // size when none.
  std::int64_t first_unknown_byte(const DirectoryEntry& entry) const;
  bool unread(std::int64_t lba) const;
  std::int64_t lba_of(std::int64_t position) const;
  // The clusters of a file or directory: its sound chain, or the run from
  // its first cluster that its size fills (one cluster for a directory).
  std::vector<std::uint16_t> clusters_of(const DirectoryEntry& entry);
  void visit_directory_entry(const DirectoryEntry& entry, const std::string& path);
  void visit_file(const DirectoryEntry& entry, const std::string& path);
  // The FAT sectors lost that hold where the chain from first goes on,
  // each hurting path.
  void note_lost_chain(std::uint16_t first, const std::string& path);

  FatVolume& volume_;
  const RescueMap& map_;
  const FatDamage& fat_;
  Mode mode_;
  std::vector<HurtSector>* hurt_;
  // The sectors some file or directory holds.
  std::vector<bool> owned_;
  // The clusters some file or directory holds.
  std::vector<bool> owned_clusters_;
  bool directory_hurt_ = false;

 public:
  // A directory sector not read was met in the walk.
  bool directory_hurt() const { return directory_hurt_; }
};

constexpr std::int64_t kSector = kMapSectorSize;
// With 512-byte sectors and 32-byte entries this is 16, so sector 2 of a directory holds entries
// 32 to 47.
constexpr std::int64_t kEntriesPerSector = kSector / static_cast<std::int64_t>(kEntrySize);

// Any state other than Finished counts as not read. An LBA outside the map counts as read, so an
// empty map reports no damage at all.
bool is_unread(const RescueMap& map, std::int64_t lba) {
  return lba >= 0 && lba < static_cast<std::int64_t>(map.sectors.size()) &&
         map.sectors[static_cast<std::size_t>(lba)] != SectorState::Finished;
}

// Positions are offsets into the image file, where the volume may start after data_offset bytes;
// LBAs count from that start, as the map's do. A position inside a sector gives that sector's LBA.
std::int64_t lba_at(const ImageFile& image, std::int64_t position) {
  return (position - image.data_offset()) / kSector;
}

// What the rescue left of the volume's FAT copies (as its layout places
// them). A copy that holds a sector not read is hurt; where both are, the
// sectors read in either are merged into copy 1, sector by sector, and a
// sector lost in every copy leaves its entries unknown (zeros in the
// merged copy, so that no chain is followed through them). The walk
// follows the whole copy, or the merged one.
struct FatDamage {
  std::array<bool, 2> hurt{};
  int copies = 2;
  bool merged = false;
  // The FAT sectors (of a copy, from 0) lost in every copy, and the LBA of
  // each in copy 1.
  std::vector<bool> lost_sectors;
  std::int64_t first_lba = 0;
  bool any_lost() const { return std::find(lost_sectors.begin(), lost_sectors.end(), true) != lost_sectors.end(); }
  // True when entry n lies, wholly or in part, in a lost sector.
  bool entry_lost(std::uint32_t n) const {
    const std::size_t first_byte = n * 3 / 2;
    for (const std::size_t byte : {first_byte, first_byte + 1}) {
      const std::size_t sector = byte / static_cast<std::size_t>(kSector);
      if (sector < lost_sectors.size() && lost_sectors[sector]) return true;
    }
    return false;
  }
};

FatDamage prepare_fat_copies(FatVolume& volume, const RescueMap& map) {
  (void)fat_table_of(volume);
  const FatPlace place = *volume.fat_place;
  const auto sectors = static_cast<std::size_t>(static_cast<std::int64_t>(place.copy_size) / kSector);
  FatDamage result;
  result.copies = place.copies;
  result.first_lba = lba_at(volume.image, place.first_copy_offset);
  std::array<std::vector<bool>, 2> unread;
  for (std::size_t copy = 0; copy < static_cast<std::size_t>(place.copies) && copy < 2; ++copy) {
    const std::int64_t first = result.first_lba + static_cast<std::int64_t>(copy * sectors);
    unread[copy].resize(sectors);
    for (std::size_t s = 0; s < sectors; ++s) {
      unread[copy][s] = is_unread(map, first + static_cast<std::int64_t>(s));
      result.hurt[copy] = result.hurt[copy] || unread[copy][s];
    }
  }
  FatTable& fat = *volume.fat;
  const bool two = place.copies == 2;
  if (two && result.hurt[0] != result.hurt[1]) {
    (result.hurt[0] ? fat.first_copy : fat.second_copy).clear();
    return result;
  }
  if (!result.hurt[0]) return result;
  // Every copy hurt: copy 1 takes each sector of copy 2 that it lacks.
  result.lost_sectors.assign(sectors, false);
  const bool whole_copies =
      fat.first_copy.size() >= sectors * kMapSectorSize && (!two || fat.second_copy.size() >= sectors * kMapSectorSize);
  for (std::size_t s = 0; s < sectors; ++s) {
    if (!unread[0][s]) continue;
    const auto at = static_cast<std::ptrdiff_t>(s * kMapSectorSize);
    if (two && !unread[1][s] && whole_copies) {
      std::copy_n(fat.second_copy.begin() + at, kMapSectorSize, fat.first_copy.begin() + at);
      result.merged = true;
    } else {
      result.lost_sectors[s] = true;
      if (whole_copies) std::fill_n(fat.first_copy.begin() + at, kMapSectorSize, std::uint8_t{0});
    }
  }
  fat.second_copy.clear();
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

DamageVisitor::DamageVisitor(FatVolume& volume, const RescueMap& map, const FatDamage& fat, Mode mode,
                             std::vector<HurtSector>* hurt)
    : volume_(volume),
      map_(map),
      fat_(fat),
      mode_(mode),
      hurt_(hurt),
      owned_(map.sectors.size()),
      owned_clusters_(0x1000) {}

bool DamageVisitor::chain_known_part(std::uint16_t first, std::vector<std::uint16_t>& known) const {
  known.clear();
  const FatTable& table = *volume_.fat;
  const std::vector<std::uint8_t>& copy = table.first_copy.empty() ? table.second_copy : table.first_copy;
  if (copy.empty()) return false;
  const std::uint32_t entries = fat12_entry_count(copy.size());
  std::vector<bool> seen(0x1000);
  std::uint32_t cluster = first;
  while (table.clusters.holds(cluster) && cluster < entries && !seen[cluster]) {
    seen[cluster] = true;
    known.push_back(static_cast<std::uint16_t>(cluster));
    if (fat_.entry_lost(cluster)) return true;
    cluster = fat12_entry(copy, static_cast<std::uint16_t>(cluster));
  }
  return false;
}

std::int64_t DamageVisitor::first_unknown_byte(const DirectoryEntry& entry) const {
  const std::int64_t size = std::max<std::int64_t>(entry.size, 0);
  if (!fat_.any_lost()) return size;
  std::vector<std::uint16_t> known;
  if (!chain_known_part(entry.first_cluster, known)) return size;
  const std::int64_t cluster_size = std::max(volume_.image.cluster_size, 1);
  std::size_t good = known.size();
  if (mode_ == Mode::Warn) {
    // The extraction took the run from the first cluster: its bytes are
    // the file's only as far as the run and the known chain agree.
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (known[i] != entry.first_cluster + i) {
        good = i;
        break;
      }
    }
  }
  return std::min<std::int64_t>(static_cast<std::int64_t>(good) * cluster_size, size);
}

void DamageVisitor::note_lost_chain(std::uint16_t first, const std::string& path) {
  std::vector<std::uint16_t> known;
  if (!chain_known_part(first, known) || known.empty()) return;
  const std::size_t first_byte = static_cast<std::size_t>(known.back()) * 3 / 2;
  std::size_t noted = fat_.lost_sectors.size();
  for (const std::size_t byte : {first_byte, first_byte + 1}) {
    const std::size_t sector = byte / static_cast<std::size_t>(kSector);
    if (sector >= fat_.lost_sectors.size() || !fat_.lost_sectors[sector] || sector == noted) continue;
    hurt_->push_back({fat_.first_lba + static_cast<std::int64_t>(sector), path});
    noted = sector;
  }
}

bool DamageVisitor::unread(std::int64_t lba) const { return is_unread(map_, lba); }

std::int64_t DamageVisitor::lba_of(std::int64_t position) const { return lba_at(volume_.image, position); }

std::vector<std::uint16_t> DamageVisitor::clusters_of(const DirectoryEntry& entry) {
  std::vector<std::uint16_t> clusters = chain_of_entry(volume_, entry);
  if (!clusters.empty()) return clusters;
  // In the report, a chain through lost FAT entries holds what the FAT
  // still tells of it.
  if (mode_ == Mode::Report && fat_.any_lost() && chain_known_part(entry.first_cluster, clusters)) return clusters;
  clusters.clear();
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
  // The "." and ".." entries point at directories that are reached by other ways, so following
  // them would report the same sectors again.
  if (entry.is_dot_entry()) return;
  std::string name;
  append_entry_name(entry, name);
  // Tested before the size, so a directory is handled whatever its size field says.
  if (entry.has(EntryAttribute::Directory)) {
    visit_directory_entry(entry, directory.path + name + "\\");
  } else if (entry.size > 0) {
    visit_file(entry, directory.path + name);
  }
}

void DamageVisitor::visit_directory_entry(const DirectoryEntry& entry, const std::string& path) {
  const ImageFile& image = volume_.image;
  const std::int64_t sectors_per_cluster = image.cluster_size / kSector;
  if (std::vector<std::uint16_t> known;
      fat_.any_lost() && chain_of_entry(volume_, entry).empty() && chain_known_part(entry.first_cluster, known)) {
    // The walk read on from its first cluster: where the directory goes
    // on is not known.
    volume_.console.print(
        "VLM7175W  directory <%s>: its chain runs through FAT entries not read: entries from %lld on unknown\n",
        path.c_str(),
        static_cast<long long>(static_cast<std::int64_t>(known.size()) * sectors_per_cluster * kEntriesPerSector));
  }
  std::int64_t index = 0;
  for (const std::uint16_t cluster : clusters_of(entry)) {
    owned_clusters_[cluster & 0xFFFu] = true;
    for (std::int64_t j = 0; j < sectors_per_cluster; ++j, ++index) {
      const std::int64_t lba = lba_of(cluster_position(image, cluster) + j * kSector);
      if (lba < 0 || lba >= static_cast<std::int64_t>(owned_.size())) continue;
      owned_[static_cast<std::size_t>(lba)] = true;
      if (!unread(lba)) continue;
      directory_hurt_ = true;
      if (hurt_ != nullptr) hurt_->push_back({lba, path.substr(0, path.size() - 1)});
      if (mode_ != Mode::Report) continue;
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
    owned_clusters_[cluster & 0xFFFu] = true;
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
      if (hurt_ != nullptr) hurt_->push_back({lba, path});
      lost_bytes += end - offset;
      if (!lost.empty() && lost.back().end == offset) {
        lost.back().end = end;
      } else {
        lost.push_back({offset, end});
      }
    }
  }
  Console& console = volume_.console;
  if (const std::int64_t unknown = first_unknown_byte(entry); unknown < size) {
    if (hurt_ != nullptr) note_lost_chain(entry.first_cluster, path);
    if (mode_ == Mode::Report) {
      console.print("VLM7168W  file <%s>: its chain runs through FAT entries not read: bytes %lld-%lld unknown\n",
                    path.c_str(), static_cast<long long>(unknown), static_cast<long long>(size - 1));
    } else {
      console.print(
          "VLM7169W  file <%s> extracted with bytes %lld-%lld unknown: its chain runs through FAT entries not read\n",
          path.c_str(), static_cast<long long>(unknown), static_cast<long long>(size - 1));
    }
  }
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

void DamageVisitor::print_free_space(bool directory_hurt) {
  const ImageFile& image = volume_.image;
  const std::int64_t data_area = lba_of(cluster_position(image, 2));
  const auto total = static_cast<std::int64_t>(owned_.size());
  // The clusters the FAT allocates (to a file: neither free nor marked
  // bad) that no entry reached, in runs. Where a directory sector was not
  // read their owner's entry is lost with it: every run is told; else
  // the runs that hold sectors not read.
  const FatTable& table = *volume_.fat;
  const std::vector<std::uint8_t>& copy = table.first_copy.empty() ? table.second_copy : table.first_copy;
  const std::uint32_t entries = copy.empty() ? 0 : fat12_entry_count(copy.size());
  const std::int64_t sectors_per_cluster = std::max<std::int64_t>(image.cluster_size / kSector, 1);
  const auto allocated_unowned = [&](std::uint32_t cluster) {
    if (!table.clusters.holds(cluster) || cluster >= entries || owned_clusters_[cluster] || fat_.entry_lost(cluster)) {
      return false;
    }
    const std::uint16_t value = fat12_entry(copy, static_cast<std::uint16_t>(cluster));
    return value != 0 && value != 0xFF7;
  };
  for (std::uint32_t cluster = 2; cluster < entries && table.clusters.holds(cluster);) {
    if (!allocated_unowned(cluster)) {
      ++cluster;
      continue;
    }
    std::uint32_t end = cluster + 1;
    while (end < entries && allocated_unowned(end)) ++end;
    const std::int64_t first_lba = lba_of(cluster_position(image, static_cast<std::uint16_t>(cluster)));
    const std::int64_t end_lba = first_lba + static_cast<std::int64_t>(end - cluster) * sectors_per_cluster;
    std::int64_t not_read = 0;
    for (std::int64_t lba = std::max<std::int64_t>(first_lba, 0); lba < std::min(end_lba, total); ++lba) {
      owned_[static_cast<std::size_t>(lba)] = true;
      not_read += unread(lba) ? 1 : 0;
    }
    if (directory_hurt || not_read > 0) {
      volume_.console.print(
          "VLM7174W  clusters %u-%u (LBA %lld-%lld) allocated, owner lost: %lld sector(s) of them not read\n",
          static_cast<unsigned>(cluster), static_cast<unsigned>(end - 1), static_cast<long long>(first_lba),
          static_cast<long long>(end_lba - 1), static_cast<long long>(not_read));
    }
    cluster = end;
  }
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

namespace {

// Where the boot sector was not read, the volume is read with the layout
// its image's length gives; says so.
void warn_of_boot_sector(Console& console, const ImageFile& image, const RescueMap& map) {
  if (!is_unread(map, 0)) return;
  const ImageLayout* layout = find_image_layout(image.length);
  console.print("VLM7165W  boot sector (LBA 0) not read: the volume is read with the standard layout of a %s disk\n",
                layout != nullptr ? layout->capacity : "floppy");
}

// The walk passes over the directory blocks not read.
void pass_over_unread_blocks(FatVolume& volume, const RescueMap& map) {
  volume.unread_block = [&volume, &map](std::int64_t position) {
    return is_unread(map, lba_at(volume.image, position));
  };
}

}  // namespace

void report_damage_by_file(Console& console, ImageFile& image, const RescueMap& map,
                           std::vector<HurtSector>* hurt_sectors) {
  warn_of_boot_sector(console, image, map);
  FatVolume volume(console, image);
  pass_over_unread_blocks(volume, map);
  const FatDamage fat = prepare_fat_copies(volume, map);
  const std::array<bool, 2>& hurt = fat.hurt;
  if (fat.copies == 1 && hurt[0]) {
    console.print("VLM7151W  FAT copy 1 holds sectors not read; the volume has no copy 2\n");
  }
  for (std::size_t copy = 0; fat.copies == 2 && copy < 2; ++copy) {
    if (!hurt[copy]) continue;
    console.print("VLM7151W  FAT copy %d holds sectors not read; copy %d is %s\n", static_cast<int>(copy + 1),
                  static_cast<int>(2 - copy), hurt[1 - copy] ? "hurt too" : "whole");
  }
  if (fat.merged) {
    console.print("VLM7166I  FAT copies 1 and 2 merged sector by sector: each sector read in one of them is used\n");
  }
  for (std::size_t s = 0; s < fat.lost_sectors.size(); ++s) {
    if (!fat.lost_sectors[s]) continue;
    // The first entry whose second byte lies in the sector.
    const auto first_entry = static_cast<unsigned>((2 * (static_cast<std::int64_t>(s) * kMapSectorSize - 1) + 2) / 3);
    const auto last_entry = static_cast<unsigned>(((s + 1) * kMapSectorSize * 2 - 1) / 3);
    console.print("VLM7167W  FAT sector LBA %lld not read in any copy: entries %u to %u unknown\n",
                  static_cast<long long>(fat.first_lba + static_cast<std::int64_t>(s)), first_entry, last_entry);
  }
  bool root_hurt = false;
  const std::int64_t root_first = lba_at(image, image.root_offset);
  const std::int64_t root_end = lba_at(image, cluster_position(image, 2));
  for (std::int64_t lba = root_first; lba < root_end; ++lba) {
    if (!is_unread(map, lba)) continue;
    root_hurt = true;
    if (hurt_sectors != nullptr) hurt_sectors->push_back({lba, "\\"});
    const std::int64_t index = lba - root_first;
    console.print(
        "VLM7153W  root directory sector LBA %lld not read: entries %lld to %lld lie in it; entries below may be "
        "missing\n",
        static_cast<long long>(lba), static_cast<long long>(index * kEntriesPerSector),
        static_cast<long long>((index + 1) * kEntriesPerSector - 1));
  }
  DamageVisitor damage(volume, map, fat, DamageVisitor::Mode::Report, hurt_sectors);
  walk_volume(volume, damage);
  damage.print_free_space(root_hurt || damage.directory_hurt());
}

namespace {

// Hands each entry to the extraction, then to the damage warnings.
class ExtractionWithDamage final : public WalkVisitor {
 public:
  ExtractionWithDamage(ExtractionVisitor& extraction, DamageVisitor& damage)
      : extraction_(extraction), damage_(damage) {}
  // Only the extraction needs the start and end of a directory; the damage visitor works from
  // entries alone.
  void begin_directory(const PendingDirectory& directory) override { extraction_.begin_directory(directory); }
  void visit_entry(const DirectoryEntry& entry, const PendingDirectory& directory) override {
    // Extraction goes first, so that a file's damage warning follows the line that announces it.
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
  warn_of_boot_sector(context.console, image, map);
  FatVolume volume(context.console, image);
  pass_over_unread_blocks(volume, map);
  const FatDamage fat = prepare_fat_copies(volume, map);
  ExtractionVisitor extraction(volume, destination);
  DamageVisitor damage(volume, map, fat, DamageVisitor::Mode::Warn);
  ExtractionWithDamage both(extraction, damage);
  walk_volume(volume, both);
  extraction.stamp_directories();
}

}  // namespace velmar
