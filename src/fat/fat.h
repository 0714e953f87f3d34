// Commands that look inside the FAT volume of an image: the contents
// listing, the extraction of every file, the salvage scan.
#pragma once

#include <optional>
#include <string>

#include "host/host_file.h"
#include "run/options.h"

namespace velmar {

// The listing of -c: every directory of the volume with its entries.
void list_image_contents(Context& context, const std::string& image_name);
// The catalogue form for an image the catalogue has opened (empty when it
// could not be); image_name is the name its lines show.
void list_catalogue_contents(Context& context, const std::string& image_name, std::optional<HostFile> stream);
void extract_files(Context& context, const std::string& image_name, const std::string& destination);
void salvage_files(Context& context, const std::string& image_name, const std::string& destination);

}  // namespace velmar
