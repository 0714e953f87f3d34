// The image kinds as data: what stands in front of each kind's sector data,
// and the layout of the volume an image of a recognised length holds. The
// recognised lengths themselves (image_layouts) follow from the floppy
// formats, in image/formats.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmar {

enum class ImageKind : std::int16_t {
  Ibm = 0,     // the raw sector data alone
  Native = 1,  // an 84-byte header, then the raw sector data
  Pc = 2,      // a 4-byte prefix, then the raw sector data
};

// What stands in front of the sector data: the native header, the PC prefix.
inline constexpr std::size_t kHeaderSize = 84;
inline constexpr std::size_t kPcPrefixSize = 4;

// What sets one kind apart from the others. Commands ask these, never the
// kind itself, so that a new kind is one more row here.
struct ImageKindTraits {
  ImageKind kind;
  const char* name;          // as the kind lines name it
  std::int32_t data_offset;  // bytes in front of the sector data
  bool has_prefix;           // those bytes are a prefix that is only shown
  bool has_header;           // those bytes are the native header with its data checksum
};

inline constexpr std::array<ImageKindTraits, 3> image_kinds = {{
    {ImageKind::Ibm, "IBM", 0, false, false},
    {ImageKind::Native, "velmar", static_cast<std::int32_t>(kHeaderSize), false, true},
    {ImageKind::Pc, "PC", static_cast<std::int32_t>(kPcPrefixSize), true, false},
}};

const ImageKindTraits& traits_of(ImageKind kind);

// One recognised image length and the layout of the volume it holds.
struct ImageLayout {
  std::int32_t length;
  ImageKind kind;
  const char* capacity;  // as messages show it: "1.4 MB", "720 KB", ...
  std::int32_t root_offset;
  std::int32_t cluster_base;
  std::int32_t cluster_size;
  std::uint8_t tracks;
  std::uint8_t sectors_per_track;
  std::uint8_t heads;
  std::int16_t message;
};

// The layout of an image of this length, or null for a length that no
// format's image has.
const ImageLayout* find_image_layout(std::int64_t length);

// "velmar", "IBM" or "PC", as the kind lines name them.
inline const char* image_kind_name(ImageKind kind) { return traits_of(kind).name; }

}  // namespace velmar
