#include "driver/collection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
#include <ctime>
#include <deque>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/drive_loop.h"
#include "driver/run_scan.h"
#include "machine/cp437.h"
#include "machine/host/durable_io.h"
#include "machine/host/exit_guard.h"
#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "machine/host/signals.h"
#include "machine/host/terminal.h"
#include "machine/host/unique_fd.h"

namespace velmo {

namespace {

volatile std::sig_atomic_t break_requested = 0;
// The ending signal (SIGTERM, SIGHUP, SIGQUIT) that came first; the run ends as after
// Ctrl-Break, its report whole, and then by that signal.
volatile std::sig_atomic_t ending_signal = 0;
// The pipe the handlers wake the run's own process by, out of its wait for the workers.
int wake_read = -1;
int wake_write = -1;

// Items a worker holds at once: the one it runs and those waiting in its socket. A worker
// sends back what it has done when no more than refill_mark items wait, so that it goes on
// with those while the run's own process answers; the hold grows as items prove quick, so
// that the two processes are woken once for many quick items, and stays small for slow
// ones, which are better shared out.
constexpr std::size_t first_depth = 4;
constexpr std::size_t least_depth = 3;
constexpr std::size_t most_depth = 32;
constexpr std::size_t refill_mark = 2;
// The work a worker holds for its next sending, and the work it is given at once beyond the
// refill mark: a few milliseconds, against a wake-up of some ten microseconds.
constexpr std::uint64_t batch_nanoseconds = 2'000'000;

void Wake() {
    const int saved = errno;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(wake_write, &byte, 1);
    errno = saved;
}

// The run's own process was resumed after a suspension: every worker is resumed too, so that
// none stays stopped while the run waits for it.
volatile std::sig_atomic_t continued = 0;

void OnContinue(int /*signal*/) {
    continued = 1;
    Wake();
}

void OnBreak(int /*signal*/) {
    break_requested = 1;
    Wake();
}

void OnEndingSignal(int signal) {
    if (ending_signal != 0) {
        // A second one ends the run at once, by that signal; each worker, its parent gone, ends
        // its item as Ctrl-Break ends it.
        exit_guard::EndBy(signal);
    }
    ending_signal = signal;
    Wake();
}

// A file or folder of the host, by device and inode.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
    bool operator<(const FileId& other) const {
        return std::pair(device, inode) < std::pair(other.device, other.inode);
    }
};

constexpr std::size_t no_item = ~std::size_t{0};

struct Item {
    std::string path;
    // An item of an image's further partition (IMAGE!pN): the image's own item, which is one
    // of the paths given (every worker has those), and the partition; 0 for a path given.
    std::size_t source = 0;
    unsigned partition = 0;
    std::string name;  // the item's name: the path, or IMAGE!pN
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Another item names the same file, lies in the item's folder or holds the item in its own:
    // the two run one after another.
    bool overlaps = false;
    // The folders of other items that hold this one (the folders of its path, by their device
    // and inode, however the path names them).
    std::vector<FileId> within;
    // Items whose objects go to the same place below --output share a number here (0: none).
    std::size_t output_group = 0;
    bool started = false;
    bool done = false;
    int code = 0;
    std::string out;
    std::string err;
    std::string records;
    int findings = 0;
    int problems = 0;
    int verdict = 0;
    int item_count = 1;
    // What its run found of the image's further FAT partitions, each an item to come.
    std::vector<std::uint32_t> further;
    // Of an image's items while its further partitions are run: the changes its private copy
    // held at its end (ImageStore::CarriedChanges), which the item of the next partition starts
    // from; that item's changes_from is this item's number, and hand_on tells that another
    // partition item follows it.
    std::string changes;
    std::size_t changes_from = no_item;
    bool hand_on = false;
};

UniqueFd Scratch(const char* name) {
    return UniqueFd(::memfd_create(name, MFD_CLOEXEC));
}

// Reads what a scratch file holds and empties it for the next item.
std::string TakeAll(int fd) {
    std::string text;
    if (fd < 0 || ::lseek(fd, 0, SEEK_CUR) <= 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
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

// Every byte of text to fd; false when a write failed: a closed pipe, a full disk, a closed
// descriptor.
bool WriteAll(int fd, std::string_view text) {
    return durable::WriteAll(fd, text) == 0;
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

// The items a worker looks up when it starts: every step-th from first.
struct Share {
    std::size_t first = 0;
    std::size_t step = 1;
};

// What a worker sends back of a path it looked up; the folders above it follow, `above` of them.
struct PathFacts {
    std::uint64_t exists = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t directory = 0;
    std::uint64_t above = 0;
};

// Whether two items may not run at once: one file, one within the other's folder, or one place
// below --output.
bool Overlap(const Item& a, const Item& b) {
    const FileId file_a{a.device, a.inode};
    const FileId file_b{b.device, b.inode};
    const auto holds = [](const Item& item, const FileId& folder) {
        return std::find(item.within.begin(), item.within.end(), folder) != item.within.end();
    };
    return (a.inode != 0 && file_a == file_b) || holds(a, file_b) || holds(b, file_a) ||
           (a.output_group != 0 && a.output_group == b.output_group);
}

// What a worker is given to run: the item's number, the path given that it is made from, the
// partition of that image it attaches (0: the path as given), whether it hands on its image's
// changes, and the size of the changes it starts from, which follow.
struct Task {
    std::uint32_t index = 0;
    std::uint32_t source = 0;
    std::uint32_t partition = 0;
    std::uint32_t hand_on = 0;
    std::uint64_t changes_bytes = 0;
};

// What an item hands on to the items that follow it: the further partitions of the image its
// run named, and the changes of the image's private copy (those it starts from, whether it
// hands them on, and those it hands on).
struct HandOver {
    std::vector<std::uint32_t> further;
    std::string carried;
    bool hand_on = false;
    std::string handed_on;
};

// What a worker sends back of an item: the item's number, its exit code, and the sizes of its
// console output, its standard error, its report records, the numbers of the image's further
// partitions and the image's changes it hands on, which follow.
struct ItemHeader {
    std::uint32_t index = 0;
    std::int32_t code = 0;
    std::uint64_t out_bytes = 0;
    std::uint64_t err_bytes = 0;
    std::uint64_t records_bytes = 0;
    std::uint64_t further_count = 0;
    std::uint64_t changes_bytes = 0;
    std::int32_t findings = 0;
    std::int32_t problems = 0;
    std::int32_t verdict = 0;
    std::int32_t item_count = 1;    // the item records among them (an archive's members)
    std::uint64_t nanoseconds = 0;  // how long the item ran
};

std::uint64_t NowNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// The tasks waiting in a worker's socket.
std::size_t Waiting(int socket) {
    int bytes = 0;
    if (::ioctl(socket, FIONREAD, &bytes) != 0 || bytes < 0) {
        return 0;
    }
    return static_cast<std::size_t>(bytes) / sizeof(Task);
}

// The name of an item's objects below the output directory. The image of a partition item
// goes below a folder of the item's name, beside the image's own item: DIR/IMAGE!p2/IMAGE.
std::string OutputItemOf(const std::string& path, unsigned partition) {
    if (partition == 0 || partition >= archive_member_base) {
        return OutputItemPath(path);
    }
    const auto slash = path.rfind('/');
    return OutputItemPath(PartitionItemName(path, partition)) + "/" +
           (slash == std::string::npos ? path : path.substr(slash + 1));
}

// One item, in the worker: attached alone, scanned once; its records as report lines.
std::string RunOneItem(const CommandLine& line, const std::string& path, unsigned partition,
                       bool digests, ConsoleMode mode, std::string& console, int& code,
                       ItemHeader& counts, HandOver& hand_over) {
    code = 0;
    const std::string name = partition == 0 ? path : PartitionItemName(path, partition);
    ItemRecords records;
    records.item = name;
    const auto unsupported = [&records, &name](const std::string& detail) {
        records.records.push_back(nlohmann::ordered_json{{"record", "problem"},
                                                         {"item", name},
                                                         {"drive", ""},
                                                         {"object", name},
                                                         {"kind", "unsupported"},
                                                         {"detail", detail}});
        records.problems += 1;
    };
    auto parsed = ItemCommandLine(line, path, partition);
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
        settings.item_name = name;
        settings.output_item = OutputItemOf(path, partition);
        settings.console_capture = &console;
        settings.carried_changes = hand_over.carried;
        settings.hand_on_changes = hand_over.hand_on;
        ScanOutcome outcome = RunScan(child, settings);
        code = outcome.code;
        hand_over.handed_on = std::move(outcome.changes);
        hand_over.further = {outcome.further_partitions.begin(), outcome.further_partitions.end()};
        // An archive is an item of its own and one more per image member (ARCHIVE!MEMBER),
        // each with its records; the records of one item are kept together.
        std::vector<ItemRecords> more;
        if (!outcome.items.empty()) {
            records = std::move(outcome.items.front());
        }
        for (std::size_t i = 1; i < outcome.items.size(); ++i) {
            ItemRecords& found = outcome.items[i];
            ItemRecords* same = found.item == records.item ? &records : nullptr;
            for (ItemRecords& other : more) {
                if (other.item == found.item) {
                    same = &other;
                }
            }
            if (same == nullptr) {
                more.push_back(std::move(found));
                continue;
            }
            for (auto& record : found.records) {
                same->records.push_back(std::move(record));
            }
            same->findings += found.findings;
            same->problems += found.problems;
        }
        if (code == exit_usage && records.problems == 0 && more.empty()) {
            unsupported("cannot be opened");
        }
        std::string lines = ReportFile::ItemLines(records, code);
        int verdict = records.Verdict();
        for (const ItemRecords& member : more) {
            lines += ReportFile::ItemLines(member, code);
            records.findings += member.findings;
            records.problems += member.problems;
            verdict |= member.Verdict();
        }
        counts.findings = records.findings;
        counts.problems = records.problems;
        counts.verdict = verdict;
        counts.item_count = static_cast<std::int32_t>(1 + more.size());
        return lines;
    }
    counts.findings = records.findings;
    counts.problems = records.problems;
    counts.verdict = records.Verdict();
    return ReportFile::ItemLines(records, code);
}

// A worker: takes item numbers from its socket, runs each item in turn with its console and
// standard error in scratch files, and sends back what each gave. Ends when the socket does.
// Whether the path names something, which file it is, and the folders above it, from its
// own folder up to the root: those of the path with every link followed.
PathFacts FactsOf(const std::string& path, std::vector<FileId>& above) {
    struct stat status {};
    PathFacts fact;
    above.clear();
    if (path.empty() || ::stat(path.c_str(), &status) != 0) {
        return fact;
    }
    fact.exists = 1;
    fact.device = status.st_dev;
    fact.inode = status.st_ino;
    fact.directory = S_ISDIR(status.st_mode) ? 1 : 0;
    char* const real = ::realpath(path.c_str(), nullptr);
    std::string folder = real == nullptr ? std::string() : std::string(real);
    std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own
    while (!folder.empty() && folder != "/") {
        folder.resize(std::max<std::size_t>(folder.rfind('/'), 1));
        if (::stat(folder.c_str(), &status) == 0) {
            above.push_back(FileId{status.st_dev, status.st_ino});
        }
    }
    fact.above = above.size();
    return fact;
}

// The share of the paths a worker looks up, all sent back at once.
bool SendShareFacts(const std::vector<Item>& items, const Share& share, int socket) {
    std::string message;
    std::vector<FileId> above;
    for (std::size_t i = share.first; i < items.size(); i += share.step) {
        const PathFacts fact = FactsOf(items[i].path, above);
        message.append(reinterpret_cast<const char*>(&fact), sizeof fact);
        message.append(reinterpret_cast<const char*>(above.data()), above.size() * sizeof(FileId));
    }
    return SendAll(socket, message.data(), message.size());
}

// An item as a worker sends it back: its header, its console, its standard error, its records,
// the numbers of its further partitions and the changes it hands on.
void AppendItem(std::string& message, ItemHeader header,
                std::initializer_list<std::string_view> texts, const HandOver& hand_over) {
    header.further_count = hand_over.further.size();
    header.changes_bytes = hand_over.handed_on.size();
    message.append(reinterpret_cast<const char*>(&header), sizeof header);
    for (const std::string_view text : texts) {
        message += text;
    }
    if (!hand_over.further.empty()) {
        message.append(reinterpret_cast<const char*>(hand_over.further.data()),
                       hand_over.further.size() * sizeof(std::uint32_t));
    }
    message += hand_over.handed_on;
}

// A task from the run's own process, and the changes its item starts from, which follow it.
bool ReadTask(int socket, Task& task, HandOver& hand_over) {
    if (!ReadExactly(socket, &task, sizeof task)) {
        return false;
    }
    hand_over = HandOver{};
    hand_over.hand_on = task.hand_on != 0;
    hand_over.carried.resize(static_cast<std::size_t>(task.changes_bytes));
    return ReadExactly(socket, hand_over.carried.data(), hand_over.carried.size());
}

// The signals of a worker, from its first item on.
void TakeWorkerSignals() {
    // The signals are a run's own from here on: Ctrl-Break ends the item in progress with its
    // records, and no item after it is begun. So does an ending signal, which reaches a worker
    // when it is sent to the whole run (a terminal's hang-up, a batch system cancelling the job)
    // or passed on by the run's own process; the item's records name it.
    InstallSignalHandlers();
    EndingSignalsAsBreak(/*in_worker=*/true);
    // Ctrl-Z stops the whole job at once, the workers with it: a worker that took its suspension
    // only at its next item's first check would stop after the SIGCONT that resumed the job,
    // and stay stopped while the run waits for it.
    SuspendAtOnce();
}

[[noreturn]] void RunWorker(const CommandLine& line, const std::vector<Item>& items, int socket,
                            bool digests, ConsoleMode mode, std::optional<Share> share) {
    if (share && !SendShareFacts(items, *share, socket)) {
        ::_exit(0);
    }
    const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_input >= 0) {
        ::dup2(null_input, STDIN_FILENO);
    }
    TakeWorkerSignals();
    // An item's console and its standard error are kept in memory; what is written to the
    // descriptors themselves goes to scratch files.
    const UniqueFd out = Scratch("velmo-item-out");
    const UniqueFd err = Scratch("velmo-item-err");
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(err.get(), STDERR_FILENO);
    std::string console;
    std::string errors;
    cookie_io_functions_t keep{};
    keep.write = [](void* cookie, const char* bytes, std::size_t size) -> ssize_t {
        static_cast<std::string*>(cookie)->append(bytes, size);
        return static_cast<ssize_t>(size);
    };
    if (std::FILE* kept = ::fopencookie(&errors, "w", keep); kept != nullptr) {
        stderr = kept;  // the C library lets its standard streams be replaced
    }
    Task task;
    HandOver hand_over;
    // What is done but not yet sent, and how long it took to do.
    std::string pending;
    std::uint64_t pending_nanoseconds = 0;
    const auto send_pending = [&pending, &pending_nanoseconds, socket] {
        const bool sent = SendAll(socket, pending.data(), pending.size());
        pending.clear();
        pending_nanoseconds = 0;
        return sent;
    };
    while (true) {
        if (!ReadTask(socket, task, hand_over) || task.source >= items.size() ||
            TakeBreakSignal()) {
            break;
        }
        const std::uint64_t started = NowNanoseconds();
        int code = 0;
        ItemHeader header;
        const std::string records = RunOneItem(line, items[task.source].path, task.partition,
                                               digests, mode, console, code, header, hand_over);
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string out_text = console + TakeAll(STDOUT_FILENO);
        const std::string err_text = errors + TakeAll(STDERR_FILENO);
        console.clear();
        errors.clear();
        header.index = task.index;
        header.code = code;
        header.out_bytes = out_text.size();
        header.err_bytes = err_text.size();
        header.records_bytes = records.size();
        header.nanoseconds = NowNanoseconds() - started;
        AppendItem(pending, header, {out_text, err_text, records}, hand_over);
        pending_nanoseconds += header.nanoseconds;
        const bool send = code == exit_break || Waiting(socket) <= refill_mark ||
                          pending_nanoseconds >= batch_nanoseconds ||
                          pending.size() > (std::size_t{1} << 20);
        if (send && !send_pending()) {
            break;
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

// Starts a worker in the slot: a process of its own with a socket to it; with a share, its first
// task is to look up that share of the paths.
bool StartWorker(Collection& collection, Worker& worker, std::optional<Share> share);
// Ends the worker in the slot; the code of a worker a signal ended (128 + the signal), or 0.
int StopWorker(Worker& worker);

}  // namespace

class Collection {
public:
    // What every item's command line is made from: the run's options without the paths (a
    // copy of ten thousand paths per item would cost more than the item).
    CommandLine base;
    std::vector<Item> items;
    std::vector<Worker> workers;
    ConsoleMode mode = ConsoleMode::plain;
    // A terminal shows each item's rows in turn; the items write finished rows.
    ConsoleMode item_mode = ConsoleMode::plain;
    bool digests = false;
};

namespace {

bool StartWorker(Collection& collection, Worker& worker, std::optional<Share> share) {
    int sockets[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        return false;
    }
    // Nothing buffered may be written twice.
    FlushConsole();
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The run's own process ending without the worker (a second ending signal, a kill)
        // ends the worker's item as an ending signal does.
        (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The run's own process resumes the workers; a worker's SIGCONT is its own.
        std::signal(SIGCONT, SIG_DFL);
        if (::getppid() != parent) {
            ::_exit(0);
        }
        ::close(sockets[0]);
        // Another worker's socket held here would keep that worker from seeing its end.
        for (Worker& other : collection.workers) {
            if (other.socket.valid()) {
                ::close(other.socket.get());
            }
        }
        RunWorker(collection.base, collection.items, sockets[1], collection.digests,
                  collection.item_mode, share);
    }
    ::close(sockets[1]);
    if (pid < 0) {
        ::close(sockets[0]);
        return false;
    }
    worker.pid = pid;
    worker.socket = UniqueFd(sockets[0]);
    worker.queue.clear();
    worker.inbox.clear();
    return true;
}

int StopWorker(Worker& worker) {
    if (worker.pid <= 0) {
        return 0;
    }
    worker.socket = UniqueFd();
    int status = 0;
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker.pid = -1;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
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

void CollectionEnd::operator()(Collection* collection) const {
    delete collection;  // NOLINT(cppcoreguidelines-owning-memory): the handle's own
}

// Marks the items that may not run at once with another: those that name one file (found by
// sorting their files), those within the folder of another, and under --output those whose
// objects go to one place.
void MarkOverlaps(std::vector<Item>& items, const std::vector<PathFacts>& facts,
                  const std::vector<std::vector<FileId>>& above, bool output) {
    // The items that name one file, found by sorting their files.
    std::vector<std::size_t> by_file(items.size());
    for (std::size_t i = 0; i < by_file.size(); ++i) {
        by_file[i] = i;
    }
    const auto file_of = [&items](std::size_t i) {
        return std::pair(items[i].device, items[i].inode);
    };
    std::sort(by_file.begin(), by_file.end(),
              [&file_of](std::size_t a, std::size_t b) { return file_of(a) < file_of(b); });
    for (std::size_t k = 1; k < by_file.size(); ++k) {
        if (file_of(by_file[k]) == file_of(by_file[k - 1])) {
            items[by_file[k]].overlaps = true;
            items[by_file[k - 1]].overlaps = true;
        }
    }
    // The items within the folder of another: by the folders above each path.
    std::set<FileId> folders;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (facts[i].directory != 0) {
            folders.insert(FileId{items[i].device, items[i].inode});
        }
    }
    std::set<FileId> holding;
    for (std::size_t i = 0; i < items.size() && !folders.empty(); ++i) {
        for (const FileId& folder : above[i]) {
            if (folders.contains(folder)) {
                items[i].within.push_back(folder);
                items[i].overlaps = true;
                holding.insert(folder);
            }
        }
    }
    for (Item& item : items) {
        item.overlaps = item.overlaps || holding.contains(FileId{item.device, item.inode});
    }
    // Under --output, the items whose objects go to one place (the same path given twice,
    // ../x.img and x.img): the first in input order writes there, and nothing is overwritten.
    if (output) {
        std::map<std::string, std::vector<std::size_t>> by_output;
        for (std::size_t i = 0; i < items.size(); ++i) {
            by_output[OutputItemPath(items[i].path)].push_back(i);
        }
        std::size_t group = 0;
        for (const auto& [output, sharing] : by_output) {
            if (sharing.size() < 2) {
                continue;
            }
            ++group;
            for (const std::size_t i : sharing) {
                items[i].output_group = group;
                items[i].overlaps = true;
            }
        }
    }
}

Result<CollectionHandle, HostError> StartCollection(CommandLine line) {
    CollectionHandle collection(new Collection);
    collection->mode = line.console.value_or(isatty(STDOUT_FILENO) != 0 ? ConsoleMode::terminal
                                                                        : ConsoleMode::plain);
    collection->item_mode =
        collection->mode == ConsoleMode::terminal ? ConsoleMode::plain : collection->mode;
    collection->digests = line.report_file.has_value();
    std::vector<Item>& items = collection->items;
    items.resize(line.items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        items[i].path = std::move(line.items[i]);
        items[i].source = i;
    }
    line.items.clear();
    line.items.shrink_to_fit();
    collection->base = std::move(line);

    // Ctrl-Break and the ending signals from here on end the run with whole items.
    int wake[2] = {-1, -1};
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read = wake[0];
        wake_write = wake[1];
    }
    struct sigaction on_break {};
    on_break.sa_handler = OnBreak;
    sigemptyset(&on_break.sa_mask);
    ::sigaction(SIGINT, &on_break, nullptr);
    struct sigaction on_ending {};
    on_ending.sa_handler = OnEndingSignal;
    sigemptyset(&on_ending.sa_mask);
    for (const int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
        ::sigaction(signal, &on_ending, nullptr);
    }
    struct sigaction on_continue {};
    on_continue.sa_handler = OnContinue;
    sigemptyset(&on_continue.sa_mask);
    ::sigaction(SIGCONT, &on_continue, nullptr);
    // A closed pipe on standard output is a failed console write, which ends the run with its
    // report whole, not a death by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // The workers start first, while the process is small, and look up the paths at once, each
    // its share; a share a worker could not be started for is looked up here.
    const std::size_t count =
        std::min<std::size_t>(collection->base.jobs, std::max<std::size_t>(items.size(), 1));
    collection->workers.resize(count);
    std::vector<bool> shared_out(count, false);
    for (std::size_t w = 0; w < count; ++w) {
        shared_out[w] = StartWorker(*collection, collection->workers[w], Share{w, count});
    }
    std::vector<PathFacts> facts(items.size());
    std::vector<std::vector<FileId>> above(items.size());
    for (std::size_t w = 0; w < count; ++w) {
        Worker& worker = collection->workers[w];
        bool read = shared_out[w];
        for (std::size_t i = w; i < items.size() && read; i += count) {
            read = ReadExactly(worker.socket.get(), &facts[i], sizeof(PathFacts));
            above[i].resize(read ? facts[i].above : 0);
            read = read && ReadExactly(worker.socket.get(), above[i].data(),
                                       above[i].size() * sizeof(FileId));
        }
        if (!read) {
            (void)StopWorker(worker);
            for (std::size_t i = w; i < items.size(); i += count) {
                facts[i] = FactsOf(items[i].path, above[i]);
            }
        }
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (facts[i].exists == 0) {
            for (Worker& worker : collection->workers) {
                (void)StopWorker(worker);
            }
            return HostError{"velmo: " + durable::Shown(items[i].path) +
                             ": no such file or directory\n"};
        }
        items[i].device = facts[i].device;
        items[i].inode = facts[i].inode;
    }
    MarkOverlaps(items, facts, above, collection->base.output_dir.has_value());
    return collection;
}

namespace {

// One --each run in progress: the items in the order they are given out, and where it stands.
struct CollectionRun {
    CollectionRun(Collection& run_collection, ReportFile* run_report, HostTerminal& run_terminal,
                  bool rows_and_errors_together)
        : collection(run_collection),
          report(run_report),
          terminal(run_terminal),
          items(run_collection.items),
          workers(run_collection.workers),
          line(run_collection.base),
          mode(run_collection.mode),
          errors_with_rows(rows_and_errors_together),
          order(run_collection.items.size()) {
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
    }

    // Runs every item; the run's exit code.
    int Run() {
        // After Ctrl-Break every item that was begun is waited for and given out, in order,
        // with what it had done; one not begun has no records.
        while (true) {
            ForwardBreak();
            HandOut();
            GiveOutEnded();
            if (next_emit >= order.size() || (!WaitForWorkers() && Stopping())) {
                break;
            }
        }
        FlushRows();
        for (Worker& worker : workers) {
            if (worker.pid > 0 && !worker.queue.empty()) {
                ::kill(worker.pid, PassedOn());
            }
            worker.socket = UniqueFd();
        }
        ContinueWorkers();
        for (Worker& worker : workers) {
            (void)StopWorker(worker);
        }
        if (mode == ConsoleMode::terminal) {
            terminal.Finish();
        }
        // A failed console write ends the run as the run-time error it is; the verdict takes
        // its place, and then says that what was not begun was not examined.
        const int not_examined = passed_by || next_emit < order.size() ? 2 : 0;
        const int code = ending_signal != 0 ? 128 + ending_signal
                         : broken           ? exit_break
                         : line.verdict ? totals.verdict | (console_code != 0 ? not_examined : 0)
                         : console_code != 0 ? console_code
                                             : first_code;
        if (report != nullptr) {
            report->WriteSummary(totals, code);
        }
        return code;
    }

    // Ctrl-Break, an ending signal or an item that Ctrl-Break ended: the signal reaches every
    // worker that holds an item, once, and ends its item at the next check.
    void ForwardBreak() {
        if (continued != 0) {
            continued = 0;
            ContinueWorkers();
        }
        if (break_requested != 0 || ending_signal != 0) {
            broken = true;
        }
        if (broken && !forwarded_break) {
            forwarded_break = true;
            for (Worker& worker : workers) {
                if (worker.pid > 0 && !worker.queue.empty()) {
                    ::kill(worker.pid, PassedOn());
                }
            }
        }
    }

    // Resumes every worker that is stopped: after the run's own process was resumed, and before
    // the run waits for the workers' end.
    void ContinueWorkers() {
        for (Worker& worker : workers) {
            if (worker.pid > 0) {
                ::kill(worker.pid, SIGCONT);
            }
        }
    }

    // What a worker is sent to end its item: the ending signal the run ends by, so that the
    // item's records name it, or else Ctrl-Break.
    static int PassedOn() { return ending_signal != 0 ? static_cast<int>(ending_signal) : SIGINT; }

    // The items of an image's further partitions come right after it; those after it that were
    // handed out already keep their work, and the new ones are handed out next.
    void Expand(std::size_t index) {
        std::size_t place = next_emit;
        while (place < order.size() && order[place] != index) {
            ++place;
        }
        if (place >= order.size() || items[index].further.empty()) {
            return;
        }
        const std::vector<std::uint32_t> further = std::move(items[index].further);
        items[index].further.clear();
        std::vector<std::size_t> added;
        std::size_t before = index;
        for (const std::uint32_t number : further) {
            Item part;
            part.path = items[index].path;
            part.source = items[index].source;
            part.partition = number;
            part.name = PartitionItemName(part.path, number);
            part.device = items[index].device;
            part.inode = items[index].inode;
            part.overlaps = true;  // never two at once on the one image
            part.within = items[index].within;
            if (number < archive_member_base) {
                // Each partition's item sees what the image's items before it changed.
                part.changes_from = before;
                if (before != index) {
                    items[before].hand_on = true;
                }
                before = items.size();
            }
            added.push_back(items.size());
            items.push_back(std::move(part));
        }
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(place + 1), added.begin(),
                     added.end());
        if (next_start > place + 1) {
            next_start += added.size();
            retry.insert(retry.end(), added.begin(), added.end());
        }
    }

    // The items' rows, given out together while the workers are busy.
    void FlushRows() {
        FlushConsole();
        if (!console_out.empty()) {
            std::fflush(stdout);
            if (console_code == 0 && !WriteAll(STDOUT_FILENO, console_out)) {
                ConsoleFailed(dos_general_failure);
            }
            console_out.clear();
        }
        if (!console_err.empty()) {
            std::fflush(stderr);
            (void)WriteAll(STDERR_FILENO, console_err);
            console_err.clear();
        }
    }

    // A console write of the run's own process failed (a closed pipe, a full disk, a closed
    // descriptor): the run ends as that run-time error ends a run of one item. No item is
    // begun any more; every item begun is waited for and given out to the report, its rows
    // dropped and its standard error (the line that names its backup) still written there.
    void ConsoleFailed(int code) {
        if (console_code == 0) {
            console_code = code;
        }
    }

    // No more items are begun: after Ctrl-Break, an ending signal or a failed console write.
    [[nodiscard]] bool Stopping() const { return broken || console_code != 0; }

    void HandOut() {
        // Hand out what may start: in input order (an item a lost worker left comes first),
        // never two items that overlap at once, no more to a worker than it should hold.
        std::vector<std::string> batches(workers.size());
        for (std::size_t depth = 1; depth <= depth_limit; ++depth) {
            for (std::size_t w = 0; w < workers.size(); ++w) {
                Worker& worker = workers[w];
                if (Stopping() || (retry.empty() && next_start >= order.size()) ||
                    worker.queue.size() >= depth) {
                    continue;
                }
                const std::size_t next = retry.empty() ? order[next_start] : retry.front();
                Item& item = items[next];
                bool shared = false;
                for (std::size_t j = next_emit; j < next_start && !shared && item.overlaps; ++j) {
                    const Item& other = items[order[j]];
                    shared =
                        order[j] != next && other.started && !other.done && Overlap(item, other);
                }
                if (shared) {
                    break;
                }
                // The changes an item starts from go to a worker that waits for its next task,
                // which reads them at once however large they are.
                if (item.changes_from != no_item && !worker.queue.empty()) {
                    continue;
                }
                if (worker.pid <= 0 && !StartWorker(collection, worker, std::nullopt)) {
                    item.started = true;
                    item.done = true;
                    item.code = exit_usage;
                } else {
                    item.started = true;
                    worker.queue.push_back(next);
                    AppendTask(batches[w], next);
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
            if (!batches[w].empty() &&
                !SendAll(workers[w].socket.get(), batches[w].data(), batches[w].size())) {
                (void)::shutdown(workers[w].socket.get(), SHUT_WR);
            }
        }
    }

    // The task of an item, and the changes it starts from.
    void AppendTask(std::string& batch, std::size_t index) const {
        const Item& item = items[index];
        const std::string_view changes =
            item.changes_from == no_item ? std::string_view() : items[item.changes_from].changes;
        const Task task{static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(item.source),
                        item.partition, item.hand_on ? 1U : 0U, changes.size()};
        batch.append(reinterpret_cast<const char*>(&task), sizeof task);
        batch += changes;
    }

    void GiveOutEnded() {
        // Give out, in order, what has ended; after Ctrl-Break, an item not begun is passed by.
        std::string lines;
        while (next_emit < order.size() &&
               (items[order[next_emit]].done || (Stopping() && !items[order[next_emit]].started))) {
            Item& item = items[order[next_emit]];
            if (!item.done) {
                passed_by = true;
                ++next_emit;
                continue;
            }
            const std::string& name = item.name.empty() ? item.path : item.name;
            // Rows go nowhere once the console failed; standard error may still work.
            if (console_code == 0 && mode == ConsoleMode::terminal) {
                std::stringstream rows(item.out);
                std::string row;
                while (std::getline(rows, row) && console_code == 0) {
                    if (!terminal.WriteRow(Cp437FromGlyphs(row)).ok()) {
                        ConsoleFailed(dos_general_failure);
                    }
                }
            } else if (console_code == 0) {
                console_out += item.out;
                if (console_out.size() > (std::size_t{1} << 20)) {
                    FlushRows();
                }
            }
            if (!item.err.empty()) {
                if (console_code != 0) {
                    (void)WriteAll(STDERR_FILENO, item.err);
                } else if (mode == ConsoleMode::terminal) {
                    FlushRows();
                    (void)WriteAll(STDERR_FILENO, item.err);
                } else if (errors_with_rows) {
                    console_out += item.err;
                } else {
                    console_err += item.err;
                }
            }
            if (item.records.empty()) {
                ItemRecords ended;
                ended.item = name;
                ended.records.push_back(nlohmann::ordered_json{
                    {"record", "problem"},
                    {"item", name},
                    {"drive", ""},
                    {"object", name},
                    {"kind", "interrupted"},
                    {"detail", "the item's run ended with code " + std::to_string(item.code)}});
                ended.problems = 1;
                item.records = ReportFile::ItemLines(ended, item.code);
                item.findings = 0;
                item.problems = 1;
                item.verdict = ended.Verdict();
                item.item_count = 1;
            }
            totals.Add(item.findings, item.problems, item.verdict, item.item_count);
            lines += item.records;
            if (first_code == 0 && item.code != 0) {
                first_code = item.code;
            }
            item.out.clear();
            item.err.clear();
            item.records.clear();
            if (item.changes_from != no_item) {
                items[item.changes_from].changes.clear();
                items[item.changes_from].changes.shrink_to_fit();
            }
            ++next_emit;
            broken = broken || item.code == exit_break;
        }
        if (report != nullptr && !lines.empty()) {
            report->WriteLines(lines);
        }
    }

    // Waits for a worker to send back an item (or for a signal), and takes what the workers
    // sent; false when no worker holds an item.
    bool WaitForWorkers() {
        std::vector<pollfd> waiting;
        std::vector<Worker*> waited;
        for (Worker& worker : workers) {
            if (worker.pid > 0 && !worker.queue.empty()) {
                waiting.push_back(pollfd{worker.socket.get(), POLLIN, 0});
                waited.push_back(&worker);
            }
        }
        if (waiting.empty()) {
            return false;
        }
        FlushRows();
        waiting.push_back(pollfd{wake_read, POLLIN, 0});
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            return true;  // a signal: the loop looks at it
        }
        if (waiting.back().revents != 0) {
            char drained[64];
            while (::read(wake_read, drained, sizeof drained) > 0) {
            }
        }
        waiting.pop_back();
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
            worker.inbox.erase(0, TakeWholeItems(worker, got));
            if (got <= 0 && worker.pid > 0) {
                WorkerEnded(worker);
            }
        }
        return true;
    }

    // Takes every whole item in the worker's inbox; returns how many of its bytes they fill.
    // got becomes 0 when the worker sent what it was not asked for: its end.
    std::size_t TakeWholeItems(Worker& worker, ssize_t& got) {
        std::size_t taken = 0;
        while (!worker.queue.empty() && worker.inbox.size() - taken >= sizeof(ItemHeader)) {
            ItemHeader header;
            std::memcpy(&header, worker.inbox.data() + taken, sizeof header);
            const std::uint64_t body = header.out_bytes + header.err_bytes + header.records_bytes +
                                       header.further_count * sizeof(std::uint32_t) +
                                       header.changes_bytes;
            if (worker.inbox.size() - taken - sizeof header < body) {
                break;
            }
            Item& item = items[worker.queue.front()];
            if (header.index != worker.queue.front()) {
                got = 0;  // not what was asked: taken as the worker's end
                break;
            }
            std::size_t at = taken + sizeof header;
            item.out.assign(worker.inbox, at, header.out_bytes);
            at += header.out_bytes;
            item.err.assign(worker.inbox, at, header.err_bytes);
            at += header.err_bytes;
            item.records.assign(worker.inbox, at, header.records_bytes);
            at += header.records_bytes;
            item.further.resize(header.further_count);
            if (!item.further.empty()) {
                std::memcpy(item.further.data(), worker.inbox.data() + at,
                            header.further_count * sizeof(std::uint32_t));
            }
            at += header.further_count * sizeof(std::uint32_t);
            item.changes.assign(worker.inbox, at, header.changes_bytes);
            at += header.changes_bytes;
            taken = at;
            item.code = header.code;
            item.findings = header.findings;
            item.problems = header.problems;
            item.verdict = header.verdict;
            item.item_count = header.item_count;
            item.done = true;
            const bool item_broken = item.code == exit_break;
            const std::size_t done_index = worker.queue.front();
            worker.queue.pop_front();
            if (!item_broken) {
                Expand(done_index);  // may move the items: `item` is not used after it
            }
            item_nanoseconds = item_nanoseconds == 0
                                   ? header.nanoseconds
                                   : (item_nanoseconds * 7 + header.nanoseconds) / 8;
            depth_limit = std::clamp<std::size_t>(
                refill_mark + 1 + batch_nanoseconds / std::max<std::uint64_t>(item_nanoseconds, 1),
                least_depth, most_depth);
            if (item_broken) {
                // The worker ends after Ctrl-Break; what it still held is not run.
                for (const std::size_t left : worker.queue) {
                    items[left].started = false;
                }
                worker.queue.clear();
                (void)StopWorker(worker);
                worker.inbox.clear();
                taken = 0;
            }
        }
        return taken;
    }

    // The worker ended inside an item (a signal, a crash): that item says so, and what it had
    // not begun goes to another worker. After Ctrl-Break a worker that ended of itself did so
    // before its next item: it began none of those it held.
    void WorkerEnded(Worker& worker) {
        const std::deque<std::size_t> left = worker.queue;
        const int code = StopWorker(worker);
        worker.queue.clear();
        worker.inbox.clear();
        if (broken && code == 0) {
            for (const std::size_t index : left) {
                items[index].started = false;
            }
            return;
        }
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

    Collection& collection;
    ReportFile* report;
    HostTerminal& terminal;
    std::vector<Item>& items;
    std::vector<Worker>& workers;
    const CommandLine& line;
    const ConsoleMode mode;
    // Standard error that is the same file as standard output (2>&1, a terminal) goes out with
    // the rows, in its place; another goes out on its own.
    const bool errors_with_rows;
    // The items in the order they are given out: the paths given, each image followed by the
    // items of its further partitions once its run has named them. next_start and next_emit
    // are places in it; a worker's queue and retry hold item numbers.
    std::vector<std::size_t> order;
    std::size_t next_start = 0;
    std::size_t next_emit = 0;
    std::deque<std::size_t> retry;
    std::string console_out;
    std::string console_err;
    // How many items a worker holds at once: from how long the items ended so far took.
    std::size_t depth_limit = first_depth;
    std::uint64_t item_nanoseconds = 0;  // a running mean
    bool broken = false;
    bool forwarded_break = false;
    int console_code = 0;    // the run-time error of a failed console write, or 0
    bool passed_by = false;  // an item was not begun
    int first_code = 0;
    RunTotals totals;
};

}  // namespace

void EndByCollectionSignal() {
    const int signal = ending_signal;
    if (signal == 0) {
        return;
    }
    std::fflush(nullptr);
    exit_guard::EndBy(signal);
}

int RunCollection(Collection& collection, ReportFile* report) {
    const CommandLine& line = collection.base;
    const ConsoleMode mode = collection.mode;

    // The banner, once, on the run's own console.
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
    // A banner that cannot be written is the run-time error of a failed console write: no item
    // is begun.
    int banner_code = 0;
    try {
        WriteRunBanner(machine);
    } catch (const ProgramExit& exit) {
        banner_code = exit.code == 0 ? dos_general_failure : exit.code;
    }
    if (mode != ConsoleMode::terminal) {
        terminal.Finish();
    }
    FlushConsole();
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
    CollectionRun run(collection, report, terminal, errors_with_rows);
    if (banner_code != 0) {
        run.ConsoleFailed(banner_code);
    }
    return run.Run();
}

}  // namespace velmo
