// Long (VFAT) names and code-page names under -n: a volume built with
// every case a real or crafted floppy holds, and volumes mtools made.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fat/fat_fixture.h"
#include "fat/long_name.h"
#include "fat/mtools_shell.h"

namespace velmar::testing {
namespace {

// UTF-8 text as UTF-16 units (the test's names hold no invalid text).
std::u16string utf16(std::string_view text) {
  std::u16string units;
  // One character is decoded per pass and i moves on by its whole byte length. A lead byte that
  // promises more bytes than the text has would index past its end, so callers pass complete
  // UTF-8.
  for (std::size_t i = 0; i < text.size();) {
    // The cast keeps bytes from 0x80 up positive where char is signed. Without it the lead-byte
    // tests below would not match.
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t c = byte;
    std::size_t length = 1;
    // The thresholds run from the highest down because a four-byte lead such as 0xF0 also
    // satisfies the 0xE0 and 0xC0 tests.
    if (byte >= 0xF0) {
      c = byte & 0x07u, length = 4;
    } else if (byte >= 0xE0) {
      c = byte & 0x0Fu, length = 3;
    } else if (byte >= 0xC0) {
      c = byte & 0x1Fu, length = 2;
    }
    // Each continuation byte adds six bits. For é (C3 A9) the lead leaves 3, and (3 << 6) | 0x29
    // gives 0xE9.
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    i += length;
    // A character past 0xFFFF needs two units. U+1F600 less 0x10000 is 0xF600, whose top ten bits
    // give 0xD83D and whose low ten give 0xDE00, so it counts twice towards the length of a long
    // name.
    if (c >= 0x10000) {
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

// Takes a piece of text and not a char, since é is two bytes in UTF-8 and std::string(n, c) can
// repeat just one.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Whether iconv, reading UTF-8 strictly, takes the text whole.
bool is_strict_utf8(const std::string& text) {
  TempDir scratch;
  write_file(scratch / "printed", text);
  return std::system(("LC_ALL=C.UTF-8 iconv -f UTF-8 -t UTF-8 '" + (scratch / "printed").string() + "' >/dev/null 2>&1")
                         .c_str()) == 0;
}

// The slots in front of one short entry, record by record: which runs make
// a long name for it.
TEST(LongNameSlots, ValidOnlyInOrderWithTheEntrysChecksum) {
  using Slots = std::vector<std::array<std::uint8_t, 32>>;
  // The slots and the entry they are judged against both come from this one name, so the checksums
  // agree and each refusal below has another cause.
  const auto short_name = fb::fat_name("NAME~1.TXT");
  const auto slots_of = [&](std::string_view name) { return fb::long_name_slots(utf16(name), short_name); };
  const std::string thirteen = "thirteen char";
  const std::string twenty_six = thirteen + thirteen;
  Slots wrong_cluster = slots_of("a name.txt");
  // Bytes 26 and 27 of a slot lie where a short entry keeps its first cluster, and VFAT requires
  // them to be zero.
  wrong_cluster[0][26] = 2;
  Slots no_units = slots_of("x");
  // Bytes 1 and 2 hold the slot's first UTF-16 unit. Zero there ends the name before it has a
  // character.
  no_units[0][1] = 0;
  no_units[0][2] = 0;
  std::array<std::uint8_t, 32> deleted = slots_of("x")[0];
  // 0xE5 in the first byte marks a directory record as deleted. It overwrites the sequence number
  // and the 0x40 mark.
  deleted[0] = 0xE5;
  std::array<std::uint8_t, 32> entry_record{};
  std::copy(short_name.begin(), short_name.end(), entry_record.begin());
  // Byte 11 holds the attributes: 0x20 is the archive bit, while 0x0F would make the record a
  // slot. The remaining bytes stay zero, so the file's size is 0.
  entry_record[11] = 0x20;
  Slots then_other = slots_of("lost.txt");
  then_other.push_back(entry_record);  // an entry the walk passes over (a file of size 0)
  // A slot holds 13 units, so 260 units fill exactly 20 slots.
  Slots twenty_one = slots_of(std::string(260, 'x'));
  twenty_one.insert(twenty_one.begin() + 1, twenty_one[1]);
  // The first record in the vector is the last slot of the name, the one that carries 0x40. Its
  // low bits give the number of slots, here one more than the 20 that VFAT allows.
  twenty_one[0][0] = 0x40 | 21;
  struct Case {
    const char* what;
    Slots records;
    // std::nullopt means that the slots make no long name and the entry keeps its short one.
    std::optional<std::string> name;
  };
  // Names of 13 and 26 units fill their slots to the end, leaving no room for the terminating
  // zero, and must still be accepted. 260 units fit the slot count but exceed the limit of 255
  // units.
  const Case cases[] = {
      {"no end mark in a full slot", slots_of(thirteen), thirteen},
      {"two full slots", slots_of(twenty_six), twenty_six},
      {"260 units in 20 slots", slots_of(std::string(260, 'x')), std::nullopt},
      {"21 slots", twenty_one, std::nullopt},
      {"a cluster field", wrong_cluster, std::nullopt},
      {"no unit before the end", no_units, std::nullopt},
      {"a deleted slot in front", {deleted, slots_of("kept.txt")[0]}, "kept.txt"},
      {"a record between", then_other, std::nullopt},
      {"no slots", {}, std::nullopt},
  };
  // One entry serves all the cases, as name_for is asked about the same short name each time.
  DirectoryEntry entry = read_directory_entry(entry_record);
  for (const Case& c : cases) {
    // take gathers state from record to record, so each case starts with a new object. Otherwise
    // slots left from one case could reach the next.
    LongNameSlots slots;
    for (const auto& record : c.records) slots.take(record);
    EXPECT_EQ(slots.name_for(entry), c.name) << c.what;
  }
}

// The fixture: every case of long names, in the root and in a directory
// with a long name of its own.
const std::string kLong255 = std::string(251, 'n') + ".txt";
// 252 + 4 = 256 units, one over the VFAT limit, so this name is refused although its slots are in
// order and carry the right checksum.
const std::string kLong256 = std::string(252, 'n') + ".txt";
// Within the VFAT limit, but longer than the 255 bytes common host file systems allow for a name.
// It is therefore a valid long name that no extracted file can bear.
const std::string kWide255 = repeated("é", 251) + ".txt";  // 255 units, 506 bytes

std::vector<std::uint8_t> long_name_volume() {
  // Clusters are handed out in the order of the calls below, from 2 on, and each file here fits in
  // one. Adding, moving or removing a file shifts the cluster and offset columns in the expected
  // listings further down.
  fb::Fat12Builder builder(fb::Capacity::K1440);
  const auto named = [&](std::string_view long_name, std::string_view short_name, std::string_view data,
                         std::string_view directory = "") {
    // The slots have to go in directly before their short entry, since a long name belongs to the
    // entry that follows it. The same short name is passed to both calls so that the checksum
    // matches.
    builder.add_long_name(directory, utf16(long_name), short_name);
    const std::string path = directory.empty() ? std::string(short_name)
                                               : std::string(directory) + "\\" + std::string(short_name);
    builder.add_file(path, data);
  };
  named("Éclair au café.txt", "ECLAIR~1.TXT", "latin");
  named("Привет мир.txt", "PRIVET~1.TXT", "cyrillic");
  named("日本語のファイル.txt", "JAPAN~1.TXT", "japanese");
  named("😀 smile.txt", "SMILE~1.TXT", "beyond the basic plane");
  builder.add_long_name("", utf16("My Documents"), "MYDOCU~1");
  // The directory must exist before the next call puts a file in it. It takes cluster 6 and its
  // file cluster 7, which is why ORPHAN~1.TXT starts at 8.
  builder.add_directory("MYDOCU~1");
  named("Letter to Grandma 1994.txt", "LETTER~1.TXT", "dear grandma", "MYDOCU~1");

  // Slots whose checksum is another short name's.
  for (const auto& slot : fb::long_name_slots(utf16("Orphan name.txt"), fb::fat_name("OTHER.TXT"))) {
    // Raw records go in as they are, so the checksum made for OTHER.TXT stays in front of
    // ORPHAN~1.TXT.
    builder.add_raw_record("", slot);
  }
  builder.add_file("ORPHAN~1.TXT", "orphan");
  // The slots of a long name out of their order.
  auto slots = fb::long_name_slots(utf16("Broken sequence name.txt"), fb::fat_name("BROKEN~1.TXT"));
  // The name has 24 units and so two slots, with the higher-numbered one in slots[0]. Writing
  // slots[1] first puts number 1 ahead of the slot that should open the run.
  builder.add_raw_record("", slots[1]);
  builder.add_raw_record("", slots[0]);
  builder.add_file("BROKEN~1.TXT", "broken");
  // The last slot without its 0x40 mark.
  slots = fb::long_name_slots(utf16("No mark on the end.txt"), fb::fat_name("NOMARK~1.TXT"));
  // The mask clears 0x40 and keeps the sequence number, so the run still counts 2, 1 but nothing
  // marks its start.
  slots[0][0] &= 0x3F;
  for (const auto& slot : slots) builder.add_raw_record("", slot);
  builder.add_file("NOMARK~1.TXT", "no mark");
  // Half of a surrogate pair.
  std::u16string half = utf16("bad half.txt");
  // Index 3 is the space. 0xD800 is a high surrogate and the h after it is no low one, so the unit
  // stands for no character; the warning shows it as U+FFFD.
  half[3] = 0xD800;
  builder.add_long_name("", half, "BADHAL~1.TXT");
  builder.add_file("BADHAL~1.TXT", "half");

  // These three names hold path separators or climb to a parent directory. Expected on the host
  // are a_b_c.txt, the short name DOTDOT.TXT and .._evil.txt, all inside the destination.
  named("a/b\\c.txt", "ABC~1.TXT", "slashes");
  named("..", "DOTDOT.TXT", "dot dot");
  named("../evil.txt", "EVIL~1.TXT", "evil");
  named(kLong255, "LONG255.TXT", "255 units");
  named(kLong256, "LONG256.TXT", "256 units");
  named(kWide255, "WIDE255.TXT", "255 units, 506 bytes");
  // The two long names differ in the volume, but replacing the slash by an underscore makes them
  // the same on the host. The second one extracted then has to take another name.
  named("clash_name.txt", "CLASH1.TXT", "first");
  named("clash/name.txt", "CLASH2.TXT", "second");
  // The bell and escape characters test that control codes reach neither a host name nor the
  // terminal.
  named("bell\a and\x1B[31m.txt", "CTRL~1.TXT", "controls");

  // Short names only: NT's lower-case flags, and a letter of code page 437.
  fb::Stamp lower;
  // 0x18 joins two flags: 0x08 puts the base name in lower case and 0x10 the extension. With 0x08
  // alone, MIXED.TXT becomes mixed.TXT.
  lower.reserved[0] = 0x18;
  builder.add_file("LOWER.TXT", "all lower", lower);
  lower.reserved[0] = 0x08;
  builder.add_file("MIXED.TXT", "name lower", lower);
  // The literal is split because a \x escape takes in all hex digits that follow, and B and E are
  // hex digits. 0x9A is Ü in code page 437.
  builder.add_file("\x9A"
                   "BER.TXT",
                   "code page");

  // A file deleted with its slots, as Windows leaves one; then a live one.
  slots = fb::long_name_slots(utf16("Deleted file.txt"), fb::fat_name("DELETE~1.TXT"));
  for (auto& slot : slots) {
    // The sequence number is lost along with the live mark, as the two share this byte.
    slot[0] = 0xE5;
    builder.add_raw_record("", slot);
  }
  builder.add_file("DELETE~1.TXT", "deleted");
  // The file is added first and deleted afterwards so that it has used up cluster 0x18. PLAIN.TXT
  // therefore starts at 0x19.
  builder.delete_entry("DELETE~1.TXT");
  builder.add_file("PLAIN.TXT", "plain");
  return builder.build();
}

// The host names the fixture's files get with -x -n, with their bytes.
std::map<std::string, std::string> expected_tree() {
  // Keys are paths relative to the destination, and a directory has <dir> in place of contents.
  // The data differs from file to file, so a name given to the wrong file shows up as well as a
  // missing one.
  return {
      {"l.img", "<dir>"},
      {"l.img/Éclair au café.txt", "latin"},
      {"l.img/Привет мир.txt", "cyrillic"},
      {"l.img/日本語のファイル.txt", "japanese"},
      {"l.img/😀 smile.txt", "beyond the basic plane"},
      {"l.img/My Documents", "<dir>"},
      {"l.img/My Documents/Letter to Grandma 1994.txt", "dear grandma"},
      {"l.img/ORPHAN~1.TXT", "orphan"},
      {"l.img/BROKEN~1.TXT", "broken"},
      {"l.img/NOMARK~1.TXT", "no mark"},
      {"l.img/BADHAL~1.TXT", "half"},
      {"l.img/a_b_c.txt", "slashes"},
      {"l.img/DOTDOT.TXT", "dot dot"},
      {"l.img/.._evil.txt", "evil"},
      {"l.img/" + kLong255, "255 units"},
      {"l.img/LONG256.TXT", "256 units"},
      {"l.img/WIDE255.TXT", "255 units, 506 bytes"},
      {"l.img/clash_name.txt", "first"},
      {"l.img/clash_name.001", "second"},
      {"l.img/bell_ and_[31m.txt", "controls"},
      {"l.img/lower.txt", "all lower"},
      {"l.img/mixed.TXT", "name lower"},
      {"l.img/ÜBER.TXT", "code page"},
      {"l.img/PLAIN.TXT", "plain"},
  };
}

// The warnings the fixture's names give, in the order of its entries.
const char* const kOrphanWarnings =
    "VLM7201W  Long name <Orphan name.txt> is not valid for <ORPHAN~1.TXT>: its short name is used\n"
    "VLM7201W  Long name <Broken sequence name.txt> is not valid for <BROKEN~1.TXT>: its short name is used\n"
    "VLM7201W  Long name <No mark on the end.txt> is not valid for <NOMARK~1.TXT>: its short name is used\n"
    "VLM7201W  Long name <bad\xEF\xBF\xBDhalf.txt> is not valid for <BADHAL~1.TXT>: its short name is used\n";

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // The search resumes one byte after each match, so overlapping matches would count too; the
  // pieces searched for here cannot overlap themselves.
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// GoogleTest makes a new object for each test, so each one writes its own image and begins with an
// empty out directory.
class LongNameVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    // create_directory makes a single level, and in must exist before the image is written to it.
    std::filesystem::create_directory(dir_ / "in");
    fb::write_image((dir_ / "in" / "l.img").string(), long_name_volume());
    std::filesystem::create_directory(dir_ / "out");
  }
  TempDir dir_;
};

TEST_F(LongNameVolume, ExtractionNamesHostFilesByTheirLongNames) {
  const auto outside = tree_of(dir_.path(), "out");
  const RunResult result = run_cli({"-x", "-n", "in/l.img", "out"}, dir_.path());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(tree_of(dir_ / "out"), expected_tree());
  // "../evil.txt" and ".." among them: nothing lands beside the destination.
  EXPECT_EQ(tree_of(dir_.path(), "out"), outside);
  // The orphans are shown where they stand, each once; so are the long
  // names no host file can take.
  std::string warnings;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("VLM7201W")) warnings += line + "\n";
  }
  EXPECT_EQ(count_of(result.out, "VLM7201W"), 5u) << result.out;
  EXPECT_TRUE(warnings.starts_with(kOrphanWarnings)) << warnings;
  EXPECT_NE(warnings.find("Long name <" + kLong256 + "> is not valid for <LONG256.TXT>"), std::string::npos);
  EXPECT_NE(result.out.find("VLM7202W  Long name <..> cannot name a host file: <DOTDOT.TXT> is used\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("VLM7202W  Long name <" + kWide255 + "> cannot name a host file: <WIDE255.TXT> is used\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("VLM5504W  File already exists <out/l.img/clash_name.txt>\n"
                            "VLM5505I  Extracting <in/l.img:\\clash/name.txt> = <out/l.img/clash_name.001>\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("VLM5505I  Extracting <in/l.img:\\My Documents\\Letter to Grandma 1994.txt> = "
                            "<out/l.img/My Documents/Letter to Grandma 1994.txt>\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find('\x1B'), std::string::npos);
  if (std::system("command -v iconv >/dev/null 2>&1") == 0) {
    EXPECT_TRUE(is_strict_utf8(result.out)) << result.out;
  }
}

TEST_F(LongNameVolume, ListingAppendsTheNameToEveryDesignedColumn) {
  const RunResult plain = run_cli({"-c", "in/l.img"}, dir_.path());
  const RunResult named = run_cli({"-c", "-n", "in/l.img"}, dir_.path());
  ASSERT_EQ(named.status, 0) << named.err;
  // Every line of the plain listing is there, an entry's line with the
  // name after it, a directory's header with its long path. (The plain
  // walk ends the root at a block of slots alone, the one after EVIL~1.TXT;
  // under -n the slots belong to the entries after them.)
  std::istringstream plain_lines(plain.out);
  std::size_t entries = 0;
  for (std::string line; std::getline(plain_lines, line);) {
    if (line == "[in/l.img]:[\\MYDOCU~1\\]") line = "[in/l.img]:[\\My Documents\\]";
    if (line.size() == 68) {
      ++entries;
      EXPECT_NE(named.out.find("\n" + line + "  "), std::string::npos) << line;
    } else if (!line.empty() && !line.ends_with("byte(s)")) {
      EXPECT_NE(named.out.find(line + "\n"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(entries, 13u);
  EXPECT_EQ(count_of(named.out, "\n"), count_of(plain.out, "\n") + 10 + 5) << named.out;
  EXPECT_NE(named.out.find("\n22 entry(s) total length 174 byte(s)\n"), std::string::npos);
  EXPECT_NE(named.out.find("\nMYDOCU~1        <DIR>      2000/01/01 12:00         0  0006 00004A00  My Documents\n"),
            std::string::npos)
      << named.out;
  EXPECT_NE(named.out.find("0014 00006600  bell_ and_[31m.txt\n"), std::string::npos) << named.out;
  EXPECT_NE(named.out.find("  ÜBER.TXT\n"), std::string::npos);
  EXPECT_NE(named.out.find("  mixed.TXT\n"), std::string::npos);
  EXPECT_NE(named.out.find("  ORPHAN~1.TXT\n"), std::string::npos);
  EXPECT_NE(named.out.find("  a/b\\c.txt\n"), std::string::npos);
  // A listing names no host file: no 7202 lines.
  EXPECT_EQ(named.out.find("VLM7202W"), std::string::npos);
  if (std::system("command -v iconv >/dev/null 2>&1") == 0) {
    EXPECT_TRUE(is_strict_utf8(named.out)) << named.out;
  }
}

TEST_F(LongNameVolume, CatalogueShowsTheLongPath) {
  const RunResult result = run_cli({"-m", "-n", "in"}, dir_.path());
  ASSERT_EQ(result.status, 0) << result.err;
  // Padded to column 45 (or 125) in characters, not bytes.
  EXPECT_NE(result.out.find("\nin/l.img\\My Documents\\Letter to Grandma 1994.txt" + std::string(77 + 1 + 6, ' ') +
                            "12  2000/01/01 12:00\n"),
            std::string::npos)
      << result.out;
  // 23 characters and 22 blanks make 45. Counted in bytes the path would be 32 long, for its nine
  // Cyrillic letters take two each, and the columns would no longer line up.
  EXPECT_NE(result.out.find("\nin/l.img\\Привет мир.txt" + std::string(22 + 1 + 7, ' ') + "8  2000/01/01 12:00\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("in/l.img\\ÜBER.TXT "), std::string::npos);
}

TEST_F(LongNameVolume, SalvageNamesCandidatesByTheSlotsInFrontOfThem) {
  const auto outside = tree_of(dir_.path(), "out");
  const RunResult result = run_cli({"-a", "-n", "in/l.img", "out"}, dir_.path());
  ASSERT_EQ(result.status, 0) << result.err;
  if (std::system("command -v iconv >/dev/null 2>&1") == 0) {
    EXPECT_TRUE(is_strict_utf8(result.out)) << result.out;
  }
  EXPECT_EQ(tree_of(dir_.path(), "out"), outside);
  std::map<std::string, std::string> expected = expected_tree();
  // One directory, no tree; a name beginning with Ü is a candidate as the
  // listing shows it, a deleted entry is none.
  expected.erase("l.img/My Documents");
  expected.erase("l.img/My Documents/Letter to Grandma 1994.txt");
  expected["l.img/Letter to Grandma 1994.txt"] = "dear grandma";
  EXPECT_EQ(tree_of(dir_ / "out"), expected);
  EXPECT_EQ(result.out.find("Deleted"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("  Letter to Grandma 1994.txt\nVLM5505I  Extracting <in/l.img:Letter to Grandma "
                            "1994.txt> = <out/l.img/Letter to Grandma 1994.txt>\n"),
            std::string::npos)
      << result.out;
}

// Without -n, the fixture lists, catalogues, extracts and salvages byte
// for byte as velmar did before it read long names.
TEST_F(LongNameVolume, WithoutLongNamesEveryByteIsAsBefore) {
  const char* const listed =
    "VLM1101I  Velmar    Ver 1.01\n"
    "VLM1102I                          Velmar disk-image utility\n"
    "\n"
    "VLM5309I  <in/l.img> is a 1.4 MB IBM image.\n"
    "[in/l.img]:[\\]\n"
    "ECLAIR~1.TXT            A  2000/01/01 12:00         5  0002 00004200\n"
    "PRIVET~1.TXT            A  2000/01/01 12:00         8  0003 00004400\n"
    "JAPAN~1.TXT             A  2000/01/01 12:00         8  0004 00004600\n"
    "SMILE~1.TXT             A  2000/01/01 12:00        22  0005 00004800\n"
    "MYDOCU~1        <DIR>      2000/01/01 12:00         0  0006 00004A00\n"
    "ORPHAN~1.TXT            A  2000/01/01 12:00         6  0008 00004E00\n"
    "BROKEN~1.TXT            A  2000/01/01 12:00         6  0009 00005000\n"
    "NOMARK~1.TXT            A  2000/01/01 12:00         7  000A 00005200\n"
    "BADHAL~1.TXT            A  2000/01/01 12:00         4  000B 00005400\n"
    "ABC~1.TXT               A  2000/01/01 12:00         7  000C 00005600\n"
    "DOTDOT.TXT              A  2000/01/01 12:00         7  000D 00005800\n"
    "EVIL~1.TXT              A  2000/01/01 12:00         4  000E 00005A00\n"
    "12 entry(s) total length 84 byte(s)\n"
    "\n"
    "[in/l.img]:[\\MYDOCU~1\\]\n"
    "LETTER~1.TXT            A  2000/01/01 12:00        12  0007 00004C00\n"
    "2 entry(s) total length 12 byte(s)\n"
    "\n";
  const char* const catalogued =
    "VLM1101I  Velmar    Ver 1.01\n"
    "VLM1102I                          Velmar disk-image utility\n"
    "\n"
    "in/l.img\\ECLAIR~1.TXT                                5  2000/01/01 12:00\n"
    "in/l.img\\PRIVET~1.TXT                                8  2000/01/01 12:00\n"
    "in/l.img\\JAPAN~1.TXT                                 8  2000/01/01 12:00\n"
    "in/l.img\\SMILE~1.TXT                                22  2000/01/01 12:00\n"
    "in/l.img\\ORPHAN~1.TXT                                6  2000/01/01 12:00\n"
    "in/l.img\\BROKEN~1.TXT                                6  2000/01/01 12:00\n"
    "in/l.img\\NOMARK~1.TXT                                7  2000/01/01 12:00\n"
    "in/l.img\\BADHAL~1.TXT                                4  2000/01/01 12:00\n"
    "in/l.img\\ABC~1.TXT                                   7  2000/01/01 12:00\n"
    "in/l.img\\DOTDOT.TXT                                  7  2000/01/01 12:00\n"
    "in/l.img\\EVIL~1.TXT                                  4  2000/01/01 12:00\n"
    "in/l.img\\MYDOCU~1\\LETTER~1.TXT                      12  2000/01/01 12:00\n";
  const char* const extracted =
    "VLM1101I  Velmar    Ver 1.01\n"
    "VLM1102I                          Velmar disk-image utility\n"
    "\n"
    "VLM5309I  <in/l.img> is a 1.4 MB IBM image.\n"
    "VLM5505I  Extracting <in/l.img:\\ECLAIR~1.TXT> = <out/l.img/ECLAIR~1.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\PRIVET~1.TXT> = <out/l.img/PRIVET~1.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\JAPAN~1.TXT> = <out/l.img/JAPAN~1.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\SMILE~1.TXT> = <out/l.img/SMILE~1.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\ORPHAN~1.TXT> = <out/l.img/ORPHAN~1.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\BROKEN~1.TXT> = <out/l.img/BROKEN~1.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\NOMARK~1.TXT> = <out/l.img/NOMARK~1.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\BADHAL~1.TXT> = <out/l.img/BADHAL~1.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\ABC~1.TXT> = <out/l.img/ABC~1.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\DOTDOT.TXT> = <out/l.img/DOTDOT.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\EVIL~1.TXT> = <out/l.img/EVIL~1.TXT>\n"
    "VLM5505I  Extracting <in/l.img:\\MYDOCU~1\\LETTER~1.TXT> = <out/l.img/MYDOCU~1/LETTER~1.TXT>\n";
  const char* const salvaged =
      "VLM1101I  Velmar    Ver 1.01\n"
      "VLM1102I                          Velmar disk-image utility\n"
      "\n"
      "VLM5309I  <in/l.img> is a 1.4 MB IBM image.\n"
      "ECLAIR~1.TXT            A  2000/01/01 12:00         5  0002 00004200\n"
      "VLM5505I  Extracting <in/l.img:ECLAIR~1.TXT> = <out/l.img/ECLAIR~1.TXT>\n"
      "PRIVET~1.TXT            A  2000/01/01 12:00         8  0003 00004400\n"
      "VLM5505I  Extracting <in/l.img:PRIVET~1.TXT> = <out/l.img/PRIVET~1.TXT>\n"
      "JAPAN~1.TXT             A  2000/01/01 12:00         8  0004 00004600\n"
      "VLM5505I  Extracting <in/l.img:JAPAN~1.TXT> = <out/l.img/JAPAN~1.TXT>\n"
      "SMILE~1.TXT             A  2000/01/01 12:00        22  0005 00004800\n"
      "VLM5505I  Extracting <in/l.img:SMILE~1.TXT> = <out/l.img/SMILE~1.TXT>\n"
      "ORPHAN~1.TXT            A  2000/01/01 12:00         6  0008 00004E00\n"
      "VLM5505I  Extracting <in/l.img:ORPHAN~1.TXT> = <out/l.img/ORPHAN~1.TXT>\n"
      "BROKEN~1.TXT            A  2000/01/01 12:00         6  0009 00005000\n"
      "VLM5505I  Extracting <in/l.img:BROKEN~1.TXT> = <out/l.img/BROKEN~1.TXT>\n"
      "NOMARK~1.TXT            A  2000/01/01 12:00         7  000A 00005200\n"
      "VLM5505I  Extracting <in/l.img:NOMARK~1.TXT> = <out/l.img/NOMARK~1.TXT>\n"
      "BADHAL~1.TXT            A  2000/01/01 12:00         4  000B 00005400\n"
      "VLM5505I  Extracting <in/l.img:BADHAL~1.TXT> = <out/l.img/BADHAL~1.TXT>\n"
      "ABC~1.TXT               A  2000/01/01 12:00         7  000C 00005600\n"
      "VLM5505I  Extracting <in/l.img:ABC~1.TXT> = <out/l.img/ABC~1.TXT>\n"
      "DOTDOT.TXT              A  2000/01/01 12:00         7  000D 00005800\n"
      "VLM5505I  Extracting <in/l.img:DOTDOT.TXT> = <out/l.img/DOTDOT.TXT>\n"
      "EVIL~1.TXT              A  2000/01/01 12:00         4  000E 00005A00\n"
      "VLM5505I  Extracting <in/l.img:EVIL~1.TXT> = <out/l.img/EVIL~1.TXT>\n"
      "LONG255.TXT             A  2000/01/01 12:00         9  000F 00005C00\n"
      "VLM5505I  Extracting <in/l.img:LONG255.TXT> = <out/l.img/LONG255.TXT>\n"
      "LONG256.TXT             A  2000/01/01 12:00         9  0010 00005E00\n"
      "VLM5505I  Extracting <in/l.img:LONG256.TXT> = <out/l.img/LONG256.TXT>\n"
      "WIDE255.TXT             A  2000/01/01 12:00        20  0011 00006000\n"
      "VLM5505I  Extracting <in/l.img:WIDE255.TXT> = <out/l.img/WIDE255.TXT>\n"
      "CLASH1.TXT              A  2000/01/01 12:00         5  0012 00006200\n"
      "VLM5505I  Extracting <in/l.img:CLASH1.TXT> = <out/l.img/CLASH1.TXT>\n"
      "CLASH2.TXT              A  2000/01/01 12:00         6  0013 00006400\n"
      "VLM5505I  Extracting <in/l.img:CLASH2.TXT> = <out/l.img/CLASH2.TXT>\n"
      "CTRL~1.TXT              A  2000/01/01 12:00         8  0014 00006600\n"
      "VLM5505I  Extracting <in/l.img:CTRL~1.TXT> = <out/l.img/CTRL~1.TXT>\n"
      "LOWER.TXT               A  2000/01/01 12:00         9  0015 00006800\n"
      "VLM5505I  Extracting <in/l.img:LOWER.TXT> = <out/l.img/LOWER.TXT>\n"
      "MIXED.TXT               A  2000/01/01 12:00        10  0016 00006A00\n"
      "VLM5505I  Extracting <in/l.img:MIXED.TXT> = <out/l.img/MIXED.TXT>\n"
      "\x9A"
      "BER.TXT                A  2000/01/01 12:00         9  0017 00006C00\n"
      "VLM5505I  Extracting <in/l.img:\x9A"
      "BER.TXT> = <out/l.img/\x9A"
      "BER.TXT>\n"
      "PLAIN.TXT               A  2000/01/01 12:00         5  0019 00007000\n"
      "VLM5505I  Extracting <in/l.img:PLAIN.TXT> = <out/l.img/PLAIN.TXT>\n"
      "LETTER~1.TXT            A  2000/01/01 12:00        12  0007 00004C00\n"
      "VLM5505I  Extracting <in/l.img:LETTER~1.TXT> = <out/l.img/LETTER~1.TXT>\n";
  EXPECT_EQ(run_cli({"-c", "in/l.img"}, dir_.path()).out, listed);
  EXPECT_EQ(run_cli({"-m", "in"}, dir_.path()).out, catalogued);
  EXPECT_EQ(run_cli({"-x", "in/l.img", "out"}, dir_.path()).out, extracted);
  std::filesystem::remove_all(dir_ / "out" / "l.img");
  EXPECT_EQ(run_cli({"-a", "in/l.img", "out"}, dir_.path()).out, salvaged);
}

// A volume of code-page short names (437: 0x82 é, 0x88 ê, 0x8E Ä, 0x9A Ü),
// some under a long name, some alone, in the root and in directories.
std::vector<std::uint8_t> code_page_volume() {
  fb::Fat12Builder builder(fb::Capacity::K720);
  builder.add_long_name("", u"Été 1994", "\x90T\x90");
  builder.add_directory("\x90T\x90");
  builder.add_long_name("\x90T\x90", u"Café Rêve.txt", "CAF\x82R\x88~1.TXT");
  builder.add_file("\x90T\x90\\CAF\x82R\x88~1.TXT", "coffee");
  builder.add_file(
      "\x90T\x90\\\x9A"
      "BER.TXT",
      "about");
  builder.add_directory("\x8ERGER");
  builder.add_file(
      "\x8ERGER\\\x9A"
      "BEL.TXT",
      "evil");
  builder.add_long_name("", u"Crème brûlée.txt", "CR\x8AME~1.TXT");
  builder.add_file("CR\x8AME~1.TXT", "dessert");
  return builder.build();
}

TEST(CodePageNames, EveryNamePrintedUnderNIsUtf8) {
  if (std::system("command -v iconv >/dev/null 2>&1") != 0) GTEST_SKIP() << "iconv not found (Debian package libc-bin)";
  TempDir dir;
  std::filesystem::create_directories(dir / "in");
  fb::write_image((dir / "in" / "c.img").string(), code_page_volume());
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> lines;  // each found in the output
  };
  const Case cases[] = {
      {"listing",
       {"-c", "-n", "in/c.img"},
       {"[in/c.img]:[\\Été 1994\\]",
        "CAFéRê~1.TXT            A  2000/01/01 12:00         6  0003 00002000  Café Rêve.txt",
        "ÜBER.TXT                A  2000/01/01 12:00         5  0004 00002400  ÜBER.TXT", "[in/c.img]:[\\ÄRGER\\]",
        "ÄRGER           <DIR>      2000/01/01 12:00         0  0005 00002800  ÄRGER",
        "CRèME~1.TXT             A  2000/01/01 12:00         7  0007 00003000  Crème brûlée.txt"}},
      {"catalogue", {"-m", "-n", "in"}, {"in/c.img\\Été 1994\\Café Rêve.txt", "in/c.img\\ÄRGER\\ÜBEL.TXT"}},
      {"extraction",
       {"-x", "-n", "in/c.img", "x"},
       {"VLM5505I  Extracting <in/c.img:\\ÄRGER\\ÜBEL.TXT> = <x/c.img/ÄRGER/ÜBEL.TXT>"}},
      {"salvage",
       {"-a", "-n", "in/c.img", "a"},
       {"CRèME~1.TXT             A  2000/01/01 12:00         7  0007 00003000  Crème brûlée.txt",
        "ÜBEL.TXT                A  2000/01/01 12:00         4  0006 00002C00  ÜBEL.TXT"}},
  };
  std::filesystem::create_directories(dir / "x");
  std::filesystem::create_directories(dir / "a");
  for (const Case& c : cases) {
    const RunResult result = run_cli(c.arguments, dir.path());
    ASSERT_EQ(result.status, 0) << c.what << "\n" << result.err;
    EXPECT_TRUE(is_strict_utf8(result.out)) << c.what << "\n" << result.out;
    for (const std::string& line : c.lines)
      EXPECT_NE(result.out.find(line), std::string::npos) << c.what << ": " << line << "\n" << result.out;
    // Without -n the bytes stay as they were.
    std::vector<std::string> plain = c.arguments;
    std::erase(plain, "-n");
    if (plain[0] == "-c") {
      const RunResult bytes = run_cli(plain, dir.path());
      EXPECT_NE(bytes.out.find("[in/c.img]:[\\\x8ERGER\\]\n"), std::string::npos) << bytes.out;
      EXPECT_NE(bytes.out.find("\nCAF\x82R\x88~1.TXT            A"), std::string::npos) << bytes.out;
    }
  }
}

// mdir lists every valid long name of the fixture as velmar reads it.
TEST_F(LongNameVolume, MdirReadsTheBuildersSlotsAlike) {
  if (!mtools_installed()) GTEST_SKIP() << "mtools or iconv not found; install mtools";
  const std::string mdir = mtools_shell("mdir -i '" + (dir_ / "in" / "l.img").string() + "' ::/");
  // (mdir shows a character beyond the basic plane as "__", and takes
  // slots out of order, an unpaired surrogate and 256 units, which the
  // rules of Linux's vfat refuse.)
  for (const char* name :
       {"Éclair au café.txt", "Привет мир.txt", "日本語のファイル.txt", "My Documents", "clash_name.txt"}) {
    // The space before and the newline after make sure that the whole name matches and not a part
    // of a longer one.
    EXPECT_NE(mdir.find(std::string(" ") + name + "\n"), std::string::npos) << name << "\n" << mdir;
  }
  EXPECT_NE(mdir.find(" " + kLong255 + "\n"), std::string::npos) << mdir;
  // mdir drops a name whose checksum does not fit, as velmar does.
  EXPECT_EQ(mdir.find("Orphan name"), std::string::npos) << mdir;
}

// Volumes mtools made: what mcopy -s -m extracts, -x -n extracts, by the
// same names and with the same bytes; -c -n shows mdir's long names.
TEST(LongNamesOfMtools, AgreeWithMcopy) {
  if (!mtools_installed()) GTEST_SKIP() << "mformat, mcopy, mmd, mdir or iconv not found; install mtools";
  TempDir dir;
  const std::string image = (dir / "w.img").string();
  // The spaces at both ends let this be joined straight into a command, and the quotes keep a path
  // with blanks in one piece.
  const std::string on = " -i '" + image + "' ";
  mtools_shell("mformat -C" + on + "-f 720 ::");
  // The parent is named first because the second directory is created inside it.
  mtools_shell("mmd" + on + "'::/Letters from home' '::/Letters from home/Année 1994'");
  // The second field is the target directory, with its closing slash so that it can be put
  // directly after ::/.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Letter to Grandma 1994.txt", ""},
      {"Éclair.txt", ""},
      {"lower.txt", ""},
      {"README.TXT", ""},
      {"Привет.txt", "Letters from home/"},
      {"a much longer name with spaces and dots.tar.gz", "Letters from home/"},
      {"Noël.txt", "Letters from home/Année 1994/"},
  };
  std::filesystem::create_directory(dir / "src");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [name, where] = files[i];
    // Each file gets its own letter and a length from 300 to 882 bytes, so swapped or cut contents
    // cannot compare equal. From the fourth on, at 591 bytes, they need more than one sector.
    write_file(dir / "src" / name, std::string(300 + 97 * i, static_cast<char>('A' + i)));
    mtools_shell("mcopy" + on + "'" + (dir / "src" / name).string() + "' '::/" + where + "'");
  }
  std::filesystem::create_directory(dir / "mc");
  // The quotes keep the host's shell from expanding the asterisk, which mcopy has to match inside
  // the image.
  mtools_shell("mcopy -s -m" + on + "'::*' '" + (dir / "mc").string() + "/'");
  std::filesystem::create_directory(dir / "out");
  const RunResult extracted = run_cli({"-x", "-n", "-o", "850", "w.img", "out"}, dir.path());
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  // The prefix covers both 7201 and 7202: names written by mtools should give neither warning.
  EXPECT_EQ(extracted.out.find("VLM72"), std::string::npos) << extracted.out;
  std::map<std::string, std::string> from_mcopy = tree_of(dir / "mc");
  std::map<std::string, std::string> from_velmar;
  // The tree is read from w.img downwards, so its paths begin at the volume's root like those
  // mcopy made.
  for (const auto& [path, contents] : tree_of(dir / "out" / "w.img")) from_velmar[path] = contents;
  EXPECT_EQ(from_velmar, from_mcopy);
  // Seven files and two directories. Without this count, two empty trees would also agree.
  EXPECT_EQ(from_mcopy.size(), files.size() + 2);

  const std::string mdir = mtools_shell("mdir" + on + "'::/Letters from home'");
  const RunResult listed = run_cli({"-c", "-n", "-o", "850", "w.img"}, dir.path());
  ASSERT_EQ(listed.status, 0) << listed.err;
  // These are the two files and the subdirectory of Letters from home, so a directory's long name
  // is compared as well.
  for (const char* name : {"Привет.txt", "a much longer name with spaces and dots.tar.gz", "Année 1994"}) {
    EXPECT_NE(mdir.find(std::string("  ") + name + "\n"), std::string::npos) << mdir;
    EXPECT_NE(listed.out.find(std::string("  ") + name + "\n"), std::string::npos) << listed.out;
  }
}

}  // namespace
}  // namespace velmar::testing
