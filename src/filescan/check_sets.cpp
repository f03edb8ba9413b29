#include "filescan/check_sets.h"

#include <array>
#include <span>

namespace velmo {

namespace {

// The file checks, in the order they run.
constexpr std::array<FileCheck, 0> com_checks = {};
constexpr std::array<FileCheck, 0> exe_checks = {};

// Every check runs, whatever the earlier ones found: a later check examines the file as the
// earlier ones left it.
bool RunChecks(Machine& machine, FileHandle file, std::span<const FileCheck> checks) {
    bool found = false;
    for (FileCheck check : checks) {
        if (check(machine, file)) {
            found = true;
        }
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
