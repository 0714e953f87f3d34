// The three disk services through which the floppy logic reaches a drive:
// read the drive's parameters, read sectors, write sectors. The host disk
// layer implements them for the program, a scripted fake for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velmar {

// What one call of a disk service gives back.
struct DiskResult {
  bool failed = false;        // the carry flag of the call
  std::uint8_t status = 0;    // 00h on success, else the error status
  std::uint8_t count = 0;     // sectors transferred
  // Drive parameters only: the highest cylinder, sector and head numbers.
  std::uint8_t max_cylinder = 0;
  std::uint8_t max_sector = 0;
  std::uint8_t max_head = 0;
};

// The bytes of one sector.
inline constexpr std::size_t kSectorSize = 512;

// Drive numbers: 0 is A:, 1 is B:. Sectors count from 1, cylinders and
// heads from 0. A transfer moves count × kSectorSize bytes.
class DiskService {
 public:
  virtual ~DiskService() = default;

  virtual DiskResult get_drive_parameters(int drive) = 0;
  virtual DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                  std::span<std::uint8_t> buffer) = 0;
  virtual DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                   std::span<const std::uint8_t> buffer) = 0;

  // The short wait between two attempts to read a track side. The host
  // layer waits a few milliseconds; a backend with nothing to wait for
  // keeps this empty.
  virtual void pause_between_attempts() {}

  // True when the host file at path is the very medium that serves the
  // drive (a virtual floppy, or the device itself): an image written there
  // would overwrite the disk it is copied from. A backend whose disks are
  // no host files keeps this false.
  virtual bool is_medium_of(int /*drive*/, const std::string& /*path*/) const { return false; }
};

}  // namespace velmar
