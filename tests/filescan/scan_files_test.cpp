#include "filescan/scan_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "filescan/guarded_io.h"
#include "machine/checked.h"
#include "machine/host/folder_volume.h"
#include "machine/host/host_dos.h"
#include "support/fake_machine.h"
#include "support/fixtures.h"
#include "support/folder_drive.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What the fake checks saw, so a test can tell which set got which file.
struct SeenFile {
    // 'C' for the first check set, 'E' for the second.
    char set;
    std::string first_bytes;
};
std::vector<SeenFile> seen;  // NOLINT: the checks are plain functions and report here

// Seeks to the start first, so the result does not depend on where an earlier check left the file.
// Up to 8 bytes are read and the string is cut to the count, so an empty file gives an empty
// string. The position is left behind the bytes read.
std::string FirstBytes(Machine& machine, FileHandle file) {
    std::array<std::uint8_t, 8> bytes{};
    SeekFile(machine, file, 0);
    const std::uint16_t count = GuardedRead(machine, file, bytes);
    return std::string(bytes.begin(), bytes.begin() + count);
}

// Returning false reports nothing found, so this check records the file without changing the count
// of infected ones.
bool SeeCom(Machine& machine, FileHandle file) {
    seen.push_back({'C', FirstBytes(machine, file)});
    return false;
}

bool SeeExe(Machine& machine, FileHandle file) {
    seen.push_back({'E', FirstBytes(machine, file)});
    return false;
}

// Finds files that begin with "VIRUS", says so and rewrites their first byte in place.
bool FindVirus(Machine& machine, FileHandle file) {
    // A file shorter than five bytes cannot match, because the string holds only what was read.
    if (FirstBytes(machine, file).rfind("VIRUS", 0) != 0) {
        return false;
    }
    WriteText(machine, "Cont. TESTE");
    // FirstBytes has moved the position: for "VIRUS one" it stands at 8, and without this seek the
    // new byte would replace the last letter instead of the first.
    SeekFile(machine, file, 0);
    const std::array<std::uint8_t, 1> cured = {'v'};
    GuardedWrite(machine, file, cured);
    // Reached only if the write returned. When the write fails for good, the row ends after the
    // first text, as the write-protected test expects.
    WriteText(machine, " [*RETIRADO*] ");
    return true;
}

class ScanFilesTest : public ::testing::Test {
protected:
    // The list is global and would otherwise carry entries from one test into the next when they
    // share a process.
    void SetUp() override { seen.clear(); }
};

TEST_F(ScanFilesTest, EmptyDriveGivesTheSummaryAlone) {
    MemoryDrive drive;
    EXPECT_EQ(drive.Scan(), -1);
    EXPECT_EQ(drive.fake.console.Log(),
              "3- ARQUIVOS_: Aguarde Verificando..\n\nEncontrado:[ 0 ] Contaminado(s).\n");
}

TEST_F(ScanFilesTest, WalkShowsEachDirectorysFilesThenItsSubdirectoriesDepthFirst) {
    MemoryDrive drive({
        DosFile("B.COM", "b"),
        DosFile("A.EXE", "MZa"),
        DosFile("LEIAME.TXT", "texto"),
        DosFile("SUB1\\X.COM", "x"),
        DosFile("SUB1\\DEEP\\Y.SYS", "y"),
        DosFile("SUB2\\Z.BIN", "z"),
        DosFile("SUB2\\NOTAS.DOC", "n"),
        // Inside a directory whose name carries a program extension every entry is a candidate.
        DosFile("GAMES.EXE\\README.TXT", "r"),
    });

    EXPECT_EQ(drive.Scan({SeeCom, SeeExe}), -1);
    EXPECT_THAT(drive.ShownNames(),
                ElementsAre("E:\\A.EXE", "E:\\B.COM", "E:\\GAMES.EXE", "E:\\GAMES.EXE\\.",
                            "E:\\GAMES.EXE\\..", "E:\\GAMES.EXE\\README.TXT", "E:\\SUB1\\X.COM",
                            "E:\\SUB1\\DEEP\\Y.SYS", "E:\\SUB2\\Z.BIN"));
    // The three directory entries cannot be opened; their error lines stay, in order.
    const std::string log = drive.fake.console.Log();
    EXPECT_THAT(log, HasSubstr("E:\\GAMES.EXE" + std::string(28, '.') +
                               "ERRO Leitura Arquivo[E:\\GAMES.EXE]5\n"));
    EXPECT_THAT(log, HasSubstr("ERRO Leitura Arquivo[E:\\GAMES.EXE\\.]5\n"));
    EXPECT_THAT(log, HasSubstr("ERRO Leitura Arquivo[E:\\GAMES.EXE\\..]5\n"));
    EXPECT_THAT(log, HasSubstr("\nEncontrado:[ 0 ] Contaminado(s).\n"));
    EXPECT_THAT(log, Not(HasSubstr("Interrompida")));
    ASSERT_EQ(seen.size(), 6U);
}

TEST_F(ScanFilesTest, OnlyTheMZSignatureMakesAFileEXEFormat) {
    MemoryDrive drive({
        DosFile("1.COM", "MZ com header"),
        DosFile("2.EXE", "ZM not an exe"),
        DosFile("3.EXE", "M"),
        DosFile("4.SYS", ""),
        DosFile("5.OVL", "MZ"),
    });
    EXPECT_EQ(drive.Scan({SeeCom, SeeExe}), -1);
    ASSERT_EQ(seen.size(), 5U);
    std::string sets;
    for (const SeenFile& file : seen) {
        sets += file.set;
    }
    EXPECT_EQ(sets, "ECCCE");
    EXPECT_EQ(seen[0].first_bytes, "MZ com h");
}

TEST_F(ScanFilesTest, CandidateTestIsCaseSensitiveOverTheWholeName) {
    for (const auto& [name, candidate] : std::vector<std::pair<std::string, bool>>{
             {"E:\\GAME.COM", true},
             {"E:\\GAME.EXE", true},
             {"E:\\IO.SYS", true},
             {"E:\\GAME.OVL", true},
             {"E:\\WIN.DLL", true},
             {"E:\\DATA.BIN", true},
             {"E:\\GAME.EXE\\README.TXT", true},
             {"E:\\GAME.COMX", true},
             {"E:\\GAME.com", false},
             {"E:\\README.TXT", false},
             {"E:\\COM", false},
             {"E:\\GAMECOM", false},
             {"E:\\GAME.CO", false},
             {"E:\\GAME.", false},
             {"E:\\V1.0\\GAME.EXE", true},
             {"E:\\GAME.C.COM", true},
             {"E:\\GAME.EXE.", true},
         }) {
        EXPECT_EQ(IsCandidate(name), candidate) << name;
    }
}

TEST_F(ScanFilesTest, NamesUpTo38CharactersAreFilledWithDotsToColumn41) {
    // E:\ (3) + directories of 8 and "\" + a name: full names of 37 to 40 characters.
    const std::string deep = "AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\";
    MemoryDrive drive({
        DosFile(deep + "AB.COM", "1"),      // 36 characters
        DosFile(deep + "ABCD.COM", "1"),    // 38
        DosFile(deep + "ABCDE.COM", "1"),   // 39
        DosFile(deep + "ABCDEF.COM", "1"),  // 40
    });
    EXPECT_EQ(drive.Scan(), -1);
    const auto& texts = drive.fake.console.texts;
    std::map<std::string, std::string> dots_after;
    for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        if (texts[i].rfind("E:\\", 0) == 0) {
            dots_after[texts[i]] = texts[i + 1];
        }
    }
    const std::string prefix = "E:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\";
    EXPECT_EQ(dots_after[prefix + "AB.COM"], "....");
    EXPECT_EQ(dots_after[prefix + "ABCD.COM"], "..");
    EXPECT_EQ(dots_after[prefix + "ABCDE.COM"], "");
    EXPECT_EQ(dots_after[prefix + "ABCDEF.COM"], "");
}

TEST_F(ScanFilesTest, FoundFilesStayOnTheScreenAndAreCountedWithOneBeepEach) {
    MemoryDrive drive({
        DosFile("A.COM", "VIRUS one"),
        DosFile("B.COM", "clean"),
        DosFile("C.COM", "VIRUS two"),
        DosFile("D.COM", "clean"),
    });
    EXPECT_EQ(drive.Scan({FindVirus, FindVirus}), -1);
    EXPECT_EQ(drive.fake.speaker.beeps, 2);
    EXPECT_THAT(drive.BytesOf("A.COM"),
                SameBytes(Bytes({'v', 'I', 'R', 'U', 'S', ' ', 'o', 'n', 'e'})));
    EXPECT_EQ(drive.fake.console.Log(),
              "3- ARQUIVOS_: Aguarde Verificando..\n"
              "E:\\A.COM" +
                  std::string(32, '.') +
                  "Cont. TESTE [*RETIRADO*]\n"
                  "E:\\C.COM" +
                  std::string(32, '.') +
                  "Cont. TESTE [*RETIRADO*]\n"
                  "\n"
                  "Encontrado:[ 2 ] Contaminado(s).\n");
}

TEST_F(ScanFilesTest, CleanCandidateIsOverwrittenByTheNext) {
    MemoryDrive drive({DosFile("LONGNAME.COM", "clean"), DosFile("Z.COM", "clean")});
    EXPECT_EQ(drive.Scan(), -1);
    const auto& texts = drive.fake.console.texts;
    EXPECT_EQ(std::count(texts.begin(), texts.end(), " [ NADA ENCONTRADO ]         "), 2);
    // After the second candidate and before the wipe, the progress row held the last name only
    // where the first one was: the wipe then leaves an empty row.
    EXPECT_EQ(drive.fake.console.Log(),
              "3- ARQUIVOS_: Aguarde Verificando..\n\nEncontrado:[ 0 ] Contaminado(s).\n");
}

// The host's own modes and write protection: on a host folder.

TEST_F(ScanFilesTest, ReadOnlyCandidateIsExaminedWritableAndGetsItsExactModeBack) {
    FolderDrive drive;
    const fs::path file = drive.dir / "A.COM";
    WriteFile(file, std::string("VIRUS"));
    // An unusual mode, with no write permission for the owner but with it for the group, so that
    // putting back some common default would be noticed.
    ASSERT_EQ(::chmod(file.c_str(), 0464), 0);
    EXPECT_EQ(drive.Scan({FindVirus, FindVirus}), -1);
    // The repair write went through: the file was open for reading and writing.
    EXPECT_EQ(ReadFile(file).front(), 'v');
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(status.st_mode & 07777, 0464U);
}

TEST_F(ScanFilesTest, PlainFileAttributeIsNotTouched) {
    FolderDrive drive;
    const fs::path file = drive.dir / "A.COM";
    WriteFile(file, std::string("clean"));
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(drive.Scan(), -1);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Equal modes alone would not prove the point, since a change that was later undone looks the
    // same. Any chmod renews the inode's change time, even one that sets the mode already there,
    // so the times are compared too.
    EXPECT_EQ(after.st_mode, before.st_mode);
    // No attribute change was made at all: the inode was not changed.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(ScanFilesTest, KeyStopsTheWalkAfterTheCurrentDirectorysCandidates) {
    MemoryDrive drive({DosFile("A.COM", "a"), DosFile("B.COM", "b"), DosFile("SUB\\C.COM", "c")});
    drive.fake.keyboard.key_waiting_after_polls = 0;
    EXPECT_EQ(drive.Scan(), -1);
    EXPECT_THAT(drive.ShownNames(), ElementsAre("E:\\A.COM", "E:\\B.COM"));
    EXPECT_EQ(drive.fake.console.Log(),
              "3- ARQUIVOS_: Aguarde Verificando..\n"
              "< Procura Interrompida pelo Usuario.. >\n"
              "\n"
              "Encontrado:[ 0 ] Contaminado(s).\n");
    // The key was not taken.
    EXPECT_EQ(drive.fake.keyboard.polls, 1);
}

TEST_F(ScanFilesTest, KeyDuringASubdirectoryStopsBeforeTheNextOne) {
    MemoryDrive drive({DosFile("ONE\\A.COM", "a"), DosFile("TWO\\B.COM", "b")});
    // Step 1 descends into ONE (its candidates are examined there); step 2's poll sees the key.
    drive.fake.keyboard.key_waiting_after_polls = 1;
    EXPECT_EQ(drive.Scan(), -1);
    EXPECT_THAT(drive.ShownNames(), ElementsAre("E:\\ONE\\A.COM"));
    EXPECT_THAT(drive.fake.console.Log(), HasSubstr("< Procura Interrompida pelo Usuario.. >"));
}

TEST_F(ScanFilesTest, DirectoryWithOnlyDotEntriesReturnsToItsParent) {
    MemoryDrive drive({DosDirectory("EMPTY"), DosFile("FULL\\A.COM", "a")});
    EXPECT_EQ(drive.Scan(), -1);
    EXPECT_THAT(drive.ShownNames(), ElementsAre("E:\\FULL\\A.COM"));
}

TEST_F(ScanFilesTest, TooDeepATreeEndsWithTheDirectoryItCannotList) {
    // Directories of one name nested far deeper than a DOS path reaches.
    std::string deep;
    for (int level = 0; level < 60; ++level) {
        deep += "X\\";
    }
    // The deepest directory that can still be listed whole: "E:\X\...\X\*.*" is 79 long.
    std::string last;
    for (int level = 0; level < 36; ++level) {
        last += "X\\";
    }
    const std::string last_name = "E:\\" + last;
    MemoryDrive drive({DosFile(deep + "FUNDO.COM", "f"), DosFile("X\\X\\RASO.COM", "r"),
                       DosFile(last + "ULTIMO.COM", "u")});
    EXPECT_EQ(drive.Scan(), -1);
    const std::vector<std::string> names = drive.ShownNames();
    EXPECT_THAT(names, ElementsAre("E:\\X\\X\\RASO.COM", last_name + "ULTIMO.COM"));
    std::string log = drive.fake.console.Log();
    // The error line is longer than a screen row: it wraps.
    std::erase(log, '\n');
    // The first directory whose listing pattern, "E:" + path + "*.*", passes 79 characters.
    std::string path = "\\";
    while (2 + path.size() + 3 <= 79) {
        path += "X\\";
    }
    EXPECT_THAT(log, HasSubstr("ERRO Leitura Diretorio[E:" + path + "]"));
    EXPECT_THAT(log, testing::EndsWith("Encontrado:[ 0 ] Contaminado(s)."));
}

TEST_F(ScanFilesTest, RepairWriteOnAWriteProtectedDriveEndsThroughTheFatalFileReport) {
    FolderDrive drive(true);
    const fs::path file = drive.dir / "A.COM";
    WriteFile(file, std::string("VIRUS"));
    EXPECT_EQ(drive.Scan({FindVirus, FindVirus}), 1);
    EXPECT_THAT(ReadFile(file), SameBytes(Bytes({'V', 'I', 'R', 'U', 'S'})));
    EXPECT_EQ(drive.fake.console.Log(),
              "3- ARQUIVOS_: Aguarde Verificando..\n"
              "E:\\A.COM" +
                  std::string(32, '.') +
                  "Cont. TESTE\n"
                  "\n"
                  ">>> ERRO FATAL: LENDO/GRAVANDO DISCO !\n"
                  "CAUSA PROVAVEL:\n"
                  "  - Write Protect (Etiqueta contra Gravacao. )\n"
                  "  - Unidade de gravacao no arquivo danificada.\n"
                  "COMO RESOLVER:\n"
                  "  - Retire a Etiqueta contra Gravacao (WriteProtect)\n"
                  "  - Corrija o setor do disco ou apague o arquivo ou\n"
                  "\n"
                  "Persistindo o erro Ligue par HOT-LINE de seu revendedor.\n");
    // The texts go out exactly, trailing blanks and bells included.
    const auto& texts = drive.fake.console.texts;
    EXPECT_THAT(texts, testing::Contains("\a\a>>> ERRO FATAL: LENDO/GRAVANDO DISCO ! "));
    EXPECT_THAT(texts, testing::Contains("  - Corrija o setor do disco ou apague o arquivo ou "));
}

TEST_F(ScanFilesTest, FailedConsoleWriteEndsWithTheRuntimeErrorReport) {
    MemoryDrive drive;
    drive.fake.console.fail_writes = true;
    EXPECT_EQ(drive.Scan(), 162);
}

}  // namespace
}  // namespace velmo::test
