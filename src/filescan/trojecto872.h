// TROJECTO 872: an appending virus that keeps the host's first five bytes before its entry.
#pragma once

#include "machine/services.h"

namespace velmo {

// A COM-format file that begins MOV AX,imm16; PUSH AX; RET into the 872 body.
bool CheckTrojecto872(Machine& machine, FileHandle file);

}  // namespace velmo
