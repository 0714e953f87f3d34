// Little- and big-endian fields at named offsets of byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmar {

// Fields are built and split by shifting single bytes, so results depend on neither the host's
// byte order nor the offset's alignment. The accessors check no range: the caller must keep offset
// plus the field's width within the span.
inline std::uint16_t le16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  // Each byte is widened to unsigned before its shift; as a promoted int, a byte of 80h or more
  // shifted by 24 would reach the sign bit.
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

inline std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

inline std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return (static_cast<std::uint32_t>(bytes[offset]) << 24) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 8) | static_cast<std::uint32_t>(bytes[offset + 3]);
}

inline void put_le16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put_le32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  // The shifts run 0, 8, 16, 24, so 12345678h is stored as 78 56 34 12.
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void put_be16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value >> 8);
  bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

inline void put_be32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  // The shifts run from 24 down to 0, so 12345678h is stored as 12 34 56 78.
  for (std::size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace velmar
