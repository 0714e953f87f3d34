// The flux backend: a capture read whole at the drive's first call, each
// track side decoded the first time it is asked for and kept for the run.
// A sector is looked up by its ID: first in the capture's track side where
// the disk's cylinder should lie, then, when it is not there, in all of
// them, so that odd numbering or stepping still finds it.
#include "disk/flux_drive.h"

#include <algorithm>
#include <map>

#include "flux/capture_formats.h"
#include "host/host_file.h"

namespace velmar {

namespace {

// ---- The drive.

std::uint32_t id_key(int cylinder, int head, int sector) {
  return (static_cast<std::uint32_t>(cylinder) << 16) | (static_cast<std::uint32_t>(head) << 8) |
         static_cast<std::uint32_t>(sector);
}

}  // namespace

bool serves_flux_capture(const std::string& path) { return capture_format_of(path) != nullptr; }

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
    const CaptureFormat* format = capture_format_of(path_);
    if (format != nullptr) capture_ = read_capture(*format, path_);
    if (capture_) {
      slot_decoded_.assign(capture_->tracks().size(), false);
      slot_cylinder_.assign(capture_->tracks().size(), -1);
    }
  }
  return capture_ != nullptr;
}

namespace {

// A sector read at more than one capture cylinder (a 40-track disk read
// twice in an 80-track drive) takes its first good reading; a second good
// one that differs makes it a conflict.
void merge_reading(DecodedSector& kept, const DecodedSector& found) {
  kept.crc_checks += found.crc_checks;
  if (!kept.has_reading()) {
    if (found.has_reading() || kept.condition == SectorCondition::NoData) {
      const int checks = kept.crc_checks;
      kept = found;
      kept.crc_checks = checks;
    }
    return;
  }
  if (found.has_reading() && (found.data != kept.data || (found.condition == SectorCondition::Deleted) !=
                                                             (kept.condition == SectorCondition::Deleted))) {
    kept.condition = SectorCondition::Conflict;
  }
}

}  // namespace

void FluxDrive::decode_slot(std::size_t slot) {
  if (slot_decoded_[slot]) return;
  slot_decoded_[slot] = true;
  capture_->read_track(slot, flux_);
  decoded_.clear();
  decode_mfm_track(flux_, decoded_, scratch_);
  std::map<int, int> cylinders;
  for (const DecodedSector& sector : decoded_) {
    ++cylinders[sector.cylinder];
    const std::uint32_t key = id_key(sector.cylinder, sector.head, sector.sector);
    const auto [at, added] = by_id_.try_emplace(key, sectors_.size());
    if (added) {
      sectors_.push_back(sector);
    } else {
      merge_reading(sectors_[at->second], sector);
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
  if ((at == by_id_.end() || !sectors_[at->second].has_reading()) && !all_decoded_) {
    // Not where the numbering puts it: the IDs of every side decide.
    decode_all();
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
  const auto keep = [&](auto&& wanted) {
    std::erase_if(candidates, [&](const FloppyFormat* f) { return !wanted(*f); });
  };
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
  // A file that is no valid capture, or one cut short, is a drive with no
  // disk in it: the drive is there (a 1.44 MB one), its reads fail with 80h.
  if (!load()) {
    return {.failed = false,
            .status = kStatusOk,
            .count = 0,
            .max_cylinder = kDrive144->max_cylinder,
            .max_sector = kDrive144->max_sector,
            .max_head = kDrive144->max_head};
  }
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
  DiskResult result{.failed = false, .status = kStatusOk, .count = static_cast<std::uint8_t>(count)};
  // The call ends at the sector that fails, with that sector's outcome.
  const auto fail = [&](DiskStatus status, SectorCondition condition) {
    result.reach({.status = status, .condition = condition});
    result.failed = true;
    result.status = status;
    result.count = 0;
    return result;
  };
  for (int i = 0; i < count; ++i) {
    const DecodedSector* sector = find(cylinder, head, first_sector + i);
    if (sector == nullptr) return fail(kStatusSectorNotFound, SectorCondition::NotFound);
    const SectorCondition condition = sector->condition;
    if (condition != SectorCondition::Good && condition != SectorCondition::Conflict &&
        condition != SectorCondition::Deleted) {
      return fail(kStatusDataError, condition);
    }
    std::copy(sector->data.begin(), sector->data.end(),
              buffer.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * kSectorSize));
    if (condition == SectorCondition::Conflict) return fail(kStatusDataError, condition);
    if (condition == SectorCondition::Deleted) return fail(kStatusAddressMarkNotFound, condition);
    result.reach({.status = kStatusOk, .condition = SectorCondition::Good});
  }
  return result;
}

void FluxDrive::decode_all() {
  if (all_decoded_) return;
  all_decoded_ = true;
  for (std::size_t slot = 0; slot < slot_decoded_.size(); ++slot) decode_slot(slot);
}

std::optional<MediumGeometry> FluxDrive::medium_geometry(int /*drive*/) {
  if (geometry_) return *geometry_;
  geometry_.emplace();
  if (!load()) return std::nullopt;
  decode_all();
  // An ID field counts when it names a cylinder the capture reached, a
  // side of a two-headed drive and a sector number a format may have: a
  // stray ID that names another place does not make the disk larger.
  int reached = 0;
  for (const CapturedTrack& track : capture_->tracks()) reached = std::max(reached, track.cylinder);
  int most_sectors = 0;
  for (const FloppyFormat& format : floppy_formats) {
    most_sectors = std::max<int>(most_sectors, format.sectors_per_track);
  }
  MediumGeometry shown;
  for (const DecodedSector& sector : sectors_) {
    if (sector.cylinder > reached || sector.head > 1 || sector.sector < 1 || sector.sector > most_sectors) continue;
    shown.cylinders = std::max(shown.cylinders, sector.cylinder + 1);
    shown.heads = std::max(shown.heads, sector.head + 1);
    shown.sectors_per_track = std::max<int>(shown.sectors_per_track, sector.sector);
  }
  if (shown.cylinders != 0) *geometry_ = shown;
  return *geometry_;
}

DiskResult FluxDrive::write_sectors(int /*drive*/, int /*cylinder*/, int /*head*/, int /*first_sector*/, int /*count*/,
                                    std::span<const std::uint8_t> /*buffer*/) {
  return disk_failure(load() ? kStatusWriteProtected : kStatusNotReady);
}

bool FluxDrive::is_medium_of(int /*drive*/, const std::string& path) const {
  if (path_.empty()) return false;
  if (is_same_host_file(path_, path)) return true;
  const CaptureFormat* format = capture_format_of(path_);
  if (format == nullptr) return false;
  const std::vector<CaptureFileName> files = format->files(path_);
  return std::any_of(files.begin(), files.end(),
                     [&](const CaptureFileName& file) { return is_same_host_file(file.path, path); });
}

}  // namespace velmar
