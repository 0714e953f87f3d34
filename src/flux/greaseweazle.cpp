// The Greaseweazle protocol: commands are [code, length, arguments...],
// each answered by [code, ack]; a flux stream is one byte per short
// interval, two for a medium one, opcodes after 0xFF for long ones and
// index pulses, 28-bit values in four bytes of seven bits (bit 0 always 1,
// so that no byte of a value is 0), and a 0 byte at its end.
#include "flux/greaseweazle.h"

#include <algorithm>

#include "base/bytes.h"
#include "flux/flux_capture.h"

namespace velmar::greaseweazle {

namespace {

// Intervals up to 249 ticks are one byte; up to 249 + 5 × 255 two.
constexpr std::uint32_t kOneByteLimit = 250;
constexpr std::uint32_t kTwoByteLimit = 250 + 5 * 255;
constexpr std::uint32_t kMost28 = (1u << 28) - 1;
// The firmware takes a space longer than this as no flux, written as such.
constexpr std::uint32_t kLongestMicroseconds = 150;

void put28(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(1 | ((value << 1) & 0xFF)));
  out.push_back(static_cast<std::uint8_t>(1 | ((value >> 6) & 0xFF)));
  out.push_back(static_cast<std::uint8_t>(1 | ((value >> 13) & 0xFF)));
  out.push_back(static_cast<std::uint8_t>(1 | ((value >> 20) & 0xFF)));
}

// The long interval as spaces of 28-bit values and a last byte of 249.
void put_long(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint64_t space = value - 249;
  while (space > 0) {
    const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(space, kMost28));
    out.push_back(0xFF);
    out.push_back(kOpSpace);
    put28(out, part);
    space -= part;
  }
  out.push_back(249);
}

void put_interval(std::vector<std::uint8_t>& out, std::uint64_t value) {
  if (value == 0) return;
  if (value < kOneByteLimit) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value < kTwoByteLimit) {
    const auto above = static_cast<std::uint32_t>(value - kOneByteLimit);
    out.push_back(static_cast<std::uint8_t>(kOneByteLimit + above / 255));
    out.push_back(static_cast<std::uint8_t>(1 + above % 255));
  } else {
    put_long(out, value);
  }
}

}  // namespace

FirmwareInfo parse_firmware_info(std::span<const std::uint8_t, kInfoSize> bytes) {
  return {.major = bytes[0],
          .minor = bytes[1],
          .main_firmware = bytes[2] != 0,
          .max_command = bytes[3],
          .sample_frequency = le32(bytes, 4),
          .hardware_model = bytes[8],
          .hardware_submodel = bytes[9],
          .usb_speed = bytes[10]};
}

std::array<std::uint8_t, kInfoSize> firmware_info_bytes(const FirmwareInfo& info) {
  std::array<std::uint8_t, kInfoSize> bytes{};
  bytes[0] = info.major;
  bytes[1] = info.minor;
  bytes[2] = info.main_firmware ? 1 : 0;
  bytes[3] = info.max_command;
  put_le32(bytes, 4, info.sample_frequency);
  bytes[8] = info.hardware_model;
  bytes[9] = info.hardware_submodel;
  bytes[10] = info.usb_speed;
  return bytes;
}

bool usable(const FirmwareInfo& info) {
  const bool recent = info.major > kOldestMajor || (info.major == kOldestMajor && info.minor >= kOldestMinor);
  // Every reader samples at some MHz: from 1 MHz to 1 GHz is taken.
  return info.main_firmware && recent && info.max_command >= static_cast<std::uint8_t>(Command::GetPin) &&
         info.sample_frequency >= 1'000'000 && info.sample_frequency <= 1'000'000'000;
}

StreamError decode_stream(std::span<const std::uint8_t> bytes, bool written, DecodedStream& out) {
  out = {};
  std::uint64_t pending = 0;  // ticks since the last interval's end
  std::size_t at = 0;
  const auto read28 = [&](std::uint32_t& value) {
    if (bytes.size() - at < 4) return false;
    value = static_cast<std::uint32_t>((bytes[at] & 0xFE) >> 1) |
            static_cast<std::uint32_t>((bytes[at + 1] & 0xFE) << 6) |
            static_cast<std::uint32_t>((bytes[at + 2] & 0xFE) << 13) |
            static_cast<std::uint32_t>((bytes[at + 3] & 0xFE) << 20);
    at += 4;
    return true;
  };
  const auto add = [&](std::uint64_t ticks) {
    if (out.intervals.size() >= kMostIntervalsPerSide) return false;
    pending += ticks;
    out.intervals.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(pending, UINT32_MAX)));
    out.total_ticks += pending;
    pending = 0;
    return true;
  };
  while (at < bytes.size()) {
    const std::uint8_t byte = bytes[at++];
    if (byte == 0) return StreamError::None;
    if (byte < kOneByteLimit) {
      if (!add(byte)) return StreamError::TooMuch;
      continue;
    }
    if (byte < 0xFF) {
      if (at >= bytes.size() || bytes[at] == 0) return StreamError::Truncated;
      const std::uint64_t value = kOneByteLimit + std::uint64_t{byte - kOneByteLimit} * 255 + bytes[at++] - 1;
      if (!add(value)) return StreamError::TooMuch;
      continue;
    }
    if (at >= bytes.size()) return StreamError::Truncated;
    const std::uint8_t opcode = bytes[at++];
    std::uint32_t value = 0;
    if (opcode == kOpSpace || (opcode == kOpIndex && !written) || (opcode == kOpAstable && written)) {
      if (!read28(value)) return StreamError::Truncated;
    } else {
      return StreamError::BadOpcode;
    }
    if (opcode == kOpSpace) {
      pending += value;
    } else if (opcode == kOpIndex) {
      if (out.index_ticks.size() >= kMostIntervalsPerSide) return StreamError::TooMuch;
      out.index_before.push_back(out.intervals.size());
      out.index_ticks.push_back(out.total_ticks + pending + value);
    } else if (pending > 0 && !add(0)) {
      // The space before an astable period is a region of no flux: it
      // ends there, as an interval of its own.
      return StreamError::TooMuch;
    }
  }
  return StreamError::Truncated;
}

std::vector<std::uint8_t> encode_write_stream(std::span<const std::uint32_t> intervals,
                                              std::uint32_t sample_frequency) {
  std::vector<std::uint8_t> out;
  out.reserve(intervals.size() + 16);
  const std::uint64_t no_flux = std::uint64_t{sample_frequency} * kLongestMicroseconds / 1'000'000;
  const auto period = static_cast<std::uint32_t>(std::uint64_t{sample_frequency} * 125 / 100'000'000);
  for (const std::uint32_t value : intervals) {
    if (value > no_flux && value > kTwoByteLimit) {
      out.push_back(0xFF);
      out.push_back(kOpSpace);
      put28(out, std::min(value, kMost28));
      out.push_back(0xFF);
      out.push_back(kOpAstable);
      put28(out, std::max<std::uint32_t>(period, 1));
      continue;
    }
    put_interval(out, value);
  }
  put_interval(out, std::max<std::uint64_t>(std::uint64_t{sample_frequency} / 10'000, 1));
  out.push_back(0);
  return out;
}

std::vector<std::uint8_t> encode_read_stream(std::span<const std::uint32_t> intervals,
                                             std::span<const std::uint64_t> index_ticks) {
  std::vector<std::uint8_t> out;
  out.reserve(intervals.size() + 8 * index_ticks.size() + 1);
  std::uint64_t time = 0;
  std::size_t next_index = 0;
  for (const std::uint32_t value : intervals) {
    const std::uint64_t end = time + value;
    while (next_index < index_ticks.size() && index_ticks[next_index] < end) {
      const std::uint64_t at = std::max(index_ticks[next_index], time);
      out.push_back(0xFF);
      out.push_back(kOpIndex);
      put28(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(at - time, kMost28)));
      ++next_index;
    }
    put_interval(out, value);
    time = end;
  }
  while (next_index < index_ticks.size()) {
    out.push_back(0xFF);
    out.push_back(kOpIndex);
    put28(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                   index_ticks[next_index] > time ? index_ticks[next_index] - time : 0, kMost28)));
    ++next_index;
  }
  out.push_back(0);
  return out;
}

// ---- The client.

Ack Client::command(std::span<const std::uint8_t> bytes) {
  if (!link_.write_all(bytes, kAnswerTimeoutMs)) return Ack::Gone;
  std::array<std::uint8_t, 2> answer{};
  if (!link_.read_exactly(answer, kAnswerTimeoutMs) || answer[0] != bytes[0]) return Ack::Gone;
  return static_cast<Ack>(answer[1]);
}

std::optional<FirmwareInfo> Client::query_firmware() {
  link_.discard_input();
  const std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(Command::GetInfo), 3, kInfoFirmware};
  if (command(bytes) != Ack::Okay) return std::nullopt;
  std::array<std::uint8_t, kInfoSize> answer{};
  if (!link_.read_exactly(answer, kAnswerTimeoutMs)) return std::nullopt;
  return parse_firmware_info(answer);
}

Ack Client::set_bus_type(std::uint8_t bus) {
  const std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(Command::SetBusType), 3, bus};
  return command(bytes);
}

Ack Client::select(std::uint8_t unit) {
  const std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(Command::Select), 3, unit};
  return command(bytes);
}

Ack Client::deselect() {
  const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(Command::Deselect), 2};
  return command(bytes);
}

Ack Client::motor(std::uint8_t unit, bool on) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(Command::Motor), 4, unit,
                                          static_cast<std::uint8_t>(on ? 1 : 0)};
  return command(bytes);
}

Ack Client::seek(int cylinder) {
  const auto value = static_cast<std::int8_t>(std::clamp(cylinder, -128, 127));
  const std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(Command::Seek), 3,
                                          static_cast<std::uint8_t>(value)};
  return command(bytes);
}

Ack Client::head(int head) {
  const std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(Command::Head), 3,
                                          static_cast<std::uint8_t>(head & 1)};
  return command(bytes);
}

Ack Client::set_pin(std::uint8_t pin, bool level) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(Command::SetPin), 4, pin,
                                          static_cast<std::uint8_t>(level ? 1 : 0)};
  return command(bytes);
}

std::optional<bool> Client::get_pin(std::uint8_t pin) {
  const std::array<std::uint8_t, 3> bytes{static_cast<std::uint8_t>(Command::GetPin), 3, pin};
  if (command(bytes) != Ack::Okay) return std::nullopt;
  std::array<std::uint8_t, 1> level{};
  if (!link_.read_exactly(level, kAnswerTimeoutMs)) return std::nullopt;
  return level[0] != 0;
}

Ack Client::read_flux(std::uint32_t ticks, std::uint16_t index_limit, std::vector<std::uint8_t>& stream) {
  stream.clear();
  std::array<std::uint8_t, 8> bytes{static_cast<std::uint8_t>(Command::ReadFlux), 8};
  put_le32(bytes, 2, ticks);
  put_le16(bytes, 6, index_limit);
  if (const Ack ack = command(bytes); ack != Ack::Okay) return ack;
  // The stream ends at its first 0 byte: no byte of a value is 0. A stream
  // far longer than any track side's flux is no reader's.
  constexpr std::size_t kMostBytes = kMostIntervalsPerSide * 2;
  std::array<std::uint8_t, 65536> piece{};
  for (;;) {
    const std::size_t got = link_.read_some(piece, kStreamTimeoutMs);
    if (got == 0 || stream.size() + got > kMostBytes) return Ack::Gone;
    const auto chunk = std::span<const std::uint8_t>(piece).first(got);
    const auto end = std::find(chunk.begin(), chunk.end(), std::uint8_t{0});
    stream.insert(stream.end(), chunk.begin(), end == chunk.end() ? end : end + 1);
    if (end != chunk.end()) break;
  }
  const std::array<std::uint8_t, 2> status{static_cast<std::uint8_t>(Command::GetFluxStatus), 2};
  return command(status);
}

Ack Client::write_flux(std::span<const std::uint8_t> stream, bool terminate_at_index) {
  const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(Command::WriteFlux), 4, 1,
                                          static_cast<std::uint8_t>(terminate_at_index ? 1 : 0)};
  if (const Ack ack = command(bytes); ack != Ack::Okay) return ack;
  if (!link_.write_all(stream, kStreamTimeoutMs)) return Ack::Gone;
  std::array<std::uint8_t, 1> sync{};
  if (!link_.read_exactly(sync, kStreamTimeoutMs)) return Ack::Gone;
  const std::array<std::uint8_t, 2> status{static_cast<std::uint8_t>(Command::GetFluxStatus), 2};
  return command(status);
}

}  // namespace velmar::greaseweazle
