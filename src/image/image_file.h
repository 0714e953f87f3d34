// The three image kinds, told apart by the exact length of the file, the
// record through which a command handles one image, and the native header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/console.h"
#include "run/options.h"
#include "host/host_file.h"

namespace velmar {

enum class ImageKind : std::int16_t {
  Ibm = 0,     // the raw sector data alone
  Native = 1,  // an 84-byte header, then the raw sector data
  Pc = 2,      // a 4-byte prefix, then the raw sector data
};

// One recognised image length and the layout of the volume it holds.
struct ImageLayout {
  std::int32_t length;
  ImageKind kind;
  const char* capacity;  // as messages show it: "1.4 MB", "720 KB", ...
  std::int32_t root_offset;
  std::int32_t cluster_base;
  std::int32_t cluster_size;
  std::int16_t dir_buffer_size;
  std::uint8_t tracks;
  std::uint8_t sectors_per_track;
  std::uint8_t heads;
  std::int16_t message;
};

inline constexpr std::array<ImageLayout, 12> image_layouts = {{
    {1474644, ImageKind::Native, "1.4 MB", 9812, 15956, 512, 2048, 80, 18, 2, 5304},
    {737364, ImageKind::Native, "720 KB", 3668, 5204, 1024, 2048, 80, 9, 2, 5305},
    {1228884, ImageKind::Native, "1.2 MB", 7764, 13908, 512, 2048, 80, 15, 2, 5306},
    {368724, ImageKind::Native, "360 KB", 2644, 4180, 1024, 2048, 40, 9, 2, 5307},
    {184404, ImageKind::Native, "180 KB", 2644, 3668, 512, 512, 40, 9, 1, 5308},
    {1474560, ImageKind::Ibm, "1.4 MB", 9728, 15872, 512, 2048, 80, 18, 2, 5309},
    {737280, ImageKind::Ibm, "720 KB", 3584, 5120, 1024, 2048, 80, 9, 2, 5310},
    {1228800, ImageKind::Ibm, "1.2 MB", 7680, 13824, 512, 2048, 80, 15, 2, 5311},
    {368640, ImageKind::Ibm, "360 KB", 2560, 4096, 1024, 2048, 40, 9, 2, 5312},
    {184320, ImageKind::Ibm, "180 KB", 2560, 3584, 512, 512, 40, 9, 1, 5313},
    {1474564, ImageKind::Pc, "1.4 MB", 9728, 15872, 512, 2048, 80, 18, 2, 5314},
    {737284, ImageKind::Pc, "720 KB", 3584, 5120, 1024, 2048, 80, 9, 2, 5315},
}};

// The layout of an image of this length, or null for a length of none of
// the twelve.
const ImageLayout* find_image_layout(std::int64_t length);

// "velmar", "IBM" or "PC", as the kind lines name them.
const char* image_kind_name(ImageKind kind);

// The native header: 84 bytes, every multi-byte field big-endian.
inline constexpr std::size_t kHeaderSize = 84;
inline constexpr std::size_t kTitleLengthOffset = 0;
inline constexpr std::size_t kTitleOffset = 1;
inline constexpr std::size_t kTitleAreaSize = 63;
inline constexpr std::size_t kDataSizeOffset = 64;
inline constexpr std::size_t kTagSizeOffset = 68;
inline constexpr std::size_t kDataChecksumOffset = 72;
inline constexpr std::size_t kTagChecksumOffset = 76;
inline constexpr std::size_t kDiskFormatOffset = 80;
inline constexpr std::size_t kFormatByteOffset = 81;
inline constexpr std::size_t kPrivateWordOffset = 82;
inline constexpr std::uint16_t kValidPrivateWord = 0x0100;
inline constexpr std::size_t kMaxTitleLength = 32;
inline constexpr std::size_t kPcPrefixSize = 4;

// The record through which a command handles one image file (or, for the
// floppy commands, the disk).
struct ImageFile {
  std::string name;
  HostFile stream;
  std::int32_t length = 0;
  std::int32_t root_offset = 0;
  std::int32_t cluster_base = 0;
  std::int32_t cluster_size = 0;
  std::int16_t dir_buffer_size = 0;
  std::uint8_t tracks = 0;
  std::uint8_t sectors_per_track = 0;
  std::uint8_t heads = 0;
  ImageKind kind = ImageKind::Ibm;
  Command command = Command::None;

  // Bytes in front of the sector data: 0, 84 or 4.
  std::int32_t data_offset() const;
};

std::int32_t data_offset_of(ImageKind kind);

// Sets length and, for one of the twelve lengths, the layout, geometry and
// kind, and prints the kind line (not under Command::CatalogueContents).
// Leaves the stream at the start of the file.
void detect_image_kind(Console& console, ImageFile& image);

// Runs detect_image_kind, then reads what stands in front of the sector
// data into the start of buffer and reports on a native header. The stream
// is left at the first byte of sector data.
void read_image_header(Console& console, ImageFile& image, std::span<std::uint8_t> buffer);

// The opening steps the FAT commands share: name and command set, the
// image opened in mode (open_error with open_text when it cannot be), its
// kind detected, a PC image refused with pc_error. A file the catalogue
// form marks as no image is not refused.
void open_volume_image(Console& console, ImageFile& image, const std::string& image_name, Command command,
                       FileMode mode, int open_error, int pc_error,
                       const char* open_text = "opening image file <%s>");

// Stops with 1801 when a -t title is longer than 32 characters. Commands
// that build a header call it before they create any file.
void check_header_title(const std::optional<std::string>& title);

// Fills the 84 bytes of a native header for data_size bytes of sector
// data, with the -t title or "untitled"; the checksum is left 0.
void build_native_header(std::span<std::uint8_t> header, std::int32_t data_size,
                         const std::optional<std::string>& title);

// The header's title: the text from offset 1 up to its zero byte.
std::string header_title(std::span<const std::uint8_t> header);

constexpr std::uint16_t byte_swap16(std::uint16_t value) {
  return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

constexpr std::uint32_t byte_swap32(std::uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

}  // namespace velmar
