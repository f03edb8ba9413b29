#include "filescan/freddy.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "filescan/com_file.h"
#include "filescan/guarded_io.h"
#include "filescan/mz_header.h"
#include "machine/bytes.h"
#include "machine/checked.h"

namespace velmo {

namespace {

// Both checks recognise the virus by the shape of its decryptor, not by fixed bytes.
constexpr CheckIdentity freddy_com_check{"freddy-com", Virus::freddy_krueger, true};
constexpr CheckIdentity freddy_exe_check{"freddy-exe", Virus::freddy_krueger, true};

// The decryptor's instructions are looked for at the block indices 0 to 96.
constexpr std::size_t scan_positions = 97;
// How many positions after the XOR instruction are searched for a rotation.
constexpr std::size_t rotation_positions = 49;
// A word key covers 98 bytes and a byte key 97. The saved host fields end at most 24 bytes into
// the window, inside both.
constexpr std::size_t decrypted_words = 49;
constexpr std::size_t decrypted_bytes = 97;

constexpr std::uint8_t mov_di = 0xBF;
constexpr std::uint8_t mov_si = 0xBE;
constexpr std::uint8_t mov_rm16 = 0x89;
constexpr std::uint8_t modrm_si_di = 0xFE;  // MOV SI,DI
constexpr std::uint8_t modrm_di_si = 0xF7;  // MOV DI,SI
constexpr std::uint8_t xor_al = 0x34;
constexpr std::uint8_t xor_ax = 0x35;
// With these opcodes the ModRM byte picks direction and register: C0 is ROL and C8 is ROR, on AL
// after D0 and on AX after D1.
constexpr std::uint8_t shift_byte_by_one = 0xD0;
constexpr std::uint8_t shift_word_by_one = 0xD1;
constexpr std::uint8_t modrm_rol = 0xC0;
constexpr std::uint8_t modrm_ror = 0xC8;

using com::load_offset;

// What the virus keeps of the host, from the window start of the decrypted block.
constexpr std::size_t saved_com_bytes = 21;
constexpr std::size_t saved_ip = 2;
constexpr std::size_t saved_cs = 4;
constexpr std::size_t saved_sp = 6;
constexpr std::size_t saved_ss = 8;

// True when the read delivered `length` bytes from `at` on.
bool Delivered(const FreddyScan& scan, std::size_t at, std::size_t length) {
    // Keeps the searches and the decryption off bytes that the latest read did not bring. A
    // three-byte instruction at index 96 needs a read_count of at least 99.
    return at + length <= scan.read_count;
}

// The end of the `count` positions from start at which the read delivered `length` bytes:
// those are the positions from start up to it.
std::size_t PositionsEnd(const FreddyScan& scan, std::size_t start, std::size_t count,
                         std::size_t length) {
    const std::size_t delivered_end = scan.read_count >= length ? scan.read_count - length + 1 : 0;
    return std::max(start, std::min(start + count, delivered_end));
}

// The last position before end that holds the byte.
std::optional<std::size_t> LastOf(const FreddyScan& scan, std::uint8_t byte, std::size_t end) {
    const void* const found = memrchr(scan.block.data(), byte, end);
    if (found == nullptr) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - scan.block.data());
}

// The analysis of the block at the virus's entry, in its order.
void AnalyseDecryptor(FreddyScan& scan) {
    FindPointer(scan);
    FindByteKey(scan);
    // Runs last because both key searches write the rotation. When both XOR forms occur, the
    // rotation left is the one that goes with the word key, which Decrypt prefers.
    FindWordKey(scan);
}

// A zero key or a zero operand counts as not found.
bool FoundDecryptor(const FreddyScan& scan) {
    return (scan.di_pointer || scan.si_pointer) && (scan.word_key != 0 || scan.byte_key != 0) &&
           (scan.si_operand != 0 || scan.di_operand != 0);
}

// A non-zero word key wins over the byte key.
bool Decrypt(FreddyScan& scan) {
    if (scan.word_key != 0) {
        return DecryptWords(scan, scan.window_start, scan.word_key);
    }
    return DecryptBytes(scan, scan.window_start, scan.byte_key);
}

}  // namespace

// Replaces the block and read_count and leaves the other fields alone, so one scan serves for both
// the header and the entry.
void ReadFreddyBlock(Machine& machine, FileHandle file, FreddyScan& scan, std::uint32_t position,
                     FreddyRead how) {
    SeekFile(machine, file, position);
    scan.read_count = how == FreddyRead::checked ? ReadBlock(machine, file, scan.block)
                                                 : GuardedRead(machine, file, scan.block);
}

bool FindOperand(const FreddyScan& scan, std::uint8_t opcode, std::uint16_t& operand) {
    // The last occurrence wins.
    const std::optional<std::size_t> at =
        LastOf(scan, opcode, PositionsEnd(scan, 0, scan_positions, 3));
    if (!at) {
        return false;
    }
    operand = load_le16(scan.block, *at + 1);
    return true;
}

bool FindPair(const FreddyScan& scan, std::uint8_t first, std::uint8_t second) {
    const std::size_t end = PositionsEnd(scan, 0, scan_positions, 2);
    for (std::size_t i = 0; i < end; ++i) {
        const auto* const found =
            static_cast<const std::uint8_t*>(std::memchr(scan.block.data() + i, first, end - i));
        if (found == nullptr) {
            return false;
        }
        i = static_cast<std::size_t>(found - scan.block.data());
        if (scan.block[i + 1] == second) {
            return true;
        }
    }
    return false;
}

// A pointer counts only when the block also holds the MOV that copies it to the other index
// register, at whatever position. Both forms are tried, and both flags can end up set.
void FindPointer(FreddyScan& scan) {
    if (FindOperand(scan, mov_di, scan.di_operand) && FindPair(scan, mov_rm16, modrm_si_di)) {
        scan.di_pointer = true;
    }
    if (FindOperand(scan, mov_si, scan.si_operand) && FindPair(scan, mov_rm16, modrm_di_si)) {
        scan.si_pointer = true;
    }
}

RotationKind FindRotation(const FreddyScan& scan, std::size_t start) {
    // The last rotation wins: the opcodes are looked for from the end of the positions back,
    // and the search stops at the first with a rotation's second byte.
    std::size_t end = PositionsEnd(scan, start, rotation_positions, 2);
    while (end > start) {
        const void* const byte_form =
            memrchr(scan.block.data() + start, shift_byte_by_one, end - start);
        const void* const word_form =
            memrchr(scan.block.data() + start, shift_word_by_one, end - start);
        if (byte_form == nullptr && word_form == nullptr) {
            return RotationKind::none;
        }
        const auto* const at =
            static_cast<const std::uint8_t*>(std::max(byte_form, word_form, std::less<>()));
        const std::size_t i = static_cast<std::size_t>(at - scan.block.data());
        const std::uint8_t opcode = scan.block[i];
        const std::uint8_t modrm = scan.block[i + 1];
        if (opcode == shift_byte_by_one && modrm == modrm_rol) {
            return RotationKind::rol_byte;
        }
        if (opcode == shift_byte_by_one && modrm == modrm_ror) {
            return RotationKind::ror_byte;
        }
        if (opcode == shift_word_by_one && modrm == modrm_rol) {
            return RotationKind::rol_word;
        }
        if (opcode == shift_word_by_one && modrm == modrm_ror) {
            return RotationKind::ror_word;
        }
        end = i;
    }
    return RotationKind::none;
}

void FindByteKey(FreddyScan& scan) {
    // The last key instruction gives the key and the rotation after it.
    if (const auto at = LastOf(scan, xor_al, PositionsEnd(scan, 0, scan_positions, 2))) {
        scan.byte_key = scan.block[*at + 1];
        scan.rotation = FindRotation(scan, *at + 2);
    }
}

void FindWordKey(FreddyScan& scan) {
    if (const auto at = LastOf(scan, xor_ax, PositionsEnd(scan, 0, scan_positions, 3))) {
        scan.word_key = load_le16(scan.block, *at + 1);
        scan.rotation = FindRotation(scan, *at + 3);
    }
}

// Undoes the XOR first and then rotates by one bit. With key 0x1234 the stored word 0x9235 becomes
// 0x8001, then 0x0003 by ROL or 0xC000 by ROR. A byte-wide rotation is ignored here. If the window
// was not read whole, nothing is changed.
bool DecryptWords(FreddyScan& scan, std::size_t start, std::uint16_t key) {
    if (!Delivered(scan, start, 2 * decrypted_words)) {
        return false;
    }
    for (std::size_t k = 0; k < decrypted_words; ++k) {
        const std::size_t at = start + 2 * k;
        auto word = static_cast<std::uint16_t>(load_le16(scan.block, at) ^ key);
        if (scan.rotation == RotationKind::rol_word) {
            word = static_cast<std::uint16_t>((word << 1) | (word >> 15));
        } else if (scan.rotation == RotationKind::ror_word) {
            word = static_cast<std::uint16_t>((word >> 1) | (word << 15));
        }
        store_le16(scan.block, at, word);
    }
    return true;
}

// The same steps on single bytes: 0x93 with key 0x12 gives 0x81, then 0x03 by ROL or 0xC0 by ROR.
bool DecryptBytes(FreddyScan& scan, std::size_t start, std::uint8_t key) {
    if (!Delivered(scan, start, decrypted_bytes)) {
        return false;
    }
    for (std::size_t at = start; at < start + decrypted_bytes; ++at) {
        auto value = static_cast<std::uint8_t>(scan.block[at] ^ key);
        if (scan.rotation == RotationKind::rol_byte) {
            value = static_cast<std::uint8_t>((value << 1) | (value >> 7));
        } else if (scan.rotation == RotationKind::ror_byte) {
            value = static_cast<std::uint8_t>((value >> 1) | (value << 7));
        }
        scan.block[at] = value;
    }
    return true;
}

bool CheckFreddyCom(Machine& machine, FileHandle file) {
    FreddyScan scan;
    ReadFreddyBlock(machine, file, scan, 0, FreddyRead::checked);
    if (scan.read_count == 0) {
        return false;
    }
    std::copy_n(scan.block.begin(), freddy_header_bytes, scan.header_copy.begin());
    // Every COM-format file is analysed: the first byte is not examined.
    const auto entry = static_cast<std::uint16_t>(com::JumpTarget(scan.block));
    ReadFreddyBlock(machine, file, scan, entry, FreddyRead::checked);
    if (scan.read_count == 0) {
        return false;
    }
    AnalyseDecryptor(scan);
    // The pointer is an offset in the loaded program, which begins at offset 100h.
    if (scan.di_pointer) {
        scan.window_start = static_cast<std::uint16_t>(scan.di_operand - entry - load_offset);
    }
    if (scan.si_pointer) {
        scan.window_start = static_cast<std::uint16_t>(scan.si_operand - entry - load_offset);
    }
    // A window outside what was read is no decryptor of this virus.
    if (!FoundDecryptor(scan) || !Decrypt(scan)) {
        return false;
    }

    machine.report.Found(freddy_com_check);
    WriteText(machine, "Contam.FREDDY KRUEGER ");
    for (std::size_t i = 0; i < 3; ++i) {
        scan.header_copy[i] = scan.block[scan.window_start + saved_com_bytes + i];
    }
    PutStartBackAndCut(machine, file, scan.header_copy, entry);
    WriteText(machine, " [* RETIRADO *]");
    return true;
}

bool CheckFreddyExe(Machine& machine, FileHandle file) {
    FreddyScan scan;
    ReadFreddyBlock(machine, file, scan, 0, FreddyRead::guarded);
    // The entry comes from the header's fields: they must have been read.
    if (!Delivered(scan, 0, mz::fields_end)) {
        return false;
    }
    std::copy_n(scan.block.begin(), freddy_header_bytes, scan.header_copy.begin());
    // The block is read from the entry's code segment on: the IP field does not enter.
    const std::optional<std::uint32_t> entry_segment = mz::SignedEntrySegmentPosition(scan.block);
    if (!entry_segment) {
        return false;
    }
    const std::uint32_t entry = *entry_segment;
    ReadFreddyBlock(machine, file, scan, entry, FreddyRead::guarded);
    AnalyseDecryptor(scan);
    // The block begins at offset 0 of the virus's code segment.
    if (scan.di_pointer) {
        scan.window_start = scan.di_operand;
    }
    if (scan.si_pointer) {
        scan.window_start = scan.si_operand;
    }
    if (!FoundDecryptor(scan) || !Decrypt(scan)) {
        return false;
    }
    const std::size_t window = scan.window_start;
    // What the virus keeps is the host's own entry, which lies inside the host: an entry at or
    // past the cut would leave a program that starts outside itself, so the "decryptor" was
    // only bytes that looked like one. Unlike the virus's own entry above, the host's is taken
    // unsigned, IP included.
    const std::uint32_t restored_entry = mz::UnsignedEntryPosition(
        load_le16(scan.header_copy, mz::header_paragraphs_field),
        load_le16(scan.block, window + saved_cs), load_le16(scan.block, window + saved_ip));
    if (restored_entry >= entry) {
        return false;
    }

    machine.report.Found(freddy_exe_check);
    WriteText(machine, "Contam.FREDDY KRUEGER ");
    mz::StoreLoadImageSize(scan.header_copy, entry);
    store_le16(scan.header_copy, mz::ss_field, load_le16(scan.block, window + saved_ss));
    store_le16(scan.header_copy, mz::sp_field, load_le16(scan.block, window + saved_sp));
    store_le16(scan.header_copy, mz::ip_field, load_le16(scan.block, window + saved_ip));
    store_le16(scan.header_copy, mz::cs_field, load_le16(scan.block, window + saved_cs));
    PutStartBackAndCut(machine, file, scan.header_copy, entry);
    WriteText(machine, " [* RETIRADO *]");
    return true;
}

}  // namespace velmo
