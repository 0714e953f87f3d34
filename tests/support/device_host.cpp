// The host with one file standing for a block device with bad sectors.
#include "support/device_host.h"

#include <algorithm>
#include <cerrno>

namespace velmar::testing {

namespace {
constexpr std::int64_t kSector = 512;
constexpr std::int64_t kPage = 4096;
}  // namespace

DeviceHostSystem::DeviceHostSystem(const std::string& device_path, std::set<std::int64_t> bad, HostSystem& inner)
    : HostSystemWrapper(inner), bad_(std::move(bad)) {
  HostStatus status;
  if (inner.status_at(kWorkingDirectory, device_path, true, status)) device_ = status.id;
}

int DeviceHostSystem::do_open_at(int directory, const std::string& path, unsigned flags, unsigned mode) {
  // The file below is a regular one: the direct flag is kept here.
  const int fd = HostSystemWrapper::do_open_at(directory, path, flags & ~host_open::kDirect, mode);
  HostStatus status;
  if (fd >= 0 && HostSystemWrapper::do_status(fd, status) && is_device(status)) {
    open_.emplace_back(fd, (flags & host_open::kDirect) != 0);
  }
  return fd;
}

int DeviceHostSystem::do_close(int fd) {
  open_.erase(std::remove_if(open_.begin(), open_.end(), [&](const auto& held) { return held.first == fd; }),
              open_.end());
  return HostSystemWrapper::do_close(fd);
}

std::int64_t DeviceHostSystem::do_read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position) {
  const auto held = std::find_if(open_.begin(), open_.end(), [&](const auto& open) { return open.first == fd; });
  if (held == open_.end()) return HostSystemWrapper::do_read_at(fd, buffer, position);
  const bool direct = held->second;
  const auto size = static_cast<std::int64_t>(buffer.size());
  if (direct && (position % kSector != 0 || size % kSector != 0 ||
                 reinterpret_cast<std::uintptr_t>(buffer.data()) % kSector != 0)) {
    reads_.push_back({position, buffer.size(), direct, true});
    errno = EINVAL;
    return -1;
  }
  // Through the cache the whole pages are read.
  const std::int64_t from = direct ? position : position / kPage * kPage;
  const std::int64_t to = direct ? position + size : (position + size + kPage - 1) / kPage * kPage;
  const bool bad = bad_.lower_bound(from / kSector) != bad_.end() && *bad_.lower_bound(from / kSector) * kSector < to;
  reads_.push_back({position, buffer.size(), direct, bad});
  if (bad) {
    errno = EIO;
    return -1;
  }
  return HostSystemWrapper::do_read_at(fd, buffer, position);
}

bool DeviceHostSystem::do_status(int fd, HostStatus& status) {
  if (!HostSystemWrapper::do_status(fd, status)) return false;
  if (is_device(status)) status.type = HostFileType::BlockDevice;
  return true;
}

bool DeviceHostSystem::do_status_at(int directory, const std::string& path, bool follow_links, HostStatus& status) {
  if (!HostSystemWrapper::do_status_at(directory, path, follow_links, status)) return false;
  if (is_device(status)) status.type = HostFileType::BlockDevice;
  return true;
}

}  // namespace velmar::testing
