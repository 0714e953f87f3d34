// The DOS code pages in which short names were written, and UTF-8, in
// which the host shows them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {

// One code page: bytes below 0x80 are ASCII, the others the page's own.
class CodePage {
 public:
  explicit CodePage(const std::array<char16_t, 128>& upper_half) : upper_half_(&upper_half) {}
  char32_t character_of(std::uint8_t byte) const;

 private:
  const std::array<char16_t, 128>* upper_half_;
};

// 437, 850, 852, 857, 860, 863, 865 or 866; none for any other number.
std::optional<CodePage> code_page_numbered(int number);
// The numbers of the code pages there are, as "437 850 ...".
std::string code_page_numbers();

// Appends the character in UTF-8.
void append_utf8(char32_t c, std::string& text);

// Bytes of the volume (a name, a path) read through the code page, in UTF-8.
std::string utf8_through(std::string_view bytes, const CodePage& page);
// The same appended to text; the ASCII half is copied as it is.
void append_utf8_through(std::string_view bytes, const CodePage& page, std::string& text);

}  // namespace velmar
