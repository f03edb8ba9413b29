// The boot-record phase: the first sector of one BIOS drive (cylinder 0, head 0, sector 1),
// read through the BIOS with retry, examined by the boot-virus checks in their fixed order.
#pragma once

#include <cstdint>

#include "machine/services.h"

namespace velmo {

// A boot check: true when it has ended the phase (it found its virus, or reported a failed
// read of sector 1).
using BootCheck = bool (*)(Machine& machine, std::uint8_t drive);

void ScanBootRecord(Machine& machine, std::uint8_t drive);

// Up to six attempts, with a disk reset before each one when asked; true when one succeeded.
bool ReadWithRetry(Machine& machine, std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                   std::uint8_t sector, SectorBuffer& buffer, bool reset_before_each);
bool WriteWithRetry(Machine& machine, std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                    std::uint8_t sector, const SectorBuffer& buffer);

// The report for a boot sector that cannot be read; ends the program with exit code 1.
[[noreturn]] void FatalDiskError(Machine& machine);

// A sector position kept by a virus as the BIOS keeps it in CL and CH: bits 0-5 of CL the
// sector, bits 6-7 of CL bits 8-9 of the cylinder, CH bits 0-7 of the cylinder.
[[nodiscard]] constexpr std::uint16_t PairCylinder(std::uint8_t cl, std::uint8_t ch) {
    return static_cast<std::uint16_t>(ch + 256 * (cl >> 6));
}
[[nodiscard]] constexpr std::uint8_t PairSector(std::uint8_t cl) {
    return static_cast<std::uint8_t>(cl & 0x3F);
}

// The first physical sector of every drive: the boot sector of a floppy, the master boot
// record of a hard disk.
inline constexpr std::uint8_t boot_head = 0;
inline constexpr std::uint16_t boot_cylinder = 0;
inline constexpr std::uint8_t boot_sector = 1;
// BIOS drive numbers from this one on are hard disks.
inline constexpr std::uint8_t first_hard_disk = 0x80;

}  // namespace velmo
