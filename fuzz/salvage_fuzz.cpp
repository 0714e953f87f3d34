// The salvage scan (-a) of an image with any bytes in it into a fresh
// directory: every record is looked at and the scan ends, nothing is
// written outside the destination, the image and every other existing file
// stay as they were. With the top bit set the scan runs twice into the same
// directory, the second time under -n.
#include "harness.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  fuzz::fuzz_extraction(sandbox, "-a", data, size);
  return 0;
}
