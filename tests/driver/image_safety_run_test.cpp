// The real binary keeps images safe: an image that a running virtual machine holds, or whose
// mode grants nobody write permission, is write-protected for the run (root included); a
// repair interrupted in an earlier run is undone before the scan, and only onto the floppy it
// was made on; a repair made leaves no journal beside the image; a write past the file size
// limit fails and its repair is undone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "machine/host/image_store.h"
#include "support/boot_infect.h"
#include "support/fault_harness.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/infect.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"
#include "support/safety.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kRemoved = "[ Contaminado: STONED ]     [ * RETIRADO * ]";
const std::string kWriteError =
    "[ Contaminado: STONED ] ERRO ! \"Write protect\" ou Erro Gravacao.";

bool QemuInstalled() {
    try {
        return RunTool({"qemu-system-i386", "--version"}).exit_code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// A Stoned-infected 1.44 MB floppy.
Infection InfectedFloppy(const fs::path& path) {
    const BootDisk disk = MakeBootFloppy(path, 1440, true);
    CopyIn(disk.image, CleanComProgram("Boot"), "JOGO.COM");
    return Infect(disk, BootVirus::stoned);
}

RunResult ScanFloppy(const fs::path& path, const std::vector<std::string>& more = {}) {
    std::vector<std::string> arguments = {"--batch", "--console", "plain"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    arguments.insert(arguments.end(), {"--disk", "A=" + path.string(), "A:"});
    return RunVelmo(arguments);
}

std::string JournalOf(const fs::path& image) {
    return image.string() + ".velmo-journal";
}

// A PC with the image in its floppy drive, stopped before its first instruction (-S), so that
// nothing in it touches the disk; QEMU holds its own locks on the image while it runs.
class FloppyPc {
public:
    FloppyPc(const TempDir& dir, const fs::path& image) : pid_file_(dir / "qemu.pid") {
        RunToolOrThrow({"qemu-system-i386", "-nodefaults", "-display", "none", "-m", "16", "-S",
                        "-drive", "file=" + image.string() + ",format=raw,if=floppy", "-pidfile",
                        pid_file_.string(), "-daemonize"});
        const Bytes text = ReadFile(pid_file_);
        pid_ = std::stoi(std::string(text.begin(), text.end()));
    }
    ~FloppyPc() { Stop(); }
    FloppyPc(const FloppyPc&) = delete;
    FloppyPc& operator=(const FloppyPc&) = delete;

    void Stop() {
        if (pid_ <= 0) {
            return;
        }
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (::kill(pid_, 0) == 0) {
            ::kill(pid_, SIGKILL);
        }
        pid_ = 0;
    }

private:
    fs::path pid_file_;
    pid_t pid_ = 0;
};

TEST(ImageSafetyRun, AnImageARunningVirtualMachineHoldsIsWriteProtectedForTheRun) {
    if (!QemuInstalled()) {
        GTEST_SKIP() << "qemu-system-i386 is not installed";
    }
    TempDir dir;
    const fs::path path = dir / "disquete.img";
    const Infection infection = InfectedFloppy(path);
    const Bytes infected = ReadFile(path);
    {
        FloppyPc pc(dir, path);
        const RunResult run = ScanFloppy(path);
        EXPECT_EQ(run.exit_code, 0) << run.standard_error;
        EXPECT_THAT(Lines(run.standard_error),
                    Contains("velmo: " + path.string() +
                             ": in use by another program (a virtual machine or another velmo): "
                             "write-protected for this run"));
        EXPECT_THAT(Lines(run.standard_output), Contains("2- DISCO____: " + kWriteError));
        EXPECT_THAT(ReadFile(path), SameBytes(infected));
        EXPECT_FALSE(fs::exists(JournalOf(path)));
    }
    // Once the machine is gone, the same run repairs the disk.
    const RunResult run = ScanFloppy(path);
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(run.standard_error, Not(HasSubstr("in use")));
    EXPECT_THAT(Lines(run.standard_output), Contains("2- DISCO____: " + kRemoved));
    EXPECT_TRUE(ReadSectorAt(path, 0) == infection.repaired_sector);
    // The repair was made final: no journal is left beside the image.
    EXPECT_FALSE(fs::exists(JournalOf(path)));
}

TEST(ImageSafetyRun, AnImageThatGrantsNobodyWritePermissionIsWriteProtectedEvenForRoot) {
    TempDir dir;
    const fs::path path = dir / "disquete.img";
    InfectedFloppy(path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const Bytes infected = ReadFile(path);
    // Run as whoever runs the tests, root included.
    const RunResult run = ScanFloppy(path);
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(Lines(run.standard_error),
                Contains("velmo: " + path.string() +
                         ": its mode grants nobody write permission: write-protected for this "
                         "run"));
    EXPECT_THAT(Lines(run.standard_output), Contains("2- DISCO____: " + kWriteError));
    EXPECT_THAT(ReadFile(path), SameBytes(infected));
}

TEST(ImageSafetyRun, ARepairInterruptedInAnEarlierRunIsUndoneBeforeTheScan) {
    TempDir dir;
    const fs::path path = dir / "disquete.img";
    InfectedFloppy(path);
    const Bytes infected = ReadFile(path);
    // A run killed in the middle of a repair: sector 1 and a FAT sector half rewritten.
    ASSERT_TRUE(KilledAfter([&] {
        RunSafety quiet;
        quiet.messages = nullptr;
        auto store = ImageStore::Open(path.string(), quiet);
        if (!store.ok() || !store.value()->Write(0, Bytes(512, 0xF6)).ok() ||
            !store.value()->Write(512, Bytes(100, 0x00)).ok()) {
            return false;
        }
        // Killed with the store still open: it never goes.
        static_cast<void>(store.value().release());
        return true;
    }));
    ASSERT_TRUE(fs::exists(JournalOf(path)));
    const Bytes interrupted = ReadFile(path);

    // Under --read-only the scan sees the image as it was, and the image and journal stay.
    const RunResult looked = ScanFloppy(path, {"--read-only"});
    EXPECT_EQ(looked.exit_code, 0) << looked.standard_error;
    EXPECT_THAT(Lines(looked.standard_error),
                Contains("velmo: " + path.string() +
                         ": a repair interrupted in an earlier run is undone in this run's view "
                         "only (the image is not written in this run); " +
                         JournalOf(path) + " is left in place"));
    EXPECT_THAT(Lines(looked.standard_output), Contains("2- DISCO____: " + kWriteError));
    EXPECT_THAT(ReadFile(path), SameBytes(interrupted));
    EXPECT_TRUE(fs::exists(JournalOf(path)));

    // A run that may write puts the image back first, then finds and repairs the virus.
    const RunResult run = ScanFloppy(path);
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(
        Lines(run.standard_error),
        Contains("velmo: " + path.string() +
                 ": a repair interrupted in an earlier run was undone from " + JournalOf(path)));
    EXPECT_THAT(Lines(run.standard_output), Contains("2- DISCO____: " + kRemoved));
    EXPECT_FALSE(fs::exists(JournalOf(path)));
    const Bytes repaired = ReadFile(path);
    // Only sector 1 differs from the infected image: the interrupted bytes are gone.
    for (std::size_t at = 512; at < infected.size(); at += 512) {
        ASSERT_TRUE(std::equal(infected.begin() + static_cast<std::ptrdiff_t>(at),
                               infected.begin() + static_cast<std::ptrdiff_t>(at + 512),
                               repaired.begin() + static_cast<std::ptrdiff_t>(at)))
            << "sector at " << at;
    }
}

TEST(ImageSafetyRun, AJournalLeftByAKilledRunIsNotPutOntoTheNextFloppyCopiedOverTheImage) {
    TempDir dir;
    const fs::path path = dir / "disquete.img";
    InfectedFloppy(path);
    const Bytes infected = ReadFile(path);
    const std::vector<std::string> arguments = {"--batch", "--console",          "plain",
                                                "--disk",  "A=" + path.string(), "A:"};
    // The real binary killed at its last write to the image: the writes before it are made.
    const TracedRun traced = TraceRun(arguments);
    ASSERT_EQ(traced.run.exit_code, 0) << traced.run.standard_error;
    std::uint64_t last_image_write = 0;
    for (const CountedCall& call : traced.calls) {
        if (call.name.starts_with("pwrite") && call.target == path.string()) {
            last_image_write = call.number;
        }
    }
    ASSERT_NE(last_image_write, 0U) << "the repair wrote nothing to the image";
    WriteFile(path, infected);
    const TracedRun killed = RunVelmoKilledAt(arguments, last_image_write);
    ASSERT_EQ(killed.run.exit_code, killed_exit_code) << killed.run.standard_error;
    ASSERT_TRUE(fs::exists(JournalOf(path)));

    // The next floppy, copied over the same path, has the size of the first.
    const DosImage next = MakeFloppyImage(dir / "next.img", 1440, "NEXT");
    for (int i = 1; i <= 12; ++i) {
        const std::string text = "letter " + std::to_string(i) + "\n";
        CopyIn(next, Bytes(text.begin(), text.end()), "L" + std::to_string(i) + ".TXT");
    }
    const Bytes next_bytes = ReadFile(next.image);
    WriteFile(path, next_bytes);

    const RunResult run = ScanFloppy(path);
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(Lines(run.standard_error),
                Contains("velmo: " + path.string() + ": " + JournalOf(path) +
                         " was written for another disk than the one now here (the blocks it "
                         "names hold neither what the interrupted repair found nor what it "
                         "wrote): nothing of it is put back, it is left in place, and the image "
                         "is write-protected for this run"));
    EXPECT_THAT(ReadFile(path), SameBytes(next_bytes));
    EXPECT_TRUE(fs::exists(JournalOf(path)));
    const auto [clean, findings] = FsckClean(path);
    EXPECT_TRUE(clean) << findings;
}

TEST(ImageSafetyRun, AWritePastTheFileSizeLimitFailsAndItsRepairIsUndone) {
    TempDir dir;
    fs::create_directories(dir / "folder" / "PROGS");
    for (const InfectedSample& sample : InfectedSamples()) {
        WriteFile(dir / "folder" / "PROGS" / sample.name, sample.infected);
    }
    const fs::path path = dir / "disquete.img";
    MakeFloppyOfFolder(path, dir / "folder");
    // The limit (in the shell's 512-byte blocks) lets the first programs be written, not the
    // programs further in the image nor a journal that grows past it: SIGXFSZ must not end the
    // run at whichever of the two writes meets it first.
    std::vector<std::string> command = {"sh", "-c", "ulimit -f 60 && exec \"$@\"", "sh"};
    const RunOptions options;
    const std::vector<std::string> velmo = VelmoCommand(
        {"--batch", "--console", "plain", "--verdict", "--disk", "A=" + path.string(), "A:"},
        options);
    command.insert(command.end(), velmo.begin(), velmo.end());
    ToolOptions tool;
    tool.environment = VelmoEnvironment(options);
    const ToolResult run = RunTool(command, tool);
    EXPECT_NE(run.exit_code, 128 + SIGXFSZ) << run.standard_error;
    EXPECT_EQ(run.exit_code, 3) << run.standard_error;
    EXPECT_THAT(Lines(run.standard_error),
                Contains(AllOf(StartsWith("velmo: " + path.string() + ": "),
                               EndsWith("(File too large): the repair in progress was undone"))));
    EXPECT_FALSE(fs::exists(JournalOf(path)));
    const auto [clean, fsck] = FsckClean(path);
    EXPECT_TRUE(clean) << fsck;
}

}  // namespace
}  // namespace velmo::test
