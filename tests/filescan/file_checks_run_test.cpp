// The file checks in the real program: every infected sample on a host folder and inside a
// floppy image made by mkfs.fat is reported on its line, sounded and counted once, and
// repaired to its clean host; a file that cannot be written ends the program at its first
// repair write with the fatal file report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/fixtures.h"
#include "support/images.h"
#include "support/infect.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t screen_columns = 80;

void Put16(Bytes& bytes, std::size_t at, std::uint16_t value) {
    bytes.at(at) = static_cast<std::uint8_t>(value & 0xFF);
    bytes.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}

// What the terminal console shows for the texts written from column 1: "\r\n" for every line
// end, and a line break after every 80 characters of a line.
std::string OnTerminal(const std::string& texts) {
    std::string shown;
    std::size_t column = 0;
    for (const char character : texts) {
        if (character == '\n') {
            shown += "\r\n";
            column = 0;
            continue;
        }
        if (column == screen_columns) {
            shown += "\r\n";
            column = 0;
        }
        shown += character;
        if (character != '\a') {
            ++column;
        }
    }
    return shown;
}

std::string CandidateLine(const std::string& drive, const InfectedSample& sample) {
    const std::string name = drive + "\\" + sample.name;
    return name + std::string(40 - name.size(), '.') + sample.report;
}

// The report of every sample, its one bell and its line end, and the count of them all.
void ExpectEverySampleReported(const RunResult& run, const std::string& drive,
                               const std::vector<InfectedSample>& samples) {
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    for (const InfectedSample& sample : samples) {
        EXPECT_THAT(run.standard_output,
                    HasSubstr(OnTerminal(CandidateLine(drive, sample) + "\a\n")))
            << sample.name;
    }
    // One bell per file in the file phase.
    const std::string files = run.standard_output.substr(run.standard_output.find("3- ARQUIVOS_"));
    EXPECT_EQ(std::count(files.begin(), files.end(), '\a'),
              static_cast<std::ptrdiff_t>(samples.size()));
    EXPECT_THAT(run.standard_output,
                HasSubstr("Encontrado:[ " + std::to_string(samples.size()) + " ] Contaminado(s)."));
}

TEST(FileChecksRun, EveryInfectedFileOnAFolderIsRepairedToItsHost) {
    TempDir dir;
    const std::vector<InfectedSample> samples = InfectedSamples();
    fs::create_directory(dir / "PROGS");
    for (const InfectedSample& sample : samples) {
        WriteFile(dir / "PROGS" / sample.name, sample.infected);
    }
    WriteFile(dir / "LIMPO.COM", HostCom(700));
    const RunResult run = RunVelmo(
        {"--batch", "--console", "terminal", "--folder", "E=" + dir.path().string(), "e:"});
    ExpectEverySampleReported(run, "E:\\PROGS", samples);
    for (const InfectedSample& sample : samples) {
        EXPECT_THAT(ReadFile(dir / "PROGS" / sample.name), SameBytes(sample.clean)) << sample.name;
    }
    EXPECT_THAT(ReadFile(dir / "LIMPO.COM"), SameBytes(HostCom(700)));
}

TEST(FileChecksRun, EveryInfectedFileInAFloppyImageIsRepairedAndTheFileSystemStaysClean) {
    TempDir dir;
    const auto path = dir / "a.img";
    const DosImage image = MakeMkfsFloppyImage(path);
    const std::vector<InfectedSample> samples = InfectedSamples();
    MakeDir(image, "PROGS");
    for (const InfectedSample& sample : samples) {
        CopyIn(image, sample.infected, "PROGS/" + sample.name);
    }
    const RunResult run =
        RunVelmo({"--batch", "--console", "terminal", "--disk", "A=" + path.string(), "a:"});
    ExpectEverySampleReported(run, "A:\\PROGS", samples);
    for (const InfectedSample& sample : samples) {
        EXPECT_THAT(CopyOut(image, "PROGS/" + sample.name), SameBytes(sample.clean)) << sample.name;
    }
    const auto [clean, report] = FsckClean(image);
    EXPECT_TRUE(clean) << report;
}

// The samples in the root of a floppy image made by mkfs.fat, with the other files beside them;
// the run on it.
RunResult RunOnFloppy(const DosImage& image, const std::vector<InfectedSample>& samples,
                      const std::vector<std::pair<std::string, Bytes>>& others) {
    for (const InfectedSample& sample : samples) {
        CopyIn(image, sample.infected, sample.name);
    }
    for (const auto& [name, contents] : others) {
        CopyIn(image, contents, name);
    }
    return RunVelmo(
        {"--batch", "--console", "terminal", "--disk", "A=" + image.image.string(), "a:"});
}

TEST(FileChecksRun, Trojecto872InHostsOf32763BytesOrMoreIsRepairedInAFloppyImage) {
    TempDir dir;
    const DosImage image = MakeMkfsFloppyImage(dir / "a.img");
    std::vector<InfectedSample> samples;
    for (const std::size_t host_bytes : {32762U, 32763U, 40000U, 65000U}) {
        const Bytes host = HostCom(host_bytes);
        samples.push_back({"T" + std::to_string(host_bytes) + ".COM", host, InfectTrojecto872(host),
                           "Contam. TROJECTO 872  [*RETIRADO*]  "});
    }
    const RunResult run = RunOnFloppy(image, samples, {});
    ExpectEverySampleReported(run, "A:", samples);
    for (const InfectedSample& sample : samples) {
        EXPECT_THAT(CopyOut(image, sample.name), SameBytes(sample.clean)) << sample.name;
    }
    const auto [clean, report] = FsckClean(image);
    EXPECT_TRUE(clean) << report;
}

TEST(FileChecksRun, AProgramWhoseEntryReadsAsAFreddyDecryptorIsLeftAloneInAFloppyImage) {
    TempDir dir;
    const DosImage image = MakeMkfsFloppyImage(dir / "a.img");
    // Beside it, a real infection of a host whose entry is its last byte, just before the cut.
    Bytes host = HostExe(1600);
    Put16(host, 0x14, 0x001F);
    Put16(host, 0x16, 0x0060);
    const std::vector<InfectedSample> samples = {
        {"FREDDY.EXE", host, InfectFreddyExe(host), "Contam.FREDDY KRUEGER  [* RETIRADO *]"}};
    const Bytes lookalike = FreddyLookalikeExe();
    const RunResult run = RunOnFloppy(image, samples, {{"TV.EXE", lookalike}});
    ExpectEverySampleReported(run, "A:", samples);
    EXPECT_THAT(run.standard_output, HasSubstr(OnTerminal(std::string("A:\\TV.EXE"))));
    EXPECT_THAT(CopyOut(image, "TV.EXE"), SameBytes(lookalike));
    EXPECT_THAT(CopyOut(image, "FREDDY.EXE"), SameBytes(host));
    const auto [clean, report] = FsckClean(image);
    EXPECT_TRUE(clean) << report;
}

// The fatal file report as the terminal shows it, right after the detection text.
std::string FatalReport() {
    return OnTerminal(
        "\n\n\a\a>>> ERRO FATAL: LENDO/GRAVANDO DISCO ! \n"
        "CAUSA PROVAVEL: \n"
        "  - Write Protect (Etiqueta contra Gravacao. )\n"
        "  - Unidade de gravacao no arquivo danificada. \n"
        "COMO RESOLVER: \n"
        "  - Retire a Etiqueta contra Gravacao (WriteProtect)\n"
        "  - Corrija o setor do disco ou apague o arquivo ou \n"
        "\n"
        "Persistindo o erro Ligue par HOT-LINE de seu revendedor.\n");
}

std::string DetectionLine(const std::string& drive, const InfectedSample& sample) {
    const std::string line = CandidateLine(drive, sample);
    return line.substr(0, line.find("[*") - 1);
}

void ExpectFatalAtTheFirstWrite(const RunResult& run, const std::string& drive,
                                const InfectedSample& sample) {
    EXPECT_EQ(run.exit_code, 1) << run.standard_error;
    EXPECT_THAT(run.standard_output,
                testing::EndsWith(OnTerminal(DetectionLine(drive, sample)) + FatalReport()));
    EXPECT_THAT(run.standard_output, Not(HasSubstr("RETIRADO")));
    EXPECT_THAT(run.standard_output, Not(HasSubstr("Encontrado:")));
}

TEST(FileChecksRun, AFileTheUserCannotMakeWritableEndsTheProgramAtItsFirstRepairWrite) {
    // Another user's file that we may read but not write, and whose write permission we may
    // not give ourselves without the capability to override permissions.
    constexpr uid_t nobody = 65534;
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files away";
    }
    for (const InfectedSample& sample : InfectedSamples()) {
        SCOPED_TRACE(sample.name);
        TempDir dir;
        const auto file = dir / sample.name;
        WriteFile(file, sample.infected);
        ASSERT_EQ(::chown(file.c_str(), nobody, nobody), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        const RunResult run = RunVelmo(
            {"--batch", "--console", "terminal", "--folder", "E=" + dir.path().string(), "e:"},
            {.standard_input = {}, .drop_dac_override = true});
        ExpectFatalAtTheFirstWrite(run, "E:", sample);
        EXPECT_THAT(ReadFile(file), SameBytes(sample.infected));
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644U);
    }
}

TEST(FileChecksRun, AWriteProtectedImageEndsTheProgramAtTheFirstRepairWrite) {
    for (const InfectedSample& sample : InfectedSamples()) {
        SCOPED_TRACE(sample.name);
        TempDir dir;
        const auto path = dir / "a.img";
        const DosImage image = MakeMkfsFloppyImage(path);
        CopyIn(image, sample.infected, sample.name);
        const Bytes before = ReadFile(path);
        const RunResult run = RunVelmo({"--batch", "--read-only", "--console", "terminal", "--disk",
                                        "A=" + path.string(), "a:"});
        ExpectFatalAtTheFirstWrite(run, "A:", sample);
        EXPECT_THAT(ReadFile(path), SameBytes(before));
    }
}

TEST(FileChecksRun, TheSampleFloppyHoldsTheSampleFolder) {
    TempDir dir;
    MakeSampleFolder(dir / "folder");
    AddInfectedSamples(dir / "folder");
    MakeFloppyOfFolder(dir / "files-floppy.img", dir / "folder");
    EXPECT_FALSE(fs::exists(dir / "files-floppy.img.mtoolsrc"));
    const DosImage image = MtoolsImage(dir / "files-floppy.img");
    EXPECT_EQ(ReadFatLayout(image.image).total_sectors, 2880U);
    for (const InfectedSample& sample : InfectedSamples()) {
        EXPECT_THAT(CopyOut(image, "PROGS/" + sample.name), SameBytes(sample.infected))
            << sample.name;
    }
    EXPECT_THAT(CopyOut(image, "DOS/EDIT.COM"),
                SameBytes(ReadFile(dir / "folder" / "DOS" / "EDIT.COM")));
    const auto [clean, report] = FsckClean(image);
    EXPECT_TRUE(clean) << report;
}

}  // namespace
}  // namespace velmo::test
