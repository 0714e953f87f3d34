// The catalogue on several threads prints what it prints on one processor,
// byte for byte: the files of each directory in their order, and a fatal
// error after the output of the files before it. Where the machine has one
// processor both runs are one thread's and agree as well.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fatbuild/fatbuild.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;

// Images in two directories, every one different; with a PC image among
// them (which -m refuses), the tree stops the contents catalogue part way.
void make_tree(const fs::path& root, bool with_pc_image) {
  fs::create_directories(root / "SHELF");
  for (int i = 0; i < 40; ++i) {
    fatbuild::Fat12Builder builder(i % 2 == 0 ? fatbuild::Capacity::K1440 : fatbuild::Capacity::K720);
    builder.add_directory("D" + std::to_string(i));
    builder.add_file("D" + std::to_string(i) + "\\F" + std::to_string(i) + ".TXT", std::string(100 + i, 'x'));
    builder.add_file("ROOT.TXT", std::string(i, 'r'));
    const std::string name = "IMG" + std::to_string(100 + i) + ".IMG";
    write_file((i < 30 ? root : root / "SHELF") / name, builder.build());
  }
  write_file(root / "NOTES.TXT", std::string("not an image\n"));
  if (with_pc_image) write_file(root / "IMG115.PC", std::vector<std::uint8_t>(1474564, 0));
}

RunResult run_in(const fs::path& dir, const std::vector<std::string>& arguments, bool one_processor) {
  return run_binary(arguments, [&] {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (one_processor) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(static_cast<int>(sched_getcpu()), &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    }
  });
}

struct ThreadCase {
  const char* name;
  std::vector<std::string> arguments;
  bool with_pc_image;
  int status;
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

class CatalogueThreadsTest : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(CatalogueThreadsTest, PrintWhatOneProcessorPrints) {
  const ThreadCase& c = GetParam();
  TempDir dir;
  make_tree(dir.path(), c.with_pc_image);
  const RunResult one = run_in(dir.path(), c.arguments, true);
  const RunResult many = run_in(dir.path(), c.arguments, false);
  EXPECT_EQ(one.status, c.status) << one.err;
  EXPECT_EQ(many.status, one.status);
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(many.err, one.err);
}

const ThreadCase kThreadCases[] = {
    {"ImageLines", {"-l", "."}, false, 0},
    {"Contents", {"-m", "."}, false, 0},
    {"ContentsLongNames", {"-n", "-m", "."}, false, 0},
    {"ContentsStoppedByAnImage", {"-m", "."}, true, 1},
    {"ContentsRecords", {"-j", "-m", "."}, false, 0},
    {"ContentsRecordsStopped", {"-j", "-m", "."}, true, 1},
    {"ImageLinesRecords", {"-j", "-l", "."}, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueThreadsTest, ::testing::ValuesIn(kThreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
