// The candidate test of the salvage scan.
#pragma once

#include "fat/entry.h"

namespace velmar {

// True when the record looks like the live entry of a file: a first byte
// the validity test lets pass, the bytes at 12 to 21 as DOS or a later
// system writes them, a first cluster and a size.
bool is_salvage_candidate(const DirectoryEntry& entry);

}  // namespace velmar
