// The text of a fatal error.
#include "base/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace velmar {

namespace {

// Measures the message first, then formats it into a buffer of that size and throws it with its
// number; an empty text still throws.
std::string format_text(const char* format, std::va_list args) {
  if (format == nullptr || *format == '\0') return {};
  std::va_list copy;
  // The measuring pass uses up its list, so args is kept for the second.
  va_copy(copy, args);
  const int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed <= 0) return {};
  // One more for the terminating NUL, which the returned string's length excludes.
  std::vector<char> text(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<std::size_t>(needed));
}

}  // namespace

void stop_with_error(int number, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string text = format_text(format, args);
  va_end(args);
  throw FatalError(number, std::move(text));
}

}  // namespace velmar
