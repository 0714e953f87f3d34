// The second stage of MFM decoding: the areas of a track side's flux, each
// address mark found in its cell stream and the field behind it, with its
// place, its revolution and its checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "flux/flux_capture.h"
#include "flux/mfm_clock.h"
#include "flux/sector_condition.h"

namespace velmar {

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

// Reused from one track side to the next, so that decoding a disk
// allocates only while its longest track side is still growing them.
struct MfmScratch {
  std::vector<std::uint32_t> cells;  // the cell stream, 32 cells a word, first cell in the top bit
  std::vector<mfm::SyncMark> syncs;
  std::vector<FluxArea> areas;
  std::vector<std::uint32_t> field;  // cells of one combined field
};

// The areas of the track side's flux into scratch.areas, in the order of
// the flux; false when the flux shows no MFM.
bool find_flux_areas(const FluxTrack& track, MfmScratch& scratch);

namespace mfm {

inline constexpr std::uint8_t kIndexMark = 0xFC;
inline constexpr std::uint8_t kIdMark = 0xFE;
inline constexpr std::uint8_t kDataMark = 0xFB;
inline constexpr std::uint8_t kDeletedDataMark = 0xF8;
inline constexpr std::uint8_t kSizeCode512 = 2;
inline constexpr std::size_t kIdFieldBytes = 7;                      // mark, C, H, R, N, CRC
inline constexpr std::size_t kDataFieldBytes = 1 + kSectorSize + 2;  // mark, data, CRC
// The clock the track's flux shows, with its cells, sync marks and areas in
// scratch; none when the flux shows no cell length.
std::optional<Clock> clock_and_areas(const FluxTrack& track, MfmScratch& scratch);

// The areas behind the sync marks of scratch from the sync first on,
// appended to scratch.areas.
void find_areas_from(const FluxTrack& track, MfmScratch& scratch, std::size_t first);
// After more cells were made (the stream held cells_before cells): the
// areas of the new sync marks appended, and those whose field the old end
// cut read again.
void extend_areas(const FluxTrack& track, MfmScratch& scratch, std::uint32_t cells_before);

}  // namespace mfm

}  // namespace velmar
