// The code pages short names are read through under -n: each table as
// iconv reads the same page, and the letters the charts are known by.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "fat/code_page.h"
#include "fat/long_name.h"
#include "fat/mtools_shell.h"
#include "support/temp_dir.h"

namespace velmar::testing {
namespace {

constexpr int kPages[] = {437, 850, 852, 857, 860, 863, 865, 866};

std::string utf8_of(char32_t c) {
  std::string text;
  append_utf8(c, text);
  return text;
}

TEST(CodePages, KnownLettersOfTheCharts) {
  struct Case {
    int page;
    std::uint8_t byte;
    char32_t shown;
  };
  const Case cases[] = {
      {437, 0x90, U'É'}, {437, 0x9A, U'Ü'}, {437, 0xE1, U'ß'}, {437, 0xE5, U'σ'}, {850, 0xE5, U'Õ'},
      {850, 0xD8, U'Ï'}, {852, 0xA5, U'ą'}, {857, 0x98, U'İ'}, {860, 0x8E, U'Ã'}, {863, 0x84, U'Â'},
      {865, 0x9D, U'Ø'}, {866, 0x80, U'А'}, {866, 0xEF, U'я'}, {437, 0x41, U'A'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_page_numbered(c.page)->character_of(c.byte), c.shown) << c.page << " " << int{c.byte};
  }
  EXPECT_FALSE(code_page_numbered(1252));
  EXPECT_FALSE(code_page_numbered(0));
  EXPECT_EQ(utf8_of(U'😀'), "\xF0\x9F\x98\x80");
}

// iconv (part of the C library) reads every page alike: byte by byte, one
// line each; a byte the page leaves undefined it drops (U+FFFD here).
TEST(CodePages, AgreeWithIconv) {
  if (std::system("command -v iconv >/dev/null 2>&1") != 0) GTEST_SKIP() << "iconv not found";
  TempDir dir;
  std::string bytes;
  for (int byte = 0x80; byte <= 0xFF; ++byte) bytes += static_cast<char>(byte) + std::string("\n");
  write_file(dir / "upper-half", bytes);
  for (const int number : kPages) {
    const std::string read = mtools_shell("iconv -c -f CP" + std::to_string(number) + " -t UTF-8 '" +
                                          (dir / "upper-half").string() + "' || true");
    std::istringstream lines(read);
    const CodePage page = *code_page_numbered(number);
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << number;
      const char32_t shown = page.character_of(static_cast<std::uint8_t>(byte));
      EXPECT_EQ(utf8_of(shown), line.empty() ? utf8_of(0xFFFD) : line) << number << " " << byte;
    }
  }
}

TEST(ShortNames, ThroughTheCodePageWithTheLowerCaseFlags) {
  struct Case {
    std::string_view name11;
    std::uint8_t flags;
    int page;
    const char* shown;
  };
  const Case cases[] = {
      {"\x90"
       "CLAIR  TXT",
       0, 437, "ÉCLAIR.TXT"},
      {"\x05"
       "DD     TXT",
       0, 850, "ÕDD.TXT"},
      {"\x05"
       "DD     TXT",
       0, 437, "σDD.TXT"},
      {"README  TXT", 0x08, 437, "readme.TXT"},
      {"README  TXT", 0x10, 437, "README.txt"},
      {"README  TXT", 0x18, 437, "readme.txt"},
      {"\x8E"
       "RGER   TXT",
       0x18, 437, "Ärger.txt"},  // only A to Z are lowered
      {"E\x1B[2J   \x7F  ", 0, 437, "E_[2J._"},
      {"\x8F\x9F\xAE     \xE0  ", 0, 866, "ПЯо.р"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 32> record{};
    std::copy_n(c.name11.begin(), 11, record.begin());
    record[11] = 0x20;
    record[12] = c.flags;
    EXPECT_EQ(short_name_utf8(read_directory_entry(record), *code_page_numbered(c.page)), c.shown) << c.shown;
  }
}

}  // namespace
}  // namespace velmar::testing
