// Flux decoding figures: a 1.44 MB and a 2.88 MB SCP capture of two
// revolutions per track decoded into an image (time, flux values per
// second, peak memory, each measured in a fresh process of its own), and a
// noise sweep at 2 and 5 revolutions that counts the sectors recovered, any
// returned wrong, and the CRC checks spent on each sector no reading gives.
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
                                          const fluxenc::DiskFormat& format = fluxenc::kFormat144) {
  fluxenc::EncodeOptions options;
  options.format = format;
  options.revolutions = 2;
  return fluxenc::encode_scp(image, options);
}

// The figures of one format's capture; the time and memory goals are
// those of the 1.44 MB one (digit 1), the rate goal is every format's.
void decode_figures(const std::string& self, const char* digit) {
  const fluxenc::DiskFormat& format = format_of(digit);
  const bool high_density = &format == &fluxenc::kFormats[0];
  const std::vector<std::uint8_t> image = random_image(format.data_size());
  const std::vector<std::uint8_t> capture = decoded_capture(image, format);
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
  std::printf("flux decode %s SCP, 2 revolutions: %llu flux values, capture %.1f MB, image %s\n", format.name,
              static_cast<unsigned long long>(values), capture_mb, equal ? "equal" : "DIFFERENT");
  if (high_density) {
    std::printf("flux decode time:             %.3f s          (goal <= 0.400 s)\n", best);
  } else {
    std::printf("flux decode time:             %.3f s\n", best);
  }
  std::printf("flux decode rate:             %.1f M flux/s    (goal >= 65 M flux/s)\n",
              static_cast<double>(values) / best / 1e6);
  if (high_density) {
    std::printf("flux decode peak memory:      %.1f MB         (goal <= capture + 16 MB = %.1f MB)\n", peak_mb,
                capture_mb + 16.0);
  } else {
    std::printf("flux decode peak memory:      %.1f MB\n", peak_mb);
  }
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
                          {2, 150.0, "(goal >= 90 %, 0 wrong)"},
                          {2, 175.0, "(goal 0 wrong)"},
                          {5, 125.0, "(goal 0 wrong)"},
                          {5, 150.0, "(goal 0 wrong)"},
                          {5, 175.0, "(goal >= 50 %, 0 wrong)"},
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
    decode_figures(argv[0], "1");
    decode_figures(argv[0], "7");  // 2.88 MB: 1 Mbit/s, 36 sectors per track
  }
  noise_sweep();
  return 0;
}
