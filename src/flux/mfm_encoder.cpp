// The MFM track encoder: the formatter's layout, the cells and the flux.
#include "flux/mfm_encoder.h"

#include <algorithm>

namespace velmar {

namespace {

constexpr std::size_t kZeros = 12;
constexpr std::uint16_t kA1Cells = 0x4489;
constexpr std::uint16_t kC2Cells = 0x5224;
constexpr std::uint8_t kIndexMark = 0xFC;
constexpr std::uint8_t kIdMark = 0xFE;
constexpr std::uint8_t kDataMark = 0xFB;
constexpr std::uint8_t kDeletedDataMark = 0xF8;

// CRC-16-CCITT bit by bit, apart from the decoder's table so that the two
// check each other.
std::uint16_t crc16_bits(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

constexpr std::uint8_t kSyncs[] = {0xA1, 0xA1, 0xA1};

}  // namespace

MfmGaps standard_gaps(const FloppyFormat& format) {
  return {.gap4a = 80, .gap1 = 50, .gap2 = format.gap2(), .gap3 = format.gap3};
}

void MfmTrackBytes::add(std::uint8_t value, std::size_t count, MfmSync sync) {
  values.insert(values.end(), count, value);
  syncs.insert(syncs.end(), count, sync);
}

void MfmTrackBytes::add(std::span<const std::uint8_t> bytes) {
  values.insert(values.end(), bytes.begin(), bytes.end());
  syncs.insert(syncs.end(), bytes.size(), MfmSync::None);
}

void MfmTrackBytes::index_mark() {
  add(0x00, kZeros);
  add(0xC2, 3, MfmSync::C2);
  add(kIndexMark);
}

void MfmTrackBytes::id_field(std::uint8_t cylinder, std::uint8_t head, std::uint8_t sector, std::uint8_t size_code,
                             std::uint16_t crc_error) {
  const std::uint8_t id[] = {kIdMark, cylinder, head, sector, size_code};
  const auto crc = static_cast<std::uint16_t>(crc16_bits(crc16_bits(0xFFFF, kSyncs), id) ^ crc_error);
  add(0x00, kZeros);
  add(0xA1, 3, MfmSync::A1);
  add(id);
  add(static_cast<std::uint8_t>(crc >> 8));
  add(static_cast<std::uint8_t>(crc));
}

std::uint16_t mfm_data_crc(std::span<const std::uint8_t> data, bool deleted) {
  const std::uint8_t mark[] = {deleted ? kDeletedDataMark : kDataMark};
  return crc16_bits(crc16_bits(crc16_bits(0xFFFF, kSyncs), mark), data);
}

void MfmTrackBytes::data_field(std::span<const std::uint8_t> data, bool deleted, std::uint16_t crc_error) {
  const auto crc = static_cast<std::uint16_t>(mfm_data_crc(data, deleted) ^ crc_error);
  add(0x00, kZeros);
  add(0xA1, 3, MfmSync::A1);
  add(deleted ? kDeletedDataMark : kDataMark);
  add(data);
  add(static_cast<std::uint8_t>(crc >> 8));
  add(static_cast<std::uint8_t>(crc));
}

void MfmTrackBytes::blank_from(std::size_t start) {
  start = std::min(start, values.size());
  std::fill(values.begin() + static_cast<std::ptrdiff_t>(start), values.end(), std::uint8_t{0x4E});
  std::fill(syncs.begin() + static_cast<std::ptrdiff_t>(start), syncs.end(), MfmSync::None);
}

MfmTrackBytes mfm_track_bytes(std::span<const MfmSector> sectors, const MfmGaps& gaps, std::size_t length) {
  MfmTrackBytes track;
  track.gap(gaps.gap4a);
  track.index_mark();
  track.gap(gaps.gap1);
  std::vector<std::uint8_t> data;
  for (const MfmSector& sector : sectors) {
    track.id_field(sector.cylinder, sector.head, sector.sector, sector.size_code);
    track.gap(gaps.gap2);
    const std::size_t size = std::size_t{128} << std::min<std::uint8_t>(sector.size_code, 7);
    data.assign(size, 0);
    std::copy_n(sector.data.begin(), std::min(size, sector.data.size()), data.begin());
    track.data_field(data, sector.deleted);
    track.gap(gaps.gap3);
  }
  if (track.size() < length) track.gap(length - track.size());
  return track;
}

std::size_t mfm_track_length(double data_rate, double rpm) {
  // A byte is 16 half-bit cells of 1 / (2 × rate) seconds.
  return static_cast<std::size_t>(60.0 / rpm * data_rate / 8.0);
}

std::vector<std::uint8_t> mfm_cells(const MfmTrackBytes& track) {
  // Sixteen cells a byte, written in place.
  std::vector<std::uint8_t> cells(track.size() * 16);
  std::uint8_t* out = cells.data();
  unsigned previous = 0;
  for (std::size_t i = 0; i < track.size(); ++i) {
    unsigned word = 0;
    for (int bit = 7; bit >= 0; --bit) {
      const unsigned data = (static_cast<unsigned>(track.values[i]) >> bit) & 1u;
      const unsigned clock = previous == 0 && data == 0 ? 1u : 0u;
      word = (word << 2) | (clock << 1) | data;
      previous = data;
    }
    if (track.syncs[i] == MfmSync::A1) word = kA1Cells;
    if (track.syncs[i] == MfmSync::C2) word = kC2Cells;
    for (int bit = 15; bit >= 0; --bit) *out++ = static_cast<std::uint8_t>((word >> bit) & 1u);
  }
  return cells;
}

std::vector<double> mfm_flux_ns(std::span<const std::uint8_t> cells, double data_rate) {
  const double cell_ns = 1e9 / (2.0 * data_rate);
  std::vector<double> intervals;
  double last = 0.0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] == 0) continue;
    const double at = (static_cast<double>(i) + 0.5) * cell_ns;
    intervals.push_back(at - last);
    last = at;
  }
  return intervals;
}

std::vector<std::uint32_t> flux_ticks(std::span<const double> intervals_ns, double tick_ns) {
  std::vector<std::uint32_t> ticks(intervals_ns.size());
  double time = 0;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < intervals_ns.size(); ++i) {
    time += intervals_ns[i];
    const auto now = static_cast<std::int64_t>(time / tick_ns + 0.5);
    // At least one tick after the last transition.
    const std::int64_t next = now > last ? now : last + 1;
    ticks[i] = static_cast<std::uint32_t>(next - last);
    last = next;
  }
  return ticks;
}

}  // namespace velmar
