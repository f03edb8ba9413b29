// Stoned: eight bytes in three runs recognise it, at the same offsets in an infected boot
// sector and from the first byte of its resident copy; in memory that first word is compared
// too.
#pragma once

#include <array>
#include <cstdint>

#include "viruses/byte_run.h"

namespace velmo::stoned {

// MOV CL,3 at 0x7F.
inline constexpr std::array<std::uint8_t, 2> at_7f = {0xB1, 0x03};
// MOV CX,7 at 0xFB.
inline constexpr std::array<std::uint8_t, 3> at_fb = {0xB9, 0x07, 0x00};
// MOV CX,3 at 0x106.
inline constexpr std::array<std::uint8_t, 3> at_106 = {0xB9, 0x03, 0x00};
inline constexpr std::array<ByteRun, 3> code = {
    ByteRun{.offset = 0x7F, .bytes = at_7f},
    ByteRun{.offset = 0xFB, .bytes = at_fb},
    ByteRun{.offset = 0x106, .bytes = at_106},
};

// The first two bytes of the resident copy (a far jump, EA 05 ...), compared as the word they
// make.
inline constexpr std::array<std::uint8_t, 2> resident_start = {0xEA, 0x05};
inline constexpr std::uint16_t resident_key_word = LittleEndianWord(resident_start);
static_assert(resident_key_word == 0x05EA);

}  // namespace velmo::stoned
