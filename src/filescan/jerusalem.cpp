#include "filescan/jerusalem.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "filescan/com_file.h"
#include "filescan/guarded_io.h"
#include "filescan/mz_header.h"
#include "machine/bytes.h"
#include "machine/checked.h"
#include "viruses/jerusalem.h"

namespace velmo {

namespace {

constexpr CheckIdentity jerusalem_com_check{"jerusalem-com", Virus::jerusalem};
constexpr CheckIdentity jerusalem_exe_check{"jerusalem-exe", Virus::jerusalem};

using com::header_block_bytes;
using com::near_jump;
constexpr std::size_t signature_block_bytes = 512;
constexpr std::uint32_t body_bytes = 1808;
constexpr std::size_t move_block_bytes = 5120;

// Where the body keeps the host's entry values, from the first byte of its code segment.
constexpr std::size_t saved_sp = 0x43;
constexpr std::size_t saved_ss = 0x45;
constexpr std::size_t saved_ip = 0x47;
constexpr std::size_t saved_cs = 0x49;

// Only bytes the read delivered can match.
bool SignatureAt(std::span<const std::uint8_t> block, std::size_t count_read, std::size_t at) {
    if (count_read < at + jerusalem::entry_code.size()) {
        return false;
    }
    return std::ranges::equal(jerusalem::entry_code,
                              block.subspan(at, jerusalem::entry_code.size()));
}

// Moves the host down by the body's length. The positions are taken without wrapping, so the
// move ends; the last pass reads at or past the end of the host, and what it writes lies
// beyond the final length.
void MoveHostDown(Machine& machine, FileHandle file, std::uint32_t size_bytes) {
    std::array<std::uint8_t, move_block_bytes> move_block{};
    std::uint64_t read_position = body_bytes;
    std::uint64_t write_position = 0;
    const std::uint64_t last_position = 0xFFFFFFFFU - move_block_bytes;
    // One pass per block of the host, and the closing one.
    const std::uint64_t passes = size_bytes / move_block_bytes + 2;
    for (std::uint64_t pass = 0; pass < passes && read_position <= last_position; ++pass) {
        SeekFile(machine, file, static_cast<std::uint32_t>(read_position));
        (void)ReadBlock(machine, file, move_block);
        SeekFile(machine, file, static_cast<std::uint32_t>(write_position));
        (void)WriteBlock(machine, file, move_block);
        if (read_position > size_bytes) {
            break;
        }
        read_position += move_block_bytes;
        write_position += move_block_bytes;
    }
}

}  // namespace

bool CheckJerusalemCom(Machine& machine, FileHandle file) {
    const std::uint32_t size_bytes = FileLength(machine, file);

    std::array<std::uint8_t, header_block_bytes> header{};
    const std::uint16_t header_read = GuardedReadStart(machine, file, header);
    if (header[0] != near_jump) {
        return false;
    }
    // A near jump's target wraps within the 64 KiB segment.
    const auto target = static_cast<std::uint16_t>(com::JumpTarget(header));

    std::array<std::uint8_t, signature_block_bytes> signature_block{};
    SeekFile(machine, file, target);
    const std::uint16_t signature_read = GuardedRead(machine, file, signature_block);
    if (!SignatureAt(signature_block, signature_read, 0)) {
        return false;
    }
    // A file shorter than the body cannot hold it: there is nothing to cut it off.
    if (size_bytes < body_bytes) {
        return false;
    }

    machine.report.Found(jerusalem_com_check);
    WriteText(machine, "virus: JERUSALEM (Sexta Feira 13)");
    SeekFile(machine, file, 0);
    (void)GuardedWrite(machine, file, std::span(header).first(header_read));
    MoveHostDown(machine, file, size_bytes);
    SeekFile(machine, file, size_bytes - body_bytes);
    GuardedTruncate(machine, file);
    EndLine(machine);
    WriteText(machine, "[*RETIRADO*]  ");
    EndLine(machine);
    return true;
}

bool CheckJerusalemExe(Machine& machine, FileHandle file) {
    std::array<std::uint8_t, header_block_bytes> header{};
    SeekFile(machine, file, 0);
    const std::uint16_t header_read = GuardedRead(machine, file, header);
    if (header_read < header_block_bytes) {
        return false;
    }
    // The virus's code segment begins at the file's entry segment.
    const std::optional<std::uint32_t> entry_segment = mz::SignedEntrySegmentPosition(header);
    if (!entry_segment) {
        return false;
    }
    const std::uint32_t virus_position = *entry_segment;

    std::array<std::uint8_t, signature_block_bytes> signature_block{};
    SeekFile(machine, file, virus_position);
    const std::uint16_t signature_read = GuardedRead(machine, file, signature_block);
    if (signature_read == 0 || signature_block[0] != near_jump ||
        !SignatureAt(signature_block, signature_read, jerusalem::exe_entry_code_offset)) {
        return false;
    }

    machine.report.Found(jerusalem_exe_check);
    WriteText(machine, "Virus: JERUSALEM (Sexta Feira 13 )");
    store_le16(header, mz::ss_field, load_le16(signature_block, saved_ss));
    store_le16(header, mz::sp_field, load_le16(signature_block, saved_sp));
    store_le16(header, mz::checksum_field, 0);
    store_le16(header, mz::ip_field, load_le16(signature_block, saved_ip));
    store_le16(header, mz::cs_field, load_le16(signature_block, saved_cs));
    mz::StoreLoadImageSize(header, virus_position);
    PutStartBackAndCut(machine, file, header, virus_position);
    EndLine(machine);
    WriteText(machine, "[*RETIRADO*]");
    EndLine(machine);
    return true;
}

}  // namespace velmo
