// Sectors from the areas of a track side: data fields paired with their ID
// fields, each sector's readings checked, and where none is good, combined.
#include "flux/mfm_sectors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>

namespace velmar {

namespace {

using namespace mfm;

// No PC format has more sectors on a track side; a capture naming more
// keeps the first ones.
constexpr std::size_t kMostSectorsPerSide = 64;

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
// Every flux interval of an MFM field is 2, 3 or 4 cells: a combined
// measure beyond them is taken as the nearest of them.
constexpr std::int64_t kFewestFieldCells = 2;
constexpr std::int64_t kMostFieldCells = 4;
// No sector takes more readings than this (a revolution each), and no
// more than kMostCombined of them are combined: eight readings cut the
// noise to a third, more add little and would cost a capture of many
// revolutions seconds.
constexpr std::size_t kMostReadings = 256;
constexpr std::size_t kMostCombined = 8;
// A data field without its own ID is placed by its distance from a good ID
// field at most this far before it (two sectors and their gaps).
constexpr std::uint32_t kMostUnownedDistance = 2 * 700 * kCellsPerByte;
// A revolution that gave a sector no reading is matched against another
// one's flux: the intervals from this many before its data field's sync to
// this many after, compared at each place within kMatchReach of where the
// same transitions should lie, and one more for every kMatchDrift
// intervals the guess is made from (the speed differs a little between
// revolutions). The place taken misses the reference by at most
// kMatchMostMiss cells an interval, and by kMatchLead cells less in all
// than any other place.
constexpr std::ptrdiff_t kMatchBefore = 24;
constexpr std::ptrdiff_t kMatchAfter = 40;
constexpr std::ptrdiff_t kMatchReach = 24;
constexpr std::ptrdiff_t kMatchDrift = 64;
constexpr std::ptrdiff_t kMatchMostReach = 2048;
constexpr double kMatchMostMiss = 0.3;
constexpr double kMatchLead = 4.0;
// The intervals, in cells, of a zero byte and the three syncs of a data
// field's mark (0xAAAA and 0x4489 three times), the last of them the one
// that completes the sync; a data field whose sync no revolution shows
// whole is looked for within kSyncReach intervals of where its ID places it.
constexpr std::uint64_t kZeroAndSyncs = 0xAAAA'4489'4489'4489ull;
constexpr auto kSyncIntervals = [] {
  std::array<double, std::popcount(kZeroAndSyncs) - 1> intervals{};
  std::size_t at = 0;
  int last = -1;
  for (int bit = 63; bit >= 0; --bit) {
    if (((kZeroAndSyncs >> bit) & 1u) == 0) continue;
    if (last >= 0) intervals[at++] = last - bit;
    last = bit;
  }
  return intervals;
}();
constexpr std::ptrdiff_t kSyncReach = 8;
// No more ID fields spoiled in every revolution are read combined on one
// track side than this (a crafted capture may show thousands).
constexpr int kMostIdsCombined = 2 * static_cast<int>(kMostSectorsPerSide);

// The two lowest scores of a search over places, and where the lowest
// lies: a match is taken only when it leads the next best clearly.
struct BestTwo {
  double best = 1e30;
  double second = 1e30;
  std::ptrdiff_t at = -1;

  void offer(double score, std::ptrdiff_t place) {
    if (score < best) {
      second = best;
      best = score;
      at = place;
    } else if (score < second) {
      second = score;
    }
  }
};

// The timing of one flux interval of a reading: its length in cells as the
// reading's clock measured it, and its weight.
struct Timing {
  float cells;
  float weight;
  std::int8_t decided;  // the cells the reading's own clock made of it
};

// A reading's interval decided with a clean margin: its measure lies within
// a tenth of a cell of a whole number of cells (its margin at least 0.4),
// where noise that pushed it a whole cell off is rare; one further from a
// whole number is settled with the other readings.
constexpr float kCleanMargin = 0.40F;
bool clean(const Timing& timing) { return timing.weight - static_cast<float>(kLeastWeight) >= kCleanMargin; }

// The intervals after a field's sync mark, as the clock that found the
// mark measures them, until the field's cells are made.
void field_timings(std::span<const std::uint32_t> intervals, const Clock& clock, const SyncMark& sync,
                   std::vector<Timing>& timings, std::size_t field_bytes = kDataFieldBytes) {
  const auto kNeeded = static_cast<std::uint32_t>((field_bytes + 2) * kCellsPerByte);
  timings.clear();
  ClockState state{sync.rate, sync.phase};
  std::uint32_t made = 0;
  for (std::size_t i = sync.flux + 1; i < intervals.size() && made < kNeeded; ++i) {
    const std::int64_t rate = state.rate;
    const std::int64_t elapsed = state.phase + static_cast<std::int64_t>(intervals[i]) * rate;
    const std::int64_t cells = clock_step(clock, state, intervals[i]);
    made += static_cast<std::uint32_t>(cells);
    const double measured = static_cast<double>(elapsed) / kOneCell;
    const double off = measured - static_cast<double>(nearest_whole(measured > 0 ? measured : 0.0));
    const double margin = 0.5 - (off < 0 ? -off : off);
    timings.push_back({static_cast<float>(static_cast<double>(intervals[i]) * static_cast<double>(rate) / kOneCell),
                       static_cast<float>(kLeastWeight + (margin > 0 ? margin : 0.0)),
                       static_cast<std::int8_t>(cells)});
  }
}

// The readings of one sector combined: aligned at their sync marks, each
// interval decided from all of them, each weighed by its margin, and each
// combined interval made into cells on its own: every reading measured it
// from its own two transitions, so no part of one interval's noise is
// carried into the next. A reading that has
// lost or gained a transition (its intervals no longer match the others')
// is aligned again one transition either way, or left out from there.
// The readings behind the sector's own good ID fields lead: where those of
// them that are in step agree on an interval decided with a clean margin,
// the combined interval is measured from them alone, and the readings whose
// ID was spoiled count only where the owned ones leave it uncertain (no
// clean decision, or clean ones split evenly).
// False when the readings end before the field does.
class ReadingCombiner {
 public:
  ReadingCombiner(const std::vector<std::vector<Timing>>& readings, const std::vector<bool>& owned)
      : readings_(readings),
        owned_(owned.begin(), owned.end()),
        offsets_(readings.size(), 0),
        misses_(readings.size(), 0),
        active_(readings.size(), 1) {}

  bool run(std::vector<std::uint32_t>& field, std::size_t field_bytes = kDataFieldBytes) {
    const auto kNeeded = static_cast<std::uint32_t>(field_bytes * kCellsPerByte);
    CellWriter writer(field);
    double pending = 0.0;  // an interval too short to be a cell, taken into the next
    for (std::ptrdiff_t k = 0; writer.total() < kNeeded; ++k) {
      Column here = column(k);
      if (here.weight <= 0.0) return false;
      bool moved = false;
      for (std::size_t r = 0; r < readings_.size(); ++r) moved = check_alignment(r, k, here) || moved;
      if (moved) here = column(k);
      if (here.weight <= 0.0) return false;
      const double value = pending + here.sum / here.weight;
      const auto cells = static_cast<std::int64_t>(value + 0.5);
      if (cells <= 0) {
        pending = value;
        continue;
      }
      pending = 0.0;
      writer.push(std::clamp(cells, kFewestFieldCells, kMostFieldCells));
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
    bool led = false;          // the owned readings' alone, where their clean decisions agree
    std::int8_t decision = 0;  // the cells most of their clean decisions made, where they lead
  };

  const Timing* at(std::size_t r, std::ptrdiff_t k) const {
    const std::ptrdiff_t j = k + offsets_[r];
    if (!active_[r] || j < 0 || j >= static_cast<std::ptrdiff_t>(readings_[r].size())) return nullptr;
    return &readings_[r][static_cast<std::size_t>(j)];
  }

  static bool counted(const Column& column, const Timing& timing) {
    return !column.voted || std::fabs(timing.cells - column.median) <= kOutvoted;
  }
  // Whether reading r's timing is part of the column's sum: where the owned
  // readings lead, theirs alone, less those that decided it clean but
  // otherwise than most (a transition lost or gained, not noise).
  bool included(std::size_t r, const Column& column, const Timing& timing) const {
    if (!column.led) return counted(column, timing);
    return owned_[r] && !(clean(timing) && timing.decided != column.decision);
  }

  // Whether the owned readings lead at k: more than half of those of them
  // that decided it with a clean margin made one decision. The interval is
  // then the weighted mean of those that made it or were uncertain, not
  // that decision, so that one reading pushed onto the wrong cell by its
  // noise does not overrule the others' measure.
  void lead(std::ptrdiff_t k, Column& result) const {
    int clean_count = 0;
    std::array<int, kMostCells + 1> votes{};
    for (std::size_t r = 0; r < readings_.size(); ++r) {
      const Timing* timing = at(r, k);
      if (timing == nullptr || !owned_[r] || !clean(*timing)) continue;
      ++clean_count;
      ++votes[static_cast<std::size_t>(std::clamp<int>(timing->decided, 0, kMostCells))];
    }
    for (std::size_t cells = 0; cells < votes.size() && !result.led; ++cells) {
      result.led = 2 * votes[cells] > clean_count;
      result.decision = static_cast<std::int8_t>(cells);
    }
  }

  Column column(std::ptrdiff_t k) {
    Column result;
    lead(k, result);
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
      if (timing == nullptr || !included(r, result, *timing)) continue;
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
    if (included(r, column, *timing)) {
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
    active_[r] = 0;
    return true;
  }

  const std::vector<std::vector<Timing>>& readings_;
  // A byte a reading, not a bit: the combining asks them at every interval.
  const std::vector<std::uint8_t> owned_;
  std::vector<std::ptrdiff_t> offsets_;
  std::vector<int> misses_;
  std::vector<std::uint8_t> active_;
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
  TrackResolver(const FluxTrack& track, const Clock& clock, MfmScratch& scratch, std::vector<DecodedSector>& sectors,
                bool combine)
      : track_(track),
        clock_(clock),
        scratch_(scratch),
        sectors_(sectors),
        first_(sectors.size()),
        combine_(combine),
        id_to_data_cells_(id_to_data_bytes(track.tick_ns * kOneCell / static_cast<double>(clock.nominal)) *
                          kCellsPerByte) {}

  void run() {
    if (combine_) {
      for (std::size_t a = 0; a < scratch_.areas.size(); ++a) {
        if (good_id(scratch_.areas[a])) good_id_areas_.push_back(a);
      }
      recover_ids();
    }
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
        const FluxArea& id = recovered_.empty() || !recovered_[a] ? area : *recovered_[a];
        if (id.complete && id.crc_good && id.clocks_good && id.size_code == kSizeCode512) {
          id_sector = sector_of(id);
          id_area = a;
          id_cell = area.cell;
          if (id_sector != kNone) {
            good_ids_.push_back({a, id_sector});
            last_good_id = good_ids_.size() - 1;
          }
        }
      } else if (area.kind != AreaKind::IndexMark) {
        const bool whole = area.cell + kDataFieldBytes * kCellsPerByte <= scratch_.syncs.back().cell;
        if (whole && id_sector != kNone && area.cell - id_cell <= id_to_data_cells_) {
          add_reading(id_sector, a, true);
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

  // A reading behind the sector's own good ID field is always taken (a
  // track that holds the ID twice gives two in a revolution); one placed by
  // distance only in a revolution that has none.
  void add_reading(std::size_t sector, std::size_t area, bool owned) {
    std::vector<std::size_t>& readings = readings_[sector];
    const bool seen = !owned && std::any_of(readings.begin(), readings.end(), [&](std::size_t other) {
      return scratch_.areas[other].revolution == scratch_.areas[area].revolution;
    });
    if (!seen && readings.size() < kMostReadings) readings.push_back(area);
  }

  bool placed_by_distance(std::size_t area) const {
    return std::find(placed_by_distance_.begin(), placed_by_distance_.end(), area) != placed_by_distance_.end();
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
        add_reading(first->sector, field.area, false);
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
    anchor_owned_.clear();
    anchor_revolutions_.clear();
    // The owned readings first, so that the bound on those combined keeps them.
    for (const bool owned : {true, false}) {
      for (const std::size_t a : readings) {
        if (anchors_.size() >= kMostCombined || placed_by_distance(a) == owned) continue;
        anchors_.push_back(scratch_.syncs[scratch_.areas[a].sync]);
        anchor_owned_.push_back(owned);
        anchor_revolutions_.push_back(scratch_.areas[a].revolution);
      }
    }
    const auto paired =
        std::find_if(placed_.begin(), placed_.end(), [&](const Placed& p) { return p.sector == index; });
    for (const Placed& lonely : lonely_ids_) {
      if (lonely.sector != index || anchors_.size() >= kMostCombined) continue;
      const std::uint32_t revolution = scratch_.areas[lonely.id].revolution;
      const bool seen =
          std::find(anchor_revolutions_.begin(), anchor_revolutions_.end(), revolution) != anchor_revolutions_.end();
      if (seen) continue;
      const SyncMark& id_sync = scratch_.syncs[scratch_.areas[lonely.id].sync];
      std::optional<SyncMark> anchor;
      if (paired != placed_.end()) {
        anchor = id_sync;
        anchor->flux += scratch_.syncs[scratch_.areas[paired->area].sync].flux -
                        scratch_.syncs[scratch_.areas[paired->id].sync].flux;
        if (anchor->flux >= track_.intervals.size()) anchor.reset();
      } else {
        anchor = sync_behind(id_sync);
      }
      if (anchor) {
        anchors_.push_back(*anchor);
        anchor_owned_.push_back(true);
        anchor_revolutions_.push_back(revolution);
      }
    }
    // The revolutions that gave no reading at all: the flux matched
    // against the first owned reading's around its sync, near where the
    // same transitions lie in that revolution.
    const auto owned = std::find(anchor_owned_.begin(), anchor_owned_.end(), true);
    if (owned == anchor_owned_.end()) return;
    const SyncMark reference = anchors_[static_cast<std::size_t>(owned - anchor_owned_.begin())];
    const std::uint32_t reference_revolution =
        anchor_revolutions_[static_cast<std::size_t>(owned - anchor_owned_.begin())];
    std::size_t tried = 0;
    for (std::uint32_t r = 0;
         r < track_.revolution_ends.size() && anchors_.size() < kMostCombined && tried < 2 * kMostCombined; ++r) {
      if (std::find(anchor_revolutions_.begin(), anchor_revolutions_.end(), r) != anchor_revolutions_.end()) continue;
      ++tried;
      if (const std::optional<SyncMark> found = matched_anchor(reference, reference_revolution, r)) {
        anchors_.push_back(*found);
        anchor_owned_.push_back(false);
        anchor_revolutions_.push_back(r);
      }
    }
  }

  // Where the data field's sync behind a good ID field lies when no
  // revolution shows it whole: as many cells after the ID's sync as the
  // data fields of the side's other sectors lie after theirs (one gap 2
  // for the whole track), taken at the place nearby whose intervals match
  // a zero byte and the three syncs best, and clearly better than at any
  // other. None when no other sector shows the distance, or no place
  // matches.
  std::optional<SyncMark> sync_behind(const SyncMark& id_sync) const {
    if (placed_.empty()) return std::nullopt;
    distances_.clear();
    for (const Placed& placed : placed_) {
      distances_.push_back(scratch_.syncs[scratch_.areas[placed.area].sync].cell -
                           scratch_.syncs[scratch_.areas[placed.id].sync].cell);
    }
    const auto middle = distances_.begin() + static_cast<std::ptrdiff_t>(distances_.size() / 2);
    std::nth_element(distances_.begin(), middle, distances_.end());
    const std::uint32_t distance = *middle;
    const std::span<const std::uint32_t> intervals = track_.intervals;
    ClockState state{id_sync.rate, id_sync.phase};
    std::uint32_t cells = 0;
    std::size_t guess = id_sync.flux + 1;
    for (; guess < intervals.size() && cells < distance; ++guess) {
      cells += static_cast<std::uint32_t>(clock_step(clock_, state, intervals[guess]));
    }
    const auto guessed = static_cast<std::ptrdiff_t>(guess) - 1;
    const auto pattern = static_cast<std::ptrdiff_t>(kSyncIntervals.size());
    const double scale = static_cast<double>(id_sync.rate) / kOneCell;
    BestTwo match;
    for (std::ptrdiff_t at = std::max(guessed - kSyncReach, static_cast<std::ptrdiff_t>(id_sync.flux) + pattern);
         at <= std::min(guessed + kSyncReach, static_cast<std::ptrdiff_t>(intervals.size()) - 1); ++at) {
      double score = 0.0;
      for (std::ptrdiff_t i = 0; i < pattern; ++i) {
        const double measured = static_cast<double>(intervals[static_cast<std::size_t>(at - pattern + 1 + i)]) * scale;
        score += std::min(std::fabs(measured - kSyncIntervals[static_cast<std::size_t>(i)]), 1.0);
      }
      match.offer(score, at);
    }
    if (match.at < 0 || match.best > kMatchMostMiss * static_cast<double>(pattern) ||
        match.second - match.best < kMatchLead) {
      return std::nullopt;
    }
    SyncMark found = id_sync;
    found.flux = static_cast<std::uint32_t>(match.at);
    return found;
  }

  static bool good_id(const FluxArea& area) {
    return area.kind == AreaKind::IdField && area.complete && area.crc_good && area.clocks_good;
  }

  // An ID field spoiled in every revolution (no revolution shows a good
  // ID at its place, nor anywhere one naming the same sector) read once
  // from all its revolutions combined, as a data field is; when the
  // combined field passes its CRC and the clock rule, each revolution's
  // spoiled reading of it counts as that good ID, so that the data fields
  // behind it are the sector's own readings.
  void recover_ids() {
    recovered_.assign(scratch_.areas.size(), std::nullopt);
    std::vector<bool> done(scratch_.areas.size(), false);
    std::vector<std::size_t> members;
    // The ID fields by the flux interval that ends their sync.
    std::vector<std::pair<std::uint32_t, std::size_t>> ids;
    for (std::size_t a = 0; a < scratch_.areas.size(); ++a) {
      if (scratch_.areas[a].kind == AreaKind::IdField) ids.emplace_back(scratch_.syncs[scratch_.areas[a].sync].flux, a);
    }
    std::sort(ids.begin(), ids.end());
    int tried = 0;
    for (std::size_t a = 0; a < scratch_.areas.size() && tried < kMostIdsCombined; ++a) {
      const FluxArea& area = scratch_.areas[a];
      if (done[a] || area.kind != AreaKind::IdField || !area.complete || good_id(area)) continue;
      ++tried;
      done[a] = true;
      anchors_.assign(1, scratch_.syncs[area.sync]);
      members.assign(1, a);
      bool good_there = false;
      std::size_t looked = 0;
      for (std::uint32_t r = 0; r < track_.revolution_ends.size() && anchors_.size() < kMostCombined &&
                                looked < 2 * kMostCombined && !good_there;
           ++r) {
        if (r == area.revolution) continue;
        ++looked;
        const std::optional<SyncMark> found = matched_anchor(anchors_[0], area.revolution, r);
        if (!found) continue;
        for (auto there = std::lower_bound(ids.begin(), ids.end(), std::make_pair(found->flux, std::size_t{0}));
             there != ids.end() && there->first == found->flux; ++there) {
          good_there = good_there || good_id(scratch_.areas[there->second]);
          done[there->second] = true;
          members.push_back(there->second);
        }
        anchors_.push_back(*found);
      }
      if (good_there || anchors_.size() < 2) continue;
      timings_.resize(anchors_.size());
      for (std::size_t r = 0; r < anchors_.size(); ++r) {
        field_timings(track_.intervals, clock_, anchors_[r], timings_[r], kIdFieldBytes);
      }
      anchor_owned_.assign(anchors_.size(), true);
      std::array<std::uint8_t, kIdFieldBytes> id{};
      if (!ReadingCombiner(timings_, anchor_owned_).run(scratch_.field, kIdFieldBytes)) continue;
      read_bytes(scratch_.field, 0, id);
      if (id[0] != kIdMark || crc16_ccitt(kCrcAfterSync, id) != 0 ||
          !clocks_follow_rule(scratch_.field, 0, kIdFieldBytes)) {
        continue;
      }
      const bool named_elsewhere =
          std::any_of(scratch_.areas.begin(), scratch_.areas.end(), [&](const FluxArea& other) {
            return good_id(other) && other.cylinder == id[1] && other.head == id[2] && other.sector == id[3];
          });
      if (named_elsewhere) continue;
      for (const std::size_t member : members) {
        FluxArea recovered = scratch_.areas[member];
        recovered.crc_good = true;
        recovered.clocks_good = true;
        recovered.cylinder = id[1];
        recovered.head = id[2];
        recovered.sector = id[3];
        recovered.size_code = id[4];
        recovered_[member] = recovered;
      }
    }
  }

  // The first interval of the revolution.
  std::size_t revolution_begin(std::uint32_t revolution) const {
    return revolution == 0 ? 0 : std::min(track_.revolution_ends[revolution - 1], track_.intervals.size());
  }

  // Where in the revolution the transitions of the reference's sync lie:
  // first guessed from an ID field good in both revolutions (the nearest
  // to the reference), else from the index, then taken where the
  // intervals around the sync match the reference's best, and clearly
  // better than at any other place near. None when no place matches.
  std::optional<SyncMark> matched_anchor(const SyncMark& reference, std::uint32_t reference_revolution,
                                         std::uint32_t revolution) const {
    const std::span<const std::uint32_t> intervals = track_.intervals;
    const auto ref = static_cast<std::ptrdiff_t>(reference.flux);
    if (ref < kMatchBefore || ref + kMatchAfter >= static_cast<std::ptrdiff_t>(intervals.size())) return std::nullopt;
    const auto begin = static_cast<std::ptrdiff_t>(revolution_begin(revolution));
    const auto end = static_cast<std::ptrdiff_t>(std::min(track_.revolution_ends[revolution], intervals.size()));
    std::ptrdiff_t guess = -1;
    std::ptrdiff_t distance = 0;
    for (const std::size_t here : good_id_areas_) {
      const FluxArea& id = scratch_.areas[here];
      if (id.revolution != reference_revolution) continue;
      const auto from = static_cast<std::ptrdiff_t>(scratch_.syncs[id.sync].flux);
      if (guess >= 0 && std::abs(ref - from) >= distance) continue;
      for (const std::size_t there : good_id_areas_) {
        const FluxArea& same = scratch_.areas[there];
        if (same.revolution != revolution || same.cylinder != id.cylinder || same.head != id.head ||
            same.sector != id.sector) {
          continue;
        }
        guess = ref - from + static_cast<std::ptrdiff_t>(scratch_.syncs[same.sync].flux);
        distance = std::abs(ref - from);
        break;
      }
    }
    if (guess < 0) {
      const auto ref_begin = static_cast<std::ptrdiff_t>(revolution_begin(reference_revolution));
      const auto ref_length =
          static_cast<double>(std::min(track_.revolution_ends[reference_revolution], intervals.size())) -
          static_cast<double>(ref_begin);
      if (ref_length <= 0 || end <= begin) return std::nullopt;
      distance = ref - ref_begin;
      guess = begin + static_cast<std::ptrdiff_t>(static_cast<double>(distance) * static_cast<double>(end - begin) /
                                                  ref_length);
    }
    const std::ptrdiff_t reach = std::min(kMatchReach + distance / kMatchDrift, kMatchMostReach);
    const auto scale = static_cast<double>(clock_.nominal) / kOneCell;
    BestTwo match;
    for (std::ptrdiff_t at = std::max(guess - reach, begin + kMatchBefore);
         at <= std::min(guess + reach, end - kMatchAfter - 1); ++at) {
      double score = 0.0;
      for (std::ptrdiff_t i = -kMatchBefore; i < kMatchAfter && score < match.second; ++i) {
        const double difference = (static_cast<double>(intervals[static_cast<std::size_t>(ref + i)]) -
                                   static_cast<double>(intervals[static_cast<std::size_t>(at + i)])) *
                                  scale;
        score += std::min(std::fabs(difference), 1.0);
      }
      match.offer(score, at);
    }
    constexpr double kWindow = kMatchBefore + kMatchAfter;
    if (match.at < 0 || match.best > kMatchMostMiss * kWindow || match.second - match.best < kMatchLead) {
      return std::nullopt;
    }
    const std::ptrdiff_t best_at = match.at;
    // The revolution's clock there: the reference's, scaled by how much
    // longer the same transitions took.
    double ticks_reference = 0.0;
    double ticks_here = 0.0;
    for (std::ptrdiff_t i = -kMatchBefore; i < kMatchAfter; ++i) {
      ticks_reference += intervals[static_cast<std::size_t>(ref + i)];
      ticks_here += intervals[static_cast<std::size_t>(best_at + i)];
    }
    SyncMark found = reference;
    found.flux = static_cast<std::uint32_t>(best_at);
    found.rate = nearest_whole(static_cast<double>(reference.rate) * ticks_reference / ticks_here);
    return found;
  }

  // The sector's ending from its readings: the data of more than half of
  // its good ones, else the first; good ones that differ make a conflict;
  // none good, the readings combined are checked once, and pass only when
  // at least one of them lies behind the sector's own good ID.
  void resolve(std::size_t index) {
    DecodedSector& sector = sectors_[first_ + index];
    const std::vector<std::size_t>& readings = readings_[index];
    const bool lonely =
        std::any_of(lonely_ids_.begin(), lonely_ids_.end(), [&](const Placed& id) { return id.sector == index; });
    if (readings.empty() && !(combine_ && lonely)) {
      sector.condition = SectorCondition::NoData;
      return;
    }
    goods_.clear();
    std::array<std::uint8_t, kDataFieldBytes> bytes{};
    for (const std::size_t a : readings) {
      const FluxArea& area = scratch_.areas[a];
      if (placed_by_distance(a)) continue;
      ++sector.crc_checks;
      if (!area.crc_good || !area.clocks_good) continue;
      read_bytes(scratch_.cells, area.cell, bytes);
      goods_.push_back({bytes, area.revolution});
    }
    if (goods_.empty() && combine_) {
      gather_anchors(index, readings);
      const bool any_owned = std::find(anchor_owned_.begin(), anchor_owned_.end(), true) != anchor_owned_.end();
      if (anchors_.size() >= 2 && any_owned) {
        timings_.resize(anchors_.size());
        for (std::size_t r = 0; r < timings_.size(); ++r) {
          field_timings(track_.intervals, clock_, anchors_[r], timings_[r]);
        }
        if (ReadingCombiner(timings_, anchor_owned_).run(scratch_.field)) {
          sector.crc_checks += kCombinedChecks;
          if (field_passes(scratch_.field, 0, bytes)) goods_.push_back({bytes, kNoRevolution});
        }
      }
    }
    if (goods_.empty()) {
      sector.condition = readings.empty() ? SectorCondition::NoData : SectorCondition::BadCrc;
      return;
    }
    // The reading kept: the first that more than half agree with, else the first.
    std::size_t kept = 0;
    int agreeing = 0;
    for (std::size_t i = 0; i < goods_.size(); ++i) {
      const auto same = static_cast<int>(std::count_if(
          goods_.begin(), goods_.end(), [&](const GoodReading& other) { return other.bytes == goods_[i].bytes; }));
      if (i == 0) agreeing = same;
      if (2 * same > static_cast<int>(goods_.size())) {
        kept = i;
        agreeing = same;
        break;
      }
    }
    const std::array<std::uint8_t, kDataFieldBytes>& data = goods_[kept].bytes;
    sector.good_readings = static_cast<int>(goods_.size());
    sector.agreeing_readings = agreeing;
    for (const GoodReading& good : goods_) {
      if (good.bytes != data && good.revolution < 32) sector.differing_revolutions |= 1u << good.revolution;
    }
    std::copy_n(data.begin() + 1, kSectorSize, sector.data.begin());
    sector.condition = agreeing != sector.good_readings ? SectorCondition::Conflict
                       : data[0] == kDeletedDataMark    ? SectorCondition::Deleted
                                                        : SectorCondition::Good;
  }

  struct GoodReading {
    std::array<std::uint8_t, kDataFieldBytes> bytes;
    std::uint32_t revolution;
  };
  static constexpr std::uint32_t kNoRevolution = static_cast<std::uint32_t>(-1);

  const FluxTrack& track_;
  const Clock& clock_;
  MfmScratch& scratch_;
  std::vector<DecodedSector>& sectors_;
  const std::size_t first_;
  const bool combine_;  // the readings of a sector no reading gives are combined (every revolution is in)
  const std::uint32_t id_to_data_cells_;
  std::vector<std::vector<std::size_t>> readings_;  // the data areas of each of this side's sectors
  std::vector<GoodId> good_ids_;
  std::vector<Placed> placed_;
  std::vector<Unowned> unowned_;
  std::vector<std::size_t> placed_by_distance_;  // areas of data fields placed by place_unowned
  std::vector<Placed> lonely_ids_;               // good ID fields with no data field found behind them
  std::vector<std::vector<Timing>> timings_;
  std::vector<SyncMark> anchors_;
  std::vector<bool> anchor_owned_;  // each anchor's reading behind the sector's own good ID
  std::vector<std::uint32_t> anchor_revolutions_;
  std::vector<std::size_t> good_id_areas_;  // the areas of the ID fields that passed, where readings are combined
  std::vector<std::optional<FluxArea>> recovered_;  // ID fields read good only from all revolutions combined
  mutable std::vector<std::uint32_t> distances_;
  std::vector<GoodReading> goods_;
};

}  // namespace

namespace {

// True when the side's decoded sectors need no more revolutions: each has
// a good reading and none a conflict, and each number from 1 to the
// highest seen (or the expected count) is among those of the side's most
// common cylinder and head.
bool side_complete(std::span<const DecodedSector> sectors, int expected) {
  if (sectors.empty()) return false;
  std::uint32_t side = 0;
  std::size_t most = 0;
  int highest = expected;
  for (const DecodedSector& sector : sectors) {
    if (sector.condition != SectorCondition::Good && sector.condition != SectorCondition::Deleted) return false;
    const std::uint32_t key = (std::uint32_t{sector.cylinder} << 8) | sector.head;
    const auto count = static_cast<std::size_t>(std::count_if(sectors.begin(), sectors.end(), [&](const auto& other) {
      return ((std::uint32_t{other.cylinder} << 8) | other.head) == key;
    }));
    if (count > most) {
      most = count;
      side = key;
    }
    highest = std::max<int>(highest, sector.sector);
  }
  for (int number = 1; number <= highest; ++number) {
    const bool found = std::any_of(sectors.begin(), sectors.end(), [&](const DecodedSector& sector) {
      return sector.sector == number && ((std::uint32_t{sector.cylinder} << 8) | sector.head) == side;
    });
    if (!found) return false;
  }
  return true;
}

}  // namespace

namespace {

// The revolutions one after the other; the flux after the last index (or
// all of it, when the capture marks none) comes last. With read_rest, the
// track holds its first revolutions only, and the rest is read into it
// when they do not give every sector.
void decode_revolutions(const FluxTrack& track, std::vector<DecodedSector>& sectors, MfmScratch& scratch,
                        const MfmDecodeOptions& options, const std::function<void()>* read_rest) {
  scratch.areas.clear();
  const double cell_ticks = find_cell_ticks(track.intervals, track.tick_ns, track.revolution_ends);
  if (!(cell_ticks > 0.0)) {
    if (read_rest == nullptr) return;
    (*read_rest)();
    decode_revolutions(track, sectors, scratch, options, nullptr);
    return;
  }
  const mfm::Clock clock(cell_ticks);
  mfm::CellMaker maker(clock);
  const std::size_t first = sectors.size();
  bool all_read = read_rest == nullptr;
  std::size_t r = 0;
  for (;;) {
    if (r >= track.revolution_ends.size() && maker.done() >= track.intervals.size()) {
      if (all_read) break;
      (*read_rest)();
      all_read = true;
      // The cell most revolutions show: when the first one was far off
      // speed, the side is decoded again at the others' rate.
      const double all_cell = find_cell_ticks(track.intervals, track.tick_ns, track.revolution_ends);
      if (all_cell > 0.0 && std::fabs(all_cell - cell_ticks) > cell_ticks * kRateRange / 2) {
        sectors.resize(first);
        decode_revolutions(track, sectors, scratch, options, nullptr);
        return;
      }
      continue;
    }
    const std::size_t end = r < track.revolution_ends.size()
                                ? std::min(track.revolution_ends[r], track.intervals.size())
                                : track.intervals.size();
    ++r;
    if (end <= maker.done() && end != track.intervals.size()) continue;
    const std::uint32_t cells_before = scratch.syncs.empty() || scratch.areas.empty() ? 0 : scratch.syncs.back().cell;
    maker.make(track.intervals, end, scratch.cells, scratch.syncs);
    mfm::extend_areas(track, scratch, cells_before);
    const bool last = all_read && end >= track.intervals.size();
    sectors.resize(first);
    TrackResolver(track, clock, scratch, sectors, last).run();
    if (!options.every_revolution && side_complete(std::span(sectors).subspan(first), options.expected_sectors)) return;
    if (last) return;
  }
}

}  // namespace

void decode_mfm_track(const FluxTrack& track, std::vector<DecodedSector>& sectors, MfmScratch& scratch,
                      const MfmDecodeOptions& options) {
  decode_revolutions(track, sectors, scratch, options, nullptr);
}

void decode_mfm_track(FluxTrack& track, std::vector<DecodedSector>& sectors, MfmScratch& scratch,
                      const MfmDecodeOptions& options, const std::function<void(FluxTrack&)>& read_rest) {
  const std::function<void()> rest = [&] { read_rest(track); };
  decode_revolutions(track, sectors, scratch, options, &rest);
}

}  // namespace velmar
