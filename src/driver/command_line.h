// The host command line: options beginning with "--" anywhere until a bare "--", and drive
// parameters. Host paths named as drive parameters are attached as drives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "machine/host/bpb.h"
#include "machine/host/screen.h"

namespace velmo {

inline constexpr int exit_usage = 64;
// Ctrl-Break ends the program with this code.
inline constexpr int exit_break = 255;
// --memory gdb:HOST:PORT names the GDB stub of a running emulated PC.
inline constexpr std::string_view gdb_prefix = "gdb:";

struct Attachment {
    char letter = 0;  // A to I
    std::string path;
    // A hard disk image's partition that is the drive (0: its first FAT partition). Set only
    // for the items of --each that are a further partition of an image (IMAGE!pN).
    unsigned partition = 0;
    // Of an archive: the number of the image member that is the drive, counted from 1 in
    // archive order (0: its first). Set only for the items of --each that are a further image
    // member of an archive (ARCHIVE!MEMBER).
    unsigned member = 0;
    // Of a folder: an archive, whose members that are no disk image nor archive are the drive
    // (its image members are drives of their own, with member set, and so are the archives
    // within it, with nested set), and the image members and archives within no drive letter
    // was free for, with their numbers (an archive's from nested_archive_offset on; under
    // --each, items of their own: ARCHIVE!MEMBER).
    bool archive = false;
    std::vector<std::string> members_left;
    std::vector<unsigned> members_left_numbers;
    // Of an archive within the archive named (path): its number among those (from 1, in the
    // order they are met) and its name below the archive named ("INNER.ZIP!DEEP.7Z").
    unsigned nested = 0;
    std::string nested_name;
};

// Under --each, the item numbers from this one on are the image members of an archive
// (archive_member_base + the member's number) rather than partitions of a hard disk image;
// from archive_member_base + nested_archive_offset on, the archives within it (+ their
// number).
inline constexpr unsigned archive_member_base = 0x80000000U;
inline constexpr unsigned nested_archive_offset = 0x40000000U;

struct Geometry {
    char letter = 0;
    DiskGeometry disk;
};

struct DriveParameter {
    std::string typed;  // as typed, for the drive section header
    std::string drive;  // the text whose first character picks the drive
};

struct CommandLine {
    std::vector<Attachment> folders;
    std::vector<Attachment> disks;
    std::vector<Geometry> geometries;
    std::optional<std::string> memory;
    bool read_only = false;
    // --dry-run: nothing attached is written; the changes stay in a private overlay.
    bool dry_run = false;
    // --output DIR: as --dry-run, and the changed objects are written under DIR at the end.
    std::optional<std::string> output_dir;
    // --backup DIR: the run's backup directory, instead of a new one under the state home.
    std::optional<std::string> backup_dir;
    // --no-backup: no backups; a journal is deleted once its transaction is complete.
    bool no_backup = false;
    // --restore DIR: put back the originals saved in DIR, and scan nothing.
    std::optional<std::string> restore_dir;
    // --report FILE: the JSON Lines report of the run.
    std::optional<std::string> report_file;
    // --verdict: the exit code says what was found and what was not examined.
    bool verdict = false;
    // --each: every path a run of its own; the paths (drive parameters and --files-from).
    bool each = false;
    std::vector<std::string> items;
    // --jobs N: items at once under --each (0 was given as one per processor).
    unsigned jobs = 1;
    bool batch = false;
    bool quiet = false;
    std::optional<ConsoleMode> console;
    std::vector<DriveParameter> parameters;
    // Lines for standard error before the run starts.
    std::vector<std::string> warnings;
};

// The program ends before it starts: help, version, or an error of the command line.
struct EarlyExit {
    int code = 0;
    std::string standard_output;
    std::string standard_error;
};

// The command line of one item of an --each run: the run's options, with the path attached
// alone by the rules for a drive parameter; with a partition number, a hard disk image whose
// drive is that partition (the item IMAGE!pN).
[[nodiscard]] std::variant<CommandLine, EarlyExit> ItemCommandLine(const CommandLine& each,
                                                                   const std::string& path,
                                                                   unsigned partition = 0);

// The name of the item of an image's partition: "IMAGE!p2". For an archive's image member
// (a number from archive_member_base on) the archive's path: its run names the member.
[[nodiscard]] std::string PartitionItemName(const std::string& path, unsigned partition);

// arguments excludes the program name. The paths it names are looked at through host, by
// default the host velmo runs on.
class HostFacts;
[[nodiscard]] std::variant<CommandLine, EarlyExit> ParseCommandLine(
    std::span<const std::string> arguments);
[[nodiscard]] std::variant<CommandLine, EarlyExit> ParseCommandLine(
    std::span<const std::string> arguments, const HostFacts& host);

}  // namespace velmo
