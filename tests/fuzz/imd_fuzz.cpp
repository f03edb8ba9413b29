// libFuzzer target: any bytes as an ImageDisk file. Decoding never crashes; what decodes is
// written back unchanged byte for byte, decodes again to the same disk, and written back with
// changed sectors (some made uniform, some changed in one byte) decodes to exactly those.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "machine/host/imd_image.h"

namespace velmo {
namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "imd_fuzz: %s\n", what);
        std::abort();
    }
}

bool SameDisk(const imd::Disk& a, const imd::Disk& b) {
    return a.image == b.image && a.cylinders == b.cylinders && a.heads == b.heads &&
           a.sectors == b.sectors && a.tracks.size() == b.tracks.size();
}

void Check(std::span<const std::uint8_t> file) {
    const auto decoded = imd::Decode(file);
    if (!decoded.ok()) {
        Require(!decoded.error().text.empty(), "a refusal without a reason");
        return;
    }
    const imd::Disk& disk = decoded.value();
    Require(disk.image.size() ==
                std::size_t{disk.cylinders} * disk.heads * disk.sectors * imd::sector_bytes,
            "a sector image of another size than its geometry");
    const std::vector<std::uint8_t> same = imd::Encode(file, disk, disk.image);
    Require(std::equal(same.begin(), same.end(), file.begin(), file.end()),
            "unchanged sectors written back differ from the file");
    const auto again = imd::Decode(same);
    Require(again.ok() && SameDisk(again.value(), disk), "decode(encode(decode(x))) != decode(x)");

    // Sector n: left alone, made all 0xF6, or changed in one byte, by n % 3 and the file's size.
    std::vector<std::uint8_t> changed = disk.image;
    const std::size_t count = changed.size() / imd::sector_bytes;
    for (std::size_t sector = file.size() % 3; sector < count; sector += 3) {
        const std::size_t at = sector * imd::sector_bytes;
        if (sector % 2 == 0) {
            std::fill_n(changed.begin() + static_cast<std::ptrdiff_t>(at), imd::sector_bytes,
                        std::uint8_t{0xF6});
        } else {
            changed[at + sector % imd::sector_bytes] ^= 0x5A;
        }
    }
    const std::vector<std::uint8_t> written = imd::Encode(file, disk, changed);
    const auto back = imd::Decode(written);
    Require(back.ok() && back.value().image == changed, "changed sectors do not decode back");
}

}  // namespace
}  // namespace velmo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmo::Check(std::span<const std::uint8_t>(data, size));
    return 0;
}
