// KryoFlux stream files: the blocks of each file walked once when the set
// is opened, to refuse a damaged or cut-short one, and again for a track
// side's flux when it is read.
#include "flux/kryoflux_stream.h"

#include <cctype>
#include <map>
#include <string_view>

#include "flux/flux_values.h"
#include "flux/kryoflux_blocks.h"
#include "host/host_path.h"

namespace velmar {

namespace {

// A stream file with the stream positions of its index pulses, found when
// the set is opened.
struct IndexedStream {
  StreamFile file;
  std::vector<std::uint32_t> indexes;
};

class KryofluxSet final : public FluxCapture {
 public:
  explicit KryofluxSet(std::vector<IndexedStream> streams) : streams_(std::move(streams)) {
    for (const IndexedStream& stream : streams_) tracks_.push_back(stream.file.track);
  }

  const std::vector<CapturedTrack>& tracks() const override { return tracks_; }

  void read_track(std::size_t track, FluxTrack& flux) const override {
    read_stream_flux(streams_[track].file.bytes, streams_[track].indexes, flux);
  }

 private:
  std::vector<IndexedStream> streams_;
  std::vector<CapturedTrack> tracks_;
};

}  // namespace

bool parse_stream_name(const std::string& file_name, StreamName& name) {
  constexpr std::string_view kEnding = ".raw";
  // NN.H.raw: two digits, a dot, the head, ".raw".
  if (file_name.size() < 4 + kEnding.size() || !file_name.ends_with(kEnding)) return false;
  const std::size_t at = file_name.size() - kEnding.size() - 4;
  const char tens = file_name[at];
  const char units = file_name[at + 1];
  const char head = file_name[at + 3];
  if (!std::isdigit(static_cast<unsigned char>(tens)) || !std::isdigit(static_cast<unsigned char>(units)) ||
      file_name[at + 2] != '.' || (head != '0' && head != '1')) {
    return false;
  }
  name.prefix = file_name.substr(0, at);
  name.track = {(tens - '0') * 10 + (units - '0'), head - '0'};
  return true;
}

std::unique_ptr<FluxCapture> open_kryoflux_set(std::vector<StreamFile> files) {
  if (files.empty()) return nullptr;
  std::vector<IndexedStream> streams;
  streams.reserve(files.size());
  for (StreamFile& file : files) {
    IndexedStream stream{std::move(file), {}};
    const double clock = kryoflux::walk_stream(
        stream.file.bytes, [](std::span<const std::uint8_t>, std::uint64_t) {}, [](std::uint32_t, std::uint64_t) {},
        [&](std::uint32_t position) {
          if (stream.indexes.size() < kryoflux::kMostIndexes &&
              (stream.indexes.empty() || position >= stream.indexes.back())) {
            stream.indexes.push_back(position);
          }
        });
    if (clock == 0.0) return nullptr;
    streams.push_back(std::move(stream));
  }
  return std::make_unique<KryofluxSet>(std::move(streams));
}

namespace {

std::vector<CaptureFileName> stream_set_at(const std::string& path, PathKind kind) {
  const std::string directory = kind == PathKind::Directory ? path : directory_of(path);
  std::map<std::string, std::vector<CaptureFileName>> by_prefix;
  for (const std::string& name : names_in_directory(directory)) {
    StreamName parsed;
    if (parse_stream_name(name, parsed)) {
      by_prefix[parsed.prefix].push_back({join_host_path(directory, name), parsed.track});
    }
  }
  if (kind == PathKind::File) {
    StreamName own;
    if (!parse_stream_name(name_of(path), own)) return {};
    return by_prefix[own.prefix];
  }
  std::vector<CaptureFileName> chosen;
  for (auto& [prefix, files] : by_prefix) {
    if (files.size() > chosen.size()) chosen = std::move(files);
  }
  return chosen;
}

}  // namespace

bool serves_stream_set(const std::string& path) {
  StreamName name;
  switch (path_kind(path)) {
    case PathKind::File: return parse_stream_name(name_of(path), name);
    case PathKind::Directory: return !stream_set_at(path, PathKind::Directory).empty();
    case PathKind::None: return false;
  }
  return false;
}

std::vector<CaptureFileName> stream_set_files(const std::string& path) {
  const PathKind kind = path_kind(path);
  return kind == PathKind::None ? std::vector<CaptureFileName>{} : stream_set_at(path, kind);
}

std::unique_ptr<FluxCapture> open_stream_set(const std::vector<CaptureFile>& files) {
  std::vector<StreamFile> set;
  set.reserve(files.size());
  for (const CaptureFile& file : files) {
    std::optional<std::vector<std::uint8_t>> bytes = file.read_all();
    if (!bytes) return nullptr;
    set.push_back({file.track(), std::move(*bytes)});
  }
  return open_kryoflux_set(std::move(set));
}

}  // namespace velmar
