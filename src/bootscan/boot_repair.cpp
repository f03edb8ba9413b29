#include "bootscan/boot_repair.h"

#include "machine/checked.h"

namespace velmo {

bool BytesAt(const SectorBuffer& sector, std::size_t offset, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (sector[offset + i] != bytes[i]) {
            return false;
        }
    }
    return true;
}

bool RunsAt(const SectorBuffer& sector, std::span<const ByteRun> runs) {
    for (const ByteRun& run : runs) {
        if (!BytesAt(sector, run.offset, run.bytes)) {
            return false;
        }
    }
    return true;
}

void ReportSavedCopyUnreadable(Machine& machine) {
    machine.report.RepairFailed(ProblemKind::unreadable, "the saved copy could not be read");
    WriteChar(machine, bell);
    WriteText(machine, read_error_text);
    EndLine(machine);
}

void ReportRepair(Machine& machine, bool written) {
    if (written) {
        WriteText(machine, removal_text);
    } else {
        machine.report.RepairFailed(ProblemKind::repair_failed, "the boot record was not written");
        WriteChar(machine, bell);
        WriteText(machine, write_error_text);
    }
    EndLine(machine);
}

}  // namespace velmo
