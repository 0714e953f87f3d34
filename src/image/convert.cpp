// The conversions between the kinds: a raw image (IBM or PC) into a native
// one with its checksum (-r), a native image into a raw IBM one (-w). The
// source is never changed; every check on the operands comes before the
// destination is created, so that a refused conversion leaves an existing
// destination as it was.
#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/fatal.h"
#include "host/host_file.h"
#include "image/chunks.h"
#include "image/image_file.h"
#include "image/maint.h"
#include "image/names.h"

namespace velmar {

namespace {

// Opens the source read-only; a failure stops with the number given.
void open_source(ImageFile& image, int number) {
  auto opened = HostFile::open(image.name, FileMode::Read);
  if (!opened) stop_with_error(number, "unable to open image file [%s] for reading", image.name.c_str());
  image.stream = std::move(*opened);
}

// Creates the file that becomes the destination of a conversion once it
// is whole (see ReplacingFile), after every check on the operands has
// passed; a destination that is the source itself is refused first.
HostFile create_destination(const ImageFile& source, const std::string& name, FileMode mode, int same_number,
                            int open_number, ReplacingFile& replacing) {
  if (source.stream.is_same_file_as(name)) {
    stop_with_error(same_number, "source and destination are the same file <%s>", name.c_str());
  }
  auto created = ReplacingFile::open(name, mode, replacing);
  if (!created) stop_with_error(open_number, "unable to open image file [%s] for writing", name.c_str());
  return std::move(*created);
}

void put_destination_in_place(ReplacingFile& replacing, const std::string& name, int number) {
  if (!replacing.put_in_place()) stop_with_error(number, "cannot put image file [%s] in place", name.c_str());
}

}  // namespace

void convert_to_native(Context& context, const std::string& source_name, const std::string& destination_name) {
  Console& console = context.console;
  ImageFile source;
  check_dos_file_name(source_name);
  check_dos_file_name(destination_name);
  source.name = source_name;
  open_source(source, 1902);

  detect_image_kind(console, source);
  const ImageKindTraits& traits = source.traits();
  if (traits.has_header) stop_with_error(1904, "expected IBM image [%s] for reading", source.name.c_str());
  check_header_title(context.options.image_title);
  ReplacingFile replacing;
  HostFile destination = create_destination(source, destination_name, FileMode::Create, 1919, 1903, replacing);

  const std::int32_t data_length = source.length - source.data_offset();
  std::array<std::uint8_t, kHeaderSize> header{};
  build_native_header(header, data_length, context.options.image_title);
  if (!destination.write(header)) {
    stop_with_error(1905, "writing image file header [%s] (disk full)", destination_name.c_str());
  }

  if (traits.has_prefix) {
    console.print("VLM1906I  Writing PC image file [%s] as VELMAR image [%s]\n", source.name.c_str(),
                  destination_name.c_str());
    std::array<std::uint8_t, kPcPrefixSize> prefix{};
    if (!source.stream.read_exactly(prefix)) {
      stop_with_error(1907, "reading PC-image file [%s] checksum", source.name.c_str());
    }
    console.print("VLM1908I  The PC checksum is %08lX\n", static_cast<unsigned long>(le32(prefix, 0)));
  } else {
    console.print("VLM1909I  Writing IBM image file [%s] as VELMAR image [%s]\n", source.name.c_str(),
                  destination_name.c_str());
  }

  std::uint32_t sum = 0;
  const ChunkOutcome outcome = move_in_chunks(console, {.source = source.stream,
                                                        .source_offset = source.data_offset(),
                                                        .first = 0,
                                                        .end = data_length,
                                                        .total = data_length,
                                                        .progress = "VLM1912I  Writing at %08ld   %02d%s done\r",
                                                        .destination = &destination,
                                                        .checksum = &sum});
  if (outcome.failure == ChunkOutcome::Failure::Read) {
    console.print("\n");
    stop_with_error(1910, "reading image file [%s] at position %08lX (of %08lX)", source.name.c_str(),
                    static_cast<unsigned long>(outcome.position), static_cast<unsigned long>(data_length));
  }
  if (outcome.failure == ChunkOutcome::Failure::Write) {
    console.print("\n");
    stop_with_error(1911, "writing image file [%s] at position %08lX", destination_name.c_str(),
                    static_cast<unsigned long>(outcome.position));
  }
  console.print("\n");
  // "calcuated" is the program's own spelling, kept byte for byte.
  console.print("VLM1913I  calcuated Velmar CRC is %08lX\n", static_cast<unsigned long>(sum));

  patch_native_header(destination, destination_name, header, {1914, 1915, 1916, 1917},
                      [&](std::span<std::uint8_t> bytes) { put_be32(bytes, kDataChecksumOffset, sum); });
  put_destination_in_place(replacing, destination_name, 7302);
  console.print("VLM1918I  All done.\n");
}

void convert_to_raw(Context& context, const std::string& source_name, const std::string& destination_name) {
  Console& console = context.console;
  ImageFile source;
  // The destination goes to the file system as typed: only the source is
  // held to the 8.3 lengths.
  check_dos_file_name(source_name);
  source.name = source_name;
  open_source(source, 2002);

  std::array<std::uint8_t, kHeaderSize> front{};
  read_image_header(console, source, front);
  if (!source.traits().has_header) {
    stop_with_error(2004, "expected VELMAR image [%s] for reading", source.name.c_str());
  }
  ReplacingFile replacing;
  HostFile destination = create_destination(source, destination_name, FileMode::CreateWriteOnly, 2010, 2003, replacing);

  console.print("VLM2005I  Writing VELMAR image file [%s] to IBM format [%s]\n", source.name.c_str(),
                destination_name.c_str());
  // The header's data_size is not consulted: the data is what follows it.
  const std::int32_t data_length = source.length - source.data_offset();
  const ChunkOutcome outcome = move_in_chunks(console, {.source = source.stream,
                                                        .source_offset = source.data_offset(),
                                                        .first = 0,
                                                        .end = data_length,
                                                        .total = data_length,
                                                        .progress = "VLM2008I  Writing at %08ld   %02d%s done\r",
                                                        .destination = &destination});
  if (outcome.failure == ChunkOutcome::Failure::Read) {
    console.print("\n");
    stop_with_error(2006, "reading image file [%s] at position %08lX", source.name.c_str(),
                    static_cast<unsigned long>(outcome.position));
  }
  if (outcome.failure == ChunkOutcome::Failure::Write) {
    console.print("\n");
    stop_with_error(2007, "writing image file [%s] at position %08lX", destination_name.c_str(),
                    static_cast<unsigned long>(outcome.position));
  }
  put_destination_in_place(replacing, destination_name, 7303);
  console.print("\nVLM2009I  All done.\n");
}

}  // namespace velmar
