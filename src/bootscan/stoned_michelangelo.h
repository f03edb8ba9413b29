// Stoned and Michelangelo: eight bytes of sector 1 recognise each, and the clean boot record
// comes back from the fixed restore area where both keep it.
#pragma once

#include <cstdint>

#include "machine/services.h"

namespace velmo {

bool BootCheckStoned(Machine& machine, std::uint8_t drive);
bool BootCheckMichelangelo(Machine& machine, std::uint8_t drive);

}  // namespace velmo
