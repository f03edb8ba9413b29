// Containers: a disk image held in one compressed file is scanned as the image it holds, never
// changed in place, and repaired into --output compressed the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/images.h"
#include "support/infect.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

RunOptions WithState(const fs::path& state) {
    RunOptions options;
    options.environment = {"XDG_STATE_HOME=" + state.string()};
    return options;
}

std::string ReportFaults(const fs::path& report) {
    const ToolResult checked = RunTool(
        {"/usr/bin/python3", std::string(VELMO_SOURCE_DIR) + "/tests/support/validate_report.py",
         std::string(VELMO_SOURCE_DIR) + "/docs/report.schema.json", report.string()});
    return checked.exit_code == 0 ? std::string()
                                  : checked.standard_output + checked.standard_error;
}

std::vector<nlohmann::json> RecordsOf(const fs::path& report, const std::string& kind) {
    std::vector<nlohmann::json> records;
    std::ifstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        nlohmann::json record = nlohmann::json::parse(line);
        if (record["record"] == kind) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

std::vector<std::string> Plain(std::vector<std::string> arguments) {
    std::vector<std::string> all = {"--batch", "--quiet", "--console", "plain"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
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
        EXPECT_EQ(finding["action"], "would-repair");
        EXPECT_NE(finding["sha256_before"], finding["sha256_after"]);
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
}

struct Archiver {
    std::string name;
    std::string file;  // the archive's name
    // The command that makes `file` of the members (relative names, in this order), run in
    // their folder.
    std::vector<std::string> command;
};

void PrintTo(const Archiver& archiver, std::ostream* out) {
    *out << archiver.name;
}

class ArchiveRun : public ::testing::TestWithParam<Archiver> {};

// Without --each, an archive named as a drive is its first disk image member, scanned in
// memory: the archive is never written (not even to --output), every repair is reported with an
// in-archive problem, and one not-examined problem names the members that were not scanned.
TEST_P(ArchiveRun, ScansTheFirstImageMemberInMemoryAndNamesTheOthers) {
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
    std::vector<std::string> command = {"/usr/bin/env", "-C", members.string()};
    command.insert(command.end(), archiver.command.begin(), archiver.command.end());
    command.push_back((dir / archiver.file).string());
    for (const std::string member : {"DOCS/LEIAME.TXT", "disk.img", "second.img"}) {
        command.push_back(member);
    }
    RunToolOrThrow(command);
    const fs::path archive = dir / archiver.file;
    const Bytes archive_before = ReadFile(archive);
    const std::size_t samples = InfectedSamples().size();

    for (const bool output : {false, true}) {
        SCOPED_TRACE(output ? "--output" : "in place");
        const fs::path report = dir / (output ? "output.jsonl" : "report.jsonl");
        std::vector<std::string> arguments = {"--report", report.string()};
        if (output) {
            arguments.insert(arguments.end(), {"--output", (dir / "out").string()});
        }
        arguments.push_back(archive.string());
        const RunResult run = RunVelmo(Plain(arguments), WithState(dir / "state"));
        ASSERT_EQ(run.exit_code, 0) << run.standard_error;
        EXPECT_THAT(ReadFile(archive), SameBytes(archive_before));
        EXPECT_EQ(ReportFaults(report), "");
        const std::string item = archive.string() + "!disk.img";
        const auto findings = RecordsOf(report, "finding");
        ASSERT_EQ(findings.size(), samples) << run.standard_output << run.standard_error;
        for (const nlohmann::json& finding : findings) {
            EXPECT_EQ(finding["item"], item);
            EXPECT_EQ(finding["action"], "would-repair");
        }
        int in_archive = 0;
        std::vector<std::string> not_examined;
        for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
            EXPECT_EQ(problem["item"], item);
            if (problem["kind"] == "in-archive") {
                ++in_archive;
            } else if (problem["kind"] == "not-examined") {
                not_examined.push_back(problem["detail"].get<std::string>());
            } else {
                ADD_FAILURE() << problem.dump();
            }
        }
        EXPECT_EQ(in_archive, static_cast<int>(samples));
        ASSERT_EQ(not_examined.size(), 1U);
        EXPECT_THAT(not_examined[0], HasSubstr("DOCS/LEIAME.TXT, second.img"));
        EXPECT_THAT(not_examined[0], HasSubstr("only member disk.img"));
        const auto items = RecordsOf(report, "item");
        ASSERT_EQ(items.size(), 1U);
        EXPECT_EQ(items[0]["item"], item);
        EXPECT_EQ(items[0]["verdict"], 3);
    }
    // Nothing of the archive was written out.
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
}

INSTANTIATE_TEST_SUITE_P(Formats, ArchiveRun,
                         ::testing::Values(Archiver{"zip", "disks.zip", {"zip", "-q", "-X"}},
                                           Archiver{
                                               "sevenzip", "disks.7z", {"7z", "a", "-bd", "-bso0"}},
                                           Archiver{"tarxz", "disks.tar.xz", {"tar", "-cJf"}},
                                           Archiver{"targz", "disks.tgz", {"tar", "-czf"}},
                                           Archiver{"tarbz2", "disks.tbz", {"tar", "-cjf"}}),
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
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
    const auto findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), InfectedSamples().size());
    EXPECT_EQ(findings[0]["item"], archive.string() + "!../../escape.img");
    bool named = false;
    for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
        if (problem["kind"] == "not-examined") {
            named = true;
            EXPECT_THAT(problem["detail"].get<std::string>(),
                        HasSubstr("link-out, /abs/NOTE.TXT, bad?name.txt"));
        }
    }
    EXPECT_TRUE(named);
}

// Under --each an archive is one item per image member, in archive order, before the paths
// after it; the members that are no image are named once, in the first item's problem.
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
        EXPECT_THAT(items, ::testing::ElementsAre(zip + "!b-infected.img", zip + "!a-clean.img",
                                                  (dir / "after.img").string()));
        std::map<std::string, int> findings;
        for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
            ++findings[finding["item"].get<std::string>()];
        }
        EXPECT_EQ(findings[zip + "!b-infected.img"], static_cast<int>(samples));
        EXPECT_EQ(findings[zip + "!a-clean.img"], 0);
        EXPECT_EQ(findings[(dir / "after.img").string()], static_cast<int>(samples));
        std::vector<std::string> not_examined;
        for (const nlohmann::json& problem : RecordsOf(report, "problem")) {
            if (problem["kind"] == "not-examined") {
                EXPECT_EQ(problem["item"], zip + "!b-infected.img");
                not_examined.push_back(problem["detail"].get<std::string>());
            }
        }
        ASSERT_EQ(not_examined.size(), 1U);
        EXPECT_THAT(not_examined[0], ::testing::EndsWith(": LEIAME.TXT"));
    }
}

TEST(Archive, WithoutAnyDiskImageIsAProblemNamingItsMembers) {
    TempDir dir;
    WriteFile(dir / "LEIAME.TXT", std::string("texto\n"));
    RunToolOrThrow(
        {"/usr/bin/env", "-C", dir.path().string(), "zip", "-q", "docs.zip", "LEIAME.TXT"});
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo(
        Plain({"--verdict", "--each", "--report", report.string(), (dir / "docs.zip").string()}),
        WithState(dir / "state"));
    EXPECT_EQ(run.exit_code & 2, 2) << run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");
    const auto problems = RecordsOf(report, "problem");
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["kind"], "unsupported");
    EXPECT_THAT(problems[0]["detail"].get<std::string>(), HasSubstr("LEIAME.TXT"));
}

}  // namespace
}  // namespace velmo::test
