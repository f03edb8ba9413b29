#include "machine/host/screen.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "machine/cp437.h"

namespace velmo {

namespace {

constexpr std::uint8_t code_bell = 7;
constexpr std::uint8_t code_backspace = 8;
constexpr std::uint8_t code_line_feed = 10;
constexpr std::uint8_t code_carriage_return = 13;
constexpr std::uint8_t blank = 0x20;

// The codes Write acts on instead of showing their glyphs.
bool IsControl(std::uint8_t code) {
    return code <= code_carriage_return && (code == code_bell || code == code_backspace ||
                                            code == code_line_feed || code == code_carriage_return);
}

// ANSI index: down one row in the same column, scrolling at the bottom, whatever the
// terminal's output processing does with a bare line feed.
constexpr std::string_view ansi_index =
    "\x1b"
    "D";

// ESC [ count letter: the cursor moved `count` cells (a number of at most two digits here).
void AppendCursorStep(std::string& output, int count, char letter) {
    std::array<char, 8> step{'\x1b', '['};
    const std::to_chars_result end =
        std::to_chars(step.data() + 2, step.data() + step.size() - 1, count);
    *end.ptr = letter;
    output.append(step.data(), end.ptr + 1);
}

}  // namespace

VirtualScreen::VirtualScreen(ConsoleMode mode, bool quiet) : mode_(mode), quiet_(quiet) {
    for (auto& row : cells_) {
        row.fill(blank);
    }
}

void VirtualScreen::Clear() {
    for (auto& row : cells_) {
        row.fill(blank);
    }
    finished_.fill(false);
    column_ = 1;
    row_ = 1;
    if (mode_ != ConsoleMode::plain) {
        output_ += "\x1b[2J\x1b[H";
        shown_ = cells_;
        shown_column_ = 1;
        shown_row_ = 1;
    }
}

void VirtualScreen::Write(std::string_view text) {
    while (!text.empty()) {
        // A run of glyphs goes onto the screen at once; the four control codes act.
        std::size_t glyphs = 0;
        while (glyphs < text.size() && !IsControl(static_cast<std::uint8_t>(text[glyphs]))) {
            ++glyphs;
        }
        if (glyphs > 0) {
            WriteGlyphs(text.substr(0, glyphs));
            text.remove_prefix(glyphs);
            continue;
        }
        switch (static_cast<std::uint8_t>(text.front())) {
            case code_bell:
                Bell();
                break;
            case code_carriage_return:
                column_ = 1;
                if (Streams()) {
                    output_ += '\r';
                }
                break;
            case code_line_feed:
                if (mode_ == ConsoleMode::plain) {
                    FinishRowsThrough(row_);
                } else if (Streams()) {
                    output_ += ansi_index;
                }
                LineFeed();
                break;
            default:  // backspace
                if (column_ > 1) {
                    --column_;
                    if (Streams()) {
                        output_ += '\b';
                    }
                }
                break;
        }
        text.remove_prefix(1);
    }
}

void VirtualScreen::WriteGlyphs(std::string_view text) {
    while (!text.empty()) {
        // As far as the row goes: a character written in the last column moves the cursor at
        // once to the start of the next row, as the PC's teletype output does.
        const auto room = static_cast<std::size_t>(columns + 1 - column_);
        const std::string_view run = text.substr(0, room);
        auto& cells = cells_[static_cast<std::size_t>(row_ - 1)];
        std::memcpy(&cells[static_cast<std::size_t>(column_ - 1)], run.data(), run.size());
        if (Streams()) {
            AppendGlyphs(run);
        }
        text.remove_prefix(run.size());
        if (run.size() < room) {
            column_ += static_cast<int>(run.size());
            return;
        }
        if (Streams()) {
            output_ += "\r\n";
        }
        column_ = 1;
        LineFeed();
    }
}

void VirtualScreen::EndLine() {
    if (mode_ == ConsoleMode::plain) {
        FinishRowsThrough(row_);
    } else if (Streams()) {
        output_ += "\r\n";
    }
    column_ = 1;
    LineFeed();
}

void VirtualScreen::WriteRow(std::string_view text) {
    WriteGlyphs(text);
    if (text.empty() || column_ != 1) {
        EndLine();
    }
}

void VirtualScreen::Repaint() {
    if (mode_ == ConsoleMode::plain) {
        return;
    }
    output_ += "\x1b[2J\x1b[H";
    for (int row = 1; row <= rows; ++row) {
        const auto& cells = cells_[static_cast<std::size_t>(row - 1)];
        std::size_t length = cells.size();
        while (length > 0 && cells[length - 1] == blank) {
            --length;
        }
        AppendGlyphs(
            std::string(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(length)));
        if (row < rows) {
            output_ += "\r\n";
        }
    }
    output_ += "\x1b[" + std::to_string(row_) + ";" + std::to_string(column_) + "H";
    shown_ = cells_;
    shown_column_ = column_;
    shown_row_ = row_;
}

void VirtualScreen::MoveCursor(int column, int row) {
    if (column < 1 || column > columns || row < 1 || row > rows) {
        return;
    }
    if (Streams()) {
        AppendMove(column_, row_, column, row);
    }
    column_ = column;
    row_ = row;
}

void VirtualScreen::AppendMove(int from_column, int from_row, int to_column, int to_row) {
    if (to_row < from_row) {
        AppendCursorStep(output_, from_row - to_row, 'A');
    } else if (to_row > from_row && frames_) {
        // Down a row at a time, scrolling at the terminal's bottom as the line feeds of the
        // changes would have: a terminal whose rows stand lower than the screen's (a line of
        // standard error between two frames) keeps every row.
        for (int row = from_row; row < to_row; ++row) {
            output_ += ansi_index;
        }
    } else if (to_row > from_row) {
        AppendCursorStep(output_, to_row - from_row, 'B');
    }
    if (to_column < from_column) {
        AppendCursorStep(output_, from_column - to_column, 'D');
    } else if (to_column > from_column) {
        AppendCursorStep(output_, to_column - from_column, 'C');
    }
}

void VirtualScreen::ShowInFrames() {
    if (mode_ == ConsoleMode::plain || frames_) {
        return;
    }
    // The output so far shows the screen as it is. A frame takes a few KiB; what is kept for
    // it is not asked for again in the ending actions of a signal.
    frames_ = true;
    output_.reserve(std::size_t{16} * 1024);
    shown_ = cells_;
    shown_column_ = column_;
    shown_row_ = row_;
}

void VirtualScreen::Render() {
    if (!frames_) {
        return;
    }
    for (std::size_t row = 0; row < cells_.size(); ++row) {
        const auto& now = cells_[row];
        auto& was = shown_[row];
        std::size_t first = 0;
        while (first < now.size() && now[first] == was[first]) {
            ++first;
        }
        if (first == now.size()) {
            continue;
        }
        std::size_t last = now.size() - 1;
        while (now[last] == was[last]) {
            --last;
        }
        const int row_number = static_cast<int>(row) + 1;
        AppendMove(shown_column_, shown_row_, static_cast<int>(first) + 1, row_number);
        shown_row_ = row_number;
        AppendGlyphs(
            std::string_view(reinterpret_cast<const char*>(now.data()) + first, last + 1 - first));
        std::copy(now.begin() + static_cast<std::ptrdiff_t>(first),
                  now.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                  was.begin() + static_cast<std::ptrdiff_t>(first));
        if (last + 1 == now.size()) {
            // After the last column a terminal of 80 columns waits to wrap, a wider one moves
            // on: back to the row's start, where both agree.
            output_ += '\r';
            shown_column_ = 1;
        } else {
            shown_column_ = static_cast<int>(last) + 2;
        }
    }
    AppendMove(shown_column_, shown_row_, column_, row_);
    shown_column_ = column_;
    shown_row_ = row_;
}

void VirtualScreen::KeyAwaited() {
    if (mode_ == ConsoleMode::plain) {
        // The cursor's own row stays open, as the answer to the key may still be written on it; on
        // row 1 the bound is 0 and nothing is printed.
        FinishRowsThrough(row_ - 1);
    }
}

void VirtualScreen::Finish() {
    if (mode_ != ConsoleMode::plain) {
        return;
    }
    FinishRowsThrough(row_ - 1);
    // Skipping an empty last row keeps a blank line off the end of the log.
    if (!finished_[static_cast<std::size_t>(row_ - 1)] && !RowText(row_).empty()) {
        FinishRowsThrough(row_);
    }
}

void VirtualScreen::Bell() {
    if (mode_ != ConsoleMode::plain && !quiet_) {
        Render();
        output_ += '\a';
    }
}

// The row counts from 1 and is not checked, so it must lie within 1 to 25. Zero cells are trimmed
// like blanks, but only at the end.
std::string VirtualScreen::RowText(int row) const {
    const auto& cells = cells_[static_cast<std::size_t>(row - 1)];
    std::size_t length = cells.size();
    while (length > 0 && (cells[length - 1] == blank || cells[length - 1] == 0)) {
        --length;
    }
    return std::string(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(length));
}

std::string VirtualScreen::TakeOutput() {
    std::string taken;
    // The swap leaves output_ empty, so no byte is handed over twice.
    taken.swap(output_);
    return taken;
}

void VirtualScreen::LineFeed() {
    if (row_ < rows) {
        ++row_;
        return;
    }
    // On the last row the cursor stays on row 25 and the text moves up instead.
    ScrollUp();
}

void VirtualScreen::ScrollUp() {
    if (mode_ == ConsoleMode::plain && !finished_[0]) {
        FinishRowsThrough(1);
    }
    if (frames_) {
        // The row leaving the screen goes as it is now; the terminal scrolls its own.
        Render();
        output_ += ansi_index;
        std::copy(shown_.begin() + 1, shown_.end(), shown_.begin());
        shown_.back().fill(blank);
    }
    for (std::size_t row = 1; row < cells_.size(); ++row) {
        cells_[row - 1] = cells_[row];
        finished_[row - 1] = finished_[row];
    }
    cells_.back().fill(blank);
    finished_.back() = false;
}

// Prints the unfinished rows from the top down, empty ones as blank lines. A finished row that is
// written to again is not printed again.
void VirtualScreen::FinishRowsThrough(int last_row) {
    for (int row = 1; row <= last_row; ++row) {
        auto& finished = finished_[static_cast<std::size_t>(row - 1)];
        if (!finished) {
            finished = true;
            output_ += Cp437ToUtf8(RowText(row));
            output_ += '\n';
        }
    }
}

void VirtualScreen::AppendGlyphs(std::string_view codes) {
    switch (mode_) {
        case ConsoleMode::plain:
            break;
        case ConsoleMode::terminal:
            while (!codes.empty()) {
                // Plain ASCII is itself (the common case, kept off the conversion).
                std::size_t ascii = 0;
                while (ascii < codes.size() && static_cast<std::uint8_t>(codes[ascii]) >= blank &&
                       static_cast<std::uint8_t>(codes[ascii]) < 0x7F) {
                    ++ascii;
                }
                if (ascii > 0) {
                    output_.append(codes.substr(0, ascii));
                    codes.remove_prefix(ascii);
                    continue;
                }
                output_ += Cp437ToUtf8(codes.substr(0, 1));
                codes.remove_prefix(1);
            }
            break;
        case ConsoleMode::cp437:
            // Control codes would act on the terminal instead of showing a glyph.
            for (const char c : codes) {
                const auto code = static_cast<std::uint8_t>(c);
                output_ += static_cast<char>((code < 0x20 || code == 0x7F) ? blank : code);
            }
            break;
    }
}

}  // namespace velmo
