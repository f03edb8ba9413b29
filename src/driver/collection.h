// --each: every path a run of its own, in a process of its own, N at once; what each prints
// and reports is kept whole and given out in the order the paths were given.
#pragma once

#include "driver/command_line.h"
#include "driver/report_file.h"

namespace velmo {

// Runs every item of the line; returns the program's exit code.
int RunCollection(const CommandLine& line, ReportFile* report);

// The path below an output directory that an item's objects go to: the path as given,
// without a leading "/" and without "." and ".." parts.
std::string OutputItemPath(const std::string& path);

}  // namespace velmo
