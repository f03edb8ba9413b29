#include "support/infect.h"

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>

#include "support/images.h"

namespace velmo::test {

namespace {

// Text that no check takes for an instruction or a mark.
constexpr std::string_view filler_text = "velmo host program ";

// The header's whole length, two paragraphs of 16 bytes; the constants after it are offsets of
// 16-bit fields within the header.
constexpr std::size_t exe_header_bytes = 32;
constexpr std::size_t exe_last_page_bytes = 0x02;
constexpr std::size_t exe_pages = 0x04;
constexpr std::size_t exe_header_paragraphs = 0x08;
constexpr std::size_t exe_ss = 0x0E;
constexpr std::size_t exe_sp = 0x10;
constexpr std::size_t exe_checksum = 0x12;
constexpr std::size_t exe_ip = 0x14;
constexpr std::size_t exe_cs = 0x16;

constexpr std::array<std::uint8_t, 8> jerusalem_signature = {0xFC, 0xB4, 0xE0, 0xCD,
                                                             0x21, 0x80, 0xFC, 0xE0};
constexpr std::array<std::uint8_t, 8> trojecto1561_signature = {0x06, 0x1E, 0x50, 0x53,
                                                                0x51, 0xE8, 0x01, 0x00};
constexpr std::array<std::uint8_t, 14> trojecto872_signature = {
    0xBF, 0x00, 0x01, 0xB9, 0x05, 0x00, 0xFC, 0xF3, 0xA4, 0x33, 0xC0, 0x8E, 0xD8, 0x8B};

// Low byte first. at() throws when the field reaches past the end, so a host too short for its
// header stops the build.
std::uint16_t Get16(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes.at(at) | (bytes.at(at + 1) << 8));
}

void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes.at(at) = static_cast<std::uint8_t>(value & 0xFF);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

// Unlike Put16 this copy is unchecked: at + N must not exceed the vector's size.
template <std::size_t N>
void PutBytes(Bytes& bytes, std::size_t at, const std::array<std::uint8_t, N>& values) {
    std::copy(values.begin(), values.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// Only grows the vector; one already at or over size_bytes is left as it is.
void Fill(Bytes& bytes, std::size_t size_bytes) {
    std::size_t next = 0;
    while (bytes.size() < size_bytes) {
        bytes.push_back(static_cast<std::uint8_t>(filler_text[next % filler_text.size()]));
        ++next;
    }
}

// The page fields of a load image of this many bytes, as DOS reads them.
void PutSize(Bytes& exe, std::size_t size_bytes) {
    // For 1200 bytes this gives 176 and 3 pages, as 2 * 512 + 176 = 1200. A multiple of 512 gives
    // 0, which stands for a full last page: 1024 gives 0 and 2.
    Put16(exe, exe_last_page_bytes, static_cast<std::uint16_t>(size_bytes % 512));
    Put16(exe, exe_pages, static_cast<std::uint16_t>((size_bytes + 511) / 512));
}

Bytes Concat(const Bytes& first, const Bytes& second) {
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    return joined;
}

// CS counts 16-byte paragraphs, so a body entered at its first byte with IP 0 needs a host length
// divisible by 16.
void RequireParagraph(const Bytes& host) {
    if (host.size() % 16 != 0) {
        throw std::invalid_argument("the host must end on a paragraph");
    }
}

// The near jump at the start of a file to `target`.
void PutNearJump(Bytes& file, std::size_t target) {
    // The distance counts from the end of the 3-byte jump. Both ends are file offsets, so the load
    // address cancels out: a 1500-byte host gives 1497, stored as E9 D9 05. The caller must have
    // saved the three bytes lost here if it needs them.
    file.at(0) = 0xE9;
    Put16(file, 1, static_cast<std::uint16_t>(target - 3));
}

// The shift is done in int, and the cast drops the bit that leaves the top: 8001h becomes 0003h.
std::uint16_t RotateLeft16(std::uint16_t value) {
    return static_cast<std::uint16_t>((value << 1) | (value >> 15));
}
std::uint16_t RotateRight16(std::uint16_t value) {
    return static_cast<std::uint16_t>((value >> 1) | (value << 15));
}
std::uint8_t RotateLeft8(std::uint8_t value) {
    return static_cast<std::uint8_t>((value << 1) | (value >> 7));
}
std::uint8_t RotateRight8(std::uint8_t value) {
    return static_cast<std::uint8_t>((value >> 1) | (value << 7));
}

}  // namespace

Bytes HostCom(std::size_t size_bytes) {
    Bytes program = CleanComProgram("Programa limpo");
    if (size_bytes < 32) {
        throw std::invalid_argument("a host COM program has at least 32 bytes");
    }
    Fill(program, size_bytes);
    return program;
}

Bytes HostExe(std::size_t size_bytes) {
    // Header, code and greeting take 32 + 14 + 17 = 63 bytes, and Fill could not cut them down to
    // a smaller size.
    if (size_bytes < 64) {
        throw std::invalid_argument("a host EXE program has at least 64 bytes");
    }
    Bytes exe(exe_header_bytes, 0);
    exe[0] = 'M';
    exe[1] = 'Z';
    // This is the final size, written while the vector holds only the header; Fill brings the
    // length up to it at the end.
    PutSize(exe, size_bytes);
    Put16(exe, exe_header_paragraphs, exe_header_bytes / 16);
    Put16(exe, 0x0A, 0x0010);  // minimum extra paragraphs
    Put16(exe, 0x0C, 0xFFFF);  // maximum extra paragraphs
    Put16(exe, exe_ss, 0x0003);
    Put16(exe, exe_sp, 0x0200);
    Put16(exe, exe_ip, 0x0000);
    Put16(exe, exe_cs, 0x0000);
    Put16(exe, 0x18, 0x001C);  // relocation table offset
    // push cs; pop ds; mov dx, message; mov ah, 09h; int 21h; mov ax, 4C00h; int 21h
    const Bytes code = {0x0E, 0x1F, 0xBA, 14,   0x00, 0xB4, 0x09,
                        0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21};
    // The 14 in mov dx is the length of this code, because the greeting follows it directly.
    // Changing the code's length means changing that operand too.
    exe.insert(exe.end(), code.begin(), code.end());
    // DOS function 09h prints up to the dollar sign; without it the filler would be printed as
    // well.
    const std::string greeting = "Programa limpo\r\n$";
    exe.insert(exe.end(), greeting.begin(), greeting.end());
    Fill(exe, size_bytes);
    return exe;
}

Bytes InfectJerusalemCom(const Bytes& host) {
    // No host byte needs saving, since the host follows unchanged from offset 1808. The jump's
    // operand is 95h - 3 = 92h.
    Bytes body(jerusalem_body_bytes, 0);
    constexpr std::size_t entry_code = 0x95;
    PutNearJump(body, entry_code);
    PutBytes(body, entry_code, jerusalem_signature);
    return Concat(body, host);
}

Bytes InfectJerusalemExe(const Bytes& host) {
    RequireParagraph(host);
    Bytes body(jerusalem_body_bytes, 0);
    PutNearJump(body, 0x95);
    PutBytes(body, 0x95, jerusalem_signature);
    // The host's stack and entry are kept as plain words in the order SP, SS, IP, CS, which is not
    // the header's order.
    Put16(body, 0x43, Get16(host, exe_sp));
    Put16(body, 0x45, Get16(host, exe_ss));
    Put16(body, 0x47, Get16(host, exe_ip));
    Put16(body, 0x49, Get16(host, exe_cs));
    Bytes infected = Concat(host, body);
    // CS counts from the load image, which starts after the header. A 1200-byte host gives 75 - 2
    // = 73, and 73 * 16 + 32 = 1200 is where the body begins.
    const auto virus_cs =
        static_cast<std::uint16_t>(host.size() / 16 - Get16(host, exe_header_paragraphs));
    Put16(infected, exe_cs, virus_cs);
    Put16(infected, exe_ip, 0x0000);
    Put16(infected, exe_ss, virus_cs);
    // 0710h is 1808, the body's length, so the stack starts at the body's end and grows down into
    // it.
    Put16(infected, exe_sp, 0x0710);
    Put16(infected, exe_checksum, 0x1FE2);
    PutSize(infected, infected.size());
    return infected;
}

Bytes InfectNatasCom(const Bytes& host) {
    Bytes body(natas_body_bytes, 0);
    // Taken from the untouched host, which must have at least 24 bytes because copy_n does not
    // check.
    std::copy_n(host.begin(), 24, body.end() - 24);
    Bytes infected = Concat(host, body);
    PutNearJump(infected, host.size());
    return infected;
}

Bytes InfectNatasExe(const Bytes& host) {
    Bytes body(natas_body_bytes, 0);
    body[natas_body_bytes - 25] = 0x00;
    // These 24 bytes run to the end of the CS field, so they hold the old value of each header
    // field rewritten below.
    std::copy_n(host.begin(), 24, body.end() - 24);
    Bytes infected = Concat(host, body);
    PutSize(infected, infected.size());
    const auto virus_cs =
        static_cast<std::uint16_t>(host.size() / 16 - Get16(host, exe_header_paragraphs));
    Put16(infected, exe_cs, virus_cs);
    // The host may end anywhere: CS is rounded down to a paragraph and IP takes the rest. A
    // 1210-byte host gives CS 73 and IP 10, and 32 + 73 * 16 + 10 = 1210.
    Put16(infected, exe_ip, static_cast<std::uint16_t>(host.size() % 16));
    // With SP 0400h the stack top lies 4096 + 1024 = 5120 bytes past CS:0000, beyond the body,
    // which ends at most 15 + 4744 = 4759 bytes from there.
    Put16(infected, exe_ss, static_cast<std::uint16_t>(virus_cs + 0x100));
    Put16(infected, exe_sp, 0x0400);
    return infected;
}

Bytes InfectTrojecto1561Com(const Bytes& host, std::uint8_t key) {
    Bytes body(trojecto1561_body_bytes, 0);
    PutBytes(body, 0, trojecto1561_signature);
    // The key stands in plain form right after the signature; a second XOR with it gives the saved
    // bytes back.
    body[8] = key;
    for (std::size_t i = 0; i < 3; ++i) {
        body[286 + i] = static_cast<std::uint8_t>(host.at(i) ^ key);
    }
    Bytes infected = Concat(host, body);
    PutNearJump(infected, host.size());
    return infected;
}

Bytes InfectTrojecto1561Exe(const Bytes& host, std::uint8_t key) {
    Bytes body(trojecto1561_body_bytes, 0);
    PutBytes(body, 0, trojecto1561_signature);
    body[8] = key;
    const auto keep = [&](std::size_t body_at, std::size_t header_at) {
        body[body_at] = static_cast<std::uint8_t>(host.at(header_at) ^ key);
        body[body_at + 1] = static_cast<std::uint8_t>(host.at(header_at + 1) ^ key);
    };
    // SS comes before SP here, the reverse of InfectFreddyExe, and offsets 290 to 292 stay zero.
    // With key 5Ch an SS of 0003h is stored as 5F 5C.
    keep(286, exe_ip);
    keep(288, exe_cs);
    keep(293, exe_ss);
    keep(295, exe_sp);
    Bytes infected = Concat(host, body);
    // The virus adds its 3 pages and 25 bytes to the header's size.
    Put16(infected, exe_last_page_bytes,
          static_cast<std::uint16_t>(Get16(host, exe_last_page_bytes) + 25));
    // The two fields are raised separately with no carry, which is why PutSize is not used. For
    // the 1200-byte host, 201 and 6 pages mean 5 * 512 + 201 = 2761 bytes, or 1200 + 1561.
    Put16(infected, exe_pages, static_cast<std::uint16_t>(Get16(host, exe_pages) + 3));
    const auto virus_cs =
        static_cast<std::uint16_t>(host.size() / 16 - Get16(host, exe_header_paragraphs));
    Put16(infected, exe_cs, virus_cs);
    Put16(infected, exe_ip, static_cast<std::uint16_t>(host.size() % 16));
    Put16(infected, exe_ss, static_cast<std::uint16_t>(virus_cs + 0x80));
    Put16(infected, exe_sp, 0x0300);
    return infected;
}

Bytes InfectTrojecto872(const Bytes& host) {
    Bytes body(trojecto872_body_bytes, 0);
    // Five bytes are kept because the new start of the file takes exactly five.
    std::copy_n(host.begin(), 5, body.begin());
    PutBytes(body, 16, trojecto872_signature);
    Bytes infected = Concat(host, body);
    // The entry follows the five saved bytes; the program is loaded at 100h.
    const auto entry = static_cast<std::uint16_t>(host.size() + 5 + 0x100);
    // This entry is an absolute address, unlike the distance in PutNearJump, so 100h is part of
    // it. A 1500-byte host gives 1761, and the file begins B8 E1 06 50 C3.
    infected[0] = 0xB8;
    Put16(infected, 1, entry);
    infected[3] = 0x50;
    infected[4] = 0xC3;
    return infected;
}

// The copies into the window and the body are unchecked. The caller must keep saved_at plus the
// saved length within 98, and window_start both past the last instruction and at least 98 bytes
// before the body's end.
Bytes FreddyBody(const FreddyForm& form, std::uint16_t pointer_operand, const Bytes& saved_plain,
                 std::size_t saved_at) {
    Bytes body(freddy_body_bytes, 0);
    std::size_t at = 0;
    const auto put = [&body, &at](std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t byte : bytes) {
            body.at(at++) = byte;
        }
        at += 2;  // filler between the instructions
    };
    const auto lo = static_cast<std::uint8_t>(pointer_operand & 0xFF);
    const auto hi = static_cast<std::uint8_t>(pointer_operand >> 8);
    // One register gets the operand and is then copied to the other. A single set-up takes 9 bytes
    // with its gaps, the double one 18.
    if (form.pointer == FreddyPointer::di) {
        put({0xBF, lo, hi});
        put({0x89, 0xFE});
    } else if (form.pointer == FreddyPointer::si) {
        put({0xBE, lo, hi});
        put({0x89, 0xF7});
    } else {
        // Both set-ups: the DI one points nowhere useful, the SI one wins.
        put({0xBF, 0x22, 0x02});
        put({0x89, 0xFE});
        put({0xBE, lo, hi});
        put({0x89, 0xF7});
    }
    const auto key_lo = static_cast<std::uint8_t>(form.key & 0xFF);
    const auto key_hi = static_cast<std::uint8_t>(form.key >> 8);
    if (form.word_key) {
        // The key skips put and its 2-byte gap so that `at` stops right behind the operand, where
        // rotation_gap starts counting. With the DI form and a word key that is 12, and the
        // default gap puts the rotation at 16.
        body.at(at) = 0x35;
        body.at(at + 1) = key_lo;
        body.at(at + 2) = key_hi;
        at += 3;
    } else {
        body.at(at) = 0x34;
        body.at(at + 1) = key_lo;
        at += 2;
    }
    static constexpr std::array<std::array<std::uint8_t, 2>, 5> rotations = {
        {{0, 0}, {0xD0, 0xC0}, {0xD0, 0xC8}, {0xD1, 0xC0}, {0xD1, 0xC8}}};
    if (form.rotation != 0) {
        // at() throws for a number outside the table. Rotations 1 and 2 go with a byte key, 3 and
        // 4 with a word key; any other pairing plants the instruction but leaves the window
        // unrotated.
        const auto& rotate = rotations.at(static_cast<std::size_t>(form.rotation));
        body.at(at + form.rotation_gap) = rotate[0];
        body.at(at + form.rotation_gap + 1) = rotate[1];
    }

    // The plain window: filler, with the saved data at its place; then encrypted in place.
    Bytes window(98, 0);
    for (std::size_t i = 0; i < window.size(); ++i) {
        window[i] = static_cast<std::uint8_t>(filler_text[i % filler_text.size()]);
    }
    std::copy(saved_plain.begin(), saved_plain.end(),
              window.begin() + static_cast<std::ptrdiff_t>(saved_at));
    // The decryptor XORs first and rotates after, so encryption rotates the other way and then
    // XORs. The whole window is treated because saved bytes at an odd place such as 21 share a
    // word with filler.
    if (form.word_key) {
        for (std::size_t i = 0; i + 1 < window.size(); i += 2) {
            // The filler's first two bytes, 76 65, form 6576h. Rotation 3 turns that right to
            // 32BBh, and the XOR with 5A3Ch gives 6887h, stored as 87 68.
            auto word = static_cast<std::uint16_t>(window[i] | (window[i + 1] << 8));
            if (form.rotation == 3) {
                word = RotateRight16(word);
            } else if (form.rotation == 4) {
                word = RotateLeft16(word);
            }
            word = static_cast<std::uint16_t>(word ^ form.key);
            window[i] = static_cast<std::uint8_t>(word & 0xFF);
            window[i + 1] = static_cast<std::uint8_t>(word >> 8);
        }
    } else {
        // A byte key covers 97 bytes and leaves the 98th plain. With key 6Bh and rotation 2, 03h
        // becomes 06h and then 6Dh.
        for (std::size_t i = 0; i < 97; ++i) {
            std::uint8_t value = window[i];
            if (form.rotation == 1) {
                value = RotateRight8(value);
            } else if (form.rotation == 2) {
                value = RotateLeft8(value);
            }
            window[i] = static_cast<std::uint8_t>(value ^ key_lo);
        }
    }
    std::copy(window.begin(), window.end(),
              body.begin() + static_cast<std::ptrdiff_t>(form.window_start));
    return body;
}

Bytes InfectFreddyCom(const Bytes& host, const FreddyForm& form) {
    const Bytes saved(host.begin(), host.begin() + 3);
    // An address in the loaded program, so it includes the host's length and the load offset: 160
    // + 1500 + 256 = 1916.
    const auto pointer = static_cast<std::uint16_t>(form.window_start + host.size() + 0x100);
    Bytes infected = Concat(host, FreddyBody(form, pointer, saved, 21));
    PutNearJump(infected, host.size());
    return infected;
}

Bytes InfectFreddyExe(const Bytes& host, const FreddyForm& form) {
    RequireParagraph(host);
    Bytes saved(8, 0);
    Put16(saved, 0, Get16(host, exe_ip));
    Put16(saved, 2, Get16(host, exe_cs));
    Put16(saved, 4, Get16(host, exe_sp));
    Put16(saved, 6, Get16(host, exe_ss));
    // CS will point at the body's first byte, so the offset within the body is the whole address.
    const auto pointer = static_cast<std::uint16_t>(form.window_start);
    Bytes infected = Concat(host, FreddyBody(form, pointer, saved, 2));
    const auto virus_cs =
        static_cast<std::uint16_t>(host.size() / 16 - Get16(host, exe_header_paragraphs));
    Put16(infected, exe_cs, virus_cs);
    Put16(infected, exe_ip, 0x0000);
    Put16(infected, exe_ss, static_cast<std::uint16_t>(virus_cs + 0x60));
    Put16(infected, exe_sp, 0x0500);
    PutSize(infected, infected.size());
    return infected;
}

Bytes FreddyLookalikeExe(std::size_t size_bytes) {
    if (size_bytes < 4096) {
        throw std::invalid_argument("a Freddy Krueger lookalike has at least 4096 bytes");
    }
    // The generator's output is the same on every platform.
    std::mt19937 random(1991);
    Bytes exe(size_bytes, 0);
    for (std::uint8_t& byte : exe) {
        byte = static_cast<std::uint8_t>(random() & 0xFF);
    }
    std::fill_n(exe.begin(), exe_header_bytes, 0);
    exe[0] = 'M';
    exe[1] = 'Z';
    PutSize(exe, size_bytes);
    Put16(exe, exe_header_paragraphs, exe_header_bytes / 16);
    Put16(exe, 0x0A, 0x0010);
    Put16(exe, 0x0C, 0xFFFF);
    Put16(exe, exe_ss, 0x00F0);
    Put16(exe, exe_sp, 0x0200);
    constexpr std::uint16_t code_segment = 0x0080;
    Put16(exe, exe_ip, 0x0004);
    Put16(exe, exe_cs, code_segment);
    Put16(exe, 0x18, 0x001C);
    // No byte the analysis looks for, but the three planted instructions, among the scan
    // positions and their operands.
    const std::size_t entry = (exe_header_bytes / 16 + code_segment) * 16U;
    constexpr std::array<std::uint8_t, 7> looked_for = {0xBE, 0xBF, 0x89, 0x34, 0x35, 0xD0, 0xD1};
    for (std::size_t i = entry; i < entry + 99; ++i) {
        while (std::find(looked_for.begin(), looked_for.end(), exe[i]) != looked_for.end()) {
            exe[i] = static_cast<std::uint8_t>(exe[i] ^ 0x40);
        }
    }
    PutBytes(exe, entry + 2, std::array<std::uint8_t, 3>{0x35, 0xE0, 0x79});
    PutBytes(exe, entry + 8, std::array<std::uint8_t, 2>{0x89, 0xF7});
    PutBytes(exe, entry + 24, std::array<std::uint8_t, 3>{0xBE, 0xFC, 0x02});
    return exe;
}

std::vector<InfectedSample> InfectedSamples() {
    // The COM length is free, but the EXE length below must divide by 16 for the Jerusalem and
    // Freddy builders: 1200 is 75 paragraphs.
    const Bytes com = HostCom(1500);
    const Bytes exe = HostExe(1200);
    FreddyForm freddy_exe;
    freddy_exe.pointer = FreddyPointer::si;
    freddy_exe.word_key = false;
    freddy_exe.key = 0x6B;
    freddy_exe.rotation = 2;
    // The report texts differ in capitals, spaces and line ends even between two forms of one
    // virus, so they must be kept character for character.
    return {
        {"JERUSAL.COM", com, InfectJerusalemCom(com),
         "virus: JERUSALEM (Sexta Feira 13)\n[*RETIRADO*]  \n"},
        {"JERUSAL.EXE", exe, InfectJerusalemExe(exe),
         "Virus: JERUSALEM (Sexta Feira 13 )\n[*RETIRADO*]\n"},
        {"FREDDY.COM", com, InfectFreddyCom(com, {FreddyPointer::di, true, 0x5A3C, 3}),
         "Contam.FREDDY KRUEGER  [* RETIRADO *]"},
        {"FREDDY.EXE", exe, InfectFreddyExe(exe, freddy_exe),
         "Contam.FREDDY KRUEGER  [* RETIRADO *]"},
        {"NATAS.COM", com, InfectNatasCom(com), "Cont. NATAS 4744/TridenT [*RETIRADO*] "},
        {"NATAS.EXE", exe, InfectNatasExe(exe), "Cont. NATAS 4744/TridenT [*RETIRADO*]  "},
        {"TROJ1561.COM", com, InfectTrojecto1561Com(com, 0xA7),
         "virus:TROJECTO1561/ATHENAS/AMOEBA [*RETIRADO*]  "},
        {"TROJ1561.EXE", exe, InfectTrojecto1561Exe(exe, 0x5C),
         "Cont.TROJECTO1561/ATHENAS [*RETIRADO*]"},
        {"TROJ872.COM", com, InfectTrojecto872(com), "Contam. TROJECTO 872  [*RETIRADO*]  "},
    };
}

void AddInfectedSamples(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "PROGS");
    for (const InfectedSample& sample : InfectedSamples()) {
        WriteFile(root / "PROGS" / sample.name, sample.infected);
    }
}

void MakeFloppyOfFolder(const std::filesystem::path& image, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    const DosImage floppy = MakeMkfsFloppyImage(image);
    // Directories before what they hold, in a fixed order.
    std::vector<fs::path> entries;
    // The image already exists at this point, so it must lie outside root or it would be listed
    // and copied into itself.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        entries.push_back(entry.path());
    }
    // The iterator's order is unspecified. A directory's path is the beginning of the paths inside
    // it and sorts before them, so MakeDir runs before a file is copied there.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        const std::string dos_path = fs::relative(entry, root).generic_string();
        if (fs::is_directory(entry)) {
            MakeDir(floppy, dos_path);
        } else {
            CopyIn(floppy, entry, dos_path);
        }
    }
    // The mtools configuration is the builder's own, no part of the sample.
    fs::remove(floppy.mtoolsrc);
}

}  // namespace velmo::test
