// Int 21h AH=BBh run on a copy of the machine's memory in a CPU emulator: the machine's own
// interrupt 21h chain answers, as it would on the running PC, without touching that PC.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "machine/services.h"

namespace velmo {

// The real-mode address space as the emulator sees it: 1 MiB, then the 64 KiB (less 16 bytes)
// above it that segment FFFF reaches.
inline constexpr std::uint32_t real_mode_bytes = 0x100000;
inline constexpr std::uint32_t high_area_bytes = 0x10000;
inline constexpr std::uint32_t address_space_bytes = real_mode_bytes + high_area_bytes;

// The bound on one call: a handler that has not come back by then never does. A chain of
// resident handlers answers in a few thousand instructions; memory that holds no handler (all
// zeros: code that writes over itself at every instruction) costs the emulator about 5 us an
// instruction, so the bound keeps such a call under half a second.
inline constexpr std::uint64_t dos_call_instruction_limit = 100000;

// Where the call is made from: a stub of ours ("int 21h; hlt") at 0050:0000, in the DOS
// communication area, with its stack below 0050:0200. The emulator's copy of these 512 bytes is
// overwritten; the machine's memory is not.
inline constexpr std::uint16_t dos_call_segment = 0x0050;
inline constexpr std::uint16_t dos_call_stack_top = 0x0200;

// Int 21h with AH = BBh (every other register 0, the segment registers on the stub's segment)
// over a private copy of the machine's memory that the call may change. One engine serves every
// call of a run: each call starts it afresh, from the CPU state the first call started with and
// a new copy of the memory, with no translated code left from an earlier call.
//
// When a20_wrap is true, addresses of 1 MiB and more wrap to 0, as with the A20 line off, and
// only the first real_mode_bytes of the memory count. Interrupts raised inside go through the
// copy's vector table, port reads give 0xFF, port writes go nowhere. The answer is AH and BX as
// they stand when execution reaches the stub's return address; AH = 0, BX = 0 when it does not
// within dos_call_instruction_limit instructions, the emulated CPU stops on a fault, or the
// engine cannot be had.
class DosCallEmulator {
public:
    explicit DosCallEmulator(bool a20_wrap);
    ~DosCallEmulator();
    DosCallEmulator(const DosCallEmulator&) = delete;
    DosCallEmulator& operator=(const DosCallEmulator&) = delete;

    // `memory` is the address space from linear 0 on; what it does not reach of
    // address_space_bytes reads 0xFF.
    [[nodiscard]] DosCallResult CallBB(std::span<const std::uint8_t> memory);

private:
    struct Engine;
    // Opens the engine, maps the copy and hooks the interrupts and ports; false when it cannot.
    bool Start();
    // Makes the copy the machine's `memory` with the stub, and lets the engine forget the code
    // it translated from the pages that changed (on a fresh engine there is none); false when
    // it cannot.
    bool Refresh(std::span<const std::uint8_t> memory, bool fresh);

    bool a20_wrap_;
    bool failed_ = false;
    std::vector<std::uint8_t> copy_;
    std::unique_ptr<Engine> engine_;
};

}  // namespace velmo
