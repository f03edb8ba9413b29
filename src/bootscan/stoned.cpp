/*
 * Detects two boot viruses by eight bytes of the first sector and repairs the drive by copying a
 * saved boot record back over it. Both public checks run the same routine and differ only in
 * signature, screen text and report identity. The routine reads sector 1, compares it, reads the
 * restore area, tests its end mark and only then writes.
 */
#include "bootscan/stoned.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "bootscan/scan_boot_record.h"
#include "machine/checked.h"

namespace velmo {

namespace {

// One expected byte, with its offset counted from the start of the sector. Matches does no bounds
// check, so each offset must lie inside the sector.
struct SignatureByte {
    std::size_t offset;
    std::uint8_t value;
};
using Signature = std::array<SignatureByte, 8>;

constexpr Signature stoned_signature = {{
    {0x7F, 0xB1},
    {0x80, 0x03},
    {0xFB, 0xB9},
    {0xFC, 0x07},
    {0xFD, 0x00},
    {0x106, 0xB9},
    {0x107, 0x03},
    {0x108, 0x00},
}};

// The offsets are those of the Stoned signature but the value differs at each one, so no sector
// can match both.
constexpr Signature michelangelo_signature = {{
    {0x7F, 0x0E},
    {0x80, 0x89},
    {0xFB, 0x0E},
    {0xFC, 0x1F},
    {0xFD, 0xB8},
    {0x106, 0x00},
    {0x107, 0x83},
    {0x108, 0xF9},
}};

// The restore area: on a hard disk cylinder 0, head 0, sector 7 (the track before the first
// partition); on a floppy of any format cylinder 0, head 1, sector 3.
constexpr std::uint16_t restore_cylinder = 0;
constexpr std::uint8_t hard_disk_restore_head = 0;
constexpr std::uint8_t hard_disk_restore_sector = 7;
constexpr std::uint8_t floppy_restore_head = 1;
constexpr std::uint8_t floppy_restore_sector = 3;

// A boot record ends in 55 AA.
constexpr std::size_t end_mark_offset = 0x1FE;
constexpr std::uint8_t end_mark_low = 0x55;
constexpr std::uint8_t end_mark_high = 0xAA;

constexpr char bell = '\a';
constexpr CheckIdentity stoned_check{"boot-stoned", Virus::stoned};
constexpr CheckIdentity michelangelo_check{"boot-michelangelo", Virus::michelangelo};
constexpr std::string_view stoned_detection_text = "[ Contaminado: STONED ]";
constexpr std::string_view michelangelo_detection_text = "[ Contaminado: MICHELANGELO ]";
constexpr std::string_view removal_text = "     [ * RETIRADO * ]     ";
constexpr std::string_view write_error_text = " ERRO ! \"Write protect\" ou Erro Gravacao.";
constexpr std::string_view read_error_text = "Erro na Leitura...!";
constexpr std::string_view damaged_area_text = "Area de Restauracao Danificada ! ";
constexpr std::string_view not_removed_text = "Virus Nao Retirado ! ";

// All eight bytes must agree; the first difference ends the comparison.
bool Matches(const SectorBuffer& sector, const Signature& signature) {
    for (const SignatureByte& byte : signature) {
        if (sector[byte.offset] != byte.value) {
            return false;
        }
    }
    return true;
}

// Returns false only when the signature is absent. A failed read, a repair and a failed write all
// return true and so end the phase.
bool CheckRestoreAreaVirus(Machine& machine, std::uint8_t drive, const Signature& signature,
                           std::string_view detection_text, const CheckIdentity& check) {
    SectorBuffer sector_a{};
    if (!ReadWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, sector_a, false)) {
        WriteChar(machine, bell);
        WriteText(machine, read_error_text);
        EndLine(machine);
        return true;
    }
    if (!Matches(sector_a, signature)) {
        return false;
    }
    machine.speaker.Beep();
    // Recorded before the repair is tried, so the finding stands even if the repair fails.
    machine.report.Found(check);
    WriteText(machine, detection_text);

    // Drive 0x80 takes head 0, sector 7; drive 0x00 takes head 1, sector 3.
    const bool hard_disk = drive >= first_hard_disk;
    const std::uint8_t head = hard_disk ? hard_disk_restore_head : floppy_restore_head;
    const std::uint8_t sector = hard_disk ? hard_disk_restore_sector : floppy_restore_sector;
    SectorBuffer sector_b{};
    const bool read =
        ReadWithRetry(machine, drive, head, restore_cylinder, sector, sector_b, false);
    // A failed read is tested first, so the buffer is examined only after a good one. Bytes 510
    // and 511 must then be 55 and AA, or sector 1 is not overwritten.
    if (!read || sector_b[end_mark_offset] != end_mark_low ||
        sector_b[end_mark_offset + 1] != end_mark_high) {
        // Without a clean copy the sector is left as it is, and the scan stops here.
        machine.report.RepairFailed(ProblemKind::repair_failed,
                                    "the restore area holds no clean copy of the boot record");
        WriteText(machine, damaged_area_text);
        EndLine(machine);
        WriteText(machine, not_removed_text);
        EndLine(machine);
        // This call does not return, which keeps a rejected copy from reaching the write below.
        ExitProgram(machine, 0);
    }

    // The whole sector is replaced, data areas as well as code, so anything changed in sector 1
    // since the copy was saved is lost.
    sector_a = sector_b;
    if (WriteWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, sector_a)) {
        WriteText(machine, removal_text);
    } else {
        machine.report.RepairFailed(ProblemKind::repair_failed, "the boot record was not written");
        WriteChar(machine, bell);
        WriteText(machine, write_error_text);
    }
    EndLine(machine);
    return true;
}

}  // namespace

bool BootCheckStoned(Machine& machine, std::uint8_t drive) {
    return CheckRestoreAreaVirus(machine, drive, stoned_signature, stoned_detection_text,
                                 stoned_check);
}

bool BootCheckMichelangelo(Machine& machine, std::uint8_t drive) {
    return CheckRestoreAreaVirus(machine, drive, michelangelo_signature,
                                 michelangelo_detection_text, michelangelo_check);
}

}  // namespace velmo
