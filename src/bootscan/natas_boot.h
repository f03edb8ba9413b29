// Natas in a boot record: on a floppy the boot code it displaced comes back from its second
// sector, deciphered; on the first hard disk a clean master-boot loader replaces its code.
#pragma once

#include <cstdint>
#include <span>

#include "machine/services.h"

namespace velmo {

bool BootCheckNatas(Machine& machine, std::uint8_t drive);

// True when the nine bytes of the Natas code begin at an offset from 0 to 448 of the sector.
[[nodiscard]] bool FindNatasBootCode(const SectorBuffer& sector);

// The clean master-boot loader written over bytes 0 to 255 of an infected master boot record:
// the loader code, then "Invalid partition table", "Error loading operating system" and
// "Missing operating system", each ending in a zero byte, and zero bytes up to the end.
[[nodiscard]] std::span<const std::uint8_t, 256> CleanMbrCode();

}  // namespace velmo
