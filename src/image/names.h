// Positions of characters in names, and the DOS 8.3 length check on the
// name of an image file.
#pragma once

#include <string_view>

namespace velmar {

// 1-based position of the first (last) occurrence of c in text, 0 when c
// does not occur.
int first_position_of(std::string_view text, char c);
int last_position_of(std::string_view text, char c);

// Returns when the name part (after the last '/' or '\') holds at most 8
// characters before its last dot and at most 3 after it; stops with 1810,
// 1811 or 1812 otherwise.
void check_dos_file_name(std::string_view name);

}  // namespace velmar
