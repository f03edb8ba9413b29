// Containers: a disk image held in one compressed file is scanned as the image it holds, never
// changed in place, and repaired into --output compressed the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/boot_infect.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/imd_files.h"
#include "support/infect.h"
#include "support/report_records.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<std::string> Plain(std::vector<std::string> arguments) {
    std::vector<std::string> all = {"--batch", "--quiet", "--console", "plain"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

// The drive section headings of a run's console, in order.
std::vector<std::string> Headings(const std::string& output) {
    std::vector<std::string> headings;
    for (const std::string& line : Lines(output)) {
        if (line.starts_with("Unidade: (")) {
            headings.push_back(line);
        }
    }
    return headings;
}

std::string Heading(const std::string& shown) {
    return "Unidade: (" + shown + ")";
}

struct Compressor {
    std::string tool;    // compresses its file argument to standard output with -c
    std::string suffix;  // the name the test gives the file (velmo goes by content)
};

void PrintTo(const Compressor& compressor, std::ostream* out) {
    *out << compressor.tool;
}

class CompressedImageRun : public ::testing::TestWithParam<Compressor> {};

TEST_P(CompressedImageRun, IsScannedInMemoryLeftAsItWasAndRepairedIntoOutputCompressedAlike) {
    const Compressor& compressor = GetParam();
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    MakeFloppyOfFolder(dir / "raw.img", dir / "src");
    // The name says nothing of the compression: it is told by the content.
    const fs::path packed = dir / ("disk" + compressor.suffix);
    WriteFile(packed,
              RunToolOrThrow({compressor.tool, "-c", (dir / "raw.img").string()}).standard_output);
    const Bytes packed_before = ReadFile(packed);
    const std::size_t samples = InfectedSamples().size();

    const fs::path report = dir / "report.jsonl";
    const RunResult run =
        RunVelmo(Plain({"--report", report.string(), packed.string()}), WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(ReadFile(packed), SameBytes(packed_before))
        << "a compressed image is never changed in place";
    EXPECT_FALSE(fs::exists(packed.string() + ".velmo-journal"));
    EXPECT_EQ(ReportFaults(report), "");
    const auto findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), samples) << run.standard_output;
    for (const nlohmann::json& finding : findings) {
        EXPECT_EQ(finding["item"], packed.string());
        // Repaired in a private copy only: the compressed file keeps the object as it was.
        EXPECT_EQ(finding["action"], "not-repaired");
        EXPECT_EQ(finding["sha256_before"], finding["sha256_after"]);
    }
    const auto problems = RecordsOf(report, "problem");
    ASSERT_EQ(problems.size(), samples);
    for (const nlohmann::json& problem : problems) {
        EXPECT_EQ(problem["kind"], "in-archive");
    }
    EXPECT_THAT(run.standard_error, HasSubstr("never written in place"));

    // --output: the repaired image, compressed the same way, under the file's own name.
    const fs::path output = dir / "out";
    const fs::path output_report = dir / "output.jsonl";
    const RunResult repaired = RunVelmo(
        Plain({"--report", output_report.string(), "--output", output.string(), packed.string()}),
        WithState(dir / "state"));
    ASSERT_EQ(repaired.exit_code, 0) << repaired.standard_error;
    EXPECT_THAT(ReadFile(packed), SameBytes(packed_before));
    EXPECT_EQ(ReportFaults(output_report), "");
    EXPECT_EQ(RecordsOf(output_report, "finding").size(), samples);
    EXPECT_TRUE(RecordsOf(output_report, "problem").empty());
    const fs::path written = output / packed.filename();
    ASSERT_TRUE(fs::exists(written));
    const std::string unpacked =
        RunToolOrThrow({compressor.tool, "-dc", written.string()}).standard_output;

    // The same image repaired in place is what the copy holds.
    const RunResult in_place =
        RunVelmo(Plain({(dir / "raw.img").string()}), WithState(dir / "state"));
    ASSERT_EQ(in_place.exit_code, 0) << in_place.standard_error;
    const Bytes raw_repaired = ReadFile(dir / "raw.img");
    ASSERT_EQ(unpacked.size(), raw_repaired.size());
    // A repaired file's directory entry takes the time of the repair: the two runs may fall in
    // different seconds, so the time and date words of an entry (bytes 22 to 25 of its 32) may
    // differ. Every other byte is the same.
    for (std::size_t at = 0; at < unpacked.size(); ++at) {
        if (static_cast<std::uint8_t>(unpacked[at]) != raw_repaired[at]) {
            ASSERT_THAT(at % 32, ::testing::AllOf(::testing::Ge(22U), ::testing::Le(25U)))
                << "byte " << at << " differs";
        }
    }
    WriteFile(dir / "unpacked.img", unpacked);
    const DosImage image = MtoolsImage(dir / "unpacked.img");
    for (const InfectedSample& sample : InfectedSamples()) {
        EXPECT_THAT(CopyOut(image, "PROGS/" + sample.name), SameBytes(sample.clean)) << sample.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Compressions, CompressedImageRun,
                         ::testing::Values(Compressor{"gzip", ".img.gz"}, Compressor{"xz", ".img"},
                                           Compressor{"bzip2", ".dat"}),
                         [](const auto& info) { return info.param.tool; });

TEST(CompressedImage, DamagedDataIsAProblemNotACleanResult) {
    TempDir dir;
    fs::create_directories(dir / "src");
    WriteFile(dir / "src" / "LIMPO.COM", std::string(600, '\x90'));
    MakeFloppyOfFolder(dir / "raw.img", dir / "src");
    std::string packed = RunToolOrThrow({"gzip", "-c", (dir / "raw.img").string()}).standard_output;
    // Cut in the middle: the gzip header is there, the data ends early.
    packed.resize(packed.size() / 2);
    WriteFile(dir / "cut.img.gz", packed);
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo(
        Plain({"--verdict", "--each", "--report", report.string(), (dir / "cut.img.gz").string()}),
        WithState(dir / "state"));
    EXPECT_EQ(run.exit_code & 2, 2) << run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");
    const auto problems = RecordsOf(report, "problem");
    ASSERT_EQ(problems.size(), 1U) << run.standard_error;
    EXPECT_EQ(problems[0]["kind"], "unsupported");
    EXPECT_THAT(problems[0]["detail"].get<std::string>(), HasSubstr("gzip"));
    // The reason is told on standard error too, where a run without a report shows it.
    const std::string told = "velmo: " + (dir / "cut.img.gz").string() + ": a gzip file: ";
    EXPECT_THAT(run.standard_error, HasSubstr(told));
    const RunResult plain = RunVelmo(Plain({"--disk", "A=" + (dir / "cut.img.gz").string(), "A:"}),
                                     WithState(dir / "state"));
    EXPECT_EQ(plain.exit_code, 64) << plain.standard_error;
    EXPECT_THAT(plain.standard_error, HasSubstr(told));
    EXPECT_THAT(plain.standard_error, HasSubstr(": not opened\nvelmo: --disk A="));
}

// A compressed image takes the drive of the image it holds, as a plain one does: a floppy's at
// A: or B:, where its boot record is repaired from the floppy's restore area and its files are
// scanned; a hard disk's at C:.
TEST(CompressedImage, TakesTheDriveOfTheImageItHolds) {
    TempDir dir;
    struct Case {
        std::string tool;
        std::string suffix;
        bool hard_disk;
        BootVirus virus;
        std::string drive;
    };
    for (const Case& c : {Case{"gzip", ".img.gz", false, BootVirus::stoned, "A:"},
                          Case{"xz", ".img.xz", false, BootVirus::natas, "A:"},
                          Case{"gzip", ".img.gz", true, BootVirus::natas, "C:"}}) {
        SCOPED_TRACE(c.tool + " " + c.drive);
        const fs::path raw = dir / "raw.img";
        fs::remove(raw);
        const BootDisk disk = c.hard_disk ? MakeBootHardDisk(raw) : MakeBootFloppy(raw, 360, true);
        CopyIn(disk.image, CleanComProgram("Compressed"), "JOGO.COM");
        (void)Infect(disk, c.virus);
        const fs::path packed = dir / ("disk" + c.suffix);
        WriteFile(packed, RunToolOrThrow({c.tool, "-c", raw.string()}).standard_output);
        const fs::path report = dir / "report.jsonl";
        const RunResult run = RunVelmo(Plain({"--each", "--dry-run", "--verdict", "--report",
                                              report.string(), packed.string()}),
                                       WithState(dir / "state"));
        // Found, and repaired in a private copy only (in-archive).
        EXPECT_EQ(run.exit_code, 3) << run.standard_output << run.standard_error;
        EXPECT_EQ(ReportFaults(report), "");
        EXPECT_THAT(run.standard_output, HasSubstr("[ * RETIRADO * ]"));
        EXPECT_THAT(run.standard_output, HasSubstr("3- ARQUIVOS_:"));
        const auto findings = RecordsOf(report, "finding");
        ASSERT_EQ(findings.size(), 1U) << run.standard_output;
        EXPECT_EQ(findings[0]["drive"], c.drive);
        EXPECT_EQ(findings[0]["phase"], "boot");
        EXPECT_EQ(findings[0]["host_path"], packed.string());
        for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
            EXPECT_EQ(problem["kind"], "in-archive") << problem.dump();
        }
    }

    // Two compressed floppies without --each: A: and B:, as two plain ones.
    std::vector<std::string> arguments = {"--dry-run", "--report", (dir / "two.jsonl").string()};
    for (const std::string name : {"one", "two"}) {
        const fs::path raw = dir / (name + ".img");
        (void)Infect(MakeBootFloppy(raw, 1440), BootVirus::natas);
        const fs::path packed = dir / (name + ".img.gz");
        WriteFile(packed, RunToolOrThrow({"gzip", "-c", raw.string()}).standard_output);
        arguments.push_back(packed.string());
    }
    const RunResult run = RunVelmo(Plain(arguments), WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    std::size_t repaired = 0;
    for (std::size_t at = 0;
         (at = run.standard_output.find("[ * RETIRADO * ]", at)) != std::string::npos; ++at) {
        ++repaired;
    }
    EXPECT_EQ(repaired, 2U) << run.standard_output;
    for (const nlohmann::json& problem : RecordsOf(dir / "two.jsonl", "problem")) {
        EXPECT_EQ(problem["kind"], "in-archive") << problem.dump();
    }
    std::vector<std::string> drives;
    for (const nlohmann::json& finding : RecordsOf(dir / "two.jsonl", "finding")) {
        drives.push_back(finding["drive"].get<std::string>());
    }
    EXPECT_EQ(drives, (std::vector<std::string>{"A:", "B:"}));
}

// An archive or compressed file velmo cannot read (a 7-Zip archive whose headers are
// encrypted, a compression the library does not decode) is a problem of its own, told on
// standard error too: never read as a disk image, nor as a clean one.
TEST(CompressedImage, AFormatVelmoCannotReadIsUnsupported) {
    TempDir dir;
    WriteFile(dir / "NATAS.COM", InfectedSamples().front().infected);
    RunToolOrThrow({"/usr/bin/env", "-C", dir.path().string(), "7z", "a", "-bd", "-bso0",
                    "-psecret", "-mhe=on", "enc.7z", "NATAS.COM"});
    RunToolOrThrow(
        {"tar", "-cf", (dir / "plain.tar").string(), "-C", dir.path().string(), "NATAS.COM"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"enc.7z", "a 7-Zip archive that cannot be read"},
        {"a.tar.lz", "a lzip file"},
        {"a.tar.lzo", "a lzop file"},
    };
    WriteFile(dir / "a.tar.lz",
              RunToolOrThrow({"lzip", "-c", (dir / "plain.tar").string()}).standard_output);
    WriteFile(dir / "a.tar.lzo",
              RunToolOrThrow({"lzop", "-c", (dir / "plain.tar").string()}).standard_output);
    for (const auto& [file, told] : cases) {
        SCOPED_TRACE(file);
        const fs::path report = dir / (file + ".jsonl");
        const RunResult run = RunVelmo(
            Plain({"--verdict", "--each", "--report", report.string(), (dir / file).string()}),
            WithState(dir / "state"));
        EXPECT_EQ(run.exit_code & 2, 2) << run.standard_error;
        EXPECT_EQ(ReportFaults(report), "");
        const auto problems = RecordsOf(report, "problem");
        ASSERT_EQ(problems.size(), 1U) << run.standard_output << run.standard_error;
        EXPECT_EQ(problems[0]["kind"], "unsupported");
        EXPECT_THAT(problems[0]["detail"].get<std::string>(), HasSubstr(told));
        EXPECT_THAT(run.standard_error, HasSubstr("velmo: " + (dir / file).string() + ": " + told));
        EXPECT_THAT(run.standard_output, ::testing::Not(HasSubstr("ERRO FATAL")));
    }
}

struct Archiver {
    std::string name;
    std::string file;  // the archive's name
    // The command that makes `file` of the members (relative names, in this order), run in
    // their folder.
    std::vector<std::string> command;
    // What reads the archive back: the command that lists it (the archive's path last), and
    // the one that extracts it (then the archive, then the folder to extract to).
    std::vector<std::string> lister;
    std::vector<std::string> extractor;
};

void PrintTo(const Archiver& archiver, std::ostream* out) {
    *out << archiver.name;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// What the archiver's own lister tells of every member but its bytes: name, mode and time, in
// archive order (the members' sizes and checksums change with a repair).
std::vector<std::string> Listing(const Archiver& archiver, const fs::path& archive) {
    std::vector<std::string> command = archiver.lister;
    command.push_back(archive.string());
    const std::string text = RunToolOrThrow(command).standard_output;
    std::vector<std::string> members;
    std::istringstream in(text);
    std::string line;
    if (archiver.name == "sevenzip") {
        // 7z l -slt: a block of "Key = value" lines per member after the "----------" line.
        // libarchive writes the members without data (directories) after the others: the
        // members are compared as a set, the order of those with data kept.
        bool in_members = false;
        std::string entry;
        std::vector<std::string> empty;
        const auto close = [&] {
            if (!entry.empty()) {
                (entry.find("Size = 0;") != std::string::npos ? empty : members).push_back(entry);
            }
            entry.clear();
        };
        while (std::getline(in, line)) {
            if (line == "----------") {
                in_members = true;
            } else if (in_members && line.empty()) {
                close();
            } else if (in_members &&
                       (line.rfind("Path = ", 0) == 0 || line.rfind("Modified = ", 0) == 0 ||
                        line.rfind("Attributes = ", 0) == 0)) {
                entry += line + ";";
            } else if (in_members && line.rfind("Size = ", 0) == 0) {
                entry += line == "Size = 0" ? "Size = 0;" : "";
            }
        }
        close();
        std::sort(empty.begin(), empty.end());
        members.insert(members.end(), empty.begin(), empty.end());
        return members;
    }
    while (std::getline(in, line)) {
        std::vector<std::string> words = Words(line);
        if (archiver.name == "zip") {
            // unzip -Z: "-rw-r--r--  3.0 unx  2372 bx defN 27-Jan-01 15:10 NAME".
            if (words.size() < 9 || words[2] != "unx") {
                continue;
            }
            std::string kept = words[0] + " " + words[6] + " " + words[7];
            for (std::size_t i = 8; i < words.size(); ++i) {
                kept += " " + words[i];
            }
            members.push_back(kept);
        } else {
            // tar -tv: "-rw-r--r-- root/root 2372 2027-01-01 15:10 NAME": the size left out.
            if (words.size() < 6) {
                continue;
            }
            words.erase(words.begin() + 2);
            std::string kept;
            for (const std::string& word : words) {
                kept += (kept.empty() ? "" : " ") + word;
            }
            members.push_back(kept);
        }
    }
    return members;
}

const Archiver zip_archiver{"zip",
                            "disks.zip",
                            {"zip", "-q", "-r"},
                            {"unzip", "-Z"},
                            {"/bin/sh", "-c", "unzip -q \"$0\" -d \"$1\""}};
const Archiver sevenzip_archiver{"sevenzip",
                                 "disks.7z",
                                 {"7z", "a", "-bd", "-bso0"},
                                 {"7z", "l", "-slt"},
                                 {"/bin/sh", "-c", "7z x -bd -bso0 \"-o$1\" \"$0\""}};
const Archiver tarxz_archiver{"tarxz",
                              "disks.tar.xz",
                              {"tar", "-cJf"},
                              {"tar", "-tvf"},
                              {"/bin/sh", "-c", "tar -xf \"$0\" -C \"$1\""}};
const Archiver targz_archiver{"targz",
                              "disks.tgz",
                              {"tar", "-czf"},
                              {"tar", "-tvf"},
                              {"/bin/sh", "-c", "tar -xf \"$0\" -C \"$1\""}};
const Archiver tarbz2_archiver{"tarbz2",
                               "disks.tbz",
                               {"tar", "-cjf"},
                               {"tar", "-tvf"},
                               {"/bin/sh", "-c", "tar -xf \"$0\" -C \"$1\""}};

// Makes the archive `file` of the archiver from the members (relative names below folder, in
// this order).
void MakeArchive(const Archiver& archiver, const fs::path& folder, const fs::path& file,
                 const std::vector<std::string>& members) {
    std::vector<std::string> command = {"/usr/bin/env", "-C", folder.string()};
    command.insert(command.end(), archiver.command.begin(), archiver.command.end());
    command.push_back(file.string());
    command.insert(command.end(), members.begin(), members.end());
    RunToolOrThrow(command);
}

// Extracts the archive into folder (made).
void Extract(const Archiver& archiver, const fs::path& archive, const fs::path& folder) {
    fs::create_directories(folder);
    std::vector<std::string> extract = archiver.extractor;
    extract.push_back(archive.string());
    extract.push_back(folder.string());
    RunToolOrThrow(extract);
}

class ArchiveRun : public ::testing::TestWithParam<Archiver> {};

// An archive named as a drive parameter is one item, its members that are no disk image as one
// drive whose tree is their paths, then one item per image member. The archive is never changed
// in place; with --output the repaired archive is written in its own format, every member in
// its order with its name, mode and time, holding the repaired bytes.
TEST_P(ArchiveRun, ScansEveryMemberAndWritesTheRepairedArchiveIntoOutput) {
    const Archiver& archiver = GetParam();
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    const fs::path members = dir / "members";
    fs::create_directories(members / "DOCS");
    MakeFloppyOfFolder(members / "disk.img", dir / "src");
    fs::create_directories(dir / "clean");
    WriteFile(dir / "clean" / "LIMPO.COM", std::string(700, '\x90'));
    MakeFloppyOfFolder(members / "second.img", dir / "clean");
    WriteFile(members / "DOCS" / "LEIAME.TXT", std::string("texto\n"));
    // The infected programs as members themselves, one under a name that is no 8.3 name.
    AddInfectedSamples(members);
    const std::vector<InfectedSample> samples = InfectedSamples();
    const std::string long_name = "um programa de nome longo.com";
    WriteFile(members / "PROGS" / long_name, samples.front().infected);
    std::vector<std::string> command = {"/usr/bin/env", "-C", members.string()};
    command.insert(command.end(), archiver.command.begin(), archiver.command.end());
    command.push_back((dir / archiver.file).string());
    for (const std::string member : {"DOCS", "PROGS", "disk.img", "second.img"}) {
        command.push_back(member);
    }
    RunToolOrThrow(command);
    const fs::path archive = dir / archiver.file;
    const Bytes archive_before = ReadFile(archive);
    const std::size_t programs = samples.size() + 1;

    const fs::path out = dir / "out";
    for (const bool output : {false, true}) {
        SCOPED_TRACE(output ? "--output" : "in place");
        const fs::path report = dir / (output ? "output.jsonl" : "report.jsonl");
        std::vector<std::string> arguments = {"--report", report.string()};
        if (output) {
            arguments.insert(arguments.end(), {"--output", out.string()});
        }
        arguments.push_back(archive.string());
        const RunResult run = RunVelmo(Plain(arguments), WithState(dir / "state"));
        ASSERT_EQ(run.exit_code, 0) << run.standard_error;
        EXPECT_THAT(ReadFile(archive), SameBytes(archive_before))
            << "an archive is never changed in place";
        EXPECT_EQ(ReportFaults(report), "");
        const std::string image_item = archive.string() + "!disk.img";
        std::map<std::string, int> findings;
        std::set<std::string> host_paths;
        for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
            ++findings[finding["item"].get<std::string>()];
            // In place the repair stays in a private copy; --output writes it.
            EXPECT_EQ(finding["action"], output ? "would-repair" : "not-repaired");
            if (finding["item"] == archive.string()) {
                host_paths.insert(finding["host_path"].get<std::string>());
            } else {
                EXPECT_EQ(finding["host_path"], image_item);
            }
        }
        EXPECT_EQ(findings[archive.string()], static_cast<int>(programs))
            << run.standard_output << run.standard_error;
        EXPECT_EQ(findings[image_item], static_cast<int>(samples.size()));
        EXPECT_EQ(findings.size(), 2U);
        for (const InfectedSample& sample : samples) {
            EXPECT_TRUE(host_paths.contains(archive.string() + "!PROGS/" + sample.name))
                << sample.name;
        }
        EXPECT_TRUE(host_paths.contains(archive.string() + "!PROGS/" + long_name));
        int in_archive = 0;
        for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
            EXPECT_EQ(problem["kind"], "in-archive") << problem.dump();
            ++in_archive;
        }
        // With --output the repairs are delivered: no problem at all.
        EXPECT_EQ(in_archive, output ? 0 : static_cast<int>(programs + samples.size()));
        std::vector<std::string> items;
        for (const nlohmann::json& item : RecordsOf(report, "item")) {
            items.push_back(item["item"].get<std::string>());
        }
        EXPECT_THAT(items, ::testing::ElementsAre(archive.string(), image_item,
                                                  archive.string() + "!second.img"));
        EXPECT_THAT(run.standard_output, HasSubstr("~1.COM"));
        if (!output) {
            EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
        }
    }

    // The repaired archive: the same members, names, modes and times, in the same format.
    const fs::path written = out / archive.filename();
    ASSERT_TRUE(fs::exists(written));
    // The same format and compression: the same magic bytes first.
    const Bytes written_bytes = ReadFile(written);
    ASSERT_GE(written_bytes.size(), 4U);
    EXPECT_TRUE(
        std::equal(written_bytes.begin(), written_bytes.begin() + 4, archive_before.begin()));
    EXPECT_EQ(Listing(archiver, written), Listing(archiver, archive));
    EXPECT_EQ(Listing(archiver, written).size(), 15U);
    // Its members hold the repaired bytes: the programs are the clean ones, and so are those of
    // the repaired image; the clean image and the text are as they were.
    const fs::path extracted = dir / "extracted";
    fs::create_directories(extracted);
    std::vector<std::string> extract = archiver.extractor;
    extract.push_back(written.string());
    extract.push_back(extracted.string());
    RunToolOrThrow(extract);
    for (const InfectedSample& sample : samples) {
        EXPECT_EQ(ReadFile(extracted / "PROGS" / sample.name), sample.clean) << sample.name;
    }
    EXPECT_EQ(ReadFile(extracted / "PROGS" / long_name), samples.front().clean);
    EXPECT_EQ(ReadFile(extracted / "DOCS" / "LEIAME.TXT"),
              ReadFile(members / "DOCS" / "LEIAME.TXT"));
    EXPECT_EQ(ReadFile(extracted / "second.img"), ReadFile(members / "second.img"));
    const DosImage image = MtoolsImage(extracted / "disk.img");
    for (const InfectedSample& sample : samples) {
        EXPECT_EQ(CopyOut(image, "PROGS/" + sample.name), sample.clean) << sample.name;
    }
    // And the repaired archive scans clean.
    const fs::path again = dir / "again.jsonl";
    const RunResult rescan =
        RunVelmo(Plain({"--verdict", "--report", again.string(), written.string()}),
                 WithState(dir / "state"));
    EXPECT_EQ(rescan.exit_code, 0) << rescan.standard_output << rescan.standard_error;
    EXPECT_EQ(ReportFaults(again), "");
    EXPECT_TRUE(RecordsOf(again, "finding").empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveRun,
                         ::testing::Values(zip_archiver, sevenzip_archiver, tarxz_archiver,
                                           targz_archiver, tarbz2_archiver),
                         [](const auto& info) { return info.param.name; });

// Member names that would reach outside a folder, and a link, are only names: the members are
// read into memory, nothing of them is written to the host, and the run goes on.
TEST(Archive, HostileMemberNamesReachNothingOutside) {
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    MakeFloppyOfFolder(dir / "disk.img", dir / "src");
    fs::create_directories(dir / "deep" / "run");
    const fs::path archive = dir / "deep" / "run" / "hostile.zip";
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    link = zipfile.ZipInfo("link-out")
    link.external_attr = (0o120777 << 16)
    z.writestr(link, "/etc/passwd")
    z.writestr("/abs/NOTE.TXT", "texto")
    z.writestr("../../escape.img", open(sys.argv[2], "rb").read())
    z.writestr("bad\x01name.txt", "x")
)";
    RunToolOrThrow(
        {"/usr/bin/python3", "-c", script, archive.string(), (dir / "disk.img").string()});
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo(
        Plain({"--report", report.string(), "--output", (dir / "out").string(), archive.string()}),
        WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");
    EXPECT_FALSE(fs::exists(dir / "escape.img"));
    EXPECT_FALSE(fs::exists(dir / "deep" / "escape.img"));
    EXPECT_FALSE(fs::exists("/abs"));
    // Only the repaired archive is written to --output, under its own name.
    std::vector<std::string> written;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir / "out")) {
        written.push_back(entry.path().lexically_relative(dir / "out").string());
    }
    EXPECT_THAT(written, ::testing::ElementsAre("hostile.zip"));
    const auto findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), InfectedSamples().size());
    EXPECT_EQ(findings[0]["item"], archive.string() + "!../../escape.img");
    // The link and the absolute name are named, never followed nor made; the name with a
    // control byte is a member of the drive like any other.
    int named = 0;
    for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
        ASSERT_EQ(problem["kind"], "not-examined") << problem.dump();
        ++named;
        EXPECT_EQ(problem["item"], archive.string());
        const std::string detail = problem["detail"].get<std::string>();
        EXPECT_THAT(detail, HasSubstr("link-out (no regular file)"));
        EXPECT_THAT(detail, HasSubstr("/abs/NOTE.TXT (no plain path)"));
        EXPECT_THAT(detail, ::testing::Not(HasSubstr("bad?name.txt")));
    }
    EXPECT_EQ(named, 1);
}

// Members named in UTF-8 past ASCII (a 7-Zip archive stores its names as UTF-16, a zip made by
// Python or 7-Zip flags them as UTF-8) are scanned under their names: a program shows by its
// code page 437 name, each image member is an item of its own name, and --output writes them
// back under the names they had. A member whose name cannot be read at all (flagged as UTF-8,
// and none) is named as not examined, never passed over.
TEST(Archive, MembersNamedPastAsciiAreScannedAndWrittenUnderTheirNames) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    const fs::path members = dir / "members";
    fs::create_directories(members);
    MakeFloppyOfFolder(members / "disco_ção.img", dir / "src");
    fs::copy_file(members / "disco_ção.img", members / "disquete_é.img");
    WriteFile(members / "café.com", sample.infected);
    const std::vector<std::string> names = {"café.com", "disco_ção.img", "disquete_é.img"};
    std::vector<std::string> sevenzip = {"/usr/bin/env", "-C",    members.string(), "7z", "a",
                                         "-bd",          "-bso0", "names.7z"};
    sevenzip.insert(sevenzip.end(), names.begin(), names.end());
    RunToolOrThrow(sevenzip);
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in sys.argv[2:]:
        z.write(name, name)
assert all(info.flag_bits & 0x800 for info in zipfile.ZipFile(sys.argv[1]).infolist())
)";
    std::vector<std::string> python = {
        "/usr/bin/env", "-C", members.string(), "/usr/bin/python3", "-X",
        "utf8",         "-c", script,           "names.zip"};
    python.insert(python.end(), names.begin(), names.end());
    RunToolOrThrow(python);
    for (const std::string file : {"names.7z", "names.zip"}) {
        SCOPED_TRACE(file);
        const fs::path archive = members / file;
        const fs::path report = dir / (file + ".jsonl");
        const fs::path out = dir / ("out-" + file);
        const RunResult run = RunVelmo(
            Plain({"--report", report.string(), "--output", out.string(), archive.string()}),
            WithState(dir / "state"));
        ASSERT_EQ(run.exit_code, 0) << run.standard_error;
        EXPECT_EQ(ReportFaults(report), "");
        EXPECT_THAT(run.standard_output, HasSubstr("CAF\xC3\x89.COM"));  // É, in code page 437
        EXPECT_TRUE(RecordsOf(report, "problem").empty()) << run.standard_error;
        std::map<std::string, int> findings;
        for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
            ++findings[finding["host_path"].get<std::string>()];
        }
        const std::size_t count = InfectedSamples().size();
        EXPECT_EQ(findings, (std::map<std::string, int>{
                                {archive.string() + "!café.com", 1},
                                {archive.string() + "!disco_ção.img", static_cast<int>(count)},
                                {archive.string() + "!disquete_é.img", static_cast<int>(count)}}))
            << run.standard_output << run.standard_error;
        std::vector<std::string> items;
        for (const nlohmann::json& item : RecordsOf(report, "item")) {
            items.push_back(item["item"].get<std::string>());
        }
        EXPECT_THAT(items,
                    ::testing::ElementsAre(archive.string(), archive.string() + "!disco_ção.img",
                                           archive.string() + "!disquete_é.img"));
        // Written back under the same names, repaired.
        const fs::path extracted = dir / ("extracted-" + file);
        fs::create_directories(extracted);
        RunToolOrThrow(
            {"7z", "x", "-bd", "-bso0", "-o" + extracted.string(), (out / file).string()});
        EXPECT_EQ(ReadFile(extracted / "café.com"), sample.clean);
        for (const std::string image : {"disco_ção.img", "disquete_é.img"}) {
            EXPECT_EQ(CopyOut(MtoolsImage(extracted / image), "PROGS/" + sample.name), sample.clean)
                << image;
        }
    }

    // Flagged as UTF-8, yet no UTF-8: the member's name cannot be read.
    const fs::path unnamed = dir / "unnamed.zip";
    const std::string raw = R"(
import struct, sys, zlib
data = open(sys.argv[2], "rb").read()
name, crc = b"BAD\xff\xfe.COM", zlib.crc32(data)
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0x800, 0, 0, 0x2821, crc, len(data),
                    len(data), len(name), 0) + name + data
central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0x800, 0, 0, 0x2821, crc,
                      len(data), len(data), len(name), 0, 0, 0, 0, 0x20, 0) + name
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local), 0)
open(sys.argv[1], "wb").write(local + central + end)
)";
    RunToolOrThrow(
        {"/usr/bin/python3", "-c", raw, unnamed.string(), (members / "café.com").string()});
    const fs::path report = dir / "unnamed.jsonl";
    const RunResult run =
        RunVelmo(Plain({"--verdict", "--report", report.string(), unnamed.string()}),
                 WithState(dir / "state"));
    EXPECT_EQ(run.exit_code, 2) << run.standard_error;
    const auto problems = RecordsOf(report, "problem");
    ASSERT_EQ(problems.size(), 1U) << run.standard_error;
    EXPECT_EQ(problems[0]["kind"], "not-examined");
    EXPECT_THAT(problems[0]["detail"].get<std::string>(),
                HasSubstr("member 1 (its name cannot be read)"));
}

// A zip member whose name is not flagged as UTF-8, as DOS archivers store them, is named in
// code page 437: its letters past ASCII are those the code page gives its bytes.
TEST(Archive, AZipMemberNamedInCodePage437KeepsItsLetters) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    WriteFile(dir / "member", sample.infected);
    const std::string script = R"(
import sys, zipfile
class Dos(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode("cp437"), self.flag_bits
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr(Dos("CAF\u00e9.COM", (2020, 1, 1, 0, 0, 0)), open(sys.argv[2], "rb").read())
)";
    const fs::path archive = dir / "dos.zip";
    RunToolOrThrow({"/usr/bin/python3", "-c", script, archive.string(), (dir / "member").string()});
    const fs::path report = dir / "report.jsonl";
    const RunResult run =
        RunVelmo(Plain({"--report", report.string(), archive.string()}), WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    const auto findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), 1U) << run.standard_output << run.standard_error;
    EXPECT_EQ(findings[0]["host_path"], archive.string() + "!CAF\xC3\xA9.COM");
    EXPECT_THAT(run.standard_output, HasSubstr("CAF\xC3\x89.COM"));
}

// Under --each an archive is one item for its members that are no image, then one per image
// member, in archive order, before the paths after it.
TEST(Archive, UnderEachEveryImageMemberIsAnItemInArchiveOrder) {
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    const fs::path members = dir / "members";
    fs::create_directories(members);
    MakeFloppyOfFolder(members / "b-infected.img", dir / "src");
    fs::create_directories(dir / "clean");
    WriteFile(dir / "clean" / "LIMPO.COM", std::string(700, '\x90'));
    MakeFloppyOfFolder(members / "a-clean.img", dir / "clean");
    WriteFile(members / "LEIAME.TXT", std::string("texto\n"));
    fs::copy_file(members / "b-infected.img", dir / "after.img");
    // Archive order, not name order: the infected image first.
    RunToolOrThrow({"/usr/bin/env", "-C", members.string(), "zip", "-q",
                    (dir / "disks.zip").string(), "b-infected.img", "LEIAME.TXT", "a-clean.img"});
    const std::string zip = (dir / "disks.zip").string();
    const std::size_t samples = InfectedSamples().size();
    for (const std::string jobs : {"1", "3"}) {
        SCOPED_TRACE("--jobs " + jobs);
        const fs::path report = dir / ("report" + jobs + ".jsonl");
        const RunResult run = RunVelmo(Plain({"--each", "--jobs", jobs, "--dry-run", "--report",
                                              report.string(), zip, (dir / "after.img").string()}),
                                       WithState(dir / "state"));
        ASSERT_EQ(run.exit_code, 0) << run.standard_error;
        EXPECT_EQ(ReportFaults(report), "");
        std::vector<std::string> items;
        for (const nlohmann::json& item : RecordsOf(report, "item")) {
            items.push_back(item["item"].get<std::string>());
        }
        EXPECT_THAT(items,
                    ::testing::ElementsAre(zip, zip + "!b-infected.img", zip + "!a-clean.img",
                                           (dir / "after.img").string()));
        std::map<std::string, int> findings;
        for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
            ++findings[finding["item"].get<std::string>()];
        }
        EXPECT_EQ(findings[zip + "!b-infected.img"], static_cast<int>(samples));
        EXPECT_EQ(findings[zip + "!a-clean.img"], 0);
        EXPECT_EQ(findings[zip], 0);
        EXPECT_EQ(findings[(dir / "after.img").string()], static_cast<int>(samples));
        // Every member was examined: the only problems are the repairs kept in memory.
        for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
            EXPECT_EQ(problem["kind"], "in-archive") << problem.dump();
        }
        // The text is a file of the archive's drive.
        EXPECT_THAT(run.standard_output, HasSubstr("(" + zip + ")"));
        // Each item's section is headed by the item's name.
        EXPECT_THAT(Headings(run.standard_output),
                    ::testing::ElementsAre(Heading(zip), Heading(zip + "!b-infected.img"),
                                           Heading(zip + "!a-clean.img"),
                                           Heading((dir / "after.img").string())));
    }
}

// Two floppy drive letters: a third floppy image member of an archive is named in a problem of
// a run of its own, and an item of its own under --each, whose repairs --output cannot take.
TEST(Archive, ImageMembersPastTheFreeDriveLettersAreNamedOrItemsOfTheirOwn) {
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    const fs::path members = dir / "members";
    fs::create_directories(members);
    for (const std::string name : {"f1.img", "f2.img", "f3.img"}) {
        MakeFloppyOfFolder(members / name, dir / "src");
    }
    RunToolOrThrow({"/usr/bin/env", "-C", members.string(), "zip", "-q",
                    (dir / "three.zip").string(), "f1.img", "f2.img", "f3.img"});
    const std::string zip = (dir / "three.zip").string();
    const int samples = static_cast<int>(InfectedSamples().size());

    const fs::path alone = dir / "alone.jsonl";
    const RunResult run =
        RunVelmo(Plain({"--report", alone.string(), zip}), WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(ReportFaults(alone), "");
    std::map<std::string, int> findings;
    for (const nlohmann::json& finding : RecordsOf(alone, "finding")) {
        ++findings[finding["item"].get<std::string>()];
    }
    EXPECT_EQ(findings,
              (std::map<std::string, int>{{zip + "!f1.img", samples}, {zip + "!f2.img", samples}}));
    const auto not_examined = ProblemsOfKind(alone, "not-examined");
    ASSERT_EQ(not_examined.size(), 1U);
    EXPECT_EQ(not_examined[0]["item"], zip);
    EXPECT_THAT(not_examined[0]["detail"].get<std::string>(),
                HasSubstr("f3.img (no drive letter was free for this image)"));
    // Without --each every drive's section shows the parameter as typed.
    EXPECT_THAT(Headings(run.standard_output),
                ::testing::ElementsAre(Heading(zip), Heading(zip), Heading(zip)));

    const fs::path each = dir / "each.jsonl";
    const fs::path out = dir / "out";
    const RunResult items = RunVelmo(
        Plain({"--each", "--jobs", "2", "--output", out.string(), "--report", each.string(), zip}),
        WithState(dir / "state"));
    ASSERT_EQ(items.exit_code, 0) << items.standard_error;
    EXPECT_EQ(ReportFaults(each), "");
    std::vector<std::string> names;
    for (const nlohmann::json& item : RecordsOf(each, "item")) {
        names.push_back(item["item"].get<std::string>());
    }
    EXPECT_THAT(names,
                ::testing::ElementsAre(zip, zip + "!f1.img", zip + "!f2.img", zip + "!f3.img"));
    // The member no letter was free for in the archive's item is an item of its own, headed by
    // its name as the others are.
    EXPECT_THAT(Headings(items.standard_output),
                ::testing::ElementsAre(Heading(zip), Heading(zip + "!f1.img"),
                                       Heading(zip + "!f2.img"), Heading(zip + "!f3.img")));
    EXPECT_EQ(RecordsOf(each, "finding").size(), static_cast<std::size_t>(3 * samples));
    int in_archive = 0;
    for (const nlohmann::json& problem : RecordsOf(each, "problem")) {
        EXPECT_EQ(problem["item"], zip + "!f3.img") << problem.dump();
        EXPECT_EQ(problem["kind"], "in-archive");
        ++in_archive;
    }
    EXPECT_EQ(in_archive, samples);
    // The repaired archive holds the first two repaired, the third as it was.
    fs::path written;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file()) {
            written = entry.path();
        }
    }
    ASSERT_EQ(written.filename(), "three.zip");
    const fs::path extracted = dir / "extracted";
    RunToolOrThrow({"unzip", "-q", written.string(), "-d", extracted.string()});
    EXPECT_EQ(ReadFile(extracted / "f3.img"), ReadFile(members / "f3.img"));
    for (const std::string name : {"f1.img", "f2.img"}) {
        const DosImage image = MtoolsImage(extracted / name);
        for (const InfectedSample& sample : InfectedSamples()) {
            EXPECT_EQ(CopyOut(image, "PROGS/" + sample.name), sample.clean) << name;
        }
    }
}

// An LHA archive of level 0 headers with stored (-lh0-) members: PROGS\NAME, the sample
// infected, and a text.
void MakeLhaArchive(const fs::path& archive, const InfectedSample& sample) {
    const fs::path member = archive.string() + ".member";
    WriteFile(member, sample.infected);
    const std::string script = R"(
import struct, sys
def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc
data = open(sys.argv[2], "rb").read()
out = b""
for name in (b"PROGS\\" + sys.argv[3].encode(), b"LEIAME.TXT"):
    body = data if name != b"LEIAME.TXT" else b"texto\r\n"
    rest = (b"-lh0-" + struct.pack("<IIIBB", len(body), len(body), 0x5A210000, 0x20, 0)
            + bytes([len(name)]) + name + struct.pack("<H", crc16(body)))
    out += bytes([len(rest), sum(rest) & 0xFF]) + rest + body
out += b"\0"
open(sys.argv[1], "wb").write(out)
)";
    RunToolOrThrow(
        {"/usr/bin/python3", "-c", script, archive.string(), member.string(), sample.name});
    fs::remove(member);
}

// libarchive reads LHA archives but cannot write them: their repairs stay report-only, with
// --output too, and the problem says why. The archive is made here as LHA level 0 headers with
// stored (-lh0-) members.
// A repair inside an archive that no --output writes stays in a private copy: it is reported
// not-repaired with an in-archive problem, and a dry run's report is the one the real run
// gives. With --output the repaired archive is written: would-repair, no problem.
TEST(Archive, ARepairKeptInTheArchivesPrivateCopyIsNotRepairedInARealRunAndADryRunAlike) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    fs::create_directories(dir / "src");
    WriteFile(dir / "src" / sample.name, sample.infected);
    const fs::path archive = dir / "progs.zip";
    MakeArchive(zip_archiver, dir / "src", archive, {sample.name});
    const Bytes before = ReadFile(archive);
    struct Case {
        std::string what;
        std::vector<std::string> options;
        std::string action;
        int verdict;
        std::size_t problems;
    };
    const std::vector<Case> cases = {
        {"a real run", {}, "not-repaired", 3, 1},
        {"a dry run", {"--dry-run"}, "not-repaired", 3, 1},
        {"--output", {"--output", (dir / "out").string()}, "would-repair", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path report = dir / "report.jsonl";
        std::vector<std::string> arguments = {"--verdict", "--report", report.string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(archive.string());
        const RunResult run = RunVelmo(Plain(arguments), WithState(dir / "state"));
        EXPECT_EQ(run.exit_code, c.verdict) << run.standard_error;
        EXPECT_THAT(ReadFile(archive), SameBytes(before));
        EXPECT_EQ(ReportFaults(report), "");
        const auto findings = RecordsOf(report, "finding");
        ASSERT_EQ(findings.size(), 1U) << run.standard_output;
        EXPECT_EQ(findings[0]["action"], c.action);
        const auto problems = RecordsOf(report, "problem");
        ASSERT_EQ(problems.size(), c.problems);
        if (c.problems > 0) {
            EXPECT_EQ(problems[0]["kind"], "in-archive");
            EXPECT_EQ(problems[0]["object"], findings[0]["object"]);
            EXPECT_EQ(findings[0]["sha256_after"], findings[0]["sha256_before"]);
        } else {
            EXPECT_NE(findings[0]["sha256_after"], findings[0]["sha256_before"]);
        }
    }
}

TEST(Archive, AnLhaArchiveStaysReportOnlyWithOutputToo) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    const fs::path archive = dir / "progs.lzh";
    MakeLhaArchive(archive, sample);
    const Bytes before = ReadFile(archive);
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo(
        Plain({"--report", report.string(), "--output", (dir / "out").string(), archive.string()}),
        WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(ReadFile(archive), before);
    EXPECT_EQ(ReportFaults(report), "");
    const auto findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), 1U) << run.standard_output << run.standard_error;
    EXPECT_EQ(findings[0]["item"], archive.string());
    EXPECT_EQ(findings[0]["host_path"], archive.string() + "!PROGS/" + sample.name);
    EXPECT_EQ(findings[0]["action"], "not-repaired");
    const auto problems = RecordsOf(report, "problem");
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["kind"], "in-archive");
    EXPECT_THAT(problems[0]["detail"].get<std::string>(), HasSubstr("velmo cannot write"));
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
}

// ImageDisk files held by archives and compressed files, infected, are read as the floppies
// they hold: a member of a zip archive, a gzip-compressed member and a gzip-compressed file of
// their own. None is changed in place; --output writes each back as an ImageDisk file, every
// sector the repair left alone in its record as it was, which decodes to the floppy repaired. An
// ImageDisk member that holds no floppy velmo reads is an unsupported problem that says why.
TEST(Archive, ImageDiskFilesWithinAreReadAsTheFloppiesTheyHold) {
    const auto unpacked = [](const fs::path& file) {
        const std::string text = RunToolOrThrow({"gzip", "-dc", file.string()}).standard_output;
        return Bytes(text.begin(), text.end());
    };
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    MakeFloppyOfFolder(dir / "floppy.img", dir / "src");
    const Bytes imd = ImdOfRaw(ReadFile(dir / "floppy.img"));
    const fs::path members = dir / "members";
    fs::create_directories(members);
    WriteFile(members / "DISK.IMD", imd);
    WriteFile(members / "PACKED.IMD.GZ",
              RunToolOrThrow({"gzip", "-c", (members / "DISK.IMD").string()}).standard_output);
    // Cut short in its last track.
    WriteFile(members / "BAD.IMD", Bytes(imd.begin(), imd.end() - 600));
    RunToolOrThrow({"/usr/bin/env", "-C", members.string(), "zip", "-q", "disks.zip", "DISK.IMD",
                    "PACKED.IMD.GZ"});
    RunToolOrThrow({"/usr/bin/env", "-C", members.string(), "zip", "-q", "bad.zip", "BAD.IMD"});
    const fs::path zipped = members / "disks.zip";
    const fs::path bad = members / "bad.zip";
    const fs::path gzipped = dir / "disk.imd.gz";
    WriteFile(gzipped,
              RunToolOrThrow({"gzip", "-c", (members / "DISK.IMD").string()}).standard_output);
    const std::vector<fs::path> containers = {zipped, gzipped, bad};
    std::vector<Bytes> before;
    for (const fs::path& container : containers) {
        before.push_back(ReadFile(container));
    }
    const std::size_t samples = InfectedSamples().size();

    // Two runs, since a run has two floppy drives, each with an --output folder of its own.
    const fs::path out = dir / "out";
    struct Run {
        std::vector<fs::path> paths;
        int verdict;
    };
    std::vector<nlohmann::json> findings;
    std::vector<nlohmann::json> problems;
    for (const Run& each : {Run{{zipped, bad}, 3}, Run{{gzipped}, 1}}) {
        const fs::path report = dir / (each.paths.front().filename().string() + ".jsonl");
        std::vector<std::string> arguments = {"--verdict", "--report", report.string(), "--output",
                                              (out / each.paths.front().filename()).string()};
        for (const fs::path& path : each.paths) {
            arguments.push_back(path.string());
        }
        const RunResult run = RunVelmo(Plain(arguments), WithState(dir / "state"));
        EXPECT_EQ(run.exit_code, each.verdict) << run.standard_output << run.standard_error;
        EXPECT_EQ(ReportFaults(report), "");
        for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
            findings.push_back(finding);
        }
        for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
            problems.push_back(problem);
        }
    }
    for (std::size_t i = 0; i < containers.size(); ++i) {
        EXPECT_THAT(ReadFile(containers[i]), SameBytes(before[i])) << containers[i];
    }
    std::map<std::string, std::size_t> found;
    for (const nlohmann::json& finding : findings) {
        EXPECT_EQ(finding["action"], "would-repair");
        ++found[finding["item"]];
    }
    EXPECT_EQ(found[zipped.string() + "!DISK.IMD"], samples);
    EXPECT_EQ(found[zipped.string() + "!PACKED.IMD.GZ"], samples);
    EXPECT_EQ(found[gzipped.string()], samples);
    EXPECT_EQ(found.size(), 3U);
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["kind"], "unsupported");
    EXPECT_EQ(problems[0]["item"], bad.string());
    EXPECT_THAT(problems[0]["detail"].get<std::string>(),
                HasSubstr("BAD.IMD (an ImageDisk image velmo cannot read: "));

    // What --output wrote, each ImageDisk file as it is stored.
    RunToolOrThrow(
        {"unzip", "-q", (out / "disks.zip" / "disks.zip").string(), "-d", (dir / "x").string()});
    const std::vector<std::pair<std::string, Bytes>> written = {
        {"DISK.IMD", ReadFile(dir / "x" / "DISK.IMD")},
        {"PACKED.IMD.GZ", unpacked(dir / "x" / "PACKED.IMD.GZ")},
        {"disk.imd.gz", unpacked(out / "disk.imd.gz" / "disk.imd.gz")},
    };
    EXPECT_FALSE(fs::exists(out / "disks.zip" / "bad.zip")) << "nothing of it was changed";
    const ImdContents original = ReadImd(imd);
    for (const auto& [name, file] : written) {
        SCOPED_TRACE(name);
        const ImdContents repaired = ReadImd(file);
        EXPECT_THAT(repaired.header, SameBytes(original.header));
        EXPECT_EQ(repaired.track_headers, original.track_headers);
        std::size_t rewritten = 0;
        for (const auto& [sector, record] : original.records) {
            if (repaired.sector_data.at(sector) == original.sector_data.at(sector)) {
                EXPECT_THAT(repaired.records.at(sector), SameBytes(record));
            } else {
                ++rewritten;
            }
        }
        EXPECT_GT(rewritten, 0U);
        const fs::path floppy = dir / (name + ".img");
        WriteFile(floppy, RawOfImd(file));
        const auto [clean, said] = FsckClean(floppy);
        EXPECT_TRUE(clean) << said;
        const DosImage image = MtoolsImage(floppy);
        for (const InfectedSample& sample : InfectedSamples()) {
            EXPECT_THAT(CopyOut(image, "PROGS/" + sample.name), SameBytes(sample.clean))
                << sample.name;
        }
    }
    // Scanned again (an item each: they are three floppies), the written files are clean.
    const RunResult again = RunVelmo(
        Plain({"--each", "--verdict", "--dry-run", (out / "disks.zip" / "disks.zip").string(),
               (out / "disk.imd.gz" / "disk.imd.gz").string()}),
        WithState(dir / "state"));
    EXPECT_EQ(again.exit_code, 0) << again.standard_output << again.standard_error;
}

// The virtual machine disks within an archive, each of them infected, are disks velmo reads as
// files of their own but not from an archive's memory: one unsupported problem names them,
// never a clean result.
TEST(Archive, VmDiskMembersAreUnsupported) {
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    MakeFloppyOfFolder(dir / "floppy.img", dir / "src");
    const fs::path members = dir / "members";
    fs::create_directories(members);
    const std::vector<std::pair<std::string, std::string>> disks = {
        {"DISK.QCOW2", "qcow2"}, {"DISK.VMDK", "vmdk"}, {"DISK.VDI", "vdi"},
        {"DISK.VHD", "vpc"},     {"DISK.VHDX", "vhdx"},
    };
    std::vector<std::string> zip = {"/usr/bin/env", "-C", members.string(),
                                    "zip",          "-q", "disks.zip"};
    for (const auto& [name, format] : disks) {
        RunToolOrThrow({"qemu-img", "convert", "-f", "raw", "-O", format,
                        (dir / "floppy.img").string(), (members / name).string()});
        zip.push_back(name);
    }
    RunToolOrThrow(zip);
    const fs::path archive = members / "disks.zip";
    const fs::path report = dir / "report.jsonl";
    const RunResult run =
        RunVelmo(Plain({"--verdict", "--report", report.string(), archive.string()}),
                 WithState(dir / "state"));
    EXPECT_EQ(run.exit_code, 2) << run.standard_output << run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");
    const auto problems = RecordsOf(report, "problem");
    ASSERT_EQ(problems.size(), 1U) << run.standard_error;
    EXPECT_EQ(problems[0]["kind"], "unsupported");
    const std::string detail = problems[0]["detail"].get<std::string>();
    for (const auto& [name, format] : disks) {
        EXPECT_THAT(detail, HasSubstr(name + " (a")) << format;
    }
    EXPECT_THAT(detail, HasSubstr("DISK.QCOW2 (a qcow2 disk"));
    EXPECT_THAT(detail, HasSubstr("DISK.VHDX (a VHDX disk"));
    EXPECT_THAT(run.standard_error, HasSubstr("velmo: " + archive.string() + ": " + detail));
}

// An image member of an LHA archive is scanned as any other; its line on standard error promises
// no repaired archive, which velmo cannot write.
TEST(Archive, AnImageMemberOfAnLhaArchivePromisesNoRepairedArchive) {
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    MakeFloppyOfFolder(dir / "disk.img", dir / "src");
    const std::string script = R"(
import struct, sys
def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc
body, name = open(sys.argv[2], "rb").read(), b"DISK.IMG"
rest = (b"-lh0-" + struct.pack("<IIIBB", len(body), len(body), 0x5A210000, 0x20, 0)
        + bytes([len(name)]) + name + struct.pack("<H", crc16(body)))
open(sys.argv[1], "wb").write(bytes([len(rest), sum(rest) & 0xFF]) + rest + body + b"\0")
)";
    const fs::path archive = dir / "disk.lzh";
    RunToolOrThrow(
        {"/usr/bin/python3", "-c", script, archive.string(), (dir / "disk.img").string()});
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo(
        Plain({"--report", report.string(), "--output", (dir / "out").string(), archive.string()}),
        WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(RecordsOf(report, "finding").size(), InfectedSamples().size()) << run.standard_error;
    EXPECT_THAT(run.standard_error, HasSubstr("member DISK.IMG of a LHA archive"));
    EXPECT_THAT(run.standard_error, ::testing::Not(HasSubstr("--output DIR writes")));
}

// An archive cut short: the members before the damage are scanned, the damage is a problem,
// and the archive is not written anew, --output or not.
TEST(Archive, ACutArchiveIsScannedAsFarAsItReadsAndNotWrittenAnew) {
    TempDir dir;
    const std::vector<InfectedSample> samples = InfectedSamples();
    fs::create_directories(dir / "members");
    WriteFile(dir / "members" / "A.COM", samples.front().infected);
    // Bytes that do not compress, so that the cut falls inside this member's data.
    Bytes noise(200000);
    std::uint32_t state = 1;
    for (std::uint8_t& byte : noise) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    WriteFile(dir / "members" / "B.DAT", noise);
    RunToolOrThrow({"/usr/bin/env", "-C", (dir / "members").string(), "zip", "-q",
                    (dir / "whole.zip").string(), "A.COM", "B.DAT"});
    Bytes cut = ReadFile(dir / "whole.zip");
    cut.resize(cut.size() / 2);
    const fs::path archive = dir / "cut.zip";
    WriteFile(archive, cut);
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo(
        Plain({"--report", report.string(), "--output", (dir / "out").string(), archive.string()}),
        WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(ReadFile(archive), cut);
    EXPECT_EQ(ReportFaults(report), "");
    const auto findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), 1U) << run.standard_output << run.standard_error;
    EXPECT_EQ(findings[0]["host_path"], archive.string() + "!A.COM");
    std::map<std::string, int> kinds;
    for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
        ++kinds[problem["kind"].get<std::string>()];
        if (problem["kind"] == "in-archive") {
            EXPECT_THAT(problem["detail"].get<std::string>(), HasSubstr("cannot be read"));
        }
    }
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"in-archive", 1}, {"not-examined", 1}}));
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
}

struct Nesting {
    std::string name;
    Archiver outer;
    Archiver inner;
};

void PrintTo(const Nesting& nesting, std::ostream* out) {
    *out << nesting.name;
}

std::vector<std::string> ItemsOf(const fs::path& report) {
    std::vector<std::string> items;
    for (const nlohmann::json& item : RecordsOf(report, "item")) {
        items.push_back(item["item"].get<std::string>());
    }
    return items;
}

class NestedArchiveRun : public ::testing::TestWithParam<Nesting> {};

// An archive among an archive's members is read from its bytes as an archive of its own: an item
// ARCHIVE!INNER for its members that are no image, and one ARCHIVE!INNER!MEMBER per image member;
// a compressed image member is the item ARCHIVE!MEMBER, read as the image it holds. Nothing is
// changed in place; --output writes the outer archive anew holding the inner one written anew,
// each with its members, names and times, holding the repaired bytes.
TEST_P(NestedArchiveRun, ReadsTheArchiveWithinAndWritesItRepairedWithinTheRepairedArchive) {
    const Nesting& nesting = GetParam();
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    const std::vector<InfectedSample> samples = InfectedSamples();
    const auto count = static_cast<int>(samples.size());
    const fs::path inner_members = dir / "inner";
    fs::create_directories(inner_members);
    AddInfectedSamples(inner_members);
    MakeFloppyOfFolder(inner_members / "DISCO.IMG", dir / "src");
    const std::string inner_name = "dentro" + nesting.inner.file.substr(5);
    const fs::path outer_members = dir / "outer";
    fs::create_directories(outer_members);
    MakeArchive(nesting.inner, inner_members, outer_members / inner_name, {"PROGS", "DISCO.IMG"});
    MakeFloppyOfFolder(dir / "second.img", dir / "src");
    WriteFile(outer_members / "SEGUNDO.IMG.GZ",
              RunToolOrThrow({"gzip", "-c", (dir / "second.img").string()}).standard_output);
    WriteFile(outer_members / "LEIAME.TXT", std::string("texto\n"));
    const fs::path archive = dir / nesting.outer.file;
    MakeArchive(nesting.outer, outer_members, archive,
                {inner_name, "LEIAME.TXT", "SEGUNDO.IMG.GZ"});
    const Bytes archive_before = ReadFile(archive);
    const std::string outer = archive.string();
    const std::string inner = outer + "!" + inner_name;
    const std::vector<std::string> items = {outer, inner, inner + "!DISCO.IMG",
                                            outer + "!SEGUNDO.IMG.GZ"};

    const fs::path out = dir / "out";
    for (const bool output : {false, true}) {
        SCOPED_TRACE(output ? "--output" : "in place");
        const fs::path report = dir / (output ? "output.jsonl" : "report.jsonl");
        std::vector<std::string> arguments = {"--report", report.string()};
        if (output) {
            arguments.insert(arguments.end(), {"--output", out.string()});
        }
        arguments.push_back(outer);
        const RunResult run = RunVelmo(Plain(arguments), WithState(dir / "state"));
        ASSERT_EQ(run.exit_code, 0) << run.standard_output << run.standard_error;
        EXPECT_THAT(ReadFile(archive), SameBytes(archive_before))
            << "an archive is never changed in place";
        EXPECT_EQ(ReportFaults(report), "");
        EXPECT_EQ(ItemsOf(report), items);
        std::map<std::string, int> findings;
        std::set<std::string> host_paths;
        for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
            ++findings[finding["item"].get<std::string>()];
            EXPECT_EQ(finding["action"], output ? "would-repair" : "not-repaired");
            if (finding["item"] == inner) {
                host_paths.insert(finding["host_path"].get<std::string>());
            }
        }
        EXPECT_EQ(findings, (std::map<std::string, int>{{inner, count},
                                                        {inner + "!DISCO.IMG", count},
                                                        {outer + "!SEGUNDO.IMG.GZ", count}}))
            << run.standard_output << run.standard_error;
        for (const InfectedSample& sample : samples) {
            EXPECT_TRUE(host_paths.contains(inner + "!PROGS/" + sample.name)) << sample.name;
        }
        int in_archive = 0;
        for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
            EXPECT_EQ(problem["kind"], "in-archive") << problem.dump();
            ++in_archive;
        }
        // With --output every repair is delivered: no problem at all.
        EXPECT_EQ(in_archive, output ? 0 : 3 * count);
    }

    // Under --each the same items, in the same order, before the path after the archive.
    fs::create_directories(dir / "after");
    WriteFile(dir / "after" / "LEIAME.TXT", std::string("texto\n"));
    const fs::path each = dir / "each.jsonl";
    const RunResult run_each = RunVelmo(Plain({"--each", "--jobs", "2", "--dry-run", "--report",
                                               each.string(), outer, (dir / "after").string()}),
                                        WithState(dir / "state"));
    ASSERT_EQ(run_each.exit_code, 0) << run_each.standard_error;
    EXPECT_EQ(ReportFaults(each), "");
    std::vector<std::string> each_items = items;
    each_items.push_back((dir / "after").string());
    EXPECT_EQ(ItemsOf(each), each_items);
    EXPECT_EQ(RecordsOf(each, "finding").size(), static_cast<std::size_t>(3 * count));

    // The repaired archive: the same members, names, modes and times, in the same format; the
    // archive within it too, holding the repaired programs and image.
    const fs::path written = out / archive.filename();
    ASSERT_TRUE(fs::exists(written));
    EXPECT_EQ(Listing(nesting.outer, written), Listing(nesting.outer, archive));
    const fs::path extracted = dir / "extracted";
    Extract(nesting.outer, written, extracted);
    EXPECT_EQ(ReadFile(extracted / "LEIAME.TXT"), ReadFile(outer_members / "LEIAME.TXT"));
    const Bytes inner_written = ReadFile(extracted / inner_name);
    ASSERT_GE(inner_written.size(), 4U);
    const Bytes inner_before = ReadFile(outer_members / inner_name);
    EXPECT_TRUE(std::equal(inner_written.begin(), inner_written.begin() + 4, inner_before.begin()))
        << "the archive within is written in its own format";
    EXPECT_EQ(Listing(nesting.inner, extracted / inner_name),
              Listing(nesting.inner, outer_members / inner_name));
    const fs::path inner_extracted = dir / "inner-extracted";
    Extract(nesting.inner, extracted / inner_name, inner_extracted);
    for (const InfectedSample& sample : samples) {
        EXPECT_EQ(ReadFile(inner_extracted / "PROGS" / sample.name), sample.clean) << sample.name;
    }
    WriteFile(
        dir / "second-repaired.img",
        RunToolOrThrow({"gzip", "-dc", (extracted / "SEGUNDO.IMG.GZ").string()}).standard_output);
    for (const fs::path& image : {inner_extracted / "DISCO.IMG", dir / "second-repaired.img"}) {
        const DosImage dos = MtoolsImage(image);
        for (const InfectedSample& sample : samples) {
            EXPECT_EQ(CopyOut(dos, "PROGS/" + sample.name), sample.clean) << image << sample.name;
        }
    }
    // And the repaired archive scans clean.
    const fs::path again = dir / "again.jsonl";
    const RunResult rescan =
        RunVelmo(Plain({"--verdict", "--report", again.string(), written.string()}),
                 WithState(dir / "state"));
    EXPECT_EQ(rescan.exit_code, 0) << rescan.standard_output << rescan.standard_error;
    EXPECT_EQ(ReportFaults(again), "");
    EXPECT_TRUE(RecordsOf(again, "finding").empty());
    EXPECT_EQ(ItemsOf(again).size(), 4U);
}

INSTANTIATE_TEST_SUITE_P(
    Nestings, NestedArchiveRun,
    ::testing::Values(Nesting{"ZipHoldingSevenZip", zip_archiver, sevenzip_archiver},
                      Nesting{"TarGzHoldingZip", targz_archiver, zip_archiver},
                      Nesting{"ZipHoldingTarXz", zip_archiver, tarxz_archiver}),
    [](const auto& info) { return info.param.name; });

// Archives within archives are read four deep: one deeper stays a file of its archive's drive,
// and a not-examined problem names it, so that its contents are never taken for clean.
TEST(Archive, AnArchiveNestedDeeperThanFourIsNamedAsNotExamined) {
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    MakeFloppyOfFolder(dir / "DISCO.IMG", dir / "src");
    std::string held = "DISCO.IMG";
    for (int level = 5; level >= 1; --level) {
        const std::string name = "n" + std::to_string(level) + ".zip";
        RunToolOrThrow({"/usr/bin/env", "-C", dir.path().string(), "zip", "-q", name, held});
        held = name;
    }
    WriteFile(dir / "LEIAME.TXT", std::string("texto\n"));
    RunToolOrThrow({"/usr/bin/env", "-C", dir.path().string(), "zip", "-q", "outer.zip", "n1.zip",
                    "LEIAME.TXT"});
    const std::string outer = (dir / "outer.zip").string();
    std::vector<std::string> items = {outer};
    for (int level = 1; level <= 4; ++level) {
        items.push_back(items.back() + "!n" + std::to_string(level) + ".zip");
    }
    for (const bool each : {false, true}) {
        SCOPED_TRACE(each ? "--each" : "one run");
        const fs::path report = dir / (each ? "each.jsonl" : "report.jsonl");
        std::vector<std::string> arguments = {"--verdict", "--report", report.string(), outer};
        if (each) {
            arguments.insert(arguments.begin(), "--each");
        }
        const RunResult run = RunVelmo(Plain(arguments), WithState(dir / "state"));
        EXPECT_EQ(run.exit_code, 2) << run.standard_output << run.standard_error;
        EXPECT_EQ(ReportFaults(report), "");
        EXPECT_EQ(ItemsOf(report), items);
        EXPECT_TRUE(RecordsOf(report, "finding").empty());
        const auto problems = RecordsOf(report, "problem");
        ASSERT_EQ(problems.size(), 1U) << run.standard_error;
        EXPECT_EQ(problems[0]["kind"], "not-examined");
        EXPECT_EQ(problems[0]["item"], items.back());
        EXPECT_THAT(problems[0]["detail"].get<std::string>(),
                    HasSubstr("n5.zip (an archive or compressed file nested deeper than the 4 "
                              "levels velmo reads"));
    }
}

// Four folder letters are left after the archive's own: a fifth archive within it is named in a
// problem of a run of its own, and an item of its own under --each, whose repairs --output
// cannot take (the archive's own item writes the archive).
TEST(Archive, ArchivesWithinPastTheFreeDriveLettersAreNamedOrItemsOfTheirOwn) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    const fs::path members = dir / "members";
    fs::create_directories(members);
    WriteFile(dir / sample.name, sample.infected);
    std::vector<std::string> inner;
    for (int number = 1; number <= 5; ++number) {
        inner.push_back("i" + std::to_string(number) + ".zip");
        RunToolOrThrow({"/usr/bin/env", "-C", dir.path().string(), "zip", "-q",
                        (members / inner.back()).string(), sample.name});
    }
    std::vector<std::string> command = {"/usr/bin/env", "-C", members.string(),
                                        "zip",          "-q", (dir / "five.zip").string()};
    command.insert(command.end(), inner.begin(), inner.end());
    RunToolOrThrow(command);
    const std::string zip = (dir / "five.zip").string();

    const fs::path alone = dir / "alone.jsonl";
    const RunResult run =
        RunVelmo(Plain({"--report", alone.string(), zip}), WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(ReportFaults(alone), "");
    std::vector<std::string> items = {zip};
    for (int number = 0; number < 4; ++number) {
        items.push_back(zip + "!" + inner[static_cast<std::size_t>(number)]);
    }
    EXPECT_EQ(ItemsOf(alone), items);
    EXPECT_EQ(RecordsOf(alone, "finding").size(), 4U);
    const auto not_examined = ProblemsOfKind(alone, "not-examined");
    ASSERT_EQ(not_examined.size(), 1U);
    EXPECT_EQ(not_examined[0]["item"], zip);
    EXPECT_THAT(not_examined[0]["detail"].get<std::string>(),
                HasSubstr("i5.zip (no drive letter was free for this archive)"));

    const fs::path each = dir / "each.jsonl";
    const fs::path out = dir / "out";
    const RunResult items_run = RunVelmo(
        Plain({"--each", "--jobs", "2", "--output", out.string(), "--report", each.string(), zip}),
        WithState(dir / "state"));
    ASSERT_EQ(items_run.exit_code, 0) << items_run.standard_error;
    EXPECT_EQ(ReportFaults(each), "");
    items.push_back(zip + "!i5.zip");
    EXPECT_EQ(ItemsOf(each), items);
    std::map<std::string, int> findings;
    for (const nlohmann::json& finding : RecordsOf(each, "finding")) {
        ++findings[finding["item"].get<std::string>()];
        EXPECT_EQ(finding["host_path"], finding["item"].get<std::string>() + "!" + sample.name);
    }
    EXPECT_EQ(findings.size(), 5U);
    const auto problems = RecordsOf(each, "problem");
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["item"], zip + "!i5.zip");
    EXPECT_EQ(problems[0]["kind"], "in-archive");
    EXPECT_THAT(problems[0]["detail"].get<std::string>(),
                HasSubstr("no drive letter was free for it"));
    // The repaired archive holds the first four repaired, the fifth as it was.
    fs::path written;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file()) {
            written = entry.path();
        }
    }
    ASSERT_EQ(written.filename(), "five.zip");
    const fs::path extracted = dir / "extracted";
    RunToolOrThrow({"unzip", "-q", written.string(), "-d", extracted.string()});
    EXPECT_EQ(ReadFile(extracted / "i5.zip"), ReadFile(members / "i5.zip"));
    for (int number = 0; number < 4; ++number) {
        const fs::path unpacked = dir / ("unpacked" + std::to_string(number));
        RunToolOrThrow({"unzip", "-q",
                        (extracted / inner[static_cast<std::size_t>(number)]).string(), "-d",
                        unpacked.string()});
        EXPECT_EQ(ReadFile(unpacked / sample.name), sample.clean) << number;
    }
}

// An LHA archive within a zip archive cannot be written: its repairs stay report-only with
// --output too, the problem says why, and the zip archive is written with the rest repaired
// and the LHA archive as it was.
TEST(Archive, AnLhaArchiveWithinStaysReportOnlyAndTheRestIsWritten) {
    TempDir dir;
    const std::vector<InfectedSample> samples = InfectedSamples();
    const fs::path members = dir / "members";
    fs::create_directories(members);
    MakeLhaArchive(members / "progs.lzh", samples.front());
    WriteFile(members / samples.back().name, samples.back().infected);
    const fs::path archive = dir / "both.zip";
    RunToolOrThrow({"/usr/bin/env", "-C", members.string(), "zip", "-q", archive.string(),
                    "progs.lzh", samples.back().name});
    const Bytes before = ReadFile(archive);
    const fs::path report = dir / "report.jsonl";
    const fs::path out = dir / "out";
    const RunResult run =
        RunVelmo(Plain({"--report", report.string(), "--output", out.string(), archive.string()}),
                 WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(ReadFile(archive), before);
    EXPECT_EQ(ReportFaults(report), "");
    const std::string lha = archive.string() + "!progs.lzh";
    std::map<std::string, std::string> findings;
    for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
        findings[finding["host_path"].get<std::string>()] = finding["item"].get<std::string>();
    }
    EXPECT_EQ(findings, (std::map<std::string, std::string>{
                            {lha + "!PROGS/" + samples.front().name, lha},
                            {archive.string() + "!" + samples.back().name, archive.string()}}))
        << run.standard_output << run.standard_error;
    const auto problems = RecordsOf(report, "problem");
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["item"], lha);
    EXPECT_EQ(problems[0]["kind"], "in-archive");
    EXPECT_THAT(problems[0]["detail"].get<std::string>(),
                HasSubstr("LHA archive within the archive (progs.lzh), which velmo cannot write"));
    const fs::path extracted = dir / "extracted";
    RunToolOrThrow({"unzip", "-q", (out / "both.zip").string(), "-d", extracted.string()});
    EXPECT_EQ(ReadFile(extracted / "progs.lzh"), ReadFile(members / "progs.lzh"));
    EXPECT_EQ(ReadFile(extracted / samples.back().name), samples.back().clean);
}

TEST(Archive, WithoutAnyDiskImageIsOneDriveOfItsMembers) {
    TempDir dir;
    WriteFile(dir / "LEIAME.TXT", std::string("texto\n"));
    RunToolOrThrow(
        {"/usr/bin/env", "-C", dir.path().string(), "zip", "-q", "docs.zip", "LEIAME.TXT"});
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo(
        Plain({"--verdict", "--each", "--report", report.string(), (dir / "docs.zip").string()}),
        WithState(dir / "state"));
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");
    EXPECT_TRUE(RecordsOf(report, "problem").empty());
    const auto items = RecordsOf(report, "item");
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0]["item"], (dir / "docs.zip").string());
    EXPECT_EQ(items[0]["verdict"], 0);
}

// The libraries of archives, VM disks and the CPU emulator are loaded when a file needs them:
// a run over a plain floppy image opens none of them, a gzip-compressed one libarchive only.
TEST(LibraryLoading, APlainImageOpensNoLibraryItDoesNotNeedACompressedOneOpensLibarchive) {
    TempDir dir;
    fs::create_directories(dir / "src");
    AddInfectedSamples(dir / "src");
    MakeFloppyOfFolder(dir / "raw.img", dir / "src");
    WriteFile(dir / "disk.gz",
              RunToolOrThrow({"gzip", "-c", (dir / "raw.img").string()}).standard_output);
    for (const auto& [image, libarchive] :
         std::vector<std::pair<std::string, bool>>{{"raw.img", false}, {"disk.gz", true}}) {
        const fs::path trace = dir / (image + ".trace");
        std::vector<std::string> command = {"strace", "-f",          "-e", "trace=open,openat",
                                            "-o",     trace.string()};
        // The leak checker of a sanitized build cannot run under ptrace.
        RunOptions traced_run = WithState(dir / "state");
        traced_run.environment.push_back("ASAN_OPTIONS=halt_on_error=1:detect_leaks=0");
        std::vector<std::string> velmo =
            VelmoCommand(Plain({"--dry-run", (dir / image).string()}), traced_run);
        command.insert(command.end(), velmo.begin(), velmo.end());
        ToolOptions options;
        options.environment = VelmoEnvironment(traced_run);
        const ToolResult run = RunTool(command, options);
        ASSERT_EQ(run.exit_code, 0) << run.standard_error;
        EXPECT_THAT(run.standard_output, HasSubstr("Encontrado:[ 9 ]")) << image;
        const Bytes traced = ReadFile(trace);
        const std::string opened(traced.begin(), traced.end());
        EXPECT_EQ(opened.find("libarchive.so") != std::string::npos, libarchive) << image;
        EXPECT_THAT(opened, ::testing::Not(HasSubstr("libnbd.so"))) << image;
        EXPECT_THAT(opened, ::testing::Not(HasSubstr("libunicorn.so"))) << image;
    }
}

}  // namespace
}  // namespace velmo::test
