// The capture formats the flux drive opens, one row each: which host paths
// a format serves, which files the capture at such a path is read from,
// and how their bytes open into a FluxCapture. A new format is its own
// file and one more row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flux/flux_capture.h"

namespace velmar {

// One host file of a capture, opened for reading; its bytes are read only
// when the format asks for them.
class CaptureFile {
 public:
  CaptureFile(std::string path, CapturedTrack track, std::int64_t size);

  const std::string& path() const { return path_; }
  // Where the file's name puts its track side (stream sets; 0, 0 else).
  CapturedTrack track() const { return track_; }
  std::int64_t size() const { return size_; }
  // The bytes at offset (fewer at the end of the file); empty when the
  // file cannot be read.
  std::vector<std::uint8_t> read_at(std::int64_t offset, std::size_t length) const;
  // The whole file, or nothing when it cannot be read whole.
  std::optional<std::vector<std::uint8_t>> read_all() const;

 private:
  std::string path_;
  CapturedTrack track_;
  std::int64_t size_;
};

// A file that may belong to a capture, before it is opened.
struct CaptureFileName {
  std::string path;
  CapturedTrack track;
};

struct CaptureFormat {
  const char* name;
  // True for a path that holds a capture of this format.
  bool (*serves)(const std::string& path);
  // The files the capture at a path it serves is read from.
  std::vector<CaptureFileName> (*files)(const std::string& path);
  // The capture from its files, or null for no valid capture.
  std::unique_ptr<FluxCapture> (*open)(const std::vector<CaptureFile>& files);
};

std::span<const CaptureFormat> capture_formats();

// The first format that serves the path, or null.
const CaptureFormat* capture_format_of(const std::string& path);

// Larger than any capture of a floppy (five revolutions of a 1.44 MB disk
// are under 200 MB): a capture whose files hold more in all is refused
// before any of them is read.
inline constexpr std::int64_t kLargestCapture = std::int64_t{1} << 30;

// The capture at the path in the format: its files, each a regular file,
// together no larger than kLargestCapture, opened by the format. Null for
// no valid capture.
std::unique_ptr<FluxCapture> read_capture(const CaptureFormat& format, const std::string& path);

// ---- Host access for the formats' rows.

enum class PathKind { None, File, Directory };
PathKind path_kind(const std::string& path);
// Up to length bytes of the start of a regular file (fewer when it is
// shorter); empty when it cannot be read.
std::vector<std::uint8_t> read_file_start(const std::string& path, std::size_t length);
std::vector<std::string> names_in_directory(const std::string& path);
std::string directory_of(const std::string& path);
std::string name_of(const std::string& path);

}  // namespace velmar
