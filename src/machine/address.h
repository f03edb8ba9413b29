// Real-mode addresses: segment:offset pairs and the linear addresses they name.
#pragma once

#include <cstdint>

namespace velmo {

// A byte number of the 1 MiB real-mode address space (segment × 16 + offset).
struct LinearAddress {
    std::uint32_t value = 0;
    friend bool operator==(LinearAddress, LinearAddress) = default;
};

// A segment:offset pair. Adding a displacement wraps the offset inside its segment, as the
// 8086 does: the byte after 1234:FFFF is 1234:0000.
struct RealAddress {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;

    [[nodiscard]] constexpr RealAddress Plus(std::uint32_t displacement) const {
        return RealAddress{segment, static_cast<std::uint16_t>((offset + displacement) & 0xFFFFU)};
    }
    [[nodiscard]] constexpr LinearAddress Linear() const {
        return LinearAddress{static_cast<std::uint32_t>(segment) * 16U + offset};
    }
    friend bool operator==(RealAddress, RealAddress) = default;
};

}  // namespace velmo
