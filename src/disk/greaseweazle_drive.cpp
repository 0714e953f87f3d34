// The Greaseweazle backend: the reader's commands for each track side the
// floppy logic asks for, the flux decoded as it arrives.
#include "disk/greaseweazle_drive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "disk/decoded_read.h"
#include "flux/mfm_encoder.h"

namespace velmar {

namespace gw = greaseweazle;

namespace {

// Nominal speeds until the index pulses tell the drive's own.
constexpr double kNominalRevolutionSeconds = 0.2;

bool is_character_device(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISCHR(status.st_mode);
}

std::string port_of(const std::string& path) {
  return path.rfind(kGreaseweazlePrefix, 0) == 0 ? path.substr(std::string(kGreaseweazlePrefix).size()) : path;
}

// The cylinder most of the decoded IDs name; -1 for none.
int cylinder_of_most(const std::vector<DecodedSector>& sectors) {
  std::map<int, int> counts;
  for (const DecodedSector& sector : sectors) ++counts[sector.cylinder];
  int best = -1;
  int most = 0;
  for (const auto& [cylinder, count] : counts) {
    if (count > most) {
      most = count;
      best = cylinder;
    }
  }
  return best;
}

}  // namespace

bool serves_greaseweazle(const std::string& path) {
  if (path.rfind(kGreaseweazlePrefix, 0) == 0) return path.size() > std::string(kGreaseweazlePrefix).size();
  if (!is_character_device(path)) return false;
  const auto identity = usb_identity_of_port(path);
  if (!identity || identity->vendor != gw::kVendorId) return false;
  return identity->product == gw::kProductId ||
         (identity->product == gw::kSharedTestProductId && identity->product_name == "Greaseweazle");
}

std::unique_ptr<DiskService> open_greaseweazle_drive(int drive, const std::string& path) {
  return std::make_unique<GreaseweazleDrive>(port_of(path), drive == kDriveB ? 1 : 0);
}

GreaseweazleDrive::GreaseweazleDrive(std::string port, int unit) : port_(std::move(port)), unit_(unit) {}

GreaseweazleDrive::GreaseweazleDrive(std::unique_ptr<ByteLink> link, int unit) : unit_(unit), link_(std::move(link)) {}

GreaseweazleDrive::~GreaseweazleDrive() {
  if (opened_ && !gone_ && client_) {
    (void)client_->motor(static_cast<std::uint8_t>(unit_), false);
    (void)client_->deselect();
  }
}

bool GreaseweazleDrive::ready() {
  if (opened_) return !gone_;
  opened_ = true;
  if (!link_) link_ = SerialPort::open(port_);
  if (!link_) return gone_ = true, false;
  client_.emplace(*link_);
  const auto info = client_->query_firmware();
  if (!info || !gw::usable(*info)) return gone_ = true, false;
  frequency_ = info->sample_frequency;
  const auto unit = static_cast<std::uint8_t>(unit_);
  if (client_->set_bus_type(gw::kBusIbmPc) != gw::Ack::Okay || client_->select(unit) != gw::Ack::Okay ||
      client_->motor(unit, true) != gw::Ack::Okay) {
    return gone_ = true, false;
  }
  return true;
}

DiskResult GreaseweazleDrive::gone() {
  gone_ = true;
  return disk_failure(kStatusNotReady);
}

DiskStatus GreaseweazleDrive::status_of(gw::Ack ack) {
  switch (ack) {
    case gw::Ack::Okay: return kStatusOk;
    case gw::Ack::NoIndex: return kStatusNotReady;
    case gw::Ack::NoTrack0:
    case gw::Ack::BadCylinder: return kStatusSeekFailed;
    case gw::Ack::WriteProtected: return kStatusWriteProtected;
    case gw::Ack::FluxOverflow:
    case gw::Ack::FluxUnderflow: return kStatusDataError;
    case gw::Ack::Gone: gone_ = true; return kStatusNotReady;
    default: return kStatusNotReady;
  }
}

void GreaseweazleDrive::choose_density(bool high) {
  if (high_density_ == high) return;
  // The density select line, high for the high-density rates (500 kbit/s
  // and 1 Mbit/s), as a PC's controller drives it.
  if (client_->set_pin(gw::kPinDensity, high) == gw::Ack::Okay) high_density_ = high;
}

void GreaseweazleDrive::settle_format(int /*drive*/, const FloppyFormat& format) {
  format_ = &format;
  if (!ready()) return;
  choose_density(format.data_rate >= 500'000);
  if (step_settled_) return;
  step_settled_ = true;
  step_ = 1;
  if (format.tracks > 42) return;
  // A 40-track disk: physical cylinder 2 of an 80-track drive holds its
  // cylinder 1, of a 40-track drive its cylinder 2. A disk that shows
  // neither (blank) is taken for one in an 80-track drive, today's 1.2 MB
  // drive.
  Side probe;
  step_ = 1;
  if (read_once(2, 0, probe) != gw::Ack::Okay) {
    step_ = 2;
    return;
  }
  step_ = cylinder_of_most(probe.sectors) == 2 ? 1 : 2;
}

gw::Ack GreaseweazleDrive::seek_to(int physical_cylinder, int head) {
  if (head_cylinder_ != physical_cylinder) {
    const gw::Ack ack = client_->seek(physical_cylinder);
    if (ack != gw::Ack::Okay) {
      head_cylinder_ = -1;
      return ack;
    }
    head_cylinder_ = physical_cylinder;
  }
  return client_->head(head);
}

gw::Ack GreaseweazleDrive::read_once(int cylinder, int head, Side& side) {
  const int at = physical(cylinder);
  if (const gw::Ack ack = seek_to(at, head); ack != gw::Ack::Okay) return ack;
  const double revolution =
      revolution_ticks_ > 0 ? revolution_ticks_ : kNominalRevolutionSeconds * static_cast<double>(frequency_);
  const auto ticks = static_cast<std::uint32_t>(revolution * (1.0 + kOverlap));
  if (const gw::Ack ack = client_->read_flux(ticks, 0, stream_); ack != gw::Ack::Okay) return ack;
  gw::DecodedStream decoded;
  if (gw::decode_stream(stream_, false, decoded) != gw::StreamError::None) return gw::Ack::Gone;
  // A whole revolution read with no index pulse: no disk turns there.
  if (decoded.index_ticks.empty()) return gw::Ack::NoIndex;
  if (decoded.index_ticks.size() >= 2) {
    revolution_ticks_ =
        static_cast<double>(decoded.index_ticks.back() - decoded.index_ticks[decoded.index_ticks.size() - 2]);
  }
  revolutions_read_ +=
      static_cast<double>(decoded.total_ticks) / (revolution_ticks_ > 0 ? revolution_ticks_ : revolution);

  // The read as revolutions cut at its index pulses, after those read before.
  FluxTrack& piece = scratch_flux_;
  piece.intervals = std::move(decoded.intervals);
  piece.revolution_ends.clear();
  for (const std::size_t before : decoded.index_before) {
    if (before > 0 && before < piece.intervals.size() &&
        (piece.revolution_ends.empty() || piece.revolution_ends.back() < before)) {
      piece.revolution_ends.push_back(before);
    }
  }
  piece.revolution_ends.push_back(piece.intervals.size());
  piece.tick_ns = 1e9 / static_cast<double>(frequency_);
  if (keeper_ != nullptr) keeper_->keep(at, head, piece);

  const std::size_t base = side.flux.intervals.size();
  side.flux.tick_ns = piece.tick_ns;
  side.flux.intervals.insert(side.flux.intervals.end(), piece.intervals.begin(), piece.intervals.end());
  for (const std::size_t end : piece.revolution_ends) side.flux.revolution_ends.push_back(base + end);
  ++side.reads;
  side.sectors.clear();
  decode_mfm_track(side.flux, side.sectors, scratch_);
  return gw::Ack::Okay;
}

const DecodedSector* GreaseweazleDrive::find(const Side& side, int cylinder, int sector) {
  // By its ID's cylinder and number: a side read at the wrong place (a
  // 40-track disk stepped singly) shows another cylinder's sectors.
  const DecodedSector* by_number = nullptr;
  for (const DecodedSector& found : side.sectors) {
    if (found.sector != sector || found.cylinder != cylinder) continue;
    if (found.has_reading() || by_number == nullptr) by_number = &found;
  }
  return by_number;
}

bool GreaseweazleDrive::worth_reading_again(const Side& side, int cylinder, int first_sector, int count) {
  int highest = 0;
  for (const DecodedSector& found : side.sectors) {
    if (found.cylinder == cylinder) highest = std::max<int>(highest, found.sector);
  }
  for (int sector = first_sector; sector < first_sector + count; ++sector) {
    const DecodedSector* found = find(side, cylinder, sector);
    if (found != nullptr && found->has_reading()) continue;
    // Its ID seen, or a gap in the numbering where it would lie, or no ID
    // at all yet: more revolutions may read it. A sector above every
    // number the side shows is not on it.
    if (found != nullptr || sector <= highest || highest == 0) return true;
  }
  return false;
}

DiskResult GreaseweazleDrive::get_drive_parameters(int /*drive*/) {
  if (!ready()) return disk_failure(kStatusNotReady);
  return drive_parameters_of(*kDrive144);
}

DiskResult GreaseweazleDrive::read_sectors(int /*drive*/, int cylinder, int head, int first_sector, int count,
                                           std::span<std::uint8_t> buffer) {
  if (!ready()) return disk_failure(kStatusNotReady);
  if (cylinder < 0 || cylinder > 0x7F || head < 0 || head > 1 || first_sector < 1 || count < 1 ||
      first_sector + count - 1 > 0xFF || buffer.size() < static_cast<std::size_t>(count) * kSectorSize) {
    return disk_failure(kStatusSectorNotFound);
  }
  Side& side = sides_[{cylinder, head}];
  int reads = 0;
  if (side.reads == 0) {
    if (const gw::Ack ack = read_once(cylinder, head, side); ack != gw::Ack::Okay) {
      return disk_failure(status_of(ack));
    }
    ++reads;
  } else if (worth_reading_again(side, cylinder, first_sector, count) && side.reads < kMostReadsPerSide) {
    // Asked again for what did not read: the head goes to a distant
    // cylinder and comes back, so that the sector is met on a fresh
    // approach.
    const int last = format_ != nullptr ? format_->tracks - 1 : kDrive144->max_cylinder;
    const int distant = cylinder < (last + 1) / 2 ? last : 0;
    if (const gw::Ack ack = seek_to(physical(distant), head); ack != gw::Ack::Okay) {
      return disk_failure(status_of(ack));
    }
  }
  while (reads < kReadsPerCall && side.reads < kMostReadsPerSide &&
         worth_reading_again(side, cylinder, first_sector, count)) {
    if (const gw::Ack ack = read_once(cylinder, head, side); ack != gw::Ack::Okay) {
      return disk_failure(status_of(ack));
    }
    ++reads;
  }
  return read_decoded_sectors(
      first_sector, count, buffer, [&](int number) { return find(side, cylinder, number); },
      [&](int number) {
        // An ID of its number naming another cylinder: read at the wrong place.
        const bool elsewhere = std::any_of(side.sectors.begin(), side.sectors.end(), [&](const DecodedSector& found) {
          return found.sector == number && found.cylinder != cylinder;
        });
        return elsewhere ? SectorCondition::WrongCylinder : SectorCondition::NotFound;
      });
}

DiskResult GreaseweazleDrive::write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                            std::span<const std::uint8_t> buffer) {
  if (!ready()) return disk_failure(kStatusNotReady);
  if (cylinder < 0 || cylinder > 0x7F || head < 0 || head > 1 || first_sector < 1 || count < 1 ||
      first_sector + count - 1 > 0xFF || buffer.size() < static_cast<std::size_t>(count) * kSectorSize) {
    return disk_failure(kStatusSectorNotFound);
  }
  const FloppyFormat* format = format_;
  if (format == nullptr || format->sectors_per_track < first_sector + count - 1) {
    for (const FloppyFormat& candidate : floppy_formats) {
      if (candidate.sectors_per_track == first_sector + count - 1) format = &candidate;
      if (format != nullptr && format != format_) break;
    }
  }
  if (format == nullptr || format->sectors_per_track < first_sector + count - 1) {
    return disk_failure(kStatusSectorNotFound);
  }
  const int per_track = format->sectors_per_track;
  // The whole side is written: sectors not given are read first.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(per_track) * kSectorSize);
  if (first_sector != 1 || count != per_track) {
    const DiskResult existing = read_sectors(drive, cylinder, head, 1, per_track, data);
    if (existing.failed) return existing;
  }
  std::copy_n(buffer.begin(), static_cast<std::size_t>(count) * kSectorSize,
              data.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(first_sector - 1) * kSectorSize));

  // The drive's own speed, from one read of the side, before anything is
  // written (a disk that does not turn is not written).
  Side before;
  if (revolution_ticks_ <= 0) {
    if (const gw::Ack ack = read_once(cylinder, head, before); ack != gw::Ack::Okay) {
      return disk_failure(status_of(ack));
    }
  }
  const double revolution_seconds =
      (revolution_ticks_ > 0 ? revolution_ticks_ : kNominalRevolutionSeconds * frequency_) / frequency_;
  // The same cells a revolution as the format's drive writes them.
  const double rate = format->data_rate * (60.0 / format->rpm) / revolution_seconds;
  std::vector<MfmSector> sectors;
  for (int s = 1; s <= per_track; ++s) {
    sectors.push_back({.cylinder = static_cast<std::uint8_t>(cylinder),
                       .head = static_cast<std::uint8_t>(head),
                       .sector = static_cast<std::uint8_t>(s),
                       .size_code = 2,
                       .data = std::span<const std::uint8_t>(data).subspan(
                           static_cast<std::size_t>(s - 1) * kSectorSize, kSectorSize),
                       .deleted = false});
  }
  const MfmTrackBytes bytes =
      mfm_track_bytes(sectors, standard_gaps(*format), mfm_track_length(format->data_rate, format->rpm));
  const std::vector<double> flux_ns = mfm_flux_ns(mfm_cells(bytes), rate);
  const std::vector<std::uint32_t> ticks = flux_ticks(flux_ns, 1e9 / frequency_);
  const std::vector<std::uint8_t> stream = gw::encode_write_stream(ticks, frequency_);

  for (int attempt = 1; attempt <= kWriteAttempts; ++attempt) {
    if (const gw::Ack ack = seek_to(physical(cylinder), head); ack != gw::Ack::Okay) {
      return disk_failure(status_of(ack));
    }
    if (const gw::Ack ack = client_->write_flux(stream, true); ack != gw::Ack::Okay) {
      return disk_failure(status_of(ack));
    }
    // Read back: what the side held before is no longer on it.
    Side& side = sides_[{cylinder, head}];
    side = Side{};
    if (const gw::Ack ack = read_once(cylinder, head, side); ack != gw::Ack::Okay) {
      return disk_failure(status_of(ack));
    }
    bool same = true;
    for (int s = 1; s <= per_track && same; ++s) {
      const DecodedSector* found = find(side, cylinder, s);
      same = found != nullptr && found->condition == SectorCondition::Good &&
             std::equal(found->data.begin(), found->data.end(),
                        data.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(s - 1) * kSectorSize));
    }
    if (same) return {.failed = false, .status = kStatusOk, .count = static_cast<std::uint8_t>(count)};
  }
  sides_.erase({cylinder, head});
  return disk_failure(kStatusDataError);
}

}  // namespace velmar
