// A disk service for the tests: one drive with a medium held in memory, and
// scripted results per call (a track side that fails n times, writes that
// fail, the drive parameters to report, no drive, no disk). Every call is
// logged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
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

 private:
  struct ScriptedFailure {
    int times;
    std::uint8_t status;
    std::uint8_t count;
  };
  std::map<std::pair<int, int>, ScriptedFailure> read_failures_;

  // Byte offset of the run, or empty when it lies outside the geometry.
  std::optional<std::size_t> offset_of(int cylinder, int head, int first_sector, int count) const;
};

}  // namespace velmar::testing
