// Formatted output on the two standard streams, each write of standard
// output judged.
#include "base/console.h"

#include <stdio_ext.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "base/fatal.h"

namespace velmar {

Console::Console(std::FILE* out, std::FILE* err, Clock::time_point (*now)())
    : out_(out), err_(err), interactive_(isatty(fileno(out)) == 1), now_(now), last_flush_(now()) {}

void Console::print(const char* format, ...) {
  if (out_failed_) return;
  std::va_list args;
  va_start(args, format);
  if (lines_ != nullptr) {
    std::va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(needed > 0 ? static_cast<std::size_t>(needed) : 0, '\0');
    if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    to_lines(text);
    return;
  }
  const int written = std::vfprintf(out_, format, args);
  va_end(args);
  if (written < 0 || std::ferror(out_)) output_failed();
  const std::size_t length = std::strlen(format);
  if (length > 0) after_line(format[length - 1]);
}

void Console::write(std::string_view text) {
  if (out_failed_) return;
  if (lines_ != nullptr) {
    to_lines(text);
    return;
  }
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::ferror(out_)) output_failed();
}

void Console::error(std::string_view text) {
  // Already reporting a failure: a standard output that cannot take its
  // last lines is left as it is rather than reported over this error.
  if (!out_failed_ && std::fflush(out_) != 0) out_failed_ = true;
  std::fwrite(text.data(), 1, text.size(), err_);
  std::fflush(err_);
}

void Console::set_lines(ConsoleLines* lines) {
  lines_ = lines;
  partial_line_.clear();
}

void Console::write_form(std::string_view text) {
  if (out_failed_) return;
  if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::ferror(out_)) output_failed();
}

void Console::to_lines(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\n\r");
    if (end == std::string_view::npos) {
      partial_line_.append(text);
      return;
    }
    partial_line_.append(text.substr(0, end + 1));
    text.remove_prefix(end + 1);
    const std::string line = std::move(partial_line_);
    partial_line_.clear();
    lines_->line(line);
  }
}

void Console::flush() {
  if (!out_failed_) flush_out();
  std::fflush(err_);
}

// A progress line (ending in a carriage return) is shown on a terminal at
// once, and in a pipe or a file once the last flush is old enough that a
// reader should see the work going on; a fast run makes no extra writes.
void Console::after_line(char last) {
  if (last == '\r') {
    if (interactive_) {
      flush_out();
      return;
    }
    const Clock::time_point now = now_();
    if (now - last_flush_ >= kProgressInterval) {
      flush_out();
      last_flush_ = now;
    }
  } else if (last == '\n' && interactive_) {
    flush_out();
  }
}

void Console::flush_out() {
  if (std::fflush(out_) != 0) output_failed();
}

void Console::output_failed() {
  out_failed_ = true;
  // What could not be written is dropped, so that no later flush (the one
  // at exit included) tries it again.
  __fpurge(out_);
  stop_with_error(1119, "writing standard output");
}

}  // namespace velmar
