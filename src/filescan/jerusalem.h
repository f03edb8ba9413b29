// JERUSALEM ("Sexta Feira 13"): a COM-format file carries the 1808-byte body in front of the
// host and begins with a near jump into it; an EXE-format file has the body appended and its
// entry point in the body.
#pragma once

#include "machine/services.h"

namespace velmo {

// Follows the near jump at the start of the file; on a find moves the host back to offset 0
// and cuts the file 1808 bytes shorter.
bool CheckJerusalemCom(Machine& machine, FileHandle file);
// Looks at the start of the code segment of the entry point; on a find puts the host's entry
// values back into the header and cuts the file where that segment begins.
bool CheckJerusalemExe(Machine& machine, FileHandle file);

}  // namespace velmo
