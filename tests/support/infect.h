// Builders of infected programs for the file checks: a clean host, and the same host laid out
// the way each virus leaves it (its body where the virus puts it, the saved bytes where the
// virus keeps them, the header fields it changes). The bodies carry only the bytes that the
// checks recognise; everything else in them is filler, never code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace velmo::test {

// A clean COM program of exactly `size_bytes` bytes (at least 32): the greeting program,
// then filler text.
Bytes HostCom(std::size_t size_bytes);
// A clean MZ program of exactly `size_bytes` bytes (at least 64): a 32-byte header whose page
// fields give that size, checksum 0, entry 0000:0000, stack 0003:0200, then the program and
// filler text.
Bytes HostExe(std::size_t size_bytes);

// The body length of each virus as appended or prepended.
inline constexpr std::size_t jerusalem_body_bytes = 1808;
inline constexpr std::size_t natas_body_bytes = 4744;
inline constexpr std::size_t trojecto1561_body_bytes = 1561;
inline constexpr std::size_t trojecto872_body_bytes = 872;
inline constexpr std::size_t freddy_body_bytes = 1236;

// The body in front of the host; the file begins with the body's jump to its entry code.
Bytes InfectJerusalemCom(const Bytes& host);
// The body appended at the host's end (which must lie on a paragraph); the header's entry
// point leads into it, and its size fields and checksum are changed.
Bytes InfectJerusalemExe(const Bytes& host);

// The body appended; the file begins with a near jump to it; the last 24 bytes are the host's
// first 24.
Bytes InfectNatasCom(const Bytes& host);
// The body appended; the header's size and entry fields changed; the last 25 bytes are 00h
// and the host's first 24.
Bytes InfectNatasExe(const Bytes& host);

// The body appended; the file begins with a near jump to it; the host's first three bytes
// are kept XOR the key at body offset 286.
Bytes InfectTrojecto1561Com(const Bytes& host, std::uint8_t key);
// The body appended; the size fields carry 25 more bytes and 3 more pages, the entry fields
// lead into the body; the host's IP, CS, SS and SP are kept XOR the key.
Bytes InfectTrojecto1561Exe(const Bytes& host, std::uint8_t key);

// The body appended, beginning with the host's first five bytes; the file begins
// MOV AX,entry; PUSH AX; RET.
Bytes InfectTrojecto872(const Bytes& host);

// How a Freddy Krueger decryptor sets up its pointer, its key and its rotation.
enum class FreddyPointer : std::uint8_t { di, si, both };
struct FreddyForm {
    FreddyPointer pointer = FreddyPointer::di;
    bool word_key = true;
    std::uint16_t key = 0x5A3C;  // only the low byte for a byte key
    // 0 none, 1 ROL AL,1, 2 ROR AL,1, 3 ROL AX,1, 4 ROR AX,1.
    int rotation = 0;
    // Where the encrypted data begins in the body.
    std::size_t window_start = 160;
    // How many bytes after the key's operand the rotation stands.
    std::size_t rotation_gap = 4;
};
// The decryptor's instructions, each at its own place in the body among filler bytes (no
// working code), and the saved host data encrypted as the form says.
Bytes FreddyBody(const FreddyForm& form, std::uint16_t pointer_operand, const Bytes& saved_plain,
                 std::size_t saved_at);
// The body appended; the file begins with a near jump to it; the host's first three bytes are
// kept at window +21.
Bytes InfectFreddyCom(const Bytes& host, const FreddyForm& form = {});
// The body appended on a paragraph; the header's entry and size fields changed (its checksum
// not); the host's IP, CS, SP and SS are kept at window +2, +4, +6 and +8.
Bytes InfectFreddyExe(const Bytes& host, const FreddyForm& form = {});

// A clean MZ program of `size_bytes` bytes (at least 4096) of random bytes from a fixed seed,
// entry 0080:0004, whose first bytes at its code segment hold by chance XOR AX,imm16 at 2,
// MOV DI,SI at 8 and MOV SI,02FCh at 24, and no other instruction that the Freddy Krueger
// analysis looks for among the first 99: the analysis finds a decryptor there, and the words it
// decrypts from 02FCh on are random.
Bytes FreddyLookalikeExe(std::size_t size_bytes = 4096);

// One infected sample of every virus and form, with the host it was made from.
struct InfectedSample {
    std::string name;  // a DOS file name, "JERUSAL.COM"
    Bytes clean;
    Bytes infected;
    // The texts that the checks write for it, in order, with the line ends that they write
    // themselves ("\n").
    std::string report;
};
std::vector<InfectedSample> InfectedSamples();

// Puts every infected sample into the folder's PROGS directory.
void AddInfectedSamples(const std::filesystem::path& root);

// A 1.44 MB floppy image made by mkfs.fat holding the folder's tree, put in with mcopy.
void MakeFloppyOfFolder(const std::filesystem::path& image, const std::filesystem::path& root);

}  // namespace velmo::test
