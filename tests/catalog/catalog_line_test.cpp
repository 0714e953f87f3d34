// The -l line of one file, as the text form prints its record, and its
// size column.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "catalog/catalog.h"
#include "form/forms.h"
#include "image/image_file.h"
#include "support/captured_console.h"
#include "support/native_header.h"

namespace velmar {
namespace {

struct SizeCase {
  std::uint32_t data_size;
  const char* text;
};

TEST(CatalogueSize, ThousandsOfBytesThenMegabytes) {
  const SizeCase cases[] = {
      {0, "  0K"},       {999, "  0K"},       {1000, "  1K"},          {184320, "184K"},        {368640, "368K"},
      {737280, "737K"},  {999999, "999K"},    {1000000, "1.0M"},       {1228800, "1.2M"},       {1474560, "1.4M"},
      {1999999, "1.9M"}, {32768000, "32.7M"}, {0x7FFFFFFF, "2147.4M"}, {0x80000000, "2147.4M"}, {0xFFFFFFFF, "4294.9M"},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(catalogue_size_text(c.data_size), c.text) << c.data_size;
}

std::array<std::uint8_t, kHeaderSize> native_header(std::uint32_t data_size, std::uint32_t checksum,
                                                    const std::string& title) {
  const auto bytes = testing::native_header({.data_size = data_size, .checksum = checksum, .title = title});
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy(bytes.begin(), bytes.end(), header.begin());
  return header;
}

struct LineCase {
  const char* name;
  std::string file_name;
  HeaderFault fault;
  std::array<std::uint8_t, kHeaderSize> header;
  std::string line;
};

TEST(CatalogueLine, ImageAndErrorLines) {
  auto wrong_word = native_header(1474560, 1, "x");
  put_be16(wrong_word, kPrivateWordOffset, 0x0001);
  // A title that fills the whole area has no zero byte: it ends with the
  // area, 63 characters.
  auto full_title = native_header(184320, 0, "");
  for (std::size_t i = 0; i < kTitleAreaSize; ++i) full_title[kTitleOffset + i] = 'T';
  const LineCase cases[] = {
      {"Image", "DISK1.IMG", HeaderFault::None, native_header(1474560, 0x89ABCDEF, "Work disk"),
       "DISK1.IMG    :  1.4M   89ABCDEF   <Work disk>\n"},
      {"EmptyTitle", "B.IMG", HeaderFault::None, native_header(737280, 0x0000FFFF, ""),
       "B.IMG        :  737K   0000FFFF   <>\n"},
      {"ZeroDataSize", "EMPTY.IMG", HeaderFault::None, native_header(0, 0, "untitled"),
       "EMPTY.IMG    :    0K   00000000   <untitled>\n"},
      {"TitleFillsArea", "T.IMG", HeaderFault::None, full_title,
       "T.IMG        :  184K   00000000   <" + std::string(63, 'T') + ">\n"},
      {"NameLongerThanColumn", "a-rather-long-name.img", HeaderFault::None, native_header(368640, 7, "t"),
       "a-rather-long-name.img :  368K   00000007   <t>\n"},
      {"PrivateWord", "RAW.IMG", HeaderFault::None, wrong_word,
       "RAW.IMG      :                    PRIVATE WORD error\n"},
      {"FileOpen", "LOCKED.IMG", HeaderFault::FileOpen, {}, "LOCKED.IMG   :                    FILE OPEN error\n"},
      {"SeekEnd", "S1.IMG", HeaderFault::SeekEnd, {}, "S1.IMG       :                    SEEK 1 error\n"},
      {"EndPosition", "S2.IMG", HeaderFault::EndPosition, {}, "S2.IMG       :                    SEEK 2 error\n"},
      {"SeekStart", "S3.IMG", HeaderFault::SeekStart, {}, "S3.IMG       :                    SEEK 3 error\n"},
      {"ReadHeader", "SHORT.TXT", HeaderFault::ReadHeader, {}, "SHORT.TXT    :                    READ HEADER error\n"},
      {"PercentInName",
       "100%d.img",
       HeaderFault::ReadHeader,
       {},
       "100%d.img    :                    READ HEADER error\n"},
  };
  for (const LineCase& c : cases) {
    testing::CapturedConsole console;
    const std::unique_ptr<OutputForm> form = make_text_form({console.console(), {}});
    form->image(catalogue_image_record("dir/" + c.file_name, c.file_name, c.fault, c.header));
    EXPECT_EQ(console.out(), c.line) << c.name;
  }
}

TEST(JoinHostPath, OneSlashBetween) {
  EXPECT_EQ(join_host_path(std::nullopt, "SUB"), "SUB");
  EXPECT_EQ(join_host_path(std::string("dir"), "SUB"), "dir/SUB");
  EXPECT_EQ(join_host_path(std::string("dir/"), "SUB"), "dir/SUB");
  EXPECT_EQ(join_host_path(std::string("/"), "*.*"), "/*.*");
}

}  // namespace
}  // namespace velmar
