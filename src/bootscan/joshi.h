// Joshi B: recognised by two runs of bytes in sector 1; the first half of the clean boot record
// comes back from the saved copy at the position the infected sector itself keeps.
#pragma once

#include <cstdint>

#include "machine/services.h"

namespace velmo {

bool BootCheckJoshi(Machine& machine, std::uint8_t drive);

}  // namespace velmo
