// The program's entry on the machine: the banner, the parameter check, the start prompt, the
// passes over every drive parameter with their three phases, and the repeat prompt.
#pragma once

#include <cstdint>
#include <string>

#include "machine/services.h"

namespace velmo {

inline constexpr std::uint16_t network_drive_mark = 153;

// The program-wide state of the drive loop.
struct ProgramState {
    std::string drive_text;  // the parameter as typed, then "A:" to "I:" after ScanDrive
    std::uint16_t bios_drive = 0;
    std::string version_text;
    std::string saved_directory;
    int parameter_index = 0;
};

// Runs the whole program; it ends through ExitProgram.
[[noreturn]] void RunProgram(Machine& machine);

// One item of a collection: every drive parameter once, with no banner, no prompt and no key
// read; it ends through ExitProgram(0).
[[noreturn]] void RunItem(Machine& machine);
// The screen cleared and the banner, as a run of many items shows it once.
void WriteRunBanner(Machine& machine);

// The BIOS disk of a drive letter A to D (A 00h, B 01h, C 80h, D 81h), from the drive table.
[[nodiscard]] std::uint8_t BiosDriveOf(char letter);

void WriteBanner(Machine& machine, const ProgramState& state);
void ScanDrive(Machine& machine, ProgramState& state);

}  // namespace velmo
