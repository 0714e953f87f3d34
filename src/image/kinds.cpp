// Look-ups in the tables of image kinds and image lengths.
#include "image/kinds.h"

#include "image/formats.h"

namespace velmar {

const ImageKindTraits& traits_of(ImageKind kind) {
  for (const ImageKindTraits& traits : image_kinds) {
    if (traits.kind == kind) return traits;
  }
  // Every enumerator has its row; a value cast from elsewhere is shown and
  // handled as raw data.
  return image_kinds[0];
}

const ImageLayout* find_image_layout(std::int64_t length) {
  for (const ImageLayout& layout : image_layouts) {
    if (layout.length == length) return &layout;
  }
  return nullptr;
}

}  // namespace velmar
