// The host layer on the real host and on the one in memory, which must
// answer alike; and the seam, through which a call is made to fail as a
// hostile host would make it fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_directory.h"
#include "host/host_file.h"
#include "image/maint_fixtures.h"
#include "support/cli.h"
#include "support/fake_disk.h"
#include "support/faulty_host.h"
#include "support/memory_host.h"
#include "support/native_header.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

// One tree on one host: a file, a directory, links to each and a dangling
// one, below root.
class HostTree {
 public:
  // Virtual because make_tree hands out each tree through a pointer to this base; without it,
  // deleting the tree would not run the derived members' own cleanup.
  virtual ~HostTree() = default;
  virtual const std::string& root() const = 0;
  // A plain join: the name may have several parts, as in "F/X", and nothing is normalised or
  // checked for existence.
  std::string operator/(const std::string& name) const { return root() + "/" + name; }
};

// dir_ must stay declared before root_, because members are initialised in that order and root_ is
// taken from the directory's path.
class PosixTree final : public HostTree {
 public:
  PosixTree() : root_(dir_.path().string()) {
    write_file(dir_ / "F", std::string("abc"));
    std::filesystem::create_directory(dir_ / "D");
    // The link targets are relative, so they resolve against the directory that holds the link and
    // not against the working directory of the test. NONE is never created, which makes LX dangle.
    std::filesystem::create_symlink("F", dir_ / "LF");
    std::filesystem::create_symlink("D", dir_ / "LD");
    std::filesystem::create_symlink("NONE", dir_ / "LX");
  }
  const std::string& root() const override { return root_; }

 private:
  TempDir dir_;
  std::string root_;
};

// The same names and contents as in PosixTree, so that one table of expectations fits both. A
// change to one tree has to be made in the other too.
class MemoryTree final : public HostTree {
 public:
  // The members are initialised as declared: memory_ first, then the scope that refers to it, then
  // root_. The body may therefore use root(), and on destruction the scope ends before the memory
  // it refers to.
  MemoryTree() : scope_(memory_) {
    memory_.add_directory(root_);
    memory_.add_file(*this / "F", Bytes{'a', 'b', 'c'});
    memory_.add_directory(*this / "D");
    memory_.add_symbolic_link(*this / "LF", "F");
    memory_.add_symbolic_link(*this / "LD", "D");
    memory_.add_symbolic_link(*this / "LX", "NONE");
  }
  const std::string& root() const override { return root_; }

 private:
  MemoryHostSystem memory_;
  ScopedHostSystem scope_;
  std::string root_ = "/tree";
};

// Every name other than "Memory" gives the real host, so a further host needs its own branch here
// as well as its name in the instantiation below.
std::unique_ptr<HostTree> make_tree(const std::string& host) {
  if (host == "Memory") return std::make_unique<MemoryTree>();
  return std::make_unique<PosixTree>();
}

class HostLayer : public ::testing::TestWithParam<const char*> {
 protected:
  // GoogleTest builds a new fixture for each test and sets the parameter beforehand, so each test
  // starts from a fresh tree, and files or directories made by one are not seen by the next.
  std::unique_ptr<HostTree> tree_ = make_tree(GetParam());
};

TEST_P(HostLayer, OpensFilesAsTheModeSays) {
  struct Case {
    const char* name;
    const char* path;
    FileMode mode;
    int error;  // 0: opens
  };
  // The cases run in order on one tree. None may open F in a mode that empties it, since the reads
  // after the loop expect its three bytes. CreateNew on LX gives EEXIST although the link's target
  // is missing: the name itself is taken, and the link is not followed.
  const Case cases[] = {
      {"ReadsAFile", "F", FileMode::Read, 0},
      {"ReadsThroughALink", "LF", FileMode::Read, 0},
      {"MissingFile", "NONE", FileMode::Read, ENOENT},
      {"DirectoryIsNoFile", "D", FileMode::Read, EISDIR},
      {"BelowAFile", "F/X", FileMode::Read, ENOTDIR},
      {"CreateNewRefusesAFile", "F", FileMode::CreateNew, EEXIST},
      {"CreateNewRefusesADanglingLink", "LX", FileMode::CreateNew, EEXIST},
      {"CreateNewMakesAFile", "NEW", FileMode::CreateNew, 0},
      {"CreateOverAFile", "F2", FileMode::Create, 0},
  };
  for (const Case& c : cases) {
    // Cleared so that an errno reported below comes from this open and not from an earlier case.
    errno = 0;
    const std::optional<HostFile> file = HostFile::open(*tree_ / c.path, c.mode);
    if (c.error == 0) {
      EXPECT_TRUE(file) << c.name << ": errno " << errno;
    } else {
      EXPECT_FALSE(file) << c.name;
      // The empty optional says only that the open failed; the reason is in errno, which has to
      // survive until open returns.
      EXPECT_EQ(errno, c.error) << c.name;
    }
  }
  auto file = HostFile::open(*tree_ / "F", FileMode::Read);
  ASSERT_TRUE(file);
  std::vector<std::uint8_t> bytes(3);
  EXPECT_TRUE(file->read_exactly(bytes));
  EXPECT_EQ(bytes, (Bytes{'a', 'b', 'c'}));
  // The first read took all three bytes and left the position at the end, so a request for three
  // more cannot be met in full.
  EXPECT_FALSE(file->read_exactly(bytes));
  // The comparison follows links: LF leads to F and matches. LX leads nowhere, which counts as a
  // different file.
  EXPECT_TRUE(file->is_same_file_as(*tree_ / "LF"));
  EXPECT_FALSE(file->is_same_file_as(*tree_ / "D"));
  EXPECT_FALSE(file->is_same_file_as(*tree_ / "LX"));
  EXPECT_TRUE(file->close());
}

TEST_P(HostLayer, ListsADirectoryInByteOrderWithTheKindsOfItsEntries) {
  const std::optional<HostDirectory> root = HostDirectory::open(tree_->root(), LastLink::Refuse);
  ASSERT_TRUE(root);
  // Hosts promise no order for directory entries, so the exact comparison below depends on the
  // sorting done here.
  const auto entries = root->sorted_entries();
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, EntryKind>> seen;
  for (const SortedEntry& entry : *entries) seen.emplace_back(entry.name, entry.kind);
  // LD comes before LF because D is less than F in the second byte. A link takes the kind File
  // only when it leads to a file: a link to a directory is Other, as is a dangling one, so code
  // that descends into entries of kind Directory does not pass through links.
  const std::vector<std::pair<std::string, EntryKind>> expected = {
      {"D", EntryKind::Directory}, {"F", EntryKind::File},   {"LD", EntryKind::Other},
      {"LF", EntryKind::File},     {"LX", EntryKind::Other},
  };
  EXPECT_EQ(seen, expected);
}

TEST_P(HostLayer, MakesDirectoriesAndTellsNamesApart) {
  const std::optional<HostDirectory> root = HostDirectory::open(tree_->root(), LastLink::Follow);
  ASSERT_TRUE(root);
  struct Case {
    const char* name;
    const char* path;
    int result;
  };
  // The paths are relative to the open directory. The result is the error number itself, with 0
  // for success, so errno is not consulted. A missing parent is not created along the way, and a
  // dangling link still occupies its name.
  const Case cases[] = {
      {"New", "N", 0},
      {"Taken", "D", EEXIST},
      {"TakenByALink", "LX", EEXIST},
      {"NoParent", "Z/N", ENOENT},
      {"BelowAFile", "F/N", ENOTDIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root->make_directory(c.path), c.result) << c.name;
  }
  EXPECT_TRUE(is_host_directory(*tree_ / "LD"));  // links followed
  EXPECT_FALSE(is_host_directory(*tree_ / "LF"));

  // Below a walk's directory a link is never taken for a directory.
  EXPECT_TRUE(HostDirectory::open_at(*root, "D", LastLink::Refuse));
  // LD leads to the directory just opened as D; the refusal is due only to the link.
  EXPECT_FALSE(HostDirectory::open_at(*root, "LD", LastLink::Refuse));
  EXPECT_TRUE(HostDirectory::open_at(*root, "LD", LastLink::Follow));
  // Follow widens what may be opened to links, not to plain files.
  EXPECT_FALSE(HostDirectory::open_at(*root, "F", LastLink::Follow));
}

// The parameter's text becomes the end of the test's name, so it may hold only letters, digits and
// underscores, and must be unique.
INSTANTIATE_TEST_SUITE_P(Hosts, HostLayer, ::testing::Values("Posix", "Memory"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------
// The seam.

TEST(HostSeam, AnInterruptedCallIsMadeAgain) {
  MemoryHostSystem memory;
  memory.add_file("/F", Bytes{1, 2, 3, 4});
  // Each fault names a call, which occurrence of it fails, counted from 1, and the error it gives.
  // Here the first open, the first read and the first write are interrupted.
  FaultyHostSystem faulty({{HostCall::Open, 1, EINTR}, {HostCall::Read, 1, EINTR}, {HostCall::Write, 1, EINTR}},
                          memory);
  const ScopedHostSystem scope(faulty);
  auto file = HostFile::open("/F", FileMode::Update);
  ASSERT_TRUE(file);
  std::vector<std::uint8_t> bytes(4);
  EXPECT_TRUE(file->read_exactly(bytes));
  // The four bytes read have moved the position to the end, so the 5 is appended.
  EXPECT_TRUE(file->write(std::vector<std::uint8_t>{5}));
  // Two calls of each kind: the interrupted one and its repetition. The contents checked below
  // also show that the repeated write stored its byte only once.
  EXPECT_EQ(faulty.count(HostCall::Open), 2);
  EXPECT_EQ(faulty.count(HostCall::Read), 2);
  EXPECT_EQ(faulty.count(HostCall::Write), 2);
  EXPECT_EQ(*memory.contents("/F"), (Bytes{1, 2, 3, 4, 5}));
}

TEST(HostSeam, AFailedCloseIsReported) {
  MemoryHostSystem memory;
  FaultyHostSystem faulty({{HostCall::Close, 1, EIO}}, memory);
  const ScopedHostSystem scope(faulty);
  auto file = HostFile::open("/F", FileMode::CreateWriteOnly);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->write(std::vector<std::uint8_t>{1}));
  // The write before it succeeded, so the close is the first place where the error can show. The
  // file still counts as closed afterwards, as the open count of zero confirms.
  EXPECT_FALSE(file->close());
  EXPECT_EQ(memory.open_count(), 0u);
}

// A disk that fills up under the conversions: the write that does not
// arrive whole stops the run with its step's message. The bytes that
// arrived went to a temporary file, which the stop removes: nothing is
// left under the destination's name.
struct FullWriteCase {
  const char* name;
  std::vector<std::string> arguments;
  // Counted from 1 over the whole run. With -r the header is write 1 and the data starts with
  // write 2; with -w there is no header to write, so write 1 is already data.
  int failing_write;     // the write call that moves only part of its bytes
  std::size_t accepted;  // how many of them
  int number;
  // The position in the text is the start of the chunk that was cut short, in hexadecimal, not the
  // byte where writing stopped: with 9216 + 1000 bytes accepted it is 00002400, which is 9216.
  std::string text;
  // A function, so that the bytes are built when the test runs and not when the table of cases is.
  // The test compares only their number.
  std::function<Bytes()> arrived;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the object's bytes.
void PrintTo(const FullWriteCase& c, std::ostream* os) { *os << c.name; }

class FullWrite : public ::testing::TestWithParam<FullWriteCase> {};

// Built on first use and then shared, so all tests convert the same data and may compare against
// it.
const Bytes& raw_data() {
  static const Bytes data = pattern_data(k1440, 5);
  return data;
}

Bytes blank_header() { return native_header({.data_size = k1440}); }

// The count must not exceed the size: the iterators are not checked.
Bytes first(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

TEST_P(FullWrite, StopsWithTheStepsMessageAndKeepsWhatArrived) {
  const FullWriteCase& c = GetParam();
  MemoryHostSystem memory;
  // The sources are added to the memory directly, before the faulty host takes effect, so the
  // set-up does not use up the count of writes.
  ASSERT_TRUE(memory.add_file("A.IMG", raw_data()));
  ASSERT_TRUE(memory.add_file("N.IMG", native_image(raw_data())));
  FaultyHostSystem faulty({{HostCall::Write, c.failing_write, ENOSPC, c.accepted, true}}, memory);
  const ScopedHostSystem scope(faulty);
  FakeDisk no_disk;
  // The run has to be in this process: a separate program would not see the host system installed
  // above.
  const RunResult result = run_in_process(c.arguments, no_disk);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(c.number, c.text));
  EXPECT_FALSE(memory.contents("OUT.IMG"));
  std::vector<std::string> left;
  // Listing the whole directory also catches a temporary file left under a name the test does not
  // know.
  memory.visit(".", [&](const std::string& path, HostFileType) { left.push_back(path); });
  EXPECT_EQ(left, (std::vector<std::string>{"./A.IMG", "./N.IMG"}));
  // The one file the run created got exactly the bytes that arrived, and
  // was removed.
  std::optional<std::uint64_t> created;
  // The file is followed by its inode, so its temporary name need not be known. The sizes are
  // summed because the bytes may arrive in several writes: the header, then part of the data.
  std::size_t written = 0;
  bool removed = false;
  for (const MemoryHostSystem::Change& change : memory.changes()) {
    if (change.kind == MemoryHostSystem::ChangeKind::CreateFile) created = change.inode;
    if (created && change.inode == *created && change.kind == MemoryHostSystem::ChangeKind::Write) {
      written += change.size;
    }
    if (created && change.inode == *created && change.kind == MemoryHostSystem::ChangeKind::Remove) removed = true;
  }
  EXPECT_EQ(written, c.arrived().size());
  EXPECT_TRUE(removed);
  EXPECT_EQ(*memory.contents("A.IMG"), raw_data());
  EXPECT_EQ(memory.open_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, FullWrite,
    ::testing::Values(FullWriteCase{"ToNativeHeader",
                                    {"-r", "A.IMG", "OUT.IMG"},
                                    1,
                                    40,
                                    1905,
                                    "writing image file header [OUT.IMG] (disk full)",
                                    [] { return first(blank_header(), 40); }},
                      // The data goes out in pieces of several chunks: the one that fails
                      // here is the first piece, cut short inside its second chunk.
                      FullWriteCase{"ToNativeSecondChunk",
                                    {"-r", "A.IMG", "OUT.IMG"},
                                    2,
                                    9216 + 1000,
                                    1911,
                                    "writing image file [OUT.IMG] at position 00002400",
                                    [] { return concat(blank_header(), first(raw_data(), 9216 + 1000)); }},
                      FullWriteCase{"ToRawFirstChunk",
                                    {"-w", "N.IMG", "OUT.IMG"},
                                    1,
                                    0,
                                    2007,
                                    "writing image file [OUT.IMG] at position 00000000",
                                    [] { return Bytes{}; }},
                      FullWriteCase{"ToRawSecondChunk",
                                    {"-w", "N.IMG", "OUT.IMG"},
                                    1,
                                    9216 + 512,
                                    2007,
                                    "writing image file [OUT.IMG] at position 00002400",
                                    [] { return first(raw_data(), 9216 + 512); }}),
    [](const ::testing::TestParamInfo<FullWriteCase>& info) { return std::string(info.param.name); });

// A source that breaks off under the conversions: the read that fails
// ends the progress line and stops the run with the command's message
// (-r also names the data length); nothing is left under the destination.
TEST(HostSeam, ASourceThatBreaksOffStopsWithTheReadMessage) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    // In both cases exactly 73728 data bytes, hexadecimal 12000, have arrived before the failing
    // read: one data read for -r, and the header and one data read for -w.
    int failing_read;  // -w reads the header first
    int number;
    std::string text;
  } cases[] = {
      {"ToNative",
       {"-r", "A.IMG", "OUT.IMG"},
       2,
       1910,
       "reading image file [A.IMG] at position 00012000 (of 00168000)"},
      {"ToRaw", {"-w", "N.IMG", "OUT.IMG"}, 3, 2006, "reading image file [N.IMG] at position 00012000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new memory and a new fault counter for each case, so reads made by the first run do not
    // shift the failing read of the second.
    MemoryHostSystem memory;
    ASSERT_TRUE(memory.add_file("A.IMG", raw_data()));
    ASSERT_TRUE(memory.add_file("N.IMG", native_image(raw_data())));
    FaultyHostSystem faulty({{HostCall::Read, c.failing_read, EIO}}, memory);
    const ScopedHostSystem scope(faulty);
    FakeDisk no_disk;
    const RunResult result = run_in_process(c.arguments, no_disk);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, error_output(c.number, c.text));
    // The progress line gives in decimal the position that the error gives in hexadecimal: 73728
    // of 1474560 bytes is 5 percent. As the output must end there, nothing may be printed to it
    // after the failure.
    EXPECT_TRUE(result.out.ends_with("00073728   05% done\r\n")) << result.out;
    EXPECT_FALSE(memory.contents("OUT.IMG"));
    EXPECT_EQ(memory.open_count(), 0u);
  }
}

}  // namespace
}  // namespace velmar::testing
