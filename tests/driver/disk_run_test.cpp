// The real binary on disk images: the files inside are scanned, image paths named as drives are
// attached by their size, a disk without a FAT file system still has its boot record scanned,
// write protection holds, the file system is left consistent, and every pass looks afresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "machine/bytes.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/report_records.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The line the file phase leaves for a clean file: the name, dots to column 40, the verdict.
std::string CleanLine(const std::string& name) {
    // A:\JOGO1.COM has 12 characters and gets 28 dots. A name of 40 or more gets none; without the
    // test the unsigned subtraction would wrap round to a huge count.
    return name + std::string(name.size() < 40 ? 40 - name.size() : 0, '.') +
           " [ NADA ENCONTRADO ]";
}

// Counts matches that do not overlap, going on after the end of each one. The part must not be
// empty: the search would then find the same position for ever.
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// mkfs.fat -C: a floppy image of that size.
DosImage MakeFloppy(const fs::path& path, int size_kib) {
    // With -C the tool creates the file itself and refuses one that exists, so each image needs a
    // fresh path. The size is in KiB.
    RunToolOrThrow({"mkfs.fat", "-C", path.string(), std::to_string(size_kib)});
    return MtoolsImage(path);
}

// Candidates at the root and in a subdirectory, and a file that is no candidate.
void PutFiles(const DosImage& image, const std::string& tag) {
    // The tag goes into the file names and into the programs' contents, so images attached in one
    // run can be told apart in the output.
    CopyIn(image, CleanComProgram("Jogo " + tag), "JOGO" + tag + ".COM");
    CopyIn(image, Bytes{'l', 'e', 'i', 'a'}, "LEIAME" + tag + ".TXT");
    MakeDir(image, "JOGOS" + tag);
    CopyIn(image, CleanExeProgram("Xadrez " + tag), "JOGOS" + tag + "\\XADREZ.EXE");
}

// The names the file phase shows for what PutFiles put on drive `letter`.
std::vector<std::string> CandidatesOf(char letter, const std::string& tag) {
    // For A and tag 1 this gives A:\JOGO1.COM and A:\JOGOS1\XADREZ.EXE. The text file is left out
    // because the scan should not show it. The names must be kept in step with PutFiles.
    const std::string root = std::string(1, letter) + ":\\";
    return {root + "JOGO" + tag + ".COM", root + "JOGOS" + tag + "\\XADREZ.EXE"};
}

TEST(DiskRun, BatchScanOfAnImageDriveScansTheFilesInside) {
    TempDir dir;
    struct Case {
        const char* what;
        char letter;
        std::function<DosImage(const fs::path&)> make;
    };
    // Each image goes on another letter, so the four rounds cover both floppy drives and both hard
    // disks.
    for (const Case& c :
         {Case{"1.44 MB floppy", 'A', [](const fs::path& p) { return MakeFloppy(p, 1440); }},
          Case{"360 KiB floppy", 'B', [](const fs::path& p) { return MakeFloppy(p, 360); }},
          Case{"FAT16 partition", 'C',
               [](const fs::path& p) { return MakeHardDiskImage(p, 20, 16); }},
          Case{"FAT32 partition", 'D', [](const fs::path& p) {
                   return MakeHardDiskImage(p, 80, 32, HardDiskOptions{.first_sector = 2048});
               }}}) {
        const auto path = dir / (std::string(c.what) + ".img");
        const DosImage image = c.make(path);
        PutFiles(image, "1");
        const std::string disk = std::string(1, c.letter) + "=" + path.string();
        // The disk is attached with an upper-case letter and named in lower case, as in A= and a:.
        // The two must meet, and the header must repeat the lower-case form.
        const std::string drive = std::string(1, static_cast<char>(c.letter - 'A' + 'a')) + ":";

        const RunResult plain = RunVelmo({"--batch", "--console", "plain", "--disk", disk, drive});
        EXPECT_EQ(plain.exit_code, 0) << c.what;
        EXPECT_EQ(plain.standard_error, "") << c.what;
        const auto lines = Lines(plain.standard_output);
        EXPECT_THAT(lines, Contains("Unidade: (" + drive + ")")) << c.what;
        // Contains compares whole lines, so extra text on the same row would fail the check.
        EXPECT_THAT(lines, Contains("2- DISCO____: [ NADA ENCONTRADO ]")) << c.what;
        EXPECT_THAT(lines, Contains("3- ARQUIVOS_: Aguarde Verificando..")) << c.what;
        EXPECT_THAT(lines, Contains("Encontrado:[ 0 ] Contaminado(s).")) << c.what;

        // The terminal shows every candidate's line before the next overwrites it.
        const RunResult shown =
            RunVelmo({"--batch", "--console", "terminal", "--disk", disk, drive});
        EXPECT_EQ(shown.exit_code, 0) << c.what;
        for (const std::string& name : CandidatesOf(c.letter, "1")) {
            EXPECT_THAT(shown.standard_output, HasSubstr(CleanLine(name))) << c.what;
        }
        EXPECT_THAT(shown.standard_output, Not(HasSubstr("LEIAME"))) << c.what;
    }
}

// Letters follow from the size of the image: floppy images take A and B, larger ones C and D, in
// the order in which they are named. A letter already given by --disk is skipped, and an image
// that already has a letter keeps it.
TEST(DiskRun, ImagePathsNamedAsDrivesAreAttachedByTheirSize) {
    TempDir dir;
    const auto floppy1 = dir / "um.img";
    const auto floppy2 = dir / "dois.img";
    const auto hard1 = dir / "disco.img";
    const auto hard2 = dir / "outro.img";
    PutFiles(MakeFloppy(floppy1, 1440), "1");
    PutFiles(MakeFloppy(floppy2, 720), "2");
    PutFiles(MakeHardDiskImage(hard1, 10, 16), "3");
    PutFiles(MakeHardDiskImage(hard2, 10, 16), "4");

    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        // What each tag's files are scanned as, and how many times.
        std::vector<std::tuple<std::string, char, std::size_t>> scanned;
        // The drive parameters expected in the headers. An image that is only given to --disk has
        // no section of its own, so the last case expects one header and not two.
        std::vector<std::string> sections;
    };
    // The paths go into vectors of strings through the implicit conversion of fs::path, whose
    // native string is std::string on POSIX. In the case where A: is taken, the second floppy
    // holds A through --disk, the first one moves to B, and a: then scans the second.
    const std::vector<Case> cases = {
        {"a floppy", {floppy1}, {{"1", 'A', 1}}, {floppy1}},
        {"a hard disk", {hard1}, {{"3", 'C', 1}}, {hard1}},
        {"the same floppy twice", {floppy1, floppy1}, {{"1", 'A', 2}}, {floppy1, floppy1}},
        {"two floppies", {floppy1, floppy2}, {{"1", 'A', 1}, {"2", 'B', 1}}, {floppy1, floppy2}},
        {"a floppy after A: is taken",
         {"--disk", "A=" + floppy2.string(), floppy1, "a:"},
         {{"1", 'B', 1}, {"2", 'A', 1}},
         {floppy1, "a:"}},
        {"two hard disks and a floppy",
         {hard1, floppy1, hard2},
         {{"3", 'C', 1}, {"1", 'A', 1}, {"4", 'D', 1}},
         {hard1, floppy1, hard2}},
        {"the same hard disk given as --disk and by path",
         {"--disk", "D=" + hard1.string(), hard1},
         {{"3", 'D', 1}},
         {hard1}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> line = {"--batch", "--console", "terminal"};
        line.insert(line.end(), c.arguments.begin(), c.arguments.end());
        const RunResult run = RunVelmo(line);
        EXPECT_EQ(run.exit_code, 0) << c.what << ": " << run.standard_error;
        for (const auto& [tag, letter, times] : c.scanned) {
            for (const std::string& name : CandidatesOf(letter, tag)) {
                // The exact count catches a drive scanned too often as well as one left out: a
                // floppy named twice must show each of its candidates twice.
                EXPECT_EQ(Occurrences(run.standard_output, CleanLine(name)), times)
                    << c.what << ": " << name;
            }
        }
        // The headers show the parameters as typed, in order.
        std::vector<std::string> headers;
        for (const std::string& row : Lines(run.standard_output)) {
            if (row.starts_with("Unidade: (")) {
                // In terminal mode a row can end in padding and a carriage return, which are cut
                // off before comparing. The row is known to start with the header text, so there
                // is always a character to stop at.
                headers.push_back(row.substr(0, row.find_last_not_of("\r ") + 1));
            }
        }
        std::vector<std::string> expected;
        for (const std::string& typed : c.sections) {
            expected.push_back("Unidade: (" + typed + ")");
        }
        // Comparing the whole lists checks the order and the number of sections together.
        EXPECT_EQ(headers, expected) << c.what;
    }
}

TEST(DiskRun, GeometryCanBeGivenForAnImageNamedAsADrive) {
    TempDir dir;
    const auto floppy = dir / "um.img";
    const auto hard = dir / "disco.img";
    PutFiles(MakeFloppy(floppy, 1440), "1");
    PutFiles(MakeHardDiskImage(hard, 10, 16), "3");
    // Both geometries stand before the images they describe, so they can be matched to a disk only
    // once the whole line is read and the letters are given out. For the floppy, 80 x 2 x 18 is
    // 2880 sectors of 512 bytes, which is exactly 1440 KiB.
    const RunResult run = RunVelmo({"--batch", "--console", "terminal", "--geometry", "C=20,16,63",
                                    "--geometry", "A=80,2,18", hard, floppy});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(run.standard_output, HasSubstr(CleanLine("C:\\JOGO3.COM")));
    EXPECT_THAT(run.standard_output, HasSubstr(CleanLine("A:\\JOGO1.COM")));
    // A letter that no image took is still an error of the command line.
    const RunResult unattached =
        RunVelmo({"--batch", "--geometry", "D=20,16,63", hard.string(), floppy.string()});
    EXPECT_EQ(unattached.exit_code, 64);
    EXPECT_EQ(unattached.standard_output, "");
}

TEST(DiskRun, DriveWithoutFatIsScannedForItsBootRecordAndSaysItsFilesWereNot) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string file;
        char letter;
        std::function<void(const fs::path&)> make;
    };
    for (const Case& c : {
             Case{"unformatted floppy", "vazio.img", 'A',
                  [](const fs::path& p) {
                      WriteFile(p, Bytes());
                      // Growing the empty file fills it with zeros, so the image has the size of a
                      // floppy but no boot record and no FAT.
                      fs::resize_file(p, 1440 * 1024);
                  }},
             Case{"hard disk with a foreign partition", "linux.img", 'C',
                  [](const fs::path& p) {
                      WriteFile(p, Bytes());
                      fs::resize_file(p, 10 * 1024 * 1024);
                      // Type 83 is a Linux partition: the disk has a valid partition table, but no
                      // entry that DOS would read as a drive.
                      RunToolOrThrow({"sfdisk", "--quiet", p.string()},
                                     {.standard_input = "label: dos\nstart=2048, type=83\n"});
                  }},
             Case{"hard disk whose FAT partition is blank", "branco.img", 'C',
                  [](const fs::path& p) {
                      WriteFile(p, Bytes());
                      fs::resize_file(p, 10 * 1024 * 1024);
                      // Type 6 announces FAT16, but the partition is never formatted. The table
                      // promises a file system and the sectors behind it are all zeros.
                      RunToolOrThrow({"sfdisk", "--quiet", p.string()},
                                     {.standard_input = "label: dos\nstart=63, type=6\n"});
                  }},
         }) {
        const auto path = dir / c.file;
        c.make(path);
        const RunResult run = RunVelmo({"--batch", "--console", "plain", path.string()});
        // Files that could not be scanned do not change the exit code; the line on standard error
        // is the only sign of it that is checked here.
        EXPECT_EQ(run.exit_code, 0) << c.what;
        const auto lines = Lines(run.standard_output);
        EXPECT_THAT(lines, Contains("Unidade: (" + path.string() + ")")) << c.what;
        EXPECT_THAT(lines, Contains("2- DISCO____: [ NADA ENCONTRADO ]")) << c.what;
        EXPECT_THAT(lines, Contains("3- ARQUIVOS_: Aguarde Verificando..")) << c.what;
        const auto errors = Lines(run.standard_error);
        // Fatal, because the checks below index the first line, and a second line would mean the
        // drive was reported more than once.
        ASSERT_EQ(errors.size(), 1U) << c.what << ": " << run.standard_error;
        EXPECT_THAT(errors[0], HasSubstr(std::string(1, c.letter) + ":")) << c.what;
        EXPECT_THAT(errors[0], HasSubstr("not scanned")) << c.what;
    }
}

// A FAT32 image made by mkfs.fat whose directory BIG holds 70,000 entries in one chain: ".",
// "..", PRIMEIRO.COM, empty files, and ULTIMO.COM in the last slot. mcopy gives BIG (made as a
// file of that length) and the two programs their clusters; their entries are then moved.
void MakeSeventyThousandEntryDirectory(const fs::path& path) {
    constexpr std::uint32_t slots = 70000;
    WriteFile(path, Bytes());
    fs::resize_file(path, 40 * 1024 * 1024);
    RunToolOrThrow({"mkfs.fat", "-F", "32", "-s", "1", "-S", "512", path.string()});
    const DosImage image = MtoolsImage(path);
    CopyIn(image, Bytes(std::size_t{slots} * 32, 0), "BIG.DAT");
    CopyIn(image, CleanComProgram("Primeiro"), "PRIMEIRO.COM");
    CopyIn(image, CleanComProgram("Ultimo"), "ULTIMO.COM");

    Bytes bytes = ReadFile(path);
    const std::span<std::uint8_t> all(bytes);
    const std::uint64_t reserved = load_le16(all, 0x0E);
    const std::uint64_t fat_sectors = load_le32(all, 0x24);
    const std::uint64_t first_data = reserved + bytes[0x10] * fat_sectors;
    const auto cluster_offset = [&](std::uint32_t cluster) {
        return (first_data + cluster - 2) * 512;
    };
    const std::span<std::uint8_t> root = all.subspan(cluster_offset(load_le32(all, 0x2C)), 512);
    const auto entry_of = [&](const std::string& field) {
        for (std::size_t at = 0; at < root.size(); at += 32) {
            if (std::equal(field.begin(), field.end(), root.begin() + static_cast<long>(at))) {
                return root.subspan(at, 32);
            }
        }
        throw std::runtime_error(field + " is not in the root");
    };
    const std::span<std::uint8_t> big = entry_of("BIG     DAT");
    const std::span<std::uint8_t> first = entry_of("PRIMEIROCOM");
    const std::span<std::uint8_t> last = entry_of("ULTIMO  COM");
    const std::uint32_t big_cluster = static_cast<std::uint32_t>(load_le16(big, 0x1A)) |
                                      (static_cast<std::uint32_t>(load_le16(big, 0x14)) << 16);

    std::vector<std::uint8_t> directory(std::size_t{slots} * 32, 0);
    const auto put = [&](std::uint32_t slot, const std::string& field, std::uint8_t attribute,
                         std::uint32_t cluster) {
        const std::span<std::uint8_t> entry = std::span(directory).subspan(slot * 32, 32);
        std::copy(field.begin(), field.end(), entry.begin());
        entry[0x0B] = attribute;
        store_le16(entry, 0x14, static_cast<std::uint16_t>(cluster >> 16));
        store_le16(entry, 0x16, 0x6000);
        store_le16(entry, 0x18, 0x5A21);
        store_le16(entry, 0x1A, static_cast<std::uint16_t>(cluster & 0xFFFF));
    };
    put(0, ".          ", 0x10, big_cluster);
    put(1, "..         ", 0x10, 0);
    std::copy(first.begin(), first.end(), directory.begin() + 2 * 32);
    for (std::uint32_t slot = 3; slot + 1 < slots; ++slot) {
        std::string digits = std::to_string(slot);
        put(slot, "F" + std::string(7 - digits.size(), '0') + digits + "TXT", 0x20, 0);
    }
    std::copy(last.begin(), last.end(), directory.end() - 32);
    first[0] = 0xE5;
    last[0] = 0xE5;
    std::copy_n("BIG        ", 11, big.begin());
    big[0x0B] = 0x10;
    store_le32(big, 0x1C, 0);

    // BIG's chain, as mcopy laid it out.
    const std::span<std::uint8_t> fat = all.subspan(reserved * 512, fat_sectors * 512);
    std::uint32_t cluster = big_cluster;
    for (std::size_t done = 0; done < directory.size(); done += 512) {
        std::copy_n(directory.begin() + static_cast<long>(done), 512,
                    bytes.begin() + static_cast<long>(cluster_offset(cluster)));
        cluster = load_le32(fat, std::size_t{cluster} * 4) & 0x0FFFFFFF;
    }
    WriteFile(path, bytes);
}

TEST(DiskRun, DirectoryOfSeventyThousandEntriesStopsWhereDosStopsItAndSaysSo) {
    TempDir dir;
    const fs::path path = dir / "big.img";
    MakeSeventyThousandEntryDirectory(path);
    // fsck.fat takes the directory as it is (and needs seconds for it: it is checked once).
    const auto [clean, fsck] = FsckClean(path);
    ASSERT_TRUE(clean) << fsck;
    const Bytes before = ReadFile(path);

    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo({"--batch", "--console", "terminal", "--report", report.string(),
                                    "--verdict", "--disk", "C=" + path.string(), "c:"});
    // Nothing found, something not examined.
    EXPECT_EQ(run.exit_code, 2) << run.standard_error;
    // DOS stops the directory at its 65536th entry: the program in the last slot is not seen.
    EXPECT_THAT(run.standard_output, HasSubstr(CleanLine("C:\\BIG\\PRIMEIRO.COM")));
    EXPECT_THAT(run.standard_output, Not(HasSubstr("ULTIMO")));
    const auto errors = Lines(run.standard_error);
    ASSERT_EQ(errors.size(), 1U) << run.standard_error;
    EXPECT_THAT(errors[0], HasSubstr("C:\\BIG (" + path.string() + ")"));
    EXPECT_THAT(errors[0], HasSubstr("65536"));
    EXPECT_THAT(errors[0], HasSubstr("not examined"));

    EXPECT_EQ(ReportFaults(report), "");
    std::vector<nlohmann::json> problems;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json record = nlohmann::json::parse(line);
        if (record["record"] == "problem") {
            problems.push_back(record);
        }
    }
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["kind"], "not-examined");
    EXPECT_EQ(problems[0]["object"], "C:\\BIG");
    // The scan changed nothing.
    EXPECT_THAT(ReadFile(path), SameBytes(before));
}

TEST(DiskRun, ADiskThatCannotBeOpenedSaysWhy) {
    // A named pipe can be read, so the command line takes it, but it has no end to seek to.
    TempDir dir;
    const auto path = dir / "pipe.img";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const RunResult run = RunVelmo({"--batch", "--disk", "A=" + path.string(), "A:"});
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_THAT(run.standard_error,
                HasSubstr("velmo: --disk A=" + path.string() +
                          ": cannot be opened (DOS error 152, drive not ready)\n"));
    EXPECT_EQ(run.standard_output, "");
}

// An image that cannot be opened, made by `make` at the path given.
struct Unopened {
    std::string name;
    std::function<void(const fs::path& path)> make;
};

void PrintTo(const Unopened& unopened, std::ostream* out) {
    *out << unopened.name;
}

class DiskNotOpened : public ::testing::TestWithParam<Unopened> {};

// The run ends with exit code 64 after the report's run record, and the report says what was
// not examined: a problem of the image, never a clean verdict of nothing examined.
TEST_P(DiskNotOpened, IsAProblemInTheReportNeverACleanRun) {
    TempDir dir;
    const fs::path path = dir / "disk";
    GetParam().make(path);
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo(
        {"--batch", "--verdict", "--report", report.string(), "--disk", "C=" + path.string(), "C:"},
        WithState(dir / "s"));
    EXPECT_EQ(run.exit_code, 64) << run.standard_error;
    const std::string why = "cannot be opened (DOS error 152, drive not ready)";
    EXPECT_THAT(run.standard_error, HasSubstr("velmo: --disk C=" + path.string() + ": " + why));
    EXPECT_EQ(ReportFaults(report), "");
    const auto problems = ProblemsOf(report);
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["kind"], "unreadable");
    EXPECT_EQ(problems[0]["item"], "C:");
    EXPECT_EQ(problems[0]["drive"], "C:");
    EXPECT_EQ(problems[0]["object"], path.string());
    EXPECT_EQ(problems[0]["detail"], why);
    const auto items = RecordsOf(report, "item");
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0]["verdict"], 2);
    const auto summaries = RecordsOf(report, "summary");
    ASSERT_EQ(summaries.size(), 1U);
    EXPECT_EQ(summaries[0]["items"], 1);
    EXPECT_EQ(summaries[0]["problems"], 1);
    EXPECT_EQ(summaries[0]["verdict"], 2);
    EXPECT_EQ(summaries[0]["exit_code"], 64);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskNotOpened,
    ::testing::Values(
        // A named pipe has no end to seek to.
        Unopened{"NamedPipe",
                 [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        // A qcow2 disk whose active L1 table lies at no cluster's start: its server refuses it.
        Unopened{
            "Qcow2ItsServerCannotOpen",
            [](const fs::path& path) {
                RunToolOrThrow({"qemu-img", "create", "-q", "-f", "qcow2", path.string(), "20M"});
                std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
                out.seekp(40);
                const std::array<char, 8> offset = {0, 0, 0, 0, 0, 0, 1, 0x23};
                out.write(offset.data(), offset.size());
            }}),
    [](const ::testing::TestParamInfo<Unopened>& info) { return info.param.name; });

TEST(DiskRun, ReadOnlyOptionLeavesAReadOnlyFileAsItWas) {
    TempDir dir;
    for (const auto& [name, make] :
         {std::pair<std::string, std::function<DosImage(const fs::path&)>>{
              "floppy.img", [](const fs::path& p) { return MakeFloppy(p, 1440); }},
          std::pair<std::string, std::function<DosImage(const fs::path&)>>{
              "disco.img", [](const fs::path& p) { return MakeHardDiskImage(p, 20, 16); }}}) {
        const auto path = dir / name;
        const DosImage image = make(path);
        const Bytes program = CleanComProgram("Fixo");
        CopyIn(image, program, "FIXO.COM");
        SetAttributes(image, "FIXO.COM", "+r +h");
        const std::string attributes = Attributes(image, "FIXO.COM");
        const Bytes before = ReadFile(path);
        // A write of the same bytes would still stamp the image with the time of the write.
        const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24);
        fs::last_write_time(path, stamp);

        const RunResult run =
            RunVelmo({"--batch", "--read-only", "--console", "terminal", path.string()});
        EXPECT_EQ(run.exit_code, 0) << name << ": " << run.standard_error;
        const char letter = name == "floppy.img" ? 'A' : 'C';
        EXPECT_THAT(run.standard_output,
                    HasSubstr(CleanLine(std::string(1, letter) + ":\\FIXO.COM")))
            << name;
        EXPECT_THAT(CopyOut(image, "FIXO.COM"), SameBytes(program)) << name;
        EXPECT_EQ(Attributes(image, "FIXO.COM"), attributes) << name;
        EXPECT_THAT(ReadFile(path), SameBytes(before)) << name;
        EXPECT_EQ(fs::last_write_time(path), stamp) << name;
    }
}

TEST(DiskRun, AScanLeavesTheFileSystemClean) {
    // Read-only, hidden and system candidates make the scan change attributes and put them
    // back; fsck.fat must find nothing to mend afterwards.
    TempDir dir;
    for (const auto& [name, make] :
         {std::pair<std::string, std::function<DosImage(const fs::path&)>>{
              "floppy.img", [](const fs::path& p) { return MakeFloppy(p, 1440); }},
          std::pair<std::string, std::function<DosImage(const fs::path&)>>{
              "fat16.img", [](const fs::path& p) { return MakeHardDiskImage(p, 20, 16); }},
          std::pair<std::string, std::function<DosImage(const fs::path&)>>{
              "fat32.img", [](const fs::path& p) {
                  return MakeHardDiskImage(p, 80, 32, HardDiskOptions{.first_sector = 2048});
              }}}) {
        const auto path = dir / name;
        const DosImage image = make(path);
        PutFiles(image, "1");
        CopyIn(image, CleanComProgram("Fixo"), "FIXO.COM");
        SetAttributes(image, "FIXO.COM", "+r +h +s");
        SetAttributes(image, "JOGOS1\\XADREZ.EXE", "+r");
        const std::vector<std::string> files = {"FIXO.COM", "JOGOS1\\XADREZ.EXE", "JOGO1.COM"};
        std::vector<std::string> attributes;
        std::vector<Bytes> contents;
        for (const std::string& file : files) {
            attributes.push_back(Attributes(image, file));
            contents.push_back(CopyOut(image, file));
        }

        const RunResult run = RunVelmo({"--batch", "--console", "terminal", path.string()});
        EXPECT_EQ(run.exit_code, 0) << name << ": " << run.standard_error;
        const auto [clean, report] = FsckClean(image);
        EXPECT_TRUE(clean) << name << ": " << report;
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(Attributes(image, files[i]), attributes[i]) << name << ": " << files[i];
            EXPECT_THAT(CopyOut(image, files[i]), SameBytes(contents[i]))
                << name << ": " << files[i];
        }
    }
}

TEST(DiskRun, EveryPassReopensTheImage) {
    // Between two passes another floppy image is moved over the path, as the next disk would
    // be put in the drive.
    TempDir parent;
    const auto drive = parent / "drive.img";
    CopyIn(MakeFloppy(drive, 1440), CleanComProgram("1"), "PRIMEIRO.COM");
    const auto next = parent / "next.img";
    // A smaller floppy than the first, so the second pass must also take the size and layout of
    // the disk afresh and not only its directory.
    CopyIn(MakeFloppy(next, 360), CleanComProgram("2"), "SEGUNDO.COM");
    // The keys come from a FIFO so that the swap can happen while the program waits.
    const auto keys = parent / "keys";
    ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
    // The subshell holds the FIFO open for both keys, so velmo sees no end of input during the
    // sleep, which leaves time for the first pass. The move is a rename within one directory: a
    // descriptor kept from the first pass would still read the old image, and only opening the
    // path again finds the new one. The exec makes the exit code of the shell that of velmo. After
    // the second key the FIFO closes, and the end of input has to end the run.
    const std::string script = "(printf 'x'; sleep 1; mv '" + next.string() + "' '" +
                               drive.string() + "'; printf 'x') > '" + keys.string() +
                               "' & exec '" + VelmoBinary() + "' --console terminal --disk A='" +
                               drive.string() + "' a: < '" + keys.string() + "'";
    const ToolResult ran = RunTool({"sh", "-c", script});
    EXPECT_EQ(ran.exit_code, 0) << ran.standard_error;
    const std::string& output = ran.standard_output;
    // One line for each program shows that there were two passes, each over its own disk. A pass
    // that kept the old image would show PRIMEIRO.COM twice and SEGUNDO.COM not at all.
    EXPECT_EQ(Occurrences(output, CleanLine("A:\\PRIMEIRO.COM")), 1U);
    EXPECT_EQ(Occurrences(output, CleanLine("A:\\SEGUNDO.COM")), 1U);
    EXPECT_LT(output.find("PRIMEIRO.COM"), output.find("SEGUNDO.COM"));
}

}  // namespace
}  // namespace velmo::test
