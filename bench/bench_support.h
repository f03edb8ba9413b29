// What the benchmarks share.
#pragma once

#include <string_view>

#include "machine/host/screen.h"
#include "machine/services.h"

namespace velmo::bench {

// A console that keeps the screen but drops everything written, as a terminal far away would.
class NullConsole final : public ConsoleServices {
public:
    Status ClearScreen() override {
        screen_.Clear();
        return {};
    }
    Status WriteText(std::string_view text) override {
        screen_.Write(text);
        (void)screen_.TakeOutput();
        return {};
    }
    Status EndLine() override {
        screen_.EndLine();
        (void)screen_.TakeOutput();
        return {};
    }
    int CursorColumn() override { return screen_.column(); }
    int CursorRow() override { return screen_.row(); }
    void MoveCursor(int column, int row) override { screen_.MoveCursor(column, row); }

private:
    VirtualScreen screen_{ConsoleMode::plain, true};
};

}  // namespace velmo::bench
