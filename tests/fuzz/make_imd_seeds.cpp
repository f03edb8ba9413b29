// Writes the seed corpus of the ImageDisk fuzz target into the directory given: floppies of a
// few standard formats written by the tests' own ImageDisk writer, with every record kind, maps
// and an interleave, their sectors mostly uniform (compressed) and a few patterned.
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/fat_builder.h"
#include "support/fixtures.h"
#include "support/imd_files.h"

namespace velmo::test {
namespace {

constexpr std::size_t sector_bytes = 512;

Bytes Floppy(std::uint16_t cylinders, std::uint16_t heads, std::uint16_t sectors) {
    Bytes raw(std::size_t{cylinders} * heads * sectors * sector_bytes, 0xF6);
    const std::size_t count = raw.size() / sector_bytes;
    for (std::size_t sector = 0; sector < count; sector += 13) {
        const Bytes pattern = PatternBytes(sector_bytes, static_cast<std::uint8_t>(sector));
        std::copy(pattern.begin(), pattern.end(),
                  raw.begin() + static_cast<std::ptrdiff_t>(sector * sector_bytes));
    }
    return raw;
}

void MakeSeeds(const std::filesystem::path& directory) {
    struct Format {
        std::uint16_t cylinders, heads, sectors;
        unsigned interleave;
    };
    for (const Format format : {Format{40, 1, 8, 1}, Format{40, 2, 9, 2}, Format{80, 2, 18, 3}}) {
        ImdWriteOptions options;
        options.cylinders = format.cylinders;
        options.heads = format.heads;
        options.sectors = format.sectors;
        options.interleave = format.interleave;
        const std::string name = std::to_string(format.cylinders) + "-" +
                                 std::to_string(format.heads) + "-" +
                                 std::to_string(format.sectors) + ".imd";
        WriteFile(directory / name,
                  ImdOfRaw(Floppy(format.cylinders, format.heads, format.sectors), options));
    }
}

}  // namespace
}  // namespace velmo::test

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmo_make_imd_seeds DIRECTORY\n");
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    velmo::test::MakeSeeds(argv[1]);
    return 0;
}
