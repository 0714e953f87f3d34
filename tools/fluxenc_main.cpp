// velmar-fluxenc: writes a flux capture of an image with the project's
// encoder, for trying the flux drive by hand and for making fuzz seeds.
//
//   velmar-fluxenc [-k] [-r REVOLUTIONS] [-n NOISE_NS] [-c CYLINDERS] [-b C/H/S]... -f DIGIT IMAGE OUTPUT
//
// DIGIT is the format as velmar's -f gives it (1 1.44 MB, 2 720 KB ...); IMAGE holds
// the data alone. OUTPUT is an SCP file, or with -k a directory that gets
// a KryoFlux stream set. Each -b writes sector S of cylinder C, head H with
// a bad CRC in every revolution.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fluxenc/fluxenc.h"

namespace {

bool write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int usage() {
  std::fprintf(stderr,
               "usage: velmar-fluxenc [-k] [-r REVOLUTIONS] [-n NOISE_NS] [-c CYLINDERS] [-b C/H/S]... -f DIGIT IMAGE "
               "OUTPUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmar::fluxenc;
  EncodeOptions options;
  bool kryoflux = false;
  int digit = 0;
  for (int option; (option = getopt(argc, argv, "kr:n:c:f:b:")) != -1;) {
    switch (option) {
      case 'k': kryoflux = true; break;
      case 'r': options.revolutions = std::atoi(optarg); break;
      case 'n': options.noise_ns = std::atof(optarg); break;
      case 'c': options.cylinders = std::atoi(optarg); break;
      case 'f': digit = std::atoi(optarg); break;
      case 'b': {
        SectorAt at{};
        if (std::sscanf(optarg, "%d/%d/%d", &at.cylinder, &at.head, &at.sector) != 3) return usage();
        options.bad_sectors.push_back({at, ~0u});
        break;
      }
      default: return usage();
    }
  }
  if (digit < 1 || digit > static_cast<int>(kFormats.size()) || argc - optind != 2 || options.revolutions < 1 ||
      options.revolutions > 5) {
    return usage();
  }
  options.format = kFormats[static_cast<std::size_t>(digit - 1)];
  std::ifstream in(argv[optind], std::ios::binary);
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::filesystem::path output = argv[optind + 1];
  if (!kryoflux) return write_bytes(output, encode_scp(image, options)) ? 0 : 1;
  std::filesystem::create_directories(output);
  for (const NamedFile& file : encode_kryoflux(image, options)) {
    if (!write_bytes(output / file.name, file.bytes)) return 1;
  }
  return 0;
}
