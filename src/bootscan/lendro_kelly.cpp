#include "bootscan/lendro_kelly.h"

#include <cstddef>
#include <string_view>

#include "bootscan/boot_repair.h"
#include "bootscan/scan_boot_record.h"
#include "machine/checked.h"
#include "viruses/lendro_kelly.h"

namespace velmo {

namespace {

// The saved copy's position, on the drive being scanned; byte 0x1E plays no part.
constexpr std::size_t saved_cl_offset = 0x1C;
constexpr std::size_t saved_ch_offset = 0x1D;
constexpr std::size_t saved_head_offset = 0x1F;
constexpr std::string_view detection_text = "[ Contaminado LendroKelly ]";
constexpr CheckIdentity lendro_check{"boot-lendrokelly", Virus::lendrokelly};

}  // namespace

bool BootCheckLendroKelly(Machine& machine, std::uint8_t drive) {
    SectorBuffer boot_record{};
    if (!ReadWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, boot_record, false)) {
        return false;
    }
    if (!BytesAt(boot_record, lendro_kelly::code_offset, lendro_kelly::code)) {
        return false;
    }
    machine.speaker.Beep();
    machine.report.Found(lendro_check);
    WriteText(machine, detection_text);

    const std::uint8_t cl = boot_record[saved_cl_offset];
    const std::uint8_t ch = boot_record[saved_ch_offset];
    SectorBuffer saved_copy{};
    if (!ReadWithRetry(machine, drive, boot_record[saved_head_offset], PairCylinder(cl, ch),
                       PairSector(cl), saved_copy, false)) {
        ReportSavedCopyUnreadable(machine);
        return true;
    }
    ReportRepair(machine,
                 WriteWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, saved_copy));
    return true;
}

}  // namespace velmo
