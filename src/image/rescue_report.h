// What a rescue map tells of a disk, printed at the end of every rescue
// run and by -c -e: the counts, a picture of the disk with one row per
// cylinder and head, and one line per run of sectors not read.
#pragma once

#include "base/console.h"
#include "image/image_file.h"
#include "image/rescue_map.h"
#include "run/records.h"

namespace velmar {

// The counts and the runs are numbered lines; the picture goes to the form
// in the rescue record, between them. The geometry is the image record's
// (tracks, heads, sectors per track).
void print_map_report(Console& console, OutputForm& form, RescueRecord record, const RescueMap& map,
                      const ImageFile& image, bool every_row = false);

}  // namespace velmar
