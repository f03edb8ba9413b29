#include "memscan/sweep_checks.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "machine/checked.h"
#include "memscan/memory_bytes.h"
#include "viruses/ayrton_senna.h"
#include "viruses/freddy.h"
#include "viruses/michelangelo.h"
#include "viruses/stoned.h"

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

// A virus's recognising runs, as the bytes the sweep expects after the key word.
template <std::size_t count>
constexpr std::array<FurtherBytes, count> FurtherBytesOf(const std::array<ByteRun, count>& runs) {
    std::array<FurtherBytes, count> further{};
    for (std::size_t i = 0; i < count; ++i) {
        further[i] = FurtherBytes{.displacement = runs[i].offset, .bytes = runs[i].bytes};
    }
    return further;
}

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

namespace {

// The segment's 64 KiB as one piece of the machine's first MiB, when the machine gives a view
// of it and the segment lies inside it: every offset of the segment, wrapping displacements
// included, then reads through the view.
std::span<const std::uint8_t> SegmentView(MemoryServices& memory, std::uint16_t segment) {
    const std::span<const std::uint8_t> first_mib = memory.FirstMiB();
    const std::size_t base = std::size_t{segment} * 16U;
    constexpr std::size_t segment_bytes = 0x10000;
    if (first_mib.size() < base + segment_bytes) {
        return {};
    }
    return first_mib.subspan(base, segment_bytes);
}

// True when the bytes from `offset` on, wrapping inside the segment, are `expected`.
bool BytesAtOffset(std::span<const std::uint8_t> segment, std::uint32_t offset,
                   std::span<const std::uint8_t> expected) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (segment[(offset + i) & 0xFFFFU] != expected[i]) {
            return false;
        }
    }
    return true;
}

// True when every further byte matches from `at` on.
bool FurtherBytesAt(MemoryServices& memory, std::span<const std::uint8_t> view, RealAddress at,
                    std::span<const FurtherBytes> further) {
    return std::all_of(further.begin(), further.end(), [&](const FurtherBytes& group) {
        return view.empty() ? BytesAt(memory, at.Plus(group.displacement), group.bytes)
                            : BytesAtOffset(view, at.offset + std::uint32_t{group.displacement},
                                            group.bytes);
    });
}

}  // namespace

std::optional<RealAddress> HighMemorySweep(MemoryServices& memory, std::uint16_t key_word,
                                           std::span<const FurtherBytes> further) {
    constexpr std::uint16_t first_segment = 0x8000;
    constexpr std::uint16_t last_segment = 0x9000;
    constexpr std::uint32_t segment_step = 0x1000;
    constexpr std::uint32_t last_start_offset = 0xFFFE;
    const auto key_low = static_cast<std::uint8_t>(key_word & 0xFFU);
    const auto key_high = static_cast<std::uint8_t>(key_word >> 8U);
    for (std::uint32_t segment = first_segment; segment <= last_segment; segment += segment_step) {
        const auto segment_value = static_cast<std::uint16_t>(segment);
        const std::span<const std::uint8_t> view = SegmentView(memory, segment_value);
        if (view.empty()) {
            for (std::uint32_t offset = 0; offset <= last_start_offset; ++offset) {
                const RealAddress at{segment_value, static_cast<std::uint16_t>(offset)};
                if (memory.PeekWord(at) == key_word && FurtherBytesAt(memory, view, at, further)) {
                    return at;
                }
            }
            continue;
        }
        // Through the view: each place of the key word's low byte, from one to the next. The
        // word's high byte, at offset + 1 of at most FFFF, is inside the segment.
        const std::uint8_t* const base = view.data();
        for (std::uint32_t offset = 0; offset <= last_start_offset; ++offset) {
            const void* const low =
                std::memchr(base + offset, key_low, last_start_offset + 1 - offset);
            if (low == nullptr) {
                break;
            }
            offset = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(low) - base);
            const RealAddress at{segment_value, static_cast<std::uint16_t>(offset)};
            if (view[offset + 1] == key_high && FurtherBytesAt(memory, view, at, further)) {
                return at;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> ParagraphSweep(MemoryServices& memory, std::uint16_t first) {
    const auto mark_low = static_cast<std::uint8_t>(ayrton_senna::resident_mark & 0xFFU);
    const auto mark_high = static_cast<std::uint8_t>(ayrton_senna::resident_mark >> 8U);
    for (std::uint32_t paragraph = first; paragraph <= last_senna_paragraph; ++paragraph) {
        const auto segment = static_cast<std::uint16_t>(paragraph);
        const std::span<const std::uint8_t> view = SegmentView(memory, segment);
        const bool found =
            view.empty()
                ? memory.PeekWord(RealAddress{segment, ayrton_senna::resident_mark_offset}) ==
                          ayrton_senna::resident_mark &&
                      BytesAt(memory, RealAddress{segment, ayrton_senna::code_offset},
                              ayrton_senna::code)
                : view[ayrton_senna::resident_mark_offset] == mark_low &&
                      view[ayrton_senna::resident_mark_offset + 1U] == mark_high &&
                      BytesAtOffset(view, ayrton_senna::code_offset, ayrton_senna::code);
        if (found) {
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
    static constexpr std::array<FurtherBytes, 1> further = {
        FurtherBytes{.displacement = freddy::resident_code_offset, .bytes = freddy::resident_code}};
    static constexpr SweepVirus freddy_virus{
        .key_word = freddy::resident_key_word,
        .further = further,
        .detection_text = "Contaminado: FREDDY KRUEGER ",
        .saved_vector = 0x010C,
        .first_destination = vector_21h,
        .second_destination = std::nullopt,
        .cleared_bytes = 1025,  // O to O + 400
    };
    return SweepCheck(machine, freddy_virus);
}

// The further bytes are the runs the Stoned boot-sector check compares, at the same offsets.
bool MemCheckStoned(Machine& machine) {
    static constexpr std::array<FurtherBytes, 3> further = FurtherBytesOf(stoned::code);
    static constexpr SweepVirus stoned_virus{
        .key_word = stoned::resident_key_word,
        .further = further,
        .detection_text = "Contaminado: STONED ",
        .saved_vector = 0x0009,
        .first_destination = vector_13h,
        .second_destination = disk_chain_pointer,
        .cleared_bytes = 513,  // O to O + 200
    };
    return SweepCheck(machine, stoned_virus);
}

// The further bytes are the runs the Michelangelo boot-sector check compares, at the same
// offsets.
bool MemCheckMichelangelo(Machine& machine) {
    static constexpr std::array<FurtherBytes, 3> further = FurtherBytesOf(michelangelo::code);
    static constexpr SweepVirus michelangelo_virus{
        .key_word = michelangelo::resident_key_word,
        .further = further,
        .detection_text = "Contaminado: MICHELANGELO  ",
        .saved_vector = 0x000A,
        .first_destination = vector_13h,
        .second_destination = disk_chain_pointer,
        .cleared_bytes = 513,  // O to O + 200
    };
    return SweepCheck(machine, michelangelo_virus);
}

}  // namespace velmo
