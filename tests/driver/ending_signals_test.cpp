// An ending signal (SIGTERM, SIGHUP, SIGQUIT) at any moment of a walk leaves every file of the
// folder with its exact mode, and with its original or its repaired bytes: a repair in progress
// is completed before the signal takes effect, and the modes velmo changed for its examination
// are put back on the way out.
//
// The real binary walks a folder of a few hundred candidate programs of assorted modes, a few
// of them infected and read-only, and is sent a real signal after a random delay (seeded; the
// seed is printed, and VELMO_SIGNAL_SEED=N repeats a run of delays). The delays reach from
// before the walk to past its end, so that some signals land before it and most during it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fault_harness.h"
#include "support/fixtures.h"
#include "support/infect.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::microseconds;

constexpr int runs_per_signal = 100;
constexpr std::size_t reported_failures = 12;

struct FolderFile {
    Bytes original;
    Bytes repaired;
    mode_t mode = 0;  // the whole st_mode, as stat gives it
};

std::string Octal(mode_t mode) {
    std::ostringstream text;
    text << "0" << std::oct << mode;
    return text.str();
}

std::string SignalName(int signal_number) {
    switch (signal_number) {
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
        default:
            return "signal " + std::to_string(signal_number);
    }
}

mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return 0;
    }
    return status.st_mode;
}

// The folder: clean COM and EXE programs and a few texts in a small tree, with read-only,
// owner-only and executable modes among them, and six infected read-only programs spread over
// the walk.
std::map<std::string, FolderFile> FolderFiles() {
    const std::vector<fs::perms> modes = {
        static_cast<fs::perms>(0444), static_cast<fs::perms>(0400), static_cast<fs::perms>(0555),
        static_cast<fs::perms>(0644), static_cast<fs::perms>(0600), static_cast<fs::perms>(0755),
        static_cast<fs::perms>(0640),
    };
    const std::vector<std::string> directories = {"", "JOGOS/", "UTIL/", "UTIL/VELHOS/", "DOCS/"};
    std::map<std::string, FolderFile> files;
    const auto add = [&](const std::string& name, const Bytes& original, const Bytes& repaired,
                         fs::perms mode) {
        files[name] = {original, repaired,
                       static_cast<mode_t>(S_IFREG | static_cast<mode_t>(mode))};
    };
    for (std::size_t i = 0; i < 300; ++i) {
        const std::string& directory = directories[i % directories.size()];
        const fs::perms mode = modes[i % modes.size()];
        char name[16];
        if (i % 10 == 9) {
            std::snprintf(name, sizeof name, "L%03zu.TXT", i);
            const std::string text = "Leia-me " + std::to_string(i) + "\r\n";
            add(directory + name, Bytes(text.begin(), text.end()), Bytes(text.begin(), text.end()),
                mode);
        } else if (i % 2 == 0) {
            std::snprintf(name, sizeof name, "P%03zu.COM", i);
            const Bytes program = HostCom(400 + (i * 37) % 1500);
            add(directory + name, program, program, mode);
        } else {
            std::snprintf(name, sizeof name, "P%03zu.EXE", i);
            const Bytes program = HostExe(512 + (i * 53) % 1500);
            add(directory + name, program, program, mode);
        }
    }
    const std::vector<std::string> infected = {"JERUSAL.COM", "NATAS.EXE",   "TROJ1561.COM",
                                               "FREDDY.COM",  "JERUSAL.EXE", "TROJ872.COM"};
    const std::vector<fs::perms> infected_modes = {
        static_cast<fs::perms>(0444), static_cast<fs::perms>(0555), static_cast<fs::perms>(0400)};
    std::size_t placed = 0;
    for (const InfectedSample& sample : InfectedSamples()) {
        for (std::size_t k = 0; k < infected.size(); ++k) {
            if (infected[k] == sample.name) {
                add(directories[k % directories.size()] + sample.name, sample.infected,
                    sample.clean, infected_modes[k % infected_modes.size()]);
                ++placed;
            }
        }
    }
    if (placed != infected.size()) {
        throw std::logic_error("an infected sample is missing");
    }
    return files;
}

// Puts every file back as it was before the runs, and removes anything else.
void Reset(const fs::path& folder, const std::map<std::string, FolderFile>& files) {
    fs::create_directories(folder);
    std::vector<fs::path> extra;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).generic_string();
        if (!entry.is_directory() && !files.contains(name)) {
            extra.push_back(entry.path());
        }
    }
    for (const fs::path& path : extra) {
        fs::remove(path);
    }
    for (const auto& [name, file] : files) {
        const fs::path path = folder / name;
        fs::create_directories(path.parent_path());
        if (!fs::exists(path) || ReadFile(path) != file.original) {
            if (fs::exists(path)) {
                fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
            }
            WriteFile(path, file.original);
        }
        fs::permissions(path, static_cast<fs::perms>(file.mode & 07777));
    }
}

// What is wrong with the folder after a run: modes changed, bytes that are neither.
std::vector<std::string> Check(const fs::path& folder,
                               const std::map<std::string, FolderFile>& files) {
    std::vector<std::string> wrong;
    for (const auto& [name, file] : files) {
        const fs::path path = folder / name;
        const mode_t mode = ModeOf(path);
        if (mode != file.mode) {
            wrong.push_back(name + " has mode " + Octal(mode) + ", had " + Octal(file.mode));
        }
        const Bytes found = fs::exists(path) ? ReadFile(path) : Bytes{};
        if (found != file.original && found != file.repaired) {
            wrong.push_back(name + " is neither its original nor its repaired bytes (" +
                            std::to_string(found.size()) + " bytes, the original " +
                            std::to_string(file.original.size()) + ", the repaired " +
                            std::to_string(file.repaired.size()) + ")");
        }
    }
    return wrong;
}

// Where in the run the signal landed, by what the console had written.
enum class Moment : std::uint8_t { before_walk, during_walk, after_walk, not_sent };

Moment MomentOf(const SignalledRun& run) {
    if (run.exited_before_signal) {
        return Moment::not_sent;
    }
    const std::string& output = run.run.standard_output;
    if (output.find("3- ARQUIVOS_") == std::string::npos) {
        return Moment::before_walk;
    }
    if (output.find("Encontrado:") == std::string::npos) {
        return Moment::during_walk;
    }
    return Moment::after_walk;
}

std::string MomentName(Moment moment) {
    switch (moment) {
        case Moment::before_walk:
            return "before the walk";
        case Moment::during_walk:
            return "during the walk";
        case Moment::after_walk:
            return "after the walk";
        case Moment::not_sent:
            return "not sent: velmo had ended";
    }
    return "";
}

unsigned SeedOfTheRun() {
    if (const char* seed = std::getenv("VELMO_SIGNAL_SEED"); seed != nullptr && *seed != '\0') {
        return static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
    }
    return std::random_device{}();
}

// No core file from SIGQUIT: the runs are many.
class NoCoreFiles {
public:
    NoCoreFiles() {
        ::getrlimit(RLIMIT_CORE, &saved_);
        const rlimit none{0, saved_.rlim_max};
        ::setrlimit(RLIMIT_CORE, &none);
    }
    ~NoCoreFiles() { ::setrlimit(RLIMIT_CORE, &saved_); }
    NoCoreFiles(const NoCoreFiles&) = delete;
    NoCoreFiles& operator=(const NoCoreFiles&) = delete;

private:
    rlimit saved_{};
};

TEST(EndingSignals, AtAnyMomentOfAWalkLeaveEveryModeAndNoHalfRepair) {
    const NoCoreFiles no_core_files;
    const unsigned seed = SeedOfTheRun();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (VELMO_SIGNAL_SEED=" + std::to_string(seed) +
                 " repeats the delays)");
    TempDir dir;
    const fs::path folder = dir / "drive";
    const std::map<std::string, FolderFile> files = FolderFiles();
    const std::vector<std::string> arguments = {
        "--console", "plain", "--batch", "--quiet", "--folder", "E=" + folder.string(), "E:"};
    RunOptions options;
    options.environment.push_back("XDG_STATE_HOME=" + (dir / "state").string());

    // The uninterrupted walk: every infected program repaired, every mode as it was.
    Reset(folder, files);
    const RunResult whole = RunVelmo(arguments, options);
    ASSERT_EQ(whole.exit_code, 0) << whole.standard_error;
    ASSERT_NE(whole.standard_output.find("Encontrado:[ 6 ] Contaminado(s)."), std::string::npos)
        << whole.standard_output;
    for (const auto& [name, file] : files) {
        ASSERT_EQ(ModeOf(folder / name), file.mode) << name << " after the uninterrupted walk";
        ASSERT_THAT(ReadFile(folder / name), SameBytes(file.repaired))
            << name << " after the uninterrupted walk";
    }

    // How long velmo takes to start and end without a walk (Esc at the start prompt), and
    // with the whole walk, started as the signalled runs are: the median of three each.
    const auto median_time = [&](const std::vector<std::string>& words, const RunOptions& how) {
        std::vector<microseconds> times;
        for (int i = 0; i < 3; ++i) {
            Reset(folder, files);
            times.push_back(
                RunVelmoSignalled(words, std::chrono::seconds(60), SIGTERM, how).elapsed);
        }
        std::sort(times.begin(), times.end());
        return times[1];
    };
    RunOptions answer_esc = options;
    answer_esc.standard_input = "\x1b";
    const microseconds start_time = median_time(
        {"--console", "plain", "--quiet", "--folder", "E=" + folder.string(), "E:"}, answer_esc);
    const microseconds walk_time = std::max(median_time(arguments, options), start_time);

    std::mt19937 random(seed);
    // A sixth of the delays fall within the start, the rest over the walk and a little past it.
    // The walk's end is the timed one at first; a run that ended before its signal (the timing
    // was taken on a busier machine) brings it closer, so that signals keep landing in walks.
    double walk_end = static_cast<double>(walk_time.count()) * 1.05;
    const auto draw_delay = [&random, &walk_end, start_time]() {
        const auto start = static_cast<double>(start_time.count());
        const double end = std::max(walk_end, start * 1.1);
        const bool early = std::uniform_int_distribution<int>(0, 5)(random) == 0;
        const double delay = early ? std::uniform_real_distribution<double>(0, start)(random)
                                   : std::uniform_real_distribution<double>(start, end)(random);
        return microseconds(static_cast<std::int64_t>(delay));
    };

    std::vector<std::string> failures;
    std::size_t failed_runs = 0;
    std::map<std::string, int> kinds;  // how many runs had each kind of fault
    for (const int signal_number : {SIGTERM, SIGHUP, SIGQUIT}) {
        std::map<Moment, int> moments;
        // At least runs_per_signal runs, and more (up to four times as many) until a quarter of
        // that many signals have landed during a walk.
        for (int run_number = 1;
             run_number <= runs_per_signal || (moments[Moment::during_walk] < runs_per_signal / 4 &&
                                               run_number <= 4 * runs_per_signal);
             ++run_number) {
            Reset(folder, files);
            const microseconds delay = draw_delay();
            const SignalledRun run = RunVelmoSignalled(arguments, delay, signal_number, options);
            const Moment moment = MomentOf(run);
            ++moments[moment];
            if (moment == Moment::not_sent) {
                walk_end *= 0.97;
            }
            std::vector<std::string> wrong = Check(folder, files);
            const bool ended_well = run.run.exit_code == 0 ||
                                    (run.ended_by_signal && run.signal_number == signal_number);
            if (!ended_well) {
                wrong.push_back("velmo ended with exit code " + std::to_string(run.run.exit_code) +
                                ": " + run.run.standard_error);
            }
            if (wrong.empty()) {
                continue;
            }
            ++failed_runs;
            std::set<std::string> run_kinds;
            for (const std::string& what : wrong) {
                run_kinds.insert(what.find(" has mode ") != std::string::npos ? "a mode changed"
                                 : what.find(" is neither ") != std::string::npos
                                     ? "a half-repaired file"
                                     : "a bad end");
            }
            for (const std::string& kind : run_kinds) {
                ++kinds[SignalName(signal_number) + ": " + kind];
            }
            std::ostringstream where;
            where << SignalName(signal_number) << " run " << run_number << " (after "
                  << static_cast<double>(delay.count()) / 1000.0 << " ms, " << MomentName(moment)
                  << ")";
            for (const std::string& what : wrong) {
                failures.push_back(where.str() + ": " + what);
            }
        }
        std::cout << "[ signals ] " << SignalName(signal_number) << ": "
                  << moments[Moment::before_walk] << " before the walk, "
                  << moments[Moment::during_walk] << " during it, " << moments[Moment::after_walk]
                  << " after it, " << moments[Moment::not_sent] << " after velmo had ended (start "
                  << start_time.count() << " us, whole run " << walk_time.count() << " us, seed "
                  << seed << ")\n";
        // Else the test would prove nothing about repairs and examinations in progress.
        EXPECT_GE(moments[Moment::during_walk], runs_per_signal / 4)
            << SignalName(signal_number) << ": too few signals landed during the walk";
    }
    std::string shown;
    for (std::size_t i = 0; i < failures.size() && i < reported_failures; ++i) {
        shown += "\n  " + failures[i];
    }
    if (failures.size() > reported_failures) {
        shown += "\n  ... and " + std::to_string(failures.size() - reported_failures) + " more";
    }
    std::string counts;
    for (const auto& [kind, count] : kinds) {
        counts += "\n  " + kind + " in " + std::to_string(count) + " runs";
    }
    EXPECT_TRUE(failures.empty()) << failed_runs << " of " << 3 * runs_per_signal
                                  << " runs left the folder wrong:" << counts << shown;
}

}  // namespace
}  // namespace velmo::test
