// Serial ports as the program speaks to a USB device through one: a byte
// channel with timeouts, the host's terminal device in raw mode behind it,
// and what the system knows of the USB device behind a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace velmar {

// Bytes to and from a device. A read or write that cannot be completed in
// its time, or that the host refuses (the device unplugged), fails; after
// such a failure the link counts as broken and every later call fails at
// once.
class ByteLink {
 public:
  virtual ~ByteLink() = default;

  // True when all of bytes went out within timeout_ms.
  virtual bool write_all(std::span<const std::uint8_t> bytes, int timeout_ms) = 0;
  // True when buffer was filled within timeout_ms.
  virtual bool read_exactly(std::span<std::uint8_t> buffer, int timeout_ms) = 0;
  // Waits up to timeout_ms for the first byte, then takes what has come
  // (up to buffer.size()); 0 on a timeout or a failure.
  virtual std::size_t read_some(std::span<std::uint8_t> buffer, int timeout_ms) = 0;
  // Drops whatever the device sent and nobody read.
  virtual void discard_input() = 0;
  virtual bool broken() const = 0;
};

// A terminal device (a USB serial port, a pseudo-terminal) opened read and
// write, not as the controlling terminal, locked against other programs
// that lock it (flock), in raw mode: 8 data bits, no echo, no line
// editing, no translation of any byte.
class SerialPort final : public ByteLink {
 public:
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Null when the path is no terminal device or cannot be opened.
  static std::unique_ptr<SerialPort> open(const std::string& path);

  bool write_all(std::span<const std::uint8_t> bytes, int timeout_ms) override;
  bool read_exactly(std::span<std::uint8_t> buffer, int timeout_ms) override;
  std::size_t read_some(std::span<std::uint8_t> buffer, int timeout_ms) override;
  void discard_input() override;
  bool broken() const override { return broken_; }

 private:
  explicit SerialPort(int fd) : fd_(fd) {}
  // Waits up to timeout_ms for the descriptor to be ready; false on a
  // timeout or a hang-up.
  bool wait(short events, int timeout_ms);

  int fd_ = -1;
  bool broken_ = false;
};

// The USB vendor and product ids of the device behind a terminal device,
// as the system lists it (/sys/class/tty/NAME/device, links followed); none
// for a port that is no USB device, or where the system does not say.
struct UsbIdentity {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::string product_name;  // the device's own product string, where it gives one
};
std::optional<UsbIdentity> usb_identity_of_port(const std::string& path);

// True for a pseudo-terminal's device (/dev/pts/N, /dev/ptmx's peer), the
// path's links followed.
bool is_pseudo_terminal(const std::string& path);

}  // namespace velmar
