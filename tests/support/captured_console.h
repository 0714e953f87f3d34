// A Console whose two streams are kept in memory, for tests of routines
// that print.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/console.h"

namespace velmar::testing {

class CapturedConsole {
 public:
  CapturedConsole();
  ~CapturedConsole();
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;

  Console& console() { return *console_; }
  // What has been written so far.
  std::string out();
  std::string err();

 private:
  char* out_data_ = nullptr;
  char* err_data_ = nullptr;
  std::size_t out_size_ = 0;
  std::size_t err_size_ = 0;
  std::FILE* out_;
  std::FILE* err_;
  std::unique_ptr<Console> console_;
};

}  // namespace velmar::testing
