// The real binary, run as a user runs it from a script: plain console, keys on standard input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fixtures.h"
#include "support/infect.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The complete banner as the plain console prints it, in UTF-8. Its first line is also spelled out
// as code page 437 bytes in Cp437BannerLineIsByteForByte, so a change to that line has to be made
// in both places.
const std::vector<std::string> banner_lines = {
    "┌────────────────────────────────────────────VELMO Anti-Vírus──┐",
    "│ Contato: projeto velmo, codigo aberto - veja o README.       │",
    "│ Suporte: abra uma issue no repositorio do projeto velmo.     │",
    "├──────────────────────────────────────────────────────────────┤",
    "│ Software livre, fornecido sem garantia de qualquer especie.  │",
    "│ Faca uma copia das imagens e pastas antes de reparar.        │",
    "└──────────────────────────────────────────────────────────────┘",
    "V1.58 para DOS",
};

// Works on a copy, so banner_lines stays as it is for the next test. Comparing the result with
// ElementsAreArray pins the whole output: an extra line before, between or after the expected ones
// fails the test.
std::vector<std::string> WithBanner(const std::vector<std::string>& rest) {
    std::vector<std::string> lines = banner_lines;
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

// The lines of one drive section of a folder drive with no candidate files.
std::vector<std::string> EmptyFolderSection(const std::string& typed) {
    // The parameter appears between the brackets exactly as typed, in its own case and, for a
    // directory parameter, as the full path. The leading empty line belongs to the section, so
    // sections can be joined one after another without a separator.
    return {"",
            "Unidade: (" + typed + ")",
            "1- MEMORIA__: [ MEMORIA NAO DISPONIVEL ]",
            "2- DISCO____: >Estacao NETWARE nao tem BOOT/TAB.PARTICAO. (somente o servidor)",
            "3- ARQUIVOS_: Aguarde Verificando..",
            "",
            "Encontrado:[ 0 ] Contaminado(s)."};
}

// Batch runs print both prompts too although no key is given, so the expected batch output holds
// start_prompt once before the first section and repeat_prompt once after the last.
const std::vector<std::string> repeat_prompt = {
    "", "Outro(s) disco(s) na(s) mesma(s) unidade(s) ? (Enter/Esc)", ""};
const std::vector<std::string> start_prompt = {"", "Pressione <Enter> para Comecar."};

// Appends the parts in the order given, which must be the order on the screen, since the result is
// compared line by line.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

TEST(VelmoRun, NoDriveGivesUsageAndExitCode1) {
    // Options alone do not count as a drive, so this run gets the usage text right after the
    // banner and never reaches the start prompt.
    const RunResult run = RunVelmo({"--console", "plain"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(
        Lines(run.standard_output),
        ElementsAreArray(WithBanner({"Faltou Parametro !", " Use: VELMO <Unidade>",
                                     "Exe.: VELMO A:  ou  VELMO C:   ou   VELMO A: B: C:"})));
}

TEST(VelmoRun, NoDriveSoundsTheBellBeforeTheReport) {
    // The terminal console shows what the plain one leaves out of the same report: the bell, the
    // carriage returns and the blank at the end of the usage line.
    const RunResult run = RunVelmo({"--console", "terminal"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.standard_output, HasSubstr("\aFaltou Parametro !\r\n"));
    EXPECT_THAT(run.standard_output, HasSubstr(" Use: VELMO <Unidade> \r\n"));
}

TEST(VelmoRun, Cp437BannerLineIsByteForByte) {
    const RunResult run = RunVelmo({"--console", "cp437"});
    // 0xA1 is the accented i of code page 437. The escape ends there because the letter r that
    // follows is no hexadecimal digit. The line is 1 + 44 + 16 + 2 + 1 = 64 characters wide, one
    // byte each.
    std::string expected = "\xDA" + std::string(44, '\xC4') + "VELMO Anti-V\xA1rus" +
                           std::string(2, '\xC4') + "\xBF\r\n";
    // The screen is cleared first.
    EXPECT_THAT(run.standard_output, StartsWith("\x1b[2J\x1b[H" + expected));
}

TEST(VelmoRun, BatchScanOfAFolderDrive) {
    TempDir dir;
    // The drive is attached as E and asked for as e:, so letter case must not matter when the
    // parameter is matched.
    const RunResult run =
        RunVelmo({"--batch", "--console", "plain", "--folder", "E=" + dir.path().string(), "e:"});
    EXPECT_EQ(run.exit_code, 0);
    // A folder on E: draws no warning, unlike one on A:, which
    // FolderOnADiskLetterWarnsAndItsBootRecordCannotBeRead checks.
    EXPECT_EQ(run.standard_error, "");
    EXPECT_THAT(Lines(run.standard_output),
                ElementsAreArray(
                    WithBanner(Join({start_prompt, EmptyFolderSection("e:"), repeat_prompt}))));
}

TEST(VelmoRun, NetworkDriveMessageFollowsTheBell) {
    TempDir dir;
    const RunResult run = RunVelmo(
        {"--batch", "--console", "terminal", "--folder", "E=" + dir.path().string(), "e:"});
    EXPECT_EQ(run.exit_code, 0);
    // The bell stands between the label and the message. EmptyFolderSection has the same line
    // without it, because the plain console shows no bell.
    EXPECT_THAT(run.standard_output,
                HasSubstr("2- DISCO____: \a>Estacao NETWARE nao tem BOOT/TAB.PARTICAO. "
                          "(somente o servidor)\r\n"));
}

TEST(VelmoRun, QuietDropsTheBell) {
    TempDir dir;
    // The terminal console is needed here, as plain output has no bell to drop.
    // NetworkDriveMessageFollowsTheBell runs the same arguments without --quiet and shows that the
    // bell is there otherwise.
    const RunResult run = RunVelmo({"--batch", "--quiet", "--console", "terminal", "--folder",
                                    "E=" + dir.path().string(), "e:"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.standard_output, Not(HasSubstr("\a")));
}

// The hint is a part of the standard error text and names the option that would attach the drive.
// Its letter is in upper case even where the parameter is not: b gives --folder B=DIR.
struct UnattachedCase {
    const char* parameter;
    int exit_code;
    const char* hint;
};

TEST(VelmoRun, UnattachedDriveEndsWithTheRuntimeErrorReport) {
    TempDir dir;
    // Only E: is attached, so each of these parameters names a valid letter without a drive. A and
    // B end with 152, C and F with 15, with or without the colon and in either case.
    for (const UnattachedCase& c :
         {UnattachedCase{"A:", 152, "--disk A=IMAGE"}, UnattachedCase{"b", 152, "--folder B=DIR"},
          UnattachedCase{"c:", 15, "--disk C=IMAGE"}, UnattachedCase{"F:", 15, "--folder F=DIR"}}) {
        const RunResult run = RunVelmo(
            {"--batch", "--console", "plain", "--folder", "E=" + dir.path().string(), c.parameter});
        EXPECT_EQ(run.exit_code, c.exit_code) << c.parameter;
        const auto lines = Lines(run.standard_output);
        // Stops the test on empty output, where lines.back() would be undefined.
        ASSERT_FALSE(lines.empty());
        // The longest text is 37 characters, so 64 bytes are enough. %03d pads the code to three
        // digits: exit code 15 is reported as 015.
        char expected[64];
        std::snprintf(expected, sizeof expected, "Runtime error %03d at ChangeDirectory.",
                      c.exit_code);
        EXPECT_EQ(lines.back(), expected) << c.parameter;
        // The drive section never began.
        EXPECT_THAT(run.standard_output, Not(HasSubstr("Unidade:"))) << c.parameter;
        EXPECT_THAT(run.standard_error, HasSubstr(c.hint)) << c.parameter;
    }
}

TEST(VelmoRun, LaterParametersAreNotScannedAfterARuntimeError) {
    TempDir dir;
    // The first e: is scanned, g: has no drive and ends the program, and the second e: is never
    // reached. A program that went on would print the section header twice.
    const RunResult run = RunVelmo({"--batch", "--console", "plain", "--folder",
                                    "E=" + dir.path().string(), "e:", "g:", "e:"});
    EXPECT_EQ(run.exit_code, 15);
    const auto lines = Lines(run.standard_output);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unidade: (e:)"), 1);
}

TEST(VelmoRun, BadOptionExits64WithOneLineAndNothingOnStandardOutput) {
    // The wrong option is found before anything is written, so not even the banner appears. Exit
    // code 64 keeps this case apart from the 1 of a missing drive and from the runtime error
    // codes.
    const RunResult run = RunVelmo({"--batch", "--frobnicate", "a:"});
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_THAT(run.standard_error, StartsWith("velmo: "));
    EXPECT_EQ(Lines(run.standard_error).size(), 1U);
}

TEST(VelmoRun, HelpAndVersion) {
    const RunResult help = RunVelmo({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_THAT(help.standard_output, HasSubstr("--folder"));
    const RunResult version = RunVelmo({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // Full equality: the version comes without a banner and with a bare line feed.
    EXPECT_EQ(version.standard_output, "velmo 1.58\n");
}

// The help and the version that cannot be written (a full disk, a closed standard output)
// are no success: one line on standard error and 64.
TEST(VelmoRun, HelpAndVersionThatCannotBeWrittenExit64) {
    for (const char* option : {"--help", "-h", "--version", "-V"}) {
        for (const char* redirection : {">/dev/full", ">&-"}) {
            SCOPED_TRACE(std::string(option) + " " + redirection);
            const ToolResult run =
                RunTool({"sh", "-c", "exec '" + VelmoBinary() + "' " + option + " " + redirection});
            EXPECT_EQ(run.exit_code, 64);
            EXPECT_THAT(run.standard_error, StartsWith("velmo: standard output: "));
            EXPECT_EQ(Lines(run.standard_error).size(), 1U);
        }
    }
}

TEST(VelmoRun, KeysFromAPipeAnswerThePromptsAndItsEndIsEsc) {
    TempDir dir;
    // No --batch here, so both prompts wait for keys from standard input.
    const std::vector<std::string> base = {"--console", "plain", "--folder",
                                           "E=" + dir.path().string(), "E:"};
    // passes is the number of drive sections printed, one for each time the drive was scanned.
    struct KeysCase {
        std::string keys;
        long passes;
    };
    // With no key, or with Esc, the start prompt already ends the run. "\r" starts one pass and
    // the end of input then declines another. In "x\n" the first key starts, the second repeats
    // and the end stops: two passes. In "\r\x1b\r" Esc at the repeat prompt ends the run and the
    // last key has no effect.
    for (const KeysCase& c : {KeysCase{"", 0}, KeysCase{"\x1b", 0}, KeysCase{"\r", 1},
                              KeysCase{"x\n", 2}, KeysCase{"\r\x1b\r", 1}}) {
        const RunResult run = RunVelmo(base, {.standard_input = c.keys});
        EXPECT_EQ(run.exit_code, 0);
        const auto lines = Lines(run.standard_output);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unidade: (E:)"), c.passes)
            << "keys " << c.keys.size();
    }
}

TEST(VelmoRun, DirectoryParameterIsScannedAsTheNextFreeLetter) {
    TempDir dir;
    const std::string path = dir.path().string();
    // No --folder is given; the directory itself is the parameter. Giving it twice must yield two
    // sections, each headed by the path as typed and not by the letter it received.
    const RunResult run = RunVelmo({"--batch", "--console", "plain", path, path});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.standard_error, "");
    EXPECT_THAT(Lines(run.standard_output),
                ElementsAreArray(WithBanner(Join({start_prompt, EmptyFolderSection(path),
                                                  EmptyFolderSection(path), repeat_prompt}))));
}

TEST(VelmoRun, OnlyTheFirstCharacterPicksTheDrive) {
    TempDir dir;
    // All three select E: by their first character, and each section header still shows the whole
    // parameter. The rest is not used as a path, so no folder named whatever has to exist.
    const RunResult run = RunVelmo({"--batch", "--console", "plain", "--folder",
                                    "E=" + dir.path().string(), "e", "EX", "e:\\whatever"});
    EXPECT_EQ(run.exit_code, 0);
    const auto lines = Lines(run.standard_output);
    for (const char* typed : {"Unidade: (e)", "Unidade: (EX)", "Unidade: (e:\\whatever)"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), typed), 1) << typed;
    }
}

TEST(VelmoRun, ParameterMatchingNoDriveReadsBiosDriveZeroAndEndsFatally) {
    // "z" is a drive parameter whose letter names no drive of the PC. The phases then run
    // with BIOS drive 0, which this host has no disk for.
    TempDir dir;
    const RunResult run =
        RunVelmo({"--batch", "--console", "plain", "--folder", "E=" + dir.path().string(), "z"});
    EXPECT_EQ(run.exit_code, 1);
    const auto lines = Lines(run.standard_output);
    ASSERT_GE(lines.size(), 11U);
    const std::vector<std::string> tail(lines.end() - 11, lines.end());
    EXPECT_THAT(
        tail,
        ElementsAre("Unidade: (z)", "1- MEMORIA__: [ MEMORIA NAO DISPONIVEL ]",
                    "2- DISCO____:", "ERRO FATAL ! Lendo Disco.", ">> NAO CONSIGO PROCESSAR !",
                    "MOTIVO:", " - Disco danificado fisicamente !",
                    "SOLUCAO:", " - Utilize um corretor de disco ou.",
                    " - Descarte o disco transferindo suas informacoes para outro.", ""));
}

TEST(VelmoRun, FolderOnADiskLetterWarnsAndItsBootRecordCannotBeRead) {
    TempDir dir;
    // On a letter such as E: a folder passes the disk phase with the NETWARE message. On A: the
    // boot record is really read, which a folder cannot supply, so the program ends before the
    // file phase.
    const RunResult run =
        RunVelmo({"--batch", "--console", "plain", "--folder", "A=" + dir.path().string(), "a:"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.standard_error, HasSubstr("A: is a folder"));
    EXPECT_THAT(run.standard_output, HasSubstr("ERRO FATAL ! Lendo Disco."));
    EXPECT_THAT(run.standard_output, Not(HasSubstr("3- ARQUIVOS_")));
}

TEST(VelmoRun, ReadOnlyFileGetsItsExactModeBack) {
    TempDir dir;
    const auto file = dir / "jogo.com";
    WriteFile(file, CleanComProgram("Jogo"));
    ::chmod(file.c_str(), 0444);
    const Bytes before = ReadFile(file);
    const RunResult run = RunVelmo(
        {"--batch", "--console", "terminal", "--folder", "E=" + dir.path().string(), "e:"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.standard_output,
                HasSubstr("E:\\JOGO.COM" + std::string(29, '.') + " [ NADA ENCONTRADO ]         "));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0444U);
    EXPECT_THAT(ReadFile(file), SameBytes(before));
}

TEST(VelmoRun, UnreadableFileGivesItsErrorLineToAnUnprivilegedUser) {
    TempDir dir;
    const auto file = dir / "fechado.exe";
    // The contents have to be written before the mode becomes 0000, which would keep an ordinary
    // user from opening the file for writing.
    WriteFile(file, CleanExeProgram("Fechado"));
    ::chmod(file.c_str(), 0000);
    ::chmod(dir.path().c_str(), 0777);
    // Root overrides file permissions and would read the file in spite of mode 0000. Dropping that
    // capability makes the open fail even when the tests run as root.
    const RunResult run =
        RunVelmo({"--batch", "--console", "plain", "--folder", "E=" + dir.path().string(), "e:"},
                 {.standard_input = {}, .drop_dac_override = true});
    // One unreadable file does not stop the scan or change the exit code, unlike a boot record
    // that cannot be read.
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    // The error line stays on the screen: name, dots, bell, the text and DOS error 5.
    EXPECT_THAT(Lines(run.standard_output),
                testing::Contains("E:\\FECHADO.EXE" + std::string(26, '.') +
                                  "ERRO Leitura Arquivo[E:\\FECHADO.EXE]5"));
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0000U);
}

TEST(VelmoRun, SymbolicLinkToAnOutsideFileIsNeverListedOrOpened) {
    // A separate folder, so the link targets lie outside the scanned tree and can be reached only
    // through the links.
    TempDir outside;
    TempDir dir;
    const auto secret = outside / "SECRET.COM";
    WriteFile(secret, CleanComProgram("fora"));
    ::chmod(secret.c_str(), 0444);
    std::filesystem::create_symlink(secret, dir / "LINK.COM");
    std::filesystem::create_directory_symlink(outside.path(), dir / "FORA");
    WriteFile(dir / "REAL.COM", CleanComProgram("dentro"));
    // Taken after the chmod and the links are made, so that whatever changes from here on comes
    // from the run.
    struct stat before {};
    ASSERT_EQ(::stat(secret.c_str(), &before), 0);

    const RunResult run = RunVelmo(
        {"--batch", "--console", "terminal", "--folder", "E=" + dir.path().string(), "e:"});
    EXPECT_EQ(run.exit_code, 0);
    // Shows that the folder was scanned at all; without this the absence checks below would also
    // pass on a run that listed nothing.
    EXPECT_THAT(run.standard_output, HasSubstr("E:\\REAL.COM"));
    EXPECT_THAT(run.standard_output, Not(HasSubstr("LINK")));
    EXPECT_THAT(run.standard_output, Not(HasSubstr("FORA")));
    EXPECT_THAT(run.standard_output, Not(HasSubstr("SECRET")));
    struct stat after {};
    ASSERT_EQ(::stat(secret.c_str(), &after), 0);
    // The mode alone would not tell, since a read-only file gets its mode back after a scan. A
    // chmod there and back still moves the change time, and a read may move the access time.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
}

TEST(VelmoRun, EveryPassReopensTheFolder) {
    // Between two passes another folder takes the place of the first, as a new floppy would.
    TempDir parent;
    // A folder below parent, so it can be renamed and replaced while the FIFO and the old folder
    // keep their places beside it.
    const auto drive = parent / "drive";
    std::filesystem::create_directory(drive);
    WriteFile(drive / "PRIMEIRO.COM", CleanComProgram("1"));
    // The keys come from a FIFO so that the swap can happen while the program waits.
    const auto keys = parent / "keys";
    ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
    // Run through a shell so the first key goes in, the folder is swapped, then the second.
    const std::string script =
        "(printf 'x'; sleep 1; mv '" + drive.string() + "' '" + (parent / "old").string() +
        "'; mkdir '" + drive.string() + "'; printf 'y' > '" + (drive / "SEGUNDO.COM").string() +
        "'; printf 'x') > '" + keys.string() + "' & exec '" + VelmoBinary() +
        "' --console terminal --folder E='" + drive.string() + "' e: < '" + keys.string() + "'";
    // The first x starts pass one and the pause gives it time to finish. Then the folder is
    // swapped and the second x asks for pass two; closing the FIFO counts as Esc. The redirection
    // covers the whole group of commands, so the FIFO stays open during the swap and the program
    // does not see an early end of input.
    const ToolResult ran = RunTool({"sh", "-c", script});
    EXPECT_EQ(ran.exit_code, 0) << ran.standard_error;
    const std::string& output = ran.standard_output;
    const auto first = output.find("PRIMEIRO.COM");
    const auto second = output.find("SEGUNDO.COM");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
    // A pass that still used the old folder would list PRIMEIRO.COM again, because the folder was
    // only renamed and still holds it.
    EXPECT_EQ(output.find("PRIMEIRO.COM", first + 1), std::string::npos);
}

// What the command line makes of words that name nothing, of a bare letter that is also a
// file, and of one-dash words: the exit code and the lines on standard error of the binary,
// run in a folder that holds a file named "c" and a floppy image.
TEST(VelmoRun, CommandLineWordsGiveTheirExitCodesAndLines) {
    TempDir dir;
    WriteFile(dir / "c", std::string("not a drive"));
    WriteFile(dir / "fl.img", std::string(1440 * 1024, '\0'));
    // A FIFO with no writer: opening it to read would wait for ever.
    RunToolOrThrow({"mkfifo", (dir / "pipe").string()});
    struct Case {
        std::vector<std::string> words;
        int exit_code;
        std::vector<std::string> error_lines;  // the first lines of standard error
    };
    const std::vector<Case> cases = {
        {{"fl.img", "missing.img"}, 64, {"velmo: missing.img: no such file or directory"}},
        {{"zzz.img"}, 64, {"velmo: zzz.img: no such file or directory"}},
        {{"1"}, 64, {"velmo: 1: no such file or directory"}},
        {{"-x", "fl.img"}, 64, {"velmo: -x: unknown option (see velmo --help)"}},
        {{"--bogus", "fl.img"}, 64, {"velmo: --bogus: unknown option (see velmo --help)"}},
        {{"-h"}, 0, {}},
        {{"-V"}, 0, {}},
        {{"fl.img", "c"}, 15, {"velmo: c: taken as drive C:; write ./c for the file of that name"}},
        // With nothing else attached the hint comes first, then the error.
        {{"c"},
         64,
         {"velmo: c: taken as drive C:; write ./c for the file of that name",
          "velmo: nothing is attached: give a drive with --folder X=DIR or --disk X=IMAGE, or "
          "name a folder or image"}},
        {{"fl.img", "./c"}, 1, {}},  // the file itself, attached as C: (and no disk it is)
        {{"fl.img", "imgs"}, 15, {"velmo: imgs: no such file or directory; taken as drive I:"}},
        {{"pipe"}, 64, {"velmo: pipe: not an image file, block device or folder"}},
        {{"/dev/null"}, 64, {"velmo: /dev/null: not an image file, block device or folder"}},
        // Attached, it cannot be opened as an image: the report tells of it (a test of its own).
        {{"--read-only", "--disk", "C=pipe", "c:"},
         64,
         {"velmo: --disk C=pipe: cannot be opened (DOS error 152, drive not ready)"}},
        {{"--memory", "pipe", "fl.img"},
         64,
         {"velmo: --memory pipe: not a memory image that can be read"}},
    };
    for (const Case& c : cases) {
        std::string command = "cd '" + dir.path().string() + "' && XDG_STATE_HOME='" +
                              (dir / "state").string() + "' exec timeout 60 '" + VelmoBinary() +
                              "' --batch --console plain";
        std::string shown;
        for (const std::string& word : c.words) {
            command += " '" + word + "'";
            shown += word + " ";
        }
        const ToolResult run = RunTool({"sh", "-c", command});
        EXPECT_EQ(run.exit_code, c.exit_code) << shown << run.standard_error;
        const std::vector<std::string> lines = Lines(run.standard_error);
        ASSERT_GE(lines.size(), c.error_lines.size()) << shown;
        for (std::size_t i = 0; i < c.error_lines.size(); ++i) {
            EXPECT_EQ(lines[i], c.error_lines[i]) << shown;
        }
        if (c.words.front() == "-h") {
            EXPECT_THAT(run.standard_output,
                        StartsWith("Usage: velmo [OPTION]... [--] DRIVE...\n"));
        } else if (c.words.front() == "-V") {
            EXPECT_EQ(run.standard_output, "velmo " VELMO_VERSION "\n");
        } else if (c.words.back() == "./c") {
            EXPECT_THAT(run.standard_error, Not(HasSubstr("taken as drive")));
        } else if (c.exit_code == 64) {
            EXPECT_EQ(run.standard_output, "") << shown;
            EXPECT_EQ(lines.size(), c.error_lines.size()) << shown;
        }
    }
}

// Every drive parameter is scanned, the 256th and later ones too: an infected drive named
// last is found, and the verdict says so.
TEST(VelmoRun, EveryOneOfManyParametersIsScanned) {
    TempDir dir;
    std::filesystem::create_directories(dir / "clean");
    std::filesystem::create_directories(dir / "infected");
    const InfectedSample sample = InfectedSamples().front();
    WriteFile(dir / "infected" / sample.name, sample.infected);
    for (const std::size_t clean_count : {std::size_t{255}, std::size_t{300}}) {
        SCOPED_TRACE(clean_count);
        std::vector<std::string> arguments = {"--batch",
                                              "--dry-run",
                                              "--console",
                                              "plain",
                                              "--verdict",
                                              "--folder",
                                              "E=" + (dir / "clean").string(),
                                              "--folder",
                                              "F=" + (dir / "infected").string()};
        arguments.insert(arguments.end(), clean_count, "e:");
        arguments.emplace_back("f:");
        const RunResult run = RunVelmo(arguments);
        EXPECT_EQ(run.exit_code, 1) << run.standard_error;
        const auto lines = Lines(run.standard_output);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unidade: (e:)"),
                  static_cast<std::ptrdiff_t>(clean_count));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Unidade: (f:)"), 1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Encontrado:[ 1 ] Contaminado(s)."), 1);
    }
}

// A --files-from list that is a directory, named or on standard input, is one that cannot be
// read: one line and 64, never an abort.
TEST(VelmoRun, AFilesFromListThatIsADirectoryExits64) {
    TempDir dir;
    const std::string velmo = "exec '" + VelmoBinary() + "' --batch --each ";
    for (const std::string& tail : {"--files-from '" + dir.path().string() + "'",
                                    "--null --files-from '" + dir.path().string() + "'",
                                    "--files-from - <'" + dir.path().string() + "'"}) {
        SCOPED_TRACE(tail);
        const ToolResult run = RunTool({"sh", "-c", velmo + tail});
        EXPECT_EQ(run.exit_code, 64);
        EXPECT_EQ(run.standard_output, "");
        EXPECT_THAT(run.standard_error, StartsWith("velmo: --files-from "));
        EXPECT_THAT(run.standard_error, HasSubstr(": cannot be read\n"));
        EXPECT_EQ(Lines(run.standard_error).size(), 1U);
    }
}

// A report that cannot be written whole ends the run with 64, with or without --verdict (whose
// code replaces every other but 64 and 255), for a clean folder and an infected one alike.
TEST(VelmoRun, AReportThatCannotBeWrittenWholeExits64EvenUnderVerdict) {
    TempDir dir;
    std::filesystem::create_directories(dir / "clean");
    WriteFile(dir / "clean" / "LIMPO.TXT", std::string("nothing to see"));
    for (const std::string folder : {"clean", "infected"}) {
        for (const bool verdict : {false, true}) {
            if (folder == "infected") {
                std::filesystem::remove_all(dir / folder);
                std::filesystem::create_directories(dir / folder);
                const InfectedSample sample = InfectedSamples().front();
                WriteFile(dir / folder / sample.name, sample.infected);
            }
            std::vector<std::string> arguments = {"--batch", "--console", "plain", "--report",
                                                  "/dev/full"};
            if (verdict) {
                arguments.emplace_back("--verdict");
            }
            arguments.push_back((dir / folder).string());
            const RunResult run = RunVelmo(arguments);
            SCOPED_TRACE(folder + (verdict ? " --verdict" : ""));
            EXPECT_EQ(run.exit_code, 64) << run.standard_error;
            EXPECT_THAT(run.standard_error,
                        HasSubstr("velmo: --report /dev/full: could not be written whole\n"));
        }
    }
}

// --help fits a terminal of 80 columns.
TEST(VelmoRun, HelpFitsEightyColumns) {
    const RunResult run = RunVelmo({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    for (const std::string& line : Lines(run.standard_output)) {
        EXPECT_LE(line.size(), 80U) << line;
    }
    for (const char* part : {"Drives:", "Memory:", "Safety:", "Examples:", "Exit status:"}) {
        EXPECT_THAT(run.standard_output, HasSubstr(part));
    }
}

}  // namespace
}  // namespace velmo::test
