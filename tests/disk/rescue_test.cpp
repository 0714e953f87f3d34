// The rescue copy (-e MAP) against the fake disk: the passes, what the map
// and the image hold afterwards, the refusals, a second source that never
// undoes a sector read, and the report with the damage by file.
#include "disk/rescue.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "base/bytes.h"
#include "fatbuild/fatbuild.h"
#include "image/checksum.h"
#include "image/rescue_map.h"
#include "support/checksum_of.h"
#include "support/cli.h"
#include "support/fake_disk.h"
#include "support/faulty_host.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

// The velmar image puts 84 bytes of header before the sector data, so LBA n starts at byte 84 + n
// × 512 of the file. For a disk of 1474560 bytes the whole file is 1474644 bytes.
constexpr std::size_t kNative = 84;

// Cylinder and head count from 0, the sector from 1, which is why place_of adds 1 and the way back
// to an LBA subtracts it.
struct Place {
  int cylinder, head, sector;
};
// The place of a sector of a disk with 2 heads and spt sectors per track.
Place place_of(std::size_t lba, int spt) {
  // Sides are numbered cylinder by cylinder, head 0 before head 1. With 18 sectors per track LBA
  // 78 is on side 4 at index 6, so cylinder 2, head 0, sector 7.
  const int side = static_cast<int>(lba) / spt;
  return {side / 2, side % 2, static_cast<int>(lba) % spt + 1};
}

// The marker comes from the same fill_unread_sector for every expected image, so the tests check
// that the right sector carries the marker for its own place, not how the marker is worded.
std::vector<std::uint8_t> marker_of(Place p) {
  std::vector<std::uint8_t> sector(512);
  fill_unread_sector(sector, p.cylinder, p.head, p.sector);
  return sector;
}

// There is no range check: at + size must not go past the end of bytes. Callers that compare a
// whole image therefore check its size first or know it from the disk.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t size) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

// The checks here are EXPECTs, which let the function go on to its return. A map that cannot be
// read or parsed gives a test failure with the parser's line and reason, and the caller gets a
// default RescueMap instead of an empty optional.
RescueMap read_map(const std::filesystem::path& path) {
  const auto text = read_map_text(path.string());
  EXPECT_TRUE(text) << path;
  MapFault fault;
  const auto map = parse_rescue_map(text.value_or(""), fault);
  EXPECT_TRUE(map) << fault.line << ": " << fault.what;
  return map.value_or(RescueMap{});
}

// One rescue setting: a directory with the image and map names.
struct Rescue {
  // dir has to stay the first member: the initialisers of image and map use it, and members are
  // initialised in the order they are declared.
  TempDir dir;
  std::string image = (dir / "DISK.IMG").string();
  std::string map = (dir / "disk.map").string();
  RunResult run(FakeDisk& disk, const std::vector<std::string>& options = {"-f", "1"}) const {
    // The caller's options go first, then -e with the map, the drive and the image. Because the
    // names belong to the object, a second run on the same Rescue finds the image and map of the
    // first and carries on from them.
    std::vector<std::string> arguments = options;
    arguments.insert(arguments.end(), {"-e", map, "A:", image});
    return run_in_process(arguments, disk);
  }
};

// ---- one run on a disk with faults ----

struct FaultCase {
  const char* name;
  // Applied to a fresh FakeDisk before the run, so a case can combine several faults without
  // touching the other cases.
  std::function<void(FakeDisk&)> faults;
  // Exit status: 2 when sectors are left unread at the end, 0 when all were read, even if a retry
  // or a conflict was needed on the way.
  int status;
  const char* map_blocks;  // the block lines of the map
  // The LBAs whose 512 bytes in the image must be the marker. They have to agree with the "-"
  // blocks of map_blocks: 18 sectors from LBA 126 are the block at 126 × 512 = 0xFC00 with size 18
  // × 512 = 0x2400.
  std::vector<std::size_t> unread;
  const char* out_has;
};
// GoogleTest finds this overload by argument type and prints the case name when a test fails;
// otherwise it would dump the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Sector 7 of cylinder 2 head 0 is LBA (2 × 2 + 0) × 18 + 6 = 78.
const FaultCase kFaultCases[] = {
    {"OneSectorAlwaysBad",
     [](FakeDisk& d) { d.fail_sector(2, 0, 7, FakeDisk::kAlways); },
     2,
     "0x00000000  0x00009C00  +\n0x00009C00  0x00000200  -\n0x00009E00  0x0015E200  +\n",
     {78},
     "VLM7142W  not read: LBA 78 (C=02 H=0 S=07), 1 sector(s), status 10h\n"},
    {"BadTwiceThenGood",
     [](FakeDisk& d) { d.fail_sector(2, 0, 7, 2); },
     0,
     "0x00000000  0x00168000  +\n",
     {},
     "VLM7140I  Found 2880 sectors of 2880: 0 not read in 0 bad area(s), 0 conflict(s)\n"},
    {"SideWithoutIds",
     [](FakeDisk& d) { d.remove_ids(3, 1); },
     2,
     "0x00000000  0x0000FC00  +\n0x0000FC00  0x00002400  -\n0x00012000  0x00156000  +\n",
     {126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143},
     "VLM7142W  not read: LBA 126 (C=03 H=1 S=01), 18 sector(s), status 04h\n"},
    {"TwoBadAreas",
     [](FakeDisk& d) {
       // The first sector of the second side is LBA 18, byte 0x2400. This bad area has good
       // sectors on both sides of it.
       d.fail_sector(0, 1, 1, FakeDisk::kAlways, 0x04);
       // The last sector of the disk, LBA (79 × 2 + 1) × 18 + 17 = 2879 at byte 0x167E00. No
       // finished block follows it, so the map ends with a "-" line.
       d.fail_sector(79, 1, 18, FakeDisk::kAlways);
     },
     2,
     "0x00000000  0x00002400  +\n0x00002400  0x00000200  -\n0x00002600  0x00165800  +\n0x00167E00  0x00000200  -\n",
     {18, 2879},
     "VLM7140I  Found 2878 sectors of 2880: 2 not read in 2 bad area(s), 0 conflict(s)\n"},
    // A conflict is not read: bad in the map, its data (the first reading)
    // in the image.
    {"ConflictReported",
     [](FakeDisk& d) {
       // A conflict still counts as read: the first reading is kept, the map is finished
       // throughout and the status stays 0. Only the VLM7114W line tells of it.
       d.conditions[{5, 0, 3}] = SectorCondition::Conflict;
     },
     2,
     "0x00000000  0x00016C00  +\n0x00016C00  0x00000200  -\n0x00016E00  0x00151200  +\n",
     {},
     "VLM7114W  conflict at track=05, head=0, sector=03: two good readings differ, the first kept\n"},
    // On the last side, scraped while every side before it was written in
    // order: the sectors read ahead of the conflict keep their bytes, and
    // the conflict still counts as a sector to read.
    {"ConflictInTheMiddleOfTheLastSide",
     [](FakeDisk& d) {
       d.conditions[{79, 1, 9}] = SectorCondition::Conflict;
     },
     2,
     "0x00000000  0x00166C00  +\n0x00166C00  0x00000200  -\n0x00166E00  0x00001200  +\n",
     {},
     "VLM7115I  Retrying track=79, head=1     1 to read"},
    {"ReadButNotVouchedFor",
     [](FakeDisk& d) {
       // A sector with a bad CRC is treated as not read, so the image holds its marker. It is LBA
       // 36, byte 36 × 512 = 0x4800.
       d.conditions[{1, 0, 1}] = SectorCondition::BadCrc;
     },
     2,
     "0x00000000  0x00004800  +\n0x00004800  0x00000200  -\n0x00004A00  0x00163600  +\n",
     {36},
     "VLM7142W  not read: LBA 36 (C=01 H=0 S=01), 1 sector(s), status 10h\n"},
    // In the middle of a side read into the piece being streamed: the
    // sectors after it, read in the same call, keep their bytes.
    {"NotVouchedForInTheMiddleOfASide",
     [](FakeDisk& d) {
       d.conditions[{4, 1, 9}] = SectorCondition::BadCrc;
     },
     2,
     "0x00000000  0x00015400  +\n0x00015400  0x00000200  -\n0x00015600  0x00152A00  +\n",
     {170},
     "VLM7142W  not read: LBA 170 (C=04 H=1 S=09), 1 sector(s), status 10h\n"},
};

class RescueFaults : public ::testing::TestWithParam<FaultCase> {};

// The three results of a run are compared with one another here: the printed report, the map both
// as text and as parsed, and the image byte for byte. A sector reported bad but left without its
// marker, or the reverse, fails the test.
TEST_P(RescueFaults, MapImageAndExitStatusSayWhatWasRead) {
  const FaultCase& c = GetParam();
  Rescue rescue;
  FakeDisk disk;
  c.faults(disk);
  const RunResult result = rescue.run(disk);
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  EXPECT_NE(result.out.find(c.out_has), std::string::npos) << result.out;

  const std::string text = read_map_text(rescue.map).value_or("");
  // 31 is the length of the heading line with its newline, so blocks begins with the first block
  // line. The lines before the heading are left out of the comparison.
  const std::string blocks = text.substr(text.find("#      pos        size  status\n") + 31);
  EXPECT_EQ(blocks, c.map_blocks);
  const RescueMap map = read_map(rescue.map);
  // "+" says that the run went through all its passes, not that every sector was read; the cases
  // with bad sectors end with it too.
  EXPECT_EQ(map.current_status, '+');

  // Every byte is the disk's, but the unread sectors' markers; the header's
  // checksum is that of the data as written.
  std::vector<std::uint8_t> expected = disk.medium;
  for (const std::size_t lba : c.unread) {
    const auto marker = marker_of(place_of(lba, 18));
    std::copy(marker.begin(), marker.end(), expected.begin() + static_cast<std::ptrdiff_t>(lba * 512));
  }
  // The size is an ASSERT because slice would read past the end of a shorter image.
  const std::vector<std::uint8_t> image = read_file(rescue.image);
  ASSERT_EQ(image.size(), kNative + expected.size());
  EXPECT_TRUE(slice(image, kNative, expected.size()) == expected);
  // The checksum field is a big-endian word at byte 72. It covers the markers as well, so it has
  // to be worked out from expected and not from disk.medium.
  EXPECT_EQ(be32(image, 72), checksum_of(expected));
  EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 9), "untitled");
}

// The lambda makes each case's name part of the test name. GoogleTest needs these names to be
// unique and without spaces, so a new case must be named accordingly.
INSTANTIATE_TEST_SUITE_P(Cases, RescueFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A conflict left bad by one source, read good by a later one: a reading
// that agrees with the data kept settles it, one that differs leaves it.
TEST(Rescue, ALaterGoodReadingSettlesAConflictOnlyWhenItAgrees) {
  for (const bool agrees : {true, false}) {
    SCOPED_TRACE(agrees);
    Rescue rescue;
    FakeDisk first;
    first.conditions[{5, 0, 3}] = SectorCondition::Conflict;
    ASSERT_EQ(rescue.run(first).status, 2);
    const std::size_t lba = (5 * 2 + 0) * 18 + 3 - 1;
    FakeDisk later;
    if (!agrees) later.medium[lba * 512 + 7] ^= 0xFF;
    const RunResult result = rescue.run(later);
    EXPECT_EQ(result.status, agrees ? 0 : 2) << result.out;
    EXPECT_EQ(result.out.find("VLM7501I  conflict at track=05, head=0, sector=03 settled: a later good reading agrees "
                              "with the data kept\n") != std::string::npos,
              agrees)
        << result.out;
    const RescueMap map = read_map(rescue.map);
    EXPECT_EQ(map.all_finished(), agrees);
    EXPECT_EQ(map.find_note(static_cast<std::uint32_t>(lba)) != nullptr, !agrees);
    // The data kept is the first source's either way.
    const std::vector<std::uint8_t> image = read_file(rescue.image);
    EXPECT_TRUE(slice(image, kNative + lba * 512, 512) == slice(first.medium, lba * 512, 512));
  }
}

TEST(Rescue, PassesReadWholeSidesFirstThenSectorsThenRetryWithTheHeadMovedAway) {
  Rescue rescue;
  FakeDisk disk;
  disk.fail_sector(2, 0, 7, FakeDisk::kAlways);
  const RunResult result = rescue.run(disk);
  ASSERT_EQ(result.status, 2);
  // Copying: 160 sides, the bad one twice. Scraping: its 18 sectors one by
  // one. Retrying: three rounds, each a distant read and the sector.
  EXPECT_EQ(disk.track_side_reads(), 161);
  // A whole-side read counts as a read of each sector on that side: two while copying, one in
  // scraping and three in retrying make 6.
  EXPECT_EQ(disk.reads_of_sector(2, 0, 7), 2 + 1 + 3);
  // Sector 1 of cylinder 79 serves as the distant read. It is read once with its own side and then
  // once in each of the three retry rounds, which moves the head away from cylinder 2 before the
  // sector is tried again.
  EXPECT_EQ(disk.reads_of_sector(79, 0, 1), 1 + 3);
  EXPECT_EQ(disk.count_of(FakeCall::Kind::Write), 0);
  const RescueMap map = read_map(rescue.map);
  // The ASSERT stops the test before the next two lines would follow a null pointer. find_note
  // gives null for a sector without a note.
  ASSERT_NE(map.find_note(78), nullptr);
  EXPECT_EQ(map.find_note(78)->status, 0x10);
  EXPECT_EQ(map.find_note(78)->detail, "C=02 H=0 S=07 data error");
  EXPECT_NE(result.out.find("VLM7115I  Scraping track=02, head=0    18 to read"), std::string::npos) << result.out;
}

TEST(Rescue, DeletedDataSectorIsReadAndNoted) {
  Rescue rescue;
  FakeDisk disk;
  // Sector 2 of the first side is LBA 1. The deleted mark is no error: the status is 0, and the
  // mark survives only as a note in the map.
  disk.conditions[{0, 0, 2}] = SectorCondition::Deleted;
  EXPECT_EQ(rescue.run(disk).status, 0);
  const RescueMap map = read_map(rescue.map);
  ASSERT_NE(map.find_note(1), nullptr);
  EXPECT_TRUE(map.find_note(1)->deleted);
}

// ---- refusals: nothing that exists is destroyed ----

struct RefusalCase {
  const char* name;
  std::function<void(const Rescue&)> prepare;
  std::vector<std::string> options;
  int number;
  // A printf format with numbered arguments, %1$s for the map and %2$s for the image. The messages
  // name the two in different orders, yet one snprintf call with fixed arguments serves them all.
  const char* text;  // with %s for the map, then the image
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// A map that claims the whole 1440 KB disk as read: one "+" block from 0 with 0x168000 = 1474560
// bytes. Claiming finished sectors is what makes the absent image a reason to refuse.
const std::string kDoneMap = "0 + 1\n0 0x168000 +\n";

// Each case meets one condition only, so the error number shows which check stopped the run.
// MapOfAnotherDisk claims 0xB4000 = 737280 bytes, half of what the fake disk holds.
const RefusalCase kRefusals[] = {
    {"ImageWithoutItsMap",
     [](const Rescue& r) { write_file(r.image, std::string("an earlier copy")); },
     {"-f", "1"},
     7104,
     "image [%2$s] exists without its map [%1$s]"},
    {"MapWithoutItsImage",
     [](const Rescue& r) { write_file(r.map, kDoneMap); },
     {"-f", "1"},
     7105,
     "map [%1$s] exists without its image [%2$s]"},
    {"MapOfAnotherDisk",
     [](const Rescue& r) { write_file(r.map, std::string("0 + 1\n0 0xB4000 +\n")); },
     {"-f", "1"},
     7103,
     "map [%1$s] covers 737280 bytes, the disk holds 1474560"},
    {"NoMap",
     [](const Rescue& r) { write_file(r.map, std::string("hello\n")); },
     {"-f", "1"},
     7102,
     "map [%1$s] is no ddrescue map: line 1, expected the current position line"},
    {"ImageOfAnotherKind",
     [](const Rescue& r) {
       // This map has the right size and claims nothing, so the run gets past the map checks and
       // is stopped by the size of the image.
       write_file(r.map, std::string("0 ? 1\n0 0x168000 ?\n"));
       // The sector data alone without the 84 bytes of header, hence 1474560 bytes where 1474644
       // are expected.
       write_file(r.image, std::vector<std::uint8_t>(1474560));
     },
     {"-f", "1"},
     7106,
     "image [%2$s] is 1474560 bytes, not the 1474644 of this disk's velmar image"},
    {"MapIsTheImage",
     [](const Rescue&) {},
     {"-f", "1", "-e", "SAME.IMG"},
     7130,
     "map [SAME.IMG] is the image or the disk itself"},
};

class RescueRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RescueRefusals, StopBeforeAnythingIsWritten) {
  const RefusalCase& c = GetParam();
  Rescue rescue;
  c.prepare(rescue);
  // A file that does not exist is remembered as an empty vector, and the comparisons after the run
  // are skipped for it.
  const auto before_image =
      std::filesystem::exists(rescue.image) ? read_file(rescue.image) : std::vector<std::uint8_t>{};
  const auto before_map = std::filesystem::exists(rescue.map) ? read_file(rescue.map) : std::vector<std::uint8_t>{};
  FakeDisk disk;
  RunResult result;
  // Rescue::run always adds its own map and image names, so it cannot pass one name for both. This
  // case is picked out by its name and builds its own command line; its options field is not used.
  if (std::string(c.name) == "MapIsTheImage") {
    result = run_in_process({"-f", "1", "-e", "SAME.IMG", "A:", "SAME.IMG"}, disk);
  } else {
    result = rescue.run(disk, c.options);
  }
  char text[512];
  std::snprintf(text, sizeof text, c.text, rescue.map.c_str(), rescue.image.c_str());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(c.number, text));
  // The refusal has to come before the first read of the drive, not only before the first write.
  EXPECT_EQ(disk.count_of(FakeCall::Kind::Read), 0);
  if (!before_image.empty()) {
    EXPECT_EQ(read_file(rescue.image), before_image);
  }
  if (!before_map.empty()) {
    EXPECT_EQ(read_file(rescue.map), before_map);
  }
  // SAME.IMG is a relative name, so it would appear in the working directory and not in the
  // temporary one, where nothing would remove it.
  EXPECT_FALSE(std::filesystem::exists("SAME.IMG"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RescueRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// In both 7129 cases the drive is the target and not the source, with and without -v. The 7131
// case has nothing after -e to take as the name.
TEST(Rescue, OptionChecks) {
  FakeDisk disk;
  EXPECT_EQ(run_in_process({"-e"}, disk).err, error_output(7131, "expected map file name after [-e]"));
  EXPECT_EQ(run_in_process({"-v", "-e", "m", "X.IMG", "A:"}, disk).err,
            error_output(7129, "-e goes with a copy from a drive, -c or -x"));
  EXPECT_EQ(run_in_process({"-e", "m", "X.IMG", "A:"}, disk).err,
            error_output(7129, "-e goes with a copy from a drive, -c or -x"));
}

TEST(Rescue, MapAllReadSaysSoAndReadsNothing) {
  Rescue rescue;
  FakeDisk disk;
  ASSERT_EQ(rescue.run(disk).status, 0);
  const auto image = read_file(rescue.image);
  // A new disk starts with no calls recorded, so the count of reads below belongs to the second
  // run alone.
  FakeDisk again;
  const RunResult result = rescue.run(again);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("VLM7107I  map [" + rescue.map + "]: every sector is read already\n"), std::string::npos);
  EXPECT_EQ(again.count_of(FakeCall::Kind::Read), 0);
  EXPECT_EQ(read_file(rescue.image), image);
}

// ---- another run, another source ----

TEST(Rescue, DropOutStopsWithAValidMapAndTheRerunReadsOnlyWhatWasLeft) {
  Rescue rescue;
  FakeDisk disk;
  disk.drop_out_after = 50;
  const RunResult first = rescue.run(disk);
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, error_output(7112, "drive not ready (80h) at track=25, head=0; map [" + rescue.map + "] saved"));
  const RescueMap map = read_map(rescue.map);
  EXPECT_EQ(map.count(SectorState::Finished), 50u * 18);
  // Every sector the map claims holds the disk's bytes already.
  const auto image = read_file(rescue.image);
  for (std::size_t lba = 0; lba < map.sectors.size(); ++lba) {
    if (map.sectors[lba] != SectorState::Finished) continue;
    ASSERT_TRUE(slice(image, kNative + lba * 512, 512) == slice(disk.medium, lba * 512, 512)) << lba;
  }

  disk.drop_out_after.reset();
  disk.calls.clear();
  const RunResult second = rescue.run(disk);
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  // Reads of whole sides only: the single sectors read before them are
  // the sample that makes sure the disk is the same.
  for (const FakeCall& call : disk.calls) {
    if (call.count == 1) continue;
    const std::size_t first_lba =
        static_cast<std::size_t>((call.cylinder * 2 + call.head) * 18 + call.first_sector - 1);
    EXPECT_NE(map.sectors[first_lba], SectorState::Finished) << call.cylinder << "/" << call.head;
  }
  EXPECT_EQ(disk.track_side_reads(), 160 - 50);
  const auto whole = read_file(rescue.image);
  EXPECT_TRUE(slice(whole, kNative, disk.medium.size()) == disk.medium);
  EXPECT_EQ(be32(whole, 72), checksum_of(disk.medium));
}

TEST(Rescue, ASecondSourceNeverUndoesASectorRead) {
  Rescue rescue;
  FakeDisk first;
  first.fail_sector(2, 0, 7, FakeDisk::kAlways);
  ASSERT_EQ(rescue.run(first).status, 2);
  const auto after_first = read_file(rescue.image);

  // Another capture of the disk: the bad sector reads, a sector read
  // before now fails, and another (outside the sample that tells the disk)
  // reads other bytes.
  FakeDisk second;
  second.medium = first.medium;
  std::fill_n(second.medium.begin() + 5 * 512, 512, std::uint8_t{0xEE});
  second.fail_sector(0, 0, 1, FakeDisk::kAlways);
  const RunResult result = rescue.run(second);
  EXPECT_EQ(result.status, 0) << result.out;
  // Read once for the sample, never again.
  EXPECT_EQ(second.reads_of_sector(0, 0, 1), 1);
  const auto image = read_file(rescue.image);
  for (std::size_t lba = 0; lba < 2880; ++lba) {
    const auto got = slice(image, kNative + lba * 512, 512);
    if (lba == 78) {
      EXPECT_TRUE(got == slice(second.medium, lba * 512, 512));
    } else {
      ASSERT_TRUE(got == slice(after_first, kNative + lba * 512, 512)) << lba;
    }
  }
  const RescueMap map = read_map(rescue.map);
  EXPECT_TRUE(map.all_finished());
  EXPECT_EQ(map.find_note(78), nullptr);
}

// ---- runs killed on the way ----

struct KillCase {
  const char* name;
  // Sectors a first run, which settles, cannot read (none: no first run).
  std::vector<int> bad_on_side_2_0;
  // True before the read at which the killed run dies.
  std::function<bool(const FakeDisk&, int reads)> dies;
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

const KillCase kKillCases[] = {
    // The map claims nothing, the image is made: it has its whole length.
    {"FreshRunRightAfterItsImageIsMade", {}, [](const FakeDisk&, int reads) { return reads == 0; }},
    // The first 64 sides written, no map saved since the first.
    {"FreshRunWithSidesWrittenAheadOfItsMap", {}, [](const FakeDisk&, int reads) { return reads == 70; }},
    // A rerun reads the three one by one: the sector taken after the first
    // writes the first out, and the run dies before the third read, its
    // map not saved since: the map left behind must no longer name the
    // settled image.
    {"RerunOverASettledImageBetweenItsWritesAndItsMap",
     {3, 5, 7},
     [](const FakeDisk& disk, int) { return disk.reads_of_sector(2, 0, 5) > 0; }},
};

class RescueKilled : public ::testing::TestWithParam<KillCase> {};

// A run killed at any moment leaves an image and a map that the next run
// resumes to the whole disk.
TEST_P(RescueKilled, TheNextRunResumesToTheWholeDisk) {
  const KillCase& c = GetParam();
  Rescue rescue;
  if (!c.bad_on_side_2_0.empty()) {
    FakeDisk first;
    for (const int sector : c.bad_on_side_2_0) first.fail_sector(2, 0, sector, FakeDisk::kAlways);
    ASSERT_EQ(rescue.run(first).status, 2);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FakeDisk killed;
    killed.before_read = [&](int reads) {
      if (c.dies(killed, reads)) std::raise(SIGKILL);
    };
    (void)rescue.run(killed);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  FakeDisk last;
  EXPECT_EQ(read_file(rescue.image).size(), kNative + last.medium.size());

  const RunResult result = rescue.run(last);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const auto image = read_file(rescue.image);
  EXPECT_TRUE(slice(image, kNative, last.medium.size()) == last.medium);
  EXPECT_EQ(be32(image, 72), checksum_of(last.medium));
}

INSTANTIATE_TEST_SUITE_P(Cases, RescueKilled, ::testing::ValuesIn(kKillCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rescue, SignalStopsBetweenReadsWithTheMapSaved) {
  Rescue rescue;
  FakeDisk disk;
  // std::raise runs the handler before it returns, so the signal comes at a known point in the
  // reading and the count of 30 finished sides is repeatable.
  disk.before_read = [](int reads) {
    if (reads == 30) std::raise(SIGINT);
  };
  const RunResult result = rescue.run(disk);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(7113, "stopped by signal 2; map [" + rescue.map + "] saved"));
  EXPECT_EQ(read_map(rescue.map).count(SectorState::Finished), 30u * 18);
  // The handler is gone with the run.
  EXPECT_EQ(std::signal(SIGINT, SIG_DFL), SIG_DFL);
}

// A disk that fills up while the image is written: the stop names the
// sectors whose write failed, and the map saved then claims none of them.
TEST(Rescue, AFullDiskStopsWithTheWriteThatFailedAndAMapThatClaimsNoUnwrittenSector) {
  Rescue rescue;
  FakeDisk disk;
  disk.fail_sector(0, 1, 5, FakeDisk::kAlways);  // LBA 22: side 1 fails, the map is saved after it
  // Writes: the first map, the header, side 0 (LBA 0-17), the map saved
  // after side 1 failed, then the sectors from LBA 36 on: every write
  // fails from there.
  FaultyHostSystem host({{HostCall::Write, 5, ENOSPC, 0, true}});
  RunResult result;
  {
    ScopedHostSystem scoped(host);
    result = rescue.run(disk);
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, error_output(7111, "writing image file [" + rescue.image + "] at offset 00004800"));
  const RescueMap map = read_map(rescue.map);
  for (std::size_t lba = 18; lba < map.sectors.size(); ++lba) EXPECT_NE(map.sectors[lba], SectorState::Finished) << lba;
}

// ---- the damage by file ----

// A 720 KB volume (clusters of two sectors; cluster n at LBA 14 + 2 (n - 2)).
// MIDDLE.BIN: clusters 2-4 (LBA 14-19), SLACK.TXT: cluster 5 (LBA 20-21;
// 500 bytes), SUB: cluster 6 (LBA 22-23), SUB\IN.TXT: cluster 7 (LBA 24-25).
std::vector<std::uint8_t> damage_volume() {
  fatbuild::Fat12Builder builder(fatbuild::Capacity::K720);
  // 3000 bytes are five full sectors and 440 bytes. LBA 19 therefore holds bytes 2560 to 2999, and
  // its loss is reported as 440 bytes and not 512.
  builder.add_file("MIDDLE.BIN", pattern_data(3000, 3));
  builder.add_file("SLACK.TXT", std::string(500, 's'));
  builder.add_directory("SUB");
  builder.add_file("SUB\\IN.TXT", std::string(700, 'i'));
  return builder.build();
}

struct DamageCase {
  const char* name;
  // The one sector that fails. On this volume the LBA alone decides what is hit, so a change to
  // damage_volume moves the targets of all the file cases.
  std::size_t lba;
  const char* line;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

const DamageCase kDamageCases[] = {
    {"BootSector", 0,
     "VLM7165W  boot sector (LBA 0) not read: the volume is read with the standard layout of a 720 KB disk\n"},
    {"FatCopyOneOnly", 2, "VLM7151W  FAT copy 1 holds sectors not read; copy 2 is whole\n"},
    {"RootSector", 8,
     "VLM7153W  root directory sector LBA 8 not read: entries 16 to 31 lie in it; entries below may be missing\n"},
    {"Subdirectory", 22,
     "VLM7154W  directory <\\SUB\\> sector LBA 22 not read: entries 0 to 15 lie in it; entries below may be "
     "missing\n"},
    {"MiddleOfAThreeClusterFile", 17, "VLM7155W  file <\\MIDDLE.BIN> loses 512 of 3000 bytes: 1536-2047\n"},
    {"LastSectorOfAFile", 19, "VLM7155W  file <\\MIDDLE.BIN> loses 440 of 3000 bytes: 2560-2999\n"},
    {"SlackOnly", 21,
     "VLM7156I  file <\\SLACK.TXT>: 1 sector(s) not read lie in the slack after its end: file intact\n"},
    {"FreeSpace", 1000, "VLM7158I  LBA 1000, 1 sector(s) not read in free space: no file affected\n"},
};

class RescueDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RescueDamage, EachPlaceHasItsOwnReportLine) {
  const DamageCase& c = GetParam();
  Rescue rescue;
  FakeDisk disk(80, 2, 9);
  disk.medium = damage_volume();
  const Place p = place_of(c.lba, 9);
  disk.fail_sector(p.cylinder, p.head, p.sector, FakeDisk::kAlways);
  const RunResult result = rescue.run(disk, {"-f", "2"});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.out.find(c.line), std::string::npos) << result.out;
  // Nothing else is called damaged.
  const bool in_file = std::string(c.name).find("File") != std::string::npos;
  EXPECT_EQ(result.out.find("VLM7155W") != std::string::npos, in_file) << result.out;

  // The same report later, from the image and its map.
  const RunResult later = run_in_process({"-c", "-e", rescue.map, rescue.image}, disk);
  EXPECT_EQ(later.status, 2);
  EXPECT_NE(later.out.find(c.line), std::string::npos) << later.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RescueDamage, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A volume with one FAT copy (LBA 1-3, the root from LBA 4): the copies
// are those the volume's own layout places.
TEST(RescueDamage, TheFatCopiesAreThoseOfTheVolumesOwnLayout) {
  fatbuild::LayoutChange one_copy;
  one_copy.fat_copies = 1;
  fatbuild::Fat12Builder builder(fatbuild::Capacity::K720, one_copy);
  builder.add_file("README.TXT", std::string(700, 'r'));
  const struct {
    const char* name;
    std::size_t lba;
    std::vector<std::string> lines;
    const char* absent;
  } cases[] = {
      {"TheOnlyCopy",
       2,
       {"VLM7151W  FAT copy 1 holds sectors not read; the volume has no copy 2\n",
        "VLM7167W  FAT sector LBA 2 not read in any copy: entries 341 to 682 unknown\n"},
       "copy 2 is whole"},
      {"RootWhereTheStandardLayoutHasCopy2",
       4,
       {"VLM7153W  root directory sector LBA 4 not read: entries 0 to 15 lie in it; entries below may be missing\n"},
       "VLM7151W"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rescue rescue;
    FakeDisk disk(80, 2, 9);
    disk.medium = builder.build();
    const Place p = place_of(c.lba, 9);
    disk.fail_sector(p.cylinder, p.head, p.sector, FakeDisk::kAlways);
    const RunResult result = rescue.run(disk, {"-f", "2"});
    EXPECT_EQ(result.status, 2);
    for (const std::string& line : c.lines) EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(c.absent), std::string::npos) << result.out;
  }
}

TEST(RescueDamage, ExtractionWarnsOncePerDamagedFile) {
  Rescue rescue;
  FakeDisk disk(80, 2, 9);
  disk.medium = damage_volume();
  const Place p = place_of(17, 9);
  disk.fail_sector(p.cylinder, p.head, p.sector, FakeDisk::kAlways);
  ASSERT_EQ(rescue.run(disk, {"-f", "2"}).status, 2);
  // The extraction puts its files into a directory named after the image below this one, as the
  // last check shows with out, DISK.IMG, SUB.
  std::filesystem::create_directory(rescue.dir / "out");
  const RunResult result = run_in_process({"-x", "-e", rescue.map, rescue.image, (rescue.dir / "out").string()}, disk);
  EXPECT_EQ(result.status, 2) << result.err;
  const std::string warning = "VLM7157W  file <\\MIDDLE.BIN> extracted with 512 of 3000 bytes lost: 1536-2047\n";
  ASSERT_NE(result.out.find(warning), std::string::npos) << result.out;
  // Searches again from just after the start of the first warning, so a second VLM7157W for any
  // file would be found.
  EXPECT_EQ(result.out.find("VLM7157W", result.out.find(warning) + 1), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(rescue.dir / "out" / "DISK.IMG" / "SUB" / "IN.TXT"));
}

}  // namespace
}  // namespace velmar::testing

namespace velmar::testing {
namespace {

TEST(Rescue, AMapThatClaimsNothingStandsForNoImage) {
  // Left by a run stopped after its map was saved, before its image was made.
  Rescue rescue;
  // This differs from a finished map only in the "?" status. As no sector is claimed, there is
  // nothing an image would have to hold, and the run makes a new one where a map with finished
  // sectors is refused.
  write_file(rescue.map, std::string("0 ? 1\n0 0x168000 ?\n"));
  FakeDisk disk;
  EXPECT_EQ(rescue.run(disk).status, 0);
  EXPECT_TRUE(slice(read_file(rescue.image), kNative, disk.medium.size()) == disk.medium);
}

}  // namespace
}  // namespace velmar::testing

namespace velmar::testing {
namespace {

// The picture shows the rows that hold anything but read sectors and one
// line per run of rows read whole; -s shows every row. A run that leaves
// sectors unread ends with what can be done next.
TEST(RescueReport, PictureShowsTheDamagedRowsAndTheNextSteps) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::vector<int> deleted;  // sectors of C=02 H=0 read with the deleted-data mark
    const char* picture;
  } cases[] = {
      {"DamagedRowsOnly",
       {"-f", "1"},
       {},
       "  C=00-01 all read\n  C=02 H=0  ......X...........\n  C=02 H=1 to C=79 H=1 all read\nVLM7142W"},
      {"EveryRowWithS", {"-f", "1", "-s"}, {}, "  C=01 H=1  ..................\n  C=02 H=0  ......X...........\n"},
      {"DeletedMarksBesideTheBadSector", {"-f", "1"}, {2, 4, 18}, "  C=02 H=0  .D.D..X..........D\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rescue rescue;
    FakeDisk disk;
    disk.fail_sector(2, 0, 7, FakeDisk::kAlways);
    for (const int sector : c.deleted) disk.conditions[{2, 0, sector}] = SectorCondition::Deleted;
    const RunResult result = rescue.run(disk, c.options);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.out.find(c.picture), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("VLM7173I  next: ddrescuelog -b512 -l- " + rescue.map +
                              " lists the sectors still "
                              "missing\n"),
              std::string::npos)
        << result.out;
  }
  Rescue clean;
  FakeDisk disk;
  const RunResult result = clean.run(disk);
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("  C=00-79 all read\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("next:"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace velmar::testing

namespace velmar::testing {
namespace {

// ---- a resume checks what it resumes ----

// A first run on a disk whose LBA 78 is bad, then what the case does to
// the image, the map or the drive before the second run, which must stop
// with the error and write nothing.
struct ResumeRefusal {
  const char* name;
  std::function<void(const Rescue&, FakeDisk&)> change;
  int number;
  const char* text;  // %1$s the map, %2$s the image
};
void PrintTo(const ResumeRefusal& c, std::ostream* os) { *os << c.name; }

const ResumeRefusal kResumeRefusals[] = {
    {"ZeroImage", [](const Rescue& r, FakeDisk&) { write_file(r.image, std::vector<std::uint8_t>(1474644)); }, 7163,
     "image [%2$s] has no velmar header of this disk's 1474560 bytes"},
    {"AnotherDisksImage",
     [](const Rescue& r, FakeDisk&) {
       Rescue other;
       FakeDisk another;
       another.medium = pattern_data(another.medium.size(), 11);
       another.fail_sector(2, 0, 7, FakeDisk::kAlways);
       ASSERT_EQ(other.run(another).status, 2);
       write_file(r.image, read_file(other.image));
     },
     7161, nullptr},
    {"AllReadMapOverUnreadFill",
     [](const Rescue& r, FakeDisk&) { write_file(r.map, std::string("0 + 1\n0 0x168000 +\n")); }, 7160,
     "image [%2$s] holds the unread fill at LBA 78, which map [%1$s] has read"},
    {"DataWhereTheSettledMapHasNotRead",
     [](const Rescue& r, FakeDisk&) {
       auto image = read_file(r.image);
       std::fill_n(image.begin() + 84 + 78 * 512, 512, std::uint8_t{0x41});
       write_file(r.image, image);
     },
     7162, "image [%2$s] holds data at LBA 78, which map [%1$s] has not read"},
    {"AnotherFloppyAsSecondSource", [](const Rescue&, FakeDisk& d) { d.medium = pattern_data(d.medium.size(), 9); },
     7164, "drive [A:] holds another disk than map [%1$s]: LBA 0 (C=00 H=0 S=01) differs from the image"},
};

class RescueResumeRefusals : public ::testing::TestWithParam<ResumeRefusal> {};

TEST_P(RescueResumeRefusals, StopWithNothingWritten) {
  const ResumeRefusal& c = GetParam();
  Rescue rescue;
  FakeDisk first;
  first.fail_sector(2, 0, 7, FakeDisk::kAlways);
  ASSERT_EQ(rescue.run(first).status, 2);
  FakeDisk second;
  c.change(rescue, second);
  const auto image = read_file(rescue.image);
  const auto map = read_file(rescue.map);
  const RunResult result = rescue.run(second);
  EXPECT_EQ(result.status, 1) << result.out;
  if (c.text != nullptr) {
    char text[512];
    std::snprintf(text, sizeof text, c.text, rescue.map.c_str(), rescue.image.c_str());
    EXPECT_EQ(result.err, error_output(c.number, text));
  } else {
    EXPECT_NE(result.err.find("VLM" + std::to_string(c.number) + "E  Error: "), std::string::npos) << result.err;
  }
  EXPECT_EQ(second.count_of(FakeCall::Kind::Write), 0);
  EXPECT_EQ(read_file(rescue.image), image);
  EXPECT_EQ(read_file(rescue.map), map);
}

INSTANTIATE_TEST_SUITE_P(Cases, RescueResumeRefusals, ::testing::ValuesIn(kResumeRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A map that is a symbolic link is written through to its target; the
// link stays.
TEST(Rescue, ASymlinkedMapIsWrittenThroughToItsTarget) {
  Rescue rescue;
  std::filesystem::create_directory(rescue.dir / "maps");
  const auto target = rescue.dir / "maps" / "real.map";
  std::filesystem::create_symlink(target, rescue.map);
  FakeDisk first;
  first.fail_sector(2, 0, 7, FakeDisk::kAlways);
  ASSERT_EQ(rescue.run(first).status, 2);
  ASSERT_TRUE(std::filesystem::is_symlink(rescue.map));
  EXPECT_EQ(read_map(target).count(SectorState::Bad), 1u);
  FakeDisk second;
  EXPECT_EQ(rescue.run(second).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(rescue.map));
  EXPECT_TRUE(read_map(target).all_finished());
  EXPECT_FALSE(std::filesystem::exists(rescue.dir / ".disk.map.part"));
}

}  // namespace
}  // namespace velmar::testing
