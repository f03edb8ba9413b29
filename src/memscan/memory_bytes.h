// What every memory check does with the machine's memory: compare, copy and clear bytes, each
// offset formed by adding a displacement wrapping inside its segment.
#pragma once

#include <cstdint>
#include <span>

#include "machine/address.h"
#include "machine/services.h"

namespace velmo {

// Interrupt vector n is the far pointer at 0000:(4 × n), offset word first.
[[nodiscard]] constexpr RealAddress VectorAddress(std::uint8_t number) {
    return RealAddress{0x0000, static_cast<std::uint16_t>(number * 4U)};
}
inline constexpr RealAddress vector_08h = VectorAddress(0x08);
inline constexpr RealAddress vector_13h = VectorAddress(0x13);
inline constexpr RealAddress vector_21h = VectorAddress(0x21);
inline constexpr RealAddress vector_7fh = VectorAddress(0x7F);
inline constexpr std::uint32_t far_pointer_bytes = 4;
inline constexpr std::uint32_t segment_word = 2;  // displacement of a far pointer's segment

// The far pointer in the DOS data area that the checks treat as a second copy of vector 13h.
inline constexpr RealAddress disk_chain_pointer{0x0000, 0x07B4};

// The paragraph just above the conventional memory that the BIOS reports: the kilobyte count
// times 64, in 16 bits (640 KiB give A000, 1024 KiB give 0000).
[[nodiscard]] inline std::uint16_t MemoryTopSegment(MemoryServices& memory) {
    return static_cast<std::uint16_t>(memory.BaseMemoryKb() << 6U);
}

// True when the bytes from `at` on are `expected`.
[[nodiscard]] inline bool BytesAt(MemoryServices& memory, RealAddress at,
                                  std::span<const std::uint8_t> expected) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (memory.PeekByte(at.Plus(static_cast<std::uint32_t>(i))) != expected[i]) {
            return false;
        }
    }
    return true;
}

// Byte by byte in ascending order, each source byte read at the moment it is copied.
inline void CopyBytes(MemoryServices& memory, RealAddress from, RealAddress to,
                      std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        memory.PokeByte(to.Plus(i), memory.PeekByte(from.Plus(i)));
    }
}

inline void ClearBytes(MemoryServices& memory, RealAddress from, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        memory.PokeByte(from.Plus(i), 0);
    }
}

}  // namespace velmo
