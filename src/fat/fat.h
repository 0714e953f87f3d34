// Commands that look inside the FAT volume of an image: the contents
// listing, the extraction of every file, the salvage scan.
#pragma once

#include <string>

#include "run/options.h"

namespace velmar {

// code is Command::Contents for -c, Command::CatalogueContents when the
// catalogue lists an image.
void list_image_contents(Context& context, const std::string& image_name, Command code);
void extract_files(Context& context, const std::string& image_name, const std::string& destination);
void salvage_files(Context& context, const std::string& image_name, const std::string& destination);

}  // namespace velmar
