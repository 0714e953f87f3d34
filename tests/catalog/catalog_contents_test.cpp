// The -m catalogue: the contents of every image of a host directory tree,
// one line per file inside an image, the bracketed path of every file that
// is no image, and the PC image that stops it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/catalogue_run.h"
#include "fatbuild/fatbuild.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;
using fatbuild::Capacity;
using fatbuild::Fat12Builder;

// The catalogue form of one file of an image, for an image path, a path
// inside the volume and a name that together take at most 44 columns.
std::string contents_line(const std::string& where, long size, const std::string& stamp = "2000/01/01 12:00") {
  std::string line = where;
  line.append(45 - line.size(), ' ');
  char tail[64];
  std::snprintf(tail, sizeof tail, " %8ld  %s\n", size, stamp.c_str());
  return line + tail;
}

std::vector<std::uint8_t> volume_a() {
  Fat12Builder builder(Capacity::K1440);
  builder.add_file("README.TXT", std::string(100, 'r'));
  builder.add_directory("SUB");
  builder.add_file("SUB\\DEEP.TXT", std::string(7, 'd'), fatbuild::Stamp{0x4BE0, 0x5A6F, {}});
  builder.add_file("LAST", std::string(1, 'l'));
  return builder.build();
}

std::vector<std::uint8_t> volume_with(Capacity capacity, const std::string& file, std::size_t size) {
  Fat12Builder builder(capacity);
  builder.add_file(file, std::string(size, 'x'));
  return builder.build();
}

void make_tree(const fs::path& root) {
  fs::create_directories(root / "SUB" / "DEEPER");
  fs::create_directories(root / ".hidden");
  write_file(root / "zz-notes.txt", std::string("not an image\n"));
  fs::create_symlink("A.IMG", root / "img-link");
  fs::create_directory_symlink("SUB", root / "dir-link");
  // Passed over like the link to a directory: neither is opened as an image.
  fs::create_symlink("nowhere", root / "dangling");
  mkfifo((root / "fifo").c_str(), 0644);
  fatbuild::write_image((root / "SUB" / "DEEPER" / "F.IMG").string(),
                        fatbuild::to_native(volume_with(Capacity::K180, "DEEPEST.TXT", 3)));
  fatbuild::write_image((root / "SUB" / "E.IMG").string(), volume_with(Capacity::K360, "E.TXT", 360));
  fatbuild::write_image((root / "SUB" / "D.IMG").string(),
                        fatbuild::to_native(volume_with(Capacity::K1200, "D.TXT", 1200)));
  write_file(root / "SHORT", std::string("x"));
  fatbuild::write_image((root / "C.IMG").string(), fatbuild::to_native(volume_with(Capacity::K720, "C.TXT", 720)));
  fatbuild::write_image((root / "B.IMG").string(), volume_with(Capacity::K1200, "B.TXT", 12));
  fatbuild::write_image((root / "A.IMG").string(), volume_a());
  fatbuild::write_image((root / ".hidden" / "H.IMG").string(), volume_with(Capacity::K180, "H.TXT", 1));
}

// What -m prints for the tree; prefix is how the walk names it.
std::string tree_contents(const std::string& prefix) {
  return contents_line(prefix + "A.IMG\\README.TXT", 100) +  //
         contents_line(prefix + "A.IMG\\LAST", 1) +          // directories of an image print nothing
         contents_line(prefix + "A.IMG\\SUB\\DEEP.TXT", 7, "2025/03/15 09:31") +
         contents_line(prefix + "B.IMG\\B.TXT", 12) +   //
         contents_line(prefix + "C.IMG\\C.TXT", 720) +  //
         "[" + prefix + "SHORT]\n" +                    //
         contents_line(prefix + "img-link\\README.TXT", 100) + contents_line(prefix + "img-link\\LAST", 1) +
         contents_line(prefix + "img-link\\SUB\\DEEP.TXT", 7, "2025/03/15 09:31") + "[" + prefix +
         "zz-notes.txt]\n" +                                 //
         contents_line(prefix + "SUB/D.IMG\\D.TXT", 1200) +  //
         contents_line(prefix + "SUB/E.IMG\\E.TXT", 360) +   //
         contents_line(prefix + "SUB/DEEPER/F.IMG\\DEEPEST.TXT", 3);
}

class CatalogueContentsTest : public ::testing::TestWithParam<CatalogueCase> {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    make_tree(root_->path() / "tree");
    // A PC image between two others: the catalogue stops at it.
    const fs::path pc = root_->path() / "pc";
    fs::create_directories(pc / "LATER");
    fatbuild::write_image((pc / "A.IMG").string(), volume_with(Capacity::K180, "FIRST.TXT", 5));
    fatbuild::write_image((pc / "B.IMG").string(), fatbuild::to_pc(volume_with(Capacity::K720, "PC.TXT", 5)));
    fatbuild::write_image((pc / "C.IMG").string(), volume_with(Capacity::K180, "NEVER.TXT", 5));
    fatbuild::write_image((pc / "LATER" / "D.IMG").string(), volume_with(Capacity::K180, "NEVER.TXT", 5));
  }
  static void TearDownTestSuite() { root_.reset(); }
  static std::unique_ptr<TempDir> root_;
};

std::unique_ptr<TempDir> CatalogueContentsTest::root_;

TEST_P(CatalogueContentsTest, PrintsExactly) { expect_catalogue_run(GetParam(), root_->path()); }

const CatalogueCase kContentsCases[] = {
    {"Operand", {"-m", "tree"}, "", tree_contents("tree/"), 0, ""},
    {"OperandWithSlash", {"-m", "tree/"}, "", tree_contents("tree/"), 0, ""},
    {"NoOperand", {"-m"}, "tree", tree_contents(""), 0, ""},
    {"TwoOperands", {"-m", "SUB", "x"}, "tree", tree_contents(""), 0, ""},
    {"PcImageStopsTheCatalogue",
     {"-m", "pc"},
     "",
     contents_line("pc/A.IMG\\FIRST.TXT", 5),
     5403,
     "image file [pc/B.IMG] has to be converted first"},
};

INSTANTIATE_TEST_SUITE_P(CatalogueContents, CatalogueContentsTest, ::testing::ValuesIn(kContentsCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmar::testing
