// Faults injected into the real binary: runs of velmo with the fault shim preloaded, which
// counts every call by which velmo changes a file (tests/support/fault_shim.c says which) and
// can end velmo at the entry of the Nth, as a kill at that moment would; and runs that are sent
// a real signal after a delay.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/run_velmo.h"

namespace velmo::test {

// The exit code of a run that the shim ended at a counted call.
inline constexpr int killed_exit_code = 137;

// The path of the shim library.
[[nodiscard]] std::string FaultShim();

// The options with the shim preloaded only to fix the wall clock at `seconds` after the epoch:
// two runs then write the same time stamps (a FAT directory entry takes the time of its
// file's last write), whatever second each runs in.
[[nodiscard]] RunOptions WithFixedClock(const RunOptions& options, std::int64_t seconds);

// One line of the shim's trace.
struct CountedCall {
    std::uint64_t number = 0;
    std::string name;     // the function called: "pwrite", "ftruncate", "renameat", ...
    std::string target;   // the host path it was called on, for messages
    bool killed = false;  // the call at which the run was ended (not made)
};

// Reads a trace the shim wrote ("N name target [killed]" a line); none when the file is absent.
[[nodiscard]] std::vector<CountedCall> ReadTrace(const std::filesystem::path& trace);

struct TracedRun {
    RunResult run;
    std::vector<CountedCall> calls;
};

// Runs velmo under the shim without ending it, and returns what it did with every counted call
// in order.
TracedRun TraceRun(const std::vector<std::string>& arguments, const RunOptions& options = {});
// The names of the counted calls of that run, in order.
std::vector<std::string> TraceWrites(const std::vector<std::string>& arguments,
                                     const RunOptions& options = {});

// Runs velmo under the shim with VELMO_FAULT_AT=kill_at: the kill_at-th counted call (from 1)
// is not made, and velmo ends there with killed_exit_code. The trace of the calls made up to
// it (the last one marked killed) comes back too.
TracedRun RunVelmoKilledAt(const std::vector<std::string>& arguments, std::uint64_t kill_at,
                           const RunOptions& options = {});

// Any program under the shim (the program looked up as RunTool does), ended at its kill_at-th
// counted call unless kill_at is 0: for tests of the shim itself.
TracedRun TraceTool(const std::vector<std::string>& command, std::uint64_t kill_at = 0);

// "3 pwrite /tmp/x/disk.img": a call for messages.
[[nodiscard]] std::string Describe(const CountedCall& call);

// A run of velmo that is sent a signal.
struct SignalledRun {
    RunResult run;  // exit_code as RunTool gives it: 128 + the signal when ended by one
    bool ended_by_signal = false;
    int signal_number = 0;                // the signal that ended it, when one did
    bool exited_before_signal = false;    // velmo had already ended when the signal was due
    std::chrono::microseconds elapsed{};  // from the start to the end of velmo
    // velmo had not ended a minute after it was acted on, and every process of its session
    // was killed.
    bool hung = false;
};

// Starts velmo in a scratch directory of its own (so paths must be absolute; standard input
// options.standard_input, the output collected),
// sends it `signal_number` after `delay` unless it has ended by then, and waits for its end.
// With `after_output`, the delay counts from the moment its standard output first holds that
// text (a run too quick for any fixed delay is signalled in the middle all the same). velmo
// runs in a session of its own; `reaches` says whether the signal goes to velmo alone or to
// every process of it (as a terminal's keys, a job's cancelling or `kill -- -PGID` send it).
enum class SignalReaches { velmo_alone, whole_group };
SignalledRun RunVelmoSignalled(const std::vector<std::string>& arguments,
                               std::chrono::microseconds delay, int signal_number,
                               const RunOptions& options = {}, const std::string& after_output = {},
                               SignalReaches reaches = SignalReaches::velmo_alone);

// Starts velmo as RunVelmoSignalled does and, once its standard output holds after_output
// (at once when empty), calls act with velmo's process id (the leader of its session and of its
// process group); then waits for velmo's end, as RunVelmoSignalled does.
SignalledRun RunVelmoActedOn(const std::vector<std::string>& arguments,
                             const std::function<void(pid_t)>& act, const RunOptions& options = {},
                             const std::string& after_output = {});

// The processes whose parent is pid, from /proc.
[[nodiscard]] std::vector<pid_t> ChildrenOf(pid_t pid);
// Waits at most `time` for the process pid to be gone or a zombie; true when it is.
bool GoneWithin(pid_t pid, std::chrono::milliseconds time);

}  // namespace velmo::test
