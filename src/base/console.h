// Where the program's text goes: standard output for information, warnings,
// progress and listings; standard error for the fatal error and the usage.
#pragma once

#include <cstdio>
#include <string_view>

namespace velmar {

#define VELMAR_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))

class Console {
 public:
  Console(std::FILE* out, std::FILE* err);

  // Formatted text on standard output.
  void print(const char* format, ...) VELMAR_PRINTF(2, 3);
  void write(std::string_view text);

  // Text on standard error. Standard output is flushed first, so that a
  // console or a file that receives both shows the lines in order.
  void error(std::string_view text);

  void flush();

 private:
  std::FILE* out_;
  std::FILE* err_;
  bool interactive_;  // standard output is a terminal: progress lines are flushed
};

}  // namespace velmar
