// The record through which a command handles one image, and the steps
// that recognise an image by its length and read what stands in front of
// its sector data.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/console.h"
#include "base/fatal.h"
#include "host/host_file.h"
#include "image/formats.h"
#include "image/kinds.h"
#include "image/native_header.h"
#include "run/options.h"

namespace velmar {

// The record through which a command handles one image file (or, for the
// floppy commands, the disk).
struct ImageFile {
  std::string name;
  HostFile stream;
  std::int32_t length = 0;
  std::int32_t root_offset = 0;
  std::int32_t cluster_base = 0;
  std::int32_t cluster_size = 0;
  std::uint8_t tracks = 0;
  std::uint8_t sectors_per_track = 0;
  std::uint8_t heads = 0;
  ImageKind kind = ImageKind::Ibm;

  const ImageKindTraits& traits() const { return traits_of(kind); }
  // Bytes in front of the sector data: 0, 84 or 4.
  std::int32_t data_offset() const { return traits().data_offset; }
};

// How kind detection reports: with the kind line, stopping at a length of
// no format's image (5399); or quietly, as the catalogue's contents form
// lists a tree, where a file of another length is only named.
enum class KindReport { Print, Quiet };

// Sets length and, for a recognised length, the layout, geometry and
// kind. Quiet, a file of another length gets no geometry (tracks and
// sectors 0). Leaves the stream at the start of the file.
void detect_image_kind(Console& console, ImageFile& image, KindReport report = KindReport::Print);

// Runs detect_image_kind, then reads what stands in front of the sector
// data into the start of buffer and reports on a native header. The stream
// is left at the first byte of sector data.
void read_image_header(Console& console, ImageFile& image, std::span<std::uint8_t> buffer);

// The opening steps the FAT commands share: the name set, the image opened
// in mode, its kind detected as report says, a PC image refused. A file
// that quiet detection marks as no image is not refused. numbers: the
// image cannot be opened ("opening image file <%s>", "... for update" in
// mode Update), it is a PC image.
void open_volume_image(Console& console, ImageFile& image, const std::string& image_name, KindReport report,
                       FileMode mode, const StepNumbers& numbers);
// The same steps for an image the caller has opened for reading (empty
// when it could not be), relative to a directory it holds, say; image_name
// is the name messages show.
void take_volume_image(Console& console, ImageFile& image, const std::string& image_name,
                       std::optional<HostFile> stream, KindReport report, const StepNumbers& numbers);

}  // namespace velmar
