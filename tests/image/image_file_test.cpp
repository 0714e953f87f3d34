/*
 * Checks how an image's kind and layout follow from its length, how its header is read and
 * reported, and how a new native header is built. The tests that read an image write it into a
 * temporary directory, open it with open_image and pass it to the function under test with a
 * CapturedConsole. They then compare the printed text, the fields of the ImageFile and the stream
 * position. Each such call gets a newly opened ImageFile, because the call fills its fields and
 * may move its stream. The header builder is tested on plain byte vectors, with no file.
 */
#include "image/image_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fatal.h"
#include "support/captured_console.h"
#include "support/native_header.h"
#include "support/temp_dir.h"

namespace velmar {
namespace {

using testing::CapturedConsole;
using testing::TempDir;

// Only the last part of the path becomes the name, so messages show <x.img> and not the temporary
// directory. The result of the open is dereferenced unchecked, so the file must already exist. The
// kind and layout fields stay at their defaults until a detecting call fills them.
ImageFile open_image(const std::filesystem::path& path) {
  ImageFile image;
  image.name = path.filename().string();
  image.stream = *HostFile::open(path.string(), FileMode::Read);
  return image;
}

// Growing an empty file with resize_file gives it the exact length with every byte reading as
// zero, so nothing but the length can tell one such image from another.
std::filesystem::path sized_file(const TempDir& dir, const std::string& name, std::uintmax_t length) {
  const auto path = dir / name;
  testing::write_file(path, std::string());
  std::filesystem::resize_file(path, length);
  return path;
}

// Offsets are in bytes from the start of the file, header included. The cluster_base is where
// cluster 0 would lie, two clusters before the data area, so that cluster n is at cluster_base + n
// * cluster_size. For the first case the root ends at 9812 + 224 * 32 = 16980, and 16980 - 2 * 512
// = 15956.
struct KindCase {
  std::int32_t length;
  ImageKind kind;
  std::int32_t root_offset, cluster_base, cluster_size;
  int tracks, sectors, heads;
  const char* line;
};

TEST(DetectImageKind, TwelveLengths) {
  const KindCase cases[] = {
      {1474644, ImageKind::Native, 9812, 15956, 512, 80, 18, 2, "VLM5304I  <x.img> is a 1.4 MB velmar image.\n"},
      {737364, ImageKind::Native, 3668, 5204, 1024, 80, 9, 2, "VLM5305I  <x.img> is a 720 KB velmar image.\n"},
      {1228884, ImageKind::Native, 7764, 13908, 512, 80, 15, 2, "VLM5306I  <x.img> is a 1.2 MB velmar image.\n"},
      {368724, ImageKind::Native, 2644, 4180, 1024, 40, 9, 2, "VLM5307I  <x.img> is a 360 KB velmar image.\n"},
      {184404, ImageKind::Native, 2644, 3668, 512, 40, 9, 1, "VLM5308I  <x.img> is a 180 KB velmar image.\n"},
      {1474560, ImageKind::Ibm, 9728, 15872, 512, 80, 18, 2, "VLM5309I  <x.img> is a 1.4 MB IBM image.\n"},
      {737280, ImageKind::Ibm, 3584, 5120, 1024, 80, 9, 2, "VLM5310I  <x.img> is a 720 KB IBM image.\n"},
      {1228800, ImageKind::Ibm, 7680, 13824, 512, 80, 15, 2, "VLM5311I  <x.img> is a 1.2 MB IBM image.\n"},
      {368640, ImageKind::Ibm, 2560, 4096, 1024, 40, 9, 2, "VLM5312I  <x.img> is a 360 KB IBM image.\n"},
      {184320, ImageKind::Ibm, 2560, 3584, 512, 40, 9, 1, "VLM5313I  <x.img> is a 180 KB IBM image.\n"},
      {1474564, ImageKind::Pc, 9728, 15872, 512, 80, 18, 2, "VLM5314I  <x.img> is a 1.4 MB PC image.\n"},
      {737284, ImageKind::Pc, 3584, 5120, 1024, 80, 9, 2, "VLM5315I  <x.img> is a 720 KB PC image.\n"},
      // The formats beyond the first five: IBM and native images only.
      {1720404, ImageKind::Native, 3668, 84, 2048, 80, 21, 2, "VLM7026I  <x.img> is a DMF 1.68 MB velmar image.\n"},
      {2949204, ImageKind::Native, 9812, 15444, 1024, 80, 36, 2, "VLM7027I  <x.img> is a 2.88 MB velmar image.\n"},
      {327764, ImageKind::Native, 1620, 3156, 1024, 40, 8, 2, "VLM7028I  <x.img> is a 320 KB velmar image.\n"},
      {163924, ImageKind::Native, 1620, 2644, 512, 40, 8, 1, "VLM7029I  <x.img> is a 160 KB velmar image.\n"},
      {1720320, ImageKind::Ibm, 3584, 0, 2048, 80, 21, 2, "VLM7036I  <x.img> is a DMF 1.68 MB IBM image.\n"},
      {2949120, ImageKind::Ibm, 9728, 15360, 1024, 80, 36, 2, "VLM7037I  <x.img> is a 2.88 MB IBM image.\n"},
      {327680, ImageKind::Ibm, 1536, 3072, 1024, 40, 8, 2, "VLM7038I  <x.img> is a 320 KB IBM image.\n"},
      {163840, ImageKind::Ibm, 1536, 2560, 512, 40, 8, 1, "VLM7039I  <x.img> is a 160 KB IBM image.\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = sized_file(dir, "x.img", static_cast<std::uintmax_t>(c.length));
    // Quiet must suppress the line and nothing else: the same fields are expected after either
    // report, each time on a new image, so no value can be left over from the printing run.
    for (const KindReport report : {KindReport::Print, KindReport::Quiet}) {
      CapturedConsole captured;
      ImageFile image = open_image(path);
      detect_image_kind(captured.console(), image, report);
      EXPECT_EQ(captured.out(), report == KindReport::Print ? c.line : "") << c.length;
      EXPECT_EQ(image.length, c.length);
      EXPECT_EQ(image.kind, c.kind);
      EXPECT_EQ(image.root_offset, c.root_offset);
      EXPECT_EQ(image.cluster_base, c.cluster_base);
      EXPECT_EQ(image.cluster_size, c.cluster_size);
      EXPECT_EQ(image.tracks, c.tracks);
      EXPECT_EQ(image.sectors_per_track, c.sectors);
      EXPECT_EQ(image.heads, c.heads);
      // The stream has to stand at the start again however the length was found, because the
      // caller may read the header next.
      EXPECT_EQ(image.stream.tell(), 0);
    }
  }
}

TEST(DetectImageKind, LayoutsFollowTheDosLayoutOfEachCapacity) {
  // root = header + (1 + 2 × FAT sectors) × 512; data = root + entries × 32.
  struct Dos {
    std::int32_t capacity;
    int fat_sectors, root_entries;
  };
  // The first row gives (1 + 2 * 9) * 512 = 9728 for the root of the plain image; the 84 header
  // bytes of the native one move it to 9812.
  const Dos dos[] = {{1474560, 9, 224}, {737280, 3, 112},  {1228800, 7, 224}, {368640, 2, 112}, {184320, 2, 64},
                     {1720320, 3, 16},  {2949120, 9, 240}, {327680, 1, 112},  {163840, 1, 64}};
  for (const ImageLayout& layout : image_layouts) {
    const std::int32_t header = traits_of(layout.kind).data_offset;
    const Dos* row = nullptr;
    for (const auto& d : dos) {
      // Taking the kind's own header size off the length leaves the bare capacity, so one row
      // serves all kinds: 1474644 - 84 and 1474564 - 4 both give 1474560.
      if (d.capacity + header == layout.length) row = &d;
    }
    // This must stop the test and not merely record a failure, since row is dereferenced below.
    ASSERT_NE(row, nullptr) << layout.length;
    // The geometry must account for every data byte: 80 * 2 * 18 * 512 = 1474560.
    EXPECT_EQ(row->capacity, layout.tracks * layout.heads * layout.sectors_per_track * 512);
    if (layout.kind == ImageKind::Pc) continue;  // offsets are the IBM image's
    const std::int32_t root = header + (1 + 2 * row->fat_sectors) * 512;
    EXPECT_EQ(layout.root_offset, root);
    // FAT data clusters are numbered from 2, hence the two clusters taken off. For the 368640-byte
    // image, 2560 + 112 * 32 - 2 * 1024 = 4096.
    EXPECT_EQ(layout.cluster_base, root + row->root_entries * 32 - 2 * layout.cluster_size);
  }
}

// The lengths lie one byte either side of a known one, or are empty, or hold a native header with
// no data. The last four are a capacity plus the 4-byte PC prefix for formats that have no PC
// image. Without a report argument an unknown length throws; with Quiet the call returns and
// clears the geometry instead.
TEST(DetectImageKind, UnknownLengths) {
  TempDir dir;
  for (const std::uintmax_t length : {1474561u, 0u, 1474559u, 84u, 1720324u, 2949124u, 327684u, 163844u}) {
    const auto path = sized_file(dir, "odd.img", length);
    {
      CapturedConsole captured;
      ImageFile image = open_image(path);
      try {
        detect_image_kind(captured.console(), image);
        ADD_FAILURE() << "accepted " << length;
      } catch (const FatalError& error) {
        EXPECT_EQ(error.number(), 5399);
        EXPECT_EQ(error.text(), "unknown image type <odd.img> (len=" + std::to_string(length) + ")");
      }
    }
    CapturedConsole captured;
    ImageFile image = open_image(path);
    // The sevens make the outcome visible: tracks and sectors_per_track must be set to zero by the
    // call, while heads must be left alone. Had they started at zero, neither could be told apart.
    image.tracks = 7;
    image.sectors_per_track = 7;
    image.heads = 7;
    detect_image_kind(captured.console(), image, KindReport::Quiet);
    EXPECT_EQ(captured.out(), "");
    EXPECT_EQ(image.tracks, 0);
    EXPECT_EQ(image.sectors_per_track, 0);
    EXPECT_EQ(image.heads, 7);
  }
}

// A 1.4 MB native image whose header holds the fields given.
std::vector<std::uint8_t> native_image(const std::string& title, std::uint32_t data_size, std::uint32_t checksum,
                                       std::uint16_t private_word) {
  std::vector<std::uint8_t> bytes = testing::native_header(
      {.data_size = data_size, .checksum = checksum, .title = title, .private_word = private_word});
  // The file length is fixed whatever data_size says, so an image whose header gives a size of 0
  // is still recognised as 1.4 MB.
  bytes.resize(1474644);
  return bytes;
}

// The reader is called with no detection before it, yet its output opens with the kind line, so it
// finds the kind itself. A wrong private word or a missing length brings a warning and does not
// stop the run: the first comes before the name line, the second after it. The length is printed
// in hexadecimal, 1474560 being 00168000.
TEST(ReadImageHeader, NativeReports) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string out;
  };
  const std::string kind = "VLM5304I  <x.img> is a 1.4 MB velmar image.\n";
  const Case cases[] = {
      {"Valid", native_image("DISK ONE", 1474560, 0x12AB34CD, 0x0100),
       kind + "VLM1704I  Image name = <DISK ONE>, length=00168000 chksum=12AB34CD\n"},
      {"PrivateWordSwapped", native_image("t", 1474560, 0, 0x0001),
       kind + "VLM1703W  Image header mismatch (private field wrong 0001)\n"
              "VLM1704I  Image name = <t>, length=00168000 chksum=00000000\n"},
      {"NoDataSize", native_image("", 0, 0, 0x0100),
       kind + "VLM1704I  Image name = <>, length=00000000 chksum=00000000\n"
              "VLM1705W  No length in Header defined; update with [-u]\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    testing::write_file(dir / "x.img", c.bytes);
    CapturedConsole captured;
    ImageFile image = open_image(dir / "x.img");
    std::vector<std::uint8_t> buffer(9217);
    read_image_header(captured.console(), image, buffer);
    EXPECT_EQ(captured.out(), c.out) << c.name;
    // After the 84 header bytes the stream stands on the first data byte, ready for a transfer,
    // and the buffer keeps the header as it was in the file.
    EXPECT_EQ(image.stream.tell(), 84) << c.name;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 84, c.bytes.begin())) << c.name;
  }
}

TEST(ReadImageHeader, TitleWithoutZeroStopsAtSixtyThree) {
  TempDir dir;
  auto bytes = native_image("", 1474560, 0, 0x0100);
  // Bytes 1 to 63 are the whole title field, and filling them leaves no terminating zero. The data
  // size starts at byte 64, so the title must end by count.
  std::fill(bytes.begin() + 1, bytes.begin() + 64, 'T');
  testing::write_file(dir / "x.img", bytes);
  CapturedConsole captured;
  ImageFile image = open_image(dir / "x.img");
  std::vector<std::uint8_t> buffer(9217);
  read_image_header(captured.console(), image, buffer);
  EXPECT_NE(captured.out().find("<" + std::string(63, 'T') + ">"), std::string::npos);
}

// An IBM image has no header, so the stream stays at 0 and the marker byte 0xAA does not reach the
// buffer. For a PC image the 4-byte prefix is read into the buffer, and the marker shows up there.
TEST(ReadImageHeader, RawKindsStandAtTheirData) {
  TempDir dir;
  for (const auto& [length, position] : {std::pair{1474560, 0}, std::pair{737284, 4}}) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0);
    bytes[0] = 0xAA;
    testing::write_file(dir / "x.img", bytes);
    CapturedConsole captured;
    ImageFile image = open_image(dir / "x.img");
    std::vector<std::uint8_t> buffer(9217);
    read_image_header(captured.console(), image, buffer);
    EXPECT_EQ(image.stream.tell(), position);
    EXPECT_EQ(buffer[0], position == 4 ? 0xAA : 0);
  }
}

// The format byte is 3 for exactly 1474560 bytes and 2 for the other sizes here, even 1474561,
// which is no known capacity: the builder does not refuse a size.
TEST(BuildNativeHeader, TitlesAndFormats) {
  struct Case {
    std::optional<std::string> title;
    std::int32_t size;
    std::uint8_t length_byte, disk_format;
  };
  const Case cases[] = {
      {std::nullopt, 1474560, 8, 3},
      {std::string(32, 'X'), 737280, 32, 2},
      {std::string(), 1228800, 0, 2},
      {"A", 368640, 1, 2},
      {"B", 184320, 1, 2},
      {"C", 1474561, 1, 2},
  };
  for (const auto& c : cases) {
    // The 0xEE filling proves that the builder writes its zeros itself and does not rely on a
    // cleared buffer.
    std::vector<std::uint8_t> header(84, 0xEE);
    build_native_header(header, c.size, c.title);
    // No title and an empty title differ: the first becomes "untitled" with length byte 8, the
    // second stays empty with length byte 0.
    const std::string title = c.title.value_or("untitled");
    EXPECT_EQ(header[0], c.length_byte);
    EXPECT_EQ(std::string(header.begin() + 1, header.begin() + 1 + static_cast<long>(title.size())), title);
    EXPECT_TRUE(std::all_of(header.begin() + 1 + static_cast<long>(title.size()), header.begin() + 64,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(be32(header, 64), static_cast<std::uint32_t>(c.size));
    EXPECT_TRUE(std::all_of(header.begin() + 68, header.begin() + 80, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(header[80], c.disk_format);
    EXPECT_EQ(header[81], 0x22);
    // Read high byte first, this byte and the next are 0x0100, the private word that the reading
    // tests accept without a warning.
    EXPECT_EQ(header[82], 0x01);
    EXPECT_EQ(header[83], 0x00);
  }
}

// The limit is 32 characters, although the field has room for 63. The case above with 32 is the
// longest that passes; one more throws, and the message ends in a space.
TEST(BuildNativeHeader, TitleOfThirtyThreeStops) {
  std::vector<std::uint8_t> header(84);
  const std::string title(33, 'Y');
  try {
    build_native_header(header, 1474560, title);
    ADD_FAILURE();
  } catch (const FatalError& error) {
    EXPECT_EQ(error.number(), 1801);
    EXPECT_EQ(error.text(), "title [" + title + "] too long is 33 max 32 ");
  }
}

}  // namespace
}  // namespace velmar
