// A run of bytes that recognises a virus, and the offset it stands at from the virus's first
// byte (in a boot sector, from the first byte of the sector).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velmo {

struct ByteRun {
    std::uint16_t offset = 0;
    std::span<const std::uint8_t> bytes;
};

// The word two bytes make when read the way the processor reads memory, low byte first.
[[nodiscard]] constexpr std::uint16_t LittleEndianWord(const std::array<std::uint8_t, 2>& bytes) {
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8U));
}

}  // namespace velmo
