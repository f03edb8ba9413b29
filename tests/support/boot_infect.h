// Boot-virus fixtures: clean floppy and hard disk images made by mkfs.fat and sfdisk, then
// "infected" the way each boot virus lays itself out: the clean boot record saved where the
// virus keeps it, and in sector 1 the bytes the boot-record checks recognise. Only those bytes
// are the virus's; everything else is filler or the clean host's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/images.h"

namespace velmo::test {

enum class BootVirus : std::uint8_t {
    natas,
    lendro_kelly,
    joshi_b,
    ayrton_senna,
    stoned,
    michelangelo,
};

// "Natas", "LendroKelly", ...
std::string VirusName(BootVirus virus);

struct Chs {
    std::uint16_t cylinders = 0;
    std::uint16_t heads = 0;
    std::uint16_t sectors = 0;
};

// The byte offset of cylinder, head and sector (from 1) in an image of that geometry.
std::uint64_t OffsetOf(const Chs& geometry, std::uint16_t cylinder, std::uint16_t head,
                       std::uint16_t sector);

Bytes ReadSectorAt(const std::filesystem::path& image, std::uint64_t offset);
void WriteSectorAt(const std::filesystem::path& image, std::uint64_t offset, const Bytes& sector);

// A clean disk for the boot-record checks, and where its parts lie.
struct BootDisk {
    DosImage image;
    Chs geometry;
    bool hard_disk = false;
};

// mkfs.fat -C: a floppy of 360 or 1440 KiB (or any size mkfs.fat knows). With
// `keep_restore_area_free` the reserved sectors reach past cylinder 0, head 1, sector 3, so
// that a copy saved there lies outside the FAT and the root directory.
BootDisk MakeBootFloppy(const std::filesystem::path& image, int size_kib,
                        bool keep_restore_area_free = false);
// A 20 MiB hard disk: an MBR made by sfdisk with one active FAT16 partition at sector 63
// (cylinder 0, head 1, sector 1 of its 255 heads and 63 sectors).
BootDisk MakeBootHardDisk(const std::filesystem::path& image);

// What a repair must leave, and what the check prints on the way.
struct Infection {
    BootVirus virus{};
    // Sector 1 as the virus left it, and as the repair must leave it.
    Bytes infected_sector;
    Bytes repaired_sector;
    // Ayrton Senna on a hard disk: the first partition's boot sector (cylinder 0, head 1,
    // sector 1) as the repair must leave it, and the 28 numbers printed.
    std::uint64_t partition_offset = 0;
    Bytes repaired_partition_sector;
    std::string numbers;
};

// Infects the disk in place. Where the virus keeps a copy of its own choosing, the fixture
// puts it in the last cylinder of a floppy (outside every file) or in the first track of a
// hard disk (before the partition).
Infection Infect(const BootDisk& disk, BootVirus virus);

}  // namespace velmo::test
