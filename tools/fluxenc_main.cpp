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

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fluxenc/fluxenc.h"

namespace {

// Reads the options, checks them against the chosen format, loads the image, refuses one of the
// wrong size, and only then encodes and writes. The small parsers return nothing on bad input and
// main turns that into a message. Mistakes on the command line go through usage_error and end with
// status 2, while trouble with files or encoding goes through failure and ends with status 1.
// Checks that need the format wait until all options are read, because -f may come last.
constexpr const char* kUsage =
    "usage: velmar-fluxenc [-k] [-r REVOLUTIONS] [-n NOISE_NS] [-c CYLINDERS] [-b C/H/S]... -f DIGIT IMAGE OUTPUT\n";
constexpr const char* kHelp =
    "Encodes the sectors of IMAGE as the flux of a floppy in the format of -f\n"
    "(as velmar's -f numbers them: 1 1.44 MB, 2 720 KB, 3 1.2 MB, 4 360 KB,\n"
    "5 180 KB, ...) and writes them to OUTPUT, a SuperCard Pro file, or with -k a\n"
    "directory of KryoFlux streams.\n"
    "  IMAGE   an IBM image: the format's sector data alone (velmar -w makes one\n"
    "          of a velmar image); with -c, the data of those cylinders will do\n"
    "  -r N    revolutions per track side, 1 to 5 (1)\n"
    "  -n NS   Gaussian noise added to every flux interval, in ns (0)\n"
    "  -c N    only the first N cylinders\n"
    "  -b C/H/S  sector S of cylinder C, head H with a bad CRC in every revolution\n"
    "  -k      a KryoFlux stream set instead of an SCP file\n";

// Returns the exit status, so main can print the problem and leave in one statement. A temporary
// string may be passed, as the text is used only during the call.
int usage_error(const char* problem) {
  std::fprintf(stderr, "velmar-fluxenc: %s\n%s", problem, kUsage);
  return 2;
}

int failure(const std::string& text) {
  std::fprintf(stderr, "velmar-fluxenc: %s\n", text.c_str());
  return 1;
}

// The whole text as a number within the bounds given, or nothing.
std::optional<long> whole_number(const char* text, long lowest, long highest) {
  char* end = nullptr;
  // An out-of-range number shows only in errno, which strtol does not clear, so it is set to 0
  // first. An empty text leaves end at text, and trailing characters leave it short of the
  // terminator: 12x is refused, not read as 12.
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < lowest || value > highest) return std::nullopt;
  return value;
}

// A sector as -b gives it, CYLINDER/HEAD/SECTOR, each a whole number.
std::optional<velmar::fluxenc::SectorAt> sector_at(const char* text) {
  const std::string_view whole(text);
  const std::size_t first = whole.find('/');
  // Without a first slash the search is skipped and second is npos too, so one test covers both
  // missing slashes.
  const std::size_t second = first == std::string_view::npos ? first : whole.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // The parts are copied into strings because strtol needs a terminator at the end of each. A
  // further slash, as in 1/0/5/2, ends up in the sector part and is refused there.
  const std::string cylinder(whole.substr(0, first));
  const std::string head(whole.substr(first + 1, second - first - 1));
  const std::string sector(whole.substr(second + 1));
  // These bounds fit any format; main checks the sector against the chosen one later.
  const auto c = whole_number(cylinder.c_str(), 0, 255);
  const auto h = whole_number(head.c_str(), 0, 1);
  const auto s = whole_number(sector.c_str(), 1, 255);
  if (!c || !h || !s) return std::nullopt;
  return velmar::fluxenc::SectorAt{static_cast<int>(*c), static_cast<int>(*h), static_cast<int>(*s)};
}

std::optional<double> real_number(const char* text, double lowest) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text, &end);
  // The comparison is written as a negation so that a NaN, for which every comparison is false, is
  // refused as well.
  if (errno != 0 || end == text || *end != '\0' || !(value >= lowest)) return std::nullopt;
  return value;
}

bool write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing first flushes the buffer, so a disk that fills up at the last moment still shows in
  // the result. A file that could not be opened leaves the stream failed and gives false as well.
  out.close();
  return static_cast<bool>(out);
}

// Why the image cannot be encoded in the format, or nothing when it can:
// it must hold the format's sector data alone, whole or (with -c) for the
// cylinders asked.
std::optional<std::string> image_refusal(const std::string& name, std::size_t size,
                                         const velmar::fluxenc::EncodeOptions& options) {
  const velmar::fluxenc::DiskFormat& format = options.format;
  const std::size_t whole = format.data_size();
  // For 80 cylinders, 2 heads and 18 sectors the whole is 1474560 bytes and a cylinder 18432, so
  // -c 2 accepts 36864 bytes as well as the full image.
  const std::size_t cylinder_size = whole / static_cast<std::size_t>(format.cylinders);
  if (size == whole) return std::nullopt;
  if (options.cylinders > 0 && options.cylinders < format.cylinders &&
      size == cylinder_size * static_cast<std::size_t>(options.cylinders)) {
    return std::nullopt;
  }
  const std::string said = name + " is " + std::to_string(size) + " bytes, not the " + std::to_string(whole) +
                           " of a " + format.name + " IBM image";
  // A size that is over by exactly a known header or prefix gets a hint. The contents are not
  // looked at, and with -c the hint still goes by the whole disk.
  if (size == whole + velmar::kHeaderSize) {
    return said + ": it is a velmar image, whose " + std::to_string(velmar::kHeaderSize) +
           "-byte header is no sector data (velmar -w makes an IBM image of it)";
  }
  if (size == whole + velmar::kPcPrefixSize) {
    return said + ": it is a PC image, whose " + std::to_string(velmar::kPcPrefixSize) +
           "-byte prefix is no sector data";
  }
  return said;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmar::fluxenc;
  // getopt knows only the short options, so --help is looked for beforehand. It wins wherever it
  // stands, even after an option that would be refused.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  EncodeOptions options;
  bool kryoflux = false;
  // 0 means that no format was given, since -f accepts numbers from 1 only.
  long digit = 0;
  // getopt's own messages are switched off. The colon that opens the option string makes a missing
  // value come back as ':' and not '?', so the two mistakes get different texts.
  opterr = 0;
  for (int option; (option = getopt(argc, argv, ":kr:n:c:f:b:h")) != -1;) {
    switch (option) {
      case 'h':
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
      case 'k': kryoflux = true; break;
      case 'r':
        if (const auto value = whole_number(optarg, 1, 5)) {
          options.revolutions = static_cast<int>(*value);
        } else {
          return usage_error("-r takes 1 to 5 revolutions");
        }
        break;
      case 'n':
        if (const auto value = real_number(optarg, 0)) {
          options.noise_ns = *value;
        } else {
          return usage_error("-n takes a noise of 0 ns or more");
        }
        break;
      case 'c':
        if (const auto value = whole_number(optarg, 1, 255)) {
          options.cylinders = static_cast<int>(*value);
        } else {
          return usage_error("-c takes a count of cylinders from 1");
        }
        break;
      case 'f':
        if (const auto value = whole_number(optarg, 1, static_cast<long>(kFormats.size()))) {
          digit = *value;
        } else {
          return usage_error(("-f takes a format from 1 to " + std::to_string(kFormats.size())).c_str());
        }
        break;
      case 'b': {
        const auto at = sector_at(optarg);
        if (!at) return usage_error("-b takes a sector as CYLINDER/HEAD/SECTOR");
        // The full mask spoils the data field in every revolution, so no other reading of the
        // sector can stand in for it.
        options.bad_sectors.push_back({*at, ~0u});
        break;
      }
      case ':': return usage_error((std::string("-") + static_cast<char>(optopt) + " needs a value").c_str());
      default: return usage_error((std::string("unknown option -") + static_cast<char>(optopt)).c_str());
    }
  }
  if (digit == 0) return usage_error("no format: -f is needed");
  if (argc - optind != 2) return usage_error("IMAGE and OUTPUT are needed, and nothing more");
  options.format = kFormats[static_cast<std::size_t>(digit - 1)];
  // The format is known only now. Cylinders and heads count from 0 and sectors from 1, hence >=
  // for the first two and > for the last: on 18 sectors, 18 passes and 19 does not.
  for (const BadSector& bad : options.bad_sectors) {
    if (bad.at.cylinder >= options.format.cylinders || bad.at.head >= options.format.heads ||
        bad.at.sector > options.format.sectors_per_track) {
      return usage_error(("-b " + std::to_string(bad.at.cylinder) + "/" + std::to_string(bad.at.head) + "/" +
                          std::to_string(bad.at.sector) + " is no sector of a " + options.format.name + " disk")
                             .c_str());
    }
  }

  const std::string image_name = argv[optind];
  std::ifstream in(image_name, std::ios::binary);
  if (!in) return failure("cannot read " + image_name + ": " + std::strerror(errno));
  std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return failure("cannot read " + image_name);
  if (const auto refusal = image_refusal(image_name, image.size(), options)) return failure(*refusal);

  const std::filesystem::path output = argv[optind + 1];
  // Encoding and creating directories can throw, for instance when memory runs out; the handler
  // turns that into a message and status 1.
  try {
    if (!kryoflux) {
      if (!write_bytes(output, encode_scp(image, options))) return failure("cannot write " + output.string());
      return 0;
    }
    std::filesystem::create_directories(output);
    // The whole stream set is built in memory before the first file is written. A failed write
    // stops the loop and leaves the earlier files in the directory.
    for (const NamedFile& file : encode_kryoflux(image, options)) {
      if (!write_bytes(output / file.name, file.bytes)) return failure("cannot write " + (output / file.name).string());
    }
  } catch (const std::exception& error) {
    return failure(error.what());
  }
  return 0;
}
