// Trojecto 1561: the entry bytes of its body recognise it, at the body's start in an infected
// COM or EXE file and at offset 100h of the segment where it stays resident.
#pragma once

#include <array>
#include <cstdint>

namespace velmo::trojecto1561 {

// PUSH ES; PUSH DS; PUSH AX; PUSH BX; PUSH CX; CALL $+4.
inline constexpr std::array<std::uint8_t, 8> entry_code = {0x06, 0x1E, 0x50, 0x53,
                                                           0x51, 0xE8, 0x01, 0x00};
// The resident body is loaded like a COM program, at offset 100h of its segment.
inline constexpr std::uint16_t resident_entry_offset = 0x0100;
// It answers DOS function BBh with this in AH and its segment in BX.
inline constexpr std::uint8_t resident_answer = 0x18;

}  // namespace velmo::trojecto1561
