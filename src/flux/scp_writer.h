// The SuperCard Pro file writer: track sides' revolutions of flux, in
// ticks of 25 ns, into the bytes of an SCP file, one track side at a time
// so that a whole disk's flux is never held at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "flux/flux_capture.h"

namespace velmar {

inline constexpr double kScpTickNs = 25.0;
inline constexpr int kScpTrackSlots = 168;

struct ScpHeader {
  std::uint8_t disk_type = 0x33;  // 0x30 360 KB, 0x31 720 KB, 0x32 1.2 MB, 0x33 1.44 MB
  std::uint8_t revolutions = 1;
  std::uint8_t flags = 1;  // bit 0 index-cued, bit 1 96 tpi, bit 2 360 rpm
  std::uint8_t heads = 0;  // 0 both, 1 side 0 only, 2 side 1 only
};

class ScpWriter {
 public:
  explicit ScpWriter(const ScpHeader& header);

  // The track side at a slot of the track table (cylinder × 2 + head, as
  // the capture numbers it): each revolution of the flux, its intervals in
  // ticks, and its duration from index to index in ticks. A slot outside
  // the table, or one already written, is left out.
  void add_track(int slot, const FluxTrack& flux, std::span<const std::uint32_t> durations);
  // The file's bytes, with its first and last track and its checksum.
  std::vector<std::uint8_t> finish();

 private:
  std::vector<std::uint8_t> file_;
  std::uint8_t revolutions_;
  int first_ = kScpTrackSlots;
  int last_ = 0;
};

// The disk type byte of a PC format with these sectors per track and
// cylinders.
std::uint8_t scp_disk_type(int sectors_per_track, int cylinders);

}  // namespace velmar
