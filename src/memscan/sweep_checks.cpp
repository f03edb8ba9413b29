#include "memscan/sweep_checks.h"

#include <array>
#include <string_view>

#include "machine/checked.h"
#include "memscan/memory_bytes.h"

namespace velmo {

namespace {

constexpr char bell = 7;

constexpr std::uint16_t last_senna_paragraph = 0x9FC0;

// What tells one byte-sweep virus from another, and how it is disarmed.
struct SweepVirus {
    std::uint16_t key_word;
    std::span<const FurtherBytes> further;
    std::string_view detection_text;  // written right after a bell
    std::uint16_t saved_vector;       // displacement of the four saved vector bytes
    RealAddress first_destination;
    std::optional<RealAddress> second_destination;
    std::uint32_t cleared_bytes;  // from the position on
};

bool SweepCheck(Machine& machine, const SweepVirus& virus) {
    MemoryServices& memory = machine.memory;
    const std::optional<RealAddress> found = HighMemorySweep(memory, virus.key_word, virus.further);
    if (!found) {
        return false;
    }
    std::string text(1, bell);
    text += virus.detection_text;
    WriteText(machine, text);
    machine.speaker.Beep();
    const RealAddress saved = found->Plus(virus.saved_vector);
    CopyBytes(memory, saved, virus.first_destination, far_pointer_bytes);
    if (virus.second_destination) {
        CopyBytes(memory, saved, *virus.second_destination, far_pointer_bytes);
    }
    ClearBytes(memory, *found, virus.cleared_bytes);
    WriteText(machine, " [ * RETIRADO * ]");
    EndLine(machine);
    return true;
}

}  // namespace

std::optional<RealAddress> HighMemorySweep(MemoryServices& memory, std::uint16_t key_word,
                                           std::span<const FurtherBytes> further) {
    constexpr std::uint16_t first_segment = 0x8000;
    constexpr std::uint16_t last_segment = 0x9000;
    constexpr std::uint32_t segment_step = 0x1000;
    constexpr std::uint32_t last_start_offset = 0xFFFE;
    for (std::uint32_t segment = first_segment; segment <= last_segment; segment += segment_step) {
        for (std::uint32_t offset = 0; offset <= last_start_offset; ++offset) {
            const RealAddress at{static_cast<std::uint16_t>(segment),
                                 static_cast<std::uint16_t>(offset)};
            if (memory.PeekWord(at) != key_word) {
                continue;
            }
            bool all_equal = true;
            for (const FurtherBytes& group : further) {
                if (!BytesAt(memory, at.Plus(group.displacement), group.bytes)) {
                    all_equal = false;
                    break;
                }
            }
            if (all_equal) {
                return at;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> ParagraphSweep(MemoryServices& memory, std::uint16_t first) {
    constexpr std::uint16_t mark_offset = 0x0008;
    constexpr std::uint16_t mark_word = 0x0703;
    constexpr std::uint16_t code_offset = 0x002D;
    // The same bytes, at the same offsets, as in Ayrton Senna's boot sector.
    constexpr std::array<std::uint8_t, 19> senna_code = {0xFC, 0xBC, 0x00, 0x7C, 0x33, 0xC0, 0x8E,
                                                         0xD0, 0x50, 0x50, 0x1F, 0x07, 0xBE, 0x12,
                                                         0x04, 0x46, 0x8B, 0x04, 0x2D};
    for (std::uint32_t paragraph = first; paragraph <= last_senna_paragraph; ++paragraph) {
        const auto segment = static_cast<std::uint16_t>(paragraph);
        if (memory.PeekWord(RealAddress{segment, mark_offset}) == mark_word &&
            BytesAt(memory, RealAddress{segment, code_offset}, senna_code)) {
            return segment;
        }
    }
    return std::nullopt;
}

// Ayrton Senna takes its memory from the top of what the BIOS reports: it is looked for in the
// paragraphs from that top up to 9FC0. A top of 9FC0 (639 KiB) leaves that one paragraph to
// examine; a higher one (640 KiB, where the virus has taken nothing) leaves none.
bool MemCheckAyrtonSenna(Machine& machine) {
    constexpr std::uint16_t saved_vector_offset = 0x0020;
    constexpr std::uint32_t cleared_bytes = 1665;  // 0000 to 0680

    MemoryServices& memory = machine.memory;
    const std::optional<std::uint16_t> found = ParagraphSweep(memory, MemoryTopSegment(memory));
    if (!found) {
        return false;
    }
    WriteText(machine, "Contaminado: AYRTON SENNA");
    machine.speaker.Beep();
    const RealAddress saved{*found, saved_vector_offset};
    for (std::uint32_t k = 0; k < far_pointer_bytes; ++k) {
        const std::uint8_t byte = memory.PeekByte(saved.Plus(k));
        memory.PokeByte(vector_13h.Plus(k), byte);
        memory.PokeByte(disk_chain_pointer.Plus(k), byte);
    }
    ClearBytes(memory, RealAddress{*found, 0}, cleared_bytes);
    WriteText(machine, "  [ * RETIRADO * ]");
    EndLine(machine);
    return true;
}

bool MemCheckFreddy(Machine& machine) {
    static constexpr std::array<std::uint8_t, 19> code = {0xE8, 0x00, 0x00, 0x5F, 0x83, 0xEF, 0x4A,
                                                          0x07, 0x8C, 0xC0, 0x8E, 0xD8, 0x8B, 0xD8,
                                                          0x48, 0x57, 0x06, 0x8E, 0xC0};
    static constexpr std::array<FurtherBytes, 1> further = {FurtherBytes{0x47, code}};
    static constexpr SweepVirus freddy{0x45EB, further,    "Contaminado: FREDDY KRUEGER ",
                                       0x010C, vector_21h, std::nullopt,
                                       1025};  // O to O + 400
    return SweepCheck(machine, freddy);
}

// The further bytes are the ones the Stoned boot-sector check compares, at the same offsets.
bool MemCheckStoned(Machine& machine) {
    static constexpr std::array<std::uint8_t, 2> at_7f = {0xB1, 0x03};
    static constexpr std::array<std::uint8_t, 3> at_fb = {0xB9, 0x07, 0x00};
    static constexpr std::array<std::uint8_t, 3> at_106 = {0xB9, 0x03, 0x00};
    static constexpr std::array<FurtherBytes, 3> further = {
        FurtherBytes{0x7F, at_7f}, FurtherBytes{0xFB, at_fb}, FurtherBytes{0x106, at_106}};
    static constexpr SweepVirus stoned{0x05EA, further,    "Contaminado: STONED ",
                                       0x0009, vector_13h, disk_chain_pointer,
                                       513};  // O to O + 200
    return SweepCheck(machine, stoned);
}

// The further bytes are the ones the Michelangelo boot-sector check compares.
bool MemCheckMichelangelo(Machine& machine) {
    static constexpr std::array<std::uint8_t, 2> at_7f = {0x0E, 0x89};
    static constexpr std::array<std::uint8_t, 3> at_fb = {0x0E, 0x1F, 0xB8};
    static constexpr std::array<std::uint8_t, 3> at_106 = {0x00, 0x83, 0xF9};
    static constexpr std::array<FurtherBytes, 3> further = {
        FurtherBytes{0x7F, at_7f}, FurtherBytes{0xFB, at_fb}, FurtherBytes{0x106, at_106}};
    static constexpr SweepVirus michelangelo{0xACE9, further,    "Contaminado: MICHELANGELO  ",
                                             0x000A, vector_13h, disk_chain_pointer,
                                             513};  // O to O + 200
    return SweepCheck(machine, michelangelo);
}

}  // namespace velmo
