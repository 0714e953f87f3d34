// The table of drive backends and the bay that routes each drive's calls to
// its own.
#include "disk/drive_bay.h"

#include <cstdlib>
#include <utility>

#include "disk/flux_drive.h"
#include "disk/greaseweazle_drive.h"
#include "disk/host_disk.h"

namespace velmar {

namespace {

bool any_path(const std::string& /*path*/) { return true; }

// Only the drive asked for gets the path; the other is left empty. Drive 1 with path p is built
// from an empty string and p, so the service is called with the same drive number the bay uses.
std::unique_ptr<DiskService> open_host_drive(int drive, const std::string& path) {
  return std::make_unique<HostDiskService>(drive == kDriveA ? path : std::string(),
                                           drive == kDriveB ? path : std::string());
}

// A new backend is one more row in front of the last, which serves any path.
constexpr DriveBackend kBackends[] = {
    {"Greaseweazle USB flux reader (its serial port, or gw:PORT)", serves_greaseweazle, open_greaseweazle_drive},
    {"flux capture (SuperCard Pro file or KryoFlux stream set)", serves_flux_capture, open_flux_drive},
    {"host block device or virtual floppy", any_path, open_host_drive},
};

// Guards each index into paths_ and backends_, which hold kDriveCount entries.
bool is_drive(int drive) { return drive >= 0 && drive < kDriveCount; }

}  // namespace

std::span<const DriveBackend> drive_backends() { return kBackends; }

// The first row that serves the path decides alone: what its open returns is handed back, even
// null, and no later row is tried. As the last row takes any path, it must stay last or the rows
// after it would never be reached.
std::unique_ptr<DiskService> open_drive_backend(int drive, const std::string& path) {
  for (const DriveBackend& backend : drive_backends()) {
    if (backend.serves(path)) return backend.open(drive, path);
  }
  return nullptr;
}

std::string drive_path_from_environment(int drive) {
  const char* variable = drive == kDriveA ? "VELMAR_DRIVE_A" : "VELMAR_DRIVE_B";
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0') return value;
  // A drive number other than kDriveA is treated as B: here, as in the choice of the variable
  // above.
  return drive == kDriveA ? "/dev/fd0" : "/dev/fd1";
}

DriveBay::DriveBay(std::array<std::string, kDriveCount> paths) : paths_(std::move(paths)) {}

// The one place where a backend is opened and kept. An invalid drive or an empty path returns
// before anything changes, so last_drive_ still names the drive used before. If opening gives
// null, nothing is kept and the next call tries again.
DiskService* DriveBay::backend(int drive) {
  if (!is_drive(drive) || paths_[static_cast<std::size_t>(drive)].empty()) return nullptr;
  auto& kept = backends_[static_cast<std::size_t>(drive)];
  if (!kept) kept = open_drive_backend(drive, paths_[static_cast<std::size_t>(drive)]);
  last_drive_ = drive;
  return kept.get();
}

// The drive number is passed on unchanged, because the backend was opened as that drive. With no
// backend the caller gets an ordinary failed result, status 80h and count 0, and needs no null
// check of its own.
DiskResult DriveBay::get_drive_parameters(int drive) {
  DiskService* service = backend(drive);
  return service != nullptr ? service->get_drive_parameters(drive) : disk_failure(kStatusNotReady);
}

DiskResult DriveBay::read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                  std::span<std::uint8_t> buffer) {
  DiskService* service = backend(drive);
  return service != nullptr ? service->read_sectors(drive, cylinder, head, first_sector, count, buffer)
                            : disk_failure(kStatusNotReady);
}

DiskResult DriveBay::write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                   std::span<const std::uint8_t> buffer) {
  DiskService* service = backend(drive);
  return service != nullptr ? service->write_sectors(drive, cylinder, head, first_sector, count, buffer)
                            : disk_failure(kStatusNotReady);
}

void DriveBay::pause_between_attempts() {
  // The call carries no drive number, so last_drive_ stands in for it: after a failed read of B:
  // it is 1, and B:'s backend waits. Before any transfer it is A:, whose backend may be opened by
  // this call.
  if (DiskService* service = backend(last_drive_)) service->pause_between_attempts();
}

void DriveBay::settle_format(int drive, const FloppyFormat& format) {
  if (DiskService* service = backend(drive)) service->settle_format(drive, format);
}

bool DriveBay::keep_flux(int drive, FluxKeeper* keeper) {
  DiskService* service = backend(drive);
  return service != nullptr && service->keep_flux(drive, keeper);
}

bool DriveBay::is_medium_of(int drive, const std::string& path) const {
  if (!is_drive(drive) || paths_[static_cast<std::size_t>(drive)].empty()) return false;
  // Asked before the drive's first transfer too: a backend opened for the
  // question alone would be opened again, so a fresh one answers it.
  if (const auto& kept = backends_[static_cast<std::size_t>(drive)]) return kept->is_medium_of(drive, path);
  // The fresh backend is dropped on return; backends_ and last_drive_ stay as they were, which
  // this const method requires.
  const auto fresh = open_drive_backend(drive, paths_[static_cast<std::size_t>(drive)]);
  return fresh != nullptr && fresh->is_medium_of(drive, path);
}

std::optional<MediumGeometry> DriveBay::medium_geometry(int drive) {
  DiskService* service = backend(drive);
  return service != nullptr ? service->medium_geometry(drive) : std::nullopt;
}

DriveBay host_drive_bay() {
  // The order of the two paths matters, since paths_ is indexed by drive number: A: is 0, B: is 1.
  // The environment is read once, here, so a later change to it does not move a drive of this bay.
  return DriveBay({drive_path_from_environment(kDriveA), drive_path_from_environment(kDriveB)});
}

}  // namespace velmar
