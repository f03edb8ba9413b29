#include "driver/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <thread>

#include "driver/host_facts.h"
#include "machine/host/bpb.h"
#include "machine/host/durable_io.h"

namespace velmo {

namespace {

Attachment Attached(char letter, std::string path) {
    Attachment attachment;
    attachment.letter = letter;
    attachment.path = std::move(path);
    return attachment;
}

// Upper bounds for --geometry, each inclusive and counted from 1. They also make the narrowing
// casts in ParseGeometry lossless: 256 heads need the 16-bit field, while 63 sectors fit in 8
// bits.
constexpr int last_cylinder_count = 1024;
constexpr int last_head_count = 256;
constexpr int last_sector_count = 63;

struct UsageError {
    std::string message;
    // Whole lines written before the error's own (the hints of the drive parameters).
    std::string before{};
};

// Works on ASCII letters alone and ignores the locale; any other byte comes back unchanged and
// then fails the caller's range test.
char UpperLetter(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// "X=VALUE" with X a letter from first to last.
Attachment ParseLetterValue(const std::string& option, const std::string& text, char first,
                            char last) {
    if (text.size() < 3 || text[1] != '=') {
        throw UsageError{option + ": expected " + std::string(1, first) + "=..., got '" + text +
                         "'"};
    }
    const char letter = UpperLetter(text[0]);
    if (letter < first || letter > last) {
        throw UsageError{option + ": drive letter must be " + std::string(1, first) + " to " +
                         std::string(1, last) + ", got '" + text + "'"};
    }
    return Attached(letter, text.substr(2));
}

// Succeeds only if the whole text is one decimal number that fits an int: "12x", "" and " 12" all
// fail. A minus sign is accepted, so callers must check the range themselves.
bool ParseNumber(std::string_view text, int& value) {
    const auto* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc() && result.ptr == end;
}

Geometry ParseGeometry(const std::string& text) {
    const Attachment parsed = ParseLetterValue("--geometry", text, 'A', 'D');
    std::array<int, 3> numbers{};
    std::string_view rest = parsed.path;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::size_t comma = rest.find(',');
        const std::string_view part = rest.substr(0, comma);
        if (!ParseNumber(part, numbers[i]) || (i < 2 && comma == std::string_view::npos)) {
            throw UsageError{"--geometry: expected X=CYLINDERS,HEADS,SECTORS, got '" + text + "'"};
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (!rest.empty()) {
        throw UsageError{"--geometry: expected X=CYLINDERS,HEADS,SECTORS, got '" + text + "'"};
    }
    if (numbers[0] < 1 || numbers[0] > last_cylinder_count || numbers[1] < 1 ||
        numbers[1] > last_head_count || numbers[2] < 1 || numbers[2] > last_sector_count) {
        throw UsageError{"--geometry: " + text +
                         ": a BIOS disk has 1 to 1024 cylinders, 1 to 256 heads and 1 to 63 "
                         "sectors per track"};
    }
    return Geometry{parsed.letter, DiskGeometry{static_cast<std::uint16_t>(numbers[0]),
                                                static_cast<std::uint16_t>(numbers[1]),
                                                static_cast<std::uint16_t>(numbers[2])}};
}

// "a", "A:" and their kin: a drive letter alone.
bool IsBareDriveLetter(const std::string& text) {
    const bool letter =
        !text.empty() && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
    // "C:\" or "ab" is not bare, so such text is still looked up as a host path by
    // AttachParameter.
    return letter && (text.size() == 1 || (text.size() == 2 && text[1] == ':'));
}

// What a parameter that names nothing must look like to be a drive: letters only ("CX",
// "imgs"), or a letter, a colon and anything ("C:\GAMES").
bool IsDriveLetterForm(const std::string& text) {
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !is_letter(text[0])) {
        return false;
    }
    if (text.size() >= 2 && text[1] == ':') {
        return true;
    }
    return std::all_of(text.begin(), text.end(), is_letter);
}

bool SameObject(const std::string& a, const std::string& b, const HostFacts& host) {
    const HostObject first = host.Examine(a);
    const HostObject second = host.Examine(b);
    return first.exists && second.exists && first.device == second.device &&
           first.inode == second.inode;
}

// A folder or image to attach must be one that can be read; option names it in the error.
void CheckAttachment(const Attachment& attachment, bool folder, const std::string& option,
                     const HostFacts& host) {
    const std::string named =
        option + " " + std::string(1, attachment.letter) + "=" + attachment.path;
    const HostObject object = host.Examine(attachment.path);
    if (folder) {
        if (!object.exists || !object.directory) {
            throw UsageError{named + ": not a directory that can be opened"};
        }
        if (!host.CanRead(attachment.path, true)) {
            throw UsageError{named + ": cannot be read"};
        }
    } else if (!object.exists || object.directory || !host.CanRead(attachment.path, false)) {
        throw UsageError{named + ": not an image file or block device that can be read"};
    }
}

bool IsFloppySize(std::uint64_t size_bytes) {
    return IsStandardFloppySize(size_bytes);
}

// The letters in use, shared by folders and disks so that a drive can't be both. The index is
// letter - 'A' without a bounds check, so callers must pass capitals from A to I; ParseLetterValue
// and the fixed ranges in AttachParameter ensure that.
struct DriveLetters {
    std::array<bool, 9> taken{};  // A to I

    bool Taken(char letter) const { return taken[static_cast<std::size_t>(letter - 'A')]; }
    void Take(char letter, const std::string& option) {
        if (Taken(letter)) {
            throw UsageError{option + ": drive " + std::string(1, letter) + ": is attached twice"};
        }
        taken[static_cast<std::size_t>(letter - 'A')] = true;
    }
    // Only looks; the letter stays free until Take is called. Both ends of the range are included.
    std::optional<char> FirstFree(char first, char last) const {
        for (char letter = first; letter <= last; ++letter) {
            if (!Taken(letter)) {
                return letter;
            }
        }
        return std::nullopt;
    }
};

// Splits the arguments into the options (with the values that follow them) and the drive
// parameters, so that a drive parameter is never taken for an option, whatever it looks like.
void SplitArguments(CLI::App& app, std::span<const std::string> arguments,
                    std::vector<std::string>& options, std::vector<std::string>& drives,
                    std::string& unknown) {
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (options_ended) {
            drives.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        // One dash: -h and -V, the short forms of --help and --version; any other is no option
        // of velmo's (a lone "-" is a parameter).
        if (argument.size() > 1 && argument[0] == '-' && argument[1] != '-') {
            if (argument == "-h") {
                options.emplace_back("--help");
            } else if (argument == "-V") {
                options.emplace_back("--version");
            } else if (unknown.empty()) {
                unknown = argument;
            }
            continue;
        }
        if (argument.rfind("--", 0) != 0) {
            drives.push_back(argument);
            continue;
        }
        const std::string name = argument.substr(0, argument.find('='));
        if (app.get_option_no_throw(name) == nullptr) {
            if (unknown.empty()) {
                unknown = name;
            }
            continue;
        }
        // An on/off option takes no value: "--dry-run=no" is no way to write it.
        if (argument.size() > name.size() &&
            app.get_option_no_throw(name)->get_items_expected_max() == 0) {
            if (unknown.empty()) {
                unknown = argument;
            }
            continue;
        }
        options.push_back(argument);
        if (argument.find('=') != std::string::npos) {
            continue;
        }
        const CLI::Option* option = app.get_option_no_throw(argument);
        if (option != nullptr && option->get_items_expected_min() > 0) {
            if (i + 1 >= arguments.size()) {
                throw UsageError{argument + ": needs a value"};
            }
            options.push_back(arguments[++i]);
        }
    }
}

// What --help prints: what velmo does, its options by what they are for, examples and the
// exit codes, within 80 columns.
constexpr std::string_view help_text =
    "Usage: velmo [OPTION]... [--] DRIVE...\n"
    "Scan the drives of a DOS PC for resident, boot and file viruses and repair them.\n"
    "\n"
    "A DRIVE is a drive letter (A: to I:) or a host path, attached as the next free\n"
    "drive: a folder from E:, an image of a floppy's size at A: or B:, another image\n"
    "(a hard disk, whose first FAT partition is the drive) at C: or D:.\n"
    "\n"
    "Drives:\n"
    "  --disk X=IMAGE       a raw disk image or block device as BIOS disk X (A to D)\n"
    "  --folder X=DIR       a host folder as drive X (A to I)\n"
    "  --geometry X=C,H,S   cylinders, heads and sectors per track of disk X\n"
    "\n"
    "Memory:\n"
    "  --memory SOURCE      the PC's conventional memory, changed in place: a raw\n"
    "                       memory image, an ELF dump (QEMU's dump-guest-memory), or\n"
    "                       gdb:HOST:PORT, the GDB stub of a running emulated PC\n"
    "\n"
    "Safety:\n"
    "  --read-only          write-protect every drive, whoever runs velmo\n"
    "  --dry-run            write nothing attached; report what a real run would do\n"
    "  --output DIR         as --dry-run, and write every changed object below DIR\n"
    "  --backup DIR         keep the originals of what is changed in DIR (default: a\n"
    "                       new folder below ~/.local/state/velmo/backups)\n"
    "  --no-backup          keep no originals\n"
    "  --restore DIR        put back the originals kept in DIR, and scan nothing\n"
    "\n"
    "Many objects and reports:\n"
    "  --each               scan each path as a run of its own, one pass, no key read\n"
    "  --files-from FILE    more paths from FILE, one a line (- is standard input)\n"
    "  --null               the paths of --files-from are separated by NUL bytes\n"
    "  --jobs N             with --each, N items at once (0: one per processor)\n"
    "  --report FILE        write a JSON Lines report of every finding and problem\n"
    "  --verdict            exit with the verdict (see below) instead of the DOS code\n"
    "\n"
    "Console:\n"
    "  --batch              read no key: Enter at the start, Esc at the repeat prompt\n"
    "  --console MODE       terminal, cp437 or plain (default: terminal on a tty)\n"
    "  --quiet              no bell and no speaker tone\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "Examples:\n"
    "  velmo disk.img                        a floppy image, at A:\n"
    "  velmo ~/dosbox/c                      a DOSBox folder, at E:\n"
    "  velmo --folder C=~/dosbox/c c         the same folder as drive C:\n"
    "  velmo --memory guest.dump hd.img      a QEMU memory dump and its hard disk\n"
    "  velmo --memory gdb:localhost:1234 hd.img\n"
    "                                        a running QEMU (-s) and its hard disk\n"
    "  velmo --each --dry-run --verdict --report r.jsonl imgs/*.img\n"
    "                                        a folder of images, nothing changed\n"
    "\n"
    "Exit status:\n"
    "  0    done\n"
    "  1    no drive, or a fatal disk or file error\n"
    "  64   a bad command line\n"
    "  255  Ctrl-Break\n"
    "  any other: the DOS error number of a failed operation\n"
    "  With --verdict: 0 everything examined and clean, 1 something found,\n"
    "  2 something not examined or not repaired, 3 both.\n"
    "\n"
    "The manual: man velmo.\n";

// HOST:PORT: a host name or address (an IPv6 one in brackets), a colon, a port 1 to 65535.
bool IsHostPort(std::string_view text) {
    // The last colon splits, because an IPv6 host contains colons itself: "[::1]:1234" gives port
    // "1234". The host part is only required not to be empty; whether it resolves is not tested.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    const std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end test refuses trailing text such as "1234x", and an empty port fails in from_chars.
    return error == std::errc{} && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

// --output DIR and --backup DIR name a directory that is empty or absent.
void CheckEmptyOrAbsent(const std::string& option, const std::string& path, const HostFacts& host) {
    const std::string named = option + " " + durable::Shown(path);
    if (path.empty()) {
        throw UsageError{option + ": needs a directory"};
    }
    switch (host.EmptinessAt(path)) {
        case durable::Emptiness::absent:
        case durable::Emptiness::empty:
            return;
        case durable::Emptiness::not_empty:
            throw UsageError{named + ": not empty"};
        case durable::Emptiness::not_a_directory:
            throw UsageError{named + ": not a directory"};
        case durable::Emptiness::unreadable:
            throw UsageError{named + ": cannot be read"};
    }
}

// The paths of --files-from: one a line (or NUL-separated), empty ones skipped.
void ReadPaths(const std::string& source, bool null_separated, std::vector<std::string>& paths,
               const HostFacts& host) {
    const std::optional<std::string> read = host.ReadText(source);
    if (!read) {
        throw UsageError{"--files-from " + source + ": cannot be read"};
    }
    const std::string& text = *read;
    const char separator = null_separated ? '\0' : '\n';
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string path = text.substr(start, end - start);
        if (!null_separated && !path.empty() && path.back() == '\r') {
            path.pop_back();
        }
        // No path holds a NUL byte: a list of NUL-separated names read as lines would be one
        // name made of many, and every name but the first left out.
        if (!null_separated && path.find('\0') != std::string::npos) {
            throw UsageError{"--files-from " + durable::Shown(source) +
                             ": a name holds a NUL byte: use --null"};
        }
        if (!path.empty()) {
            paths.push_back(std::move(path));
        }
        start = end + 1;
    }
}

// An archive named as a drive parameter: its members that are no disk image nor archive are one
// drive from E:, each image member a drive of its own (a floppy's from A:, any other from C:),
// and each archive within it a drive as the archive's own is, in the order they are met, each a
// parameter. False when the file is no archive.
bool AttachArchive(CommandLine& line, DriveLetters& letters, const std::string& typed,
                   const HostFacts& host) {
    const std::optional<std::vector<ArchiveImage>> images = host.ArchiveImages(typed);
    if (!images) {
        return false;
    }
    for (const Attachment& folder : line.folders) {
        if (folder.archive && folder.nested == 0 && SameObject(folder.path, typed, host)) {
            line.parameters.push_back(DriveParameter{typed, std::string(1, folder.letter) + ":"});
            return true;
        }
    }
    const std::optional<char> letter = letters.FirstFree('E', 'I');
    if (!letter) {
        throw UsageError{typed + ": no drive letter from E: to I: is free for its members"};
    }
    Attachment folder = Attached(*letter, typed);
    folder.archive = true;
    letters.Take(*letter, typed);
    line.parameters.push_back(DriveParameter{typed, std::string(1, *letter) + ":"});
    const std::size_t top = line.folders.size();
    line.folders.push_back(std::move(folder));
    for (const ArchiveImage& member : *images) {
        std::optional<char> drive;
        if (member.archive) {
            drive = letters.FirstFree('E', 'I');
        } else {
            drive = IsFloppySize(member.size_bytes) ? letters.FirstFree('A', 'B')
                                                    : letters.FirstFree('C', 'D');
        }
        if (!drive) {
            line.folders[top].members_left.push_back(member.name);
            line.folders[top].members_left_numbers.push_back(
                member.archive ? nested_archive_offset + member.number : member.number);
            continue;
        }
        Attachment attachment = Attached(*drive, typed);
        letters.Take(*drive, typed);
        if (member.archive) {
            attachment.archive = true;
            attachment.nested = member.number;
            attachment.nested_name = member.name;
            line.folders.push_back(std::move(attachment));
        } else {
            attachment.member = member.number;
            line.disks.push_back(attachment);
        }
        line.parameters.push_back(DriveParameter{typed, std::string(1, *drive) + ":"});
    }
    return true;
}

// The letter the drive of a host path gets: that of an attachment of the same object, or
// the next free one by the rules of its kind (a folder from E:, an image by its size or its
// format), the attachment then made.
char AttachPath(CommandLine& line, DriveLetters& letters, const std::string& typed,
                const HostObject& object, const HostFacts& host) {
    const bool folder = object.directory;
    std::vector<Attachment>& attached = folder ? line.folders : line.disks;
    for (const Attachment& attachment : attached) {
        if (SameObject(attachment.path, typed, host)) {
            return attachment.letter;
        }
    }
    std::optional<char> letter;
    if (folder) {
        letter = letters.FirstFree('E', 'I');
        if (!letter) {
            throw UsageError{typed + ": no drive letter from E: to I: is free for it"};
        }
    } else {
        const bool floppy =
            IsFloppySize(host.DiskSize(typed, object)) || host.IsImageDiskFile(typed);
        letter = floppy ? letters.FirstFree('A', 'B') : letters.FirstFree('C', 'D');
        if (!letter) {
            throw UsageError{typed + ": no drive letter is free for this image"};
        }
    }
    const Attachment attachment = Attached(*letter, typed);
    CheckAttachment(attachment, folder, folder ? "folder" : "--disk", host);
    letters.Take(*letter, typed);
    attached.push_back(attachment);
    return *letter;
}

// A drive parameter: a drive letter as it stands, or a host path attached as a drive. An item
// of --each is a path, whatever it looks like: one letter ("d", "c:") names that file or folder.
void AttachParameter(CommandLine& line, DriveLetters& letters, const std::string& typed,
                     const HostFacts& host, bool item = false) {
    DriveParameter parameter{typed, typed};
    const bool bare_letter = !item && IsBareDriveLetter(typed);
    const HostObject named = host.Examine(typed);
    const char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(typed.front())));
    if (bare_letter && named.exists) {
        line.warnings.push_back("velmo: " + typed + ": taken as drive " + std::string(1, drive) +
                                ":; write ./" + typed + " for the " +
                                (named.directory ? "folder" : "file") + " of that name");
    }
    if (!bare_letter && !named.exists) {
        if (item || !IsDriveLetterForm(typed)) {
            throw UsageError{typed + ": no such file or directory"};
        }
        if (typed.find(':') == std::string::npos) {
            line.warnings.push_back("velmo: " + typed +
                                    ": no such file or directory; taken as drive " +
                                    std::string(1, drive) + ":");
        }
    }
    if (!bare_letter && named.special) {
        throw UsageError{typed + ": not an image file, block device or folder"};
    }
    if (!bare_letter && named.exists && !named.directory &&
        AttachArchive(line, letters, typed, host)) {
        return;
    }
    if (!bare_letter && named.exists) {
        parameter.drive = std::string(1, AttachPath(line, letters, typed, named, host)) + ":";
    }
    line.parameters.push_back(parameter);
}

// --folder and --disk: X=PATH each, X from A to last.
void AttachOptions(CommandLine& line, DriveLetters& letters, const std::string& option,
                   const std::vector<std::string>& texts, char last, const HostFacts& host) {
    const bool folder = option == "--folder";
    for (const std::string& text : texts) {
        Attachment attachment = ParseLetterValue(option, text, 'A', last);
        CheckAttachment(attachment, folder, option, host);
        letters.Take(attachment.letter, option);
        (folder ? line.folders : line.disks).push_back(std::move(attachment));
    }
}

// The options' values as given, before they are checked and made the command line's.
struct OptionValues {
    std::vector<std::string> folders;
    std::vector<std::string> disks;
    std::vector<std::string> geometries;
    std::string memory;
    std::string console;
    std::string output_value;
    std::string backup_value;
    std::string restore_value;
    std::optional<std::string> output_dir;
    std::optional<std::string> backup_dir;
    std::optional<std::string> restore_dir;
    std::string report_value;
    std::string files_from;
    bool null_separated = false;
    unsigned jobs = 1;
    CLI::Option* output_option = nullptr;
    CLI::Option* backup_option = nullptr;
    CLI::Option* restore_option = nullptr;
    CLI::Option* report_option = nullptr;
    CLI::Option* files_from_option = nullptr;
    CLI::Option* jobs_option = nullptr;
    CLI::Option* memory_option = nullptr;
    CLI::Option* console_option = nullptr;
};

// An option given an empty value ("--jobs ''", "--memory="): never one of its defaults.
bool GivenEmpty(const CLI::Option* option) {
    const std::vector<std::string>& results = option->results();
    return std::any_of(results.begin(), results.end(),
                       [](const std::string& result) { return result.empty(); });
}

// Declares velmo's options: the flags go straight into the line, the rest into values.
void AddOptions(CLI::App& app, OptionValues& values, CommandLine& line) {
    app.set_help_flag("--help", "Print this help and exit");
    app.set_version_flag("--version", std::string("velmo ") + VELMO_VERSION);
    app.add_option("--disk", values.disks,
                   "A raw disk image or block device as BIOS disk X (A to D)")
        ->type_name("X=IMAGE");
    app.add_option("--folder", values.folders, "A host directory as drive X (A to I)")
        ->type_name("X=DIR");
    app.add_option("--geometry", values.geometries, "Cylinders, heads and sectors of X's BIOS disk")
        ->type_name("X=C,H,S");
    values.memory_option =
        app.add_option("--memory", values.memory,
                       "The machine's memory, changed in place: a raw memory image, an ELF dump of "
                       "QEMU's dump-guest-memory, or gdb:HOST:PORT, the GDB stub of a running "
                       "emulated PC (stopped while velmo runs)")
            ->type_name("SOURCE");
    app.add_flag("--read-only", line.read_only, "Write-protect every drive, whoever runs velmo");
    app.add_flag("--dry-run", line.dry_run,
                 "Write nothing attached: every change stays in a private overlay, and the "
                 "report is the one a real run would print");
    values.output_option =
        app.add_option("--output", values.output_value,
                       "As --dry-run, and every changed object is written under DIR at the end "
                       "(DIR empty or absent)")
            ->type_name("DIR");
    values.backup_option =
        app.add_option("--backup", values.backup_value,
                       "Save the originals of what the run changes in DIR (empty or absent), "
                       "instead of a new directory under ~/.local/state/velmo/backups")
            ->type_name("DIR");
    app.add_flag("--no-backup", line.no_backup, "Save no originals of what the run changes");
    values.restore_option =
        app.add_option("--restore", values.restore_value,
                       "Put back the originals saved in the backup directory DIR, and scan nothing")
            ->type_name("DIR");
    values.report_option =
        app.add_option("--report", values.report_value,
                       "Write a JSON Lines report of every finding and problem to FILE")
            ->type_name("FILE");
    app.add_flag("--verdict", line.verdict,
                 "Exit with 1 when anything was found, 2 when anything was not examined or "
                 "not repaired, 3 for both, 0 when every object was examined and clean");
    app.add_flag("--each", line.each,
                 "Scan every path given as a run of its own (an image or a folder), one pass, "
                 "no key read");
    values.files_from_option =
        app.add_option("--files-from", values.files_from,
                       "Read more paths from FILE, one a line ('-' is standard input)")
            ->type_name("FILE");
    app.add_flag("--null", values.null_separated,
                 "The paths of --files-from are separated by NUL bytes");
    values.jobs_option =
        app.add_option("--jobs", values.jobs, "With --each, N items at once (0: one per processor)")
            ->type_name("N");
    app.add_flag("--batch", line.batch,
                 "Read no key: Enter at the start prompt, Esc at the repeat prompt");
    values.console_option =
        app.add_option("--console", values.console, "terminal, cp437 or plain")->type_name("MODE");
    app.add_flag("--quiet", line.quiet, "No bell and no speaker tone");
    app.footer(
        "Exit codes: 0 done, 1 no drive or a fatal disk or file error, 64 a bad command "
        "line,\n255 Ctrl-Break, any other the DOS error number of a failed operation.");
}

// --restore, --report and the directories of --output and --backup, as given: before
// anything named on the line is examined further, let alone opened.
void TakeRestoreAndReport(OptionValues& values, const std::vector<std::string>& drives,
                          CommandLine& line) {
    if (values.output_option->count() > 0) {
        values.output_dir = values.output_value;
    }
    if (values.backup_option->count() > 0) {
        values.backup_dir = values.backup_value;
    }
    if (values.restore_option->count() > 0) {
        values.restore_dir = values.restore_value;
    }
    if (values.restore_dir) {
        if (values.restore_dir->empty()) {
            throw UsageError{"--restore: needs a directory"};
        }
        if (!drives.empty() || !values.folders.empty() || !values.disks.empty() ||
            !values.geometries.empty() || values.memory_option->count() > 0) {
            throw UsageError{"--restore " + durable::Shown(*values.restore_dir) +
                             ": takes no drive and nothing to attach"};
        }
        if (line.dry_run || values.output_dir || values.backup_dir || line.no_backup ||
            line.read_only) {
            throw UsageError{"--restore " + durable::Shown(*values.restore_dir) +
                             ": goes with no --dry-run, --output, --backup, --no-backup or "
                             "--read-only"};
        }
        line.restore_dir = values.restore_dir;
    }
    if (values.report_option->count() > 0) {
        if (values.report_value.empty()) {
            throw UsageError{"--report: needs a file"};
        }
        line.report_file = values.report_value;
    }
}

// --each with its --files-from, --null and --jobs, and what goes without it.
void TakeEach(const OptionValues& values, const std::vector<std::string>& drives, CommandLine& line,
              const HostFacts& host) {
    if ((values.files_from_option->count() > 0 || values.null_separated ||
         values.jobs_option->count() > 0) &&
        !line.each) {
        throw UsageError{"--files-from, --null and --jobs go with --each"};
    }
    if (GivenEmpty(values.jobs_option)) {
        throw UsageError{"--jobs: needs a number"};
    }
    if (line.each) {
        if (values.memory_option->count() > 0) {
            throw UsageError{"--memory: not with --each (each item is a run of its own)"};
        }
        if (!values.folders.empty() || !values.disks.empty() || !values.geometries.empty()) {
            throw UsageError{
                "--folder, --disk and --geometry: not with --each (every item is a path, "
                "attached alone)"};
        }
        if (values.backup_dir) {
            throw UsageError{
                "--backup: not with --each (each item keeps its own backup under the "
                "state home)"};
        }
        line.items = drives;
        if (values.files_from_option->count() > 0) {
            ReadPaths(values.files_from, values.null_separated, line.items, host);
        }
        // A run with no item examines nothing: never taken for a clean one.
        if (line.items.empty()) {
            throw UsageError{values.files_from_option->count() == 0
                                 ? "--each: no path given"
                                 : "--each: no path given (--files-from " +
                                       durable::Shown(values.files_from) + " holds none)"};
        }
        line.jobs =
            values.jobs == 0 ? std::max(1U, std::thread::hardware_concurrency()) : values.jobs;
        line.batch = true;
    }
}

// --output and --backup checked, and --console.
void TakeDirectoriesAndConsole(const OptionValues& values, CommandLine& line,
                               const HostFacts& host) {
    if (values.backup_dir && line.no_backup) {
        throw UsageError{"--backup and --no-backup: only one of them"};
    }
    if (values.output_dir) {
        CheckEmptyOrAbsent("--output", *values.output_dir, host);
        line.output_dir = values.output_dir;
    }
    if (values.backup_dir) {
        CheckEmptyOrAbsent("--backup", *values.backup_dir, host);
        line.backup_dir = values.backup_dir;
    }

    if (values.console_option->count() > 0) {
        if (values.console == "terminal") {
            line.console = ConsoleMode::terminal;
        } else if (values.console == "cp437") {
            line.console = ConsoleMode::cp437;
        } else if (values.console == "plain") {
            line.console = ConsoleMode::plain;
        } else {
            throw UsageError{"--console: expected terminal, cp437 or plain, got '" +
                             values.console + "'"};
        }
    }
}

// What the line attaches: --folder, --disk, --memory, the drive parameters, then --geometry.
void TakeAttachments(const OptionValues& values, const std::vector<std::string>& drives,
                     CommandLine& line, const HostFacts& host) {
    DriveLetters letters;
    AttachOptions(line, letters, "--folder", values.folders, 'I', host);
    AttachOptions(line, letters, "--disk", values.disks, 'D', host);
    if (GivenEmpty(values.memory_option)) {
        throw UsageError{"--memory: needs a memory image or gdb:HOST:PORT"};
    }
    if (!values.memory.empty()) {
        const bool remote = values.memory.rfind(gdb_prefix, 0) == 0;
        if (!remote) {
            const HostObject object = host.Examine(values.memory);
            if (!object.exists || object.directory || object.special ||
                !host.CanRead(values.memory, false)) {
                throw UsageError{"--memory " + values.memory +
                                 ": not a memory image that can be read"};
            }
        } else if (!IsHostPort(std::string_view(values.memory).substr(gdb_prefix.size()))) {
            throw UsageError{"--memory " + values.memory + ": expected gdb:HOST:PORT"};
        }
        line.memory = values.memory;
    }

    if (!line.each) {
        for (const std::string& typed : drives) {
            AttachParameter(line, letters, typed, host);
        }
    }

    // An image named as a drive parameter has its letter by now.
    for (const std::string& text : values.geometries) {
        const Geometry geometry = ParseGeometry(text);
        const bool has_disk =
            std::any_of(line.disks.begin(), line.disks.end(),
                        [&](const Attachment& disk) { return disk.letter == geometry.letter; });
        if (!has_disk) {
            throw UsageError{"--geometry " + text + ": no disk image is attached to " +
                             std::string(1, geometry.letter) + ":"};
        }
        line.geometries.push_back(geometry);
    }
    if (!line.each && !line.parameters.empty() && line.folders.empty() && line.disks.empty()) {
        // The hints of the parameters stand first: "write ./c" is what the user wanted.
        std::string hints;
        for (const std::string& warning : line.warnings) {
            hints += warning + "\n";
        }
        throw UsageError{
            "nothing is attached: give a drive with --folder X=DIR or "
            "--disk X=IMAGE, or name a folder or image",
            hints};
    }
    for (const Attachment& folder : line.folders) {
        if (folder.letter <= 'D') {
            line.warnings.push_back("velmo: warning: " + std::string(1, folder.letter) +
                                    ": is a folder, so it " +
                                    "has no BIOS disk: its boot record cannot be read");
        }
    }
}

}  // namespace

std::string PartitionItemName(const std::string& path, unsigned partition) {
    if (partition >= archive_member_base) {
        return path;
    }
    return path + "!p" + std::to_string(partition);
}

std::variant<CommandLine, EarlyExit> ItemCommandLine(const CommandLine& each,
                                                     const std::string& path, unsigned partition) {
    const SystemHostFacts host;
    CommandLine line = each;
    line.each = false;
    line.items.clear();
    line.folders.clear();
    line.disks.clear();
    line.geometries.clear();
    line.parameters.clear();
    line.warnings.clear();
    try {
        DriveLetters letters;
        AttachParameter(line, letters, path, host, true);
        if (partition >= archive_member_base + nested_archive_offset) {
            // An archive within an archive that had no drive letter in the archive's own item:
            // its drive alone.
            const unsigned number = partition - archive_member_base - nested_archive_offset;
            std::optional<std::string> name;
            for (const ArchiveImage& member :
                 host.ArchiveImages(path).value_or(std::vector<ArchiveImage>{})) {
                if (member.archive && member.number == number) {
                    name = member.name;
                }
            }
            if (!name) {
                throw UsageError{path + ": no archive to take archive member " +
                                 std::to_string(number) + " of"};
            }
            Attachment folder = Attached('E', path);
            folder.archive = true;
            folder.nested = number;
            folder.nested_name = *name;
            line.folders.assign(1, folder);
            line.disks.clear();
            line.parameters.assign(1, DriveParameter{path, "E:"});
        } else if (partition >= archive_member_base) {
            // An image member of an archive that had no drive letter in the archive's own item:
            // the drive alone, as a floppy's or a hard disk's by its size.
            const unsigned number = partition - archive_member_base;
            const bool archive = !line.folders.empty() && line.folders.front().archive;
            std::optional<bool> floppy;
            if (archive) {
                for (const ArchiveImage& member :
                     host.ArchiveImages(path).value_or(std::vector<ArchiveImage>{})) {
                    if (!member.archive && member.number == number) {
                        floppy = IsFloppySize(member.size_bytes);
                    }
                }
            }
            if (!floppy) {
                throw UsageError{path + ": no archive to take image member " +
                                 std::to_string(number) + " of"};
            }
            Attachment disk = Attached(*floppy ? 'A' : 'C', path);
            disk.member = number;
            line.folders.clear();
            line.disks.assign(1, disk);
            line.parameters.assign(1, DriveParameter{path, std::string(1, disk.letter) + ":"});
        } else if (partition != 0) {
            if (line.disks.empty() || line.disks.back().letter < 'C') {
                throw UsageError{path + ": no hard disk image to take partition " +
                                 std::to_string(partition) + " of"};
            }
            line.disks.back().partition = partition;
            line.parameters.back().typed = PartitionItemName(path, partition);
        }
    } catch (const UsageError& error) {
        return EarlyExit{exit_usage, {}, "velmo: " + error.message + "\n"};
    }
    return line;
}

std::variant<CommandLine, EarlyExit> ParseCommandLine(std::span<const std::string> arguments) {
    return ParseCommandLine(arguments, SystemHostFacts());
}

std::variant<CommandLine, EarlyExit> ParseCommandLine(std::span<const std::string> arguments,
                                                      const HostFacts& host) {
    CommandLine line;
    OptionValues values;
    CLI::App app{
        "velmo [OPTION]... [--] DRIVE...\n\n"
        "velmo scans the drives of a DOS PC for nine resident viruses, six boot viruses and\n"
        "five file viruses, and repairs what it finds. A drive is a host folder, a raw disk\n"
        "image or a block device; DRIVE names a drive letter (A: to I:), or a host path that\n"
        "is attached as the next free drive.",
        "velmo"};
    AddOptions(app, values, line);

    try {
        std::vector<std::string> options;
        std::vector<std::string> drives;
        // An unknown option is an error once --help and --version have had their say.
        std::string unknown;
        SplitArguments(app, arguments, options, drives, unknown);
        std::reverse(options.begin(), options.end());
        try {
            app.parse(options);
        } catch (const CLI::CallForHelp&) {
            return EarlyExit{0, std::string(help_text), {}};
        } catch (const CLI::CallForVersion&) {
            return EarlyExit{0, std::string("velmo ") + VELMO_VERSION + "\n", {}};
        } catch (const CLI::ParseError& error) {
            std::string message = error.what();
            std::replace(message.begin(), message.end(), '\n', ' ');
            throw UsageError{message};
        }
        if (!unknown.empty()) {
            const std::size_t equals = unknown.find('=');
            throw UsageError{equals != std::string::npos &&
                                     app.get_option_no_throw(unknown.substr(0, equals)) != nullptr
                                 ? unknown + ": unknown option: " + unknown.substr(0, equals) +
                                       " takes no value (see velmo --help)"
                                 : unknown + ": unknown option (see velmo --help)"};
        }

        TakeRestoreAndReport(values, drives, line);
        TakeEach(values, drives, line, host);
        TakeDirectoriesAndConsole(values, line, host);
        TakeAttachments(values, drives, line, host);
    } catch (const UsageError& error) {
        return EarlyExit{exit_usage, {}, error.before + "velmo: " + error.message + "\n"};
    }
    return line;
}

}  // namespace velmo
