// The catalogue of a host directory tree, end to end: the order of the
// walk, the headings, what is passed over, and the missing directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "catalog/catalogue_run.h"
#include "image/image_file.h"
#include "support/native_header.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

namespace fs = std::filesystem;

// A file of the given length whose first bytes are given; the rest is a
// hole of zeros.
void sized_file(const fs::path& path, const std::vector<std::uint8_t>& start, std::uintmax_t length) {
  write_file(path, start);
  fs::resize_file(path, length);
}

std::vector<std::uint8_t> native_header(std::uint32_t data_size, std::uint32_t checksum, const std::string& title) {
  return testing::native_header({.data_size = data_size, .checksum = checksum, .title = title});
}

void native_image(const fs::path& path, std::uint32_t data_size, std::uint32_t checksum, const std::string& title) {
  sized_file(path, native_header(data_size, checksum, title), kHeaderSize + data_size);
}

// The tree every -l case catalogues. Entries are made in the reverse of
// their byte order, so that a listing in creation order would show.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "SUB1" / "DEEP");
  fs::create_directories(root / "SUB2");
  fs::create_directories(root / ".store");
  write_file(root / "zero.txt", std::string());
  fs::create_symlink("A180.IMG", root / "image-link");
  mkfifo((root / "fifo").c_str(), 0644);
  fs::create_directory_symlink("SUB1", root / "dir-link");
  fs::create_symlink("nowhere", root / "dangling");
  native_image(root / "a-rather-long-file-name.img", 184320, 0x0BADF00D, "long name");
  write_file(root / "SUB2" / "Z.IMG", native_header(368640, 0x00000360, "in sub2"));
  fs::resize_file(root / "SUB2" / "Z.IMG", 368724);
  write_file(root / "SUB1" / "DEEP" / "Y.TXT", std::string("two levels down\n"));
  native_image(root / "SUB1" / "X.IMG", 737280, 0x00000720, "in sub1");
  write_file(root / "SHORT.TXT", std::string(83, 's'));
  write_file(root / "LONG.TXT", std::string(84, 'l'));
  // An IBM image whose first bytes happen to be a native header.
  sized_file(root / "HEADLIKE.IMG", native_header(184320, 0x00001234, "looks native"), 184320);
  native_image(root / "EMPTY.IMG", 0, 0, "no data");
  sized_file(root / "C720.IMG", {}, 737284);
  sized_file(root / "C144.IMG", {}, 1474564);
  sized_file(root / "B720.IMG", {}, 737280);
  sized_file(root / "B360.IMG", {}, 368640);
  sized_file(root / "B180.IMG", {}, 184320);
  sized_file(root / "B144.IMG", {}, 1474560);
  sized_file(root / "B120.IMG", {}, 1228800);
  native_image(root / "A720.IMG", 737280, 0x76543210, "");
  native_image(root / "A360.IMG", 368640, 0x00000360, "A 32-character title, exactly!!!");
  native_image(root / "A180.IMG", 184320, 0xFFFFFFFF, "untitled");
  native_image(root / "A144.IMG", 1474560, 0x89ABCDEF, "Work disk");
  native_image(root / "A120.IMG", 1228800, 0x01234567, "Old AT disk");
  native_image(root / ".store" / "HIDDEN.IMG", 184320, 0, "hidden");
  write_file(root / ".profile", std::string(100, 'p'));
}

// What -l prints for the tree: prefix is how the walk names the tree
// ("" when it is the current directory); the tree's own heading shows only
// when it was given.
std::string tree_listing(const std::string& prefix) {
  const std::string private_word = ":                    PRIVATE WORD error\n";
  std::string out;
  if (!prefix.empty()) out += "Images in Directory <" + prefix + ">:\n";
  out += ".profile     " + private_word +
         "A120.IMG     :  1.2M   01234567   <Old AT disk>\n"
         "A144.IMG     :  1.4M   89ABCDEF   <Work disk>\n"
         "A180.IMG     :  184K   FFFFFFFF   <untitled>\n"
         "A360.IMG     :  368K   00000360   <A 32-character title, exactly!!!>\n"
         "A720.IMG     :  737K   76543210   <>\n"
         "B120.IMG     " +
         private_word + "B144.IMG     " + private_word + "B180.IMG     " + private_word + "B360.IMG     " +
         private_word + "B720.IMG     " + private_word + "C144.IMG     " + private_word + "C720.IMG     " +
         private_word +
         "EMPTY.IMG    :    0K   00000000   <no data>\n"
         "HEADLIKE.IMG :  184K   00001234   <looks native>\n"
         "LONG.TXT     " +
         private_word +
         "SHORT.TXT    :                    READ HEADER error\n"
         "a-rather-long-file-name.img :  184K   0BADF00D   <long name>\n"
         "image-link   :  184K   FFFFFFFF   <untitled>\n"
         "zero.txt     :                    READ HEADER error\n";
  out += "Images in Directory <" + prefix + "SUB1/>:\n";
  out += "X.IMG        :  737K   00000720   <in sub1>\n";
  out += "Images in Directory <" + prefix + "SUB2/>:\n";
  out += "Z.IMG        :  368K   00000360   <in sub2>\n";
  out += "Images in Directory <" + prefix + "SUB1/DEEP/>:\n";
  out += "Y.TXT        :                    READ HEADER error\n";
  return out;
}

class CatalogueTest : public ::testing::TestWithParam<CatalogueCase> {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    make_tree(root_->path() / "tree");
    fs::create_directory_symlink("tree", root_->path() / "tree-link");
    // Only hidden subdirectories, and files inside them.
    fs::create_directories(root_->path() / "hidden-only" / ".git" / "objects");
    fs::create_directories(root_->path() / "hidden-only" / ".cache");
    native_image(root_->path() / "hidden-only" / ".git" / "A.IMG", 184320, 0, "x");
    fs::create_directories(root_->path() / "empty");
  }
  static void TearDownTestSuite() { root_.reset(); }
  static std::unique_ptr<TempDir> root_;
};

std::unique_ptr<TempDir> CatalogueTest::root_;

TEST_P(CatalogueTest, PrintsExactly) { expect_catalogue_run(GetParam(), root_->path()); }

const CatalogueCase kCatalogueCases[] = {
    {"OperandGetsSlash", {"-l", "tree"}, "", tree_listing("tree/"), 0, ""},
    {"OperandWithSlash", {"-l", "tree/"}, "", tree_listing("tree/"), 0, ""},
    {"OperandThroughLinkIsFollowed", {"-l", "tree-link"}, "", tree_listing("tree-link/"), 0, ""},
    {"NoOperandIsCurrentDirectory", {"-l"}, "tree", tree_listing(""), 0, ""},
    {"TwoOperandsAreIgnored", {"-l", "SUB1", "SUB2"}, "tree", tree_listing(""), 0, ""},
    {"EmptyOperandIsNone", {"-l", ""}, "tree", tree_listing(""), 0, ""},
    {"OnlyHiddenSubdirectories", {"-l", "hidden-only"}, "", "Images in Directory <hidden-only/>:\n", 0, ""},
    {"OnlyHiddenSubdirectoriesNoOperand", {"-l"}, "hidden-only", "", 0, ""},
    {"EmptyDirectory", {"-l", "empty/"}, "", "Images in Directory <empty/>:\n", 0, ""},
    {"MissingDirectory",
     {"-l", "nothere"},
     "",
     "Images in Directory <nothere/>:\n",
     6101,
     "the path <nothere/*.*> does not exist"},
    {"MissingDirectoryWithSlash",
     {"-l", "nothere/"},
     "",
     "Images in Directory <nothere/>:\n",
     6101,
     "the path <nothere/*.*> does not exist"},
    {"FileIsNoDirectory",
     {"-l", "tree/SHORT.TXT"},
     "",
     "Images in Directory <tree/SHORT.TXT/>:\n",
     6101,
     "the path <tree/SHORT.TXT/*.*> does not exist"},
    // -m over the same tree: its images hold empty volumes, the first
    // file that is no image shows its path, and the first PC image stops it.
    {"ContentsStopAtPcImage",
     {"-m", "tree"},
     "",
     "[tree/.profile]\n",
     5403,
     "image file [tree/C144.IMG] has to be converted first"},
    {"ContentsMissingDirectoryHasNoHeading", {"-m", "nothere"}, "", "", 6101, "the path <nothere/*.*> does not exist"},
};

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueTest, ::testing::ValuesIn(kCatalogueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A tree deeper than the host takes in one path: each directory is made
// relative to the one above it, as a path of this length cannot be made
// whole. The deepest directory is still scanned and its file listed.
TEST(CatalogueDepth, PathLongerThanTheHostTakesWhole) {
  TempDir dir;
  const std::string name(100, 'n');
  const int levels = 45;  // over 4,500 characters below "deep/"
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string out = "Images in Directory <deep/>:\n";
  std::string path = "deep/";
  ASSERT_EQ(::mkdirat(fd, "deep", 0755), 0);
  for (int level = 0; level <= levels; ++level) {
    const int next = ::openat(fd, level == 0 ? "deep" : name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
    if (level == levels) break;
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    path += name + "/";
    out += "Images in Directory <" + path + ">:\n";
  }
  const int file = ::openat(fd, "F.TXT", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "short", 5), 5);
  ::close(file);
  ::close(fd);
  out += "F.TXT        :                    READ HEADER error\n";

  const RunResult result = run_cli({"-l", "deep"}, dir.path());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kBanner + out);
}

}  // namespace
}  // namespace velmar::testing
