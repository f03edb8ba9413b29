#include "machine/checked.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace velmo {

std::string RuntimeErrorText(DosError error, std::string_view location) {
    std::array<char, 8> digits{};
    // The width is a minimum: error 5 becomes "005". The buffer has room for seven digits and the
    // terminator, and snprintf cuts off anything longer.
    std::snprintf(digits.data(), digits.size(), "%03u", static_cast<unsigned>(error));
    std::string text = "Runtime error ";
    text += digits.data();
    text += " at ";
    text += location;
    text += ".";
    return text;
}

void ExitProgram(Machine& machine, int code) {
    machine.program.ExitProgram(code);
    // The services' exit does not return; should one ever do, nothing of the caller may run.
    std::abort();
}

// Writes through the console service itself, not through WriteText below: a failing checked write
// would come back here and recurse without end.
void RuntimeError(Machine& machine, DosError error, std::string_view location) {
    // The report goes out even when the console itself failed; nothing more can be done then.
    (void)machine.console.WriteText(RuntimeErrorText(error, location));
    (void)machine.console.EndLine();
    ExitProgram(machine, error);
}

namespace {

void Check(Machine& machine, Status status, std::string_view location) {
    if (!status.ok()) {
        RuntimeError(machine, status.error(), location);
    }
}

// RuntimeError does not return, so value() is reached only with a result that holds one.
template <typename T>
T Check(Machine& machine, Result<T> result, std::string_view location) {
    if (!result.ok()) {
        RuntimeError(machine, result.error(), location);
    }
    return result.value();
}

}  // namespace

void ClearScreen(Machine& machine) {
    Check(machine, machine.console.ClearScreen(), "ClearScreen");
}

void WriteText(Machine& machine, std::string_view text) {
    Check(machine, machine.console.WriteText(text), "WriteText");
}

void WriteGlyphs(Machine& machine, std::string_view text) {
    Check(machine, machine.console.WriteGlyphs(text), "WriteText");
}

void WriteChar(Machine& machine, char character) {
    Check(machine, machine.console.WriteText(std::string_view(&character, 1)), "WriteChar");
}

void WriteNumber(Machine& machine, std::int32_t number) {
    Check(machine, machine.console.WriteText(std::to_string(number)), "WriteNumber");
}

void EndLine(Machine& machine) {
    Check(machine, machine.console.EndLine(), "EndLine");
}

void WriteNothingFound(Machine& machine) {
    WriteText(machine, "[ NADA ENCONTRADO ]  ");
    EndLine(machine);
}

std::string GetWorkingDirectory(Machine& machine) {
    return Check(machine, machine.dos.GetWorkingDirectory(), "GetWorkingDirectory");
}

void ChangeDirectory(Machine& machine, std::string_view path) {
    Check(machine, machine.dos.ChangeDirectory(path), "ChangeDirectory");
}

void CloseFile(Machine& machine, FileHandle file) {
    Check(machine, machine.dos.CloseFile(file), "CloseFile");
}

void SeekFile(Machine& machine, FileHandle file, std::uint32_t position) {
    Check(machine, machine.dos.SeekFile(file, position), "SeekFile");
}

std::uint32_t FileLength(Machine& machine, FileHandle file) {
    return Check(machine, machine.dos.FileLength(file), "FileLength");
}

std::uint16_t ReadBlock(Machine& machine, FileHandle file, std::span<std::uint8_t> buffer) {
    return Check(machine, machine.dos.ReadBlock(file, buffer), "ReadBlock");
}

std::uint16_t WriteBlock(Machine& machine, FileHandle file, std::span<const std::uint8_t> buffer) {
    return Check(machine, machine.dos.WriteBlock(file, buffer), "WriteBlock");
}

std::string RepeatChar(char character, int count) {
    // Testing the range before the cast keeps a negative count from becoming a huge size. A count
    // of 1 gives no character, not one.
    if (count < 2 || count > 99) {
        return {};
    }
    return std::string(static_cast<std::size_t>(count), character);
}

}  // namespace velmo
