// The three disk services through which the floppy logic reaches a drive:
// read the drive's parameters, read sectors, write sectors. The host disk
// layer implements them for the program, a scripted fake for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "flux/flux_capture.h"
#include "flux/sector_condition.h"
#include "image/formats.h"

namespace velmar {

// The status byte of a disk-service call: 00h on success, else the error.
// Any byte may come from a drive; these are the ones the backends give.
using DiskStatus = std::uint8_t;
inline constexpr DiskStatus kStatusOk = 0x00;
// Also a sector whose data field bears the deleted-data mark: no ordinary
// data mark found for its ID.
inline constexpr DiskStatus kStatusAddressMarkNotFound = 0x02;
inline constexpr DiskStatus kStatusWriteProtected = 0x03;
inline constexpr DiskStatus kStatusSectorNotFound = 0x04;
inline constexpr DiskStatus kStatusDataError = 0x10;
inline constexpr DiskStatus kStatusNotReady = 0x80;  // no drive, no disk, or no medium it can read

// The drives: A: is 0, B: is 1.
inline constexpr int kDriveA = 0;
inline constexpr int kDriveB = 1;
inline constexpr int kDriveCount = 2;

// What one call of a disk service gives back.
struct DiskResult {
  bool failed = false;  // the carry flag of the call
  DiskStatus status = kStatusOk;
  std::uint8_t count = 0;  // sectors transferred
  // Drive parameters only: the highest cylinder, sector and head numbers.
  std::uint8_t max_cylinder = 0;
  std::uint8_t max_sector = 0;
  std::uint8_t max_head = 0;
};

// The failed call's result: count 0 and the status.
inline DiskResult disk_failure(DiskStatus status) { return {.failed = true, .status = status, .count = 0}; }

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

  // The format the command settled for the disk in the drive (forced with
  // -f or probed), before its first transfer of the disk's data: a backend
  // that drives the drive itself (its density, its stepping) takes it.
  virtual void settle_format(int /*drive*/, const FloppyFormat& /*format*/) {}

  // Hands the flux of every read of the drive from now on to keeper (not
  // owned; null stops it). False for a backend that reads no flux.
  virtual bool keep_flux(int /*drive*/, FluxKeeper* /*keeper*/) { return false; }

  // How the last reading of one sector ended, where the backend knows more
  // than its status byte says (a flux capture does).
  virtual SectorCondition sector_condition(int /*drive*/, int /*cylinder*/, int /*head*/, int /*sector*/) const {
    return SectorCondition::Unknown;
  }
};

}  // namespace velmar
