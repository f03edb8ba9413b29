// The terminal console holds back what follows a write within 1/30 s; what it holds goes out
// when a key is awaited, a bell sounds, the console finishes, the program ends by exit or by an
// ending signal, or when the 1/30 s is up while the program does nothing. Both to a pipe (every
// change in its order) and to a terminal (in frames).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "machine/host/terminal.h"
#include "support/fake_machine.h"

namespace velmo::test {
namespace {

constexpr char end_mark[] = "|END";

struct WayOut {
    const char* name;
    // With the second text held; a mark follows it on the pipe when this returns.
    std::function<void(HostTerminal&)> act;
    bool marked;     // false: the child ends inside act
    int end_signal;  // the signal that ends the child, 0 for an exit with code 0
};

void PrintTo(const WayOut& way, std::ostream* out) {
    *out << way.name;
}

// Everything the child writes to the pipe until it closes, and how the child ended.
struct ChildRun {
    std::string output;
    int status = 0;
};

// The child's console goes to a pipe, or to the terminal side of a pseudo-terminal.
ChildRun RunChild(const WayOut& way, bool on_terminal) {
    int pipe_fds[2] = {-1, -1};
    if (on_terminal) {
        struct termios settings {};
        cfmakeraw(&settings);
        EXPECT_EQ(::openpty(&pipe_fds[0], &pipe_fds[1], nullptr, &settings, nullptr), 0);
    } else {
        EXPECT_EQ(::pipe(pipe_fds), 0);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        InstallSignalHandlers();
        FakeProgram program;
        TerminalOptions options;
        options.mode = ConsoleMode::terminal;
        options.batch = true;
        options.input_fd = -1;
        options.output_fd = pipe_fds[1];
        HostTerminal terminal(options, program);
        (void)terminal.WriteText("FIRST");
        (void)terminal.WriteText("SECOND");
        way.act(terminal);
        // Written around the console: it shows what the console had let out by now.
        [[maybe_unused]] const ssize_t written = ::write(pipe_fds[1], end_mark, 4);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    ChildRun run;
    char buffer[4096];
    for (;;) {
        pollfd in{pipe_fds[0], POLLIN, 0};
        if (::poll(&in, 1, 20000) <= 0) {
            ADD_FAILURE() << "the child wrote nothing for 20 s";
            ::kill(pid, SIGKILL);
            break;
        }
        // A pseudo-terminal whose other side is closed reads as an error (EIO).
        const ssize_t count = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipe_fds[0]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

class HeldOutput : public ::testing::TestWithParam<WayOut> {};

void ExpectHeldOutputWentOut(const WayOut& way, const ChildRun& run);

TEST_P(HeldOutput, GoesOutBeforeTheProgramGoesOn) {
    const WayOut& way = GetParam();
    for (const bool on_terminal : {false, true}) {
        SCOPED_TRACE(on_terminal ? "on a terminal" : "to a pipe");
        ExpectHeldOutputWentOut(way, RunChild(way, on_terminal));
    }
}

void ExpectHeldOutputWentOut(const WayOut& way, const ChildRun& run) {
    const std::size_t first = run.output.find("FIRST");
    const std::size_t second = run.output.find("SECOND");
    ASSERT_NE(first, std::string::npos) << run.output;
    ASSERT_NE(second, std::string::npos) << run.output;
    EXPECT_LT(first, second);
    const std::size_t mark = run.output.find(end_mark);
    if (way.marked) {
        ASSERT_NE(mark, std::string::npos) << run.output;
        EXPECT_LT(second, mark) << run.output;
    } else {
        EXPECT_EQ(mark, std::string::npos) << run.output;
    }
    if (way.end_signal == 0) {
        ASSERT_TRUE(WIFEXITED(run.status));
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
    } else {
        ASSERT_TRUE(WIFSIGNALED(run.status));
        EXPECT_EQ(WTERMSIG(run.status), way.end_signal);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldOutput,
    ::testing::Values(
        WayOut{"AKeyAwaited", [](HostTerminal& terminal) { (void)terminal.WaitKey(); }, true, 0},
        WayOut{"ABell", [](HostTerminal& terminal) { terminal.Beep(); }, true, 0},
        WayOut{"TheConsoleFinished", [](HostTerminal& terminal) { terminal.Finish(); }, true, 0},
        WayOut{"TheOneThirtiethOfASecondUp",
               [](HostTerminal& /*terminal*/) {
                   std::this_thread::sleep_for(std::chrono::milliseconds(500));
               },
               true, 0},
        WayOut{"AnExit", [](HostTerminal& /*terminal*/) { std::exit(0); }, false, 0},
        WayOut{"AnEndingSignal", [](HostTerminal& /*terminal*/) { std::raise(SIGTERM); }, false,
               SIGTERM},
        WayOut{"AnAbort", [](HostTerminal& /*terminal*/) { std::abort(); }, false, SIGABRT}),
    [](const ::testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmo::test
