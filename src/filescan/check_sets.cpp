#include "filescan/check_sets.h"

#include <array>
#include <span>

#include "filescan/freddy.h"
#include "filescan/jerusalem.h"
#include "filescan/natas.h"
#include "filescan/trojecto1561.h"
#include "filescan/trojecto872.h"

namespace velmo {

namespace {

// The file checks, in the order they run. Each tells the report what it found as it says so
// on the console, before its repair: whatever ends the examination then, the finding stays.
constexpr std::array<FileCheck, 5> com_checks = {
    CheckNatasCom, CheckTrojecto1561Com, CheckTrojecto872, CheckFreddyCom, CheckJerusalemCom,
};
constexpr std::array<FileCheck, 4> exe_checks = {
    CheckNatasExe,
    CheckTrojecto1561Exe,
    CheckFreddyExe,
    CheckJerusalemExe,
};

// Every check runs, whatever the earlier ones found: a later check examines the file as the
// earlier ones left it.
bool RunChecks(Machine& machine, FileHandle file, std::span<const FileCheck> checks) {
    bool found = false;
    for (const FileCheck check : checks) {
        found = check(machine, file) || found;
    }
    return found;
}

}  // namespace

bool CheckComFile(Machine& machine, FileHandle file) {
    return RunChecks(machine, file, com_checks);
}

bool CheckExeFile(Machine& machine, FileHandle file) {
    return RunChecks(machine, file, exe_checks);
}

}  // namespace velmo
