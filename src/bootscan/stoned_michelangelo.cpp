#include "bootscan/stoned_michelangelo.h"

#include <cstddef>
#include <span>
#include <string_view>

#include "bootscan/boot_repair.h"
#include "bootscan/scan_boot_record.h"
#include "machine/boot_layout.h"
#include "machine/checked.h"
#include "viruses/michelangelo.h"
#include "viruses/stoned.h"

namespace velmo {

namespace {

// The restore area: on a hard disk cylinder 0, head 0, sector 7 (the track before the first
// partition); on a floppy of any format cylinder 0, head 1, sector 3.
constexpr std::uint16_t restore_cylinder = 0;
constexpr std::uint8_t hard_disk_restore_head = 0;
constexpr std::uint8_t hard_disk_restore_sector = 7;
constexpr std::uint8_t floppy_restore_head = 1;
constexpr std::uint8_t floppy_restore_sector = 3;

// A boot record ends in 55 AA.
constexpr std::size_t end_mark_offset = boot_layout::signature_offset;
constexpr std::uint8_t end_mark_low = boot_layout::signature_low;
constexpr std::uint8_t end_mark_high = boot_layout::signature_high;

constexpr CheckIdentity stoned_check{"boot-stoned", Virus::stoned};
constexpr CheckIdentity michelangelo_check{"boot-michelangelo", Virus::michelangelo};
constexpr std::string_view stoned_detection_text = "[ Contaminado: STONED ]";
constexpr std::string_view michelangelo_detection_text = "[ Contaminado: MICHELANGELO ]";
constexpr std::string_view damaged_area_text = "Area de Restauracao Danificada ! ";
constexpr std::string_view not_removed_text = "Virus Nao Retirado ! ";

bool CheckRestoreAreaVirus(Machine& machine, std::uint8_t drive, std::span<const ByteRun> code,
                           std::string_view detection_text, const CheckIdentity& check) {
    SectorBuffer boot_record{};
    if (!ReadWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, boot_record, false)) {
        WriteChar(machine, bell);
        WriteText(machine, read_error_text);
        EndLine(machine);
        return true;
    }
    if (!RunsAt(boot_record, code)) {
        return false;
    }
    machine.speaker.Beep();
    machine.report.Found(check);
    WriteText(machine, detection_text);

    const bool hard_disk = drive >= first_hard_disk;
    const std::uint8_t head = hard_disk ? hard_disk_restore_head : floppy_restore_head;
    const std::uint8_t sector = hard_disk ? hard_disk_restore_sector : floppy_restore_sector;
    SectorBuffer saved_copy{};
    const bool read =
        ReadWithRetry(machine, drive, head, restore_cylinder, sector, saved_copy, false);
    if (!read || saved_copy[end_mark_offset] != end_mark_low ||
        saved_copy[end_mark_offset + 1] != end_mark_high) {
        // Without a clean copy the sector is left as it is, and the scan stops here.
        machine.report.RepairFailed(ProblemKind::repair_failed,
                                    "the restore area holds no clean copy of the boot record");
        WriteText(machine, damaged_area_text);
        EndLine(machine);
        WriteText(machine, not_removed_text);
        EndLine(machine);
        ExitProgram(machine, 0);
    }

    boot_record = saved_copy;
    ReportRepair(machine, WriteWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector,
                                         boot_record));
    return true;
}

}  // namespace

bool BootCheckStoned(Machine& machine, std::uint8_t drive) {
    return CheckRestoreAreaVirus(machine, drive, stoned::code, stoned_detection_text, stoned_check);
}

bool BootCheckMichelangelo(Machine& machine, std::uint8_t drive) {
    return CheckRestoreAreaVirus(machine, drive, michelangelo::code, michelangelo_detection_text,
                                 michelangelo_check);
}

}  // namespace velmo
