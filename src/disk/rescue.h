// The rescue copy of a failing disk (-e MAP): every sector that can be read
// goes into the image, a ddrescue map says which ones are read, and a run
// again (another pass, another drive, another capture of the same disk)
// reads only what is not read yet.
#pragma once

#include <string>

#include "disk/disk_service.h"
#include "image/image_file.h"
#include "image/rescue_map.h"
#include "run/options.h"

namespace velmar {

// What a rescue run leaves: its map as saved, and the image's record
// (name, length, geometry, kind) for the report.
struct RescueResult {
  RescueMap map;
  ImageFile image;
};

// Copies what the map does not hold yet from the drive into the image, in
// three passes (copying whole track sides, scraping the sides that failed
// sector by sector, retrying the bad sectors), and saves the map after
// every track side, on SIGINT and SIGTERM, and before every fatal stop.
RescueResult rescue_disk_to_image(Context& context, DiskService& disk, const std::string& drive_operand,
                                  const std::string& image_name, const std::string& map_name);

// The text an unread sector holds, 512 bytes: " VELMAR UNREAD C=cc H=h S=ss"
// repeated in 32-byte records. It begins with a blank, so that no record of
// it passes for a directory entry.
void fill_unread_sector(std::span<std::uint8_t> sector, int cylinder, int head, int sector_number);

}  // namespace velmar
