// The real binary on a host folder holding a bind mount of another folder: the walk never
// crosses the mount point, the directory is recorded as one that could not be listed, and
// the infected file behind it is neither shown nor repaired.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/bind_mount.h"
#include "support/fixtures.h"
#include "support/infect.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MountPointRun, BindMountInsideAFolderIsNotFollowedAndTheFileBehindItIsNotRepaired) {
    TempDir dir;
    const fs::path folder = dir / "folder";
    const fs::path outside = dir / "outside";
    const std::vector<InfectedSample> samples = InfectedSamples();
    const InfectedSample& sample = samples[0];
    // The folder's own infected file is repaired; the one behind the mount is not.
    fs::create_directories(folder / "GAMES");
    fs::create_directories(outside);
    WriteFile(folder / "GAMES" / sample.name, sample.infected);
    WriteFile(outside / sample.name, sample.infected);
    fs::create_directories(folder / "MOUNTED");
    const BindMount mount(outside, folder / "MOUNTED");
    if (!mount.mounted()) {
        GTEST_SKIP() << mount.reason();
    }
    const fs::path report = dir / "report.jsonl";

    const RunResult run = RunVelmo({"--batch", "--console", "plain", "--no-backup", "--report",
                                    report.string(), "--folder", "E=" + folder.string(), "e:"});

    EXPECT_EQ(run.exit_code, 0) << run.standard_output << run.standard_error;
    EXPECT_THAT(ReadFile(outside / sample.name), SameBytes(sample.infected))
        << "repaired behind the mount";
    EXPECT_NE(ReadFile(folder / "GAMES" / sample.name), sample.infected);
    EXPECT_THAT(run.standard_output, HasSubstr("E:\\GAMES\\" + sample.name));
    EXPECT_THAT(run.standard_output, Not(HasSubstr("E:\\MOUNTED\\")));
    const std::string records = ReadText(report);
    EXPECT_THAT(records, HasSubstr(R"("object":"E:\\MOUNTED","kind":"not-listed")"));
    EXPECT_THAT(records, Not(HasSubstr(R"(E:\\MOUNTED\\)")));
}

}  // namespace
}  // namespace velmo::test
