// A disk service for the tests: one drive with a medium held in memory, and
// scripted results per call (a track side that fails n times, a sector that
// fails always or n times, a side with no IDs, a drive that drops out after
// some calls, writes that fail, the drive parameters to report, no drive,
// no disk, how a sector's reading ended, what the drive knows of its
// medium). Every call is logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "disk/disk_service.h"
#include "support/patterns.h"

namespace velmar::testing {

struct FakeCall {
  enum class Kind { Parameters, Read, Write };
  Kind kind;
  int drive;
  int cylinder;
  int head;
  int first_sector;
  int count;
};

class FakeDisk final : public DiskService {
 public:
  // A 1.44 MB drive holding a disk of this geometry, its bytes those of
  // pattern_data.
  FakeDisk(int cylinders, int heads, int sectors_per_track);
  // A formatted 1.44 MB disk.
  FakeDisk() : FakeDisk(80, 2, 18) {}

  // The geometry of the disk.
  int cylinders = 0;
  int heads = 0;
  int sectors_per_track = 0;
  // Its bytes, cylinder by cylinder, head by head, from sector 1.
  std::vector<std::uint8_t> medium;

  // What the drive reports; empty means there is no drive.
  std::optional<DiskResult> drive_parameters;
  // No disk in the drive: every transfer fails with 80h.
  bool no_disk = false;
  // Every write fails with 03h (write protection).
  bool write_protected = false;

  // The next `times` reads of this cylinder and head fail with the status
  // and count given.
  void fail_reads(int cylinder, int head, int times, std::uint8_t status = 0x10, std::uint8_t count = 0);

  // A read that covers this sector fails with the status (count 0), the
  // next `times` reads, or every one with kAlways.
  static constexpr int kAlways = -1;
  void fail_sector(int cylinder, int head, int sector, int times, std::uint8_t status = kStatusDataError);
  // No ID field on this side: every read there fails with 04h.
  void remove_ids(int cylinder, int head) { fail_reads(cylinder, head, 1 << 30, kStatusSectorNotFound); }
  // From the read after the first `calls` reads on, every call fails with
  // 80h, as when the drive or its disk is gone.
  std::optional<int> drop_out_after;
  // How a sector's reading ends, handed back with it; Unknown for the
  // others. A read of a Deleted sector fails with 02h, of a Conflict with
  // 10h, with that sector's data transferred, as a flux capture does; a
  // read of a BadCrc or NoData one succeeds, handing that condition back.
  std::map<std::tuple<int, int, int>, SectorCondition> conditions;
  // What the drive says its medium holds; empty: it knows nothing, and its
  // disk is probed.
  std::optional<MediumGeometry> reported_medium;
  // Called before each read with the reads made so far (a test raises a
  // signal there).
  std::function<void(int)> before_read;

  std::vector<FakeCall> calls;
  int pauses = 0;

  // Calls of one kind; reads of whole track sides (more than one sector).
  int count_of(FakeCall::Kind kind) const;
  int track_side_reads() const;

  DiskResult get_drive_parameters(int drive) override;
  DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                          std::span<std::uint8_t> buffer) override;
  DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                           std::span<const std::uint8_t> buffer) override;
  void pause_between_attempts() override { ++pauses; }
  std::optional<MediumGeometry> medium_geometry(int /*drive*/) override { return reported_medium; }
  // The condition the test gave the sector; Unknown for the others.
  SectorCondition condition_of(int cylinder, int head, int sector) const;

  // The reads (of any count) that covered this sector.
  int reads_of_sector(int cylinder, int head, int sector) const;

 private:
  struct ScriptedFailure {
    int times;
    std::uint8_t status;
    std::uint8_t count;
  };
  std::map<std::pair<int, int>, ScriptedFailure> read_failures_;
  std::map<std::tuple<int, int, int>, ScriptedFailure> sector_failures_;

  // Byte offset of the run, or empty when it lies outside the geometry.
  std::optional<std::size_t> offset_of(int cylinder, int head, int first_sector, int count) const;
};

}  // namespace velmar::testing
