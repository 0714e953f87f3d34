// Drive selection and media detection: which drive an operand names, and
// which of the five floppy formats the disk in it has.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "disk/disk_service.h"
#include "image/image_file.h"
#include "run/options.h"

namespace velmar {

// One floppy format and the kind of image that a copy of it makes.
struct FloppyFormat {
  const char* capacity;  // as the capacity lines show it
  std::uint8_t tracks;
  std::uint8_t heads;
  std::uint8_t sectors_per_track;
  ImageKind kind;
};

// Rows 1 to 5 are the formats of -f 1 to -f 5.
inline constexpr std::array<FloppyFormat, 5> floppy_formats = {{
    {"1.4 MB", 80, 2, 18, ImageKind::Native},
    {"720 KB", 80, 2, 9, ImageKind::Native},
    {"1.2 MB", 80, 2, 15, ImageKind::Ibm},
    {"360 KB", 40, 2, 9, ImageKind::Ibm},
    {"180 KB", 40, 1, 9, ImageKind::Ibm},
}};

// 0 for A:, 1 for B: (either case); stops with 1601 or 1602 otherwise.
int parse_drive_letter(const std::string& operand);

// Settles the disk's format, forced with -f 1 to 5 or found by probing the
// drive, prints its capacity line and writes length, geometry and kind into
// the record. Stops with 1506, 1507 or 1512 when drive or disk is missing.
void detect_floppy_capacity(Context& context, DiskService& disk, int drive, const std::string& drive_operand,
                            ImageFile& image);

}  // namespace velmar
