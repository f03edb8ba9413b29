#include "filescan/trojecto1561.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "filescan/com_file.h"
#include "filescan/guarded_io.h"
#include "filescan/mz_header.h"
#include "machine/bytes.h"
#include "machine/checked.h"
#include "viruses/trojecto1561.h"

namespace velmo {

namespace {

constexpr CheckIdentity trojecto1561_com_check{"trojecto-1561-com", Virus::trojecto_1561};
constexpr CheckIdentity trojecto1561_exe_check{"trojecto-1561-exe", Virus::trojecto_1561};

constexpr std::uint32_t trojecto1561_body_bytes = 1561;
constexpr std::size_t trojecto1561_key = 8;
// The host's saved bytes, each XOR the key, from the body's first byte.
constexpr std::size_t saved_com_bytes = 286;
constexpr std::size_t saved_ip = 286;
constexpr std::size_t saved_cs = 288;
constexpr std::size_t saved_ss = 293;
constexpr std::size_t saved_sp = 295;
// One past the last body byte that the checks use.
constexpr std::size_t trojecto1561_used_bytes = 297;

using com::header_block_bytes;
using com::near_jump;
constexpr std::size_t body_block_bytes = 512;

// The 1561 bytes that the virus added to the load image: 3 pages and 25 bytes.
constexpr auto added_pages = static_cast<std::uint16_t>(trojecto1561_body_bytes / mz::page_bytes);
constexpr auto added_last_page_bytes =
    static_cast<std::uint16_t>(trojecto1561_body_bytes % mz::page_bytes);
constexpr auto page_bytes = static_cast<std::uint16_t>(mz::page_bytes);
static_assert(added_pages == 3 && added_last_page_bytes == 25);

// Only bytes the read delivered can match.
bool Trojecto1561BodyAt(std::span<const std::uint8_t> body, std::size_t count_read) {
    return count_read >= trojecto1561_used_bytes &&
           std::equal(trojecto1561::entry_code.begin(), trojecto1561::entry_code.end(),
                      body.begin());
}

// Takes the virus's 1561 bytes off the load image size of the header. The last-page count
// and the page count are words: a borrow from the low byte reaches the high one, and when
// fewer than 25 bytes stand in the last page the virus's bytes began that page.
void TakeOffTrojecto1561Size(std::span<std::uint8_t> header) {
    std::uint16_t last_page = load_le16(header, mz::last_page_bytes_field);
    std::uint16_t pages_off = added_pages;
    if (last_page >= added_last_page_bytes) {
        last_page = static_cast<std::uint16_t>(last_page - added_last_page_bytes);
    } else {
        // A count of 0 is a full last page.
        if (last_page != 0) {
            ++pages_off;
        }
        last_page = static_cast<std::uint16_t>(last_page + page_bytes - added_last_page_bytes);
    }
    const std::uint16_t pages = load_le16(header, mz::pages_field);
    store_le16(header, mz::last_page_bytes_field, last_page);
    store_le16(header, mz::pages_field,
               pages >= pages_off ? static_cast<std::uint16_t>(pages - pages_off) : 0);
}

}  // namespace

bool CheckTrojecto1561Com(Machine& machine, FileHandle file) {
    std::array<std::uint8_t, header_block_bytes> header{};
    const std::uint16_t header_read = GuardedReadStart(machine, file, header);
    if (header[0] != near_jump) {
        return false;
    }
    // No wrap: a jump word of FFFFh leads to 65538.
    const std::uint32_t target = com::JumpTarget(header);

    std::array<std::uint8_t, body_block_bytes> body{};
    SeekFile(machine, file, target);
    const std::uint16_t body_read = GuardedRead(machine, file, body);
    if (!Trojecto1561BodyAt(body, body_read)) {
        return false;
    }

    machine.report.Found(trojecto1561_com_check);
    WriteText(machine, "virus:TROJECTO1561/ATHENAS/AMOEBA");
    const std::uint8_t key = body[trojecto1561_key];
    for (std::size_t i = 0; i < 3; ++i) {
        header[i] = static_cast<std::uint8_t>(body[saved_com_bytes + i] ^ key);
    }
    PutStartBackAndCut(machine, file, std::span(header).first(header_read), target);
    WriteText(machine, " [*RETIRADO*]  ");
    return true;
}

bool CheckTrojecto1561Exe(Machine& machine, FileHandle file) {
    const std::uint32_t size_bytes = FileLength(machine, file);
    // A file shorter than the body cannot end in it.
    if (size_bytes < trojecto1561_body_bytes) {
        return false;
    }
    const std::uint32_t virus_position = size_bytes - trojecto1561_body_bytes;
    std::array<std::uint8_t, body_block_bytes> body{};
    SeekFile(machine, file, virus_position);
    const std::uint16_t body_read = GuardedRead(machine, file, body);
    if (!Trojecto1561BodyAt(body, body_read)) {
        return false;
    }

    machine.report.Found(trojecto1561_exe_check);
    WriteText(machine, "Cont.TROJECTO1561/ATHENAS");
    const std::uint8_t key = body[trojecto1561_key];
    std::array<std::uint8_t, header_block_bytes> header{};
    SeekFile(machine, file, 0);
    const std::uint16_t header_read = GuardedRead(machine, file, header);
    TakeOffTrojecto1561Size(header);
    const auto decode = [&](std::size_t header_at, std::size_t body_at) {
        header[header_at] = static_cast<std::uint8_t>(body[body_at] ^ key);
        header[header_at + 1] = static_cast<std::uint8_t>(body[body_at + 1] ^ key);
    };
    decode(mz::ss_field, saved_ss);
    decode(mz::sp_field, saved_sp);
    decode(mz::ip_field, saved_ip);
    decode(mz::cs_field, saved_cs);
    PutStartBackAndCut(machine, file, std::span(header).first(header_read), virus_position);
    WriteText(machine, " [*RETIRADO*]");
    return true;
}

}  // namespace velmo
