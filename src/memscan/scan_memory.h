// The memory phase: the resident-virus checks, in their fixed order, until one finds and
// disarms its virus.
#pragma once

#include "machine/services.h"

namespace velmo {

// A memory check: true when it found (and disarmed, and reported) its virus.
using MemoryCheck = bool (*)(Machine& machine);

void ScanMemory(Machine& machine);

}  // namespace velmo
