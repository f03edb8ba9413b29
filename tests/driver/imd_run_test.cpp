// The real binary on ImageDisk floppy images: told by their content, repaired as the raw floppy
// of the same sectors is, written anew with every record of an unchanged sector as it was;
// refused cleanly when they are no standard floppy; untouched by a dry run, repaired into
// --output, kept under --each; the copy a killed repair left beside it removed at the next
// attach, and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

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

constexpr std::size_t kBytes = 512;

std::vector<std::string> Scan(std::vector<std::string> extra, const std::string& path) {
    std::vector<std::string> arguments = {"--batch", "--quiet", "--console", "plain"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(path);
    return arguments;
}

// A 1.44 MB floppy holding the infected samples, its boot sector taken by Stoned.
Bytes InfectedFloppy(const fs::path& dir) {
    const BootDisk disk = MakeBootFloppy(dir / "made.img", 1440, true);
    for (const InfectedSample& sample : InfectedSamples()) {
        CopyIn(disk.image, sample.infected, sample.name);
    }
    Infect(disk, BootVirus::stoned);
    return ReadFile(dir / "made.img");
}

// The image with the times of its root directory's entries cleared: a repaired file gets the
// time of its repair, which two runs need not share.
Bytes WithoutTimes(Bytes raw) {
    const auto word = [&raw](std::size_t at) {
        return static_cast<std::size_t>(raw[at]) | (static_cast<std::size_t>(raw[at + 1]) << 8);
    };
    const std::size_t reserved = word(14);
    const std::size_t fats = raw[16];
    const std::size_t root_entries = word(17);
    const std::size_t fat_sectors = word(22);
    const std::size_t root = (reserved + fats * fat_sectors) * kBytes;
    for (std::size_t entry = 0; entry < root_entries; ++entry) {
        const std::size_t at = root + entry * 32;
        if (raw[at] != 0) {
            std::fill_n(raw.begin() + static_cast<std::ptrdiff_t>(at + 22), 4, std::uint8_t{0});
        }
    }
    return raw;
}

// The same floppy repaired by velmo as a raw image and as an ImageDisk file (each named "floppy"
// in a folder of its own, so that the two runs print the same).
struct TwoRuns {
    Bytes raw_before;
    Bytes raw_after;
    Bytes imd_before;
    Bytes imd_after;
    RunResult raw_run;
    RunResult imd_run;
};

TwoRuns RepairBoth(const fs::path& dir, std::vector<std::string> extra = {}) {
    TwoRuns runs;
    fs::create_directories(dir);
    runs.raw_before = InfectedFloppy(dir);
    runs.imd_before = ImdOfRaw(runs.raw_before);
    fs::create_directories(dir / "raw");
    fs::create_directories(dir / "imd");
    WriteFile(dir / "raw" / "floppy", runs.raw_before);
    WriteFile(dir / "imd" / "floppy", runs.imd_before);
    fs::permissions(dir / "imd" / "floppy", fs::perms(0640));
    runs.raw_run =
        RunVelmo(Scan(extra, (dir / "raw" / "floppy").string()), WithState(dir / "state-raw"));
    runs.imd_run =
        RunVelmo(Scan(extra, (dir / "imd" / "floppy").string()), WithState(dir / "state-imd"));
    runs.raw_after = ReadFile(dir / "raw" / "floppy");
    runs.imd_after = ReadFile(dir / "imd" / "floppy");
    return runs;
}

// Every record of a sector the repair left alone is byte for byte as it was; a changed sector is
// a normal or compressed record of its new bytes, its "deleted data" mark kept, its "data error"
// mark dropped.
void ExpectRecordsKept(const Bytes& imd_before, const Bytes& imd_after) {
    const ImdContents before = ReadImd(imd_before);
    const ImdContents after = ReadImd(imd_after);
    EXPECT_EQ(after.header, before.header);
    EXPECT_EQ(after.track_headers, before.track_headers);
    ASSERT_EQ(after.records.size(), before.records.size());
    std::size_t changed = 0;
    for (const auto& [id, record] : before.records) {
        const Bytes& now = after.records.at(id);
        if (after.sector_data.at(id) == before.sector_data.at(id)) {
            EXPECT_EQ(now, record);
            continue;
        }
        ++changed;
        const Bytes& data = after.sector_data.at(id);
        const bool uniform =
            std::all_of(data.begin(), data.end(), [&](std::uint8_t b) { return b == data[0]; });
        const bool deleted = record[0] == 3 || record[0] == 4 || record[0] == 7 || record[0] == 8;
        EXPECT_EQ(now[0], (uniform ? 2 : 1) + (deleted ? 2 : 0));
        EXPECT_EQ(now.size(), uniform ? 2U : 1U + kBytes);
    }
    EXPECT_GT(changed, 0U);
}

TEST(ImdRun, IsRepairedAsTheRawFloppyOfItsSectorsAndKeepsEveryOtherRecord) {
    TempDir dir;
    const TwoRuns runs = RepairBoth(dir.path());
    ASSERT_EQ(runs.raw_run.exit_code, 0) << runs.raw_run.standard_error;
    EXPECT_EQ(runs.imd_run.exit_code, runs.raw_run.exit_code) << runs.imd_run.standard_error;
    // The same rows, the drive's path apart.
    std::string shown = runs.imd_run.standard_output;
    const std::string imd_path = (dir / "imd" / "floppy").string();
    ASSERT_NE(shown.find(imd_path), std::string::npos);
    shown.replace(shown.find(imd_path), imd_path.size(), (dir / "raw" / "floppy").string());
    EXPECT_EQ(shown, runs.raw_run.standard_output);
    // The raw run really repaired something: the boot sector and the programs.
    ASSERT_NE(runs.raw_after, runs.raw_before);
    EXPECT_EQ(WithoutTimes(RawOfImd(runs.imd_after)), WithoutTimes(runs.raw_after));
    ExpectRecordsKept(runs.imd_before, runs.imd_after);

    struct stat status {};
    ASSERT_EQ(::stat((dir / "imd" / "floppy").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640U);
    // No copy of the repaired file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "imd"), fs::directory_iterator()), 1);

    // The original is in the run's backup, and --restore gives it back.
    const fs::path backups = dir / "state-imd" / "velmo" / "backups";
    ASSERT_TRUE(fs::exists(backups));
    const fs::path run = fs::directory_iterator(backups)->path();
    const RunResult restored = RunVelmo({"--restore", run.string()}, WithState(dir / "state-imd"));
    EXPECT_EQ(restored.exit_code, 0) << restored.standard_error;
    EXPECT_THAT(ReadFile(dir / "imd" / "floppy"), SameBytes(runs.imd_before));
}

TEST(ImdRun, ADryRunLeavesItAsItWasAndOutputHoldsTheRepairedImageDiskFile) {
    TempDir dir;
    const TwoRuns real = RepairBoth(dir / "real");

    const Bytes imd = real.imd_before;
    WriteFile(dir / "dry.imd", imd);
    const RunResult dry =
        RunVelmo(Scan({"--dry-run"}, (dir / "dry.imd").string()), WithState(dir / "state-dry"));
    EXPECT_EQ(dry.exit_code, real.imd_run.exit_code) << dry.standard_error;
    EXPECT_THAT(ReadFile(dir / "dry.imd"), SameBytes(imd));

    WriteFile(dir / "ro.imd", imd);
    const RunResult read_only =
        RunVelmo(Scan({"--read-only"}, (dir / "ro.imd").string()), WithState(dir / "state-ro"));
    EXPECT_THAT(ReadFile(dir / "ro.imd"), SameBytes(imd)) << read_only.standard_error;

    WriteFile(dir / "out.imd", imd);
    const RunResult out =
        RunVelmo(Scan({"--output", (dir / "out").string()}, (dir / "out.imd").string()),
                 WithState(dir / "state-out"));
    EXPECT_EQ(out.exit_code, real.imd_run.exit_code) << out.standard_error;
    EXPECT_THAT(ReadFile(dir / "out.imd"), SameBytes(imd));
    const Bytes written = ReadFile(dir / "out" / "out.imd");
    EXPECT_EQ(WithoutTimes(RawOfImd(written)), WithoutTimes(real.raw_after));
    ExpectRecordsKept(imd, written);
}

TEST(ImdRun, UnderEachAndAsADiskOptionItIsRepairedToo) {
    TempDir dir;
    const TwoRuns real = RepairBoth(dir / "real");
    WriteFile(dir / "one.imd", real.imd_before);
    WriteFile(dir / "two.imd", real.imd_before);
    const RunResult each =
        RunVelmo({"--batch", "--quiet", "--console", "plain", "--each", (dir / "one.imd").string()},
                 WithState(dir / "state-each"));
    EXPECT_EQ(WithoutTimes(RawOfImd(ReadFile(dir / "one.imd"))), WithoutTimes(real.raw_after))
        << each.standard_error;
    ExpectRecordsKept(real.imd_before, ReadFile(dir / "one.imd"));
    const RunResult option = RunVelmo({"--batch", "--quiet", "--console", "plain", "--disk",
                                       "B=" + (dir / "two.imd").string(), "B:"},
                                      WithState(dir / "state-disk"));
    EXPECT_EQ(WithoutTimes(RawOfImd(ReadFile(dir / "two.imd"))), WithoutTimes(real.raw_after))
        << option.standard_error;
    ExpectRecordsKept(real.imd_before, ReadFile(dir / "two.imd"));
}

// A sound 360 KiB ImageDisk file, then changed by `damage`.
struct Hostile {
    std::string name;
    std::function<void(Bytes&)> damage;
    std::string says;  // a piece of the line on standard error
};

// The offset of the first track header (after the header's 1Ah).
std::size_t FirstTrack(const Bytes& file) {
    return static_cast<std::size_t>(std::find(file.begin(), file.end(), 0x1A) - file.begin()) + 1;
}

// A 41st cylinder: no standard floppy has 41.
void AddCylinder(Bytes& file) {
    for (std::uint8_t head = 0; head < 2; ++head) {
        const Bytes track = {2, 40, head, 9, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        file.insert(file.end(), track.begin(), track.end());
        for (int i = 0; i < 9; ++i) {
            file.push_back(2);
            file.push_back(0xF6);
        }
    }
}

class ImdHostile : public ::testing::TestWithParam<Hostile> {};

TEST_P(ImdHostile, IsRefusedAsUnsupportedWithALineAndAProblemRecord) {
    TempDir dir;
    ImdWriteOptions options;
    options.cylinders = 40;
    options.sectors = 9;
    options.maps_on_odd_cylinders = false;
    options.normal_uniform_every = 0;
    options.deleted_every = 0;
    options.error_every = 0;
    RunToolOrThrow({"mkfs.fat", "-C", (dir / "raw.img").string(), "360"});
    Bytes file = ImdOfRaw(ReadFile(dir / "raw.img"), options);
    GetParam().damage(file);
    WriteFile(dir / "bad.imd", file);
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo(Scan({"--report", report.string()}, (dir / "bad.imd").string()),
                                   WithState(dir / "state"));
    EXPECT_EQ(run.exit_code, 64) << run.standard_error;
    EXPECT_THAT(run.standard_error, HasSubstr("ImageDisk"));
    EXPECT_THAT(run.standard_error, HasSubstr(GetParam().says));
    EXPECT_THAT(ReadFile(dir / "bad.imd"), SameBytes(file));
    EXPECT_EQ(ReportFaults(report), "");
    const auto problems = ProblemsOf(report);
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["kind"], "unsupported");
    EXPECT_THAT(problems[0]["detail"].get<std::string>(), HasSubstr(GetParam().says));

    // Under --each it is an item with the same problem, and the run goes on.
    const fs::path each_report = dir / "each.jsonl";
    const RunResult each = RunVelmo({"--batch", "--quiet", "--console", "plain", "--report",
                                     each_report.string(), "--each", (dir / "bad.imd").string()},
                                    WithState(dir / "state"));
    EXPECT_EQ(ReportFaults(each_report), "");
    const auto each_problems = ProblemsOf(each_report);
    ASSERT_EQ(each_problems.size(), 1U) << each.standard_error;
    EXPECT_EQ(each_problems[0]["kind"], "unsupported");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImdHostile,
    ::testing::Values(
        Hostile{"Truncated", [](Bytes& f) { f.resize(f.size() - 100); }, "cut short"},
        Hostile{"CutInATrackHeader", [](Bytes& f) { f.resize(FirstTrack(f) + 3); }, "cut short"},
        Hostile{"HeaderWithoutEnd", [](Bytes& f) { f.resize(FirstTrack(f) - 1); }, "no byte 1Ah"},
        Hostile{"NoTracks", [](Bytes& f) { f.resize(FirstTrack(f)); }, "no tracks"},
        Hostile{"SectorCountZero", [](Bytes& f) { f[FirstTrack(f) + 3] = 0; }, "without sectors"},
        Hostile{"SizeTable", [](Bytes& f) { f[FirstTrack(f) + 4] = 0xFF; }, "sector sizes"},
        Hostile{"OtherSize", [](Bytes& f) { f[FirstTrack(f) + 4] = 3; }, "1024 bytes"},
        Hostile{"SectorNumberOutOfRange", [](Bytes& f) { f[FirstTrack(f) + 5] = 10; },
                "sector numbers"},
        Hostile{"SectorNumberZero", [](Bytes& f) { f[FirstTrack(f) + 6] = 0; }, "sector numbers"},
        Hostile{"SectorNumberRepeated",
                [](Bytes& f) { f[FirstTrack(f) + 6] = f[FirstTrack(f) + 5]; }, "sector numbers"},
        Hostile{"UnavailableSector",
                [](Bytes& f) {
                    // The first record of the first track holds the boot sector (not uniform).
                    const std::size_t record = FirstTrack(f) + 5 + 9;
                    f[record] = 0;
                    f.erase(f.begin() + static_cast<std::ptrdiff_t>(record + 1),
                            f.begin() + static_cast<std::ptrdiff_t>(record + 1 + kBytes));
                },
                "unavailable"},
        Hostile{"UnknownRecordType", [](Bytes& f) { f[FirstTrack(f) + 5 + 9] = 9; }, "record type"},
        Hostile{"HeadTwo", [](Bytes& f) { f[FirstTrack(f) + 2] = 2; }, "head 2"},
        Hostile{"UnknownMode", [](Bytes& f) { f[FirstTrack(f)] = 6; }, "mode 6"},
        Hostile{"TrackRepeated", [](Bytes& f) { f[FirstTrack(f) + 1] = 1; }, "twice"},
        Hostile{"TrackMissing",
                [](Bytes& f) {
                    // The last track goes: it holds only uniform sectors, compressed.
                    f.resize(f.size() - (5 + 9 + 9 * 2));
                },
                "missing"},
        Hostile{"NoStandardGeometry", AddCylinder, "no standard floppy"}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return info.param.name; });

// A repair killed before its copy took the image's place leaves the copy beside it; the next
// run that may write the image removes that copy, and only the copies of ended runs of velmo:
// not those of a running one, not a file with a second link, not the user's own files.
TEST(ImdRun, TheCopyAKilledRepairLeftIsRemovedAtTheNextAttachAndNothingElse) {
    TempDir dir;
    fs::create_directories(dir / "disk");
    const Bytes imd = ImdOfRaw(InfectedFloppy(dir.path()));
    const fs::path image = dir / "disk" / "floppy.imd";
    WriteFile(image, imd);
    // Without backups the renames are the image's own: the first is killed.
    std::vector<std::string> command = {"strace", "-f",
                                        "-o",     "/dev/null",
                                        "-e",     "trace=renameat",
                                        "-e",     "inject=renameat:signal=KILL:when=1"};
    const RunOptions options = WithState(dir / "state");
    const std::vector<std::string> velmo =
        VelmoCommand(Scan({"--no-backup"}, image.string()), options);
    command.insert(command.end(), velmo.begin(), velmo.end());
    ToolOptions tool;
    tool.environment = VelmoEnvironment(options);
    const ToolResult killed = RunTool(command, tool);
    ASSERT_NE(killed.exit_code, 0);
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / "disk")) {
        left.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(left.size(), 2U) << "the image and its copy";
    EXPECT_THAT(ReadFile(image), SameBytes(imd));

    const std::string live = ".velmo-imd-" + std::to_string(::getpid()) + "-abc123";
    const std::vector<std::string> kept = {live,
                                           ".velmo-imd-notes",
                                           ".velmo-imd-abc123",
                                           ".velmo-imd-099-abc123",
                                           ".velmo-imd-99999999-abc12",
                                           ".velmo-imd-99999999-ABC123",
                                           ".velmo-imd-99999999-abc1234",
                                           "linked"};
    for (const std::string& name : kept) {
        WriteFile(dir / "disk" / name, std::string("the user's"));
    }
    ASSERT_EQ(::link((dir / "disk" / "linked").c_str(),
                     (dir / "disk" / ".velmo-imd-99999999-abc123").c_str()),
              0);
    WriteFile(dir / "disk" / ".velmo-imd-99999998-zz0099", std::string("an ended run's"));

    // A read-only run writes nothing, and removes nothing.
    const RunResult looked = RunVelmo(Scan({"--read-only"}, image.string()), options);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "disk"), fs::directory_iterator()),
              static_cast<std::ptrdiff_t>(kept.size() + 4))
        << looked.standard_error;

    const RunResult run = RunVelmo(Scan({"--no-backup"}, image.string()), options);
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    std::vector<std::string> now;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / "disk")) {
        now.push_back(entry.path().filename().string());
    }
    std::vector<std::string> expected = kept;
    expected.emplace_back(".velmo-imd-99999999-abc123");
    expected.emplace_back("floppy.imd");
    std::sort(now.begin(), now.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(now, expected);
    for (const std::string& name : kept) {
        const Bytes bytes = ReadFile(dir / "disk" / name);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "the user's") << name;
    }
}

}  // namespace
}  // namespace velmo::test
