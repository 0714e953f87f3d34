// The areas of a track side: what each sync mark of its cell stream opens,
// and for ID and data fields whether they lie whole in the flux, pass their
// CRC and keep the clock rule.
#include "flux/mfm_areas.h"

#include <array>

namespace velmar {

namespace mfm {

namespace {}  // namespace

// The areas behind the sync marks of scratch from the sync first on,
// appended in the order of the flux.
void find_areas_from(const FluxTrack& track, MfmScratch& scratch, std::size_t first) {
  const std::uint32_t total = scratch.syncs.back().cell;
  std::size_t revolution = 0;
  std::array<std::uint8_t, kDataFieldBytes> bytes{};
  for (std::size_t s = first; s + 1 < scratch.syncs.size(); ++s) {
    const SyncMark& sync = scratch.syncs[s];
    while (revolution + 1 < track.revolution_ends.size() && sync.flux >= track.revolution_ends[revolution]) {
      ++revolution;
    }
    FluxArea area;
    area.cell = sync.cell;
    area.sync = static_cast<std::uint32_t>(s);
    area.revolution = static_cast<std::uint32_t>(revolution);
    if (sync.cell + kCellsPerByte > total) break;
    const std::uint8_t mark = data_byte(cells16(scratch.cells, sync.cell));
    std::size_t length = 0;
    if (sync.index) {
      if (mark == kIndexMark) area.kind = AreaKind::IndexMark;
    } else if (mark == kIdMark) {
      area.kind = AreaKind::IdField;
      length = kIdFieldBytes;
    } else if (mark == kDataMark || mark == kDeletedDataMark) {
      area.kind = mark == kDataMark ? AreaKind::DataField : AreaKind::DeletedData;
      length = kDataFieldBytes;
    }
    if (length != 0 && sync.cell + length * kCellsPerByte <= total) {
      const std::span<std::uint8_t> field(bytes.data(), length);
      read_bytes(scratch.cells, sync.cell, field);
      area.complete = true;
      area.crc_good = crc16_ccitt(kCrcAfterSync, field) == 0;
      area.clocks_good = clocks_follow_rule(scratch.cells, sync.cell, length);
      if (area.kind == AreaKind::IdField) {
        area.cylinder = bytes[1];
        area.head = bytes[2];
        area.sector = bytes[3];
        area.size_code = bytes[4];
      }
    }
    scratch.areas.push_back(area);
  }
}

void extend_areas(const FluxTrack& track, MfmScratch& scratch, std::uint32_t cells_before) {
  // An area whose field reached the end of the cells before is read again.
  constexpr std::uint32_t kLongestField = kDataFieldBytes * kCellsPerByte;
  while (!scratch.areas.empty() && scratch.areas.back().cell + kLongestField > cells_before) scratch.areas.pop_back();
  find_areas_from(track, scratch, scratch.areas.empty() ? 0 : scratch.areas.back().sync + 1);
}

std::optional<Clock> clock_and_areas(const FluxTrack& track, MfmScratch& scratch) {
  scratch.areas.clear();
  const double cell_ticks = find_cell_ticks(track.intervals, track.tick_ns);
  if (!(cell_ticks > 0.0)) return std::nullopt;
  const Clock clock(cell_ticks);
  make_cells(track.intervals, clock, scratch.cells, scratch.syncs);
  scratch.areas.clear();
  find_areas_from(track, scratch, 0);
  return clock;
}

}  // namespace mfm

bool find_flux_areas(const FluxTrack& track, MfmScratch& scratch) {
  return mfm::clock_and_areas(track, scratch).has_value();
}

}  // namespace velmar
