// IBM MFM decoding of flux: a software clock (a PLL that follows the drift
// of a real disk) turns the flux intervals into a stream of half-bit cells,
// the missing-clock 0xA1 marks are found in that stream as it is made, and
// the ID and data fields behind them are read and checked.
#include "disk/mfm_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>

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

// Three 0xA1 bytes with their missing clock bit: 0x4489 three times. The
// pattern ends in a flux transition, so it can only complete there.
constexpr std::uint64_t kSyncMask = 0xFFFF'FFFF'FFFFull;
constexpr std::uint64_t kSyncPattern = 0x4489'4489'4489ull;
// The CRC of the three sync bytes, where every field's CRC starts.
constexpr std::uint16_t kCrcAfterSync = 0xCDB4;

constexpr std::uint8_t kIdMark = 0xFE;
constexpr std::uint8_t kDataMark = 0xFB;
constexpr std::uint8_t kDeletedDataMark = 0xF8;
constexpr std::uint8_t kSizeCode512 = 2;
constexpr std::size_t kIdFieldBytes = 7;                      // mark, C, H, R, N, CRC
constexpr std::size_t kDataFieldBytes = 1 + kSectorSize + 2;  // mark, data, CRC
constexpr std::uint32_t kCellsPerByte = 16;
// The data mark follows its ID after gap 2 (22 bytes), 12 zero bytes and
// the syncs; a data mark further away belongs to no ID (a lost ID field).
constexpr std::uint32_t kIdToDataCells = 70 * kCellsPerByte;
// No PC format has more sectors on a track side; a capture naming more
// keeps the first ones.
constexpr std::size_t kMostSectorsPerSide = 64;

// The clock: how far it may pull from the cell found at the start, how
// much of each transition's timing error it takes into its rate, and how
// much of it is left for the next interval (in 1/65536). The next interval
// is measured mostly from the transition itself, so that timing noise of
// one interval spills little into the next; the quarter carried over
// takes back a peak shift, where a transition pushed towards one
// neighbour lengthens one interval and shortens the other. Slow speed
// drift is followed by the rate.
constexpr double kRateRange = 0.12;
constexpr double kRateGain = 0.005;
constexpr std::int64_t kPhaseCarry = 65536 / 4;
// An interval longer than this many cells is no MFM: the clock keeps its
// rate and takes the transition as it comes.
constexpr std::int64_t kLongestCells = 5;
constexpr std::int64_t kMostCells = 8;
// Cells are counted in fixed point: 24 bits below the cell.
constexpr int kCellShift = 24;
constexpr std::int64_t kOneCell = std::int64_t{1} << kCellShift;

// A changed cell decision is tried only where the clock was this unsure.
constexpr double kDoubtfulMargin = 0.25;
// A reading whose cells slipped shows clock cells against the MFM rule
// soon after the slip: the changed decision is looked for in the flux of
// the bytes just before the first such clock cell.
constexpr std::uint32_t kSlipWindowCells = 4 * 16;

}  // namespace

std::uint16_t crc16_ccitt(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[(crc >> 8) ^ byte]);
  return crc;
}

// Where a sync mark was found: the cell after it, the flux interval that
// completed it, and the clock's state then, from which a field can be
// read again.
struct MfmScratch::Sync {
  std::uint32_t cell;
  std::uint32_t flux;
  std::int64_t rate;
  std::int64_t phase;
};

MfmScratch::MfmScratch() = default;
MfmScratch::~MfmScratch() = default;

namespace {

// The nearest whole number to a value that is never negative, halves
// rounded up as std::llround rounds them; written out so that the program
// loads no maths library at every start for it.
constexpr std::int64_t nearest_whole(double value) { return static_cast<std::int64_t>(value + 0.5); }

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
// forced, when not 0, overrides the clock's decision. error is the
// interval's distance from its cells.
inline std::int64_t clock_step(const Clock& clock, ClockState& state, std::uint32_t ticks, std::int64_t forced,
                               std::int64_t& error) {
  const std::int64_t elapsed = state.phase + static_cast<std::int64_t>(ticks) * state.rate;
  std::int64_t cells = forced != 0 ? forced : (elapsed + kOneCell / 2) >> kCellShift;
  if (cells <= 0) {
    state.phase = elapsed;
    error = 0;
    return 0;
  }
  error = elapsed - (cells << kCellShift);
  state.phase = (error * kPhaseCarry) >> 16;
  if (cells > kLongestCells) {
    cells = std::min(cells, kMostCells);
    return cells;
  }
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

// The clock run over all the flux: the cell stream and every sync mark.
void make_cells(std::span<const std::uint32_t> intervals, const Clock& clock, MfmScratch& scratch) {
  scratch.syncs.clear();
  scratch.cells.reserve(intervals.size() / 8 + 4);
  CellWriter writer(scratch.cells);
  ClockState state{clock.nominal, 0};
  const std::size_t count = intervals.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t error;
    const std::int64_t cells = clock_step(clock, state, intervals[i], 0, error);
    if (cells == 0) continue;
    writer.push(cells);
    if (writer.at_sync()) {
      scratch.syncs.push_back({writer.total(), static_cast<std::uint32_t>(i), state.rate, state.phase});
    }
  }
  writer.finish();
  // The end of the cells, which bounds every field read.
  scratch.syncs.push_back({writer.total(), static_cast<std::uint32_t>(count), 0, 0});
}

// A cell decision of a field reading, and the other one it was nearest to.
struct Decision {
  std::uint32_t flux;
  std::uint32_t cell;  // where its cells begin in the field
  std::int64_t other_cells;
  double margin;  // how far from the other decision, in cells (0.5 at most)
};

// One changed decision: the flux interval taken as this many cells.
struct Override {
  std::uint32_t flux;
  std::int64_t cells;
};

// Runs the clock again from a sync mark's state over the flux after it,
// until the data field's cells are made, taking the overridden decisions,
// and records every decision that could have gone the other way. False
// when the flux ends first.
bool replay_field(std::span<const std::uint32_t> intervals, const Clock& clock, const MfmScratch::Sync& sync,
                  std::span<const Override> overrides, std::vector<std::uint32_t>& field,
                  std::vector<Decision>& decisions) {
  constexpr std::uint32_t kNeeded = kDataFieldBytes * kCellsPerByte;
  decisions.clear();
  CellWriter writer(field);
  ClockState state{sync.rate, sync.phase};
  for (std::size_t i = sync.flux + 1; i < intervals.size() && writer.total() < kNeeded; ++i) {
    std::int64_t forced = 0;
    for (const Override& changed : overrides) {
      if (changed.flux == i) forced = changed.cells;
    }
    std::int64_t error;
    const std::uint32_t at = writer.total();
    const std::int64_t cells = clock_step(clock, state, intervals[i], forced, error);
    if (cells == 0) continue;
    writer.push(cells);
    if (forced != 0 || cells > kLongestCells) continue;
    const double off = static_cast<double>(error) / kOneCell;
    const std::int64_t other = off > 0 ? cells + 1 : cells - 1;
    const double margin = 0.5 - std::fabs(off);
    if (other >= 2 && other <= 4 && margin < kDoubtfulMargin) {
      decisions.push_back({static_cast<std::uint32_t>(i), at, other, margin});
    }
  }
  const bool whole = writer.total() >= kNeeded;
  writer.finish();
  return whole;
}

// The first byte of the field whose clock cells break the MFM rule, or
// bytes when none does.
std::size_t first_clock_break(const std::vector<std::uint32_t>& words, std::size_t bytes) {
  std::uint32_t previous_data = 1;  // the last cell of a sync mark
  for (std::size_t i = 0; i < bytes; ++i) {
    const std::uint32_t cells = cells16(words, static_cast<std::uint32_t>(i) * kCellsPerByte);
    const std::uint32_t data = ((previous_data << 16) | cells) & 0x15555u;
    const std::uint32_t expected_clocks = ~((data >> 1) | (data << 1)) & 0xAAAAu;
    if ((cells & 0xAAAAu) != expected_clocks) return i;
    previous_data = cells & 1u;
  }
  return bytes;
}

// Looks for the few cell decisions that made a data field reading fail:
// each wrong decision slips the cells by one, and the clock cells break the
// MFM rule within a few bytes after it, so the search changes one of the
// kRecoveryBranch least certain decisions just before the first break,
// reads again, and so on, up to kRecoveryDepth changes deep. A candidate
// is taken only when its CRC holds and no clock cell of the field breaks
// the rule; since the CRC catches every error burst of up to 16 bits, a
// wrong candidate would need a long stretch of changed cells, which the
// clock rule rejects.
class FieldRecovery {
 public:
  FieldRecovery(std::span<const std::uint32_t> intervals, const Clock& clock, const MfmScratch::Sync& sync,
                std::vector<std::uint32_t>& field)
      : intervals_(intervals), clock_(clock), sync_(sync), field_(field) {}

  bool run(std::array<std::uint8_t, kSectorSize>& data) {
    if (!search(0)) return false;
    std::copy_n(bytes_.begin() + 1, kSectorSize, data.begin());
    return true;
  }

 private:
  bool search(int depth) {
    std::vector<Decision> decisions;
    if (!replay_field(intervals_, clock_, sync_, std::span(overrides_.data(), static_cast<std::size_t>(depth)), field_,
                      decisions)) {
      return false;
    }
    const std::size_t broken = first_clock_break(field_, kDataFieldBytes);
    if (broken == kDataFieldBytes) {
      read_bytes(field_, 0, bytes_);
      return depth > 0 && (bytes_[0] == kDataMark || bytes_[0] == kDeletedDataMark) &&
             crc16_ccitt(kCrcAfterSync, bytes_) == 0;
    }
    if (depth == kRecoveryDepth) return false;
    const std::uint32_t end = static_cast<std::uint32_t>(broken + 1) * kCellsPerByte;
    const std::uint32_t begin = end > kSlipWindowCells + kCellsPerByte ? end - kSlipWindowCells - kCellsPerByte : 0;
    std::vector<Decision> window;
    for (const Decision& decision : decisions) {
      if (decision.cell >= begin && decision.cell < end) window.push_back(decision);
    }
    std::sort(window.begin(), window.end(), [](const Decision& a, const Decision& b) { return a.margin < b.margin; });
    if (window.size() > static_cast<std::size_t>(kRecoveryBranch)) window.resize(kRecoveryBranch);
    for (const Decision& decision : window) {
      overrides_[static_cast<std::size_t>(depth)] = {decision.flux, decision.other_cells};
      if (search(depth + 1)) return true;
    }
    return false;
  }

  std::span<const std::uint32_t> intervals_;
  const Clock& clock_;
  const MfmScratch::Sync& sync_;
  std::vector<std::uint32_t>& field_;
  std::array<Override, kRecoveryDepth> overrides_{};
  std::array<std::uint8_t, kDataFieldBytes> bytes_{};
};

// A data field reading that failed its CRC, kept to be tried again.
struct FailedReading {
  std::size_t sector;
  std::size_t sync;
};

}  // namespace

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
  double best_cell = 0.0;
  std::uint32_t best_score = 0;
  for (double cell = 425.0; cell <= 2400.0; cell *= 1.01) {
    std::uint32_t score = 0;
    for (std::size_t bin = 0; bin < kBins; ++bin) {
      if (histogram[bin] == 0) continue;
      const double cells = (static_cast<double>(bin) + 0.5) * kBinNs / cell;
      const auto nearest = static_cast<double>(nearest_whole(cells));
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
  for (std::size_t bin = 0; bin < kBins; ++bin) {
    const double ns = (static_cast<double>(bin) + 0.5) * kBinNs;
    const auto nearest = static_cast<double>(nearest_whole(ns / best_cell));
    if (nearest >= 2 && nearest <= 4 && std::fabs(ns / best_cell - nearest) < 0.25) {
      ns_sum += ns * histogram[bin];
      cell_sum += nearest * histogram[bin];
    }
  }
  return ns_sum / cell_sum / nanoseconds_per_tick;
}

void decode_mfm_track(std::span<const std::uint32_t> intervals, double nanoseconds_per_tick,
                      std::vector<DecodedSector>& sectors, MfmScratch& scratch) {
  const double cell_ticks = find_cell_ticks(intervals, nanoseconds_per_tick);
  if (!(cell_ticks > 0.0)) return;
  const Clock clock(cell_ticks);
  make_cells(intervals, clock, scratch);
  const std::uint32_t total = scratch.syncs.back().cell;

  const std::size_t first = sectors.size();
  // The place of the ID's sector in sectors, or none when the track side
  // already names more sectors than any PC track holds (a crafted capture).
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const auto sector_of = [&](std::uint8_t cylinder, std::uint8_t head, std::uint8_t number) {
    for (std::size_t i = first; i < sectors.size(); ++i) {
      if (sectors[i].cylinder == cylinder && sectors[i].head == head && sectors[i].sector == number) return i;
    }
    if (sectors.size() - first >= kMostSectorsPerSide) return kNone;
    sectors.push_back({.cylinder = cylinder, .head = head, .sector = number});
    return sectors.size() - 1;
  };

  struct Id {
    bool valid = false;
    std::uint32_t cell = 0;
    std::uint8_t cylinder = 0, head = 0, sector = 0, size_code = 0;
  } id;
  std::vector<FailedReading> failed;
  std::array<std::uint8_t, kDataFieldBytes> field{};
  for (std::size_t s = 0; s + 1 < scratch.syncs.size(); ++s) {
    const std::uint32_t at = scratch.syncs[s].cell;
    if (at + kIdFieldBytes * kCellsPerByte > total) break;
    const std::uint8_t mark = data_byte(cells16(scratch.cells, at));
    if (mark == kIdMark) {
      std::array<std::uint8_t, kIdFieldBytes> bytes{};
      read_bytes(scratch.cells, at, bytes);
      id.valid = crc16_ccitt(kCrcAfterSync, bytes) == 0;
      id = {id.valid, at, bytes[1], bytes[2], bytes[3], bytes[4]};
    } else if (mark == kDataMark || mark == kDeletedDataMark) {
      const bool belongs = id.valid && at - id.cell <= kIdToDataCells && id.size_code == kSizeCode512;
      id.valid = false;
      if (!belongs || at + kDataFieldBytes * kCellsPerByte > total) continue;
      const std::size_t index = sector_of(id.cylinder, id.head, id.sector);
      if (index == kNone || sectors[index].data_good) continue;
      read_bytes(scratch.cells, at, field);
      if (crc16_ccitt(kCrcAfterSync, field) == 0) {
        std::copy_n(field.begin() + 1, kSectorSize, sectors[index].data.begin());
        sectors[index].data_good = true;
      } else {
        failed.push_back({index, s});
      }
    }
  }
  // A sector whose ID was read but no data field after it still counts as
  // found: a controller would report its data as unreadable.
  for (std::size_t s = 0; s + 1 < scratch.syncs.size(); ++s) {
    const std::uint32_t at = scratch.syncs[s].cell;
    if (at + kIdFieldBytes * kCellsPerByte > total) break;
    if (data_byte(cells16(scratch.cells, at)) != kIdMark) continue;
    std::array<std::uint8_t, kIdFieldBytes> bytes{};
    read_bytes(scratch.cells, at, bytes);
    if (crc16_ccitt(kCrcAfterSync, bytes) == 0 && bytes[4] == kSizeCode512) sector_of(bytes[1], bytes[2], bytes[3]);
  }

  std::vector<int> tried(sectors.size() - first, 0);
  for (const FailedReading& reading : failed) {
    DecodedSector& sector = sectors[reading.sector];
    int& count = tried[reading.sector - first];
    if (sector.data_good || count >= kRecoveryReadings) continue;
    ++count;
    if (FieldRecovery(intervals, clock, scratch.syncs[reading.sync], scratch.field).run(sector.data)) {
      sector.data_good = true;
    }
  }
}

}  // namespace velmar
