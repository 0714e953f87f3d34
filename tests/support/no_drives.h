// A disk service with no drives, for runs of commands that never reach
// one: every call fails with 80h, as with no disk in the drive.
#pragma once

#include <cstdint>
#include <span>

#include "disk/disk_service.h"

namespace velmar::testing {

class NoDrives final : public DiskService {
 public:
  DiskResult get_drive_parameters(int) override { return disk_failure(kStatusNotReady); }
  DiskResult read_sectors(int, int, int, int, int, std::span<std::uint8_t>) override {
    return disk_failure(kStatusNotReady);
  }
  DiskResult write_sectors(int, int, int, int, int, std::span<const std::uint8_t>) override {
    return disk_failure(kStatusNotReady);
  }
};

}  // namespace velmar::testing
