// The signals of the process: SIGINT raises Ctrl-Break, SIGTSTP a suspension taken at the next
// key check, SIGPIPE and SIGXFSZ make a closed output or a file past its size limit a failed
// write, and the ending signals and exit run
// the ending actions: the remembered modes put back, what the other modules added with
// exit_guard::AddEndingAction (the terminal's held output and settings), and the last words.
#pragma once

#include <cstddef>

namespace velmo {

// Installs the handlers, once for the process (a process that runs many scans keeps them, and
// registers its exit actions once). Not for signal handlers.
void InstallSignalHandlers();

// Bytes written to `fd` when the program ends without unwinding (an ending signal, an uncaught
// exception, exit()): the last words to a machine that must not be left stopped. `bytes` must
// outlive the program; fd -1 takes them back.
void SetLastWords(int fd, const char* bytes, std::size_t count);

// From now on the first ending signal (SIGTERM, SIGHUP, SIGQUIT) raises Ctrl-Break, so that the
// run ends as Ctrl-Break ends it, with its report and last lines; exit_guard::EndByAskedSignal
// then ends the program by that signal. A second one ends the program at once; in a worker of a
// collection (`in_worker`) it raises Ctrl-Break again, since the run's own process, reached by
// the same signal, passes it on to the worker, and decides itself how the run ends.
void EndingSignalsAsBreak(bool in_worker = false);

// True once when SIGINT arrived since the last call.
[[nodiscard]] bool TakeBreakSignal();
// True when SIGTSTP arrived since the last ForgetSuspendSignal.
[[nodiscard]] bool SuspendSignalRaised();
// The suspension SIGTSTP asked for is being taken.
void ForgetSuspendSignal();
// From now on SIGTSTP stops the process at once, in its handler, instead of at the next key
// check: the remembered modes put back first and taken again once the process is resumed. For
// a process that reads no key (a worker of a collection): it stops with the job that is
// stopped and goes on with the SIGCONT that resumes the job, never after it. Not for signal
// handlers.
void SuspendAtOnce();
// Stops the process as SIGTSTP does by default, and catches SIGTSTP again once the process is
// taken up again (or was never stopped, in a process group without job control). With whole_job the
// whole process group stops, as the terminal's own Ctrl-Z would have stopped it (a shell that runs
// velmo inside the job stops with it).
void StopForSuspension(bool whole_job);

}  // namespace velmo
