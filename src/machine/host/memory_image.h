// The machine's memory held in a host file: a raw image (byte 0 is 0000:0000) or a memory dump
// in the ELF core format that QEMU's dump-guest-memory writes (its PT_LOAD segments, placed by
// physical address). Which of the two a file is, is told by its first bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "machine/host/unique_fd.h"
#include "machine/services.h"

namespace velmo {

class MemoryImage;

struct MemoryImageOpened {
    std::unique_ptr<MemoryImage> image;  // null when the file cannot be used
    std::string error;                   // why, for the command-line error line
};

class MemoryImage final : public MemoryServices {
public:
    // Opened for reading and writing when it can be (and read_only is false). A memory image
    // opened for reading only is mapped privately: the scan's pokes change that private copy
    // for the rest of the run, and the file stays as it was.
    static MemoryImageOpened Open(const std::string& path, bool read_only);
    // An image held in memory, for tests and fuzzing: raw or an ELF dump, as its bytes say.
    static MemoryImageOpened FromBytes(std::vector<std::uint8_t> bytes);

    ~MemoryImage() override;
    MemoryImage(const MemoryImage&) = delete;
    MemoryImage& operator=(const MemoryImage&) = delete;

    // True when pokes reach the file.
    [[nodiscard]] bool writable() const { return writable_; }
    // True when addresses of 1 MiB and more wrap to 0: the image holds nothing up there.
    [[nodiscard]] bool a20_wrap() const { return a20_wrap_; }
    // True for an ELF memory dump.
    [[nodiscard]] bool elf() const { return elf_; }

    [[nodiscard]] bool HasMemory() const override { return true; }
    std::uint16_t BaseMemoryKb() override;
    std::uint8_t PeekByte(RealAddress address) override;
    std::uint16_t PeekWord(RealAddress address) override;
    void PokeByte(RealAddress address, std::uint8_t value) override;
    void PokeWord(RealAddress address, std::uint16_t value) override;
    DosCallResult DosCallBB() override;

    // The address space as the CPU sees it (address_space_bytes of dos_call_emulator.h), 0xFF
    // where the image holds nothing.
    [[nodiscard]] std::vector<std::uint8_t> CopyAddressSpace() const;

private:
    // Bytes of the address space held at `bytes` (inside the mapping).
    struct Region {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        std::uint8_t* bytes = nullptr;
    };

    MemoryImage() = default;
    std::string Map(const std::string& path, bool read_only);
    std::string FindRegions();
    std::uint8_t* Locate(std::uint32_t linear);

    UniqueFd fd_;
    std::uint8_t* mapping_ = nullptr;  // the file's mapping, or held_
    bool mapped_ = false;
    std::vector<std::uint8_t> held_;
    std::size_t mapping_bytes_ = 0;
    std::uint64_t file_bytes_ = 0;
    bool writable_ = false;
    bool a20_wrap_ = true;
    bool elf_ = false;
    std::vector<Region> regions_;
    std::size_t last_region_ = 0;
};

}  // namespace velmo
