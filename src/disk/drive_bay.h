// Drives A: and B: as the program sees them: each served by the backend
// that its host path asks for, chosen from one table of backends.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>

#include "disk/disk_service.h"

namespace velmar {

// One kind of backend: which host paths it serves, and how it opens one as
// the given drive. The rows are tried in order; the last one (a host block
// device or a regular file standing in for a disk) takes any path.
struct DriveBackend {
  const char* name;
  bool (*serves)(const std::string& path);
  std::unique_ptr<DiskService> (*open)(int drive, const std::string& path);
};

std::span<const DriveBackend> drive_backends();

// The backend that serves the path as the drive.
std::unique_ptr<DiskService> open_drive_backend(int drive, const std::string& path);

// The host path of the drive: A: is $VELMAR_DRIVE_A, else /dev/fd0; B: is
// $VELMAR_DRIVE_B, else /dev/fd1. An empty value counts as unset.
std::string drive_path_from_environment(int drive);

// A: and B: at the paths given, each opened through its backend at its first
// call; an empty path is no drive.
class DriveBay final : public DiskService {
 public:
  explicit DriveBay(std::array<std::string, kDriveCount> paths);

  DiskResult get_drive_parameters(int drive) override;
  DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                          std::span<std::uint8_t> buffer) override;
  DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                           std::span<const std::uint8_t> buffer) override;
  void pause_between_attempts() override;
  void settle_format(int drive, const FloppyFormat& format) override;
  bool keep_flux(int drive, FluxKeeper* keeper) override;
  bool is_medium_of(int drive, const std::string& path) const override;
  std::optional<MediumGeometry> medium_geometry(int drive) override;

 private:
  // The drive's backend, opened now if it was not; null for no drive.
  DiskService* backend(int drive);

  std::array<std::string, kDriveCount> paths_;
  std::array<std::unique_ptr<DiskService>, kDriveCount> backends_;
  // The drive whose backend was used last: its pause is the one taken.
  int last_drive_ = kDriveA;
};

// The drives as the environment names them.
DriveBay host_drive_bay();

}  // namespace velmar
