// What a rescue map tells of a disk, printed at the end of every rescue
// run and by -c -e: the counts, a picture of the disk with one row per
// cylinder and head, and one line per run of sectors not read.
#pragma once

#include "base/console.h"
#include "image/image_file.h"
#include "image/rescue_map.h"

namespace velmar {

// The geometry is the image record's (tracks, heads, sectors per track).
// The picture shows the rows that hold anything but read sectors, and one
// line per run of rows read whole; with every_row (-s), every row.
void print_map_report(Console& console, const RescueMap& map, const ImageFile& image, bool every_row = false);

}  // namespace velmar
