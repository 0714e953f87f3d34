// The native header in one place: its fields, the header a new native
// image starts with, its report when an image is read, its title, and the
// patch of a header already in a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/console.h"
#include "base/fatal.h"
#include "host/host_file.h"
#include "image/kinds.h"

namespace velmar {

// The fields of the 84 bytes (kHeaderSize), every multi-byte one big-endian.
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

// Stops with number when a -t title is longer than the header holds. The
// header builder stops with 1801; commands that build a header call it
// before they create any file.
void check_title_length(const std::optional<std::string>& title, int number);
inline void check_header_title(const std::optional<std::string>& title) { check_title_length(title, 1801); }

// Fills the 84 bytes of a native header for data_size bytes of sector
// data, with the -t title or "untitled"; the checksum is left 0.
void build_native_header(std::span<std::uint8_t> header, std::int32_t data_size,
                         const std::optional<std::string>& title);

// The header's title: the text from offset 1 up to its zero byte.
std::string header_title(std::span<const std::uint8_t> header);

// Writes the title, its zero byte and its length; the rest of the title
// area keeps what it held. The title must fit (check_title_length).
void put_header_title(std::span<std::uint8_t> header, const std::string& title);

// The lines a native header draws when its image is read: a wrong private
// word (1703W), the title, data size and checksum (1704I), a missing data
// size (1705W).
void report_native_header(Console& console, std::span<const std::uint8_t> header);

// Reads the header back from the start of the file into header, lets
// change alter it there, and writes it back in place. numbers: the seek to
// the header to read it failing, its read, the seek back, its write.
void patch_native_header(HostFile& file, const std::string& name, std::span<std::uint8_t> header,
                         const StepNumbers& numbers, const std::function<void(std::span<std::uint8_t>)>& change);

}  // namespace velmar
