#include "driver/collection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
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
    bool started = false;
    bool done = false;
    int code = 0;
    std::string out;
    std::string err;
    std::string records;
};

UniqueFd Scratch(const char* name) {
    return UniqueFd(::memfd_create(name, MFD_CLOEXEC));
}

// Reads what a scratch file holds and empties it for the next item.
std::string TakeAll(int fd) {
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
    (void)::ftruncate(fd, 0);
    (void)::lseek(fd, 0, SEEK_SET);
    return text;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, bytes + done, size - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

void WriteAll(int fd, const std::string& text) {
    (void)WriteAll(fd, text.data(), text.size());
}

bool ReadExactly(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// What a worker sends back of an item: the item's number, its exit code, and the sizes of its
// console output, its standard error and its report records, which follow.
struct ItemHeader {
    std::uint32_t index = 0;
    std::int32_t code = 0;
    std::uint64_t out_bytes = 0;
    std::uint64_t err_bytes = 0;
    std::uint64_t records_bytes = 0;
};

// One item, in the worker: attached alone, scanned once; its records as report lines.
std::string RunOneItem(const CommandLine& line, const std::string& path, bool digests,
                       ConsoleMode mode, int& code) {
    code = 0;
    ItemRecords records;
    records.item = path;
    const auto unsupported = [&records, &path](const std::string& detail) {
        records.records.push_back(nlohmann::ordered_json{{"record", "problem"},
                                                         {"item", path},
                                                         {"drive", ""},
                                                         {"object", path},
                                                         {"kind", "unsupported"},
                                                         {"detail", detail}});
        records.problems += 1;
    };
    auto parsed = ItemCommandLine(line, path);
    if (auto* early = std::get_if<EarlyExit>(&parsed)) {
        std::fputs(early->standard_error.c_str(), stderr);
        code = early->code;
        unsupported("cannot be attached");
    } else {
        CommandLine child = std::get<CommandLine>(parsed);
        child.console = mode;
        ScanSettings settings;
        settings.item = true;
        settings.collect = true;
        settings.digests = digests;
        settings.item_name = path;
        settings.output_item = OutputItemPath(path);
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
            unsupported("cannot be opened");
        }
    }
    return ReportFile::ItemLines(records, code);
}

// A worker: takes item numbers from its socket, runs each item in turn with its console and
// standard error in scratch files, and sends back what each gave. Ends when the socket does.
[[noreturn]] void RunWorker(const CommandLine& line, const std::vector<Item>& items, int socket,
                            bool digests, ConsoleMode mode) {
    const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_input >= 0) {
        ::dup2(null_input, STDIN_FILENO);
    }
    std::signal(SIGINT, SIG_DFL);
    const UniqueFd out = Scratch("velmo-item-out");
    const UniqueFd err = Scratch("velmo-item-err");
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(err.get(), STDERR_FILENO);
    std::uint32_t index = 0;
    while (ReadExactly(socket, &index, sizeof index) && index < items.size()) {
        int code = 0;
        const std::string records = RunOneItem(line, items[index].path, digests, mode, code);
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string out_text = TakeAll(STDOUT_FILENO);
        const std::string err_text = TakeAll(STDERR_FILENO);
        ItemHeader header;
        header.index = index;
        header.code = code;
        header.out_bytes = out_text.size();
        header.err_bytes = err_text.size();
        header.records_bytes = records.size();
        if (!WriteAll(socket, &header, sizeof header) ||
            !WriteAll(socket, out_text.data(), out_text.size()) ||
            !WriteAll(socket, err_text.data(), err_text.size()) ||
            !WriteAll(socket, records.data(), records.size())) {
            break;
        }
        if (code == exit_break) {
            break;
        }
    }
    std::fflush(nullptr);
    ::_exit(0);
}

struct Worker {
    pid_t pid = -1;
    UniqueFd socket;
    std::optional<std::size_t> item;  // the item it runs now
};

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
    // No key is read: the terminal stays as it is, so that Ctrl-C reaches every item as the
    // signal it is.
    options.input_fd = -1;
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
    std::vector<Worker> workers(
        std::min<std::size_t>(line.jobs, std::max<std::size_t>(items.size(), 1)));
    const auto start_worker = [&](Worker& worker) {
        int sockets[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
            return false;
        }
        // Nothing buffered may be written twice: the report's lines least of all.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(sockets[0]);
            // Another worker's socket held here would keep that worker from seeing its end.
            for (Worker& other : workers) {
                if (other.socket.valid()) {
                    ::close(other.socket.get());
                }
            }
            RunWorker(line, items, sockets[1], digests, item_mode);
        }
        ::close(sockets[1]);
        if (pid < 0) {
            ::close(sockets[0]);
            return false;
        }
        worker.pid = pid;
        worker.socket = UniqueFd(sockets[0]);
        worker.item.reset();
        return true;
    };
    const auto stop_worker = [](Worker& worker) {
        if (worker.pid <= 0) {
            return 0;
        }
        worker.socket = UniqueFd();
        int status = 0;
        while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
        }
        worker.pid = -1;
        return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
    };

    std::size_t next_start = 0;
    std::size_t next_emit = 0;
    bool broken = false;
    bool forwarded_break = false;
    int first_code = 0;
    RunTotals totals;
    while (next_emit < items.size()) {
        if (break_requested != 0 && !forwarded_break) {
            broken = true;
            forwarded_break = true;
            for (Worker& worker : workers) {
                if (worker.pid > 0 && worker.item) {
                    ::kill(worker.pid, SIGINT);
                }
            }
        }
        // Hand out what may start: in input order, never two items on the same file at once.
        for (Worker& worker : workers) {
            if (broken || next_start >= items.size() || worker.item) {
                continue;
            }
            Item& item = items[next_start];
            bool shared = false;
            for (std::size_t j = next_emit; j < next_start; ++j) {
                shared = shared || (!items[j].done && item.inode != 0 &&
                                    items[j].device == item.device && items[j].inode == item.inode);
            }
            if (shared) {
                break;
            }
            if (worker.pid <= 0 && !start_worker(worker)) {
                item.started = true;
                item.done = true;
                item.code = exit_usage;
                ++next_start;
                continue;
            }
            const auto index = static_cast<std::uint32_t>(next_start);
            if (!WriteAll(worker.socket.get(), &index, sizeof index)) {
                (void)stop_worker(worker);
                continue;
            }
            item.started = true;
            worker.item = next_start;
            ++next_start;
        }
        // Give out, in order, what has ended.
        while (next_emit < items.size() && items[next_emit].done) {
            Item& item = items[next_emit];
            if (mode == ConsoleMode::terminal) {
                std::stringstream rows(item.out);
                std::string row;
                while (std::getline(rows, row)) {
                    (void)terminal.WriteText(Utf8ToCp437(row));
                    (void)terminal.EndLine();
                }
            } else {
                std::fflush(stdout);
                WriteAll(STDOUT_FILENO, item.out);
            }
            std::fflush(stderr);
            WriteAll(STDERR_FILENO, item.err);
            if (item.records.empty()) {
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
                item.records = ReportFile::ItemLines(ended, item.code);
            }
            const ItemCounts counts = CountsOf(item.records);
            totals.Add(counts.findings, counts.problems, counts.verdict);
            if (report != nullptr) {
                report->WriteLines(item.records);
            }
            if (first_code == 0 && item.code != 0) {
                first_code = item.code;
            }
            item.out.clear();
            item.err.clear();
            item.records.clear();
            ++next_emit;
            if (item.code == exit_break) {
                broken = true;
                break;
            }
        }
        const bool ended_by_break = next_emit > 0 && items[next_emit - 1].code == exit_break;
        const bool nothing_more =
            broken && (next_emit >= items.size() || !items[next_emit].started);
        if (ended_by_break || nothing_more || next_emit >= items.size()) {
            break;
        }
        // Wait for a worker to send back an item.
        std::vector<pollfd> waiting;
        std::vector<Worker*> waited;
        for (Worker& worker : workers) {
            if (worker.pid > 0 && worker.item) {
                waiting.push_back(pollfd{worker.socket.get(), POLLIN, 0});
                waited.push_back(&worker);
            }
        }
        if (waiting.empty()) {
            continue;
        }
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            continue;  // a signal: the loop looks at it
        }
        for (std::size_t w = 0; w < waiting.size(); ++w) {
            if (waiting[w].revents == 0) {
                continue;
            }
            Worker& worker = *waited[w];
            Item& item = items[*worker.item];
            ItemHeader header;
            bool whole = ReadExactly(worker.socket.get(), &header, sizeof header) &&
                         header.index == *worker.item;
            if (whole) {
                item.out.resize(header.out_bytes);
                item.err.resize(header.err_bytes);
                item.records.resize(header.records_bytes);
                whole = ReadExactly(worker.socket.get(), item.out.data(), item.out.size()) &&
                        ReadExactly(worker.socket.get(), item.err.data(), item.err.size()) &&
                        ReadExactly(worker.socket.get(), item.records.data(), item.records.size());
            }
            if (whole) {
                item.code = header.code;
                if (item.code == exit_break) {
                    (void)stop_worker(worker);
                }
            } else {
                // The worker ended inside the item (a signal, a crash): the item says so, and
                // a new worker takes the next one.
                item.out.clear();
                item.err.clear();
                item.records.clear();
                item.code = stop_worker(worker);
                if (item.code == 0) {
                    item.code = exit_break;
                }
            }
            item.done = true;
            worker.item.reset();
        }
    }
    for (Worker& worker : workers) {
        if (worker.pid > 0 && worker.item) {
            ::kill(worker.pid, SIGINT);
        }
        worker.socket = UniqueFd();
    }
    for (Worker& worker : workers) {
        (void)stop_worker(worker);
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
