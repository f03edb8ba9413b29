#include "bootscan/joshi.h"

#include <cstddef>
#include <string_view>

#include "bootscan/boot_repair.h"
#include "bootscan/scan_boot_record.h"
#include "machine/checked.h"
#include "viruses/joshi.h"

namespace velmo {

namespace {

// The saved copy's position: CH, CL less 7, and the drive it was written on, head 0.
constexpr std::size_t saved_ch_offset = 0x33;
constexpr std::size_t saved_cl_offset = 0x34;
constexpr std::uint8_t saved_cl_added = 7;
constexpr std::uint8_t saved_copy_head = 0;
// Only the first half of the saved copy goes back: the second half of sector 1 (on a hard
// disk the partition table and the end mark) stays as it is.
constexpr std::size_t restored_bytes = 256;
constexpr std::string_view detection_text = "[ Contaminado: Joshi B ]";
constexpr CheckIdentity joshi_check{"boot-joshi-b", Virus::joshi_b};

}  // namespace

bool BootCheckJoshi(Machine& machine, std::uint8_t drive) {
    SectorBuffer boot_record{};
    if (!ReadWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, boot_record, false)) {
        machine.report.Problem(ProblemKind::unreadable, "", "the boot record could not be read");
        ReportSavedCopyUnreadable(machine);
        return true;
    }
    if (!BytesAt(boot_record, joshi::first_offset, joshi::first) ||
        !BytesAt(boot_record, joshi::second_offset, joshi::second)) {
        return false;
    }
    machine.speaker.Beep();
    machine.report.Found(joshi_check);
    WriteText(machine, detection_text);

    // The sector names the drive it was infected in (byte 0x35). The copy was kept on the
    // infected disk itself, which may sit in another drive now (a floppy infected in A: and
    // scanned in B:): it is read from the drive being scanned, so that no other disk's sector
    // is ever written over this one.
    const std::uint8_t cl =
        static_cast<std::uint8_t>(boot_record[saved_cl_offset] + saved_cl_added);
    const std::uint8_t ch = boot_record[saved_ch_offset];
    SectorBuffer saved_copy{};
    if (!ReadWithRetry(machine, drive, saved_copy_head, PairCylinder(cl, ch), PairSector(cl),
                       saved_copy, false)) {
        ReportSavedCopyUnreadable(machine);
        return true;
    }
    for (std::size_t i = 0; i < restored_bytes; ++i) {
        boot_record[i] = saved_copy[i];
    }
    ReportRepair(machine, WriteWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector,
                                         boot_record));
    return true;
}

}  // namespace velmo
