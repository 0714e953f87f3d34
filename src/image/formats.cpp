// Look-ups in the tables of floppy drives and floppy formats.
#include "image/formats.h"

namespace velmar {

const FloppyDrive* drive_of_maxima(std::uint8_t max_cylinder, std::uint8_t max_sector, std::uint8_t max_head) {
  for (const FloppyDrive& drive : floppy_drives) {
    // All three must match: the 360 KB and 180 KB drives differ only in max_head.
    if (drive.max_cylinder == max_cylinder && drive.max_sector == max_sector && drive.max_head == max_head) {
      return &drive;
    }
  }
  return nullptr;
}

const FloppyDrive* drive_of_cmos_type(int cmos_type) {
  // Zero also pads the unused cmos_types slots, so without this check type 0 would match the 1.44
  // MB row.
  if (cmos_type == 0) return nullptr;
  for (const FloppyDrive& drive : floppy_drives) {
    for (const std::uint8_t type : drive.cmos_types) {
      if (type == cmos_type) return &drive;
    }
  }
  return nullptr;
}

const FloppyFormat* format_of_digit(int digit) {
  // Checked before the subtraction below, where digit 0 would wrap to a huge index.
  if (digit < 1 || digit > static_cast<int>(floppy_formats.size())) return nullptr;
  return &floppy_formats[static_cast<std::size_t>(digit - 1)];
}

const FloppyFormat* format_of_data_size(std::int64_t data_size) {
  for (const FloppyFormat& format : floppy_formats) {
    // Exact match on sector data alone, 80 * 2 * 18 * 512 = 1,474,560 for 1.44 MB; a length that
    // includes a header finds nothing.
    if (format.data_size() == data_size) return &format;
  }
  return nullptr;
}

const FatLayout* standard_fat_layout(std::int64_t data_size) {
  const FloppyFormat* format = format_of_data_size(data_size);
  return format == nullptr ? nullptr : &format->fat;
}

}  // namespace velmar
