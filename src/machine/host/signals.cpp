#include "machine/host/signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "machine/host/exit_guard.h"

namespace velmo {

namespace {

// Signal handlers can reach only static storage: the Ctrl-Break and the suspension raised by
// SIGINT and SIGTSTP, and the last words.
struct SignalState {
    volatile std::sig_atomic_t break_raised = 0;
    volatile std::sig_atomic_t suspend_raised = 0;
    volatile int last_words_fd = -1;
    const char* volatile last_words = nullptr;
    volatile std::size_t last_words_count = 0;
};
SignalState signal_state;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void SayLastWords() {
    const int fd = signal_state.last_words_fd;
    signal_state.last_words_fd = -1;
    if (fd >= 0 && signal_state.last_words != nullptr) {
        // A signal handler can only write; whether it arrived is not waited for.
        [[maybe_unused]] const ssize_t written =
            ::write(fd, signal_state.last_words, signal_state.last_words_count);
    }
}

void EndingActions() {
    exit_guard::RestoreModes();
    exit_guard::RunEndingActions();
    SayLastWords();
}

extern "C" void OnSuspendSignal(int /*signal*/) {
    signal_state.suspend_raised = 1;
}

void CatchSuspension() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnSuspendSignal;
    sigaction(SIGTSTP, &action, nullptr);
}

// Stops the process, or with whole_job its process group, by SIGTSTP's default action (which a
// process group without job control does not take), then has catch_again take SIGTSTP once the
// process goes on. In a SIGTSTP handler (in_handler), SIGTSTP is held again before that, until
// the handler returns. Safe in a signal handler.
void StopByDefault(bool whole_job, void (*catch_again)(), bool in_handler) {
    struct sigaction stop {};
    sigemptyset(&stop.sa_mask);
    stop.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &stop, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    if (whole_job) {
        ::kill(0, SIGTSTP);
    } else {
        std::raise(SIGTSTP);
    }
    if (in_handler) {
        sigprocmask(SIG_BLOCK, &set, nullptr);
    }
    catch_again();
}

void CatchSuspensionAtOnce();

// SIGTSTP as SuspendAtOnce takes it: the modes put back, the process stopped, the modes taken
// again.
extern "C" void OnSuspendAtOnce(int /*signal*/) {
    const int saved = errno;
    exit_guard::RestoreModes();
    StopByDefault(false, CatchSuspensionAtOnce, true);
    exit_guard::RetakeModes();
    errno = saved;
}

void CatchSuspensionAtOnce() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnSuspendAtOnce;
    // A read or a wait it interrupts goes on.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTSTP, &action, nullptr);
}

extern "C" void OnBreakSignal(int /*signal*/) {
    signal_state.break_raised = 1;
}

void RaiseBreak() {
    signal_state.break_raised = 1;
}

}  // namespace

void InstallSignalHandlers() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait for a key is interrupted, so Ctrl-Break takes effect at once.
    action.sa_handler = OnBreakSignal;
    sigaction(SIGINT, &action, nullptr);
    // A stop asked from outside (kill -TSTP) suspends as Ctrl-Z does, at the next key check.
    CatchSuspension();
    // SIGABRT is how std::terminate ends the program (an exception nobody caught), and abort
    // runs no exit handlers; SIGBUS and SIGSEGV are crashes, which put the terminal back and
    // still end the program by their signal. An ending signal that arrives during a repair
    // waits for its end (a crash cannot).
    exit_guard::InstallEndingHandlers(EndingActions);
    // A closed pipe on standard output is a failed console write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    // A file grown past the size limit (ulimit -f) is a failed write (EFBIG), which the repair
    // in progress rolls back, not a death midway through it.
    std::signal(SIGXFSZ, SIG_IGN);
    std::atexit(EndingActions);
}

void EndingSignalsAsBreak(bool in_worker) {
    exit_guard::EndAsAsked(
        RaiseBreak, in_worker ? exit_guard::Later::ask_again : exit_guard::Later::end_at_once);
}

void SuspendAtOnce() {
    CatchSuspensionAtOnce();
}

void SetLastWords(int fd, const char* bytes, std::size_t count) {
    signal_state.last_words_fd = -1;
    signal_state.last_words = bytes;
    signal_state.last_words_count = count;
    signal_state.last_words_fd = fd;
}

bool TakeBreakSignal() {
    if (signal_state.break_raised == 0) {
        return false;
    }
    signal_state.break_raised = 0;
    return true;
}

bool SuspendSignalRaised() {
    return signal_state.suspend_raised != 0;
}

void ForgetSuspendSignal() {
    signal_state.suspend_raised = 0;
}

void StopForSuspension(bool whole_job) {
    StopByDefault(whole_job, CatchSuspension, false);
}

}  // namespace velmo
