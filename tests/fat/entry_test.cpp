// Directory records: the validity test, the display name, cluster
// positions and the salvage scan's candidate test.
#include "fat/entry.h"

#include <gtest/gtest.h>

#include "fat/fat_fixture.h"
#include "fat/salvage.h"

namespace velmar {
namespace {

using testing::raw_entry;
namespace fb = velmar::fatbuild;

// Goes through the encoded record, so each case tests the reading of the raw bytes together with
// the function it is meant for.
DirectoryEntry decoded(const fb::RawEntry& raw) {
  const auto record = fb::encode_entry(raw);
  return read_directory_entry(record);
}

// cluster_base is the data area's start less two clusters, since the first cluster is number 2:
// 16896 − 2 × 512 = 15872. A position is then simply number × size + base.
ImageFile ibm_1440() {
  ImageFile image;
  image.length = 1474560;
  image.cluster_base = 15872;
  image.cluster_size = 512;
  return image;
}

TEST(DirectoryEntry, ReadsEveryFieldLittleEndian) {
  // The bytes of each number differ from one another, so a value read in the wrong byte order or
  // from the neighbouring field cannot pass by chance.
  fb::RawEntry raw = raw_entry("README  TXT", 0x21, 0x0A0B, 0x80000001, 0x1234, 0x5678);
  raw.reserved = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const DirectoryEntry entry = decoded(raw);
  EXPECT_EQ(std::string(entry.name.begin(), entry.name.end()), "README  ");
  EXPECT_EQ(std::string(entry.extension.begin(), entry.extension.end()), "TXT");
  EXPECT_EQ(entry.attributes, 0x21);
  EXPECT_EQ(entry.reserved[0], 1);
  EXPECT_EQ(entry.reserved[9], 10);
  EXPECT_EQ(entry.time, 0x1234);
  EXPECT_EQ(entry.date, 0x5678);
  EXPECT_EQ(entry.first_cluster, 0x0A0B);
  // The size is decoded as a signed 32-bit number: 0x80000001 becomes INT32_MIN + 1. The validity
  // cases with a negative size depend on this.
  EXPECT_EQ(entry.size, INT32_MIN + 1);
}

TEST(ClusterPosition, FromClusterSizeAndBase) {
  ImageFile image = ibm_1440();
  // 2 × 512 + 15872 = 16896 = 0x4200.
  EXPECT_EQ(cluster_position(image, 2), 0x4200);
  // The largest 16-bit cluster number gives a position far past the end of the image. It is
  // neither cut to 16 bits nor limited to the image length; is_valid_entry has to turn it down.
  EXPECT_EQ(cluster_position(image, 0xFFFF), 0xFFFF * 512 + 15872);
  image.cluster_base = 15956;  // the native image of the same capacity
  EXPECT_EQ(cluster_position(image, 2), 0x4200 + 84);
}

struct ValidityCase {
  const char* name;
  fb::RawEntry entry;
  bool valid;
};

// Covers the name's first byte, the attribute and size, the first cluster, and whether the data
// fits in the image. Apart from the field under test, the cases keep to values that pass.
TEST(IsValidEntry, Cases) {
  // The cluster that starts exactly at the image's end, and the size
  // that makes a file end exactly at the image's end.
  const std::uint16_t last = static_cast<std::uint16_t>((1474560 - 15872) / 512);
  // Cluster 2 starts at 16896, which leaves 1474560 − 16896 = 1457664 bytes up to the end of the
  // image.
  const std::uint32_t to_end = 1474560 - (2u * 512 + 15872);
  // The two large sizes guard the sum of start and size: 0x7FFFF000 + 0x4200 = 0x80003200 no
  // longer fits a signed 32-bit number, and a wrapped sum would look like a file within the image.
  // Size 0x80000000 is negative once decoded and passes. Literals such as "\xE5" stand apart from
  // the text after them because a hex escape would take the following E, A and D as digits.
  const ValidityCase cases[] = {
      {"file", raw_entry("README  TXT", 0x20, 2, 10), true},
      {"attribute 0 size 0", raw_entry("EMPTY", 0x00, 2, 0), false},
      {"archive size 0", raw_entry("EMPTY", 0x20, 2, 0), true},
      {"attribute 0 with a size", raw_entry("PLAIN", 0x00, 2, 1), true},
      {"directory", raw_entry("SUB", 0x10, 3, 0), true},
      {"volume label cluster 0", raw_entry("LABEL", 0x08, 0, 0), false},
      {"volume label with cluster", raw_entry("LABEL", 0x08, 5, 0), true},
      {"first cluster 0", raw_entry("README  TXT", 0x20, 0, 10), false},
      {"never used", raw_entry(std::string_view("\0ABC", 4), 0x20, 2, 10), false},
      {"deleted",
       raw_entry("\xE5"
                 "EADME  TXT",
                 0x20, 2, 10),
       false},
      {"0x05 lead byte, standing for 0xE5",
       raw_entry("\x05"
                 "EADME  TXT",
                 0x20, 2, 10),
       true},
      {"blank first", raw_entry(" README", 0x20, 2, 10), false},
      {"DEL first",
       raw_entry("\x7F"
                 "ABC",
                 0x20, 2, 10),
       false},
      {"top-bit first, a short name after it",
       raw_entry("\x80"
                 "ABC",
                 0x20, 2, 10),
       true},
      {"top-bit first, a lower-case letter after it",
       raw_entry("\x80"
                 "aBC",
                 0x20, 2, 10),
       false},
      {"lower case first", raw_entry("readme  txt", 0x20, 2, 10), false},
      {"backquote first", raw_entry("`ABC", 0x20, 2, 10), true},
      {"brace first", raw_entry("{ABC", 0x20, 2, 10), true},
      {"tilde first", raw_entry("~ABC", 0x20, 2, 10), true},
      {"slash first", raw_entry("/ABC", 0x20, 2, 10), true},
      {"ends at the image end", raw_entry("LAST", 0x20, 2, to_end), true},
      {"one byte past the end", raw_entry("LAST", 0x20, 2, to_end + 1), false},
      {"starts at the end, size 0", raw_entry("LAST", 0x20, last, 0), true},
      {"starts at the end, size 1", raw_entry("LAST", 0x20, last, 1), false},
      {"starts past the end", raw_entry("LAST", 0x20, static_cast<std::uint16_t>(last + 1), 1), false},
      {"cluster FFFF", raw_entry("LAST", 0x20, 0xFFFF, 1), false},
      {"negative size", raw_entry("NEG", 0x20, 2, 0x80000000u), true},
      {"size 2^31-1 does not wrap", raw_entry("BIG", 0x20, 2, 0x7FFFFFFFu), false},
      {"size just under 2^31", raw_entry("BIG", 0x20, 2, 0x7FFFF000u), false},
  };
  const ImageFile image = ibm_1440();
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_entry(decoded(c.entry), image), c.valid) << c.name;
  }
}

TEST(AppendEntryName, Cases) {
  struct Case {
    // A string_view, so that names with a zero byte keep their full 11 characters when given with
    // their length.
    std::string_view name11;
    const char* shown;
  };
  // Name and extension each end at their first blank or zero byte, so "AB CD   TXT" becomes
  // AB.TXT, and the dot is written only if some extension is left. Control bytes and DEL become
  // "_", which leaves an escape sequence in a name as plain characters.
  const Case cases[] = {
      {"README  TXT", "README.TXT"},
      {"MAKEFILE   ", "MAKEFILE"},
      {"AB CD   TXT", "AB.TXT"},
      {"DATA     XY", "DATA"},  // an extension opening with a blank is dropped
      {"DATA    X Y", "DATA.X"},
      {std::string_view("AB\0CDEFGTXT", 11), "AB.TXT"},
      {std::string_view("ABCDEFGH\0XY", 11), "ABCDEFGH"},
      {"abc     txt", "abc.txt"},
      {"A/B\\C   ../", "A/B\\C.../"},
      {"\x05XY     Z  ", "\xE5XY.Z"},  // 0x05 stands for 0xE5
      {"X\x05Y     Z  ", "X_Y.Z"},  // elsewhere a control byte, shown as "_"
      {"E\x1B[2J\x7F  \x1F\x01\x08", "E_[2J_.___"},
  };
  for (const auto& c : cases) {
    // The text already there has to stay in front of the name, which shows that the function
    // appends and does not replace.
    std::string text = "prefix:";
    append_entry_name(decoded(raw_entry(c.name11, 0x20, 2, 1)), text);
    EXPECT_EQ(text, std::string("prefix:") + c.shown) << c.shown;
  }
}

TEST(IsSalvageCandidate, Cases) {
  struct Case {
    const char* name;
    fb::RawEntry entry;
    std::array<std::uint8_t, 10> reserved;
    bool candidate;
  };
  const std::array<std::uint8_t, 10> zero{};
  const Case cases[] = {
      {"plain file", raw_entry("README  TXT", 0x20, 2, 10), zero, true},
      {"digit 0 first", raw_entry("0FILE", 0x20, 2, 10), zero, true},
      {"digit 1 first", raw_entry("1FILE", 0x20, 2, 10), zero, true},
      {"letter Z first", raw_entry("ZFILE", 0x20, 2, 10), zero, true},
      {"colon first", raw_entry(":FILE", 0x20, 2, 10), zero, true},
      {"slash first", raw_entry("/FILE", 0x20, 2, 10), zero, true},
      {"bracket first", raw_entry("[FILE", 0x20, 2, 10), zero, true},
      {"underscore first", raw_entry("_FILE", 0x20, 2, 10), zero, true},
      {"dollar first", raw_entry("$FILE", 0x20, 2, 10), zero, true},
      {"tilde first", raw_entry("~FILE", 0x20, 2, 10), zero, true},
      {"DEL first",
       raw_entry("\x7F"
                 "FILE",
                 0x20, 2, 10),
       zero, false},
      {"code-page letter first",
       raw_entry("\x90"
                 "CLAIR  TXT",
                 0x20, 2, 10),
       zero, true},
      {"code-page letter, lower case after",
       raw_entry("\x90"
                 "clair  TXT",
                 0x20, 2, 10),
       zero, false},
      {"0x05 for 0xE5 first",
       raw_entry("\x05"
                 "DD     TXT",
                 0x20, 2, 10),
       zero, true},
      {"lower case first", raw_entry("file", 0x20, 2, 10), zero, false},
      {"dot entry", raw_entry(".", 0x10, 2, 10), zero, false},
      {"deleted",
       raw_entry("\xE5"
                 "FILE",
                 0x20, 2, 10),
       zero, false},
      {"blank first", raw_entry(" FILE", 0x20, 2, 10), zero, false},
      {"first cluster 0", raw_entry("FILE", 0x20, 0, 10), zero, false},
      {"size 0", raw_entry("FILE", 0x20, 2, 0), zero, false},
      {"directory with a size", raw_entry("SUB", 0x10, 2, 512), zero, true},
      {"creation and access times",
       raw_entry("FILE", 0x20, 2, 10),
       {0x00, 0x64, 0x23, 0x7A, 0x99, 0x5A, 0x99, 0x5A, 0, 0},
       true},
      {"lower-case flags", raw_entry("FILE", 0x20, 2, 10), {0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"hundredths 199", raw_entry("FILE", 0x20, 2, 10), {0, 199, 0, 0, 0, 0, 0, 0, 0, 0}, true},
      {"hundredths 200", raw_entry("FILE", 0x20, 2, 10), {0, 200, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"other flag bit in byte 12", raw_entry("FILE", 0x20, 2, 10), {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"byte 20 set", raw_entry("FILE", 0x20, 2, 10), {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false},
      {"byte 21 set", raw_entry("FILE", 0x20, 2, 10), {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
  };
  for (auto c : cases) {
    c.entry.reserved = c.reserved;
    EXPECT_EQ(is_salvage_candidate(decoded(c.entry)), c.candidate) << c.name;
  }
}

}  // namespace
}  // namespace velmar
