// Host files over POSIX descriptors.
#include "host/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmar {

HostFile::~HostFile() { close(); }

HostFile::HostFile(HostFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<HostFile> HostFile::open(const std::string& path, FileMode mode) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileMode::Read: flags |= O_RDONLY; break;
    case FileMode::Update: flags |= O_RDWR; break;
    case FileMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case FileMode::CreateWriteOnly: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case FileMode::CreateNew: flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  // The open itself never waits: a FIFO would hold it until the other end
  // is opened. A FIFO opened so is then refused by the command's first
  // seek; one to write with no reader fails at once as the open.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // From here the file closes itself on every refusal; a close that
  // succeeds leaves errno as the refusal set it.
  HostFile file(fd);
  const int status_flags = ::fcntl(fd, F_GETFL);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) return std::nullopt;
  // A directory opens for reading on POSIX hosts, but it is no file to
  // hold an image: it is refused as the open itself, so that each command
  // reports it with its own open error.
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    errno = EISDIR;
    return std::nullopt;
  }
  // A FIFO opened to be both read and written would be its own reader: the
  // writes would fill it and then wait for ever. A file made to be read
  // back cannot be one.
  if (mode == FileMode::Create && S_ISFIFO(status.st_mode)) {
    errno = ESPIPE;
    return std::nullopt;
  }
  return file;
}

std::int64_t HostFile::read(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::read(fd_, buffer.data() + done, buffer.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

std::size_t HostFile::read_at(std::int64_t position, std::span<std::uint8_t> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(position) + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

bool HostFile::read_exactly(std::span<std::uint8_t> buffer) {
  return read(buffer) == static_cast<std::int64_t>(buffer.size());
}

bool HostFile::write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

bool HostFile::seek(std::int64_t offset) { return ::lseek(fd_, offset, SEEK_SET) == offset; }

std::int64_t HostFile::seek_end() { return ::lseek(fd_, 0, SEEK_END); }

std::int64_t HostFile::tell() const { return ::lseek(fd_, 0, SEEK_CUR); }

bool HostFile::is_same_file_as(const std::string& path) const {
  struct stat mine {};
  struct stat theirs {};
  if (fd_ < 0 || ::fstat(fd_, &mine) != 0 || ::stat(path.c_str(), &theirs) != 0) return false;
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

bool HostFile::close() {
  if (fd_ < 0) return true;
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0;
}

bool is_same_host_file(const std::string& first, const std::string& second) {
  struct stat a {};
  struct stat b {};
  if (::stat(first.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace velmar
