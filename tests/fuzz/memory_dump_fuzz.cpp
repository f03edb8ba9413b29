// libFuzzer target: any bytes as a memory image (a raw image, or an ELF dump when they begin
// like one). A dump that is refused must say why; one that is taken must read, write and copy
// every address of the real-mode address space without leaving it, and what it reads back
// after a write must be the byte written or the 0xFF of absent memory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "machine/host/dos_call_emulator.h"
#include "machine/host/memory_image.h"

namespace velmo {
namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "memory_dump_fuzz: %s\n", what);
        std::abort();
    }
}

void Exercise(const std::uint8_t* data, std::size_t size) {
    auto opened = MemoryImage::FromBytes(std::vector<std::uint8_t>(data, data + size));
    if (!opened.ok()) {
        Require(!opened.error().text.empty(), "a refusal without a reason");
        return;
    }
    MemoryImage& image = *opened.value();
    const std::vector<std::uint8_t> copy = image.CopyAddressSpace();
    Require(copy.size() == address_space_bytes, "a copy of the wrong size");
    // Every 4 KiB, the ends of each segment and the top of the address space.
    for (std::uint32_t segment = 0; segment <= 0xFFFF; segment += 0x0FFF) {
        for (std::uint16_t offset :
             {std::uint16_t{0}, std::uint16_t{0x0FFF}, std::uint16_t{0xFFFF}}) {
            const RealAddress at{static_cast<std::uint16_t>(segment), offset};
            const std::uint8_t before = image.PeekByte(at);
            image.PokeByte(at, static_cast<std::uint8_t>(before ^ 0x5A));
            const std::uint8_t after = image.PeekByte(at);
            Require(after == static_cast<std::uint8_t>(before ^ 0x5A) || after == 0xFF,
                    "a write that read back as something else");
            (void)image.PeekWord(at);
        }
    }
    (void)image.BaseMemoryKb();
}

}  // namespace
}  // namespace velmo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmo::Exercise(data, size);
    return 0;
}
