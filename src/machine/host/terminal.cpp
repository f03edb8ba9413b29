#include "machine/host/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "machine/host/durable_io.h"
#include "machine/host/exit_guard.h"
#include "machine/host/signals.h"

namespace velmo {

namespace {

// The ending actions can reach only static storage: the terminal settings to put back.
struct SavedTerminal {
    struct termios saved {};
    int fd = -1;
    volatile std::sig_atomic_t saved_valid = 0;
};
SavedTerminal saved_terminal;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

void RestoreSavedTerminal() {
    if (saved_terminal.saved_valid != 0) {
        tcsetattr(saved_terminal.fd, TCSANOW, &saved_terminal.saved);
    }
}

// What the terminal console held back; defined below.
void WriteHeldOutput();

// The terminal's part of every way out (signals.h): what is held goes out, then the settings
// go back.
void PutBackTerminal() {
    WriteHeldOutput();
    RestoreSavedTerminal();
}

// Adds PutBackTerminal to the ending actions, once for the process.
void AddTerminalEndingAction() {
    static const bool added = exit_guard::AddEndingAction(PutBackTerminal);
    static_cast<void>(added);
}

constexpr int escape_wait_ms = 40;
constexpr std::chrono::nanoseconds input_poll_interval = std::chrono::milliseconds(1);
constexpr int beep_ms = 100;
constexpr int exit_code_break = 255;

}  // namespace

// The bytes of a terminal console, paced so that a scan that changes its screen many thousand
// times a second costs a few writes a frame. On a terminal the screen is shown in frames
// (ShowInFrames: a frame's bytes every 1/30 s, what turns the terminal's screen into the
// virtual one); elsewhere (a pipe, a file) its bytes are the changes as they were made, held
// between writes. A change goes out at once when the last write went out 1/30 s ago or more;
// the changes that follow within the 1/30 s go out when it is up, written by a thread of the
// output's own whatever the program is doing then. WriteNow writes at once. What the screen
// holds when the program ends by a signal or by exit goes out in the ending actions
// (WriteAtEnd).
class PacedOutput {
public:
    static constexpr std::chrono::nanoseconds interval{
        std::chrono::nanoseconds(std::chrono::seconds(1)) / 30};
    // A screen that streams its changes writes them at once when this much is held.
    static constexpr std::size_t held_bytes = std::size_t{64} * 1024;

    PacedOutput(int fd, VirtualScreen& screen) : fd_(fd), screen_(screen) {}
    ~PacedOutput() {
        (void)WriteNow();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    PacedOutput(const PacedOutput&) = delete;
    PacedOutput& operator=(const PacedOutput&) = delete;

    // The program's thread changes the screen only while it holds this (the pacing thread
    // renders it).
    class Hold {
    public:
        explicit Hold(PacedOutput& output) : output_(output), lock_(output.mutex_) {
            output_.changing_.store(true, std::memory_order_relaxed);
        }
        ~Hold() { output_.changing_.store(false, std::memory_order_release); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        PacedOutput& output_;
        std::lock_guard<std::mutex> lock_;
    };

    // After a change of the screen: writes it at once when the last write is 1/30 s old, or
    // has the pacing thread write it when it is up. Failure when a write failed since the
    // last call. The program's thread only, without a Hold.
    Status Changed() {
        if (Now() - last_write_.load() >= interval.count()) {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Unless the pacing thread has just written.
            if (Now() - last_write_.load() >= interval.count()) {
                WriteLocked();
                return TakeFailure();
            }
        }
        if (!due_.load()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                due_.store(true);
                StartPacing();
            }
            wake_.notify_one();
        }
        return TakeFailure();
    }

    // Writes what the screen holds for the output now (rendered, in frames). The program's
    // thread only, without a Hold.
    Status WriteNow() {
        const std::lock_guard<std::mutex> lock(mutex_);
        WriteLocked();
        return TakeFailure();
    }

    // From the ending actions (a signal handler, or exit): what the screen holds for the
    // output, written once a write of the pacing thread under way is done (waited for up to
    // 100 ms). Nothing when the program's own thread was stopped in the middle of a change or
    // a write: its screen is not whole then.
    void WriteAtEnd() {
        if (changing_.load(std::memory_order_acquire) || writer_.load() == Writer::program) {
            return;
        }
        for (int waited = 0; !mutex_.try_lock(); ++waited) {
            if (waited == 100) {
                return;
            }
            timespec pause{0, 1000L * 1000L};
            nanosleep(&pause, nullptr);
        }
        screen_.Render();
        const std::string_view bytes = screen_.Output();
        (void)WriteAll(fd_, bytes.data(), bytes.size());
        screen_.DropOutput();
        mutex_.unlock();
    }

private:
    enum class Writer : std::uint8_t { none, program, pacing };

    static std::int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    Status TakeFailure() {
        if (!failed_.exchange(false)) {
            return {};
        }
        return Status::Failure(dos_general_failure);
    }

    // Every byte of [data, data + size) to `fd`; false when a write failed. Safe in the ending
    // actions of a signal.
    static bool WriteAll(int fd, const char* data, std::size_t size) {
        return durable::WriteAll(fd, std::string_view(data, size)) == 0;
    }

    // With the lock held: what the screen holds for the output (rendered, in frames) written,
    // and nothing is due.
    void WriteLocked() {
        // Nothing is due from before the render: changes after it see due_ clear and make it
        // due again (both in one order for both threads: sequentially consistent).
        due_.store(false);
        writer_.store(std::this_thread::get_id() == pacing_id_ ? Writer::pacing : Writer::program);
        screen_.Render();
        const std::string_view bytes = screen_.Output();
        if (!bytes.empty()) {
            // The 1/30 s counts from the start of the write.
            last_write_.store(Now());
            if (!WriteAll(fd_, bytes.data(), bytes.size())) {
                failed_.store(true);
            }
            screen_.DropOutput();
        }
        writer_.store(Writer::none);
    }

    // The thread that writes what changed when its 1/30 s is up, started the first time
    // something is due. It takes no signal: they all reach the program's own thread.
    void StartPacing() {
        if (thread_.joinable()) {
            return;
        }
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        (void)pthread_sigmask(SIG_BLOCK, &all, &before);
        thread_ = std::thread([this] { Pace(); });
        pacing_id_ = thread_.get_id();
        (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void Pace() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (!due_.load()) {
                wake_.wait(lock);
                continue;
            }
            // The program's thread may have written meanwhile: the 1/30 s counts from the last
            // write, whoever made it.
            const std::int64_t at = last_write_.load() + interval.count();
            if (Now() < at) {
                wake_.wait_until(
                    lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
                continue;
            }
            WriteLocked();
        }
    }

    int fd_;
    VirtualScreen& screen_;
    // Taken by whoever changes or renders the screen, and to wake the pacing thread.
    std::mutex mutex_;
    std::condition_variable wake_;
    // The steady clock's nanoseconds at the last write.
    std::atomic<std::int64_t> last_write_{0};
    // Something changed that the pacing thread is to render (set under the lock).
    std::atomic<bool> due_{false};
    std::atomic<bool> failed_{false};
    // For the ending actions: a change or a render under way, and by whom.
    std::atomic<bool> changing_{false};
    std::atomic<Writer> writer_{Writer::none};
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id pacing_id_;
};

namespace {

// The paced output of the terminal of the run, for the ending actions and FlushConsole, and
// the process it belongs to (a forked worker's copy is not its own).
std::atomic<PacedOutput*> active_output{nullptr};
std::atomic<pid_t> active_output_process{0};

PacedOutput* ActiveOutput() {
    PacedOutput* const output = active_output.load(std::memory_order_acquire);
    if (output == nullptr || active_output_process.load(std::memory_order_acquire) != ::getpid()) {
        return nullptr;
    }
    return output;
}

}  // namespace

namespace {

void WriteHeldOutput() {
    if (PacedOutput* const output = ActiveOutput()) {
        output->WriteAtEnd();
    }
}

}  // namespace

void FlushConsole() {
    if (PacedOutput* const output = ActiveOutput()) {
        (void)output->WriteNow();
    }
}

RawTerminal::RawTerminal(int fd) : fd_(fd) {
    AddTerminalEndingAction();
    Enter();
}

void RawTerminal::Enter() {
    struct termios settings {};
    if (active_ || isatty(fd_) == 0 || tcgetattr(fd_, &settings) != 0) {
        return;
    }
    saved_terminal.saved = settings;
    saved_terminal.fd = fd_;
    saved_terminal.saved_valid = 1;
    // Raw input as a PC keyboard gives it: every key at once, no echo, Ctrl-C and Ctrl-Z as
    // keys, Enter as 13. Output processing is left as it was.
    settings.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(fd_, TCSANOW, &settings) == 0) {
        active_ = true;
    } else {
        saved_terminal.saved_valid = 0;
    }
}

RawTerminal::~RawTerminal() {
    Restore();
}

void RawTerminal::Restore() {
    if (active_) {
        RestoreSavedTerminal();
        saved_terminal.saved_valid = 0;
        active_ = false;
    }
}

HostTerminal::HostTerminal(const TerminalOptions& options, ProgramServices& program)
    : options_(options), program_(program), screen_(options.mode, options.quiet) {
    AddTerminalEndingAction();
    input_is_terminal_ = isatty(options.input_fd) != 0;
    if (input_is_terminal_) {
        raw_.emplace(options.input_fd);
    }
    if (options.mode != ConsoleMode::plain && options.capture == nullptr) {
        // What a terminal shows is the screen; what a pipe or a file keeps is every change.
        if (isatty(options.output_fd) != 0) {
            screen_.ShowInFrames();
        }
        paced_ = std::make_unique<PacedOutput>(options.output_fd, screen_);
        active_output_process.store(::getpid(), std::memory_order_release);
        active_output.store(paced_.get(), std::memory_order_release);
    }
    // The screen is 80 by 25: a smaller terminal wraps and scrolls its rows, which is said once.
    winsize size{};
    if (options.mode != ConsoleMode::plain && options.capture == nullptr &&
        ::ioctl(options.output_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0 &&
        (size.ws_col < VirtualScreen::columns || size.ws_row < VirtualScreen::rows)) {
        std::fprintf(stderr,
                     "velmo: the terminal has %u columns and %u rows, the screen needs %d by %d: "
                     "its rows wrap and scroll\n",
                     static_cast<unsigned>(size.ws_col), static_cast<unsigned>(size.ws_row),
                     VirtualScreen::columns, VirtualScreen::rows);
        std::fflush(stderr);
    }
}

HostTerminal::~HostTerminal() {
    Finish();
}

void HostTerminal::Finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    (void)ChangeScreen([this] { screen_.Finish(); });
    (void)FlushNow();
    if (paced_) {
        PacedOutput* ours = paced_.get();
        active_output.compare_exchange_strong(ours, nullptr);
        paced_.reset();
    }
    if (raw_) {
        raw_->Restore();
    }
}

template <typename Change>
Status HostTerminal::ChangeScreen(Change change) {
    if (!paced_) {
        change();
        return Flush();
    }
    bool full = false;
    {
        const PacedOutput::Hold hold(*paced_);
        change();
        full = screen_.Output().size() >= PacedOutput::held_bytes;
    }
    return full ? paced_->WriteNow() : paced_->Changed();
}

Status HostTerminal::Flush() {
    // Most changes of a plain log's screen produce nothing to write.
    if (screen_.Output().empty()) {
        return {};
    }
    if (options_.capture != nullptr) {
        *options_.capture += screen_.TakeOutput();
        return {};
    }
    const std::string bytes = screen_.TakeOutput();
    return durable::WriteAll(options_.output_fd, bytes) == 0 ? Status()
                                                             : Status::Failure(dos_general_failure);
}

Status HostTerminal::FlushNow() {
    if (paced_) {
        return paced_->WriteNow();
    }
    return Flush();
}

void HostTerminal::Suspend() {
    suspend_pending_ = false;
    ForgetSuspendSignal();
    (void)FlushNow();
    exit_guard::RestoreModes();
    const bool was_raw = raw_ && raw_->active();
    if (was_raw) {
        raw_->Restore();
    }
    // From raw mode the key stops the whole job, as the terminal's own Ctrl-Z would have.
    StopForSuspension(was_raw);
    if (was_raw) {
        raw_->Enter();
    }
    exit_guard::RetakeModes();
    if (options_.mode != ConsoleMode::plain && options_.capture == nullptr) {
        (void)ChangeScreen([this] { screen_.Repaint(); });
        (void)FlushNow();
    }
}

void HostTerminal::CheckBreak(bool paced) {
    if (paced) {
        PollInputPaced();
    } else {
        PollInput();
    }
    if (suspend_pending_ || SuspendSignalRaised()) {
        Suspend();
    }
    bool pressed = keys_.TakeBreak();
    if (TakeBreakSignal()) {
        pressed = true;
    }
    if (!pressed) {
        return;
    }
    keys_.DiscardKeys();
    (void)ChangeScreen([this] {
        screen_.Write("^C");
        screen_.EndLine();
    });
    (void)FlushNow();
    program_.ExitProgram(exit_code_break);
}

void HostTerminal::PollInput() {
    if (!input_is_terminal_ || input_ended_) {
        return;
    }
    while (ReadInput(0)) {
    }
}

void HostTerminal::PollInputPaced() {
    if (!input_is_terminal_ || input_ended_) {
        return;
    }
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    if (last_input_poll_ != 0 && now - last_input_poll_ < input_poll_interval.count()) {
        return;
    }
    last_input_poll_ = now;
    PollInput();
}

bool HostTerminal::ReadInput(int timeout_ms) {
    pollfd in{options_.input_fd, POLLIN, 0};
    const int ready = ::poll(&in, 1, timeout_ms);
    if (ready <= 0) {
        return false;
    }
    char bytes[64];
    const ssize_t count = ::read(options_.input_fd, bytes, sizeof bytes);
    if (count <= 0) {
        if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            input_ended_ = true;
        }
        return false;
    }
    if (input_is_terminal_) {
        // Ctrl-Z (1Ah) is no key: it suspends the program once the keys before it are taken.
        std::string_view typed(bytes, static_cast<std::size_t>(count));
        for (std::size_t at = typed.find('\x1a'); at != std::string_view::npos;
             at = typed.find('\x1a')) {
            keys_.Feed(typed.substr(0, at));
            suspend_pending_ = true;
            typed.remove_prefix(at + 1);
        }
        keys_.Feed(typed);
    } else {
        // Bytes from a pipe or a file are keys as they stand.
        for (ssize_t i = 0; i < count; ++i) {
            keys_.PushRaw(static_cast<std::uint8_t>(bytes[i]));
        }
    }
    return true;
}

Status HostTerminal::ClearScreen() {
    CheckBreak();
    return ChangeScreen([this] { screen_.Clear(); });
}

Status HostTerminal::WriteText(std::string_view text) {
    CheckBreak();
    return ChangeScreen([this, text] { screen_.Write(text); });
}

Status HostTerminal::WriteGlyphs(std::string_view text) {
    CheckBreak();
    return ChangeScreen([this, text] { screen_.WriteGlyphs(text); });
}

Status HostTerminal::WriteRow(std::string_view row) {
    CheckBreak();
    return ChangeScreen([this, row] { screen_.WriteRow(row); });
}

Status HostTerminal::EndLine() {
    CheckBreak();
    return ChangeScreen([this] { screen_.EndLine(); });
}

int HostTerminal::CursorColumn() {
    return screen_.column();
}

int HostTerminal::CursorRow() {
    return screen_.row();
}

void HostTerminal::MoveCursor(int column, int row) {
    (void)ChangeScreen([this, column, row] { screen_.MoveCursor(column, row); });
}

bool HostTerminal::KeyWaiting() {
    // A pipe's bytes answer prompts only; --batch never has a key waiting.
    if (options_.batch || !input_is_terminal_) {
        return false;
    }
    PollInputPaced();
    if (keys_.Incomplete() && !keys_.HasKey()) {
        ReadInput(escape_wait_ms);
        if (keys_.Incomplete()) {
            keys_.Timeout();
        }
    }
    return keys_.HasKey();
}

std::uint8_t HostTerminal::WaitKey() {
    CheckBreak(false);
    (void)ChangeScreen([this] { screen_.KeyAwaited(); });
    (void)FlushNow();
    if (options_.batch) {
        // The start prompt is answered with Enter, every later prompt with Esc.
        const std::uint8_t answer = batch_start_answered_ ? key_escape : key_enter;
        batch_start_answered_ = true;
        return answer;
    }
    while (!keys_.HasKey()) {
        if (input_ended_) {
            // The end of input reads as Esc.
            return key_escape;
        }
        if (keys_.Incomplete()) {
            if (!ReadInput(escape_wait_ms)) {
                keys_.Timeout();
            }
        } else {
            ReadInput(-1);
        }
        CheckBreak(false);
    }
    return keys_.TakeKey();
}

void HostTerminal::Beep() {
    if (options_.mode == ConsoleMode::plain || options_.quiet) {
        return;
    }
    (void)ChangeScreen([this] { screen_.Bell(); });
    (void)FlushNow();
    timespec tone{0, beep_ms * 1000L * 1000L};
    while (nanosleep(&tone, &tone) != 0 && errno == EINTR) {
    }
}

}  // namespace velmo
