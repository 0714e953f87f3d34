// A whole image or none: the writers of images and boot files (disk to
// image, -r, -w, -y) write under a temporary name and give the file its
// name only when it is whole. A run killed at any moment leaves the name
// as it was or the whole new file under it; two runs into one name leave
// one of the two whole; a run that stops leaves an older file as it was;
// a destination that is no regular file is written in place; and the
// catalogue does not list a file still being written.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fatbuild/fatbuild.h"
#include "host/host_file.h"
#include "support/cli.h"
#include "support/fake_disk.h"
#include "support/memory_host.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// A floppy that gives a track side every millisecond: a copy of a 1.44 MB
// disk takes about a fifth of a second, long enough to be killed anywhere.
// It counts the track sides it has given where the test can see them.
class SlowDisk final : public DiskService {
 public:
  // With hold_at >= 0 the disk stops answering once it has given that
  // many track sides, so a kill sent then lands inside the copy however
  // late the killer gets to run.
  SlowDisk(FakeDisk& disk, std::atomic<int>* sides_read, int hold_at = -1)
      : disk_(disk), sides_read_(sides_read), hold_at_(hold_at) {}
  DiskResult get_drive_parameters(int drive) override { return disk_.get_drive_parameters(drive); }
  DiskResult read_sectors(int drive, int cylinder, int head, int first_sector, int count,
                          std::span<std::uint8_t> buffer) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (sides_read_ != nullptr && hold_at_ >= 0 && sides_read_->load() >= hold_at_) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const DiskResult result = disk_.read_sectors(drive, cylinder, head, first_sector, count, buffer);
    if (sides_read_ != nullptr && count > 1) sides_read_->fetch_add(1);
    return result;
  }
  DiskResult write_sectors(int drive, int cylinder, int head, int first_sector, int count,
                           std::span<const std::uint8_t> buffer) override {
    return disk_.write_sectors(drive, cylinder, head, first_sector, count, buffer);
  }

 private:
  FakeDisk& disk_;
  std::atomic<int>* sides_read_;
  int hold_at_;
};

// Counters that a forked child writes and the test reads.
class SharedCounters {
 public:
  explicit SharedCounters(std::size_t count) : count_(count) {
    void* memory = mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory != MAP_FAILED) counters_ = new (memory) std::atomic<int>[count]();
  }
  ~SharedCounters() {
    if (counters_ != nullptr) munmap(counters_, bytes());
  }
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;

  bool usable() const { return counters_ != nullptr; }
  std::atomic<int>& operator[](std::size_t i) { return counters_[i]; }

 private:
  std::size_t bytes() const { return count_ * sizeof(std::atomic<int>); }
  std::size_t count_;
  std::atomic<int>* counters_ = nullptr;
};

// A disk whose bytes are told apart by seed.
FakeDisk disk_of(std::uint8_t seed) {
  FakeDisk disk;
  for (std::size_t i = 0; i < disk.medium.size(); ++i)
    disk.medium[i] = static_cast<std::uint8_t>(disk.medium[i] ^ seed);
  return disk;
}

// Starts a child that copies the disk into image, slowly; the child ends
// with velmar's exit status.
pid_t start_copy(FakeDisk& disk, const fs::path& image, std::atomic<int>* sides_read = nullptr, int hold_at = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    SlowDisk slow(disk, sides_read, hold_at);
    const RunResult result = run_in_process({"A:", image.string()}, slow);
    _exit(result.status);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The whole image a finished copy of the disk leaves.
Bytes whole_image_of(FakeDisk& disk, const fs::path& directory) {
  const fs::path image = directory / "WHOLE.IMG";
  const pid_t pid = start_copy(disk, image);
  const int status = wait_for(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return read_file(image);
}

bool only_temporary_files_besides(const fs::path& directory, const std::string& name) {
  const std::vector<std::string> names = names_in(directory);
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n == name || is_temporary_file_name(n); });
}

TEST(WholeOrNone, AKilledCopyLeavesNothingOrTheWholeImage) {
  TempDir dir;
  FakeDisk disk = disk_of(0);
  const Bytes whole = whole_image_of(disk, dir.path());
  ASSERT_EQ(whole.size(), 1474644u);
  const Bytes older(1000, 0x5A);

  // Each copy is killed once it has read its share of the 160 track sides
  // (the last few never: they run to the end); every second one finds an
  // older image under the name.
  constexpr int kKills = 24;
  constexpr int kSides = 160;
  SharedCounters sides_read(kKills);
  ASSERT_TRUE(sides_read.usable());
  struct Run {
    fs::path directory;
    bool older = false;
    int kill_after = 0;  // track sides read
    pid_t pid = -1;
    bool ended = false;
    int status = 0;
  };
  std::vector<Run> runs;
  for (int i = 0; i < kKills; ++i) {
    Run run{dir / ("run" + std::to_string(i)), i % 2 == 1, i * (kSides + 20) / kKills};
    fs::create_directory(run.directory);
    if (run.older) write_file(run.directory / "DISK1.IMG", older);
    runs.push_back(run);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    runs[i].pid = start_copy(disk, runs[i].directory / "DISK1.IMG", &sides_read[i], runs[i].kill_after);
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  for (std::size_t left = runs.size(); left > 0;) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      Run& run = runs[i];
      if (run.ended) continue;
      if (sides_read[i].load() >= run.kill_after || Clock::now() > deadline) kill(run.pid, SIGKILL);
      if (waitpid(run.pid, &run.status, WNOHANG) == run.pid) {
        run.ended = true;
        --left;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  int cut_short = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.directory.filename().string() + ", killed after " + std::to_string(run.kill_after) + " sides");
    const fs::path image = run.directory / "DISK1.IMG";
    EXPECT_TRUE(only_temporary_files_besides(run.directory, "DISK1.IMG"));
    if (WIFSIGNALED(run.status)) ++cut_short;
    if (!fs::exists(image)) {
      EXPECT_FALSE(run.older) << "the older image is gone";
      continue;
    }
    const Bytes left = read_file(image);
    if (run.older && left == older) continue;
    EXPECT_EQ(left.size(), whole.size()) << "an image cut short";
    EXPECT_TRUE(left == whole) << "an image that is not the disk's";
  }
  // The kills did land inside copies.
  EXPECT_GE(cut_short, kKills / 2);
}

TEST(WholeOrNone, TwoCopiesIntoOneNameLeaveOneOfTheTwoWhole) {
  TempDir dir;
  FakeDisk first = disk_of(0);
  FakeDisk second = disk_of(0x77);
  const Bytes whole_first = whole_image_of(first, dir.path());
  const Bytes whole_second = whole_image_of(second, dir.path());
  fs::remove(dir / "WHOLE.IMG");

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const pid_t a = start_copy(first, dir / "DISK1.IMG");
    const pid_t b = start_copy(second, dir / "DISK1.IMG");
    const int status_a = wait_for(a);
    const int status_b = wait_for(b);
    EXPECT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0);
    EXPECT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0);
    const Bytes left = read_file(dir / "DISK1.IMG");
    EXPECT_TRUE(left == whole_first || left == whole_second) << "a mixture of both disks";
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"DISK1.IMG"});
  }
}

// ---------------------------------------------------------------------------
// Where the destination is no regular file, it is written in place: a
// symbolic link stays a link, its target gets the bytes; a device gets
// them with no temporary file beside it.

const Bytes& small_image() {
  static const Bytes image = [] {
    fatbuild::Fat12Builder builder(fatbuild::Capacity::K180);
    builder.add_file("README.TXT", "written in place\r\n");
    return builder.build();
  }();
  return image;
}

struct InPlaceCase {
  const char* name;
  std::vector<std::string> arguments;  // the destination is LINK.BIN
  std::size_t size;                    // of what arrives at the link's target
  bool reads_back;                     // reads its native header back at the end
};
void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class InPlace : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlace, ASymbolicLinkStaysALink) {
  const InPlaceCase& c = GetParam();
  TempDir dir;
  write_file(dir / "A.IMG", small_image());
  write_file(dir / "N.IMG", fatbuild::to_native(small_image()));
  write_file(dir / "FLOPPY.IMG", small_image());
  fs::create_directory(dir / "store");
  write_file(dir / "store" / "TARGET", std::string("the link's older target\n"));
  fs::create_symlink("store/TARGET", dir / "LINK.BIN");

  const RunResult result = run_cli(c.arguments, dir.path(), {{"VELMAR_DRIVE_A", (dir / "FLOPPY.IMG").string()}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_symlink(dir / "LINK.BIN"));
  EXPECT_EQ(fs::file_size(dir / "store" / "TARGET"), c.size);
  EXPECT_EQ(names_in(dir / "store"), std::vector<std::string>{"TARGET"});
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"A.IMG", "FLOPPY.IMG", "LINK.BIN", "N.IMG", "store"}));
}

TEST_P(InPlace, ADeviceGetsNoTemporaryFileBesideIt) {
  const InPlaceCase& c = GetParam();
  TempDir dir;
  write_file(dir / "A.IMG", small_image());
  write_file(dir / "N.IMG", fatbuild::to_native(small_image()));
  write_file(dir / "FLOPPY.IMG", small_image());
  std::vector<std::string> arguments = c.arguments;
  std::replace(arguments.begin(), arguments.end(), std::string("LINK.BIN"), std::string("/dev/./null"));
  // (The dot keeps -y from adding ".bin" to a name without one.)
  const auto before = names_in("/dev");

  const RunResult result = run_cli(arguments, dir.path(), {{"VELMAR_DRIVE_A", (dir / "FLOPPY.IMG").string()}});
  // /dev/null takes every byte, but cannot give a native header back.
  EXPECT_EQ(result.status, c.reads_back ? 1 : 0) << result.err;
  EXPECT_EQ(names_in("/dev"), before);
}

INSTANTIATE_TEST_SUITE_P(Writers, InPlace,
                         ::testing::Values(InPlaceCase{"DiskToImage", {"-f", "5", "A:", "LINK.BIN"}, 184320, false},
                                           InPlaceCase{"ToNative", {"-r", "A.IMG", "LINK.BIN"}, 184404, true},
                                           InPlaceCase{"ToRaw", {"-w", "N.IMG", "LINK.BIN"}, 184320, false},
                                           InPlaceCase{"ExportBoot", {"-y", "A.IMG", "LINK.BIN"}, 512, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A destination replaced gets the mode a new file gets, not the older
// file's.

TEST(WholeOrNone, AReplacedFileGetsTheModeOfANewFile) {
  TempDir dir;
  write_file(dir / "A.IMG", small_image());
  write_file(dir / "OUT.IMG", std::string("older\n"));
  fs::permissions(dir / "OUT.IMG", fs::perms::owner_read | fs::perms::owner_write);
  const RunResult made = run_cli({"-r", "A.IMG", "NEW.IMG"}, dir.path());
  ASSERT_EQ(made.status, 0);
  const RunResult replaced = run_cli({"-r", "A.IMG", "OUT.IMG"}, dir.path());
  ASSERT_EQ(replaced.status, 0);
  EXPECT_EQ(fs::status(dir / "OUT.IMG").permissions(), fs::status(dir / "NEW.IMG").permissions());
  EXPECT_EQ(read_file(dir / "OUT.IMG"), read_file(dir / "NEW.IMG"));
}

// ---------------------------------------------------------------------------
// A file the user may not write is not replaced by renaming over it, in a
// directory the user may write: each writer stops as its open in place
// stopped, and the file stays as it was.

struct ProtectedCase {
  const char* name;
  std::vector<std::string> arguments;  // the destination is KEPT.IMG
  int number;
  std::string text;
};
void PrintTo(const ProtectedCase& c, std::ostream* os) { *os << c.name; }

class ProtectedDestination : public ::testing::TestWithParam<ProtectedCase> {};

TEST_P(ProtectedDestination, StopsAsAnOpenInPlaceDidAndKeepsTheFile) {
  const ProtectedCase& c = GetParam();
  TempDir dir;
  write_file(dir / "A.IMG", small_image());
  write_file(dir / "N.IMG", fatbuild::to_native(small_image()));
  write_file(dir / "FLOPPY.IMG", small_image());
  write_file(dir / "KEPT.IMG", std::string("not the user's to write\n"));
  fs::permissions(dir / "KEPT.IMG", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  const RunResult result =
      run_unprivileged(c.arguments, dir.path(), {{"VELMAR_DRIVE_A", (dir / "FLOPPY.IMG").string()}});
  if (result.status == kCannotRunUnprivileged) GTEST_SKIP() << "cannot run without the rights of root here";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(c.number, c.text));
  EXPECT_EQ(read_file(dir / "KEPT.IMG"), Bytes(std::string_view("not the user's to write\n").begin(),
                                               std::string_view("not the user's to write\n").end()));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"A.IMG", "FLOPPY.IMG", "KEPT.IMG", "N.IMG"}));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ProtectedDestination,
    ::testing::Values(
        ProtectedCase{"DiskToImage", {"-f", "5", "A:", "KEPT.IMG"}, 1203, "cannot open file [KEPT.IMG] for writing"},
        ProtectedCase{
            "ToNative", {"-r", "A.IMG", "KEPT.IMG"}, 1903, "unable to open image file [KEPT.IMG] for writing"},
        ProtectedCase{"ToRaw", {"-w", "N.IMG", "KEPT.IMG"}, 2003, "unable to open image file [KEPT.IMG] for writing"},
        ProtectedCase{"ExportBoot", {"-y", "A.IMG", "KEPT.IMG"}, 5806, "opening boot file <KEPT.IMG> for reading"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A rename that fails, or the close before it (a host that could not keep
// the file's last writes), stops the run with the command's own message;
// the older file stays and the temporary file is removed.
class FailingStep final : public HostSystemWrapper {
 public:
  enum class Step { Rename, Close };
  FailingStep(HostSystem& inner, Step step) : HostSystemWrapper(inner), step_(step) {}

 protected:
  int do_open_at(int directory, const std::string& path, unsigned flags, unsigned mode) override {
    const int fd = HostSystemWrapper::do_open_at(directory, path, flags, mode);
    if (fd >= 0 && (flags & host_open::kExclusive) != 0) created_.push_back(fd);
    return fd;
  }
  int do_close(int fd) override {
    const auto created = std::find(created_.begin(), created_.end(), fd);
    const bool fails = step_ == Step::Close && created != created_.end();
    if (created != created_.end()) created_.erase(created);
    const int result = HostSystemWrapper::do_close(fd);
    if (!fails) return result;
    errno = EIO;
    return -1;
  }
  int do_rename_at(int from_directory, const std::string& from, int to_directory, const std::string& to) override {
    if (step_ == Step::Close) return HostSystemWrapper::do_rename_at(from_directory, from, to_directory, to);
    errno = EIO;
    return -1;
  }

 private:
  Step step_;
  std::vector<int> created_;
};

TEST(WholeOrNone, ARenameOrCloseThatFailsStopsAndLeavesTheOlderFile) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string destination;
    int number;
    std::string text;
  } cases[] = {
      {"DiskToImage", {"A:", "OUT.IMG"}, "OUT.IMG", 7301, "cannot put image file [OUT.IMG] in place"},
      {"ToNative", {"-r", "A.IMG", "OUT.IMG"}, "OUT.IMG", 7302, "cannot put image file [OUT.IMG] in place"},
      {"ToRaw", {"-w", "N.IMG", "OUT.IMG"}, "OUT.IMG", 7303, "cannot put image file [OUT.IMG] in place"},
      {"ExportBoot", {"-y", "A.IMG", "OUT.BIN"}, "OUT.BIN", 7304, "cannot put boot file <OUT.BIN> in place"},
  };
  const Bytes older{1, 2, 3};
  for (const FailingStep::Step step : {FailingStep::Step::Rename, FailingStep::Step::Close}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (step == FailingStep::Step::Close ? " close" : " rename"));
      MemoryHostSystem memory;
      ASSERT_TRUE(memory.add_file("A.IMG", small_image()));
      ASSERT_TRUE(memory.add_file("N.IMG", fatbuild::to_native(small_image())));
      ASSERT_TRUE(memory.add_file(c.destination, older));
      FailingStep failing(memory, step);
      const ScopedHostSystem scope(failing);
      FakeDisk disk;
      const RunResult result = run_in_process(c.arguments, disk);
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.err, error_output(c.number, c.text));
      EXPECT_EQ(*memory.contents(c.destination), older);
      std::vector<std::string> left;
      memory.visit(".", [&](const std::string& path, HostFileType) { left.push_back(path); });
      std::vector<std::string> expected{"./A.IMG", "./N.IMG", "./" + c.destination};
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(left, expected);
      EXPECT_EQ(memory.open_count(), 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// The catalogue passes over a file still being written: a name that begins
// with "." and ends with ".part".

TEST(WholeOrNone, TheCatalogueDoesNotListATemporaryFile) {
  TempDir dir;
  fs::create_directory(dir / "tree");
  write_file(dir / "tree" / "DISK1.IMG", fatbuild::to_native(small_image()));
  write_file(dir / "tree" / ".DISK1.IMG.k3v9qa.part", fatbuild::to_native(small_image()));
  const RunResult whole_only_l = run_cli({"-l", "tree"}, dir.path());
  const RunResult whole_only_m = run_cli({"-m", "tree"}, dir.path());
  fs::remove(dir / "tree" / ".DISK1.IMG.k3v9qa.part");
  EXPECT_EQ(whole_only_l.status, 0);
  EXPECT_EQ(whole_only_m.status, 0);
  EXPECT_EQ(whole_only_l.out, run_cli({"-l", "tree"}, dir.path()).out);
  EXPECT_EQ(whole_only_m.out, run_cli({"-m", "tree"}, dir.path()).out);
  EXPECT_EQ(whole_only_l.out.find(".part"), std::string::npos);
  EXPECT_NE(whole_only_l.out.find("DISK1.IMG"), std::string::npos);

  // Other names beginning with a dot are images as before.
  write_file(dir / "tree" / ".HIDDEN.IMG", fatbuild::to_native(small_image()));
  EXPECT_NE(run_cli({"-l", "tree"}, dir.path()).out.find(".HIDDEN.IMG"), std::string::npos);
}

TEST(WholeOrNone, TemporaryNames) {
  EXPECT_TRUE(is_temporary_file_name(".DISK1.IMG.a1b2c3.part"));
  EXPECT_TRUE(is_temporary_file_name(".x.part"));
  EXPECT_FALSE(is_temporary_file_name("DISK1.IMG.part"));
  EXPECT_FALSE(is_temporary_file_name(".DISK1.IMG"));
  EXPECT_FALSE(is_temporary_file_name(".DISK1.PART"));
}

}  // namespace
}  // namespace velmar::testing
