// FREDDY KRUEGER: an appending virus whose saved host data lies in an encrypted part of its
// body. The checks read 1024 bytes at the virus's entry, find in its decryptor the pointer
// set-up, the XOR key and the rotation, decrypt the saved data inside the block and repair the
// start of the file from it.
#pragma once

#include <array>
#include <cstdint>

#include "machine/services.h"

namespace velmo {

inline constexpr std::size_t freddy_block_bytes = 1024;
inline constexpr std::size_t freddy_header_bytes = 256;

// The rotate-by-one found after a key instruction.
enum class RotationKind : std::uint8_t {
    none = 0,
    rol_byte = 1,  // D0 C0: ROL AL,1
    ror_byte = 2,  // D0 C8: ROR AL,1
    rol_word = 3,  // D1 C0: ROL AX,1
    ror_word = 4,  // D1 C8: ROR AX,1
};

// How a block is read: as a checked operation, or guarded.
enum class FreddyRead : std::uint8_t { checked, guarded };

// The state of one check run.
struct FreddyScan {
    // The last block read; bytes it did not deliver are zero or kept from an earlier read,
    // and only the delivered ones are ever examined.
    std::array<std::uint8_t, freddy_block_bytes> block{};
    std::array<std::uint8_t, freddy_header_bytes> header_copy{};
    std::uint16_t read_count = 0;
    bool di_pointer = false;
    bool si_pointer = false;
    std::uint16_t di_operand = 0;
    std::uint16_t si_operand = 0;
    std::uint8_t byte_key = 0;
    std::uint16_t word_key = 0;
    RotationKind rotation = RotationKind::none;
    std::uint16_t window_start = 0;
};

// Seeks to the position and reads up to 1024 bytes into the block.
void ReadFreddyBlock(Machine& machine, FileHandle file, FreddyScan& scan, std::uint32_t position,
                     FreddyRead how);
// The operand of the last occurrence of the opcode among the scan positions 0 to 96; the
// operand is left as it was when the opcode does not occur.
bool FindOperand(const FreddyScan& scan, std::uint8_t opcode, std::uint16_t& operand);
// True when the two bytes stand together at one of the scan positions.
bool FindPair(const FreddyScan& scan, std::uint8_t first, std::uint8_t second);
// MOV DI,imm16 with MOV SI,DI; MOV SI,imm16 with MOV DI,SI.
void FindPointer(FreddyScan& scan);
// The last rotate-by-one among the 49 positions from start.
RotationKind FindRotation(const FreddyScan& scan, std::size_t start);
// XOR AL,imm8 and the rotation after it.
void FindByteKey(FreddyScan& scan);
// XOR AX,imm16 and the rotation after it.
void FindWordKey(FreddyScan& scan);
// Decrypt 49 words or 97 bytes from start, in place. False, with nothing changed, when they
// do not all lie among the delivered bytes of the block.
bool DecryptWords(FreddyScan& scan, std::size_t start, std::uint16_t key);
bool DecryptBytes(FreddyScan& scan, std::size_t start, std::uint8_t key);

bool CheckFreddyCom(Machine& machine, FileHandle file);
bool CheckFreddyExe(Machine& machine, FileHandle file);

}  // namespace velmo
