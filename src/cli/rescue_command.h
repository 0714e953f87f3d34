// The commands of -e MAP: the rescue copy from a drive with its report, and
// the same report (-c) or an extraction with warnings (-x) for an image and
// its map later.
#pragma once

#include <span>
#include <string>

#include "cli/command.h"
#include "disk/disk_service.h"
#include "run/options.h"

namespace velmar {

// Runs the command of code with the map; stops with 7129 for a command
// that takes no map. The exit status: 0 when the map holds every sector, 2
// when some are still not read.
int dispatch_with_map(Context& context, DiskService& disk, Command code, std::span<const std::string> operands,
                      const std::string& map_name);

}  // namespace velmar
