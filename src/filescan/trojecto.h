// TROJECTO 1561 (also known as ATHENAS and AMOEBA) and TROJECTO 872: two appending viruses
// that keep what they changed at the start of the host inside their bodies.
#pragma once

#include "machine/services.h"

namespace velmo {

// A COM-format file whose near jump leads to the 1561 body.
bool CheckTrojecto1561Com(Machine& machine, FileHandle file);
// An EXE-format file that ends in the 1561 body.
bool CheckTrojecto1561Exe(Machine& machine, FileHandle file);
// A COM-format file that begins MOV AX,imm16; PUSH AX; RET into the 872 body.
bool CheckTrojecto872(Machine& machine, FileHandle file);

}  // namespace velmo
