// Kind detection and the header read, on an image file of each of the
// recognised lengths with any bytes in it.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/fatal.h"
#include "harness.h"
#include "host/host_file.h"
#include "image/image_file.h"
#include "support/captured_console.h"

using namespace velmar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Sandbox sandbox;
  const fuzz::FuzzImage& input = fuzz::image_from_input(data, size);
  const auto path = sandbox.prepare(input.bytes);

  ImageFile image;
  image.name = path.string();
  auto stream = HostFile::open(image.name, FileMode::Read);
  if (!stream) fuzz::fail("cannot open the image");
  image.stream = std::move(*stream);

  velmar::testing::CapturedConsole console;
  std::vector<std::uint8_t> buffer(kHeaderSize);
  try {
    if (input.mode_bit) {
      // The top bit asks for the quiet detection of the catalogue
      // instead of the header read.
      detect_image_kind(console.console(), image, KindReport::Quiet);
    } else {
      read_image_header(console.console(), image, buffer);
    }
  } catch (const FatalError& error) {
    // A file of a known length is always recognised; only the short reads
    // of a header may stop, and they cannot happen on a file this long.
    fuzz::fail("stopped with " + std::to_string(error.number()) + ": " + error.text());
  }

  const ImageLayout& layout = *input.layout;
  if (image.length != layout.length || image.kind != layout.kind || image.root_offset != layout.root_offset ||
      image.cluster_base != layout.cluster_base || image.cluster_size != layout.cluster_size ||
      image.tracks != layout.tracks || image.sectors_per_track != layout.sectors_per_track ||
      image.heads != layout.heads) {
    fuzz::fail("the record does not hold the layout of its length");
  }
  const std::int64_t expected_position = input.mode_bit ? 0 : image.data_offset();
  if (image.stream.tell() != expected_position) fuzz::fail("the stream is not at the first byte of sector data");
  if (input.mode_bit && !console.out().empty()) fuzz::fail("quiet detection printed");
  sandbox.check_after_run(false);
  return 0;
}
