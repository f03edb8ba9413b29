#include "filescan/natas.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "filescan/com_file.h"
#include "filescan/guarded_io.h"
#include "filescan/mz_header.h"
#include "machine/checked.h"

namespace velmo {

namespace {

constexpr CheckIdentity natas_com_check{"natas-com", Virus::natas};
constexpr CheckIdentity natas_exe_check{"natas-exe", Virus::natas};

constexpr std::uint32_t body_bytes = 4744;
constexpr std::uint32_t com_minimum_bytes = 5767;
using com::header_block_bytes;
using com::near_jump;
// The stored copy of the host's first bytes.
constexpr std::uint32_t saved_header_bytes = 24;
// The COM copy is compared from this position on: the virus changed only the jump before it.
constexpr std::size_t com_compared_from = 3;
// In an EXE the copy follows one 00h byte.
constexpr std::uint32_t exe_tail_bytes = 25;
constexpr std::uint8_t exe_tail_mark = 0x00;

}  // namespace

bool CheckNatasCom(Machine& machine, FileHandle file) {
    const std::uint32_t size_bytes = FileLength(machine, file);
    if (size_bytes < com_minimum_bytes) {
        return false;
    }
    std::array<std::uint8_t, header_block_bytes> header{};
    SeekFile(machine, file, 0);
    (void)GuardedRead(machine, file, header);
    if (header[0] != near_jump) {
        return false;
    }
    std::array<std::uint8_t, saved_header_bytes> tail{};
    tail.fill(0xFF);
    SeekFile(machine, file, size_bytes - saved_header_bytes);
    (void)GuardedRead(machine, file, tail);
    if (!std::equal(header.begin() + com_compared_from, header.begin() + saved_header_bytes,
                    tail.begin() + com_compared_from)) {
        return false;
    }
    std::copy(tail.begin(), tail.end(), header.begin());

    machine.report.Found(natas_com_check);
    WriteText(machine, "Cont. NATAS 4744/TridenT");
    PutStartBackAndCut(machine, file, std::span(header).first(saved_header_bytes),
                       size_bytes - body_bytes);
    WriteText(machine, " [*RETIRADO*] ");
    return true;
}

bool CheckNatasExe(Machine& machine, FileHandle file) {
    std::array<std::uint8_t, exe_tail_bytes> tail{};
    tail.fill(0xFF);
    const std::uint32_t size_bytes = FileLength(machine, file);
    // A file shorter than the body cannot carry it, nor can it be cut off.
    if (size_bytes < body_bytes) {
        return false;
    }
    SeekFile(machine, file, size_bytes - exe_tail_bytes);
    (void)GuardedRead(machine, file, tail);
    if (tail[0] != exe_tail_mark || !mz::StartsWithSignature(std::span(tail).subspan(1))) {
        return false;
    }

    machine.report.Found(natas_exe_check);
    WriteText(machine, "Cont. NATAS 4744/TridenT");
    PutStartBackAndCut(machine, file, std::span(tail).subspan(1), size_bytes - body_bytes);
    WriteText(machine, " [*RETIRADO*]  ");
    return true;
}

}  // namespace velmo
