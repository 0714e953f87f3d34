// Images kept as archives keep them: without write permission, or on a
// read-only medium. Every command that only reads an image (the listing,
// the dump, extraction, the salvage scan, the boot-sector export) reads
// such an image as it reads any other.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fatbuild/fatbuild.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const Bytes& archived_image() {
  static const Bytes image = [] {
    fatbuild::Fat12Builder builder(fatbuild::Capacity::K1440);
    builder.add_file("README.TXT", "kept on a read-only shelf\r\n");
    return builder.build();
  }();
  return image;
}

// What a reader gives: the file it writes beside the image, and what it
// must hold.
struct ReaderCase {
  const char* name;
  std::vector<std::string> arguments;  // "@" stands for the image's directory
  std::string written;                 // relative to "out"; empty for none
  std::string written_text;
  std::size_t boot_bytes = 0;  // the written file is the image's first bytes
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

const std::vector<ReaderCase>& reader_cases() {
  static const std::vector<ReaderCase> cases = {
      {"Contents", {"-c", "@/A.IMG"}, "", ""},
      {"Dump", {"-d", "@/A.IMG"}, "", ""},
      {"Extract", {"-x", "@/A.IMG", "out"}, "A.IMG/README.TXT", "kept on a read-only shelf\r\n"},
      {"Salvage", {"-a", "@/A.IMG", "out"}, "A.IMG/README.TXT", "kept on a read-only shelf\r\n"},
      {"ExportBoot", {"-y", "@/A.IMG", "out/BOOT.BIN"}, "BOOT.BIN", "", 512},
  };
  return cases;
}

std::vector<std::string> with_directory(const std::vector<std::string>& arguments, const std::string& directory) {
  std::vector<std::string> result;
  for (std::string argument : arguments) {
    if (argument.starts_with("@")) argument.replace(0, 1, directory);
    result.push_back(argument);
  }
  return result;
}

void expect_read(const ReaderCase& c, const RunResult& result, const fs::path& out) {
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  if (c.written.empty()) return;
  const Bytes got = read_file(out / c.written);
  if (c.boot_bytes != 0) {
    EXPECT_EQ(got, Bytes(archived_image().begin(), archived_image().begin() + 512));
  } else {
    EXPECT_EQ(got, Bytes(c.written_text.begin(), c.written_text.end()));
  }
}

class ReadOnlyImage : public ::testing::TestWithParam<ReaderCase> {};

// Mode 0444, read by a user whom permissions hold (root is not held).
TEST_P(ReadOnlyImage, WithoutWritePermissionIsRead) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir / "shelf");
  write_file(dir / "shelf" / "A.IMG", archived_image());
  fs::permissions(dir / "shelf" / "A.IMG", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_directory(dir / "out");
  fs::permissions(dir / "out", fs::perms::all);
  fs::permissions(dir / "shelf", fs::perms::all);

  const RunResult result = run_unprivileged(with_directory(c.arguments, "shelf"), dir.path());
  if (result.status == kCannotRunUnprivileged) GTEST_SKIP() << "cannot run without the rights of root here";
  expect_read(c, result, dir / "out");
  EXPECT_EQ(read_file(dir / "shelf" / "A.IMG"), archived_image());
}

// A directory bound read-only over itself, as an archive's mount is.
class ReadOnlyBind {
 public:
  ReadOnlyBind(const fs::path& source, const fs::path& target) : target_(target) {
    fs::create_directory(target_);
    if (geteuid() != 0) return;
    if (mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    mounted_ = true;
    read_only_ = mount(nullptr, target_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  ~ReadOnlyBind() {
    if (mounted_) umount2(target_.c_str(), MNT_DETACH);
  }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

  bool usable() const { return mounted_ && read_only_; }

 private:
  fs::path target_;
  bool mounted_ = false;
  bool read_only_ = false;
};

TEST_P(ReadOnlyImage, OnAReadOnlyMountIsRead) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir / "shelf");
  write_file(dir / "shelf" / "A.IMG", archived_image());
  fs::create_directory(dir / "out");
  ReadOnlyBind bind(dir / "shelf", dir / "archive");
  if (!bind.usable()) GTEST_SKIP() << "a read-only bind mount needs root and a host that allows mounts";
  // The mount refuses writes even to root.
  ASSERT_NE(access((dir / "archive" / "A.IMG").c_str(), W_OK), 0);

  const RunResult result = run_cli(with_directory(c.arguments, "archive"), dir.path());
  expect_read(c, result, dir / "out");
}

INSTANTIATE_TEST_SUITE_P(Readers, ReadOnlyImage, ::testing::ValuesIn(reader_cases()),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
