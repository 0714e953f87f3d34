// The catalogue line (-l) of a directory holding an image with any bytes
// in it, and with the top bit set its contents form (-m): the walk ends,
// nothing is written.
#include "harness.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The catalogue's walk of directories stays on the real host.
  static fuzz::Sandbox sandbox(fuzz::SandboxHost::Real);
  const fuzz::FuzzImage& input = fuzz::image_from_input(data, size);
  sandbox.prepare(input.bytes);
  sandbox.run({input.mode_bit ? "-m" : "-l", sandbox.work().string()});
  sandbox.check_after_run(false);
  return 0;
}
