// The real binary with --memory: the memory phase of every drive over a memory image file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "support/fixtures.h"
#include "support/loop_device.h"
#include "support/memory_images.h"
#include "support/memory_run.h"
#include "support/report_records.h"
#include "support/run_velmo.h"

namespace velmo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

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

// With --output a write-protected memory image gets no copy of a disarm a real run could not
// make, as a write-protected disk image gets none: the report says not-repaired.
TEST_P(WriteProtectedMemory, GetsNoCopyWithOutput) {
    Bytes memory = CleanMachineMemory();
    PlantFreddy(memory);
    const Machine machine(memory);
    const fs::path out = machine.dir / "out";
    const fs::path report = machine.dir / "report.jsonl";
    std::vector<std::string> extra = {"--report", report.string(), "--output", out.string()};
    RunOptions options;
    if (GetParam().read_only_option) {
        extra.push_back("--read-only");
    } else {
        ::chmod(machine.image().c_str(), 0444);
        options.drop_dac_override = true;
    }
    extra.push_back("E:");
    const RunResult run = machine.Scan(extra, options);
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_FALSE(fs::exists(out / "memory.img")) << run.standard_error;
    const std::vector<nlohmann::json> findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), 1U);
    EXPECT_EQ(findings[0]["action"], "not-repaired");
    EXPECT_EQ(findings[0]["sha256_after"], findings[0]["sha256_before"]);
    EXPECT_EQ(Differences(ReadFile(machine.image()), memory), "");
}

// A memory image another velmo holds (its write lock on the file) is write-protected for this
// run, as a disk image is: its disarm changes a private copy only, and the report says so.
TEST(MemoryRun, AMemoryImageAnotherProgramHoldsIsWriteProtected) {
    Bytes memory = CleanMachineMemory();
    PlantFreddy(memory);
    const Machine machine(memory);
    const int held = ::open(machine.image().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
    for (const bool dry_run : {false, true}) {
        const fs::path report = machine.dir / "report.jsonl";
        std::vector<std::string> extra = {"--verdict", "--report", report.string(), "E:"};
        if (dry_run) {
            extra.insert(extra.begin(), "--dry-run");
        }
        const RunResult run = machine.Scan(extra);
        EXPECT_EQ(run.exit_code, 3) << run.standard_error;
        EXPECT_THAT(run.standard_error, HasSubstr("in use by another program"));
        const std::vector<nlohmann::json> findings = RecordsOf(report, "finding");
        ASSERT_EQ(findings.size(), 1U);
        EXPECT_EQ(findings[0]["action"], "not-repaired");
        EXPECT_EQ(ProblemsOfKind(report, "write-protected").size(), 1U);
        EXPECT_EQ(Differences(ReadFile(machine.image()), memory), "");
    }
    ::close(held);
    // Let go, the image is written again.
    const RunResult run = machine.Scan({"E:"});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_NE(Differences(ReadFile(machine.image()), memory), "");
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

// A run of the real binary, its output kept in `scratch`: the exit code (128 + the signal when one
// ended it) and the most memory it held at once.
struct MeasuredRun {
    int exit_code = -1;
    long peak_kb = 0;
    std::string standard_output;
    std::string standard_error;
};

MeasuredRun RunVelmoMeasured(const std::vector<std::string>& arguments, const fs::path& scratch) {
    const fs::path output = scratch / "output.txt";
    const fs::path errors = scratch / "errors.txt";
    const std::vector<std::string> command = VelmoCommand(arguments, {});
    const std::vector<std::string> environment = VelmoEnvironment({});
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& word : environment) {
        envp.push_back(const_cast<char*>(word.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    MeasuredRun measured;
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return measured;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    measured.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    measured.peak_kb = usage.ru_maxrss;
    const Bytes out = ReadFile(output);
    measured.standard_output.assign(out.begin(), out.end());
    const Bytes text = ReadFile(errors);
    measured.standard_error.assign(text.begin(), text.end());
    return measured;
}

// Far below what a hostile input took before it was bounded (gigabytes), with room for the
// sanitizers' own.
constexpr long bounded_peak_kb = 512 * 1024;

void PutAt(int fd, std::uint64_t at, const Bytes& bytes) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(bytes.size()));
}

Bytes Le(std::uint64_t value, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// A dump whose header counts 153 million program headers (in section header 0, as ELF does
// past 65534): a sparse file of 8 GiB whose first header is the only real one, a segment that
// holds the whole address space with a resident virus in it. The run is read-only: a run that
// writes takes the file's digest for the backup, which reads all of it.
TEST(MemoryRun, ADumpWithHundredsOfMillionsOfProgramHeadersIsReadInLittleMemory) {
    TempDir dir;
    fs::create_directory(dir / "drive");
    const fs::path path = dir / "huge.elf";
    constexpr std::uint64_t count = 153'000'000;
    constexpr std::uint64_t phoff = 64;
    constexpr std::uint64_t phentsize = 56;
    constexpr std::uint64_t data_offset = (phoff + count * phentsize + 0xFFF) & ~0xFFFULL;
    constexpr std::uint64_t segment_bytes = 0x110000;
    constexpr std::uint64_t shoff = data_offset + segment_bytes;
    Bytes memory = CleanMachineMemory();
    PlantStoned(memory);
    memory.resize(segment_bytes, 0);
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(shoff + 64)), 0);
        Bytes header = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        for (const Bytes& field :
             {Le(4, 2), Le(62, 2), Le(1, 4), Le(0, 8), Le(phoff, 8), Le(shoff, 8), Le(0, 4),
              Le(64, 2), Le(phentsize, 2), Le(0xFFFF, 2), Le(64, 2), Le(1, 2), Le(0, 2)}) {
            header.insert(header.end(), field.begin(), field.end());
        }
        PutAt(fd, 0, header);
        Bytes load;
        for (const Bytes& field : {Le(1, 4), Le(0, 4), Le(data_offset, 8), Le(0, 8), Le(0, 8),
                                   Le(segment_bytes, 8), Le(segment_bytes, 8), Le(0, 8)}) {
            load.insert(load.end(), field.begin(), field.end());
        }
        PutAt(fd, phoff, load);
        PutAt(fd, data_offset, memory);
        PutAt(fd, shoff + 44, Le(count, 4));  // sh_info of section header 0
        ::close(fd);
    }
    const MeasuredRun run =
        RunVelmoMeasured({"--batch", "--console", "plain", "--read-only", "--memory", path.string(),
                          "--folder", "E=" + (dir / "drive").string(), "E:"},
                         dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_LT(run.peak_kb, bounded_peak_kb);
    EXPECT_THAT(MemoryPhases(run.standard_output),
                ElementsAre(ElementsAre(HasSubstr("1- MEMORIA__: Contaminado: STONED"))));
}

// A GDB stub on 127.0.0.1 that takes one connection, acknowledges the first packet and then
// streams one packet that never ends, until velmo hangs up (or 4 GiB, or 30 s, have gone).
class EndlessPacketStub {
public:
    EndlessPacketStub() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~EndlessPacketStub() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
    }
    EndlessPacketStub(const EndlessPacketStub&) = delete;
    EndlessPacketStub& operator=(const EndlessPacketStub&) = delete;

    [[nodiscard]] int port() const { return port_; }

private:
    void Serve() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        char request[4096];
        if (::read(client, request, sizeof request) > 0 &&
            ::send(client, "+$", 2, MSG_NOSIGNAL) == 2) {
            const std::string zeros(std::size_t{1} << 16, '0');
            const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            std::uint64_t sent = 0;
            while (sent < (std::uint64_t{4} << 30) && std::chrono::steady_clock::now() < stop) {
                const ssize_t n = ::send(client, zeros.data(), zeros.size(), MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                sent += static_cast<std::uint64_t>(n);
            }
        }
        ::close(client);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(MemoryRun, AGdbStubStreamingAnEndlessPacketEndsTheConnection) {
    TempDir dir;
    fs::create_directory(dir / "drive");
    EndlessPacketStub stub;
    ASSERT_NE(stub.port(), 0);
    const std::string where = "gdb:127.0.0.1:" + std::to_string(stub.port());
    const MeasuredRun run = RunVelmoMeasured(
        {"--batch", "--memory", where, "--folder", "E=" + (dir / "drive").string(), "E:"},
        dir.path());
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_THAT(run.standard_error,
                HasSubstr("velmo: --memory " + where +
                          ": the GDB stub sent a packet longer than 65536 bytes"));
    EXPECT_LT(run.peak_kb, bounded_peak_kb);
}

// A GDB stub of a stopped machine on 127.0.0.1 that holds `memory`, as QEMU's answers it: it
// takes one connection, refuses the reads that touch [refused_from, refused_to) (E01), refuses
// every write when told to (E14), waits read_delay before each read's reply, and records the
// commands, a read by its address only.
class MachineStub {
public:
    struct Ways {
        std::uint32_t refused_from = 0;
        std::uint32_t refused_to = 0;
        bool refuses_writes = false;
        std::chrono::milliseconds read_delay{0};
    };

    MachineStub(Bytes memory, Ways ways) : memory_(std::move(memory)), ways_(ways) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~MachineStub() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(listener_);
    }
    MachineStub(const MachineStub&) = delete;
    MachineStub& operator=(const MachineStub&) = delete;

    [[nodiscard]] std::string where() const { return "gdb:127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    Bytes Memory() {
        std::lock_guard<std::mutex> lock(mutex_);
        return memory_;
    }

private:
    void Serve() {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        std::string pending;
        while (!stop_) {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(client, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            for (;;) {
                const std::size_t start = pending.find('$');
                const std::size_t hash = pending.find('#', start);
                if (start == std::string::npos || hash == std::string::npos ||
                    hash + 2 >= pending.size()) {
                    break;
                }
                const std::string data = pending.substr(start + 1, hash - start - 1);
                pending.erase(0, hash + 3);
                const std::string reply = Answer(data);
                unsigned sum = 0;
                for (const char c : reply) {
                    sum += static_cast<unsigned char>(c);
                }
                char checksum[4];
                std::snprintf(checksum, sizeof checksum, "%02x", sum & 0xFF);
                const std::string out = "+$" + reply + "#" + checksum;
                if (::send(client, out.data(), out.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(out.size())) {
                    break;
                }
            }
        }
        ::close(client);
    }

    std::string Answer(const std::string& data) {
        if (data[0] == 'm' && ways_.read_delay.count() > 0) {
            std::this_thread::sleep_for(ways_.read_delay);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(data[0] == 'm' ? data.substr(0, data.find(',')) : data);
        if (data.rfind("qSupported", 0) == 0) {
            return "PacketSize=1000";
        }
        if (data == "?") {
            return "S05";
        }
        if (data.rfind("Qqemu.PhyMemMode", 0) == 0 || data == "D") {
            return "OK";
        }
        unsigned address = 0;
        unsigned length = 0;
        if (std::sscanf(data.c_str(), "m%x,%x", &address, &length) == 2) {
            if (address + length > memory_.size() ||
                (address < ways_.refused_to && address + length > ways_.refused_from)) {
                return "E01";
            }
            std::string hex;
            for (unsigned i = 0; i < length; ++i) {
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02x", memory_[address + i]);
                hex += digits;
            }
            return hex;
        }
        int used = 0;
        if (std::sscanf(data.c_str(), "M%x,%x:%n", &address, &length, &used) == 2) {
            if (ways_.refuses_writes) {
                return "E14";
            }
            for (unsigned i = 0; i < length && address + i < memory_.size(); ++i) {
                unsigned byte = 0;
                std::sscanf(data.c_str() + used + 2 * std::size_t{i}, "%2x", &byte);
                memory_[address + i] = static_cast<std::uint8_t>(byte);
            }
            return "OK";
        }
        return "";
    }

    Bytes memory_;
    Ways ways_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> commands_;
    std::thread thread_;
};

// Memory the stub refuses to read is not examined, and the report says so: a few refused pieces
// are an unreadable problem of the memory (verdict bit 2), without a wait for every byte of them;
// a stub that refuses the vector table and the BIOS data area, where every check starts, gives
// nothing to examine and is a command-line error, as a memory image shorter than them is.
TEST(MemoryRun, MemoryTheGdbStubRefusesToReadIsReportedUnreadable) {
    TempDir dir;
    fs::create_directory(dir / "drive");
    const fs::path report = dir / "report.jsonl";
    {
        MachineStub stub(CleanMachineMemory(), {.refused_from = 0xB0000, .refused_to = 0xC0000});
        const auto started = std::chrono::steady_clock::now();
        const RunResult run =
            RunVelmo({"--batch", "--console", "plain", "--verdict", "--report", report.string(),
                      "--memory", stub.where(), "--folder", "E=" + (dir / "drive").string(), "E:"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(run.exit_code, 2) << run.standard_error;
        EXPECT_THAT(run.standard_error, HasSubstr("65536 bytes of the memory at B0000-BFFFF"));
        EXPECT_EQ(ReportFaults(report), "");
        const std::vector<nlohmann::json> problems = ProblemsOfKind(report, "unreadable");
        ASSERT_EQ(problems.size(), 1U) << run.standard_error;
        EXPECT_EQ(problems[0]["object"], "memory");
        EXPECT_THAT(problems[0]["detail"].get<std::string>(),
                    HasSubstr("the GDB stub refused to read 65536 bytes of the memory at "
                              "B0000-BFFFF: they were not examined"));
        EXPECT_EQ(stub.Commands().back(), "D");
    }
    {
        MachineStub stub(CleanMachineMemory(), {.refused_from = 0, .refused_to = 0x100000});
        const auto started = std::chrono::steady_clock::now();
        const RunResult run =
            RunVelmo({"--batch", "--console", "plain", "--verdict", "--report", report.string(),
                      "--memory", stub.where(), "--folder", "E=" + (dir / "drive").string(), "E:"});
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(run.exit_code, 64) << run.standard_error;
        EXPECT_THAT(run.standard_error,
                    HasSubstr("velmo: --memory " + stub.where() +
                              ": the GDB stub refuses to read the interrupt vector table and the "
                              "BIOS data area"));
        EXPECT_THAT(run.standard_output, Not(HasSubstr("NADA ENCONTRADO")));
        const std::vector<nlohmann::json> problems = ProblemsOfKind(report, "unreadable");
        ASSERT_EQ(problems.size(), 1U);
        EXPECT_EQ(stub.Commands().back(), "D");
        // Far fewer reads than a byte-by-byte walk of the refused MiB.
        EXPECT_LT(stub.Commands().size(), 5000U);
    }
}

// A disarm the machine does not take (its stub refuses the write, or the machine is gone) is
// changed in a private copy only: the report says so as for a write-protected memory image,
// not that the memory was disarmed.
TEST(MemoryRun, ADisarmTheGdbStubRefusesIsNotRepaired) {
    TempDir dir;
    fs::create_directory(dir / "drive");
    const fs::path report = dir / "report.jsonl";
    Bytes memory = CleanMachineMemory();
    PlantFreddy(memory);
    MachineStub stub(memory, {.refuses_writes = true});
    const RunResult run =
        RunVelmo({"--batch", "--console", "plain", "--verdict", "--report", report.string(),
                  "--memory", stub.where(), "--folder", "E=" + (dir / "drive").string(), "E:"});
    EXPECT_EQ(run.exit_code, 3) << run.standard_error;
    EXPECT_THAT(run.standard_error, HasSubstr("was not taken (the stub answers 'E14')"));
    EXPECT_EQ(ReportFaults(report), "");
    const std::vector<nlohmann::json> findings = RecordsOf(report, "finding");
    ASSERT_EQ(findings.size(), 1U);
    EXPECT_EQ(findings[0]["object"], "memory");
    EXPECT_EQ(findings[0]["action"], "not-repaired");
    EXPECT_EQ(findings[0]["sha256_after"], findings[0]["sha256_before"]);
    const std::vector<nlohmann::json> problems = ProblemsOfKind(report, "write-protected");
    ASSERT_EQ(problems.size(), 1U);
    EXPECT_EQ(problems[0]["object"], "memory");
    EXPECT_EQ(stub.Memory(), memory);
}

// A signal that arrives while velmo reads a running PC's memory ends the run as at any other
// time: the stub is detached (the PC runs on), and the report tells how the run ended.
class SignalWhileTheMemoryIsRead : public ::testing::TestWithParam<int> {};

TEST_P(SignalWhileTheMemoryIsRead, DetachesAndReports) {
    TempDir dir;
    fs::create_directory(dir / "drive");
    const fs::path report = dir / "report.jsonl";
    // 516 reads of 2032 bytes, 10 ms each: the signal comes while they go on.
    MachineStub stub(CleanMachineMemory(), {.read_delay = std::chrono::milliseconds(10)});
    const std::vector<std::string> command =
        VelmoCommand({"--batch", "--console", "plain", "--report", report.string(), "--memory",
                      stub.where(), "--folder", "E=" + (dir / "drive").string(), "E:"},
                     {});
    const std::vector<std::string> environment = VelmoEnvironment({});
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& word : environment) {
        envp.push_back(const_cast<char*>(word.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    const auto reads = [&stub] {
        const std::vector<std::string> commands = stub.Commands();
        return std::count_if(commands.begin(), commands.end(),
                             [](const std::string& c) { return c[0] == 'm'; });
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reads() < 20 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(reads(), 400);
    ::kill(pid, GetParam());
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (GetParam() == SIGINT) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
    }
    const std::vector<std::string> commands = stub.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "D");
    EXPECT_EQ(ReportFaults(report), "");
    EXPECT_EQ(ProblemsOfKind(report, "interrupted").size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileTheMemoryIsRead, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGINT ? std::string("CtrlBreak")
                                                         : std::string("Terminated");
                         });

// A memory image on a block device keeps its rollback journal in the state home, as a disk on
// one does (no file is made in /dev): where the state home cannot take it, the disarm is not
// written, and the journal's place is named.
TEST(MemoryRun, AMemoryImageOnABlockDeviceKeepsItsJournalInTheStateHome) {
    Bytes memory = CleanMachineMemory();
    PlantFreddy(memory);
    const Machine machine(memory);
    const LoopDevice loop(machine.image());
    if (loop.device().empty()) {
        GTEST_SKIP() << "no loop device: " << loop.reason();
    }
    const fs::path state = machine.dir / "state";
    fs::create_directories(state / "velmo");
    WriteFile(state / "velmo" / "journals", Bytes{1});
    const std::vector<std::string> arguments = {"--batch",        "--console",   "plain",
                                                "--memory",       loop.device(), "--folder",
                                                machine.folder(), "E:"};
    std::string journal = fs::canonical(loop.device()).string();
    std::replace(journal.begin(), journal.end(), '/', '_');
    RunResult run = RunVelmo(arguments, WithState(state));
    EXPECT_THAT(run.standard_error,
                HasSubstr("the rollback journal " + (state / "velmo" / "journals").string() + "/" +
                          journal + ".velmo-journal cannot be created"));
    EXPECT_FALSE(fs::exists(loop.device() + ".velmo-journal"));
    EXPECT_EQ(Differences(ReadFile(machine.image()), memory), "");
    fs::remove(state / "velmo" / "journals");
    run = RunVelmo(arguments, WithState(state));
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_FALSE(fs::exists(loop.device() + ".velmo-journal"));
    EXPECT_TRUE(fs::is_directory(state / "velmo" / "journals"));
    EXPECT_NE(Differences(ReadFile(machine.image()), memory), "");
}

// A memory image replaced by another file, or rewritten in place, between two passes is read
// afresh by the next pass, as a disk image is: the next pass examines and disarms what the path
// holds now, not the copy of the old file.
class ChangedBetweenPasses : public ::testing::TestWithParam<bool> {};

TEST_P(ChangedBetweenPasses, IsReadAfresh) {
    const bool replaced = GetParam();
    Bytes memory = CleanMachineMemory();
    PlantFreddy(memory);
    const Machine machine(memory);
    const fs::path output = machine.dir / "output.txt";
    const std::vector<std::string> command =
        VelmoCommand({"--console", "plain", "--memory", machine.image().string(), "--folder",
                      machine.folder(), "E:"},
                     {});
    const std::vector<std::string> environment = VelmoEnvironment({});
    std::vector<char*> argv;
    for (const std::string& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& word : environment) {
        envp.push_back(const_cast<char*>(word.c_str()));
    }
    envp.push_back(nullptr);
    int keys[2] = {-1, -1};
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, keys[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, (machine.dir / "errors.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(keys[0]);
    ASSERT_EQ(spawned, 0);
    const auto key = [&keys](const char* text) {
        EXPECT_EQ(::write(keys[1], text, std::strlen(text)),
                  static_cast<ssize_t>(std::strlen(text)));
    };
    key("\r");
    // The first pass has disarmed the memory in the file: the path gets the infected memory
    // again, as a new file or over the old one.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto prompted = [&output] {
        const Bytes text = ReadFile(output);
        return std::string(text.begin(), text.end()).find("Outro(s) disco(s)") != std::string::npos;
    };
    while (!prompted() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Bytes first_disarm = ReadFile(machine.image());
    EXPECT_NE(first_disarm, memory);
    if (replaced) {
        WriteFile(machine.dir / "next.img", memory);
        fs::rename(machine.dir / "next.img", machine.image());
    } else {
        WriteFile(machine.image(), memory);
    }
    key("\r");
    key("\033");
    ::close(keys[1]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const Bytes out = ReadFile(output);
    EXPECT_THAT(
        MemoryPhases(std::string(out.begin(), out.end())),
        ElementsAre(ElementsAre("1- MEMORIA__: Contaminado: FREDDY KRUEGER  [ * RETIRADO * ]"),
                    ElementsAre("1- MEMORIA__: Contaminado: FREDDY KRUEGER  [ * RETIRADO * ]")));
    // The second disarm reached the file at the path.
    const Bytes errors = ReadFile(machine.dir / "errors.txt");
    EXPECT_EQ(Differences(ReadFile(machine.image()), first_disarm), "")
        << std::string(errors.begin(), errors.end());
}

INSTANTIATE_TEST_SUITE_P(Ways, ChangedBetweenPasses, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Replaced") : std::string("Rewritten");
                         });

struct NotAMemoryImage {
    const char* name;
    std::function<Bytes()> bytes;
    const char* message;
};

class NotAMemoryImageRun : public ::testing::TestWithParam<NotAMemoryImage> {};

TEST_P(NotAMemoryImageRun, IsACommandLineError) {
    TempDir dir;
    fs::create_directory(dir / "drive");
    const fs::path path = dir / "memory";
    WriteFile(path, GetParam().bytes());
    const RunResult run = RunVelmo(
        {"--batch", "--memory", path.string(), "--folder", "E=" + (dir / "drive").string(), "E:"});
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_TRUE(run.standard_output.empty()) << run.standard_output;
    EXPECT_EQ(run.standard_error,
              "velmo: --memory " + path.string() + ": " + GetParam().message + "\n");
}

const char* const too_short_message =
    "a raw memory image shorter than the interrupt vector table and the BIOS data area (0x500 "
    "bytes)";

INSTANTIATE_TEST_SUITE_P(
    Table, NotAMemoryImageRun,
    ::testing::Values(
        NotAMemoryImage{"AnEmptyFile", [] { return Bytes{}; }, too_short_message},
        NotAMemoryImage{"AShortTextFile",
                        [] {
                            const std::string text = "Leia-me: velmo --memory\n";
                            return Bytes(text.begin(), text.end());
                        },
                        too_short_message},
        NotAMemoryImage{"ARawImageOneByteShort", [] { return Bytes(0x4FF, 0); }, too_short_message},
        NotAMemoryImage{"AProgram", [] { return ReadFile("/bin/ls"); },
                        "an ELF file that is no core dump (e_type 3, a memory dump has 4)"},
        NotAMemoryImage{"AnElfCoreWithoutALoadableSegment",
                        [] {
                            Bytes file = MakeElfDump(CleanMachineMemory(), {{0, 0x1000}}).file;
                            file[64 + 56] = 6;  // the PT_LOAD becomes a PT_PHDR
                            return file;
                        },
                        "an ELF core dump with no loadable segment"},
        NotAMemoryImage{"AnElfCoreWithNothingOfTheAddressSpace",
                        [] {
                            Bytes file = MakeElfDump(CleanMachineMemory(), {{0, 0x1000}}).file;
                            file[64 + 56 + 24 + 4] = 1;  // p_paddr 4 GiB
                            return file;
                        },
                        "an ELF core dump whose loadable segments hold nothing of the first MiB "
                        "and the 64 KiB above it"}),
    [](const ::testing::TestParamInfo<NotAMemoryImage>& info) {
        return std::string(info.param.name);
    });

// The size is all that tells a raw image: text of 0x500 bytes or more is scanned as memory.
TEST(MemoryRun, ARawImageOf0x500BytesIsScannedWhateverItHolds) {
    TempDir dir;
    fs::create_directory(dir / "drive");
    std::string text;
    while (text.size() < 0x500) {
        text += "Leia-me: o velmo examina a memoria.\n";
    }
    WriteFile(dir / "memory.txt", Bytes(text.begin(), text.end()));
    const RunResult run =
        RunVelmo({"--batch", "--console", "plain", "--memory", (dir / "memory.txt").string(),
                  "--folder", "E=" + (dir / "drive").string(), "E:"});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    EXPECT_THAT(MemoryPhases(run.standard_output),
                ElementsAre(ElementsAre("1- MEMORIA__: [ NADA ENCONTRADO ]")));
}

}  // namespace
}  // namespace velmo::test
