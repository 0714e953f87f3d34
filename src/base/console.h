// Where the program's text goes: standard output for information, warnings,
// progress and listings; standard error for what a fatal error shows.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace velmar {

#define VELMAR_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))

// Takes the lines meant for standard output while a record form is
// chosen: each whole line with its end ('\n', or '\r' for progress).
class ConsoleLines {
 public:
  virtual ~ConsoleLines() = default;
  virtual void line(std::string_view text) = 0;
};

// Every write of standard output is judged: the first one that fails (a
// full disk, a closed descriptor, an I/O error) stops the run with 1119,
// there or at the flush that carries it out. Later text for standard
// output is dropped, so that the failure is reported once.
class Console {
 public:
  using Clock = std::chrono::steady_clock;
  // How long buffered progress may wait before it is written out.
  static constexpr Clock::duration kProgressInterval = std::chrono::milliseconds(100);

  // now is asked for the time at progress lines only.
  Console(std::FILE* out, std::FILE* err, Clock::time_point (*now)() = &Clock::now);

  // Formatted text on standard output.
  void print(const char* format, ...) VELMAR_PRINTF(2, 3);
  void write(std::string_view text);

  // Text on standard error. Standard output is flushed first, so that a
  // console or a file that receives both shows the lines in order.
  void error(std::string_view text);

  void flush();

  // While lines is set, print and write hand their text to it line by
  // line; write_form puts text on standard output itself (a record form's
  // own output).
  void set_lines(ConsoleLines* lines);
  void write_form(std::string_view text);

 private:
  void to_lines(std::string_view text);
  void after_line(char last);
  void flush_out();
  [[noreturn]] void output_failed();

  std::FILE* out_;
  std::FILE* err_;
  bool interactive_;  // standard output is a terminal: every line is shown at once
  Clock::time_point (*now_)();
  Clock::time_point last_flush_;
  bool out_failed_ = false;
  ConsoleLines* lines_ = nullptr;
  std::string partial_line_;
};

}  // namespace velmar
