// Ayrton Senna: nineteen bytes of its boot code recognise it, at offset 0x2D of an infected
// boot sector and of the paragraph where it stays resident; in memory that paragraph also
// carries a mark word.
#pragma once

#include <array>
#include <cstdint>

namespace velmo::ayrton_senna {

// CLD; MOV SP,7C00h; XOR AX,AX; MOV SS,AX; PUSH AX; PUSH AX; POP DS; POP ES; MOV SI,0412h;
// INC SI; MOV AX,[SI]; SUB AX,...
inline constexpr std::uint16_t code_offset = 0x2D;
inline constexpr std::array<std::uint8_t, 19> code = {0xFC, 0xBC, 0x00, 0x7C, 0x33, 0xC0, 0x8E,
                                                      0xD0, 0x50, 0x50, 0x1F, 0x07, 0xBE, 0x12,
                                                      0x04, 0x46, 0x8B, 0x04, 0x2D};
// The word at offset 0008 of the resident paragraph.
inline constexpr std::uint16_t resident_mark_offset = 0x0008;
inline constexpr std::uint16_t resident_mark = 0x0703;

}  // namespace velmo::ayrton_senna
