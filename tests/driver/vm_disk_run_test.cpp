// The real binary on virtual machine disks made by qemu-img from an infected hard disk image:
// told by their content (their names say nothing), repaired in place as the raw image is, left
// sound for qemu-img check; untouched by a dry run and by --read-only; read-only when another
// program holds them; put back by --restore through the server. A disk whose header names
// another file is refused before anything opens that file, and the file is left as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "support/boot_infect.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/infect.h"
#include "support/report_records.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::size_t kBytes = 512;

std::vector<std::string> Scan(std::vector<std::string> extra, const std::string& path) {
    std::vector<std::string> arguments = {"--batch", "--quiet", "--console", "plain"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(path);
    return arguments;
}

// A 20 MiB hard disk whose FAT16 partition holds the infected samples, its partition boot
// sector taken by Ayrton Senna.
Bytes InfectedHardDisk(const fs::path& dir) {
    const BootDisk disk = MakeBootHardDisk(dir / "made.img");
    for (const InfectedSample& sample : InfectedSamples()) {
        CopyIn(disk.image, sample.infected, sample.name);
    }
    Infect(disk, BootVirus::ayrton_senna);
    return ReadFile(dir / "made.img");
}

// The disk with the times of its partition's root directory entries cleared: a repaired file
// gets the time of its repair, which two runs need not share.
Bytes WithoutTimes(Bytes raw) {
    const std::size_t base = 63 * kBytes;
    const auto at = [&](std::size_t offset) { return std::size_t{raw[base + offset]}; };
    const std::size_t reserved = at(14) | (at(15) << 8);
    const std::size_t fats = at(16);
    const std::size_t root_entries = at(17) | (at(18) << 8);
    const std::size_t fat_sectors = at(22) | (at(23) << 8);
    const std::size_t root = base + (reserved + fats * fat_sectors) * kBytes;
    for (std::size_t entry = 0; entry < root_entries; ++entry) {
        const std::size_t place = root + entry * 32;
        if (raw[place] != 0) {
            std::fill_n(raw.begin() + static_cast<std::ptrdiff_t>(place + 22), 4, std::uint8_t{0});
        }
    }
    return raw;
}

// The guest's disk of a VM disk, as qemu-img reads it.
Bytes RawOf(const fs::path& disk, const std::string& format, const fs::path& dir) {
    const fs::path raw = dir / "converted.raw";
    RunToolOrThrow({"qemu-img", "convert", "-f", format, "-O", "raw", disk.string(), raw.string()});
    Bytes bytes = ReadFile(raw);
    fs::remove(raw);
    return bytes;
}

struct VmFormat {
    std::string name;    // for the test's name
    std::string format;  // qemu-img's
    std::vector<std::string> options;
    bool checkable;  // qemu-img check knows it
};

void PrintTo(const VmFormat& format, std::ostream* out) {
    *out << format.name;
}

// The raw disk and the same disk in the format, each named "disk" in a folder of its own.
struct TwoDisks {
    Bytes raw_before;
    fs::path raw;
    fs::path vm;
};

TwoDisks MakeBoth(const fs::path& dir, const VmFormat& format) {
    TwoDisks disks;
    fs::create_directories(dir / "raw");
    fs::create_directories(dir / "vm");
    disks.raw_before = InfectedHardDisk(dir);
    disks.raw = dir / "raw" / "disk";
    disks.vm = dir / "vm" / "disk";
    WriteFile(disks.raw, disks.raw_before);
    std::vector<std::string> convert = {"qemu-img", "convert", "-f", "raw", "-O", format.format};
    convert.insert(convert.end(), format.options.begin(), format.options.end());
    convert.push_back(disks.raw.string());
    convert.push_back(disks.vm.string());
    RunToolOrThrow(convert);
    return disks;
}

class VmDiskRun : public ::testing::TestWithParam<VmFormat> {};

TEST_P(VmDiskRun, IsRepairedInPlaceAsTheRawImageIsAndStaysSound) {
    TempDir dir;
    const VmFormat& format = GetParam();
    const TwoDisks disks = MakeBoth(dir.path(), format);
    ASSERT_EQ(RawOf(disks.vm, format.format, dir.path()), disks.raw_before);

    const RunResult raw_run = RunVelmo(Scan({}, disks.raw.string()), WithState(dir / "s-raw"));
    const fs::path report = dir / "report.jsonl";
    const RunResult vm_run =
        RunVelmo(Scan({"--report", report.string()}, disks.vm.string()), WithState(dir / "s-vm"));
    ASSERT_EQ(raw_run.exit_code, 0) << raw_run.standard_error;
    EXPECT_EQ(vm_run.exit_code, raw_run.exit_code) << vm_run.standard_error;
    // The same rows, the drive's path apart.
    std::string shown = vm_run.standard_output;
    ASSERT_NE(shown.find(disks.vm.string()), std::string::npos) << shown;
    shown.replace(shown.find(disks.vm.string()), disks.vm.string().size(), disks.raw.string());
    EXPECT_EQ(shown, raw_run.standard_output);
    EXPECT_EQ(ReportFaults(report), "");

    const Bytes raw_after = ReadFile(disks.raw);
    // The raw run really repaired something: the boot sector and the programs.
    ASSERT_NE(raw_after, disks.raw_before);
    EXPECT_EQ(WithoutTimes(RawOf(disks.vm, format.format, dir.path())), WithoutTimes(raw_after));
    if (format.checkable) {
        const ToolResult checked =
            RunTool({"qemu-img", "check", "-f", format.format, disks.vm.string()});
        EXPECT_EQ(checked.exit_code, 0) << checked.standard_output << checked.standard_error;
    }
    // No journal is left beside it, and no qemu-nbd serves it any more: qemu-img can lock it.
    EXPECT_FALSE(fs::exists(disks.vm.string() + ".velmo-journal"));
    const ToolResult locked =
        RunTool({"qemu-io", "-f", format.format, "-c", "read 0 512", disks.vm.string()});
    EXPECT_EQ(locked.exit_code, 0) << locked.standard_error;
}

TEST_P(VmDiskRun, ADryRunAndReadOnlyLeaveItByteForByteAsItWas) {
    TempDir dir;
    const VmFormat& format = GetParam();
    const TwoDisks disks = MakeBoth(dir.path(), format);
    const Bytes vm_before = ReadFile(disks.vm);
    const RunResult raw_dry =
        RunVelmo(Scan({"--dry-run"}, disks.raw.string()), WithState(dir / "s-raw"));
    const RunResult vm_dry =
        RunVelmo(Scan({"--dry-run"}, disks.vm.string()), WithState(dir / "s-vm"));
    EXPECT_EQ(vm_dry.exit_code, raw_dry.exit_code) << vm_dry.standard_error;
    std::string shown = vm_dry.standard_output;
    ASSERT_NE(shown.find(disks.vm.string()), std::string::npos) << shown;
    shown.replace(shown.find(disks.vm.string()), disks.vm.string().size(), disks.raw.string());
    EXPECT_EQ(shown, raw_dry.standard_output);
    EXPECT_THAT(ReadFile(disks.vm), SameBytes(vm_before));

    const RunResult read_only =
        RunVelmo(Scan({"--read-only"}, disks.vm.string()), WithState(dir / "s-ro"));
    EXPECT_THAT(ReadFile(disks.vm), SameBytes(vm_before)) << read_only.standard_error;
    EXPECT_THAT(read_only.standard_output, HasSubstr("AYRTON SENNA"));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, VmDiskRun,
    ::testing::Values(VmFormat{"Qcow2", "qcow2", {}, true},
                      VmFormat{"Qcow2Version2", "qcow2", {"-o", "compat=0.10"}, true},
                      VmFormat{"Vmdk", "vmdk", {}, true}, VmFormat{"Vdi", "vdi", {}, true},
                      VmFormat{"VhdDynamic", "vpc", {"-o", "force_size=on"}, false},
                      VmFormat{"VhdFixed", "vpc", {"-o", "subformat=fixed,force_size=on"}, false},
                      VmFormat{"Vhdx", "vhdx", {}, true}),
    [](const ::testing::TestParamInfo<VmFormat>& info) { return info.param.name; });

// The journal of the boot record's repair, put back beside the disk, is a repair interrupted
// there: the next run undoes it through the server (the boot virus is back in its view and is
// repaired again), and the disk ends as the first run left it.
TEST(VmDiskRunTest, AJournalLeftBesideItIsUndoneThroughTheServerAtTheNextRun) {
    TempDir dir;
    const TwoDisks disks = MakeBoth(dir.path(), VmFormat{"Qcow2", "qcow2", {}, true});
    const RunResult first = RunVelmo(Scan({}, disks.vm.string()), WithState(dir / "s1"));
    ASSERT_EQ(first.exit_code, 0) << first.standard_error;
    const Bytes repaired = RawOf(disks.vm, "qcow2", dir.path());
    ASSERT_NE(repaired, disks.raw_before);
    const fs::path backups = dir / "s1" / "velmo" / "backups";
    const fs::path run = fs::directory_iterator(backups)->path();
    const fs::path journal = disks.vm.string() + ".velmo-journal";
    fs::copy_file(run / "journals" / "1.velmo-journal", journal);

    const fs::path report = dir / "again.jsonl";
    const RunResult again =
        RunVelmo(Scan({"--report", report.string()}, disks.vm.string()), WithState(dir / "s2"));
    EXPECT_EQ(again.exit_code, 0) << again.standard_error;
    EXPECT_THAT(again.standard_error, HasSubstr("interrupted in an earlier run was undone"));
    EXPECT_FALSE(fs::exists(journal));
    std::ifstream in(report);
    std::string line;
    bool boot_found = false;
    while (std::getline(in, line)) {
        const nlohmann::json record = nlohmann::json::parse(line);
        boot_found = boot_found || (record["record"] == "finding" && record["phase"] == "boot");
    }
    EXPECT_TRUE(boot_found);
    EXPECT_EQ(WithoutTimes(RawOf(disks.vm, "qcow2", dir.path())), WithoutTimes(repaired));
    const ToolResult checked = RunTool({"qemu-img", "check", "-f", "qcow2", disks.vm.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.standard_output;
}

TEST(VmDiskRunTest, WithoutQemuNbdItIsAFormatVelmoCannotRead) {
    TempDir dir;
    const TwoDisks disks = MakeBoth(dir.path(), VmFormat{"Qcow2", "qcow2", {}, true});
    const Bytes vm_before = ReadFile(disks.vm);
    fs::create_directories(dir / "bin");
    RunOptions options = WithState(dir / "s");
    options.environment.push_back("PATH=" + (dir / "bin").string());
    const fs::path report = dir / "report.jsonl";
    const RunResult run = RunVelmo(Scan({"--report", report.string()}, disks.vm.string()), options);
    EXPECT_EQ(run.exit_code, 64) << run.standard_error;
    EXPECT_THAT(run.standard_error, HasSubstr("qemu-utils"));
    EXPECT_EQ(ReportFaults(report), "");
    const auto problems = ProblemsOf(report);
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["kind"], "unsupported");
    EXPECT_THAT(ReadFile(disks.vm), SameBytes(vm_before));
}

// Its backup holds the journals of the guest's bytes: --restore puts them back through
// qemu-nbd, as the run wrote them, and the disk stays sound; a disk whose guest bytes changed
// since is left alone.
TEST(VmDiskRunTest, RestorePutsBackTheGuestsDiskThroughTheServer) {
    TempDir dir;
    const TwoDisks disks = MakeBoth(dir.path(), VmFormat{"Qcow2", "qcow2", {}, true});
    const fs::path copy = dir / "vm" / "copy";
    fs::copy_file(disks.vm, copy);
    const RunResult first = RunVelmo(Scan({}, disks.vm.string()), WithState(dir / "s"));
    ASSERT_EQ(first.exit_code, 0) << first.standard_error;
    ASSERT_NE(RawOf(disks.vm, "qcow2", dir.path()), disks.raw_before);
    const fs::path run = fs::directory_iterator(dir / "s" / "velmo" / "backups")->path();

    const RunResult restored = RunVelmo({"--restore", run.string()}, WithState(dir / "s"));
    EXPECT_EQ(restored.exit_code, 0) << restored.standard_error;
    EXPECT_EQ(restored.standard_output,
              "velmo: " + disks.vm.string() + ": put back as it was before the run\n");
    EXPECT_THAT(RawOf(disks.vm, "qcow2", dir.path()), SameBytes(disks.raw_before));
    const ToolResult checked = RunTool({"qemu-img", "check", "-f", "qcow2", disks.vm.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.standard_output << checked.standard_error;
    EXPECT_FALSE(fs::exists(disks.vm.string() + ".velmo-journal"));
    const RunResult again = RunVelmo({"--restore", run.string()}, WithState(dir / "s"));
    EXPECT_EQ(again.exit_code, 0) << again.standard_error;
    EXPECT_THAT(again.standard_output, HasSubstr("already as it was before the run"));

    // Repaired again, and a sector of its guest then written by another program.
    const RunResult second = RunVelmo(Scan({}, copy.string()), WithState(dir / "s2"));
    ASSERT_EQ(second.exit_code, 0) << second.standard_error;
    RunToolOrThrow({"qemu-io", "-f", "qcow2", "-c", "write -P 0x55 1048576 512", copy.string()});
    const Bytes changed = RawOf(copy, "qcow2", dir.path());
    const fs::path run2 = fs::directory_iterator(dir / "s2" / "velmo" / "backups")->path();
    const RunResult refused = RunVelmo({"--restore", run2.string()}, WithState(dir / "s2"));
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_THAT(refused.standard_error, HasSubstr("changed since the run; left as it is"));
    EXPECT_THAT(RawOf(copy, "qcow2", dir.path()), SameBytes(changed));
}

TEST(VmDiskRunTest, OutputHoldsTheRepairedDiskAsARawImage) {
    TempDir dir;
    const TwoDisks disks = MakeBoth(dir.path(), VmFormat{"Qcow2", "qcow2", {}, true});
    const Bytes vm_before = ReadFile(disks.vm);
    const RunResult raw_run = RunVelmo(Scan({}, disks.raw.string()), WithState(dir / "s-raw"));
    const RunResult out = RunVelmo(Scan({"--output", (dir / "out").string()}, disks.vm.string()),
                                   WithState(dir / "s-out"));
    EXPECT_EQ(out.exit_code, raw_run.exit_code) << out.standard_error;
    EXPECT_THAT(ReadFile(disks.vm), SameBytes(vm_before));
    ASSERT_TRUE(fs::exists(dir / "out" / "disk.img")) << out.standard_error;
    EXPECT_FALSE(fs::exists(dir / "out" / "disk"));
    EXPECT_EQ(WithoutTimes(ReadFile(dir / "out" / "disk.img")), WithoutTimes(ReadFile(disks.raw)));
}

// A qemu-nbd of the test's own holds the disk (as a virtual machine running from it would),
// serving it as holder tells; velmo runs with options.
struct Held {
    std::string name;
    std::vector<std::string> holder;
    std::vector<std::string> options;
};

void PrintTo(const Held& held, std::ostream* out) {
    *out << held.name;
}

class VmDiskHeld : public ::testing::TestWithParam<Held> {};

// velmo reads it all the same, through a qemu-nbd of its own that takes no lock and is named
// the format and the descriptor of the file examined, writes nothing, says so in one line and
// reports the boot virus it could not repair; the holder serves on.
TEST_P(VmDiskHeld, IsReadWithoutTheLockAndWriteProtected) {
    TempDir dir;
    const TwoDisks disks = MakeBoth(dir.path(), VmFormat{"Qcow2", "qcow2", {}, true});
    const Bytes vm_before = ReadFile(disks.vm);
    const fs::path pid_file = dir / "holder.pid";
    const fs::path socket = dir / "holder.sock";
    std::vector<std::string> holder = {"qemu-nbd", "--fork", "--pid-file=" + pid_file.string(),
                                       "--socket=" + socket.string(), "--format=qcow2"};
    holder.insert(holder.end(), GetParam().holder.begin(), GetParam().holder.end());
    holder.push_back(disks.vm.string());
    RunToolOrThrow(holder);
    std::ifstream pid_in(pid_file);
    pid_t holder_pid = 0;
    pid_in >> holder_pid;
    ASSERT_GT(holder_pid, 0);

    const fs::path report = dir / "report.jsonl";
    const fs::path trace = dir / "trace";
    RunOptions traced_run = WithState(dir / "s");
    traced_run.environment.push_back("ASAN_OPTIONS=halt_on_error=1:detect_leaks=0");
    std::vector<std::string> arguments = {"--verdict", "--report", report.string()};
    arguments.insert(arguments.end(), GetParam().options.begin(), GetParam().options.end());
    std::vector<std::string> command = {"strace", "-f",           "-s", "512",
                                        "-e",     "trace=execve", "-o", trace.string()};
    const std::vector<std::string> velmo =
        VelmoCommand(Scan(arguments, disks.vm.string()), traced_run);
    command.insert(command.end(), velmo.begin(), velmo.end());
    ToolOptions options;
    options.environment = VelmoEnvironment(traced_run);
    const ToolResult run = RunTool(command, options);
    // The holder still serves the disk.
    const ToolResult served = RunTool({"qemu-io", "-r", "-f", "raw", "-c", "read 0 512",
                                       "nbd+unix:///?socket=" + socket.string()});
    ::kill(holder_pid, SIGTERM);
    EXPECT_EQ(served.exit_code, 0) << served.standard_error;

    // Found (1) and not repaired, a problem (2).
    EXPECT_EQ(run.exit_code, 3) << run.standard_error;
    EXPECT_THAT(run.standard_output, HasSubstr("AYRTON SENNA"));
    const std::string said = "velmo: " + disks.vm.string() +
                             ": in use by another program (a virtual machine or another velmo), "
                             "so qemu-nbd cannot open it for writing: read without QEMU's lock, "
                             "write-protected for this run\n";
    EXPECT_THAT(run.standard_error, HasSubstr(said));
    EXPECT_EQ(run.standard_error.find(said), run.standard_error.rfind(said));
    // No failed server said why it could not start.
    EXPECT_THAT(run.standard_error, Not(HasSubstr("qemu-nbd:")));
    EXPECT_THAT(run.standard_error, Not(HasSubstr("cannot serve")));
    EXPECT_EQ(ReportFaults(report), "");
    EXPECT_FALSE(ProblemsOfKind(report, "write-protected").empty());
    for (const nlohmann::json& finding : RecordsOf(report, "finding")) {
        EXPECT_EQ(finding["action"], "not-repaired") << finding.dump();
    }
    EXPECT_THAT(ReadFile(disks.vm), SameBytes(vm_before));
    EXPECT_FALSE(fs::exists(disks.vm.string() + ".velmo-journal"));

    // Its server was named the format and the descriptor of the file velmo examined, never
    // the disk's path.
    std::ifstream traced(trace);
    std::string line;
    int servers = 0;
    while (std::getline(traced, line)) {
        if (line.find("execve(") == std::string::npos ||
            line.find("[\"qemu-nbd\"") == std::string::npos) {
            continue;
        }
        ++servers;
        EXPECT_THAT(line, HasSubstr("\"--read-only\""));
        EXPECT_THAT(line,
                    HasSubstr("\"driver=qcow2,file.driver=file,file.filename=/proc/self/fd/"));
        EXPECT_THAT(line, HasSubstr(",file.locking=off\""));
        EXPECT_THAT(line, Not(HasSubstr(disks.vm.string())));
    }
    EXPECT_GT(servers, 0);
}

INSTANTIATE_TEST_SUITE_P(Holders, VmDiskHeld,
                         ::testing::Values(Held{"ForWriting", {}, {}},
                                           Held{"ReadOnly", {"--read-only"}, {}},
                                           Held{"ForWritingAndReadOnlyRun", {}, {"--read-only"}},
                                           Held{"ForWritingAndDryRun", {}, {"--dry-run"}}),
                         [](const ::testing::TestParamInfo<Held>& info) {
                             return info.param.name;
                         });

TEST(VmDiskRunTest, IsAttachedByItsVirtualSizeAFloppyAtAAHardDiskAtC) {
    TempDir dir;
    const BootDisk floppy = MakeBootFloppy(dir / "floppy.img", 1440);
    const Infection infection = Infect(floppy, BootVirus::stoned);
    RunToolOrThrow({"qemu-img", "convert", "-f", "raw", "-O", "qcow2",
                    (dir / "floppy.img").string(), (dir / "floppy").string()});
    const TwoDisks hard = MakeBoth(dir / "hard", VmFormat{"Qcow2", "qcow2", {}, true});
    const fs::path report = dir / "r.jsonl";
    const RunResult run = RunVelmo({"--batch", "--quiet", "--console", "plain", "--report",
                                    report.string(), (dir / "floppy").string(), hard.vm.string()},
                                   WithState(dir / "s"));
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_EQ(ReportFaults(report), "");
    // Repaired as the floppy it is: its boot sector is the clean one again.
    const Bytes raw = RawOf(dir / "floppy", "qcow2", dir.path());
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + kBytes), infection.repaired_sector);
    std::ifstream in(report);
    std::string line;
    std::map<std::string, std::string> drives;
    while (std::getline(in, line)) {
        const nlohmann::json record = nlohmann::json::parse(line);
        if (record["record"] == "finding" && record["phase"] == "boot") {
            drives[record["host_path"].get<std::string>()] = record["drive"].get<std::string>();
        }
    }
    EXPECT_EQ(drives[(dir / "floppy").string()], "A:");
    EXPECT_EQ(drives[hard.vm.string()], "C:");
}

// A disk whose header names another file, made by `make` in the folder; `other` is that file,
// which must be neither opened nor changed.
struct Refused {
    std::string name;
    std::function<void(const fs::path& dir, const fs::path& disk, const fs::path& other)> make;
    std::string says;  // a piece of the line on standard error
};

void PrintTo(const Refused& refused, std::ostream* out) {
    *out << refused.name;
}

void Patch(const fs::path& file, std::uint64_t offset, const Bytes& bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

class VmDiskRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(VmDiskRefused, IsUnsupportedAndTheFileItNamesIsNeverOpened) {
    TempDir dir;
    const fs::path disk = dir / "disk";
    const fs::path other = dir / "other";
    WriteFile(other, InfectedHardDisk(dir.path()));
    GetParam().make(dir.path(), disk, other);
    const Bytes disk_before = ReadFile(disk);
    const Bytes other_before = ReadFile(other);
    const fs::path report = dir / "report.jsonl";
    const fs::path trace = dir / "trace";
    std::vector<std::string> command = {"strace", "-f",          "-e", "trace=open,openat,execve",
                                        "-o",     trace.string()};
    // The leak checker of a sanitized build cannot run under ptrace: it is left out of the
    // traced run only.
    RunOptions traced_run = WithState(dir / "s");
    traced_run.environment.push_back("ASAN_OPTIONS=halt_on_error=1:detect_leaks=0");
    std::vector<std::string> velmo =
        VelmoCommand(Scan({"--report", report.string()}, disk.string()), traced_run);
    command.insert(command.end(), velmo.begin(), velmo.end());
    ToolOptions options;
    options.environment = VelmoEnvironment(traced_run);
    const ToolResult run = RunTool(command, options);
    EXPECT_EQ(run.exit_code, 64) << run.standard_error;
    EXPECT_THAT(run.standard_error, HasSubstr(GetParam().says));
    EXPECT_EQ(ReportFaults(report), "");
    const auto problems = ProblemsOf(report);
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["kind"], "unsupported");
    EXPECT_THAT(problems[0]["detail"].get<std::string>(), HasSubstr(GetParam().says));
    EXPECT_THAT(ReadFile(disk), SameBytes(disk_before));
    EXPECT_THAT(ReadFile(other), SameBytes(other_before));

    std::ifstream traced(trace);
    std::stringstream calls;
    calls << traced.rdbuf();
    // The trace saw velmo open the disk itself, and never the file its header names, nor start
    // a server for it.
    ASSERT_THAT(calls.str(), HasSubstr("\"" + disk.string() + "\""));
    EXPECT_THAT(calls.str(), Not(HasSubstr(other.filename().string() + "\"")));
    EXPECT_THAT(calls.str(), Not(HasSubstr("qemu-nbd")));

    // Under --each it is an item with the same problem.
    const fs::path each_report = dir / "each.jsonl";
    (void)RunVelmo({"--batch", "--quiet", "--console", "plain", "--report", each_report.string(),
                    "--each", disk.string()},
                   WithState(dir / "s"));
    EXPECT_EQ(ReportFaults(each_report), "");
    const auto each_problems = ProblemsOf(each_report);
    ASSERT_EQ(each_problems.size(), 1U);
    EXPECT_EQ(each_problems[0]["kind"], "unsupported");
    EXPECT_THAT(ReadFile(other), SameBytes(other_before));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VmDiskRefused,
    ::testing::Values(
        Refused{"Qcow2WithABackingFile",
                [](const fs::path&, const fs::path& disk, const fs::path& other) {
                    RunToolOrThrow({"qemu-img", "create", "-q", "-f", "qcow2", "-b", other.string(),
                                    "-F", "raw", disk.string()});
                },
                "backing file"},
        Refused{"Qcow2WithAnExternalDataFile",
                [](const fs::path&, const fs::path& disk, const fs::path& other) {
                    // qemu-img create makes the data file anew: the infected disk is put back
                    // into it after.
                    const Bytes keep = ReadFile(other);
                    RunToolOrThrow({"qemu-img", "create", "-q", "-f", "qcow2", "-o",
                                    "data_file=" + other.string() + ",data_file_raw=on",
                                    disk.string(), "20M"});
                    WriteFile(other, keep);
                },
                "external data file"},
        Refused{"VmdkDescriptorWithAFlatExtent",
                [](const fs::path& dir, const fs::path& disk, const fs::path& other) {
                    const fs::path made = dir / "made.vmdk";
                    RunToolOrThrow({"qemu-img", "create", "-q", "-f", "vmdk", "-o",
                                    "subformat=monolithicFlat", made.string(), "20M"});
                    std::ifstream in(made);
                    std::stringstream text;
                    text << in.rdbuf();
                    std::string descriptor = text.str();
                    const std::string flat = "made-flat.vmdk";
                    descriptor.replace(descriptor.find(flat), flat.size(), other.filename());
                    WriteFile(disk, descriptor);
                },
                "extents are other files"},
        Refused{"VmdkWithAParent",
                [](const fs::path& dir, const fs::path& disk, const fs::path& other) {
                    const fs::path parent = dir / "other";
                    const Bytes raw = ReadFile(other);
                    const fs::path staged = dir / "staged.raw";
                    WriteFile(staged, raw);
                    RunToolOrThrow({"qemu-img", "convert", "-f", "raw", "-O", "vmdk",
                                    staged.string(), parent.string()});
                    RunToolOrThrow({"qemu-img", "create", "-q", "-f", "vmdk", "-b", parent.string(),
                                    "-F", "vmdk", disk.string()});
                },
                "parent"},
        Refused{
            "VmdkSparseOfNoCapacity",
            [](const fs::path&, const fs::path& disk, const fs::path&) {
                RunToolOrThrow({"qemu-img", "create", "-q", "-f", "vmdk", disk.string(), "20M"});
                Patch(disk, 12, Bytes(8, 0));
            },
            "no capacity"},
        Refused{
            "VmdkSparseWithAFlatExtent",
            [](const fs::path&, const fs::path& disk, const fs::path& other) {
                RunToolOrThrow({"qemu-img", "create", "-q", "-f", "vmdk", disk.string(), "20M"});
                // The embedded descriptor's extent made a flat one of another file.
                Bytes made = ReadFile(disk);
                const std::string old_extent = "SPARSE \"disk\"";
                const std::string new_extent = "FLAT \"" + other.filename().string() + "\"";
                const auto at =
                    std::search(made.begin(), made.end(), old_extent.begin(), old_extent.end());
                ASSERT_NE(at, made.end());
                const auto offset = static_cast<std::uint64_t>(at - made.begin());
                Patch(disk, offset, Bytes(new_extent.begin(), new_extent.end()));
            },
            "another kind"},
        Refused{"VhdDifferencing",
                [](const fs::path& dir, const fs::path& disk, const fs::path&) {
                    RunToolOrThrow({"qemu-img", "create", "-q", "-f", "vpc", disk.string(), "20M"});
                    // Disk type 4 in both copies of the footer.
                    const auto size = fs::file_size(disk);
                    Patch(disk, 60, {0, 0, 0, 4});
                    Patch(disk, size - 512 + 60, {0, 0, 0, 4});
                    (void)dir;
                },
                "differencing"},
        Refused{
            "VhdxDifferencing",
            [](const fs::path&, const fs::path& disk, const fs::path&) {
                RunToolOrThrow({"qemu-img", "create", "-q", "-f", "vhdx", disk.string(), "20M"});
                // The "has parent" flag of the file parameters, where qemu-img puts them
                // (their block size of 8 MiB first); qemu-img then opens it no more.
                constexpr std::uint64_t file_parameters = 0x310000;
                const Bytes made = ReadFile(disk);
                ASSERT_EQ(Bytes(made.begin() + file_parameters, made.begin() + file_parameters + 4),
                          (Bytes{0, 0, 0x80, 0}));
                Patch(disk, file_parameters + 4, {2, 0, 0, 0});
                EXPECT_NE(RunTool({"qemu-img", "info", disk.string()}).exit_code, 0);
            },
            "differencing"},
        Refused{"VdiDifferencing",
                [](const fs::path&, const fs::path& disk, const fs::path&) {
                    RunToolOrThrow({"qemu-img", "create", "-q", "-f", "vdi", disk.string(), "20M"});
                    Patch(disk, 0x4c, {4, 0, 0, 0});
                },
                "differencing"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

}  // namespace
}  // namespace velmo::test
