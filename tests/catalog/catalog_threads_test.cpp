// The catalogue on several threads prints what it prints on one processor,
// byte for byte: the files of each directory in their order, and a fatal
// error after the output of the files before it. Where the machine has one
// processor both runs are one thread's and agree as well.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fatbuild/fatbuild.h"
#include "support/cli.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;

// Where a PC image (which -m refuses) stops the contents catalogue part
// way: nowhere, among the first directory's files, or in a directory
// scanned later, while the files before it are still being listed and
// those of the directory after it are already.
enum class PcImage { None, First, Later };

// Images in four directories, every one different, and a directory of a
// lone image between them.
void make_tree(const fs::path& root, PcImage pc_image) {
  const fs::path shelves[] = {root, root / "SHELF", root / "SHELF" / "BOX", root / "TRAY"};
  for (const fs::path& shelf : shelves) fs::create_directories(shelf);
  fs::create_directories(root / "ONE");
  for (int i = 0; i < 60; ++i) {
    fatbuild::Fat12Builder builder(i % 2 == 0 ? fatbuild::Capacity::K1440 : fatbuild::Capacity::K720);
    // An access date alone, then creation stamps too: the records' keys
    // keep one order whatever the records before them held.
    fatbuild::Stamp accessed;
    accessed.reserved[6] = 0x21;
    accessed.reserved[7] = 0x28;
    fatbuild::Stamp both = accessed;
    both.reserved[4] = 0x21;
    both.reserved[5] = 0x28;
    builder.add_directory("D" + std::to_string(i), accessed);
    builder.add_file("D" + std::to_string(i) + "\\F" + std::to_string(i) + ".TXT", std::string(100 + i, 'x'), both);
    builder.add_file("ROOT.TXT", std::string(i, 'r'), both);
    const std::string name = "IMG" + std::to_string(100 + i) + ".IMG";
    write_file(shelves[i < 30 ? 0 : 1 + i % 3] / name, builder.build());
    if (i == 7) write_file(root / "ONE" / name, builder.build());
  }
  write_file(root / "NOTES.TXT", std::string("not an image\n"));
  const std::vector<std::uint8_t> pc(1474564, 0);
  if (pc_image == PcImage::First) write_file(root / "IMG115.PC", pc);
  if (pc_image == PcImage::Later) write_file(root / "TRAY" / "IMG140.PC", pc);
}

// Runs on the first processors of the process's set (all when 0).
RunResult run_in(const fs::path& dir, const std::vector<std::string>& arguments, int processors) {
  return run_binary(arguments, [&] {
    if (chdir(dir.c_str()) != 0) _exit(126);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (processors == 0 || sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &set);
      ++taken;
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
  });
}

struct ThreadCase {
  const char* name;
  std::vector<std::string> arguments;
  PcImage pc_image;
  int status;
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

class CatalogueThreadsTest : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(CatalogueThreadsTest, PrintWhatOneProcessorPrints) {
  const ThreadCase& c = GetParam();
  TempDir dir;
  make_tree(dir.path(), c.pc_image);
  const RunResult one = run_in(dir.path(), c.arguments, 1);
  EXPECT_EQ(one.status, c.status) << one.err;
  std::size_t both_stamps = 0;
  for (std::size_t start = 0, end = 0; start < one.out.size(); start = end + 1) {
    end = one.out.find('\n', start);
    if (end == std::string::npos) end = one.out.size();
    const std::string_view line(one.out.data() + start, end - start);
    const std::size_t created = line.find("\"created\":");
    const std::size_t accessed = line.find("\"accessed\":");
    if (created == std::string_view::npos || accessed == std::string_view::npos) continue;
    ++both_stamps;
    EXPECT_LT(created, accessed) << line;
  }
  if (c.arguments.front() == "-j" && c.arguments[1] == "-m") {
    EXPECT_GT(both_stamps, 0U);
  }
  // Two processors: few files ahead of the one written, so that the walk
  // waits for room while an error comes up; all of them: many ahead.
  for (const int processors : {2, 0}) {
    SCOPED_TRACE(processors);
    const RunResult many = run_in(dir.path(), c.arguments, processors);
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.err, one.err);
  }
}

const ThreadCase kThreadCases[] = {
    {"ImageLines", {"-l", "."}, PcImage::None, 0},
    {"Contents", {"-m", "."}, PcImage::None, 0},
    {"ContentsLongNames", {"-n", "-m", "."}, PcImage::None, 0},
    {"ContentsStoppedByAnImage", {"-m", "."}, PcImage::First, 1},
    {"ContentsStoppedInALaterDirectory", {"-m", "."}, PcImage::Later, 1},
    {"ContentsRecords", {"-j", "-m", "."}, PcImage::None, 0},
    {"ContentsRecordsStopped", {"-j", "-m", "."}, PcImage::First, 1},
    {"ContentsRecordsStoppedInALaterDirectory", {"-j", "-m", "."}, PcImage::Later, 1},
    {"ImageLinesRecords", {"-j", "-l", "."}, PcImage::None, 0},
};

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueThreadsTest, ::testing::ValuesIn(kThreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
