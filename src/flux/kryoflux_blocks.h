// The blocks of a KryoFlux stream file: the walk that hands each flux
// value and index pulse on, shared by the set's check at open and the
// reading of a track side.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace velmar::kryoflux {

inline constexpr double kDefaultSampleClock = 18'432'000.0 * 73.0 / 14.0 / 4.0;
inline constexpr std::uint8_t kFlux2Last = 0x07;
inline constexpr std::uint8_t kNop1 = 0x08;
inline constexpr std::uint8_t kNop2 = 0x09;
inline constexpr std::uint8_t kNop3 = 0x0A;
inline constexpr std::uint8_t kOverflow = 0x0B;
inline constexpr std::uint8_t kFlux3 = 0x0C;
inline constexpr std::uint8_t kOutOfBand = 0x0D;
inline constexpr std::uint8_t kOobIndex = 0x02;
inline constexpr std::uint8_t kOobStreamEnd = 0x03;
inline constexpr std::uint8_t kOobInfo = 0x04;
inline constexpr std::uint8_t kOobEndOfFile = 0x0D;
inline constexpr std::size_t kOobHeaderSize = 4;
// More index pulses than any capture holds revolutions are not kept.
inline constexpr std::size_t kMostIndexes = 1024;
// Overflow blocks add up to no more than this: far beyond any MFM cell.
inline constexpr std::uint32_t kLongestInterval = 0x4000'0000u;

// The sample clock an info text names ("sck=24027428.57, ..."), or the
// one given when it names none that a board could have.
inline double sample_clock_in(std::string_view text, double clock) {
  const std::size_t at = text.find("sck=");
  if (at == std::string_view::npos) return clock;
  std::string number;
  for (std::size_t i = at + 4; i < text.size() && number.size() < 32; ++i) {
    const char c = text[i];
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') break;
    number.push_back(c);
  }
  const double value = std::strtod(number.c_str(), nullptr);
  return value >= 1e6 && value <= 1e9 ? value : clock;
}

// The end of the run of one-byte flux blocks that starts at at: the first
// byte from at on that begins a block of another kind (a code up to
// kOutOfBand), or the end. Eight bytes are tested at once: a word holds a
// byte below n exactly when (word - n * 0x01..01) & ~word & 0x80..80 is
// not zero (n at most 128).
inline std::size_t end_of_one_byte_run(std::span<const std::uint8_t> bytes, std::size_t at) {
  constexpr std::uint64_t kEveryByte = 0x0101'0101'0101'0101u;
  constexpr std::uint64_t kHighBits = 0x8080'8080'8080'8080u;
  const std::size_t size = bytes.size();
  while (size - at >= sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    if (((word - kEveryByte * (kOutOfBand + 1u)) & ~word & kHighBits) != 0) break;
    at += sizeof word;
  }
  while (at < size && bytes[at] > kOutOfBand) ++at;
  return at;
}

// Walks the stream's blocks, handing each run of one-byte flux blocks to
// on_run (its bytes, each its flux value, and the stream position of the
// first), every other flux value to sink with the stream position just
// past its block, and the stream position of each index pulse to
// on_index. Returns the sample clock, or 0 when the stream is damaged: a
// block cut off by the end of the file, or no stream end block before it.
template <typename RunSink, typename Sink, typename IndexSink>
double walk_stream(std::span<const std::uint8_t> bytes, RunSink&& on_run, Sink&& sink, IndexSink&& on_index) {
  double clock = kDefaultSampleClock;
  std::uint32_t overflow = 0;
  bool ended = false;
  std::size_t at = 0;
  std::uint64_t position = 0;  // of the non-OOB blocks
  const std::size_t size = bytes.size();
  std::size_t length = 1;
  const auto flux = [&](std::uint32_t value) {
    sink(std::min(overflow + value, kLongestInterval), position + length);
    overflow = 0;
  };
  while (at < size) {
    const std::uint8_t code = bytes[at];
    length = 1;
    // Most blocks are one byte of one flux value, in long runs: taken
    // first, a run at a time. The value after overflow blocks takes them.
    if (code > kOutOfBand) {
      if (overflow != 0) {
        flux(code);
        ++position;
        ++at;
        continue;
      }
      const std::size_t end = end_of_one_byte_run(bytes, at);
      on_run(bytes.subspan(at, end - at), position);
      position += end - at;
      at = end;
      continue;
    }
    if (code <= kFlux2Last) {
      length = 2;
      if (at + length > size) return 0.0;
      flux((static_cast<std::uint32_t>(code) << 8) | bytes[at + 1]);
    } else if (code == kNop1) {
    } else if (code == kNop2) {
      length = 2;
    } else if (code == kNop3) {
      length = 3;
    } else if (code == kOverflow) {
      overflow = std::min(overflow + 0x10000u, kLongestInterval);
    } else if (code == kFlux3) {
      length = 3;
      if (at + length > size) return 0.0;
      flux(be16(bytes, at + 1));
    } else if (code == kOutOfBand) {
      if (at + 2 <= size && bytes[at + 1] == kOobEndOfFile) break;  // nothing after it counts
      if (at + kOobHeaderSize > size) return 0.0;
      const std::uint8_t type = bytes[at + 1];
      const std::size_t payload = le16(bytes, at + 2);
      length = kOobHeaderSize + payload;
      if (at + length > size) return 0.0;
      if (type == kOobStreamEnd) ended = true;
      if (type == kOobIndex && payload >= 4) on_index(le32(bytes, at + kOobHeaderSize));
      if (type == kOobInfo) {
        const auto text = bytes.subspan(at + kOobHeaderSize, payload);
        clock = sample_clock_in(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), clock);
      }
    }
    if (at + length > size) return 0.0;
    if (code != kOutOfBand) position += length;
    at += length;
  }
  return ended ? clock : 0.0;
}

}  // namespace velmar::kryoflux
