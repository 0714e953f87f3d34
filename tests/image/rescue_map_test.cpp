// The rescue map: ddrescue's mapfile format read and written, velmar's own
// notes kept in comments, the file replaced whole; and ddrescuelog, GNU
// ddrescue's own tool, reading what velmar writes.
#include "image/rescue_map.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

// The blocks join end to end: 0xE00 + 0x200 = 0x1000, + 0x400 = 0x1400, + 0x166C00 = 0x168000,
// which is 1474560 bytes or 2880 sectors of 512.
constexpr const char* kDdrescueMap =
    "# Mapfile. Created by GNU ddrescue version 1.27\n"
    "# Command line: ddrescue -b512 /dev/fd0 disk.img disk.map\n"
    "# current_pos  current_status  current_pass\n"
    "0x00001000     -               4\n"
    "#      pos        size  status\n"
    "0x00000000  0x00000E00  +\n"
    "0x00000E00  0x00000200  -\n"
    "0x00001000  0x00000400  /\n"
    "0x00001400  0x00166C00  ?\n";

TEST(RescueMap, ReadsAMapThatDdrescueWrote) {
  MapFault fault;
  const auto map = parse_rescue_map(kDdrescueMap, fault);
  ASSERT_TRUE(map) << fault.line << ": " << fault.what;
  EXPECT_EQ(map->size(), 1474560);
  EXPECT_EQ(map->current_position, 0x1000);
  EXPECT_EQ(map->current_status, '-');
  EXPECT_EQ(map->current_pass, 4);
  // 0xE00 / 512 = 7, so sectors 0 to 6 are finished and sector 7 is the bad one. The 0x400 block
  // covers sectors 8 and 9, and sector 10 opens the untried rest.
  EXPECT_EQ(map->count(SectorState::Finished), 7u);
  EXPECT_EQ(map->sectors[7], SectorState::Bad);
  EXPECT_EQ(map->sectors[8], SectorState::NonScraped);
  EXPECT_EQ(map->sectors[10], SectorState::NonTried);
  // ddrescue's own comments are not velmar's history.
  EXPECT_TRUE(map->history.empty());
}

struct TextCase {
  const char* name;
  const char* text;
  // A positive value is the line, counted from 1, that the parser must blame; -1 means rejected
  // with fault.line left at 0.
  int fault_line;  // 0: accepted
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure instead
// of the struct's bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Input that ends too early is blamed on the line after the last one: one comment line gives 2, an
// empty text gives 1. Octal 02000 is 1024, so in the first case the second block starts exactly
// where the first ends.
const TextCase kTextCases[] = {
    {"DecimalAndOctalNumbers", "0 ?\n0 1024 +\n02000 512 -\n", 0},
    {"OldMapWithoutPass", "0x0 +\n0x0 0x200 +\n", 0},
    {"BlankLinesAndCarriageReturns", "\n0 + 1\r\n\r\n0 512 +\r\n", 0},
    {"NoCurrentLine", "# only comments\n", 2},
    {"Empty", "", 1},
    {"NoBlocks", "0 + 1\n", 2},
    {"GapBetweenBlocks", "0 + 1\n0 512 +\n1024 512 +\n", 3},
    {"OverlappingBlocks", "0 + 1\n0 1024 +\n512 512 +\n", 3},
    {"NotFromZero", "0 + 1\n512 512 +\n", 2},
    {"HalfSector", "0 + 1\n0 256 +\n", 2},
    {"ZeroSize", "0 + 1\n0 0 +\n", 2},
    {"UnknownStatus", "0 + 1\n0 512 x\n", 2},
    {"FillPhaseIsNoBlockStatus", "0 F 1\n0 512 F\n", 2},
    {"NegativeNumber", "0 + 1\n-512 512 +\n", 2},
    {"HexWithoutDigits", "0x + 1\n0 512 +\n", 1},
    {"LargerThanAnyFloppy", "0 + 1\n0 0x2000000 +\n", 2},
    {"NumberPast63Bits", "0 + 1\n0 0xFFFFFFFFFFFFFFFFF +\n", 2},
    {"ExtraField", "0 + 1\n0 512 + x\n", 2},
    {"PassZero", "0 + 0\n0 512 +\n", 1},
    {"NoteOfOneSector", "# velmar: sector 0 status 10h: bad CRC\n0 + 1\n0 512 -\n", 0},
    {"NoteBeyondTheMap", "# velmar: sector 1 status 10h:\n0 + 1\n0 512 -\n", -1},
    {"NoteTwice", "# velmar: sector 0 conflict:\n# velmar: sector 0 conflict:\n0 + 1\n0 512 +\n", 2},
    {"NoteWithoutFacts", "# velmar: sector 0:\n0 + 1\n0 512 +\n", 1},
    {"NoteStatusZero", "# velmar: sector 0 status 00h:\n0 + 1\n0 512 +\n", 1},
};

class RescueMapText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RescueMapText, AcceptsOnlyContiguousWholeSectorMaps) {
  const TextCase& c = GetParam();
  MapFault fault;
  const auto map = parse_rescue_map(c.text, fault);
  if (c.fault_line == 0) {
    // The fatal assertion leaves the test here, so the dereferences of map below are reached only
    // when there is one.
    ASSERT_TRUE(map) << fault.line << ": " << fault.what;
    // Written back, it reads as the same map.
    MapFault again;
    const auto reread = parse_rescue_map(format_rescue_map(*map), again);
    ASSERT_TRUE(reread) << again.what;
    // Maps are compared, not texts: decimal and octal input is written back in hexadecimal, so the
    // strings would differ.
    EXPECT_EQ(*reread, *map);
  } else {
    EXPECT_FALSE(map);
    // A note beyond the map is found once the map is whole: no one line.
    EXPECT_EQ(fault.line, c.fault_line < 0 ? 0 : c.fault_line) << fault.what;
  }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RescueMapText, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sectors 0 to 39 have been read except for 7 and 8, and the position 40 * 512 = 0x5000 is the
// first untried byte. The note for 7 is made before the one for 3, so the formatted text shows
// that notes come out in sector order. Sector 3 stays finished although it has a conflict note.
RescueMap sample_map() {
  RescueMap map = new_rescue_map(2880);
  for (std::size_t i = 0; i < 2880; ++i) map.sectors[i] = i < 40 ? SectorState::Finished : SectorState::NonTried;
  map.sectors[7] = SectorState::Bad;
  map.sectors[8] = SectorState::NonScraped;
  map.note(7) = {.status = 0x10, .conflict = false, .detail = "C=00 H=0 S=08 bad CRC"};
  map.note(3) = {.status = 0, .conflict = true, .detail = "C=00 H=0 S=04 two good readings differ"};
  map.history = {"pass 1 copying from drive A: (disk.scp)", "pass 2 scraping"};
  map.current_position = 40 * 512;
  map.current_status = '/';
  map.current_pass = 2;
  return map;
}

// Neighbouring sectors of equal state merge into one block. Sectors 9 to 39 are 31 * 512 = 0x3E00
// bytes from 0x1200, ending at 0x5000; the other 2840 sectors make 0x163000. A sector that differs
// from both neighbours, such as 7 or 8, gets a block of 0x200.
TEST(RescueMap, FormatsBlocksAsDdrescueDoesAndNotesAsComments) {
  const std::string text = format_rescue_map(sample_map());
  EXPECT_EQ(text,
            "# Rescue map of velmar, in GNU ddrescue's mapfile format\n"
            "# velmar: pass 1 copying from drive A: (disk.scp)\n"
            "# velmar: pass 2 scraping\n"
            "# velmar: sector 3 conflict: C=00 H=0 S=04 two good readings differ\n"
            "# velmar: sector 7 status 10h: C=00 H=0 S=08 bad CRC\n"
            "# current_pos  current_status  current_pass\n"
            "0x00005000     /               2\n"
            "#      pos        size  status\n"
            "0x00000000  0x00000E00  +\n"
            "0x00000E00  0x00000200  -\n"
            "0x00001000  0x00000200  /\n"
            "0x00001200  0x00003E00  +\n"
            "0x00005000  0x00163000  ?\n");
  MapFault fault;
  const auto reread = parse_rescue_map(text, fault);
  ASSERT_TRUE(reread) << fault.what;
  EXPECT_EQ(*reread, sample_map());
}

TEST(RescueMap, SavedWholeThroughATemporaryFileThatIsGoneAfterwards) {
  TempDir dir;
  const std::string path = (dir / "disk.map").string();
  write_file(dir / "disk.map", std::string("old"));
  // A temporary file left by a killed run is replaced, not written through.
  write_file(dir / ".disk.map.part", std::string("stale"));
  ASSERT_TRUE(save_rescue_map(path, sample_map()));
  EXPECT_EQ(read_map_text(path), format_rescue_map(sample_map()));
  EXPECT_FALSE(std::filesystem::exists(dir / ".disk.map.part"));
  // A name as long as a host name may be is saved too.
  const std::string longest = (dir / std::string(255, 'm')).string();
  // 255 bytes is the usual limit for one file name on Linux. A temporary name made as for
  // disk.map, with a leading dot and .part, would need 261 and could not be created.
  ASSERT_TRUE(save_rescue_map(longest, sample_map()));
  EXPECT_EQ(read_map_text(longest), format_rescue_map(sample_map()));
  // A map in a directory that does not exist cannot be saved.
  EXPECT_FALSE(save_rescue_map((dir / "none" / "disk.map").string(), sample_map()));
}

// ddrescuelog with the arguments; its exit status and standard output.
struct ToolRun {
  // It stays -1 when the pipe cannot be opened, and is -1 too when the shell ends by a signal, so
  // it never equals an expected exit status.
  int status = -1;
  std::string out;
};
ToolRun ddrescuelog(const std::string& arguments) {
  ToolRun run;
  const std::string command = "LC_ALL=C.UTF-8 ddrescuelog " + arguments + " 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A shell that cannot find the tool exits with 127, so a missing tool gives false here just as a
// failing one does.
bool has_ddrescuelog() { return std::system("ddrescuelog --version >/dev/null 2>&1") == 0; }

TEST(RescueMapWithDdrescuelog, ReadsListsAndTestsVelmarsMaps) {
  if (!has_ddrescuelog()) GTEST_SKIP() << "ddrescuelog (Debian package gddrescue) is not installed";
  TempDir dir;
  const std::string path = (dir / "disk.map").string();
  RescueMap map = sample_map();
  ASSERT_TRUE(save_rescue_map(path, map));
  const ToolRun status = ddrescuelog("-t '" + path + "'");
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("bad-sector:      512 B,  in      1 area(s)"), std::string::npos) << status.out;
  // With -D the exit status tells whether the whole map is finished: 1 here, as sectors 7, 8 and
  // the untried rest are left, and 0 further down once every sector is finished.
  EXPECT_EQ(ddrescuelog("-D '" + path + "'").status, 1);
  // With a block size of 512 the listed numbers are sector numbers: the block at 0xE00 is 7, the
  // one at 0x1000 is 8.
  EXPECT_EQ(ddrescuelog("-b512 -l- '" + path + "'").out, "7\n");
  EXPECT_EQ(ddrescuelog("-b512 -l/ '" + path + "'").out, "8\n");

  // Only the states change; the notes on sectors 3 and 7 stay in the map, and as comments they
  // must not keep the tool from calling it finished.
  for (auto& state : map.sectors) state = SectorState::Finished;
  map.current_status = '+';
  ASSERT_TRUE(save_rescue_map(path, map));
  EXPECT_EQ(ddrescuelog("-D '" + path + "'").status, 0);
  EXPECT_EQ(ddrescuelog("-b512 -l- '" + path + "'").out, "");
}

}  // namespace
}  // namespace velmar::testing
