// A flux capture as the flux backend reads it: the track sides it holds,
// numbered as the capturing drive stepped, and the flux of each.
#pragma once

#include <cstdint>
#include <vector>

namespace velmar {

// Where the capturing drive stood for a track side. A 40-track disk read
// in an 80-track drive shows its cylinder c at 2c (and maybe 2c + 1); the
// sector IDs say which cylinder the disk itself holds there.
struct CapturedTrack {
  int cylinder = 0;
  int head = 0;
};

class FluxCapture {
 public:
  virtual ~FluxCapture() = default;

  virtual const std::vector<CapturedTrack>& tracks() const = 0;
  // The flux of the track side as intervals in ticks, every revolution one
  // after the other, into intervals (replaced); returns the nanoseconds of
  // one tick.
  virtual double read_flux(std::size_t track, std::vector<std::uint32_t>& intervals) const = 0;
};

}  // namespace velmar
