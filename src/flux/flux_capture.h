// A flux capture as the flux backend reads it: the track sides it holds,
// numbered as the capturing drive stepped, and the flux of each with the
// places where its revolutions end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velmar {

// Where the capturing drive stood for a track side. A 40-track disk read
// in an 80-track drive shows its cylinder c at 2c (and maybe 2c + 1); the
// sector IDs say which cylinder the disk itself holds there.
struct CapturedTrack {
  int cylinder = 0;
  int head = 0;
};

// The flux of one track side: intervals in ticks, every revolution one
// after the other; revolution_ends holds, for each revolution, the index
// one past its last interval (the last entry is intervals.size()). A
// capture that does not know where its revolutions end hands one.
struct FluxTrack {
  std::vector<std::uint32_t> intervals;
  std::vector<std::size_t> revolution_ends;
  double tick_ns = 0.0;
};

// No track side of a PC floppy holds more flux than this (30 revolutions
// of the densest format, 2.88 MB at 1 Mbit/s): a capture's track side is read up to it, so
// that no crafted capture makes one side many times its own size.
inline constexpr std::size_t kMostIntervalsPerSide = std::size_t{4} << 20;

// Where the flux a drive reads goes besides its decoder (the capture a
// rescue run keeps): each read of a physical track side, its intervals in
// ticks of tick_ns, revolution_ends cut at the index pulses.
class FluxKeeper {
 public:
  virtual ~FluxKeeper() = default;
  virtual void keep(int physical_cylinder, int head, const FluxTrack& flux) = 0;
};

class FluxCapture {
 public:
  virtual ~FluxCapture() = default;

  virtual const std::vector<CapturedTrack>& tracks() const = 0;
  // The flux of the track side into flux (replaced).
  virtual void read_track(std::size_t track, FluxTrack& flux) const = 0;
  // The flux of the track side's first revolutions, at least so many, into
  // flux (replaced); true when that is all the side holds. A capture that
  // cannot part its revolutions hands them all.
  virtual bool read_revolutions(std::size_t track, std::size_t revolutions, FluxTrack& flux) const {
    (void)revolutions;
    read_track(track, flux);
    return true;
  }

  // The intervals alone, into intervals (replaced); returns the
  // nanoseconds of one tick.
  double read_flux(std::size_t track, std::vector<std::uint32_t>& intervals) const {
    FluxTrack flux;
    read_track(track, flux);
    intervals = std::move(flux.intervals);
    return flux.tick_ns;
  }
};

}  // namespace velmar
