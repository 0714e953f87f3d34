// The kept capture: each read's revolutions, resampled to the SCP's 25 ns
// ticks on their running time, gathered per track side until saved.
#include "disk/kept_capture.h"

#include <algorithm>
#include <cmath>

#include "flux/capture_formats.h"
#include "flux/scp_writer.h"
#include "host/host_file.h"

namespace velmar {

void KeptCapture::keep(int physical_cylinder, int head, const FluxTrack& flux) {
  const int slot = physical_cylinder * 2 + head;
  if (slot < 0 || slot >= kScpTrackSlots) return;
  std::vector<Piece>& pieces = slots_[slot];
  std::size_t begin = 0;
  for (const std::size_t end : flux.revolution_ends) {
    if (pieces.size() >= kMostRevolutions) return;
    Piece piece;
    double time = 0;
    std::uint64_t written = 0;
    for (std::size_t i = begin; i < end && i < flux.intervals.size(); ++i) {
      time += flux.intervals[i] * flux.tick_ns;
      const auto tick = static_cast<std::uint64_t>(std::llround(time / kScpTickNs));
      if (tick <= written) continue;
      piece.ticks.push_back(static_cast<std::uint32_t>(tick - written));
      written = tick;
    }
    begin = end;
    piece.duration = static_cast<std::uint32_t>(written);
    if (!piece.ticks.empty()) pieces.push_back(std::move(piece));
  }
}

bool KeptCapture::take_existing(const std::string& path) {
  const CaptureFormat* format = capture_format_of(path);
  if (format == nullptr) return false;
  const std::unique_ptr<FluxCapture> capture = read_capture(*format, path);
  if (!capture) return false;
  FluxTrack flux;
  for (std::size_t track = 0; track < capture->tracks().size(); ++track) {
    capture->read_track(track, flux);
    keep(capture->tracks()[track].cylinder, capture->tracks()[track].head, flux);
  }
  return true;
}

std::size_t KeptCapture::revolutions() const {
  std::size_t count = 0;
  for (const auto& [slot, pieces] : slots_) count += pieces.size();
  return count;
}

bool KeptCapture::save(const std::string& path, int sectors_per_track, int cylinders) const {
  std::size_t most = 1;
  for (const auto& [slot, pieces] : slots_) most = std::max(most, pieces.size());
  // The revolutions begin where each read began or at an index pulse: the
  // file says they are not cued at the index.
  ScpWriter writer({.disk_type = scp_disk_type(sectors_per_track, cylinders),
                    .revolutions = static_cast<std::uint8_t>(std::min(most, kMostRevolutions)),
                    .flags = 2,
                    .heads = 0});
  FluxTrack flux;
  std::vector<std::uint32_t> durations;
  for (const auto& [slot, pieces] : slots_) {
    flux.intervals.clear();
    flux.revolution_ends.clear();
    durations.clear();
    for (const Piece& piece : pieces) {
      flux.intervals.insert(flux.intervals.end(), piece.ticks.begin(), piece.ticks.end());
      flux.revolution_ends.push_back(flux.intervals.size());
      durations.push_back(piece.duration);
    }
    flux.tick_ns = kScpTickNs;
    writer.add_track(slot, flux, durations);
  }
  const std::vector<std::uint8_t> bytes = writer.finish();
  ReplacingFile replacing;
  auto file = ReplacingFile::open(path, FileMode::Create, replacing);
  if (!file) return false;
  return file->write(bytes) && replacing.put_in_place(*file);
}

}  // namespace velmar
