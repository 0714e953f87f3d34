// Native image headers for fixtures, laid out field by field from the
// format (84 bytes, every multi-byte field big-endian) rather than by the
// program's own builder, so that a test of the program never checks the
// program against itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "support/checksum_of.h"

namespace velmar::testing {

struct NativeHeaderFields {
  std::uint32_t data_size = 0;
  std::uint32_t checksum = 0;
  std::string title = "untitled";
  std::uint16_t private_word = 0x0100;
};

inline std::vector<std::uint8_t> native_header(const NativeHeaderFields& fields) {
  std::vector<std::uint8_t> header(84);
  header[0] = static_cast<std::uint8_t>(fields.title.size());
  for (std::size_t i = 0; i < fields.title.size() && i < 63; ++i)
    header[1 + i] = static_cast<std::uint8_t>(fields.title[i]);
  put_be32(header, 64, fields.data_size);
  put_be32(header, 72, fields.checksum);
  header[80] = fields.data_size == 1474560 ? 3 : 2;  // disk format
  header[81] = 0x22;                                 // format byte
  put_be16(header, 82, fields.private_word);
  return header;
}

// A native image of the data: the header with the title (or "untitled")
// and the data's checksum, unless another stored value is given.
inline std::vector<std::uint8_t> native_image(const std::vector<std::uint8_t>& data,
                                              const std::optional<std::string>& title = std::nullopt,
                                              std::optional<std::uint32_t> stored = std::nullopt) {
  std::vector<std::uint8_t> image = native_header({.data_size = static_cast<std::uint32_t>(data.size()),
                                                   .checksum = stored.value_or(checksum_of(data)),
                                                   .title = title.value_or("untitled")});
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

}  // namespace velmar::testing
