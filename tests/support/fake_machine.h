// Test doubles of the machine services, for running the scanner in-process: a console that
// keeps the virtual screen and a log of everything written, a scripted keyboard, a speaker
// that counts, and a program whose exit is an exception the test catches.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "machine/host/host_machine.h"
#include "machine/host/screen.h"
#include "machine/services.h"

namespace velmo::test {

class FakeConsole final : public ConsoleServices {
public:
    FakeConsole() : screen_(ConsoleMode::plain, true) {}

    Status ClearScreen() override {
        screen_.Clear();
        return {};
    }
    Status WriteText(std::string_view text) override {
        if (fail_writes) {
            return Status::Failure(dos_general_failure);
        }
        texts.emplace_back(text);
        screen_.Write(text);
        log_ += screen_.TakeOutput();
        return {};
    }
    Status WriteGlyphs(std::string_view text) override {
        if (fail_writes) {
            return Status::Failure(dos_general_failure);
        }
        texts.emplace_back(text);
        screen_.WriteGlyphs(text);
        log_ += screen_.TakeOutput();
        return {};
    }
    Status EndLine() override {
        texts.emplace_back("\n");
        screen_.EndLine();
        log_ += screen_.TakeOutput();
        return {};
    }
    int CursorColumn() override { return screen_.column(); }
    int CursorRow() override { return screen_.row(); }
    void MoveCursor(int column, int row) override { screen_.MoveCursor(column, row); }

    // The plain log, finished as at the program's end.
    std::string Log() {
        screen_.Finish();
        log_ += screen_.TakeOutput();
        return log_;
    }
    [[nodiscard]] const VirtualScreen& screen() const { return screen_; }

    // Every WriteText, WriteGlyphs and EndLine ("\n"), in order.
    std::vector<std::string> texts;
    bool fail_writes = false;

private:
    VirtualScreen screen_;
    std::string log_;
};

class FakeKeyboard final : public KeyboardServices {
public:
    bool KeyWaiting() override {
        ++polls;
        return key_waiting_after_polls >= 0 && polls > key_waiting_after_polls;
    }
    std::uint8_t WaitKey() override {
        if (keys.empty()) {
            return 27;
        }
        const std::uint8_t key = keys.front();
        keys.pop_front();
        return key;
    }

    std::deque<std::uint8_t> keys;
    // KeyWaiting turns true once it has been asked this many times; never when negative.
    int key_waiting_after_polls = -1;
    int polls = 0;
};

class FakeSpeaker final : public SpeakerServices {
public:
    void Beep() override { ++beeps; }
    int beeps = 0;
};

class FakeProgram final : public ProgramServices {
public:
    [[nodiscard]] int ParameterCount() const override { return static_cast<int>(typed.size()); }
    [[nodiscard]] std::string ParameterText(int index) const override {
        return typed.at(static_cast<std::size_t>(index - 1));
    }
    [[nodiscard]] std::string ParameterDrive(int index) const override {
        return ParameterText(index);
    }
    [[noreturn]] void ExitProgram(int code) override { throw ProgramExit{code}; }

    std::vector<std::string> typed;
};

// The whole machine of doubles around a DOS of the test's choosing.
struct FakeMachine {
    explicit FakeMachine(DosServices& dos)
        : machine{disks, memory, dos, console, keyboard, speaker, program} {}

    HostDisks disks;
    NoMemory memory;
    FakeConsole console;
    FakeKeyboard keyboard;
    FakeSpeaker speaker;
    FakeProgram program;
    Machine machine;
};

// Runs the code and returns the exit code it ended the program with, or -1 when it returned.
inline int ExitCodeOf(const std::function<void()>& code) {
    try {
        code();
    } catch (const ProgramExit& exit) {
        return exit.code;
    }
    return -1;
}

}  // namespace velmo::test
