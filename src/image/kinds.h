// The image kinds as data: what stands in front of each kind's sector data,
// and the twelve file lengths by which an image is recognised, each with
// the layout of the volume it holds.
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

// The offsets of a PC image are those of the IBM image of its capacity, not
// moved by its prefix.
inline constexpr std::array<ImageLayout, 12> image_layouts = {{
    {1474644, ImageKind::Native, "1.4 MB", 9812, 15956, 512, 80, 18, 2, 5304},
    {737364, ImageKind::Native, "720 KB", 3668, 5204, 1024, 80, 9, 2, 5305},
    {1228884, ImageKind::Native, "1.2 MB", 7764, 13908, 512, 80, 15, 2, 5306},
    {368724, ImageKind::Native, "360 KB", 2644, 4180, 1024, 40, 9, 2, 5307},
    {184404, ImageKind::Native, "180 KB", 2644, 3668, 512, 40, 9, 1, 5308},
    {1474560, ImageKind::Ibm, "1.4 MB", 9728, 15872, 512, 80, 18, 2, 5309},
    {737280, ImageKind::Ibm, "720 KB", 3584, 5120, 1024, 80, 9, 2, 5310},
    {1228800, ImageKind::Ibm, "1.2 MB", 7680, 13824, 512, 80, 15, 2, 5311},
    {368640, ImageKind::Ibm, "360 KB", 2560, 4096, 1024, 40, 9, 2, 5312},
    {184320, ImageKind::Ibm, "180 KB", 2560, 3584, 512, 40, 9, 1, 5313},
    {1474564, ImageKind::Pc, "1.4 MB", 9728, 15872, 512, 80, 18, 2, 5314},
    {737284, ImageKind::Pc, "720 KB", 3584, 5120, 1024, 80, 9, 2, 5315},
}};

// The layout of an image of this length, or null for a length of none of
// the twelve.
const ImageLayout* find_image_layout(std::int64_t length);

// "velmar", "IBM" or "PC", as the kind lines name them.
inline const char* image_kind_name(ImageKind kind) { return traits_of(kind).name; }

}  // namespace velmar
