/*
 * Gives a Console two streams that write to memory and returns their text; the buffers belong to
 * this class and are freed after their streams are closed.
 */
#include "support/captured_console.h"

#include <cstdlib>

namespace velmar::testing {

CapturedConsole::CapturedConsole()
    : out_(open_memstream(&out_data_, &out_size_)),
      err_(open_memstream(&err_data_, &err_size_)),
      console_(std::make_unique<Console>(out_, err_)) {}

CapturedConsole::~CapturedConsole() {
  // The console goes first, while the streams it was given are still open.
  console_.reset();
  std::fclose(out_);
  std::fclose(err_);
  std::free(out_data_);
  std::free(err_data_);
}

std::string CapturedConsole::out() {
  // open_memstream brings the pointer and size up to date only on a flush or close.
  std::fflush(out_);
  return std::string(out_data_, out_size_);
}

std::string CapturedConsole::err() {
  std::fflush(err_);
  return std::string(err_data_, err_size_);
}

}  // namespace velmar::testing
