// The host disk layer over the host layer's files, with the ioctls that
// only block devices answer. A drive's medium is opened at its first call,
// for reading, and again for synchronous writing when the first write
// comes; every call then moves one run of sectors with one system call at
// the byte offset of its cylinder, head and sector. A run is one command,
// so the medium stays open to its end; but a failed call closes it, so
// that the next one (a retry, another disk put in) opens the path afresh
// and sees the drive as it is then.
#include "disk/host_disk.h"

#include <linux/fd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "disk/media.h"
#include "host/host_file.h"

namespace velmar {

namespace {

DiskResult failure(DiskStatus status) { return disk_failure(status); }

// A medium that is no kernel floppy (a virtual floppy, a USB drive) reports
// the drive its format is made for, so that a 5.25-inch disk is seen as one
// and not probed with a 3.5-inch drive's geometry. A medium of no format's
// size reports a 1.44 MB drive.
const FloppyDrive& drive_of_medium_size(std::int64_t size) {
  const FloppyFormat* format = format_of_data_size(size);
  return format == nullptr ? *kDrive144 : *format->drive;
}

// Opens the path without waiting for anything (a FIFO would wait for a
// writer) and keeps it only when it is a regular file or a block device.
std::optional<HostFile> open_for_inspection(const std::string& path, HostStatus& info) {
  using namespace host_open;
  std::optional<HostFile> file = HostFile::open_with_flags(path, kRead | kNonBlocking | kNoControllingTerminal);
  if (!file) return file;
  const std::optional<HostStatus> status = file->status();
  if (!status || !(status->type == HostFileType::Regular || status->type == HostFileType::BlockDevice)) {
    return std::nullopt;
  }
  info = *status;
  return file;
}

// The kernel's floppy driver owns block major 2; other block devices (a USB
// floppy drive among them) are not asked its drive-parameter ioctl.
constexpr unsigned kFloppyMajor = 2;

bool is_block_device(const HostStatus& info) { return info.type == HostFileType::BlockDevice; }

bool is_kernel_floppy(const HostFile& file, const HostStatus& info, floppy_drive_params& parameters) {
  return is_block_device(info) && major(static_cast<dev_t>(info.special_device)) == kFloppyMajor &&
         ::ioctl(file.descriptor(), FDGETDRVPRM, &parameters) == 0;
}

std::optional<std::int64_t> medium_size(const HostFile& file, const HostStatus& info) {
  if (info.type == HostFileType::Regular) return info.size;
  std::uint64_t size = 0;
  if (::ioctl(file.descriptor(), BLKGETSIZE64, &size) == 0) return static_cast<std::int64_t>(size);
  // A device that does not answer the ioctl is measured by its end.
  const std::int64_t end = host_system().seek(file.descriptor(), 0, SeekFrom::End);
  if (end < 0) return std::nullopt;
  return end;
}

bool is_write_refusal(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// The medium in the drive, opened for one transfer, and its format; direct
// when its transfers go around the host's page cache.
struct Medium {
  HostFile file;
  const FloppyFormat* format;
  bool direct;
};

// A block device is read and written around the host's page cache, so that
// a failing read costs only the sectors it names (through the cache, each
// bad sector costs its whole page, the sectors beside it among them), and
// scraping reads 512 bytes at a time. Direct transfers need their buffer
// aligned; a regular file is read through the cache as any file.
constexpr std::size_t kDirectAlignment = 4096;

// A buffer at kDirectAlignment for the direct transfers, grown as a
// transfer needs: a vector with room to start at an aligned byte.
class AlignedBuffer {
 public:
  std::span<std::uint8_t> first(std::size_t size) {
    if (storage_.size() < size + kDirectAlignment) storage_.resize(size + kDirectAlignment);
    void* start = storage_.data();
    std::size_t room = storage_.size();
    if (std::align(kDirectAlignment, size, start, room) == nullptr) return {};
    return {static_cast<std::uint8_t*>(start), size};
  }

 private:
  std::vector<std::uint8_t> storage_;
};

// Opens the medium at path for reading or for synchronous writing. The
// inspection descriptor, opened without blocking, has told the file's kind;
// the medium itself is opened again through it, so that the same file is
// used and a floppy driver makes its checks for a disk and its write
// protection.
std::variant<Medium, DiskResult> open_medium(const std::string& path, const HostFile& inspection,
                                             const HostStatus& info, bool for_writing, bool direct_allowed) {
  // A refused write is write protection only on a medium that holds a
  // disk at all: one of a foreign size is not ready, whatever else it is.
  const auto refused_write = [&] {
    const std::optional<std::int64_t> size = medium_size(inspection, info);
    return failure(size && format_of_data_size(*size) != nullptr ? kStatusWriteProtected : kStatusNotReady);
  };

  using namespace host_open;
  bool direct = direct_allowed && is_block_device(info);
  unsigned flags = (for_writing ? kReadWrite | kSync : kRead) | kNoControllingTerminal | (direct ? kDirect : 0u);
  const std::string same_file = "/proc/self/fd/" + std::to_string(inspection.descriptor());
  std::optional<HostFile> file = HostFile::open_with_flags(same_file, flags);
  if (!file && direct && errno == EINVAL) {
    // A device that takes no direct transfers is read through the cache.
    direct = false;
    flags &= ~kDirect;
    file = HostFile::open_with_flags(same_file, flags);
  }
  if (!file && errno == ENOENT) {
    // No /proc: open the path itself and make sure it is still that file.
    file = HostFile::open_with_flags(path, flags | kNonBlocking);
    if (file) {
      const std::optional<HostStatus> again = file->status();
      if (!again || again->id != info.id || again->special_device != info.special_device) {
        return failure(kStatusNotReady);
      }
    }
  }
  if (!file) return for_writing && is_write_refusal(errno) ? refused_write() : failure(kStatusNotReady);
  // Some block devices open for writing although they are read-only, and
  // refuse only the write itself.
  int read_only = 0;
  if (for_writing && is_block_device(info) && ::ioctl(file->descriptor(), BLKROGET, &read_only) == 0 &&
      read_only != 0) {
    return refused_write();
  }

  const std::optional<std::int64_t> size = medium_size(*file, info);
  const FloppyFormat* format = size ? format_of_data_size(*size) : nullptr;
  if (format == nullptr) return failure(kStatusNotReady);
  return Medium{std::move(*file), format, direct};
}

// The byte offset of the run of sectors, or empty when it leaves the
// format's geometry.
std::optional<std::int64_t> offset_of(const FloppyFormat& format, int cylinder, int head, int first_sector, int count) {
  if (cylinder < 0 || cylinder >= format.tracks || head < 0 || head >= format.heads || first_sector < 1 || count < 1 ||
      first_sector + count - 1 > format.sectors_per_track) {
    return std::nullopt;
  }
  const std::int64_t sector_index =
      (static_cast<std::int64_t>(cylinder) * format.heads + head) * format.sectors_per_track + first_sector - 1;
  return sector_index * static_cast<std::int64_t>(kSectorSize);
}

}  // namespace

HostDiskService::HostDiskService(std::string drive_a, std::string drive_b)
    : paths_{std::move(drive_a), std::move(drive_b)} {}

// The path's file as its inspection found it, and the medium opened through
// it for the transfers so far (closed until the first one).
struct HostDiskService::OpenDrive {
  HostFile inspection;
  HostStatus info;
  HostFile medium;
  bool writable = false;
  const FloppyFormat* format = nullptr;
  // The medium's transfers go around the page cache, through staging.
  bool direct = false;
  // Once a direct transfer was refused, the cache is used to the end.
  bool direct_refused = false;
  AlignedBuffer staging;
};

HostDiskService::~HostDiskService() = default;

HostDiskService::OpenDrive* HostDiskService::inspect(int drive) {
  const std::string& path = path_of(drive);
  if (path.empty()) return nullptr;
  std::unique_ptr<OpenDrive>& kept = open_[static_cast<std::size_t>(drive)];
  if (!kept) {
    auto inspected = std::make_unique<OpenDrive>();
    std::optional<HostFile> inspection = open_for_inspection(path, inspected->info);
    if (!inspection) return nullptr;
    inspected->inspection = std::move(*inspection);
    kept = std::move(inspected);
  }
  return kept.get();
}

void HostDiskService::forget(int drive) {
  if (drive == 0 || drive == 1) open_[static_cast<std::size_t>(drive)].reset();
}

template <typename Transfer>
DiskResult HostDiskService::transfer(int drive, bool for_writing, int cylinder, int head, int first_sector, int count,
                                     std::size_t buffer_size, Transfer&& move_bytes) {
  OpenDrive* open = inspect(drive);
  if (open == nullptr) return failure(kStatusNotReady);
  // A medium open for reading is opened again for the first write; one
  // open for writing serves the reads as well.
  const auto open_medium_now = [&](bool writing) -> std::optional<DiskResult> {
    open->medium = HostFile();
    auto opened = open_medium(path_of(drive), open->inspection, open->info, writing, !open->direct_refused);
    if (auto* result = std::get_if<DiskResult>(&opened)) return *result;
    Medium& medium = std::get<Medium>(opened);
    open->medium = std::move(medium.file);
    open->writable = writing;
    open->format = medium.format;
    open->direct = medium.direct;
    return std::nullopt;
  };
  if (!open->medium.is_open() || (for_writing && !open->writable)) {
    if (const std::optional<DiskResult> refused = open_medium_now(for_writing)) {
      forget(drive);
      return *refused;
    }
  }
  const auto failed = [&](std::uint8_t status) {
    forget(drive);
    return failure(status);
  };
  const std::optional<std::int64_t> offset = offset_of(*open->format, cylinder, head, first_sector, count);
  const std::size_t bytes = static_cast<std::size_t>(count > 0 ? count : 0) * kSectorSize;
  if (!offset || bytes > buffer_size) return failed(kStatusSectorNotFound);
  std::span<std::uint8_t> staging = open->direct ? open->staging.first(bytes) : std::span<std::uint8_t>();
  if (open->direct && staging.empty()) return failed(kStatusDataError);
  std::int64_t moved = move_bytes(open->medium, bytes, *offset, staging);
  if (moved < 0 && errno == EINVAL && open->direct) {
    // A device whose blocks are larger than a sector refuses direct
    // transfers of one: it is read through the cache from here on.
    open->direct_refused = true;
    if (const std::optional<DiskResult> refused = open_medium_now(open->writable)) {
      forget(drive);
      return *refused;
    }
    moved = move_bytes(open->medium, bytes, *offset, std::span<std::uint8_t>());
  }
  if (moved < 0 && for_writing && is_write_refusal(errno)) return failed(kStatusWriteProtected);
  if (moved < 0 || static_cast<std::size_t>(moved) != bytes) return failed(kStatusDataError);
  return {.failed = false, .status = 0, .count = static_cast<std::uint8_t>(count)};
}

const std::string& HostDiskService::path_of(int drive) const {
  static const std::string none;
  return drive == 0 || drive == 1 ? paths_[static_cast<std::size_t>(drive)] : none;
}

DiskResult HostDiskService::get_drive_parameters(int drive) {
  const OpenDrive* open = inspect(drive);
  if (open == nullptr) return failure(kStatusNotReady);
  const FloppyDrive* reported = kDrive144;
  floppy_drive_params parameters{};
  if (is_kernel_floppy(open->inspection, open->info, parameters)) {
    // The drive types of the kernel's floppy driver are its CMOS codes.
    reported = drive_of_cmos_type(parameters.cmos);
    if (reported == nullptr) {
      forget(drive);
      return failure(kStatusNotReady);
    }
  } else if (const std::optional<std::int64_t> size = medium_size(open->inspection, open->info)) {
    reported = &drive_of_medium_size(*size);
  }
  return drive_parameters_of(*reported);
}

std::optional<MediumGeometry> HostDiskService::medium_geometry(int drive) {
  const OpenDrive* open = inspect(drive);
  if (open == nullptr) return std::nullopt;
  floppy_drive_params parameters{};
  if (is_kernel_floppy(open->inspection, open->info, parameters)) return std::nullopt;
  const std::optional<std::int64_t> size = medium_size(open->inspection, open->info);
  const FloppyFormat* format = size ? format_of_data_size(*size) : nullptr;
  if (format == nullptr) return std::nullopt;
  return MediumGeometry{
      .cylinders = format->tracks, .heads = format->heads, .sectors_per_track = format->sectors_per_track};
}

DiskResult HostDiskService::read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                         std::span<std::uint8_t> buffer) {
  return transfer(drive, false, cylinder, head, first_sector, count, buffer.size(),
                  [&](HostFile& medium, std::size_t bytes, std::int64_t offset, std::span<std::uint8_t> staging) {
                    if (staging.empty()) return medium.read_once_at(offset, buffer.first(bytes));
                    const std::int64_t moved = medium.read_once_at(offset, staging);
                    if (moved > 0) std::copy_n(staging.begin(), moved, buffer.begin());
                    return moved;
                  });
}

DiskResult HostDiskService::write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                          std::span<const std::uint8_t> buffer) {
  return transfer(drive, true, cylinder, head, first_sector, count, buffer.size(),
                  [&](HostFile& medium, std::size_t bytes, std::int64_t offset, std::span<std::uint8_t> staging) {
                    if (staging.empty()) return medium.write_once_at(offset, buffer.first(bytes));
                    std::copy_n(buffer.begin(), bytes, staging.begin());
                    return medium.write_once_at(offset, staging);
                  });
}

bool HostDiskService::is_medium_of(int drive, const std::string& path) const {
  const std::string& medium = path_of(drive);
  if (medium.empty()) return false;
  HostStatus of_medium;
  HostStatus of_path;
  HostSystem& system = host_system();
  if (!system.status_at(kWorkingDirectory, medium, true, of_medium) ||
      !system.status_at(kWorkingDirectory, path, true, of_path)) {
    return false;
  }
  // Two device nodes of one device are one disk.
  if (is_block_device(of_medium) && is_block_device(of_path) && of_medium.special_device == of_path.special_device) {
    return true;
  }
  // A loop device is the file bound to it.
  const std::optional<HostFileIdentity> medium_file = host_file_identity(medium);
  const std::optional<HostFileIdentity> path_file = host_file_identity(path);
  return medium_file && path_file && is_same_host_file(*medium_file, *path_file);
}

void HostDiskService::pause_between_attempts() {
  // A few milliseconds: long enough for a drive to settle, too short to
  // be noticed in a copy.
  const timespec pause{0, 5'000'000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace velmar
