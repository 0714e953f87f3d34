// The host disk layer over POSIX descriptors. A drive's medium is opened at
// its first call, for reading, and again for synchronous writing when the
// first write comes; every call then moves one run of sectors with one
// system call at the byte offset of its cylinder, head and sector. A run is
// one command, so the medium stays open to its end; but a failed call
// closes it, so that the next one (a retry, another disk put in) opens the
// path afresh and sees the drive as it is then.
#include "disk/host_disk.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "disk/media.h"

namespace velmar {

namespace {

DiskResult failure(DiskStatus status) { return disk_failure(status); }

// The floppy format of a medium of this size: one whose data fills it.
const FloppyFormat* format_of_size(std::int64_t size) {
  for (const FloppyFormat& format : floppy_formats) {
    const std::int64_t sectors = std::int64_t{format.tracks} * format.heads * format.sectors_per_track;
    if (sectors * static_cast<std::int64_t>(kSectorSize) == size) return &format;
  }
  return nullptr;
}

// The highest cylinder, sector and head that a drive reports.
struct DriveMaxima {
  std::uint8_t cylinder;
  std::uint8_t sector;
  std::uint8_t head;
};

constexpr DriveMaxima kDrive144{0x4F, 0x12, 0x01};

// The drive types of the kernel's floppy driver (its CMOS codes) and the
// maxima such a drive reports.
std::optional<DriveMaxima> maxima_of_floppy_type(int cmos_type) {
  switch (cmos_type) {
    case 1: return DriveMaxima{0x27, 0x09, 0x01};  // 360 KB 5.25-inch
    case 2: return DriveMaxima{0x4F, 0x0F, 0x01};  // 1.2 MB 5.25-inch
    case 3: return DriveMaxima{0x4F, 0x09, 0x01};  // 720 KB 3.5-inch
    case 4: return kDrive144;                      // 1.44 MB 3.5-inch
    case 5:
    case 6: return DriveMaxima{0x4F, 0x24, 0x01};  // 2.88 MB 3.5-inch
    default: return std::nullopt;
  }
}

// An open descriptor, closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the path without waiting for anything (a FIFO would wait for a
// writer) and keeps it only when it is a regular file or a block device.
Descriptor open_for_inspection(const std::string& path, struct stat& info) {
  Descriptor fd(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fd;
  if (::fstat(fd.get(), &info) != 0 || !(S_ISREG(info.st_mode) || S_ISBLK(info.st_mode))) return Descriptor();
  return fd;
}

// The kernel's floppy driver owns block major 2; other block devices (a USB
// floppy drive among them) are not asked its drive-parameter ioctl.
constexpr unsigned kFloppyMajor = 2;

bool is_kernel_floppy(int fd, const struct stat& info, floppy_drive_params& parameters) {
  return S_ISBLK(info.st_mode) && major(info.st_rdev) == kFloppyMajor && ::ioctl(fd, FDGETDRVPRM, &parameters) == 0;
}

std::optional<std::int64_t> medium_size(int fd, const struct stat& info) {
  if (S_ISREG(info.st_mode)) return static_cast<std::int64_t>(info.st_size);
  std::uint64_t size = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

bool is_write_refusal(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// The medium in the drive, opened for one transfer, and its format.
struct Medium {
  Descriptor fd;
  const FloppyFormat* format;
};

// Opens the medium at path for reading or for synchronous writing. The
// inspection descriptor, opened without blocking, has told the file's kind;
// the medium itself is opened again through it, so that the same file is
// used and a floppy driver makes its checks for a disk and its write
// protection.
std::variant<Medium, DiskResult> open_medium(const std::string& path, const Descriptor& inspection,
                                             const struct stat& info, bool for_writing) {
  // A refused write is write protection only on a medium that holds a
  // disk at all: one of a foreign size is not ready, whatever else it is.
  const auto refused_write = [&] {
    const std::optional<std::int64_t> size = medium_size(inspection.get(), info);
    return failure(size && format_of_size(*size) != nullptr ? kStatusWriteProtected : kStatusNotReady);
  };

  const int flags = (for_writing ? O_RDWR | O_SYNC : O_RDONLY) | O_CLOEXEC | O_NOCTTY;
  const std::string same_file = "/proc/self/fd/" + std::to_string(inspection.get());
  Descriptor fd(open_retrying(same_file.c_str(), flags));
  if (!fd && errno == ENOENT) {
    // No /proc: open the path itself and make sure it is still that file.
    fd = Descriptor(open_retrying(path.c_str(), flags | O_NONBLOCK));
    struct stat again {};
    if (fd && (::fstat(fd.get(), &again) != 0 || again.st_dev != info.st_dev || again.st_ino != info.st_ino ||
               again.st_rdev != info.st_rdev)) {
      return failure(kStatusNotReady);
    }
  }
  if (!fd) return for_writing && is_write_refusal(errno) ? refused_write() : failure(kStatusNotReady);
  // Some block devices open for writing although they are read-only, and
  // refuse only the write itself.
  int read_only = 0;
  if (for_writing && S_ISBLK(info.st_mode) && ::ioctl(fd.get(), BLKROGET, &read_only) == 0 && read_only != 0) {
    return refused_write();
  }

  const std::optional<std::int64_t> size = medium_size(fd.get(), info);
  const FloppyFormat* format = size ? format_of_size(*size) : nullptr;
  if (format == nullptr) return failure(kStatusNotReady);
  return Medium{std::move(fd), format};
}

// The byte offset of the run of sectors, or empty when it leaves the
// format's geometry.
std::optional<off_t> offset_of(const FloppyFormat& format, int cylinder, int head, int first_sector, int count) {
  if (cylinder < 0 || cylinder >= format.tracks || head < 0 || head >= format.heads || first_sector < 1 ||
      count < 1 || first_sector + count - 1 > format.sectors_per_track) {
    return std::nullopt;
  }
  const std::int64_t sector_index =
      (static_cast<std::int64_t>(cylinder) * format.heads + head) * format.sectors_per_track + first_sector - 1;
  return static_cast<off_t>(sector_index * static_cast<std::int64_t>(kSectorSize));
}

}  // namespace

HostDiskService::HostDiskService(std::string drive_a, std::string drive_b)
    : paths_{std::move(drive_a), std::move(drive_b)} {}

// The path's file as its inspection found it, and the medium opened through
// it for the transfers so far (closed until the first one).
struct HostDiskService::OpenDrive {
  Descriptor inspection;
  struct stat info {};
  Descriptor medium;
  bool writable = false;
  const FloppyFormat* format = nullptr;
};

HostDiskService::~HostDiskService() = default;

HostDiskService::OpenDrive* HostDiskService::inspect(int drive) {
  const std::string& path = path_of(drive);
  if (path.empty()) return nullptr;
  std::unique_ptr<OpenDrive>& kept = open_[static_cast<std::size_t>(drive)];
  if (!kept) {
    auto inspected = std::make_unique<OpenDrive>();
    inspected->inspection = open_for_inspection(path, inspected->info);
    if (!inspected->inspection) return nullptr;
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
  if (!open->medium || (for_writing && !open->writable)) {
    open->medium = Descriptor();
    auto opened = open_medium(path_of(drive), open->inspection, open->info, for_writing);
    if (auto* result = std::get_if<DiskResult>(&opened)) {
      forget(drive);
      return *result;
    }
    Medium& medium = std::get<Medium>(opened);
    open->medium = std::move(medium.fd);
    open->writable = for_writing;
    open->format = medium.format;
  }
  const auto failed = [&](std::uint8_t status) {
    forget(drive);
    return failure(status);
  };
  const std::optional<off_t> offset = offset_of(*open->format, cylinder, head, first_sector, count);
  const std::size_t bytes = static_cast<std::size_t>(count > 0 ? count : 0) * kSectorSize;
  if (!offset || bytes > buffer_size) return failed(kStatusSectorNotFound);
  ssize_t moved;
  do {
    moved = move_bytes(open->medium.get(), bytes, *offset);
  } while (moved < 0 && errno == EINTR);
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
  DriveMaxima maxima = kDrive144;
  floppy_drive_params parameters {};
  if (is_kernel_floppy(open->inspection.get(), open->info, parameters)) {
    const std::optional<DriveMaxima> of_type = maxima_of_floppy_type(parameters.cmos);
    if (!of_type) {
      forget(drive);
      return failure(kStatusNotReady);
    }
    maxima = *of_type;
  }
  return {.failed = false,
          .status = 0,
          .count = 0,
          .max_cylinder = maxima.cylinder,
          .max_sector = maxima.sector,
          .max_head = maxima.head};
}

DiskResult HostDiskService::read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                         std::span<std::uint8_t> buffer) {
  return transfer(drive, false, cylinder, head, first_sector, count, buffer.size(),
                  [&](int fd, std::size_t bytes, off_t offset) { return ::pread(fd, buffer.data(), bytes, offset); });
}

DiskResult HostDiskService::write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                                          std::span<const std::uint8_t> buffer) {
  return transfer(drive, true, cylinder, head, first_sector, count, buffer.size(),
                  [&](int fd, std::size_t bytes, off_t offset) { return ::pwrite(fd, buffer.data(), bytes, offset); });
}

bool HostDiskService::is_medium_of(int drive, const std::string& path) const {
  const std::string& medium = path_of(drive);
  struct stat of_medium {};
  struct stat of_path {};
  if (medium.empty() || ::stat(medium.c_str(), &of_medium) != 0 || ::stat(path.c_str(), &of_path) != 0) return false;
  // Two device nodes of one device are one disk.
  if (S_ISBLK(of_medium.st_mode) && S_ISBLK(of_path.st_mode)) return of_medium.st_rdev == of_path.st_rdev;
  return of_medium.st_dev == of_path.st_dev && of_medium.st_ino == of_path.st_ino;
}

void HostDiskService::pause_between_attempts() {
  // A few milliseconds: long enough for a drive to settle, too short to
  // be noticed in a copy.
  const timespec pause{0, 5'000'000};
  ::nanosleep(&pause, nullptr);
}

}  // namespace velmar
