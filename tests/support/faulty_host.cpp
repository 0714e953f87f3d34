// The host system with failures put in.
#include "support/faulty_host.h"

#include <algorithm>
#include <cerrno>

namespace velmar::testing {

std::optional<HostFault> FaultyHostSystem::next(HostCall call) {
  const int n = ++counts_[static_cast<std::size_t>(call)];
  for (const HostFault& fault : faults_) {
    if (fault.call != call) continue;
    if (fault.nth == n) return fault;
    // The calls after a partial one move nothing.
    if (fault.every_later && n > fault.nth) return HostFault{fault.call, n, fault.error, 0, true};
  }
  return std::nullopt;
}

int FaultyHostSystem::do_open_at(int directory, const std::string& path, unsigned flags, unsigned mode) {
  if (const std::optional<HostFault> fault = next(HostCall::Open)) {
    errno = fault->error;
    return -1;
  }
  return HostSystemWrapper::do_open_at(directory, path, flags, mode);
}

int FaultyHostSystem::do_close(int fd) {
  const std::optional<HostFault> fault = next(HostCall::Close);
  // A failed close still releases the descriptor, as on Linux.
  const int result = HostSystemWrapper::do_close(fd);
  if (fault) {
    errno = fault->error;
    return -1;
  }
  return result;
}

namespace {

// A faulted transfer moves its accepted bytes, if any, and fails only when
// there are none: the next call is the one that fails, as on a host.
template <typename Span, typename Move>
std::int64_t faulted(const std::optional<HostFault>& fault, Span span, Move&& move) {
  if (!fault) return move(span);
  if (fault->accepted > 0 && fault->accepted < span.size()) return move(span.first(fault->accepted));
  errno = fault->error;
  return -1;
}

}  // namespace

std::int64_t FaultyHostSystem::do_read(int fd, std::span<std::uint8_t> buffer) {
  return faulted(next(HostCall::Read), buffer,
                 [&](std::span<std::uint8_t> part) { return HostSystemWrapper::do_read(fd, part); });
}

std::int64_t FaultyHostSystem::do_read_at(int fd, std::span<std::uint8_t> buffer, std::int64_t position) {
  return faulted(next(HostCall::Read), buffer,
                 [&](std::span<std::uint8_t> part) { return HostSystemWrapper::do_read_at(fd, part, position); });
}

std::int64_t FaultyHostSystem::do_write(int fd, std::span<const std::uint8_t> bytes) {
  return faulted(next(HostCall::Write), bytes,
                 [&](std::span<const std::uint8_t> part) { return HostSystemWrapper::do_write(fd, part); });
}

std::int64_t FaultyHostSystem::do_write_at(int fd, std::span<const std::uint8_t> bytes, std::int64_t position) {
  return faulted(next(HostCall::Write), bytes, [&](std::span<const std::uint8_t> part) {
    return HostSystemWrapper::do_write_at(fd, part, position);
  });
}

int FaultyHostSystem::do_make_directory_at(int directory, const std::string& path, unsigned mode) {
  if (const std::optional<HostFault> fault = next(HostCall::MakeDirectory)) {
    errno = fault->error;
    return -1;
  }
  return HostSystemWrapper::do_make_directory_at(directory, path, mode);
}

}  // namespace velmar::testing
