// Every way out of the program puts back what velmo changed for its examination: the modes of
// host files made writable, the terminal, the last words to a held machine. An ending signal
// that arrives during a repair waits until the repair is complete or rolled back.
//
// Everything here is safe to call from a signal handler except where it says otherwise.
#pragma once

#include <sys/types.h>

namespace velmo::exit_guard {

// Remembers that the file `host_name` in directory `directory_fd` had `old_mode` before velmo
// changed it; the directory is duplicated, so the caller's descriptor may close. Returns a
// token for Forget, or -1 when nothing more can be remembered (the caller must then not change
// the mode). Not for signal handlers.
int RememberMode(int directory_fd, const char* host_name, mode_t old_mode);
// The mode was put back (or the file is gone): nothing to do on the way out. Not for signal
// handlers.
void Forget(int token);
// Puts back every remembered mode now.
void RestoreModes();
// Makes every remembered file writable by its owner again, as velmo made it for the
// examination: after RestoreModes, when the program is taken up again after a suspension.
void RetakeModes();

// A repair is in progress while at least one critical section is open: an ending signal
// (SIGTERM, SIGHUP, SIGQUIT) is then held until the last one closes, and then takes effect.
void EnterCritical();
void LeaveCritical();
[[nodiscard]] bool InCritical();

// Adds `action` to what every way out runs after the modes are put back (the terminal's held
// output and settings): the actions run in the order added, by RunEndingActions. Each one must
// be safe in a signal handler. Returns false when no more can be added. Not for signal
// handlers.
bool AddEndingAction(void (*action)());
// Runs the actions added.
void RunEndingActions();

// Installs the handlers of the ending signals (SIGTERM, SIGHUP, SIGQUIT, and SIGABRT, SIGBUS
// and SIGSEGV, which are never held): each puts back the remembered modes, runs `actions` (the
// terminal and the other last words) and ends the program by the same signal, so that a crash
// stays a crash. SIGBUS and SIGSEGV are handled on a stack of their own (the fault may be the
// stack's end). Not for signal handlers.
void InstallEndingHandlers(void (*actions)());

// From now on the first ending signal (SIGTERM, SIGHUP, SIGQUIT) asks the run to end through
// `ask` (safe in a signal handler: it raises Ctrl-Break), so that the run ends as a Ctrl-Break
// ends it, its report and last lines written; a second one ends the program at once.
// EndByAskedSignal then ends the program by the signal that asked. With Later::ask_again a later
// one asks again instead (a process whose own ending another process governs, which may pass the
// same signal on). Not for signal handlers.
enum class Later { end_at_once, ask_again };
void EndAsAsked(void (*ask)(), Later later = Later::end_at_once);
// Ends the program by `signal` as that signal would have ended it (the shell sees it), the
// remembered modes put back and the ending actions run first.
[[noreturn]] void EndBy(int signal);
// The ending signal that asked the run to end (0: none did).
[[nodiscard]] int AskedEnding();
// Ends the program by the signal that asked the run to end, as that signal would have ended it
// (the shell sees it); nothing when none did. Not for signal handlers.
void EndByAskedSignal();

class CriticalSection {
public:
    CriticalSection() { EnterCritical(); }
    ~CriticalSection() { LeaveCritical(); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
};

}  // namespace velmo::exit_guard
