// The contents listing (-c) of an image with any bytes in it: the walk
// ends, nothing is written anywhere.
#include "harness.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  const fuzz::FuzzImage& input = fuzz::image_from_input(data, size);
  const auto image = sandbox.prepare(input.bytes);
  sandbox.run({"-c", image.string()});
  sandbox.check_after_run(false);
  return 0;
}
