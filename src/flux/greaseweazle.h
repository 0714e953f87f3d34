// The Greaseweazle USB flux reader as the program speaks to it: the
// commands and acknowledgements of its protocol over a serial link, its
// firmware's answer to the information query, and the byte encoding of its
// flux streams (read from the disk and written to it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/serial_port.h"

namespace velmar::greaseweazle {

// The USB identities of the reader: its own product id, and the shared
// test id that early boards carry (taken only with its product string).
inline constexpr std::uint16_t kVendorId = 0x1209;
inline constexpr std::uint16_t kProductId = 0x4D69;
inline constexpr std::uint16_t kSharedTestProductId = 0x0001;

enum class Command : std::uint8_t {
  GetInfo = 0,
  Seek = 2,
  Head = 3,
  SetParams = 4,
  GetParams = 5,
  Motor = 6,
  ReadFlux = 7,
  WriteFlux = 8,
  GetFluxStatus = 9,
  GetIndexTimes = 10,
  SwitchFwMode = 11,
  Select = 12,
  Deselect = 13,
  SetBusType = 14,
  SetPin = 15,
  Reset = 16,
  EraseFlux = 17,
  SourceBytes = 18,
  SinkBytes = 19,
  GetPin = 20,
  TestMode = 21,
  NoClickStep = 22,
};

// The acknowledgement byte of a command.
enum class Ack : std::uint8_t {
  Okay = 0,
  BadCommand = 1,
  NoIndex = 2,
  NoTrack0 = 3,
  FluxOverflow = 4,
  FluxUnderflow = 5,
  WriteProtected = 6,
  NoUnit = 7,
  NoBus = 8,
  BadUnit = 9,
  BadPin = 10,
  BadCylinder = 11,
  OutOfSram = 12,
  OutOfFlash = 13,
  // Not the device's: no answer, a garbled one, or the link broken.
  Gone = 0xFF,
};

inline constexpr std::uint8_t kInfoFirmware = 0;
inline constexpr std::uint8_t kInfoCurrentDrive = 7;
inline constexpr std::uint8_t kBusIbmPc = 1;
// The pins of the drive interface the program drives or reads.
inline constexpr std::uint8_t kPinDensity = 2;
inline constexpr std::uint8_t kPinTrack0 = 26;  // low at cylinder 0
// The flux stream's opcodes, each after a 0xFF byte.
inline constexpr std::uint8_t kOpIndex = 1;
inline constexpr std::uint8_t kOpSpace = 2;
inline constexpr std::uint8_t kOpAstable = 3;
// The oldest firmware whose commands the program uses.
inline constexpr std::uint8_t kOldestMajor = 0;
inline constexpr std::uint8_t kOldestMinor = 31;

// The 32 bytes of the firmware query's answer.
inline constexpr std::size_t kInfoSize = 32;
struct FirmwareInfo {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  bool main_firmware = false;
  std::uint8_t max_command = 0;
  std::uint32_t sample_frequency = 0;  // ticks per second of every flux value
  std::uint8_t hardware_model = 0;
  std::uint8_t hardware_submodel = 0;
  std::uint8_t usb_speed = 0;
};
FirmwareInfo parse_firmware_info(std::span<const std::uint8_t, kInfoSize> bytes);
std::array<std::uint8_t, kInfoSize> firmware_info_bytes(const FirmwareInfo& info);
// True for an answer of a reader the program can drive: main firmware,
// recent enough, that knows every command used, at a plausible tick rate.
bool usable(const FirmwareInfo& info);

// ---- Flux streams.

// A stream decoded: the flux intervals in ticks, and each index pulse as
// the number of intervals before it and its time in ticks from the start.
struct DecodedStream {
  std::vector<std::uint32_t> intervals;
  std::vector<std::size_t> index_before;
  std::vector<std::uint64_t> index_ticks;
  std::uint64_t total_ticks = 0;  // to the last interval's end
};

enum class StreamError : std::uint8_t {
  None,
  Truncated,  // no end byte, or one inside a value
  BadOpcode,  // an opcode the stream may not hold
  TooMuch,    // more intervals than any track side of a PC floppy holds
};

// Decodes the stream up to its end byte (0). A read stream holds index and
// space opcodes; a write stream (written = true) space and astable ones, no
// index. One interval is longer than 2^32 ticks never; a longer one is cut.
StreamError decode_stream(std::span<const std::uint8_t> bytes, bool written, DecodedStream& out);

// The write stream of the intervals (ticks), ended by a sacrificial last
// interval of 100 µs at the tick rate and the end byte.
std::vector<std::uint8_t> encode_write_stream(std::span<const std::uint32_t> intervals, std::uint32_t sample_frequency);

// The read stream of the intervals with index pulses: index_ticks are
// times from the stream's start, in increasing order. For the reader's
// double in tests and tools, and for the stream parser's fuzzing.
std::vector<std::uint8_t> encode_read_stream(std::span<const std::uint32_t> intervals,
                                             std::span<const std::uint64_t> index_ticks);

// ---- The client.

// The reader's commands over a link, each acknowledged before the next.
class Client {
 public:
  explicit Client(ByteLink& link) : link_(link) {}

  // The firmware query; none when no reader answers it.
  std::optional<FirmwareInfo> query_firmware();

  Ack set_bus_type(std::uint8_t bus);
  Ack select(std::uint8_t unit);
  Ack deselect();
  Ack motor(std::uint8_t unit, bool on);
  Ack seek(int cylinder);
  Ack head(int head);
  Ack set_pin(std::uint8_t pin, bool level);
  // The level of a pin; none where the command fails.
  std::optional<bool> get_pin(std::uint8_t pin);
  // Reads the flux of the current track side from now on, for ticks ticks
  // (0: no limit) or up to the index pulse number index_limit (0: none),
  // into stream (replaced, its end byte included); the flux status after it.
  Ack read_flux(std::uint32_t ticks, std::uint16_t index_limit, std::vector<std::uint8_t>& stream);
  // Writes a write stream at the index (from one index pulse to the next
  // where terminate_at_index).
  Ack write_flux(std::span<const std::uint8_t> stream, bool terminate_at_index);

 private:
  Ack command(std::span<const std::uint8_t> bytes);

  ByteLink& link_;
};

// Milliseconds the client waits for an answer before it counts the reader
// gone: a command's acknowledgement, and each piece of a flux stream.
inline constexpr int kAnswerTimeoutMs = 3000;
inline constexpr int kStreamTimeoutMs = 5000;

}  // namespace velmar::greaseweazle
