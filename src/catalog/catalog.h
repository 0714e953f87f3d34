// The catalogue of the image files of a host directory tree (-l, -m).
#pragma once

#include <optional>
#include <string>

#include "driver/options.h"

namespace velmar {

// Lists the directory (the current one when none is given), then every
// subdirectory below it, breadth first. The code is Command::Catalogue for
// one line per image, Command::CatalogueContents for the contents.
void catalogue_images(Context& context, const std::optional<std::string>& directory, Command code);

}  // namespace velmar
