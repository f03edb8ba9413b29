#include "memscan/scan_memory.h"

#include <array>

#include "machine/checked.h"
#include "memscan/direct_checks.h"
#include "memscan/sweep_checks.h"

namespace velmo {

namespace {

// The checks in the order they run; the first that finds its virus ends the phase.
constexpr std::array<MemoryCheck, 9> memory_checks = {
    MemCheckLendroKelly, MemCheckJoshi,  MemCheckTrojecto1561, MemCheckTrojecto872,  MemCheckNatas,
    MemCheckAyrtonSenna, MemCheckFreddy, MemCheckStoned,       MemCheckMichelangelo,
};

}  // namespace

void ScanMemory(Machine& machine) {
    if (!machine.memory.HasMemory()) {
        // Nothing to examine: say so, rather than report memory that was never read as clean.
        WriteText(machine, "[ MEMORIA NAO DISPONIVEL ]  ");
        EndLine(machine);
        return;
    }
    for (MemoryCheck check : memory_checks) {
        if (check(machine)) {
            return;
        }
    }
    WriteText(machine, "[ NADA ENCONTRADO ]  ");
    EndLine(machine);
}

}  // namespace velmo
