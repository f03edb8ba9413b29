// --each: every path a run of its own, in a process of its own, N at once; what each prints
// and reports is kept whole and given out in the order the paths were given.
#pragma once

#include <memory>
#include <string>

#include "driver/command_line.h"
#include "driver/report_file.h"
#include "machine/result.h"

namespace velmo {

// The items of a line and the workers that run them.
class Collection;
struct CollectionEnd {
    void operator()(Collection* collection) const;
};
using CollectionHandle = std::unique_ptr<Collection, CollectionEnd>;

// Starts the workers of a line at once and looks up its paths, each worker a share of them,
// before anything is read: a path that does not exist is a command-line error, whose text
// is a whole line.
Result<CollectionHandle, HostError> StartCollection(CommandLine line);

// Runs every item; returns the program's exit code. Ctrl-Break and the ending signals
// (SIGTERM, SIGHUP, SIGQUIT) end the run alike: every item begun is given out whole, with
// what it had done, and the summary follows; the code is 255, or 128 + the ending signal.
int RunCollection(Collection& collection, ReportFile* report);

// Once the report is closed: a run that an ending signal ended ends by that signal, as any
// run of velmo does. Returns when none came.
void EndByCollectionSignal();

// The path below an output directory that an item's objects go to: the path as given,
// without a leading "/" and without "." and ".." parts.
std::string OutputItemPath(const std::string& path);

}  // namespace velmo
