// The host's console, keyboard and speaker: the virtual screen shown on standard output, keys
// read from standard input, and Ctrl-Break.
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "machine/host/keys.h"
#include "machine/host/screen.h"
#include "machine/host/signals.h"
#include "machine/services.h"

namespace velmo {

struct TerminalOptions {
    ConsoleMode mode = ConsoleMode::plain;
    bool quiet = false;
    bool batch = false;
    int input_fd = 0;
    int output_fd = 1;
    // When set, the console's bytes are kept here instead of written to output_fd (an item of
    // a collection, whose rows the run gives out in order).
    std::string* capture = nullptr;
};

// Puts a terminal on standard input into raw mode and back as it was, on every way out:
// destruction, exit, and the signals that end the program.
class RawTerminal {
public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

    [[nodiscard]] bool active() const { return active_; }
    void Restore();
    // Raw mode again, after a Restore (the program taken up again after a suspension).
    void Enter();

private:
    int fd_;
    bool active_ = false;
};

class PacedOutput;

class HostTerminal final : public ConsoleServices, public KeyboardServices, public SpeakerServices {
public:
    HostTerminal(const TerminalOptions& options, ProgramServices& program);
    ~HostTerminal() override;
    HostTerminal(const HostTerminal&) = delete;
    HostTerminal& operator=(const HostTerminal&) = delete;

    Status ClearScreen() override;
    Status WriteText(std::string_view text) override;
    Status WriteGlyphs(std::string_view text) override;
    Status EndLine() override;
    int CursorColumn() override;
    int CursorRow() override;
    void MoveCursor(int column, int row) override;
    // A finished row of a plain log (a collection item's), in code page 437, on a row of its
    // own (VirtualScreen::WriteRow).
    Status WriteRow(std::string_view row);

    bool KeyWaiting() override;
    std::uint8_t WaitKey() override;

    void Beep() override;

    // The program ends: the last rows of a plain log go out and the terminal is put back.
    void Finish();

    [[nodiscard]] const VirtualScreen& screen() const { return screen_; }

private:
    // Ends the program with "^C" when Ctrl-Break was pressed. Paced: the keyboard is read at
    // most once a millisecond (PollInputPaced), as on every console call of a walk.
    void CheckBreak(bool paced = true);
    // Reads what the keyboard has sent without waiting (a terminal only).
    void PollInput();
    // PollInput, unless the keyboard was read less than a millisecond ago: the walk looks for
    // a key on every step and every console call, several times a file, and nobody types
    // faster than that.
    void PollInputPaced();
    // Waits up to timeout_ms for input; false at the end of input.
    bool ReadInput(int timeout_ms);
    // Changes the screen (on a terminal shown in frames, while the pacing thread keeps off
    // it), then Flush.
    template <typename Change>
    Status ChangeScreen(Change change);
    // Without a paced output (a plain log, a collection item's capture): what the screen
    // produced goes out at once.
    Status Flush();
    // What the screen holds goes out now: paced, at once (what was held back first).
    Status FlushNow();

    TerminalOptions options_;
    ProgramServices& program_;
    VirtualScreen screen_;
    KeyDecoder keys_;
    // Ctrl-Z or SIGTSTP: the terminal and every changed mode put back, the program stopped;
    // taken up again where it was when it is resumed, the screen drawn afresh.
    void Suspend();

    std::optional<RawTerminal> raw_;
    // A terminal's bytes, held back between writes (terminal and cp437 modes on output_fd).
    std::unique_ptr<PacedOutput> paced_;
    bool suspend_pending_ = false;
    bool input_is_terminal_ = false;
    bool input_ended_ = false;
    // The steady clock's nanoseconds when the keyboard was last read by PollInputPaced.
    std::int64_t last_input_poll_ = 0;
    bool batch_start_answered_ = false;
    bool finished_ = false;
};

// A line is about to go to standard error, or the process to fork: what the console holds back
// goes out first, so that the two keep their order on one terminal and nothing held is written
// twice. Not for signal handlers.
void FlushConsole();

}  // namespace velmo
