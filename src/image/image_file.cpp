// Image kind detection, the header read and the native header builder.
#include "image/image_file.h"

#include <algorithm>
#include <cstring>

#include "base/fatal.h"
#include "base/bytes.h"

namespace velmar {

const ImageLayout* find_image_layout(std::int64_t length) {
  for (const ImageLayout& layout : image_layouts) {
    if (layout.length == length) return &layout;
  }
  return nullptr;
}

const char* image_kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Native: return "velmar";
    case ImageKind::Ibm: return "IBM";
    case ImageKind::Pc: return "PC";
  }
  return "IBM";
}

std::int32_t data_offset_of(ImageKind kind) {
  switch (kind) {
    case ImageKind::Native: return static_cast<std::int32_t>(kHeaderSize);
    case ImageKind::Pc: return static_cast<std::int32_t>(kPcPrefixSize);
    case ImageKind::Ibm: return 0;
  }
  return 0;
}

std::int32_t ImageFile::data_offset() const { return data_offset_of(kind); }

void detect_image_kind(Console& console, ImageFile& image) {
  const std::int64_t end = image.stream.seek_end();
  if (end < 0) stop_with_error(5301, "seeking image file EOF");
  const std::int64_t length = image.stream.tell();
  if (length < 0) stop_with_error(5302, "reading image file position");
  if (!image.stream.seek(0)) stop_with_error(5303, "seeking image file BOF");
  // Longer files than 2 GB are no image; their length is kept at the
  // largest value the record holds so that no length wraps round.
  image.length = static_cast<std::int32_t>(std::min<std::int64_t>(length, INT32_MAX));

  const ImageLayout* layout = find_image_layout(length);
  if (layout == nullptr) {
    if (image.command == Command::CatalogueContents) {
      image.tracks = 0;
      image.sectors_per_track = 0;
      return;
    }
    stop_with_error(5399, "unknown image type <%s> (len=%ld)", image.name.c_str(), static_cast<long>(length));
  }
  image.root_offset = layout->root_offset;
  image.cluster_base = layout->cluster_base;
  image.cluster_size = layout->cluster_size;
  image.dir_buffer_size = layout->dir_buffer_size;
  image.tracks = layout->tracks;
  image.sectors_per_track = layout->sectors_per_track;
  image.heads = layout->heads;
  image.kind = layout->kind;
  if (image.command != Command::CatalogueContents) {
    console.print("VLM%04dI  <%s> is a %s %s image.\n", layout->message, image.name.c_str(), layout->capacity,
                  image_kind_name(layout->kind));
  }
}

void open_volume_image(Console& console, ImageFile& image, const std::string& image_name, Command command,
                       FileMode mode, int open_error, int pc_error, const char* open_text) {
  image.name = image_name;
  image.command = command;
  auto stream = HostFile::open(image_name, mode);
  if (!stream) stop_with_error(open_error, open_text, image_name.c_str());
  image.stream = std::move(*stream);
  detect_image_kind(console, image);
  // Under the catalogue a file of no image length is marked with no
  // geometry; the walk then only names it.
  const bool no_image = image.tracks == 0 && image.sectors_per_track == 0;
  if (!no_image && image.kind == ImageKind::Pc) {
    stop_with_error(pc_error, "image file [%s] has to be converted first", image.name.c_str());
  }
}

std::string header_title(std::span<const std::uint8_t> header) {
  const auto area = header.subspan(kTitleOffset, kTitleAreaSize);
  const auto end = std::find(area.begin(), area.end(), std::uint8_t{0});
  return std::string(area.begin(), end);
}

void read_image_header(Console& console, ImageFile& image, std::span<std::uint8_t> buffer) {
  detect_image_kind(console, image);
  if (image.kind == ImageKind::Pc) {
    if (!image.stream.read_exactly(buffer.first(kPcPrefixSize))) {
      stop_with_error(1701, "reading image file [%s] header", image.name.c_str());
    }
    return;
  }
  if (image.kind != ImageKind::Native) return;

  const auto header = buffer.first(kHeaderSize);
  if (!image.stream.read_exactly(header)) {
    stop_with_error(1702, "reading image file [%s] header", image.name.c_str());
  }
  const std::uint16_t private_word = be16(header, kPrivateWordOffset);
  if (private_word != kValidPrivateWord) {
    console.print("VLM1703W  Image header mismatch (private field wrong %04X)\n", private_word);
  }
  console.print("VLM1704I  Image name = <%s>, length=%08lX chksum=%08lX\n", header_title(header).c_str(),
                static_cast<unsigned long>(be32(header, kDataSizeOffset)),
                static_cast<unsigned long>(be32(header, kDataChecksumOffset)));
  if (be32(header, kDataSizeOffset) == 0) {
    console.print("VLM1705W  No length in Header defined; update with [-u]\n");
  }
}

void check_header_title(const std::optional<std::string>& title) {
  if (title && title->size() > kMaxTitleLength) {
    stop_with_error(1801, "title [%s] too long is %d max 32 ", title->c_str(), static_cast<int>(title->size()));
  }
}

void build_native_header(std::span<std::uint8_t> header, std::int32_t data_size,
                         const std::optional<std::string>& title) {
  check_header_title(title);
  std::fill_n(header.begin(), kHeaderSize, std::uint8_t{0});
  const std::string text = title.value_or("untitled");
  header[kTitleLengthOffset] = static_cast<std::uint8_t>(text.size());
  std::copy(text.begin(), text.end(), header.begin() + kTitleOffset);
  put_be32(header, kDataSizeOffset, static_cast<std::uint32_t>(data_size));
  header[kDiskFormatOffset] = data_size == 1474560 ? 3 : 2;
  header[kFormatByteOffset] = 0x22;
  put_be16(header, kPrivateWordOffset, kValidPrivateWord);
}

}  // namespace velmar
