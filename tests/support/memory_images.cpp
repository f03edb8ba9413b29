/*
 * Builds images of a real-mode PC's memory, clean or with the traces of a resident virus, and
 * wraps such images as ELF core dumps. CleanMachineMemory lays down the vectors, the ROM and a DOS
 * handler. A planting function then changes that same buffer: it fills an area, writes the
 * recognisable bytes, saves the old pointers and redirects them, so it needs valid vectors to
 * start from. The ELF part stands apart: MakeElfDump copies pieces of memory into a file, and
 * MemoryOfElfDump puts them back using the offsets recorded on the way.
 */
#include "support/memory_images.h"

#include <array>

#include "support/bb_answer_code.h"
#include "support/dos_handler_code.h"

namespace velmo::test {

namespace {

// Works as a mask only while machine_memory_bytes is a power of two.
constexpr std::uint32_t linear_mask = machine_memory_bytes - 1;
constexpr std::uint8_t iret = 0xCF;

// Addresses past the end wrap to the start of memory. A buffer shorter than machine_memory_bytes
// can still make at() throw in the callers.
std::size_t IndexOf(RealAddress at) {
    return at.Linear().value & linear_mask;
}

}  // namespace

void Put(Bytes& memory, RealAddress at, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        memory.at(IndexOf(at.Plus(static_cast<std::uint32_t>(i)))) = bytes[i];
    }
}

void PutWord(Bytes& memory, RealAddress at, std::uint16_t value) {
    const std::array<std::uint8_t, 2> word = {static_cast<std::uint8_t>(value & 0xFF),
                                              static_cast<std::uint8_t>(value >> 8)};
    Put(memory, at, word);
}

// Offset first, then segment, as the processor stores interrupt vectors: 9FC0:0100 becomes 00 01
// C0 9F.
void PutFarPointer(Bytes& memory, RealAddress at, RealAddress value) {
    PutWord(memory, at, value.offset);
    PutWord(memory, at.Plus(2), value.segment);
}

void Fill(Bytes& memory, RealAddress at, std::uint32_t count, std::uint8_t value) {
    for (std::uint32_t i = 0; i < count; ++i) {
        memory.at(IndexOf(at.Plus(i))) = value;
    }
}

// Returns a copy, so the caller can overwrite the place afterwards and still hold its old
// contents.
Bytes Get(const Bytes& memory, RealAddress at, std::uint32_t count) {
    Bytes bytes;
    for (std::uint32_t i = 0; i < count; ++i) {
        bytes.push_back(memory.at(IndexOf(at.Plus(i))));
    }
    return bytes;
}

std::uint16_t GetWord(const Bytes& memory, RealAddress at) {
    const Bytes word = Get(memory, at, 2);
    return static_cast<std::uint16_t>(word[0] | (word[1] << 8));
}

RealAddress GetFarPointer(const Bytes& memory, RealAddress at) {
    return RealAddress{GetWord(memory, at.Plus(2)), GetWord(memory, at)};
}

Bytes CleanMachineMemory(std::uint16_t base_memory_kb) {
    Bytes memory(machine_memory_bytes, 0);
    // The BIOS ROM: all ones but for the entry points the vectors lead to, each an iret.
    Fill(memory, RealAddress{0xF000, 0}, 0x10000, 0xFF);
    for (RealAddress entry : {bios_iret, bios_timer, bios_disk}) {
        Put(memory, entry, std::array<std::uint8_t, 1>{iret});
    }
    // All 256 vectors get the plain return first; 08h, 13h and 21h are then overwritten with their
    // own targets.
    for (unsigned number = 0; number < 256; ++number) {
        PutFarPointer(memory, Vector(static_cast<std::uint8_t>(number)), bios_iret);
    }
    PutFarPointer(memory, Vector(0x08), bios_timer);
    PutFarPointer(memory, Vector(0x13), bios_disk);
    PutFarPointer(memory, Vector(0x21), dos_entry);
    PutWord(memory, base_memory_at, base_memory_kb);
    // Starts out equal to vector 13h. Some planting functions redirect only this pointer and leave
    // the vector alone.
    PutFarPointer(memory, disk_chain_at, bios_disk);
    Put(memory, dos_entry, dos_handler_code);
    return memory;
}

void PlantLendroKelly(Bytes& memory) {
    // The first paragraph above the reported memory: 639 * 64 = 40896, or 9FC0h. The 400h bytes
    // filled below reach up to 640 KB, so the segment, the size and the fill length belong
    // together.
    constexpr std::uint16_t top = 0x9FC0;
    PutWord(memory, base_memory_at, 639);
    Fill(memory, RealAddress{top, 0}, 0x400, filler_byte);
    Put(memory, RealAddress{top, 0x0020},
        std::array<std::uint8_t, 5>{0xFA, 0xBC, 0x00, 0x7C, 0x33});
    Put(memory, RealAddress{top, 0x02DD},
        std::array<std::uint8_t, 5>{0x02, 0x40, 0x98, 0xCA, 0xC2});
    // The old pointer must be saved before the next line replaces it, or vector 7Fh would lead
    // back into the virus.
    PutFarPointer(memory, Vector(0x7F), GetFarPointer(memory, disk_chain_at));
    PutFarPointer(memory, disk_chain_at, RealAddress{top, 0x0100});
}

void PlantJoshi(Bytes& memory) {
    // 638 * 64 = 40832, or 9F80h; the 800h bytes filled below take the 2 KB up to 640 KB.
    constexpr std::uint16_t top = 0x9F80;
    PutWord(memory, base_memory_at, 638);
    Fill(memory, RealAddress{top, 0}, 0x800, filler_byte);
    Put(memory, RealAddress{top, 0x0040},
        std::array<std::uint8_t, 8>{0xFB, 0xA1, 0x13, 0x04, 0xB1, 0x06, 0xD3, 0xE0});
    Put(memory, RealAddress{top, 0x0080},
        std::array<std::uint8_t, 8>{0xA5, 0x8C, 0xC0, 0x05, 0x20, 0x00, 0x8E, 0xC0});
    PutFarPointer(memory, RealAddress{top, 0x071B}, GetFarPointer(memory, disk_chain_at));
    PutFarPointer(memory, disk_chain_at, RealAddress{top, 0x0123});
}

void PlantTrojecto1561(Bytes& memory, std::uint16_t segment) {
    constexpr std::uint16_t handler_offset = 0x0400;
    Fill(memory, RealAddress{segment, 0}, 0x800, filler_byte);
    // The same eight bytes that the infected files carry at the start of the body.
    Put(memory, RealAddress{segment, 0x0100},
        std::array<std::uint8_t, 8>{0x06, 0x1E, 0x50, 0x53, 0x51, 0xE8, 0x01, 0x00});
    Put(memory, RealAddress{segment, handler_offset}, bb_answer_code);
    // Written after the handler code, which must therefore fit in the 336h bytes between 0400h and
    // 0736h to keep its end.
    PutFarPointer(memory, RealAddress{segment, 0x0736}, GetFarPointer(memory, Vector(0x21)));
    PutFarPointer(memory, Vector(0x21), RealAddress{segment, handler_offset});
}

void PutTrojecto872SavedVectors(Bytes& memory, std::uint16_t segment, RealAddress saved_08h,
                                RealAddress saved_21h) {
    PutFarPointer(memory, RealAddress{segment, 0x046C}, saved_08h);
    PutFarPointer(memory, RealAddress{segment, 0x0468}, saved_21h);
}

// Plants one hook or both, in separate segments or a shared one. A segment of 0 means that the
// hook is left out.
void PlantTrojecto872(Bytes& memory, const Trojecto872Hooks& hooks) {
    constexpr std::array<std::uint8_t, 15> timer_hook = {
        0x9C, 0x57, 0xBF, 0x76, 0x04, 0x2E, 0xFF, 0x05, 0x5F, 0x9D, 0x2E, 0xFF, 0x2E, 0x6C, 0x04};
    constexpr std::array<std::uint8_t, 20> dos_hook = {0x9C, 0x50, 0x53, 0x51, 0x52, 0x1E, 0x06,
                                                       0x56, 0x57, 0x55, 0x80, 0xFC, 0x4B, 0x74,
                                                       0x03, 0xE9, 0x83, 0x01, 0x8B, 0xF2};
    // Both vectors are read before either is changed, so each hooked segment stores the same two
    // original addresses.
    const RealAddress old_08h = GetFarPointer(memory, Vector(0x08));
    const RealAddress old_21h = GetFarPointer(memory, Vector(0x21));
    // Both fills finish before any hook code is written. When the hooks share a segment, the
    // second fill would otherwise wipe out the first hook.
    for (RealAddress hook : {hooks.timer_hook, hooks.dos_hook}) {
        if (hook.segment != 0) {
            Fill(memory, RealAddress{hook.segment, 0}, 0x480, filler_byte);
            PutTrojecto872SavedVectors(memory, hook.segment, old_08h, old_21h);
        }
    }
    if (hooks.timer_hook.segment != 0) {
        Put(memory, hooks.timer_hook, timer_hook);
        PutFarPointer(memory, Vector(0x08), hooks.timer_hook);
    }
    if (hooks.dos_hook.segment != 0) {
        Put(memory, hooks.dos_hook, dos_hook);
        PutFarPointer(memory, Vector(0x21), hooks.dos_hook);
    }
}

void PlantNatas(Bytes& memory, NatasWay way, std::uint16_t segment) {
    constexpr std::uint8_t far_jump = 0xEA;
    Fill(memory, RealAddress{segment, 0}, 0x1400, filler_byte);
    Put(memory, RealAddress{segment, 0},
        std::array<std::uint8_t, 8>{0x0E, 0x1F, 0xE8, 0x94, 0x00, 0xA2, 0x73, 0x04});
    // Both old pointers are saved whichever way is chosen, even though the disk_chain way leaves
    // vector 21h unchanged.
    PutFarPointer(memory, RealAddress{segment, 0x13EB}, GetFarPointer(memory, disk_chain_at));
    PutFarPointer(memory, RealAddress{segment, 0x13FB}, GetFarPointer(memory, Vector(0x21)));
    switch (way) {
        case NatasWay::dos_vector:
            PutFarPointer(memory, Vector(0x21), RealAddress{segment, 0x0E00});
            PutFarPointer(memory, disk_chain_at, RealAddress{segment, 0x0F00});
            break;
        case NatasWay::disk_entry: {
            // The first five bytes of each handler go into the virus, a far jump to it in their
            // place.
            const RealAddress disk_entry = GetFarPointer(memory, Vector(0x13));
            const RealAddress dos_handler = GetFarPointer(memory, Vector(0x21));
            // A far jump is one opcode byte and a 4-byte pointer, hence five bytes from each
            // handler, stored side by side at 13D9h and 13DEh. They must be copied before the
            // jumps are written. The vectors keep their values here; only the code they lead to
            // changes.
            Put(memory, RealAddress{segment, 0x13D9}, Get(memory, disk_entry, 5));
            Put(memory, RealAddress{segment, 0x13DE}, Get(memory, dos_handler, 5));
            Put(memory, disk_entry, std::array<std::uint8_t, 1>{far_jump});
            PutFarPointer(memory, disk_entry.Plus(1), RealAddress{segment, 0x0F00});
            Put(memory, dos_handler, std::array<std::uint8_t, 1>{far_jump});
            PutFarPointer(memory, dos_handler.Plus(1), RealAddress{segment, 0x0E00});
            break;
        }
        case NatasWay::disk_chain:
            PutFarPointer(memory, disk_chain_at, RealAddress{segment, 0x0F00});
            break;
    }
}

// The memory size is written as given and not derived from the paragraph, so keeping the two in
// step is up to the caller.
void PlantAyrtonSenna(Bytes& memory, std::uint16_t paragraph, std::uint16_t base_memory_kb) {
    PutWord(memory, base_memory_at, base_memory_kb);
    Fill(memory, RealAddress{paragraph, 0}, 0x700, filler_byte);
    Put(memory, RealAddress{paragraph, 0x0008}, std::array<std::uint8_t, 2>{0x03, 0x07});
    Put(memory, RealAddress{paragraph, 0x002D},
        std::array<std::uint8_t, 19>{0xFC, 0xBC, 0x00, 0x7C, 0x33, 0xC0, 0x8E, 0xD0, 0x50, 0x50,
                                     0x1F, 0x07, 0xBE, 0x12, 0x04, 0x46, 0x8B, 0x04, 0x2D});
    // Only vector 13h is saved, although disk_chain_at is redirected too; in clean memory both
    // hold the same address.
    PutFarPointer(memory, RealAddress{paragraph, 0x0020}, GetFarPointer(memory, Vector(0x13)));
    PutFarPointer(memory, Vector(0x13), RealAddress{paragraph, 0x0100});
    PutFarPointer(memory, disk_chain_at, RealAddress{paragraph, 0x0100});
}

// The offsets count from `at` and not from the start of its segment.
void PlantFreddy(Bytes& memory, RealAddress at) {
    Fill(memory, at, 0x410, filler_byte);
    Put(memory, at, std::array<std::uint8_t, 2>{0xEB, 0x45});
    Put(memory, at.Plus(0x47),
        std::array<std::uint8_t, 19>{0xE8, 0x00, 0x00, 0x5F, 0x83, 0xEF, 0x4A, 0x07, 0x8C, 0xC0,
                                     0x8E, 0xD8, 0x8B, 0xD8, 0x48, 0x57, 0x06, 0x8E, 0xC0});
    PutFarPointer(memory, at.Plus(0x10C), GetFarPointer(memory, Vector(0x21)));
    PutFarPointer(memory, Vector(0x21), at.Plus(0x60));
}

namespace {

// Holds what the two boot viruses share; they differ in the first word, three short byte runs and
// the place of the old vector. saved_vector must stay clear of the word at 0 and the entry at 20h.
// The reported memory size is not touched.
void PlantBootVirus(Bytes& memory, RealAddress at, std::uint16_t key_word,
                    std::span<const std::uint8_t> at_7f, std::span<const std::uint8_t> at_fb,
                    std::span<const std::uint8_t> at_106, std::uint32_t saved_vector) {
    Fill(memory, at, 0x210, filler_byte);
    PutWord(memory, at, key_word);
    Put(memory, at.Plus(0x7F), at_7f);
    Put(memory, at.Plus(0xFB), at_fb);
    Put(memory, at.Plus(0x106), at_106);
    PutFarPointer(memory, at.Plus(saved_vector), GetFarPointer(memory, Vector(0x13)));
    PutFarPointer(memory, Vector(0x13), at.Plus(0x20));
    PutFarPointer(memory, disk_chain_at, at.Plus(0x20));
}

}  // namespace

void PlantStoned(Bytes& memory, RealAddress at) {
    // The word is stored low byte first, so the area begins EA 05. The old vector takes 09h to
    // 0Ch.
    PlantBootVirus(memory, at, 0x05EA, std::array<std::uint8_t, 2>{0xB1, 0x03},
                   std::array<std::uint8_t, 3>{0xB9, 0x07, 0x00},
                   std::array<std::uint8_t, 3>{0xB9, 0x03, 0x00}, 0x09);
}

void PlantMichelangelo(Bytes& memory, RealAddress at) {
    // The area begins E9 AC, and the old vector lies one byte further on than in PlantStoned.
    PlantBootVirus(memory, at, 0xACE9, std::array<std::uint8_t, 2>{0x0E, 0x89},
                   std::array<std::uint8_t, 3>{0x0E, 0x1F, 0xB8},
                   std::array<std::uint8_t, 3>{0x00, 0x83, 0xF9}, 0x0A);
}

void MakeSampleMemory(const std::filesystem::path& file) {
    // The size is set here because neither planting function below changes it. The first takes
    // vector 21h, the second vector 13h and the disk chain, so neither replaces the other's hook.
    Bytes memory = CleanMachineMemory(638);
    PlantTrojecto1561(memory);
    PlantStoned(memory);
    WriteFile(file, memory);
}

}  // namespace velmo::test

namespace velmo::test {

namespace {

// Writes the low byte first and drops bits that do not fit. The size must not exceed 8, since
// shifting a 64-bit value by 64 or more is undefined.
void PutLe(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        bytes.at(at + i) = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

// The pieces are taken by value because their file_offset is filled in here; callers must go on
// with the returned list. The file holds the ELF header, the program headers, the note and then
// the data of the pieces in order.
ElfDump MakeElfDump(const Bytes& memory, std::vector<ElfPiece> pieces, bool elf64) {
    const std::size_t header_bytes = elf64 ? 64 : 52;
    const std::size_t program_header_bytes = elf64 ? 56 : 32;
    const std::size_t word = elf64 ? 8 : 4;
    const std::size_t headers = 1 + pieces.size();
    // An empty note after the program headers, as a stand-in for the CPU state QEMU writes.
    const std::size_t note_offset = header_bytes + headers * program_header_bytes;
    const std::size_t note_bytes = 20;
    std::size_t data_offset = note_offset + note_bytes;

    Bytes file(data_offset, 0);
    const std::array<std::uint8_t, 16> ident = {
        0x7F, 'E', 'L', 'F', elf64 ? std::uint8_t{2} : std::uint8_t{1}, 1, 1, 0};
    std::copy(ident.begin(), ident.end(), file.begin());
    PutLe(file, 16, 4, 2);                             // e_type ET_CORE
    PutLe(file, 18, elf64 ? 62 : 3, 2);                // e_machine EM_X86_64 or EM_386
    PutLe(file, 20, 1, 4);                             // e_version
    PutLe(file, elf64 ? 32 : 28, header_bytes, word);  // e_phoff
    PutLe(file, elf64 ? 52 : 40, header_bytes, 2);     // e_ehsize
    PutLe(file, elf64 ? 54 : 42, program_header_bytes, 2);
    // Counts the note's header as well, so it is one more than the number of pieces.
    PutLe(file, elf64 ? 56 : 44, headers, 2);

    // The two ELF classes place the fields at different offsets and widths. File and memory length
    // are always equal, so no segment has a zero-filled tail; flags and alignment stay 0.
    auto put_header = [&](std::size_t index, std::uint32_t type, std::uint64_t offset,
                          std::uint64_t address, std::uint64_t length) {
        const std::size_t at = header_bytes + index * program_header_bytes;
        PutLe(file, at, type, 4);
        if (elf64) {
            PutLe(file, at + 8, offset, 8);
            PutLe(file, at + 24, address, 8);  // p_paddr; p_vaddr stays 0 as with paging off
            PutLe(file, at + 32, length, 8);
            PutLe(file, at + 40, length, 8);
        } else {
            PutLe(file, at + 4, offset, 4);
            PutLe(file, at + 12, address, 4);
            PutLe(file, at + 16, length, 4);
            PutLe(file, at + 20, length, 4);
        }
    };
    put_header(0, 4, note_offset, 0, note_bytes);  // PT_NOTE
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        ElfPiece& piece = pieces[i];
        // data_offset equals file.size() here in every round, because the loop below appends
        // exactly piece.length bytes.
        piece.file_offset = data_offset;
        put_header(i + 1, 1, data_offset, piece.physical_address, piece.length);
        for (std::uint32_t k = 0; k < piece.length; ++k) {
            const std::size_t address = std::size_t{piece.physical_address} + k;
            // Addresses beyond the given memory are written as FFh, so a piece always has its full
            // length in the file.
            file.push_back(address < memory.size() ? memory[address] : 0xFF);
        }
        data_offset += piece.length;
    }
    return ElfDump{file, pieces};
}

// Reads no ELF header and goes by each file_offset alone, so it needs the list that MakeElfDump
// returned. Addresses outside the pieces keep the bytes of `around`; where pieces overlap, the
// later one wins.
Bytes MemoryOfElfDump(const Bytes& file, const std::vector<ElfPiece>& pieces, Bytes around) {
    for (const ElfPiece& piece : pieces) {
        for (std::uint32_t k = 0; k < piece.length; ++k) {
            const std::size_t address = std::size_t{piece.physical_address} + k;
            // Bytes past the end of `around` are dropped, so the result keeps its size.
            if (address < around.size()) {
                around[address] = file.at(piece.file_offset + k);
            }
        }
    }
    return around;
}

}  // namespace velmo::test
