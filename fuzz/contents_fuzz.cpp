// The contents listing (-c, then -c under -n) of an image with any bytes in
// it: the walk ends, nothing is written anywhere, no name prints a control
// byte.
#include "harness.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  const fuzz::FuzzImage& input = fuzz::image_from_input(data, size);
  const auto image = sandbox.prepare(input.bytes);
  fuzz::check_no_control_bytes(sandbox.run({"-c", image.string()}).out);
  sandbox.check_after_run(false);
  // Under -n, with long names and code-page names; the mode bit picks the
  // code page.
  const char* page = input.mode_bit ? "866" : "437";
  fuzz::check_no_control_bytes(sandbox.run({"-o", page, "-c", image.string()}).out);
  sandbox.check_after_run(false);
  return 0;
}
