// The project's own flux encoder, for tests, benchmarks and fuzzing: it
// formats an image's sectors as IBM MFM tracks the way a PC formatter
// writes them and records them as a flux-level controller would read
// them back, with the imperfections of real disks and drives on request.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "image/formats.h"

namespace velmar::fluxenc {

// One of the program's floppy formats (image/formats.h) as the encoder
// writes it.
struct DiskFormat {
  const char* name;
  int cylinders;
  int heads;
  int sectors_per_track;
  double data_rate;  // bit/s
  double rpm;
  int gap2;  // bytes of 0x4E after each ID field
  int gap3;  // bytes of 0x4E after each data field

  // The bytes of sector data of a whole disk: what its IBM image holds.
  constexpr std::size_t data_size() const {
    return static_cast<std::size_t>(cylinders) * static_cast<std::size_t>(heads) *
           static_cast<std::size_t>(sectors_per_track) * static_cast<std::size_t>(kFormatSectorSize);
  }
};

constexpr DiskFormat disk_format_of(const FloppyFormat& format) {
  return {format.name,
          format.tracks,
          format.heads,
          format.sectors_per_track,
          static_cast<double>(format.data_rate),
          static_cast<double>(format.rpm),
          format.gap2(),
          format.gap3};
}

// The formats of -f 1, 2, ... in the order of the program's table.
inline constexpr auto kFormats = [] {
  std::array<DiskFormat, floppy_formats.size()> formats{};
  for (std::size_t i = 0; i < floppy_formats.size(); ++i) formats[i] = disk_format_of(floppy_formats[i]);
  return formats;
}();
inline constexpr DiskFormat kFormat144 = kFormats[0];
inline constexpr DiskFormat kFormat720 = kFormats[1];
inline constexpr DiskFormat kFormat12 = kFormats[2];
inline constexpr DiskFormat kFormat360 = kFormats[3];
inline constexpr DiskFormat kFormat180 = kFormats[4];
inline constexpr DiskFormat kFormatDmf = kFormats[5];
inline constexpr DiskFormat kFormat288 = kFormats[6];
inline constexpr DiskFormat kFormat320 = kFormats[7];
inline constexpr DiskFormat kFormat160 = kFormats[8];

struct SectorAt {
  int cylinder;
  int head;
  int sector;
};

// A sector whose data field is written with a wrong CRC in the
// revolutions of the mask (bit r for revolution r).
struct BadSector {
  SectorAt at;
  unsigned revolutions = ~0u;
};

// A sector whose data field lies further from its ID field: gap 2 longer
// by this many bytes.
struct DisplacedSector {
  SectorAt at;
  int bytes = 0;
};

// In one revolution, the transitions of some bytes of a sector's data
// field (counted from its data mark; the syncs before it are bytes -3 to
// -1) read one cell late, as a reading that slipped a cell and slipped
// back.
struct Slip {
  SectorAt at;
  int revolution = 0;
  int first_byte = 0;
  int bytes = 1;
};

// In one revolution, the first transition of a byte of a sector's data
// field (counted from its data mark; its ID field's bytes lie gap 2 + 22
// bytes before it, 44 at 500 kbit/s) read later by so many nanoseconds (the
// interval before it long, the one after it short), or not at all (the two
// intervals read as one): noise or a weak spot on the disk.
struct MovedTransition {
  SectorAt at;
  int revolution = 0;
  int byte = 0;
  double ns = 0;
  bool dropped = false;
};

struct SideAt {
  int cylinder;
  int head;
};

// A sector whose ID field names another cylinder and head (its number
// kept): a track formatted in a misaligned drive, or a foreign ID.
struct RenamedId {
  SectorAt at;
  int cylinder;
  int head;
};

enum class Stepping {
  Single,      // one capture cylinder per disk cylinder
  EveryOther,  // a 40-track disk in an 80-track drive, every other track read
  Twice,       // the same, each disk track read at both capture cylinders
};

// How an SCP file numbers the tracks of a one-sided capture.
enum class SideNumbering { Interleaved, Consecutive };

// What encoding keeps for the next capture of the same image and shape
// (a fuzzer's or a sweep's many captures): the transition times of each
// track side before noise, and the noise of each side's seed as unit
// samples. A capture encoded with a memo holds the same bytes as one
// encoded without. The sides hold only while the image and every option
// but noise_ns, noisy_revolutions, seed, stepping, side_numbering,
// absent_sides and wrong_checksum stay the same: its owner keeps one per
// such shape. The noise holds for any options.
struct EncodeMemo {
  struct Side {
    std::vector<double> times;             // ns from the side's start
    std::vector<std::size_t> revolutions;  // index of each revolution's first time, and the end
  };
  struct Noise {
    std::mt19937_64 random;
    std::normal_distribution<double> unit{0.0, 1.0};
    std::vector<double> samples;
  };
  std::map<std::pair<int, int>, Side> sides;        // by cylinder and head
  std::map<std::uint64_t, Noise>* noise = nullptr;  // by seed; may be shared by memos of many shapes
};

struct EncodeOptions {
  DiskFormat format = kFormat144;
  int revolutions = 1;
  // The data rate and speed the drive reads at (a 360 KB disk in a 1.2 MB
  // drive: 300 kbit/s at 360 rpm); 0 for the format's own.
  double data_rate = 0;
  double rpm = 0;
  // Slow speed change over each revolution: the peak fraction (0.03 = ±3 %).
  double drift = 0;
  // Transitions moved away from their closer neighbour by this much
  // (towards it when negative).
  double peak_shift_ns = 0;
  // Standard deviation of Gaussian noise added to every flux interval.
  double noise_ns = 0;
  std::uint64_t seed = 1;
  std::vector<BadSector> bad_sectors;
  // Sectors written with other data (and its right CRC) in the revolutions
  // of the mask: a second good reading that differs.
  std::vector<BadSector> altered_sectors;
  // Sectors whose ID field is written with a wrong CRC in the revolutions
  // of the mask.
  std::vector<BadSector> bad_ids;
  // Sectors whose data field bears the deleted-data mark (F8h).
  std::vector<SectorAt> deleted_sectors;
  std::vector<DisplacedSector> displaced_sectors;
  std::vector<Slip> slips;
  std::vector<MovedTransition> moved_transitions;
  // Noise only in the first revolutions of each track side; 0 for all.
  int noisy_revolutions = 0;
  std::vector<SectorAt> missing_sectors;
  std::vector<RenamedId> renamed_ids;
  // Sectors written twice on their track: after the sector, its ID again
  // and a data field of other data (its right CRC) behind it.
  std::vector<SectorAt> duplicate_ids;
  // The speed of each track side's first revolution against the others'
  // (1.05: its cells 5 % longer); 1 for the same.
  double first_revolution_speed = 1.0;
  std::vector<SideAt> absent_sides;
  Stepping stepping = Stepping::Single;
  SideNumbering side_numbering = SideNumbering::Interleaved;
  // Only the first cylinders of the format (fewer flux for quick runs); 0 for all.
  int cylinders = 0;
  bool wrong_checksum = false;
  // Where set, the clean flux and the noise are taken from it (made there
  // on first use): many captures of one shape encoded fast.
  EncodeMemo* memo = nullptr;
};

// The image's data bytes: cylinders × heads × sectors × 512, in image order.
// Short images are padded with zeros.
std::vector<std::uint8_t> encode_scp(std::span<const std::uint8_t> image, const EncodeOptions& options);

struct NamedFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
};
// A KryoFlux stream set: files prefix00.0.raw ...
std::vector<NamedFile> encode_kryoflux(std::span<const std::uint8_t> image, const EncodeOptions& options,
                                       const std::string& prefix = "track");

// The flux of one track side as intervals in nanoseconds, revolution after
// revolution, as both writers record it.
std::vector<double> track_flux_ns(std::span<const std::uint8_t> image, const EncodeOptions& options, int cylinder,
                                  int head, std::uint64_t seed);

}  // namespace velmar::fluxenc
