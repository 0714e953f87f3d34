// Captures for the flux tests: an image of a format, encoded by the
// project's encoder, read as a capture or written where a drive path can
// name it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "flux/flux_capture.h"
#include "flux/kryoflux_stream.h"
#include "flux/scp_capture.h"
#include "flux/sector_condition.h"
#include "fluxenc/fluxenc.h"
#include "support/patterns.h"
#include "support/temp_dir.h"

namespace velmar::testing {

enum class CaptureKind { Scp, Kryoflux };

inline const char* name_of(CaptureKind kind) { return kind == CaptureKind::Scp ? "Scp" : "Kryoflux"; }

inline std::size_t image_size_of(const fluxenc::DiskFormat& format) {
  return static_cast<std::size_t>(format.cylinders) * format.heads * format.sectors_per_track * kSectorSize;
}

// The encoder's options for a clean capture of the format's first
// cylinders; the seed fixes the noise a test adds.
inline fluxenc::EncodeOptions options_of(fluxenc::DiskFormat format, int revolutions, int cylinders = 1,
                                         std::uint64_t seed = 5) {
  fluxenc::EncodeOptions options;
  options.format = format;
  options.revolutions = revolutions;
  options.cylinders = cylinders;
  options.seed = seed;
  return options;
}

// The sector's bytes in the image.
inline std::vector<std::uint8_t> sector_of(const std::vector<std::uint8_t>& image, const fluxenc::DiskFormat& format,
                                           int cylinder, int head, int sector) {
  const std::size_t at =
      ((static_cast<std::size_t>(cylinder) * format.heads + head) * format.sectors_per_track + sector - 1) *
      kSectorSize;
  return {image.begin() + static_cast<std::ptrdiff_t>(at),
          image.begin() + static_cast<std::ptrdiff_t>(at + kSectorSize)};
}

// Writes the capture into dir: an SCP file "DISK.SCP", or a stream set in
// the directory "set". Returns the path a drive is given.
inline std::filesystem::path write_capture(const TempDir& dir, CaptureKind kind, const std::vector<std::uint8_t>& image,
                                           const fluxenc::EncodeOptions& options) {
  if (kind == CaptureKind::Scp) {
    const auto path = dir / "DISK.SCP";
    write_file(path, fluxenc::encode_scp(image, options));
    return path;
  }
  const auto set = dir / "set";
  std::filesystem::create_directories(set);
  for (const auto& file : fluxenc::encode_kryoflux(image, options, "disk")) write_file(set / file.name, file.bytes);
  return set;
}

// The capture read straight from the encoder's bytes, with no file between.
inline std::unique_ptr<FluxCapture> capture_of(CaptureKind kind, const std::vector<std::uint8_t>& image,
                                               const fluxenc::EncodeOptions& options) {
  if (kind == CaptureKind::Scp) return open_scp_capture(fluxenc::encode_scp(image, options));
  std::vector<StreamFile> set;
  for (auto& file : fluxenc::encode_kryoflux(image, options)) {
    StreamName name;
    if (!parse_stream_name(file.name, name)) return nullptr;
    set.push_back({name.track, std::move(file.bytes)});
  }
  return open_kryoflux_set(std::move(set));
}

}  // namespace velmar::testing
