// The host disk layer: drives A: and B: served by host block devices (the
// kernel's floppy driver, a USB floppy drive, any other block device) or by
// regular files that stand in for the disk in the drive.
#pragma once

#include <array>
#include <string>

#include "disk/disk_service.h"

namespace velmar {

class HostDiskService final : public DiskService {
 public:
  // A: is $VELMAR_DRIVE_A, else /dev/fd0; B: is $VELMAR_DRIVE_B, else
  // /dev/fd1. An empty value counts as unset.
  HostDiskService();
  // The two drives at the paths given.
  HostDiskService(std::string drive_a, std::string drive_b);

  DiskResult get_drive_parameters(int drive) override;
  DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                          std::span<std::uint8_t> buffer) override;
  DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                           std::span<const std::uint8_t> buffer) override;
  void pause_between_attempts() override;
  bool is_medium_of(int drive, const std::string& path) const override;

  // The host path that serves the drive, or empty for a drive number
  // other than 0 and 1.
  const std::string& path_of(int drive) const;

 private:
  std::array<std::string, 2> paths_;
};

}  // namespace velmar
