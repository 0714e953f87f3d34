// The damage by file: which files, directories and FAT structures of a
// volume hold sectors that a rescue map marks as not read, and which bytes
// of each file are lost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat/walk.h"
#include "image/rescue_map.h"
#include "run/options.h"

namespace velmar {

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
  // How many files lost bytes.
  int damaged_files() const { return damaged_files_; }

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
  int damaged_files_ = 0;
};

// The byte ranges as the lines show them: "0-511, 2048-2559" (inclusive).
std::string lost_ranges_text(const std::vector<LostRange>& ranges);

// The whole damage report of an image opened for its volume: the boot
// sector, each FAT copy (the walk then follows a whole one), the root's
// sectors, then the walk with a DamageVisitor and the free space. With no
// readable boot sector or FAT copy, says so and reports no files.
void report_damage_by_file(Console& console, ImageFile& image, const RescueMap& map);

// An extraction (-x) that warns once per damaged file, with its lost
// ranges.
void extract_files_with_map(Context& context, const std::string& image_name, const std::string& destination,
                            const RescueMap& map);

}  // namespace velmar
