#include "bootscan/ayrton_senna.h"

#include <cstddef>
#include <string_view>

#include "bootscan/boot_repair.h"
#include "bootscan/scan_boot_record.h"
#include "machine/checked.h"
#include "viruses/ayrton_senna.h"

namespace velmo {

namespace {

constexpr std::size_t saved_cl_offset = 0x1E;
constexpr std::size_t saved_ch_offset = 0x1F;
constexpr std::uint8_t saved_copy_head = 0;
// On a hard disk the virus also changed 28 bytes of cylinder 0, head 1, sector 1 (the first
// partition's boot sector on a conventionally partitioned disk); the sector after the saved
// copy keeps the bytes it took.
constexpr std::uint8_t partition_head = 1;
constexpr std::uint16_t partition_cylinder = 0;
constexpr std::uint8_t partition_sector = 1;
constexpr std::size_t kept_offset = 0x1E1;
constexpr std::size_t mended_offset = 0x3E;
constexpr std::size_t mended_bytes = 28;
constexpr std::string_view detection_text = " Contaminado: AYRTON SENNA ";
constexpr CheckIdentity senna_check{"boot-ayrton-senna", Virus::ayrton_senna};

// Two bells and the write-error text, and the program ends.
[[noreturn]] void WriteFailed(Machine& machine) {
    machine.report.RepairFailed(ProblemKind::repair_failed, "a sector was not written");
    WriteChar(machine, bell);
    WriteChar(machine, bell);
    WriteText(machine, write_error_text);
    EndLine(machine);
    ExitProgram(machine, 0);
}

}  // namespace

bool BootCheckAyrtonSenna(Machine& machine, std::uint8_t drive) {
    SectorBuffer boot_record{};
    if (!ReadWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, boot_record, false)) {
        return false;
    }
    if (!BytesAt(boot_record, ayrton_senna::code_offset, ayrton_senna::code)) {
        return false;
    }
    machine.speaker.Beep();
    machine.report.Found(senna_check);
    WriteText(machine, detection_text);

    const std::uint8_t cl = boot_record[saved_cl_offset];
    const std::uint8_t ch = boot_record[saved_ch_offset];
    SectorBuffer saved_copy{};
    if (!ReadWithRetry(machine, drive, saved_copy_head, PairCylinder(cl, ch), PairSector(cl),
                       saved_copy, false)) {
        ReportSavedCopyUnreadable(machine);
        return true;
    }
    if (!WriteWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, saved_copy)) {
        WriteFailed(machine);
    }

    if (drive >= first_hard_disk) {
        // The sector after the saved copy: CL plus one, on the byte itself.
        const std::uint8_t next_cl = static_cast<std::uint8_t>(cl + 1);
        SectorBuffer kept_bytes{};
        SectorBuffer partition_boot{};
        // Sector 1 is clean already; a partition boot sector that cannot be mended is left
        // as it is.
        // Both sectors are read, one after the other, before either is used.
        const bool read_kept =
            ReadWithRetry(machine, drive, saved_copy_head, PairCylinder(next_cl, ch),
                          PairSector(next_cl), kept_bytes, false);
        const bool read_partition =
            ReadWithRetry(machine, drive, partition_head, partition_cylinder, partition_sector,
                          partition_boot, false);
        if (!read_kept || !read_partition) {
            ReportSavedCopyUnreadable(machine);
            return true;
        }
        for (std::size_t i = 0; i < mended_bytes; ++i) {
            const std::uint8_t value = kept_bytes[kept_offset + i];
            WriteNumber(machine, value);
            WriteChar(machine, ' ');
            partition_boot[mended_offset + i] = value;
        }
        if (!WriteWithRetry(machine, drive, partition_head, partition_cylinder, partition_sector,
                            partition_boot)) {
            WriteFailed(machine);
        }
    }
    WriteText(machine, removal_text);
    EndLine(machine);
    return true;
}

}  // namespace velmo
