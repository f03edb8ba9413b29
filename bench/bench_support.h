// What the benchmarks share.
#pragma once

#include <string>
#include <string_view>

#include "filescan/scan_files.h"
#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "machine/host/screen.h"
#include "machine/services.h"
#include "support/fake_machine.h"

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
    Status WriteGlyphs(std::string_view text) override {
        screen_.WriteGlyphs(text);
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

// One pass of the file phase over drive `letter`, as the drive loop runs it: the change to the
// drive's root opens it afresh.
inline void ScanPass(HostDos& dos, char letter) {
    (void)dos.ChangeDirectory(std::string(1, letter) + ":\\");
    HostDisks disks;
    NoMemory memory;
    NullConsole console;
    test::FakeKeyboard keyboard;
    test::FakeSpeaker speaker;
    test::FakeProgram program;
    Machine machine{disks, memory, dos, console, keyboard, speaker, program};
    ScanFiles(machine, std::string(1, letter) + ":");
}

}  // namespace velmo::bench
