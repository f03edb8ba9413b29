// Joshi B: two groups of eight bytes recognise it, at the same offsets in an infected boot
// sector and in the resident copy at the top of conventional memory.
#pragma once

#include <array>
#include <cstdint>

namespace velmo::joshi {

// STI; MOV AX,[0413h]; MOV CL,6; SHL AX,CL.
inline constexpr std::uint16_t first_offset = 0x40;
inline constexpr std::array<std::uint8_t, 8> first = {0xFB, 0xA1, 0x13, 0x04,
                                                      0xB1, 0x06, 0xD3, 0xE0};
// MOVSW; MOV AX,ES; ADD AX,20h; MOV ES,AX.
inline constexpr std::uint16_t second_offset = 0x80;
inline constexpr std::array<std::uint8_t, 8> second = {0xA5, 0x8C, 0xC0, 0x05,
                                                       0x20, 0x00, 0x8E, 0xC0};

}  // namespace velmo::joshi
