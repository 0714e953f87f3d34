// The flux backend: a capture read whole at the drive's first call, each
// track side decoded the first time it is asked for and kept for the run.
// A sector is read only from the capture's track sides where its cylinder
// and head lie under the capture's track mapping, and there only from the
// ID fields that name it; an ID naming another cylinder or head is noted,
// never taken for another track's sector.
#include "disk/flux_drive.h"

#include <algorithm>

#include "disk/decoded_read.h"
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

FluxDrive::FluxDrive(std::unique_ptr<FluxCapture> capture) : loaded_(true), capture_(std::move(capture)) {}

FluxDrive::~FluxDrive() = default;

bool FluxDrive::load() {
  if (!loaded_) {
    loaded_ = true;
    const CaptureFormat* format = capture_format_of(path_);
    if (format != nullptr) capture_ = read_capture(*format, path_);
  }
  return capture_ != nullptr;
}

namespace {

// A sector read at both capture cylinders of its track (a 40-track disk
// read twice in an 80-track drive): its good readings counted together,
// the data of the most that agree kept, and two that differ a conflict.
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
  if (!found.has_reading()) return;
  const bool same = found.data == kept.data &&
                    (found.condition == SectorCondition::Deleted) == (kept.condition == SectorCondition::Deleted);
  const int good = kept.good_readings + found.good_readings;
  if (same) {
    kept.agreeing_readings += found.agreeing_readings;
    if (found.condition == SectorCondition::Conflict) kept.condition = SectorCondition::Conflict;
  } else {
    if (found.agreeing_readings > kept.agreeing_readings) {
      kept.data = found.data;
      kept.agreeing_readings = found.agreeing_readings;
    }
    kept.condition = SectorCondition::Conflict;
  }
  kept.good_readings = good;
  kept.differing_revolutions |= found.differing_revolutions;
}

std::uint32_t side_key(int cylinder, int head) { return id_key(cylinder, head, 0); }

}  // namespace

const TrackMapping& FluxDrive::mapping() {
  if (!mapping_) mapping_ = decide_track_mapping(*capture_, scratch_);
  return *mapping_;
}

const FluxDrive::Side& FluxDrive::decode_side(int cylinder, int head) {
  const std::uint32_t key = side_key(cylinder, head);
  if (const auto at = sides_.find(key); at != sides_.end()) return at->second;
  const std::vector<std::size_t> slots = track_sides_of(mapping(), capture_->tracks(), cylinder, head);
  Side side;
  for (const std::size_t slot : slots) {
    // The first revolution alone first: a clean side needs no more, and the
    // others are converted only for a side that does.
    const bool whole = capture_->read_revolutions(slot, 1, flux_);
    decoded_.clear();
    const MfmDecodeOptions options{.expected_sectors = expected_sectors_};
    if (whole) {
      decode_mfm_track(flux_, decoded_, scratch_, options);
    } else {
      decode_mfm_track(flux_, decoded_, scratch_, options, [&](FluxTrack& flux) { capture_->read_track(slot, flux); });
    }
    for (const DecodedSector& sector : decoded_) {
      if (sector.cylinder != cylinder || sector.head != head) {
        if (std::find(side.foreign.begin(), side.foreign.end(), sector.sector) == side.foreign.end()) {
          side.foreign.push_back(sector.sector);
        }
        continue;
      }
      const auto same = std::find_if(side.own.begin(), side.own.end(),
                                     [&](const DecodedSector& held) { return held.sector == sector.sector; });
      if (same == side.own.end()) {
        side.own.push_back(sector);
      } else {
        merge_reading(*same, sector);
      }
    }
  }
  for (const DecodedSector& sector : side.own) expected_sectors_ = std::max<int>(expected_sectors_, sector.sector);
  return sides_.emplace(key, std::move(side)).first->second;
}

const DecodedSector* FluxDrive::find(int cylinder, int head, int sector) {
  const Side& side = decode_side(cylinder, head);
  const auto at =
      std::find_if(side.own.begin(), side.own.end(), [&](const DecodedSector& held) { return held.sector == sector; });
  return at == side.own.end() ? nullptr : &*at;
}

int FluxDrive::highest_sector_on(int cylinder, int head) {
  int highest = 0;
  for (const DecodedSector& sector : decode_side(cylinder, head).own) highest = std::max<int>(highest, sector.sector);
  return highest;
}

bool FluxDrive::any_sector_on(int cylinder, int head) { return !decode_side(cylinder, head).own.empty(); }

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
    if (mapping().step == 1) {
      for (const int cylinder : {most - 1, most - 10, most - 20, most - 30, most / 2 + 1}) {
        if ((all_cylinders = any_sector_on(cylinder, 0))) break;
      }
    }
    keep([&](const FloppyFormat& f) { return (tracks(f) == most) == all_cylinders; });
  }
  if (differ(heads)) {
    const bool two_sided = any_sector_on(0, 1) || any_sector_on(1, 1);
    keep([&](const FloppyFormat& f) { return (heads(f) == 2) == two_sided; });
  }
  return candidates.empty() ? nullptr : candidates.front();
}

DiskResult FluxDrive::get_drive_parameters(int /*drive*/) {
  // A file that is no valid capture, or one cut short, is a drive with no
  // disk in it: the drive is there (a 1.44 MB one), its reads fail with 80h.
  if (!load()) return drive_parameters_of(*kDrive144);
  // The format from the decoded sectors: sectors per track from the first
  // side that has any, then, where formats of that many sectors differ in
  // them, the cylinders and the sides.
  int per_track = 0;
  for (const auto& [cylinder, head] : {std::pair{0, 0}, {0, 1}, {1, 0}, {1, 1}}) {
    per_track = highest_sector_on(cylinder, head);
    if (per_track != 0) break;
  }
  const FloppyFormat* format = guess_format(per_track);
  return drive_parameters_of(format == nullptr ? *kDrive144 : *format->drive);
}

DiskResult FluxDrive::read_sectors(int /*drive*/, int cylinder, int head, int first_sector, int count,
                                   std::span<std::uint8_t> buffer) {
  if (!load()) return disk_failure(kStatusNotReady);
  if (cylinder < 0 || cylinder > 0xFF || head < 0 || head > 0xFF || first_sector < 1 || count < 1 ||
      first_sector + count - 1 > 0xFF || buffer.size() < static_cast<std::size_t>(count) * kSectorSize) {
    return disk_failure(kStatusSectorNotFound);
  }
  return read_decoded_sectors(
      first_sector, count, buffer, [&](int number) { return find(cylinder, head, number); },
      [&](int number) { return missing_condition(cylinder, head, number); });
}

void FluxDrive::decode_all() {
  // Each track side of the capture stands for the disk's side its place
  // maps to.
  const int step = mapping().step;
  for (const CapturedTrack& track : capture_->tracks()) decode_side(track.cylinder / step, track.head);
}

SectorCondition FluxDrive::missing_condition(int cylinder, int head, int sector) const {
  const auto at = sides_.find(side_key(cylinder, head));
  if (at == sides_.end()) return SectorCondition::NotFound;
  const std::vector<std::uint8_t>& foreign = at->second.foreign;
  return std::find(foreign.begin(), foreign.end(), sector) != foreign.end() ? SectorCondition::WrongCylinder
                                                                            : SectorCondition::NotFound;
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
  for (const auto& [key, side] : sides_) {
    for (const DecodedSector& sector : side.own) {
      if (sector.cylinder > reached || sector.head > 1 || sector.sector < 1 || sector.sector > most_sectors) continue;
      shown.cylinders = std::max(shown.cylinders, sector.cylinder + 1);
      shown.heads = std::max(shown.heads, sector.head + 1);
      shown.sectors_per_track = std::max<int>(shown.sectors_per_track, sector.sector);
    }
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
