// The floppy commands (not built yet).
#include "disk/floppy.h"

namespace velmar {

void read_disk_to_image(Context&, const std::string&, const std::string&) {}
void write_image_to_disk(Context&, const std::string&, const std::string&) {}
void verify_image(Context&, const std::string&, const std::string&) {}

}  // namespace velmar
