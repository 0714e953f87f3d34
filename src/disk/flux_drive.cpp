// The flux backend: a capture read whole at the drive's first call, each
// track side decoded the first time it is asked for and kept for the run.
// A sector is looked up by its ID: first in the capture's track side where
// the disk's cylinder should lie, then, when it is not there, in all of
// them, so that odd numbering or stepping still finds it.
#include "disk/flux_drive.h"

#include <algorithm>
#include <map>

#include "disk/kryoflux_stream.h"
#include "disk/scp_capture.h"
#include "host/host_directory.h"
#include "host/host_file.h"
#include "host/host_system.h"

namespace velmar {

namespace {

// ---- Host access: everything the backend asks of the host, through the
// host layer.

// Larger than any capture of a floppy (five revolutions of a 1.44 MB disk
// are under 200 MB): a file beyond it is not read.
constexpr std::int64_t kLargestCapture = std::int64_t{1} << 30;

enum class PathKind { None, File, Directory };

PathKind kind_of(const std::string& path) {
  HostStatus status;
  if (!host_system().status_at(kWorkingDirectory, path, true, status)) return PathKind::None;
  if (status.type == HostFileType::Regular) return PathKind::File;
  if (status.type == HostFileType::Directory) return PathKind::Directory;
  return PathKind::None;
}

// The whole of a regular file, or up to limit bytes of its start; empty
// when it cannot be read (or is larger than any capture).
std::optional<std::vector<std::uint8_t>> read_host_file(const std::string& path, std::int64_t limit = kLargestCapture) {
  using namespace host_open;
  std::optional<HostFile> file = HostFile::open_with_flags(path, kRead | kNonBlocking | kNoControllingTerminal);
  if (!file) return std::nullopt;
  const std::optional<HostStatus> status = file->status();
  if (!status || status->type != HostFileType::Regular || (status->size > kLargestCapture && limit >= status->size)) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> content(static_cast<std::size_t>(std::min(status->size, limit)));
  if (!file->read_exactly(content)) return std::nullopt;
  return content;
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

// ---- Which files make the capture.

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct StreamPath {
  std::string path;
  CapturedTrack track;
};

// The stream files of the set at path: all of a directory's with the
// prefix most of them share, or those of one file's prefix beside it.
std::vector<StreamPath> stream_set_at(const std::string& path, PathKind kind) {
  const std::string directory = kind == PathKind::Directory ? path : directory_of(path);
  std::map<std::string, std::vector<StreamPath>> by_prefix;
  for (const std::string& name : names_in_directory(directory)) {
    StreamName parsed;
    if (parse_stream_name(name, parsed)) by_prefix[parsed.prefix].push_back({directory + "/" + name, parsed.track});
  }
  if (kind == PathKind::File) {
    StreamName own;
    if (!parse_stream_name(name_of(path), own)) return {};
    return by_prefix[own.prefix];
  }
  std::vector<StreamPath> chosen;
  for (auto& [prefix, files] : by_prefix) {
    if (files.size() > chosen.size()) chosen = std::move(files);
  }
  return chosen;
}

bool is_scp_file(const std::string& path) {
  const auto start = read_host_file(path, 3);
  return start && looks_like_scp(*start);
}

std::unique_ptr<FluxCapture> read_capture(const std::string& path) {
  const PathKind kind = kind_of(path);
  if (kind == PathKind::File && is_scp_file(path)) {
    auto file = read_host_file(path);
    return file ? open_scp_capture(std::move(*file)) : nullptr;
  }
  if (kind == PathKind::None) return nullptr;
  std::vector<StreamFile> files;
  for (const StreamPath& stream : stream_set_at(path, kind)) {
    auto bytes = read_host_file(stream.path);
    if (!bytes) return nullptr;
    files.push_back({stream.track, std::move(*bytes)});
  }
  return open_kryoflux_set(std::move(files));
}

// ---- The drive.

std::uint32_t id_key(int cylinder, int head, int sector) {
  return (static_cast<std::uint32_t>(cylinder) << 16) | (static_cast<std::uint32_t>(head) << 8) |
         static_cast<std::uint32_t>(sector);
}

}  // namespace

bool serves_flux_capture(const std::string& path) {
  StreamName name;
  switch (kind_of(path)) {
    case PathKind::File: return is_scp_file(path) || parse_stream_name(name_of(path), name);
    case PathKind::Directory: return !stream_set_at(path, PathKind::Directory).empty();
    case PathKind::None: return false;
  }
  return false;
}

std::unique_ptr<DiskService> open_flux_drive(int /*drive*/, const std::string& path) {
  return std::make_unique<FluxDrive>(path);
}

FluxDrive::FluxDrive(std::string path) : path_(std::move(path)) {}

FluxDrive::FluxDrive(std::unique_ptr<FluxCapture> capture) : loaded_(true), capture_(std::move(capture)) {
  if (capture_) {
    slot_decoded_.assign(capture_->tracks().size(), false);
    slot_cylinder_.assign(capture_->tracks().size(), -1);
  }
}

FluxDrive::~FluxDrive() = default;

bool FluxDrive::load() {
  if (!loaded_) {
    loaded_ = true;
    capture_ = read_capture(path_);
    if (capture_) {
      slot_decoded_.assign(capture_->tracks().size(), false);
      slot_cylinder_.assign(capture_->tracks().size(), -1);
    }
  }
  return capture_ != nullptr;
}

void FluxDrive::decode_slot(std::size_t slot) {
  if (slot_decoded_[slot]) return;
  slot_decoded_[slot] = true;
  const double tick_ns = capture_->read_flux(slot, flux_);
  decoded_.clear();
  decode_mfm_track(flux_, tick_ns, decoded_, scratch_);
  std::map<int, int> cylinders;
  for (const DecodedSector& sector : decoded_) {
    ++cylinders[sector.cylinder];
    const std::uint32_t key = id_key(sector.cylinder, sector.head, sector.sector);
    const auto [at, added] = by_id_.try_emplace(key, sectors_.size());
    if (added) {
      sectors_.push_back(sector);
    } else if (!sectors_[at->second].data_good && sector.data_good) {
      sectors_[at->second] = sector;
    }
  }
  int most = 0;
  for (const auto& [cylinder, count] : cylinders) {
    if (count > most) {
      most = count;
      slot_cylinder_[slot] = cylinder;
    }
  }
}

int FluxDrive::step() {
  if (step_ != 0) return step_;
  step_ = 1;
  // A 40-track disk captured in an 80-track drive holds its cylinder 1 at
  // capture cylinder 2 (and 2 at 4...): the first side that shows IDs tells.
  const auto& tracks = capture_->tracks();
  for (int at = 2; at <= 8; at += 2) {
    for (std::size_t slot = 0; slot < tracks.size(); ++slot) {
      if (tracks[slot].cylinder != at) continue;
      decode_slot(slot);
      if (slot_cylinder_[slot] == at / 2) return step_ = 2;
      if (slot_cylinder_[slot] == at) return step_;
    }
  }
  return step_;
}

void FluxDrive::decode_side(int cylinder, int head) {
  const std::uint32_t side = id_key(cylinder, head, 0);
  if (std::find(sides_decoded_.begin(), sides_decoded_.end(), side) != sides_decoded_.end()) return;
  sides_decoded_.push_back(side);
  const int stride = step();
  const auto& tracks = capture_->tracks();
  for (std::size_t slot = 0; slot < tracks.size(); ++slot) {
    const int at = tracks[slot].cylinder;
    if (tracks[slot].head == head && at >= cylinder * stride && at < (cylinder + 1) * stride) decode_slot(slot);
  }
}

const DecodedSector* FluxDrive::find(int cylinder, int head, int sector) {
  decode_side(cylinder, head);
  const std::uint32_t key = id_key(cylinder, head, sector);
  auto at = by_id_.find(key);
  if ((at == by_id_.end() || !sectors_[at->second].data_good) && !all_decoded_) {
    // Not where the numbering puts it: the IDs of every side decide.
    all_decoded_ = true;
    for (std::size_t slot = 0; slot < slot_decoded_.size(); ++slot) decode_slot(slot);
    at = by_id_.find(key);
  }
  return at == by_id_.end() ? nullptr : &sectors_[at->second];
}

int FluxDrive::highest_sector_on(int cylinder, int head) {
  decode_side(cylinder, head);
  int highest = 0;
  for (const DecodedSector& sector : sectors_) {
    if (sector.cylinder == cylinder && sector.head == head) highest = std::max<int>(highest, sector.sector);
  }
  return highest;
}

bool FluxDrive::any_sector_on(int cylinder, int head, int lowest_cylinder) {
  decode_side(cylinder, head);
  return std::any_of(sectors_.begin(), sectors_.end(), [&](const DecodedSector& sector) {
    return sector.head == head && sector.cylinder >= lowest_cylinder;
  });
}

const FloppyFormat* FluxDrive::guess_format(int per_track) {
  if (per_track < 1) return nullptr;
  // The formats with the fewest sectors per track that hold per_track.
  int fewest = 0;
  for (const FloppyFormat& format : floppy_formats) {
    const int sectors = format.sectors_per_track;
    if (sectors >= per_track && (fewest == 0 || sectors < fewest)) fewest = sectors;
  }
  std::vector<const FloppyFormat*> candidates;
  for (const FloppyFormat& format : floppy_formats) {
    if (format.sectors_per_track == fewest) candidates.push_back(&format);
  }
  if (candidates.empty()) return nullptr;
  const auto keep = [&](auto&& wanted) { std::erase_if(candidates, [&](const FloppyFormat* f) { return !wanted(*f); }); };
  const auto differ = [&](auto&& field) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const FloppyFormat* f) { return field(*f) != field(*candidates.front()); });
  };
  const auto tracks = [](const FloppyFormat& f) { return int{f.tracks}; };
  const auto heads = [](const FloppyFormat& f) { return int{f.heads}; };
  if (differ(tracks)) {
    // Sectors on the second half of the cylinders of a capture read track
    // by track: a disk of the most cylinders.
    int most = 0;
    for (const FloppyFormat* format : candidates) most = std::max(most, tracks(*format));
    bool all_cylinders = false;
    if (step() == 1) {
      for (const int cylinder : {most - 1, most - 10, most - 20, most - 30, most / 2 + 1}) {
        if ((all_cylinders = any_sector_on(cylinder, 0, most / 2))) break;
      }
    }
    keep([&](const FloppyFormat& f) { return (tracks(f) == most) == all_cylinders; });
  }
  if (differ(heads)) {
    const bool two_sided = any_sector_on(0, 1, 0) || any_sector_on(1, 1, 0);
    keep([&](const FloppyFormat& f) { return (heads(f) == 2) == two_sided; });
  }
  return candidates.empty() ? nullptr : candidates.front();
}

DiskResult FluxDrive::get_drive_parameters(int /*drive*/) {
  if (!load()) return disk_failure(kStatusNotReady);
  // The format from the decoded sectors: sectors per track from the first
  // side that has any, then, where formats of that many sectors differ in
  // them, the cylinders and the sides.
  int per_track = 0;
  for (const auto& [cylinder, head] : {std::pair{0, 0}, {0, 1}, {1, 0}, {1, 1}}) {
    per_track = highest_sector_on(cylinder, head);
    if (per_track != 0) break;
  }
  const FloppyFormat* format = guess_format(per_track);
  const FloppyDrive& maxima = format == nullptr ? *kDrive144 : *format->drive;
  return {.failed = false,
          .status = kStatusOk,
          .count = 0,
          .max_cylinder = maxima.max_cylinder,
          .max_sector = maxima.max_sector,
          .max_head = maxima.max_head};
}

DiskResult FluxDrive::read_sectors(int /*drive*/, int cylinder, int head, int first_sector, int count,
                                   std::span<std::uint8_t> buffer) {
  if (!load()) return disk_failure(kStatusNotReady);
  if (cylinder < 0 || cylinder > 0xFF || head < 0 || head > 0xFF || first_sector < 1 || count < 1 ||
      first_sector + count - 1 > 0xFF || buffer.size() < static_cast<std::size_t>(count) * kSectorSize) {
    return disk_failure(kStatusSectorNotFound);
  }
  for (int i = 0; i < count; ++i) {
    const DecodedSector* sector = find(cylinder, head, first_sector + i);
    if (sector == nullptr) return disk_failure(kStatusSectorNotFound);
    if (!sector->data_good) return disk_failure(kStatusDataError);
    std::copy(sector->data.begin(), sector->data.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * kSectorSize));
  }
  return {.failed = false, .status = kStatusOk, .count = static_cast<std::uint8_t>(count)};
}

DiskResult FluxDrive::write_sectors(int /*drive*/, int /*cylinder*/, int /*head*/, int /*first_sector*/, int /*count*/,
                                    std::span<const std::uint8_t> /*buffer*/) {
  return disk_failure(load() ? kStatusWriteProtected : kStatusNotReady);
}

bool FluxDrive::is_medium_of(int /*drive*/, const std::string& path) const {
  if (path_.empty()) return false;
  const PathKind kind = kind_of(path_);
  if (kind == PathKind::File && is_same_host_file(path_, path)) return true;
  if (kind == PathKind::None || (kind == PathKind::File && is_scp_file(path_))) return false;
  const auto set = stream_set_at(path_, kind);
  return std::any_of(set.begin(), set.end(),
                     [&](const StreamPath& stream) { return is_same_host_file(stream.path, path); });
}

}  // namespace velmar
