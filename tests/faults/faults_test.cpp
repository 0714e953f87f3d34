// The program under hostile hosts: a disk that fills up under every
// writer, an image nobody may read, a destination directory that refuses
// writes, and a destination of the wrong type. Each gives its own error
// line and exit status 1; an image or boot file being written is not put
// in place, and an extracted file that was not written whole is removed.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fatbuild/fatbuild.h"
#include "image/image_file.h"
#include "image/maint_fixtures.h"
#include "support/cli.h"
#include "support/fake_disk.h"
#include "support/faulty_host.h"
#include "support/memory_host.h"
#include "support/native_header.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kPage = 4096;

bool is_root() { return geteuid() == 0; }

// A tmpfs of its own at a directory, with exactly the free space asked
// for: the rest is taken by a filler file. Mounting needs root; without it
// (or where the host forbids mounts) the test is skipped.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& mount_point) : mount_point_(mount_point) {
    fs::create_directory(mount_point_);
    if (!is_root()) return;
    mounted_ = mount("velmar-faults", mount_point_.c_str(), "tmpfs", 0, "size=256k,mode=0777") == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& path() const { return mount_point_; }

  // Fills the disk, then gives back whole pages until free_bytes are free.
  bool leave_free(std::int64_t free_bytes) {
    const fs::path filler = mount_point_ / ".filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::vector<char> page(kPage, 'f');
    std::int64_t size = 0;
    for (;;) {
      const ssize_t put = write(fd, page.data(), page.size());
      if (put <= 0) break;
      size += put;
    }
    size -= size % kPage;
    const bool cut = ftruncate(fd, std::max<std::int64_t>(0, size - free_bytes)) == 0;
    close(fd);
    struct statvfs info {};
    return cut && statvfs(mount_point_.c_str(), &info) == 0 &&
           static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize) == free_bytes;
  }

 private:
  fs::path mount_point_;
  bool mounted_ = false;
};

// A directory that refuses every new name: a read-only tmpfs when root
// (whom permissions do not stop), mode 0555 otherwise. The host's error
// number that creating a directory in it gives is kept for the messages.
class ReadOnlyDirectory {
 public:
  explicit ReadOnlyDirectory(const fs::path& path) : path_(path) {
    fs::create_directory(path_);
    if (is_root()) {
      mounted_ = mount("velmar-faults", path_.c_str(), "tmpfs", MS_RDONLY, "size=16k") == 0;
      error_number_ = EROFS;
    } else {
      fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
      error_number_ = EACCES;
    }
  }
  ~ReadOnlyDirectory() {
    if (mounted_) {
      umount2(path_.c_str(), MNT_DETACH);
    } else {
      fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add);
    }
  }
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

  bool usable() const { return mounted_ || !is_root(); }
  int error_number() const { return error_number_; }

 private:
  fs::path path_;
  bool mounted_ = false;
  int error_number_ = 0;
};

std::string hex4(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value);
  return text;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The volume every case works on: a small file, then a file of 40,000
// bytes, in a 1.44 MB IBM image.
struct Volume {
  Bytes ibm;
  Bytes big;
  std::int32_t big_start = 0;
};

const Volume& volume() {
  static const Volume made = [] {
    Volume v;
    fatbuild::Fat12Builder builder(fatbuild::Capacity::K1440);
    builder.add_file("README.TXT", "a small file\r\n");
    v.big = pattern_data(40000, 3);
    const std::uint16_t cluster = builder.add_file("BIG.DAT", v.big);
    v.big_start = builder.geometry().cluster_offset(cluster);
    v.ibm = builder.build();
    return v;
  }();
  return made;
}

Bytes native_of_volume() { return fatbuild::to_native(volume().ibm); }

bool starts_with(const Bytes& bytes, const Bytes& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// ---------------------------------------------------------------------------
// A full disk under every writer. The destination lies on a tmpfs with a
// few pages free; the copy stops at the first write that does not arrive
// whole and names the offset of that step. An image or a boot file is
// put in place only when whole, so the older file of that name stays as
// it was and nothing else is left; extraction keeps the files it wrote
// whole and removes the one it was writing.

struct FullDiskCase {
  const char* name;
  std::int64_t free_bytes;
  std::vector<std::string> arguments;  // "@" stands for the small disk's directory
  int number;
  std::string text;
  // The file the writer was writing, relative to the small disk, and the
  // bytes it must start with (what arrived before the disk was full);
  // none for a file put in place only when whole: an older file of its
  // name is then left as it was.
  std::string written_file;
  std::function<Bytes()> written_prefix;
  std::size_t largest_size;
  // An extracted file cut short is removed: nothing stands under its name,
  // and no file but the whole ones written before it is left beside it.
  std::vector<std::string> left_beside = {};
};

const Bytes& older_file() {
  static const Bytes older = bytes_of("an older file of that name\n");
  return older;
}
void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class FullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(FullDisk, StopsWithTheStepsError) {
  const FullDiskCase& c = GetParam();
  TempDir dir;
  SmallDisk disk(dir / "full");
  if (!disk.mounted()) GTEST_SKIP() << "a small tmpfs needs root and a host that allows mounts";
  write_file(dir / "A.IMG", volume().ibm);
  write_file(dir / "N.IMG", native_of_volume());
  write_file(dir / "FLOPPY.IMG", volume().ibm);
  if (!c.written_prefix && c.left_beside.empty()) write_file(disk.path() / c.written_file, older_file());
  ASSERT_TRUE(disk.leave_free(c.free_bytes));

  std::vector<std::string> arguments;
  for (const std::string& argument : c.arguments) {
    arguments.push_back(argument.find('@') == 0 ? "full" + argument.substr(1) : argument);
  }
  const RunResult result = run_cli(arguments, dir.path(), {{"VELMAR_DRIVE_A", (dir / "FLOPPY.IMG").string()}});

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(c.number, c.text));
  if (!c.left_beside.empty()) {
    EXPECT_FALSE(fs::exists(disk.path() / c.written_file)) << c.written_file << " is left cut short";
    const fs::path beside = (disk.path() / c.written_file).parent_path();
    EXPECT_EQ(names_in(beside), c.left_beside);
    EXPECT_EQ(read_file(disk.path() / "A.IMG" / "README.TXT"), bytes_of("a small file\r\n"));
    EXPECT_EQ(read_file(dir / "A.IMG"), volume().ibm);
    return;
  }
  ASSERT_TRUE(fs::is_regular_file(disk.path() / c.written_file)) << c.written_file << " is gone";
  const Bytes written = read_file(disk.path() / c.written_file);
  if (c.written_prefix) {
    const Bytes prefix = c.written_prefix();
    EXPECT_TRUE(starts_with(written, prefix)) << c.written_file << " does not hold what was written";
    EXPECT_LE(written.size(), c.largest_size);
  } else {
    EXPECT_EQ(written, older_file());
    EXPECT_EQ(names_in(disk.path()), (std::vector<std::string>{".filler", c.written_file}));
  }
  // The image the writer read from is as it was.
  EXPECT_EQ(read_file(dir / "A.IMG"), volume().ibm);
  EXPECT_EQ(read_file(dir / "FLOPPY.IMG"), volume().ibm);
}

std::string big_start_decimal() { return std::to_string(volume().big_start); }

INSTANTIATE_TEST_SUITE_P(Writers, FullDisk,
                         ::testing::Values(
                             // Disk to image: the header, then one track side of 9,216 bytes per
                             // write; the offset named counts the failed track side.
                             FullDiskCase{"DiskToImageHeader",
                                          0,
                                          {"A:", "@/DISK1.IMG"},
                                          1204,
                                          "writing image file header [full/DISK1.IMG] (disk full)",
                                          "DISK1.IMG",
                                          nullptr,
                                          0},
                             FullDiskCase{"DiskToImageSecondTrack",
                                          4 * kPage,
                                          {"A:", "@/DISK1.IMG"},
                                          1208,
                                          "writing image file [full/DISK1.IMG] at offset 00004800 (disk full)",
                                          "DISK1.IMG",
                                          nullptr,
                                          0},
                             // -r: the header, then chunks of 9,216 bytes; the position named is
                             // where the failed chunk starts.
                             FullDiskCase{"ToNativeHeader",
                                          0,
                                          {"-r", "A.IMG", "@/OUT.IMG"},
                                          1905,
                                          "writing image file header [full/OUT.IMG] (disk full)",
                                          "OUT.IMG",
                                          nullptr,
                                          0},
                             FullDiskCase{"ToNativeSecondChunk",
                                          4 * kPage,
                                          {"-r", "A.IMG", "@/OUT.IMG"},
                                          1911,
                                          "writing image file [full/OUT.IMG] at position 00002400",
                                          "OUT.IMG",
                                          nullptr,
                                          0},
                             // -w: chunks of 9,216 bytes from the data after the header.
                             FullDiskCase{"ToRawFirstChunk",
                                          0,
                                          {"-w", "N.IMG", "@/OUT.IMG"},
                                          2007,
                                          "writing image file [full/OUT.IMG] at position 00000000",
                                          "OUT.IMG",
                                          nullptr,
                                          0},
                             FullDiskCase{"ToRawSecondChunk",
                                          3 * kPage,
                                          {"-w", "N.IMG", "@/OUT.IMG"},
                                          2007,
                                          "writing image file [full/OUT.IMG] at position 00002400",
                                          "OUT.IMG",
                                          nullptr,
                                          0},
                             // -x and -a: the small file arrives whole, the big one stops the run
                             // and is removed; the position named is the file's start in the image.
                             FullDiskCase{"ExtractBigFile",
                                          4 * kPage,
                                          {"-x", "A.IMG", "@"},
                                          5511,
                                          "writing file <full/A.IMG/BIG.DAT> at position " + big_start_decimal(),
                                          "A.IMG/BIG.DAT",
                                          nullptr,
                                          0,
                                          {"README.TXT"}},
                             FullDiskCase{"SalvageBigFile",
                                          4 * kPage,
                                          {"-a", "A.IMG", "@"},
                                          5511,
                                          "writing file <full/A.IMG/BIG.DAT> at position " + big_start_decimal(),
                                          "A.IMG/BIG.DAT",
                                          nullptr,
                                          0,
                                          {"README.TXT"}},
                             // -y: the boot file is made, its 512 bytes do not fit.
                             FullDiskCase{"ExportBoot",
                                          0,
                                          {"-y", "A.IMG", "@/BOOT.BIN"},
                                          5808,
                                          "writing boot file <full/BOOT.BIN>",
                                          "BOOT.BIN",
                                          nullptr,
                                          0}),
                         [](const ::testing::TestParamInfo<FullDiskCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(FullDisk, ExtractionKeepsTheFilesWrittenBeforeTheStop) {
  TempDir dir;
  SmallDisk disk(dir / "full");
  if (!disk.mounted()) GTEST_SKIP() << "a small tmpfs needs root and a host that allows mounts";
  write_file(dir / "A.IMG", volume().ibm);
  ASSERT_TRUE(disk.leave_free(4 * kPage));
  const RunResult result = run_cli({"-x", "A.IMG", "full"}, dir.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(disk.path() / "A.IMG" / "README.TXT"), bytes_of("a small file\r\n"));
  // With room again, a rerun writes the big file whole under its own name:
  // no fragment took it.
  fs::remove(disk.path() / ".filler");
  const RunResult rerun = run_cli({"-x", "A.IMG", "full"}, dir.path());
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(read_file(disk.path() / "A.IMG" / "BIG.DAT"), volume().big);
  EXPECT_EQ(names_in(disk.path() / "A.IMG"), (std::vector<std::string>{"BIG.DAT", "README.001", "README.TXT"}));
}

// The same on the host in memory, where the failing call is chosen: the
// write of the big file cut short (5511), or the read of its data failing
// (5510). The file created for it is removed before the stop; the small
// one written before stays whole.
TEST(FailedExtraction, RemovesTheFileItWasWriting) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool read_fails;  // else the write is cut short
    int number;
    std::string text;
  };
  const std::string big_file = "out/A.IMG/BIG.DAT";
  const Case cases[] = {
      {"ExtractWrite",
       {"-x", "A.IMG", "out"},
       false,
       5511,
       "writing file <" + big_file + "> at position " + big_start_decimal()},
      {"SalvageWrite",
       {"-a", "A.IMG", "out"},
       false,
       5511,
       "writing file <" + big_file + "> at position " + big_start_decimal()},
      // The big file's data is the last read of the walk.
      {"ExtractRead",
       {"-x", "A.IMG", "out"},
       true,
       5510,
       "read error extracting file at position " + big_start_decimal() + "(len=8192)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    if (c.read_fails) {
      MemoryHostSystem memory;
      ASSERT_TRUE(memory.add_file("A.IMG", volume().ibm));
      ASSERT_TRUE(memory.add_directory("out"));
      FaultyHostSystem counting({}, memory);
      const ScopedHostSystem scope(counting);
      FakeDisk no_disk;
      ASSERT_EQ(run_in_process(c.arguments, no_disk).status, 0);
      reads = counting.count(HostCall::Read);
    }
    MemoryHostSystem memory;
    ASSERT_TRUE(memory.add_file("A.IMG", volume().ibm));
    ASSERT_TRUE(memory.add_directory("out"));
    const HostFault fault =
        c.read_fails ? HostFault{HostCall::Read, reads, EIO} : HostFault{HostCall::Write, 2, ENOSPC, 7 * 4096, true};
    FaultyHostSystem faulty({fault}, memory);
    RunResult result;
    {
      const ScopedHostSystem scope(faulty);
      FakeDisk no_disk;
      result = run_in_process(c.arguments, no_disk);
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, error_output(c.number, c.text));
    EXPECT_FALSE(memory.contents(big_file));
    EXPECT_EQ(*memory.contents("out/A.IMG/README.TXT"), bytes_of("a small file\r\n"));
    std::vector<std::string> left;
    memory.visit("out", [&](const std::string& path, HostFileType) { left.push_back(path); });
    EXPECT_EQ(left, (std::vector<std::string>{"out/A.IMG", "out/A.IMG/README.TXT"}));
    EXPECT_EQ(memory.open_count(), 0u);
  }
}

// ---------------------------------------------------------------------------
// An image that may not be read: every command that opens one stops with
// its own open error before it creates anything.

struct UnreadableCase {
  const char* name;
  std::vector<std::string> arguments;
  int number;
  std::string text;
  std::vector<std::string> never_created;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableImage : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableImage, StopsWithTheOpenErrorAndCreatesNothing) {
  const UnreadableCase& c = GetParam();
  TempDir dir;
  write_file(dir / "A.IMG", volume().ibm);
  write_file(dir / "FLOPPY.IMG", volume().ibm);
  fs::create_directory(dir / "out");
  fs::permissions(dir / "out", fs::perms::all);
  fs::permissions(dir / "FLOPPY.IMG", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // A destination that exists already: a refused run leaves it alone.
  write_file(dir / "OLD.IMG", std::string("an older image\n"));
  fs::permissions(dir / "OLD.IMG", fs::perms::all);
  fs::permissions(dir / "A.IMG", fs::perms::none);

  const RunResult result =
      run_unprivileged(c.arguments, dir.path(), {{"VELMAR_DRIVE_A", (dir / "FLOPPY.IMG").string()}});
  if (result.status == kCannotRunUnprivileged) GTEST_SKIP() << "cannot run without the rights of root here";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(c.number, c.text));
  for (const std::string& name : c.never_created) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  EXPECT_EQ(read_file(dir / "OLD.IMG"), bytes_of("an older image\n"));
  fs::permissions(dir / "A.IMG", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(dir / "A.IMG"), volume().ibm);
}

INSTANTIATE_TEST_SUITE_P(
    Readers, UnreadableImage,
    ::testing::Values(
        UnreadableCase{"Dump", {"-d", "A.IMG"}, 1405, "unable to open image file [A.IMG] for reading", {}},
        UnreadableCase{"HeaderUpdate", {"-d", "-u", "A.IMG"}, 1404, "unable to open image file [A.IMG] for update", {}},
        UnreadableCase{"Contents", {"-c", "A.IMG"}, 5402, "opening image file <A.IMG>", {}},
        UnreadableCase{"Extract", {"-x", "A.IMG", "out"}, 5603, "opening image file <A.IMG>", {}},
        UnreadableCase{"Salvage", {"-a", "A.IMG", "out"}, 5702, "opening image file <A.IMG>", {}},
        UnreadableCase{
            "ToNative", {"-r", "A.IMG", "OUT.IMG"}, 1902, "unable to open image file [A.IMG] for reading", {"OUT.IMG"}},
        UnreadableCase{
            "ToRaw", {"-w", "A.IMG", "OUT.IMG"}, 2002, "unable to open image file [A.IMG] for reading", {"OUT.IMG"}},
        UnreadableCase{"ToNativeOverAnOlderFile",
                       {"-r", "A.IMG", "OLD.IMG"},
                       1902,
                       "unable to open image file [A.IMG] for reading",
                       {}},
        UnreadableCase{"ToRawOverAnOlderFile",
                       {"-w", "A.IMG", "OLD.IMG"},
                       2002,
                       "unable to open image file [A.IMG] for reading",
                       {}},
        UnreadableCase{"ExportBoot", {"-y", "A.IMG", "BOOT.BIN"}, 5802, "opening image file <A.IMG>", {"BOOT.BIN"}},
        UnreadableCase{"ExportBootOverAnOlderFile", {"-y", "A.IMG", "OLD.IMG"}, 5802, "opening image file <A.IMG>", {}},
        UnreadableCase{"ImageToDisk", {"A.IMG", "A:"}, 1303, "unable to open image file [A.IMG] for reading", {}},
        UnreadableCase{"Verify", {"-v", "A.IMG", "A:"}, 2104, "unable to open image file [A.IMG] for reading", {}}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A destination directory that refuses new names.

struct ReadOnlyCase {
  const char* name;
  std::vector<std::string> arguments;
  int number;
  // The text, with "%e" for the host's error number in four hex digits.
  std::string text;
};
void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

class ReadOnlyDestination : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyDestination, StopsWithTheCreateErrorAndWritesNothing) {
  const ReadOnlyCase& c = GetParam();
  TempDir dir;
  write_file(dir / "A.IMG", volume().ibm);
  write_file(dir / "N.IMG", native_of_volume());
  write_file(dir / "FLOPPY.IMG", volume().ibm);
  ReadOnlyDirectory ro(dir / "ro");
  if (!ro.usable()) GTEST_SKIP() << "cannot mount a read-only tmpfs here";

  const RunResult result = run_cli(c.arguments, dir.path(), {{"VELMAR_DRIVE_A", (dir / "FLOPPY.IMG").string()}});
  std::string text = c.text;
  if (const auto at = text.find("%e"); at != std::string::npos) text.replace(at, 2, hex4(ro.error_number()));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(c.number, text));
  EXPECT_TRUE(fs::is_empty(dir / "ro"));
  EXPECT_EQ(read_file(dir / "A.IMG"), volume().ibm);
  EXPECT_EQ(read_file(dir / "N.IMG"), native_of_volume());
}

INSTANTIATE_TEST_SUITE_P(
    Writers, ReadOnlyDestination,
    ::testing::Values(
        ReadOnlyCase{"DiskToImage", {"A:", "ro/DISK1.IMG"}, 1203, "cannot open file [ro/DISK1.IMG] for writing"},
        ReadOnlyCase{
            "ToNative", {"-r", "A.IMG", "ro/OUT.IMG"}, 1903, "unable to open image file [ro/OUT.IMG] for writing"},
        ReadOnlyCase{
            "ToRaw", {"-w", "N.IMG", "ro/OUT.IMG"}, 2003, "unable to open image file [ro/OUT.IMG] for writing"},
        // -x makes the root's host directory in the walk (5205), -a in the
        // extraction handler at its first candidate (5503).
        ReadOnlyCase{"Extract", {"-x", "A.IMG", "ro"}, 5205, "%e creating directory <ro/A.IMG>"},
        ReadOnlyCase{"Salvage", {"-a", "A.IMG", "ro"}, 5503, "%e creating directory <ro/A.IMG>"},
        ReadOnlyCase{
            "ExportBoot", {"-y", "A.IMG", "ro/BOOT.BIN"}, 5806, "opening boot file <ro/BOOT.BIN> for reading"}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A destination of the wrong type: a file where a directory is wanted, a
// directory where a file is wanted. The thing in the way stays as it was.

struct WrongTypeCase {
  const char* name;
  std::vector<std::string> arguments;
  int number;
  std::string text;
};
void PrintTo(const WrongTypeCase& c, std::ostream* os) { *os << c.name; }

class WrongTypeDestination : public ::testing::TestWithParam<WrongTypeCase> {};

TEST_P(WrongTypeDestination, StopsAndLeavesWhatIsInTheWay) {
  const WrongTypeCase& c = GetParam();
  TempDir dir;
  write_file(dir / "A.IMG", volume().ibm);
  write_file(dir / "N.IMG", native_of_volume());
  write_file(dir / "FLOPPY.IMG", volume().ibm);
  write_file(dir / "FILE", std::string("a file, not a directory\n"));
  fs::create_directory(dir / "DIR.D");
  write_file(dir / "DIR.D" / "KEEP", std::string("kept\n"));

  const RunResult result = run_cli(c.arguments, dir.path(), {{"VELMAR_DRIVE_A", (dir / "FLOPPY.IMG").string()}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(c.number, c.text));
  EXPECT_EQ(read_file(dir / "FILE"), bytes_of("a file, not a directory\n"));
  EXPECT_TRUE(fs::is_directory(dir / "DIR.D"));
  EXPECT_EQ(read_file(dir / "DIR.D" / "KEEP"), bytes_of("kept\n"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "DIR.D"), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(dir / "A.IMG"), volume().ibm);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, WrongTypeDestination,
    ::testing::Values(
        WrongTypeCase{"ExtractIntoAFile", {"-x", "A.IMG", "FILE"}, 5601, "specified directory <FILE> does not exist"},
        WrongTypeCase{
            "ExtractBelowAFile", {"-x", "A.IMG", "FILE/SUB"}, 5601, "specified directory <FILE/SUB> does not exist"},
        WrongTypeCase{
            "SalvageIntoAFile", {"-a", "A.IMG", "FILE"}, 5503, hex4(ENOTDIR) + " creating directory <FILE/A.IMG>"},
        WrongTypeCase{"DiskToImageOntoADirectory", {"A:", "DIR.D"}, 1203, "cannot open file [DIR.D] for writing"},
        WrongTypeCase{
            "ToNativeOntoADirectory", {"-r", "A.IMG", "DIR.D"}, 1903, "unable to open image file [DIR.D] for writing"},
        WrongTypeCase{
            "ToRawOntoADirectory", {"-w", "N.IMG", "DIR.D"}, 2003, "unable to open image file [DIR.D] for writing"},
        WrongTypeCase{
            "ExportBootOntoADirectory", {"-y", "A.IMG", "DIR.D"}, 5806, "opening boot file <DIR.D> for reading"}),
    [](const ::testing::TestParamInfo<WrongTypeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
