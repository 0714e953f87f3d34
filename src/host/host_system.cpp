// The host system over POSIX calls, and the one place where an interrupted
// call is made again.
#include "host/host_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velmar {

namespace {

// Repeats a call for as long as it fails with EINTR and returns the first other result with errno
// untouched. The public open and transfer methods of HostSystem hand their do_ call to it as a
// lambda, so an implementation put in place by ScopedHostSystem gets the same repetition as the
// POSIX one. The call runs anew each time round and must therefore bear being repeated.
template <typename Call>
auto again_while_interrupted(Call&& call) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

int posix_directory(int directory) { return directory == kWorkingDirectory ? AT_FDCWD : directory; }

int posix_flags(unsigned flags) {
  int posix = O_CLOEXEC;
  switch (flags & host_open::kAccessMask) {
    case host_open::kWrite: posix |= O_WRONLY; break;
    case host_open::kReadWrite: posix |= O_RDWR; break;
    default: posix |= O_RDONLY; break;
  }
  if (flags & host_open::kCreate) posix |= O_CREAT;
  if (flags & host_open::kExclusive) posix |= O_EXCL;
  if (flags & host_open::kTruncate) posix |= O_TRUNC;
  if (flags & host_open::kNoFollow) posix |= O_NOFOLLOW;
  if (flags & host_open::kDirectory) posix |= O_DIRECTORY;
  if (flags & host_open::kNonBlocking) posix |= O_NONBLOCK;
  if (flags & host_open::kSync) posix |= O_SYNC;
  if (flags & host_open::kNoControllingTerminal) posix |= O_NOCTTY;
  if (flags & host_open::kDirect) posix |= O_DIRECT;
  return posix;
}

HostFileType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return HostFileType::Regular;
  if (S_ISDIR(mode)) return HostFileType::Directory;
  if (S_ISLNK(mode)) return HostFileType::SymbolicLink;
  if (S_ISBLK(mode)) return HostFileType::BlockDevice;
  if (S_ISCHR(mode)) return HostFileType::CharacterDevice;
  if (S_ISFIFO(mode)) return HostFileType::Fifo;
  if (S_ISSOCK(mode)) return HostFileType::Socket;
  return HostFileType::Unknown;
}

// File systems may answer DT_UNKNOWN, which ends as Unknown; a caller that needs the type then has
// to ask for the status. A link is reported as a link, not as its target.
HostFileType type_of_entry(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return HostFileType::Regular;
    case DT_DIR: return HostFileType::Directory;
    case DT_LNK: return HostFileType::SymbolicLink;
    case DT_BLK: return HostFileType::BlockDevice;
    case DT_CHR: return HostFileType::CharacterDevice;
    case DT_FIFO: return HostFileType::Fifo;
    case DT_SOCK: return HostFileType::Socket;
    default: return HostFileType::Unknown;
  }
}

// The id names the file itself, st_rdev the device that a node stands for. On Linux st_size is 0
// for a block device, so size does not give its capacity.
void fill_status(const struct stat& info, HostStatus& status) {
  status.type = type_of_mode(info.st_mode);
  status.id = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  status.special_device = static_cast<std::uint64_t>(info.st_rdev);
  status.size = static_cast<std::int64_t>(info.st_size);
}

// The loop driver owns block major 7.
constexpr unsigned kLoopMajor = 7;

class PosixHostSystem final : public HostSystem {
 protected:
  int do_open_at(int directory, const std::string& path, unsigned flags, unsigned mode) override {
    return ::openat(posix_directory(directory), path.c_str(), posix_flags(flags), static_cast<mode_t>(mode));
  }
  int do_close(int fd) override { return ::close(fd); }
  std::int64_t do_read(int fd, std::span<std::uint8_t> buffer) override {
    return ::read(fd, buffer.data(), buffer.size());
  }
  std::int64_t do_read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position) override {
    return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(position));
  }
  std::int64_t do_write(int fd, std::span<const std::uint8_t> bytes) override {
    return ::write(fd, bytes.data(), bytes.size());
  }
  std::int64_t do_write_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t position) override {
    return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(position));
  }
  std::int64_t do_seek(int fd, std::int64_t offset, SeekFrom from) override {
    const int whence = from == SeekFrom::Start ? SEEK_SET : from == SeekFrom::Current ? SEEK_CUR : SEEK_END;
    return ::lseek(fd, static_cast<off_t>(offset), whence);
  }
  bool do_status(int fd, HostStatus& status) override {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    fill_status(info, status);
    return true;
  }
  bool do_status_at(int directory, const std::string& path, bool follow_links, HostStatus& status) override {
    struct stat info {};
    if (::fstatat(posix_directory(directory), path.c_str(), &info, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    fill_status(info, status);
    return true;
  }
  int do_make_directory_at(int directory, const std::string& path, unsigned mode) override {
    return ::mkdirat(posix_directory(directory), path.c_str(), static_cast<mode_t>(mode));
  }
  int do_rename_at(int from_directory, const std::string& from, int to_directory, const std::string& to) override {
    return ::renameat(posix_directory(from_directory), from.c_str(), posix_directory(to_directory), to.c_str());
  }
  int do_remove_at(int directory, const std::string& path) override {
    return ::unlinkat(posix_directory(directory), path.c_str(), 0);
  }
  int do_make_blocking(int fd) override {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  int do_set_modification_time(int fd, std::time_t moment) override {
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = moment, .tv_nsec = 0}};
    return ::futimens(fd, times);
  }
  int do_set_length(int fd, std::int64_t length) override { return ::ftruncate(fd, static_cast<off_t>(length)); }
  bool do_list_directory(int fd, std::vector<HostDirectoryEntry>& entries) override {
    // The stream reads through a descriptor of its own, so that fd stays
    // open for the opens relative to it; both share one position, which
    // the stream sets back to the start.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
      const int error = errno;
      ::close(copy);
      errno = error;
      return false;
    }
    ::rewinddir(dir);
    bool complete = true;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        complete = errno == 0;
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), type_of_entry(entry->d_type)});
    }
    const int error = errno;
    ::closedir(dir);
    errno = error;
    return complete;
  }
  std::optional<HostFileId> do_loop_backing_file(int fd) override {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode) || major(info.st_rdev) != kLoopMajor) return std::nullopt;
    loop_info64 loop{};
    // A loop device with nothing bound to it answers ENXIO.
    if (::ioctl(fd, LOOP_GET_STATUS64, &loop) != 0) return std::nullopt;
    return HostFileId{static_cast<std::uint64_t>(loop.lo_device), static_cast<std::uint64_t>(loop.lo_inode)};
  }
};

// Null stands for the POSIX host.
HostSystem* current_system = nullptr;

}  // namespace

int HostSystem::open_at(int directory, const std::string& path, unsigned flags, unsigned mode) {
  return again_while_interrupted([&] { return do_open_at(directory, path, flags, mode); });
}

std::int64_t HostSystem::read(int fd, std::span<std::uint8_t> buffer) {
  return again_while_interrupted([&] { return do_read(fd, buffer); });
}

std::int64_t HostSystem::read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position) {
  return again_while_interrupted([&] { return do_read_at(fd, buffer, position); });
}

// A write interrupted after moving some bytes returns their count, not EINTR, so the repetition
// does not write bytes twice.
std::int64_t HostSystem::write(int fd, std::span<const std::uint8_t> bytes) {
  return again_while_interrupted([&] { return do_write(fd, bytes); });
}

std::int64_t HostSystem::write_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t position) {
  return again_while_interrupted([&] { return do_write_at(fd, bytes, position); });
}

// Looks at special_device, since id.device is the file system holding the node. A node with major
// 7 and minor 3 qualifies, whatever its name.
bool is_loop_device(const HostStatus& status) {
  return status.type == HostFileType::BlockDevice && major(static_cast<dev_t>(status.special_device)) == kLoopMajor;
}

HostSystem& posix_host_system() {
  static PosixHostSystem posix;
  return posix;
}

HostSystem& host_system() { return current_system != nullptr ? *current_system : posix_host_system(); }

// Saves the current pointer before replacing it, so scopes nest: an inner one restores the outer
// one's host. The replacement is held by address and must outlive the scope, and scopes must end
// in reverse order.
ScopedHostSystem::ScopedHostSystem(HostSystem& replacement) : previous_(current_system) {
  current_system = &replacement;
}

ScopedHostSystem::~ScopedHostSystem() { current_system = previous_; }

}  // namespace velmar
