// Boot-sector commands (not built yet).
#include "fat/boot.h"

namespace velmar {

void export_boot_sector(Context&, const std::string&, const std::string&) {}
void import_boot_sector(Context&, const std::string&, const std::string&) {}

}  // namespace velmar
