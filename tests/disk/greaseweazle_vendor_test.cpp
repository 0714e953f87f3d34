// The emulated reader against the vendor's own client (the Greaseweazle
// host tools, run from ../shared/peers/greaseweazle/run-gw): `gw read`
// gives the emulated disk's bytes, and an image `gw write` puts on it reads
// back exact with velmar. Skipped, with the reason, where the tools or
// their Python packages are missing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "gwemu/gwemu.h"
#include "image/formats.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

const std::filesystem::path kRunGw =
    std::filesystem::path(VELMAR_SOURCE_DIR) / ".." / "shared" / "peers" / "greaseweazle" / "run-gw";

// Why the vendor's client cannot run here; empty when it can.
std::string why_no_client() {
  if (!std::filesystem::exists(kRunGw)) return "no " + kRunGw.string();
  // The python3 that run-gw itself takes.
  if (std::system("py=$(command -v /usr/bin/python3 || command -v python3) && "
                  "LC_ALL=C.UTF-8 \"$py\" -c 'import serial, bitarray, crcmod' >/dev/null 2>&1") != 0) {
    return "python3 with serial, bitarray and crcmod is missing (python3-serial python3-bitarray python3-crcmod)";
  }
  if (std::system("command -v cc >/dev/null 2>&1") != 0) return "no C compiler for the tools' module";
  return {};
}

// Runs gw with the arguments (each quoted), its own build under dir, the
// output into dir/gw.log; true on exit status 0.
bool run_gw(const TempDir& dir, const std::string& arguments) {
  const std::string command = "cd '" + dir.path().string() + "' && LC_ALL=C.UTF-8 GW_BUILD='" +
                              (dir / "gw-build").string() + "' sh '" + kRunGw.string() + "' " + arguments +
                              " > gw.log 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string log_of(const TempDir& dir) {
  const std::vector<std::uint8_t> bytes = read_file(dir / "gw.log");
  return {bytes.begin(), bytes.end()};
}

struct VendorCase {
  const char* name;
  const char* gw_format;
  int digit;
};

class VendorClient : public ::testing::TestWithParam<VendorCase> {};

TEST_P(VendorClient, ReadsTheEmulatedDiskAndWritesWhatVelmarReadsBack) {
  const std::string reason = why_no_client();
  if (!reason.empty()) GTEST_SKIP() << reason;
  const FloppyFormat& format = *format_of_digit(GetParam().digit);
  std::vector<std::uint8_t> image(static_cast<std::size_t>(format.data_size()));
  std::mt19937 random(21);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  gwemu::DiskOptions options;
  options.format = &format;
  options.image = image;
  options.noise_ns = 40;
  gwemu::Emulator emulator(std::move(options));
  const std::string port = emulator.open_port();
  std::atomic<bool> stop{false};
  std::thread serving([&] { emulator.serve(stop); });
  TempDir dir;
  const std::string gw_format = GetParam().gw_format;

  EXPECT_TRUE(run_gw(dir, "read --device '" + port + "' --format " + gw_format + " read.img")) << log_of(dir);
  EXPECT_EQ(read_file(dir / "read.img"), image) << log_of(dir);

  std::vector<std::uint8_t> other(image.size());
  for (auto& byte : other) byte = static_cast<std::uint8_t>(random());
  write_file(dir / "other.img", other);
  EXPECT_TRUE(run_gw(dir, "write --device '" + port + "' --format " + gw_format + " other.img")) << log_of(dir);
  const RunResult back = run_cli({"-f", std::to_string(GetParam().digit), "A:", "back.img"}, dir.path(),
                                 {{"VELMAR_DRIVE_A", "gw:" + port}});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  std::vector<std::uint8_t> read_back = read_file(dir / "back.img");
  if (read_back.size() > other.size()) {
    read_back.erase(read_back.begin(), read_back.end() - static_cast<std::ptrdiff_t>(other.size()));
  }
  EXPECT_EQ(read_back, other);
  stop.store(true);
  serving.join();
}

INSTANTIATE_TEST_SUITE_P(Formats, VendorClient,
                         ::testing::Values(VendorCase{"Hd144", "ibm.1440", 1}, VendorCase{"Hd12", "ibm.1200", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
