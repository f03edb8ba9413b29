// Writes the seed corpus of the FAT fuzz target into the directory given: small sound images of
// each FAT type, one behind a partition table and one floppy whose boot sector was overwritten,
// each holding files, nested directories, a volume label, a deleted and a long-name entry.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "machine/bytes.h"
#include "support/fat_builder.h"
#include "support/fixtures.h"

namespace velmo::test {
namespace {

constexpr std::size_t sector_bytes = 512;

// Files from cluster 3 on (cluster 2 is the FAT32 root), at most 14 clusters in all.
void Populate(FatImage& image) {
    const std::uint32_t spc_bytes = image.cluster_bytes();
    image.AddEntry(FatImage::root, "SEED", 0x08, 0, 0);
    image.AddFile(FatImage::root, "COMMAND.COM", 3, PatternBytes(2 * spc_bytes + 100, 1));
    image.AddDirectory(FatImage::root, "DOS", 6);
    image.AddFile(6, "FORMAT.EXE", 7, PatternBytes(spc_bytes + 10, 2));
    image.AddDirectory(6, "OLD", 9);
    image.AddFile(9, "SYS.COM", 10, PatternBytes(100, 3));
    const std::uint64_t locked = image.AddFile(FatImage::root, "IO.SYS", 11, PatternBytes(60, 4));
    image.bytes()[locked + 0x0B] = 0x27;  // read-only, hidden, system, archive
    image.AddFile(FatImage::root, "EMPTY.TXT", 0, {});
    const std::uint64_t gone = image.AddFile(FatImage::root, "GONE.COM", 12, PatternBytes(50, 5));
    image.bytes()[gone] = 0xE5;
    const std::uint64_t long_name = image.AddEntry(FatImage::root, "LFN", 0x0F, 0, 0);
    image.bytes()[long_name] = 0x41;
}

void Save(const std::filesystem::path& directory, const std::string& name, const Bytes& bytes) {
    WriteFile(directory / name, bytes);
}

void MakeSeeds(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    for (int bits : {12, 16, 32}) {
        FatShape shape = SmallShape(bits, 14);
        // One FAT keeps the FAT32 seed near a quarter megabyte.
        shape.fat_count = bits == 32 ? 1 : 2;
        FatImage image(shape);
        Populate(image);
        Save(directory, "fat" + std::to_string(bits) + ".img", image.bytes());
    }

    // A FAT16 volume of 500 MiB in 64 KiB clusters, of which only the system area is held; the
    // input's last four bytes, where the writes go, point 320 MiB into it.
    {
        FatShape shape = SmallShape(16, 0);
        shape.sectors_per_cluster = 128;
        shape.cluster_count = 8000;
        FatImage image(shape);
        image.AddFile(FatImage::root, "EMPTY.COM", 0, {});
        image.AddEntry(FatImage::root, "DATA.EXE", 0x20, 2, 10);
        image.LinkChain(2, 1);
        store_le32(image.bytes(), image.bytes().size() - 4, 320U << 20);
        Save(directory, "fat16-large.img", image.bytes());
    }

    // A FAT12 volume in the first partition of a hard disk, from sector 1.
    {
        FatImage image(SmallShape(12, 14));
        Populate(image);
        Bytes disk(sector_bytes, 0);
        const std::size_t entry = 0x1BE;
        disk[entry] = 0x80;
        disk[entry + 4] = 0x01;
        store_le32(disk, entry + 8, 1);
        store_le32(disk, entry + 12, image.total_sectors());
        store_le16(disk, 0x1FE, 0xAA55);
        disk.insert(disk.end(), image.bytes().begin(), image.bytes().end());
        Save(directory, "partitioned.img", disk);
    }

    // A 160 KiB floppy whose boot sector a boot virus replaced.
    {
        FatImage image(StandardFloppyShape(160));
        Populate(image);
        const Bytes code = PatternBytes(510, 6);
        std::copy(code.begin(), code.end(), image.BootSector().begin());
        image.BootSector()[0] = 0xFA;
        Save(directory, "floppy160.img", image.bytes());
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
