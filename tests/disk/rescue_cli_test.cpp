// The rescue copy through the built binary: two flux captures of one disk
// merged, a map that ddrescue itself began resumed, ddrescuelog's view of
// velmar's maps, and runs killed at random moments that never leave a map
// claiming a sector the image does not hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fatbuild/fatbuild.h"
#include "flux/flux_support.h"
#include "image/rescue_map.h"
#include "support/cli.h"
#include "support/patterns.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

bool has_tool(const char* tool) { return std::system((std::string(tool) + " --version >/dev/null 2>&1").c_str()) == 0; }

// The exit status and standard output of a shell command.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return {-1, out};
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

RescueMap map_at(const std::filesystem::path& path) {
  MapFault fault;
  const auto map = parse_rescue_map(read_map_text(path.string()).value_or(""), fault);
  EXPECT_TRUE(map) << path << " " << fault.line << ": " << fault.what;
  return map.value_or(RescueMap{});
}

// The LBAs that the report's run lines name, one per line as ddrescuelog
// -l- lists them.
std::string reported_lbas(const std::string& out) {
  std::string lbas;
  const std::string key = "VLM7142W  not read: LBA ";
  for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    const std::size_t first = std::stoul(out.substr(at + key.size()));
    const std::size_t count_at = out.find("), ", at) + 3;
    const std::size_t count = std::stoul(out.substr(count_at));
    for (std::size_t i = 0; i < count; ++i) lbas += std::to_string(first + i) + "\n";
  }
  return lbas;
}

TEST(RescueCli, TwoCapturesOfOneDiskMerge) {
  TempDir dir;
  const fluxenc::DiskFormat& format = fluxenc::kFormat360;
  fatbuild::Fat12Builder builder(fatbuild::Capacity::K360);
  builder.add_file("LETTER.TXT", std::string(5000, 'L'));
  const std::vector<std::uint8_t> disk = builder.build();

  // Capture 1: cylinder 0 head 1 sector 4 (LBA 12, in the root directory)
  // bad in every revolution; capture 2, of another drive, clean.
  fluxenc::EncodeOptions bad;
  bad.format = format;
  bad.revolutions = 2;
  bad.bad_sectors.push_back({{0, 1, 4}, ~0u});
  TempDir first_dir;
  const auto first = write_capture(first_dir, CaptureKind::Scp, disk, bad);
  TempDir second_dir;
  fluxenc::EncodeOptions clean = bad;
  clean.bad_sectors.clear();
  const auto second = write_capture(second_dir, CaptureKind::Kryoflux, disk, clean);

  const std::vector<std::string> arguments = {"-f", "4", "-e", "disk.map", "A:", "DISK.IMG"};
  const RunResult run1 = run_cli(arguments, dir.path(), {{"VELMAR_DRIVE_A", first.string()}});
  EXPECT_EQ(run1.status, 2) << run1.out << run1.err;
  EXPECT_NE(run1.out.find("VLM7142W  not read: LBA 12 (C=00 H=1 S=04), 1 sector(s), status 10h\n"), std::string::npos)
      << run1.out;
  EXPECT_NE(run1.out.find("VLM7155W  file <\\LETTER.TXT> loses 512 of 5000 bytes: 0-511\n"), std::string::npos)
      << run1.out;
  RescueMap map = map_at(dir / "disk.map");
  EXPECT_EQ(map.sectors[12], SectorState::Bad);
  EXPECT_EQ(map.count(SectorState::Finished), map.sectors.size() - 1);

  if (has_tool("ddrescuelog")) {
    EXPECT_EQ(shell("ddrescuelog -t " + (dir / "disk.map").string()).first, 0);
    EXPECT_EQ(shell("ddrescuelog -D " + (dir / "disk.map").string()).first, 1);
    EXPECT_EQ(shell("ddrescuelog -b512 -l- " + (dir / "disk.map").string()).second, reported_lbas(run1.out));
  }

  const RunResult run2 = run_cli(arguments, dir.path(), {{"VELMAR_DRIVE_A", second.string()}});
  EXPECT_EQ(run2.status, 0) << run2.out << run2.err;
  EXPECT_NE(run2.out.find("VLM7140I  Found 720 sectors of 720: 0 not read"), std::string::npos) << run2.out;
  EXPECT_EQ(read_file(dir / "DISK.IMG"), disk);
  if (has_tool("ddrescuelog")) {
    EXPECT_EQ(shell("ddrescuelog -D " + (dir / "disk.map").string()).first, 0);
    EXPECT_EQ(shell("ddrescuelog -b512 -l- " + (dir / "disk.map").string()).second, "");
  }
}

// A capture holding a deleted-data sector and a sector whose two good
// readings differ: the first is read and noted, the second's first reading
// kept in the image, noted in the map as bad, and the conflict reported.
TEST(RescueCli, DeletedAndConflictingSectorsOfACaptureAreReadAndNoted) {
  TempDir dir;
  fatbuild::Fat12Builder builder(fatbuild::Capacity::K360);
  builder.add_file("LETTER.TXT", std::string(5000, 'L'));
  const std::vector<std::uint8_t> disk = builder.build();
  fluxenc::EncodeOptions options;
  options.format = fluxenc::kFormat360;
  options.revolutions = 2;
  options.deleted_sectors = {{1, 0, 2}};
  options.altered_sectors = {{{2, 1, 5}, 0b10}};
  // Bad in the first revolution: the side's second one is read.
  options.bad_sectors = {{{2, 1, 6}, 0b01}};
  TempDir capture_dir;
  const auto capture = write_capture(capture_dir, CaptureKind::Scp, disk, options);

  const RunResult run =
      run_cli({"-f", "4", "-e", "disk.map", "A:", "DISK.IMG"}, dir.path(), {{"VELMAR_DRIVE_A", capture.string()}});
  // The conflict is not read: exit 2, the sector bad in the map, the first
  // reading in the image.
  EXPECT_EQ(run.status, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("VLM7114W  conflict at track=02, head=1, sector=05: two good readings differ, the first "
                         "kept\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(read_file(dir / "DISK.IMG"), disk);
  const RescueMap map = map_at(dir / "disk.map");
  EXPECT_EQ(map.count(SectorState::Bad), 1u);
  const std::size_t deleted = (1 * 2 + 0) * 9 + 2 - 1;
  const std::size_t conflict = (2 * 2 + 1) * 9 + 5 - 1;
  ASSERT_NE(map.find_note(static_cast<std::uint32_t>(deleted)), nullptr);
  EXPECT_TRUE(map.find_note(static_cast<std::uint32_t>(deleted))->deleted);
  ASSERT_NE(map.find_note(static_cast<std::uint32_t>(conflict)), nullptr);
  EXPECT_TRUE(map.find_note(static_cast<std::uint32_t>(conflict))->conflict);
}

TEST(RescueCli, ResumesAMapThatDdrescueBegan) {
  if (!has_tool("ddrescue")) GTEST_SKIP() << "ddrescue (Debian package gddrescue) is not installed";
  TempDir dir;
  const std::vector<std::uint8_t> disk = pattern_data(368640, 5);
  write_file(dir / "FLOPPY.IMG", disk);
  // ddrescue copies the first 100 sectors into an image of the disk's
  // length, then stops.
  write_file(dir / "DISK.IMG", std::vector<std::uint8_t>(368640));
  const std::string ddrescue = "cd " + dir.path().string() + " && ddrescue -b512 -s 51200 FLOPPY.IMG DISK.IMG disk.map";
  ASSERT_EQ(shell(ddrescue).first, 0);
  ASSERT_EQ(map_at(dir / "disk.map").count(SectorState::Finished), 100u);

  const RunResult result = run_cli({"-f", "4", "-e", "disk.map", "A:", "DISK.IMG"}, dir.path(),
                                   {{"VELMAR_DRIVE_A", (dir / "FLOPPY.IMG").string()}});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(read_file(dir / "DISK.IMG"), disk);
  // Only what ddrescue had not read was read: the first sides are not in
  // the progress.
  EXPECT_EQ(result.out.find("Copying  track=00, head=0"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Copying  track=05, head=1"), std::string::npos) << result.out;
  EXPECT_EQ(shell("ddrescuelog -D " + (dir / "disk.map").string()).first, 0);
}

// Starts velmar with the environment, kills it with SIGKILL after the
// delay, and waits for it.
void run_and_kill(const std::vector<std::string>& arguments, const std::filesystem::path& directory,
                  const std::string& drive, std::chrono::microseconds delay) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (chdir(directory.c_str()) != 0) _exit(127);
    setenv("VELMAR_DRIVE_A", drive.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(VELMAR_BINARY)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(VELMAR_BINARY, argv.data());
    _exit(127);
  }
  std::this_thread::sleep_for(delay);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

TEST(RescueCli, AKillAtAnyMomentNeverLeavesAMapClaimingWhatTheImageLacks) {
  TempDir dir;
  const std::vector<std::uint8_t> disk = pattern_data(1474560, 7);
  write_file(dir / "FLOPPY.IMG", disk);
  const std::vector<std::string> arguments = {"-f", "1", "-e", "disk.map", "A:", "DISK.IMG"};
  std::mt19937 random(19);
  std::uniform_int_distribution<int> delay_us(0, 40000);
  for (int trial = 0; trial < 12; ++trial) {
    std::filesystem::remove(dir / "DISK.IMG");
    std::filesystem::remove(dir / "disk.map");
    // Killed once or twice on the way, then finished.
    for (int kill_number = 0; kill_number < 1 + trial % 2; ++kill_number) {
      run_and_kill(arguments, dir.path(), (dir / "FLOPPY.IMG").string(), std::chrono::microseconds(delay_us(random)));
      if (!std::filesystem::exists(dir / "disk.map")) {
        // Killed before its map was first saved: nothing was made.
        EXPECT_FALSE(std::filesystem::exists(dir / "DISK.IMG")) << trial;
        continue;
      }
      const RescueMap map = map_at(dir / "disk.map");
      if (map.count(SectorState::Finished) == 0) continue;
      const std::vector<std::uint8_t> image = read_file(dir / "DISK.IMG");
      ASSERT_EQ(image.size(), 84 + disk.size()) << trial;
      for (std::size_t lba = 0; lba < map.sectors.size(); ++lba) {
        if (map.sectors[lba] != SectorState::Finished) continue;
        ASSERT_TRUE(std::equal(disk.begin() + static_cast<std::ptrdiff_t>(lba * 512),
                               disk.begin() + static_cast<std::ptrdiff_t>(lba * 512 + 512),
                               image.begin() + static_cast<std::ptrdiff_t>(84 + lba * 512)))
            << "trial " << trial << " sector " << lba;
      }
    }
    const RunResult finished = run_cli(arguments, dir.path(), {{"VELMAR_DRIVE_A", (dir / "FLOPPY.IMG").string()}});
    ASSERT_EQ(finished.status, 0) << finished.out << finished.err;
    const std::vector<std::uint8_t> image = read_file(dir / "DISK.IMG");
    ASSERT_TRUE(std::equal(disk.begin(), disk.end(), image.begin() + 84)) << trial;
    // Resumed or not, -d agrees with the header's checksum.
    const RunResult dump = run_cli({"-d", "DISK.IMG"}, dir.path());
    EXPECT_NE(dump.out.find("VLM1408I"), std::string::npos) << trial << dump.out;
  }
}

}  // namespace
}  // namespace velmar::testing
