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

// A check with the name the run's report gives it.
struct NamedCheck {
    FileCheck run;
    CheckIdentity identity;
};

// The file checks, in the order they run. The Freddy Krueger checks (COM and EXE alike)
// recognise the virus by the shape of its decryptor, not by fixed bytes.
constexpr std::array<NamedCheck, 5> com_checks = {{
    {CheckNatasCom, {"natas-com", Virus::natas}},
    {CheckTrojecto1561Com, {"trojecto-1561-com", Virus::trojecto_1561}},
    {CheckTrojecto872, {"trojecto-872", Virus::trojecto_872}},
    {CheckFreddyCom, {"freddy-com", Virus::freddy_krueger, true}},
    {CheckJerusalemCom, {"jerusalem-com", Virus::jerusalem}},
}};
constexpr std::array<NamedCheck, 4> exe_checks = {{
    {CheckNatasExe, {"natas-exe", Virus::natas}},
    {CheckTrojecto1561Exe, {"trojecto-1561-exe", Virus::trojecto_1561}},
    {CheckFreddyExe, {"freddy-exe", Virus::freddy_krueger, true}},
    {CheckJerusalemExe, {"jerusalem-exe", Virus::jerusalem}},
}};

// Every check runs, whatever the earlier ones found: a later check examines the file as the
// earlier ones left it.
bool RunChecks(Machine& machine, FileHandle file, std::span<const NamedCheck> checks) {
    bool found = false;
    for (const NamedCheck& check : checks) {
        bool hit = false;
        try {
            hit = check.run(machine, file);
        } catch (...) {
            // The program ended inside the check: when it ended on a failed repair, the
            // virus was this check's.
            machine.report.Unfinished(check.identity);
            throw;
        }
        if (hit) {
            machine.report.Found(check.identity);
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
