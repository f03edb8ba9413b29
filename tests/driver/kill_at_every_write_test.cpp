// A repair killed at any moment loses nothing: the real binary, ended by the fault shim at
// each of the calls by which its uninterrupted repair changes the medium, then started again
// on the same medium, leaves every object either as it was or completely repaired.
//
// For every file virus and form, in a host folder and inside a floppy image made by mkfs.fat,
// and for the boot-record repair of every boot virus: the repair run is traced, and then for
// every kill point N a fresh copy of the medium is repaired again and killed at call N, and
// the next start of velmo on it follows. For an image that is a run that answers Esc at the
// start prompt (the image is attached, so the journal of an interrupted repair is rolled back,
// and nothing is scanned); for a folder a whole run, whose walk removes the stale hidden
// copies. Each test prints how many kill points its object had.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/boot_infect.h"
#include "support/fault_harness.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/infect.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;

// The wall clock of the traced and killed runs stands still (2000-01-01), so that the directory
// entry a repair stamps holds the same time in every run and images compare byte for byte.
const std::string fixed_clock_setting = "VELMO_FAULT_CLOCK=946684800";
const std::vector<std::string> batch_options = {"--console", "plain", "--batch", "--quiet"};
// Shown in every failure, so that a report is read with the others of the object.
constexpr std::size_t reported_points = 12;

// How the bytes found differ from those wanted, for messages.
std::string Differences(const Bytes& found, const Bytes& wanted, const std::string& what) {
    if (found.size() != wanted.size()) {
        return std::to_string(found.size()) + " bytes where " + what + " has " +
               std::to_string(wanted.size());
    }
    std::size_t count = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (found[i] != wanted[i]) {
            first = count == 0 ? i : first;
            ++count;
        }
    }
    std::ostringstream text;
    text << count << " bytes differ from " << what << ", the first at offset 0x" << std::hex
         << first;
    return text.str();
}

// What the bytes are when they are neither of the two.
std::string Neither(const Bytes& found, const Bytes& original, const Bytes& repaired) {
    std::string text = "neither the original nor the repaired bytes (" +
                       Differences(found, original, "the original") + "; " +
                       Differences(found, repaired, "the repaired");
    if (found.size() == original.size() && found.size() == repaired.size()) {
        std::size_t mixed = 0;
        for (std::size_t i = 0; i < found.size(); ++i) {
            mixed += found[i] != original[i] && found[i] != repaired[i] ? 1 : 0;
        }
        text += "; " + std::to_string(mixed) + " bytes match neither";
    }
    return text + ")";
}

// What fsck.fat wrote, without its banner and summary, on one line.
std::string FsckFindings(const std::string& output) {
    std::istringstream lines(output);
    std::string line;
    std::string findings;
    while (std::getline(lines, line)) {
        if (line.empty() || line.starts_with("fsck.fat ") ||
            line.find(" files, ") != std::string::npos || line == "Leaving filesystem unchanged.") {
            continue;
        }
        findings += (findings.empty() ? "" : " | ") + line;
    }
    return findings;
}

std::set<std::string> Names(const fs::path& directory) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string Join(const std::set<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : " ") + name;
    }
    return "{" + text + "}";
}

// The findings of one object's kill points.
class KillReport {
public:
    explicit KillReport(std::string object) : object_(std::move(object)) {}

    void Point(std::size_t number, const CountedCall& call) {
        number_ = number;
        where_ = "kill point " + std::to_string(number) + " (" + Describe(call) + ")";
        ++points_;
    }
    void Bad(const std::string& what) {
        bad_.push_back(where_ + ": " + what);
        bad_points_.insert(number_);
    }

    // One more figure for the summary line.
    void Count(const std::string& what) { ++counts_[what]; }

    void Finish() const {
        std::cout << "[ kill points ] " << object_ << ": " << points_ << " kill points, "
                  << bad_points_.size() << " left a bad state";
        for (const auto& [what, count] : counts_) {
            std::cout << ", " << count << " " << what;
        }
        std::cout << "\n";
        ::testing::Test::RecordProperty("kill_points", static_cast<int>(points_));
        ::testing::Test::RecordProperty("bad_kill_points", static_cast<int>(bad_points_.size()));
        std::string shown;
        for (std::size_t i = 0; i < bad_.size() && i < reported_points; ++i) {
            shown += "\n  " + bad_[i];
        }
        if (bad_.size() > reported_points) {
            shown += "\n  ... and " + std::to_string(bad_.size() - reported_points) + " more";
        }
        EXPECT_TRUE(bad_.empty()) << object_ << ": " << bad_points_.size() << " of " << points_
                                  << " kill points left a bad state:" << shown;
    }

private:
    std::string object_;
    std::string where_;
    std::size_t number_ = 0;
    std::size_t points_ = 0;
    std::set<std::size_t> bad_points_;
    std::map<std::string, std::size_t> counts_;
    std::vector<std::string> bad_;
};

RunOptions StateIn(const fs::path& state, bool fixed_clock) {
    RunOptions options;
    options.environment.push_back("XDG_STATE_HOME=" + state.string());
    if (fixed_clock) {
        options.environment.push_back(fixed_clock_setting);
    }
    return options;
}

// ---- Folder files ----

struct FolderFile {
    std::string name;
    Bytes bytes;
};

// A folder with the infected program and two clean neighbours, made afresh.
void MakeFolder(const fs::path& folder, const std::vector<FolderFile>& files) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const FolderFile& file : files) {
        WriteFile(folder / file.name, file.bytes);
        fs::permissions(folder / file.name, fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::others_read);
    }
}

void KillFolderRepair(const InfectedSample& sample) {
    TempDir dir;
    const fs::path folder = dir / "drive";
    const fs::path state = dir / "state";
    const std::vector<FolderFile> files = {
        {sample.name, sample.infected},
        {"LIMPO.COM", HostCom(700)},
        {"LEIAME.TXT", Bytes{'L', 'e', 'i', 'a', '-', 'm', 'e', '\r', '\n'}},
    };
    std::set<std::string> expected;
    for (const FolderFile& file : files) {
        expected.insert(file.name);
    }
    const std::vector<std::string> arguments = [&] {
        std::vector<std::string> words = batch_options;
        words.insert(words.end(), {"--folder", "E=" + folder.string(), "E:"});
        return words;
    }();

    MakeFolder(folder, files);
    const TracedRun traced = TraceRun(arguments, StateIn(state, true));
    ASSERT_EQ(traced.run.exit_code, 0) << traced.run.standard_error;
    ASSERT_THAT(ReadFile(folder / sample.name), SameBytes(sample.clean))
        << sample.name << ": the uninterrupted run did not repair it to its host";
    ASSERT_FALSE(traced.calls.empty()) << "the repair changed nothing the shim sees";

    KillReport report(sample.name + " in a folder");
    for (std::size_t n = 1; n <= traced.calls.size(); ++n) {
        report.Point(n, traced.calls[n - 1]);
        MakeFolder(folder, files);
        fs::remove_all(state);
        const TracedRun killed = RunVelmoKilledAt(arguments, n, StateIn(state, true));
        if (killed.run.exit_code != killed_exit_code || killed.calls.empty() ||
            killed.calls.back().name != traced.calls[n - 1].name) {
            report.Bad("velmo was not ended at that call (exit code " +
                       std::to_string(killed.run.exit_code) +
                       "): the run does not make the same calls every time");
            continue;
        }
        // Right after the kill: every file is its original or its repair, and nothing but
        // hidden copies has joined them.
        for (const FolderFile& file : files) {
            const Bytes found = ReadFile(folder / file.name);
            const Bytes& repaired = file.name == sample.name ? sample.clean : file.bytes;
            if (found != file.bytes && found != repaired) {
                report.Bad("after the kill " + file.name + " is " +
                           Neither(found, file.bytes, repaired));
            }
        }
        std::set<std::string> visible;
        for (const std::string& name : Names(folder)) {
            if (!name.starts_with(".")) {
                visible.insert(name);
            } else if (!name.starts_with(".velmo-")) {
                report.Bad("after the kill the folder holds " + name);
            }
        }
        if (visible != expected) {
            report.Bad("after the kill ls shows " + Join(visible) + " instead of " +
                       Join(expected));
        }
        // The next start: a whole run, which repairs what the killed one left undone and
        // removes every stale copy.
        const RunResult next = RunVelmo(arguments, StateIn(state, false));
        if (next.exit_code != 0) {
            report.Bad("the next start ended with " + std::to_string(next.exit_code) + ": " +
                       next.standard_error);
        }
        for (const FolderFile& file : files) {
            const Bytes found = ReadFile(folder / file.name);
            const Bytes& repaired = file.name == sample.name ? sample.clean : file.bytes;
            if (found != repaired) {
                report.Bad("after the next start " + file.name +
                           " is not repaired: " + Differences(found, repaired, "the repaired"));
            }
        }
        const std::set<std::string> left = Names(folder);
        if (left != expected) {
            report.Bad("after the next start the folder holds " + Join(left) + " instead of " +
                       Join(expected));
        }
    }
    report.Finish();
}

// ---- Images ----

// An image object: the image as it is before the repair, and how to tell that the
// uninterrupted run repaired it.
struct ImageObject {
    std::string what;
    Bytes original;
    std::uint64_t file_system_offset = 0;
    std::function<void(const Bytes& repaired)> check_repaired;
};

void KillImageRepair(const ImageObject& object) {
    TempDir dir;
    const fs::path work = dir / "disk";
    const fs::path image = work / "disk.img";
    const fs::path state = dir / "state";
    const std::string journal = "disk.img.velmo-journal";
    const auto fresh = [&] {
        fs::remove_all(work);
        fs::create_directories(work);
        WriteFile(image, object.original);
    };
    const std::vector<std::string> arguments = [&] {
        std::vector<std::string> words = batch_options;
        words.push_back(image.string());
        return words;
    }();

    fresh();
    const bool original_clean = FsckClean(image, object.file_system_offset).first;
    const TracedRun traced = TraceRun(arguments, StateIn(state, true));
    ASSERT_EQ(traced.run.exit_code, 0) << traced.run.standard_error;
    const Bytes repaired = ReadFile(image);
    ASSERT_TRUE(repaired != object.original) << "the uninterrupted run changed nothing";
    object.check_repaired(repaired);
    if (::testing::Test::HasFatalFailure()) {
        return;
    }
    const auto [repaired_clean, repaired_fsck] = FsckClean(image, object.file_system_offset);
    EXPECT_TRUE(repaired_clean) << "the uninterrupted repair left: " << FsckFindings(repaired_fsck);
    ASSERT_FALSE(traced.calls.empty()) << "the repair changed nothing the shim sees";

    KillReport report(object.what);
    for (std::size_t n = 1; n <= traced.calls.size(); ++n) {
        report.Point(n, traced.calls[n - 1]);
        fresh();
        fs::remove_all(state);
        const TracedRun killed = RunVelmoKilledAt(arguments, n, StateIn(state, true));
        if (killed.run.exit_code != killed_exit_code || killed.calls.empty() ||
            killed.calls.back().name != traced.calls[n - 1].name) {
            report.Bad("velmo was not ended at that call (exit code " +
                       std::to_string(killed.run.exit_code) +
                       "): the run does not make the same calls every time");
            continue;
        }
        // The next start: the image is attached, Esc at the start prompt ends the run.
        RunOptions next_options = StateIn(state, false);
        next_options.standard_input = "\x1b";
        const RunResult next =
            RunVelmo({"--console", "plain", "--quiet", image.string()}, next_options);
        if (next.exit_code != 0) {
            report.Bad("the next start ended with " + std::to_string(next.exit_code) + ": " +
                       next.standard_error);
        }
        const Bytes found = ReadFile(image);
        const bool is_original = found == object.original;
        const bool is_repaired = found == repaired;
        const auto [clean, fsck] = FsckClean(image, object.file_system_offset);
        // An infected original may already give fsck.fat something to say (a virus that
        // keeps its data in the parameter block): only new findings count.
        const bool findings_are_new =
            !clean && (is_original ? original_clean : !is_repaired || repaired_clean);
        if (findings_are_new) {
            report.Count("left fsck.fat findings");
        }
        if (!is_original && !is_repaired) {
            report.Bad(
                "after the next start the image is " + Neither(found, object.original, repaired) +
                (clean ? "; fsck.fat -n finds nothing" : "; fsck.fat -n: " + FsckFindings(fsck)));
        } else if (findings_are_new) {
            report.Bad("fsck.fat -n: " + FsckFindings(fsck));
        }
        const std::set<std::string> left = Names(work);
        if (left != std::set<std::string>{"disk.img"}) {
            report.Bad("after the next start the image's directory holds " + Join(left) +
                       (left.contains(journal) ? " (the journal was not rolled back)" : ""));
        }
    }
    report.Finish();
}

// A floppy made by mkfs.fat holding the infected program and two clean neighbours, put in with
// mcopy.
ImageObject FloppyWith(const InfectedSample& sample) {
    const TempDir dir;
    const DosImage floppy = MakeMkfsFloppyImage(dir / "master.img");
    CopyIn(floppy, HostCom(700), "LIMPO.COM");
    CopyIn(floppy, sample.infected, sample.name);
    CopyIn(floppy, Bytes{'L', 'e', 'i', 'a', '-', 'm', 'e', '\r', '\n'}, "LEIAME.TXT");
    ImageObject object;
    object.what = sample.name + " in a floppy image";
    object.original = ReadFile(floppy.image);
    object.check_repaired = [sample](const Bytes& repaired) {
        const TempDir scratch;
        WriteFile(scratch / "repaired.img", repaired);
        const DosImage image = MtoolsImage(scratch / "repaired.img");
        ASSERT_THAT(CopyOut(image, sample.name), SameBytes(sample.clean))
            << sample.name << ": the uninterrupted run did not repair it to its host";
        ASSERT_THAT(CopyOut(image, "LIMPO.COM"), SameBytes(HostCom(700)));
    };
    return object;
}

ImageObject BootDiskWith(BootVirus virus, bool hard_disk) {
    const TempDir dir;
    const fs::path path = dir / "master.img";
    const bool restore_area = virus == BootVirus::stoned || virus == BootVirus::michelangelo;
    const BootDisk disk =
        hard_disk ? MakeBootHardDisk(path) : MakeBootFloppy(path, 1440, restore_area);
    CopyIn(disk.image, CleanComProgram("Boot"), "JOGO.COM");
    const Infection infection = Infect(disk, virus);
    ImageObject object;
    object.what = "the boot record of " + VirusName(virus) + " on a " +
                  (hard_disk ? "hard disk image" : "1.44 MB floppy image");
    object.original = ReadFile(path);
    object.file_system_offset = disk.image.offset;
    object.check_repaired = [infection](const Bytes& repaired) {
        const auto sector = [&repaired](std::uint64_t offset) {
            return Bytes(repaired.begin() + static_cast<std::ptrdiff_t>(offset),
                         repaired.begin() + static_cast<std::ptrdiff_t>(offset + kSectorSize));
        };
        ASSERT_TRUE(sector(0) == infection.repaired_sector)
            << "the uninterrupted run did not repair the boot record";
        if (!infection.repaired_partition_sector.empty()) {
            ASSERT_TRUE(sector(infection.partition_offset) == infection.repaired_partition_sector)
                << "the uninterrupted run did not repair the partition's boot sector";
        }
    };
    return object;
}

// ---- The cases ----

enum class Medium : std::uint8_t { folder, floppy, boot_floppy, boot_hard_disk };

struct Case {
    Medium medium{};
    std::string sample;  // the infected program's DOS name
    BootVirus virus{};
};

// Letters and digits only, as test names must be.
std::string Word(const std::string& text) {
    std::string word;
    for (const char character : text) {
        if (std::isalnum(static_cast<unsigned char>(character)) != 0) {
            word += character;
        }
    }
    return word;
}

std::string CaseName(const Case& c) {
    std::string name;
    switch (c.medium) {
        case Medium::folder:
            name = "Folder";
            break;
        case Medium::floppy:
            name = "Floppy";
            break;
        case Medium::boot_floppy:
            return "Boot" + Word(VirusName(c.virus)) + "Floppy";
        case Medium::boot_hard_disk:
            return "Boot" + Word(VirusName(c.virus)) + "HardDisk";
    }
    return name + Word(c.sample);
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << CaseName(c);
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const InfectedSample& sample : InfectedSamples()) {
        cases.push_back({Medium::folder, sample.name, {}});
        cases.push_back({Medium::floppy, sample.name, {}});
    }
    for (const BootVirus virus : {BootVirus::stoned, BootVirus::michelangelo, BootVirus::natas,
                                  BootVirus::lendro_kelly, BootVirus::joshi_b}) {
        cases.push_back({Medium::boot_floppy, {}, virus});
    }
    cases.push_back({Medium::boot_hard_disk, {}, BootVirus::ayrton_senna});
    return cases;
}

class KillAtEveryWrite : public ::testing::TestWithParam<Case> {};

TEST_P(KillAtEveryWrite, LeavesTheOriginalOrTheRepairAndTheNextStartCleansUp) {
    const Case& c = GetParam();
    switch (c.medium) {
        case Medium::folder:
        case Medium::floppy: {
            const std::vector<InfectedSample> samples = InfectedSamples();
            const auto sample =
                std::find_if(samples.begin(), samples.end(),
                             [&c](const InfectedSample& s) { return s.name == c.sample; });
            ASSERT_NE(sample, samples.end());
            if (c.medium == Medium::folder) {
                KillFolderRepair(*sample);
            } else {
                KillImageRepair(FloppyWith(*sample));
            }
            break;
        }
        case Medium::boot_floppy:
            KillImageRepair(BootDiskWith(c.virus, false));
            break;
        case Medium::boot_hard_disk:
            KillImageRepair(BootDiskWith(c.virus, true));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Objects, KillAtEveryWrite, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return CaseName(info.param);
                         });

// The shim itself: it sees the writes of a repair, and a run ended at call N has made exactly
// the calls before N.
TEST(FaultShim, TracesARepairAndEndsTheRunAtTheCallAsked) {
    TempDir dir;
    const fs::path folder = dir / "drive";
    const InfectedSample sample = InfectedSamples().front();
    ASSERT_EQ(sample.name, "JERUSAL.COM");
    MakeFolder(folder, {{sample.name, sample.infected}});
    std::vector<std::string> arguments = batch_options;
    arguments.insert(arguments.end(), {"--folder", "E=" + folder.string(), "E:"});
    // Every run has a state home of its own: the backup's folders are made anew each time.
    int homes = 0;
    const auto fresh_state = [&dir, &homes] {
        return StateIn(dir / ("state" + std::to_string(++homes)), true);
    };

    const TracedRun traced = TraceRun(arguments, fresh_state());
    ASSERT_EQ(traced.run.exit_code, 0) << traced.run.standard_error;
    ASSERT_FALSE(traced.calls.empty());
    // Every call is numbered in order, the program's bytes are written inside the folder (to
    // the program or to a copy of it there), and the console (a pipe here) is not counted.
    bool writes_program = false;
    for (std::size_t i = 0; i < traced.calls.size(); ++i) {
        EXPECT_EQ(traced.calls[i].number, i + 1);
        EXPECT_FALSE(traced.calls[i].killed);
        EXPECT_FALSE(traced.calls[i].target.starts_with("pipe:")) << Describe(traced.calls[i]);
        const bool writes =
            traced.calls[i].name.starts_with("pwrite") || traced.calls[i].name.starts_with("write");
        writes_program =
            writes_program ||
            (writes && traced.calls[i].target.starts_with(fs::canonical(folder).string() + "/"));
    }
    EXPECT_TRUE(writes_program) << "no write inside the folder was traced";
    EXPECT_EQ(TraceWrites(arguments,
                          [&] {
                              MakeFolder(folder, {{sample.name, sample.infected}});
                              return fresh_state();
                          }()),
              [&traced] {
                  std::vector<std::string> names;
                  for (const CountedCall& call : traced.calls) {
                      names.push_back(call.name);
                  }
                  return names;
              }())
        << "two runs on the same folder made different calls";

    // Ended at the last call: every call before it was made, that one was not.
    MakeFolder(folder, {{sample.name, sample.infected}});
    const std::size_t last = traced.calls.size();
    const TracedRun killed = RunVelmoKilledAt(arguments, last, fresh_state());
    EXPECT_EQ(killed.run.exit_code, killed_exit_code);
    ASSERT_EQ(killed.calls.size(), last);
    EXPECT_TRUE(killed.calls.back().killed);
    EXPECT_EQ(killed.calls.back().name, traced.calls.back().name);

    // Ended at the first call: nothing was changed.
    MakeFolder(folder, {{sample.name, sample.infected}});
    const TracedRun first = RunVelmoKilledAt(arguments, 1, fresh_state());
    EXPECT_EQ(first.run.exit_code, killed_exit_code);
    ASSERT_EQ(first.calls.size(), 1U);
    EXPECT_TRUE(first.calls.front().killed);
    EXPECT_THAT(ReadFile(folder / sample.name), SameBytes(sample.infected));

    // Past the last call nothing is ended.
    MakeFolder(folder, {{sample.name, sample.infected}});
    const TracedRun past = RunVelmoKilledAt(arguments, last + 1, fresh_state());
    EXPECT_EQ(past.run.exit_code, 0);
    EXPECT_EQ(past.calls.size(), last);
    EXPECT_THAT(ReadFile(folder / sample.name), SameBytes(sample.clean));
}

// The shim on programs whose calls are known: each kind of change is seen under its own name,
// and a program ended at a call has not made it.
TEST(FaultShim, SeesRenamesLinksRemovalsModesAndCreations) {
    TempDir dir;
    const std::string a = (dir / "a").string();
    const std::string b = (dir / "b").string();
    struct Case {
        std::vector<std::string> command;
        std::vector<std::string> names;  // any of these is the call looked for
    };
    const std::vector<Case> cases = {
        {{"mv", a, b}, {"rename", "renameat", "renameat2"}},
        {{"ln", a, b}, {"link", "linkat"}},
        {{"rm", a}, {"unlink", "unlinkat", "remove"}},
        {{"chmod", "600", a}, {"chmod", "fchmod", "fchmodat"}},
        {{"truncate", "-s", "7", a}, {"ftruncate", "ftruncate64", "truncate"}},
        {{"cp", a, b}, {"open", "open64", "openat", "openat64", "creat"}},
    };
    for (const Case& c : cases) {
        fs::remove_all(b);
        WriteFile(a, std::string("velmo"));
        const TracedRun traced = TraceTool(c.command);
        ASSERT_EQ(traced.run.exit_code, 0)
            << c.command.front() << ": " << traced.run.standard_error;
        const auto found =
            std::find_if(traced.calls.begin(), traced.calls.end(), [&c](const CountedCall& call) {
                return std::find(c.names.begin(), c.names.end(), call.name) != c.names.end();
            });
        ASSERT_NE(found, traced.calls.end()) << c.command.front() << " made none of its calls";

        // Ended at that call: the change was not made.
        fs::remove_all(b);
        WriteFile(a, std::string("velmo"));
        fs::permissions(a, static_cast<fs::perms>(0644));
        const TracedRun killed = TraceTool(c.command, found->number);
        EXPECT_EQ(killed.run.exit_code, killed_exit_code) << c.command.front();
        ASSERT_FALSE(killed.calls.empty()) << c.command.front();
        EXPECT_TRUE(killed.calls.back().killed) << c.command.front();
        EXPECT_EQ(killed.calls.back().name, found->name) << c.command.front();
        EXPECT_THAT(ReadFile(a), SameBytes(Bytes({'v', 'e', 'l', 'm', 'o'}))) << c.command.front();
        EXPECT_EQ(fs::status(a).permissions(), static_cast<fs::perms>(0644)) << c.command.front();
        EXPECT_FALSE(fs::exists(b)) << c.command.front();
    }
}

}  // namespace
}  // namespace velmo::test
