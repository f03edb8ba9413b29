// The resident-virus checks that reach their virus directly: at the top of conventional memory,
// through DOS function BBh, or through interrupt vectors and pointers. Each returns true when it
// found, reported and disarmed its virus, false when it wrote nothing at all.
#pragma once

#include "machine/services.h"

namespace velmo {

bool MemCheckLendroKelly(Machine& machine);
bool MemCheckJoshi(Machine& machine);
bool MemCheckTrojecto1561(Machine& machine);
bool MemCheckTrojecto872(Machine& machine);
bool MemCheckNatas(Machine& machine);

}  // namespace velmo
