#include "driver/collection.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/drive_loop.h"
#include "driver/run_scan.h"
#include "machine/cp437.h"
#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "machine/host/terminal.h"
#include "machine/host/unique_fd.h"

namespace velmo {

namespace {

volatile std::sig_atomic_t break_requested = 0;

void OnBreak(int /*signal*/) {
    break_requested = 1;
}

struct Item {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    pid_t pid = -1;
    bool started = false;
    bool done = false;
    int code = 0;
    UniqueFd out;
    UniqueFd err;
    UniqueFd records;
};

UniqueFd Scratch(const char* name) {
    return UniqueFd(::memfd_create(name, MFD_CLOEXEC));
}

std::string ReadAll(int fd) {
    std::string text;
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        return text;
    }
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got <= 0) {
            break;
        }
        text.append(block, static_cast<std::size_t>(got));
    }
    return text;
}

void WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

// The child's part: one item, its output in the scratch files.
[[noreturn]] void RunChild(const CommandLine& line, const Item& item, bool digests,
                           ConsoleMode mode) {
    const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_input >= 0) {
        ::dup2(null_input, STDIN_FILENO);
    }
    ::dup2(item.out.get(), STDOUT_FILENO);
    ::dup2(item.err.get(), STDERR_FILENO);
    std::signal(SIGINT, SIG_DFL);
    int code = 0;
    ItemRecords records;
    records.item = item.path;
    auto parsed = ItemCommandLine(line, item.path);
    if (auto* early = std::get_if<EarlyExit>(&parsed)) {
        std::fputs(early->standard_error.c_str(), stderr);
        code = early->code;
        records.records.push_back(nlohmann::ordered_json{{"record", "problem"},
                                                         {"item", item.path},
                                                         {"drive", ""},
                                                         {"object", item.path},
                                                         {"kind", "unsupported"},
                                                         {"detail", "cannot be attached"}});
        records.problems = 1;
    } else {
        CommandLine child = std::get<CommandLine>(parsed);
        child.console = mode;
        ScanSettings settings;
        settings.item = true;
        settings.collect = true;
        settings.digests = digests;
        settings.item_name = item.path;
        settings.output_item = OutputItemPath(item.path);
        ScanOutcome outcome = RunScan(child, settings);
        code = outcome.code;
        if (!outcome.items.empty()) {
            records = std::move(outcome.items.front());
            for (std::size_t i = 1; i < outcome.items.size(); ++i) {
                for (auto& record : outcome.items[i].records) {
                    records.records.push_back(std::move(record));
                }
                records.findings += outcome.items[i].findings;
                records.problems += outcome.items[i].problems;
            }
        }
        if (code == exit_usage && records.problems == 0) {
            records.records.push_back(nlohmann::ordered_json{{"record", "problem"},
                                                             {"item", item.path},
                                                             {"drive", ""},
                                                             {"object", item.path},
                                                             {"kind", "unsupported"},
                                                             {"detail", "cannot be opened"}});
            records.problems = 1;
        }
    }
    WriteAll(item.records.get(), ReportFile::ItemLines(records, code));
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
}

// The counts of an item's record line (the last line of its records).
struct ItemCounts {
    int findings = 0;
    int problems = 0;
    int verdict = 0;
};

ItemCounts CountsOf(const std::string& lines) {
    ItemCounts counts;
    std::size_t end = lines.size();
    if (end > 0 && lines[end - 1] == '\n') {
        --end;
    }
    const std::size_t start = lines.rfind('\n', end == 0 ? 0 : end - 1);
    const std::string last = lines.substr(start == std::string::npos ? 0 : start + 1,
                                          end - (start == std::string::npos ? 0 : start + 1));
    const nlohmann::ordered_json record = nlohmann::ordered_json::parse(last, nullptr, false);
    if (record.is_object() && record.value("record", "") == "item") {
        counts.findings = record.value("findings", 0);
        counts.problems = record.value("problems", 0);
        counts.verdict = record.value("verdict", 0);
    }
    return counts;
}

}  // namespace

std::string OutputItemPath(const std::string& path) {
    std::string result;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty() || part == "." || part == "..") {
            continue;
        }
        if (!result.empty()) {
            result += '/';
        }
        result += part;
    }
    return result;
}

int RunCollection(const CommandLine& line, ReportFile* report) {
    std::vector<Item> items(line.items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].path = line.items[i];
        struct stat status {};
        if (::stat(items[i].path.c_str(), &status) == 0) {
            items[i].device = status.st_dev;
            items[i].inode = status.st_ino;
        }
    }

    // The banner, once, on the run's own console.
    const ConsoleMode mode = line.console.value_or(
        isatty(STDOUT_FILENO) != 0 ? ConsoleMode::terminal : ConsoleMode::plain);
    // A terminal shows each item's rows in turn; the items write finished rows.
    const ConsoleMode item_mode = mode == ConsoleMode::terminal ? ConsoleMode::plain : mode;
    HostProgram program({});
    TerminalOptions options;
    options.mode = mode;
    options.quiet = line.quiet;
    options.batch = true;
    HostTerminal terminal(options, program);
    HostDos dos(stderr);
    HostDisks disks;
    NoMemory memory;
    Machine machine{disks, memory, dos, terminal, terminal, terminal, program};
    WriteRunBanner(machine);
    if (mode != ConsoleMode::terminal) {
        terminal.Finish();
    }
    std::fflush(stdout);
    std::fflush(stderr);

    struct sigaction on_break {};
    on_break.sa_handler = OnBreak;
    sigemptyset(&on_break.sa_mask);
    ::sigaction(SIGINT, &on_break, nullptr);

    const bool digests = report != nullptr;
    std::size_t next_start = 0;
    std::size_t next_emit = 0;
    std::size_t running = 0;
    bool broken = false;
    int first_code = 0;
    RunTotals totals;
    while (next_emit < items.size()) {
        // Start what may start: in input order, never two items on the same file at once.
        while (!broken && break_requested == 0 && running < line.jobs &&
               next_start < items.size()) {
            Item& item = items[next_start];
            bool shared = false;
            for (std::size_t j = next_emit; j < next_start; ++j) {
                shared = shared || (!items[j].done && items[j].device == item.device &&
                                    items[j].inode == item.inode && item.inode != 0);
            }
            if (shared) {
                break;
            }
            item.out = Scratch("velmo-item-out");
            item.err = Scratch("velmo-item-err");
            item.records = Scratch("velmo-item-records");
            // Nothing buffered may be written twice: the report's lines least of all.
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                RunChild(line, item, digests, item_mode);
            }
            item.started = true;
            if (pid < 0) {
                item.done = true;
                item.code = exit_usage;
            } else {
                item.pid = pid;
                ++running;
            }
            ++next_start;
        }
        if (break_requested != 0 && !broken) {
            broken = true;
            for (Item& item : items) {
                if (item.started && !item.done && item.pid > 0) {
                    ::kill(item.pid, SIGINT);
                }
            }
        }
        // Give out, in order, what has ended.
        while (next_emit < items.size() && items[next_emit].done) {
            Item& item = items[next_emit];
            const std::string out = ReadAll(item.out.get());
            if (mode == ConsoleMode::terminal) {
                std::stringstream rows(out);
                std::string row;
                while (std::getline(rows, row)) {
                    (void)terminal.WriteText(Utf8ToCp437(row));
                    (void)terminal.EndLine();
                }
            } else {
                std::fflush(stdout);
                WriteAll(STDOUT_FILENO, out);
            }
            std::fflush(stderr);
            WriteAll(STDERR_FILENO, ReadAll(item.err.get()));
            std::string records = ReadAll(item.records.get());
            if (records.empty()) {
                ItemRecords ended;
                ended.item = item.path;
                ended.records.push_back(nlohmann::ordered_json{
                    {"record", "problem"},
                    {"item", item.path},
                    {"drive", ""},
                    {"object", item.path},
                    {"kind", "interrupted"},
                    {"detail", "the item's run ended with code " + std::to_string(item.code)}});
                ended.problems = 1;
                records = ReportFile::ItemLines(ended, item.code);
            }
            const ItemCounts counts = CountsOf(records);
            totals.Add(counts.findings, counts.problems, counts.verdict);
            if (report != nullptr) {
                report->WriteLines(records);
            }
            if (first_code == 0 && item.code != 0) {
                first_code = item.code;
            }
            if (item.code == exit_break) {
                broken = true;
            }
            item.out = UniqueFd();
            item.err = UniqueFd();
            item.records = UniqueFd();
            ++next_emit;
            if (item.code == exit_break) {
                break;
            }
        }
        // After Ctrl-Break: the items before the one it ended are given out, nothing after.
        const bool ended_by_break = next_emit > 0 && items[next_emit - 1].code == exit_break;
        const bool nothing_more =
            broken && (next_emit >= items.size() || !items[next_emit].started);
        if (ended_by_break || nothing_more || (running == 0 && next_start >= items.size())) {
            if (running == 0 || ended_by_break || nothing_more) {
                break;
            }
        }
        if (running == 0) {
            continue;
        }
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (Item& item : items) {
            if (item.pid == ended && !item.done) {
                item.done = true;
                item.code = WIFEXITED(status) ? WEXITSTATUS(status)
                                              : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
                --running;
            }
        }
    }
    // Nothing started is left running.
    for (Item& item : items) {
        if (item.started && !item.done && item.pid > 0) {
            int status = 0;
            ::waitpid(item.pid, &status, 0);
        }
    }
    if (mode == ConsoleMode::terminal) {
        terminal.Finish();
    }
    const int code = broken ? exit_break : (line.verdict ? totals.verdict : first_code);
    if (report != nullptr) {
        report->WriteSummary(totals, code);
    }
    return code;
}

}  // namespace velmo
