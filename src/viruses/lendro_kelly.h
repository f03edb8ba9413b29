// LendroKelly: the bytes that recognise it in an infected boot sector and in memory, where it
// sits at the top of conventional memory with its boot code at the same offsets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmo::lendro_kelly {

// CLI; MOV SP,7C00h; XOR AX,AX; MOV SS,AX; MOV AX,... at offset 0x20 of the boot code.
inline constexpr std::uint16_t code_offset = 0x20;
inline constexpr std::array<std::uint8_t, 10> code = {0xFA, 0xBC, 0x00, 0x7C, 0x33,
                                                      0xC0, 0x8E, 0xD0, 0xB8, 0x00};
// In memory only the first five of them are compared.
inline constexpr std::size_t resident_code_bytes = 5;
// The resident copy's second group, beyond the boot sector's length.
inline constexpr std::uint16_t resident_tail_offset = 0x02DD;
inline constexpr std::array<std::uint8_t, 5> resident_tail = {0x02, 0x40, 0x98, 0xCA, 0xC2};

static_assert(resident_code_bytes <= code.size());

}  // namespace velmo::lendro_kelly
