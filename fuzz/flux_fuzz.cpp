// The flux drive on captures from outside: the SCP and KryoFlux parsers
// and the MFM decoder behind the disk services, on raw bytes and on
// captures made by the project's encoder and then mutated. Beyond no
// crash: every sector the drive returns as good equals the one encoded,
// and every read's status matches the condition the drive reports.
//
// Input: a mode byte, then
//   mode 0   an SCP file (its first 6 KiB: the fast path)
//   mode 1   a KryoFlux stream file, as track 00.0 of a set (the same)
//   mode 2+  parameters (format, revolutions, noise, kind, stepping and
//            side, seed, a cut), then mutations of five bytes each: a
//            32-bit offset into the capture and a byte XORed there; one
//            track side of cylinder 0 is encoded, and nothing may come
//            back good from the other side or the next cylinder
//   mode FFh an attack (a byte: IDs of a track naming another cylinder, a
//            foreign ID where a sector reads badly, a duplicate ID with
//            other data, spoiled IDs with other data behind them), then
//            as mode 2+: no sector may come back good from another place
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "disk/flux_drive.h"
#include "flux/kryoflux_stream.h"
#include "flux/scp_capture.h"
#include "fluxenc/fluxenc.h"
#include "harness.h"

using namespace velmar;

namespace {

// One track side is encoded (two for the attack that needs another track):
// each run decodes that side, and the other side and the next cylinder
// are read as places that must hold nothing.
constexpr int kImageCylinders = 2;

// Seeds only shape the noise: a few noise levels and seeds keep most
// inputs on captures already encoded, the mutations vary them further.
constexpr unsigned kSeeds = 2;

// The encoded captures kept: the parameter sets met last. A capture is
// at most four files (two cylinders, each read at two capture cylinders).
constexpr std::size_t kKeptCaptures = 512;
constexpr std::size_t kMostFiles = 4;

// The status a read gave and the condition it handed back with the sector
// must tell the same story.
void check_condition(const DiskResult& result) {
  const SectorOutcome outcome = result.outcome(0);
  const SectorCondition condition = outcome.condition;
  bool agrees = outcome.status == result.status;
  switch (result.status) {
    case kStatusOk: agrees = agrees && condition == SectorCondition::Good; break;
    case kStatusAddressMarkNotFound: agrees = agrees && condition == SectorCondition::Deleted; break;
    case kStatusSectorNotFound:
      agrees = agrees && (condition == SectorCondition::NotFound || condition == SectorCondition::WrongCylinder);
      break;
    case kStatusDataError:
      agrees = agrees && (condition == SectorCondition::BadCrc || condition == SectorCondition::NoData ||
                          condition == SectorCondition::Conflict);
      break;
    case kStatusNotReady: agrees = agrees && condition == SectorCondition::Unknown && result.reached == 0; break;
    default: agrees = false; break;
  }
  if (!agrees) {
    fuzz::fail("a read's status " + std::to_string(result.status) + " and the sector's condition " +
               std::to_string(static_cast<int>(condition)) + " disagree");
  }
}

// Reads every sector of the first cylinders, one at a time, and hands each
// good one to check.
template <typename Check>
void read_all(FluxDrive& drive, int cylinders, int heads, int sectors, Check&& check) {
  drive.get_drive_parameters(kDriveA);
  // What the ID fields show stays within what a two-headed drive and the
  // sector numbers of a format can hold.
  if (const auto medium = drive.medium_geometry(kDriveA)) {
    if (medium->cylinders < 1 || medium->cylinders > 0x100 || medium->heads < 1 || medium->heads > 2 ||
        medium->sectors_per_track < 1 || medium->sectors_per_track > 36) {
      fuzz::fail("the medium's geometry lies outside any disk");
    }
  }
  std::vector<std::uint8_t> sector(kSectorSize);
  for (int cylinder = 0; cylinder < cylinders; ++cylinder) {
    for (int head = 0; head < heads; ++head) {
      for (int number = 1; number <= sectors; ++number) {
        const DiskResult result = drive.read_sectors(kDriveA, cylinder, head, number, 1, sector);
        check_condition(result);
        if (!result.failed) check(cylinder, head, number, sector);
      }
    }
  }
  std::vector<std::uint8_t> track(18 * kSectorSize);
  drive.read_sectors(kDriveA, 79, 1, 1, 18, track);
  if (!drive.write_sectors(kDriveA, 0, 0, 1, 1, sector).failed) fuzz::fail("a write to a capture succeeded");
}

// The fast path: a raw capture is taken up to this many bytes, room for a
// sector or two of flux, so that mutated parsers and decoder run at
// thousands of inputs a second; whole tracks come from the encoded inputs.
constexpr std::size_t kRawBytes = 6 * 1024;

void run_raw(bool kryoflux, const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + std::min(size, kRawBytes));
  std::unique_ptr<FluxCapture> capture;
  if (kryoflux) {
    std::vector<StreamFile> files;
    files.push_back({{0, 0}, std::move(bytes)});
    capture = open_kryoflux_set(std::move(files));
  } else {
    capture = open_scp_capture(std::move(bytes));
  }
  FluxDrive drive(std::move(capture));
  read_all(drive, 3, 2, 18, [](int, int, int, const std::vector<std::uint8_t>&) {});
}

// The attacks a careful archivist tries on the decoder, on the encoded
// side (head) of cylinder 0.
void add_attack(std::uint8_t attack, int head, fluxenc::EncodeOptions& options) {
  switch (attack % 5) {
    case 1:  // the track formatted one cylinder off: its IDs say C=1
      // Read at one capture cylinder: a track read twice, at capture
      // cylinders 0 and 1, whose IDs say C=1 is rightly cylinder 1 at the
      // second.
      options.stepping = fluxenc::Stepping::Single;
      for (int s = 1; s <= options.format.sectors_per_track; ++s) {
        options.renamed_ids.push_back({{0, head, s}, 1, head});
      }
      break;
    case 2:  // a sector read badly, and the next track holding an ID of it
      options.cylinders = 2;
      options.bad_sectors.push_back({{0, head, 3}, ~0u});
      options.renamed_ids.push_back({{1, head, 3}, 0, head});
      break;
    case 3:  // a duplicate ID with other data
      options.duplicate_ids.push_back({0, head, 2});
      break;
    case 4:  // the owned reading bad, the later ones behind spoiled IDs other data
      options.revolutions = 3;
      options.bad_sectors.push_back({{0, head, 5}, 0b001});
      options.bad_ids.push_back({{0, head, 5}, 0b110});
      options.altered_sectors.push_back({{0, head, 5}, 0b110});
      break;
    default: break;
  }
}

struct Encoded {
  std::vector<std::vector<std::uint8_t>> files;
  std::vector<CapturedTrack> tracks;
};

// A kept capture. Its files are made when the first input arrives and only
// refilled after: a capture newly encoded into one allocates as many
// blocks as it frees, so that libFuzzer's leak check (which runs an input
// again whenever it allocated more than it freed) does not run after
// every new parameter set.
struct KeptCapture {
  std::array<unsigned, 9> key{};
  bool used = false;
  std::size_t count = 0;
  std::array<std::vector<std::uint8_t>, kMostFiles> files;
  std::array<CapturedTrack, kMostFiles> tracks{};
};

Encoded encode(std::span<const std::uint8_t> image, const fluxenc::EncodeOptions& options, bool kryoflux) {
  Encoded fresh;
  if (kryoflux) {
    for (auto& file : fluxenc::encode_kryoflux(image, options)) {
      StreamName name;
      if (!parse_stream_name(file.name, name)) fuzz::fail("the encoder wrote a stream file name of no set");
      fresh.tracks.push_back(name.track);
      fresh.files.push_back(std::move(file.bytes));
    }
  } else {
    fresh.files.push_back(fluxenc::encode_scp(image, options));
  }
  return fresh;
}

void run_encoded(const std::uint8_t* data, std::size_t size, std::uint8_t attack = 0) {
  if (size < 6) return;
  fluxenc::EncodeOptions options;
  const unsigned format_index = data[0] % 5;
  options.format = fluxenc::kFormats[format_index];
  options.revolutions = 1 + data[1] % 3;
  // Four levels up to 120 ns: heavier noise leaves most sectors to the
  // slow recovery search, and the run to few inputs a second.
  options.noise_ns = 40.0 * (data[2] % 4);
  const bool kryoflux = (data[3] & 1) != 0;
  options.stepping = static_cast<fluxenc::Stepping>((data[3] >> 1) % 3);
  options.seed = options.noise_ns > 0 ? data[4] % kSeeds : 0;
  const unsigned cut = data[5];  // 0: whole; else the capture is cut to cut/256 of its size
  options.cylinders = 1;
  attack %= 5;
  if (attack == 3) options.format = fluxenc::kFormat320;  // room on the track for a duplicate ID
  const fluxenc::DiskFormat& format = options.format;
  const int head = format.heads == 2 ? (data[3] >> 4) & 1 : 0;
  add_attack(attack, head, options);
  // How an SCP file numbers its tracks tells only for a one-sided disk.
  if (!kryoflux && format.heads == 1 && (data[3] & 8) != 0) {
    options.side_numbering = fluxenc::SideNumbering::Consecutive;
  }
  // Every other side of the encoded cylinders is left out of the capture.
  for (int cylinder = 0; cylinder < options.cylinders; ++cylinder) {
    for (int other = 0; other < format.heads; ++other) {
      if (other != head) options.absent_sides.push_back({cylinder, other});
    }
  }
  data += 6;
  size -= 6;

  // The image of the first cylinders, made once per format.
  static std::map<std::string, std::vector<std::uint8_t>> images;
  std::vector<std::uint8_t>& image = images[format.name];
  if (image.empty()) {
    image.resize(static_cast<std::size_t>(kImageCylinders) * format.heads * format.sectors_per_track * kSectorSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131 + i / 512 * 7);
  }

  // Encoding costs more than decoding. The clean flux of each shape (the
  // format, revolutions, side and attack) is made once and the noise of
  // each seed drawn once, so that a capture of a parameter set not seen
  // yet only adds the noise and writes the file; the captures of the
  // parameters seen last are kept by what shapes them (the cut and the
  // mutations come after), and most inputs only change the mutations.
  static std::map<std::uint64_t, fluxenc::EncodeMemo::Noise> noise;
  static std::map<std::vector<unsigned>, fluxenc::EncodeMemo> memos;
  const unsigned shape_format = attack == 3 ? 7u : format_index;
  fluxenc::EncodeMemo& memo =
      memos[{shape_format, static_cast<unsigned>(options.revolutions), static_cast<unsigned>(head), attack}];
  memo.noise = &noise;
  options.memo = &memo;
  static std::vector<KeptCapture> kept_captures = [] {
    std::vector<KeptCapture> slots(kKeptCaptures);
    for (KeptCapture& slot : slots) {
      for (auto& file : slot.files) file.reserve(1);
    }
    return slots;
  }();
  static std::size_t next_slot = 0;
  const std::array<unsigned, 9> key{shape_format,
                                    static_cast<unsigned>(options.revolutions),
                                    static_cast<unsigned>(options.noise_ns),
                                    kryoflux ? 1u : 0u,
                                    static_cast<unsigned>(options.stepping),
                                    static_cast<unsigned>(options.side_numbering),
                                    static_cast<unsigned>(head),
                                    static_cast<unsigned>(options.seed),
                                    attack};
  auto kept = std::find_if(kept_captures.begin(), kept_captures.end(),
                           [&](const KeptCapture& slot) { return slot.used && slot.key == key; });
  if (kept == kept_captures.end()) {
    const Encoded fresh = encode(image, options, kryoflux);
    if (fresh.files.size() > kMostFiles) fuzz::fail("the encoder wrote more files than a capture of two cylinders");
    kept = kept_captures.begin() + static_cast<std::ptrdiff_t>(next_slot);
    next_slot = (next_slot + 1) % kKeptCaptures;
    kept->key = key;
    kept->used = true;
    kept->count = fresh.files.size();
    for (std::size_t i = 0; i < kept->count; ++i) {
      kept->files[i].assign(fresh.files[i].begin(), fresh.files[i].end());
      kept->tracks[i] = i < fresh.tracks.size() ? fresh.tracks[i] : CapturedTrack{};
    }
  }
  std::vector<std::vector<std::uint8_t>> files(kept->files.begin(),
                                               kept->files.begin() + static_cast<std::ptrdiff_t>(kept->count));
  const std::span<const CapturedTrack> tracks(kept->tracks.data(), kept->count);
  std::size_t total = 0;
  for (const auto& file : files) total += file.size();
  for (std::size_t at = 0; at + 5 <= size && total > 0; at += 5) {
    std::size_t offset = le32(std::span(data, size), at) % total;
    for (auto& file : files) {
      if (offset < file.size()) {
        file[offset] ^= data[at + 4];
        break;
      }
      offset -= file.size();
    }
  }
  if (cut != 0) files.back().resize(files.back().size() * cut / 256);

  std::unique_ptr<FluxCapture> capture;
  if (kryoflux) {
    std::vector<StreamFile> set;
    for (std::size_t i = 0; i < files.size(); ++i) set.push_back({tracks[i], std::move(files[i])});
    capture = open_kryoflux_set(std::move(set));
  } else {
    capture = open_scp_capture(std::move(files.front()));
  }
  FluxDrive drive(std::move(capture));
  const int cylinders = options.cylinders;
  read_all(
      drive, cylinders + 1, format.heads, format.sectors_per_track,
      [&](int cylinder, int read_head, int number, const std::vector<std::uint8_t>& sector) {
        if (cylinder >= cylinders || read_head != head) {
          fuzz::fail("a sector read from a track side that was never encoded: cylinder " + std::to_string(cylinder) +
                     " head " + std::to_string(read_head));
        }
        // A duplicate ID with other data: where a mutation spoils the
        // first ID, the second is the sector's only reading, and either
        // data is the disk's.
        if (attack % 5 == 3 && cylinder == 0 && number == 2) return;
        const std::size_t offset =
            ((static_cast<std::size_t>(cylinder) * format.heads + read_head) * format.sectors_per_track + number - 1) *
            kSectorSize;
        if (!std::equal(sector.begin(), sector.end(), image.begin() + static_cast<std::ptrdiff_t>(offset))) {
          fuzz::fail("a sector returned as good differs from the encoded one: cylinder " + std::to_string(cylinder) +
                     " head " + std::to_string(read_head) + " sector " + std::to_string(number));
        }
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0]) {
    case 0: run_raw(false, data + 1, size - 1); break;
    case 1: run_raw(true, data + 1, size - 1); break;
    case 0xFF:
      if (size >= 2) run_encoded(data + 2, size - 2, data[1]);
      break;
    default: run_encoded(data + 1, size - 1); break;
  }
  return 0;
}
