// velmar's own Greaseweazle emulator, for tests, benchmarks and trying the
// reader without hardware: it answers on a pseudo-terminal as the reader
// does (the firmware query, bus, drive select, motor, seek, head, pins,
// flux reads and writes), and serves a disk made from an image or a flux
// capture in an 80-track drive that turns at the format's speed (a 5.25-
// inch disk in a 1.2 MB drive at 360 rpm, a 40-track disk on every other
// track), with noise, weak sectors that read right in one revolution of
// twenty, write protection, no disk, an unplugging, and a count of the
// revolutions it streamed. Flux written to it is kept and read back.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "flux/flux_capture.h"
#include "fluxenc/fluxenc.h"
#include "image/formats.h"

namespace velmar::gwemu {

inline constexpr std::uint32_t kSampleFrequency = 72'000'000;
// A weak sector reads right in one revolution of this many.
inline constexpr int kWeakPeriod = 20;

struct DiskOptions {
  // The disk: an image's data (IBM layout) in a format, or a capture.
  std::vector<std::uint8_t> image;
  const FloppyFormat* format = nullptr;
  std::unique_ptr<FluxCapture> capture;
  double noise_ns = 0;
  std::vector<fluxenc::SectorAt> weak_sectors;
  bool write_protected = false;
  bool no_disk = false;
  // The reader is unplugged (its port closed for good) at this flux read
  // (counted from 1); 0 for never.
  int unplug_at_read = 0;
  std::uint64_t seed = 1;
};

class Emulator {
 public:
  explicit Emulator(DiskOptions options);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Opens a pseudo-terminal; its device's path (the reader's port) or ""
  // when none can be had.
  std::string open_port();
  // Answers on the port until stop is set (or the reader is unplugged).
  void serve(const std::atomic<bool>& stop);

  // Revolutions of flux streamed to readers so far.
  double revolutions() const { return revolutions_.load(); }
  int flux_reads() const { return reads_.load(); }
  bool density_pin() const { return density_pin_.load(); }
  // The flux written to a physical track side, in ticks; empty for none.
  std::vector<std::uint32_t> written(int cylinder, int head) const;

 private:
  struct Revolution {
    std::vector<double> times;  // transitions, ns from its index pulse
    double duration = 0;
  };
  using Ring = std::vector<Revolution>;

  const Ring& ring(int cylinder, int head);
  Ring make_ring(int cylinder, int head);
  // Handles the commands in input_; false when the rest is not whole yet.
  bool handle_one();
  void answer(std::uint8_t command, std::uint8_t ack);
  void send(const std::vector<std::uint8_t>& bytes);
  void read_flux(std::uint32_t ticks, std::uint16_t index_limit);
  void finish_write();
  double revolution_ns() const;

  DiskOptions options_;
  int master_ = -1;
  std::vector<std::uint8_t> input_;
  std::map<std::pair<int, int>, Ring> rings_;
  std::map<std::pair<int, int>, std::vector<std::uint32_t>> written_;
  mutable std::mutex written_lock_;
  int cylinder_ = 0;
  int head_ = 0;
  bool selected_ = false;
  std::uint8_t flux_status_ = 0;
  bool writing_ = false;
  double now_ns_ = 0;  // the disk's turn, as streamed
  std::atomic<double> revolutions_{0};
  std::atomic<int> reads_{0};
  std::atomic<bool> density_pin_{false};
  bool unplugged_ = false;
};

// The format of an IBM image of the length; null for none.
const FloppyFormat* format_of_image_length(std::size_t length);

}  // namespace velmar::gwemu
