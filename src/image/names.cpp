// The 8.3 length check of image names.
#include "image/names.h"

#include <algorithm>
#include <string>

#include "base/fatal.h"

namespace velmar {

int first_position_of(std::string_view text, char c) {
  const auto at = text.find(c);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

int last_position_of(std::string_view text, char c) {
  const auto at = text.rfind(c);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

void check_dos_file_name(std::string_view name) {
  // The name part begins after the last separator of either kind, so that
  // host paths with directories in front are measured by their file name.
  const int s = std::max(last_position_of(name, '/'), last_position_of(name, '\\'));
  const std::string_view name_part = name.substr(static_cast<std::size_t>(s));
  const int d = last_position_of(name_part, '.');
  const int len = static_cast<int>(name.size());
  if (d == 0) {
    if (len - s > 8) stop_with_error(1810, "file name too long (%d,%d)=%d", s, len, len - s);
    return;
  }
  const int e = s + d - 1;
  if (e - s > 8) stop_with_error(1811, "file name too long (%d,%d)=%d", s, e, e - s);
  const int p = s + d;
  if (len - p > 3) {
    stop_with_error(1812, "file extension <%s> too long (%d,%d)=%d", std::string(name).c_str(), p, len, len - p);
  }
}

}  // namespace velmar
