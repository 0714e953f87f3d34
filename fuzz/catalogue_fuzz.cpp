// The catalogue line (-l) of a directory holding an image with any bytes
// in it, and with the top bit set its contents form (-m): the walk ends,
// nothing is written. The -l walk of a directory holding one file always
// ends with that file's line, whatever the file holds.
#include "harness.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  const fuzz::FuzzImage& input = fuzz::image_from_input(data, size);
  sandbox.prepare(input.bytes);
  const fuzz::RunOutcome outcome = sandbox.run({input.mode_bit ? "-m" : "-l", sandbox.work().string()});
  if (!input.mode_bit && (outcome.status != 0 || outcome.out.find("\nA.IMG        : ") == std::string::npos)) {
    fuzz::fail("the catalogue has no line for the image: " + outcome.out + outcome.err);
  }
  sandbox.check_after_run(false);
  return 0;
}
