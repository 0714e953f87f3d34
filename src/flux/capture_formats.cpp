// The table of capture formats, and the host access behind it: every file
// of a capture checked for its kind and size before any is read.
#include "flux/capture_formats.h"

#include "flux/kryoflux_stream.h"
#include "flux/scp_capture.h"
#include "host/host_directory.h"
#include "host/host_file.h"
#include "host/host_system.h"

namespace velmar {

namespace {

constexpr CaptureFormat kFormats[] = {
    {"SuperCard Pro file", serves_scp_file, scp_capture_files, open_scp_files},
    {"KryoFlux stream set", serves_stream_set, stream_set_files, open_stream_set},
};

std::optional<HostFile> open_regular(const std::string& path, std::int64_t& size) {
  using namespace host_open;
  std::optional<HostFile> file = HostFile::open_with_flags(path, kRead | kNonBlocking | kNoControllingTerminal);
  if (!file) return std::nullopt;
  const std::optional<HostStatus> status = file->status();
  if (!status || status->type != HostFileType::Regular || status->size < 0) return std::nullopt;
  size = status->size;
  return file;
}

// The bytes at offset of a file of size (fewer at its end).
std::vector<std::uint8_t> read_from(const HostFile& file, std::int64_t size, std::int64_t offset, std::size_t length) {
  if (offset < 0 || offset >= size) return {};
  std::vector<std::uint8_t> bytes(
      static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(length), size - offset)));
  bytes.resize(file.read_at(offset, bytes));
  return bytes;
}

}  // namespace

CaptureFile::CaptureFile(std::string path, CapturedTrack track, std::int64_t size)
    : path_(std::move(path)), track_(track), size_(size) {}

std::vector<std::uint8_t> CaptureFile::read_at(std::int64_t offset, std::size_t length) const {
  std::int64_t size = 0;
  const std::optional<HostFile> file = open_regular(path_, size);
  return file ? read_from(*file, size, offset, length) : std::vector<std::uint8_t>{};
}

std::optional<std::vector<std::uint8_t>> CaptureFile::read_all() const {
  std::int64_t size = 0;
  std::optional<HostFile> file = open_regular(path_, size);
  // The file is read at the size it had when the capture was measured: one
  // grown since is refused rather than read past its bound.
  if (!file || size != size_) return std::nullopt;
  std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
  if (!file->read_exactly(content)) return std::nullopt;
  return content;
}

std::span<const CaptureFormat> capture_formats() { return kFormats; }

const CaptureFormat* capture_format_of(const std::string& path) {
  for (const CaptureFormat& format : capture_formats()) {
    if (format.serves(path)) return &format;
  }
  return nullptr;
}

std::unique_ptr<FluxCapture> read_capture(const CaptureFormat& format, const std::string& path) {
  std::vector<CaptureFile> files;
  std::int64_t total = 0;
  for (const CaptureFileName& name : format.files(path)) {
    std::int64_t size = 0;
    if (!open_regular(name.path, size)) return nullptr;
    total += size;
    if (size > kLargestCapture || total > kLargestCapture) return nullptr;
    files.emplace_back(name.path, name.track, size);
  }
  if (files.empty()) return nullptr;
  return format.open(files);
}

PathKind path_kind(const std::string& path) {
  HostStatus status;
  if (!host_system().status_at(kWorkingDirectory, path, true, status)) return PathKind::None;
  if (status.type == HostFileType::Regular) return PathKind::File;
  if (status.type == HostFileType::Directory) return PathKind::Directory;
  return PathKind::None;
}

std::vector<std::uint8_t> read_file_start(const std::string& path, std::size_t length) {
  std::int64_t size = 0;
  const std::optional<HostFile> file = open_regular(path, size);
  return file ? read_from(*file, size, 0, length) : std::vector<std::uint8_t>{};
}

std::vector<std::string> names_in_directory(const std::string& path) {
  std::vector<std::string> names;
  const std::optional<HostDirectory> directory = HostDirectory::open(path, LastLink::Follow);
  if (!directory) return names;
  if (const auto entries = directory->sorted_entries()) {
    for (const SortedEntry& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace velmar
