// The host disk layer: drives A: and B: served by host block devices or by
// regular files that stand in for the disk in the drive.
#pragma once

#include "disk/disk_service.h"

namespace velmar {

class HostDiskService final : public DiskService {
 public:
  DiskResult get_drive_parameters(int drive) override;
  DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                          std::span<std::uint8_t> buffer) override;
  DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                           std::span<const std::uint8_t> buffer) override;
};

}  // namespace velmar
