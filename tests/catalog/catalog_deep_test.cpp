// The catalogue of a tree deeper than any path the host takes whole: every
// directory is scanned and every image opened, relative to the directory
// it lies in, however long its path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "fatbuild/fatbuild.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

constexpr int kLevels = 40;               // of 200-character names: over 8,000 characters
constexpr int kImageLevels[] = {20, 40};  // the levels that hold an image, the first past 4,000 characters

std::vector<std::uint8_t> small_volume() {
  fatbuild::Fat12Builder builder(fatbuild::Capacity::K180);
  builder.add_file("DEEP.TXT", std::string(3, 'd'));
  return builder.build();
}

// deep/N/N/.../N, kLevels names below deep, made one level at a time
// relative to the one above; an image D.IMG at each of kImageLevels.
void make_deep_tree(const TempDir& dir, const std::string& name) {
  const std::vector<std::uint8_t> image = small_volume();
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0);
  for (int level = 0; level <= kLevels; ++level) {
    const int next = ::openat(fd, level == 0 ? "deep" : name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
    if (std::find(std::begin(kImageLevels), std::end(kImageLevels), level) != std::end(kImageLevels)) {
      const int file = ::openat(fd, "D.IMG", O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(file, 0);
      ASSERT_EQ(::write(file, image.data(), image.size()), static_cast<ssize_t>(image.size()));
      ::close(file);
    }
    if (level < kLevels) {
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    }
  }
  ::close(fd);
}

TEST(CatalogueDeepTree, ListsAndOpensEveryImageBelowAnyPathLength) {
  TempDir dir;
  const std::string name(200, 'n');
  make_deep_tree(dir, name);

  std::string lines;     // what -l prints
  std::string contents;  // what -m prints
  std::string path = "deep/";
  for (int level = 0; level <= kLevels; ++level) {
    if (level > 0) path += name + "/";
    lines += "Images in Directory <" + path + ">:\n";
    if (std::find(std::begin(kImageLevels), std::end(kImageLevels), level) != std::end(kImageLevels)) {
      // An IBM image has no header of the program's own.
      lines += "D.IMG        :                    PRIVATE WORD error\n";
      contents += path + "D.IMG\\DEEP.TXT        3  2000/01/01 12:00\n";
    }
  }
  ASSERT_GT(path.size(), 8000u);

  const struct {
    const char* option;
    std::string out;
  } cases[] = {{"-l", lines}, {"-m", contents}};
  for (const auto& c : cases) {
    const RunResult result = run_cli({c.option, "deep"}, dir.path());
    EXPECT_EQ(result.status, 0) << c.option;
    EXPECT_EQ(result.err, "") << c.option;
    EXPECT_EQ(result.out, kBanner + c.out) << c.option;
  }
}

// A tree wider than the directories the walk holds open for their queued
// children: those past the limit are opened by their paths, and the
// listing is the same breadth-first one.
TEST(CatalogueDeepTree, WideTreeListsEveryLevelInOrder) {
  TempDir dir;
  std::string out = "Images in Directory <wide/>:\n";
  std::string deeper;
  for (int i = 0; i < 100; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "D%03d", i);
    std::filesystem::create_directories(dir / "wide" / name / "S");
    write_file(dir / "wide" / name / "S" / "F.TXT", std::string("short"));
    out += std::string("Images in Directory <wide/") + name + "/>:\n";
    deeper += std::string("Images in Directory <wide/") + name + "/S/>:\n" +
              "F.TXT        :                    READ HEADER error\n";
  }
  const RunResult result = run_cli({"-l", "wide"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kBanner + out + deeper);
}

}  // namespace
}  // namespace velmar::testing
