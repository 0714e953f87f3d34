// The third stage of MFM decoding: each data field paired with the ID
// field it follows, and each sector's ending decided from its readings:
// good, bad CRC, no data, deleted data or conflict. A sector that no single
// reading gives good is read once more from all its readings combined,
// cell by cell.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "flux/flux_capture.h"
#include "flux/mfm_areas.h"
#include "flux/sector_condition.h"

namespace velmar {

// One sector as its ID field names it, and how its reading ended.
struct DecodedSector {
  std::uint8_t cylinder = 0;
  std::uint8_t head = 0;
  std::uint8_t sector = 0;
  SectorCondition condition = SectorCondition::NoData;
  int crc_checks = 0;  // CRC checks made on its data fields
  // Its good readings, and how many of them hold the data kept; for a
  // conflict, the revolutions (bit r for revolution r) of the good
  // readings that differ from it.
  int good_readings = 0;
  int agreeing_readings = 0;
  std::uint32_t differing_revolutions = 0;
  // The data kept (Good, Deleted, Conflict): that of most of its good
  // readings when more than half of them agree, else the first.
  std::array<std::uint8_t, kSectorSize> data{};

  bool has_reading() const {
    return condition == SectorCondition::Good || condition == SectorCondition::Deleted ||
           condition == SectorCondition::Conflict;
  }
};

// The data mark of a data field lies at most this many bytes after its ID
// field's mark: the 7 bytes of the ID field, gap 2 (22 bytes at 250, 300
// and 500 kbit/s, 41 at 1 Mbit/s), 12 zero bytes and the 3 syncs (44 or 63
// in all), and 16 bytes of slack for drives that wrote the gap long. The
// rate is told by the half-bit cell the clock found: 500 ns at 1 Mbit/s,
// 1 µs and more at the others.
inline constexpr std::uint32_t kIdToDataSlack = 16;
constexpr std::uint32_t id_to_data_bytes(double cell_ns) {
  const std::uint32_t gap2 = cell_ns < 750.0 ? 41 : 22;
  return 7 + gap2 + 12 + 3 + kIdToDataSlack;
}

// The CRC checks one sector's data costs: each reading behind one of its
// good ID fields (one a revolution, unless the track holds its ID twice),
// and when none of them is good, the reading combined from all of them
// once.
inline constexpr int kCombinedChecks = 1;

struct MfmDecodeOptions {
  // The sectors a track side of the disk holds (1 to this), when known:
  // decoding goes on while one of them has no good reading.
  int expected_sectors = 0;
  // Every revolution decoded, however early each sector had a good reading.
  bool every_revolution = false;
};

// Decodes the track side and appends one entry per distinct ID found to
// sectors. Only 512-byte sectors are taken; an ID field whose CRC or clock
// cells fail is no ID. The revolutions are decoded one after the other,
// and decoding stops once every sector the side names (and every one
// from 1 to the expected count) has a good reading and none a conflict;
// the readings of all revolutions are combined for a sector that no
// reading gives good.
void decode_mfm_track(const FluxTrack& track, std::vector<DecodedSector>& sectors, MfmScratch& scratch,
                      const MfmDecodeOptions& options = {});
// The same on a track that holds the side's first revolutions only:
// read_rest replaces it with all of the side's flux (the same first
// revolutions, and those after them) when those do not give every sector.
void decode_mfm_track(FluxTrack& track, std::vector<DecodedSector>& sectors, MfmScratch& scratch,
                      const MfmDecodeOptions& options, const std::function<void(FluxTrack&)>& read_rest);

}  // namespace velmar
