// IBM MFM decoding of flux: a software clock (a PLL that follows the drift
// of a real disk) turns the flux intervals into a stream of half-bit cells,
// the missing-clock marks are found in that stream as it is made, the ID
// and data fields behind them are read and checked, each data field is
// paired with the ID field it follows, and each sector's readings decide
// how it ends.
#include "disk/mfm_decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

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
// Three 0xC2 bytes with theirs, before the index mark: 0x5224 three times,
// whose last transition lies two cells before its end.
constexpr std::uint64_t kIndexSyncMask = 0x3FFF'FFFF'FFFFull;
constexpr std::uint64_t kIndexSyncPattern = 0x5224'5224'5224ull >> 2;
constexpr std::uint32_t kIndexSyncTail = 2;
// The CRC of the three sync bytes, where every field's CRC starts.
constexpr std::uint16_t kCrcAfterSync = 0xCDB4;

constexpr std::uint8_t kIndexMark = 0xFC;
constexpr std::uint8_t kIdMark = 0xFE;
constexpr std::uint8_t kDataMark = 0xFB;
constexpr std::uint8_t kDeletedDataMark = 0xF8;
constexpr std::uint8_t kSizeCode512 = 2;
constexpr std::size_t kIdFieldBytes = 7;                      // mark, C, H, R, N, CRC
constexpr std::size_t kDataFieldBytes = 1 + kSectorSize + 2;  // mark, data, CRC
constexpr std::uint32_t kCellsPerByte = 16;
constexpr std::uint32_t kIdToDataCells = kIdToDataBytes * kCellsPerByte;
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

// Combining readings: a reading whose interval is this many cells away
// from the others' disagrees with them; after this many disagreements in
// a row it has lost or gained a transition and is aligned again.
constexpr double kAlignTolerance = 1.0;
constexpr int kMissesBeforeAlign = 3;
// The weight of a reading's interval is its margin from the nearest
// other decision (0 to 0.5) plus this, so that no reading weighs nothing.
constexpr double kLeastWeight = 0.1;
// With three readings or more, one this many cells from their median is
// left out of the interval's decision.
constexpr float kOutvoted = 0.75F;
// No sector takes more readings than this (a revolution each), and no
// more than kMostCombined of them are combined: eight readings cut the
// noise to a third, more add little and would cost a capture of many
// revolutions seconds.
constexpr std::size_t kMostReadings = 256;
constexpr std::size_t kMostCombined = 8;
// A data field without its own ID is placed by its distance from a good ID
// field at most this far before it (two sectors and their gaps).
constexpr std::uint32_t kMostUnownedDistance = 2 * 700 * kCellsPerByte;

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
  bool index;  // the index mark's syncs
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
inline std::int64_t clock_step(const Clock& clock, ClockState& state, std::uint32_t ticks) {
  const std::int64_t elapsed = state.phase + static_cast<std::int64_t>(ticks) * state.rate;
  std::int64_t cells = (elapsed + kOneCell / 2) >> kCellShift;
  if (cells <= 0) {
    state.phase = elapsed;
    return 0;
  }
  const std::int64_t error = elapsed - (cells << kCellShift);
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
    const std::int64_t cells = clock_step(clock, state, intervals[i]);
    if (cells == 0) continue;
    writer.push(cells);
    if (writer.at_sync()) {
      scratch.syncs.push_back({writer.total(), static_cast<std::uint32_t>(i), state.rate, state.phase, false});
    } else if (writer.at_index_sync()) {
      scratch.syncs.push_back(
          {writer.total() + kIndexSyncTail, static_cast<std::uint32_t>(i), state.rate, state.phase, true});
    }
  }
  writer.finish();
  // The end of the cells, which bounds every field read.
  scratch.syncs.push_back({writer.total(), static_cast<std::uint32_t>(count), 0, 0, false});
}

// True when every clock cell of the field's bytes at position follows the
// MFM rule: 1 only between two 0 data cells (the cell before the field is
// the last of a sync mark, a 1).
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

// The areas behind the sync marks: what each mark is, and for ID and data
// fields whether they lie whole in the flux, pass their CRC and keep the
// clock rule.
void find_areas(const FluxTrack& track, MfmScratch& scratch) {
  scratch.areas.clear();
  const std::uint32_t total = scratch.syncs.back().cell;
  std::size_t revolution = 0;
  std::array<std::uint8_t, kDataFieldBytes> bytes{};
  for (std::size_t s = 0; s + 1 < scratch.syncs.size(); ++s) {
    const MfmScratch::Sync& sync = scratch.syncs[s];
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

// The timing of one flux interval of a reading: its length in cells as the
// reading's clock measured it, and its weight.
struct Timing {
  float cells;
  float weight;
};

// The intervals after a data field's sync mark, as the clock that found
// the mark measures them, until the field's cells are made.
void field_timings(std::span<const std::uint32_t> intervals, const Clock& clock, const MfmScratch::Sync& sync,
                   std::vector<Timing>& timings) {
  constexpr std::uint32_t kNeeded = kDataFieldBytes * kCellsPerByte + 2 * kCellsPerByte;
  timings.clear();
  ClockState state{sync.rate, sync.phase};
  std::uint32_t made = 0;
  for (std::size_t i = sync.flux + 1; i < intervals.size() && made < kNeeded; ++i) {
    const std::int64_t rate = state.rate;
    const std::int64_t elapsed = state.phase + static_cast<std::int64_t>(intervals[i]) * rate;
    made += static_cast<std::uint32_t>(clock_step(clock, state, intervals[i]));
    const double measured = static_cast<double>(elapsed) / kOneCell;
    const double off = measured - static_cast<double>(nearest_whole(measured > 0 ? measured : 0.0));
    const double margin = 0.5 - (off < 0 ? -off : off);
    timings.push_back({static_cast<float>(static_cast<double>(intervals[i]) * static_cast<double>(rate) / kOneCell),
                       static_cast<float>(kLeastWeight + (margin > 0 ? margin : 0.0))});
  }
}

// The readings of one sector combined: aligned at their sync marks, each
// interval decided from all of them, each weighed by its margin, and the
// cells made by a clock over the combined intervals. A reading that has
// lost or gained a transition (its intervals no longer match the others')
// is aligned again one transition either way, or left out from there.
// False when the readings end before the field does.
class ReadingCombiner {
 public:
  explicit ReadingCombiner(const std::vector<std::vector<Timing>>& readings)
      : readings_(readings),
        offsets_(readings.size(), 0),
        misses_(readings.size(), 0),
        active_(readings.size(), true) {}

  bool run(std::vector<std::uint32_t>& field) {
    constexpr std::uint32_t kNeeded = kDataFieldBytes * kCellsPerByte;
    CellWriter writer(field);
    double phase = 0.0;
    for (std::ptrdiff_t k = 0; writer.total() < kNeeded; ++k) {
      Column here = column(k);
      if (here.weight <= 0.0) return false;
      bool moved = false;
      for (std::size_t r = 0; r < readings_.size(); ++r) moved = check_alignment(r, k, here) || moved;
      if (moved) here = column(k);
      if (here.weight <= 0.0) return false;
      const double value = phase + here.sum / here.weight;
      const auto cells = static_cast<std::int64_t>(value + 0.5);
      if (cells <= 0) {
        phase = value;
        continue;
      }
      phase = (value - static_cast<double>(cells)) / 4.0;
      writer.push(std::min(cells, kMostCells));
    }
    writer.finish();
    return true;
  }

 private:
  // The readings' intervals at one place: their weighted sum, without
  // those that lie far from the median when there are three or more (a
  // written difference, or a transition lost, is outvoted rather than
  // averaged in).
  struct Column {
    double weight = 0.0;
    double sum = 0.0;
    float median = 0.0F;
    bool voted = false;
  };

  const Timing* at(std::size_t r, std::ptrdiff_t k) const {
    const std::ptrdiff_t j = k + offsets_[r];
    if (!active_[r] || j < 0 || j >= static_cast<std::ptrdiff_t>(readings_[r].size())) return nullptr;
    return &readings_[r][static_cast<std::size_t>(j)];
  }

  static bool counted(const Column& column, const Timing& timing) {
    return !column.voted || std::fabs(timing.cells - column.median) <= kOutvoted;
  }

  Column column(std::ptrdiff_t k) {
    Column result;
    values_.clear();
    for (std::size_t r = 0; r < readings_.size(); ++r) {
      if (const Timing* timing = at(r, k)) values_.push_back(timing->cells);
    }
    if (values_.size() >= 3) {
      const auto middle = values_.begin() + static_cast<std::ptrdiff_t>(values_.size() / 2);
      std::nth_element(values_.begin(), middle, values_.end());
      result.median = *middle;
      result.voted = true;
    }
    for (std::size_t r = 0; r < readings_.size(); ++r) {
      const Timing* timing = at(r, k);
      if (timing == nullptr || !counted(result, *timing)) continue;
      result.weight += timing->weight;
      result.sum += static_cast<double>(timing->weight) * timing->cells;
    }
    return result;
  }

  // True when reading r at k lies near the others there.
  bool agrees(std::size_t r, std::ptrdiff_t k, const Column& column) const {
    const Timing* timing = at(r, k);
    if (timing == nullptr) return true;
    double weight = column.weight;
    double sum = column.sum;
    if (counted(column, *timing)) {
      weight -= timing->weight;
      sum -= static_cast<double>(timing->weight) * timing->cells;
    }
    if (weight <= 1e-9) return true;
    const double difference = timing->cells - sum / weight;
    return (difference < 0 ? -difference : difference) <= kAlignTolerance;
  }

  // Counts reading r's disagreements in a row; after kMissesBeforeAlign it
  // is aligned again, from where they began, under the shift with which
  // most of the next intervals agree, or left out. True when r changed.
  bool check_alignment(std::size_t r, std::ptrdiff_t k, const Column& here) {
    if (at(r, k) == nullptr) return false;
    misses_[r] = agrees(r, k, here) ? 0 : misses_[r] + 1;
    if (misses_[r] < kMissesBeforeAlign) return false;
    misses_[r] = 0;
    constexpr std::ptrdiff_t kLook = 8;
    const std::ptrdiff_t from = k - kMissesBeforeAlign + 1;
    const std::ptrdiff_t kept = offsets_[r];
    for (const std::ptrdiff_t shift : {0, -1, 1}) {
      offsets_[r] = kept + shift;
      int agreeing = 0;
      for (std::ptrdiff_t m = from; m < from + kLook; ++m) agreeing += agrees(r, m, column(m)) ? 1 : 0;
      if (agreeing >= kLook - 2) return shift != 0;
    }
    offsets_[r] = kept;
    active_[r] = false;
    return true;
  }

  const std::vector<std::vector<Timing>>& readings_;
  std::vector<std::ptrdiff_t> offsets_;
  std::vector<int> misses_;
  std::vector<bool> active_;
  std::vector<float> values_;
};

// The field's bytes when it passes: a data mark, its CRC, and every clock
// cell by the MFM rule.
bool field_passes(const std::vector<std::uint32_t>& words, std::uint32_t position,
                  std::array<std::uint8_t, kDataFieldBytes>& bytes) {
  read_bytes(words, position, bytes);
  return (bytes[0] == kDataMark || bytes[0] == kDeletedDataMark) && crc16_ccitt(kCrcAfterSync, bytes) == 0 &&
         clocks_follow_rule(words, position, kDataFieldBytes);
}

// The decoding of one track side once its areas are found.
class TrackResolver {
 public:
  TrackResolver(const FluxTrack& track, const Clock& clock, MfmScratch& scratch, std::vector<DecodedSector>& sectors)
      : track_(track), clock_(clock), scratch_(scratch), sectors_(sectors), first_(sectors.size()) {}

  void run() {
    pair_fields();
    for (std::size_t i = 0; i < readings_.size(); ++i) resolve(i);
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // A good ID field, a data field paired with its ID, a data field with
  // none, and the sectors (of this side) they stand for.
  struct GoodId {
    std::size_t area;
    std::size_t sector;
  };
  struct Placed {
    std::size_t area;
    std::size_t sector;
    std::size_t id;  // the area of its ID field
  };
  struct Unowned {
    std::size_t area;
    std::size_t before;  // the last good ID before it, in good_ids_, or none
    std::size_t after;   // the first good ID after it, or none
  };

  // The place of the ID's sector among this side's, or none when the side
  // already names more sectors than any PC track holds (a crafted capture).
  std::size_t sector_of(const FluxArea& id) {
    for (std::size_t i = first_; i < sectors_.size(); ++i) {
      if (sectors_[i].cylinder == id.cylinder && sectors_[i].head == id.head && sectors_[i].sector == id.sector) {
        return i - first_;
      }
    }
    if (sectors_.size() - first_ >= kMostSectorsPerSide) return kNone;
    sectors_.push_back({.cylinder = id.cylinder, .head = id.head, .sector = id.sector});
    readings_.emplace_back();
    return sectors_.size() - 1 - first_;
  }

  // Each data field goes with the ID field just before it, when that ID
  // passes, names a 512-byte sector, and lies within the gap a controller
  // allows; a data field after another one, or further away, belongs to
  // no ID. A field whose mark reads as no data mark right behind a good ID
  // is a reading too: its mark is one of the bytes its check decides. A
  // sector takes one reading a revolution, the first.
  void pair_fields() {
    std::size_t id_sector = kNone;
    std::size_t id_area = 0;
    std::uint32_t id_cell = 0;
    std::size_t last_good_id = kNone;  // the area of the last ID that passed
    for (std::size_t a = 0; a < scratch_.areas.size(); ++a) {
      const FluxArea& area = scratch_.areas[a];
      if (area.kind == AreaKind::IdField) {
        if (id_sector != kNone) lonely_ids_.push_back({id_area, id_sector, id_area});
        id_sector = kNone;
        if (area.complete && area.crc_good && area.clocks_good && area.size_code == kSizeCode512) {
          id_sector = sector_of(area);
          id_area = a;
          id_cell = area.cell;
          if (id_sector != kNone) {
            good_ids_.push_back({a, id_sector});
            last_good_id = good_ids_.size() - 1;
          }
        }
      } else if (area.kind != AreaKind::IndexMark) {
        const bool whole = area.cell + kDataFieldBytes * kCellsPerByte <= scratch_.syncs.back().cell;
        if (whole && id_sector != kNone && area.cell - id_cell <= kIdToDataCells) {
          add_reading(id_sector, a);
          placed_.push_back({a, id_sector, id_area});
        } else {
          if (id_sector != kNone) lonely_ids_.push_back({id_area, id_sector, id_area});
          if (whole && area.kind != AreaKind::Other) unowned_.push_back({a, last_good_id, kNone});
        }
        id_sector = kNone;
      }
    }
    if (id_sector != kNone) lonely_ids_.push_back({id_area, id_sector, id_area});
    std::size_t next = 0;
    for (Unowned& field : unowned_) {
      while (next < good_ids_.size() && good_ids_[next].area < field.area) ++next;
      if (next < good_ids_.size()) field.after = next;
      if (!(field.before != kNone && place_unowned(field, good_ids_[field.before], true)) && field.after != kNone) {
        place_unowned(field, good_ids_[field.after], false);
      }
    }
  }

  void add_reading(std::size_t sector, std::size_t area) {
    std::vector<std::size_t>& readings = readings_[sector];
    const bool seen = std::any_of(readings.begin(), readings.end(), [&](std::size_t other) {
      return scratch_.areas[other].revolution == scratch_.areas[area].revolution;
    });
    if (!seen && readings.size() < kMostReadings) readings.push_back(area);
  }

  // A data field whose own ID field did not pass (noise spoiled it, or its
  // sync) is a reading of the sector whose data field lies as far from the
  // same good ID field before it (or, failing that, after it) in another
  // revolution, within the drift between revolutions: the track's layout
  // is the same in each. Such a
  // reading only adds its evidence to the combined one: alone it could be
  // another sector's good data.
  bool place_unowned(const Unowned& field, const GoodId& anchor, bool anchor_before) {
    const std::uint32_t cell = scratch_.areas[field.area].cell;
    const std::uint32_t anchor_cell = scratch_.areas[anchor.area].cell;
    const std::uint32_t distance = anchor_before ? cell - anchor_cell : anchor_cell - cell;
    if (distance > kMostUnownedDistance) return false;
    const std::uint32_t tolerance = distance / 32 + 4 * kCellsPerByte;
    for (const GoodId& id : good_ids_) {
      if (id.sector != anchor.sector || id.area == anchor.area) continue;
      // The placed data fields lie in the order of the flux: only those
      // within the tolerance of the same distance from this ID are looked at.
      const std::uint32_t from = scratch_.areas[id.area].cell;
      const std::int64_t centre = anchor_before ? std::int64_t{from} + distance : std::int64_t{from} - distance;
      const std::int64_t low = centre - tolerance;
      const auto first = std::lower_bound(
          placed_.begin(), placed_.end(), low,
          [&](const Placed& placed, std::int64_t at) { return std::int64_t{scratch_.areas[placed.area].cell} < at; });
      if (first != placed_.end() && std::int64_t{scratch_.areas[first->area].cell} <= centre + tolerance) {
        add_reading(first->sector, field.area);
        placed_by_distance_.push_back(field.area);
        return true;
      }
    }
    return false;
  }

  // Where each reading of the sector's data field begins: its sync mark;
  // and in a revolution where the data field's sync was lost behind a good
  // ID field, as many transitions after that ID's sync as the data field's
  // sync lies after its ID's in another revolution (the same bits are
  // written between them in each).
  void gather_anchors(std::size_t index, const std::vector<std::size_t>& readings) {
    anchors_.clear();
    for (const std::size_t a : readings) {
      if (anchors_.size() < kMostCombined) anchors_.push_back(scratch_.syncs[scratch_.areas[a].sync]);
    }
    const auto paired =
        std::find_if(placed_.begin(), placed_.end(), [&](const Placed& p) { return p.sector == index; });
    if (paired == placed_.end()) return;
    const std::uint32_t offset =
        scratch_.syncs[scratch_.areas[paired->area].sync].flux - scratch_.syncs[scratch_.areas[paired->id].sync].flux;
    for (const Placed& lonely : lonely_ids_) {
      if (lonely.sector != index || anchors_.size() >= kMostCombined) continue;
      const std::uint32_t revolution = scratch_.areas[lonely.id].revolution;
      const bool seen = std::any_of(readings.begin(), readings.end(),
                                    [&](std::size_t a) { return scratch_.areas[a].revolution == revolution; });
      if (seen) continue;
      MfmScratch::Sync anchor = scratch_.syncs[scratch_.areas[lonely.id].sync];
      anchor.flux += offset;
      if (anchor.flux < track_.intervals.size()) anchors_.push_back(anchor);
    }
  }

  // The sector's ending from its readings: the first good one is its data;
  // another good one that differs makes a conflict; none good, the
  // readings combined are checked once.
  void resolve(std::size_t index) {
    DecodedSector& sector = sectors_[first_ + index];
    const std::vector<std::size_t>& readings = readings_[index];
    if (readings.empty()) {
      sector.condition = SectorCondition::NoData;
      return;
    }
    std::array<std::uint8_t, kDataFieldBytes> first{};
    std::array<std::uint8_t, kDataFieldBytes> bytes{};
    bool good = false;
    bool conflict = false;
    for (const std::size_t a : readings) {
      const FluxArea& area = scratch_.areas[a];
      if (std::find(placed_by_distance_.begin(), placed_by_distance_.end(), a) != placed_by_distance_.end()) continue;
      ++sector.crc_checks;
      if (!area.crc_good || !area.clocks_good) continue;
      read_bytes(scratch_.cells, area.cell, bytes);
      if (!good) {
        first = bytes;
        good = true;
      } else if (bytes != first) {
        conflict = true;
      }
    }
    if (!good) {
      gather_anchors(index, readings);
      if (anchors_.size() < 2) {
        sector.condition = SectorCondition::BadCrc;
        return;
      }
      timings_.resize(anchors_.size());
      for (std::size_t r = 0; r < timings_.size(); ++r) {
        field_timings(track_.intervals, clock_, anchors_[r], timings_[r]);
      }
      if (ReadingCombiner(timings_).run(scratch_.field)) {
        sector.crc_checks += kCombinedChecks;
        good = field_passes(scratch_.field, 0, first);
      }
    }
    if (!good) {
      sector.condition = SectorCondition::BadCrc;
      return;
    }
    std::copy_n(first.begin() + 1, kSectorSize, sector.data.begin());
    sector.condition = conflict                       ? SectorCondition::Conflict
                       : first[0] == kDeletedDataMark ? SectorCondition::Deleted
                                                      : SectorCondition::Good;
  }

  const FluxTrack& track_;
  const Clock& clock_;
  MfmScratch& scratch_;
  std::vector<DecodedSector>& sectors_;
  const std::size_t first_;
  std::vector<std::vector<std::size_t>> readings_;  // the data areas of each of this side's sectors
  std::vector<GoodId> good_ids_;
  std::vector<Placed> placed_;
  std::vector<Unowned> unowned_;
  std::vector<std::size_t> placed_by_distance_;  // areas of data fields placed by place_unowned
  std::vector<Placed> lonely_ids_;               // good ID fields with no data field found behind them
  std::vector<std::vector<Timing>> timings_;
  std::vector<MfmScratch::Sync> anchors_;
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

namespace {

// The clock the track's flux shows, and the areas it reads there; none
// when the flux shows no cell length.
std::optional<Clock> clock_and_areas(const FluxTrack& track, MfmScratch& scratch) {
  scratch.areas.clear();
  const double cell_ticks = find_cell_ticks(track.intervals, track.tick_ns);
  if (!(cell_ticks > 0.0)) return std::nullopt;
  const Clock clock(cell_ticks);
  make_cells(track.intervals, clock, scratch);
  find_areas(track, scratch);
  return clock;
}

}  // namespace

bool find_flux_areas(const FluxTrack& track, MfmScratch& scratch) {
  return clock_and_areas(track, scratch).has_value();
}

void decode_mfm_track(const FluxTrack& track, std::vector<DecodedSector>& sectors, MfmScratch& scratch) {
  const std::optional<Clock> clock = clock_and_areas(track, scratch);
  if (clock) TrackResolver(track, *clock, scratch, sectors).run();
}

}  // namespace velmar
