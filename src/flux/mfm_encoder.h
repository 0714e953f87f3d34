// The MFM track encoder: a track side's sectors as a PC formatter lays
// them out (the index area, each sector's ID field, gap 2, data field and
// gap 3, in the format's standard gaps), those bytes as half-bit cells
// with the missing clock bits of the syncs, and the cells as the flux
// intervals a drive writes at a data rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image/formats.h"

namespace velmar {

// The gaps of a track side as a formatter writes them, in bytes of 0x4E.
struct MfmGaps {
  std::size_t gap4a = 80;  // before the index mark
  std::size_t gap1 = 50;   // after it
  std::size_t gap2 = 22;   // after each ID field's CRC
  std::size_t gap3 = 84;   // after each data field's CRC
};

// The standard gaps of a format: gap 2 of its data rate, its own gap 3.
MfmGaps standard_gaps(const FloppyFormat& format);

// The bytes of a formatted track, each marked where it is one of the
// syncs written with a missing clock bit.
enum class MfmSync : std::uint8_t { None, A1, C2 };

struct MfmTrackBytes {
  std::vector<std::uint8_t> values;
  std::vector<MfmSync> syncs;

  std::size_t size() const { return values.size(); }
  void add(std::uint8_t value, std::size_t count = 1, MfmSync sync = MfmSync::None);
  void add(std::span<const std::uint8_t> bytes);
  // The gap bytes 0x4E.
  void gap(std::size_t bytes) { add(0x4E, bytes); }
  // 12 zero bytes, three 0xC2 syncs and the index mark.
  void index_mark();
  // 12 zero bytes, three 0xA1 syncs, the ID mark, C, H, R, N and the CRC
  // (XORed with crc_error: 0 for the right one).
  void id_field(std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector, std::uint8_t size_code,
                std::uint16_t crc_error = 0);
  // 12 zero bytes, three 0xA1 syncs, the data or deleted-data mark, the
  // data and its CRC (XORed with crc_error).
  void data_field(std::span<const std::uint8_t> data, bool deleted, std::uint16_t crc_error = 0);
  // Everything from start on made gap: no mark to find there.
  void blank_from(std::size_t start);
};

// The CRC of a data field as written: over the syncs, the mark and the data.
std::uint16_t mfm_data_crc(std::span<const std::uint8_t> data, bool deleted);

// One sector of a track side as a formatter writes it.
struct MfmSector {
  std::uint8_t cylinder = 0;
  std::uint8_t head = 0;
  std::uint8_t sector = 1;
  std::uint8_t size_code = 2;          // 128 << size_code bytes of data
  std::span<const std::uint8_t> data;  // shorter data is written padded with zeros
  bool deleted = false;
};

// A whole formatted track side: gap 4a, the index mark, gap 1, then each
// sector (ID field, gap 2, data field, gap 3), padded with gap to length
// bytes (0 for none).
MfmTrackBytes mfm_track_bytes(std::span<const MfmSector> sectors, const MfmGaps& gaps, std::size_t length = 0);

// The bytes of a track of one revolution at the data rate and speed.
std::size_t mfm_track_length(double data_rate, double rpm);

// The half-bit cells of the bytes, one a value (0 or 1): a clock cell
// before each data bit, 1 only between two 0 bits, left out where a sync
// drops it.
std::vector<std::uint8_t> mfm_cells(const MfmTrackBytes& track);

// The cells as flux intervals in nanoseconds at the data rate, each
// transition in the middle of its cell: the first interval runs from the
// start of the cells.
std::vector<double> mfm_flux_ns(std::span<const std::uint8_t> cells, double data_rate);

// Intervals in nanoseconds as whole ticks, rounded on the running time so
// that no rounding error adds up; every value at least 1.
std::vector<std::uint32_t> flux_ticks(std::span<const double> intervals_ns, double tick_ns);

}  // namespace velmar
