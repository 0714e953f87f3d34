// Extraction (-x) of an image with any bytes in it into a fresh directory:
// the walk ends, nothing is written outside the destination, the image and
// every other existing file stay as they were. With the top bit set the
// image is extracted twice into the same directory, so that the second run
// (under -n) meets every name taken.
#include "harness.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  fuzz::fuzz_extraction(sandbox, "-x", data, size);
  return 0;
}
