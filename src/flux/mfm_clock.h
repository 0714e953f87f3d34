// The first stage of MFM decoding: a software clock (a PLL that follows
// the drift of a real disk) turns a track side's flux intervals into a
// stream of half-bit cells, and the missing-clock sync marks are found in
// that stream as it is made. Also the cell stream's readers and the CRC
// every field is checked with.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmar {

// CRC-16-CCITT (polynomial 0x1021, MSB first) continued over the bytes.
std::uint16_t crc16_ccitt(std::uint16_t crc, std::span<const std::uint8_t> bytes);
inline constexpr std::uint16_t kCrcInitial = 0xFFFF;

// The half-bit cell of the flux in ticks, found from the intervals of its
// start (1 Mbit/s is a 0.5 µs cell, 500 kbit/s 1 µs, 300 kbit/s 1.667 µs,
// 250 kbit/s 2 µs);
// 0 when the flux shows no MFM at any of the rates a PC drive reads.
double find_cell_ticks(std::span<const std::uint32_t> intervals, double nanoseconds_per_tick);
// The cell of a track side of several revolutions (revolution_ends as a
// FluxTrack holds them), found from each revolution's start: the cell that
// most revolutions show (of two shown by as many, the later revolutions'),
// so that a revolution far off speed (a drive still spinning up) does not
// set the rate of the others.
double find_cell_ticks(std::span<const std::uint32_t> intervals, double nanoseconds_per_tick,
                       std::span<const std::size_t> revolution_ends);

namespace mfm {

// Three 0xA1 bytes with their missing clock bit: 0x4489 three times. The
// pattern ends in a flux transition, so it can only complete there.
inline constexpr std::uint64_t kSyncMask = 0xFFFF'FFFF'FFFFull;
inline constexpr std::uint64_t kSyncPattern = 0x4489'4489'4489ull;
// Three 0xC2 bytes with theirs, before the index mark: 0x5224 three times,
// whose last transition lies two cells before its end.
inline constexpr std::uint64_t kIndexSyncMask = 0x3FFF'FFFF'FFFFull;
inline constexpr std::uint64_t kIndexSyncPattern = 0x5224'5224'5224ull >> 2;
inline constexpr std::uint32_t kIndexSyncTail = 2;
// The CRC of the three sync bytes, where every field's CRC starts.
inline constexpr std::uint16_t kCrcAfterSync = 0xCDB4;

inline constexpr std::uint32_t kCellsPerByte = 16;

// The clock: how far it may pull from the cell found at the start, how
// much of each transition's timing error it takes into its rate, and how
// much of it is left for the next interval (in 1/65536). The next interval
// is measured mostly from the transition itself, so that timing noise of
// one interval spills little into the next; the quarter carried over
// takes back a peak shift, where a transition pushed towards one
// neighbour lengthens one interval and shortens the other. Slow speed
// drift is followed by the rate.
inline constexpr double kRateRange = 0.12;
inline constexpr double kRateGain = 0.005;
inline constexpr std::int64_t kPhaseCarry = 65536 / 4;
// An interval longer than this many cells is no MFM: the clock keeps its
// rate and takes the transition as it comes.
inline constexpr std::int64_t kLongestCells = 5;
inline constexpr std::int64_t kMostCells = 8;
// Cells are counted in fixed point: 24 bits below the cell.
inline constexpr int kCellShift = 24;
inline constexpr std::int64_t kOneCell = std::int64_t{1} << kCellShift;

// The nearest whole number to a value that is never negative, halves
// rounded up as std::llround rounds them; written out so that the program
// loads no maths library at every start for it.
inline constexpr std::int64_t nearest_whole(double value) { return static_cast<std::int64_t>(value + 0.5); }

struct Clock {
  std::int64_t nominal;  // cells per tick, fixed point
  std::int64_t low;
  std::int64_t high;
  std::int64_t gain;  // rate change per unit of error, 32 bits below the point

  explicit Clock(double cell_ticks)
      : nominal(nearest_whole(kOneCell / cell_ticks)),
        low(nearest_whole(kOneCell / cell_ticks * (1.0 - kRateRange))),
        high(nearest_whole(kOneCell / cell_ticks * (1.0 + kRateRange))),
        gain(nearest_whole(kRateGain / cell_ticks * 4294967296.0)) {}
};

struct ClockState {
  std::int64_t rate;
  std::int64_t phase;
};

// The cells of one flux interval, 0 when it is taken into the next (a
// transition too close to the last one to be a cell of its own: noise).
inline std::int64_t clock_step(const Clock& clock, ClockState& state, std::uint32_t ticks) {
  const std::int64_t elapsed = state.phase + static_cast<std::int64_t>(ticks) * state.rate;
  std::int64_t cells = (elapsed + kOneCell / 2) >> kCellShift;
  // One test for both rare cases: no cell at all, or longer than MFM.
  if (static_cast<std::uint64_t>(cells - 1) >= static_cast<std::uint64_t>(kLongestCells)) {
    if (cells <= 0) {
      state.phase = elapsed;
      return 0;
    }
    const std::int64_t error = elapsed - (cells << kCellShift);
    state.phase = (error * kPhaseCarry) >> 16;
    return std::min(cells, kMostCells);
  }
  const std::int64_t error = elapsed - (cells << kCellShift);
  state.phase = (error * kPhaseCarry) >> 16;
  state.rate = std::clamp(state.rate - ((error * clock.gain) >> 32), clock.low, clock.high);
  return cells;
}

// Appends cells to a word stream as the clock emits them.
class CellWriter {
 public:
  explicit CellWriter(std::vector<std::uint32_t>& words) : words_(words) { words_.clear(); }

  void push(std::int64_t cells) {
    reg_ = (reg_ << cells) | 1u;
    pending_ += static_cast<unsigned>(cells);
    total_ += static_cast<std::uint32_t>(cells);
    if (pending_ >= 32) {
      pending_ -= 32;
      words_.push_back(static_cast<std::uint32_t>(reg_ >> pending_));
    }
  }
  bool at_sync() const { return (reg_ & kSyncMask) == kSyncPattern; }
  bool at_index_sync() const { return (reg_ & kIndexSyncMask) == kIndexSyncPattern; }
  std::uint32_t total() const { return total_; }

  // Flushes the last cells and two zero words, so that a read of 32 cells
  // at any position below total() stays inside the stream.
  void finish() {
    if (pending_ > 0) words_.push_back(static_cast<std::uint32_t>(reg_ << (32 - pending_)));
    words_.push_back(0);
    words_.push_back(0);
  }

 private:
  std::vector<std::uint32_t>& words_;
  std::uint64_t reg_ = 0;
  unsigned pending_ = 0;
  std::uint32_t total_ = 0;
};

// Where a sync mark was found: the cell after it, the flux interval that
// completed it, and the clock's state then, from which a field can be
// read again.
struct SyncMark {
  std::uint32_t cell;
  std::uint32_t flux;
  std::int64_t rate;
  std::int64_t phase;
  bool index;  // the index mark's syncs
};

// 16 cells of the stream from position on.
std::uint16_t cells16(const std::vector<std::uint32_t>& words, std::uint32_t position);
// The data bits of 16 cells (clock, data, clock, data...).
std::uint8_t data_byte(std::uint16_t cells);
// out.size() bytes of the stream from position on.
void read_bytes(const std::vector<std::uint32_t>& words, std::uint32_t position, std::span<std::uint8_t> out);
// True when every clock cell of the field's bytes at position follows the
// MFM rule: 1 only between two 0 data cells (the cell before the field is
// the last of a sync mark, a 1).
bool clocks_follow_rule(const std::vector<std::uint32_t>& words, std::uint32_t position, std::size_t bytes);

// The clock run over the flux a piece at a time (a revolution, then the
// next): each call goes on from where the last one stopped, with the
// clock's state and the cells not yet a whole word, and leaves the stream
// as make_cells does.
class CellMaker {
 public:
  explicit CellMaker(const Clock& clock) : clock_(clock), state_{clock.nominal, 0} {}

  // The cells of the intervals up to end into cells, the sync marks among
  // them into syncs, whose last entry marks the end of the cells.
  void make(std::span<const std::uint32_t> intervals, std::size_t end, std::vector<std::uint32_t>& cells,
            std::vector<SyncMark>& syncs);
  // The intervals turned into cells so far.
  std::size_t done() const { return next_; }

 private:
  Clock clock_;
  ClockState state_;
  std::uint64_t reg_ = 0;
  unsigned pending_ = 0;
  std::uint32_t total_ = 0;
  std::size_t next_ = 0;
  std::size_t whole_words_ = 0;
  bool started_ = false;
};

// The clock run over all the flux: the cell stream into cells and every
// sync mark into syncs, the last entry of which marks the end of the cells.
void make_cells(std::span<const std::uint32_t> intervals, const Clock& clock, std::vector<std::uint32_t>& cells,
                std::vector<SyncMark>& syncs);

}  // namespace mfm

}  // namespace velmar
