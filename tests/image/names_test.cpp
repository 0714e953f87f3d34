/*
 * Checks the 8.3 rule for file names and the two character searches, using string literals alone.
 * A refused name is known by the number and text of the FatalError it throws, and a name that
 * passes by the absence of one.
 */
#include "image/names.h"

#include <gtest/gtest.h>

#include <string>

#include "base/fatal.h"

namespace velmar {
namespace {

struct NameCase {
  const char* name;
  int number;  // 0: the name passes
  const char* text;
};

// The pair in a message is the start and end offset of the part measured. A drive prefix without a
// separator counts towards the name, so A:LONGNAME is 10 long. Number 1810 is for a long name with
// no dot, 1811 for one with a dot, and 1812 for a long extension.
TEST(CheckDosFileName, EightThreeRule) {
  const NameCase cases[] = {
      {"DISK1.IMG", 0, ""},
      {"ABCDEFGH.IMG", 0, ""},
      {"ABCDEFGHI.IMG", 1811, "file name too long (0,9)=9"},
      {"ABCDEFGHI", 1810, "file name too long (0,9)=9"},
      {"DISK.IMGX", 1812, "file extension <DISK.IMGX> too long (5,9)=4"},
      {"FILE.", 0, ""},
      {".IMG", 0, ""},
      {"A.B.C", 0, ""},
      {"A:DISK1.IMG", 0, ""},
      {"A:LONGNAME.IMG", 1811, "file name too long (0,10)=10"},
      {"DIR\\FILE", 0, ""},
      {"..\\DISK1.IMG", 0, ""},
      {"C:\\DISK1.IMG", 0, ""},
      // Host paths are measured from their last separator of either kind.
      {"C:\\IMAGES\\DISK1.IMG", 0, ""},
      {"~/floppies/disk1.img", 0, ""},
      {"/data/disks/LONGNAME1.img", 1811, "file name too long (12,21)=9"},
      {"dir/ABCDEFGHI", 1810, "file name too long (4,13)=9"},
      {"a.b/DISK.IMGX", 1812, "file extension <a.b/DISK.IMGX> too long (9,13)=4"},
      {"dir.d/FILE", 0, ""},
  };
  for (const auto& c : cases) {
    try {
      check_dos_file_name(c.name);
      EXPECT_EQ(c.number, 0) << c.name << " passed";
    } catch (const FatalError& error) {
      EXPECT_EQ(error.number(), c.number) << c.name;
      EXPECT_EQ(error.text(), c.text) << c.name;
    }
  }
}

// Positions count from 1, which leaves 0 free to mean that the character is absent.
TEST(Positions, FirstAndLast) {
  EXPECT_EQ(first_position_of("A.B.C", '.'), 2);
  EXPECT_EQ(last_position_of("A.B.C", '.'), 4);
  EXPECT_EQ(first_position_of("ABC", '.'), 0);
  EXPECT_EQ(last_position_of("", '.'), 0);
}

}  // namespace
}  // namespace velmar
