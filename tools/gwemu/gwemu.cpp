// The emulated reader: the protocol's commands answered from a byte
// buffer, the disk's flux kept as a ring of revolutions per track side and
// streamed from where the disk has turned to.
#include "gwemu/gwemu.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/bytes.h"
#include "flux/greaseweazle.h"

namespace velmar::gwemu {

namespace gw = greaseweazle;

namespace {

constexpr int kDriveCylinders = 84;

bool five_inch(const FloppyFormat& format) { return std::string(format.drive->name).find("5.25") != std::string::npos; }

}  // namespace

const FloppyFormat* format_of_image_length(std::size_t length) {
  for (const FloppyFormat& format : floppy_formats) {
    if (static_cast<std::size_t>(format.data_size()) == length) return &format;
  }
  return nullptr;
}

Emulator::Emulator(DiskOptions options) : options_(std::move(options)) {}

Emulator::~Emulator() {
  if (master_ >= 0) ::close(master_);
}

std::string Emulator::open_port() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return {};
  const char* name = ptsname(master_);
  if (name == nullptr) return {};
  const std::string port(name);
  // The emulator holds the port open itself, in raw mode, so that a reader
  // that closes and opens it again (as the vendor's client does) finds it
  // as it left it, and the master never reads a hang-up between them.
  const int held = ::open(port.c_str(), O_RDWR | O_NOCTTY);
  if (held >= 0) {
    termios settings{};
    if (tcgetattr(held, &settings) == 0) {
      cfmakeraw(&settings);
      tcsetattr(held, TCSANOW, &settings);
    }
    // Left open for the emulator's life: closed with the process, or with
    // the master when the reader is unplugged.
    static std::vector<int> kept;
    kept.push_back(held);
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  return port;
}

double Emulator::revolution_ns() const {
  if (options_.format != nullptr && five_inch(*options_.format)) return 60e9 / 360.0;
  return 60e9 / 300.0;
}

Emulator::Ring Emulator::make_ring(int cylinder, int head) {
  Ring ring;
  if (options_.capture) {
    const auto& tracks = options_.capture->tracks();
    for (std::size_t slot = 0; slot < tracks.size(); ++slot) {
      if (tracks[slot].cylinder != cylinder || tracks[slot].head != head) continue;
      FluxTrack flux;
      options_.capture->read_track(slot, flux);
      std::size_t at = 0;
      for (const std::size_t end : flux.revolution_ends) {
        Revolution revolution;
        double t = 0;
        for (; at < end && at < flux.intervals.size(); ++at) {
          t += flux.intervals[at] * flux.tick_ns;
          revolution.times.push_back(t);
        }
        revolution.duration = t;
        if (!revolution.times.empty()) ring.push_back(std::move(revolution));
      }
    }
    if (ring.empty()) ring.push_back({{}, revolution_ns()});
    return ring;
  }
  const FloppyFormat& format = *options_.format;
  const int step = format.tracks <= 42 ? 2 : 1;
  const int disk_cylinder = cylinder / step;
  const double rpm = five_inch(format) ? 360.0 : 300.0;
  const double revolution = 60e9 / rpm;
  if (disk_cylinder >= format.tracks || head >= format.heads) return {{{}, revolution}};
  fluxenc::EncodeOptions encode;
  encode.format = fluxenc::disk_format_of(format);
  encode.data_rate = format.data_rate * rpm / format.rpm;
  encode.rpm = rpm;
  encode.noise_ns = options_.noise_ns;
  encode.seed = options_.seed;
  bool weak = false;
  for (const fluxenc::SectorAt& at : options_.weak_sectors) {
    if (at.cylinder != disk_cylinder || at.head != head) continue;
    weak = true;
    const int good = (at.sector * 7 + at.cylinder * 3 + at.head) % kWeakPeriod;
    encode.bad_sectors.push_back({at, ((1u << kWeakPeriod) - 1) & ~(1u << good)});
  }
  encode.revolutions = weak ? kWeakPeriod : options_.noise_ns > 0 ? 4 : 1;
  const std::vector<double> intervals =
      fluxenc::track_flux_ns(options_.image, encode, disk_cylinder, head,
                             options_.seed * 1000 + static_cast<std::uint64_t>(cylinder * 2 + head));
  ring.resize(static_cast<std::size_t>(encode.revolutions));
  for (std::size_t r = 0; r < ring.size(); ++r) ring[r].duration = revolution;
  double t = 0;
  for (const double interval : intervals) {
    t += interval;
    const auto r = std::min(static_cast<std::size_t>(t / revolution), ring.size() - 1);
    ring[r].times.push_back(t - static_cast<double>(r) * revolution);
  }
  return ring;
}

const Emulator::Ring& Emulator::ring(int cylinder, int head) {
  const auto key = std::pair{cylinder, head};
  auto at = rings_.find(key);
  if (at == rings_.end()) at = rings_.emplace(key, make_ring(cylinder, head)).first;
  return at->second;
}

std::vector<std::uint32_t> Emulator::written(int cylinder, int head) const {
  const std::lock_guard lock(written_lock_);
  const auto at = written_.find({cylinder, head});
  return at == written_.end() ? std::vector<std::uint32_t>{} : at->second;
}

void Emulator::send(const std::vector<std::uint8_t>& bytes) {
  std::size_t at = 0;
  // A reader that stopped reading (its run ended mid-stream) leaves the
  // rest unsent after a second without room.
  int waits = 0;
  while (at < bytes.size() && !unplugged_ && waits < 10) {
    const ssize_t done = ::write(master_, bytes.data() + at, bytes.size() - at);
    if (done > 0) {
      at += static_cast<std::size_t>(done);
      waits = 0;
      continue;
    }
    if (done < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd entry{.fd = master_, .events = POLLOUT, .revents = 0};
    if (::poll(&entry, 1, 100) == 0) ++waits;
  }
}

void Emulator::answer(std::uint8_t command, std::uint8_t ack) { send({command, ack}); }

void Emulator::read_flux(std::uint32_t ticks, std::uint16_t index_limit) {
  answer(static_cast<std::uint8_t>(gw::Command::ReadFlux), 0);
  reads_.fetch_add(1);
  if (options_.unplug_at_read != 0 && reads_.load() >= options_.unplug_at_read) {
    unplugged_ = true;
    return;
  }
  if (options_.no_disk) {
    send({0});
    flux_status_ = static_cast<std::uint8_t>(gw::Ack::NoIndex);
    return;
  }
  const Ring& turns = ring(cylinder_, head_);
  const double revolution = turns.front().duration > 0 ? turns.front().duration : revolution_ns();
  const double limit = ticks != 0 ? ticks * 1e9 / kSampleFrequency : 1e30;
  const double start = now_ns_;
  auto k = static_cast<std::uint64_t>(start / revolution);
  double offset = start - static_cast<double>(k) * revolution;
  std::vector<std::uint32_t> intervals;
  std::vector<std::uint64_t> index_ticks;
  std::uint64_t previous_tick = 0;
  int indexes = 0;
  double end = -1;
  const auto tick_of = [](double ns) { return static_cast<std::uint64_t>(std::llround(ns * kSampleFrequency / 1e9)); };
  // The read ends at its time limit, or at the index pulse of its count;
  // with neither, after 30 revolutions at most.
  const double most = std::min(limit, 30 * revolution);
  while (end < 0) {
    const Revolution& turn = turns[k % turns.size()];
    const double base = static_cast<double>(k) * revolution - start;
    if (base >= 0) {
      if (base > most) {
        end = most;
        break;
      }
      index_ticks.push_back(tick_of(base));
      if (index_limit != 0 && ++indexes >= index_limit) {
        end = base;
        break;
      }
    }
    for (const double t : turn.times) {
      if (t < offset || t >= revolution) continue;
      const double at = base + t;
      if (at > most) {
        end = most;
        break;
      }
      const std::uint64_t tick = tick_of(at);
      if (tick <= previous_tick) continue;
      intervals.push_back(static_cast<std::uint32_t>(tick - previous_tick));
      previous_tick = tick;
    }
    offset = 0;
    ++k;
  }
  now_ns_ = start + end;
  revolutions_.store(revolutions_.load() + end / revolution);
  send(gw::encode_read_stream(intervals, index_ticks));
  flux_status_ = 0;
}

void Emulator::finish_write() {
  const auto end = std::find(input_.begin(), input_.end(), std::uint8_t{0});
  const std::vector<std::uint8_t> stream(input_.begin(), end + 1);
  input_.erase(input_.begin(), end + 1);
  writing_ = false;
  gw::DecodedStream decoded;
  if (gw::decode_stream(stream, true, decoded) != gw::StreamError::None) {
    flux_status_ = static_cast<std::uint8_t>(gw::Ack::FluxUnderflow);
    send({0});
    return;
  }
  // Written from the index for one revolution: what lies beyond the next
  // index pulse is never on the disk.
  const double revolution = revolution_ns();
  Revolution turn;
  turn.duration = revolution;
  double t = 0;
  for (const std::uint32_t value : decoded.intervals) {
    t += value * 1e9 / kSampleFrequency;
    if (t >= revolution) break;
    turn.times.push_back(t);
  }
  rings_[{cylinder_, head_}] = Ring{turn};
  {
    const std::lock_guard lock(written_lock_);
    written_[{cylinder_, head_}] = decoded.intervals;
  }
  // The write waits for the index, then takes the revolution.
  now_ns_ = (std::floor(now_ns_ / revolution) + 2) * revolution;
  revolutions_.store(revolutions_.load() + 1.0);
  flux_status_ = 0;
  send({0});
}

bool Emulator::handle_one() {
  if (writing_) {
    if (std::find(input_.begin(), input_.end(), std::uint8_t{0}) == input_.end()) return false;
    finish_write();
    return true;
  }
  if (input_.size() < 2) return false;
  const std::uint8_t command = input_[0];
  const std::size_t length = input_[1];
  if (length < 2) {
    // No command is shorter: what came is noise, dropped.
    input_.erase(input_.begin());
    return true;
  }
  if (input_.size() < length) return false;
  const std::vector<std::uint8_t> bytes(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
  const auto ok = [&] { answer(command, 0); };
  const auto bad = [&](gw::Ack ack) { answer(command, static_cast<std::uint8_t>(ack)); };
  switch (static_cast<gw::Command>(command)) {
    case gw::Command::GetInfo: {
      if (length < 3) return bad(gw::Ack::BadCommand), true;
      if (bytes[2] == gw::kInfoFirmware) {
        ok();
        const auto info = gw::firmware_info_bytes({.major = 1,
                                                   .minor = 6,
                                                   .main_firmware = true,
                                                   .max_command = static_cast<std::uint8_t>(gw::Command::NoClickStep),
                                                   .sample_frequency = kSampleFrequency,
                                                   .hardware_model = 7,
                                                   .hardware_submodel = 1,
                                                   .usb_speed = 1});
        send(std::vector<std::uint8_t>(info.begin(), info.end()));
      } else if (bytes[2] == gw::kInfoCurrentDrive) {
        ok();
        std::vector<std::uint8_t> info(32, 0);
        put_le32(info, 0, selected_ ? 3u : 1u);
        put_le32(info, 4, static_cast<std::uint32_t>(cylinder_));
        send(info);
      } else {
        bad(gw::Ack::BadCommand);
      }
      return true;
    }
    case gw::Command::Seek: {
      int target = 0;
      if (length == 3) {
        target = static_cast<std::int8_t>(bytes[2]);
      } else if (length == 4) {
        target = static_cast<std::int16_t>(le16(bytes, 2));
      } else {
        return bad(gw::Ack::BadCommand), true;
      }
      if (!selected_) return bad(gw::Ack::NoUnit), true;
      if (target < 0 || target >= kDriveCylinders) return bad(gw::Ack::BadCylinder), true;
      cylinder_ = target;
      return ok(), true;
    }
    case gw::Command::Head:
      if (length != 3 || bytes[2] > 1) return bad(gw::Ack::BadCommand), true;
      head_ = bytes[2];
      return ok(), true;
    case gw::Command::SetBusType:
    case gw::Command::Motor:
    case gw::Command::Reset:
    case gw::Command::NoClickStep:
    case gw::Command::SetParams: return ok(), true;
    case gw::Command::Select: selected_ = true; return ok(), true;
    case gw::Command::Deselect: selected_ = false; return ok(), true;
    case gw::Command::GetParams: {
      ok();
      send(std::vector<std::uint8_t>(length >= 4 ? bytes[3] : 0, 0));
      return true;
    }
    case gw::Command::SetPin:
      if (length != 4) return bad(gw::Ack::BadCommand), true;
      if (bytes[2] == gw::kPinDensity) density_pin_.store(bytes[3] != 0);
      return ok(), true;
    case gw::Command::GetPin: {
      if (length != 3) return bad(gw::Ack::BadCommand), true;
      ok();
      const std::uint8_t level = bytes[2] == gw::kPinTrack0    ? (cylinder_ == 0 ? 0 : 1)
                                 : bytes[2] == gw::kPinDensity ? density_pin_.load()
                                                               : 0;
      send({level});
      return true;
    }
    case gw::Command::ReadFlux: {
      if (length != 8) return bad(gw::Ack::BadCommand), true;
      if (!selected_) return bad(gw::Ack::NoUnit), true;
      read_flux(le32(bytes, 2), le16(bytes, 6));
      return true;
    }
    case gw::Command::WriteFlux:
      if (length != 4 && length != 8) return bad(gw::Ack::BadCommand), true;
      if (!selected_) return bad(gw::Ack::NoUnit), true;
      if (options_.write_protected) return bad(gw::Ack::WriteProtected), true;
      if (options_.no_disk) return bad(gw::Ack::NoIndex), true;
      ok();
      writing_ = true;
      return true;
    case gw::Command::EraseFlux:
      if (options_.write_protected) return bad(gw::Ack::WriteProtected), true;
      ok();
      rings_[{cylinder_, head_}] = Ring{Revolution{{}, revolution_ns()}};
      send({0});
      return true;
    case gw::Command::GetFluxStatus: answer(command, flux_status_); return true;
    default: bad(gw::Ack::BadCommand); return true;
  }
}

void Emulator::serve(const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> piece(65536);
  while (!stop.load() && !unplugged_) {
    pollfd entry{.fd = master_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, 20);
    if (ready <= 0 || (entry.revents & POLLIN) == 0) {
      if (ready > 0) ::usleep(10'000);
      continue;
    }
    const ssize_t got = ::read(master_, piece.data(), piece.size());
    if (got <= 0) continue;
    input_.insert(input_.end(), piece.begin(), piece.begin() + got);
    while (!unplugged_ && handle_one()) {
    }
  }
  if (unplugged_ && master_ >= 0) {
    ::close(master_);
    master_ = -1;
  }
}

}  // namespace velmar::gwemu
