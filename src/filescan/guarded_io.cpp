#include "filescan/guarded_io.h"

#include <algorithm>

#include "machine/checked.h"

namespace velmo {

std::uint16_t GuardedRead(Machine& machine, FileHandle file, std::span<std::uint8_t> buffer) {
    auto read = machine.dos.ReadBlock(file, buffer);
    if (!read.ok()) {
        machine.report.Problem(ProblemKind::unreadable, "", "a read of the file failed");
        FatalFileError(machine);
    }
    // Reached only after a successful read, because FatalFileError does not return; otherwise a
    // failed result would be asked for its value.
    return read.value();
}

std::uint16_t GuardedReadStart(Machine& machine, FileHandle file, std::span<std::uint8_t> buffer) {
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xFF});
    SeekFile(machine, file, 0);
    return GuardedRead(machine, file, buffer);
}

std::uint16_t GuardedWrite(Machine& machine, FileHandle file,
                           std::span<const std::uint8_t> buffer) {
    auto written = machine.dos.WriteBlock(file, buffer);
    if (!written.ok()) {
        machine.report.RepairFailed(ProblemKind::repair_failed, "a write of the repair failed");
        FatalFileError(machine);
    }
    return written.value();
}

void PutStartBackAndCut(Machine& machine, FileHandle file, std::span<const std::uint8_t> start,
                        std::uint32_t cut_at) {
    SeekFile(machine, file, 0);
    (void)GuardedWrite(machine, file, start);
    SeekFile(machine, file, cut_at);
    GuardedTruncate(machine, file);
}

void GuardedTruncate(Machine& machine, FileHandle file) {
    if (!machine.dos.TruncateFile(file).ok()) {
        machine.report.RepairFailed(ProblemKind::repair_failed, "cutting the file failed");
        FatalFileError(machine);
    }
}

void FatalFileError(Machine& machine) {
    // The line the walk had begun is ended, and an empty line follows.
    EndLine(machine);
    EndLine(machine);
    WriteText(machine, "\a\a>>> ERRO FATAL: LENDO/GRAVANDO DISCO ! ");
    EndLine(machine);
    WriteText(machine, "CAUSA PROVAVEL: ");
    EndLine(machine);
    WriteText(machine, "  - Write Protect (Etiqueta contra Gravacao. )");
    EndLine(machine);
    WriteText(machine, "  - Unidade de gravacao no arquivo danificada. ");
    EndLine(machine);
    WriteText(machine, "COMO RESOLVER: ");
    EndLine(machine);
    WriteText(machine, "  - Retire a Etiqueta contra Gravacao (WriteProtect)");
    EndLine(machine);
    WriteText(machine, "  - Corrija o setor do disco ou apague o arquivo ou ");
    EndLine(machine);
    EndLine(machine);
    WriteText(machine, "Persistindo o erro Ligue par HOT-LINE de seu revendedor.");
    EndLine(machine);
    // Recorded before the exit, since nothing after ExitProgram runs.
    machine.report.Problem(ProblemKind::fatal_report, "", "the fatal file report ended the run");
    ExitProgram(machine, 1);
}

}  // namespace velmo
