// LendroKelly, Joshi B and Ayrton Senna: each recognised by a run of bytes in sector 1, each
// repaired from the saved copy of the clean boot record at the position the infected sector
// itself keeps.
#pragma once

#include <cstdint>

#include "machine/services.h"

namespace velmo {

bool BootCheckLendroKelly(Machine& machine, std::uint8_t drive);
bool BootCheckJoshi(Machine& machine, std::uint8_t drive);
bool BootCheckAyrtonSenna(Machine& machine, std::uint8_t drive);

}  // namespace velmo
