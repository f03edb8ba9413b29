// What the two back ends of the machine's memory share: the memory image file (memory_image.h)
// and the running PC reached over its GDB stub (gdb_memory.h). Both hold the address space they
// show in memory, read when they are attached (a memory image again when its file changed); a byte
// they hold nothing for reads 0xFF, the bus with nothing on it. The back end says only what a
// changed byte does beyond the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "machine/host/dos_call_emulator.h"
#include "machine/services.h"

namespace velmo {

// What a byte nothing is held for reads.
inline constexpr std::uint8_t absent_memory_byte = 0xFF;
// The end of the interrupt vector table and the BIOS data area: memory without them cannot be
// examined.
inline constexpr std::uint32_t bios_data_end = 0x500;

class MemoryBackend : public MemoryServices {
public:
    ~MemoryBackend() override;
    MemoryBackend(const MemoryBackend&) = delete;
    MemoryBackend& operator=(const MemoryBackend&) = delete;

    // True when addresses of 1 MiB and more wrap to 0 (the A20 line off).
    [[nodiscard]] bool a20_wrap() const { return a20_wrap_; }

    [[nodiscard]] bool HasMemory() const override { return true; }
    // The word at 0000:0413 of the copy.
    std::uint16_t BaseMemoryKb() override;
    std::uint8_t PeekByte(RealAddress address) override;
    std::uint16_t PeekWord(RealAddress address) override;
    void PokeByte(RealAddress address, std::uint8_t value) override;
    // Stored as one piece of two bytes unless the word wraps at 1 MiB, the low byte first.
    void PokeWord(RealAddress address, std::uint16_t value) override;
    // DOS function BBh run by the CPU emulator on the copy, made at the first call.
    DosCallResult DosCallBB() override;
    [[nodiscard]] std::span<const std::uint8_t> FirstMiB() const override;

protected:
    // A copy of `bytes` bytes (at least the first MiB), all absent at first.
    MemoryBackend(std::size_t bytes, bool a20_wrap);

    // The address a linear one reaches, wrapped at 1 MiB when a20_wrap.
    [[nodiscard]] std::uint32_t Wrap(std::uint32_t linear) const;
    // Changes the bytes at the (wrapped) linear address; the back end keeps the copy.
    virtual void Store(std::uint32_t linear, std::span<const std::uint8_t> bytes) = 0;

    void set_a20_wrap(bool wrap) { a20_wrap_ = wrap; }

    // The address space: what the back end holds, 0xFF elsewhere.
    std::vector<std::uint8_t> held;

private:
    bool a20_wrap_;
    std::unique_ptr<DosCallEmulator> emulator_;
};

}  // namespace velmo
