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
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "driver/drive_loop.h"
#include "driver/run_scan.h"
#include "machine/cp437.h"
#include "machine/host/durable_io.h"
#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "machine/host/terminal.h"
#include "machine/host/unique_fd.h"

namespace velmo {

namespace {

volatile std::sig_atomic_t break_requested = 0;

// Items a worker holds at once: the one it runs and those waiting in its socket, so that it
// never waits for the run's own process between two items.
constexpr std::size_t queue_depth = 8;

void OnBreak(int /*signal*/) {
    break_requested = 1;
}

struct Item {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool started = false;
    bool done = false;
    int code = 0;
    std::string out;
    std::string err;
    std::string records;
    int findings = 0;
    int problems = 0;
    int verdict = 0;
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

// To a worker's socket: a worker that is gone is an error, not SIGPIPE.
bool SendAll(int socket, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::send(socket, bytes + done, size - done, MSG_NOSIGNAL);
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

void WriteAll(int fd, std::string_view text) {
    (void)durable::WriteAll(
        fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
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
    std::int32_t findings = 0;
    std::int32_t problems = 0;
    std::int32_t verdict = 0;
};

// One item, in the worker: attached alone, scanned once; its records as report lines.
std::string RunOneItem(const CommandLine& line, const std::string& path, bool digests,
                       ConsoleMode mode, int& code, ItemHeader& counts) {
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
    counts.findings = records.findings;
    counts.problems = records.problems;
    counts.verdict = records.Verdict();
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
    // What is done but not yet sent: sent when no further item waits, so that the run's own
    // process is woken once for a whole run of items rather than for each.
    std::string pending;
    const auto send_pending = [&pending, socket] {
        const bool sent = SendAll(socket, pending.data(), pending.size());
        pending.clear();
        return sent;
    };
    while (true) {
        std::uint32_t waiting = 0;
        const ssize_t peeked = ::recv(socket, &waiting, sizeof waiting, MSG_PEEK | MSG_DONTWAIT);
        if (peeked <= 0 && !pending.empty() && !send_pending()) {
            break;
        }
        if (!ReadExactly(socket, &index, sizeof index) || index >= items.size()) {
            break;
        }
        int code = 0;
        ItemHeader header;
        const std::string records =
            RunOneItem(line, items[index].path, digests, mode, code, header);
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string out_text = TakeAll(STDOUT_FILENO);
        const std::string err_text = TakeAll(STDERR_FILENO);
        header.index = index;
        header.code = code;
        header.out_bytes = out_text.size();
        header.err_bytes = err_text.size();
        header.records_bytes = records.size();
        pending.append(reinterpret_cast<const char*>(&header), sizeof header);
        pending += out_text;
        pending += err_text;
        pending += records;
        if (code == exit_break || pending.size() > (std::size_t{1} << 20)) {
            if (!send_pending()) {
                break;
            }
        }
        if (code == exit_break) {
            break;
        }
    }
    if (!pending.empty()) {
        (void)send_pending();
    }
    std::fflush(nullptr);
    ::_exit(0);
}

struct Worker {
    pid_t pid = -1;
    UniqueFd socket;
    // The items handed to it, in order: the first runs now, the next waits in its socket so
    // that the worker never waits for the run's own process between two items.
    std::deque<std::size_t> queue;
    std::string inbox;  // what it sent that is not yet a whole item
};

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
        if (i < line.item_files.size()) {
            items[i].device = line.item_files[i].first;
            items[i].inode = line.item_files[i].second;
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
    if (line.output_dir) {
        std::fprintf(stderr,
                     "velmo: dry run: nothing attached is written; the changed objects are "
                     "written below %s at the end of each item\n",
                     durable::Shown(*line.output_dir).c_str());
    } else if (line.dry_run) {
        std::fprintf(stderr,
                     "velmo: dry run: nothing attached is written; the report is what a real run "
                     "would show\n");
    }
    std::fflush(stderr);
    // Standard error that is the same file as standard output (2>&1, a terminal) goes out with
    // the rows, in its place; another goes out on its own.
    struct stat out_status {};
    struct stat err_status {};
    const bool errors_with_rows =
        ::fstat(STDOUT_FILENO, &out_status) == 0 && ::fstat(STDERR_FILENO, &err_status) == 0 &&
        out_status.st_dev == err_status.st_dev && out_status.st_ino == err_status.st_ino;

    struct sigaction on_break {};
    on_break.sa_handler = OnBreak;
    sigemptyset(&on_break.sa_mask);
    ::sigaction(SIGINT, &on_break, nullptr);

    const bool digests = report != nullptr;
    // What every item's command line is made from: the run's options without the paths (a
    // copy of ten thousand paths per item would cost more than the item).
    CommandLine base = line;
    base.items.clear();
    base.items.shrink_to_fit();
    base.item_files.clear();
    base.item_files.shrink_to_fit();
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
            RunWorker(base, items, sockets[1], digests, item_mode);
        }
        ::close(sockets[1]);
        if (pid < 0) {
            ::close(sockets[0]);
            return false;
        }
        worker.pid = pid;
        worker.socket = UniqueFd(sockets[0]);
        worker.queue.clear();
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
    std::deque<std::size_t> retry;
    // The items' rows, given out together while the workers are busy.
    std::string console_out;
    std::string console_err;
    const auto flush_console = [&console_out, &console_err] {
        if (!console_out.empty()) {
            std::fflush(stdout);
            WriteAll(STDOUT_FILENO, console_out);
            console_out.clear();
        }
        if (!console_err.empty()) {
            std::fflush(stderr);
            WriteAll(STDERR_FILENO, console_err);
            console_err.clear();
        }
    };
    bool broken = false;
    bool forwarded_break = false;
    int first_code = 0;
    RunTotals totals;
    while (next_emit < items.size()) {
        if (break_requested != 0 && !forwarded_break) {
            broken = true;
            forwarded_break = true;
            for (Worker& worker : workers) {
                if (worker.pid > 0 && !worker.queue.empty()) {
                    ::kill(worker.pid, SIGINT);
                }
            }
        }
        // Hand out what may start: in input order (an item a lost worker left comes first),
        // never two items on the same file at once, at most two to a worker.
        std::vector<std::vector<std::uint32_t>> batches(workers.size());
        for (std::size_t depth = 1; depth <= queue_depth; ++depth) {
            for (std::size_t w = 0; w < workers.size(); ++w) {
                Worker& worker = workers[w];
                if (broken || (retry.empty() && next_start >= items.size()) ||
                    worker.queue.size() >= depth) {
                    continue;
                }
                const std::size_t next = retry.empty() ? next_start : retry.front();
                Item& item = items[next];
                bool shared = false;
                for (std::size_t j = next_emit; j < next_start && !shared; ++j) {
                    shared = j != next && items[j].started && !items[j].done && item.inode != 0 &&
                             items[j].device == item.device && items[j].inode == item.inode;
                }
                if (shared) {
                    break;
                }
                if (worker.pid <= 0 && !start_worker(worker)) {
                    item.started = true;
                    item.done = true;
                    item.code = exit_usage;
                } else {
                    item.started = true;
                    worker.queue.push_back(next);
                    batches[w].push_back(static_cast<std::uint32_t>(next));
                }
                if (retry.empty()) {
                    ++next_start;
                } else {
                    retry.pop_front();
                }
            }
        }
        // One write a worker for what it was given: a worker that is gone is told when its
        // socket is read.
        for (std::size_t w = 0; w < workers.size(); ++w) {
            if (!batches[w].empty() && !SendAll(workers[w].socket.get(), batches[w].data(),
                                                batches[w].size() * sizeof(std::uint32_t))) {
                (void)::shutdown(workers[w].socket.get(), SHUT_WR);
            }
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
                console_out += item.out;
                if (console_out.size() > (std::size_t{1} << 20)) {
                    flush_console();
                }
            }
            if (!item.err.empty()) {
                if (mode == ConsoleMode::terminal) {
                    flush_console();
                    WriteAll(STDERR_FILENO, item.err);
                } else if (errors_with_rows) {
                    console_out += item.err;
                } else {
                    console_err += item.err;
                }
            }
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
                item.findings = 0;
                item.problems = 1;
                item.verdict = ended.Verdict();
            }
            totals.Add(item.findings, item.problems, item.verdict);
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
            if (worker.pid > 0 && !worker.queue.empty()) {
                waiting.push_back(pollfd{worker.socket.get(), POLLIN, 0});
                waited.push_back(&worker);
            }
        }
        if (waiting.empty()) {
            continue;
        }
        flush_console();
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            continue;  // a signal: the loop looks at it
        }
        for (std::size_t w = 0; w < waiting.size(); ++w) {
            if (waiting[w].revents == 0) {
                continue;
            }
            Worker& worker = *waited[w];
            char block[1 << 16];
            ssize_t got = ::read(worker.socket.get(), block, sizeof block);
            while (got < 0 && errno == EINTR) {
                got = ::read(worker.socket.get(), block, sizeof block);
            }
            if (got > 0) {
                worker.inbox.append(block, static_cast<std::size_t>(got));
            }
            // Every whole item it sent.
            while (!worker.queue.empty() && worker.inbox.size() >= sizeof(ItemHeader)) {
                ItemHeader header;
                std::memcpy(&header, worker.inbox.data(), sizeof header);
                const std::uint64_t body =
                    header.out_bytes + header.err_bytes + header.records_bytes;
                if (worker.inbox.size() - sizeof header < body) {
                    break;
                }
                Item& item = items[worker.queue.front()];
                if (header.index != worker.queue.front()) {
                    got = 0;  // not what was asked: taken as the worker's end
                    break;
                }
                std::size_t at = sizeof header;
                item.out = worker.inbox.substr(at, header.out_bytes);
                at += header.out_bytes;
                item.err = worker.inbox.substr(at, header.err_bytes);
                at += header.err_bytes;
                item.records = worker.inbox.substr(at, header.records_bytes);
                at += header.records_bytes;
                worker.inbox.erase(0, at);
                item.code = header.code;
                item.findings = header.findings;
                item.problems = header.problems;
                item.verdict = header.verdict;
                item.done = true;
                worker.queue.pop_front();
                if (item.code == exit_break) {
                    // The worker ends after Ctrl-Break; what it still held is not run.
                    for (const std::size_t left : worker.queue) {
                        items[left].started = false;
                    }
                    worker.queue.clear();
                    (void)stop_worker(worker);
                    worker.inbox.clear();
                }
            }
            if (got <= 0 && worker.pid > 0) {
                // The worker ended inside an item (a signal, a crash): that item says so, and
                // what it had not begun goes to another worker.
                const std::deque<std::size_t> left = worker.queue;
                const int code = stop_worker(worker);
                worker.queue.clear();
                worker.inbox.clear();
                if (!left.empty()) {
                    Item& item = items[left.front()];
                    item.out.clear();
                    item.err.clear();
                    item.records.clear();
                    item.code = code == 0 ? exit_break : code;
                    item.done = true;
                }
                for (std::size_t k = left.size(); k > 1; --k) {
                    items[left[k - 1]].started = false;
                    retry.push_front(left[k - 1]);
                }
            }
        }
    }
    flush_console();
    for (Worker& worker : workers) {
        if (worker.pid > 0 && !worker.queue.empty()) {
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
