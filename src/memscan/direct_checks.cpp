#include "memscan/direct_checks.h"

#include <array>
#include <cstdint>
#include <span>

#include "machine/checked.h"
#include "memscan/memory_bytes.h"
#include "viruses/joshi.h"
#include "viruses/lendro_kelly.h"
#include "viruses/natas.h"
#include "viruses/trojecto1561.h"
#include "viruses/trojecto872.h"

namespace velmo {

namespace {

constexpr char bell = 7;
// Shown only after the pokes, so the screen never reports a removal that is still to be made.
constexpr std::string_view removed_text = "     [ * RETIRADO * ]     ";

}  // namespace

// LendroKelly sits at the top of conventional memory; the original int 13h vector is kept in
// vector 7Fh.
bool MemCheckLendroKelly(Machine& machine) {
    constexpr std::span<const std::uint8_t> resident_code =
        std::span(lendro_kelly::code).first(lendro_kelly::resident_code_bytes);
    constexpr std::uint32_t cleared_bytes = 301;  // 0000 to 012C

    MemoryServices& memory = machine.memory;
    const std::uint16_t top = MemoryTopSegment(memory);
    if (!BytesAt(memory, RealAddress{top, lendro_kelly::code_offset}, resident_code) ||
        !BytesAt(memory, RealAddress{top, lendro_kelly::resident_tail_offset},
                 lendro_kelly::resident_tail)) {
        return false;
    }
    WriteText(machine, "[ Contaminado LendroKelly ]");
    machine.speaker.Beep();
    CopyBytes(memory, vector_7fh, disk_chain_pointer, far_pointer_bytes);
    ClearBytes(memory, RealAddress{top, 0}, cleared_bytes);
    WriteText(machine, removed_text);
    EndLine(machine);
    return true;
}

// Joshi B sits at the top of conventional memory and keeps the original disk pointer in the
// segment that the disk chain pointer leads to.
bool MemCheckJoshi(Machine& machine) {
    constexpr std::uint16_t saved_pointer_offset = 0x071B;
    constexpr std::uint32_t cleared_bytes = 513;  // 0000 to 0200

    MemoryServices& memory = machine.memory;
    const std::uint16_t top = MemoryTopSegment(memory);
    if (!BytesAt(memory, RealAddress{top, joshi::first_offset}, joshi::first) ||
        !BytesAt(memory, RealAddress{top, joshi::second_offset}, joshi::second)) {
        return false;
    }
    WriteText(machine, "[ Contaminado:  JOSHI B   ]");
    machine.speaker.Beep();
    const std::uint16_t saved_segment = memory.PeekWord(disk_chain_pointer.Plus(segment_word));
    const RealAddress saved{saved_segment, saved_pointer_offset};
    EndLine(machine);
    WriteNumber(machine, saved_segment);
    EndLine(machine);
    for (std::uint32_t i = 0; i < far_pointer_bytes; ++i) {
        WriteNumber(machine, memory.PeekByte(saved.Plus(i)));
        EndLine(machine);
    }
    EndLine(machine);
    WriteChar(machine, bell);
    CopyBytes(memory, saved, disk_chain_pointer, far_pointer_bytes);
    WriteChar(machine, bell);
    ClearBytes(memory, RealAddress{top, 0}, cleared_bytes);
    WriteText(machine, removed_text);
    EndLine(machine);
    return true;
}

// Trojecto 1561 answers DOS function BBh with AH = 18h and its own segment in BX.
bool MemCheckTrojecto1561(Machine& machine) {
    constexpr std::uint16_t saved_vector_offset = 0x0736;
    constexpr std::uint32_t cleared_bytes = 255;  // 0000 to 00FE

    MemoryServices& memory = machine.memory;
    const DosCallResult answer = memory.DosCallBB();
    if (answer.ah != trojecto1561::resident_answer ||
        !BytesAt(memory, RealAddress{answer.bx, trojecto1561::resident_entry_offset},
                 trojecto1561::entry_code)) {
        return false;
    }
    WriteText(machine, "[Contaminado:TROJECTO1561/ATHENAS]");
    machine.speaker.Beep();
    CopyBytes(memory, RealAddress{answer.bx, saved_vector_offset}, vector_21h, far_pointer_bytes);
    ClearBytes(memory, RealAddress{answer.bx, 0}, cleared_bytes);
    WriteText(machine, removed_text);
    EndLine(machine);
    return true;
}

// Trojecto 872 hooks the timer tick (08h) and DOS (21h) and keeps both old vectors in its own
// segment.
bool MemCheckTrojecto872(Machine& machine) {
    constexpr std::uint16_t saved_vector_08h_offset = 0x046C;
    constexpr std::uint16_t saved_vector_21h_offset = 0x0468;
    constexpr std::uint32_t cleared_bytes = 873;  // 0000 to 0368

    MemoryServices& memory = machine.memory;
    const RealAddress timer_handler{memory.PeekWord(vector_08h.Plus(segment_word)),
                                    memory.PeekWord(vector_08h)};
    const RealAddress dos_handler{memory.PeekWord(vector_21h.Plus(segment_word)),
                                  memory.PeekWord(vector_21h)};
    const bool timer_hooked = BytesAt(memory, timer_handler, trojecto872::timer_hook);
    const bool dos_hooked = BytesAt(memory, dos_handler, trojecto872::dos_hook);
    if (!timer_hooked && !dos_hooked) {
        return false;
    }
    WriteText(machine, "[ Contaminado: TROJECTO 872 ]");
    machine.speaker.Beep();
    const std::uint16_t virus = timer_hooked ? timer_handler.segment : dos_handler.segment;
    const RealAddress saved_08h{virus, saved_vector_08h_offset};
    const RealAddress saved_21h{virus, saved_vector_21h_offset};
    memory.PokeWord(vector_08h, memory.PeekWord(saved_08h));
    memory.PokeWord(vector_08h.Plus(segment_word), memory.PeekWord(saved_08h.Plus(segment_word)));
    memory.PokeWord(vector_21h, memory.PeekWord(saved_21h));
    memory.PokeWord(vector_21h.Plus(segment_word), memory.PeekWord(saved_21h.Plus(segment_word)));
    ClearBytes(memory, RealAddress{virus, 0}, cleared_bytes);
    WriteText(machine, removed_text);
    EndLine(machine);
    return true;
}

// Natas is met through vector 21h, through the far jump it puts at the entry of the int 13h
// handler, or through the disk chain pointer. Its code is left in place.
bool MemCheckNatas(Machine& machine) {
    static constexpr std::uint16_t saved_disk_chain_offset = 0x13EB;
    static constexpr std::uint16_t saved_vector_21h_offset = 0x13FB;
    constexpr std::uint16_t saved_disk_entry_offset = 0x13D9;
    constexpr std::uint16_t saved_dos_entry_offset = 0x13DE;
    constexpr std::uint32_t entry_bytes = 5;  // a far jump: EA, offset, segment
    constexpr std::uint32_t jump_segment = 3;

    MemoryServices& memory = machine.memory;
    auto natas_at = [&memory](std::uint16_t segment) {
        return BytesAt(memory, RealAddress{segment, 0}, natas::resident_code);
    };
    auto restore_pointers = [&memory](std::uint16_t virus) {
        CopyBytes(memory, RealAddress{virus, saved_disk_chain_offset}, disk_chain_pointer,
                  far_pointer_bytes);
        CopyBytes(memory, RealAddress{virus, saved_vector_21h_offset}, vector_21h,
                  far_pointer_bytes);
    };

    const std::uint16_t through_dos = memory.PeekWord(vector_21h.Plus(segment_word));
    if (natas_at(through_dos)) {
        machine.speaker.Beep();
        WriteText(machine, "Contaminadod: NATAS ");
        restore_pointers(through_dos);
        WriteText(machine, " [ * RETIRADO * ]");
        EndLine(machine);
        return true;
    }

    const RealAddress disk_entry{memory.PeekWord(vector_13h.Plus(segment_word)),
                                 memory.PeekWord(vector_13h)};
    const std::uint16_t through_disk_entry = memory.PeekWord(disk_entry.Plus(jump_segment));
    if (natas_at(through_disk_entry)) {
        machine.speaker.Beep();
        WriteText(machine, "Contaminado: NATAS ");
        CopyBytes(memory, RealAddress{through_disk_entry, saved_disk_entry_offset}, disk_entry,
                  entry_bytes);
        const RealAddress dos_entry{memory.PeekWord(vector_21h.Plus(segment_word)),
                                    memory.PeekWord(vector_21h)};
        CopyBytes(memory, RealAddress{through_disk_entry, saved_dos_entry_offset}, dos_entry,
                  entry_bytes);
        WriteText(machine, "  [ * RETIRADO * ]");
        EndLine(machine);
        return true;
    }

    const std::uint16_t through_chain = memory.PeekWord(disk_chain_pointer.Plus(segment_word));
    if (natas_at(through_chain)) {
        machine.speaker.Beep();
        WriteText(machine, "Contaminado: NATAS ");
        restore_pointers(through_chain);
        WriteText(machine, "  [ * RETIRADO * ]");
        EndLine(machine);
        return true;
    }
    return false;
}

}  // namespace velmo
