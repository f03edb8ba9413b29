// The real binary's boot-record phase on infected images: the repairs, and every fatal and
// failure report with the exit code it ends the program with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/boot_infect.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/report_records.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The trailing space belongs to the text that follows the heading on the same row. When nothing
// follows, right-trimming removes it, which is why FromHeading searches for the heading without
// it.
const std::string kHeading = "2- DISCO____: ";
const std::string kFilePhase = "3- ARQUIVOS_: Aguarde Verificando..";
const std::string kPrompt = "Outro(s) disco(s) na(s) mesma(s) unidade(s) ? (Enter/Esc)";

// The lines from the boot-record heading on.
std::vector<std::string> FromHeading(const std::string& output) {
    // Whatever is printed before the heading is dropped, so the tests do not depend on it. The
    // result runs to the end of the output, which lets a caller also check that nothing follows.
    const std::vector<std::string> lines = Lines(output);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with("2- DISCO____:")) {
            return {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.end()};
        }
    }
    // Without a heading the result is empty. The callers that slice it compare its size with an
    // ASSERT first, so they stop before forming an iterator past the end.
    return {};
}

// The rows of the 80-column screen that one line of text fills, each right-trimmed as the plain
// console writes it. A line of exactly 80 characters leaves the cursor on the next row, which
// its line end then finishes empty.
std::vector<std::string> Rows(const std::string& line) {
    std::vector<std::string> rows;
    // Each step takes one screen row. The MICHELANGELO write error is 84 characters with its
    // heading, 14 + 29 + 41, so it gives a row of 80 and a second row holding "cao.".
    for (std::size_t at = 0; at < line.size(); at += 80) {
        std::string row = line.substr(at, 80);
        // For a row of blanks find_last_not_of returns npos, and adding 1 wraps it to 0, so the
        // whole row is erased and an empty one is kept.
        row.erase(row.find_last_not_of(' ') + 1);
        rows.push_back(row);
    }
    // An empty line never enters the loop and gets its single row here. A line of 80 gets one full
    // row and one empty row, while a line of 81 already has its second row from the loop.
    if (line.empty() || line.size() % 80 == 0) {
        rows.emplace_back();
    }
    return rows;
}

// Each line is cut on its own, so it starts at column 0 whatever the length of the line before it.
// Lines must not be joined before they are passed in.
std::vector<std::string> Rows(const std::vector<std::string>& lines) {
    std::vector<std::string> rows;
    for (const std::string& line : lines) {
        const std::vector<std::string> more = Rows(line);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    // The whole line has to match, not a part of it, so the text searched for must be
    // right-trimmed like the rows of the plain console.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(BootRun, InfectedImagesAreRepairedByTheBinary) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<BootDisk(const fs::path&)> make;
        BootVirus virus;
        std::string letter;
        std::string line;  // as written, before the screen cuts it into rows
    };
    // The Ayrton Senna line is incomplete here, because its numbers come from the infection and
    // are added in the loop. The STONED line is 63 characters with its heading, and Rows trims its
    // five trailing blanks to leave 58.
    const std::vector<Case> cases = {
        {"Stoned on a 360 KiB floppy",
         [](const fs::path& p) { return MakeBootFloppy(p, 360, true); }, BootVirus::stoned, "A",
         "[ Contaminado: STONED ]     [ * RETIRADO * ]     "},
        {"Natas on a 1.44 MB floppy", [](const fs::path& p) { return MakeBootFloppy(p, 1440); },
         BootVirus::natas, "B", " Contaminado: NATAS (boot)  [ * RETIRADO * ]"},
        {"Natas on a hard disk", [](const fs::path& p) { return MakeBootHardDisk(p); },
         BootVirus::natas, "C", " Contaminado: NATAS (boot)  [ * RETIRADO * ]"},
        {"Joshi B on a hard disk", [](const fs::path& p) { return MakeBootHardDisk(p); },
         BootVirus::joshi_b, "C", "[ Contaminado: Joshi B ]     [ * RETIRADO * ]     "},
        {"Ayrton Senna on a hard disk", [](const fs::path& p) { return MakeBootHardDisk(p); },
         BootVirus::ayrton_senna, "D", " Contaminado: AYRTON SENNA "},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / "disco.img";
        const BootDisk disk = c.make(path);
        // The program is copied in while the image still has its clean boot sector. It gives the
        // file phase something to scan, and being clean it keeps the expected count of infected
        // files at 0.
        CopyIn(disk.image, CleanComProgram("Boot"), "JOGO.COM");
        const Infection infection = Infect(disk, c.virus);
        // The first use of the letter binds the image to a drive and the second asks for that
        // drive to be scanned.
        const RunResult run = RunVelmo({"--batch", "--console", "plain", "--disk",
                                        c.letter + "=" + path.string(), c.letter + ":"});
        EXPECT_EQ(run.exit_code, 0) << c.what << ": " << run.standard_error;
        std::string line = kHeading + c.line;
        // These numbers are known only once Infect has run, so the table cannot hold them. Where
        // they are empty, the line from the table is already complete.
        if (!infection.numbers.empty()) {
            line += infection.numbers + "     [ * RETIRADO * ]     ";
        }
        const auto lines = FromHeading(run.standard_output);
        // Putting the file phase in the same list checks that it follows the repair line at once,
        // with no error row between them.
        const std::vector<std::string> expected = Rows({line, kFilePhase});
        // This has to be an ASSERT: the slice below would run past the end of a shorter output.
        ASSERT_GE(lines.size(), expected.size()) << c.what << ": " << run.standard_output;
        EXPECT_EQ(std::vector<std::string>(
                      lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())),
                  expected)
            << c.what;
        EXPECT_TRUE(Has(lines, kPrompt)) << c.what;
        // The sector is read back from the image file, so the repair is proved on disk and not
        // just by the message. Comparing inside EXPECT_TRUE keeps the raw bytes out of a failure
        // report.
        EXPECT_TRUE(ReadSectorAt(path, 0) == infection.repaired_sector) << c.what;
        // An empty value means that the infection names no partition boot sector to compare, and
        // the check is skipped.
        if (!infection.repaired_partition_sector.empty()) {
            EXPECT_TRUE(ReadSectorAt(path, infection.partition_offset) ==
                        infection.repaired_partition_sector)
                << c.what;
        }
        // The file phase ran on the repaired disk.
        EXPECT_THAT(run.standard_output, HasSubstr("Encontrado:[ 0 ] Contaminado(s).")) << c.what;
    }
}

TEST(BootRun, UnreadableBootSectorEndsWithTheFatalReportAndExitCode1) {
    TempDir dir;
    // An image shorter than one sector: the BIOS cannot read sector 1 of it.
    const fs::path path = dir / "curto.img";
    WriteFile(path, Bytes(100, 0));
    // The plain console is compared row by row, while the terminal's raw output is searched for
    // pieces, among them the bells.
    for (const std::string console : {"plain", "terminal"}) {
        const RunResult run =
            RunVelmo({"--batch", "--console", console, "--disk", "C=" + path.string(), "c:"});
        EXPECT_EQ(run.exit_code, 1) << console;
        if (console == "plain") {
            // The list covers everything from the heading to the end of the output, so a file
            // phase or a prompt after the report would fail here without a check of its own.
            EXPECT_THAT(FromHeading(run.standard_output),
                        ElementsAreArray(std::vector<std::string>{
                            "2- DISCO____:",
                            "ERRO FATAL ! Lendo Disco.",
                            ">> NAO CONSIGO PROCESSAR !",
                            "MOTIVO:",
                            " - Disco danificado fisicamente !",
                            "SOLUCAO:",
                            " - Utilize um corretor de disco ou.",
                            " - Descarte o disco transferindo suas informacoes para outro.",
                            "",
                        }));
        } else {
            // Three bells before the report; no further phase and no prompt.
            EXPECT_THAT(run.standard_output, HasSubstr("\a\a\aERRO FATAL ! Lendo Disco. "));
            EXPECT_THAT(run.standard_output, Not(HasSubstr("3- ARQUIVOS_")));
            EXPECT_THAT(run.standard_output, Not(HasSubstr("Outro(s) disco(s)")));
        }
    }
}

TEST(BootRun, FailureReportsAndTheirExitCodes) {
    TempDir dir;
    const std::string write_error = " ERRO ! \"Write protect\" ou Erro Gravacao.";
    struct Case {
        const char* what;
        BootVirus virus;
        bool hard_disk;
        // Changes the infected image, or the way the binary is run.
        std::function<void(const fs::path&, const Infection&)> spoil;
        std::vector<std::string> options;
        bool drop_dac_override;
        std::vector<std::string> lines;  // from the heading on
        int exit_code;
        bool goes_on;  // the file phase runs and the prompt comes
    };
    const auto nothing = [](const fs::path&, const Infection&) {};
    const auto read_only_file = [](const fs::path& p, const Infection&) {
        fs::permissions(p, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    };
    const std::vector<Case> cases = {
        {"a saved copy at a sector the disk does not have",
         BootVirus::lendro_kelly,
         false,
         [](const fs::path& p, const Infection& infection) {
             Bytes sector = infection.infected_sector;
             sector[0x1C] = 0x00;  // sector 0
             WriteSectorAt(p, 0, sector);
         },
         {},
         false,
         {"2- DISCO____: [ Contaminado LendroKelly ]Erro na Leitura...!"},
         0,
         true},
        {"write-protected by --read-only",
         BootVirus::stoned,
         false,
         nothing,
         {"--read-only"},
         false,
         {"2- DISCO____: [ Contaminado: STONED ]" + write_error},
         0,
         true},
        {"write-protected by the file's mode",
         BootVirus::michelangelo,
         false,
         read_only_file,
         {},
         true,
         {"2- DISCO____: [ Contaminado: MICHELANGELO ]" + write_error},
         0,
         true},
        {"Joshi B write-protected",
         BootVirus::joshi_b,
         true,
         nothing,
         {"--read-only"},
         false,
         {"2- DISCO____: [ Contaminado: Joshi B ]" + write_error},
         0,
         true},
        {"Natas write-protected",
         BootVirus::natas,
         false,
         nothing,
         {"--read-only"},
         false,
         {"2- DISCO____:  Contaminado: NATAS (boot)  [ * RETIRADO * ]",
          ">> ERRO I/O NO DISCO ! <<"},
         0,
         true},
        {"a restore area without 55 AA",
         BootVirus::stoned,
         false,
         [](const fs::path& p, const Infection&) { WriteSectorAt(p, 11 * 512, Bytes(512, 0)); },
         {},
         false,
         {"2- DISCO____: [ Contaminado: STONED ]Area de Restauracao Danificada !",
          "Virus Nao Retirado !"},
         0,
         false},
        {"a hard disk cut short before its restore area",
         BootVirus::michelangelo,
         true,
         [](const fs::path& p, const Infection&) { fs::resize_file(p, 3 * 512); },
         {},
         false,
         {"2- DISCO____: [ Contaminado: MICHELANGELO ]Area de Restauracao Danificada !",
          "Virus Nao Retirado !"},
         0,
         false},
        {"Ayrton Senna write-protected",
         BootVirus::ayrton_senna,
         false,
         nothing,
         {"--read-only"},
         false,
         {"2- DISCO____:  Contaminado: AYRTON SENNA " + write_error},
         0,
         false},
        {"Ayrton Senna on a write-protected hard disk",
         BootVirus::ayrton_senna,
         true,
         read_only_file,
         {},
         true,
         {"2- DISCO____:  Contaminado: AYRTON SENNA " + write_error},
         0,
         false},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / (std::string(c.what) + ".img");
        const BootDisk disk = c.hard_disk ? MakeBootHardDisk(path)
                                          : MakeBootFloppy(path, 360,
                                                           c.virus == BootVirus::stoned ||
                                                               c.virus == BootVirus::michelangelo);
        const Infection infection = Infect(disk, c.virus);
        c.spoil(path, infection);
        const Bytes before = ReadFile(path);
        const std::string letter = c.hard_disk ? "C" : "A";
        std::vector<std::string> arguments = {"--batch", "--console", "plain"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const fs::path report = dir / "report.jsonl";
        fs::remove(report);
        arguments.insert(arguments.end(), {"--report", report.string(), "--disk",
                                           letter + "=" + path.string(), letter + ":"});
        const RunResult run = RunVelmo(arguments, {.drop_dac_override = c.drop_dac_override});
        EXPECT_EQ(run.exit_code, c.exit_code) << c.what << ": " << run.standard_error;
        const auto lines = FromHeading(run.standard_output);
        const std::vector<std::string> expected = Rows(c.lines);
        ASSERT_GE(lines.size(), expected.size()) << c.what << ": " << run.standard_output;
        EXPECT_EQ(std::vector<std::string>(
                      lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())),
                  expected)
            << c.what;
        if (c.goes_on) {
            ASSERT_GT(lines.size(), expected.size()) << c.what;
            EXPECT_EQ(lines[expected.size()], kFilePhase) << c.what;
            EXPECT_TRUE(Has(lines, kPrompt)) << c.what;
        } else {
            // The program ended there.
            EXPECT_EQ(lines.size(), expected.size()) << c.what << ": " << run.standard_output;
        }
        // Nothing was written: the disk could not be, or must not be.
        EXPECT_THAT(ReadFile(path), SameBytes(before)) << c.what;
        // The finding names the disk's file, whether the program ended there or went on.
        const auto findings = RecordsOf(report, "finding");
        EXPECT_FALSE(findings.empty()) << c.what;
        for (const nlohmann::json& finding : findings) {
            EXPECT_EQ(finding["host_path"], path.string()) << c.what;
        }
    }
}

}  // namespace
}  // namespace velmo::test
