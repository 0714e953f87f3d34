// The Greaseweazle reader's answers from outside: the flux stream decoder,
// and the drive backend driven by a reader whose every answer comes from
// the input. Beyond no crash: a decoded stream's intervals and index
// pulses encode and decode again to the same; a write stream holds no
// index; every call of the drive ends in success with the count asked or
// in one of the statuses the backend gives, and once the reader is gone
// every later call answers 80h; a side encoded and mutated reads back only
// the sectors it holds, each good one equal to the one encoded.
//
// Input: a mode byte, then
//   mode 0   a flux stream (read, then as a write stream)
//   mode 1   the reader's answers, byte after byte, to the drive's commands
//   mode 2+  a seed byte, then mutations of three bytes each (a 16-bit
//            offset into the answers, a byte XORed there): the answers of
//            a reader serving a 720 KB disk's first side, mutated
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "base/bytes.h"
#include "disk/greaseweazle_drive.h"
#include "flux/greaseweazle.h"
#include "flux/mfm_encoder.h"
#include "fluxenc/fluxenc.h"
#include "harness.h"

using namespace velmar;
namespace gw = velmar::greaseweazle;

namespace {

// A reader whose answers are the script's bytes, in order; what the drive
// sends is taken and dropped. The script's end is a reader that stops
// answering.
class ScriptedLink final : public ByteLink {
 public:
  explicit ScriptedLink(std::vector<std::uint8_t> script) : script_(std::move(script)) {}

  bool write_all(std::span<const std::uint8_t> /*bytes*/, int /*timeout_ms*/) override { return !broken_; }
  bool read_exactly(std::span<std::uint8_t> buffer, int /*timeout_ms*/) override {
    if (broken_ || script_.size() - at_ < buffer.size()) return broken_ = true, false;
    std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(at_), buffer.size(), buffer.begin());
    at_ += buffer.size();
    return true;
  }
  std::size_t read_some(std::span<std::uint8_t> buffer, int /*timeout_ms*/) override {
    const std::size_t count = std::min(buffer.size(), std::min<std::size_t>(script_.size() - at_, 4096));
    if (broken_ || count == 0) return broken_ = true, 0;
    std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(at_), count, buffer.begin());
    at_ += count;
    return count;
  }
  void discard_input() override {}
  bool broken() const override { return broken_; }

 private:
  std::vector<std::uint8_t> script_;
  std::size_t at_ = 0;
  bool broken_ = false;
};

void run_stream(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  gw::DecodedStream decoded;
  if (gw::decode_stream(bytes, false, decoded) == gw::StreamError::None) {
    if (decoded.index_before.size() != decoded.index_ticks.size()) fuzz::fail("index pulses without their place");
    for (const std::size_t before : decoded.index_before) {
      if (before > decoded.intervals.size()) fuzz::fail("an index pulse after the last interval");
    }
    const bool capped =
        std::find(decoded.intervals.begin(), decoded.intervals.end(), UINT32_MAX) != decoded.intervals.end();
    if (!capped && std::is_sorted(decoded.index_ticks.begin(), decoded.index_ticks.end()) &&
        std::find(decoded.intervals.begin(), decoded.intervals.end(), 0u) == decoded.intervals.end()) {
      gw::DecodedStream again;
      if (gw::decode_stream(gw::encode_read_stream(decoded.intervals, decoded.index_ticks), false, again) !=
              gw::StreamError::None ||
          again.intervals != decoded.intervals || again.index_ticks != decoded.index_ticks) {
        fuzz::fail("a decoded stream does not encode to itself");
      }
    }
  }
  gw::DecodedStream written;
  if (gw::decode_stream(bytes, true, written) == gw::StreamError::None && !written.index_ticks.empty()) {
    fuzz::fail("a write stream with an index pulse");
  }
}

bool known_status(DiskStatus status) {
  return status == kStatusNotReady || status == kStatusSeekFailed || status == kStatusWriteProtected ||
         status == kStatusSectorNotFound || status == kStatusDataError || status == kStatusAddressMarkNotFound;
}

void check(const DiskResult& result, int count, bool& gone_seen) {
  if (!result.failed && result.count != count) fuzz::fail("a successful call moved another count");
  if (result.failed && !known_status(result.status)) fuzz::fail("a status the backend does not give");
  if (gone_seen && !(result.failed && result.status == kStatusNotReady)) fuzz::fail("a gone reader answered");
}

// The drive's calls on the answers; returns the drive for more checks.
void run_drive(std::vector<std::uint8_t> script, const std::vector<std::uint8_t>* encoded) {
  auto link = std::make_unique<ScriptedLink>(std::move(script));
  const ScriptedLink* seen = link.get();
  GreaseweazleDrive drive(std::move(link), 0);
  std::vector<std::uint8_t> buffer(9 * kSectorSize);
  bool gone_seen = false;
  const DiskResult parameters = drive.get_drive_parameters(kDriveA);
  if (parameters.failed && parameters.status != kStatusNotReady) fuzz::fail("parameters failed otherwise");
  gone_seen = seen->broken();
  const DiskResult read = drive.read_sectors(kDriveA, 0, 0, 1, 9, buffer);
  check(read, 9, gone_seen);
  if (encoded != nullptr) {
    // Every sector that reads good is the one encoded.
    for (int sector = 1; sector <= 9; ++sector) {
      std::vector<std::uint8_t> one(kSectorSize);
      const DiskResult single = drive.read_sectors(kDriveA, 0, 0, sector, 1, one);
      check(single, 1, gone_seen);
      const auto at = encoded->begin() + static_cast<std::ptrdiff_t>((sector - 1) * kSectorSize);
      if (!single.failed && !std::equal(one.begin(), one.end(), at)) fuzz::fail("a good sector that differs");
      if (!single.failed && single.outcome(0).condition != SectorCondition::Good) {
        fuzz::fail("a good read of a sector not good");
      }
      gone_seen = gone_seen || seen->broken();
    }
  }
  gone_seen = gone_seen || seen->broken();
  check(drive.write_sectors(kDriveA, 1, 0, 1, 9, buffer), 9, gone_seen);
}

void append_ack(std::vector<std::uint8_t>& script, gw::Command command) {
  script.push_back(static_cast<std::uint8_t>(command));
  script.push_back(0);
}

void run_encoded(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const FloppyFormat& format = floppy_formats[1];
  std::vector<std::uint8_t> image(static_cast<std::size_t>(format.data_size()) / 80);
  std::mt19937 random(data[0]);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  fluxenc::EncodeOptions options;
  options.format = fluxenc::disk_format_of(format);
  options.revolutions = 2;
  options.noise_ns = data[0] % 4 * 30.0;
  const std::vector<double> flux_ns = fluxenc::track_flux_ns(image, options, 0, 0, data[0]);
  const std::vector<std::uint32_t> ticks = flux_ticks(flux_ns, 1e9 / 72e6);
  const std::vector<std::uint64_t> index{72'000'000 / 5 / 2, 72'000'000 / 5 / 2 * 3};

  std::vector<std::uint8_t> script;
  append_ack(script, gw::Command::GetInfo);
  const auto info = gw::firmware_info_bytes(
      {.major = 1, .minor = 6, .main_firmware = true, .max_command = 22, .sample_frequency = 72'000'000});
  script.insert(script.end(), info.begin(), info.end());
  for (const gw::Command command : {gw::Command::SetBusType, gw::Command::Select, gw::Command::Motor, gw::Command::Seek,
                                    gw::Command::Head, gw::Command::ReadFlux}) {
    append_ack(script, command);
  }
  const std::vector<std::uint8_t> stream = gw::encode_read_stream(ticks, index);
  script.insert(script.end(), stream.begin(), stream.end());
  append_ack(script, gw::Command::GetFluxStatus);
  for (std::size_t at = 1; at + 3 <= size; at += 3) {
    const std::size_t offset = (static_cast<std::size_t>(data[at]) << 8 | data[at + 1]) % script.size();
    script[offset] ^= data[at + 2];
  }
  run_drive(std::move(script), &image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0]) {
    case 0: run_stream(data + 1, size - 1); break;
    case 1: run_drive(std::vector<std::uint8_t>(data + 1, data + size), nullptr); break;
    default: run_encoded(data + 1, size - 1); break;
  }
  return 0;
}
