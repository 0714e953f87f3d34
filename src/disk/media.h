// Drive selection and media detection: which drive an operand names, and
// which of the floppy formats (image/formats.h) the disk in it has.
#pragma once

#include <cstdint>
#include <string>

#include "disk/disk_service.h"
#include "image/formats.h"
#include "image/image_file.h"
#include "run/options.h"

namespace velmar {

// 0 for A:, 1 for B: (either case); stops with 1601 or 1602 otherwise.
int parse_drive_letter(const std::string& operand);

// Settles the disk's format, forced with -f or found by probing the
// drive, prints its capacity line and writes length, geometry and kind into
// the record. Stops with 1506, 1507 or 1512 when drive or disk is missing.
void detect_floppy_capacity(Context& context, DiskService& disk, int drive, const std::string& drive_operand,
                            ImageFile& image);

// For a copy of the disk in the drive, once its format is settled: where
// the backend knows its medium and the medium holds cylinders, a head or
// sectors per track beyond the format (more cylinders than any format has,
// or a format forced with -f), a warning names each of them; they are not
// copied.
void warn_of_what_is_left_out(Context& context, DiskService& disk, int drive, const ImageFile& image);

}  // namespace velmar
