#include "support/fake_disk.h"

#include <algorithm>

namespace velmar::testing {

namespace {

DiskResult failure(std::uint8_t status, std::uint8_t count = 0) {
  return {.failed = true, .status = status, .count = count};
}

}  // namespace

// The drive parameters are highest numbers: cylinder 0x4F = 79, sector 0x12 = 18, head 1. They do
// not follow the arguments, so a disk of 40 cylinders still sits in a drive that reports 80.
FakeDisk::FakeDisk(int cylinders_, int heads_, int sectors_per_track_)
    : cylinders(cylinders_),
      heads(heads_),
      sectors_per_track(sectors_per_track_),
      medium(pattern_data(static_cast<std::size_t>(cylinders_ * heads_ * sectors_per_track_) * kSectorSize)),
      drive_parameters(DiskResult{.max_cylinder = 0x4F, .max_sector = 0x12, .max_head = 0x01}) {}

// A second call for the same side replaces what is left of the first.
void FakeDisk::fail_reads(int cylinder, int head, int times, std::uint8_t status, std::uint8_t count) {
  read_failures_[{cylinder, head}] = {times, status, count};
}

void FakeDisk::fail_sector(int cylinder, int head, int sector, int times, std::uint8_t status) {
  sector_failures_[{cylinder, head, sector}] = {times, status, 0};
}

SectorCondition FakeDisk::condition_of(int cylinder, int head, int sector) const {
  const auto found = conditions.find({cylinder, head, sector});
  return found == conditions.end() ? SectorCondition::Unknown : found->second;
}

// A read covers the sectors from first_sector up to but not including first_sector + count: one of
// 18 from sector 1 covers 18 but not 19.
int FakeDisk::reads_of_sector(int cylinder, int head, int sector) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const FakeCall& c) {
    return c.kind == FakeCall::Kind::Read && c.cylinder == cylinder && c.head == head && c.first_sector <= sector &&
           sector < c.first_sector + c.count;
  }));
}

int FakeDisk::count_of(FakeCall::Kind kind) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const FakeCall& c) { return c.kind == kind; }));
}

int FakeDisk::track_side_reads() const {
  return static_cast<int>(std::count_if(
      calls.begin(), calls.end(), [](const FakeCall& c) { return c.kind == FakeCall::Kind::Read && c.count > 1; }));
}

// Sectors count from 1, and a run may not go past the end of its track: with 18 sectors, two from
// sector 18 are refused. With 2 heads, cylinder 1, head 0, sector 1 gives (1 * 2 + 0) * 18 + 0 =
// 36 sectors, or byte 18432.
std::optional<std::size_t> FakeDisk::offset_of(int cylinder, int head, int first_sector, int count) const {
  if (cylinder < 0 || cylinder >= cylinders || head < 0 || head >= heads || first_sector < 1 || count < 1 ||
      first_sector + count - 1 > sectors_per_track) {
    return std::nullopt;
  }
  return static_cast<std::size_t>((cylinder * heads + head) * sectors_per_track + first_sector - 1) * kSectorSize;
}

DiskResult FakeDisk::get_drive_parameters(int drive) {
  calls.push_back({FakeCall::Kind::Parameters, drive, 0, 0, 0, 0});
  if (!drive_parameters) return failure(0x80);
  return *drive_parameters;
}

DiskResult FakeDisk::read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                  std::span<std::uint8_t> buffer) {
  const int reads_before = count_of(FakeCall::Kind::Read);
  if (before_read) before_read(reads_before);
  calls.push_back({FakeCall::Kind::Read, drive, cylinder, head, first_sector, count});
  if (!drive_parameters || no_disk) return failure(0x80);
  if (drop_out_after && reads_before >= *drop_out_after) return failure(0x80);
  const auto scripted = read_failures_.find({cylinder, head});
  if (scripted != read_failures_.end() && scripted->second.times > 0) {
    --scripted->second.times;
    return failure(scripted->second.status, scripted->second.count);
  }
  const auto offset = offset_of(cylinder, head, first_sector, count);
  if (!offset) return failure(0x04);
  // The sectors before the first that fails read; that one ends the call.
  DiskResult result{.failed = false, .status = 0, .count = static_cast<std::uint8_t>(count)};
  std::optional<std::uint8_t> sector_status;
  for (int s = first_sector; s < first_sector + count; ++s) {
    const auto failing = sector_failures_.find({cylinder, head, s});
    if (failing == sector_failures_.end() || failing->second.times == 0) continue;
    if (failing->second.times > 0) --failing->second.times;
    if (!sector_status) {
      sector_status = failing->second.status;
      for (int before = first_sector; before < s; ++before) {
        result.reach({.status = 0, .condition = condition_of(cylinder, head, before)});
      }
      result.reach({.status = *sector_status, .condition = condition_of(cylinder, head, s)});
    }
  }
  if (sector_status) {
    result.failed = true;
    result.status = *sector_status;
    result.count = 0;
    return result;
  }
  // A deleted-data or conflicting sector ends the read as a flux capture
  // ends it: its data transferred, the call failing.
  int transferred = count;
  std::optional<std::uint8_t> condition_status;
  for (int s = first_sector; s < first_sector + count && !condition_status; ++s) {
    const SectorCondition condition = condition_of(cylinder, head, s);
    if (condition == SectorCondition::Deleted) condition_status = 0x02;
    if (condition == SectorCondition::Conflict) condition_status = 0x10;
    if (condition_status) transferred = s - first_sector + 1;
    result.reach({.status = condition_status.value_or(0), .condition = condition});
  }
  const std::size_t bytes = static_cast<std::size_t>(transferred) * kSectorSize;
  std::copy_n(medium.begin() + static_cast<std::ptrdiff_t>(*offset), bytes, buffer.begin());
  if (condition_status) {
    result.failed = true;
    result.status = *condition_status;
    result.count = 0;
  }
  return result;
}

DiskResult FakeDisk::write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                   std::span<const std::uint8_t> buffer) {
  calls.push_back({FakeCall::Kind::Write, drive, cylinder, head, first_sector, count});
  if (!drive_parameters || no_disk) return failure(0x80);
  // Write protection is checked before the geometry, so a write outside the disk also gives 03h
  // while it is set.
  if (write_protected) return failure(0x03);
  const auto offset = offset_of(cylinder, head, first_sector, count);
  if (!offset) return failure(0x04);
  const std::size_t bytes = static_cast<std::size_t>(count) * kSectorSize;
  std::copy_n(buffer.begin(), bytes, medium.begin() + static_cast<std::ptrdiff_t>(*offset));
  return {.failed = false, .status = 0, .count = static_cast<std::uint8_t>(count)};
}

}  // namespace velmar::testing
