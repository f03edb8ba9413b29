#include "support/fault_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/fixtures.h"
#include "support/run_tool.h"

namespace velmo::test {

namespace fs = std::filesystem;

std::string FaultShim() {
#ifdef VELMO_FAULT_SHIM
    return VELMO_FAULT_SHIM;
#else
    // Without a slash in the name, the dynamic loader looks for the library on its own search
    // path, not in the current directory.
    return "velmo_fault_shim.so";
#endif
}

std::vector<CountedCall> ReadTrace(const fs::path& trace) {
    std::vector<CountedCall> calls;
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        CountedCall call;
        std::istringstream words(line);
        words >> call.number >> call.name;
        // The whole rest of the line is the target, so a path with spaces or a rename's "from ->
        // to" stays in one piece. "3 pwrite /tmp/a b killed" gives number 3, name pwrite, target
        // "/tmp/a b" and killed set.
        std::getline(words >> std::ws, call.target);
        const std::string mark = " killed";
        if (call.target.ends_with(mark)) {
            call.killed = true;
            call.target.erase(call.target.size() - mark.size());
        } else if (call.target == "killed") {
            // An empty target leaves two spaces before the mark. Skipping white space consumes
            // both, so the mark arrives without its leading space and the test above misses it.
            call.killed = true;
            call.target.clear();
        }
        if (!call.name.empty()) {
            calls.push_back(call);
        }
    }
    return calls;
}

namespace {

// The options with the shim preloaded and its variables set; only velmo itself counts (not the
// setpriv that starts it without CAP_DAC_OVERRIDE, nor a helper it starts). A sanitizer build
// checks that its runtime comes first among the loaded libraries; the shim may come before it.
RunOptions WithShim(const RunOptions& options, const fs::path& trace, std::uint64_t kill_at) {
    RunOptions shimmed = options;
    shimmed.environment.push_back("LD_PRELOAD=" + FaultShim());
    shimmed.environment.push_back("VELMO_FAULT_TRACE=" + trace.string());
    // With 0 the shim still counts and traces but ends nothing, since its numbers start at 1.
    shimmed.environment.push_back("VELMO_FAULT_AT=" + std::to_string(kill_at));
    // The shim compares this with the program's short name, so the directory part has to go.
    shimmed.environment.push_back("VELMO_FAULT_PROGRAM=" +
                                  fs::path(VelmoBinary()).filename().string());
    shimmed.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return shimmed;
}

TracedRun RunUnderShim(const std::vector<std::string>& arguments, std::uint64_t kill_at,
                       const RunOptions& options) {
    // The directory must outlive both the run and the reading of the trace, which is parsed into
    // memory before it goes out of scope.
    const TempDir dir;
    const fs::path trace = dir / "trace";
    TracedRun traced;
    traced.run = RunVelmo(arguments, WithShim(options, trace, kill_at));
    traced.calls = ReadTrace(trace);
    return traced;
}

}  // namespace

TracedRun TraceRun(const std::vector<std::string>& arguments, const RunOptions& options) {
    return RunUnderShim(arguments, 0, options);
}

// The name at index i belongs to call number i + 1 in a single-threaded run, so a test that kills
// at each write in turn passes i + 1 as the kill point.
std::vector<std::string> TraceWrites(const std::vector<std::string>& arguments,
                                     const RunOptions& options) {
    std::vector<std::string> names;
    for (const CountedCall& call : TraceRun(arguments, options).calls) {
        names.push_back(call.name);
    }
    return names;
}

TracedRun RunVelmoKilledAt(const std::vector<std::string>& arguments, std::uint64_t kill_at,
                           const RunOptions& options) {
    // A 0 would reach the shim as "never end the run" and pass for a kill that did not happen. A
    // number beyond the last counted call is accepted: velmo then ends by itself and no call is
    // marked killed.
    if (kill_at == 0) {
        throw std::invalid_argument("kill points count from 1");
    }
    return RunUnderShim(arguments, kill_at, options);
}

RunOptions WithFixedClock(const RunOptions& options, std::int64_t seconds) {
    RunOptions fixed = options;
    // The entries shared with WithShim have the same values there, so options fixed here can also
    // be handed to the traced runs.
    fixed.environment.push_back("LD_PRELOAD=" + FaultShim());
    fixed.environment.push_back("VELMO_FAULT_CLOCK=" + std::to_string(seconds));
    fixed.environment.push_back("VELMO_FAULT_PROGRAM=" +
                                fs::path(VelmoBinary()).filename().string());
    fixed.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    return fixed;
}

TracedRun TraceTool(const std::vector<std::string>& command, std::uint64_t kill_at) {
    const TempDir dir;
    const fs::path trace = dir / "trace";
    ToolOptions tool;
    // No program name is set, so each process that loads the shim counts, and a program started by
    // the command numbers its calls from 1 again in the same trace.
    tool.environment =
        EnvironmentWith({"LD_PRELOAD=" + FaultShim(), "VELMO_FAULT_TRACE=" + trace.string(),
                         "VELMO_FAULT_AT=" + std::to_string(kill_at)});
    const ToolResult ran = RunTool(command, tool);
    return TracedRun{RunResult{ran.exit_code, ran.standard_output, ran.standard_error},
                     ReadTrace(trace)};
}

std::string Describe(const CountedCall& call) {
    return std::to_string(call.number) + " " + call.name + " " + call.target;
}

namespace {

// Owns the actions for the length of a scope, so they are released also when a failed start
// throws. Copying is deleted because two owners would destroy the same object twice.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        // The child leads a session of its own, so a Ctrl-C at the test's terminal does not reach
        // it.
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

std::string ReadText(const fs::path& path) {
    const Bytes bytes = ReadFile(path);
    return {bytes.begin(), bytes.end()};
}

// Waits until the child ends or the time is up; true when it has ended (not yet reaped).
bool EndsWithin(pid_t pid, std::chrono::microseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    // A pidfd becomes readable when the process ends, which lets poll wake early. If the kernel
    // refuses one, the result is negative and the loop falls back to short sleeps.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child a zombie, so the caller can still collect its status and its
        // pid cannot be reused before then. With WNOHANG the call also returns 0 when nothing has
        // ended, hence the test of si_pid.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
            if (pidfd >= 0) {
                ::close(pidfd);
            }
            return true;
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            if (pidfd >= 0) {
                ::close(pidfd);
            }
            return false;
        }
        if (pidfd >= 0) {
            // poll only has milliseconds: wait in it for the whole ones, then sleep the rest.
            const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(left);
            if (whole.count() > 0) {
                pollfd fd{pidfd, POLLIN, 0};
                (void)::poll(&fd, 1, static_cast<int>(whole.count()));
                continue;
            }
        }
        // With 2.35 ms left, poll takes 2 ms, then sleeps of 200 and about 150 microseconds
        // follow, with a check for the child's end between them.
        const auto step =
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::microseconds(200));
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(step);
        const timespec pause{0, static_cast<long>(nanoseconds.count())};
        (void)::nanosleep(&pause, nullptr);
    }
}

}  // namespace

namespace {

// Runs velmo in a scratch directory and session of its own; once its output holds
// after_output, act is called with its process id and says whether it acted (false: velmo had
// ended before); then velmo is waited for, a minute at most.
SignalledRun RunAndAct(const std::vector<std::string>& arguments, const RunOptions& options,
                       const std::string& after_output, const std::function<bool(pid_t)>& act) {
    const TempDir dir;
    const fs::path input = dir / "input";
    const fs::path output = dir / "output";
    const fs::path errors = dir / "errors";
    WriteFile(input, options.standard_input);

    std::vector<std::string> words = VelmoCommand(arguments, options);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment_words = VelmoEnvironment(options);
    std::vector<char*> environment;
    environment.reserve(environment_words.size() + 1);
    for (std::string& word : environment_words) {
        environment.push_back(word.data());
    }
    environment.push_back(nullptr);

    SpawnActions actions;
    // In a directory of its own, where a core file of SIGQUIT would land and be removed.
    posix_spawn_file_actions_addchdir_np(actions.get(), dir.path().c_str());
    posix_spawn_file_actions_addopen(actions.get(), 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(actions.get(), 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const SpawnAttributes attributes;
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    const int spawned = posix_spawn(&pid, argv.front(), actions.get(), attributes.get(),
                                    argv.data(), environment.data());
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + words.front() + ": " + std::strerror(spawned));
    }
    SignalledRun result;
    const auto give_up = started + std::chrono::seconds(60);
    while (!after_output.empty() && ReadText(output).find(after_output) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up &&
           !EndsWithin(pid, std::chrono::microseconds(200))) {
    }
    result.exited_before_signal = !act(pid);
    if (!EndsWithin(pid, std::chrono::seconds(60))) {
        result.hung = true;
        (void)::kill(-pid, SIGCONT);
        (void)::kill(-pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    result.ended_by_signal = WIFSIGNALED(status);
    result.signal_number = result.ended_by_signal ? WTERMSIG(status) : 0;
    result.run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.run.standard_output = ReadText(output);
    result.run.standard_error = ReadText(errors);
    return result;
}

}  // namespace

SignalledRun RunVelmoSignalled(const std::vector<std::string>& arguments,
                               std::chrono::microseconds delay, int signal_number,
                               const RunOptions& options, const std::string& after_output,
                               SignalReaches reaches) {
    return RunAndAct(arguments, options, after_output, [&](pid_t pid) {
        if (EndsWithin(pid, delay)) {
            return false;
        }
        // The session's leader is velmo: its group is velmo's own and its workers.
        (void)::kill(reaches == SignalReaches::whole_group ? -pid : pid, signal_number);
        return true;
    });
}

SignalledRun RunVelmoActedOn(const std::vector<std::string>& arguments,
                             const std::function<void(pid_t)>& act, const RunOptions& options,
                             const std::string& after_output) {
    return RunAndAct(arguments, options, after_output, [&](pid_t pid) {
        act(pid);
        return true;
    });
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> children;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "PID (COMMAND) STATE PPID ...": the command may hold spaces and parentheses.
        const std::string stat = ReadText(entry.path() / "stat");
        const std::size_t closing = stat.rfind(')');
        if (closing == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(closing + 1));
        std::string state;
        long parent = 0;
        if (rest >> state >> parent && parent == pid) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
    for (;;) {
        std::error_code error;
        const std::string text = fs::exists(stat, error) ? ReadText(stat) : std::string();
        const std::size_t closing = text.rfind(')');
        if (text.empty() || (closing != std::string::npos && closing + 2 < text.size() &&
                             text[closing + 2] == 'Z')) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        const timespec pause{0, 10'000'000};
        (void)::nanosleep(&pause, nullptr);
    }
}

}  // namespace velmo::test
