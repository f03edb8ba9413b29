// Michelangelo: eight bytes in three runs recognise it, at the same offsets in an infected boot
// sector and from the first byte of its resident copy; in memory that first word is compared
// too.
#pragma once

#include <array>
#include <cstdint>

#include "viruses/byte_run.h"

namespace velmo::michelangelo {

inline constexpr std::array<std::uint8_t, 2> at_7f = {0x0E, 0x89};
inline constexpr std::array<std::uint8_t, 3> at_fb = {0x0E, 0x1F, 0xB8};
inline constexpr std::array<std::uint8_t, 3> at_106 = {0x00, 0x83, 0xF9};
inline constexpr std::array<ByteRun, 3> code = {
    ByteRun{.offset = 0x7F, .bytes = at_7f},
    ByteRun{.offset = 0xFB, .bytes = at_fb},
    ByteRun{.offset = 0x106, .bytes = at_106},
};

// The first two bytes of the resident copy (a near jump, E9 AC ...), compared as the word they
// make.
inline constexpr std::array<std::uint8_t, 2> resident_start = {0xE9, 0xAC};
inline constexpr std::uint16_t resident_key_word = LittleEndianWord(resident_start);
static_assert(resident_key_word == 0xACE9);

}  // namespace velmo::michelangelo
