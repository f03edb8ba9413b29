// LendroKelly: recognised by a run of bytes in sector 1, repaired from the saved copy of the clean
// boot record at the position (CL, CH and head) the infected sector itself keeps.
#pragma once

#include <cstdint>

#include "machine/services.h"

namespace velmo {

bool BootCheckLendroKelly(Machine& machine, std::uint8_t drive);

}  // namespace velmo
