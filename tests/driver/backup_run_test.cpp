// The real binary with the options that change nothing, or only copies, and --restore.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "machine/host/backup_directory.h"
#include "support/fixtures.h"
#include "support/imd_files.h"
#include "support/infect.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::RunOptions;
using test::RunVelmo;
using test::SameBytes;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every run that could make backups keeps them in the test's own state home.
RunOptions InStateHome(const TempDir& dir) {
    // The returned options only name dir/state and do not create it, so a test can later take a
    // missing "state" as proof that a run stored nothing there.
    RunOptions options;
    options.environment = {"XDG_STATE_HOME=" + (dir / "state").string()};
    return options;
}

TEST(BackupRun, RestoreOfAMissingDirectoryIsNamed) {
    TempDir dir;
    const test::RunResult run = RunVelmo({"--restore", (dir / "missing").string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.standard_output, IsEmpty()) << "no banner, nothing scanned";
    // ElementsAre demands exactly one line on standard error, so a second complaint about the same
    // directory would fail the test too.
    EXPECT_THAT(test::Lines(run.standard_error),
                ElementsAre("velmo: " + (dir / "missing").string() +
                            ": No such file or directory; nothing put back"));
}

TEST(BackupRun, RestorePutsBackWhatARunSaved) {
    TempDir dir;
    const fs::path file = dir / "GAME.COM";
    const Bytes original = test::HostCom(2000);
    test::WriteFile(file, original);
    {
        BackupDirectory backup((dir / "backup").string());
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const Bytes repaired(1000, 0x90);
        ASSERT_TRUE(
            backup.SaveFile(file.string(), fd, Sha256Of(original), Sha256Of(repaired)).ok());
        ::close(fd);
        test::WriteFile(file, repaired);
    }

    const test::RunResult run = RunVelmo({"--restore", (dir / "backup").string(), "--batch"});

    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(run.standard_error, IsEmpty());
    EXPECT_THAT(test::Lines(run.standard_output),
                ElementsAre("velmo: " + file.string() + ": put back as it was before the run"));
    EXPECT_THAT(test::ReadFile(file), SameBytes(original));
}

TEST(BackupRun, ANonEmptyOutputDirectoryIsRefusedBeforeAnyImageIsOpened) {
    TempDir dir;
    fs::create_directory(dir / "out");
    test::WriteFile(dir / "out" / "earlier.img", std::string("x"));
    // Opening a FIFO for reading waits for a writer: a velmo that opened the image would hang
    // until the timeout ends it (exit 124).
    const fs::path fifo = dir / "image.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The image is named in both ways the command line takes it, as a plain argument and bound to
    // a drive with --disk, since either could open it too early.
    for (const std::vector<std::string>& image : std::vector<std::vector<std::string>>{
             {fifo.string()}, {"--disk", "C=" + fifo.string(), "c:"}}) {
        // RunTool is used here because the command begins with timeout and not with the binary, so
        // a hang becomes exit code 124 after 30 seconds and fails the check for 64.
        std::vector<std::string> command = {
            "timeout", "30", test::VelmoBinary(), "--output", (dir / "out").string(), "--batch"};
        command.insert(command.end(), image.begin(), image.end());
        const test::ToolResult run = test::RunTool(command);
        EXPECT_EQ(run.exit_code, 64);
        EXPECT_THAT(run.standard_output, IsEmpty());
        EXPECT_THAT(test::Lines(run.standard_error),
                    ElementsAre("velmo: --output " + (dir / "out").string() + ": not empty"));
    }
}

TEST(BackupRun, BackupOptionErrorsExitWith64) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    fs::create_directory(dir / "used");
    // One small file is enough to make the directory count as used; the expected message speaks of
    // emptiness, not of the file's content.
    test::WriteFile(dir / "used" / "manifest.json", std::string("{}"));
    const std::string folder = (dir / "folder").string();

    const test::RunResult used =
        RunVelmo({"--backup", (dir / "used").string(), "--batch", folder}, InStateHome(dir));
    EXPECT_EQ(used.exit_code, 64);
    EXPECT_THAT(test::Lines(used.standard_error),
                ElementsAre("velmo: --backup " + (dir / "used").string() + ": not empty"));

    // The two options contradict each other. The directory "new" does not exist beforehand, so the
    // checks below can tell that the refusal came before it was made.
    const test::RunResult both = RunVelmo(
        {"--backup", (dir / "new").string(), "--no-backup", "--batch", folder}, InStateHome(dir));
    EXPECT_EQ(both.exit_code, 64);
    EXPECT_THAT(both.standard_error, HasSubstr("--no-backup"));
    EXPECT_THAT(both.standard_output, IsEmpty());
    EXPECT_FALSE(fs::exists(dir / "new"));
    // Both runs of this test share the state home, so this shows that neither fell back to the
    // default place for backups.
    EXPECT_FALSE(fs::exists(dir / "state"));
}

TEST(BackupRun, ADryRunWritesNothingAndSaysSo) {
    TempDir dir;
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    const Bytes infected = test::InfectJerusalemCom(test::HostCom(3000));
    test::WriteFile(folder / "GAME.COM", infected);

    const test::RunResult dry =
        RunVelmo({"--dry-run", "--batch", folder.string()}, InStateHome(dir));
    ASSERT_FALSE(test::Lines(dry.standard_error).empty());
    EXPECT_EQ(test::Lines(dry.standard_error)[0],
              "velmo: dry run: nothing attached is written; the report is what a real run "
              "would show");
    EXPECT_THAT(test::ReadFile(folder / "GAME.COM"), SameBytes(infected));

    const fs::path out = dir / "out";
    const test::RunResult output =
        RunVelmo({"--output", out.string(), "--batch", folder.string()}, InStateHome(dir));
    ASSERT_FALSE(test::Lines(output.standard_error).empty());
    EXPECT_EQ(test::Lines(output.standard_error)[0],
              "velmo: dry run: nothing attached is written; the changed objects are written "
              "to " +
                  out.string() + " at the end");
    EXPECT_THAT(test::ReadFile(folder / "GAME.COM"), SameBytes(infected));
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_FALSE(fs::exists(dir / "state")) << "an overlay run makes no backups";
}

// A dry run changes nothing and keeps no backup, yet its report is the real run's.
TEST(BackupRun, ADryRunReportsWhatARealRunDoes) {
    TempDir dir;
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    const Bytes infected = test::InfectJerusalemCom(test::HostCom(3000));
    test::WriteFile(folder / "GAME.COM", infected);
    const std::vector<std::string> scan = {"--batch", "--console", "plain", folder.string()};
    std::vector<std::string> dry_scan = {"--dry-run"};
    dry_scan.insert(dry_scan.end(), scan.begin(), scan.end());

    const test::RunResult dry = RunVelmo(dry_scan, InStateHome(dir));
    EXPECT_THAT(test::ReadFile(folder / "GAME.COM"), SameBytes(infected));
    EXPECT_FALSE(fs::exists(dir / "state" / "velmo" / "backups")) << "a dry run keeps no backup";
    const test::RunResult real = RunVelmo(scan, InStateHome(dir));

    EXPECT_NE(test::ReadFile(folder / "GAME.COM"), infected) << "the real run repairs it";
    EXPECT_EQ(dry.exit_code, real.exit_code);
    EXPECT_EQ(dry.standard_output, real.standard_output);
}

// A run killed at any rename of its backup (the manifest rewritten, a journal moved in) or of
// an ImageDisk file's repaired copy, and the image then attached once (which rolls back a
// journal left beside it): --restore puts the image back whole, for a raw floppy image and an
// ImageDisk file, each repaired in many transactions.
TEST(BackupRun, ARunKilledAtAnyRenameLeavesABackupThatPutsTheImageBack) {
    TempDir dir;
    fs::create_directories(dir / "folder" / "PROGS");
    for (const test::InfectedSample& sample : test::InfectedSamples()) {
        test::WriteFile(dir / "folder" / "PROGS" / sample.name, sample.infected);
    }
    test::MakeFloppyOfFolder(dir / "raw.img", dir / "folder");
    const Bytes raw = test::ReadFile(dir / "raw.img");
    const std::map<std::string, Bytes> originals = {{"disk.img", raw},
                                                    {"disk.imd", test::ImdOfRaw(raw)}};
    for (const auto& [name, original] : originals) {
        for (const char* call : {"renameat", "renameat2"}) {
            bool finished = false;
            for (int point = 1; !finished; ++point) {
                SCOPED_TRACE(name + " killed at " + call + " " + std::to_string(point));
                const fs::path run = dir / "run";
                fs::remove_all(run);
                fs::create_directories(run);
                const fs::path image = run / name;
                test::WriteFile(image, original);
                RunOptions options;
                // The sanitizer's leak check cannot run under strace.
                options.environment = {"XDG_STATE_HOME=" + (run / "state").string(),
                                       "ASAN_OPTIONS=halt_on_error=1:detect_leaks=0"};
                std::vector<std::string> command = {
                    "strace",
                    "-f",
                    "-o",
                    "/dev/null",
                    "-e",
                    std::string("trace=") + call,
                    "-e",
                    std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(point)};
                const std::vector<std::string> velmo =
                    test::VelmoCommand({"--batch", "--console", "plain", "--backup",
                                        (run / "bk").string(), image.string()},
                                       options);
                command.insert(command.end(), velmo.begin(), velmo.end());
                test::ToolOptions tool;
                tool.environment = test::VelmoEnvironment(options);
                const test::ToolResult killed = test::RunTool(command, tool);
                finished = killed.exit_code == 0;
                ASSERT_LT(point, 100) << killed.standard_error;
                const test::RunResult attached =
                    RunVelmo({"--batch", "--disk", "A=" + image.string()}, options);
                ASSERT_NE(attached.exit_code, 64) << attached.standard_error;
                if (!fs::exists(run / "bk" / "manifest.json")) {
                    // Killed before anything was saved: nothing of the image changed for good.
                    EXPECT_THAT(test::ReadFile(image), SameBytes(original));
                    continue;
                }
                const test::RunResult restored =
                    RunVelmo({"--restore", (run / "bk").string()}, options);
                EXPECT_EQ(restored.exit_code, 0) << restored.standard_error;
                EXPECT_THAT(test::ReadFile(image), SameBytes(original));
            }
        }
    }
}

}  // namespace
}  // namespace velmo
