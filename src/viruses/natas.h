// Natas: the bytes that recognise it in memory, at offset 0 of its resident segment, and the
// code looked for in a boot sector, at any offset up to a last one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmo::natas {

// PUSH CS; POP DS; CALL ...; MOV [0473h],AL at offset 0 of the resident segment.
inline constexpr std::array<std::uint8_t, 8> resident_code = {0x0E, 0x1F, 0xE8, 0x94,
                                                              0x00, 0xA2, 0x73, 0x04};

// CALL $+3; MOV DI,0040h; MOV DS,DI; ... in an infected boot sector.
inline constexpr std::array<std::uint8_t, 9> boot_code = {0xE8, 0x00, 0x00, 0xBF, 0x40,
                                                          0x00, 0x8E, 0xDF, 0x83};
// The last offset at which the code is looked for: its last byte is then byte 456.
inline constexpr std::size_t boot_code_last_start = 0x1C0;

}  // namespace velmo::natas
