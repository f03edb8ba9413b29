#include "machine/host/screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "machine/cp437.h"

namespace velmo {
namespace {

using ScreenStep = std::function<void(VirtualScreen&)>;

ScreenStep Write(std::string text) {
    return [text = std::move(text)](VirtualScreen& screen) { screen.Write(text); };
}
ScreenStep Glyphs(std::string text) {
    return [text = std::move(text)](VirtualScreen& screen) { screen.WriteGlyphs(text); };
}
ScreenStep EndLine() {
    return [](VirtualScreen& screen) { screen.EndLine(); };
}
ScreenStep Move(int column, int row) {
    return [column, row](VirtualScreen& screen) { screen.MoveCursor(column, row); };
}
ScreenStep Clear() {
    return [](VirtualScreen& screen) { screen.Clear(); };
}
ScreenStep KeyAwaited() {
    return [](VirtualScreen& screen) { screen.KeyAwaited(); };
}
ScreenStep Finish() {
    return [](VirtualScreen& screen) { screen.Finish(); };
}

// Runs the steps in order on one screen, so each step sees the cursor and cells that the one
// before it left.
void RunSteps(VirtualScreen& screen, const std::vector<ScreenStep>& steps) {
    for (const ScreenStep& step : steps) {
        step(screen);
    }
}

// Encodes in one to three bytes, so the code point must not exceed U+FFFF. As an example, U+250C
// gives E2 94 8C: the top four bits, then two groups of six.
std::string Utf8(char32_t code_point) {
    std::string out;
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        // Two bytes carry 5 and 6 bits: U+00ED gives 0xC0 | 3 = C3 and 0x80 | 0x2D = AD.
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Cursor rules of the PC's teletype output.

struct CursorCase {
    const char* what;
    int start_column;
    int start_row;
    std::string text;
    // The cursor expected after the write; columns and rows count from 1.
    int column;
    int row;
};

TEST(VirtualScreen, WriteMovesTheCursorAsThePcDoes) {
    // The key rule is that a character in column 80 moves the cursor to column 1 of the next row
    // at once, not when the next character comes. That is why "A\b" from column 80 ends in column
    // 1 of row 6: the backspace finds the cursor already there and cannot go back over the wrap.
    const CursorCase cases[] = {
        {"text advances", 1, 1, "ABC", 4, 1},
        {"bell stays", 10, 5, "\a", 10, 5},
        {"bells between letters", 10, 5, "a\a\ab", 12, 5},
        {"carriage return", 10, 5, "\r", 1, 5},
        {"line feed keeps the column", 10, 5, "\n", 10, 6},
        {"backspace", 10, 5, "\b", 9, 5},
        {"backspace at column 1", 1, 5, "\b", 1, 5},
        {"backspace never past column 1", 3, 5, "\b\b\b\b\b", 1, 5},
        {"column 79", 79, 5, "A", 80, 5},
        {"column 80 goes at once to the next row", 80, 5, "A", 1, 6},
        {"on past column 80", 80, 5, "AB", 2, 6},
        {"a full row from column 1", 1, 7, std::string(80, 'x'), 1, 8},
        {"two full rows", 1, 7, std::string(160, 'x'), 1, 9},
        {"column 80 of the last row scrolls", 80, 25, "A", 1, 25},
        {"line feed on the last row scrolls", 10, 25, "\n", 10, 25},
        {"backspace after a wrap stays on the new row", 80, 5, "A\b", 1, 6},
        {"CR LF", 30, 12, "\r\n", 1, 13},
    };
    for (const CursorCase& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualScreen screen(ConsoleMode::terminal, false);
        screen.MoveCursor(c.start_column, c.start_row);
        // The start is asserted first, so a failed move is not reported as a wrong write.
        ASSERT_EQ(screen.column(), c.start_column);
        ASSERT_EQ(screen.row(), c.start_row);
        screen.Write(c.text);
        EXPECT_EQ(screen.column(), c.column);
        EXPECT_EQ(screen.row(), c.row);
    }
}

struct RowsCase {
    const char* what;
    std::vector<ScreenStep> steps;
    std::vector<std::string> rows;  // rows 1, 2, ... as RowText gives them
};

TEST(VirtualScreen, WriteLeavesTheCharactersThePcWould) {
    // Backspace moves without erasing: "AB\bC" puts C over B. A line feed keeps the column, so
    // "ab\ncd" leaves cd in columns 3 and 4 of the second row. Tab, escape and form feed take a
    // cell like letters do.
    const RowsCase cases[] = {
        {"carriage return overwrites", {Write("ABCDEF\rxy")}, {"xyCDEF"}},
        {"backspace overwrites", {Write("AB\bC")}, {"AC"}},
        {"backspace at column 1 overwrites column 1", {Write("AB\b\b\bZ")}, {"ZB"}},
        {"bell is no character", {Write("A\aB")}, {"AB"}},
        {"line feed", {Write("ab\ncd")}, {"ab", "  cd"}},
        {"line end", {Write("ab"), EndLine(), Write("cd")}, {"ab", "cd"}},
        {"wrap", {Write(std::string(80, 'w') + "next")}, {std::string(80, 'w'), "next"}},
        {"trailing blanks are trimmed", {Write("ab   ")}, {"ab"}},
        {"inner blanks stay", {Write("a  b")}, {"a  b"}},
        {"code page 437 bytes are kept", {Write("\xDA\xC4\xBF")}, {"\xDA\xC4\xBF"}},
        {"control codes other than 7, 8, 10, 13 are characters",
         {Write("\x01\x1b\x09\x0c")},
         {"\x01\x1b\x09\x0c"}},
        {"MoveCursor then write", {Move(5, 2), Write("x")}, {"", "    x"}},
        {"off-screen moves are ignored",
         {Move(3, 2), Move(0, 5), Move(81, 5), Move(5, 0), Move(5, 26), Move(-1, -1), Write("x")},
         {"", "  x"}},
        {"Clear blanks everything",
         {Write("abc"), EndLine(), Write("def"), Clear(), Write("g")},
         {"g", ""}},
    };
    for (const RowsCase& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualScreen screen(ConsoleMode::terminal, false);
        RunSteps(screen, c.steps);
        // Just the rows listed in the case are compared, so a case that expects a row to be blank
        // has to list it as an empty string, as the Clear case does.
        for (std::size_t row = 0; row < c.rows.size(); ++row) {
            EXPECT_EQ(screen.RowText(static_cast<int>(row + 1)), c.rows[row]) << "row " << row + 1;
        }
    }
}

TEST(VirtualScreen, MoveCursorOffTheScreenLeavesTheCursorWhereItWas) {
    // Covers one step past each edge, two corners and negative values; valid columns are 1 to 80
    // and valid rows 1 to 25.
    const std::pair<int, int> off_screen[] = {{0, 5}, {81, 5},  {5, 0},  {5, 26},
                                              {0, 0}, {81, 26}, {-3, 5}, {5, -3}};
    for (const auto& [column, row] : off_screen) {
        SCOPED_TRACE(std::to_string(column) + "," + std::to_string(row));
        VirtualScreen screen(ConsoleMode::terminal, false);
        // A start away from the home position shows that an ignored move neither clamps to an edge
        // nor goes home. Its own motion bytes are dropped next, so the last check sees the output
        // of the off-screen move alone.
        screen.MoveCursor(7, 9);
        (void)screen.TakeOutput();
        screen.MoveCursor(column, row);
        EXPECT_EQ(screen.column(), 7);
        EXPECT_EQ(screen.row(), 9);
        EXPECT_EQ(screen.TakeOutput(), "");
    }
}

TEST(VirtualScreen, MoveCursorReachesTheCorners) {
    const std::pair<int, int> corners[] = {{1, 1}, {80, 1}, {1, 25}, {80, 25}};
    for (const auto& [column, row] : corners) {
        VirtualScreen screen(ConsoleMode::terminal, false);
        // Leaves the top left corner first, so that reaching (1, 1) takes a real move.
        screen.MoveCursor(40, 12);
        screen.MoveCursor(column, row);
        EXPECT_EQ(screen.column(), column);
        EXPECT_EQ(screen.row(), row);
    }
}

TEST(VirtualScreen, ScrollingMovesEveryRowUpAndBlanksTheLast) {
    VirtualScreen screen(ConsoleMode::terminal, false);
    // Gives each row its own text. The rows are far shorter than 80 characters and are reached by
    // moves, so nothing scrolls yet.
    for (int row = 1; row <= 25; ++row) {
        screen.MoveCursor(1, row);
        screen.Write("row " + std::to_string(row));
    }
    screen.MoveCursor(1, 25);
    // A line end on row 25 scrolls and leaves the cursor on that row, in column 1.
    screen.EndLine();
    EXPECT_EQ(screen.row(), 25);
    EXPECT_EQ(screen.column(), 1);
    for (int row = 1; row <= 24; ++row) {
        // One scroll has moved the text up by one, so row 1 now holds "row 2".
        EXPECT_EQ(screen.RowText(row), "row " + std::to_string(row + 1));
    }
    EXPECT_EQ(screen.RowText(25), "");

    // A character in column 80 of the last row: it stays on the row that scrolls up.
    screen.MoveCursor(80, 25);
    // Row 25 was blank, so the row that moves up to 24 is 79 spaces and a Z. The wrap after column
    // 80 causes this second scroll.
    screen.Write("Z");
    EXPECT_EQ(screen.RowText(24), std::string(79, ' ') + "Z");
    EXPECT_EQ(screen.RowText(25), "");
    // Two scrolls in all have taken "row 1" and "row 2" off the top.
    EXPECT_EQ(screen.RowText(1), "row 3");
}

// ---------------------------------------------------------------------------------------------
// The bytes for a terminal.

struct BytesCase {
    const char* what;
    ConsoleMode mode;
    bool quiet;
    std::vector<ScreenStep> steps;
    // The exact bytes expected for the whole list of steps, taken once at the end.
    std::string bytes;
};

TEST(VirtualScreen, TerminalBytes) {
    // The same cell can need different bytes by mode: 0xDA goes out unchanged for code page 437
    // and as E2 94 8C in UTF-8. A control code has a glyph in UTF-8, but a raw one would act on a
    // code page 437 terminal, so there a blank is sent. Byte 0x1B must therefore not reach either
    // terminal when it was written as text.
    const BytesCase cases[] = {
        {"clear and home", ConsoleMode::terminal, false, {Clear()}, "\x1b[2J\x1b[H"},
        {"clear and home, code page 437", ConsoleMode::cp437, false, {Clear()}, "\x1b[2J\x1b[H"},
        {"bell", ConsoleMode::terminal, false, {Write("\a")}, "\a"},
        {"bell, code page 437", ConsoleMode::cp437, false, {Write("\a")}, "\a"},
        {"bell when quiet", ConsoleMode::terminal, true, {Write("\a")}, ""},
        {"line end", ConsoleMode::terminal, false, {Write("ok"), EndLine()}, "ok\r\n"},
        {"carriage return", ConsoleMode::terminal, false, {Write("ab\r")}, "ab\r"},
        {"backspace", ConsoleMode::terminal, false, {Write("ab\b")}, "ab\b"},
        {"backspace at column 1 sends nothing", ConsoleMode::terminal, false, {Write("\b")}, ""},
        {"box drawing as UTF-8",
         ConsoleMode::terminal,
         false,
         {Write("\xDA\xC4\xBF")},
         "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90"},
        {"accent as UTF-8", ConsoleMode::terminal, false, {Write("V\xA1rus")}, "V\xC3\xADrus"},
        {"box drawing as code page 437",
         ConsoleMode::cp437,
         false,
         {Write("\xDA\xC4\xBF")},
         "\xDA\xC4\xBF"},
        {"accent as code page 437", ConsoleMode::cp437, false, {Write("V\xA1rus")}, "V\xA1rus"},
        {"a control code's glyph as UTF-8",
         ConsoleMode::terminal,
         false,
         {Write("\x01")},
         "\xE2\x98\xBA"},
        {"ESC as a character is its glyph, never a sequence",
         ConsoleMode::terminal,
         false,
         {Write("\x1b")},
         "\xE2\x86\x90"},
        {"a control code shows as a blank in code page 437",
         ConsoleMode::cp437,
         false,
         {Write("\x01\x1b")},
         "  "},
    };
    for (const BytesCase& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualScreen screen(c.mode, c.quiet);
        RunSteps(screen, c.steps);
        EXPECT_EQ(screen.TakeOutput(), c.bytes);
    }
}

TEST(VirtualScreen, TakeOutputTakesOnlyWhatIsNew) {
    VirtualScreen screen(ConsoleMode::terminal, false);
    screen.Write("one");
    EXPECT_EQ(screen.TakeOutput(), "one");
    // Taking empties the output; a second call without new writes returns nothing.
    EXPECT_EQ(screen.TakeOutput(), "");
    screen.Write("two");
    EXPECT_EQ(screen.TakeOutput(), "two");
}

TEST(VirtualScreen, BellSoundsOnlyOnANoisyTerminal) {
    // Two conditions decide: quiet silences both terminal modes, and the plain log gets no bell
    // whether quiet or not.
    const std::tuple<ConsoleMode, bool, std::string> cases[] = {
        {ConsoleMode::terminal, false, "\a"}, {ConsoleMode::cp437, false, "\a"},
        {ConsoleMode::terminal, true, ""},    {ConsoleMode::cp437, true, ""},
        {ConsoleMode::plain, false, ""},      {ConsoleMode::plain, true, ""},
    };
    for (const auto& [mode, quiet, bytes] : cases) {
        VirtualScreen screen(mode, quiet);
        screen.Bell();
        EXPECT_EQ(screen.TakeOutput(), bytes);
        // A bell takes no cell, so the cursor stays in column 1.
        EXPECT_EQ(screen.column(), 1);
    }
}

// True when the bytes are nothing but "ESC [ n A", "B", "C" or "D" sequences.
bool IsRelativeMotion(std::string_view bytes) {
    // Consumes one sequence per round. Empty input passes as true, so a caller that expects motion
    // has to check for that separately.
    while (!bytes.empty()) {
        if (!bytes.starts_with("\x1b[")) {
            return false;
        }
        // Scanning starts behind the two bytes of ESC and the bracket.
        std::size_t at = 2;
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
            ++at;
        }
        // Rejects a sequence without digits, one that ends before its final byte, and one whose
        // final byte is not A to D. "ESC [ 5 ; 3 H" fails at the semicolon, so absolute
        // positioning does not pass.
        if (at == 2 || at == bytes.size() || bytes[at] < 'A' || bytes[at] > 'D') {
            return false;
        }
        bytes.remove_prefix(at + 1);
    }
    return true;
}

TEST(VirtualScreen, MoveCursorSendsRelativeMotionOnly) {
    // The targets are visited on one screen, each from the one before: (3, 4) to (3, 20) needs
    // vertical motion alone, (3, 20) to (80, 20) horizontal motion alone, and the others both. No
    // target equals the one before it, so each must produce bytes.
    const std::pair<int, int> targets[] = {{10, 10}, {3, 4},  {3, 20}, {80, 20},
                                           {80, 1},  {1, 25}, {1, 1},  {40, 12}};
    VirtualScreen screen(ConsoleMode::terminal, false);
    for (const auto& [column, row] : targets) {
        screen.MoveCursor(column, row);
        const std::string bytes = screen.TakeOutput();
        EXPECT_FALSE(bytes.empty());
        EXPECT_TRUE(IsRelativeMotion(bytes)) << testing::PrintToString(bytes);
    }
    // The last target was (40, 12) as well, so this move has no distance to cover.
    screen.MoveCursor(40, 12);
    EXPECT_EQ(screen.TakeOutput(), "") << "a move to where the cursor is sends nothing";
}

// What a terminal shows for the bytes it is sent: an 80×25 display with automatic margins
// (a character in the last column leaves the cursor there until the next character), behind
// a tty whose output processing turns a line feed into carriage return and line feed.
class TerminalModel {
public:
    // utf8 decides how bytes from 0x80 up are read: as UTF-8 sequences or as one code page 437
    // glyph each. Blank is needed because the cells start as zeros, not as spaces.
    explicit TerminalModel(bool utf8) : utf8_(utf8) { Blank(); }

    // Adds the bytes to what was left over and interprets as much as is complete. An escape
    // sequence split between two calls is kept in pending_ and finished by the next call.
    void Receive(std::string_view bytes) {
        pending_ += bytes;
        std::size_t at = 0;
        while (at < pending_.size()) {
            const std::size_t used = Step(std::string_view(pending_).substr(at));
            // Step uses no bytes when a sequence is incomplete; without this exit the loop would
            // never advance.
            if (used == 0) {
                break;
            }
            at += used;
        }
        pending_.erase(0, at);
    }

    // Takes a row counted from 1 and drops trailing blanks, as ShownRow does, so the two strings
    // can be compared directly.
    [[nodiscard]] std::string Row(int row) const {
        const auto& cells = cells_[static_cast<std::size_t>(row - 1)];
        std::size_t length = cells.size();
        while (length > 0 && cells[length - 1] == U' ') {
            --length;
        }
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += Utf8(cells[i]);
        }
        return text;
    }

    // The cursor, counted from 1 like that of VirtualScreen, so the two can be compared without
    // conversion.
    int column = 1;
    int row = 1;
    // Set when a character has filled column 80 and the move to the next row is still owed. The
    // next printed character carries it out; carriage return, backspace, line feed and the handled
    // escape sequences cancel it.
    bool wrap_pending = false;
    int bells = 0;
    // Collects bytes the model has no rule for instead of stopping on them. The comparison
    // requires it to be empty, so an unexpected sequence fails the test even if the picture looks
    // right.
    std::vector<std::string> not_understood;
    [[nodiscard]] bool idle() const { return pending_.empty(); }

private:
    void Blank() {
        for (auto& cells : cells_) {
            cells.fill(U' ');
        }
    }

    // Moves down without touching the column; a caller that wants column 1 sets it first. On row
    // 25 the cursor stays and the contents move up, with a blank row coming in below.
    void LineFeed() {
        if (row < 25) {
            ++row;
            return;
        }
        for (std::size_t r = 1; r < cells_.size(); ++r) {
            cells_[r - 1] = cells_[r];
        }
        cells_.back().fill(U' ');
    }

    // Settles an owed wrap before it places the glyph. After 80 characters from column 1 the
    // cursor is still in column 80 with the wrap pending; the 81st goes to column 1 of the next
    // row and leaves the cursor in column 2.
    void Print(char32_t glyph) {
        if (wrap_pending) {
            column = 1;
            LineFeed();
            wrap_pending = false;
        }
        cells_[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)] = glyph;
        if (column == 80) {
            wrap_pending = true;
        } else {
            ++column;
        }
    }

    // Returns the bytes used, 0 when the rest has not come yet.
    std::size_t Step(std::string_view bytes) {
        // char may be signed; without the cast a byte such as 0xDA could compare as negative and
        // be taken for a control code.
        const auto code = static_cast<std::uint8_t>(bytes[0]);
        switch (code) {
            case 0x07:
                ++bells;
                return 1;
            case 0x08:
                if (column > 1) {
                    --column;
                }
                // A backspace after a character in column 80 goes to column 79 and gives up the
                // wrap, so the next character stays on the same row.
                wrap_pending = false;
                return 1;
            case 0x0D:
                column = 1;
                wrap_pending = false;
                return 1;
            case 0x0A:
                // Column 1 stands for the tty's added carriage return. A screen that wants to go
                // down and keep its column must therefore use ESC D or a cursor motion.
                column = 1;
                wrap_pending = false;
                LineFeed();
                return 1;
            case 0x1B:
                return Escape(bytes);
            default:
                break;
        }
        // Other control codes and DEL have no rule here. They are recorded and consumed, so one
        // stray byte does not hide what follows.
        if (code < 0x20 || code == 0x7F) {
            not_understood.push_back(std::string(1, static_cast<char>(code)));
            return 1;
        }
        // ASCII is the same in both encodings. In code page mode a high byte is a whole character,
        // so it is printed without looking further.
        if (code < 0x80 || !utf8_) {
            Print(code < 0x80 ? char32_t{code} : Cp437Glyph(code));
            return 1;
        }
        char32_t code_point = 0;
        const std::size_t length = DecodeUtf8(bytes, code_point);
        // An undecodable byte is recorded and skipped. Returning 0 here would leave it in
        // pending_, where it would block the bytes behind it.
        if (length == 0) {
            not_understood.push_back(std::string(bytes.substr(0, 1)));
            return 1;
        }
        Print(code_point);
        return length;
    }

    // Handles the sequences from ESC on and returns their length, or 0 while the end is still
    // missing. Step passes that 0 on, and Receive then keeps the bytes for the next call.
    std::size_t Escape(std::string_view bytes) {
        if (bytes.size() < 2) {
            return 0;
        }
        // ESC D goes down one row in the same column and scrolls on the last row, which the cursor
        // motion "B" below does not do.
        if (bytes[1] == 'D') {
            wrap_pending = false;
            LineFeed();
            return 2;
        }
        if (bytes[1] != '[') {
            not_understood.push_back(std::string(bytes.substr(0, 2)));
            return 2;
        }
        std::size_t at = 2;
        int count = 0;
        // Tells a missing number from a written 0: a motion without digits means 1, and a home
        // with any number is recorded as not understood.
        bool has_count = false;
        // Reads a single number. A semicolon ends the scan and is taken as the final byte, so
        // sequences with two parameters end up in not_understood.
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') {
            count = count * 10 + (bytes[at] - '0');
            has_count = true;
            ++at;
        }
        if (at == bytes.size()) {
            return 0;
        }
        const char final_byte = bytes[at];
        const int n = has_count ? count : 1;
        // The cursor leaves the owed wrap behind even when a motion does not change its position.
        wrap_pending = false;
        switch (final_byte) {
            case 'A':
                // The motions stop at the edges of the display. A motion that overshoots is hidden
                // by this, but the cursor comparison still catches a stop at the wrong place.
                row = std::max(1, row - n);
                break;
            case 'B':
                row = std::min(25, row + n);
                break;
            case 'C':
                column = std::min(80, column + n);
                break;
            case 'D':
                column = std::max(1, column - n);
                break;
            case 'H':
                // Plain home is the one absolute move expected. A numbered one is recorded, which
                // fails the comparison, though the cursor still goes home.
                if (has_count) {
                    not_understood.push_back(std::string(bytes.substr(0, at + 1)));
                }
                row = 1;
                column = 1;
                break;
            case 'J':
                // Erasing is understood for the whole display alone, which is number 2. It leaves
                // the cursor where it is, so a clear needs the home sequence after it.
                if (count != 2) {
                    not_understood.push_back(std::string(bytes.substr(0, at + 1)));
                }
                Blank();
                break;
            default:
                not_understood.push_back(std::string(bytes.substr(0, at + 1)));
                break;
        }
        // The length includes the final byte at index at.
        return at + 1;
    }

    bool utf8_;
    std::string pending_;
    std::array<std::array<char32_t, 80>, 25> cells_{};
};

// The glyphs a terminal of the given mode should show for a row of the screen.
std::string ShownRow(const VirtualScreen& screen, int row, ConsoleMode mode) {
    std::string text;
    for (char c : screen.RowText(row)) {
        const auto code = static_cast<std::uint8_t>(c);
        // Code 0 shows as a blank in both modes. Control codes and 0x7F do so in code page mode
        // alone, because there a terminal would act on the raw byte.
        const bool blank =
            code == 0 || (mode == ConsoleMode::cp437 && (code < 0x20 || code == 0x7F));
        // Printable ASCII stands for itself; the rest goes through the code page table, so code 1
        // in UTF-8 mode becomes U+263A.
        text += Utf8(blank                           ? U' '
                     : (code >= 0x20 && code < 0x7F) ? char32_t{code}
                                                     : Cp437Glyph(code));
    }
    // RowText has trimmed spaces, but codes that just became blanks may now stand at the end and
    // have to go too.
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Compares the 25 rows and the cursor. The model must also have no sequence half read and nothing
// it could not interpret, or an equal picture would prove little.
void ExpectTerminalShowsTheScreen(const VirtualScreen& screen, const TerminalModel& terminal,
                                  ConsoleMode mode) {
    EXPECT_TRUE(terminal.idle()) << "an escape sequence was left unfinished";
    EXPECT_TRUE(terminal.not_understood.empty()) << testing::PrintToString(terminal.not_understood);
    for (int row = 1; row <= 25; ++row) {
        EXPECT_EQ(terminal.Row(row), ShownRow(screen, row, mode)) << "row " << row;
    }
    EXPECT_EQ(terminal.column, screen.column());
    EXPECT_EQ(terminal.row, screen.row());
    // The screen goes to the next row as soon as column 80 is filled, while a terminal waits for
    // another character. The bytes sent must therefore carry out the wrap, or the terminal would
    // still be in column 80 with the screen in column 1.
    EXPECT_FALSE(terminal.wrap_pending);
}

// Leaves out bell, backspace, line feed and carriage return, which act instead of taking a cell.
// The other 252 codes fill three rows of 80 and 12 cells of a fourth, so the text also crosses
// wraps.
std::string EveryCharacter() {
    std::string text;
    // The counter is an int because an 8-bit one would wrap to 0 before it reached 256.
    for (int code = 0; code < 256; ++code) {
        if (code != 7 && code != 8 && code != 10 && code != 13) {
            text += static_cast<char>(code);
        }
    }
    return text;
}

struct ShowCase {
    const char* what;
    std::vector<ScreenStep> steps;
};

// The terminal, fed the bytes, must show what the screen holds, the cursor included.
TEST(VirtualScreen, TerminalShowsWhatTheScreenHolds) {
    const std::string name = "E:\\JOGOS\\XADREZ.EXE";
    const std::string progress =
        name + std::string(40 - name.size(), '.') + " [ NADA ENCONTRADO ]         ";
    const ShowCase cases[] = {
        {"text, carriage return, overwrite", {Clear(), Write("ABCDEF\rxy")}},
        {"line feed keeps the column", {Clear(), Write("abc\ndef\n\nghi")}},
        {"backspaces", {Clear(), Write("abc\b\bX\b\b\b\b\bY")}},
        {"bells", {Clear(), Write("a\ab\a\a")}},
        {"wrap at column 80", {Clear(), Write(std::string(80, 'w') + "next")}},
        {"a full row, then a line end",
         {Clear(), Write(std::string(80, 'x')), EndLine(), Write("y")}},
        {"column 80 of the last row",
         {Clear(), Write("top"), Move(80, 25), Write("Z"), Write("after")}},
        {"line ends past the bottom",
         [] {
             std::vector<ScreenStep> steps{Clear()};
             for (int line = 1; line <= 40; ++line) {
                 steps.push_back(Write("line " + std::to_string(line)));
                 steps.push_back(EndLine());
             }
             return steps;
         }()},
        {"line feed on the last row", {Clear(), Move(10, 25), Write("a\nb\nc")}},
        {"moves in every direction",
         {Clear(), Write("start"), Move(40, 12), Write("c"), Move(5, 3), Write("u"), Move(70, 20),
          Write("d"), Move(1, 1), Write("h"), Move(80, 25), Move(79, 25), Write("e")}},
        {"moves off the screen",
         {Clear(), Move(10, 10), Move(0, 5), Move(81, 5), Move(5, 0), Move(5, 26), Write("x")}},
        {"a progress line overwritten, then wiped",
         {Clear(), Move(1, 24), Write(progress), Move(1, 24), Write(progress), Move(1, 24),
          Write(std::string(80, ' ')), Move(1, 24),
          Write("< Procura Interrompida pelo Usuario.. >"), EndLine(), EndLine(),
          Write("Encontrado:[ 0 ] Contaminado(s)."), EndLine()}},
        {"a progress line wiped on the last row",
         {Clear(), Move(1, 25), Write(progress), Move(1, 25), Write(std::string(80, ' ')),
          Move(1, 25), EndLine(), Write("Encontrado:[ 0 ] Contaminado(s)."), EndLine()}},
        {"every character", {Clear(), Write(EveryCharacter())}},
        {"clear after text", {Clear(), Write("abc\r\ndef"), Clear(), Write("g")}},
    };
    // Shown as the changes are made; in frames rendered after every change; in frames rendered
    // once at the end.
    enum class Shown { streamed, each_change, at_the_end };
    for (ConsoleMode mode : {ConsoleMode::terminal, ConsoleMode::cp437}) {
        for (const Shown shown : {Shown::streamed, Shown::each_change, Shown::at_the_end}) {
            for (const ShowCase& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (mode == ConsoleMode::cp437 ? ", cp437" : "") +
                             ", shown " + std::to_string(static_cast<int>(shown)));
                VirtualScreen screen(mode, false);
                if (shown != Shown::streamed) {
                    screen.ShowInFrames();
                }
                TerminalModel terminal(mode == ConsoleMode::terminal);
                for (const ScreenStep& step : c.steps) {
                    step(screen);
                    if (shown == Shown::each_change) {
                        screen.Render();
                    }
                    terminal.Receive(screen.TakeOutput());
                }
                screen.Render();
                terminal.Receive(screen.TakeOutput());
                ExpectTerminalShowsTheScreen(screen, terminal, mode);
            }
        }
    }
}

// In frames, the cursor goes down by ANSI index (ESC D), a row at a time.
std::string Down(int rows) {
    std::string down;
    for (int row = 0; row < rows; ++row) {
        down +=
            "\x1b"
            "D";
    }
    return down;
}

// In frames, a screen changed many times between two renders costs what changed between them:
// a progress line written over a thousand times goes out once.
TEST(VirtualScreen, AFrameHoldsOnlyWhatChangedSinceTheLast) {
    VirtualScreen screen(ConsoleMode::terminal, false);
    screen.ShowInFrames();
    screen.Clear();
    screen.Render();
    EXPECT_EQ(screen.TakeOutput(), "\x1b[2J\x1b[H");
    for (int file = 0; file < 1000; ++file) {
        screen.MoveCursor(1, 3);
        screen.Write("E:\\F" + std::to_string(1000 + file) + ".COM........ [ NADA ENCONTRADO ]");
    }
    EXPECT_EQ(screen.TakeOutput(), "") << "nothing goes out before the render";
    screen.Render();
    // Down two rows (a line at a time), the row from its start, the cursor left after it.
    EXPECT_EQ(screen.TakeOutput(), Down(2) + "E:\\F1999.COM........ [ NADA ENCONTRADO ]");
    screen.MoveCursor(1, 3);
    screen.Write("E:\\F2000.COM");
    screen.MoveCursor(1, 3);
    screen.Write("E:\\F1999.COM");
    screen.MoveCursor(41, 3);
    screen.Render();
    EXPECT_EQ(screen.TakeOutput(), "") << "a row changed and changed back is no change";
}

// A row that leaves the screen by a scroll goes out as it was then, before the scroll: the
// terminal's own scrolling keeps it, as the rows streamed would have been kept.
TEST(VirtualScreen, FramesRenderEachRowBeforeItScrollsAway) {
    VirtualScreen screen(ConsoleMode::terminal, false);
    screen.ShowInFrames();
    screen.Clear();
    (void)screen.TakeOutput();
    screen.MoveCursor(1, 25);
    screen.Write("first");
    screen.EndLine();
    screen.Write("second");
    screen.EndLine();
    EXPECT_EQ(screen.TakeOutput(), Down(24) + "first\x1b[5D" + Down(1) + "second\x1b[6D" + Down(1));
}

// A line of standard error between two frames leaves the terminal's rows a row below the
// screen's: what follows must still scroll the terminal as the changes' line feeds would, and
// lose no row. The terminal fed the frames shows what the terminal fed every change shows.
TEST(VirtualScreen, FramesScrollATerminalWhoseRowsStandLowerAsTheChangesWould) {
    const auto run = [](bool frames) {
        VirtualScreen screen(ConsoleMode::terminal, false);
        if (frames) {
            screen.ShowInFrames();
        }
        TerminalModel terminal(true);
        screen.Clear();
        for (int line = 1; line <= 40; ++line) {
            if (line == 3) {
                // What the console holds goes out before a line of standard error.
                screen.Render();
                terminal.Receive(screen.TakeOutput());
                terminal.Receive("velmo: a line of standard error\r\n");
            }
            screen.Write("line " + std::to_string(line));
            if (line % 7 == 0) {
                screen.Render();
            }
            screen.EndLine();
        }
        screen.Write("the end");
        screen.Render();
        terminal.Receive(screen.TakeOutput());
        std::vector<std::string> rows;
        for (int row = 1; row <= 25; ++row) {
            rows.push_back(terminal.Row(row));
        }
        return rows;
    };
    const std::vector<std::string> streamed = run(false);
    EXPECT_EQ(streamed.back(), "the end");
    EXPECT_EQ(streamed[23], "line 40");
    EXPECT_EQ(run(true), streamed);
}

TEST(VirtualScreen, TerminalFollowsALongRunOfMixedOperations) {
    for (const bool frames : {false, true})
        for (ConsoleMode mode : {ConsoleMode::terminal, ConsoleMode::cp437}) {
            SCOPED_TRACE(std::string(mode == ConsoleMode::cp437 ? "cp437" : "terminal") +
                         (frames ? ", in frames" : ""));
            std::mt19937 random(1991);
            VirtualScreen screen(mode, false);
            if (frames) {
                screen.ShowInFrames();
            }
            TerminalModel terminal(mode == ConsoleMode::terminal);
            screen.Clear();
            int bells_written = 0;
            for (int operation = 0; operation < 4000; ++operation) {
                switch (random() % 6) {
                    case 0:
                        screen.EndLine();
                        break;
                    case 1:
                        screen.MoveCursor(static_cast<int>(random() % 84) - 1,
                                          static_cast<int>(random() % 29) - 1);
                        break;
                    default: {
                        std::string text(random() % 100, ' ');
                        for (char& c : text) {
                            c = static_cast<char>(random() % 256);
                            bells_written += c == '\a' ? 1 : 0;
                        }
                        screen.Write(text);
                        break;
                    }
                }
                // In frames, a render now and then, and before every look at the terminal.
                if (frames && (random() % 7 == 0 || operation % 500 == 499)) {
                    screen.Render();
                }
                terminal.Receive(screen.TakeOutput());
                if (operation % 500 == 499) {
                    ExpectTerminalShowsTheScreen(screen, terminal, mode);
                }
            }
            EXPECT_EQ(terminal.bells, bells_written);
        }
}

// ---------------------------------------------------------------------------------------------
// The plain log: finished rows, each once, right-trimmed, in UTF-8.

struct LogCase {
    const char* what;
    std::vector<ScreenStep> steps;
    std::string log;
};

TEST(VirtualScreen, PlainLogWritesFinishedRowsOnce) {
    // A row is finished by a line end, a line feed, a key awaited below it or the end of the run,
    // and finishing a row finishes those above it too. Thus "one" on row 1 and a line end on row 3
    // give "one", an empty line and "three". Once written, a row is not logged again: "XYZ"
    // written over the logged "abc" does not appear. Wraps, moves and carriage returns finish
    // nothing while the row stays on the screen.
    const LogCase cases[] = {
        {"nothing", {}, ""},
        {"a line end finishes the row", {Write("abc"), EndLine()}, "abc\n"},
        {"a line feed finishes the row", {Write("abc\n")}, "abc\n"},
        {"rows are right-trimmed", {Write("abc   "), EndLine()}, "abc\n"},
        {"an empty row is an empty line", {EndLine()}, "\n"},
        {"a line end finishes the rows above, in order",
         {Write("one"), Move(1, 3), Write("three"), EndLine()},
         "one\n\nthree\n"},
        {"no bells", {Write("a\ab\a"), EndLine()}, "ab\n"},
        {"code page 437 as UTF-8",
         {Write("\xDA\xC4 V\xA1rus"), EndLine()},
         "\xE2\x94\x8C\xE2\x94\x80 V\xC3\xADrus\n"},
        {"a row goes out as it is when finished",
         {Write("ABCDEF\rxy\b\bz"), EndLine()},
         "zyCDEF\n"},
        {"each row once", {Write("abc"), EndLine(), Move(1, 1), Write("XYZ"), EndLine()}, "abc\n"},
        {"a wrap finishes nothing", {Write(std::string(85, 'w'))}, ""},
        {"a wrapped row then a line end",
         {Write(std::string(85, 'w')), EndLine()},
         std::string(80, 'w') + "\nwwwww\n"},
        {"carriage return finishes nothing", {Write("abc\r")}, ""},
        {"moves finish nothing", {Write("abc"), Move(1, 10), Move(5, 5)}, ""},
        {"a key awaited finishes the rows above the cursor",
         {Write("one"), Move(1, 2), Write("two"), Move(4, 2), KeyAwaited()},
         "one\n"},
        {"a key awaited twice",
         {Write("one"), EndLine(), Write("two"), KeyAwaited(), KeyAwaited()},
         "one\n"},
        {"the end finishes the cursor's row when it holds something",
         {Write("one"), EndLine(), Write("two"), Finish()},
         "one\ntwo\n"},
        {"the end leaves out an empty cursor row", {Write("one"), EndLine(), Finish()}, "one\n"},
        {"the end writes the rows above an empty cursor row",
         {Write("one"), Move(1, 3), Finish()},
         "one\n\n"},
        {"the end after a key awaited",
         {Write("one"), EndLine(), Write("Prompt"), EndLine(), KeyAwaited(), Write("^C"), EndLine(),
          Finish()},
         "one\nPrompt\n^C\n"},
        {"the end after a wrap",
         {Write(std::string(80, 'w')), Finish()},
         std::string(80, 'w') + "\n"},
        {"a row finished by the end is not written again",
         {Write("one"), Finish(), Finish()},
         "one\n"},
    };
    for (const LogCase& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualScreen screen(ConsoleMode::plain, false);
        RunSteps(screen, c.steps);
        // The log is taken once after all the steps, so a row written twice would show up here as
        // a repeated line.
        EXPECT_EQ(screen.TakeOutput(), c.log);
    }
}

TEST(VirtualScreen, PlainLogWritesARowWhenItScrollsOffTheTop) {
    VirtualScreen screen(ConsoleMode::plain, false);
    screen.Write("top");
    screen.MoveCursor(80, 25);
    // A character in column 80 of the last row scrolls the screen without a line end.
    screen.Write("Z");
    // Row 1 has left the screen and could not be written later, so it goes out now. The Z row is
    // still on the screen and has to wait.
    EXPECT_EQ(screen.TakeOutput(), "top\n");
    // The scrolled rows keep their content and are written when finished.
    screen.Write("last");
    screen.EndLine();
    // After the scroll Z is on row 24 and "last" on row 25. The line end finishes the 23 blank
    // rows above them first, each as an empty line.
    std::string expected(23, '\n');
    expected += std::string(79, ' ') + "Z\n";
    expected += "last\n";
    EXPECT_EQ(screen.TakeOutput(), expected);
}

TEST(VirtualScreen, PlainLogOfLineEndsPastTheBottomHasEveryRowOnceInOrder) {
    VirtualScreen screen(ConsoleMode::plain, false);
    std::string expected;
    for (int line = 1; line <= 60; ++line) {
        screen.Write("line " + std::to_string(line));
        screen.EndLine();
        expected += "line " + std::to_string(line) + "\n";
    }
    screen.Write("end");
    // The last row has no line end, so it is Finish that puts "end" in the log.
    screen.Finish();
    expected += "end\n";
    EXPECT_EQ(screen.TakeOutput(), expected);
}

TEST(VirtualScreen, PlainLogOfAFullScreenOfWrapsScrollsEachRowOutOnce) {
    VirtualScreen screen(ConsoleMode::plain, false);
    std::string expected;
    // Thirty full rows with no line end between them. The first 24 wraps move the cursor to row 25
    // and the other six scroll, so six rows are logged by leaving the top and 24 by Finish. The
    // empty cursor row at the end adds no line.
    for (int row = 0; row < 30; ++row) {
        const std::string text(80, static_cast<char>('a' + row % 26));
        screen.Write(text);
        expected += text + "\n";
    }
    screen.Finish();
    EXPECT_EQ(screen.TakeOutput(), expected);
}

TEST(VirtualScreen, PlainLogHasNoControlBytes) {
    VirtualScreen screen(ConsoleMode::plain, false);
    screen.Clear();
    // The backspace and the carriage return bring the cursor back to column 1, so b replaces a. No
    // row is finished here, hence the empty log despite the written text.
    screen.Write("a\a\b\rb");
    screen.MoveCursor(10, 10);
    screen.Bell();
    EXPECT_EQ(screen.TakeOutput(), "");
    EXPECT_EQ(screen.RowText(1), "b");
}

// A name from the media written with WriteGlyphs: its control bytes are characters of the row,
// shown as their glyphs, and the cursor only advances.
TEST(VirtualScreen, NameWithBackspacesCarriageReturnAndBellShowsGlyphsAndMovesNoCursor) {
    const std::string name = "A:\\GAMES\\XYZ\\" + std::string(8, '\b') + "\r\n\a\x1b.COM";
    struct Case {
        ConsoleMode mode;
        std::string bytes;  // what the host receives for the name
    };
    const std::string glyphs =
        "A:\\GAMES\\XYZ\\" + Cp437ToUtf8(std::string(8, '\b')) + Cp437ToUtf8("\r\n\a\x1b") + ".COM";
    const Case cases[] = {
        {ConsoleMode::terminal, glyphs},
        // A code page 437 terminal would act on the control codes: they go out as blanks.
        {ConsoleMode::cp437, "A:\\GAMES\\XYZ\\" + std::string(12, ' ') + ".COM"},
        // The two blank rows above, then the name's.
        {ConsoleMode::plain, "\n\n" + glyphs + "\n"},
    };
    for (const Case& c : cases) {
        VirtualScreen screen(c.mode, false);
        screen.MoveCursor(1, 3);
        (void)screen.TakeOutput();
        screen.WriteGlyphs(name);
        EXPECT_EQ(screen.column(), 1 + static_cast<int>(name.size()));
        EXPECT_EQ(screen.row(), 3);
        EXPECT_EQ(screen.RowText(3), name);
        screen.Finish();
        EXPECT_EQ(screen.TakeOutput(), c.bytes);
    }
    EXPECT_EQ(glyphs,
              "A:\\GAMES\\XYZ\\\u25D8\u25D8\u25D8\u25D8\u25D8\u25D8\u25D8\u25D8"
              "\u266A\u25D9\u2022\u2190.COM");
}

// Codes 1 to 255, in order.
std::string EveryCode() {
    std::string codes;
    for (int code = 1; code < 256; ++code) {
        codes += static_cast<char>(code);
    }
    return codes;
}

// The rows of a plain log, each without its line end.
std::vector<std::string> LogRows(const std::string& log) {
    std::vector<std::string> rows;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find('\n', start);
        rows.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    return rows;
}

// A plain log replayed row by row (a collection item's, on the terminal of the run) gives back
// the screen it was written from: a row that reached the last column has already left the
// cursor on the next row, and gets no line end of its own.
TEST(VirtualScreen, APlainLogReplayedRowByRowShowsTheScreenItCameFrom) {
    const auto lines_then = [](int lines, std::vector<ScreenStep> last) {
        std::vector<ScreenStep> steps;
        for (int line = 1; line <= lines; ++line) {
            steps.push_back(Write("line " + std::to_string(line)));
            steps.push_back(EndLine());
        }
        steps.insert(steps.end(), last.begin(), last.end());
        return steps;
    };
    const std::string full(80, 'x');
    // Every case leaves the cursor at the start of an empty row, where the replay leaves it.
    const ShowCase cases[] = {
        {"short rows and empty rows", {Write("a"), EndLine(), EndLine(), Write("b"), EndLine()}},
        {"a row of 80 characters, then a line end",
         {Write("a"), EndLine(), Write(full), EndLine(), Write("b"), EndLine()}},
        {"a row of 80 characters, then the next row", {Write(full), Write("b"), EndLine()}},
        {"a row that wraps", {Write(full + "RADO*]"), EndLine(), Write("b"), EndLine()}},
        {"a wrap after a blank in the last column",
         {Write(std::string(79, 'x') + " b"), EndLine()}},
        {"a row of 80 characters on the last row",
         lines_then(24, {Write(full), Write("after"), EndLine()})},
        {"a wrap on the last row", lines_then(24, {Write(full + "RADO*]"), EndLine()})},
        {"a row of 80 characters on the last row, then a line end",
         lines_then(30, {Write(full), EndLine(), Write("b"), EndLine()})},
        {"rows of 80 characters past the bottom",
         lines_then(3, std::vector<ScreenStep>(40, Write(full)))},
        {"a name with control codes, as their glyphs",
         {Glyphs("A:\\AB\rCD\b\b\n\a.COM"), Write("...."), EndLine()}},
        {"the glyph of every code", {Glyphs(EveryCode()), EndLine()}},
    };
    for (ConsoleMode mode : {ConsoleMode::terminal, ConsoleMode::cp437}) {
        for (const bool frames : {false, true}) {
            for (const ShowCase& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (mode == ConsoleMode::cp437 ? ", cp437" : "") +
                             (frames ? ", in frames" : ""));
                VirtualScreen item(ConsoleMode::plain, false);
                RunSteps(item, c.steps);
                item.Finish();
                ASSERT_EQ(item.column(), 1);
                ASSERT_EQ(item.RowText(item.row()), "");
                VirtualScreen replay(mode, false);
                if (frames) {
                    replay.ShowInFrames();
                }
                TerminalModel terminal(mode == ConsoleMode::terminal);
                for (const std::string& row : LogRows(item.TakeOutput())) {
                    replay.WriteRow(Cp437FromGlyphs(row));
                    replay.Render();
                    terminal.Receive(replay.TakeOutput());
                }
                for (int row = 1; row <= VirtualScreen::rows; ++row) {
                    EXPECT_EQ(replay.RowText(row), item.RowText(row)) << "row " << row;
                }
                EXPECT_EQ(replay.column(), item.column());
                EXPECT_EQ(replay.row(), item.row());
                ExpectTerminalShowsTheScreen(replay, terminal, mode);
            }
        }
    }
}

TEST(VirtualScreen, KeyAwaitedAndFinishSendNothingToATerminal) {
    for (ConsoleMode mode : {ConsoleMode::terminal, ConsoleMode::cp437}) {
        VirtualScreen screen(mode, false);
        screen.Write("abc");
        (void)screen.TakeOutput();
        // In the terminal modes the text has already been sent as it was written. These two calls
        // matter to the plain log alone, and bytes from them would disturb the display.
        screen.KeyAwaited();
        screen.Finish();
        EXPECT_EQ(screen.TakeOutput(), "");
    }
}

}  // namespace
}  // namespace velmo
