#include "machine/host/exit_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace velmo::exit_guard {

namespace {

// A file whose mode velmo changed. The file itself is held by an O_PATH descriptor, so the
// mode goes back to this very file even if its name was taken by another since; chmod through
// /proc/self/fd reaches it from a signal handler.
struct ModeSlot {
    volatile std::sig_atomic_t used = 0;
    int file_fd = -1;
    int directory_fd = -1;
    mode_t mode = 0;
    std::array<char, 32> proc_path{};
    std::array<char, NAME_MAX + 1> name{};
};

// The stack the fault handlers run on: room for the handler and the last words.
constexpr std::size_t fault_stack_bytes = std::size_t{64} * 1024;

// One file is examined at a time; a few more slots leave room.
constexpr std::size_t slot_count = 8;
// The ending actions other modules add.
constexpr std::size_t ending_action_count = 4;

struct GuardState {
    std::array<ModeSlot, slot_count> slots;
    volatile std::sig_atomic_t critical_depth = 0;
    volatile std::sig_atomic_t pending_signal = 0;
    void (*actions)() = nullptr;
    std::array<void (*volatile)(), ending_action_count> added{};
    volatile std::sig_atomic_t added_count = 0;
    // How the first ending signal asks the run to end as Ctrl-Break ends it (nullptr: it ends
    // the program at once), and the signal that asked.
    void (*volatile ask)() = nullptr;
    volatile std::sig_atomic_t asked = 0;
    // A later one asks again instead of ending the program at once.
    volatile std::sig_atomic_t later_ones_ask = 0;
};
GuardState state;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void PutBack(ModeSlot& slot) {
    if (slot.file_fd >= 0 && ::chmod(slot.proc_path.data(), slot.mode) == 0) {
        return;
    }
    // Without /proc the name is all there is; it is not followed if it became a link.
    if (slot.directory_fd >= 0) {
        ::fchmodat(slot.directory_fd, slot.name.data(), slot.mode, 0);
    }
}

// Signals that cannot wait: returning from a fault's handler would fault again.
bool Held(int signal) {
    return signal != SIGABRT && signal != SIGBUS && signal != SIGSEGV;
}

extern "C" void OnEndingSignal(int signal) {
    if (Held(signal) && state.ask != nullptr && (state.asked == 0 || state.later_ones_ask != 0)) {
        if (state.asked == 0) {
            state.asked = signal;
        }
        state.ask();
        return;
    }
    if (Held(signal) && state.critical_depth > 0) {
        state.pending_signal = signal;
        return;
    }
    EndBy(signal);
}

}  // namespace

void EndBy(int signal) {
    RestoreModes();
    if (state.actions != nullptr) {
        state.actions();
    }
    std::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signal);
    _exit(128 + signal);
}

int RememberMode(int directory_fd, const char* host_name, mode_t old_mode) {
    if (std::strlen(host_name) > NAME_MAX) {
        return -1;
    }
    for (std::size_t index = 0; index < slot_count; ++index) {
        ModeSlot& slot = state.slots[index];
        if (slot.used != 0) {
            continue;
        }
        slot.directory_fd = ::fcntl(directory_fd, F_DUPFD_CLOEXEC, 0);
        slot.file_fd = ::openat(directory_fd, host_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (slot.directory_fd < 0 && slot.file_fd < 0) {
            return -1;
        }
        std::snprintf(slot.proc_path.data(), slot.proc_path.size(), "/proc/self/fd/%d",
                      slot.file_fd);
        std::snprintf(slot.name.data(), slot.name.size(), "%s", host_name);
        slot.mode = old_mode;
        slot.used = 1;
        return static_cast<int>(index);
    }
    return -1;
}

void Forget(int token) {
    if (token < 0 || static_cast<std::size_t>(token) >= slot_count) {
        return;
    }
    ModeSlot& slot = state.slots[static_cast<std::size_t>(token)];
    slot.used = 0;
    if (slot.file_fd >= 0) {
        ::close(slot.file_fd);
    }
    if (slot.directory_fd >= 0) {
        ::close(slot.directory_fd);
    }
    slot.file_fd = -1;
    slot.directory_fd = -1;
}

void RetakeModes() {
    for (ModeSlot& slot : state.slots) {
        if (slot.used == 0) {
            continue;
        }
        // The only change velmo makes to a mode is the owner's write permission.
        const mode_t writable = slot.mode | S_IWUSR;
        if (slot.file_fd >= 0 && ::chmod(slot.proc_path.data(), writable) == 0) {
            continue;
        }
        if (slot.directory_fd >= 0) {
            ::fchmodat(slot.directory_fd, slot.name.data(), writable, 0);
        }
    }
}

void RestoreModes() {
    for (ModeSlot& slot : state.slots) {
        if (slot.used != 0) {
            PutBack(slot);
        }
    }
}

void EnterCritical() {
    state.critical_depth = state.critical_depth + 1;
}

void LeaveCritical() {
    if (state.critical_depth > 0) {
        state.critical_depth = state.critical_depth - 1;
    }
    if (state.critical_depth == 0 && state.pending_signal != 0) {
        const int signal = state.pending_signal;
        state.pending_signal = 0;
        EndBy(signal);
    }
}

bool InCritical() {
    return state.critical_depth > 0;
}

bool AddEndingAction(void (*action)()) {
    const auto count = static_cast<std::size_t>(state.added_count);
    if (count == ending_action_count) {
        return false;
    }
    state.added[count] = action;
    state.added_count = static_cast<std::sig_atomic_t>(count + 1);
    return true;
}

void RunEndingActions() {
    const auto count = static_cast<std::size_t>(state.added_count);
    for (std::size_t index = 0; index < count; ++index) {
        state.added[index]();
    }
}

void EndAsAsked(void (*ask)(), Later later) {
    state.later_ones_ask = later == Later::ask_again ? 1 : 0;
    state.ask = ask;
}

int AskedEnding() {
    return state.asked;
}

void EndByAskedSignal() {
    if (state.asked != 0) {
        EndBy(state.asked);
    }
}

void InstallEndingHandlers(void (*actions)()) {
    state.actions = actions;
    // The stack of the fault handlers: a SIGSEGV may come from the end of the program's own.
    static std::array<char, fault_stack_bytes> fault_stack{};
    stack_t alternate{};
    alternate.ss_sp = fault_stack.data();
    alternate.ss_size = fault_stack.size();
    const bool own_stack = ::sigaltstack(&alternate, nullptr) == 0;
    constexpr std::array<int, 6> ending = {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGBUS, SIGSEGV};
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnEndingSignal;
    // Every ending signal waits while another's handler runs.
    for (int signal : ending) {
        sigaddset(&action.sa_mask, signal);
    }
    for (int signal : ending) {
        action.sa_flags = (signal == SIGBUS || signal == SIGSEGV) && own_stack ? SA_ONSTACK : 0;
        sigaction(signal, &action, nullptr);
    }
}

}  // namespace velmo::exit_guard
