// KryoFlux stream files: the blocks of each file walked once when the set
// is opened, to refuse a damaged or cut-short one, and again for a track
// side's flux when it is read.
#include "flux/kryoflux_stream.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "host/host_path.h"

namespace velmar {

namespace {

constexpr double kDefaultSampleClock = 18'432'000.0 * 73.0 / 14.0 / 4.0;
constexpr std::uint8_t kFlux2Last = 0x07;
constexpr std::uint8_t kNop1 = 0x08;
constexpr std::uint8_t kNop2 = 0x09;
constexpr std::uint8_t kNop3 = 0x0A;
constexpr std::uint8_t kOverflow = 0x0B;
constexpr std::uint8_t kFlux3 = 0x0C;
constexpr std::uint8_t kOutOfBand = 0x0D;
constexpr std::uint8_t kOobIndex = 0x02;
constexpr std::uint8_t kOobStreamEnd = 0x03;
constexpr std::uint8_t kOobInfo = 0x04;
constexpr std::uint8_t kOobEndOfFile = 0x0D;
constexpr std::size_t kOobHeaderSize = 4;
// More index pulses than any capture holds revolutions are not kept.
constexpr std::size_t kMostIndexes = 1024;
// Overflow blocks add up to no more than this: far beyond any MFM cell.
constexpr std::uint32_t kLongestInterval = 0x4000'0000u;

// The sample clock an info text names ("sck=24027428.57, ..."), or the
// one given when it names none that a board could have.
double sample_clock_in(std::string_view text, double clock) {
  const std::size_t at = text.find("sck=");
  if (at == std::string_view::npos) return clock;
  std::string number;
  for (std::size_t i = at + 4; i < text.size() && number.size() < 32; ++i) {
    const char c = text[i];
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') break;
    number.push_back(c);
  }
  const double value = std::strtod(number.c_str(), nullptr);
  return value >= 1e6 && value <= 1e9 ? value : clock;
}

// Walks the stream's blocks, handing each flux value to sink with the
// stream position just past its block, and the stream position of each
// index pulse to on_index. Returns the sample clock, or 0 when the stream
// is damaged: a block cut off by the end of the file, or no stream end
// block before it.
template <typename Sink, typename IndexSink>
double walk_stream(std::span<const std::uint8_t> bytes, Sink&& sink, IndexSink&& on_index) {
  double clock = kDefaultSampleClock;
  std::uint32_t overflow = 0;
  bool ended = false;
  std::size_t at = 0;
  std::uint64_t position = 0;  // of the non-OOB blocks
  const std::size_t size = bytes.size();
  std::size_t length = 1;
  const auto flux = [&](std::uint32_t value) {
    sink(std::min(overflow + value, kLongestInterval), position + length);
    overflow = 0;
  };
  while (at < size) {
    const std::uint8_t code = bytes[at];
    length = 1;
    // Most blocks are one byte of one flux value: taken first.
    if (code > kOutOfBand) {
      flux(code);
      ++position;
      ++at;
      continue;
    }
    if (code <= kFlux2Last) {
      length = 2;
      if (at + length > size) return 0.0;
      flux((static_cast<std::uint32_t>(code) << 8) | bytes[at + 1]);
    } else if (code == kNop1) {
    } else if (code == kNop2) {
      length = 2;
    } else if (code == kNop3) {
      length = 3;
    } else if (code == kOverflow) {
      overflow = std::min(overflow + 0x10000u, kLongestInterval);
    } else if (code == kFlux3) {
      length = 3;
      if (at + length > size) return 0.0;
      flux(be16(bytes, at + 1));
    } else if (code == kOutOfBand) {
      if (at + 2 <= size && bytes[at + 1] == kOobEndOfFile) break;  // nothing after it counts
      if (at + kOobHeaderSize > size) return 0.0;
      const std::uint8_t type = bytes[at + 1];
      const std::size_t payload = le16(bytes, at + 2);
      length = kOobHeaderSize + payload;
      if (at + length > size) return 0.0;
      if (type == kOobStreamEnd) ended = true;
      if (type == kOobIndex && payload >= 4) on_index(le32(bytes, at + kOobHeaderSize));
      if (type == kOobInfo) {
        const auto text = bytes.subspan(at + kOobHeaderSize, payload);
        clock = sample_clock_in(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), clock);
      }
    }
    if (at + length > size) return 0.0;
    if (code != kOutOfBand) position += length;
    at += length;
  }
  return ended ? clock : 0.0;
}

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

  // A revolution ends at each index pulse after the first: the flux before
  // the first pulse goes with the first revolution, so that the partial
  // revolutions at the two ends of the stream make up one.
  void read_track(std::size_t track, FluxTrack& flux) const override {
    flux.intervals.clear();
    flux.revolution_ends.clear();
    const std::vector<std::uint32_t>& indexes = streams_[track].indexes;
    const std::vector<std::uint8_t>& bytes = streams_[track].file.bytes;
    // Converted in bulk: no stream holds more flux values than bytes, so
    // the intervals are sized once and written in place.
    flux.intervals.resize(std::min(bytes.size(), kMostIntervalsPerSide));
    std::uint32_t* out = flux.intervals.data();
    const std::size_t room = flux.intervals.size();
    std::size_t made = 0;
    constexpr std::uint64_t kNoIndex = ~std::uint64_t{0};
    std::size_t next = 1;
    std::uint64_t next_index = next < indexes.size() ? indexes[next] : kNoIndex;
    const double clock = walk_stream(
        bytes,
        [&](std::uint32_t value, std::uint64_t past) {
          if (made == room) return;
          // The index pulse fell in this flux value: it begins the next revolution.
          while (next_index < past) {
            flux.revolution_ends.push_back(made);
            ++next;
            next_index = next < indexes.size() ? indexes[next] : kNoIndex;
          }
          out[made++] = value;
        },
        [](std::uint32_t) {});
    flux.intervals.resize(made);
    flux.revolution_ends.push_back(made);
    flux.tick_ns = 1e9 / (clock > 0.0 ? clock : kDefaultSampleClock);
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
    const double clock = walk_stream(
        stream.file.bytes, [](std::uint32_t, std::uint64_t) {},
        [&](std::uint32_t position) {
          if (stream.indexes.size() < kMostIndexes && (stream.indexes.empty() || position >= stream.indexes.back())) {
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
