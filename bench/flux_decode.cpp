// Flux decoding figures: clean 1.44 MB SCP captures of 2, 5, 10 and 20
// revolutions per track and a 2.88 MB one of 2 decoded into an image
// (time, flux values per second, peak memory, each measured in a fresh
// process of its own), each beside disk-analyse on the same capture where
// it is installed (else beside the goal and velmar's own earlier figure),
// and a noise sweep at 2 and 5 revolutions that counts the sectors
// recovered, any returned wrong, and the CRC checks spent on each sector
// no reading gives.
//
//   flux_decode                 everything, each figure beside its goal
//   flux_decode --sweep         the noise sweep alone
//   flux_decode --write FILE    write the capture that is decoded, to profile
//   flux_decode --decode FILE [DIGIT]
//                               (inner) decode FILE, a capture of the format
//                               -f DIGIT names (1.44 MB when none), print the figures
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "disk/flux_drive.h"
#include "flux/mfm_sectors.h"
#include "flux/scp_capture.h"
#include "fluxenc/fluxenc.h"

using namespace velmar;

namespace {

constexpr int kCylinders = 80;
constexpr int kHeads = 2;
constexpr int kSectors = 18;
constexpr std::size_t kImageSize = std::size_t{kCylinders} * kHeads * kSectors * kSectorSize;

// The format of a digit as -f takes it, 1 (1.44 MB) for none.
const fluxenc::DiskFormat& format_of(const char* digit) {
  const int at = digit == nullptr ? 1 : std::atoi(digit);
  return fluxenc::kFormats[at >= 1 && at <= static_cast<int>(fluxenc::kFormats.size())
                               ? static_cast<std::size_t>(at - 1)
                               : 0];
}

std::vector<std::uint8_t> random_image(std::size_t size = kImageSize) {
  std::vector<std::uint8_t> image(size);
  std::mt19937 random(1440);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  return image;
}

// The flux values the file's track headers count.
std::uint64_t flux_values_in(const std::vector<std::uint8_t>& file) {
  std::uint64_t values = 0;
  for (std::size_t slot = 0; slot < 168; ++slot) {
    const std::size_t header = le32(file, 16 + 4 * slot);
    if (header == 0) continue;
    for (std::size_t r = 0; r < file[5]; ++r) values += le32(file, header + 4 + 12 * r + 4);
  }
  return values;
}

int decode(const char* path, const fluxenc::DiskFormat& format) {
  const auto start = std::chrono::steady_clock::now();
  FluxDrive drive{std::string(path)};
  std::vector<std::uint8_t> image(format.data_size());
  const std::size_t side = static_cast<std::size_t>(format.sectors_per_track) * kSectorSize;
  std::size_t at = 0;
  for (int cylinder = 0; cylinder < format.cylinders; ++cylinder) {
    for (int head = 0; head < format.heads; ++head) {
      const DiskResult result =
          drive.read_sectors(kDriveA, cylinder, head, 1, format.sectors_per_track, std::span(image).subspan(at, side));
      if (result.failed) {
        std::printf("track %d head %d: status %02X\n", cylinder, head, result.status);
        return 1;
      }
      at += side;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::ofstream(std::string(path) + ".img", std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
  return 0;
}

std::vector<std::uint8_t> decoded_capture(const std::vector<std::uint8_t>& image,
                                          const fluxenc::DiskFormat& format = fluxenc::kFormat144,
                                          int revolutions = 2) {
  fluxenc::EncodeOptions options;
  options.format = format;
  options.revolutions = revolutions;
  return fluxenc::encode_scp(image, options);
}

// The seconds disk-analyse takes to decode the capture into an image (the
// best of three), or a negative number when it is not installed.
double peer_seconds(const std::string& path, const fluxenc::DiskFormat& format) {
  if (std::system("command -v disk-analyse >/dev/null 2>&1") != 0) return -1.0;
  const char* type = &format == &fluxenc::kFormats[6] ? "ibm.2880" : "ibm.1440";
  std::vector<char> line(path.size() * 2 + 128);
  std::snprintf(line.data(), line.size(), "LC_ALL=C.UTF-8 disk-analyse -f %s '%s' '%s.peer.img' >/dev/null 2>&1", type,
                path.c_str(), path.c_str());
  const std::string command(line.data());
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return -1.0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::remove((path + ".peer.img").c_str());
  return best;
}

// The figures of one format's capture of so many revolutions.
void decode_figures(const std::string& self, const char* digit, int revolutions) {
  const fluxenc::DiskFormat& format = format_of(digit);
  const bool high_density = &format == &fluxenc::kFormats[0];
  const std::vector<std::uint8_t> image = random_image(format.data_size());
  const std::vector<std::uint8_t> capture = decoded_capture(image, format, revolutions);
  const std::uint64_t values = flux_values_in(capture);
  char dir_template[] = "/tmp/flux-decode-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return;
  const std::string path = std::string(dir) + "/disk.scp";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(capture.data()), static_cast<std::streamsize>(capture.size()));

  double best = 1e9;
  long peak_kb = 0;
  bool equal = true;
  for (int run = 0; run < 5; ++run) {
    const std::string command = "'" + self + "' --decode '" + path + "' " + digit;
    FILE* child = popen(command.c_str(), "r");
    double seconds = 0;
    long kb = 0;
    if (child == nullptr || std::fscanf(child, "%lf %ld", &seconds, &kb) != 2) {
      std::printf("flux decode: the decoding run failed\n");
      if (child != nullptr) pclose(child);
      return;
    }
    pclose(child);
    best = std::min(best, seconds);
    peak_kb = std::max(peak_kb, kb);
    std::ifstream decoded(path + ".img", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(decoded)), std::istreambuf_iterator<char>());
    equal = equal && bytes == image;
  }
  const double capture_mb = static_cast<double>(capture.size()) / 1048576.0;
  const double peak_mb = static_cast<double>(peak_kb) / 1024.0;
  std::printf("flux decode %s SCP, %d revolutions: %llu flux values, capture %.1f MB, image %s\n", format.name,
              revolutions, static_cast<unsigned long long>(values), capture_mb, equal ? "equal" : "DIFFERENT");
  const double peer = peer_seconds(path, format);
  if (peer > 0) {
    std::printf("flux decode time:             %.3f s          disk-analyse %.3f s: %.2fx  (goal <= 0.5x)\n", best,
                peer, best / peer);
  } else if (high_density) {
    // disk-analyse is no Debian package: beside the goal its own figures
    // make (about 535 ms and 40 ms a revolution on a 1.44 MB capture,
    // half of that), and velmar's 134 ms a revolution before decoding
    // stopped at the first good reading of each sector.
    const double floor = 0.5 * (0.535 + 0.040 * revolutions);
    std::printf(
        "flux decode time:             %.3f s          (disk-analyse missing; goal <= %.3f s, half its figure; "
        "velmar before: %.3f s)\n",
        best, floor, 0.134 * revolutions);
  } else {
    std::printf("flux decode time:             %.3f s          (disk-analyse missing)\n", best);
  }
  std::printf("flux decode rate:             %.1f M flux/s\n", static_cast<double>(values) / best / 1e6);
  std::printf("flux decode peak memory:      %.1f MB         (goal <= capture + 64 MB = %.1f MB)\n", peak_mb,
              capture_mb + 64.0);
  std::remove((path + ".img").c_str());
  std::remove(path.c_str());
  rmdir(dir);
}

// Each track side decoded alone: sectors good and equal, good and wrong,
// and the CRC checks spent on the ones no reading gives.
void noise_sweep() {
  const std::vector<std::uint8_t> image = random_image();
  struct Point {
    int revolutions;
    double sigma;
    const char* goal;
  };
  const Point points[] = {{2, 0.0, "(goal 0 wrong)"},
                          {2, 50.0, "(goal 0 wrong)"},
                          {2, 100.0, "(goal 0 wrong)"},
                          {2, 125.0, "(goal >= 99.9 %, 0 wrong)"},
                          {2, 150.0, "(goal >= 99 %, 0 wrong)"},
                          {2, 175.0, "(goal >= 75 %, 0 wrong)"},
                          {5, 125.0, "(goal 0 wrong)"},
                          {5, 150.0, "(goal 0 wrong)"},
                          {5, 175.0, "(goal 0 wrong)"},
                          {5, 200.0, "(goal >= 85 %, 0 wrong)"},
                          {5, 250.0, "(goal 0 wrong)"}};
  for (const Point& point : points) {
    fluxenc::EncodeOptions options;
    options.format = fluxenc::kFormat144;
    options.revolutions = point.revolutions;
    options.noise_ns = point.sigma;
    options.seed = 7;
    const auto capture = open_scp_capture(fluxenc::encode_scp(image, options));
    FluxTrack track;
    MfmScratch scratch;
    std::vector<DecodedSector> sectors;
    int recovered = 0;
    int wrong = 0;
    int unreadable = 0;
    long checks = 0;
    for (std::size_t slot = 0; slot < capture->tracks().size(); ++slot) {
      capture->read_track(slot, track);
      sectors.clear();
      decode_mfm_track(track, sectors, scratch);
      for (const DecodedSector& sector : sectors) {
        if (sector.condition != SectorCondition::Good) {
          ++unreadable;
          checks += sector.crc_checks;
          continue;
        }
        const std::size_t at =
            ((static_cast<std::size_t>(sector.cylinder) * kHeads + sector.head) * kSectors + sector.sector - 1) *
            kSectorSize;
        if (at + kSectorSize <= image.size() &&
            std::equal(sector.data.begin(), sector.data.end(), image.begin() + static_cast<std::ptrdiff_t>(at))) {
          ++recovered;
        } else {
          ++wrong;
        }
      }
    }
    const int present = kCylinders * kHeads * kSectors;
    std::printf(
        "flux noise %d rev sigma=%3.0f ns: %4d/%d sectors recovered (%5.1f %%), %d wrong, %.1f CRC checks "
        "per unreadable sector  %s\n",
        point.revolutions, point.sigma, recovered, present, 100.0 * recovered / present, wrong,
        unreadable == 0 ? 0.0 : static_cast<double>(checks) / unreadable, point.goal);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--decode") {
    return decode(argv[2], format_of(argc == 4 ? argv[3] : nullptr));
  }
  if (argc == 3 && std::string(argv[1]) == "--write") {
    const std::vector<std::uint8_t> capture = decoded_capture(random_image());
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(capture.data()), static_cast<std::streamsize>(capture.size()));
    return 0;
  }
  const bool sweep_only = argc == 2 && std::string(argv[1]) == "--sweep";
  if (!sweep_only) {
    // A clean capture's time nearly flat in its revolutions: decoding stops
    // at each sector's first good reading.
    for (const int revolutions : {2, 5, 10, 20}) decode_figures(argv[0], "1", revolutions);
    decode_figures(argv[0], "7", 2);  // 2.88 MB: 1 Mbit/s, 36 sectors per track
  }
  noise_sweep();
  return 0;
}
