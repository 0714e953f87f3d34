// The track mapping: a sample of track sides, their first revolution's ID
// fields, and the votes they give.
#include "flux/track_mapping.h"

#include <algorithm>

namespace velmar {

namespace {

// Sides sampled: spread over the capture, enough that a few tracks
// formatted in a misaligned drive or holding foreign IDs are outvoted.
constexpr std::size_t kSampledSides = 12;

}  // namespace

TrackMapping decide_track_mapping(const FluxCapture& capture, MfmScratch& scratch) {
  const std::vector<CapturedTrack>& tracks = capture.tracks();
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].cylinder >= 2) candidates.push_back(i);
  }
  long single = 0;
  long double_step = 0;
  FluxTrack flux;
  const std::size_t stride = std::max<std::size_t>(1, candidates.size() / kSampledSides);
  for (std::size_t c = 0; c < candidates.size(); c += stride) {
    const std::size_t index = candidates[c];
    capture.read_revolutions(index, 1, flux);
    // The first revolution shows every ID field of the side once.
    if (!flux.revolution_ends.empty()) {
      flux.intervals.resize(std::min(flux.intervals.size(), flux.revolution_ends.front()));
      flux.revolution_ends.resize(1);
    }
    if (!mfm::clock_and_areas(flux, scratch)) continue;
    const int at = tracks[index].cylinder;
    for (const FluxArea& area : scratch.areas) {
      if (area.kind != AreaKind::IdField || !area.complete || !area.crc_good || !area.clocks_good) continue;
      if (area.cylinder == at) ++single;
      if (area.cylinder * 2 == at || area.cylinder * 2 + 1 == at) ++double_step;
    }
  }
  return {.step = double_step > single ? 2 : 1};
}

std::vector<std::size_t> track_sides_of(const TrackMapping& mapping, const std::vector<CapturedTrack>& tracks,
                                        int cylinder, int head) {
  std::vector<std::size_t> sides;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const int at = tracks[i].cylinder;
    if (tracks[i].head == head && at >= cylinder * mapping.step && at < (cylinder + 1) * mapping.step) {
      sides.push_back(i);
    }
  }
  return sides;
}

}  // namespace velmar
