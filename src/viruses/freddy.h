// Freddy Krueger: in memory, the first word of its resident code and a run of its code after
// it. In files its decryptor changes from copy to copy, so no fixed bytes recognise it there.
#pragma once

#include <array>
#include <cstdint>

#include "viruses/byte_run.h"

namespace velmo::freddy {

// The first two bytes of the resident code (a short jump, EB 45), compared as the word they
// make.
inline constexpr std::array<std::uint8_t, 2> resident_start = {0xEB, 0x45};
inline constexpr std::uint16_t resident_key_word = LittleEndianWord(resident_start);
static_assert(resident_key_word == 0x45EB);

// CALL $+3; POP DI; SUB DI,4Ah; POP ES; MOV AX,ES; MOV DS,AX; MOV BX,AX; DEC AX; PUSH DI;
// PUSH ES; MOV ES,AX, where the short jump leads.
inline constexpr std::uint16_t resident_code_offset = 0x47;
inline constexpr std::array<std::uint8_t, 19> resident_code = {
    0xE8, 0x00, 0x00, 0x5F, 0x83, 0xEF, 0x4A, 0x07, 0x8C, 0xC0,
    0x8E, 0xD8, 0x8B, 0xD8, 0x48, 0x57, 0x06, 0x8E, 0xC0};

}  // namespace velmo::freddy
