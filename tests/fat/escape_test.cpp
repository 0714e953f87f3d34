// Crafted volumes that try to lead extraction out of its destination, to
// change existing files, or to make a walk go on for ever.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fat/fat_fixture.h"
#include "host/host_system.h"

namespace velmar::testing {
namespace {

// Renames a record of the built image in place: the 11 name bytes.
void rename_record(std::vector<std::uint8_t>& image, std::size_t record, std::string_view name11) {
  // Exactly 11 bytes are written, so the attribute, first cluster and size further on in the
  // 32-byte record stay as the builder made them. The entry still leads to its data under the new
  // name.
  std::copy_n(name11.begin(), 11, image.begin() + static_cast<std::ptrdiff_t>(record));
}

// Everything in dir but the extraction's destination "out".
std::map<std::string, std::string> outside_of_out(const TempDir& dir) { return tree_of(dir.path(), "out"); }

// Removes a tree too deep for paths, one directory descriptor at a time.
void remove_deep_tree(int parent, const char* name) {
  // O_DIRECTORY and O_NOFOLLOW make this fail for a plain file and for a link, and the branch
  // below then unlinks the name itself. A link is removed, not entered.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    ::unlinkat(parent, name, 0);
    return;
  }
  // The stream takes over fd, and closedir closes it at the end; a separate close would close it
  // twice.
  DIR* listing = ::fdopendir(fd);
  // The names are gathered before anything is removed, because readdir may miss entries of a
  // directory that changes while it is being read.
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(listing)) {
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.push_back(item->d_name);
  }
  // Children go first, since AT_REMOVEDIR takes only an empty directory. Each level keeps its
  // descriptor open during the recursion, so 600 nested directories hold more than 600 descriptors
  // at once.
  for (const auto& child : names) remove_deep_tree(::dirfd(listing), child.c_str());
  ::closedir(listing);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The builder gets plain names and the finished image is patched afterwards. Two checks work
// together: the tree below out shows what was made, and the snapshot shows that nothing around it
// changed.
TEST(CraftedVolume, NamesWithSlashesAndDotsStayInsideTheDestination) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("F1", "one");
  builder.add_file("F2", "two");
  builder.add_file("F3", "three");
  builder.add_directory("D");
  builder.add_file("D\\F4", "four");
  builder.add_raw_entry("", raw_entry("..      TXT", 0x20, 2, 3));  // a dot name: never handled
  auto image = builder.build();
  const auto& g = builder.geometry();
  // Records lie in the order they were added, 32 bytes each, so root + 2 * 32 is F3. Clusters are
  // handed out in the same order from 2 on: F1, F2 and F3 take 2 to 4 and D takes 5, where F4's
  // record is sought below.
  const std::size_t root = static_cast<std::size_t>(g.root_offset());
  rename_record(image, root + 0 * 32, "/ETC/PWD...");
  // A record stores no dot between name and extension; it is split after eight bytes. Here
  // \..\..\X and \.. read as \..\..\X.\.. and become _.._.._X._.. on the host.
  rename_record(image, root + 1 * 32, "\\..\\..\\X\\..");
  rename_record(image, root + 2 * 32, "A/../..   ");
  rename_record(image, root + 3 * 32, "X/..\\..  ..");
  // D's third record (after "." and "..") is F4.
  rename_record(image, static_cast<std::size_t>(g.cluster_offset(5)) + 2 * 32, "../../..TXT");
  fb::write_image((dir / "x.img").string(), image);
  write_file(dir / "keep.txt", std::string("keep"));
  std::filesystem::create_directory(dir / "out");
  // Taken once the image and keep.txt exist, so that a changed, missing or added entry beside out
  // shows up in the later comparisons.
  const auto before = outside_of_out(dir);

  RunResult result = run_cli({"-x", "x.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // The left side of each line keeps the FAT name with its separators, the right side shows the
  // host path after their replacement. The directory gets no line, nor do the two entries that
  // begin with a dot.
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5309I  <x.img> is a 1.4 MB IBM image.\n"
                            "VLM5505I  Extracting <x.img:\\/ETC/PWD....> = <out/x.img/_ETC_PWD....>\n"
                            "VLM5505I  Extracting <x.img:\\\\..\\..\\X.\\..> = <out/x.img/_.._.._X._..>\n"
                            "VLM5505I  Extracting <x.img:\\A/../..> = <out/x.img/A_.._..>\n");
  // The directory "X/..\.." (its extension opens with a blank and is
  // dropped) is made as X_.._..; its F4 record, renamed to start with a
  // dot, is passed over like any dot entry.
  const std::map<std::string, std::string> expected = {
      {"x.img", "<dir>"},         {"x.img/_ETC_PWD....", "one"}, {"x.img/_.._.._X._..", "two"},
      {"x.img/A_.._..", "three"}, {"x.img/X_.._..", "<dir>"},
  };
  EXPECT_EQ(tree_of(dir / "out"), expected);
  EXPECT_EQ(outside_of_out(dir), before);

  // This run writes into the same out, which already holds the extracted tree, so the check is on
  // the surroundings and on the common x.img prefix, not on exact contents.
  result = run_cli({"-a", "x.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(outside_of_out(dir), before);
  for (const auto& [path, contents] : tree_of(dir / "out")) {
    EXPECT_TRUE(path.starts_with("x.img")) << path;
  }
}

// True when the text holds a byte that steers a terminal or splits a
// line: a control byte other than the line feeds that end lines, or DEL.
bool holds_control_bytes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a signed char of 0x80 or more would be negative, count as below 0x20 and
    // be taken for a control byte.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\n') || byte == 0x7F;
  });
}

// The crafted names pass through -c, -m, -x and -a. The listing of -c is compared in full; the
// output of the others is scanned for stray control bytes.
TEST(CraftedVolume, NamesWithControlBytesCannotSteerATerminal) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("F1", "one");
  builder.add_file("F2", "two");
  builder.add_directory("D");
  builder.add_file("D\\F3", "three");
  auto image = builder.build();
  const auto root = static_cast<std::size_t>(builder.geometry().root_offset());
  // A terminal title and a screen clear, a line feed and a DEL, a bell
  // and an escape in a directory's name.
  rename_record(image, root + 0 * 32, "T\x1B]0;X\x07\x1B[T\x1B");
  // N, line feed, E, W and carriage return form the name, the blanks are padding, and DEL, X and
  // tab form the extension. One underscore for each control byte gives N_EW_._X_.
  rename_record(image, root + 1 * 32, "N\nEW\r   \x7FX\t");
  rename_record(image, root + 2 * 32, "D\x07\x1B[2J     ");
  std::filesystem::create_directory(dir / "in");
  fb::write_image((dir / "in" / "c.img").string(), image);
  std::filesystem::create_directory(dir / "out");
  // With a destination of its own, the file looked for after -a cannot be a leftover of -x.
  std::filesystem::create_directory(dir / "saved");

  const std::string t_name = "T_]0;X__.[T_";
  const std::string n_name = "N_EW_._X_";
  const std::string d_name = "D__[2J";
  RunResult result = run_cli({"-c", "in/c.img"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // The last column follows the cluster: 0x4200 for cluster 2 and 512 more for each one after, so
  // F3 in cluster 5 is at 0x4800. The subdirectory counts one entry more than it prints: F3 alone
  // is shown, 2 are counted.
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5309I  <in/c.img> is a 1.4 MB IBM image.\n"
                            "[in/c.img]:[\\]\n" +
                            t_name + "            A  2000/01/01 12:00         3  0002 00004200\n" + n_name +
                            "               A  2000/01/01 12:00         3  0003 00004400\n" + d_name +
                            "          <DIR>      2000/01/01 12:00         0  0004 00004600\n"
                            "3 entry(s) total length 6 byte(s)\n\n"
                            "[in/c.img]:[\\" +
                            d_name +
                            "\\]\n"
                            "F3                      A  2000/01/01 12:00         5  0005 00004800\n"
                            "2 entry(s) total length 5 byte(s)\n\n");

  result = run_cli({"-m", "in"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(holds_control_bytes(result.out)) << result.out;
  // The blank is part of the search, so a longer name that merely begins the same way does not
  // match.
  EXPECT_NE(result.out.find("in/c.img\\" + n_name + " "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("in/c.img\\" + d_name + "\\F3 "), std::string::npos) << result.out;

  result = run_cli({"-x", "in/c.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(holds_control_bytes(result.out)) << result.out;
  const std::map<std::string, std::string> expected = {
      {"c.img", "<dir>"},
      {"c.img/" + t_name, "one"},
      {"c.img/" + n_name, "two"},
      {"c.img/" + d_name, "<dir>"},
      {"c.img/" + d_name + "/F3", "three"},
  };
  EXPECT_EQ(tree_of(dir / "out"), expected);

  result = run_cli({"-a", "in/c.img", "saved"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(holds_control_bytes(result.out)) << result.out;
  EXPECT_TRUE(std::filesystem::exists(dir / "saved" / "c.img" / n_name)) << result.out;
}

TEST(CraftedVolume, DirectoryHoldingItselfIsWalkedOnce) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K720);
  // The returned first cluster, 2 in the listing below, lets both raw entries point back at the
  // directory that holds them. A walk that followed them would meet the same records again without
  // end.
  const std::uint16_t loop = builder.add_directory("LOOP");
  builder.add_raw_entry("LOOP", raw_entry("SELF", 0x10, loop, 0));
  builder.add_raw_entry("LOOP", raw_entry("AGAIN", 0x10, loop, 0));
  builder.add_file("LOOP\\F.TXT", "f");
  fb::write_image((dir / "l.img").string(), builder.build());
  std::filesystem::create_directory(dir / "out");

  RunResult result = run_cli({"-c", "l.img"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // SELF and AGAIN are listed with cluster 0002, but no heading follows for either: the entries
  // are shown and only the descent is left out.
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5310I  <l.img> is a 720 KB IBM image.\n"
                            "[l.img]:[\\]\n"
                            "LOOP            <DIR>      2000/01/01 12:00         0  0002 00001C00\n"
                            "1 entry(s) total length 0 byte(s)\n\n"
                            "[l.img]:[\\LOOP\\]\n"
                            "SELF            <DIR>      2000/01/01 12:00         0  0002 00001C00\n"
                            "AGAIN           <DIR>      2000/01/01 12:00         0  0002 00001C00\n"
                            "F.TXT                   A  2000/01/01 12:00         1  0003 00002000\n"
                            "4 entry(s) total length 1 byte(s)\n\n");

  result = run_cli({"-x", "l.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // SELF and AGAIN are not made on the host either, not even as empty directories.
  const std::map<std::string, std::string> expected = {
      {"l.img", "<dir>"}, {"l.img/LOOP", "<dir>"}, {"l.img/LOOP/F.TXT", "f"}};
  EXPECT_EQ(tree_of(dir / "out"), expected);
}

// The bytes of the file at the end of a chain of directories, each
// opened relative to the one before (the whole path is too long to open).
std::string read_deep_file(const std::filesystem::path& top, const std::vector<std::string>& names) {
  // The top is opened by its whole path, so that one must still fit. The list needs at least one
  // name, since its last is taken as the file.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  // The loop stops one short of the last name. A failed step leaves -1 in fd, which ends the loop
  // and returns the marker text below.
  for (std::size_t i = 0; fd >= 0 && i + 1 < names.size(); ++i) {
    const int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    ::close(fd);
    // The parent is closed only after its child is open, because openat needs it. No more than two
    // descriptors are open at a time, however deep the chain.
    fd = next;
  }
  if (fd < 0) return "<no directory>";
  const int file = ::openat(fd, names.back().c_str(), O_RDONLY | O_NOFOLLOW);
  ::close(fd);
  if (file < 0) return "<no file>";
  char buffer[64];
  // One read is enough for the short text used here; contents past 64 bytes would be cut off. A
  // failed read gives an empty string.
  const ssize_t got = ::read(file, buffer, sizeof buffer);
  ::close(file);
  return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
}

TEST(CraftedVolume, ChainDeeperThanAnyHostPath) {
  TempDir dir;
  constexpr int kDepth = 600;  // 9 × 600 characters: longer than any host path may be
  fb::Fat12Builder builder(fb::Capacity::K1440);
  std::string path = "DDDDDDDD";
  builder.add_directory(path);
  // Starts at 1 because the first directory is already there, which makes 600 in all. Parents are
  // added before their children.
  for (int i = 1; i < kDepth; ++i) {
    path += "\\DDDDDDDD";
    builder.add_directory(path);
  }
  builder.add_file(path + "\\BOTTOM.TXT", "bottom");
  fb::write_image((dir / "deep.img").string(), builder.build());
  std::filesystem::create_directory(dir / "out");
  write_file(dir / "keep.txt", std::string("keep"));
  const auto before = outside_of_out(dir);

  RunResult result = run_cli({"-c", "deep.img"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // Each directory walked prints one heading, so the count measures the walk: the root and 600
  // levels give 601.
  std::size_t headers = 0;
  for (std::size_t at = result.out.find("[deep.img]:["); at != std::string::npos;
       at = result.out.find("[deep.img]:[", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, static_cast<std::size_t>(kDepth + 1));
  EXPECT_NE(result.out.find("BOTTOM.TXT"), std::string::npos);

  // Every level is made and opened relative to the one above it, so no
  // path is ever longer than one name: the whole chain is extracted.
  result = run_cli({"-x", "deep.img", "out"}, dir.path());
  // The text is cut because an error could carry a path of more than 5000 characters.
  EXPECT_EQ(result.status, 0) << result.err.substr(0, 200);
  EXPECT_EQ(result.err, "");
  // The reader starts at out, so the list is the image's directory, 600 levels and the file: 602
  // names.
  std::vector<std::string> names{"deep.img"};
  for (int i = 0; i < kDepth; ++i) names.emplace_back("DDDDDDDD");
  names.emplace_back("BOTTOM.TXT");
  EXPECT_EQ(read_deep_file(dir / "out", names), "bottom");
  EXPECT_EQ(outside_of_out(dir), before);
  // EXPECT failures do not leave the test, so the deep tree is removed after a failed check too.
  remove_deep_tree(AT_FDCWD, (dir / "out").c_str());
}

// Sizes count as signed 32-bit numbers. 0x80000000 is -2147483648 and is accepted, while
// 0x7FFFFFFF is positive and far larger than the image, so its entry is refused.
TEST(CraftedVolume, SizesWithTheTopBitAndClustersPastTheEnd) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("DATA.BIN", "data");
  builder.add_raw_entry("", raw_entry("NEG     BIN", 0x20, 2, 0x80000000u));  // negative: valid, empty file
  builder.add_raw_entry("", raw_entry("HUGE    BIN", 0x20, 2, 0x7FFFFFFFu));  // past the end: not valid
  builder.add_raw_entry("", raw_entry("FAR     BIN", 0x20, 0xFFFF, 1));       // starts past the end
  builder.add_raw_entry("", raw_entry("FARDIR", 0x10, 0xF000, 0));            // likewise
  fb::write_image((dir / "t.img").string(), builder.build());
  std::filesystem::create_directory(dir / "out");

  RunResult result = run_cli({"-c", "t.img"}, dir.path());
  EXPECT_EQ(result.status, 0);
  // The three refused entries are passed over without a line, a count or an error. The total
  // includes the negative size: 4 - 2147483648 = -2147483644.
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "VLM5309I  <t.img> is a 1.4 MB IBM image.\n"
                            "[t.img]:[\\]\n"
                            "DATA.BIN                A  2000/01/01 12:00         4  0002 00004200\n"
                            "NEG.BIN                 A  2000/01/01 12:00  -2147483648  0002 00004200\n"
                            "2 entry(s) total length -2147483644 byte(s)\n\n");
  result = run_cli({"-x", "t.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  // NEG.BIN is created with no bytes, unlike an entry of size 0, for which -x makes no file.
  const std::map<std::string, std::string> expected = {
      {"t.img", "<dir>"}, {"t.img/DATA.BIN", "data"}, {"t.img/NEG.BIN", ""}};
  EXPECT_EQ(tree_of(dir / "out"), expected);
}

TEST(CraftedVolume, ExistingFilesAndLinksAreNeverWrittenThrough) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("README.TXT", "new readme");
  builder.add_file("NOTE.TXT", "new note");
  fb::write_image((dir / "x.img").string(), builder.build());
  write_file(dir / "outside.txt", std::string("outside"));
  // The image's host directory is there before the run, which is accepted as long as it is a real
  // directory.
  std::filesystem::create_directories(dir / "out" / "x.img");
  std::filesystem::create_symlink(dir / "outside.txt", dir / "out" / "x.img" / "README.TXT");
  write_file(dir / "out" / "x.img" / "NOTE.TXT", std::string("old note"));

  const RunResult result = run_cli({"-x", "x.img", "out"}, dir.path());
  EXPECT_EQ(result.status, 0) << result.err;
  const std::map<std::string, std::string> expected = {
      {"x.img", "<dir>"},
      {"x.img/README.TXT", "-> " + (dir / "outside.txt").string()},
      {"x.img/README.001", "new readme"},
      {"x.img/NOTE.TXT", "old note"},
      {"x.img/NOTE.001", "new note"},
  };
  EXPECT_EQ(tree_of(dir / "out"), expected);
  // Checked apart from the tree, because a write through the link would change this file while the
  // link itself looked the same.
  EXPECT_EQ(read_file(dir / "outside.txt"), bytes_of("outside"));
}

TEST(PlantedLinks, BelowTheDestinationAreNeverFollowed) {
  // A link in place of the image's host directory or of a subdirectory's
  // (to a directory, or dangling) is no directory: making it fails with
  // EEXIST and nothing is written where it points.
  struct Case {
    const char* name;
    const char* link;    // below out/
    const char* target;  // below elsewhere/, made a directory when it ends in '/'
    // The start of the error output, up to the dot that the check adds. 0011 is EEXIST, 17, in
    // hexadecimal.
    const char* error;
  };
  const Case cases[] = {
      {"ImageDirectoryLinksToADirectory", "x.img", "x.img/", "VLM5205E  Error: 0011 creating directory <out/x.img>"},
      {"ImageDirectoryIsADanglingLink", "x.img", "gone", "VLM5205E  Error: 0011 creating directory <out/x.img>"},
      {"SubdirectoryLinksToADirectory", "x.img/SUB", "SUB/",
       "VLM5205E  Error: 0011 creating directory <out/x.img/SUB>"},
      {"SubdirectoryIsADanglingLink", "x.img/SUB", "gone", "VLM5205E  Error: 0011 creating directory <out/x.img/SUB>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fb::Fat12Builder builder(fb::Capacity::K1440);
    builder.add_file("README.TXT", "readme");
    builder.add_directory("SUB");
    builder.add_file("SUB\\INNER.TXT", "inner");
    fb::write_image((dir / "x.img").string(), builder.build());
    std::filesystem::create_directories(dir / "out");
    std::filesystem::create_directories(dir / "elsewhere");
    std::string target = c.target;
    // The slash asks for a real target and is taken off before the link is made. Without it the
    // target stays absent and the link dangles.
    if (target.back() == '/') {
      target.pop_back();
      std::filesystem::create_directories(dir / "elsewhere" / target);
    }
    const std::filesystem::path link = dir / "out" / c.link;
    // For x.img/SUB this makes a real out/x.img, so the run gets past the image's directory and
    // meets the link one level lower.
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(dir / "elsewhere" / target, link);
    const auto elsewhere_before = tree_of(dir / "elsewhere");

    const RunResult result = run_cli({"-x", "x.img", "out"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with(std::string(c.error) + ".\n")) << result.err;
    // Also catches a directory "gone" made through a dangling link.
    EXPECT_EQ(tree_of(dir / "elsewhere"), elsewhere_before);
  }
}

// Swaps the image's host directory for a link to elsewhere/ as the first
// file is created: the extraction has the directory open already.
class SwapAtFirstCreate final : public HostSystemWrapper {
 public:
  SwapAtFirstCreate(const std::filesystem::path& directory, const std::filesystem::path& moved,
                    const std::filesystem::path& target)
      : HostSystemWrapper(posix_host_system()), directory_(directory), moved_(moved), target_(target) {}

 protected:
  int do_open_at(int directory, const std::string& path, unsigned flags, unsigned mode) override {
    // Both flags together mark the creation of a new file; other opens pass straight through. The
    // swap happens once, since on the next create directory_ is the link and no longer the
    // directory.
    if (!swapped_ && (flags & host_open::kCreate) != 0 && (flags & host_open::kExclusive) != 0) {
      swapped_ = true;
      // The rename comes first to free the name for the link. A descriptor already open on the
      // directory keeps referring to it under its new name.
      std::filesystem::rename(directory_, moved_);
      std::filesystem::create_directory_symlink(target_, directory_);
    }
    // The call goes on with the same descriptor, so even this first file lands in the moved
    // directory.
    return HostSystemWrapper::do_open_at(directory, path, flags, mode);
  }

 private:
  std::filesystem::path directory_, moved_, target_;
  bool swapped_ = false;
};

TEST(PlantedLinks, ALinkSwappedInDuringTheRunChangesNothing) {
  TempDir dir;
  fb::Fat12Builder builder(fb::Capacity::K1440);
  builder.add_file("README.TXT", "readme");
  builder.add_file("NOTE.TXT", "note");
  builder.add_directory("SUB");
  builder.add_file("SUB\\INNER.TXT", "inner");
  fb::write_image((dir / "x.img").string(), builder.build());
  std::filesystem::create_directories(dir / "out");
  std::filesystem::create_directories(dir / "elsewhere");

  // Declared before scoped and so destroyed after it: the wrapper outlives its time as the host
  // system.
  SwapAtFirstCreate swap(dir / "out" / "x.img", dir / "out" / "moved", dir / "elsewhere");
  const ScopedHostSystem scoped(swap);
  NoDrives disk;
  // Run in this process, where the replaced host system is in force. The paths are built from dir
  // because this call takes no working directory.
  const RunResult result = run_in_process({"-x", (dir / "x.img").string(), (dir / "out").string()}, disk);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  // SUB and INNER.TXT are made after the swap and still land under moved, which shows that the run
  // does not look up out/x.img by path again.
  const std::map<std::string, std::string> expected = {
      {"moved", "<dir>"},     {"moved/README.TXT", "readme"},   {"moved/NOTE.TXT", "note"},
      {"moved/SUB", "<dir>"}, {"moved/SUB/INNER.TXT", "inner"}, {"x.img", "-> " + (dir / "elsewhere").string()},
  };
  EXPECT_EQ(tree_of(dir / "out"), expected);
}

}  // namespace
}  // namespace velmar::testing
