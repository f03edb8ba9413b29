// The start of a COM file as the file checks read it: the virus puts a near jump to its body in
// the first bytes, and DOS loads the program at offset 100h of its segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmo::com {

// JMP rel16: E9 and the displacement from the end of the three-byte instruction.
inline constexpr std::uint8_t near_jump = 0xE9;
// The block of a file's start the checks read at once.
inline constexpr std::size_t header_block_bytes = 32;
inline constexpr std::uint16_t load_offset = 0x100;

// The file position a near jump at the start of the file leads to, without the wrap at 64 KiB
// (a displacement of FFFFh leads to 65538); a check that wraps takes the low word.
[[nodiscard]] constexpr std::uint32_t JumpTarget(std::span<const std::uint8_t> start) {
    return start[1] + 256U * start[2] + 3U;
}

}  // namespace velmo::com
