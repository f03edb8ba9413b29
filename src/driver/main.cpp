// velmo: the program's entry on a Linux host.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "driver/collection.h"
#include "driver/command_line.h"
#include "driver/report_file.h"
#include "driver/run_scan.h"
#include "machine/host/backup_restore.h"
#include "machine/host/exit_guard.h"
#include "machine/host/signals.h"

namespace {

// A standard descriptor the caller closed (`>&-`) is held by one that fails as the closed one
// does (standard input write-only, the others read-only, on /dev/null): nothing velmo opens
// later (a drive's image, the report, a worker's socket) takes its number and gets the console
// written into it, and a console write still fails, as the run-time error it is.
void HoldClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        const int held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
        if (held >= 0 && held != fd) {
            (void)::dup2(held, fd);
            ::close(held);
        }
    }
}

// The run of the drives on the command line, its report written: the exit code.
int RunSingle(const velmo::CommandLine& line, velmo::ReportFile* report) {
    using namespace velmo;
    ScanSettings settings;
    settings.collect = report != nullptr || line.verdict;
    settings.digests = report != nullptr;
    // SIGTERM, SIGHUP or SIGQUIT ends the run as Ctrl-Break does, its report and the line
    // that names its backup written, and then the program by that signal.
    EndingSignalsAsBreak();
    ScanOutcome outcome = RunScan(line, settings);
    const int asked = exit_guard::AskedEnding();
    if (asked != 0 && outcome.code == exit_break) {
        outcome.code = 128 + asked;
    }
    int code = outcome.code;
    RunTotals totals;
    for (const ItemRecords& item : outcome.items) {
        totals.Add(item.findings, item.problems, item.Verdict());
    }
    if (line.verdict && code != exit_usage && code != exit_break && asked == 0) {
        code = totals.verdict;
    }
    if (report != nullptr) {
        for (const ItemRecords& item : outcome.items) {
            report->WriteLines(ReportFile::ItemLines(item, outcome.code));
        }
        report->WriteSummary(totals, code);
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmo;
    HoldClosedStandardDescriptors();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    auto parsed = ParseCommandLine(arguments);
    if (const auto* early = std::get_if<EarlyExit>(&parsed)) {
        std::fputs(early->standard_output.c_str(), stdout);
        // The help or the version that cannot be written whole (a full disk, a closed
        // standard output) is no success.
        if (!early->standard_output.empty() && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
            std::fprintf(stderr, "velmo: standard output: %s\n", std::strerror(errno));
            return exit_usage;
        }
        std::fputs(early->standard_error.c_str(), stderr);
        return early->code;
    }
    CommandLine& line = std::get<CommandLine>(parsed);
    if (line.restore_dir) {
        return RestoreBackup(*line.restore_dir, stdout, stderr);
    }
    // Under --each the workers start first, before the report is opened, and look up the
    // paths; the collection takes the line.
    CollectionHandle collection;
    if (line.each) {
        CommandLine options;
        options.report_file = line.report_file;
        options.verdict = line.verdict;
        auto started = StartCollection(std::move(line));
        if (!started.ok()) {
            std::fputs(started.error().text.c_str(), stderr);
            return exit_usage;
        }
        collection = std::move(started.value());
        line = std::move(options);
    }

    std::unique_ptr<ReportFile> report;
    if (line.report_file) {
        auto opened = ReportFile::Open(*line.report_file);
        if (!opened.ok()) {
            std::fprintf(stderr, "velmo: --report %s: %s\n", line.report_file->c_str(),
                         opened.error().text.c_str());
            return exit_usage;
        }
        report = std::move(opened.value());
        report->WriteRun(arguments);
    }
    int code = 0;
    if (collection) {
        code = RunCollection(*collection, report.get());
    } else {
        code = RunSingle(line, report.get());
    }
    if (report && !report->Close()) {
        std::fprintf(stderr, "velmo: --report %s: could not be written whole\n",
                     line.report_file->c_str());
        // The verdict replaces the DOS code, never this one.
        if (code == 0 || (line.verdict && code != exit_break)) {
            code = exit_usage;
        }
    }
    if (collection) {
        EndByCollectionSignal();
    } else {
        std::fflush(nullptr);
        exit_guard::EndByAskedSignal();
    }
    return code;
}
