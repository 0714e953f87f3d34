// Host files over the current host system.
#include "host/host_file.h"

#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "host/host_directory.h"

namespace velmar {

namespace {

unsigned open_flags(FileMode mode) {
  using namespace host_open;
  switch (mode) {
    case FileMode::Read: return kRead;
    case FileMode::Update: return kReadWrite;
    case FileMode::Create: return kReadWrite | kCreate | kTruncate;
    case FileMode::CreateWriteOnly: return kWrite | kCreate | kTruncate;
    case FileMode::CreateNew: return kWrite | kCreate | kExclusive | kNoFollow;
  }
  return kRead;
}

// The identity of an open descriptor.
std::optional<HostFileIdentity> identity_of(HostSystem& system, int fd) {
  HostStatus status;
  if (!system.status(fd, status)) return std::nullopt;
  HostFileIdentity identity{status.id, std::nullopt};
  if (status.type == HostFileType::BlockDevice) identity.backing = system.loop_backing_file(fd);
  return identity;
}

// A file that is not open answers as a closed descriptor does.
std::int64_t not_open() {
  errno = EBADF;
  return -1;
}

}  // namespace

HostFile::~HostFile() { close(); }

HostFile::HostFile(HostFile&& other) noexcept
    : system_(std::exchange(other.system_, nullptr)),
      fd_(std::exchange(other.fd_, -1)),
      untouched_length_(std::exchange(other.untouched_length_, -1)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  if (this != &other) {
    close();
    system_ = std::exchange(other.system_, nullptr);
    fd_ = std::exchange(other.fd_, -1);
    untouched_length_ = std::exchange(other.untouched_length_, -1);
  }
  return *this;
}

std::optional<HostFile> HostFile::open(const std::string& path, FileMode mode) {
  return open_in(kWorkingDirectory, path, mode);
}

std::optional<HostFile> HostFile::open_at(const HostDirectory& directory, const std::string& name, FileMode mode) {
  return open_in(directory.descriptor(), name, mode);
}

std::optional<HostFile> HostFile::open_with_flags(const std::string& path, unsigned flags) {
  HostSystem& system = host_system();
  const int fd = system.open_at(kWorkingDirectory, path, flags);
  if (fd < 0) return std::nullopt;
  return HostFile(system, fd);
}

std::optional<HostFile> HostFile::open_in(int directory, const std::string& path, FileMode mode) {
  HostSystem& system = host_system();
  if (mode == FileMode::CreateNew) {
    // The open itself made the file (an exclusive create): a new regular
    // file, no FIFO to wait for and no directory to refuse. Extraction opens
    // one per file, so the checks below would cost three calls each.
    const int fd = system.open_at(directory, path, open_flags(mode) | host_open::kNoControllingTerminal, 0666);
    if (fd < 0) return std::nullopt;
    return HostFile(system, fd);
  }
  // The open itself never waits: a FIFO would hold it until the other end
  // is opened. A FIFO opened so is then refused by the command's first
  // seek; one to write with no reader fails at once as the open.
  const int fd = system.open_at(directory, path,
                                open_flags(mode) | host_open::kNonBlocking | host_open::kNoControllingTerminal, 0666);
  if (fd < 0) return std::nullopt;
  // From here the file closes itself on every refusal; a close that
  // succeeds leaves errno as the refusal set it.
  HostFile file(system, fd);
  const auto refuse = [&file](int error) -> std::optional<HostFile> {
    file.close();
    errno = error;
    return std::nullopt;
  };
  HostStatus status;
  const bool known = system.status(fd, status);
  // A regular file ignores the flag; anything else is made to wait again
  // as transfers normally do.
  if (!(known && status.type == HostFileType::Regular) && system.make_blocking(fd) != 0) return refuse(errno);
  // A directory opens for reading on POSIX hosts, but it is no file to
  // hold an image: it is refused as the open itself, so that each command
  // reports it with its own open error.
  if (known && status.type == HostFileType::Directory) return refuse(EISDIR);
  // A FIFO opened to be both read and written would be its own reader: the
  // writes would fill it and then wait for ever. A file made to be read
  // back cannot be one.
  if (known && mode == FileMode::Create && status.type == HostFileType::Fifo) return refuse(ESPIPE);
  if (known && status.type == HostFileType::Regular) file.untouched_length_ = status.size;
  return file;
}

std::int64_t HostFile::read(std::span<std::uint8_t> buffer) {
  if (!is_open()) return not_open();
  untouched_length_ = -1;
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::int64_t got = system_->read(fd_, buffer.subspan(done));
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

std::size_t HostFile::read_at(std::int64_t position, std::span<std::uint8_t> buffer) const {
  if (!is_open()) return 0;
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::int64_t got = system_->read_at(fd_, buffer.subspan(done), position + static_cast<std::int64_t>(done));
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool HostFile::read_exactly(std::span<std::uint8_t> buffer) {
  return read(buffer) == static_cast<std::int64_t>(buffer.size());
}

bool HostFile::write(std::span<const std::uint8_t> bytes) {
  if (!is_open()) return not_open() == 0;
  untouched_length_ = -1;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::int64_t put = system_->write(fd_, bytes.subspan(done));
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

std::int64_t HostFile::read_once_at(std::int64_t position, std::span<std::uint8_t> buffer) {
  if (!is_open()) return not_open();
  return system_->read_at(fd_, buffer, position);
}

std::int64_t HostFile::write_once_at(std::int64_t position, std::span<const std::uint8_t> bytes) {
  if (!is_open()) return not_open();
  untouched_length_ = -1;
  return system_->write_at(fd_, bytes, position);
}

bool HostFile::seek(std::int64_t offset) {
  untouched_length_ = -1;
  return is_open() ? system_->seek(fd_, offset, SeekFrom::Start) == offset : not_open() == 0;
}

std::int64_t HostFile::seek_end() {
  untouched_length_ = -1;
  return is_open() ? system_->seek(fd_, 0, SeekFrom::End) : not_open();
}

std::optional<std::int64_t> HostFile::untouched_length() const {
  if (!is_open() || untouched_length_ < 0) return std::nullopt;
  return untouched_length_;
}

std::int64_t HostFile::tell() const { return is_open() ? system_->seek(fd_, 0, SeekFrom::Current) : not_open(); }

std::optional<HostStatus> HostFile::status() const {
  HostStatus status;
  if (fd_ < 0 || !system_->status(fd_, status)) return std::nullopt;
  return status;
}

bool HostFile::is_same_file_as(const std::string& path) const {
  if (fd_ < 0) return false;
  const std::optional<HostFileIdentity> mine = identity_of(*system_, fd_);
  const std::optional<HostFileIdentity> theirs = host_file_identity(path);
  return mine && theirs && is_same_host_file(*mine, *theirs);
}

bool HostFile::set_modification_time(std::time_t moment) {
  if (fd_ < 0) return false;
  return system_->set_modification_time(fd_, moment) == 0;
}

bool HostFile::set_length(std::int64_t length) {
  if (!is_open()) return not_open() == 0;
  untouched_length_ = -1;
  return system_->set_length(fd_, length) == 0;
}

bool HostFile::close() {
  if (fd_ < 0) return true;
  return system_->close(std::exchange(fd_, -1)) == 0;
}

namespace {

constexpr std::string_view kTemporaryPrefix = ".";
constexpr std::string_view kTemporarySuffix = ".part";
// The destination's name is cut to this many bytes in its temporary name,
// which then stays within the 255 bytes a host name may hold.
constexpr std::size_t kLongestNameKept = 200;
constexpr int kNameAttempts = 100;

// Six letters or digits that a name taken already makes the next attempt
// draw again.
std::string random_tag() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string tag(6, ' ');
  for (char& letter : tag) letter = kLetters[pick(generator)];
  return tag;
}

// How a file opened at path is made.
enum class Replacement {
  InPlace,   // the path names something else than a regular file
  Renaming,  // under a temporary name, given the path's name at the end
  Refused,   // the regular file there may not be written (errno tells why)
};

// A regular file or nothing yet at path is replaced by renaming; a file
// that the run could not open for writing is refused as an open in place
// would refuse it, so that the rename never replaces what the user may
// not write.
Replacement replacement_of(HostSystem& system, const std::string& path) {
  if (path.empty() || path.back() == '/') return Replacement::InPlace;
  HostStatus status;
  if (!system.status_at(kWorkingDirectory, path, false, status)) {
    return errno == ENOENT ? Replacement::Renaming : Replacement::InPlace;
  }
  if (status.type != HostFileType::Regular) return Replacement::InPlace;
  const int fd = system.open_at(
      kWorkingDirectory, path,
      host_open::kWrite | host_open::kNoFollow | host_open::kNonBlocking | host_open::kNoControllingTerminal);
  if (fd < 0) return Replacement::Refused;
  system.close(fd);
  return Replacement::Renaming;
}

}  // namespace

ReplacingFile::~ReplacingFile() { remove_temporary(); }

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::exchange(other.temporary_, {})) {}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
  if (this != &other) {
    remove_temporary();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
  }
  return *this;
}

std::optional<HostFile> ReplacingFile::open(const std::string& path, FileMode mode, ReplacingFile& replacing) {
  replacing = ReplacingFile();
  HostSystem& system = host_system();
  switch (replacement_of(system, path)) {
    case Replacement::InPlace: return HostFile::open(path, mode);
    case Replacement::Refused: return std::nullopt;
    case Replacement::Renaming: break;
  }

  const std::size_t name_start = path.rfind('/') + 1;  // 0 without a directory part
  const std::string name = path.substr(name_start, kLongestNameKept);
  const unsigned access = mode == FileMode::CreateWriteOnly ? host_open::kWrite : host_open::kReadWrite;
  const unsigned flags =
      access | host_open::kCreate | host_open::kExclusive | host_open::kNoFollow | host_open::kNoControllingTerminal;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = path.substr(0, name_start);
    temporary.append(kTemporaryPrefix).append(name).append(".").append(random_tag()).append(kTemporarySuffix);
    const int fd = system.open_at(kWorkingDirectory, temporary, flags, 0666);
    if (fd >= 0) {
      replacing.path_ = path;
      replacing.temporary_ = std::move(temporary);
      return HostFile(system, fd);
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool ReplacingFile::put_in_place(HostFile& file) {
  if (!file.close()) {
    remove_temporary();
    return false;
  }
  if (temporary_.empty()) return true;
  if (host_system().rename_at(kWorkingDirectory, temporary_, kWorkingDirectory, path_) != 0) {
    const int error = errno;
    remove_temporary();
    errno = error;
    return false;
  }
  temporary_.clear();
  return true;
}

void ReplacingFile::remove_temporary() {
  if (temporary_.empty()) return;
  const int error = errno;
  host_system().remove_at(kWorkingDirectory, std::exchange(temporary_, {}));
  errno = error;
}

bool is_temporary_file_name(std::string_view name) {
  return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() && name.starts_with(kTemporaryPrefix) &&
         name.ends_with(kTemporarySuffix);
}

std::optional<HostFileIdentity> host_file_identity(const std::string& path) {
  HostSystem& system = host_system();
  HostStatus status;
  if (!system.status_at(kWorkingDirectory, path, true, status)) return std::nullopt;
  HostFileIdentity identity{status.id, std::nullopt};
  if (!is_loop_device(status)) return identity;
  // Only the device itself knows what is bound to it. Opened without
  // waiting and only to ask.
  const int fd = system.open_at(kWorkingDirectory, path,
                                host_open::kRead | host_open::kNonBlocking | host_open::kNoControllingTerminal);
  if (fd < 0) return identity;
  if (const auto of_device = identity_of(system, fd); of_device && of_device->id == identity.id) {
    identity.backing = of_device->backing;
  }
  system.close(fd);
  return identity;
}

bool is_same_host_file(const HostFileIdentity& first, const HostFileIdentity& second) {
  if (first.id == second.id) return true;
  if (first.backing && (*first.backing == second.id || (second.backing && *first.backing == *second.backing))) {
    return true;
  }
  return second.backing && *second.backing == first.id;
}

bool is_same_host_file(const std::string& first, const std::string& second) {
  const std::optional<HostFileIdentity> a = host_file_identity(first);
  const std::optional<HostFileIdentity> b = host_file_identity(second);
  return a && b && is_same_host_file(*a, *b);
}

bool is_host_directory(const std::string& path) {
  HostStatus status;
  return host_system().status_at(kWorkingDirectory, path, true, status) && status.type == HostFileType::Directory;
}

std::optional<std::string> path_through_links(const std::string& path) {
  // As many links as the host follows in one path.
  constexpr int kMostLinks = 40;
  std::string current = path;
  for (int i = 0; i < kMostLinks; ++i) {
    HostStatus status;
    if (!host_system().status_at(kWorkingDirectory, current, false, status) ||
        status.type != HostFileType::SymbolicLink) {
      return current;
    }
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    // A relative target is relative to the link's own directory.
    const std::size_t slash = current.rfind('/');
    current = target[0] == '/' || slash == std::string::npos ? target : current.substr(0, slash + 1) + target;
  }
  errno = ELOOP;
  return std::nullopt;
}

}  // namespace velmar
