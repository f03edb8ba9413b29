// Little-endian values read and written byte by byte at named offsets of a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmo {

// Turns neighbouring buffer bytes into 16- and 32-bit words and back, lowest byte first, whatever
// the byte order of the processor. Indexing is unchecked, so the caller keeps at + 1, or at + 3
// for the 32-bit forms, inside the span. The bytes 34h 12h load as 1234h.
[[nodiscard]] constexpr std::uint16_t load_le16(std::span<const std::uint8_t> bytes,
                                                std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

[[nodiscard]] constexpr std::uint32_t load_le32(std::span<const std::uint8_t> bytes,
                                                std::size_t at) {
    // Each byte is widened to unsigned 32 bits before its shift; as a plain int, a top byte of 80h
    // shifted by 24 would run into the sign bit.
    return static_cast<std::uint32_t>(bytes[at]) |
           (static_cast<std::uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

constexpr void store_le16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr void store_le32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
    bytes[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    bytes[at + 2] = static_cast<std::uint8_t>((value >> 16) & 0xFF);
    bytes[at + 3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace velmo
