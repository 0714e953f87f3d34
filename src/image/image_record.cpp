// Image records for the record forms.
#include "image/image_record.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "image/checksum.h"
#include "image/formats.h"
#include "image/native_header.h"

namespace velmar {

std::string format_name_of(const ImageFile& image) {
  for (const FloppyFormat& format : floppy_formats) {
    if (format.tracks == image.tracks && format.heads == image.heads &&
        format.sectors_per_track == image.sectors_per_track) {
      return format.name;
    }
  }
  return {};
}

HeaderRecord header_record_of(std::span<const std::uint8_t> header) {
  return {header_title(header), be32(header, kDataSizeOffset), be32(header, kDataChecksumOffset),
          be16(header, kPrivateWordOffset) == kValidPrivateWord};
}

ImageRecord image_record_of(const ImageFile& image, bool hashes) {
  ImageRecord record;
  record.path = image.name;
  record.length = image.length;
  const bool known = image.tracks != 0 || image.sectors_per_track != 0;
  if (!known) return record;
  record.kind = image.traits().name;
  record.format = format_name_of(image);
  const ImageKindTraits& traits = image.traits();
  std::array<std::uint8_t, kHeaderSize> header{};
  const bool header_read = traits.has_header && image.stream.read_at(0, header) == header.size();
  if (header_read) record.header = header_record_of(header);
  if (!hashes) return record;
  // The disk data in one read: the checksum and the three hashes of it.
  const std::optional<std::vector<std::uint8_t>> data = image_disk_data(image);
  if (data) add_disk_data(record, *data, Fixity::of(*data));
  return record;
}

std::optional<std::vector<std::uint8_t>> image_disk_data(const ImageFile& image) {
  const auto offset = static_cast<std::int64_t>(image.data_offset());
  std::vector<std::uint8_t> data(static_cast<std::size_t>(image.length - offset));
  if (image.stream.read_at(offset, data) != data.size()) return std::nullopt;
  return data;
}

std::optional<std::vector<std::uint8_t>> image_disk_data_while(const ImageFile& image,
                                                               const std::function<void()>& meanwhile) {
  std::optional<std::vector<std::uint8_t>> data;
  std::exception_ptr failed;
  std::atomic<bool> taken{false};
  const auto read = [&] {
    if (taken.exchange(true)) return;
    try {
      data = image_disk_data(image);
    } catch (...) {
      failed = std::current_exception();
    }
  };
  {
    std::jthread reader;
    try {
      reader = std::jthread(read);
    } catch (const std::system_error&) {
      // No thread: read after meanwhile.
    }
    meanwhile();
    read();
  }
  if (failed) std::rethrow_exception(failed);
  return data;
}

void add_disk_data(ImageRecord& record, std::span<const std::uint8_t> data, FixityDigests digests) {
  record.hashes = std::move(digests);
  if (record.header) {
    std::uint32_t sum = 0;
    image_checksum(sum, data);
    record.computed_checksum = sum;
    record.checksum_ok = sum == record.header->checksum;
  }
}

ImageRecord copied_image_record(const ImageFile& image, std::span<const std::uint8_t> header, std::uint32_t checksum,
                                FixityDigests digests) {
  ImageRecord record;
  record.path = image.name;
  record.kind = image.traits().name;
  record.format = format_name_of(image);
  record.length = image.length;
  if (header.size() >= kHeaderSize) {
    record.header = header_record_of(header);
    record.computed_checksum = checksum;
    record.checksum_ok = record.header->checksum == checksum;
  }
  record.hashes = std::move(digests);
  return record;
}

}  // namespace velmar
