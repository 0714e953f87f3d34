// A capture's stored flux values turned into intervals, in bulk: the
// intervals are sized once and written in place. The flux a track side
// held before is written over, not cleared first: only room the buffer
// never had is zeroed.
#include "flux/flux_values.h"

#include <algorithm>

#include "flux/kryoflux_blocks.h"

namespace velmar {

void read_scp_runs(std::span<const std::uint8_t> file, std::span<const ScpRun> runs, FluxTrack& flux) {
  std::vector<std::uint32_t>& intervals = flux.intervals;
  flux.revolution_ends.clear();
  std::size_t total = 0;
  for (const ScpRun& run : runs) total += run.count;
  intervals.resize(std::min(total, kMostIntervalsPerSide));
  std::uint32_t* out = intervals.data();
  std::size_t made = 0;
  const std::size_t room = intervals.size();
  std::uint32_t carry = 0;
  for (const ScpRun& run : runs) {
    const std::uint8_t* in = file.data() + run.offset;
    // Each value makes at most one interval: the run is read up to the
    // room left.
    const std::size_t count = std::min<std::size_t>(run.count, room - made);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t value = (std::uint32_t{in[2 * i]} << 8) | in[2 * i + 1];
      // A zero adds 65,536 units to the next value; a run of them is
      // held below overflow, where it is no MFM anyway.
      if (value == 0) {
        carry = std::min<std::uint32_t>(carry + 0x10000u, 0x4000'0000u);
        continue;
      }
      out[made++] = carry + value;
      carry = 0;
    }
    flux.revolution_ends.push_back(made);
  }
  intervals.resize(made);
}

void read_stream_flux(std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> indexes, FluxTrack& flux) {
  flux.revolution_ends.clear();
  // No stream holds more flux values than bytes.
  flux.intervals.resize(std::min(bytes.size(), kMostIntervalsPerSide));
  std::uint32_t* out = flux.intervals.data();
  const std::size_t room = flux.intervals.size();
  std::size_t made = 0;
  constexpr std::uint64_t kNoIndex = ~std::uint64_t{0};
  std::size_t next = 1;
  std::uint64_t next_index = next < indexes.size() ? indexes[next] : kNoIndex;
  // The index pulse at stream position next_index falls in the flux value
  // whose block reaches past it: it begins the next revolution.
  const auto pulses_before = [&](std::uint64_t past) {
    while (next_index < past) {
      flux.revolution_ends.push_back(made);
      ++next;
      next_index = next < indexes.size() ? indexes[next] : kNoIndex;
    }
  };
  const double clock = kryoflux::walk_stream(
      bytes,
      [&](std::span<const std::uint8_t> run, std::uint64_t position) {
        // Value i of the run ends at stream position position + i + 1: the
        // values before the next pulse's one are copied at once.
        std::size_t i = 0;
        while (i < run.size() && made < room) {
          pulses_before(position + i + 1);
          const std::size_t before_pulse =
              static_cast<std::size_t>(std::min<std::uint64_t>(next_index - position, run.size()));
          const std::size_t end = std::min(before_pulse, i + (room - made));
          for (; i < end; ++i) out[made++] = run[i];
        }
      },
      [&](std::uint32_t value, std::uint64_t past) {
        if (made == room) return;
        pulses_before(past);
        out[made++] = value;
      },
      [](std::uint32_t) {});
  flux.intervals.resize(made);
  flux.revolution_ends.push_back(made);
  flux.tick_ns = 1e9 / (clock > 0.0 ? clock : kryoflux::kDefaultSampleClock);
}

}  // namespace velmar
