// The fields of an EXE file's MZ header that the checks read and write, the entry position they
// give, and the load-image size kept as a page count and the bytes in the last page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "machine/bytes.h"

namespace velmo::mz {

// Word fields, by their offset in the header.
inline constexpr std::size_t last_page_bytes_field = 0x02;  // 0 for a full last page
inline constexpr std::size_t pages_field = 0x04;
inline constexpr std::size_t header_paragraphs_field = 0x08;
inline constexpr std::size_t ss_field = 0x0E;
inline constexpr std::size_t sp_field = 0x10;
inline constexpr std::size_t checksum_field = 0x12;
inline constexpr std::size_t ip_field = 0x14;
inline constexpr std::size_t cs_field = 0x16;
// One past the last of those fields.
inline constexpr std::size_t fields_end = 0x18;

inline constexpr std::uint32_t page_bytes = 512;
inline constexpr std::uint32_t paragraph_bytes = 16;

// True when the bytes begin with "MZ".
[[nodiscard]] constexpr bool StartsWithSignature(std::span<const std::uint8_t> bytes) {
    return bytes[0] == 'M' && bytes[1] == 'Z';
}

// The file position where the code segment of the header's entry begins: header paragraphs
// plus CS, times 16, the IP left out. Both words are taken signed, so a CS of FFF0h lies 256
// bytes before the end of the header; none when the sum is negative.
[[nodiscard]] constexpr std::optional<std::uint32_t> SignedEntrySegmentPosition(
    std::span<const std::uint8_t> header) {
    const std::int32_t paragraphs =
        static_cast<std::int16_t>(load_le16(header, header_paragraphs_field)) +
        static_cast<std::int16_t>(load_le16(header, cs_field));
    if (paragraphs < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(paragraphs) * paragraph_bytes;
}

// The file position of an entry CS:IP in a program with that many header paragraphs, every word
// taken unsigned: it is never before the end of the header.
[[nodiscard]] constexpr std::uint32_t UnsignedEntryPosition(std::uint16_t header_paragraphs,
                                                            std::uint16_t cs, std::uint16_t ip) {
    return paragraph_bytes * (std::uint32_t{header_paragraphs} + cs) + ip;
}

// Sets the load-image size to `size_bytes`: whole pages and the bytes of a last part page, each
// count kept to its 16 bits.
constexpr void StoreLoadImageSize(std::span<std::uint8_t> header, std::uint32_t size_bytes) {
    const std::uint32_t last_page = size_bytes % page_bytes;
    const std::uint32_t pages = size_bytes / page_bytes + (last_page != 0 ? 1 : 0);
    store_le16(header, last_page_bytes_field, static_cast<std::uint16_t>(last_page));
    store_le16(header, pages_field, static_cast<std::uint16_t>(pages));
}

}  // namespace velmo::mz
