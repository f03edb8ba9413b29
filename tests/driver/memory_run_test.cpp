// The real binary with --memory: the memory phase of every drive over a memory image file.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/fixtures.h"
#include "support/memory_images.h"
#include "support/memory_run.h"
#include "support/run_velmo.h"

namespace velmo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The lines of the memory phases: each "1- MEMORIA__: " line and the lines up to the next phase.
std::vector<std::vector<std::string>> MemoryPhases(const std::string& output) {
    // The lines run through a small state machine: a "1- MEMORIA__: " line opens a new group, a
    // "2- DISCO____: " line stops collecting, and what comes before the first group or after a
    // stop is dropped. `inside` turns true only after a push, so `phases.back()` has a group to
    // refer to. Empty lines inside a phase are kept, as the Joshi test expects.
    std::vector<std::vector<std::string>> phases;
    bool inside = false;
    for (const std::string& line : Lines(output)) {
        if (line.rfind("1- MEMORIA__: ", 0) == 0) {
            phases.push_back({line});
            inside = true;
        } else if (line.rfind("2- DISCO____: ", 0) == 0) {
            inside = false;
        } else if (inside) {
            phases.back().push_back(line);
        }
    }
    return phases;
}

// A temporary directory with the memory image and an empty folder that stands for drive E:. The
// image outlives a single run, so a test can compare the file afterwards with what it planted.
struct Machine {
    TempDir dir;
    std::filesystem::path image() const { return dir / "memory.img"; }
    // The value for --folder, drive letter first: "E=" and then the path of the folder.
    std::string folder() const { return "E=" + (dir / "drive").string(); }

    explicit Machine(const Bytes& memory) {
        std::filesystem::create_directory(dir / "drive");
        WriteFile(image(), memory);
    }
    RunResult Scan(std::vector<std::string> extra, const RunOptions& options = {}) const {
        // These options are the same for the tests that scan through this struct; `extra` follows
        // them with the drives and any further option. --batch lets the run go through without key
        // presses, so a test that needs keys calls RunVelmo itself.
        std::vector<std::string> arguments = {"--batch",        "--console", "plain", "--memory",
                                              image().string(), "--folder",  folder()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return RunVelmo(arguments, options);
    }
};

TEST(MemoryRun, JoshiBIsReportedWithItsLinesAndDisarmed) {
    Bytes memory = CleanMachineMemory();
    PlantJoshi(memory);
    const Machine machine(memory);
    const RunResult run = machine.Scan({"E:"});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(MemoryPhases(run.standard_output),
                ElementsAre(ElementsAre("1- MEMORIA__: [ Contaminado:  JOSHI B   ]", "40832", "89",
                                        "236", "0", "240", "", "     [ * RETIRADO * ]")));
    // The expected image is the planted one with only the disarm's changes applied, so a stray
    // write elsewhere in the file fails the test too. The four bytes put back are the far pointer
    // kept at 9F80:071B, physical 0x9F800 + 0x71B = 0x9FF1B. The 513 zeroed bytes run from
    // 9F80:0000 to 9F80:0200 inclusive.
    Bytes expected = memory;
    Put(expected, disk_chain_at, Get(memory, RealAddress{0x9F80, 0x071B}, 4));
    Fill(expected, RealAddress{0x9F80, 0}, 513, 0);
    EXPECT_EQ(Differences(ReadFile(machine.image()), expected), "");
}

TEST(MemoryRun, TwoVirusesAreMetOnePerDrive) {
    Bytes memory = CleanMachineMemory(638);
    PlantTrojecto1561(memory);
    PlantStoned(memory);
    const Machine machine(memory);
    // The same drive is given three times to get three memory phases in one run: the first two
    // disarm one virus each, and the third shows that nothing is left.
    const RunResult run = machine.Scan({"E:", "E:", "E:"});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(
        MemoryPhases(run.standard_output),
        ElementsAre(
            ElementsAre("1- MEMORIA__: [Contaminado:TROJECTO1561/ATHENAS]     [ * RETIRADO * ]"),
            ElementsAre("1- MEMORIA__: Contaminado: STONED  [ * RETIRADO * ]"),
            ElementsAre("1- MEMORIA__: [ NADA ENCONTRADO ]")));
    // Both disarms add up in one file. The pointers are read from `memory` and not from
    // `expected`, because 9F80:0009 lies inside the 513 bytes that get zeroed: read after the
    // Fill, it would give four zeros.
    Bytes expected = memory;
    Put(expected, Vector(0x21), Get(memory, RealAddress{0x7000, 0x0736}, 4));
    Fill(expected, RealAddress{0x7000, 0}, 255, 0);
    Put(expected, Vector(0x13), Get(memory, RealAddress{0x9F80, 0x0009}, 4));
    Put(expected, disk_chain_at, Get(memory, RealAddress{0x9F80, 0x0009}, 4));
    Fill(expected, RealAddress{0x9F80, 0}, 513, 0);
    EXPECT_EQ(Differences(ReadFile(machine.image()), expected), "");
}

TEST(MemoryRun, TheSecondVirusIsMetOnTheNextPass) {
    // Only one drive is given below, so the second virus can be met only if the program makes
    // another pass over the same memory.
    Bytes memory = CleanMachineMemory();
    PlantNatas(memory, NatasWay::dos_vector);
    PlantMichelangelo(memory);
    const Machine machine(memory);
    // Enter to start, Enter for a second pass, Esc to end.
    const RunResult run = RunVelmo({"--console", "plain", "--memory", machine.image().string(),
                                    "--folder", machine.folder(), "E:"},
                                   RunOptions{"\r\r\x1b"});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(
        MemoryPhases(run.standard_output),
        ElementsAre(ElementsAre("1- MEMORIA__: Contaminadod: NATAS  [ * RETIRADO * ]"),
                    ElementsAre("1- MEMORIA__: Contaminado: MICHELANGELO   [ * RETIRADO * ]")));
}

// One way to keep the image from being written; `name` becomes the suffix of the test's name.
struct WriteProtection {
    const char* name;
    // True passes --read-only over a writable file; false leaves the option out and sets the
    // file's mode to 0444, which grants nobody write permission.
    bool read_only_option;
};

class WriteProtectedMemory : public ::testing::TestWithParam<WriteProtection> {};

TEST_P(WriteProtectedMemory, IsDisarmedInAPrivateCopyAndTheImageStaysAsItWas) {
    Bytes memory = CleanMachineMemory();
    PlantFreddy(memory);
    const Machine machine(memory);
    RunResult run;
    if (GetParam().read_only_option) {
        run = machine.Scan({"--read-only", "E:", "E:"});
    } else {
        ::chmod(machine.image().c_str(), 0444);
        run = machine.Scan({"E:", "E:"}, RunOptions{{}, true});
    }
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(run.standard_error, HasSubstr("write-protected"));
    EXPECT_THAT(run.standard_error, HasSubstr("private copy"));
    // The second drive meets the memory as the disarm left it.
    EXPECT_THAT(
        MemoryPhases(run.standard_output),
        ElementsAre(ElementsAre("1- MEMORIA__: Contaminado: FREDDY KRUEGER  [ * RETIRADO * ]"),
                    ElementsAre("1- MEMORIA__: [ NADA ENCONTRADO ]")));
    // Compared with the memory as planted: the reported removal must not have reached the file.
    EXPECT_EQ(Differences(ReadFile(machine.image()), memory), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, WriteProtectedMemory,
                         ::testing::Values(WriteProtection{"ReadOnlyOption", true},
                                           WriteProtection{"NoWritePermission", false}),
                         [](const ::testing::TestParamInfo<WriteProtection>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must differ within the suite.
                             return std::string(info.param.name);
                         });

TEST(MemoryRun, AnElfMemoryDumpIsScannedAndDisarmedInPlace) {
    Bytes memory = CleanMachineMemory();
    PlantStoned(memory);
    // As QEMU dumps a PC: conventional memory, then the ROMs, without the video memory.
    const ElfDump dump = MakeElfDump(memory, {{0, 0xA0000}, {0xC0000, 0x40000}});
    TempDir dir;
    std::filesystem::create_directory(dir / "drive");
    WriteFile(dir / "dump.elf", dump.file);
    const RunResult run =
        RunVelmo({"--batch", "--console", "plain", "--memory", (dir / "dump.elf").string(),
                  "--folder", "E=" + (dir / "drive").string(), "E:", "E:"});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(MemoryPhases(run.standard_output),
                ElementsAre(ElementsAre("1- MEMORIA__: Contaminado: STONED  [ * RETIRADO * ]"),
                            ElementsAre("1- MEMORIA__: [ NADA ENCONTRADO ]")));
    // The changed bytes end at 0x9FA00, below 0xA0000, so they fall in the first piece of the
    // dump.
    Bytes expected = memory;
    Put(expected, Vector(0x13), Get(memory, RealAddress{0x9F80, 0x0009}, 4));
    Put(expected, disk_chain_at, Get(memory, RealAddress{0x9F80, 0x0009}, 4));
    Fill(expected, RealAddress{0x9F80, 0}, 513, 0);
    const Bytes after = ReadFile(dir / "dump.elf");
    EXPECT_EQ(Differences(MemoryOfElfDump(after, dump.pieces, memory), expected), "");
    // Nothing but the segments' bytes changed: the headers are as they were.
    EXPECT_TRUE(std::equal(after.begin(),
                           after.begin() + static_cast<std::ptrdiff_t>(dump.pieces[0].file_offset),
                           dump.file.begin()));
}

TEST(MemoryRun, AGdbStubThatCannotBeReachedIsACommandLineError) {
    TempDir dir;
    // A loopback port that was free a moment ago: nothing listens there.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    // `address` is zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname
    // then tells which. The socket never listens, and it is closed before velmo runs, so a
    // connection is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(probe);
    // The port is stored in network byte order. Port 50000 is 0xC350, which a little-endian
    // machine would read as 0x50C3, or 20675, without ntohs.
    const std::string memory = "gdb:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const RunResult run =
        RunVelmo({"--memory", memory, "--folder", "E=" + dir.path().string(), "E:"});
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_TRUE(run.standard_output.empty());
    EXPECT_EQ(run.standard_error,
              "velmo: --memory " + memory + ": cannot connect: Connection refused\n");

    // The .invalid domain is reserved and never resolves, so this fails at the name lookup, before
    // any connection. The text after the last colon is left unchecked, while the refused
    // connection above is compared whole.
    const RunResult unknown = RunVelmo({"--memory", "gdb:no-such-host.invalid:1234", "--folder",
                                        "E=" + dir.path().string(), "E:"});
    EXPECT_EQ(unknown.exit_code, 64);
    EXPECT_TRUE(unknown.standard_output.empty());
    EXPECT_THAT(unknown.standard_error,
                HasSubstr("velmo: --memory gdb:no-such-host.invalid:1234: cannot find "
                          "no-such-host.invalid: "));
}

TEST(MemoryRun, AMalformedElfDumpIsACommandLineError) {
    TempDir dir;
    Bytes file = MakeElfDump(CleanMachineMemory(), {{0, 0x1000}}).file;
    // Byte 5 of an ELF file gives its data encoding, 1 for little-endian. It is the only byte
    // changed, so the rejection can come from nothing else.
    file[5] = 2;  // big-endian
    WriteFile(dir / "dump.elf", file);
    const RunResult run = RunVelmo(
        {"--memory", (dir / "dump.elf").string(), "--folder", "E=" + dir.path().string(), "E:"});
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_TRUE(run.standard_output.empty());
    // The message is checked in two parts because the path between them changes with the temporary
    // directory.
    EXPECT_THAT(run.standard_error, HasSubstr("velmo: --memory "));
    EXPECT_THAT(run.standard_error, HasSubstr("little-endian"));
}

}  // namespace
}  // namespace velmo::test
