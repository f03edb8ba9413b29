// The virtual 80×25 text screen of the host console, in code page 437, and the bytes that show
// its changes on the host: a terminal (UTF-8 or code page 437 with ANSI control) or a plain
// log of finished rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmo {

enum class ConsoleMode : std::uint8_t { terminal, cp437, plain };

class VirtualScreen {
public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;

    VirtualScreen(ConsoleMode mode, bool quiet);

    // Each operation changes the screen and appends what shows the change to the output.
    void Clear();
    void Write(std::string_view text);
    // Every code as its glyph: bell, CR, LF and backspace included.
    void WriteGlyphs(std::string_view text);
    void EndLine();
    // A finished row of a plain log, in code page 437, shown on a row of its own: its glyphs,
    // then a line end, but for a row that reaches the last column, which the cursor has left
    // for the start of the next row already.
    void WriteRow(std::string_view text);
    // 1-based; a position off the screen is ignored.
    void MoveCursor(int column, int row);
    // A key is about to be awaited: a plain log finishes every row above the cursor.
    void KeyAwaited();
    // The program ends: a plain log finishes the rows up to the cursor's (that one only when
    // it holds something).
    void Finish();
    // The bell of a terminal, for the speaker; nothing in a plain log or when quiet.
    void Bell();
    // The whole screen drawn afresh from the top left of a terminal, the cursor put where it
    // is (after the program was suspended and taken up again); nothing in a plain log.
    void Repaint();

    [[nodiscard]] int column() const { return column_; }
    [[nodiscard]] int row() const { return row_; }
    [[nodiscard]] ConsoleMode mode() const { return mode_; }
    // The row's characters, right-trimmed (code page 437).
    [[nodiscard]] std::string RowText(int row) const;

    // From now on a terminal is shown in frames: the screen's changes produce nothing until
    // Render, which produces what turns the terminal's screen, as the output so far leaves
    // it, into this one. A scroll, a bell and a clear still go out in their place among the
    // changes (what came before them rendered first), so that the terminal's own scrolling
    // keeps every row that leaves the screen as it was.
    void ShowInFrames();
    // In frames: what changed since the last render, and the cursor put where it is.
    void Render();

    // Takes what has been produced for the host since the last call.
    std::string TakeOutput();
    // What has been produced since the output was last taken or dropped, and dropping it (the
    // room it took is kept for what comes next).
    [[nodiscard]] std::string_view Output() const { return output_; }
    void DropOutput() { output_.clear(); }

private:
    void LineFeed();
    void ScrollUp();
    void FinishRowsThrough(int last_row);
    // What shows the glyphs of the codes on the host.
    void AppendGlyphs(std::string_view codes);
    // What moves a terminal's cursor from one cell to another, in steps (in frames, down by
    // line: a row at a time, scrolling at the terminal's bottom).
    void AppendMove(int from_column, int from_row, int to_column, int to_row);
    // Whether the screen's changes produce their bytes as they are made (a terminal not shown
    // in frames).
    [[nodiscard]] bool Streams() const { return mode_ != ConsoleMode::plain && !frames_; }

    ConsoleMode mode_;
    bool quiet_;
    std::array<std::array<std::uint8_t, columns>, rows> cells_{};
    std::array<bool, rows> finished_{};
    int column_ = 1;
    int row_ = 1;
    std::string output_;
    // In frames: the screen as the terminal shows it once the output is written, and where its
    // cursor is then.
    bool frames_ = false;
    std::array<std::array<std::uint8_t, columns>, rows> shown_{};
    int shown_column_ = 1;
    int shown_row_ = 1;
};

}  // namespace velmo
