// The Greaseweazle reader as drive A: end to end, the built binary against
// the emulated reader on a pseudo-terminal: copy, verify, and write then
// read back over the formats; the rescue of weak sectors; the device's
// errors; and the stream codec's round trip.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "flux/greaseweazle.h"
#include "gwemu/gwemu.h"
#include "image/formats.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

std::vector<std::uint8_t> random_image(const FloppyFormat& format, std::uint32_t seed) {
  std::vector<std::uint8_t> image(static_cast<std::size_t>(format.data_size()));
  std::mt19937 random(seed);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  return image;
}

// The emulated reader answering on its port while the object lives.
class RunningReader {
 public:
  explicit RunningReader(gwemu::DiskOptions options) : emulator_(std::move(options)) {
    port_ = emulator_.open_port();
    thread_ = std::thread([this] { emulator_.serve(stop_); });
  }
  ~RunningReader() {
    stop_.store(true);
    thread_.join();
  }
  RunningReader(const RunningReader&) = delete;
  RunningReader& operator=(const RunningReader&) = delete;

  std::map<std::string, std::string> env() const { return {{"VELMAR_DRIVE_A", "gw:" + port_}}; }
  const gwemu::Emulator& emulator() const { return emulator_; }

 private:
  gwemu::Emulator emulator_;
  std::string port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

gwemu::DiskOptions disk_of(const FloppyFormat& format, std::vector<std::uint8_t> image) {
  gwemu::DiskOptions options;
  options.format = &format;
  options.image = std::move(image);
  options.noise_ns = 40;
  return options;
}

// The data of an image file velmar made: a native image's header dropped.
std::vector<std::uint8_t> data_of(const std::filesystem::path& path, std::size_t size) {
  std::vector<std::uint8_t> bytes = read_file(path);
  if (bytes.size() > size) bytes.erase(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(size));
  return bytes;
}

struct FormatCase {
  const char* name;
  int digit;   // of the format's table
  int forced;  // -f, 0 for the probe
};

class ReaderFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ReaderFormats, CopyVerifyAndWriteThenReadBack) {
  const FloppyFormat& format = *format_of_digit(GetParam().digit);
  const std::vector<std::string> forced = GetParam().forced == 0
                                              ? std::vector<std::string>{}
                                              : std::vector<std::string>{"-f", std::to_string(GetParam().forced)};
  const auto with = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), forced.begin(), forced.end());
    return arguments;
  };
  TempDir dir;
  const std::vector<std::uint8_t> image = random_image(format, 7);
  {
    RunningReader reader(disk_of(format, image));
    const RunResult copy = run_cli(with({"A:", "copy.img"}), dir.path(), reader.env());
    ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
    EXPECT_EQ(data_of(dir / "copy.img", image.size()), image);
    const RunResult verify = run_cli(with({"-v", "copy.img", "A:"}), dir.path(), reader.env());
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // A 40-track disk is read on every other track, at the density its rate needs.
    EXPECT_EQ(reader.emulator().density_pin(), format.data_rate >= 500'000);
  }
  // Another disk of the format written with the image, then read back.
  RunningReader reader(disk_of(format, random_image(format, 99)));
  write_file(dir / "in.img", image);
  const RunResult write = run_cli(with({"in.img", "A:"}), dir.path(), reader.env());
  ASSERT_EQ(write.status, 0) << write.out << write.err;
  EXPECT_NE(write.out.find("VLM1307I  All done."), std::string::npos);
  const RunResult back = run_cli(with({"A:", "back.img"}), dir.path(), reader.env());
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(data_of(dir / "back.img", image.size()), image);
}

INSTANTIATE_TEST_SUITE_P(Formats, ReaderFormats,
                         ::testing::Values(FormatCase{"Hd144", 1, 0}, FormatCase{"Dd720", 2, 0},
                                           FormatCase{"Dd360DoubleStepped", 4, 4}, FormatCase{"Hd12", 3, 3},
                                           FormatCase{"Dmf", 6, 0}, FormatCase{"Ed288", 7, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderRescue, WeakSectorsReadRightInOneRevolutionOfTwentyEndRead) {
  const FloppyFormat& format = *format_of_digit(1);
  const std::vector<std::uint8_t> image = random_image(format, 3);
  gwemu::DiskOptions options = disk_of(format, image);
  options.weak_sectors = {{0, 0, 3}, {5, 1, 7}, {40, 0, 18}, {79, 1, 1}, {79, 1, 9}};
  RunningReader reader(std::move(options));
  TempDir dir;
  const RunResult rescue = run_cli({"-e", "disk.map", "A:", "disk.img"}, dir.path(), reader.env());
  ASSERT_EQ(rescue.status, 0) << rescue.out << rescue.err;
  EXPECT_EQ(data_of(dir / "disk.img", image.size()), image);
  std::ifstream map(dir / "disk.map");
  std::string line;
  std::vector<std::string> blocks;
  while (std::getline(map, line)) {
    if (!line.empty() && line[0] != '#') blocks.push_back(line);
  }
  // The status line, then one block: every sector read.
  ASSERT_EQ(blocks.size(), 2u) << rescue.out;
  EXPECT_NE(blocks[1].find('+'), std::string::npos);
}

TEST(ReaderRescue, KeptCaptureGrowsOverARerunAndCopiesToTheSameImage) {
  const FloppyFormat& format = *format_of_digit(2);
  const std::vector<std::uint8_t> image = random_image(format, 11);
  TempDir dir;
  const std::vector<std::string> rescue{"-e", "disk.map", "-k", "kept.scp", "A:", "disk.img"};
  {
    // Unplugged halfway: the map and the capture of what was read are saved.
    gwemu::DiskOptions options = disk_of(format, image);
    options.unplug_at_read = 90;
    RunningReader reader(std::move(options));
    const RunResult first = run_cli(rescue, dir.path(), reader.env());
    ASSERT_EQ(first.status, 1) << first.out << first.err;
  }
  const auto first_size = std::filesystem::file_size(dir / "kept.scp");
  RunningReader reader(disk_of(format, image));
  const RunResult second = run_cli(rescue, dir.path(), reader.env());
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("revolutions of flux kept in [kept.scp]"), std::string::npos);
  EXPECT_GT(std::filesystem::file_size(dir / "kept.scp"), first_size);
  EXPECT_EQ(data_of(dir / "disk.img", image.size()), image);
  const RunResult copy = run_cli({"A:", "copy.img"}, dir.path(), {{"VELMAR_DRIVE_A", (dir / "kept.scp").string()}});
  ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
  EXPECT_EQ(data_of(dir / "copy.img", image.size()), image);
}

TEST(ReaderRescue, KeepWithoutAFluxReaderIsRefused) {
  TempDir dir;
  write_file(dir / "disk.raw", std::vector<std::uint8_t>(737'280, 0));
  const RunResult run = run_cli({"-e", "disk.map", "-k", "kept.scp", "A:", "disk.img"}, dir.path(),
                                {{"VELMAR_DRIVE_A", (dir / "disk.raw").string()}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("VLM7703E", 0), 0u) << run.err;
  const RunResult alone =
      run_cli({"-k", "kept.scp", "A:", "disk.img"}, dir.path(), {{"VELMAR_DRIVE_A", (dir / "disk.raw").string()}});
  EXPECT_EQ(alone.err.rfind("VLM7702E", 0), 0u) << alone.err;
}

struct ErrorCase {
  const char* name;
  bool no_disk;
  bool write_protected;
  int unplug_at;
  std::vector<std::string> arguments;
  const char* error;  // the start of the error line
};

class ReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrors, EndInTheDesignedError) {
  const ErrorCase& c = GetParam();
  const FloppyFormat& format = *format_of_digit(1);
  gwemu::DiskOptions options = disk_of(format, random_image(format, 5));
  options.no_disk = c.no_disk;
  options.write_protected = c.write_protected;
  options.unplug_at_read = c.unplug_at;
  RunningReader reader(std::move(options));
  TempDir dir;
  write_file(dir / "in.img", random_image(format, 6));
  const RunResult run = run_cli(c.arguments, dir.path(), reader.env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
  if (c.unplug_at != 0) {
    EXPECT_TRUE(std::filesystem::exists(dir / "disk.map"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Device, ReaderErrors,
    ::testing::Values(
        ErrorCase{"NoDiskStopsTheProbe", true, false, 0, {"A:", "copy.img"}, "VLM1512E  Error: 80 00 00 reading"},
        ErrorCase{"NoDiskStopsTheCopy", true, false, 0, {"-f", "1", "A:", "copy.img"}, "VLM1207E  Error: 00 reading"},
        ErrorCase{"WriteProtected", false, true, 0, {"-f", "1", "in.img", "A:"}, "VLM1306E  Error: 300 writing disk"},
        ErrorCase{"UnpluggedMidRescue",
                  false,
                  false,
                  40,
                  {"-e", "disk.map", "A:", "disk.img"},
                  "VLM7112E  Error: drive not ready (80h)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GreaseweazleStream, ReadStreamRoundTripsIntervalsAndIndexPulses) {
  const std::vector<std::uint32_t> intervals{1, 249, 250, 1524, 1525, 70'000, 3, 300'000'000};
  const std::vector<std::uint64_t> index{0, 600, 71'900};
  greaseweazle::DecodedStream decoded;
  ASSERT_EQ(greaseweazle::decode_stream(greaseweazle::encode_read_stream(intervals, index), false, decoded),
            greaseweazle::StreamError::None);
  EXPECT_EQ(decoded.intervals, intervals);
  EXPECT_EQ(decoded.index_ticks, index);
  const std::vector<std::uint8_t> written = greaseweazle::encode_write_stream(intervals, 72'000'000);
  ASSERT_EQ(greaseweazle::decode_stream(written, true, decoded), greaseweazle::StreamError::None);
  // The sacrificial last interval follows the written ones.
  ASSERT_EQ(decoded.intervals.size(), intervals.size() + 1);
  EXPECT_TRUE(std::equal(intervals.begin(), intervals.end() - 1, decoded.intervals.begin()));
  // An index opcode is no write stream's; a cut stream is no stream.
  EXPECT_EQ(greaseweazle::decode_stream(greaseweazle::encode_read_stream(intervals, index), true, decoded),
            greaseweazle::StreamError::BadOpcode);
  EXPECT_EQ(greaseweazle::decode_stream(std::vector<std::uint8_t>{5, 0xFF, 2, 1}, false, decoded),
            greaseweazle::StreamError::Truncated);
}

}  // namespace
}  // namespace velmar::testing
