// The machine services: the one boundary between the scanner and the machine it runs on.
// Every check reaches disks, memory, files, the console, the keyboard and the speaker through
// these interfaces only, so it runs unchanged on a host image, a host folder or a test double.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "machine/address.h"
#include "machine/report.h"
#include "machine/result.h"

namespace velmo {

inline constexpr std::size_t sector_size_bytes = 512;
using SectorBuffer = std::array<std::uint8_t, sector_size_bytes>;

// BIOS disk services (int 13h). Only the carry result of a call is ever examined.
class DiskServices {
public:
    virtual ~DiskServices() = default;
    // int 13h AH=00h.
    virtual void DiskReset(std::uint8_t drive) = 0;
    // int 13h AH=02h; true when the carry came back clear and the buffer holds the sector.
    virtual bool ReadSectors(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                             std::uint8_t sector, std::uint8_t count,
                             std::span<std::uint8_t, sector_size_bytes> buffer) = 0;
    // int 13h AH=03h; true when the carry came back clear.
    virtual bool WriteSectors(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                              std::uint8_t sector, std::uint8_t count,
                              std::span<const std::uint8_t, sector_size_bytes> buffer) = 0;
    // The sector writes so far form a complete repair: they are made final. False when they
    // could not be and were undone instead (the host says why).
    virtual bool CommitChanges() { return true; }
};

// What int 21h AH=BBh hands back.
struct DosCallResult {
    std::uint8_t ah = 0;
    std::uint16_t bx = 0;
};

// The conventional memory of the running machine.
class MemoryServices {
public:
    virtual ~MemoryServices() = default;
    // False when the host has no machine memory to examine at all.
    [[nodiscard]] virtual bool HasMemory() const = 0;
    // The word at 0000:0413: conventional memory in KiB.
    virtual std::uint16_t BaseMemoryKb() = 0;
    virtual std::uint8_t PeekByte(RealAddress address) = 0;
    // The high byte is read at offset + 1 of the same segment.
    virtual std::uint16_t PeekWord(RealAddress address) = 0;
    virtual void PokeByte(RealAddress address, std::uint8_t value) = 0;
    virtual void PokeWord(RealAddress address, std::uint16_t value) = 0;
    // int 21h with AH = BBh.
    virtual DosCallResult DosCallBB() = 0;
    // The first MiB as it stands, byte n at linear address n, when the host holds it in one
    // piece (a view that follows the pokes); empty otherwise. Reading through it is reading
    // with PeekByte.
    [[nodiscard]] virtual std::span<const std::uint8_t> FirstMiB() const { return {}; }
    // The pokes so far form a complete repair: they are made final. False when they could not
    // be and were undone instead (the host says why).
    virtual bool CommitChanges() { return true; }
    // What of the memory could not be read (it reads 0xFF and is not examined), for the
    // memory's unreadable problem; empty when every byte was read.
    [[nodiscard]] virtual std::string Unread() const { return {}; }
    // At the start of each memory phase: memory replaced or rewritten since it was read is read
    // afresh.
    virtual void Reopen() {}
};

inline constexpr std::uint8_t attr_read_only = 0x01;
inline constexpr std::uint8_t attr_hidden = 0x02;
inline constexpr std::uint8_t attr_system = 0x04;
inline constexpr std::uint8_t attr_volume = 0x08;
inline constexpr std::uint8_t attr_directory = 0x10;
inline constexpr std::uint8_t attr_archive = 0x20;

// Search state owned by the listing operations; the caller only keeps it in its record.
class SearchState {
public:
    virtual ~SearchState() = default;
};

// A directory listing in progress and its current entry.
struct SearchRecord {
    std::shared_ptr<SearchState> state;
    std::uint8_t attribute = 0;
    std::uint32_t time_stamp = 0;  // DOS packed date (high word) and time (low word)
    std::uint32_t size_bytes = 0;
    std::string name;  // NAME.EXT
};

using FileHandle = std::uint16_t;

enum class OpenMode : std::uint8_t { read_only = 0, read_write = 2 };

// The DOS file services (int 21h) on the drives of the machine. Names are code page 437 texts:
// an optional drive letter and colon, then a path whose parts are separated by "\".
class DosServices {
public:
    virtual ~DosServices() = default;
    virtual Result<std::uint16_t> GetFileAttr(std::string_view name) = 0;
    virtual Status SetFileAttr(std::string_view name, std::uint16_t attribute) = 0;
    // Both succeed when an entry was delivered into the record, else fail with the error
    // number (2, 3 or 18). On failure the record's entry fields are left as they were.
    // The pattern is cut to its first 79 characters.
    virtual Status SearchFirst(std::string_view pattern, std::uint8_t mask,
                               SearchRecord& record) = 0;
    virtual Status SearchNext(SearchRecord& record) = 0;
    virtual Result<FileHandle> OpenFile(std::string_view name, OpenMode mode) = 0;
    virtual Status CloseFile(FileHandle file) = 0;
    // A position at or past the end is accepted.
    virtual Status SeekFile(FileHandle file, std::uint32_t position) = 0;
    virtual Result<std::uint32_t> FileLength(FileHandle file) = 0;
    // Both move up to buffer.size() bytes (at most 5120) at the current position and return the
    // count moved; the end of the file and a full disk are no errors.
    virtual Result<std::uint16_t> ReadBlock(FileHandle file, std::span<std::uint8_t> buffer) = 0;
    virtual Result<std::uint16_t> WriteBlock(FileHandle file,
                                             std::span<const std::uint8_t> buffer) = 0;
    // Removes everything from the current position on.
    virtual Status TruncateFile(FileHandle file) = 0;
    // Drive letter, colon, "\" and the path of the current directory of the current drive.
    virtual Result<std::string> GetWorkingDirectory() = 0;
    // A drive letter in the path also makes that drive the current one.
    virtual Status ChangeDirectory(std::string_view path) = 0;
};

// The text console: a screen of code page 437 characters with a cursor (1-based, column first).
class ConsoleServices {
public:
    virtual ~ConsoleServices() = default;
    virtual Status ClearScreen() = 0;
    // Bell (7), CR (13), LF (10) and backspace (8) act on the cursor; every other code is shown.
    virtual Status WriteText(std::string_view text) = 0;
    // Every code is shown as its glyph, none acts on the cursor: for names that come from the
    // media, which must not move the cursor, ring the bell or hide themselves.
    virtual Status WriteGlyphs(std::string_view text) = 0;
    virtual Status EndLine() = 0;
    virtual int CursorColumn() = 0;
    virtual int CursorRow() = 0;
    // A position off the screen is ignored.
    virtual void MoveCursor(int column, int row) = 0;
};

class KeyboardServices {
public:
    virtual ~KeyboardServices() = default;
    // True when a key, or the second code of an extended key, is waiting; nothing is taken.
    virtual bool KeyWaiting() = 0;
    // Takes one key; a key without a character returns 0 and leaves its scan code waiting.
    virtual std::uint8_t WaitKey() = 0;
};

class SpeakerServices {
public:
    virtual ~SpeakerServices() = default;
    // 440 Hz for 100 ms; returns when the tone has ended.
    virtual void Beep() = 0;
};

class ProgramServices {
public:
    virtual ~ProgramServices() = default;
    [[nodiscard]] virtual int ParameterCount() const = 0;
    // The parameter as typed (code page 437), counted from 1.
    [[nodiscard]] virtual std::string ParameterText(int index) const = 0;
    // The text whose first character picks the drive of the parameter: the parameter itself, or
    // "X:" for a host path that was attached as drive X.
    [[nodiscard]] virtual std::string ParameterDrive(int index) const = 0;
    // Ends the program at once with the exit code; nothing of the caller runs after it.
    [[noreturn]] virtual void ExitProgram(int code) = 0;
};

// The whole machine, as the scanner sees it.
struct Machine {
    DiskServices& disk;
    MemoryServices& memory;
    DosServices& dos;
    ConsoleServices& console;
    KeyboardServices& keyboard;
    SpeakerServices& speaker;
    ProgramServices& program;
    ReportServices& report = NoReport();
};

// a to z become A to Z; every other code is unchanged.
[[nodiscard]] constexpr char UpperChar(char character) {
    return (character >= 'a' && character <= 'z') ? static_cast<char>(character - 'a' + 'A')
                                                  : character;
}

}  // namespace velmo
