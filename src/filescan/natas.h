// NATAS 4744/TridenT in files: the virus appends 4744 bytes and keeps a copy of the host's
// first 24 bytes in the last bytes of the file.
#pragma once

#include "machine/services.h"

namespace velmo {

// A COM-format file of at least 5767 bytes that begins with a near jump and whose last 24
// bytes agree with its first 24 from position 3 on.
bool CheckNatasCom(Machine& machine, FileHandle file);
// An EXE-format file whose last 25 bytes are 00h and a copy of an MZ header's first 24 bytes.
bool CheckNatasExe(Machine& machine, FileHandle file);

}  // namespace velmo
