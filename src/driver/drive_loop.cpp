#include "driver/drive_loop.h"

#include <array>

#include "bootscan/scan_boot_record.h"
#include "filescan/scan_files.h"
#include "machine/checked.h"
#include "memscan/scan_memory.h"

namespace velmo {

namespace {

constexpr char bell = '\a';
constexpr std::string_view program_version_text = "V1.58";
constexpr std::uint8_t key_escape_code = 27;

// The banner's frame: a box 64 characters wide in code page 437.
constexpr std::string_view banner_title = "VELMO Anti-V\xA1rus";
constexpr std::size_t banner_title_rule = 44;
constexpr char frame_vertical = '\xB3';
constexpr char frame_horizontal = '\xC4';

// The 64 columns of the frame less its two vertical bars. The divider and the bottom border are
// built from this number too.
constexpr std::size_t banner_inner_width = 62;
// The project's own contact and notice lines, 62 characters each between the frame bars.
constexpr std::array<std::string_view, 4> banner_lines = {
    " Contato: projeto velmo, codigo aberto - veja o README.       ",
    " Suporte: abra uma issue no repositorio do projeto velmo.     ",
    " Software livre, fornecido sem garantia de qualquer especie.  ",
    " Faca uma copia das imagens e pastas antes de reparar.        ",
};

// Evaluated at compile time, so a banner line edited to 61 or 63 characters stops the build
// instead of shifting the right bar.
constexpr bool BannerLinesFit() {
    for (std::string_view line : banner_lines) {
        if (line.size() != banner_inner_width) {
            return false;
        }
    }
    return true;
}
static_assert(BannerLinesFit(), "every framed banner line holds exactly 62 characters");
// One corner, 44 rule characters, 16 title bytes and 3 closing characters make 64. The accented
// letter is a single byte in code page 437, so size() counts columns here.
static_assert(1 + banner_title_rule + banner_title.size() + 3 == banner_inner_width + 2,
              "the top border is 64 wide");

struct DriveRow {
    char letter;
    std::string_view root;
    std::uint16_t bios_drive;
    std::string_view drive_text;
};

constexpr std::array<DriveRow, 9> drive_table = {{
    {'A', "A:\\", 0, "A:"},
    {'B', "B:\\", 1, "B:"},
    {'C', "C:\\", 0x80, "C:"},
    {'D', "D:\\", 0x81, "D:"},
    {'E', "E:\\", network_drive_mark, "E:"},
    {'F', "F:\\", network_drive_mark, "F:"},
    {'G', "G:\\", network_drive_mark, "G:"},
    {'H', "H:\\", network_drive_mark, "H:"},
    {'I', "I:\\", network_drive_mark, "I:"},
}};

std::string FramedLine(char left, std::string_view inner, char right) {
    std::string line(1, left);
    line += inner;
    line += right;
    return line;
}

}  // namespace

// The caller sets version_text first; with "V1.58" the line below the frame reads "V1.58 para
// DOS".
void WriteBanner(Machine& machine, const ProgramState& state) {
    const std::string rule(banner_inner_width, frame_horizontal);
    const std::array<std::string, 8> lines = {
        std::string(1, '\xDA') + std::string(banner_title_rule, frame_horizontal) +
            std::string(banner_title) + "\xC4\xC4\xBF",
        FramedLine(frame_vertical, banner_lines[0], frame_vertical),
        FramedLine(frame_vertical, banner_lines[1], frame_vertical),
        FramedLine('\xC3', rule, '\xB4'),
        FramedLine(frame_vertical, banner_lines[2], frame_vertical),
        FramedLine(frame_vertical, banner_lines[3], frame_vertical),
        FramedLine('\xC0', rule, '\xD9'),
        state.version_text + " para DOS",
    };
    for (const std::string& line : lines) {
        WriteText(machine, line);
        EndLine(machine);
    }
}

std::uint8_t BiosDriveOf(char letter) {
    for (const DriveRow& row : drive_table) {
        if (row.letter == letter && row.bios_drive != network_drive_mark) {
            return static_cast<std::uint8_t>(row.bios_drive);
        }
    }
    return 0;
}

void ScanDrive(Machine& machine, ProgramState& state) {
    state.bios_drive = 0;
    const char first = state.drive_text.empty() ? '\0' : UpperChar(state.drive_text[0]);
    for (const DriveRow& row : drive_table) {
        if (row.letter == first) {
            ChangeDirectory(machine, row.root);
            state.bios_drive = row.bios_drive;
            state.drive_text = row.drive_text;
        }
    }
    machine.report.BeginDrive(state.parameter_index, state.drive_text);
    EndLine(machine);
    // The parameter may be a host path from a list of found files: a name from the media.
    WriteText(machine, "Unidade: (");
    WriteGlyphs(machine, machine.program.ParameterText(state.parameter_index));
    WriteText(machine, ")");
    EndLine(machine);

    WriteText(machine, "1- MEMORIA__: ");
    machine.memory.Reopen();
    ScanMemory(machine);
    // What the memory phase disarmed is final; the boot phase's repair is a transaction of
    // its own.
    if (!machine.memory.CommitChanges()) {
        machine.report.RepairUndone(undone_at_commit);
    }

    WriteText(machine, "2- DISCO____: ");
    if (state.bios_drive == network_drive_mark) {
        WriteChar(machine, bell);
        WriteText(machine, ">Estacao NETWARE nao tem BOOT/TAB.PARTICAO. (somente o servidor)");
        EndLine(machine);
    } else {
        ScanBootRecord(machine, static_cast<std::uint8_t>(state.bios_drive & 0xFF));
    }
    if (!machine.disk.CommitChanges()) {
        machine.report.RepairUndone(undone_at_commit);
    }

    WriteText(machine, "3- ARQUIVOS_: ");
    ScanFiles(machine, state.drive_text);
}

void RunItem(Machine& machine) {
    ProgramState state;
    state.saved_directory = GetWorkingDirectory(machine);
    const int parameter_count = machine.program.ParameterCount();
    for (int index = 1; index <= parameter_count; ++index) {
        state.parameter_index = index;
        state.drive_text = machine.program.ParameterDrive(index);
        ScanDrive(machine, state);
    }
    ChangeDirectory(machine, state.saved_directory);
    ExitProgram(machine, 0);
}

// Uses a state of its own, since the banner needs nothing but the version text.
void WriteRunBanner(Machine& machine) {
    ProgramState state;
    state.version_text = program_version_text;
    ClearScreen(machine);
    WriteBanner(machine, state);
}

void RunProgram(Machine& machine) {
    ProgramState state;
    state.version_text = program_version_text;
    ClearScreen(machine);
    WriteBanner(machine, state);

    const int parameter_count = machine.program.ParameterCount();
    if (parameter_count == 0) {
        WriteChar(machine, bell);
        WriteText(machine, "Faltou Parametro !");
        EndLine(machine);
        WriteText(machine, " Use: VELMO <Unidade> ");
        EndLine(machine);
        WriteText(machine, "Exe.: VELMO A:  ou  VELMO C:   ou   VELMO A: B: C:");
        EndLine(machine);
        // Nothing was examined: a script must not take the run for a clean one.
        machine.report.Problem(ProblemKind::fatal_report, "",
                               "no drive was given: nothing was examined");
        ExitProgram(machine, 1);
    }

    state.saved_directory = GetWorkingDirectory(machine);
    EndLine(machine);
    WriteText(machine, "Pressione <Enter> para Comecar.");
    EndLine(machine);
    std::uint8_t answer = machine.keyboard.WaitKey();

    while (answer != key_escape_code) {
        // Every parameter is scanned, however many there are: none is left out unseen.
        for (int index = 1; index <= parameter_count; ++index) {
            state.parameter_index = index;
            state.drive_text = machine.program.ParameterDrive(index);
            ScanDrive(machine, state);
        }
        EndLine(machine);
        WriteText(machine, "Outro(s) disco(s) na(s) mesma(s) unidade(s) ? (Enter/Esc)");
        EndLine(machine);
        answer = machine.keyboard.WaitKey();
        EndLine(machine);
    }

    ChangeDirectory(machine, state.saved_directory);
    ExitProgram(machine, 0);
}

}  // namespace velmo
