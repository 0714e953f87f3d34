// The three floppy commands: disk to image, image to disk, verify.
#pragma once

#include <string>

#include "disk/disk_service.h"
#include "run/options.h"

namespace velmar {

void read_disk_to_image(Context& context, DiskService& disk, const std::string& drive, const std::string& image_name);
void write_image_to_disk(Context& context, DiskService& disk, const std::string& image_name, const std::string& drive);
void verify_image(Context& context, DiskService& disk, const std::string& image_name, const std::string& drive);

}  // namespace velmar
