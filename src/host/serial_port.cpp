// The serial port on a POSIX host: a terminal device in raw mode, read and
// written without blocking under poll(2) with a deadline per call.
#include "host/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmar {

namespace {

using Clock = std::chrono::steady_clock;

int milliseconds_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

std::string resolved(const std::string& path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  return error ? std::string() : real.string();
}

std::optional<std::string> first_line_of(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

std::optional<std::uint16_t> hex_id(const std::string& path) {
  const auto line = first_line_of(path);
  if (!line || line->empty() || line->size() > 4) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(line->c_str(), &end, 16);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<SerialPort> SerialPort::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  termios settings{};
  // A port another program holds locked is in use: not talked to.
  if (!isatty(fd) || tcgetattr(fd, &settings) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  if (tcsetattr(fd, TCSANOW, &settings) != 0) {
    ::close(fd);
    return nullptr;
  }
  tcflush(fd, TCIOFLUSH);
  return std::unique_ptr<SerialPort>(new SerialPort(fd));
}

bool SerialPort::wait(short events, int timeout_ms) {
  pollfd entry{.fd = fd_, .events = events, .revents = 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if ((entry.revents & events) != 0) return true;
    // A hang-up or an error with nothing to read: the device is gone.
    broken_ = true;
    return false;
  }
}

bool SerialPort::write_all(std::span<const std::uint8_t> bytes, int timeout_ms) {
  if (broken_) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR) {
      broken_ = true;
      return false;
    }
    if (!wait(POLLOUT, milliseconds_left(deadline))) {
      broken_ = true;
      return false;
    }
  }
  return true;
}

std::size_t SerialPort::read_some(std::span<std::uint8_t> buffer, int timeout_ms) {
  if (broken_ || buffer.empty()) return 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got > 0) return static_cast<std::size_t>(got);
    // A terminal in raw mode reads 0 bytes when none has come; EIO when the
    // device is gone.
    if (got < 0 && errno != EAGAIN && errno != EINTR) {
      broken_ = true;
      return 0;
    }
    if (!wait(POLLIN, milliseconds_left(deadline))) return 0;
  }
}

bool SerialPort::read_exactly(std::span<std::uint8_t> buffer, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!buffer.empty()) {
    const std::size_t got = read_some(buffer, milliseconds_left(deadline));
    if (got == 0) return false;
    buffer = buffer.subspan(got);
  }
  return true;
}

void SerialPort::discard_input() {
  if (broken_) return;
  tcflush(fd_, TCIFLUSH);
  std::uint8_t scrap[256];
  while (::read(fd_, scrap, sizeof scrap) > 0) {
  }
}

std::optional<UsbIdentity> usb_identity_of_port(const std::string& path) {
  const std::string device = resolved(path);
  const auto slash = device.rfind('/');
  if (device.empty() || slash == std::string::npos) return std::nullopt;
  const std::string name = device.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The tty's device is a USB interface; its parent is the USB device.
  const std::string interface = resolved("/sys/class/tty/" + name + "/device");
  if (interface.empty()) return std::nullopt;
  const std::string usb_device = interface.substr(0, interface.rfind('/'));
  const auto vendor = hex_id(usb_device + "/idVendor");
  const auto product = hex_id(usb_device + "/idProduct");
  if (!vendor || !product) return std::nullopt;
  UsbIdentity identity{.vendor = *vendor, .product = *product, .product_name = {}};
  if (const auto product_name = first_line_of(usb_device + "/product")) identity.product_name = *product_name;
  return identity;
}

bool is_pseudo_terminal(const std::string& path) {
  const std::string device = resolved(path);
  return device.rfind("/dev/pts/", 0) == 0;
}

}  // namespace velmar
