// The flux encoder: image sectors to formatted MFM track bytes, to cells,
// to transition times (speed drift, peak shift, timing noise), to the
// flux values and blocks of the two capture formats.
#include "fluxenc/fluxenc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "base/bytes.h"
#include "flux/mfm_encoder.h"
#include "flux/scp_writer.h"

namespace velmar::fluxenc {

namespace {

constexpr std::size_t kSector = 512;
// About 24.03 MHz, a tick of some 41.6 ns. The sck text in encode_kryoflux states the same
// frequency, so the two must change together.
constexpr double kKryofluxClock = 18'432'000.0 * 73.0 / 14.0 / 4.0;

// The bytes of a track as the flux layer's encoder lays them out, and the
// byte ranges whose transitions read one cell late.
// A transition of the track moved or left out: the first one in its byte.
struct MovedAt {
  std::size_t byte;
  double ns;
  bool dropped;
};

struct TrackBytes {
  MfmTrackBytes bytes;
  std::vector<std::pair<std::size_t, std::size_t>> late;
  std::vector<MovedAt> moved;
};

bool is_at(const SectorAt& at, int c, int h, int s) { return at.cylinder == c && at.head == h && at.sector == s; }

bool listed(const std::vector<SectorAt>& list, int c, int h, int s) {
  return std::any_of(list.begin(), list.end(), [&](const SectorAt& at) { return is_at(at, c, h, s); });
}

bool in_revolution(const BadSector& sector, int c, int h, int s, int revolution) {
  // The mask has 32 bits and a shift by 32 or more is undefined, so revolutions from 32 on count
  // as set.
  return is_at(sector.at, c, h, s) && (revolution >= 32 || ((sector.revolutions >> revolution) & 1u));
}

double data_rate_of(const EncodeOptions& options) {
  return options.data_rate > 0 ? options.data_rate : options.format.data_rate;
}
double rpm_of(const EncodeOptions& options) { return options.rpm > 0 ? options.rpm : options.format.rpm; }
int cylinders_of(const EncodeOptions& options) {
  // A count above the format's is cut to it, so the loops of the writers stay on the disk.
  return options.cylinders > 0 ? std::min(options.cylinders, options.format.cylinders) : options.format.cylinders;
}

TrackBytes track_bytes(std::span<const std::uint8_t> image, const EncodeOptions& options, int cylinder, int head,
                       int revolution, std::size_t length) {
  const DiskFormat& format = options.format;
  TrackBytes track;
  MfmTrackBytes& bytes = track.bytes;
  bytes.gap(80);
  bytes.index_mark();
  bytes.gap(50);
  std::vector<std::uint8_t> data(kSector);
  for (int sector = 1; sector <= format.sectors_per_track; ++sector) {
    const std::size_t start = bytes.size();
    std::uint16_t id_error = 0;
    for (const BadSector& bad : options.bad_ids) {
      if (in_revolution(bad, cylinder, head, sector, revolution)) id_error ^= 0x0100;
    }
    int named_cylinder = cylinder;
    int named_head = head;
    for (const RenamedId& renamed : options.renamed_ids) {
      if (is_at(renamed.at, cylinder, head, sector)) {
        named_cylinder = renamed.cylinder;
        named_head = renamed.head;
      }
    }
    bytes.id_field(static_cast<std::uint8_t>(named_cylinder), static_cast<std::uint8_t>(named_head),
                   static_cast<std::uint8_t>(sector), 2, id_error);
    int gap2 = format.gap2;
    for (const DisplacedSector& displaced : options.displaced_sectors) {
      if (is_at(displaced.at, cylinder, head, sector)) gap2 += displaced.bytes;
    }
    bytes.gap(static_cast<std::size_t>(gap2));
    const bool deleted = listed(options.deleted_sectors, cylinder, head, sector);
    const std::size_t offset =
        ((static_cast<std::size_t>(cylinder) * format.heads + head) * format.sectors_per_track + sector - 1) * kSector;
    for (std::size_t i = 0; i < kSector; ++i) data[i] = offset + i < image.size() ? image[offset + i] : 0;
    for (const BadSector& altered : options.altered_sectors) {
      if (in_revolution(altered, cylinder, head, sector, revolution)) data[100] ^= 0x01;
    }
    // A bad sector keeps the CRC of its data with one bit of the data
    // changed after it.
    const std::uint16_t crc = mfm_data_crc(data, deleted);
    for (const BadSector& bad : options.bad_sectors) {
      if (in_revolution(bad, cylinder, head, sector, revolution)) data[200] ^= 0x10;
    }
    const std::size_t mark_at = bytes.size() + 15;
    for (const Slip& slip : options.slips) {
      if (is_at(slip.at, cylinder, head, sector) && slip.revolution == revolution) {
        const auto from = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(mark_at) + slip.first_byte);
        track.late.emplace_back(from, from + static_cast<std::size_t>(slip.bytes));
      }
    }
    for (const MovedTransition& moved : options.moved_transitions) {
      if (is_at(moved.at, cylinder, head, sector) && moved.revolution == revolution) {
        track.moved.push_back(
            {static_cast<std::size_t>(static_cast<std::ptrdiff_t>(mark_at) + moved.byte), moved.ns, moved.dropped});
      }
    }
    bytes.data_field(data, deleted, static_cast<std::uint16_t>(crc ^ mfm_data_crc(data, deleted)));
    // The sector's place stays, as gap: no mark to find there.
    if (listed(options.missing_sectors, cylinder, head, sector)) bytes.blank_from(start);
    bytes.gap(static_cast<std::size_t>(format.gap3));
    if (listed(options.duplicate_ids, cylinder, head, sector)) {
      bytes.id_field(static_cast<std::uint8_t>(named_cylinder), static_cast<std::uint8_t>(named_head),
                     static_cast<std::uint8_t>(sector), 2);
      bytes.gap(static_cast<std::size_t>(format.gap2));
      data[300] ^= 0x04;
      bytes.data_field(data, deleted);
      bytes.gap(static_cast<std::size_t>(format.gap3));
    }
  }
  if (bytes.size() < length) bytes.gap(length - bytes.size());
  return track;
}

struct SideFlux {
  std::vector<double> intervals;         // ns
  // Holds one entry more than there are revolutions, so revolution r is the range from entry r up
  // to entry r + 1.
  std::vector<std::size_t> revolutions;  // index of each revolution's first interval, and the end
  double revolution_ns = 0;
};

// The transition times of a track side before noise, and the index of
// each revolution's first one (and the end).
EncodeMemo::Side clean_side(std::span<const std::uint8_t> image, const EncodeOptions& options, int cylinder, int head) {
  const double cell_ns = 1e9 / (2.0 * data_rate_of(options));
  const double revolution_ns = 60e9 / rpm_of(options);
  const std::size_t length = mfm_track_length(data_rate_of(options), rpm_of(options));
  const int revolutions = std::max(1, options.revolutions);

  EncodeMemo::Side side;
  std::vector<double>& times = side.times;
  std::vector<std::size_t>& first_of_revolution = side.revolutions;
  std::vector<std::uint8_t> cells;
  for (int r = 0; r < revolutions; ++r) {
    TrackBytes track = track_bytes(image, options, cylinder, head, r, length);
    cells = mfm_cells(track.bytes);
    first_of_revolution.push_back(times.size());
    // A first revolution at another speed takes as much longer.
    double t = r == 0 ? 0.0 : (r - 1 + options.first_revolution_speed) * revolution_ns;
    const double count = static_cast<double>(cells.size());
    const double revolution_speed = r == 0 ? options.first_revolution_speed : 1.0;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const double speed =
          revolution_speed *
          (options.drift == 0 ? 1.0 : 1.0 + options.drift * std::sin(2.0 * M_PI * static_cast<double>(i) / count));
      const double duration = cell_ns * speed;
      const std::size_t byte = i / 16;
      const bool late = std::any_of(track.late.begin(), track.late.end(),
                                    [&](const auto& range) { return byte >= range.first && byte < range.second; });
      double moved_ns = 0.0;
      bool dropped = false;
      if (cells[i]) {
        for (MovedAt& moved : track.moved) {
          if (moved.byte != byte) continue;
          moved_ns += moved.ns;
          dropped = dropped || moved.dropped;
          moved.byte = static_cast<std::size_t>(-1);  // its first transition only
        }
      }
      if (cells[i] && !dropped) times.push_back(t + duration / 2 + (late ? duration : 0.0) + moved_ns);
      t += duration;
    }
  }
  first_of_revolution.push_back(times.size());

  if (options.peak_shift_ns != 0 && times.size() > 2) {
    std::vector<double> shifted = times;
    for (std::size_t i = 1; i + 1 < times.size(); ++i) {
      const double before = times[i] - times[i - 1];
      const double after = times[i + 1] - times[i];
      if (before < after) shifted[i] += options.peak_shift_ns;
      if (before > after) shifted[i] -= options.peak_shift_ns;
    }
    times = std::move(shifted);
  }
  return side;
}

// Gaussian noise of a standard deviation: drawn as it goes, or taken from
// a memo's unit samples of the seed, which are the same values unscaled
// (the distribution draws a unit sample and scales it).
class NoiseSource {
 public:
  NoiseSource(const EncodeOptions& options, std::uint64_t seed)
      : random_(seed), noise_(0.0, options.noise_ns > 0 ? options.noise_ns : 1.0), sigma_(options.noise_ns) {
    if (options.memo != nullptr && options.memo->noise != nullptr) {
      auto [kept, fresh] = options.memo->noise->try_emplace(seed);
      if (fresh) kept->second.random.seed(seed);
      kept_ = &kept->second;
    }
  }

  double operator()() {
    if (kept_ == nullptr) return noise_(random_);
    if (next_ == kept_->samples.size()) kept_->samples.push_back(kept_->unit(kept_->random));
    return kept_->samples[next_++] * sigma_ + 0.0;
  }

 private:
  std::mt19937_64 random_;
  std::normal_distribution<double> noise_;
  double sigma_;
  EncodeMemo::Noise* kept_ = nullptr;
  std::size_t next_ = 0;
};

SideFlux side_flux(std::span<const std::uint8_t> image, const EncodeOptions& options, int cylinder, int head,
                   std::uint64_t seed) {
  EncodeMemo::Side made;
  const EncodeMemo::Side* side = &made;
  if (options.memo != nullptr) {
    auto kept = options.memo->sides.find({cylinder, head});
    if (kept == options.memo->sides.end()) {
      kept = options.memo->sides.emplace(std::pair{cylinder, head}, clean_side(image, options, cylinder, head)).first;
    }
    side = &kept->second;
  } else {
    made = clean_side(image, options, cylinder, head);
  }
  const std::vector<double>& times = side->times;
  const std::vector<std::size_t>& first_of_revolution = side->revolutions;

  SideFlux flux;
  flux.revolution_ns = 60e9 / rpm_of(options);
  NoiseSource noise(options, seed);
  flux.intervals.resize(times.size());
  double previous = 0;
  std::size_t revolution = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    while (i >= first_of_revolution[revolution + 1]) ++revolution;
    const double t = times[i];
    double interval = t - previous;
    const bool noisy = options.noisy_revolutions == 0 || static_cast<int>(revolution) < options.noisy_revolutions;
    if (options.noise_ns > 0 && noisy) interval += noise();
    flux.intervals[i] = std::max(interval, 100.0);
    previous = t;
  }
  flux.revolutions = first_of_revolution;
  return flux;
}

// The capture cylinders at which a disk cylinder is recorded.
std::vector<int> capture_cylinders(const EncodeOptions& options, int cylinder) {
  switch (options.stepping) {
    case Stepping::Single: return {cylinder};
    case Stepping::EveryOther: return {2 * cylinder};
    case Stepping::Twice: return {2 * cylinder, 2 * cylinder + 1};
  }
  return {cylinder};
}

bool absent(const EncodeOptions& options, int cylinder, int head) {
  return std::any_of(options.absent_sides.begin(), options.absent_sides.end(),
                     [&](const SideAt& side) { return side.cylinder == cylinder && side.head == head; });
}

std::uint64_t side_seed(const EncodeOptions& options, int capture_cylinder, int head) {
  // Neighbouring option seeds land far apart, so a side's number added to one seed does not give
  // the value of another side under the next. With Stepping::Twice the two readings of a track get
  // different noise.
  return options.seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(capture_cylinder) * 2 + head;
}

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

std::vector<double> track_flux_ns(std::span<const std::uint8_t> image, const EncodeOptions& options, int cylinder,
                                  int head, std::uint64_t seed) {
  // The seed goes to the noise generator as given and options.seed is not read, whereas the
  // writers derive theirs with side_seed.
  return side_flux(image, options, cylinder, head, seed).intervals;
}

std::vector<std::uint8_t> encode_scp(std::span<const std::uint8_t> image, const EncodeOptions& options) {
  const DiskFormat& format = options.format;
  const int revolutions = std::max(1, options.revolutions);
  const bool wide = options.stepping != Stepping::Single || format.cylinders > 42;
  ScpWriter writer({.disk_type = scp_disk_type(format.sectors_per_track, format.cylinders),
                    .revolutions = static_cast<std::uint8_t>(revolutions),
                    .flags = static_cast<std::uint8_t>(1 | (wide ? 2 : 0) | (rpm_of(options) > 330 ? 4 : 0)),
                    .heads = static_cast<std::uint8_t>(format.heads == 1 ? 1 : 0)});
  FluxTrack track;
  for (int cylinder = 0; cylinder < cylinders_of(options); ++cylinder) {
    for (int head = 0; head < format.heads; ++head) {
      if (absent(options, cylinder, head)) continue;
      for (const int at : capture_cylinders(options, cylinder)) {
        const int slot = format.heads == 2                                      ? at * 2 + head
                         : options.side_numbering == SideNumbering::Interleaved ? at * 2
                                                                                : at;
        if (slot >= kScpTrackSlots) continue;
        const SideFlux flux = side_flux(image, options, cylinder, head, side_seed(options, at, head));
        track.intervals = flux_ticks(flux.intervals, kScpTickNs);
        track.revolution_ends.assign(flux.revolutions.begin() + 1, flux.revolutions.end());
        const std::vector<std::uint32_t> durations(
            static_cast<std::size_t>(revolutions),
            static_cast<std::uint32_t>(std::llround(flux.revolution_ns / kScpTickNs)));
        writer.add_track(slot, track, durations);
      }
    }
  }
  std::vector<std::uint8_t> file = writer.finish();
  if (options.wrong_checksum) put_le32(file, 12, le32(file, 12) + 1);
  return file;
}

std::vector<NamedFile> encode_kryoflux(std::span<const std::uint8_t> image, const EncodeOptions& options,
                                       const std::string& prefix) {
  const DiskFormat& format = options.format;
  const double tick_ns = 1e9 / kKryofluxClock;
  std::vector<NamedFile> files;
  for (int cylinder = 0; cylinder < cylinders_of(options); ++cylinder) {
    for (int head = 0; head < format.heads; ++head) {
      if (absent(options, cylinder, head)) continue;
      for (const int at : capture_cylinders(options, cylinder)) {
        const SideFlux flux = side_flux(image, options, cylinder, head, side_seed(options, at, head));
        const std::vector<std::uint32_t> ticks = flux_ticks(flux.intervals, tick_ns);
        std::vector<std::uint8_t> out;
        std::uint32_t position = 0;  // bytes of the blocks other than out-of-band ones
        const auto oob = [&](std::uint8_t type, const std::vector<std::uint8_t>& payload) {
          out.insert(out.end(), {0x0D, type, static_cast<std::uint8_t>(payload.size()),
                                 static_cast<std::uint8_t>(payload.size() >> 8)});
          out.insert(out.end(), payload.begin(), payload.end());
        };
        const auto words = [](std::initializer_list<std::uint32_t> values) {
          std::vector<std::uint8_t> payload;
          for (const std::uint32_t value : values) append_le32(payload, value);
          return payload;
        };
        const std::string info = "sck=24027428.5714285, ick=3003428.5714285";
        std::vector<std::uint8_t> text(info.begin(), info.end());
        text.push_back(0);
        oob(0x04, text);
        out.push_back(0x08);  // a no-op, as the board sends now and then
        ++position;
        std::size_t revolution = 0;
        std::uint32_t index_clock = 0;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
          if (revolution < flux.revolutions.size() && flux.revolutions[revolution] == i) {
            oob(0x02, words({position, 0, index_clock}));
            index_clock += static_cast<std::uint32_t>(flux.revolution_ns / tick_ns / 8);
            ++revolution;
          }
          std::uint32_t value = ticks[i];
          for (; value > 0xFFFF; value -= 0x10000, ++position) out.push_back(0x0B);
          if (value >= 0x0E && value <= 0xFF) {
            out.push_back(static_cast<std::uint8_t>(value));
            position += 1;
          } else if (value < 0x800) {
            out.insert(out.end(), {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
            position += 2;
          } else {
            out.insert(out.end(), {0x0C, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
            position += 3;
          }
        }
        oob(0x02, words({position, 0, index_clock}));
        oob(0x01, words({position, 0}));
        oob(0x03, words({position, 0}));
        out.insert(out.end(), {0x0D, 0x0D, 0x0D, 0x0D});
        char name[32];
        std::snprintf(name, sizeof name, "%02d.%d.raw", at, head);
        files.push_back({prefix + name, std::move(out)});
      }
    }
  }
  return files;
}

}  // namespace velmar::fluxenc
