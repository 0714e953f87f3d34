// IBM MFM track decoding in three steps: the areas of a track side's flux
// (the address marks and the fields behind them, with their places and
// checks), the pairing of each data field with the ID field it follows,
// and each sector's ending: good, bad CRC, no data, deleted data or
// conflict. A sector that no single reading gives good is read once more
// from all its readings combined, cell by cell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "disk/disk_service.h"
#include "disk/flux_capture.h"

namespace velmar {

// CRC-16-CCITT (polynomial 0x1021, MSB first) continued over the bytes.
std::uint16_t crc16_ccitt(std::uint16_t crc, std::span<const std::uint8_t> bytes);
inline constexpr std::uint16_t kCrcInitial = 0xFFFF;

enum class AreaKind : std::uint8_t { IndexMark, IdField, DataField, DeletedData, Other };

// One address mark found in the flux and the field behind it.
struct FluxArea {
  AreaKind kind = AreaKind::Other;
  std::uint32_t cell = 0;        // the mark's first cell in the track side's cell stream
  std::uint32_t sync = 0;        // the sync mark it follows
  std::uint32_t revolution = 0;  // the revolution its sync mark lies in
  bool complete = false;         // the whole field lies inside the flux
  bool crc_good = false;
  bool clocks_good = false;  // every clock cell of the field obeys the MFM rule
  // ID fields: what they name.
  std::uint8_t cylinder = 0;
  std::uint8_t head = 0;
  std::uint8_t sector = 0;
  std::uint8_t size_code = 0;
};

// One sector as its ID field names it, and how its reading ended.
struct DecodedSector {
  std::uint8_t cylinder = 0;
  std::uint8_t head = 0;
  std::uint8_t sector = 0;
  SectorCondition condition = SectorCondition::NoData;
  int crc_checks = 0;  // CRC checks made on its data fields
  // The first good reading (Good, Deleted, Conflict).
  std::array<std::uint8_t, kSectorSize> data{};

  bool has_reading() const {
    return condition == SectorCondition::Good || condition == SectorCondition::Deleted ||
           condition == SectorCondition::Conflict;
  }
};

// Reused from one track side to the next, so that decoding a disk
// allocates only while its longest track side is still growing them.
struct MfmScratch {
  std::vector<std::uint32_t> cells;  // the cell stream, 32 cells a word, first cell in the top bit
  struct Sync;
  std::vector<Sync> syncs;
  std::vector<FluxArea> areas;
  std::vector<std::uint32_t> field;  // cells of one combined field
  MfmScratch();
  ~MfmScratch();
};

// The half-bit cell of the flux in ticks, found from the intervals of its
// start (1 Mbit/s is a 0.5 µs cell, 500 kbit/s 1 µs, 300 kbit/s 1.667 µs,
// 250 kbit/s 2 µs);
// 0 when the flux shows no MFM at any of the rates a PC drive reads.
double find_cell_ticks(std::span<const std::uint32_t> intervals, double nanoseconds_per_tick);

// The data mark of a data field lies at most this many bytes after its ID
// field's mark: the 7 bytes of the ID field, gap 2 (22 bytes), 12 zero
// bytes and the 3 syncs (44 in all), and 16 bytes of slack for drives that
// wrote the gap long.
inline constexpr std::uint32_t kIdToDataBytes = 60;

// The CRC checks one sector's data costs: each revolution's reading of it
// (at most one a revolution), and when none of them is good, the reading
// combined from all of them once.
inline constexpr int kCombinedChecks = 1;

// The areas of the track side's flux into scratch.areas, in the order of
// the flux; false when the flux shows no MFM.
bool find_flux_areas(const FluxTrack& track, MfmScratch& scratch);

// Decodes the track side and appends one entry per distinct ID found to
// sectors. Only 512-byte sectors are taken; an ID field whose CRC or clock
// cells fail is no ID.
void decode_mfm_track(const FluxTrack& track, std::vector<DecodedSector>& sectors, MfmScratch& scratch);

}  // namespace velmar
