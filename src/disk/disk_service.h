// The disk contract through which the floppy logic reaches a drive: the
// three disk services (read the drive's parameters, read sectors, write
// sectors), each read handing back how every sector it reached ended, and
// what the backend knows of its medium. The host disk layer and the flux
// drive implement it for the program, a scripted fake for the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// How the reading of one sector ended: the status a read of it alone gives
// (00h when it read), and, where the backend knows more than the status
// byte, how (a flux capture does; a backend that knows no more, a file or
// a block device, leaves the condition Unknown).
struct SectorOutcome {
  DiskStatus status = kStatusOk;
  SectorCondition condition = SectorCondition::Unknown;
  // A conflict: its good readings, how many of them hold the data handed
  // back (more than half, or the first alone), and the revolutions (bit r
  // for revolution r) of those that differ from it.
  std::uint8_t good_readings = 0;
  std::uint8_t agreeing_readings = 0;
  std::uint32_t differing_revolutions = 0;

  // The sector's data lies in the buffer: it read, or it failed only for
  // its mark (deleted data) or its readings (a conflict: the first).
  bool has_data() const {
    return status == kStatusOk || condition == SectorCondition::Deleted || condition == SectorCondition::Conflict;
  }
  // Its ID field was found: it read, or failed in its data (bad CRC, no data
  // field after its ID, a deleted mark, a conflict). Only a sector whose ID
  // is never found (04h) is not there; a backend that knows no more than
  // the status byte finds a data error (10h) or a missing mark (02h) one
  // that is there too.
  bool id_found() const {
    switch (condition) {
      case SectorCondition::Good:
      case SectorCondition::BadCrc:
      case SectorCondition::NoData:
      case SectorCondition::Deleted:
      case SectorCondition::Conflict: return true;
      case SectorCondition::NotFound:
      case SectorCondition::WrongCylinder: return false;
      case SectorCondition::Unknown: break;
    }
    return status == kStatusOk || status == kStatusDataError || status == kStatusAddressMarkNotFound;
  }
};

// The most sectors one read hands back an outcome for: as many as the
// sector number byte counts.
inline constexpr int kMostSectorsPerCall = 0xFF;

// What one call of a disk service gives back.
struct DiskResult {
  bool failed = false;  // the carry flag of the call
  DiskStatus status = kStatusOk;
  std::uint8_t count = 0;  // sectors transferred
  // Drive parameters only: the highest cylinder, sector and head numbers.
  std::uint8_t max_cylinder = 0;
  std::uint8_t max_sector = 0;
  std::uint8_t max_head = 0;
  // Reads only: the outcome of each sector asked for, in order from the
  // first sector, for the first `reached` of them. A read ends at the first
  // sector that fails (its outcome the last one reached); one that fails
  // before any sector (no disk, a place outside the disk) reaches none.
  std::uint8_t reached = 0;
  std::array<SectorOutcome, kMostSectorsPerCall> sectors{};

  // The outcome of the sector at index (0 for the first asked for): as the
  // backend gave it; for a sector the call did not reach, the call's status
  // (00h when it succeeded) and Unknown.
  SectorOutcome outcome(int index) const {
    if (index >= 0 && index < reached) return sectors[static_cast<std::size_t>(index)];
    return {.status = failed ? status : kStatusOk, .condition = SectorCondition::Unknown};
  }
  // Appends the next sector's outcome.
  void reach(SectorOutcome outcome) {
    if (reached < kMostSectorsPerCall) sectors[reached++] = outcome;
  }
};

// The failed call's result: count 0 and the status.
inline DiskResult disk_failure(DiskStatus status) { return {.failed = true, .status = status, .count = 0}; }

// The drive parameters' result of a drive of the table.
inline DiskResult drive_parameters_of(const FloppyDrive& drive) {
  return {.failed = false,
          .status = kStatusOk,
          .count = 0,
          .max_cylinder = drive.max_cylinder,
          .max_sector = drive.max_sector,
          .max_head = drive.max_head};
}

// What a backend knows of the medium in a drive before any of it is read:
// the cylinders, heads and sectors per track side it holds. A file or a
// block device other than a floppy drive knows them from its size (the
// format of that many bytes); a flux capture from its ID fields (the
// highest cylinder, head and sector numbers they show). A floppy drive
// knows nothing: its disk can only be probed.
struct MediumGeometry {
  int cylinders = 0;
  int heads = 0;
  int sectors_per_track = 0;

  bool operator==(const MediumGeometry&) const = default;
};

// Drive numbers: 0 is A:, 1 is B:. Sectors count from 1, cylinders and
// heads from 0. A transfer moves count × kSectorSize bytes.
class DiskService {
 public:
  virtual ~DiskService() = default;

  virtual DiskResult get_drive_parameters(int drive) = 0;
  // A read hands back each sector it reached with its outcome (see
  // DiskResult); a backend that knows no more than the call's status may
  // reach none, and every sector's outcome is then the call's status.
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

  // What the backend knows of the drive's medium; empty when it knows
  // nothing (the disk is then probed, as a floppy drive's is), or when the
  // drive holds no medium it can read.
  virtual std::optional<MediumGeometry> medium_geometry(int /*drive*/) { return std::nullopt; }

  // The format the command settled for the disk in the drive (forced with
  // -f or probed), before its first transfer of the disk's data: a backend
  // that drives the drive itself (its density, its stepping) takes it.
  virtual void settle_format(int /*drive*/, const FloppyFormat& /*format*/) {}

  // Hands the flux of every read of the drive from now on to keeper (not
  // owned; null stops it). False for a backend that reads no flux.
  virtual bool keep_flux(int /*drive*/, FluxKeeper* /*keeper*/) { return false; }
};

}  // namespace velmar
