// A host on which one regular file stands for a block device with bad
// sectors, as a dying disk in a USB drive is one: its status says block
// device; a read through the page cache fails when any sector of the 4 KiB
// pages it touches is bad (the cache reads whole pages), a direct one
// (host_open::kDirect) only when a sector it names is bad, and a direct
// transfer at an offset, size or buffer not aligned to 512 bytes is
// refused (EINVAL), as a device refuses it. Every read is logged.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host/host_system.h"

namespace velmar::testing {

class DeviceHostSystem final : public HostSystemWrapper {
 public:
  // The file at device_path (which must exist) is the device; bad holds
  // the numbers of its bad 512-byte sectors.
  DeviceHostSystem(const std::string& device_path, std::set<std::int64_t> bad, HostSystem& inner = posix_host_system());

  struct Read {
    std::int64_t position;
    std::size_t size;
    bool direct;
    bool failed;
  };
  // The reads of the device, in order.
  const std::vector<Read>& reads() const { return reads_; }

 protected:
  int do_open_at(int directory, const std::string& path, unsigned flags, unsigned mode) override;
  int do_close(int fd) override;
  std::int64_t do_read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position) override;
  bool do_status(int fd, HostStatus& status) override;
  bool do_status_at(int directory, const std::string& path, bool follow_links, HostStatus& status) override;

 private:
  bool is_device(const HostStatus& status) const { return status.id == device_; }

  HostFileId device_;
  std::set<std::int64_t> bad_;
  // The descriptors open on the device, and whether each is direct.
  std::vector<std::pair<int, bool>> open_;
  std::vector<Read> reads_;
};

}  // namespace velmar::testing
