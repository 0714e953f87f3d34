// SuperCard Pro capture files: one file per disk, a table of track offsets,
// each track side with one or more revolutions of 16-bit flux values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flux/capture_formats.h"
#include "flux/flux_capture.h"

namespace velmar {

// True when the bytes begin as an SCP file does.
bool looks_like_scp(const std::vector<std::uint8_t>& start);

// The capture in the file's bytes, or null when they are no SCP file or
// are cut short (a track or its flux reaching past the end).
std::unique_ptr<FluxCapture> open_scp_capture(std::vector<std::uint8_t> file);

// The format's row: a regular file that begins with "SCP", read whole once
// its track table shows some flux.
bool serves_scp_file(const std::string& path);
std::vector<CaptureFileName> scp_capture_files(const std::string& path);
std::unique_ptr<FluxCapture> open_scp_files(const std::vector<CaptureFile>& files);

}  // namespace velmar
