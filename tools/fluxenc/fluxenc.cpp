// The flux encoder: image sectors to formatted MFM track bytes, to cells,
// to transition times (speed drift, peak shift, timing noise), to the
// flux values and blocks of the two capture formats.
#include "fluxenc/fluxenc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "base/bytes.h"

namespace velmar::fluxenc {

namespace {

// Works one track side at a time: track_bytes lays out the bytes of a revolution, append_cells
// turns them into MFM cells, and side_flux times the 1 cells and returns the intervals between
// them. encode_scp and encode_kryoflux walk the cylinders, heads and capture cylinders, round
// those intervals with to_ticks at their own tick, and pack them. No state is kept between calls.
// Wrong CRCs enter in the bytes, slips, drift and peak shift in the times, and noise last, in the
// intervals.
constexpr std::size_t kSector = 512;
constexpr double kScpTickNs = 25.0;
// About 24.03 MHz, a tick of some 41.6 ns. The sck text in encode_kryoflux states the same
// frequency, so the two must change together.
constexpr double kKryofluxClock = 18'432'000.0 * 73.0 / 14.0 / 4.0;

enum class Mark { None, A1, C2 };

// CRC-16-CCITT bit by bit, kept apart from the decoder's table so that the
// two check each other.
std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  // A field's CRC covers its three sync bytes too, so callers pass A1h A1h A1h in front; after
  // those the register holds CDB4h.
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The bytes of a track as a formatter writes them, each marked when it is
// one of the syncs with a missing clock bit.
struct TrackBytes {
  std::vector<std::uint8_t> values;
  std::vector<Mark> marks;
  std::vector<std::pair<std::size_t, std::size_t>> late;  // byte ranges read one cell late

  // Values and marks grow together here because append_cells reads both with one index.
  void add(std::uint8_t value, std::size_t count = 1, Mark mark = Mark::None) {
    values.insert(values.end(), count, value);
    marks.insert(marks.end(), count, mark);
  }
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

// Builds one revolution: a preamble of 146 bytes up to the end of its gap, then for each sector
// 574 bytes plus gap 3 when nothing is displaced. With 18 sectors and a gap 3 of 108 that makes
// 146 + 18 * 682 = 12422 bytes, and gap bytes fill the rest up to length.
TrackBytes track_bytes(std::span<const std::uint8_t> image, const EncodeOptions& options, int cylinder, int head,
                       int revolution, std::size_t length) {
  const DiskFormat& format = options.format;
  TrackBytes track;
  track.add(0x4E, 80);
  track.add(0x00, 12);
  track.add(0xC2, 3, Mark::C2);
  track.add(0xFC);
  track.add(0x4E, 50);
  for (int sector = 1; sector <= format.sectors_per_track; ++sector) {
    const std::size_t start = track.values.size();
    track.add(0x00, 12);
    track.add(0xA1, 3, Mark::A1);
    // The three syncs stand here only for the CRC. They are already on the track as marked bytes,
    // so the loop below starts at 3. The last byte is the size code: 128 << 2 is 512.
    const std::uint8_t id[] = {0xA1,
                               0xA1,
                               0xA1,
                               0xFE,
                               static_cast<std::uint8_t>(cylinder),
                               static_cast<std::uint8_t>(head),
                               static_cast<std::uint8_t>(sector),
                               2};
    for (std::size_t i = 3; i < sizeof id; ++i) track.add(id[i]);
    std::uint16_t id_crc = crc16(id);
    for (const BadSector& bad : options.bad_ids) {
      // Flipping one bit of the finished CRC leaves the address readable but makes the check of
      // the ID field fail.
      if (in_revolution(bad, cylinder, head, sector, revolution)) id_crc ^= 0x0100;
    }
    track.add(static_cast<std::uint8_t>(id_crc >> 8));
    track.add(static_cast<std::uint8_t>(id_crc));
    int gap2 = 22;
    for (const DisplacedSector& displaced : options.displaced_sectors) {
      if (is_at(displaced.at, cylinder, head, sector)) gap2 += displaced.bytes;
    }
    track.add(0x4E, static_cast<std::size_t>(gap2));
    track.add(0x00, 12);
    track.add(0xA1, 3, Mark::A1);
    const bool deleted = listed(options.deleted_sectors, cylinder, head, sector);
    std::vector<std::uint8_t> field = {0xA1, 0xA1, 0xA1, static_cast<std::uint8_t>(deleted ? 0xF8 : 0xFB)};
    // Sectors count from 1 on the disk and from 0 in the image. With 2 heads and 18 sectors,
    // cylinder 1, head 0, sector 1 gives (1 * 2 + 0) * 18 + 0 = 36, which is byte 18432.
    const std::size_t offset =
        ((static_cast<std::size_t>(cylinder) * format.heads + head) * format.sectors_per_track + sector - 1) * kSector;
    for (std::size_t i = 0; i < kSector; ++i) field.push_back(offset + i < image.size() ? image[offset + i] : 0);
    // This change must come before the CRC is taken, so that the altered sector still checks as
    // good. The 4 skips the syncs and the data mark, which makes it data byte 100.
    for (const BadSector& altered : options.altered_sectors) {
      if (in_revolution(altered, cylinder, head, sector, revolution)) field[4 + 100] ^= 0x01;
    }
    const std::uint16_t data_crc = crc16(field);
    // This change must come after the CRC is taken, so that data and CRC disagree. It hits data
    // byte 200, apart from the altered byte, so both can apply to one sector.
    for (const BadSector& bad : options.bad_sectors) {
      if (in_revolution(bad, cylinder, head, sector, revolution)) field[4 + 200] ^= 0x10;
    }
    // The syncs are already on the track, so this is the index of the data mark itself, the byte
    // that a slip counts as 0.
    const std::size_t mark_at = track.values.size();
    for (const Slip& slip : options.slips) {
      if (is_at(slip.at, cylinder, head, sector) && slip.revolution == revolution) {
        const std::size_t from = mark_at + static_cast<std::size_t>(slip.first_byte);
        track.late.emplace_back(from, from + static_cast<std::size_t>(slip.bytes));
      }
    }
    for (std::size_t i = 3; i < field.size(); ++i) track.add(field[i]);
    track.add(static_cast<std::uint8_t>(data_crc >> 8));
    track.add(static_cast<std::uint8_t>(data_crc));
    if (listed(options.missing_sectors, cylinder, head, sector)) {
      // The sector's place stays, as gap: no mark to find there.
      std::fill(track.values.begin() + static_cast<std::ptrdiff_t>(start), track.values.end(), 0x4E);
      std::fill(track.marks.begin() + static_cast<std::ptrdiff_t>(start), track.marks.end(), Mark::None);
    }
    track.add(0x4E, static_cast<std::size_t>(format.gap3));
  }
  // Only a short track is filled; one already longer than length is returned whole.
  if (track.values.size() < length) track.add(0x4E, length - track.values.size());
  return track;
}

// The cells of the bytes: a clock cell before each data bit, 1 only
// between two 0 bits, and left out where a sync mark drops it.
void append_cells(const TrackBytes& track, std::vector<std::uint8_t>& cells) {
  // The last data bit carries over from byte to byte, since the first clock of a byte depends on
  // it. Each revolution starts as if after a 0.
  int previous = 0;
  for (std::size_t i = 0; i < track.values.size(); ++i) {
    std::uint16_t word = 0;
    for (int bit = 7; bit >= 0; --bit) {
      const int data = (track.values[i] >> bit) & 1;
      const int clock = previous == 0 && data == 0 ? 1 : 0;
      word = static_cast<std::uint16_t>((word << 2) | (clock << 1) | data);
      previous = data;
    }
    // A1h encoded by the rule gives 44A9h, and the sync lacks one clock, 4489h; likewise C2h gives
    // 52A4h and becomes 5224h. Both bytes start with a 1, so their first clock is 0 whatever came
    // before and a fixed word fits anywhere. The last data bit is unchanged, so the next byte's
    // clocks stay right.
    if (track.marks[i] == Mark::A1) word = 0x4489;
    if (track.marks[i] == Mark::C2) word = 0x5224;
    for (int bit = 15; bit >= 0; --bit) cells.push_back(static_cast<std::uint8_t>((word >> bit) & 1));
  }
}

struct SideFlux {
  std::vector<double> intervals;         // ns
  // Holds one entry more than there are revolutions, so revolution r is the range from entry r up
  // to entry r + 1.
  std::vector<std::size_t> revolutions;  // index of each revolution's first interval, and the end
  double revolution_ns = 0;
};

SideFlux side_flux(std::span<const std::uint8_t> image, const EncodeOptions& options, int cylinder, int head,
                   std::uint64_t seed) {
  // MFM uses two cells per data bit: at 500 kbit/s a cell lasts 1000 ns.
  const double cell_ns = 1e9 / (2.0 * data_rate_of(options));
  const double revolution_ns = 60e9 / rpm_of(options);
  // Sixteen cells make a byte, so a 200 ms revolution of 1000 ns cells holds 12500 bytes. A
  // fraction of a byte is dropped.
  const std::size_t length = static_cast<std::size_t>(revolution_ns / cell_ns / 16.0);
  const int revolutions = std::max(1, options.revolutions);

  std::vector<double> times;
  std::vector<std::size_t> first_of_revolution;
  std::vector<std::uint8_t> cells;
  for (int r = 0; r < revolutions; ++r) {
    cells.clear();
    const TrackBytes track = track_bytes(image, options, cylinder, head, r, length);
    append_cells(track, cells);
    first_of_revolution.push_back(times.size());
    // Each revolution starts at its nominal time, so a dropped fraction of a byte does not add up
    // over revolutions.
    double t = r * revolution_ns;
    const double count = static_cast<double>(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // One full sine period spans the revolution, so slow and fast parts cancel and its total
      // length stays nominal.
      const double speed =
          options.drift == 0 ? 1.0 : 1.0 + options.drift * std::sin(2.0 * M_PI * static_cast<double>(i) / count);
      const double duration = cell_ns * speed;
      const std::size_t byte = i / 16;
      const bool late = std::any_of(track.late.begin(), track.late.end(),
                                    [&](const auto& range) { return byte >= range.first && byte < range.second; });
      // A transition sits in the middle of its cell. A slip delays only the recorded time and
      // leaves t alone: the interval into the range grows by a cell, the one out of it shrinks by
      // a cell, and later bytes keep their place.
      if (cells[i]) times.push_back(t + duration / 2 + (late ? duration : 0.0));
      t += duration;
    }
  }
  first_of_revolution.push_back(times.size());

  if (options.peak_shift_ns != 0 && times.size() > 2) {
    // The shifts go into a copy, so each one is judged by the unshifted neighbours and not by a
    // transition already moved. The first and last transitions lack a neighbour on one side and
    // stay.
    std::vector<double> shifted = times;
    for (std::size_t i = 1; i + 1 < times.size(); ++i) {
      const double before = times[i] - times[i - 1];
      const double after = times[i + 1] - times[i];
      if (before < after) shifted[i] += options.peak_shift_ns;
      if (before > after) shifted[i] -= options.peak_shift_ns;
    }
    times = std::move(shifted);
  }

  SideFlux flux;
  flux.revolution_ns = revolution_ns;
  std::mt19937_64 random(seed);
  // The distribution needs a deviation above 0, so 1.0 stands in when there is no noise; no value
  // is drawn then.
  std::normal_distribution<double> noise(0.0, options.noise_ns > 0 ? options.noise_ns : 1.0);
  double previous = 0;
  std::size_t revolution = 0;
  // The end entry of first_of_revolution equals times.size(), so the search for the revolution
  // stops before running past the list.
  for (std::size_t i = 0; i < times.size(); ++i) {
    while (i >= first_of_revolution[revolution + 1]) ++revolution;
    const double t = times[i];
    double interval = t - previous;
    const bool noisy = options.noisy_revolutions == 0 || static_cast<int>(revolution) < options.noisy_revolutions;
    if (options.noise_ns > 0 && noisy) interval += noise(random);
    // The floor keeps strong noise from giving a zero or negative interval, which a tick count
    // cannot hold.
    flux.intervals.push_back(std::max(interval, 100.0));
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

// Intervals in ticks, rounded on the running time so that no rounding
// error adds up.
std::vector<std::uint32_t> to_ticks(const std::vector<double>& intervals, double tick_ns) {
  std::vector<std::uint32_t> ticks;
  ticks.reserve(intervals.size());
  double time = 0;
  std::int64_t last = 0;
  for (const double interval : intervals) {
    time += interval;
    const std::int64_t now = std::llround(time / tick_ns);
    // For 25 ns ticks, three intervals of 4010 ns end at 160.4, 320.8 and 481.2 ticks and give
    // 160, 161 and 160; rounding each alone would lose a tick. The minimum of 1 keeps an interval
    // from vanishing.
    ticks.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(1, now - last)));
    // Keeps last equal to the sum of the ticks handed out, including any raised to 1, so later
    // intervals make up for them.
    last = std::max(now, last + 1);
  }
  return ticks;
}

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint8_t scp_disk_type(const DiskFormat& format) {
  // The sector count is tested first because an 80-cylinder disk with 18 sectors would otherwise
  // get 31h.
  if (format.sectors_per_track == 18) return 0x33;
  if (format.sectors_per_track == 15) return 0x32;
  return format.cylinders == 80 ? 0x31 : 0x30;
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
  // The header takes 16 bytes and the table of 168 track offsets follows, so the first track
  // starts at byte 688. An offset left at 0 marks a track that is not in the file.
  std::vector<std::uint8_t> file(16 + 168 * 4, 0);
  file[0] = 'S';
  file[1] = 'C';
  file[2] = 'P';
  file[3] = 0x19;
  file[4] = scp_disk_type(format);
  file[5] = static_cast<std::uint8_t>(revolutions);
  file[9] = 0;
  file[10] = format.heads == 1 ? 1 : 0;
  file[11] = 0;
  const bool wide = options.stepping != Stepping::Single || format.cylinders > 42;
  // Bit 0 says the capture starts at the index, bit 1 that it comes from a 96 tpi drive, and bit 2
  // that the drive turns at 360 rpm; 330 is halfway between the two usual speeds.
  file[8] = static_cast<std::uint8_t>(1 | (wide ? 2 : 0) | (rpm_of(options) > 330 ? 4 : 0));
  int first = 255;
  int last = 0;
  for (int cylinder = 0; cylinder < cylinders_of(options); ++cylinder) {
    for (int head = 0; head < format.heads; ++head) {
      if (absent(options, cylinder, head)) continue;
      for (const int at : capture_cylinders(options, cylinder)) {
        // A two-sided capture puts cylinder 5, head 1 in slot 11. One-sided, cylinder 5 goes to
        // slot 10 when interleaved and to slot 5 when consecutive.
        const int slot = format.heads == 2                                      ? at * 2 + head
                         : options.side_numbering == SideNumbering::Interleaved ? at * 2
                                                                                : at;
        if (slot >= 168) continue;
        first = std::min(first, slot);
        last = std::max(last, slot);
        const SideFlux flux = side_flux(image, options, cylinder, head, side_seed(options, at, head));
        const std::vector<std::uint32_t> ticks = to_ticks(flux.intervals, kScpTickNs);
        const std::size_t header = file.size();
        put_le32(file, 16 + 4 * static_cast<std::size_t>(slot), static_cast<std::uint32_t>(header));
        file.insert(file.end(), {'T', 'R', 'K', static_cast<std::uint8_t>(slot)});
        const std::size_t entries = file.size();
        // Room for all the entries comes before the flux data. They are filled in later by index,
        // since the vector may move as it grows.
        file.resize(file.size() + 12 * static_cast<std::size_t>(revolutions));
        for (int r = 0; r < revolutions; ++r) {
          const std::size_t data = file.size();
          std::size_t values = 0;
          for (std::size_t i = flux.revolutions[r]; i < flux.revolutions[r + 1]; ++i) {
            std::uint32_t value = ticks[i];
            // A word of 0 means 65536 more ticks, so a remainder of 0 could not be told from an
            // overflow. 65536 is written as 65537, the words 0 and 1; 70000 becomes 0 and 4464.
            // Overflow words count as values too.
            if (value % 0x10000 == 0) ++value;
            for (; value > 0xFFFF; value -= 0x10000, ++values) file.insert(file.end(), {0, 0});
            file.insert(file.end(), {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
            ++values;
          }
          const std::size_t entry = entries + 12 * static_cast<std::size_t>(r);
          put_le32(file, entry, static_cast<std::uint32_t>(std::llround(flux.revolution_ns / kScpTickNs)));
          put_le32(file, entry + 4, static_cast<std::uint32_t>(values));
          // Data offsets count from the track's own header, while the table at the front counts
          // from the start of the file.
          put_le32(file, entry + 8, static_cast<std::uint32_t>(data - header));
        }
      }
    }
  }
  file[6] = static_cast<std::uint8_t>(first == 255 ? 0 : first);
  file[7] = static_cast<std::uint8_t>(last);
  // The sum covers the offset table and all tracks, so it is taken after the last of them is
  // written. It wraps at 32 bits.
  std::uint32_t checksum = 0;
  for (std::size_t i = 16; i < file.size(); ++i) checksum += file[i];
  put_le32(file, 12, checksum + (options.wrong_checksum ? 1 : 0));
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
        const std::vector<std::uint32_t> ticks = to_ticks(flux.intervals, tick_ns);
        std::vector<std::uint8_t> out;
        std::uint32_t position = 0;  // bytes of the blocks other than out-of-band ones
        // Writes the code 0Dh, a type, a little-endian 16-bit length and the payload. It leaves
        // position alone, as stream positions skip these blocks.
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
          // The index block goes in before the revolution's first flux, so its position points at
          // that flux.
          if (revolution < flux.revolutions.size() && flux.revolutions[revolution] == i) {
            oob(0x02, words({position, 0, index_clock}));
            // The index clock runs at an eighth of the sample clock, as ick does to sck: a 200 ms
            // revolution adds 600685.
            index_clock += static_cast<std::uint32_t>(flux.revolution_ns / tick_ns / 8);
            ++revolution;
          }
          std::uint32_t value = ticks[i];
          for (; value > 0xFFFF; value -= 0x10000, ++position) out.push_back(0x0B);
          // Codes below 0Eh introduce other blocks, so only 0Eh to FFh fit in one byte. Two bytes
          // work below 800h because their first byte is then 0 to 7. Thus 96 is written 60, 300 is
          // 01 2C and 5000 is 0C 13 88 in hex. A remainder of 0 after an overflow is simply 00 00.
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
        // The end entry of flux.revolutions equals the number of ticks, which the loop never
        // reaches, so the index that closes the last revolution is written here.
        oob(0x02, words({position, 0, index_clock}));
        oob(0x01, words({position, 0}));
        oob(0x03, words({position, 0}));
        out.insert(out.end(), {0x0D, 0x0D, 0x0D, 0x0D});
        char name[32];
        // The name carries the capture cylinder: with every other track read, disk cylinder 5
        // becomes 10.0.raw after the prefix.
        std::snprintf(name, sizeof name, "%02d.%d.raw", at, head);
        files.push_back({prefix + name, std::move(out)});
      }
    }
  }
  return files;
}

}  // namespace velmar::fluxenc
