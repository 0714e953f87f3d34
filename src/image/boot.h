// Export and import of an image's boot sector (-y, -z).
#pragma once

#include <string>

#include "run/options.h"

namespace velmar {

void export_boot_sector(Context& context, const std::string& image_name, const std::string& boot_name);
void import_boot_sector(Context& context, const std::string& boot_name, const std::string& image_name);

}  // namespace velmar
