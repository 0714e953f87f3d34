// The one fatal path: stop_with_error builds the error text and throws
// FatalError, which carries the message number and the text; the
// command-line driver catches it once, shows it and ends the run with exit
// status 1.
#pragma once

#include <array>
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

// The message numbers a command hands a step it shares with other
// commands: the step's texts under the command's own numbers, one for each
// message of the step in the order the step lists them.
using StepNumbers = std::array<int, 4>;

// Progress values: the percentage is passed through "%s" with this text.
inline constexpr const char* kPercent = "%";

}  // namespace velmar
