// Formatted output on the two standard streams.
#include "base/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace velmar {

Console::Console(std::FILE* out, std::FILE* err) : out_(out), err_(err), interactive_(isatty(fileno(out)) == 1) {}

void Console::print(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::vfprintf(out_, format, args);
  va_end(args);
  // A progress line ends in a carriage return; on a terminal it is shown
  // at once, elsewhere the output stays buffered.
  if (interactive_) {
    const std::size_t length = std::strlen(format);
    if (length > 0 && (format[length - 1] == '\r' || format[length - 1] == '\n')) std::fflush(out_);
  }
}

void Console::write(std::string_view text) { std::fwrite(text.data(), 1, text.size(), out_); }

void Console::error(std::string_view text) {
  std::fflush(out_);
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
}

void Console::flush() {
  std::fflush(out_);
  std::fflush(err_);
}

}  // namespace velmar
