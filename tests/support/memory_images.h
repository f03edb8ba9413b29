// Memory images of test machines: a clean 1 MiB machine (BIOS data area, vector table, a small
// DOS-like int 21h handler) and the footprints that each resident virus leaves in it: the bytes
// the checks recognise at their places, the vectors the virus keeps where it keeps them, and the
// vectors pointing at the virus. Never any working virus code: the rest is filler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "machine/address.h"
#include "support/fixtures.h"

namespace velmo::test {

inline constexpr std::size_t machine_memory_bytes = 0x100000;

// Where the clean machine keeps things.
inline constexpr RealAddress bios_iret{0xF000, 0xFF53};       // every unused vector
inline constexpr RealAddress bios_timer{0xF000, 0xFEA5};      // vector 08h
inline constexpr RealAddress bios_disk{0xF000, 0xEC59};       // vector 13h, disk chain
inline constexpr RealAddress dos_entry{0x0C00, 0x0000};       // vector 21h
inline constexpr RealAddress disk_chain_at{0x0000, 0x07B4};   // the DOS disk chain pointer
inline constexpr RealAddress base_memory_at{0x0000, 0x0413};  // 0040:0013
inline constexpr std::uint8_t filler_byte = 0x5A;

// Bytes of memory, written and read segment:offset, each offset wrapping inside its segment and
// the address space wrapping at 1 MiB.
void Put(Bytes& memory, RealAddress at, std::span<const std::uint8_t> bytes);
void PutWord(Bytes& memory, RealAddress at, std::uint16_t value);
void PutFarPointer(Bytes& memory, RealAddress at, RealAddress value);
void Fill(Bytes& memory, RealAddress at, std::uint32_t count, std::uint8_t value);
[[nodiscard]] Bytes Get(const Bytes& memory, RealAddress at, std::uint32_t count);
[[nodiscard]] std::uint16_t GetWord(const Bytes& memory, RealAddress at);
[[nodiscard]] RealAddress GetFarPointer(const Bytes& memory, RealAddress at);
[[nodiscard]] constexpr RealAddress Vector(std::uint8_t number) {
    return RealAddress{0x0000, static_cast<std::uint16_t>(number * 4U)};
}

// A clean machine reporting base_memory_kb of conventional memory.
[[nodiscard]] Bytes CleanMachineMemory(std::uint16_t base_memory_kb = 640);

// The footprints. Each lowers the reported memory where the virus lives at its top.
// LendroKelly at the top of 639 KiB (9FC0), the old int 13h vector kept in vector 7Fh.
void PlantLendroKelly(Bytes& memory);
// Joshi B at the top of 638 KiB (9F80), the old disk chain pointer kept at 9F80:071B.
void PlantJoshi(Bytes& memory);
// Trojecto 1561 in `segment`, answering DOS function BBh through the handler of bb_answer.asm
// at segment:0400, the old vector 21h at segment:0736.
void PlantTrojecto1561(Bytes& memory, std::uint16_t segment = 0x7000);
// Trojecto 872's two hooks; a hook is left out when its segment is 0. Each hooked segment keeps
// the old vectors 08h (at 046C) and 21h (at 0468): saved_08h and saved_21h, or the vectors as
// they were when the values are not given.
struct Trojecto872Hooks {
    RealAddress timer_hook{0x7400, 0x0100};
    RealAddress dos_hook{0x7400, 0x0200};
};
void PlantTrojecto872(Bytes& memory, const Trojecto872Hooks& hooks = {});
void PutTrojecto872SavedVectors(Bytes& memory, std::uint16_t segment, RealAddress saved_08h,
                                RealAddress saved_21h);
// Natas in `segment`, reached in one of its three ways.
enum class NatasWay { dos_vector, disk_entry, disk_chain };
void PlantNatas(Bytes& memory, NatasWay way, std::uint16_t segment = 0x9A00);
// Ayrton Senna at `paragraph`, with the reported memory ending at the top given.
void PlantAyrtonSenna(Bytes& memory, std::uint16_t paragraph = 0x9F80,
                      std::uint16_t base_memory_kb = 638);
// The byte-sweep viruses with their code starting at `at`.
void PlantFreddy(Bytes& memory, RealAddress at = RealAddress{0x8000, 0x1230});
void PlantStoned(Bytes& memory, RealAddress at = RealAddress{0x9F80, 0x0000});
void PlantMichelangelo(Bytes& memory, RealAddress at = RealAddress{0x9F80, 0x0000});

// The infected memory image that `make demo` scans: Trojecto 1561 and Stoned at once.
void MakeSampleMemory(const std::filesystem::path& file);

}  // namespace velmo::test

namespace velmo::test {

// A memory dump in the ELF core format of QEMU's dump-guest-memory: a PT_NOTE header first,
// then one PT_LOAD for each piece of memory, its bytes taken from `memory` at the physical
// address (0xFF past its end).
struct ElfPiece {
    std::uint32_t physical_address = 0;
    std::uint32_t length = 0;
    std::uint64_t file_offset = 0;  // filled in by MakeElfDump
};
struct ElfDump {
    Bytes file;
    std::vector<ElfPiece> pieces;
};
[[nodiscard]] ElfDump MakeElfDump(const Bytes& memory, std::vector<ElfPiece> pieces,
                                  bool elf64 = true);
// The memory that a dump made by MakeElfDump holds now: its pieces put back at their physical
// addresses over a copy of `around`.
[[nodiscard]] Bytes MemoryOfElfDump(const Bytes& file, const std::vector<ElfPiece>& pieces,
                                    Bytes around);

}  // namespace velmo::test
