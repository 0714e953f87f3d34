// The rescue copy of a block device with bad sectors: each bad sector costs
// itself alone, never its neighbours in the page the host's cache would
// read, and scraping reads one sector at a time. In the host that stands a
// file in for such a device, and on a real loop device over a FUSE file
// whose chosen sectors fail, where the host lets a test make one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disk/host_disk.h"
#include "disk/rescue.h"
#include "image/rescue_map.h"
#include "support/cli.h"
#include "support/device_host.h"
#include "support/patterns.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

constexpr std::size_t kSectors = 2880;

RescueMap map_at(const std::filesystem::path& path) {
  MapFault fault;
  const auto map = parse_rescue_map(read_map_text(path.string()).value_or(""), fault);
  EXPECT_TRUE(map) << path << " " << fault.line << ": " << fault.what;
  return map.value_or(RescueMap{});
}

// The map marks exactly the bad sectors unread, and the image holds every
// other sector of the disk.
void expect_exactly_the_bad_sectors_lost(const std::filesystem::path& map_path, const std::filesystem::path& image,
                                         const std::vector<std::uint8_t>& disk, const std::set<std::int64_t>& bad) {
  const RescueMap map = map_at(map_path);
  ASSERT_EQ(map.sectors.size(), kSectors);
  const std::vector<std::uint8_t> bytes = read_file(image);
  ASSERT_EQ(bytes.size(), 84 + disk.size());
  for (std::size_t lba = 0; lba < kSectors; ++lba) {
    const bool is_bad = bad.count(static_cast<std::int64_t>(lba)) != 0;
    EXPECT_EQ(map.sectors[lba], is_bad ? SectorState::Bad : SectorState::Finished) << lba;
    if (is_bad) continue;
    ASSERT_TRUE(std::equal(disk.begin() + static_cast<std::ptrdiff_t>(lba * 512),
                           disk.begin() + static_cast<std::ptrdiff_t>(lba * 512 + 512),
                           bytes.begin() + static_cast<std::ptrdiff_t>(84 + lba * 512)))
        << lba;
  }
}

// Bad sectors alone, side by side, at a page's edges, and the boot sector.
const std::set<std::int64_t> kBad = {0, 7, 8, 78, 79, 1000, 2879};

TEST(BlockDevice, EachBadSectorCostsItselfAloneInTheHostsDevice) {
  TempDir dir;
  const std::vector<std::uint8_t> disk = pattern_data(kSectors * 512, 3);
  const auto device = dir / "device";
  write_file(device, disk);
  DeviceHostSystem host(device.string(), kBad);
  HostDiskService service(device.string(), "");
  RunResult result;
  {
    ScopedHostSystem scoped(host);
    result = run_in_process({"-f", "1", "-e", (dir / "disk.map").string(), "A:", (dir / "DISK.IMG").string()}, service);
  }
  EXPECT_EQ(result.status, 2) << result.out << result.err;
  expect_exactly_the_bad_sectors_lost(dir / "disk.map", dir / "DISK.IMG", disk, kBad);
  ASSERT_FALSE(host.reads().empty());
  std::size_t single = 0;
  for (const auto& read : host.reads()) {
    EXPECT_TRUE(read.direct) << read.position;
    single += read.size == 512 ? 1 : 0;
  }
  EXPECT_GT(single, 0u);
}

// ---- a real block device ----

// losetup lives in /sbin, which a bare environment leaves off the path.
std::string with_system_path(const std::string& command) {
  return "PATH=\"$PATH:/sbin:/usr/sbin\"; export PATH; " + command;
}

bool runs(const std::string& command) {
  return std::system(with_system_path(command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string output_of(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(with_system_path(command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

#ifdef VELMAR_TOOL_FAULTFS
// A FUSE file of the disk's bytes whose bad sectors fail, and a read-only
// loop device over it; both undone when the test ends.
class FailingLoopDevice {
 public:
  FailingLoopDevice(const std::filesystem::path& dir, const std::set<std::int64_t>& bad) : mount_(dir / "mnt") {
    std::filesystem::create_directory(mount_);
    std::vector<std::string> arguments = {VELMAR_TOOL_FAULTFS, (dir / "disk.raw").string(), mount_.string(),
                                          (dir / "stats").string()};
    for (const std::int64_t lba : bad) arguments.push_back(std::to_string(lba));
    server_ = fork();
    if (server_ == 0) {
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    // The file appears once the file system is mounted.
    for (int i = 0; i < 500 && !std::filesystem::exists(mount_ / "disk"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!std::filesystem::exists(mount_ / "disk")) {
      why_not_ = "the FUSE file system did not mount";
      return;
    }
    device_ = output_of("losetup -f --show -r " + (mount_ / "disk").string());
    if (device_.empty()) why_not_ = "losetup could not make a loop device over the FUSE file";
  }
  ~FailingLoopDevice() {
    if (!device_.empty()) runs("losetup -d " + device_);
    runs("fusermount3 -u " + mount_.string());
    if (server_ > 0) {
      int status = 0;
      if (waitpid(server_, &status, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (waitpid(server_, &status, WNOHANG) == 0) {
          kill(server_, SIGTERM);
          waitpid(server_, &status, 0);
        }
      }
    }
  }
  FailingLoopDevice(const FailingLoopDevice&) = delete;
  FailingLoopDevice& operator=(const FailingLoopDevice&) = delete;

  const std::string& device() const { return device_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path mount_;
  pid_t server_ = -1;
  std::string device_;
  std::string why_not_;
};
#endif

TEST(BlockDevice, EachBadSectorCostsItselfAloneOnALoopDeviceOverAFailingFile) {
#ifndef VELMAR_TOOL_FAULTFS
  GTEST_SKIP() << "velmar-faultfs is not built (Debian package libfuse3-dev missing)";
#else
  if (geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
  if (!std::filesystem::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse on this host";
  if (!runs("losetup --version") || !runs("fusermount3 --version")) {
    GTEST_SKIP() << "losetup or fusermount3 missing (Debian packages mount, fuse3)";
  }
  TempDir dir;
  const std::vector<std::uint8_t> disk = pattern_data(kSectors * 512, 4);
  write_file(dir / "disk.raw", disk);
  FailingLoopDevice loop(dir.path(), kBad);
  if (!loop.why_not().empty()) GTEST_SKIP() << loop.why_not();
  const RunResult result =
      run_cli({"-f", "1", "-e", "disk.map", "A:", "DISK.IMG"}, dir.path(), {{"VELMAR_DRIVE_A", loop.device()}});
  EXPECT_EQ(result.status, 2) << result.out << result.err;
  expect_exactly_the_bad_sectors_lost(dir / "disk.map", dir / "DISK.IMG", disk, kBad);
#endif
}

}  // namespace
}  // namespace velmar::testing
