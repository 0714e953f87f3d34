// The dump (-d) of an image with any bytes in it; with the top bit set the
// header update (-u, with a title) as well, which may rewrite the image's
// header but nothing else.
#include <algorithm>

#include "harness.h"
#include "image/image_file.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  const fuzz::FuzzImage& input = fuzz::image_from_input(data, size);
  const auto image = sandbox.prepare(input.bytes);
  if (!input.mode_bit) {
    sandbox.run({"-d", image.string()});
    sandbox.check_after_run(false);
    return 0;
  }
  sandbox.run({"-d", "-u", "-t", "FUZZ", image.string()});
  sandbox.check_after_run(true);
  // The update touches the native header only; the sector data stays.
  const std::shared_ptr<const std::vector<std::uint8_t>> now = sandbox.file_bytes(image);
  const std::size_t header = input.layout->kind == ImageKind::Native ? kHeaderSize : 0;
  if (!std::equal(now->begin() + static_cast<std::ptrdiff_t>(header), now->end(),
                  input.bytes.begin() + static_cast<std::ptrdiff_t>(header))) {
    fuzz::fail("the header update changed sector data");
  }
  return 0;
}
