// FAT volume commands (not built yet).
#include "fat/fat.h"

namespace velmar {

void list_image_contents(Context&, const std::string&, Command) {}
void extract_files(Context&, const std::string&, const std::string&) {}
void salvage_files(Context&, const std::string&, const std::string&) {}

}  // namespace velmar
