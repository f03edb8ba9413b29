#include "bootscan/lendro_joshi_senna.h"

#include <array>
#include <cstddef>
#include <string_view>

#include "bootscan/scan_boot_record.h"
#include "machine/checked.h"

namespace velmo {

namespace {

constexpr char bell = '\a';
constexpr std::string_view removal_text = "     [ * RETIRADO * ]     ";
constexpr std::string_view write_error_text = " ERRO ! \"Write protect\" ou Erro Gravacao.";
// A saved copy that cannot be read leaves the disk as it is.
constexpr std::string_view read_error_text = "Erro na Leitura...!";

template <std::size_t count>
bool BytesAt(const SectorBuffer& sector, std::size_t offset,
             const std::array<std::uint8_t, count>& bytes) {
    for (std::size_t i = 0; i < count; ++i) {
        if (sector[offset + i] != bytes[i]) {
            return false;
        }
    }
    return true;
}

void ReportReadError(Machine& machine) {
    machine.report.RepairFailed(ProblemKind::unreadable, "the saved copy could not be read");
    WriteChar(machine, bell);
    WriteText(machine, read_error_text);
    EndLine(machine);
}

// The end of the detection line after the repair write.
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

// ---- LendroKelly ----

constexpr std::size_t lendro_signature_offset = 0x20;
constexpr std::array<std::uint8_t, 10> lendro_signature = {0xFA, 0xBC, 0x00, 0x7C, 0x33,
                                                           0xC0, 0x8E, 0xD0, 0xB8, 0x00};
// The saved copy's position, on the drive being scanned; byte 0x1E plays no part.
constexpr std::size_t lendro_cl_offset = 0x1C;
constexpr std::size_t lendro_ch_offset = 0x1D;
constexpr std::size_t lendro_head_offset = 0x1F;
constexpr std::string_view lendro_detection_text = "[ Contaminado LendroKelly ]";
constexpr CheckIdentity lendro_check{"boot-lendrokelly", Virus::lendrokelly};

// ---- Joshi B ----

constexpr std::size_t joshi_first_offset = 0x40;
constexpr std::array<std::uint8_t, 8> joshi_first = {0xFB, 0xA1, 0x13, 0x04,
                                                     0xB1, 0x06, 0xD3, 0xE0};
constexpr std::size_t joshi_second_offset = 0x80;
constexpr std::array<std::uint8_t, 8> joshi_second = {0xA5, 0x8C, 0xC0, 0x05,
                                                      0x20, 0x00, 0x8E, 0xC0};
// The saved copy's position: CH, CL less 7, and the drive it was written on, head 0.
constexpr std::size_t joshi_ch_offset = 0x33;
constexpr std::size_t joshi_cl_offset = 0x34;
constexpr std::uint8_t joshi_cl_added = 7;
constexpr std::uint8_t joshi_copy_head = 0;
// Only the first half of the saved copy goes back: the second half of sector 1 (on a hard
// disk the partition table and the end mark) stays as it is.
constexpr std::size_t joshi_restored_bytes = 256;
constexpr std::string_view joshi_detection_text = "[ Contaminado: Joshi B ]";
constexpr CheckIdentity joshi_check{"boot-joshi-b", Virus::joshi_b};

// ---- Ayrton Senna ----

constexpr std::size_t senna_signature_offset = 0x2D;
constexpr std::array<std::uint8_t, 19> senna_signature = {0xFC, 0xBC, 0x00, 0x7C, 0x33, 0xC0, 0x8E,
                                                          0xD0, 0x50, 0x50, 0x1F, 0x07, 0xBE, 0x12,
                                                          0x04, 0x46, 0x8B, 0x04, 0x2D};
constexpr std::size_t senna_cl_offset = 0x1E;
constexpr std::size_t senna_ch_offset = 0x1F;
constexpr std::uint8_t senna_copy_head = 0;
// On a hard disk the virus also changed 28 bytes of cylinder 0, head 1, sector 1 (the first
// partition's boot sector on a conventionally partitioned disk); the sector after the saved
// copy keeps the bytes it took.
constexpr std::uint8_t senna_partition_head = 1;
constexpr std::uint16_t senna_partition_cylinder = 0;
constexpr std::uint8_t senna_partition_sector = 1;
constexpr std::size_t senna_kept_offset = 0x1E1;
constexpr std::size_t senna_mended_offset = 0x3E;
constexpr std::size_t senna_mended_bytes = 28;
constexpr std::string_view senna_detection_text = " Contaminado: AYRTON SENNA ";
constexpr CheckIdentity senna_check{"boot-ayrton-senna", Virus::ayrton_senna};

// Two bells and the write-error text, and the program ends.
[[noreturn]] void SennaWriteFailed(Machine& machine) {
    machine.report.RepairFailed(ProblemKind::repair_failed, "a sector was not written");
    WriteChar(machine, bell);
    WriteChar(machine, bell);
    WriteText(machine, write_error_text);
    EndLine(machine);
    ExitProgram(machine, 0);
}

}  // namespace

bool BootCheckLendroKelly(Machine& machine, std::uint8_t drive) {
    SectorBuffer sector_a{};
    if (!ReadWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, sector_a, false)) {
        return false;
    }
    if (!BytesAt(sector_a, lendro_signature_offset, lendro_signature)) {
        return false;
    }
    machine.speaker.Beep();
    machine.report.Found(lendro_check);
    WriteText(machine, lendro_detection_text);

    const std::uint8_t cl = sector_a[lendro_cl_offset];
    const std::uint8_t ch = sector_a[lendro_ch_offset];
    SectorBuffer sector_b{};
    if (!ReadWithRetry(machine, drive, sector_a[lendro_head_offset], PairCylinder(cl, ch),
                       PairSector(cl), sector_b, false)) {
        ReportReadError(machine);
        return true;
    }
    ReportRepair(machine,
                 WriteWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, sector_b));
    return true;
}

bool BootCheckJoshi(Machine& machine, std::uint8_t drive) {
    SectorBuffer sector_a{};
    if (!ReadWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, sector_a, false)) {
        machine.report.Problem(ProblemKind::unreadable, "", "the boot record could not be read");
        ReportReadError(machine);
        return true;
    }
    if (!BytesAt(sector_a, joshi_first_offset, joshi_first) ||
        !BytesAt(sector_a, joshi_second_offset, joshi_second)) {
        return false;
    }
    machine.speaker.Beep();
    machine.report.Found(joshi_check);
    WriteText(machine, joshi_detection_text);

    // The sector names the drive it was infected in (byte 0x35). The copy was kept on the
    // infected disk itself, which may sit in another drive now (a floppy infected in A: and
    // scanned in B:): it is read from the drive being scanned, so that no other disk's sector
    // is ever written over this one.
    const std::uint8_t cl = static_cast<std::uint8_t>(sector_a[joshi_cl_offset] + joshi_cl_added);
    const std::uint8_t ch = sector_a[joshi_ch_offset];
    SectorBuffer sector_b{};
    if (!ReadWithRetry(machine, drive, joshi_copy_head, PairCylinder(cl, ch), PairSector(cl),
                       sector_b, false)) {
        ReportReadError(machine);
        return true;
    }
    for (std::size_t i = 0; i < joshi_restored_bytes; ++i) {
        sector_a[i] = sector_b[i];
    }
    ReportRepair(machine,
                 WriteWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, sector_a));
    return true;
}

bool BootCheckAyrtonSenna(Machine& machine, std::uint8_t drive) {
    SectorBuffer sector_a{};
    if (!ReadWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, sector_a, false)) {
        return false;
    }
    if (!BytesAt(sector_a, senna_signature_offset, senna_signature)) {
        return false;
    }
    machine.speaker.Beep();
    machine.report.Found(senna_check);
    WriteText(machine, senna_detection_text);

    const std::uint8_t cl = sector_a[senna_cl_offset];
    const std::uint8_t ch = sector_a[senna_ch_offset];
    SectorBuffer sector_b{};
    if (!ReadWithRetry(machine, drive, senna_copy_head, PairCylinder(cl, ch), PairSector(cl),
                       sector_b, false)) {
        ReportReadError(machine);
        return true;
    }
    if (!WriteWithRetry(machine, drive, boot_head, boot_cylinder, boot_sector, sector_b)) {
        SennaWriteFailed(machine);
    }

    if (drive >= first_hard_disk) {
        // The sector after the saved copy: CL plus one, on the byte itself.
        const std::uint8_t next_cl = static_cast<std::uint8_t>(cl + 1);
        SectorBuffer sector_d{};
        SectorBuffer sector_c{};
        // Sector 1 is clean already; a partition boot sector that cannot be mended is left
        // as it is.
        // Both sectors are read, one after the other, before either is used.
        const bool read_d =
            ReadWithRetry(machine, drive, senna_copy_head, PairCylinder(next_cl, ch),
                          PairSector(next_cl), sector_d, false);
        const bool read_c =
            ReadWithRetry(machine, drive, senna_partition_head, senna_partition_cylinder,
                          senna_partition_sector, sector_c, false);
        if (!read_d || !read_c) {
            ReportReadError(machine);
            return true;
        }
        for (std::size_t i = 0; i < senna_mended_bytes; ++i) {
            const std::uint8_t value = sector_d[senna_kept_offset + i];
            WriteNumber(machine, value);
            WriteChar(machine, ' ');
            sector_c[senna_mended_offset + i] = value;
        }
        if (!WriteWithRetry(machine, drive, senna_partition_head, senna_partition_cylinder,
                            senna_partition_sector, sector_c)) {
            SennaWriteFailed(machine);
        }
    }
    WriteText(machine, removal_text);
    EndLine(machine);
    return true;
}

}  // namespace velmo
