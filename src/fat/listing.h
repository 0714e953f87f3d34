// The listing line of an entry that the salvage scan prints. The listings
// of -c and -m are the text form's, printed from the records of the volume
// (fat/record_listing.h).
#pragma once

#include <string>

#include "base/console.h"
#include "fat/entry.h"
#include "fat/walk.h"
#include "image/image_file.h"

namespace velmar {

// The listing line of one entry, as -c and the salvage scan print it, with
// the long name after its columns under -n (and the short name's column
// in UTF-8); "." and ".." entries print nothing.
void print_listing_line(Console& console, const ImageFile& image, const DirectoryEntry& entry,
                        const EntryName* long_name = nullptr);

}  // namespace velmar
