// Trojecto 872: the entries of the timer-tick and DOS handlers it hooks recognise it in memory;
// sixteen bytes into its body, the code that puts the host's first bytes back recognises it in
// a COM file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmo::trojecto872 {

// At the entry of its int 08h handler: PUSHF; PUSH DI; MOV DI,0476h; INC WORD CS:[DI]; POP DI;
// POPF; JMP FAR CS:[046Ch].
inline constexpr std::array<std::uint8_t, 15> timer_hook = {
    0x9C, 0x57, 0xBF, 0x76, 0x04, 0x2E, 0xFF, 0x05, 0x5F, 0x9D, 0x2E, 0xFF, 0x2E, 0x6C, 0x04};
// At the entry of its int 21h handler: PUSHF; PUSH AX, BX, CX, DX, DS, ES, SI, DI and BP;
// CMP AH,4Bh; JZ $+5; JMP ...; MOV SI,DX.
inline constexpr std::array<std::uint8_t, 20> dos_hook = {0x9C, 0x50, 0x53, 0x51, 0x52, 0x1E, 0x06,
                                                          0x56, 0x57, 0x55, 0x80, 0xFC, 0x4B, 0x74,
                                                          0x03, 0xE9, 0x83, 0x01, 0x8B, 0xF2};

// In the body, 16 bytes after its start: MOV DI,100h; MOV CX,5; CLD; REP MOVSB; XOR AX,AX;
// MOV DS,AX; MOV ...
inline constexpr std::size_t body_code_offset = 16;
inline constexpr std::array<std::uint8_t, 14> body_code = {
    0xBF, 0x00, 0x01, 0xB9, 0x05, 0x00, 0xFC, 0xF3, 0xA4, 0x33, 0xC0, 0x8E, 0xD8, 0x8B};

}  // namespace velmo::trojecto872
