// The conversions between the kinds: a raw image (IBM or PC) into a native
// one with its checksum (-r), a native image into a raw IBM one (-w). The
// source is never changed; every check on the operands comes before the
// destination is created, so that a refused conversion leaves an existing
// destination as it was.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/fatal.h"
#include "host/host_file.h"
#include "image/chunks.h"
#include "image/image_file.h"
#include "image/maint.h"
#include "image/names.h"

namespace velmar {

namespace {

// The numbers under which a conversion reports each step that fails.
struct ConversionStops {
  int open_source;
  int same_file;
  int open_destination;
  int read;
  int write;
  int put_in_place;
  // -r names the data length in its read error, -w does not.
  bool read_names_length;
};

constexpr ConversionStops kToNativeStops{1902, 1919, 1903, 1910, 1911, 7302, true};
constexpr ConversionStops kToRawStops{2002, 2010, 2003, 2006, 2007, 7303, false};

// The two files of a conversion: the source, opened read-only, and the
// file that becomes the destination once it is whole (see ReplacingFile),
// made by create_destination after every check on the operands.
struct Conversion {
  const ConversionStops& stops;
  std::string destination_name;
  ImageFile source;
  ReplacingFile replacing;
  HostFile destination;

  Conversion(const ConversionStops& conversion_stops, const std::string& source_name, std::string to)
      : stops(conversion_stops), destination_name(std::move(to)) {
    source.name = source_name;
    auto opened = HostFile::open(source.name, FileMode::Read);
    if (!opened) stop_with_error(stops.open_source, "unable to open image file [%s] for reading", source.name.c_str());
    source.stream = std::move(*opened);
  }

  // A destination that is the source itself is refused first: creating
  // it would empty the source.
  void create_destination(FileMode mode) {
    if (source.stream.is_same_file_as(destination_name)) {
      stop_with_error(stops.same_file, "source and destination are the same file <%s>", destination_name.c_str());
    }
    auto created = ReplacingFile::open(destination_name, mode, replacing);
    if (!created) {
      stop_with_error(stops.open_destination, "unable to open image file [%s] for writing", destination_name.c_str());
    }
    destination = std::move(*created);
  }

  std::int32_t data_length() const { return source.length - source.data_offset(); }

  // Copies the source's data after what the destination holds, reporting
  // each chunk with progress and folding it into checksum if one is given.
  // A chunk that is not read or written whole ends the progress line and
  // stops the run.
  void copy_data(Console& console, const char* progress, std::uint32_t* checksum) {
    const ChunkOutcome outcome = move_in_chunks(console, {.source = source.stream,
                                                          .source_offset = source.data_offset(),
                                                          .first = 0,
                                                          .end = data_length(),
                                                          .total = data_length(),
                                                          .progress = progress,
                                                          .destination = &destination,
                                                          .checksum = checksum});
    if (outcome.failure == ChunkOutcome::Failure::None) return;
    console.print("\n");
    const auto position = static_cast<unsigned long>(outcome.position);
    if (outcome.failure == ChunkOutcome::Failure::Write) {
      stop_with_error(stops.write, "writing image file [%s] at position %08lX", destination_name.c_str(), position);
    }
    if (stops.read_names_length) {
      stop_with_error(stops.read, "reading image file [%s] at position %08lX (of %08lX)", source.name.c_str(), position,
                      static_cast<unsigned long>(data_length()));
    }
    stop_with_error(stops.read, "reading image file [%s] at position %08lX", source.name.c_str(), position);
  }

  void put_in_place() {
    if (!replacing.put_in_place(destination)) {
      stop_with_error(stops.put_in_place, "cannot put image file [%s] in place", destination_name.c_str());
    }
  }
};

}  // namespace

void convert_to_native(Context& context, const std::string& source_name, const std::string& destination_name) {
  Console& console = context.console;
  check_dos_file_name(source_name);
  check_dos_file_name(destination_name);
  Conversion conversion(kToNativeStops, source_name, destination_name);
  ImageFile& source = conversion.source;

  detect_image_kind(console, source);
  const ImageKindTraits& traits = source.traits();
  if (traits.has_header) stop_with_error(1904, "expected IBM image [%s] for reading", source.name.c_str());
  check_header_title(context.options.image_title);
  conversion.create_destination(FileMode::Create);

  std::array<std::uint8_t, kHeaderSize> header{};
  build_native_header(header, conversion.data_length(), context.options.image_title);
  if (!conversion.destination.write(header)) {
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
  conversion.copy_data(console, "VLM1912I  Writing at %08ld   %02d%s done\r", &sum);
  console.print("\n");
  // "calcuated" is the program's own spelling, kept byte for byte.
  console.print("VLM1913I  calcuated Velmar CRC is %08lX\n", static_cast<unsigned long>(sum));

  patch_native_header(conversion.destination, destination_name, header, {1914, 1915, 1916, 1917},
                      [&](std::span<std::uint8_t> bytes) { put_be32(bytes, kDataChecksumOffset, sum); });
  conversion.put_in_place();
  console.print("VLM1918I  All done.\n");
}

void convert_to_raw(Context& context, const std::string& source_name, const std::string& destination_name) {
  Console& console = context.console;
  // The destination goes to the file system as typed: only the source is
  // held to the 8.3 lengths.
  check_dos_file_name(source_name);
  Conversion conversion(kToRawStops, source_name, destination_name);
  ImageFile& source = conversion.source;

  std::array<std::uint8_t, kHeaderSize> front{};
  read_image_header(console, source, front);
  if (!source.traits().has_header) {
    stop_with_error(2004, "expected VELMAR image [%s] for reading", source.name.c_str());
  }
  conversion.create_destination(FileMode::CreateWriteOnly);

  console.print("VLM2005I  Writing VELMAR image file [%s] to IBM format [%s]\n", source.name.c_str(),
                destination_name.c_str());
  // The header's data_size is not consulted: the data is what follows it.
  conversion.copy_data(console, "VLM2008I  Writing at %08ld   %02d%s done\r", nullptr);
  conversion.put_in_place();
  console.print("\nVLM2009I  All done.\n");
}

}  // namespace velmar
