// The image record of a record form: what an image is, its header, and,
// from one read of its disk data, the data checksum and fixity hashes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/image_file.h"
#include "run/records.h"

namespace velmar {

// The floppy format of an image's geometry ("1.44 MB"), or "" for none.
std::string format_name_of(const ImageFile& image);

// The header fields of 84 bytes of native header.
HeaderRecord header_record_of(std::span<const std::uint8_t> header);

// The record of an image whose kind has been detected: its header (a
// native image's, read from the file) and, with hashes, its disk data read
// once for the checksum and the hashes. Data that cannot be read whole
// gets no hashes and no checksum verdict.
ImageRecord image_record_of(const ImageFile& image, bool hashes);

// The image's disk data (its header not counted) in one read; none where
// it cannot be read whole.
std::optional<std::vector<std::uint8_t>> image_disk_data(const ImageFile& image);
// The same, read on a thread of its own while meanwhile runs on this one;
// where that thread has not begun by the time meanwhile ends (a busy
// machine), or none can be started, read here.
std::optional<std::vector<std::uint8_t>> image_disk_data_while(const ImageFile& image,
                                                               const std::function<void()>& meanwhile);
// Adds what the disk data gives to the record of its image: its hashes,
// and for a header its checksum and whether it matches.
void add_disk_data(ImageRecord& record, std::span<const std::uint8_t> data, FixityDigests digests);

// The record of an image a copy from a disk wrote, or a verify compared
// with its disk: its header (none for an IBM image), the checksum of the
// disk's data and its hashes, taken as the data was read.
ImageRecord copied_image_record(const ImageFile& image, std::span<const std::uint8_t> header, std::uint32_t checksum,
                                FixityDigests digests);

}  // namespace velmar
