// The capture a rescue run keeps (-k): every revolution a flux reader
// reads, of every track side, in an SCP file that velmar opens as a drive,
// so that the flux outlives the disk. A rerun with the same map adds its
// revolutions to those of the runs before.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "flux/flux_capture.h"

namespace velmar {

class KeptCapture final : public FluxKeeper {
 public:
  // An SCP file holds at most this many revolutions of a track side: more
  // are left out of it (the decoder still takes them).
  static constexpr std::size_t kMostRevolutions = 255;

  void keep(int physical_cylinder, int head, const FluxTrack& flux) override;
  // Takes in the revolutions of an existing capture at path; false when
  // it is no SCP file velmar reads.
  bool take_existing(const std::string& path);
  // Writes the file (through a temporary name, put in place when whole);
  // false when it cannot be written.
  bool save(const std::string& path, int sectors_per_track, int cylinders) const;
  std::size_t revolutions() const;

 private:
  struct Piece {
    std::vector<std::uint32_t> ticks;  // of 25 ns
    std::uint32_t duration = 0;
  };
  std::map<int, std::vector<Piece>> slots_;  // cylinder × 2 + head
};

}  // namespace velmar
