#include "memscan/scan_memory.h"

#include <array>
#include <string>

#include "machine/checked.h"
#include "memscan/direct_checks.h"
#include "memscan/sweep_checks.h"

namespace velmo {

namespace {

struct NamedCheck {
    MemoryCheck run;
    CheckIdentity identity;
};

// The checks in the order they run; the first that finds its virus ends the phase.
constexpr std::array<NamedCheck, 9> memory_checks = {{
    {MemCheckLendroKelly, {"memory-lendrokelly", Virus::lendrokelly}},
    {MemCheckJoshi, {"memory-joshi-b", Virus::joshi_b}},
    {MemCheckTrojecto1561, {"memory-trojecto-1561", Virus::trojecto_1561}},
    {MemCheckTrojecto872, {"memory-trojecto-872", Virus::trojecto_872}},
    {MemCheckNatas, {"memory-natas", Virus::natas}},
    {MemCheckAyrtonSenna, {"memory-ayrton-senna", Virus::ayrton_senna}},
    {MemCheckFreddy, {"memory-freddy-krueger", Virus::freddy_krueger}},
    {MemCheckStoned, {"memory-stoned", Virus::stoned}},
    {MemCheckMichelangelo, {"memory-michelangelo", Virus::michelangelo}},
}};

}  // namespace

void ScanMemory(Machine& machine) {
    if (!machine.memory.HasMemory()) {
        // Nothing to examine: say so, rather than report memory that was never read as clean.
        WriteText(machine, "[ MEMORIA NAO DISPONIVEL ]  ");
        EndLine(machine);
        return;
    }
    machine.report.BeginObject(Phase::memory, "memory");
    // What could not be read is not examined: the memory is not reported clean for it.
    if (const std::string unread = machine.memory.Unread(); !unread.empty()) {
        machine.report.Problem(ProblemKind::unreadable, "", unread);
    }
    for (const NamedCheck& check : memory_checks) {
        if (check.run(machine)) {
            machine.report.Found(check.identity);
            machine.report.EndObject();
            return;
        }
    }
    WriteNothingFound(machine);
    machine.report.EndObject();
}

}  // namespace velmo
