// The MFM clock and the cell stream: flux intervals into cells, sync marks
// found as the cells are made, and the rate a track side's flux shows.
#include "flux/mfm_clock.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmar {

namespace {

constexpr std::array<std::uint16_t, 256> make_crc_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

// Eight cells (clock, data, clock, data...) to their four data bits.
constexpr std::array<std::uint8_t, 256> make_data_bits() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    table[i] = static_cast<std::uint8_t>(((i >> 3) & 8) | ((i >> 2) & 4) | ((i >> 1) & 2) | (i & 1));
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kDataBits = make_data_bits();

}  // namespace

std::uint16_t crc16_ccitt(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[(crc >> 8) ^ byte]);
  return crc;
}

namespace mfm {

std::uint16_t cells16(const std::vector<std::uint32_t>& words, std::uint32_t position) {
  const std::size_t index = position >> 5;
  const unsigned offset = position & 31u;
  const std::uint64_t two = (static_cast<std::uint64_t>(words[index]) << 32) | words[index + 1];
  return static_cast<std::uint16_t>(two >> (48 - offset));
}

std::uint8_t data_byte(std::uint16_t cells) {
  return static_cast<std::uint8_t>((kDataBits[cells >> 8] << 4) | kDataBits[cells & 0xFF]);
}

void read_bytes(const std::vector<std::uint32_t>& words, std::uint32_t position, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = data_byte(cells16(words, position + static_cast<std::uint32_t>(i) * kCellsPerByte));
  }
}

bool clocks_follow_rule(const std::vector<std::uint32_t>& words, std::uint32_t position, std::size_t bytes) {
  std::uint32_t previous_data = 1;
  for (std::size_t i = 0; i < bytes; ++i) {
    const std::uint32_t cells = cells16(words, position + static_cast<std::uint32_t>(i) * kCellsPerByte);
    const std::uint32_t data = ((previous_data << 16) | cells) & 0x15555u;
    const std::uint32_t expected_clocks = ~((data >> 1) | (data << 1)) & 0xAAAAu;
    if ((cells & 0xAAAAu) != expected_clocks) return false;
    previous_data = cells & 1u;
  }
  return true;
}

void CellMaker::make(std::span<const std::uint32_t> intervals, std::size_t end, std::vector<std::uint32_t>& cells,
                     std::vector<SyncMark>& syncs) {
  end = std::min(end, intervals.size());
  if (!started_) {
    started_ = true;
    cells.clear();
    syncs.clear();
    cells.reserve(intervals.size() / 8 + 4);
  } else {
    // The flushed word and the two zero words, and the end marker, go: the
    // stream goes on from the cells of whole words.
    cells.resize(whole_words_);
    if (!syncs.empty()) syncs.pop_back();
  }
  constexpr std::uint64_t kSync = kSyncPattern;
  constexpr std::uint64_t kSyncTailMask = 0xFFF;
  constexpr std::uint64_t kSyncTail = kSyncPattern & kSyncTailMask;
  static_assert((kIndexSyncPattern & kSyncTailMask) == kSyncTail);
  for (std::size_t i = next_; i < end; ++i) {
    const std::int64_t step = clock_step(clock_, state_, intervals[i]);
    if (step == 0) continue;
    reg_ = (reg_ << step) | 1u;
    pending_ += static_cast<unsigned>(step);
    total_ += static_cast<std::uint32_t>(step);
    if (pending_ >= 32) {
      pending_ -= 32;
      cells.push_back(static_cast<std::uint32_t>(reg_ >> pending_));
    }
    // Both sync patterns end in the same 12 cells: one test passes over
    // nearly every cell that ends neither.
    if ((reg_ & kSyncTailMask) != kSyncTail) continue;
    if ((reg_ & kSyncMask) == kSync) {
      syncs.push_back({total_, static_cast<std::uint32_t>(i), state_.rate, state_.phase, false});
    } else if ((reg_ & kIndexSyncMask) == kIndexSyncPattern) {
      syncs.push_back({total_ + kIndexSyncTail, static_cast<std::uint32_t>(i), state_.rate, state_.phase, true});
    }
  }
  next_ = std::max(next_, end);
  whole_words_ = cells.size();
  // The last cells and two zero words, so that a read of 32 cells at any
  // position below the end stays inside the stream.
  if (pending_ > 0) cells.push_back(static_cast<std::uint32_t>(reg_ << (32 - pending_)));
  cells.push_back(0);
  cells.push_back(0);
  // The end of the cells, which bounds every field read.
  syncs.push_back({total_, static_cast<std::uint32_t>(next_), 0, 0, false});
}

void make_cells(std::span<const std::uint32_t> intervals, const Clock& clock, std::vector<std::uint32_t>& cells,
                std::vector<SyncMark>& syncs) {
  CellMaker maker(clock);
  maker.make(intervals, intervals.size(), cells, syncs);
}

}  // namespace mfm

double find_cell_ticks(std::span<const std::uint32_t> intervals, double nanoseconds_per_tick) {
  constexpr double kBinNs = 40.0;
  constexpr std::size_t kBins = 256;
  constexpr std::size_t kSample = 8192;
  std::array<std::uint32_t, kBins> histogram{};
  std::size_t sampled = 0;
  for (const std::uint32_t interval : intervals.first(std::min(intervals.size(), kSample))) {
    const double ns = interval * nanoseconds_per_tick;
    const double bin = ns / kBinNs;
    if (bin < kBins) {
      ++histogram[static_cast<std::size_t>(bin)];
      ++sampled;
    }
  }
  if (sampled == 0) return 0.0;

  // The cell under which most intervals lie near 2, 3 or 4 cells; searched
  // from 425 ns to 2.4 µs, which holds the four rates with room for drift.
  // Only the bins that hold intervals are scored, a few of the 256.
  std::array<std::uint8_t, kBins> filled{};
  std::size_t filled_count = 0;
  for (std::size_t bin = 0; bin < kBins; ++bin) {
    if (histogram[bin] != 0) filled[filled_count++] = static_cast<std::uint8_t>(bin);
  }
  double best_cell = 0.0;
  std::uint32_t best_score = 0;
  for (double cell = 425.0; cell <= 2400.0; cell *= 1.01) {
    std::uint32_t score = 0;
    for (std::size_t i = 0; i < filled_count; ++i) {
      const std::size_t bin = filled[i];
      const double cells = (static_cast<double>(bin) + 0.5) * kBinNs / cell;
      const auto nearest = static_cast<double>(mfm::nearest_whole(cells));
      if (nearest >= 2 && nearest <= 4 && std::fabs(cells - nearest) < 0.25) score += histogram[bin];
    }
    if (score > best_score) {
      best_score = score;
      best_cell = cell;
    }
  }
  if (best_score * 2 < sampled) return 0.0;

  // The mean cell of the intervals that fit it.
  double ns_sum = 0.0;
  double cell_sum = 0.0;
  for (std::size_t i = 0; i < filled_count; ++i) {
    const std::size_t bin = filled[i];
    const double ns = (static_cast<double>(bin) + 0.5) * kBinNs;
    const auto nearest = static_cast<double>(mfm::nearest_whole(ns / best_cell));
    if (nearest >= 2 && nearest <= 4 && std::fabs(ns / best_cell - nearest) < 0.25) {
      ns_sum += ns * histogram[bin];
      cell_sum += nearest * histogram[bin];
    }
  }
  return ns_sum / cell_sum / nanoseconds_per_tick;
}

double find_cell_ticks(std::span<const std::uint32_t> intervals, double nanoseconds_per_tick,
                       std::span<const std::size_t> revolution_ends) {
  if (revolution_ends.size() < 2) return find_cell_ticks(intervals, nanoseconds_per_tick);
  std::vector<double> cells;
  std::size_t begin = 0;
  for (const std::size_t end : revolution_ends) {
    const std::size_t stop = std::min(end, intervals.size());
    if (stop > begin) cells.push_back(find_cell_ticks(intervals.subspan(begin, stop - begin), nanoseconds_per_tick));
    begin = std::max(begin, stop);
  }
  // Two cells agree within 3 %: the drift of a real capture, well short of
  // the step between two rates.
  const auto agreeing = [&](double cell) {
    return std::count_if(cells.begin(), cells.end(),
                         [&](double other) { return other > 0.0 && std::fabs(other - cell) <= cell * 0.03; });
  };
  // Of two cells as many revolutions show, the later revolutions': the
  // drive is up to speed by then.
  double chosen = 0.0;
  std::ptrdiff_t most = 0;
  for (const double cell : cells) {
    if (!(cell > 0.0)) continue;
    const std::ptrdiff_t count = agreeing(cell);
    if (count > most || (count == most && std::fabs(cell - chosen) > chosen * 0.03)) {
      most = count;
      chosen = cell;
    }
  }
  return chosen;
}

}  // namespace velmar
