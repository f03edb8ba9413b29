// Boots a raw disk image in an emulated PC (qemu-system-i386 with its SeaBIOS, no devices but
// a standard VGA and the disk as the first IDE hard disk, no display) and watches it: what the
// guest writes to the debug console port 0xE9, and the text page at B800:0000.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace velmo::test {

// True when qemu-system-i386 can be run.
bool QemuAvailable();

struct GuestView {
    // Every byte written to port 0xE9 so far.
    std::string debug_console;
    // The 25 rows of the text page, each right-trimmed, separated by line feeds.
    std::string screen;
};

// Boots the image and looks at the guest every tenth of a second until `seen` is true or
// `limit` has passed; then the emulator is ended. Returns the last view, whatever `seen` said.
GuestView BootImage(const std::filesystem::path& image,
                    const std::function<bool(const GuestView&)>& seen,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(8000));

}  // namespace velmo::test
