// A read of the disk contract served from decoded sectors, as both drives
// that decode flux (a capture, a flux reader) hand theirs back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "disk/disk_service.h"
#include "flux/mfm_sectors.h"

namespace velmar {

// The sectors first_sector on of one track side, each found by
// find(number) (null for one no decoded ID names) into buffer. The call
// ends at the sector that fails, with its outcome: 04h for one not found
// (its condition from missing_condition(number)), 10h for one with no good
// reading and for a conflict (the data kept left at its place), 02h for
// deleted data (its data left at its place).
template <typename Find, typename MissingCondition>
DiskResult read_decoded_sectors(int first_sector, int count, std::span<std::uint8_t> buffer, Find&& find,
                                MissingCondition&& missing_condition) {
  DiskResult result{.failed = false, .status = kStatusOk, .count = static_cast<std::uint8_t>(count)};
  const auto fail = [&](SectorOutcome outcome) {
    result.reach(outcome);
    result.failed = true;
    result.status = outcome.status;
    result.count = 0;
    return result;
  };
  for (int i = 0; i < count; ++i) {
    const int number = first_sector + i;
    const DecodedSector* sector = find(number);
    if (sector == nullptr) return fail({.status = kStatusSectorNotFound, .condition = missing_condition(number)});
    const SectorCondition condition = sector->condition;
    if (!sector->has_reading()) return fail({.status = kStatusDataError, .condition = condition});
    std::copy(sector->data.begin(), sector->data.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * kSectorSize));
    if (condition == SectorCondition::Conflict) {
      return fail({.status = kStatusDataError,
                   .condition = condition,
                   .good_readings = static_cast<std::uint8_t>(std::min(sector->good_readings, 0xFF)),
                   .agreeing_readings = static_cast<std::uint8_t>(std::min(sector->agreeing_readings, 0xFF)),
                   .differing_revolutions = sector->differing_revolutions});
    }
    if (condition == SectorCondition::Deleted) {
      return fail({.status = kStatusAddressMarkNotFound, .condition = condition});
    }
    result.reach({.status = kStatusOk, .condition = SectorCondition::Good});
  }
  return result;
}

}  // namespace velmar
