// Which of a capture's track sides hold a cylinder and head of the disk:
// one rule for the whole capture (one step, or a 40-track disk in an
// 80-track drive at every other track or each track twice), decided once
// from the majority of the ID fields of a sample of its track sides. A
// sector is then read only on the track side where its cylinder lies, as
// a controller reads it only where its head stands.
#pragma once

#include <cstddef>
#include <vector>

#include "flux/flux_capture.h"
#include "flux/mfm_areas.h"

namespace velmar {

struct TrackMapping {
  int step = 1;  // capture cylinders per disk cylinder: 1, or 2 in an 80-track drive for a 40-track disk
};

// The rule the ID fields of the capture's track sides show: each good ID
// field of a sampled side at capture cylinder 2 or more votes for the
// steps under which its cylinder lies there; most votes decide, one step
// when none do.
TrackMapping decide_track_mapping(const FluxCapture& capture, MfmScratch& scratch);

// The capture's track sides (their indexes in tracks) that hold the disk's
// cylinder and head under the mapping.
std::vector<std::size_t> track_sides_of(const TrackMapping& mapping, const std::vector<CapturedTrack>& tracks,
                                        int cylinder, int head);

}  // namespace velmar
