// Checked operations: machine operations that end the program with the run-time I/O error
// report when they fail. The report is "Runtime error ", the error number in three digits,
// " at ", the name of the failed operation, "." and a line end; the error number is the exit code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "machine/services.h"

namespace velmo {

// Ends the program at once with the exit code.
[[noreturn]] void ExitProgram(Machine& machine, int code);

[[noreturn]] void RuntimeError(Machine& machine, DosError error, std::string_view location);

// The report line itself, without its line end.
[[nodiscard]] std::string RuntimeErrorText(DosError error, std::string_view location);

void ClearScreen(Machine& machine);
void WriteText(Machine& machine, std::string_view text);
// A name from the media: every byte shown as its glyph (see ConsoleServices::WriteGlyphs).
void WriteGlyphs(Machine& machine, std::string_view text);
void WriteChar(Machine& machine, char character);
// Decimal, no blanks, no leading zeros, "-" before a negative value.
void WriteNumber(Machine& machine, std::int32_t number);
void EndLine(Machine& machine);
// The memory and boot phases' line when none of their checks found anything:
// "[ NADA ENCONTRADO ]  " and the line end.
void WriteNothingFound(Machine& machine);

std::string GetWorkingDirectory(Machine& machine);
void ChangeDirectory(Machine& machine, std::string_view path);

void CloseFile(Machine& machine, FileHandle file);
void SeekFile(Machine& machine, FileHandle file, std::uint32_t position);
std::uint32_t FileLength(Machine& machine, FileHandle file);
std::uint16_t ReadBlock(Machine& machine, FileHandle file, std::span<std::uint8_t> buffer);
std::uint16_t WriteBlock(Machine& machine, FileHandle file, std::span<const std::uint8_t> buffer);

// count copies of the character when count lies from 2 to 99, else the empty text.
[[nodiscard]] std::string RepeatChar(char character, int count);

}  // namespace velmo
