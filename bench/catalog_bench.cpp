// The catalogue (-l and -m) of a generated tree of 10,000 small files and
// 1,000 images, run in-process with its output going to /dev/null; the
// time_per_file counter is the time of one run divided by the 11,000 files.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/console.h"
#include "cli/driver.h"
#include "disk/drive_bay.h"
#include "image/image_file.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGroups = 10;               // tree/Gnn
constexpr int kDirectoriesPerGroup = 10;  // tree/Gnn/Dnn
constexpr int kSmallFilesPerDirectory = 100;
constexpr int kImagesPerDirectory = 10;
constexpr int kFiles = kGroups * kDirectoriesPerGroup * (kSmallFilesPerDirectory + kImagesPerDirectory);

constexpr std::int32_t kImageBytes = 1474560;  // 1.4 MB: the root directory at 9728
constexpr int kEntriesPerImage = 4;

// The inner scope closes the stream, and so flushes it, before resize_file sets the final length.
// A length past the written bytes extends the file with zeros: an image gets 9856 or 9940 real
// bytes and a tail that reads as zero.
void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes, std::uintmax_t length) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  fs::resize_file(path, length);
}

// A 1.4 MB volume whose root directory holds a few files; native images
// carry the 84-byte header in front. The rest of the image is a hole.
std::vector<std::uint8_t> image_start(bool native) {
  const std::size_t header = native ? velmar::kHeaderSize : 0;
  const std::size_t root = header + 9728;
  // The buffer ends with the last entry: 9728 + 4 * 32 = 9856 bytes, or 9940 with the 84-byte
  // header in front. The boot sector and the FATs before the root stay zero.
  std::vector<std::uint8_t> bytes(root + 32 * kEntriesPerImage);
  if (native) velmar::build_native_header(bytes, kImageBytes, std::string("bench"));
  for (int i = 0; i < kEntriesPerImage; ++i) {
    const std::span<std::uint8_t> entry(bytes.data() + root + 32 * i, 32);
    // A FAT entry starts with 11 bytes, eight of name and three of extension, padded with spaces
    // and without a dot. "FILE0   TXT" fits exactly; an index of two digits would spill into the
    // attribute byte at 11.
    const std::string name = "FILE" + std::to_string(i) + "   TXT";
    std::copy(name.begin(), name.end(), entry.begin());
    entry[11] = 0x20;
    velmar::put_le16(entry, 22, 0x6000);
    velmar::put_le16(entry, 24, 0x2821);
    // FAT numbers its data clusters from 2, so the four files start at clusters 2 to 5.
    velmar::put_le16(entry, 26, static_cast<std::uint16_t>(2 + i));
    velmar::put_le32(entry, 28, 100);
  }
  return bytes;
}

// Owns a temporary directory: the constructor fills it and the destructor deletes it with
// everything inside.
class BenchTree {
 public:
  BenchTree() {
    std::string pattern = (fs::temp_directory_path() / "velmar-catalog-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable string and root_ is taken from
    // it afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const std::vector<std::uint8_t> text(150, 't');
    const std::vector<std::uint8_t> native = image_start(true);
    const std::vector<std::uint8_t> ibm = image_start(false);
    int image_number = 0;
    for (int g = 0; g < kGroups; ++g) {
      for (int d = 0; d < kDirectoriesPerGroup; ++d) {
        const fs::path dir = root_ / ("G" + std::to_string(g)) / ("D" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < kSmallFilesPerDirectory; ++f) {
          write_bytes(dir / ("F" + std::to_string(f) + ".TXT"), text, text.size());
        }
        for (int i = 0; i < kImagesPerDirectory; ++i, ++image_number) {
          // The count runs on across directories, and with ten images in each, every directory
          // gets five native and five headerless ones.
          const bool is_native = image_number % 2 == 0;
          write_bytes(dir / ("I" + std::to_string(i) + ".IMG"), is_native ? native : ibm,
                      kImageBytes + (is_native ? velmar::kHeaderSize : 0));
        }
      }
    }
  }
  ~BenchTree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The tree is built on the first call, shared by both benchmarks and removed at exit.
// run_catalogue calls this before its timed loop, so building is not measured.
const BenchTree& bench_tree() {
  static const BenchTree tree;
  return tree;
}

void run_catalogue(benchmark::State& state, const char* option) {
  const std::string root = bench_tree().root().string();
  std::FILE* sink = std::fopen("/dev/null", "w");
  // setvbuf must come before the first output, and the buffer must outlive the stream, which
  // static storage ensures.
  static char buffer[1 << 16];
  std::setvbuf(sink, buffer, _IOFBF, sizeof buffer);
  velmar::Console console(sink, sink);
  velmar::DriveBay disk = velmar::host_drive_bay();
  const std::vector<std::string> arguments{"velmar", option, root};
  for (auto _ : state) {
    if (velmar::run_velmar(arguments, console, disk) != 0) state.SkipWithError("the catalogue failed");
  }
  std::fclose(sink);
  // The rate is files times iterations over elapsed time, and kInvert turns it into time per file:
  // a run of 110 ms gives 10 microseconds.
  state.counters["time_per_file"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // ru_maxrss is the peak of the whole process so far, building the tree included, so a later
  // benchmark cannot report less than an earlier one.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["max_rss_kB"] = static_cast<double>(usage.ru_maxrss);
}

void BM_CatalogueLines(benchmark::State& state) { run_catalogue(state, "-l"); }
void BM_CatalogueContents(benchmark::State& state) { run_catalogue(state, "-m"); }

BENCHMARK(BM_CatalogueLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueContents)->Unit(benchmark::kMillisecond);

}  // namespace
