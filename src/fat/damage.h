// The damage by file: which files, directories and FAT structures of a
// volume hold sectors that a rescue map marks as not read, and which bytes
// of each file are lost.
#pragma once

#include <string>

#include "fat/walk.h"
#include "image/rescue_map.h"
#include "run/options.h"

namespace velmar {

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
