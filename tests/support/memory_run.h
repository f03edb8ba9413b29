// The memory phase run in-process over a memory image file, with the console and speaker doubles.
#pragma once

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/host/host_dos.h"
#include "machine/host/memory_image.h"
#include "memscan/scan_memory.h"
#include "support/fake_machine.h"
#include "support/fixtures.h"

namespace velmo::test {

struct MemoryPhaseRun {
    std::vector<std::string> texts;  // every WriteText, and "\n" for each EndLine
    int beeps = 0;
};

// One run of ScanMemory over the image file, opened as velmo opens it.
inline MemoryPhaseRun RunMemoryPhase(const std::filesystem::path& image, bool read_only = false) {
    auto opened = MemoryImage::Open(image.string(), read_only);
    if (!opened.ok()) {
        throw std::runtime_error("memory image: " + opened.error().text);
    }
    HostDos dos(nullptr);
    HostDisks disks;
    FakeConsole console;
    FakeKeyboard keyboard;
    FakeSpeaker speaker;
    FakeProgram program;
    Machine machine{disks, *opened.value(), dos, console, keyboard, speaker, program};
    ScanMemory(machine);
    // As the drive loop does after the memory phase: what it disarmed is made final.
    machine.memory.CommitChanges();
    return MemoryPhaseRun{console.texts, speaker.beeps};
}

// The first few addresses where two images differ, "" when they are the same.
inline std::string Differences(const Bytes& actual, const Bytes& expected) {
    std::ostringstream out;
    if (actual.size() != expected.size()) {
        out << "size " << actual.size() << " instead of " << expected.size() << "; ";
    }
    int shown = 0;
    for (std::size_t i = 0; i < std::min(actual.size(), expected.size()) && shown < 8; ++i) {
        if (actual[i] != expected[i]) {
            out << std::hex << "at " << i << ": " << int{actual[i]} << " instead of "
                << int{expected[i]} << "; ";
            ++shown;
        }
    }
    return out.str();
}

}  // namespace velmo::test
