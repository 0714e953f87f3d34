// A host system that makes chosen calls fail as a hostile host would (a
// disk that fills up, a medium with a bad spot, a call interrupted by a
// signal), handing every other call on to the host below it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "host/host_system.h"

namespace velmar::testing {

enum class HostCall { Open, Read, Write, Close, MakeDirectory };

// The nth call of its kind (counting from 1) fails with error; with
// accepted bytes it moves that many instead (a transfer cut short, as on a
// disk that fills up mid-write). With every_later set, every later call of
// the kind fails, moving nothing.
struct HostFault {
  HostCall call;
  int nth;
  int error;
  std::size_t accepted = 0;
  bool every_later = false;
};

class FaultyHostSystem final : public HostSystemWrapper {
 public:
  explicit FaultyHostSystem(std::vector<HostFault> faults, HostSystem& inner = posix_host_system())
      : HostSystemWrapper(inner), faults_(std::move(faults)) {}

  // How many calls of the kind were made.
  int count(HostCall call) const { return counts_[static_cast<std::size_t>(call)]; }

 protected:
  int do_open_at(int directory, const std::string& path, unsigned flags, unsigned mode) override;
  int do_close(int fd) override;
  std::int64_t do_read(int fd, std::span<std::uint8_t> buffer) override;
  std::int64_t do_read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position) override;
  std::int64_t do_write(int fd, std::span<const std::uint8_t> bytes) override;
  std::int64_t do_write_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t position) override;
  int do_make_directory_at(int directory, const std::string& path, unsigned mode) override;

 private:
  // The fault for this call of the kind, counted now, or null.
  std::optional<HostFault> next(HostCall call);

  std::vector<HostFault> faults_;
  int counts_[5] = {};
};

}  // namespace velmar::testing
