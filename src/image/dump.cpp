// The dump (-d): what an image is, its data read once and, for a native
// image, checked against the header's checksum; with -u the header is
// repaired, with -t it is given a new title.
#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/fatal.h"
#include "host/host_file.h"
#include "image/chunks.h"
#include "image/image_file.h"
#include "image/image_record.h"
#include "image/maint.h"
#include "image/names.h"

namespace velmar {

void dump_image(Context& context, const std::string& image_name, bool update_header) {
  Console& console = context.console;
  ImageFile image;
  check_dos_file_name(image_name);
  image.name = image_name;

  if (update_header) {
    console.print("VLM1402I  Reading disk image [%s] for update\n", image.name.c_str());
    auto opened = HostFile::open(image.name, FileMode::Update);
    if (!opened) stop_with_error(1404, "unable to open image file [%s] for update", image.name.c_str());
    image.stream = std::move(*opened);
  } else {
    console.print("VLM1403I  Dumping disk image [%s] for analysis\n", image.name.c_str());
    auto opened = HostFile::open(image.name, FileMode::Read);
    if (!opened) stop_with_error(1405, "unable to open image file [%s] for reading", image.name.c_str());
    image.stream = std::move(*opened);
  }

  std::array<std::uint8_t, kHeaderSize> front{};
  read_image_header(console, image, front);
  const ImageKindTraits& traits = image.traits();

  // The value the data is judged against: the header's checksum, or the
  // prefix (only shown).
  std::uint32_t stored = 0;
  if (traits.has_header) stored = be32(front, kDataChecksumOffset);
  if (traits.has_prefix) stored = le32(front, 0);

  // Positions are file offsets here, and the percentage is of the file.
  std::uint32_t sum = 0;
  // A form that asks for them gets the data's hashes from the same read.
  std::optional<Fixity> fixity;
  if (context.form->wants_hashes()) fixity.emplace();
  const ChunkOutcome outcome = move_in_chunks(console, {.source = image.stream,
                                                        .source_offset = image.data_offset(),
                                                        .first = image.data_offset(),
                                                        .end = image.length,
                                                        .total = image.length,
                                                        .progress = "VLM1407I  reading at %08ld   %02d%s done\r",
                                                        .checksum = traits.has_header ? &sum : nullptr,
                                                        .fixity = fixity ? &*fixity : nullptr});
  if (outcome.failure != ChunkOutcome::Failure::None) {
    console.print("\n");
    stop_with_error(1406, "reading image file [%s] at position %08lX (of %08ld)", image.name.c_str(),
                    static_cast<unsigned long>(outcome.position), static_cast<long>(image.length));
  }
  console.print("\n");

  if (traits.has_header) {
    if (sum == stored) {
      console.print("VLM1408I  The calculated checksum matches %08lX\n", static_cast<unsigned long>(sum));
    } else {
      console.print("VLM1409W  The calculated checksum is %08lX (current=%08lX)\n", static_cast<unsigned long>(sum),
                    static_cast<unsigned long>(stored));
    }
  }
  if (traits.has_prefix) {
    console.print("VLM1411W  The PC-image code is %08lX\n", static_cast<unsigned long>(stored));
  }
  // The image's record: its designed lines are the messages above.
  ImageRecord record = image_record_of(image, false);
  if (fixity) record.hashes = fixity->finish();
  if (traits.has_header) {
    record.computed_checksum = sum;
    record.checksum_ok = sum == stored;
  }
  context.form->image(record);

  // 1418I closes the dump with either of two texts, by design.
  if (!update_header) {
    console.print("VLM1418I  All done.\n");
    return;
  }

  // The text names IBM images, and a PC image is refused with it too.
  if (!traits.has_header) stop_with_error(1412, "cannot update IBM images (no header)");
  const std::int32_t data_size = image.length - image.data_offset();
  patch_native_header(image.stream, image.name, front, {1413, 1414, 1416, 1417}, [&](std::span<std::uint8_t> header) {
    put_be32(header, kDataChecksumOffset, sum);
    put_be16(header, kPrivateWordOffset, kValidPrivateWord);
    put_be32(header, kDataSizeOffset, static_cast<std::uint32_t>(data_size));
    if (const auto& title = context.options.image_title) {
      check_title_length(title, 1415);
      put_header_title(header, *title);
    }
  });
  console.print("VLM1418I  Image updated OK.\n");
}

}  // namespace velmar
