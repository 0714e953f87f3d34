// The host disk layer on virtual floppies (regular files) and on paths that
// are no drive at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "disk/drive_bay.h"
#include "disk/host_disk.h"
#include "image/formats.h"
#include "support/fake_disk.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

constexpr std::size_t kTrack = 9216;

class HostDiskTest : public ::testing::Test {
 protected:
  HostDiskService drive_at(const std::filesystem::path& path) { return HostDiskService(path.string(), ""); }

  // A virtual floppy of this size holding the test pattern.
  std::filesystem::path floppy(std::size_t size, const std::string& name = "floppy.img") {
    const auto path = dir_ / name;
    write_file(path, pattern_data(size));
    return path;
  }

  TempDir dir_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(9217);
};

TEST_F(HostDiskTest, RegularFileIsAHighDensityDrive) {
  for (const std::size_t size : {1474560u, 737280u, 1000u}) {
    HostDiskService disk = drive_at(floppy(size));
    const DiskResult result = disk.get_drive_parameters(0);
    EXPECT_FALSE(result.failed) << size;
    EXPECT_EQ(result.max_cylinder, 0x4F);
    EXPECT_EQ(result.max_sector, 0x12);
    EXPECT_EQ(result.max_head, 0x01);
  }
}

// A virtual floppy of a 5.25-inch format, or of 2.88 MB, reports the drive
// it is made for, not a 1.44 MB one.
TEST_F(HostDiskTest, FiveAndAQuarterInchFileReportsItsOwnDrive) {
  const struct {
    const char* name;
    std::size_t size;
    std::uint8_t cylinder, sector, head;
  } cases[] = {
      {"OnePointTwo", 1228800, 0x4F, 0x0F, 0x01},
      {"ThreeSixty", 368640, 0x27, 0x09, 0x01},
      {"OneEighty", 184320, 0x27, 0x09, 0x00},
      {"ThreeTwenty", 327680, 0x27, 0x09, 0x01},
      {"OneSixty", 163840, 0x27, 0x09, 0x00},
      // Of the 3.5-inch formats, a 2.88 MB disk needs its own drive; DMF is
      // read in a 1.44 MB one.
      {"TwoEightyEight", 2949120, 0x4F, 0x24, 0x01},
      {"Dmf", 1720320, 0x4F, 0x12, 0x01},
  };
  for (const auto& c : cases) {
    HostDiskService disk = drive_at(floppy(c.size));
    const DiskResult result = disk.get_drive_parameters(0);
    EXPECT_FALSE(result.failed) << c.name;
    EXPECT_EQ(result.max_cylinder, c.cylinder) << c.name;
    EXPECT_EQ(result.max_sector, c.sector) << c.name;
    EXPECT_EQ(result.max_head, c.head) << c.name;
    // The medium holds the format of its size.
    const FloppyFormat* format = format_of_data_size(static_cast<std::int64_t>(c.size));
    ASSERT_NE(format, nullptr) << c.name;
    EXPECT_EQ(disk.medium_geometry(0),
              (MediumGeometry{
                  .cylinders = format->tracks, .heads = format->heads, .sectors_per_track = format->sectors_per_track}))
        << c.name;
  }
  // A medium of no format's size, and a path that is no drive, say nothing.
  EXPECT_EQ(drive_at(floppy(1474561)).medium_geometry(0), std::nullopt);
  EXPECT_EQ(drive_at(dir_ / "missing").medium_geometry(0), std::nullopt);
}

TEST_F(HostDiskTest, PathsThatAreNoDrive) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_ / "directory");
  for (const char* name : {"missing", "fifo", "directory"}) {
    HostDiskService disk = drive_at(dir_ / name);
    // A FIFO without a writer must not block any of the calls.
    const DiskResult parameters = disk.get_drive_parameters(0);
    EXPECT_TRUE(parameters.failed) << name;
    EXPECT_EQ(parameters.status, 0x80) << name;
    const DiskResult read = disk.read_sectors(0, 0, 0, 1, 18, buffer_);
    EXPECT_TRUE(read.failed) << name;
    EXPECT_EQ(read.status, 0x80) << name;
    EXPECT_EQ(read.count, 0) << name;
    const DiskResult write = disk.write_sectors(0, 0, 0, 1, 18, buffer_);
    EXPECT_EQ(write.status, 0x80) << name;
  }
}

TEST_F(HostDiskTest, ReadsATrackSideAtItsByteOffset) {
  const struct {
    std::size_t size;
    int heads, sectors;  // the geometry of that size
    int cylinder, head, sector, count;
  } cases[] = {
      {1474560, 2, 18, 0, 0, 1, 18}, {1474560, 2, 18, 1, 1, 1, 18},  {1474560, 2, 18, 79, 1, 18, 1},
      {737280, 2, 9, 79, 1, 9, 1},   {1228800, 2, 15, 40, 1, 1, 15}, {368640, 2, 9, 39, 1, 1, 9},
      {184320, 1, 9, 39, 0, 1, 9},   {1720320, 2, 21, 79, 1, 1, 21}, {2949120, 2, 36, 79, 1, 1, 36},
      {327680, 2, 8, 39, 1, 1, 8},   {163840, 1, 8, 39, 0, 8, 1},
  };
  std::vector<std::uint8_t> buffer(36 * 512);
  for (const auto& c : cases) {
    HostDiskService disk = drive_at(floppy(c.size));
    const DiskResult result = disk.read_sectors(0, c.cylinder, c.head, c.sector, c.count, buffer);
    ASSERT_FALSE(result.failed) << c.size << " " << c.cylinder << "/" << c.head << "/" << c.sector;
    EXPECT_EQ(result.count, c.count);
    const std::size_t offset =
        static_cast<std::size_t>(((c.cylinder * c.heads + c.head) * c.sectors + c.sector - 1) * 512);
    for (std::size_t i = 0; i < static_cast<std::size_t>(c.count) * 512; ++i) {
      ASSERT_EQ(buffer[i], pattern_byte(offset + i)) << c.size << " byte " << i;
    }
  }
}

TEST_F(HostDiskTest, WritesATrackSideAtItsByteOffset) {
  const auto path = floppy(1474560);
  HostDiskService disk = drive_at(path);
  std::fill(buffer_.begin(), buffer_.end(), std::uint8_t{0xE5});
  const DiskResult result = disk.write_sectors(0, 2, 1, 1, 18, buffer_);
  EXPECT_FALSE(result.failed);
  EXPECT_EQ(result.count, 18);
  const std::vector<std::uint8_t> bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 1474560u);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool written = i >= 5 * kTrack && i < 6 * kTrack;
    ASSERT_EQ(bytes[i], written ? 0xE5 : pattern_byte(i)) << i;
  }
}

TEST_F(HostDiskTest, FailedCallsReportTheirStatus) {
  HostDiskService high = drive_at(floppy(1474560, "high.img"));
  HostDiskService low = drive_at(floppy(737280, "low.img"));
  HostDiskService single = drive_at(floppy(184320, "single.img"));
  HostDiskService odd = drive_at(floppy(1474561, "odd.img"));
  HostDiskService empty = drive_at(floppy(0, "empty.img"));
  const struct {
    const char* name;
    HostDiskService& disk;
    int cylinder, head, sector, count;
    std::uint8_t status;
  } cases[] = {
      {"SectorBeyondTrack", high, 0, 0, 19, 1, 0x04},
      {"RunBeyondTrack", high, 0, 0, 2, 18, 0x04},
      {"SectorZero", high, 0, 0, 0, 1, 0x04},
      {"CylinderBeyondDisk", high, 80, 0, 1, 18, 0x04},
      {"HighSectorOfLowDensityDisk", low, 79, 1, 18, 1, 0x04},
      {"SecondSideOfSingleSidedDisk", single, 0, 1, 1, 9, 0x04},
      {"ForeignMediumSize", odd, 0, 0, 1, 18, 0x80},
      {"NoMedium", empty, 0, 0, 1, 18, 0x80},
  };
  for (const auto& c : cases) {
    for (const bool writing : {false, true}) {
      const DiskResult result = writing ? c.disk.write_sectors(0, c.cylinder, c.head, c.sector, c.count, buffer_)
                                        : c.disk.read_sectors(0, c.cylinder, c.head, c.sector, c.count, buffer_);
      EXPECT_TRUE(result.failed) << c.name << (writing ? " write" : " read");
      EXPECT_EQ(result.status, c.status) << c.name << (writing ? " write" : " read");
      EXPECT_EQ(result.count, 0) << c.name;
    }
  }
}

// The status flags of every descriptor of this process that is open on the
// file at path, as /proc/self/fdinfo shows them.
std::vector<int> flags_of_descriptors_on(const std::filesystem::path& path) {
  std::vector<int> flags;
  const std::filesystem::path file = std::filesystem::canonical(path);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error) != file || error) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) flags.push_back(std::stoi(line.substr(6), nullptr, 8));
    }
  }
  return flags;
}

bool is_synchronous_writer(int flags) { return (flags & O_ACCMODE) == O_RDWR && (flags & O_SYNC) == O_SYNC; }

TEST_F(HostDiskTest, KeepsTheMediumOpenUntilACallFails) {
  if (access("/proc/self/fdinfo", R_OK) != 0) GTEST_SKIP() << "no /proc/self/fdinfo here";
  const auto path = floppy(1474560);
  {
    HostDiskService disk = drive_at(path);
    ASSERT_FALSE(disk.get_drive_parameters(0).failed);
    ASSERT_FALSE(disk.read_sectors(0, 0, 0, 1, 18, buffer_).failed);
    const std::size_t kept = flags_of_descriptors_on(path).size();
    EXPECT_GT(kept, 0u);
    for (int track = 0; track < 80; ++track) ASSERT_FALSE(disk.read_sectors(0, track, 1, 1, 18, buffer_).failed);
    std::vector<int> flags = flags_of_descriptors_on(path);
    EXPECT_EQ(flags.size(), kept) << "a descriptor left behind";
    EXPECT_TRUE(std::all_of(flags.begin(), flags.end(), [](int f) { return (f & O_ACCMODE) == O_RDONLY; }))
        << "reads open the medium for reading only";

    // The first write opens the medium again, for synchronous writing; the
    // reads after it see what was written.
    std::fill(buffer_.begin(), buffer_.end(), std::uint8_t{0xE5});
    ASSERT_FALSE(disk.write_sectors(0, 3, 0, 1, 18, buffer_).failed);
    flags = flags_of_descriptors_on(path);
    EXPECT_EQ(flags.size(), kept);
    EXPECT_EQ(std::count_if(flags.begin(), flags.end(), is_synchronous_writer), 1);
    std::fill(buffer_.begin(), buffer_.end(), std::uint8_t{0});
    ASSERT_FALSE(disk.read_sectors(0, 3, 0, 1, 18, buffer_).failed);
    EXPECT_EQ(buffer_[0], 0xE5);
    EXPECT_EQ(buffer_[kTrack - 1], 0xE5);
    ASSERT_FALSE(disk.write_sectors(0, 3, 1, 1, 18, buffer_).failed);
    EXPECT_EQ(flags_of_descriptors_on(path).size(), kept);

    // A failed call closes it all; the next call opens the medium again.
    EXPECT_EQ(disk.read_sectors(0, 80, 0, 1, 18, buffer_).status, 0x04);
    EXPECT_TRUE(flags_of_descriptors_on(path).empty());
    EXPECT_FALSE(disk.read_sectors(0, 0, 0, 1, 18, buffer_).failed);
    EXPECT_EQ(flags_of_descriptors_on(path).size(), kept);
  }
  EXPECT_TRUE(flags_of_descriptors_on(path).empty()) << "the service closes its drives";
  const std::vector<std::uint8_t> bytes = read_file(path);
  EXPECT_EQ(bytes[6 * kTrack], 0xE5);
  EXPECT_EQ(bytes[8 * kTrack - 1], 0xE5);
  EXPECT_EQ(bytes[8 * kTrack], pattern_byte(8 * kTrack));
}

// The medium is kept open from call to call, but a call that fails leaves
// nothing behind: the next one sees the drive as it is by then, as when
// a disk is put in, taken out or changed between two attempts.
TEST_F(HostDiskTest, ADiskChangedAfterAFailedCallIsSeen) {
  const auto path = dir_ / "drive.img";
  HostDiskService disk = drive_at(path);

  // No file: no drive. Then a virtual floppy appears.
  EXPECT_EQ(disk.get_drive_parameters(0).status, 0x80);
  EXPECT_EQ(disk.read_sectors(0, 0, 0, 1, 18, buffer_).status, 0x80);
  write_file(path, std::vector<std::uint8_t>());
  EXPECT_FALSE(disk.get_drive_parameters(0).failed);
  // Drive, but no disk in it. Then a disk is put in.
  EXPECT_EQ(disk.read_sectors(0, 0, 0, 1, 18, buffer_).status, 0x80);
  write_file(path, pattern_data(1474560));
  ASSERT_FALSE(disk.read_sectors(0, 79, 1, 18, 1, buffer_).failed);
  EXPECT_EQ(buffer_[0], pattern_byte(1474560 - 512));

  // The disk is taken out while its medium is open: the call fails, and the
  // next one, on a drive opened afresh, finds no disk.
  write_file(path, std::vector<std::uint8_t>());
  EXPECT_TRUE(disk.read_sectors(0, 0, 0, 1, 18, buffer_).failed);
  EXPECT_EQ(disk.read_sectors(0, 0, 0, 1, 18, buffer_).status, 0x80);
  EXPECT_EQ(disk.write_sectors(0, 0, 0, 1, 18, buffer_).status, 0x80);

  // Another disk, of another format: its own geometry and bytes.
  write_file(path, std::vector<std::uint8_t>(737280, 0x6C));
  EXPECT_EQ(disk.read_sectors(0, 79, 1, 18, 1, buffer_).status, 0x04);
  ASSERT_FALSE(disk.read_sectors(0, 79, 1, 9, 1, buffer_).failed);
  EXPECT_EQ(buffer_[0], 0x6C);
}

// Runs the calls in a child process and hands back what they return, or
// -1 when the child could not report.
int run_in_child(const std::function<int()>& calls) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    const int result = calls();
    [[maybe_unused]] const ssize_t put = write(pipe_ends[1], &result, sizeof result);
    _exit(0);
  }
  close(pipe_ends[1]);
  int result = -1;
  if (read(pipe_ends[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) result = -1;
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return result;
}

// Gives up root's rights for good: the calls after it run as nobody.
bool become_unprivileged() { return setgid(65534) == 0 && setuid(65534) == 0; }

// The status of a write and of a read of track 0, as a user without root's
// rights sees them: results packed as write status * 256 + read status.
int write_and_read_as_unprivileged_user(const std::filesystem::path& path) {
  const auto calls = [&] {
    HostDiskService disk(path.string(), "");
    std::vector<std::uint8_t> buffer(9217);
    const DiskResult write = disk.write_sectors(0, 0, 0, 1, 18, buffer);
    const DiskResult read = disk.read_sectors(0, 0, 0, 1, 18, buffer);
    return write.status * 256 + read.status;
  };
  if (geteuid() != 0) return calls();
  return run_in_child([&] { return become_unprivileged() ? calls() : -1; });
}

TEST_F(HostDiskTest, ReadOnlyMediumIsWriteProtected) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const struct {
    const char* name;
    std::size_t size;
    int statuses;  // write status * 256 + read status
  } cases[] = {
      {"Disk", 1474560, 0x0300},
      // A medium of a foreign size is no disk at all, before it is a
      // write-protected one.
      {"ForeignSize", 1000, 0x8080},
  };
  for (const auto& c : cases) {
    const auto path = floppy(c.size, std::string(c.name) + ".img");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(write_and_read_as_unprivileged_user(path), c.statuses) << c.name;
    EXPECT_EQ(read_file(path), pattern_data(c.size)) << c.name;
  }
}

// Leaves this process in a mount namespace of its own without /proc.
bool leave_proc() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         umount2("/proc", MNT_DETACH) == 0 && access("/proc/self/fd", F_OK) != 0;
}

TEST_F(HostDiskTest, ServesTheDrivesWithoutProc) {
  if (geteuid() != 0) GTEST_SKIP() << "unmounting /proc needs root";
  const auto path = floppy(1474560);
  const auto read_only = floppy(1474560, "read-only.img");
  ASSERT_EQ(chmod(read_only.c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  constexpr int kNoPrivateNamespace = -2;
  constexpr int kReadBackDiffers = -3;
  // Packed as write status * 65536 + read status * 256 + refused write status.
  const int result = run_in_child([&] {
    if (!leave_proc()) return kNoPrivateNamespace;
    HostDiskService disk(path.string(), read_only.string());
    std::vector<std::uint8_t> written(9217, 0xE5);
    std::vector<std::uint8_t> back(9217);
    const DiskResult write = disk.write_sectors(0, 2, 1, 1, 18, written);
    const DiskResult read = disk.read_sectors(0, 2, 1, 1, 18, back);
    if (!std::equal(written.begin(), written.begin() + kTrack, back.begin())) return kReadBackDiffers;
    if (!become_unprivileged()) return -1;
    const DiskResult refused = disk.write_sectors(1, 0, 0, 1, 18, written);
    return write.status * 65536 + read.status * 256 + refused.status;
  });
  if (result == kNoPrivateNamespace) GTEST_SKIP() << "no mount namespace of its own here";
  EXPECT_EQ(result, 0x000003);
  const std::vector<std::uint8_t> bytes = read_file(path);
  EXPECT_EQ(bytes[5 * kTrack], 0xE5);
  EXPECT_EQ(read_file(read_only), pattern_data(1474560));
}

TEST_F(HostDiskTest, DrivePathsComeFromTheEnvironment) {
  setenv("VELMAR_DRIVE_A", "/tmp/a.img", 1);
  setenv("VELMAR_DRIVE_B", "", 1);
  EXPECT_EQ(drive_path_from_environment(kDriveA), "/tmp/a.img");
  EXPECT_EQ(drive_path_from_environment(kDriveB), "/dev/fd1");
  unsetenv("VELMAR_DRIVE_A");
  unsetenv("VELMAR_DRIVE_B");
  EXPECT_EQ(drive_path_from_environment(kDriveA), "/dev/fd0");
  EXPECT_EQ(drive_path_from_environment(kDriveB), "/dev/fd1");
  DriveBay defaults = host_drive_bay();
  EXPECT_TRUE(defaults.get_drive_parameters(2).failed);
}

}  // namespace
}  // namespace velmar::testing
