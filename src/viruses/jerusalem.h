// Jerusalem: its entry code recognises it in a COM file, where the first jump leads to it, and
// in an EXE file, at a fixed offset from the start of the virus's code segment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmo::jerusalem {

// CLD; MOV AH,E0h; INT 21h; CMP AH,E0h.
inline constexpr std::array<std::uint8_t, 8> entry_code = {0xFC, 0xB4, 0xE0, 0xCD,
                                                           0x21, 0x80, 0xFC, 0xE0};
// In an EXE the body begins with a jump to its entry code, which lies at 0x95.
inline constexpr std::size_t exe_entry_code_offset = 0x95;

}  // namespace velmo::jerusalem
