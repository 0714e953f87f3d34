// Extraction (-x) of an image with any bytes in it into a fresh directory:
// the walk ends, nothing is written outside the destination, the image and
// every other existing file stay as they were. With the top bit set the
// image is extracted twice into the same directory, so that the second run
// meets every name taken.
#include "harness.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  const fuzz::FuzzImage input = fuzz::image_from_input(data, size);
  const auto image = sandbox.prepare(input.bytes);
  const auto destination = sandbox.make_directory("out");
  const int runs = input.mode_bit ? 2 : 1;
  for (int run = 0; run < runs; ++run) {
    sandbox.run({"-x", image.string(), destination.string()});
    sandbox.check_after_run(false, destination);
  }
  return 0;
}
