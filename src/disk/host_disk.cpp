// The host disk layer (not built yet: every drive reports not ready).
#include "disk/host_disk.h"

namespace velmar {

DiskResult HostDiskService::get_drive_parameters(int) { return {.failed = true, .status = 0x80}; }

DiskResult HostDiskService::read_sectors(int, int, int, int, int, std::span<std::uint8_t>) {
  return {.failed = true, .status = 0x80};
}

DiskResult HostDiskService::write_sectors(int, int, int, int, int, std::span<const std::uint8_t>) {
  return {.failed = true, .status = 0x80};
}

}  // namespace velmar
