#include "bootscan/scan_boot_record.h"

#include <array>

#include "bootscan/ayrton_senna.h"
#include "bootscan/joshi.h"
#include "bootscan/lendro_kelly.h"
#include "bootscan/natas_boot.h"
#include "bootscan/stoned_michelangelo.h"
#include "machine/checked.h"

namespace velmo {

namespace {

// Counts the first try too, so a sector that fails six times in a row is given up. Reads and
// writes share this limit.
constexpr int attempts_limit = 6;

// The checks in the order they run; the first that ends the phase stops it. The Natas check
// comes first: its read of sector 1 is the one whose failure ends the program.
constexpr std::array<BootCheck, 6> boot_checks = {
    BootCheckNatas,       BootCheckLendroKelly, BootCheckJoshi,
    BootCheckAyrtonSenna, BootCheckStoned,      BootCheckMichelangelo,
};

}  // namespace

// The loop stops at the first success: a sector that reads on the third try costs three calls. Use
// the buffer only after a true result.
bool ReadWithRetry(Machine& machine, std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                   std::uint8_t sector, SectorBuffer& buffer, bool reset_before_each) {
    bool read = false;
    for (int attempt = 0; attempt < attempts_limit && !read; ++attempt) {
        if (reset_before_each) {
            machine.disk.DiskReset(drive);
        }
        read = machine.disk.ReadSectors(drive, head, cylinder, sector, 1, buffer);
    }
    return read;
}

bool WriteWithRetry(Machine& machine, std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                    std::uint8_t sector, const SectorBuffer& buffer) {
    bool written = false;
    for (int attempt = 0; attempt < attempts_limit && !written; ++attempt) {
        written = machine.disk.WriteSectors(drive, head, cylinder, sector, 1, buffer);
    }
    return written;
}

// The problem goes into the report before ExitProgram, because control does not come back here or
// to ScanBootRecord.
void FatalDiskError(Machine& machine) {
    EndLine(machine);
    WriteText(machine, "\a\a\aERRO FATAL ! Lendo Disco. ");
    EndLine(machine);
    WriteText(machine, ">> NAO CONSIGO PROCESSAR !  ");
    EndLine(machine);
    WriteText(machine, "MOTIVO: ");
    EndLine(machine);
    WriteText(machine, " - Disco danificado fisicamente ! ");
    EndLine(machine);
    WriteText(machine, "SOLUCAO: ");
    EndLine(machine);
    WriteText(machine, " - Utilize um corretor de disco ou.");
    EndLine(machine);
    WriteText(machine, " - Descarte o disco transferindo suas informacoes para outro.");
    EndLine(machine);
    EndLine(machine);
    machine.report.Problem(ProblemKind::fatal_report, "",
                           "the fatal disk report ended the run: the boot record was not read");
    ExitProgram(machine, 1);
}

void ScanBootRecord(Machine& machine, std::uint8_t drive) {
    machine.report.BeginObject(Phase::boot, "boot record");
    for (BootCheck check : boot_checks) {
        if (check(machine, drive)) {
            machine.report.EndObject();
            return;
        }
    }
    WriteNothingFound(machine);
    machine.report.EndObject();
}

}  // namespace velmo
