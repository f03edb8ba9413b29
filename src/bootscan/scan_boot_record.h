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

}  // namespace velmo
