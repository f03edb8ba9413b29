// The real binary repairing a host folder: every repaired file replaced whole, with its mode
// and owner, links from outside the folder untouched, and no copy left behind.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/infect.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;

// The binary under test is built as the tests are.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_binary = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized_binary = true;
#else
constexpr bool sanitized_binary = false;
#endif
#else
constexpr bool sanitized_binary = false;
#endif
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// As both user and group id, it differs from root's 0, so a repair that gave the new file to the
// running user would show up in the owner check.
constexpr uid_t nobody = 65534;

// It uses lstat, so a symbolic link put in a file's place would be described itself, not its
// target. On failure the test is marked failed but goes on with a zeroed struct.
struct stat StatOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
    }
    return status;
}

// The iterator also yields names starting with a dot, so hidden copies are listed. Its order is
// unspecified, so lists of several names must be compared without regard to order.
std::vector<std::string> HostNames(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

TEST(FolderRun, RepairsReplaceFilesWholeKeepingModesOwnersAndOutsideLinks) {
    const bool root = ::geteuid() == 0;
    TempDir dir;
    const fs::path folder = dir / "folder";
    AddInfectedSamples(folder);
    const std::vector<InfectedSample> samples = InfectedSamples();
    const fs::path progs = folder / "PROGS";
    // A read-only file, one of another owner, one with a set-id bit, one linked from outside.
    const std::string read_only = samples[0].name;
    const std::string other_owner = samples[1].name;
    const std::string set_id = samples[2].name;
    const std::string linked = samples[3].name;
    ASSERT_EQ(::chmod((progs / read_only).c_str(), 0444), 0);
    if (root) {
        ASSERT_EQ(::chown((progs / other_owner).c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chmod((progs / set_id).c_str(), 02755), 0);
    ASSERT_EQ(::link((progs / linked).c_str(), (dir / "outside.bin").c_str()), 0);
    // What an earlier run killed in a repair left behind, and a copy a running program writes.
    WriteFile(progs / ".velmo-99999999-1", std::string("left by a killed run"));
    const std::string live = ".velmo-" + std::to_string(::getpid()) + "-1";
    WriteFile(progs / live, std::string("being written"));
    std::vector<struct stat> before;
    before.reserve(samples.size());
    for (const InfectedSample& sample : samples) {
        before.push_back(StatOf(progs / sample.name));
    }

    const RunResult run = RunVelmo(
        {"--batch", "--console", "plain", "--no-backup", "--folder", "E=" + folder.string(), "e:"});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(run.standard_error, "") << "no repair was refused or undone";
    EXPECT_THAT(run.standard_output, HasSubstr("Encontrado:[ 9 ] Contaminado(s)."));
    // No copy's name is ever shown.
    EXPECT_THAT(run.standard_output, Not(HasSubstr("VELMO-")));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(samples[i].name);
        const fs::path file = progs / samples[i].name;
        EXPECT_THAT(ReadFile(file), SameBytes(samples[i].clean));
        const struct stat after = StatOf(file);
        EXPECT_EQ(after.st_mode, before[i].st_mode);
        EXPECT_EQ(after.st_uid, before[i].st_uid);
        EXPECT_EQ(after.st_gid, before[i].st_gid);
    }
    EXPECT_THAT(ReadFile(dir / "outside.bin"), SameBytes(samples[3].infected));
    EXPECT_EQ(StatOf(dir / "outside.bin").st_mode & 07777, before[3].st_mode & 07777);
    std::vector<std::string> expected;
    expected.reserve(samples.size() + 1);
    for (const InfectedSample& sample : samples) {
        expected.push_back(sample.name);
    }
    expected.push_back(live);
    EXPECT_THAT(HostNames(progs), UnorderedElementsAreArray(expected));
}

// Host names in letters of code page 437 show in them (as DOS emulators show them), and the
// file behind such a name is repaired in place under its host name.
TEST(FolderRun, NamesInCodePageLettersShowInThemAndAreRepaired) {
    TempDir dir;
    const InfectedSample sample = InfectedSamples().front();
    const std::string extension = sample.name.substr(sample.name.find('.'));
    const fs::path file = dir / ("caf\xc3\xa9" + extension);
    WriteFile(file, sample.infected);
    const RunResult run =
        RunVelmo({"--batch", "--console", "plain", "--folder", "E=" + dir.path().string(), "e:"});
    EXPECT_THAT(run.standard_output, HasSubstr("E:\\CAF\xc3\x89" + extension))
        << run.standard_output;
    EXPECT_THAT(run.standard_output, HasSubstr("Encontrado:[ 1 ]"));
    EXPECT_THAT(ReadFile(file), SameBytes(sample.clean));
    EXPECT_THAT(HostNames(dir.path()), UnorderedElementsAreArray({file.filename().string()}));
}

TEST(FolderRun, AFileInADirectoryThatCannotHoldItsCopyIsNotRepairedAndEndsTheRun) {
    // Without the capability to override permissions, a directory without write permission
    // takes no copy: the repair's first write fails, as on a write-protected disk.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run without the capability";
    }
    TempDir dir;
    const std::vector<InfectedSample> samples = InfectedSamples();
    const InfectedSample& sample = samples[0];
    const fs::path closed = dir / "closed";
    fs::create_directory(closed);
    WriteFile(closed / sample.name, sample.infected);
    ASSERT_EQ(::chmod((closed / sample.name).c_str(), 0644), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0555), 0);
    const struct stat before = StatOf(closed / sample.name);

    const RunResult run =
        RunVelmo({"--batch", "--console", "plain", "--folder", "E=" + dir.path().string(), "e:"},
                 {.standard_input = {}, .drop_dac_override = true});
    ::chmod(closed.c_str(), 0755);
    EXPECT_EQ(run.exit_code, 1) << run.standard_output << run.standard_error;
    EXPECT_THAT(run.standard_output, HasSubstr("ERRO FATAL: LENDO/GRAVANDO DISCO"));
    EXPECT_THAT(run.standard_output, Not(HasSubstr("RETIRADO")));
    EXPECT_THAT(ReadFile(closed / sample.name), SameBytes(sample.infected));
    const struct stat after = StatOf(closed / sample.name);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(HostNames(closed), std::vector<std::string>{sample.name});
}

TEST(FolderRun, AFolderThatCannotBeOpenedSaysWhy) {
    // The command line asks access() whether the folder can be read, which answers for the real
    // user; the open at attach time is the effective user's. With root the one and nobody the
    // other, the folder passes the first and fails the second.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run as another effective user";
    }
    TempDir dir;
    // Nobody may pass through the temporary folder to the closed one, and see what it is.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    const fs::path closed = dir / "closed";
    fs::create_directory(closed);
    ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);

    RunOptions options;
    options.effective_user_nobody = true;
    const RunResult run = RunVelmo(
        {"--batch", "--console", "plain", "--folder", "E=" + closed.string(), "e:"}, options);
    // A process of two users may not read its own memory maps or environment: the leak check
    // of a sanitized binary, which no option can turn off there, then fails as the run ends and
    // gives the exit code.
    if (!sanitized_binary) {
        EXPECT_EQ(run.exit_code, 64) << run.standard_error;
    }
    EXPECT_THAT(run.standard_error, HasSubstr("velmo: --folder E=" + closed.string() +
                                              ": cannot be opened (DOS error 5, access denied)\n"));
    EXPECT_EQ(run.standard_output, "");
}

TEST(FolderRun, ARunKilledAtAnyMomentLeavesEachFileOriginalOrRepaired) {
    const std::vector<InfectedSample> samples = InfectedSamples();
    std::vector<std::string> names;
    names.reserve(samples.size());
    for (const InfectedSample& sample : samples) {
        names.push_back(sample.name);
    }
    constexpr int sets = 6;
    for (const int delay_ms : {2, 5, 10, 20, 40, 80}) {
        SCOPED_TRACE(delay_ms);
        TempDir dir;
        for (int set = 0; set < sets; ++set) {
            AddInfectedSamples(dir / ("set" + std::to_string(set)));
        }
        const std::string binary = VelmoBinary();
        const std::string folder = "E=" + dir.path().string();
        // The repairs' backups go to the tests' own state home, never the real one.
        std::vector<std::string> environment_words = VelmoEnvironment({});
        std::vector<char*> environment;
        environment.reserve(environment_words.size() + 1);
        for (std::string& word : environment_words) {
            environment.push_back(word.data());
        }
        environment.push_back(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execle(binary.c_str(), binary.c_str(), "--batch", "--console", "plain", "--folder",
                     folder.c_str(), "e:", static_cast<char*>(nullptr), environment.data());
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Killed after its copy got a name and before the rename, a run leaves that copy,
        // whole; the next walk removes it.
        const std::string left_prefix = ".velmo-" + std::to_string(child) + "-";
        for (int set = 0; set < sets; ++set) {
            const fs::path progs = dir / ("set" + std::to_string(set)) / "PROGS";
            for (const InfectedSample& sample : samples) {
                const Bytes now = ReadFile(progs / sample.name);
                EXPECT_TRUE(now == sample.infected || now == sample.clean)
                    << progs / sample.name << " is half repaired";
            }
            std::vector<std::string> shown;
            for (const std::string& name : HostNames(progs)) {
                if (name.rfind(left_prefix, 0) != 0) {
                    shown.push_back(name);
                }
            }
            EXPECT_THAT(shown, UnorderedElementsAreArray(names));
        }
        const RunResult again =
            RunVelmo({"--batch", "--console", "plain", "--folder", folder, "e:"});
        EXPECT_EQ(again.exit_code, 0) << again.standard_error;
        for (int set = 0; set < sets; ++set) {
            const fs::path progs = dir / ("set" + std::to_string(set)) / "PROGS";
            EXPECT_THAT(HostNames(progs), UnorderedElementsAreArray(names));
            for (const InfectedSample& sample : samples) {
                EXPECT_THAT(ReadFile(progs / sample.name), SameBytes(sample.clean)) << sample.name;
            }
        }
    }
}

}  // namespace
}  // namespace velmo::test
