// The format table: what every row must hold for the lengths, the
// messages and the layouts derived from it to be sound.
#include <gtest/gtest.h>

#include <set>

#include "image/formats.h"

namespace velmar::testing {
namespace {

// Each row's standard layout is a FAT12 volume that fills its data: the
// FATs hold every cluster, the root fills whole sectors, and the data area
// lies inside the disk.
TEST(FormatTable, EveryStandardLayoutIsASoundFat12Volume) {
  for (const FloppyFormat& format : floppy_formats) {
    SCOPED_TRACE(format.name);
    const FatLayout& fat = format.fat;
    const std::int32_t total_sectors = format.data_size() / kFormatSectorSize;
    const std::int32_t root_sectors = fat.root_entries * 32 / kFormatSectorSize;
    const std::int32_t data_start = fat.reserved_sectors + fat.fat_copies * fat.sectors_per_fat + root_sectors;
    ASSERT_LT(data_start, total_sectors);
    EXPECT_EQ(fat.root_entries % 16, 0);
    EXPECT_GE(fat.reserved_sectors, 1);
    EXPECT_GE(fat.fat_copies, 1);
    const std::int32_t clusters = (total_sectors - data_start) / fat.sectors_per_cluster;
    EXPECT_LT(clusters, 4085) << "not FAT12";
    EXPECT_GE(fat.sectors_per_fat * kFormatSectorSize, (clusters + 2) * 3 / 2 + 1);
    EXPECT_GE(fat.media, 0xF0);
    EXPECT_EQ(standard_fat_layout(format.data_size()), &fat);
    EXPECT_EQ(format_of_data_size(format.data_size()), &format);
    EXPECT_NE(format.drive, nullptr);
  }
  EXPECT_EQ(standard_fat_layout(1474561), nullptr);
  EXPECT_EQ(standard_fat_layout(0), nullptr);
}

// No two lengths alike, and no message number used twice: a number of one
// row's line that another line of any row uses would mislead every script
// that reads the lines.
TEST(FormatTable, LengthsAndMessageNumbersAreUnique) {
  std::set<std::int32_t> lengths;
  for (const ImageLayout& layout : image_layouts) {
    EXPECT_TRUE(lengths.insert(layout.length).second) << layout.length;
    EXPECT_NE(find_image_layout(layout.length), nullptr);
  }
  std::set<int> numbers;
  for (const FloppyFormat& format : floppy_formats) {
    const FormatMessages& m = format.messages;
    for (const int number : {m.forced, m.found, m.seek_failed, m.native_kind, m.ibm_kind, m.pc_kind}) {
      if (number != 0) {
        EXPECT_TRUE(numbers.insert(number).second) << format.name << " " << number;
      }
    }
    EXPECT_NE(m.forced, 0) << format.name;
    EXPECT_EQ(m.found != 0, format.probe != ProbeRole::None) << format.name;
    EXPECT_EQ(m.seek_failed != 0, format.probe == ProbeRole::Probe) << format.name;
  }
}

// The fuzz corpora choose an image length by its place: the lengths of
// the first five formats keep the places they always had.
TEST(FormatTable, TheFirstTwelveLengthsKeepTheirPlaces) {
  const std::int32_t first[] = {1474644, 737364,  1228884, 368724, 184404,  1474560,
                                737280,  1228800, 368640,  184320, 1474564, 737284};
  ASSERT_GE(image_layouts.size(), std::size(first));
  for (std::size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(image_layouts[i].length, first[i]) << i;
}

TEST(FormatTable, DigitsAndDrives) {
  EXPECT_EQ(format_of_digit(0), nullptr);
  EXPECT_EQ(format_of_digit(1), &floppy_formats[0]);
  EXPECT_EQ(format_of_digit(static_cast<int>(floppy_formats.size())), &floppy_formats.back());
  EXPECT_EQ(format_of_digit(static_cast<int>(floppy_formats.size()) + 1), nullptr);
  EXPECT_EQ(drive_of_maxima(0x4F, 0x12, 0x01), kDrive144);
  EXPECT_EQ(drive_of_maxima(0x4F, 0x12, 0x00), nullptr);
  const struct {
    int cmos;
    const FloppyDrive* drive;
  } kernel_types[] = {{0, nullptr},   {1, kDrive360}, {2, kDrive12},  {3, kDrive720},
                      {4, kDrive144}, {5, kDrive288}, {6, kDrive288}, {7, nullptr}};
  for (const auto& type : kernel_types) EXPECT_EQ(drive_of_cmos_type(type.cmos), type.drive) << type.cmos;
}

}  // namespace
}  // namespace velmar::testing
