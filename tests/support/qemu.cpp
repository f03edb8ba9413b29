/*
 * Starts the emulator as a child process, drives it through its monitor socket and gathers what
 * the guest shows until the caller's predicate accepts it. BootImage spawns the process and a
 * Monitor connects to it; each turn of the loop then has the text page dumped to a file, reads
 * that file and the debug console log back, and hands both to the predicate as a GuestView.
 * Socket, log and page share one temporary directory, which must outlast the child. One deadline
 * covers connecting and watching, while quitting and the wait for the child's end have short
 * limits of their own.
 */
#include "support/qemu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/run_tool.h"

extern char** environ;

namespace velmo::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kQemu = "qemu-system-i386";
// Two bytes for each of 80 x 25 cells, 4000 in all; the same number is the length given to
// pmemsave.
constexpr std::size_t kTextPageBytes = 80 * 25 * 2;

// A file that cannot be opened reads as an empty string, so a page not dumped yet is no error.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The characters of the text page (the even bytes; the odd ones are attributes).
std::string ScreenText(const std::string& page) {
    std::string text;
    for (std::size_t row = 0; row < 25; ++row) {
        std::string line;
        for (std::size_t column = 0; column < 80; ++column) {
            const std::size_t at = (row * 80 + column) * 2;
            // A short or empty page is filled out with blanks. Row 1, column 2 is read at (80 + 2)
            // * 2 = 164.
            const char character = at < page.size() ? page[at] : ' ';
            line += character == '\0' ? ' ' : character;
        }
        // On a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole row
        // is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text;
}

// A connection to the emulator's monitor, on a Unix socket it listens on.
class Monitor {
public:
    // The emulator creates its socket some time after it is spawned, so a refused connection is
    // tried again every 20 ms. If the deadline passes first, fd_ is left at -1 and connected() is
    // false.
    Monitor(const fs::path& socket_path, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
            if (fd_ >= 0 &&
                ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
                // The greeting ends with a prompt of its own. It is consumed here, or the first
                // Command would take it for the end of its answer.
                WaitPrompt(deadline);
                return;
            }
            if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Monitor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    [[nodiscard]] bool connected() const { return fd_ >= 0; }

    // Sends one command (a file name in it must be quoted) and waits for the prompt that follows
    // its answer.
    bool Command(const std::string& command, Clock::time_point deadline) {
        const std::string line = command + "\n";
        // MSG_NOSIGNAL turns a vanished emulator into a failed send instead of a SIGPIPE that
        // would end the test process.
        if (fd_ < 0 || ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
                           static_cast<ssize_t>(line.size())) {
            return false;
        }
        return WaitPrompt(deadline);
    }

private:
    bool WaitPrompt(Clock::time_point deadline) {
        std::string answer;
        // The answer accumulates because a prompt can be split between reads, "(qe" in one and
        // "mu) " in the next.
        while (answer.find("(qemu) ") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Besides ending the wait, this keeps a negative timeout from poll, which would take
            // it as no limit at all.
            if (left.count() <= 0) {
                return false;
            }
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[512];
            const ssize_t got = ::read(fd_, buffer, sizeof(buffer));
            if (got <= 0) {
                return false;
            }
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    int fd_ = -1;
};

}  // namespace

// RunTool throws when the program cannot be started; that and a non-zero exit code both count as
// not available.
bool QemuAvailable() {
    try {
        return RunTool({kQemu, "--version"}).exit_code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

GuestView BootImage(const fs::path& image, const std::function<bool(const GuestView&)>& seen,
                    std::chrono::milliseconds limit) {
    TempDir dir;
    const fs::path console = dir / "debugcon.log";
    const fs::path socket_path = dir / "monitor.sock";
    const fs::path page = dir / "page.bin";
    WriteFile(console, Bytes{});
    // With -no-reboot a guest reset ends the emulator instead of booting again, and wait=off lets
    // the guest run before the monitor is connected. No snapshot is asked for, so what the guest
    // writes to its disk goes into the image file itself.
    const std::vector<std::string> arguments = {
        kQemu,
        "-nodefaults",
        "-display",
        "none",
        "-vga",
        "std",
        "-m",
        "16",
        "-no-reboot",
        "-drive",
        "file=" + image.string() + ",format=raw,if=ide,index=0",
        "-debugcon",
        "file:" + console.string(),
        "-monitor",
        "unix:" + socket_path.string() + ",server=on,wait=off",
    };
    // These pointers lead into `arguments`, which must stay unchanged until the spawn has
    // returned.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, kQemu, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error(std::string("cannot start ") + kQemu);
    }

    const Clock::time_point deadline = Clock::now() + limit;
    GuestView view;
    {
        // The inner block closes the monitor socket before the wait for the process begins.
        Monitor monitor(socket_path, deadline);
        while (monitor.connected() && Clock::now() < deadline) {
            // When the dump fails, the view keeps the screen text of the turn before.
            if (monitor.Command("pmemsave 0xb8000 " + std::to_string(kTextPageBytes) + " \"" +
                                    page.string() + "\"",
                                deadline)) {
                view.screen = ScreenText(ReadAll(page));
            }
            view.debug_console = ReadAll(console);
            if (seen(view)) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The main deadline may already be spent here, so the command gets a second of its own.
        // With no connection it simply returns false.
        monitor.Command("quit", Clock::now() + std::chrono::milliseconds(1000));
    }
    // The emulator ends on "quit"; if it has not within a second, it is killed.
    int status = 0;
    const Clock::time_point ended_by = Clock::now() + std::chrono::milliseconds(1000);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= ended_by) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read once more now that the process is gone, to include what the guest wrote after the last
    // look. The screen stays as last dumped.
    view.debug_console = ReadAll(console);
    return view;
}

}  // namespace velmo::test
