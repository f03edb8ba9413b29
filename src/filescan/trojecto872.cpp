#include "filescan/trojecto872.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "filescan/com_file.h"
#include "filescan/guarded_io.h"
#include "machine/checked.h"
#include "viruses/trojecto872.h"

namespace velmo {

namespace {

constexpr CheckIdentity trojecto872_check{"trojecto-872", Virus::trojecto_872};

// The host's first five bytes stand in the five bytes before the entry.
constexpr std::size_t trojecto872_saved_bytes = 5;
// A COM program is loaded at offset 100h of its segment, so the lowest operand, the body at
// the start of the file, is 261.
using com::load_offset;
constexpr auto lowest_trojecto872_entry =
    static_cast<std::uint32_t>(load_offset + trojecto872_saved_bytes);

constexpr std::uint8_t mov_ax = 0xB8;
constexpr std::uint8_t push_ax = 0x50;
constexpr std::uint8_t near_return = 0xC3;
using com::header_block_bytes;
constexpr std::size_t virus_block_bytes = 64;

}  // namespace

bool CheckTrojecto872(Machine& machine, FileHandle file) {
    std::array<std::uint8_t, header_block_bytes> header{};
    (void)GuardedReadStart(machine, file, header);
    if (header[0] != mov_ax || header[3] != push_ax || header[4] != near_return) {
        return false;
    }
    // The operand is the entry's offset in the program's segment, where the file starts at
    // 100h; the host's five bytes stand before the entry. A COM program fills at most that one
    // segment, so the operand is unsigned: one below 261 points before the start of the file.
    const std::uint32_t operand = header[1] + 256U * header[2];
    if (operand < lowest_trojecto872_entry) {
        return false;
    }
    const std::uint32_t virus_position = operand - lowest_trojecto872_entry;

    std::array<std::uint8_t, virus_block_bytes> virus_block{};
    SeekFile(machine, file, virus_position);
    const std::uint16_t virus_read = GuardedRead(machine, file, virus_block);
    if (virus_read < trojecto872::body_code_offset + trojecto872::body_code.size() ||
        !std::equal(trojecto872::body_code.begin(), trojecto872::body_code.end(),
                    virus_block.begin() + trojecto872::body_code_offset)) {
        return false;
    }

    machine.report.Found(trojecto872_check);
    WriteText(machine, "Contam. TROJECTO 872 ");
    PutStartBackAndCut(machine, file, std::span(virus_block).first(trojecto872_saved_bytes),
                       virus_position);
    WriteText(machine, " [*RETIRADO*]  ");
    return true;
}

}  // namespace velmo
