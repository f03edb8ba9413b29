// The file phase: a depth-first walk over the whole directory tree of the scanned drive that
// examines every file whose full name carries a program extension.
#pragma once

#include <cstdint>
#include <string>

#include "filescan/check_sets.h"
#include "machine/services.h"

namespace velmo {

// The check set for COM-format and for EXE-format files; the program's own unless a test
// gives others.
struct CheckSets {
    FileCheck com = CheckComFile;
    FileCheck exe = CheckExeFile;
};

// Walks the current drive (the driver has made its root the working directory); drive_text
// ("C:") prefixes every name shown and handed to the checks.
void ScanFiles(Machine& machine, const std::string& drive_text, const CheckSets& sets = {});

// Makes the file writable where it can, opens it, runs the COM or EXE check set on it, closes
// it and puts its attributes back. True when the set found something; open_failed tells that
// the file could not be opened (its error line is then written).
bool CheckFile(Machine& machine, const std::string& full_name, bool& open_failed,
               const CheckSets& sets = {});

// True when the full name contains one of the program extensions anywhere.
[[nodiscard]] bool IsCandidate(const std::string& full_name);

}  // namespace velmo
