// The commands on image files alone: the dump with its header repair (-d,
// -u, -t), and the conversions to the native kind (-r) and to the raw kind
// (-w). Each reads its source once, front to back, in chunks of at most
// 9216 bytes through the run's transfer buffer.
#include "image/maint.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/fatal.h"
#include "base/bytes.h"
#include "image/checksum.h"
#include "host/host_file.h"
#include "image/image_file.h"
#include "image/names.h"

namespace velmar {

namespace {

// One step of a chunked transfer: 18 sectors of 512 bytes.
constexpr std::int32_t kChunkSize = 9216;

std::int32_t next_chunk(std::int32_t position, std::int32_t end) { return std::min(kChunkSize, end - position); }

// The percentage of a progress line, in 32-bit integer arithmetic.
int percent_of(std::int32_t position, std::int32_t total) {
  return static_cast<int>(static_cast<std::int32_t>(position * 100) / total);
}

// Opens the image read-only; a failure stops with the number given.
void open_for_reading(ImageFile& image, int number) {
  auto opened = HostFile::open(image.name, FileMode::Read);
  if (!opened) stop_with_error(number, "unable to open image file [%s] for reading", image.name.c_str());
  image.stream = std::move(*opened);
}

// Creates (or truncates) the destination of a conversion, once every
// check on the operands has passed; a destination that is the source
// itself is refused first, as creating it would empty the source.
HostFile create_destination(const ImageFile& source, const std::string& name, FileMode mode, int same_number,
                            int open_number) {
  if (source.stream.is_same_file_as(name)) {
    stop_with_error(same_number, "source and destination are the same file <%s>", name.c_str());
  }
  auto created = HostFile::open(name, mode);
  if (!created) stop_with_error(open_number, "unable to open image file [%s] for writing", name.c_str());
  return std::move(*created);
}

}  // namespace

void dump_image(Context& context, const std::string& image_name, bool update_header) {
  Console& console = context.console;
  ImageFile image;
  check_dos_file_name(image_name);
  image.name = image_name;
  image.command = Command::Dump;

  if (update_header) {
    console.print("VLM1402I  Reading disk image [%s] for update\n", image.name.c_str());
    auto opened = HostFile::open(image.name, FileMode::Update);
    if (!opened) stop_with_error(1404, "unable to open image file [%s] for update", image.name.c_str());
    image.stream = std::move(*opened);
  } else {
    console.print("VLM1403I  Dumping disk image [%s] for analysis\n", image.name.c_str());
    open_for_reading(image, 1405);
  }

  std::vector<std::uint8_t> chunk_buffer(kChunkSize);
  const std::span<std::uint8_t> buffer(chunk_buffer);
  read_image_header(console, image, buffer);

  // The value the data is judged against: the header's checksum of a
  // native image, the prefix of a PC image (only shown).
  std::uint32_t stored = 0;
  const ImageKindTraits& traits = image.traits();
  if (traits.has_header) stored = be32(buffer, kDataChecksumOffset);
  if (traits.has_prefix) stored = le32(buffer, 0);

  std::int32_t position = image.data_offset();
  std::uint32_t sum = 0;
  while (position < image.length) {
    const std::int32_t chunk = next_chunk(position, image.length);
    const auto data = buffer.first(static_cast<std::size_t>(chunk));
    if (!image.stream.read_exactly(data)) {
      console.print("\n");
      stop_with_error(1406, "reading image file [%s] at position %08lX (of %08ld)", image.name.c_str(),
                      static_cast<unsigned long>(position), static_cast<long>(image.length));
    }
    if (traits.has_header) image_checksum(sum, data);
    position += chunk;
    console.print("VLM1407I  reading at %08ld   %02d%s done\r", static_cast<long>(position),
                  percent_of(position, image.length), kPercent);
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

  // 1418I closes the dump with either of two texts, by design.
  if (!update_header) {
    console.print("VLM1418I  All done.\n");
    return;
  }

  // The text names IBM images, and a PC image is refused with it too.
  if (!traits.has_header) stop_with_error(1412, "cannot update IBM images (no header)");
  const std::int32_t data_size = image.length - image.data_offset();
  patch_native_header(image.stream, image.name, buffer, {1413, 1414, 1416, 1417}, [&](std::span<std::uint8_t> header) {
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

void convert_to_native(Context& context, const std::string& source_name, const std::string& destination_name) {
  Console& console = context.console;
  ImageFile source;
  check_dos_file_name(source_name);
  check_dos_file_name(destination_name);
  source.name = source_name;
  source.command = Command::ToNative;
  open_for_reading(source, 1902);

  // Every check on the operands comes before the destination is created,
  // so that a refused conversion leaves an existing destination as it was.
  detect_image_kind(console, source);
  const ImageKindTraits& traits = source.traits();
  if (traits.has_header) stop_with_error(1904, "expected IBM image [%s] for reading", source.name.c_str());
  check_header_title(context.options.image_title);
  HostFile destination = create_destination(source, destination_name, FileMode::Create, 1919, 1903);

  const std::int32_t data_length = source.length - source.data_offset();
  std::vector<std::uint8_t> chunk_buffer(kChunkSize);
  const std::span<std::uint8_t> buffer(chunk_buffer);
  const auto header = buffer.first(kHeaderSize);
  build_native_header(header, data_length, context.options.image_title);
  if (!destination.write(header)) {
    stop_with_error(1905, "writing image file header [%s] (disk full)", destination_name.c_str());
  }

  std::int32_t position = 0;
  std::uint32_t sum = 0;
  if (traits.has_prefix) {
    console.print("VLM1906I  Writing PC image file [%s] as VELMAR image [%s]\n", source.name.c_str(),
                  destination_name.c_str());
    const auto prefix = buffer.first(kPcPrefixSize);
    if (!source.stream.read_exactly(prefix)) {
      stop_with_error(1907, "reading PC-image file [%s] checksum", source.name.c_str());
    }
    console.print("VLM1908I  The PC checksum is %08lX\n", static_cast<unsigned long>(le32(prefix, 0)));
  } else {
    console.print("VLM1909I  Writing IBM image file [%s] as VELMAR image [%s]\n", source.name.c_str(),
                  destination_name.c_str());
  }

  while (position < data_length) {
    const std::int32_t chunk = next_chunk(position, data_length);
    const auto data = buffer.first(static_cast<std::size_t>(chunk));
    if (!source.stream.read_exactly(data)) {
      console.print("\n");
      stop_with_error(1910, "reading image file [%s] at position %08lX (of %08lX)", source.name.c_str(),
                      static_cast<unsigned long>(position), static_cast<unsigned long>(data_length));
    }
    if (!destination.write(data)) {
      console.print("\n");
      stop_with_error(1911, "writing image file [%s] at position %08lX", destination_name.c_str(),
                      static_cast<unsigned long>(position));
    }
    image_checksum(sum, data);
    position += chunk;
    console.print("VLM1912I  Writing at %08ld   %02d%s done\r", static_cast<long>(position),
                  percent_of(position, data_length), kPercent);
  }
  console.print("\n");
  // "calcuated" is the program's own spelling, kept byte for byte.
  console.print("VLM1913I  calcuated Velmar CRC is %08lX\n", static_cast<unsigned long>(sum));

  // The buffer has held the data since the header was written, so the
  // header is read back from the destination to take the checksum.
  patch_native_header(destination, destination_name, header, {1914, 1915, 1916, 1917},
                      [&](std::span<std::uint8_t> bytes) { put_be32(bytes, kDataChecksumOffset, sum); });
  console.print("VLM1918I  All done.\n");
}

void convert_to_raw(Context& context, const std::string& source_name, const std::string& destination_name) {
  Console& console = context.console;
  ImageFile source;
  // The destination goes to the file system as typed: only the source is
  // held to the 8.3 lengths.
  check_dos_file_name(source_name);
  source.name = source_name;
  source.command = Command::ToRaw;
  open_for_reading(source, 2002);

  // Every check on the operands comes before the destination is created,
  // so that a refused conversion leaves an existing destination as it was.
  std::vector<std::uint8_t> chunk_buffer(kChunkSize);
  const std::span<std::uint8_t> buffer(chunk_buffer);
  read_image_header(console, source, buffer);
  if (!source.traits().has_header) {
    stop_with_error(2004, "expected VELMAR image [%s] for reading", source.name.c_str());
  }
  HostFile destination = create_destination(source, destination_name, FileMode::CreateWriteOnly, 2010, 2003);

  console.print("VLM2005I  Writing VELMAR image file [%s] to IBM format [%s]\n", source.name.c_str(),
                destination_name.c_str());
  // The header's data_size is not consulted: the data is what follows it.
  const std::int32_t data_length = source.length - source.data_offset();
  std::int32_t position = 0;
  while (position < data_length) {
    const std::int32_t chunk = next_chunk(position, data_length);
    const auto data = buffer.first(static_cast<std::size_t>(chunk));
    if (!source.stream.read_exactly(data)) {
      console.print("\n");
      stop_with_error(2006, "reading image file [%s] at position %08lX", source.name.c_str(),
                      static_cast<unsigned long>(position));
    }
    if (!destination.write(data)) {
      console.print("\n");
      stop_with_error(2007, "writing image file [%s] at position %08lX", destination_name.c_str(),
                      static_cast<unsigned long>(position));
    }
    position += chunk;
    console.print("VLM2008I  Writing at %08ld   %02d%s done\r", static_cast<long>(position),
                  percent_of(position, data_length), kPercent);
  }
  console.print("\nVLM2009I  All done.\n");
}

}  // namespace velmar
