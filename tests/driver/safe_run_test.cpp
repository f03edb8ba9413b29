// Runs that change nothing or only copies, and the backups that undo a run: a dry run prints
// what a real run prints and leaves every original as it was; --output holds exactly what a
// real run changes; --restore gives back every original a run changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "machine/host/sha256.h"
#include "support/boot_infect.h"
#include "support/fault_harness.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/infect.h"
#include "support/memory_images.h"
#include "support/report_records.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What a file is: its bytes, its mode and its modification time.
struct FileState {
    Bytes bytes;
    // The whole st_mode is kept, so the comparison covers the file type bits as well as the
    // permissions.
    mode_t mode = 0;
    struct timespec modified {};
    // Written out by hand because timespec has no operator== of its own. The nanoseconds count
    // too, so a file rewritten with the same bytes within the same second can still show up as
    // changed.
    friend bool operator==(const FileState& a, const FileState& b) {
        return a.bytes == b.bytes && a.mode == b.mode && a.modified.tv_sec == b.modified.tv_sec &&
               a.modified.tv_nsec == b.modified.tv_nsec;
    }
};

// Every regular file below root by its path relative to root.
std::map<std::string, FileState> Snapshot(const fs::path& root) {
    std::map<std::string, FileState> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Directories get no entry, so a snapshot does not notice an empty directory that appears
        // or goes away.
        if (!entry.is_regular_file()) {
            continue;
        }
        struct stat status {};
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a map does not allow.
        EXPECT_EQ(::stat(entry.path().c_str(), &status), 0);
        // Relative keys let the snapshots of two copies of a collection be matched name by name.
        files[fs::relative(entry.path(), root).string()] =
            FileState{ReadFile(entry.path()), status.st_mode, status.st_mtim};
    }
    return files;
}

// Bytes alone, for comparing two different trees: a copied file has a modification time of its
// own, so comparing whole FileStates across trees would fail even for equal contents.
std::map<std::string, Bytes> Contents(const fs::path& root) {
    std::map<std::string, Bytes> files;
    for (const auto& [name, state] : Snapshot(root)) {
        files[name] = state.bytes;
    }
    return files;
}

// A collection of every kind of object velmo changes: a folder of infected programs (one of
// them read-only), a floppy image holding the same programs, a Stoned floppy, an Ayrton Senna
// hard disk and a memory image with two resident viruses.
void MakeCollection(const fs::path& root) {
    fs::create_directories(root / "folder" / "PROGS");
    for (const InfectedSample& sample : InfectedSamples()) {
        WriteFile(root / "folder" / "PROGS" / sample.name, sample.infected);
    }
    // The one clean program. It must stay out of every list of changed objects, and the counts of
    // 4 images plus the infected samples rely on that.
    WriteFile(root / "folder" / "LIMPO.COM", HostCom(700));
    // Set only after the file is written, since a file without write permission could not be
    // filled by an ordinary user. The repair has to cope with it, and the restore has to bring
    // this mode back.
    fs::permissions(root / "folder" / "PROGS" / InfectedSamples().front().name,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The folder must be complete by now, because the image is built from its files.
    MakeFloppyOfFolder(root / "files.img", root / "folder");
    const BootDisk stoned = MakeBootFloppy(root / "stoned.img", 360, true);
    Infect(stoned, BootVirus::stoned);
    const BootDisk senna = MakeBootHardDisk(root / "hd.img");
    Infect(senna, BootVirus::ayrton_senna);
    MakeSampleMemory(root / "memory.img");
}

// Builds the command line for a collection laid out by MakeCollection. The extra options go in
// after the object mappings and ahead of the drives to scan, so {"--dry-run"} gives "... --folder
// E=... --dry-run A: B: C: E:".
std::vector<std::string> ScanOf(const fs::path& root, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--batch",   "--quiet",
                                          "--console", "plain",
                                          "--memory",  (root / "memory.img").string(),
                                          "--disk",    "A=" + (root / "stoned.img").string(),
                                          "--disk",    "B=" + (root / "files.img").string(),
                                          "--disk",    "C=" + (root / "hd.img").string(),
                                          "--folder",  "E=" + (root / "folder").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    for (const char* drive : {"A:", "B:", "C:", "E:"}) {
        arguments.emplace_back(drive);
    }
    return arguments;
}

// The run directories made under XDG_STATE_HOME/velmo/backups.
std::vector<fs::path> BackupRuns(const fs::path& state) {
    std::vector<fs::path> runs;
    const fs::path backups = state / "velmo" / "backups";
    // directory_iterator throws on a missing directory; a run that saved nothing gives an empty
    // list instead. The order of the entries is unspecified, so callers check that there is
    // exactly one before they use front().
    if (fs::exists(backups)) {
        for (const auto& entry : fs::directory_iterator(backups)) {
            runs.push_back(entry.path());
        }
    }
    return runs;
}

TEST(DryRun, EveryOriginalStaysAndTheReportIsTheOneARealRunPrints) {
    TempDir dir;
    MakeCollection(dir / "real");
    // Copied before the real run, so both runs start from the same bytes.
    fs::copy(dir / "real", dir / "dry", fs::copy_options::recursive);
    // Taken from the copy and not from the original tree, because the times compared later are
    // those of the copied files.
    const auto before = Snapshot(dir / "dry");

    const RunResult real = RunVelmo(ScanOf(dir / "real"), WithState(dir / "state"));
    ASSERT_EQ(real.exit_code, 0) << real.standard_error;
    // The collection really holds something to repair.
    EXPECT_NE(Contents(dir / "real"), Contents(dir / "dry"));

    // A state directory of its own, so that the backups of the real run cannot be mistaken for
    // backups of the dry run.
    const RunResult dry = RunVelmo(ScanOf(dir / "dry", {"--dry-run"}), WithState(dir / "state2"));
    EXPECT_EQ(dry.exit_code, real.exit_code);
    // The two runs work on different host paths, so this also fails if standard output names one
    // of them. The notice about the dry run is looked for on standard error, where it does not
    // disturb this comparison.
    EXPECT_EQ(dry.standard_output, real.standard_output);
    EXPECT_THAT(dry.standard_error, HasSubstr("dry run"));
    const auto after = Snapshot(dir / "dry");
    // Equal sizes together with a lookup of each old name rule out files that were added, removed
    // or renamed.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, state] : before) {
        EXPECT_TRUE(after.at(name) == state) << name << " was changed by the dry run";
    }
    // A dry run saves no backups: there is nothing to undo.
    EXPECT_TRUE(BackupRuns(dir / "state2").empty());
}

// Each resident virus and each boot virus alone: the dry run's rows are the real run's.
TEST(DryRun, EveryVirusOfMemoryAndBootRecordGivesTheRowsOfARealRun) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;  // makes dir/object and dir/drive
        std::vector<std::string> arguments;         // with OBJECT and DRIVE for the paths
    };
    // The planter is a plain function pointer. A lambda without captures converts to one, which is
    // how the Natas case fixes its extra NatasWay argument. The returned lambda captures the
    // pointer by value because it is called after memory_case has returned.
    const auto memory_case = [](const std::string& what, void (*plant)(Bytes&)) {
        return Case{what,
                    [plant](const fs::path& at) {
                        Bytes memory = CleanMachineMemory();
                        plant(memory);
                        WriteFile(at / "object", memory);
                        // Drive E is mapped to this empty folder, so the rows of the run come from
                        // the memory image and not from infected files.
                        fs::create_directory(at / "drive");
                    },
                    {"--memory", "OBJECT", "--folder", "E=DRIVE", "e:", "e:"}};
    };
    // The virus and the kind of disk are captured by value, as make runs later. A hard disk is
    // mounted and scanned as C, a floppy as A; no drive folder is made, since these arguments hold
    // no DRIVE mark.
    const auto boot_case = [](const std::string& what, BootVirus virus, bool hard_disk) {
        return Case{what,
                    [virus, hard_disk](const fs::path& at) {
                        // The last floppy argument is true for Stoned and Michelangelo and false
                        // for Natas, LendroKelly and Joshi B.
                        const BootDisk disk =
                            hard_disk ? MakeBootHardDisk(at / "object")
                                      : MakeBootFloppy(at / "object", 360,
                                                       virus == BootVirus::stoned ||
                                                           virus == BootVirus::michelangelo);
                        // The program is copied in before the infection, so nothing the fixture
                        // does afterwards can disturb what Infect wrote.
                        CopyIn(disk.image, CleanComProgram("Boot"), "JOGO.COM");
                        Infect(disk, virus);
                    },
                    {"--disk", hard_disk ? "C=OBJECT" : "A=OBJECT",
                     hard_disk ? "c:" : "a:", hard_disk ? "c:" : "a:"}};
    };
    const std::vector<Case> cases = {
        memory_case("LendroKelly in memory", PlantLendroKelly),
        memory_case("Joshi B in memory", PlantJoshi),
        memory_case("Trojecto 1561 in memory", [](Bytes& m) { PlantTrojecto1561(m); }),
        memory_case("Trojecto 872 in memory", [](Bytes& m) { PlantTrojecto872(m); }),
        memory_case("Natas in memory", [](Bytes& m) { PlantNatas(m, NatasWay::dos_vector); }),
        memory_case("Ayrton Senna in memory", [](Bytes& m) { PlantAyrtonSenna(m); }),
        memory_case("Freddy Krueger in memory", [](Bytes& m) { PlantFreddy(m); }),
        memory_case("Stoned in memory", [](Bytes& m) { PlantStoned(m); }),
        memory_case("Michelangelo in memory", [](Bytes& m) { PlantMichelangelo(m); }),
        boot_case("Natas on a floppy", BootVirus::natas, false),
        boot_case("LendroKelly on a floppy", BootVirus::lendro_kelly, false),
        boot_case("Joshi B on a floppy", BootVirus::joshi_b, false),
        boot_case("Stoned on a floppy", BootVirus::stoned, false),
        boot_case("Michelangelo on a floppy", BootVirus::michelangelo, false),
        boot_case("Natas on a hard disk", BootVirus::natas, true),
        boot_case("Ayrton Senna on a hard disk", BootVirus::ayrton_senna, true),
    };
    for (const Case& c : cases) {
        // A fresh directory for each case keeps objects and backups of one virus away from the
        // next.
        TempDir dir;
        fs::create_directories(dir / "real");
        c.make(dir / "real");
        fs::copy(dir / "real", dir / "dry", fs::copy_options::recursive);
        const auto before = Snapshot(dir / "dry");
        const auto run = [&c](const fs::path& at, bool dry_run, const fs::path& state) {
            std::vector<std::string> arguments = {"--batch", "--quiet", "--console", "plain"};
            if (dry_run) {
                arguments.emplace_back("--dry-run");
            }
            // Taken by value because the marks are replaced in place and the case's arguments are
            // needed again for the second run.
            for (std::string argument : c.arguments) {
                for (const auto& [mark, path] :
                     {std::pair{"OBJECT", at / "object"}, std::pair{"DRIVE", at / "drive"}}) {
                    // Each argument holds at most one mark, so replacing the first match is
                    // enough. For "E=DRIVE" the mark is found at 2 and its 5 characters give way
                    // to the path, leaving "E=" in front; "--batch" style options and "e:" pass
                    // through unchanged.
                    const std::size_t found = argument.find(mark);
                    if (found != std::string::npos) {
                        argument.replace(found, std::string(mark).size(), path.string());
                    }
                }
                arguments.push_back(argument);
            }
            return RunVelmo(arguments, WithState(state));
        };
        const RunResult real = run(dir / "real", false, dir / "state");
        const RunResult dry = run(dir / "dry", true, dir / "state");
        // Not fatal, so a failing virus is reported by name and the remaining cases still run.
        EXPECT_EQ(real.exit_code, 0) << c.what << ": " << real.standard_error;
        // The snapshot of the untouched copy stands for the original bytes of the real object.
        // Without this check two runs that both found nothing would agree and pass.
        EXPECT_NE(ReadFile(dir / "real" / "object"), before.at("object").bytes)
            << c.what << ": the real run repaired nothing";
        EXPECT_EQ(dry.exit_code, real.exit_code) << c.what;
        EXPECT_EQ(dry.standard_output, real.standard_output) << c.what;
        EXPECT_TRUE(Snapshot(dir / "dry") == before) << c.what << ": the dry run changed a file";
    }
}

TEST(Output, HoldsExactlyTheChangedObjectsAsARealRunWritesThem) {
    TempDir dir;
    MakeCollection(dir / "real");
    fs::copy(dir / "real", dir / "copy", fs::copy_options::recursive);
    const auto before = Snapshot(dir / "copy");
    // Both runs at the same second: the images' directory entries take the time of the repair.
    constexpr std::int64_t repair_time = 946684800;
    // WithFixedClock wraps the options from WithState, so the run gets both the fixed time and its
    // own state directory.
    const RunResult real =
        RunVelmo(ScanOf(dir / "real"), WithFixedClock(WithState(dir / "state"), repair_time));
    ASSERT_EQ(real.exit_code, 0) << real.standard_error;

    // Only named here, not created: the run itself has to make the directory.
    const fs::path out = dir / "out";
    const RunResult copied = RunVelmo(ScanOf(dir / "copy", {"--output", out.string()}),
                                      WithFixedClock(WithState(dir / "state2"), repair_time));
    EXPECT_EQ(copied.exit_code, 0) << copied.standard_error;
    EXPECT_EQ(copied.standard_output, real.standard_output);
    EXPECT_TRUE(Snapshot(dir / "copy") == before);

    // Every object the real run changed, and nothing else: the images by name, the folder's
    // files below the drive letter.
    std::map<std::string, Bytes> expected;
    const auto real_now = Contents(dir / "real");
    for (const auto& [name, state] : before) {
        // The copy had the same bytes as the real tree before its run, so a difference here is
        // exactly what the real run changed.
        if (real_now.at(name) == state.bytes) {
            continue;
        }
        std::string target = name;
        // rfind with position 0 matches only at the start of the name. "folder/PROGS/JERUSAL.COM"
        // loses its 7 leading characters and becomes "E/PROGS/JERUSAL.COM", while "hd.img" keeps
        // its name.
        if (target.rfind("folder/", 0) == 0) {
            target = "E/" + target.substr(std::string("folder/").size());
        }
        expected[target] = real_now.at(name);
    }
    // The 4 are files.img, stoned.img, hd.img and memory.img. The count keeps the comparison below
    // from passing on two maps that lack the same object.
    EXPECT_EQ(expected.size(), 4U + InfectedSamples().size());
    EXPECT_EQ(Contents(out), expected);

    // An output directory that is not empty is refused before anything is read.
    const RunResult refused =
        RunVelmo(ScanOf(dir / "copy", {"--output", out.string()}), WithState(dir / "state2"));
    EXPECT_EQ(refused.exit_code, 64);
    EXPECT_THAT(refused.standard_error, HasSubstr("--output"));
    EXPECT_EQ(refused.standard_output, "");
}

TEST(Restore, PutsBackEveryOriginalOfARun) {
    TempDir dir;
    MakeCollection(dir / "disks");
    const auto before = Snapshot(dir / "disks");
    const RunResult run = RunVelmo(ScanOf(dir / "disks"), WithState(dir / "state"));
    ASSERT_EQ(run.exit_code, 0) << run.standard_error;
    const auto runs = BackupRuns(dir / "state");
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_THAT(run.standard_error, HasSubstr(runs.front().string()));

    // The manifest names each changed object with the digests of its bytes before and after.
    std::ifstream manifest_file(runs.front() / "manifest.json");
    const nlohmann::json manifest = nlohmann::json::parse(manifest_file);
    std::size_t objects = 0;
    for (const auto& object : manifest.at("objects")) {
        const fs::path path = object.at("path").get<std::string>();
        const std::string relative = fs::relative(path, dir / "disks").string();
        // Checked before the at() calls below, which would throw for a path outside the
        // collection.
        ASSERT_TRUE(before.contains(relative)) << path;
        EXPECT_EQ(object.at("sha256_before"), HexOf(Sha256Of(before.at(relative).bytes)));
        // Read from the disk as the run left it, so this has to happen before the restore puts the
        // old bytes back.
        EXPECT_EQ(object.at("sha256_after"), HexOf(Sha256Of(ReadFile(path))));
        ++objects;
    }
    EXPECT_EQ(objects, 4U + InfectedSamples().size());

    // No state directory is passed: the backup is found by the path given to --restore alone.
    const RunResult restored = RunVelmo({"--restore", runs.front().string()});
    EXPECT_EQ(restored.exit_code, 0) << restored.standard_error;
    // Each object put back is named.
    for (const char* name : {"files.img", "hd.img", "stoned.img", "memory.img", "JERUSAL.COM"}) {
        EXPECT_THAT(restored.standard_output, HasSubstr(name));
    }
    const auto after = Snapshot(dir / "disks");
    // The same number of files also shows that the restore left no extra file beside the
    // originals.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, state] : before) {
        EXPECT_EQ(after.at(name).bytes, state.bytes) << name;
        // The mode matters for the sample made read-only, which must be read-only again.
        // Modification times are not compared.
        EXPECT_EQ(after.at(name).mode, state.mode) << name;
    }
}

TEST(Restore, LeavesAloneAndNamesWhatWasChangedSince) {
    TempDir dir;
    MakeCollection(dir / "disks");
    const auto before = Snapshot(dir / "disks");
    ASSERT_EQ(RunVelmo(ScanOf(dir / "disks"), WithState(dir / "state")).exit_code, 0);
    const auto runs = BackupRuns(dir / "state");
    ASSERT_EQ(runs.size(), 1U);

    // Another program writes to the floppy image after the run.
    Bytes changed = ReadFile(dir / "disks" / "files.img");
    changed[changed.size() - 1] ^= 0xFF;
    WriteFile(dir / "disks" / "files.img", changed);

    const RunResult restored = RunVelmo({"--restore", runs.front().string()});
    EXPECT_EQ(restored.exit_code, 2);
    EXPECT_THAT(restored.standard_error, HasSubstr("files.img"));
    EXPECT_THAT(ReadFile(dir / "disks" / "files.img"), SameBytes(changed));
    for (const auto& [name, state] : before) {
        if (name != "files.img") {
            EXPECT_THAT(ReadFile(dir / "disks" / name), SameBytes(state.bytes)) << name;
        }
    }
}

TEST(Backups, NoBackupLeavesNoneAndBackupNamesTheDirectory) {
    TempDir dir;
    MakeCollection(dir / "one");
    fs::copy(dir / "one", dir / "two", fs::copy_options::recursive);

    const RunResult none = RunVelmo(ScanOf(dir / "one", {"--no-backup"}), WithState(dir / "state"));
    EXPECT_EQ(none.exit_code, 0) << none.standard_error;
    EXPECT_TRUE(BackupRuns(dir / "state").empty());
    // Stricter than the line above, since BackupRuns also returns an empty list for a backups
    // directory that exists but holds nothing.
    EXPECT_FALSE(fs::exists(dir / "state" / "velmo" / "backups"));
    // Names containing ".velmo-" must not remain beside the repaired files; directories are looked
    // at as well.
    for (const auto& entry : fs::recursive_directory_iterator(dir / "one")) {
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".velmo-")));
    }

    const fs::path chosen = dir / "chosen";
    const RunResult chosen_run =
        RunVelmo(ScanOf(dir / "two", {"--backup", chosen.string()}), WithState(dir / "state"));
    EXPECT_EQ(chosen_run.exit_code, 0) << chosen_run.standard_error;
    EXPECT_TRUE(fs::exists(chosen / "manifest.json"));
    // The chosen directory takes the place of the default one, so nothing appears under the state
    // directory.
    EXPECT_TRUE(BackupRuns(dir / "state").empty());
    // The run's backup directory must be empty or absent.
    const RunResult refused =
        RunVelmo(ScanOf(dir / "two", {"--backup", chosen.string()}), WithState(dir / "state"));
    EXPECT_EQ(refused.exit_code, 64);
    EXPECT_EQ(refused.standard_output, "");
}

}  // namespace
}  // namespace velmo::test
