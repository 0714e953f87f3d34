// The native header: built, reported, titled and patched in place.
#include "image/native_header.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/fatal.h"
#include "image/formats.h"

namespace velmar {

namespace {

// The disk format byte of a header: the format's, and 2 for data of no
// format's size.
constexpr std::uint8_t kOtherDiskFormat = 2;

std::uint8_t disk_format_of(std::int32_t data_size) {
  const FloppyFormat* format = format_of_data_size(data_size);
  return format == nullptr ? kOtherDiskFormat : format->header_disk_format;
}

}  // namespace

// An absent title passes, and so does one of exactly 32 characters. The caller supplies the
// number, so the same fault stops the dump with 1415 and the header builder with 1801.
void check_title_length(const std::optional<std::string>& title, int number) {
  if (title && title->size() > kMaxTitleLength) {
    // The text ends in a blank, before the ".", as it always has.
    stop_with_error(number, "title [%s] too long is %d max 32 ", title->c_str(), static_cast<int>(title->size()));
  }
}

void build_native_header(std::span<std::uint8_t> header, std::int32_t data_size,
                         const std::optional<std::string>& title) {
  // Checked before the first byte is written, because put_header_title copies the text without a
  // bound of its own.
  check_header_title(title);
  // Zeroing comes first, so that the fields not set below, the data checksum and both tag fields,
  // read as 0.
  std::fill_n(header.begin(), kHeaderSize, std::uint8_t{0});
  put_header_title(header, title.value_or("untitled"));
  put_be32(header, kDataSizeOffset, static_cast<std::uint32_t>(data_size));
  header[kDiskFormatOffset] = disk_format_of(data_size);
  header[kFormatByteOffset] = 0x22;
  put_be16(header, kPrivateWordOffset, kValidPrivateWord);
}

std::string header_title(std::span<const std::uint8_t> header) {
  const auto area = header.subspan(kTitleOffset, kTitleAreaSize);
  // The length byte at offset 0 plays no part here. Without a zero byte the title is the whole
  // area, offsets 1 to 63.
  const auto end = std::find(area.begin(), area.end(), std::uint8_t{0});
  return std::string(area.begin(), end);
}

void put_header_title(std::span<std::uint8_t> header, const std::string& title) {
  header[kTitleLengthOffset] = static_cast<std::uint8_t>(title.size());
  std::copy(title.begin(), title.end(), header.begin() + kTitleOffset);
  // A 32-character title fills offsets 1 to 32 and its zero lands on 33. When a shorter title
  // replaces a longer one, this zero hides the old tail from header_title.
  header[kTitleOffset + title.size()] = 0;
}

void report_native_header(Console& console, std::span<const std::uint8_t> header) {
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

void patch_native_header(HostFile& file, const std::string& name, std::span<std::uint8_t> header,
                         const StepNumbers& numbers, const std::function<void(std::span<std::uint8_t>)>& change) {
  const auto bytes = header.first(kHeaderSize);
  if (!file.seek(0)) stop_with_error(numbers[0], "seek failed");
  if (!file.read_exactly(bytes)) stop_with_error(numbers[1], "reading image file [%s] header", name.c_str());
  // The change touches memory alone, so a stop inside it, such as 1415 for a long title, leaves
  // the file as it was.
  change(bytes);
  // Reading moved the position to 84; without this second seek the header would overwrite the
  // start of the sector data.
  if (!file.seek(0)) stop_with_error(numbers[2], "seek failed");
  if (!file.write(bytes)) stop_with_error(numbers[3], "writing image file [%s] header", name.c_str());
}

}  // namespace velmar
