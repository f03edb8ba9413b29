// Containers: a disk image held in one compressed file is scanned as the image it holds, never
// changed in place, and repaired into --output compressed the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/images.h"
#include "support/infect.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"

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
    EXPECT_EQ(ReadFile(packed), packed_before) << "a compressed image is never changed in place";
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
    EXPECT_EQ(ReadFile(packed), packed_before);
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
        EXPECT_EQ(CopyOut(image, "PROGS/" + sample.name), sample.clean) << sample.name;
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

}  // namespace
}  // namespace velmo::test
