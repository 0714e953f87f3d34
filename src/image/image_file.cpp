// Image kind detection and the read of what stands in front of the data.
#include "image/image_file.h"

#include <algorithm>

#include "base/fatal.h"

namespace velmar {

void detect_image_kind(Console& console, ImageFile& image, KindReport report) {
  // A regular file just opened stands at its start with its length known:
  // the three seeks that measure anything else cannot fail on it.
  std::int64_t length = 0;
  if (const auto untouched = image.stream.untouched_length()) {
    length = *untouched;
  } else {
    const std::int64_t end = image.stream.seek_end();
    if (end < 0) stop_with_error(5301, "seeking image file EOF");
    length = image.stream.tell();
    if (length < 0) stop_with_error(5302, "reading image file position");
    if (!image.stream.seek(0)) stop_with_error(5303, "seeking image file BOF");
  }
  // Longer files than 2 GB are no image; their length is kept at the
  // largest value the record holds so that no length wraps round.
  image.length = static_cast<std::int32_t>(std::min<std::int64_t>(length, INT32_MAX));

  const ImageLayout* layout = find_image_layout(length);
  if (layout == nullptr) {
    if (report == KindReport::Quiet) {
      image.tracks = 0;
      image.sectors_per_track = 0;
      return;
    }
    stop_with_error(5399, "unknown image type <%s> (len=%ld)", image.name.c_str(), static_cast<long>(length));
  }
  image.root_offset = layout->root_offset;
  image.cluster_base = layout->cluster_base;
  image.cluster_size = layout->cluster_size;
  image.tracks = layout->tracks;
  image.sectors_per_track = layout->sectors_per_track;
  image.heads = layout->heads;
  image.kind = layout->kind;
  if (report == KindReport::Print) {
    console.print("VLM%04dI  <%s> is a %s %s image.\n", layout->message, image.name.c_str(), layout->capacity,
                  image_kind_name(layout->kind));
  }
}

void open_volume_image(Console& console, ImageFile& image, const std::string& image_name, KindReport report,
                       FileMode mode, const StepNumbers& numbers) {
  std::optional<HostFile> stream = HostFile::open(image_name, mode);
  if (!stream && mode == FileMode::Update) {
    image.name = image_name;
    stop_with_error(numbers[0], "opening image file <%s> for update", image_name.c_str());
  }
  take_volume_image(console, image, image_name, std::move(stream), report, numbers);
}

void take_volume_image(Console& console, ImageFile& image, const std::string& image_name,
                       std::optional<HostFile> stream, KindReport report, const StepNumbers& numbers) {
  image.name = image_name;
  if (!stream) stop_with_error(numbers[0], "opening image file <%s>", image_name.c_str());
  image.stream = std::move(*stream);
  detect_image_kind(console, image, report);
  // Under the catalogue a file of no image length is marked with no
  // geometry; the walk then only names it.
  const bool no_image = image.tracks == 0 && image.sectors_per_track == 0;
  if (!no_image && image.kind == ImageKind::Pc) {
    stop_with_error(numbers[1], "image file [%s] has to be converted first", image.name.c_str());
  }
}

void read_image_header(Console& console, ImageFile& image, std::span<std::uint8_t> buffer) {
  detect_image_kind(console, image);
  const ImageKindTraits& traits = image.traits();
  const auto front = buffer.first(static_cast<std::size_t>(traits.data_offset));
  if (!front.empty() && !image.stream.read_exactly(front)) {
    // One text, numbered by what was cut short: a prefix or a header.
    stop_with_error(traits.has_header ? 1702 : 1701, "reading image file [%s] header", image.name.c_str());
  }
  if (traits.has_header) report_native_header(console, front);
}

}  // namespace velmar
