// Steps that the floppy commands share with the rescue copy.
#pragma once

#include <string>

#include "disk/disk_service.h"
#include "image/image_file.h"
#include "run/options.h"

namespace velmar {

// Every floppy command checks the image name, takes it into the record,
// then selects the drive and settles the disk's format, before it opens the
// image file. Returns the drive number.
int select_drive_and_disk(Context& context, DiskService& disk, ImageFile& image, const std::string& image_name,
                          const std::string& drive_operand);

// The two copies of a disk (the plain one and the rescue) take the same
// steps, then warn of what the medium holds beyond the format settled.
int select_disk_to_copy(Context& context, DiskService& disk, ImageFile& image, const std::string& image_name,
                        const std::string& drive_operand);

}  // namespace velmar
