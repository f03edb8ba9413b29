// The real binary on media whose names hold control bytes (backspace, carriage return, line
// feed, bell): on the console they show as their code page 437 glyphs, so that no name moves
// the cursor, rings the bell or hides itself; the report and standard error carry them escaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine/cp437.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/infect.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr uid_t nobody = 65534;

// The bytes of a console, report or message that would act on a terminal: every control
// byte but the line feed that ends a line.
std::string ControlBytesIn(const std::string& text) {
    std::string found;
    for (char c : text) {
        const auto code = static_cast<unsigned char>(c);
        if ((code < 0x20 && c != '\n') || code == 0x7F) {
            found += c;
        }
    }
    return found;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(HostileNamesRun, ControlBytesInFatNamesShowAsGlyphsAndNeitherMoveNorHideTheLine) {
    TempDir dir;
    const fs::path path = dir / "floppy.img";
    const DosImage image = MakeMkfsFloppyImage(path);
    MakeDir(image, "GAMES");
    MakeDir(image, "GAMES\\XYZ");
    // Infected files: their lines stay on the screen (a clean file's is overwritten by the next).
    const std::vector<InfectedSample> samples = InfectedSamples();
    struct Case {
        const char* what;
        std::string made;    // the 8.3 entry mtools makes
        std::string stored;  // the entry's 11 bytes as the hostile disk holds them
        std::string shown;   // the path the file phase shows, in code page 437
    };
    const std::vector<Case> cases = {
        {"eight backspaces erase the directories", "BACKSPACCOM", std::string(8, '\b') + "COM",
         "A:\\GAMES\\XYZ\\" + std::string(8, '\b') + ".COM"},
        {"a carriage return overwrites its own path", "RETURNXXCOM", "AB\rCD   COM",
         "A:\\GAMES\\XYZ\\AB\rCD.COM"},
        {"a line feed and bells", "FEEDBELLCOM", "\n\a\a\aX   COM",
         "A:\\GAMES\\XYZ\\\n\a\a\aX.COM"},
    };
    ASSERT_GE(samples.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string dos_name = cases[i].made.substr(0, 8) + "." + cases[i].made.substr(8);
        CopyIn(image, samples[i].infected, "GAMES\\XYZ\\" + dos_name);
    }
    for (const Case& c : cases) {
        RenameEntry(path, c.made, c.stored);
    }
    const fs::path report = dir / "report.jsonl";

    const RunResult run = RunVelmo({"--batch", "--console", "plain", "--no-backup", "--report",
                                    report.string(), "--disk", "A=" + path.string(), "a:"});
    EXPECT_EQ(run.exit_code, 0) << run.standard_output << run.standard_error;
    EXPECT_EQ(ControlBytesIn(run.standard_output), "") << run.standard_output;
    EXPECT_EQ(ControlBytesIn(run.standard_error), "") << run.standard_error;
    const std::string records = ReadText(report);
    EXPECT_EQ(ControlBytesIn(records), "") << records;
    const std::vector<std::string> rows = Lines(run.standard_output);
    for (const Case& c : cases) {
        // The whole name, in glyphs, then the dots to column 40, on a row of its own.
        const std::string line = Cp437ToUtf8(c.shown) + std::string(40 - c.shown.size(), '.');
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                [&line](const std::string& row) { return row.starts_with(line); }),
                  1)
            << c.what << "\n"
            << run.standard_output;
        // The report names the file with the glyphs of its name.
        std::string quoted = Cp437ToUtf8(c.shown);
        for (std::size_t at = 0; (at = quoted.find('\\', at)) != std::string::npos; at += 2) {
            quoted.insert(at, 1, '\\');
        }
        EXPECT_THAT(records, HasSubstr("\"object\":\"" + quoted + "\"")) << c.what;
    }
}

TEST(HostileNamesRun, ControlBytesInHostNamesOfAFolderReachNoConsoleReportOrMessage) {
    // A repair the host refuses (the copy cannot take the owner's name without CAP_CHOWN)
    // is told on standard error with the file's host path.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run without the capability";
    }
    TempDir dir;
    const fs::path folder = dir / "folder";
    AddInfectedSamples(folder);
    const std::string hostile_directory = "P\b\b\rQ\x1b[2J\a";
    fs::rename(folder / "PROGS", folder / hostile_directory);
    const std::vector<InfectedSample> samples = InfectedSamples();
    const fs::path victim = folder / hostile_directory / samples[0].name;
    ASSERT_EQ(::chown(victim.c_str(), nobody, nobody), 0);
    const std::string hostile_file = "\b\b\b\bEVIL\r.COM";
    WriteFile(folder / hostile_directory / hostile_file, CleanComProgram("hostile"));
    const fs::path report = dir / "report.jsonl";

    std::vector<std::string> command = {"/usr/bin/setpriv", "--inh-caps=-chown",
                                        "--bounding-set=-chown", "--"};
    const std::vector<std::string> velmo =
        VelmoCommand({"--batch", "--console", "plain", "--no-backup", "--report", report.string(),
                      "--folder", "E=" + folder.string(), "e:"},
                     {});
    command.insert(command.end(), velmo.begin(), velmo.end());
    ToolOptions tool;
    tool.environment = VelmoEnvironment({});
    const ToolResult run = RunTool(command, tool);

    EXPECT_EQ(ControlBytesIn(run.standard_output), "") << run.standard_output;
    EXPECT_EQ(ControlBytesIn(run.standard_error), "") << run.standard_error;
    EXPECT_THAT(run.standard_error, HasSubstr("/P\\x08\\x08\\x0dQ\\x1b[2J\\x07/" + samples[0].name +
                                              ": its owner cannot be kept on the repaired copy"));
    const std::string records = ReadText(report);
    EXPECT_EQ(ControlBytesIn(records), "") << records;
    EXPECT_THAT(records, HasSubstr("P\\b\\b\\rQ\\u001b[2J\\u0007"));
}

}  // namespace
}  // namespace velmo::test
