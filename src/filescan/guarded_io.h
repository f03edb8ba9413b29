// Guarded file I/O: a block read, a block write and a truncation whose every error ends the
// program through the fatal file report.
#pragma once

#include <cstdint>
#include <span>

#include "machine/services.h"

namespace velmo {

// Reads up to buffer.size() bytes at the current position; returns the count read. The bytes
// of the buffer beyond it are left as they were.
std::uint16_t GuardedRead(Machine& machine, FileHandle file, std::span<std::uint8_t> buffer);
// Reads the buffer from the file's start (its first bytes: a COM file's start block); the bytes
// past the end of a shorter file read as FFh. Returns the count read.
std::uint16_t GuardedReadStart(Machine& machine, FileHandle file, std::span<std::uint8_t> buffer);
// Writes the buffer at the current position; returns the count written (short when the disk
// is full, which is no error).
std::uint16_t GuardedWrite(Machine& machine, FileHandle file, std::span<const std::uint8_t> buffer);
// Cuts the file at its current position.
void GuardedTruncate(Machine& machine, FileHandle file);
// The end of most repairs: the file's saved start written back at offset 0, and the file cut at
// cut_at, where the virus begins.
void PutStartBackAndCut(Machine& machine, FileHandle file, std::span<const std::uint8_t> start,
                        std::uint32_t cut_at);

// The report of a failed disk read or write; ends the program with exit code 1.
[[noreturn]] void FatalFileError(Machine& machine);

}  // namespace velmo
