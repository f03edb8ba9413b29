// The resident-virus checks that search a stretch of conventional memory for the virus's code:
// paragraph by paragraph from the top of memory (Ayrton Senna), or byte by byte through
// segments 8000 and 9000 (Freddy Krueger, Stoned, Michelangelo).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "machine/address.h"
#include "machine/services.h"

namespace velmo {

// Bytes expected from a displacement after a sweep position on.
struct FurtherBytes {
    std::uint16_t displacement = 0;
    std::span<const std::uint8_t> bytes;
};

// The first position of 8000:0000 to 8000:FFFE, then 9000:0000 to 9000:FFFE, where the word is
// key_word and every further byte matches; offset FFFF is never a start.
[[nodiscard]] std::optional<RealAddress> HighMemorySweep(MemoryServices& memory,
                                                         std::uint16_t key_word,
                                                         std::span<const FurtherBytes> further);

// The first paragraph from `first` to 9FC0 inclusive (none when first is above 9FC0) whose word
// at offset 0008 is 0703 and whose bytes 002D to 003F are Ayrton Senna's.
[[nodiscard]] std::optional<std::uint16_t> ParagraphSweep(MemoryServices& memory,
                                                          std::uint16_t first);

bool MemCheckAyrtonSenna(Machine& machine);
bool MemCheckFreddy(Machine& machine);
bool MemCheckStoned(Machine& machine);
bool MemCheckMichelangelo(Machine& machine);

}  // namespace velmo
