// A capture's stored flux values turned into a track side's intervals:
// the loops that run once for every flux value a capture reader hands on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "flux/flux_capture.h"

namespace velmar {

// One revolution's flux values in an SCP file: where they start, and how
// many 16-bit values it holds.
struct ScpRun {
  std::size_t offset;
  std::size_t count;
};

// The intervals of the runs, one revolution each, into flux (its
// intervals and revolution ends replaced); every run lies within file.
void read_scp_runs(std::span<const std::uint8_t> file, std::span<const ScpRun> runs, FluxTrack& flux);

// The intervals of a stream file checked at open, into flux (replaced). A
// revolution ends at each index pulse after the first: the flux before
// the first pulse goes with the first revolution, so that the partial
// revolutions at the two ends of the stream make up one.
void read_stream_flux(std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> indexes, FluxTrack& flux);

}  // namespace velmar
