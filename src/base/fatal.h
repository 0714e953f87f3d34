// The one fatal path: stop_with_error builds the error text and throws
// FatalError; the driver catches it once, prints it with the usage text and
// ends the run with exit status 1.
#pragma once

#include <exception>
#include <string>

#include "base/console.h"

namespace velmar {

class FatalError : public std::exception {
 public:
  FatalError(int number, std::string text) : number_(number), text_(std::move(text)) {}

  int number() const { return number_; }
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int number_;
  std::string text_;
};

// Never returns. A null or empty format gives an error line with no text.
[[noreturn]] void stop_with_error(int number, const char* format, ...) VELMAR_PRINTF(2, 3);

// The three usage lines that follow every error line.
inline constexpr const char* kUsageText =
    "VLM9999I  Usage: VELMAR [-a] [-c] [-d] [-f <1|2|3|4|5>] [-l] [-m] [-r]\n"
    "                          [-s] [-t <title>] [-u] [-v] [-w] [-x] [-y] [-z] \n"
    "                          <source> <destination>\n";

// The error line and the three usage lines, as they go to standard error.
std::string fatal_error_lines(const FatalError& error);

// Progress values: the percentage is passed through "%s" with this text.
inline constexpr const char* kPercent = "%";

}  // namespace velmar
