#include "bootscan/natas_boot.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "bootscan/scan_boot_record.h"
#include "machine/checked.h"
#include "viruses/natas.h"

namespace velmo {

namespace {

// Where the infected boot sector of a floppy keeps its second sector: a CL and CH pair and a
// head byte (bytes 0x5B and 0x5C play no part). The drive is the one being scanned.
constexpr std::size_t second_cl_offset = 0x59;
constexpr std::size_t second_ch_offset = 0x5A;
constexpr std::size_t second_head_offset = 0x5D;

// In the second sector: the key and the 41 enciphered bytes of the displaced boot code, which
// belong at 0x3E, behind the parameter block.
constexpr std::size_t key_offset = 0x46;
constexpr std::size_t enciphered_offset = 0x47;
constexpr std::size_t boot_code_offset = 0x3E;
constexpr std::size_t displaced_bytes = 41;

// The check runs on the first two floppy drives and the first hard disk only.
constexpr std::uint8_t floppy_a = 0x00;
constexpr std::uint8_t floppy_b = 0x01;

constexpr char bell = '\a';
constexpr std::string_view detection_text = " Contaminado: NATAS (boot) ";
constexpr CheckIdentity natas_check{"boot-natas", Virus::natas};
constexpr std::string_view removal_text = " [ * RETIRADO * ]";
constexpr std::string_view io_error_text = ">> ERRO I/O NO DISCO ! <<";

std::uint8_t RotateLeft(std::uint8_t key) {
    return static_cast<std::uint8_t>((key << 1) | (key >> 7));
}

void ReportRemoval(Machine& machine, bool write_failed) {
    WriteText(machine, removal_text);
    EndLine(machine);
    if (write_failed) {
        machine.report.RepairFailed(ProblemKind::repair_failed, "the boot record was not written");
        WriteChar(machine, bell);
        WriteText(machine, io_error_text);
        EndLine(machine);
    }
}

void RepairFloppy(Machine& machine, std::uint8_t drive, SectorBuffer& boot_record) {
    const std::uint8_t cl = boot_record[second_cl_offset];
    const std::uint8_t ch = boot_record[second_ch_offset];
    const std::uint8_t head = boot_record[second_head_offset];
    SectorBuffer second_sector{};
    if (!ReadWithRetry(machine, drive, head, PairCylinder(cl, ch), PairSector(cl), second_sector,
                       true)) {
        machine.report.RepairFailed(ProblemKind::unreadable, "the saved copy could not be read");
        FatalDiskError(machine);
    }
    // Each byte is enciphered with the key rotated left once more than for the byte before.
    std::uint8_t key = second_sector[key_offset];
    for (std::size_t n = 0; n < displaced_bytes; ++n) {
        boot_record[boot_code_offset + n] =
            static_cast<std::uint8_t>(second_sector[enciphered_offset + n] ^ key);
        key = RotateLeft(key);
    }
    machine.disk.DiskReset(drive);
    const bool written =
        machine.disk.WriteSectors(drive, boot_head, boot_cylinder, boot_sector, 1, boot_record);
    // The sector is read back once; what the read brings is not looked at.
    machine.disk.DiskReset(drive);
    static_cast<void>(
        machine.disk.ReadSectors(drive, boot_head, boot_cylinder, boot_sector, 1, boot_record));
    ReportRemoval(machine, !written);
}

void RepairHardDisk(Machine& machine, std::uint8_t drive, SectorBuffer& boot_record) {
    // The loader goes over bytes 0 to 255; the partition table and the end mark stay as read.
    const std::span<const std::uint8_t, 256> loader = CleanMbrCode();
    for (std::size_t i = 0; i < loader.size(); ++i) {
        boot_record[i] = loader[i];
    }
    machine.disk.DiskReset(drive);
    const bool written =
        machine.disk.WriteSectors(drive, boot_head, boot_cylinder, boot_sector, 1, boot_record);
    if (written) {
        // Written a second time; the result of this one is not looked at.
        machine.disk.DiskReset(drive);
        static_cast<void>(machine.disk.WriteSectors(drive, boot_head, boot_cylinder, boot_sector, 1,
                                                    boot_record));
    }
    ReportRemoval(machine, !written);
}

}  // namespace

bool FindNatasBootCode(const SectorBuffer& sector) {
    for (std::size_t start = 0; start <= natas::boot_code_last_start; ++start) {
        bool found = true;
        for (std::size_t i = 0; i < natas::boot_code.size() && found; ++i) {
            found = sector[start + i] == natas::boot_code[i];
        }
        if (found) {
            return true;
        }
    }
    return false;
}

bool BootCheckNatas(Machine& machine, std::uint8_t drive) {
    // Every drive's boot sector must be readable, whatever the checks then find in it: six
    // attempts, each after a reset, before the fatal report.
    SectorBuffer boot_record{};
    if (!ReadWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, boot_record, true)) {
        FatalDiskError(machine);
    }
    const bool floppy = drive == floppy_a || drive == floppy_b;
    const bool hard_disk = drive == first_hard_disk;
    if ((!floppy && !hard_disk) || !FindNatasBootCode(boot_record)) {
        return false;
    }
    machine.speaker.Beep();
    machine.report.Found(natas_check);
    WriteText(machine, detection_text);
    if (floppy) {
        RepairFloppy(machine, drive, boot_record);
    } else {
        RepairHardDisk(machine, drive, boot_record);
    }
    return true;
}

}  // namespace velmo
