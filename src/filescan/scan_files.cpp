#include "filescan/scan_files.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "filescan/guarded_io.h"
#include "filescan/mz_header.h"
#include "machine/checked.h"

namespace velmo {

namespace {

constexpr std::array<std::string_view, 6> candidate_extensions = {".COM", ".EXE", ".SYS",
                                                                  ".OVL", ".DLL", ".BIN"};
constexpr std::uint8_t list_everything = 0x3F;
constexpr std::uint16_t plain_file_attribute = attr_archive;
constexpr std::size_t text_limit = 255;
// DOS takes search patterns of up to 79 characters; a deeper directory cannot be listed.
constexpr std::size_t pattern_limit = 79;
constexpr std::string_view all_entries = "*.*";
constexpr std::size_t header_size = 16;
constexpr int name_column_width = 40;
constexpr int screen_width = 80;

// One level of the walk, on the heap: the directory's own listing and its path from the root.
struct ScanNode {
    // Ownership runs from child to parent: the walk holds only the deepest node, and the levels
    // above stay alive through it.
    std::unique_ptr<ScanNode> parent;
    // Each level needs its own record, because SearchNext resumes from it once the subdirectory
    // below has been walked.
    SearchRecord search;
    std::string path;  // "\" for the root, else the parent's path, the name and "\"
};

struct FileWalk {
    Machine& machine;
    const CheckSets& sets;
    std::string drive;
    std::int16_t found_count = 0;
    int progress_column = 1;
    int progress_row = 1;
    bool walk_done = false;
    Status search_status = Status();
};

void CutInPlace(std::string& text) {
    if (text.size() > text_limit) {
        text.resize(text_limit);
    }
}

std::string Cut(std::string text) {
    CutInPlace(text);
    return text;
}

bool IsDotEntry(const std::string& name) {
    return name == "." || name == "..";
}

bool IsDirectory(const SearchRecord& record) {
    return (record.attribute & attr_directory) != 0;
}

void StartProgressLine(FileWalk& walk, const std::string& full_name) {
    Machine& machine = walk.machine;
    machine.console.MoveCursor(walk.progress_column, walk.progress_row);
    WriteGlyphs(machine, full_name);
    WriteText(machine, RepeatChar('.', name_column_width - static_cast<int>(full_name.size())));
}

void KeepLineAndMoveProgress(FileWalk& walk) {
    walk.progress_column = walk.machine.console.CursorColumn();
    walk.progress_row = walk.machine.console.CursorRow();
}

void ScanDirectory(FileWalk& walk, const std::string& directory) {
    Machine& machine = walk.machine;
    SearchRecord record;
    Status status =
        machine.dos.SearchFirst(directory + std::string(all_entries), list_everything, record);
    // One string for the names of all the directory's entries.
    std::string full_name;
    while (status.ok()) {
        full_name.assign(directory).append(record.name);
        CutInPlace(full_name);
        if (IsCandidate(full_name)) {
            StartProgressLine(walk, full_name);
            bool open_failed = false;
            const bool found = CheckFile(machine, full_name, open_failed, walk.sets);
            if (found) {
                machine.speaker.Beep();
                EndLine(machine);
                ++walk.found_count;
                KeepLineAndMoveProgress(walk);
            } else if (!open_failed) {
                WriteText(machine, " [ NADA ENCONTRADO ]         ");
            } else {
                KeepLineAndMoveProgress(walk);
            }
        }
        status = machine.dos.SearchNext(record);
    }
}

// A directory too deep to be listed stays on the screen with its error line.
void ReportUnlistable(FileWalk& walk, const std::string& path) {
    const std::string full_name = Cut(walk.drive + path);
    walk.machine.report.Problem(ProblemKind::too_deep, full_name,
                                "the directory is deeper than a DOS path reaches");
    walk.machine.console.MoveCursor(walk.progress_column, walk.progress_row);
    WriteText(walk.machine, "\aERRO Leitura Diretorio[");
    WriteGlyphs(walk.machine, full_name);
    WriteText(walk.machine, "]");
    EndLine(walk.machine);
    KeepLineAndMoveProgress(walk);
}

}  // namespace

bool IsCandidate(const std::string& full_name) {
    // Each extension is a dot and three letters: only the places of a dot are looked at, and
    // the four bytes there are compared with each extension at once.
    static_assert(std::all_of(candidate_extensions.begin(), candidate_extensions.end(),
                              [](std::string_view extension) { return extension.size() == 4; }));
    static constexpr std::array<std::uint32_t, candidate_extensions.size()> keys = [] {
        std::array<std::uint32_t, candidate_extensions.size()> made{};
        for (std::size_t i = 0; i < made.size(); ++i) {
            for (std::size_t at = 0; at < 4; ++at) {
                made[i] |= static_cast<std::uint32_t>(
                               static_cast<std::uint8_t>(candidate_extensions[i][at]))
                           << (8 * at);
            }
        }
        return made;
    }();
    const std::size_t size = full_name.size();
    for (std::size_t dot = full_name.find('.'); dot != std::string::npos && size - dot >= 4;
         dot = full_name.find('.', dot + 1)) {
        std::uint32_t four = 0;
        for (std::size_t at = 0; at < 4; ++at) {
            four |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(full_name[dot + at]))
                    << (8 * at);
        }
        if (std::find(keys.begin(), keys.end(), four) != keys.end()) {
            return true;
        }
    }
    return false;
}

bool CheckFile(Machine& machine, const std::string& full_name, bool& open_failed,
               const CheckSets& sets) {
    open_failed = false;
    bool result = false;
    bool writable = true;
    bool attribute_changed = false;

    const std::uint16_t old_attribute = machine.dos.GetFileAttr(full_name).value_or(0);
    if (old_attribute != plain_file_attribute) {
        writable = false;
        // Whether the change took is decided by reading the attribute back.
        (void)machine.dos.SetFileAttr(full_name, plain_file_attribute);
        if (machine.dos.GetFileAttr(full_name).value_or(0) == plain_file_attribute) {
            attribute_changed = true;
            writable = true;
        }
    }

    auto opened =
        machine.dos.OpenFile(full_name, writable ? OpenMode::read_write : OpenMode::read_only);
    if (!opened.ok()) {
        machine.report.Problem(ProblemKind::unreadable, full_name,
                               "DOS error " + std::to_string(opened.error()) + " at open");
        WriteText(machine, "\aERRO Leitura Arquivo[");
        WriteGlyphs(machine, full_name);
        WriteText(machine, "]");
        WriteNumber(machine, opened.error());
        EndLine(machine);
        open_failed = true;
        if (attribute_changed) {
            (void)machine.dos.SetFileAttr(full_name, old_attribute);
        }
        return false;
    }
    const FileHandle file = opened.value();
    machine.report.BeginObject(Phase::files, full_name);

    std::array<std::uint8_t, header_size> header{};
    const std::uint16_t count_read = GuardedRead(machine, file, header);
    // Only the signature decides: "MZ" is an EXE whatever the file's name says.
    if (count_read >= 2 && mz::StartsWithSignature(header)) {
        result = sets.exe(machine, file);
    } else {
        result = sets.com(machine, file);
    }

    CloseFile(machine, file);
    if (attribute_changed) {
        (void)machine.dos.SetFileAttr(full_name, old_attribute);
    }
    machine.report.EndObject();
    return result;
}

void ScanFiles(Machine& machine, const std::string& drive_text, const CheckSets& sets) {
    FileWalk walk{machine, sets, Cut(drive_text)};
    auto current = std::make_unique<ScanNode>();
    current->path = "\\";
    // Until the listing fills it, the root's entry reads as a directory named "\".
    current->search.attribute = attr_directory;
    current->search.name = "\\";

    WriteText(machine, "Aguarde Verificando..");
    EndLine(machine);
    walk.progress_column = 1;
    walk.progress_row = machine.console.CursorRow();

    ScanDirectory(walk, walk.drive + "\\");
    walk.search_status =
        machine.dos.SearchFirst("\\" + std::string(all_entries), list_everything, current->search);

    for (;;) {
        SearchRecord& entry = current->search;
        // The dot entries of a subdirectory are stepped over.
        if (IsDirectory(entry) && walk.search_status.ok()) {
            if (IsDotEntry(entry.name)) {
                walk.search_status = machine.dos.SearchNext(entry);
            }
            if (IsDotEntry(entry.name)) {
                walk.search_status = machine.dos.SearchNext(entry);
            }
        }
        if (IsDirectory(entry) && walk.search_status.ok()) {
            const std::string path = Cut(current->path + entry.name + "\\");
            // Both listings of the directory must fit, the one with the drive in front too.
            if (walk.drive.size() + path.size() + all_entries.size() > pattern_limit) {
                ReportUnlistable(walk, path);
                walk.search_status = machine.dos.SearchNext(entry);
            } else {
                auto node = std::make_unique<ScanNode>();
                node->path = path;
                node->parent = std::move(current);
                current = std::move(node);
                ScanDirectory(walk, walk.drive + current->path);
                walk.search_status = machine.dos.SearchFirst(
                    current->path + std::string(all_entries), list_everything, current->search);
            }
        } else {
            const bool at_root = current->parent == nullptr;
            if (!at_root && !walk.search_status.ok()) {
                current = std::move(current->parent);
            }
            walk.search_status = machine.dos.SearchNext(current->search);
            if (!walk.search_status.ok() && current->parent == nullptr) {
                walk.walk_done = true;
            }
        }
        // The waiting key is left for the next prompt.
        if (machine.keyboard.KeyWaiting() || walk.walk_done) {
            break;
        }
    }

    machine.console.MoveCursor(walk.progress_column, walk.progress_row);
    WriteText(machine, std::string(screen_width, ' '));
    machine.console.MoveCursor(walk.progress_column, walk.progress_row);
    if (!walk.walk_done) {
        machine.report.Problem(ProblemKind::interrupted, walk.drive + "\\",
                               "the walk of the files was stopped by a key");
        WriteText(machine, "< Procura Interrompida pelo Usuario.. >");
        EndLine(machine);
    }
    EndLine(machine);
    WriteText(machine, "Encontrado:[ ");
    WriteNumber(machine, walk.found_count);
    WriteText(machine, " ] Contaminado(s).");
    EndLine(machine);
}

}  // namespace velmo
