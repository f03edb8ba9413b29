// The two file check sets: every check of a set runs, in order, on the candidate file that the
// walk has open; the set has found something when any of its checks did.
#pragma once

#include "machine/services.h"

namespace velmo {

// A file check: true when it found (and repaired, and reported) its virus. The file is open
// with byte records; its position on entry is undefined, so a check seeks before every read
// and write.
using FileCheck = bool (*)(Machine& machine, FileHandle file);

// For files whose first two bytes are not "MZ".
bool CheckComFile(Machine& machine, FileHandle file);
// For files whose first two bytes are "MZ".
bool CheckExeFile(Machine& machine, FileHandle file);

}  // namespace velmo
