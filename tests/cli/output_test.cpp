// Standard output of whole runs: a listing that cannot be written is a
// failure, a closed pipe ends the run as it ends any filter, and progress
// reaches a file while the work goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "cli/driver.h"
#include "fatbuild/fatbuild.h"
#include "support/cli.h"
#include "support/fake_disk.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

// A directory holding one small FAT12 image, disk.img.
class ListingDir {
 public:
  ListingDir() {
    fatbuild::Fat12Builder builder(fatbuild::Capacity::K1440);
    builder.add_directory("SUB");
    builder.add_file("SUB\\README.TXT", "hello\n");
    write_file(dir_ / "disk.img", builder.build());
  }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

enum class Stdout { Full, Closed };

struct UnwritableCase {
  const char* name;
  std::vector<std::string> arguments;
  Stdout out;
};

void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableOutputTest : public ::testing::TestWithParam<UnwritableCase> {};

TEST_P(UnwritableOutputTest, StopsWith1119) {
  const UnwritableCase& c = GetParam();
  ListingDir dir;
  const RunResult result = run_binary(c.arguments, [&] {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    if (c.out == Stdout::Closed) {
      close(1);
    } else {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, 1) < 0) _exit(126);
      close(full);
    }
  });
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(1119, "writing standard output"));
}

const UnwritableCase kUnwritable[] = {
    {"ContentsIntoFullDisk", {"-c", "disk.img"}, Stdout::Full},
    {"CatalogueIntoFullDisk", {"-l", "."}, Stdout::Full},
    {"CatalogueContentsIntoFullDisk", {"-m", "."}, Stdout::Full},
    {"HelpIntoFullDisk", {"--help"}, Stdout::Full},
    {"ContentsIntoClosedDescriptor", {"-c", "disk.img"}, Stdout::Closed},
    {"CatalogueIntoClosedDescriptor", {"-l", "."}, Stdout::Closed},
};

INSTANTIATE_TEST_SUITE_P(Output, UnwritableOutputTest, ::testing::ValuesIn(kUnwritable),
                         [](const auto& info) { return std::string(info.param.name); });

// As `ls | head`: the host's default for a closed pipe ends the program.
TEST(Output, ClosedPipeEndsTheRunOnSigpipe) {
  ListingDir dir;
  const RunResult result = run_binary({"-c", "disk.img"}, [&] {
    int ends[2];
    if (chdir(dir.path().c_str()) != 0 || pipe(ends) != 0 || dup2(ends[1], 1) < 0) _exit(126);
    close(ends[0]);
    close(ends[1]);
    std::signal(SIGPIPE, SIG_DFL);
  });
  EXPECT_EQ(result.status, 128 + SIGPIPE);
  EXPECT_EQ(result.err, "");
}

// A disk whose first track side takes longer to read than the console lets
// progress wait; at a later read it looks at what has reached the output
// file so far.
class SlowDisk final : public DiskService {
 public:
  SlowDisk(FakeDisk& disk, std::filesystem::path output) : disk_(disk), output_(std::move(output)) {}

  std::string seen_at_third_side;

  DiskResult get_drive_parameters(int drive) override { return disk_.get_drive_parameters(drive); }
  DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                          std::span<std::uint8_t> buffer) override {
    if (count > 1) {
      ++sides_;
      if (sides_ == 1) std::this_thread::sleep_for(Console::kProgressInterval + std::chrono::milliseconds(50));
      if (sides_ == 3) {
        const std::vector<std::uint8_t> bytes = read_file(output_);
        seen_at_third_side.assign(bytes.begin(), bytes.end());
      }
    }
    return disk_.read_sectors(drive, cylinder, head, first_sector, count, buffer);
  }
  DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                           std::span<const std::uint8_t> buffer) override {
    return disk_.write_sectors(drive, cylinder, head, first_sector, count, buffer);
  }

 private:
  FakeDisk& disk_;
  std::filesystem::path output_;
  int sides_ = 0;
};

TEST(Output, ProgressOfASlowCopyReachesTheFileWhileItRuns) {
  TempDir dir;
  const auto output = dir / "log";
  std::FILE* out = std::fopen(output.c_str(), "w");
  std::FILE* err = std::fopen((dir / "err").c_str(), "w");
  ASSERT_TRUE(out != nullptr && err != nullptr);
  FakeDisk fake;
  SlowDisk disk(fake, output);
  const std::vector<std::string> arguments{"velmar", "A:", (dir / "DISK1.IMG").string()};
  int status = -1;
  {
    Console console(out, err);
    status = run_velmar(arguments, console, disk);
  }
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(disk.seen_at_third_side.starts_with(kBanner)) << disk.seen_at_third_side;
  EXPECT_NE(disk.seen_at_third_side.find("VLM1205I  Reading track=00, head=0    00% done\r"), std::string::npos)
      << disk.seen_at_third_side;
}

}  // namespace
}  // namespace velmar::testing
