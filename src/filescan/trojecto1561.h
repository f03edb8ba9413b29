// TROJECTO 1561 (also known as ATHENAS and AMOEBA): an appending virus that keeps what it
// changed at the start of the host, each byte XOR its key, inside its body.
#pragma once

#include "machine/services.h"

namespace velmo {

// A COM-format file whose near jump leads to the 1561 body.
bool CheckTrojecto1561Com(Machine& machine, FileHandle file);
// An EXE-format file that ends in the 1561 body.
bool CheckTrojecto1561Exe(Machine& machine, FileHandle file);

}  // namespace velmo
