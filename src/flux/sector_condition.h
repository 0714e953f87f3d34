// How the reading of one sector ended, as a decoder of the disk's flux
// tells it and a drive hands it back with the sector's data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmar {

// The bytes of one sector.
inline constexpr std::size_t kSectorSize = 512;

// A backend that knows no more than a call's status byte answers Unknown.
// A read that fails at a Deleted or Conflict sector still leaves that
// sector's data (the first good reading of a conflict) in the buffer at its
// place, as a controller transfers a deleted-data field.
enum class SectorCondition : std::uint8_t {
  Unknown = 0,
  Good,      // a data field whose CRC holds
  BadCrc,    // data fields found, none whose CRC holds
  NoData,    // the ID field found, no data field for it
  Deleted,   // its data field bears the deleted-data mark (F8h): a read fails with 02h
  Conflict,  // two good readings that differ: a read fails with 10h
  NotFound,  // no ID field of this sector
  // No ID field of this sector on its track side, but one of its number
  // naming another cylinder or head (a disk formatted in a misaligned
  // drive, a foreign track): a read fails with 04h, as for one not found.
  WrongCylinder,
};

}  // namespace velmar
