// Ayrton Senna: recognised by a run of bytes in sector 1, repaired from the saved copy of the
// clean boot record at the position the infected sector itself keeps; on a hard disk the first
// partition's boot sector is mended too.
#pragma once

#include <cstdint>

#include "machine/services.h"

namespace velmo {

bool BootCheckAyrtonSenna(Machine& machine, std::uint8_t drive);

}  // namespace velmo
