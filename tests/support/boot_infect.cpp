/*
 * Prepares boot sectors for tests and records what a later repair has to restore. A maker function
 * builds the image and its geometry, and Infect then turns that disk into an infected one: it
 * reads sector 0, saves whatever the chosen layout keeps elsewhere, overwrites the code area with
 * filler, adds location bytes and signatures, and writes sector 0 back last. OffsetOf links the
 * geometry to byte positions in the image file, which is the only state shared between calls.
 * Failures surface as exceptions, so a test never continues with a half-read sector.
 */
#include "support/boot_infect.h"

#include <array>
#include <fstream>
#include <stdexcept>

#include "bootscan/natas_boot.h"

namespace velmo::test {

namespace fs = std::filesystem;

namespace {

// What stands in for virus code: the byte DOS's FORMAT fills sectors with.
constexpr std::uint8_t kFiller = 0xF6;
// What stands in for the stale half of a saved copy.
constexpr std::uint8_t kStale = 0xE5;

struct Placed {
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
};

// Copies the bytes one at a time through at(), so a run that would pass the end of the sector
// throws instead of writing outside it.
void Put(Bytes& sector, const Placed& placed) {
    for (std::size_t i = 0; i < placed.bytes.size(); ++i) {
        sector.at(placed.offset + i) = placed.bytes[i];
    }
}

// The range is half open: `to` itself is untouched, and nothing happens when `from` is not below
// `to`. Callers can therefore pass the offset of the partition table or end mark as the limit.
void Fill(Bytes& sector, std::size_t from, std::size_t to, std::uint8_t value) {
    for (std::size_t i = from; i < to; ++i) {
        sector.at(i) = value;
    }
}

// The bytes each check recognises in sector 1.
std::vector<Placed> SignatureOf(BootVirus virus) {
    // Offsets count from the start of the sector. An entry may hold several separate runs, and
    // Infect writes them all after the filler, so they must not overlap the location bytes set in
    // its switch.
    switch (virus) {
        case BootVirus::natas:
            return {};  // placed by the caller: the offset depends on the medium
        case BootVirus::lendro_kelly:
            return {{0x20, {0xFA, 0xBC, 0x00, 0x7C, 0x33, 0xC0, 0x8E, 0xD0, 0xB8, 0x00}}};
        case BootVirus::joshi_b:
            return {{0x40, {0xFB, 0xA1, 0x13, 0x04, 0xB1, 0x06, 0xD3, 0xE0}},
                    {0x80, {0xA5, 0x8C, 0xC0, 0x05, 0x20, 0x00, 0x8E, 0xC0}}};
        case BootVirus::ayrton_senna:
            return {{0x2D,
                     {0xFC, 0xBC, 0x00, 0x7C, 0x33, 0xC0, 0x8E, 0xD0, 0x50, 0x50, 0x1F, 0x07, 0xBE,
                      0x12, 0x04, 0x46, 0x8B, 0x04, 0x2D}}};
        case BootVirus::stoned:
            return {{0x7F, {0xB1, 0x03}}, {0xFB, {0xB9, 0x07, 0x00}}, {0x106, {0xB9, 0x03, 0x00}}};
        case BootVirus::michelangelo:
            return {{0x7F, {0x0E, 0x89}}, {0xFB, {0x0E, 0x1F, 0xB8}}, {0x106, {0x00, 0x83, 0xF9}}};
    }
    return {};
}

// Kept out of SignatureOf because Infect puts it at 0x40 on a hard disk but at 0x3E, directly
// behind the parameter block, on a floppy.
const std::vector<std::uint8_t> kNatasCode = {0xE8, 0x00, 0x00, 0xBF, 0x40, 0x00, 0x8E, 0xDF, 0x83};

// Packs the location as the BIOS disk call takes it in CL: the sector in the low six bits, bits 8
// and 9 of the cylinder in the top two. Cylinder 300, sector 5 gives 0x45 here and 0x2C from
// PairCh. The cast drops higher cylinder bits, so the pair can express cylinders only up to 1023.
std::uint8_t PairCl(std::uint16_t cylinder, std::uint16_t sector) {
    return static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 8) << 6));
}
std::uint8_t PairCh(std::uint16_t cylinder) {
    return static_cast<std::uint8_t>(cylinder & 0xFF);
}

// The operands are widened to int before shifting, so the cast is needed to drop the bit that has
// already come round at the bottom: 0xA7 becomes 0x4F, then 0x9E.
std::uint8_t RotateLeft(std::uint8_t key) {
    return static_cast<std::uint8_t>((key << 1) | (key >> 7));
}

}  // namespace

std::string VirusName(BootVirus virus) {
    switch (virus) {
        case BootVirus::natas:
            return "Natas";
        case BootVirus::lendro_kelly:
            return "LendroKelly";
        case BootVirus::joshi_b:
            return "Joshi B";
        case BootVirus::ayrton_senna:
            return "Ayrton Senna";
        case BootVirus::stoned:
            return "Stoned";
        case BootVirus::michelangelo:
            return "Michelangelo";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "?";
}

std::uint64_t OffsetOf(const Chs& geometry, std::uint16_t cylinder, std::uint16_t head,
                       std::uint16_t sector) {
    // Sectors count from 1 while cylinders and heads count from 0, hence the different limits.
    // Refusing sector 0 also keeps the `sector - 1` below from going negative.
    if (sector == 0 || sector > geometry.sectors || head >= geometry.heads ||
        cylinder >= geometry.cylinders) {
        throw std::invalid_argument("no such sector in the geometry");
    }
    // The cast makes the whole product 64 bits wide. With 2 heads and 18 sectors, cylinder 79,
    // head 1, sector 17 is sector (79 * 2 + 1) * 18 + 16 = 2878, at byte 1,473,536.
    return ((static_cast<std::uint64_t>(cylinder) * geometry.heads + head) * geometry.sectors +
            sector - 1) *
           kSectorSize;
}

Bytes ReadSectorAt(const fs::path& image, std::uint64_t offset) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes sector(kSectorSize);
    in.read(reinterpret_cast<char*>(sector.data()), kSectorSize);
    // A failed open, a failed seek and a short read all leave the stream in a failed state, so
    // this one test covers them.
    if (!in) {
        throw std::runtime_error("cannot read a sector at " + std::to_string(offset) + " of " +
                                 image.string());
    }
    return sector;
}

void WriteSectorAt(const fs::path& image, std::uint64_t offset, const Bytes& sector) {
    if (sector.size() != kSectorSize) {
        throw std::invalid_argument("a sector is 512 bytes");
    }
    // Opening for both reading and writing keeps the rest of the image; output mode alone would
    // truncate it. The file must already exist.
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(sector.data()), kSectorSize);
    if (!out) {
        throw std::runtime_error("cannot write a sector at " + std::to_string(offset) + " of " +
                                 image.string());
    }
}

BootDisk MakeBootFloppy(const fs::path& image, int size_kib, bool keep_restore_area_free) {
    fs::remove(image);
    std::vector<std::string> command = {"mkfs.fat", "-C"};
    // Cylinders, heads and sectors multiply to the requested size: 80 * 2 * 18 sectors of 512
    // bytes are 1440 KiB. Any other size throws before mkfs.fat is run.
    const Chs geometry = size_kib == 360    ? Chs{40, 2, 9}
                         : size_kib == 720  ? Chs{80, 2, 9}
                         : size_kib == 1200 ? Chs{80, 2, 15}
                         : size_kib == 1440 ? Chs{80, 2, 18}
                         : size_kib == 2880 ? Chs{80, 2, 36}
                                            : throw std::invalid_argument("no such floppy");
    if (keep_restore_area_free) {
        // Cylinder 0, head 1, sector 3 is sector `sectors + 2` counted from 0.
        command.insert(command.end(), {"-R", std::to_string(geometry.sectors + 3)});
    }
    command.insert(command.end(), {image.string(), std::to_string(size_kib)});
    RunToolOrThrow(command);
    return BootDisk{MtoolsImage(image), geometry, false};
}

BootDisk MakeBootHardDisk(const fs::path& image) {
    const DosImage made = MakeHardDiskImage(image, 20, 16);
    // The division drops a partial last cylinder. One cylinder is 255 * 63 * 512 = 8,225,280
    // bytes, so 20 MiB gives 2, and OffsetOf refuses the remainder behind them.
    const std::uint64_t cylinders =
        fs::file_size(image) / (kSectorSize * kHardDiskHeads * kHardDiskSectorsPerTrack);
    return BootDisk{
        made, Chs{static_cast<std::uint16_t>(cylinders), kHardDiskHeads, kHardDiskSectorsPerTrack},
        true};
}

Infection Infect(const BootDisk& disk, BootVirus virus) {
    const fs::path& image = disk.image.image;
    const Chs& g = disk.geometry;
    // The disk must still be clean: a second call on the same image would take the infected sector
    // for the original and save that.
    const Bytes clean = ReadSectorAt(image, 0);
    Infection made;
    made.virus = virus;
    Bytes infected = clean;
    // The virus's code: on a floppy behind the parameter block, on a hard disk the whole code
    // area in front of the partition table; up to the end mark.
    const std::size_t code_from = disk.hard_disk ? 0 : 0x3E;
    const std::size_t code_to = disk.hard_disk ? 0x1BE : 0x1FE;
    const std::uint16_t last = static_cast<std::uint16_t>(g.cylinders - 1);

    switch (virus) {
        case BootVirus::natas: {
            if (disk.hard_disk) {
                // Nothing is kept: the repair writes the clean loader over bytes 0 to 255.
                Fill(infected, code_from, code_to, kFiller);
                Put(infected, {0x40, kNatasCode});
                // Taken after the filler and signature are in place, because what the loader does
                // not cover stays as the virus left it.
                made.repaired_sector = infected;
                const auto loader = CleanMbrCode();
                for (std::size_t i = 0; i < loader.size(); ++i) {
                    made.repaired_sector[i] = loader[i];
                }
                break;
            }
            // The 41 bytes behind the parameter block go, enciphered, to the second sector,
            // kept on head 1 of the last cylinder.
            const std::uint16_t sector = static_cast<std::uint16_t>(g.sectors - 1);
            Bytes second(kSectorSize, kFiller);
            std::uint8_t key = 0xA7;
            second[0x46] = key;
            // Each byte is enciphered with the current key, which is then rotated, and only the
            // starting key is stored, at 0x46. Deciphering has to rotate in the same order from
            // 0xA7. The 41 bytes at 0x3E to 0x66 are exactly those the Fill below destroys.
            for (std::size_t n = 0; n < 41; ++n) {
                second[0x47 + n] = static_cast<std::uint8_t>(clean[0x3E + n] ^ key);
                key = RotateLeft(key);
            }
            WriteSectorAt(image, OffsetOf(g, last, 1, sector), second);
            Fill(infected, 0x3E, 0x67, kFiller);
            Put(infected, {0x3E, kNatasCode});
            infected[0x59] = PairCl(last, sector);
            infected[0x5A] = PairCh(last);
            infected[0x5B] = 0x33;  // not used
            infected[0x5C] = 0x44;  // not used
            infected[0x5D] = 1;
            made.repaired_sector = clean;
            break;
        }
        case BootVirus::lendro_kelly: {
            const std::uint16_t cylinder = disk.hard_disk ? 0 : last;
            const std::uint16_t head = disk.hard_disk ? 0 : 1;
            const std::uint16_t sector = disk.hard_disk ? 9 : g.sectors;
            // On a floppy this is the very last sector of the image; the head has to be stored
            // too, since it differs between the two media.
            WriteSectorAt(image, OffsetOf(g, cylinder, head, sector), clean);
            Fill(infected, code_from, code_to, kFiller);
            infected[0x1C] = PairCl(cylinder, sector);
            infected[0x1D] = PairCh(cylinder);
            infected[0x1E] = 0x05;  // not used
            infected[0x1F] = static_cast<std::uint8_t>(head);
            made.repaired_sector = clean;
            break;
        }
        case BootVirus::joshi_b: {
            // Head 0; the stored CL is 7 less than the copy's. On a floppy the copy is sector
            // 1 of the last cylinder: the stored byte is 0xFA, and the addition carries out.
            const std::uint16_t cylinder = disk.hard_disk ? 0 : last;
            const std::uint16_t sector = disk.hard_disk ? 11 : 1;
            Bytes saved = clean;
            // Only the first 256 bytes of this copy are good. The stale value makes a repair that
            // restores the whole sector differ from the expected result.
            Fill(saved, 0x100, kSectorSize, kStale);
            WriteSectorAt(image, OffsetOf(g, cylinder, 0, sector), saved);
            Fill(infected, code_from, code_to, kFiller);
            infected[0x33] = PairCh(cylinder);
            // On a hard disk sector 11 is stored as 4. On a floppy 1 - 7 wraps to 0xFA, and adding
            // 7 modulo 256 gives 1 again.
            infected[0x34] = static_cast<std::uint8_t>(PairCl(cylinder, sector) - 7);
            infected[0x35] = disk.hard_disk ? 0x80 : 0x00;
            made.repaired_sector = clean;
            // The upper half is expected to stay as infected. It is copied before the signatures
            // are placed, which works because this virus's runs end at 0x87; one at 0x100 or above
            // would be missing here.
            for (std::size_t i = 0x100; i < kSectorSize; ++i) {
                made.repaired_sector[i] = infected[i];
            }
            break;
        }
        case BootVirus::ayrton_senna: {
            const std::uint16_t cylinder = disk.hard_disk ? 0 : last;
            const std::uint16_t sector =
                disk.hard_disk ? 13 : static_cast<std::uint16_t>(g.sectors - 1);
            WriteSectorAt(image, OffsetOf(g, cylinder, 0, sector), clean);
            Fill(infected, code_from, code_to, kFiller);
            infected[0x1E] = PairCl(cylinder, sector);
            infected[0x1F] = PairCh(cylinder);
            made.repaired_sector = clean;
            if (disk.hard_disk) {
                // 28 bytes of the partition's boot sector, kept at 0x1E1 of the sector after
                // the copy.
                made.partition_offset = OffsetOf(g, 0, 1, 1);
                const Bytes partition = ReadSectorAt(image, made.partition_offset);
                Bytes kept(kSectorSize, kFiller);
                Bytes changed = partition;
                // Both sides of the move happen together: the bytes go to the spare sector, filler
                // takes their place, and their decimal values are collected in order, each
                // followed by a space.
                for (std::size_t i = 0; i < 28; ++i) {
                    kept[0x1E1 + i] = partition[0x3E + i];
                    changed[0x3E + i] = kFiller;
                    made.numbers += std::to_string(partition[0x3E + i]) + " ";
                }
                WriteSectorAt(
                    image, OffsetOf(g, cylinder, 0, static_cast<std::uint16_t>(sector + 1)), kept);
                WriteSectorAt(image, made.partition_offset, changed);
                made.repaired_partition_sector = partition;
            }
            break;
        }
        case BootVirus::stoned:
        case BootVirus::michelangelo: {
            // The fixed restore area.
            const std::uint64_t restore =
                disk.hard_disk ? OffsetOf(g, 0, 0, 7) : OffsetOf(g, 0, 1, 3);
            WriteSectorAt(image, restore, clean);
            Fill(infected, code_from, code_to, kFiller);
            made.repaired_sector = clean;
            break;
        }
    }
    // Must follow the switch, whose Fill would otherwise erase the signatures. For Natas the list
    // is empty, as its case has already placed the code.
    for (const Placed& placed : SignatureOf(virus)) {
        Put(infected, placed);
    }
    WriteSectorAt(image, 0, infected);
    made.infected_sector = infected;
    return made;
}

}  // namespace velmo::test
