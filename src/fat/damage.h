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

// A sector not read and a file or directory it hurts: one of its data or
// directory sectors, or the FAT sector that holds where its chain goes on.
// The path as the lines show it, in the volume's code page ("\\" for the
// root directory).
struct HurtSector {
  std::int64_t lba = 0;
  std::string path;
};

// The whole damage report of an image opened for its volume: the boot
// sector, each FAT copy (the walk then follows a whole one), the root's
// sectors, then the walk with a DamageVisitor and the free space. With no
// readable boot sector or FAT copy, says so and reports no files. With
// hurt, also each sector not read and what it hurts, in the walk's order.
void report_damage_by_file(Console& console, ImageFile& image, const RescueMap& map,
                           std::vector<HurtSector>* hurt = nullptr);

// An extraction (-x) that warns once per damaged file, with its lost
// ranges.
void extract_files_with_map(Context& context, const std::string& image_name, const std::string& destination,
                            const RescueMap& map);

}  // namespace velmar
