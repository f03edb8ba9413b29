// Writes the seed corpus of the boot fuzz target into the directory given: for each boot virus,
// on a 360 KiB floppy and on a hard disk, the infected sector 1 and every other sector the
// infection changed (where the virus keeps the clean record), in the target's input layout;
// the clean disks besides, sector 1 and, on the hard disk, the partition's boot sector.
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/boot_infect.h"
#include "support/fixtures.h"

namespace velmo::test {
namespace {

constexpr std::size_t sector_bytes = 512;

// One sector given by address: cylinder low byte, cylinder high bits, head, sector, bytes.
void AddSector(Bytes& seed, const Chs& g, std::uint64_t index, const Bytes& image) {
    const auto per_cylinder = static_cast<std::uint64_t>(g.heads) * g.sectors;
    const auto cylinder = static_cast<std::uint16_t>(index / per_cylinder);
    const auto head = static_cast<std::uint8_t>((index % per_cylinder) / g.sectors);
    const auto sector = static_cast<std::uint8_t>(index % g.sectors + 1);
    seed.push_back(static_cast<std::uint8_t>(cylinder & 0xFF));
    seed.push_back(static_cast<std::uint8_t>(cylinder >> 8));
    seed.push_back(head);
    seed.push_back(sector);
    seed.insert(seed.end(), image.begin() + static_cast<std::ptrdiff_t>(index * sector_bytes),
                image.begin() + static_cast<std::ptrdiff_t>((index + 1) * sector_bytes));
}

Bytes SeedOf(const BootDisk& disk, const Bytes& before, const Bytes& after) {
    Bytes seed{static_cast<std::uint8_t>(disk.hard_disk ? 0x01 : 0x00)};
    seed.insert(seed.end(), after.begin(), after.begin() + sector_bytes);
    const std::uint64_t count = after.size() / sector_bytes;
    const std::uint64_t partition = static_cast<std::uint64_t>(disk.geometry.sectors);
    for (std::uint64_t index = 1; index < count; ++index) {
        const auto from = static_cast<std::ptrdiff_t>(index * sector_bytes);
        const bool changed = !std::equal(
            before.begin() + from, before.begin() + from + sector_bytes, after.begin() + from);
        if (changed || (disk.hard_disk && index == partition)) {
            AddSector(seed, disk.geometry, index, after);
        }
    }
    return seed;
}

void MakeSeeds(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    const TempDir temp;
    for (const bool hard_disk : {false, true}) {
        const std::string kind = hard_disk ? "hard" : "floppy";
        for (const BootVirus virus :
             {BootVirus::natas, BootVirus::lendro_kelly, BootVirus::joshi_b,
              BootVirus::ayrton_senna, BootVirus::stoned, BootVirus::michelangelo}) {
            const std::filesystem::path image = temp / (kind + ".img");
            const BootDisk disk = hard_disk ? MakeBootHardDisk(image) : MakeBootFloppy(image, 360);
            const Bytes before = ReadFile(image);
            (void)Infect(disk, virus);
            const Bytes after = ReadFile(image);
            WriteFile(directory / (kind + "-" + std::to_string(static_cast<int>(virus))),
                      SeedOf(disk, before, after));
            if (virus == BootVirus::natas) {
                WriteFile(directory / (kind + "-clean"), SeedOf(disk, before, before));
            }
        }
    }
}

}  // namespace
}  // namespace velmo::test

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    velmo::test::MakeSeeds(argv[1]);
    return 0;
}
