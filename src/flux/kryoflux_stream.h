// KryoFlux stream sets: one stream file per track side (NAME00.0.raw ...),
// each a stream of flux blocks and out-of-band blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flux/capture_formats.h"
#include "flux/flux_capture.h"

namespace velmar {

// The cylinder and head a stream file's name gives (its name ending in
// two digits, ".", the head digit, ".raw"), and the part before them.
struct StreamName {
  std::string prefix;
  CapturedTrack track;
};
bool parse_stream_name(const std::string& file_name, StreamName& name);

// One stream file of a set, as read from the host.
struct StreamFile {
  CapturedTrack track;
  std::vector<std::uint8_t> bytes;
};

// The set, or null when any of its files is no stream or is cut short
// (a block reaching past the end, or no stream end block).
std::unique_ptr<FluxCapture> open_kryoflux_set(std::vector<StreamFile> files);

// The format's row: a directory holding stream files (the set of the
// prefix most of them share), or one stream file (the set of its prefix
// beside it).
bool serves_stream_set(const std::string& path);
std::vector<CaptureFileName> stream_set_files(const std::string& path);
std::unique_ptr<FluxCapture> open_stream_set(const std::vector<CaptureFile>& files);

}  // namespace velmar
