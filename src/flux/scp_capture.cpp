// SuperCard Pro files: the header, the track table and each track's
// revolutions, every offset and count checked against the file's size
// before it is used.
#include "flux/scp_capture.h"

#include <algorithm>
#include <span>

#include "base/bytes.h"
#include "flux/flux_values.h"

namespace velmar {

namespace {

constexpr std::size_t kRevolutionsOffset = 5;
constexpr std::size_t kCellWidthOffset = 9;
constexpr std::size_t kHeadsOffset = 10;
constexpr std::size_t kResolutionOffset = 11;
constexpr std::size_t kTrackTableOffset = 16;
constexpr std::size_t kTrackSlots = 168;
constexpr std::size_t kTrackHeaderSize = 4;
constexpr std::size_t kRevolutionEntrySize = 12;
constexpr double kBaseTickNs = 25.0;

class ScpCapture final : public FluxCapture {
 public:
  ScpCapture(std::vector<std::uint8_t> file, double tick_ns) : file_(std::move(file)), tick_ns_(tick_ns) {}

  const std::vector<CapturedTrack>& tracks() const override { return tracks_; }

  void read_track(std::size_t track, FluxTrack& flux) const override {
    read_revolutions(track, runs_[track].size(), flux);
  }

  bool read_revolutions(std::size_t track, std::size_t revolutions, FluxTrack& flux) const override {
    const std::span<const ScpRun> runs = std::span(runs_[track]).first(std::min(revolutions, runs_[track].size()));
    read_scp_runs(file_, runs, flux);
    flux.tick_ns = tick_ns_;
    return runs.size() == runs_[track].size();
  }

  // Adds a track side with its revolutions.
  void add(CapturedTrack track, std::vector<ScpRun> runs) {
    tracks_.push_back(track);
    runs_.push_back(std::move(runs));
  }

 private:
  std::vector<std::uint8_t> file_;
  double tick_ns_;
  std::vector<CapturedTrack> tracks_;
  std::vector<std::vector<ScpRun>> runs_;
};

bool fits(std::size_t size, std::size_t offset, std::size_t length) {
  return offset <= size && length <= size - offset;
}

}  // namespace

bool looks_like_scp(const std::vector<std::uint8_t>& start) {
  return start.size() >= 3 && start[0] == 'S' && start[1] == 'C' && start[2] == 'P';
}

std::unique_ptr<FluxCapture> open_scp_capture(std::vector<std::uint8_t> file) {
  const std::size_t size = file.size();
  if (!looks_like_scp(file) || !fits(size, 0, kTrackTableOffset + kTrackSlots * 4)) return nullptr;
  const std::span<const std::uint8_t> bytes(file);
  const std::size_t revolutions = bytes[kRevolutionsOffset];
  const std::uint8_t cell_width = bytes[kCellWidthOffset];
  const std::uint8_t heads = bytes[kHeadsOffset];
  if (revolutions == 0 || (cell_width != 0 && cell_width != 16) || heads > 2) return nullptr;
  const double tick_ns = kBaseTickNs * (bytes[kResolutionOffset] + 1);

  struct Slot {
    std::size_t number;
    std::vector<ScpRun> runs;
  };
  std::vector<Slot> slots;
  // Every flux value is stored once: revolutions that claim more values
  // than the file holds overlap, and would make a track side of many times
  // the file's size.
  std::size_t claimed = 0;
  for (std::size_t number = 0; number < kTrackSlots; ++number) {
    const std::size_t header = le32(bytes, kTrackTableOffset + 4 * number);
    if (header == 0) continue;
    if (!fits(size, header, kTrackHeaderSize + revolutions * kRevolutionEntrySize)) return nullptr;
    if (bytes[header] != 'T' || bytes[header + 1] != 'R' || bytes[header + 2] != 'K') return nullptr;
    Slot slot{number, {}};
    for (std::size_t r = 0; r < revolutions; ++r) {
      const std::size_t entry = header + kTrackHeaderSize + r * kRevolutionEntrySize;
      const std::size_t count = le32(bytes, entry + 4);
      const std::size_t offset = le32(bytes, entry + 8);
      // Trailing or dummy revolutions hold no flux: skipped.
      if (count == 0) continue;
      if (offset > size || !fits(size, header + offset, 2 * count)) return nullptr;
      claimed += 2 * count;
      if (claimed > size) return nullptr;
      slot.runs.push_back({header + offset, count});
    }
    if (!slot.runs.empty()) slots.push_back(std::move(slot));
  }

  // Both sides: track = cylinder × 2 + head. One side only: writers number
  // every other slot or consecutively; two slots an odd number apart tell
  // the second, and the sector IDs settle the rest.
  bool consecutive = false;
  if (heads != 0) {
    for (const Slot& slot : slots) consecutive = consecutive || slot.number % 2 != slots.front().number % 2;
  }
  auto capture = std::make_unique<ScpCapture>(std::move(file), tick_ns);
  for (Slot& slot : slots) {
    const int number = static_cast<int>(slot.number);
    CapturedTrack track{number / 2, number % 2};
    if (heads != 0) track = {consecutive ? number : number / 2, heads - 1};
    capture->add(track, std::move(slot.runs));
  }
  return capture;
}

bool serves_scp_file(const std::string& path) {
  return path_kind(path) == PathKind::File && looks_like_scp(read_file_start(path, 3));
}

std::vector<CaptureFileName> scp_capture_files(const std::string& path) { return {{path, {}}}; }

std::unique_ptr<FluxCapture> open_scp_files(const std::vector<CaptureFile>& files) {
  if (files.size() != 1) return nullptr;
  const CaptureFile& file = files.front();
  // The track table and the track headers first: a file whose tracks hold
  // no flux is refused before the file is read whole.
  const std::vector<std::uint8_t> header = file.read_at(0, kTrackTableOffset + kTrackSlots * 4);
  if (!looks_like_scp(header) || header.size() < kTrackTableOffset + kTrackSlots * 4) return nullptr;
  const std::size_t revolutions = header[kRevolutionsOffset];
  bool flux = false;
  for (std::size_t number = 0; number < kTrackSlots && !flux; ++number) {
    const std::size_t offset = le32(header, kTrackTableOffset + 4 * number);
    if (offset == 0) continue;
    const std::vector<std::uint8_t> track =
        file.read_at(static_cast<std::int64_t>(offset), kTrackHeaderSize + revolutions * kRevolutionEntrySize);
    for (std::size_t r = 0; r < revolutions && !flux; ++r) {
      const std::size_t entry = kTrackHeaderSize + r * kRevolutionEntrySize;
      flux = fits(track.size(), entry, kRevolutionEntrySize) && le32(track, entry + 4) != 0;
    }
  }
  if (!flux) return nullptr;
  std::optional<std::vector<std::uint8_t>> bytes = file.read_all();
  return bytes ? open_scp_capture(std::move(*bytes)) : nullptr;
}

}  // namespace velmar
