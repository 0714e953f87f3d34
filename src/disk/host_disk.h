// The host disk layer: drives A: and B: served by host block devices (the
// kernel's floppy driver, a USB floppy drive, any other block device) or by
// regular files that stand in for the disk in the drive.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "disk/disk_service.h"

namespace velmar {

class HostDiskService final : public DiskService {
 public:
  // The two drives at the paths given; an empty path is no drive.
  HostDiskService(std::string drive_a, std::string drive_b);
  ~HostDiskService() override;
  HostDiskService(const HostDiskService&) = delete;
  HostDiskService& operator=(const HostDiskService&) = delete;

  DiskResult get_drive_parameters(int drive) override;
  DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                          std::span<std::uint8_t> buffer) override;
  DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                           std::span<const std::uint8_t> buffer) override;
  void pause_between_attempts() override;
  bool is_medium_of(int drive, const std::string& path) const override;
  // A regular file or a block device other than a kernel floppy: the
  // geometry of the format its size is; a kernel floppy knows nothing (its
  // size is the driver's guess), and a medium of no format's size neither.
  std::optional<MediumGeometry> medium_geometry(int drive) override;

  // The host path that serves the drive, or empty for a drive number
  // other than 0 and 1.
  const std::string& path_of(int drive) const;

 private:
  // What a drive keeps open from one call to the next.
  struct OpenDrive;

  // The drive's path opened for inspection, the one kept from an earlier
  // call or opened now; null when the path is no drive.
  OpenDrive* inspect(int drive);
  // Closes what the drive keeps open: its next call opens the path afresh.
  void forget(int drive);
  template <typename Transfer>
  DiskResult transfer(int drive, bool for_writing, int cylinder, int head, int first_sector, int count,
                      std::size_t buffer_size, Transfer&& move_bytes);

  std::array<std::string, 2> paths_;
  std::array<std::unique_ptr<OpenDrive>, 2> open_;
};

}  // namespace velmar
