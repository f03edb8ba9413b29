// A memory dump made by QEMU itself: a PC booted from a floppy whose boot sector leaves Stoned's
// footprint in memory, dumped with the monitor's dump-guest-memory, scanned and disarmed by the
// real binary. The dump's segments are found with readelf, not with velmo's own reader. The same
// PC is also scanned while it runs, through QEMU's GDB stub, and read back with the monitor.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fixtures.h"
#include "support/memory_images.h"
#include "support/memory_run.h"
#include "support/run_tool.h"
#include "support/run_velmo.h"
#include "support/stoned_footprint_boot_code.h"

namespace velmo::test {
namespace {

using ::testing::ElementsAre;

// A failing exit code and an exception from RunTool both count as not installed, so the tests that
// ask are skipped on such a machine instead of failing.
bool QemuInstalled() {
    try {
        return RunTool({"qemu-system-i386", "--version"}).exit_code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// Polls every 50 ms and stops at the first true answer, so a condition that can succeed only once,
// such as reaping a child, is not asked again. The last call after the deadline catches a
// condition that came true during the final sleep, and means `done` runs at least once even with a
// limit of zero. The limit is not a hard bound: a slow `done` can run past it.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// Sends monitor commands over the monitor's socket and reads until QEMU closes it.
bool Monitor(const std::filesystem::path& socket_path, const std::string& commands) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the copy leaves out its last byte, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return false;
    }
    // A short write counts as a failure, since the monitor would then have got only part of the
    // commands.
    const bool sent =
        ::write(fd, commands.data(), commands.size()) == static_cast<ssize_t>(commands.size());
    // The replies are thrown away; the loop is there to wait for the end of the connection. The
    // commands must therefore finish with "quit", or the read would block for good. As they run in
    // order, the end also means that the ones before "quit" are over.
    std::array<char, 4096> reply{};
    while (::read(fd, reply.data(), reply.size()) > 0) {
    }
    ::close(fd);
    // True says only that the commands were sent, not that they worked, so the caller also checks
    // that the dump exists.
    return sent;
}

// A monitor connection kept open: one command at a time, its reply read up to the next prompt.
class MonitorSession {
public:
    explicit MonitorSession(const std::filesystem::path& socket_path)
        : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (fd_ >= 0 &&
            ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // The greeting and first prompt are read here. Left in the socket, they would be taken
            // for the reply to the first command.
            connected_ = !ReadToPrompt().empty();
        }
    }
    ~MonitorSession() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time.
    MonitorSession(const MonitorSession&) = delete;
    MonitorSession& operator=(const MonitorSession&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }

    // The command's output; empty when the monitor did not answer within ten seconds.
    std::string Command(const std::string& command) {
        const std::string line = command + "\n";
        // A complete reply holds at least the prompt and is never empty, so an empty string can
        // stand for failure. An error message from the monitor is still a reply: callers must look
        // at the text or at the file the command was to write.
        if (!connected_ ||
            ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return {};
        }
        return ReadToPrompt();
    }

private:
    std::string ReadToPrompt() {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The search covers the text gathered so far, not just the last chunk, so a prompt split
        // between two reads is still found.
        while (text.find("(qemu) ") == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            pollfd wait{fd_, POLLIN, 0};
            // Waiting in steps of 100 ms brings the loop back to its deadline; a plain read could
            // block past it. A timeout or an interrupted poll just tries again.
            if (::poll(&wait, 1, 100) <= 0) {
                continue;
            }
            std::array<char, 4096> chunk{};
            const ssize_t got = ::read(fd_, chunk.data(), chunk.size());
            if (got <= 0) {
                break;
            }
            text.append(chunk.data(), static_cast<std::size_t>(got));
        }
        // Text without a prompt is an unfinished reply, left by a timeout or a closed connection,
        // and is dropped.
        return text.find("(qemu) ") == std::string::npos ? std::string() : text;
    }

    // Stays -1 when no socket could be made; the destructor then closes nothing.
    int fd_;
    bool connected_ = false;
};

// A loopback TCP port that was free a moment ago.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 makes the kernel choose a port, and getsockname reads the choice back. The
    // steps stop at the first failure, and the result is then 0.
    const bool bound = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return bound ? ntohs(address.sin_port) : 0;
}

// A daemonized QEMU, killed when the test is done with it, whatever happened.
struct QemuProcess {
    // Zero means that nothing was started. The test for a positive value in the destructor
    // matters: kill with pid 0 would signal the test's own process group.
    pid_t pid = 0;
    QemuProcess() = default;
    ~QemuProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
    QemuProcess(const QemuProcess&) = delete;
    QemuProcess& operator=(const QemuProcess&) = delete;
};

// A PT_LOAD segment as readelf lists it.
struct Segment {
    std::uint64_t offset = 0;
    std::uint64_t physical_address = 0;
    // The bytes present in the file, from readelf's FileSiz column and not MemSiz.
    std::uint64_t length = 0;
};

std::vector<Segment> LoadSegments(const std::filesystem::path& dump) {
    // -l lists the program headers and -W keeps each on one line, which the word-by-word parsing
    // below relies on.
    const ToolResult listed = RunToolOrThrow({"readelf", "-lW", dump.string()});
    std::vector<Segment> segments;
    std::istringstream lines(listed.standard_output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string type;
        std::string offset;
        std::string virtual_address;
        std::string physical_address;
        std::string file_size;
        // The columns come in this order; the virtual address is read only to get past it.
        // Headings and blank lines go through the same reads and are dropped because their first
        // word is not LOAD.
        words >> type >> offset >> virtual_address >> physical_address >> file_size;
        if (type == "LOAD") {
            // Base 16 accepts the 0x prefix that readelf prints: "0x0c0000" gives 786432.
            segments.push_back(Segment{std::stoull(offset, nullptr, 16),
                                       std::stoull(physical_address, nullptr, 16),
                                       std::stoull(file_size, nullptr, 16)});
        }
    }
    return segments;
}

// The dump's first MiB of memory, 0xFF where it holds nothing.
Bytes FirstMiB(const std::filesystem::path& dump) {
    const Bytes file = ReadFile(dump);
    Bytes memory(machine_memory_bytes, 0xFF);
    for (const Segment& segment : LoadSegments(dump)) {
        // Bytes are placed by physical address. With a segment at 0xC0000 whose data starts at
        // file offset 0xA0400, i = 0x10 copies file byte 0xA0410 to memory byte 0xC0010, and from
        // i = 0x40000 on the bytes lie past the first MiB and are left out. `at` throws if a
        // segment reaches beyond the end of the file.
        for (std::uint64_t i = 0; i < segment.length; ++i) {
            if (segment.physical_address + i < memory.size()) {
                memory[segment.physical_address + i] = file.at(segment.offset + i);
            }
        }
    }
    return memory;
}

TEST(QemuMemoryDump, IsScannedAndDisarmedInPlace) {
    if (!QemuInstalled()) {
        GTEST_SKIP() << "qemu-system-i386 is not installed";
    }
    TempDir dir;
    // 1440 KiB is the size of a 3.5-inch high-density floppy. The boot code goes to offset 0, the
    // sector that the BIOS loads; the rest stays zero.
    Bytes floppy(1440 * 1024, 0);
    std::copy(std::begin(stoned_footprint_boot_code), std::end(stoned_footprint_boot_code),
              floppy.begin());
    WriteFile(dir / "boot.img", floppy);
    std::filesystem::create_directory(dir / "drive");
    const auto monitor = dir / "monitor.sock";
    const auto debug = dir / "debug.txt";
    const auto pid_file = dir / "qemu.pid";
    // With -daemonize the command returns once QEMU is set up, so the pid file and the monitor's
    // socket can be used right after it. wait=off starts the PC without waiting for a monitor
    // client, and -debugcon sends what the guest writes to the debug port to a file.
    RunToolOrThrow({"qemu-system-i386", "-nodefaults", "-display", "none", "-m", "16", "-drive",
                    "if=floppy,format=raw,file=" + (dir / "boot.img").string(), "-boot", "a",
                    "-debugcon", "file:" + debug.string(), "-monitor",
                    "unix:" + monitor.string() + ",server=on,wait=off", "-pidfile",
                    pid_file.string(), "-daemonize"});
    const Bytes pid_text = ReadFile(pid_file);
    const pid_t qemu = std::stoi(std::string(pid_text.begin(), pid_text.end()));
    // The letter K in the debug file is the sign that the boot code has run. Dumping before it
    // could catch memory without the footprint.
    const bool booted = WaitFor(
        [&] {
            const Bytes text = ReadFile(debug);
            return std::find(text.begin(), text.end(), 'K') != text.end();
        },
        std::chrono::seconds(30));
    const bool dumped =
        booted && Monitor(monitor, "dump-guest-memory " + (dir / "dump.elf").string() + "\nquit\n");
    // Signal 0 delivers nothing and only asks whether the process exists. A daemonized QEMU is not
    // a child of the test, so waitpid cannot be used. If the boot failed, no "quit" was sent, and
    // the kill below ends the process.
    const bool ended = WaitFor([&] { return ::kill(qemu, 0) != 0; }, std::chrono::seconds(10));
    if (!ended) {
        ::kill(qemu, SIGKILL);
    }
    // Checked only now because a failed ASSERT leaves the test at once: made earlier, it would
    // leave QEMU running.
    ASSERT_TRUE(booted) << "the boot sector did not run";
    ASSERT_TRUE(dumped && std::filesystem::exists(dir / "dump.elf"));

    // QEMU makes the dump readable by its owner only; a file that grants nobody write permission
    // is write-protected for velmo, so the owner's write permission is given as a user would.
    std::filesystem::permissions(dir / "dump.elf", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    const Bytes before = FirstMiB(dir / "dump.elf");
    // Makes sure that the footprint is really at physical 0x9F800, so that the expected memory
    // below is built from a PC in the planned state.
    ASSERT_EQ(GetWord(before, RealAddress{0x9F80, 0}), 0x05EA);
    const RunResult run =
        RunVelmo({"--batch", "--console", "plain", "--memory", (dir / "dump.elf").string(),
                  "--folder", "E=" + (dir / "drive").string(), "E:", "E:"});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    const std::vector<std::string> lines = Lines(run.standard_output);
    std::vector<std::string> memory_lines;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(memory_lines),
                 [](const std::string& line) { return line.rfind("1- MEMORIA__: ", 0) == 0; });
    EXPECT_THAT(memory_lines, ElementsAre("1- MEMORIA__: Contaminado: STONED  [ * RETIRADO * ]",
                                          "1- MEMORIA__: [ NADA ENCONTRADO ]"));

    // The saved pointer at 9F80:0009 goes back to both places. It is read from `before`, as the
    // last step zeroes the 513 bytes that contain it.
    Bytes expected = before;
    Put(expected, Vector(0x13), Get(before, RealAddress{0x9F80, 0x0009}, 4));
    Put(expected, disk_chain_at, Get(before, RealAddress{0x9F80, 0x0009}, 4));
    Fill(expected, RealAddress{0x9F80, 0}, 513, 0);
    EXPECT_EQ(Differences(FirstMiB(dir / "dump.elf"), expected), "");
}

// A PC booted from a floppy whose boot sector leaves Stoned's footprint in memory, with its GDB
// stub on a free loopback port and its monitor on a socket in `dir`; killed when it goes.
struct FootprintPc {
    // Failures of QEMU to start or of the boot code to run do not throw here; they leave `booted`
    // false for the test to assert on. `dir` must outlive this object, since QEMU's disk image and
    // socket are in it.
    explicit FootprintPc(const TempDir& dir) {
        Bytes floppy(1440 * 1024, 0);
        std::copy(std::begin(stoned_footprint_boot_code), std::end(stoned_footprint_boot_code),
                  floppy.begin());
        WriteFile(dir / "boot.img", floppy);
        monitor_socket = dir / "monitor.sock";
        const auto debug = dir / "debug.txt";
        const auto pid_file = dir / "qemu.pid";
        // The free port may be taken before QEMU binds it: then another one is tried.
        for (int attempt = 0; attempt < 5 && qemu.pid == 0; ++attempt) {
            port = FreeLoopbackPort();
            const ToolResult started =
                RunTool({"qemu-system-i386", "-nodefaults", "-display", "none", "-m", "16",
                         "-drive", "if=floppy,format=raw,file=" + (dir / "boot.img").string(),
                         "-boot", "a", "-debugcon", "file:" + debug.string(), "-monitor",
                         "unix:" + monitor_socket.string() + ",server=on,wait=off", "-gdb",
                         "tcp:127.0.0.1:" + std::to_string(port), "-pidfile", pid_file.string(),
                         "-daemonize"});
            // A pid is stored only after a successful start, and that ends the loop. After a
            // failure it stays 0 and the next attempt asks for a new port.
            if (started.exit_code == 0) {
                const Bytes pid_text = ReadFile(pid_file);
                qemu.pid = std::stoi(std::string(pid_text.begin(), pid_text.end()));
            }
        }
        // Without a pid the wait is skipped, so five failed starts do not cost another thirty
        // seconds.
        booted =
            qemu.pid > 0 && WaitFor(
                                [&] {
                                    const Bytes text = ReadFile(debug);
                                    return std::find(text.begin(), text.end(), 'K') != text.end();
                                },
                                std::chrono::seconds(30));
    }

    [[nodiscard]] std::string Memory() const { return "gdb:127.0.0.1:" + std::to_string(port); }

    // As a member it is destroyed, and QEMU killed, even when a later step of the constructor
    // throws.
    QemuProcess qemu;
    int port = 0;
    std::filesystem::path monitor_socket;
    bool booted = false;
};

TEST(QemuGdbStub, TheRunningMachineIsScannedDisarmedAndLetGoOn) {
    if (!QemuInstalled()) {
        GTEST_SKIP() << "qemu-system-i386 is not installed";
    }
    // Declared before `pc`, so it is destroyed after it: QEMU is gone before its directory is.
    TempDir dir;
    std::filesystem::create_directory(dir / "drive");
    FootprintPc pc(dir);
    ASSERT_TRUE(pc.booted) << "QEMU did not start, or the boot sector did not run";
    MonitorSession monitor(pc.monitor_socket);
    ASSERT_TRUE(monitor.connected());
    // The boot sector has stopped with interrupts off: its memory no longer changes.
    ASSERT_NE(monitor.Command("pmemsave 0 0x100000 \"" + (dir / "before.bin").string() + "\""), "");
    // The reply has ended with a new prompt, so the monitor has finished writing the file. Its
    // 0x100000 bytes are the 1048576 that the next line expects.
    const Bytes before = ReadFile(dir / "before.bin");
    ASSERT_EQ(before.size(), machine_memory_bytes);
    ASSERT_EQ(GetWord(before, RealAddress{0x9F80, 0}), 0x05EA);

    const RunResult run = RunVelmo({"--batch", "--console", "plain", "--memory", pc.Memory(),
                                    "--folder", "E=" + (dir / "drive").string(), "E:", "E:"});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    // Nothing on standard error: unlike a write-protected image, the running machine is changed
    // directly, with no notice of a private copy.
    EXPECT_EQ(run.standard_error, "");
    const std::vector<std::string> lines = Lines(run.standard_output);
    std::vector<std::string> memory_lines;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(memory_lines),
                 [](const std::string& line) { return line.rfind("1- MEMORIA__: ", 0) == 0; });
    EXPECT_THAT(memory_lines, ElementsAre("1- MEMORIA__: Contaminado: STONED  [ * RETIRADO * ]",
                                          "1- MEMORIA__: [ NADA ENCONTRADO ]"));

    // Detached, the machine runs again.
    EXPECT_THAT(monitor.Command("info status"), ::testing::HasSubstr("VM status: running"));
    ASSERT_NE(monitor.Command("pmemsave 0 0x100000 \"" + (dir / "after.bin").string() + "\""), "");
    // The expected memory is built as for the dump file, but the comparison uses the monitor's own
    // copy, so it does not rely on what velmo says it wrote.
    Bytes expected = before;
    Put(expected, Vector(0x13), Get(before, RealAddress{0x9F80, 0x0009}, 4));
    Put(expected, disk_chain_at, Get(before, RealAddress{0x9F80, 0x0009}, 4));
    Fill(expected, RealAddress{0x9F80, 0}, 513, 0);
    EXPECT_EQ(Differences(ReadFile(dir / "after.bin"), expected), "");
}

}  // namespace
}  // namespace velmo::test

namespace velmo::test {
namespace {

// velmo left waiting at its start prompt on a pipe that never gives a key, then ended by a
// signal: SIGINT is Ctrl-Break (exit 255), SIGTERM ends it without unwinding. Either way the
// machine, stopped while velmo held it, runs again.
class QemuGdbStubEnding : public ::testing::TestWithParam<int> {};

TEST_P(QemuGdbStubEnding, LetsTheMachineGoOn) {
    if (!QemuInstalled()) {
        GTEST_SKIP() << "qemu-system-i386 is not installed";
    }
    TempDir dir;
    std::filesystem::create_directory(dir / "drive");
    FootprintPc pc(dir);
    ASSERT_TRUE(pc.booted) << "QEMU did not start, or the boot sector did not run";
    MonitorSession monitor(pc.monitor_socket);
    ASSERT_TRUE(monitor.connected());

    // The parent keeps the write end open and writes nothing, so velmo's read waits instead of
    // seeing the end of input. O_CLOEXEC closes both original descriptors in velmo at execv, while
    // the copy that dup2 makes as standard input stays open.
    int input[2] = {-1, -1};
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    const std::string output = (dir / "output.txt").string();
    const std::vector<std::string> arguments = {VelmoBinary(),
                                                "--console",
                                                "plain",
                                                "--memory",
                                                pc.Memory(),
                                                "--folder",
                                                "E=" + (dir / "drive").string(),
                                                "E:"};
    // execv wants a null-terminated array of pointers. They point into the strings of `arguments`,
    // which must stay unchanged until the call; building them before the fork leaves the child
    // little to do.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t velmo = ::fork();
    // If execv fails, _exit ends the child on the spot. Returning from the test instead would run
    // the destructors in the child too, and they would kill the QEMU that the parent still uses.
    if (velmo == 0) {
        ::dup2(input[0], STDIN_FILENO);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ASSERT_GT(velmo, 0);
    // The start prompt is written once the machine is attached.
    const bool prompting = WaitFor(
        [&] { return std::filesystem::exists(output) && std::filesystem::file_size(output) > 0; },
        std::chrono::seconds(20));
    // Asked before the signal is sent, while velmo still holds the machine, but judged only after
    // the child has been reaped.
    const std::string held = monitor.Command("info status");
    ::kill(velmo, GetParam());
    int status = 0;
    // WNOHANG makes waitpid return 0 while velmo runs and its pid once it has ended, filling
    // `status` at that moment.
    const bool ended = WaitFor([&] { return ::waitpid(velmo, &status, WNOHANG) == velmo; },
                               std::chrono::seconds(20));
    if (!ended) {
        ::kill(velmo, SIGKILL);
        ::waitpid(velmo, &status, 0);
    }
    ::close(input[0]);
    ::close(input[1]);
    // The assertions wait until here so that a failure cannot leave velmo running or the pipe
    // open.
    ASSERT_TRUE(prompting);
    ASSERT_TRUE(ended);
    EXPECT_THAT(held, ::testing::HasSubstr("VM status: paused"));
    // The two endings differ in the wait status: exit code 255 after SIGINT gives 255 * 256 =
    // 65280 on Linux, and death by SIGTERM gives the signal's number, 15.
    if (GetParam() == SIGINT) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
    }
    // The machine may resume a moment after velmo has ended, so its state is polled instead of
    // being read once.
    EXPECT_TRUE(WaitFor(
        [&] {
            return monitor.Command("info status").find("VM status: running") != std::string::npos;
        },
        std::chrono::seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(Signals, QemuGdbStubEnding, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == SIGINT ? std::string("CtrlBreak")
                                                         : std::string("Terminated");
                         });

}  // namespace
}  // namespace velmo::test
