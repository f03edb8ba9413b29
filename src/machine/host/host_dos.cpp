#include "machine/host/host_dos.h"

#include <algorithm>
#include <typeinfo>

#include "machine/host/dos_names.h"
#include "machine/host/terminal.h"

namespace velmo {

namespace {

// The longest search pattern DOS takes.
constexpr std::size_t pattern_limit = 79;
// DOS hands out handles after the five standard ones.
constexpr FileHandle first_handle = 5;
// Handles 5 to 254 allow 250 files open at a time.
constexpr FileHandle last_handle = 254;

// Entries with these attributes are found only when the search mask asks for them. Volume labels
// have a test of their own in SearchFirst.
constexpr std::uint8_t searchable_bits = attr_hidden | attr_system | attr_directory;

// The matches of one search, gathered when it starts: later changes to the directory do not alter
// what SearchNext delivers.
class HostSearch final : public SearchState {
public:
    explicit HostSearch(std::vector<VolumeEntry> entries) : entries(std::move(entries)) {}
    std::vector<VolumeEntry> entries;
    // Index of the entry SearchNext delivers; equal to the size of the list when the search is
    // used up.
    std::size_t next = 0;
};

void Deliver(const VolumeEntry& entry, SearchRecord& record) {
    record.attribute = entry.attribute;
    record.time_stamp = entry.time_stamp;
    record.size_bytes = entry.size_bytes;
    record.name = entry.name;
}

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Where the last part of a name begins: past its last separator, or past the drive.
std::size_t TailStart(std::string_view name) {
    std::size_t start = name.size();
    while (start > 0 && !IsSeparator(name[start - 1]) && !(start == 2 && name[1] == ':')) {
        --start;
    }
    return start;
}

// A part that names an entry of its directory (not ".", ".." or nothing).
bool IsPart(std::string_view part) {
    return !part.empty() && part != "." && part != "..";
}

// Gives 0 for A to 25 for Z, in either case. Other characters fall outside that range, so an index
// from a typed name must be checked before it reaches drives_.
int LetterIndex(char letter) {
    return UpperChar(letter) - 'A';
}

}  // namespace

HostDos::HostDos(std::FILE* hints) : hints_(hints) {}

void HostDos::Attach(char letter, std::unique_ptr<Volume> volume) {
    last_name_valid_ = false;
    const int index = LetterIndex(letter);
    drives_[static_cast<std::size_t>(index)] = Drive{std::move(volume), {}};
    if (std::find(attached_.begin(), attached_.end(), index) == attached_.end()) {
        attached_.insert(std::upper_bound(attached_.begin(), attached_.end(), index), index);
    }
}

// With nothing attached the current drive stays -1, and names without a letter then fail as an
// invalid drive.
void HostDos::ChooseStartDrive() {
    for (int index = 0; index < drive_letter_count; ++index) {
        if (drives_[static_cast<std::size_t>(index)]) {
            current_drive_ = index;
            return;
        }
    }
}

void HostDos::CommitVolumes() {
    // A commit that fails has rolled its repair back and said so: the walk goes on, and the
    // report learns that the repair of the file examined last did not stay.
    for (const int index : attached_) {
        if (!drives_[static_cast<std::size_t>(index)]->volume->Commit().ok() &&
            report_ != nullptr) {
            report_->RepairUndone(undone_at_commit);
        }
    }
}

Result<HostDos::Drive*> HostDos::DriveOf(char letter) {
    const int index = LetterIndex(letter);
    if (index < 0 || index >= drive_letter_count) {
        return Status::Failure(dos_invalid_drive);
    }
    auto& drive = drives_[static_cast<std::size_t>(index)];
    if (drive) {
        return &*drive;
    }
    const bool floppy = index < 2;
    const char shown = static_cast<char>('A' + index);
    if (hints_ != nullptr) {
        if (index < 4) {
            FlushConsole();
            std::fprintf(hints_,
                         "velmo: drive %c: has nothing attached; give it a disk image with "
                         "--disk %c=IMAGE or a folder with --folder %c=DIR\n",
                         shown, shown, shown);
        } else {
            FlushConsole();
            std::fprintf(hints_,
                         "velmo: drive %c: has nothing attached; give it a folder with "
                         "--folder %c=DIR\n",
                         shown, shown);
        }
        std::fflush(hints_);
    }
    // A floppy drive without a disk is not ready; any other missing letter is invalid.
    return Status::Failure(floppy ? dos_drive_not_ready : dos_invalid_drive);
}

Result<const HostDos::Location*> HostDos::Resolve(std::string_view name) {
    // The walk names a file three times or more in a row, always with its drive and from the
    // root: such a name resolves as it did the last time.
    const bool absolute = name.size() >= 3 && name[1] == ':' && IsSeparator(name[2]);
    const std::size_t tail_start = TailStart(name);
    const std::string_view tail = name.substr(tail_start);
    if (absolute && last_name_valid_) {
        if (last_name_ == name) {
            return &resolved_;
        }
        // The next file of the same directory: only the last part is new.
        if (last_tail_is_part_ && IsPart(tail) &&
            std::string_view(last_name_).substr(0, last_tail_start_) ==
                name.substr(0, tail_start)) {
            AssignUpperName(resolved_.path.back(), tail);
            last_name_.assign(name);
            return &resolved_;
        }
    }
    last_name_valid_ = false;
    VELMO_TRY(ResolveAnew(name, resolved_));
    if (absolute) {
        last_name_.assign(name);
        last_name_valid_ = true;
        last_tail_start_ = tail_start;
        last_tail_is_part_ = IsPart(tail);
    }
    return &resolved_;
}

Status HostDos::ResolveAnew(std::string_view name, Location& location) {
    AssignUpperName(upper_name_, name);
    std::string_view rest = upper_name_;
    char letter = 0;
    if (rest.size() >= 2 && rest[1] == ':') {
        letter = rest[0];
        rest.remove_prefix(2);
    } else if (current_drive_ >= 0) {
        letter = static_cast<char>('A' + current_drive_);
    } else {
        return Status::Failure(dos_invalid_drive);
    }
    VELMO_ASSIGN_OR_RETURN(Drive * drive, DriveOf(letter));
    location.drive = drive;
    // The parts are written over those of the last path resolved: no allocation for a name no
    // longer than the last ones.
    DosPath& path = location.path;
    std::size_t parts = 0;
    if (rest.empty() || !IsSeparator(rest.front())) {
        path = drive->directory;
        parts = path.size();
    }
    while (!rest.empty()) {
        while (!rest.empty() && IsSeparator(rest.front())) {
            rest.remove_prefix(1);
        }
        std::size_t length = 0;
        while (length < rest.size() && !IsSeparator(rest[length])) {
            ++length;
        }
        const std::string_view part = rest.substr(0, length);
        rest.remove_prefix(length);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (parts == 0) {
                return Status::Failure(dos_path_not_found);
            }
            --parts;
            continue;
        }
        if (parts < path.size()) {
            path[parts].assign(part);
        } else {
            path.emplace_back(part);
        }
        ++parts;
    }
    path.resize(parts);
    return {};
}

Result<std::uint16_t> HostDos::GetFileAttr(std::string_view name) {
    VELMO_ASSIGN_OR_RETURN(const Location* location, Resolve(name));
    VELMO_ASSIGN_OR_RETURN(const std::uint8_t attribute,
                           location->drive->volume->GetAttr(location->path));
    return static_cast<std::uint16_t>(attribute);
}

Status HostDos::SetFileAttr(std::string_view name, std::uint16_t attribute) {
    VELMO_ASSIGN_OR_RETURN(const Location* location, Resolve(name));
    return location->drive->volume->SetAttr(location->path,
                                            static_cast<std::uint8_t>(attribute & 0xFF));
}

std::string HostDos::Shown(const Location& location) const {
    std::string shown;
    for (std::size_t letter = 0; letter < drives_.size(); ++letter) {
        if (drives_[letter] && &*drives_[letter] == location.drive) {
            shown = std::string(1, static_cast<char>('A' + letter)) + ":";
        }
    }
    for (const std::string& part : location.path) {
        shown += "\\" + part;
    }
    if (location.path.empty()) {
        shown += "\\";
    }
    return shown;
}

Status HostDos::SearchFirst(std::string_view pattern, std::uint8_t mask, SearchRecord& record) {
    CommitVolumes();
    record.state.reset();
    pattern = pattern.substr(0, pattern_limit);
    const std::size_t cut = TailStart(pattern);
    const std::string wanted = UpperName(pattern.substr(cut));
    VELMO_ASSIGN_OR_RETURN(const Location* location, Resolve(pattern.substr(0, cut)));
    Volume& volume = *location->drive->volume;
    auto listed = volume.List(location->path);
    if (!listed.ok()) {
        if (report_ != nullptr) {
            const std::string shown = Shown(*location);
            if (unlisted_.insert(shown).second) {
                report_->Problem(ProblemKind::not_listed, shown,
                                 "the directory could not be listed (DOS error " +
                                     std::to_string(listed.error()) + ")");
            }
        }
        return listed.status();
    }
    // DOS stops a directory at its 65536th entry, and so does the search; what lies past them
    // is said to be left unexamined, once for each directory.
    if ((report_ != nullptr || hints_ != nullptr) && volume.HoldsMoreThanListed(location->path)) {
        const std::string shown = Shown(*location);
        if (cut_.insert(shown).second) {
            if (report_ != nullptr) {
                report_->Problem(ProblemKind::not_examined, shown,
                                 "the directory holds more than 65536 entries, as many as DOS "
                                 "reads of one: those past them were not examined");
            }
            if (hints_ != nullptr) {
                const std::string host = volume.HostPathOf(location->path);
                FlushConsole();
                std::fprintf(hints_,
                             "velmo: %s%s holds more than 65536 entries, as many as DOS reads of "
                             "a directory: those past them were not examined\n",
                             shown.c_str(), host.empty() ? "" : (" (" + host + ")").c_str());
                std::fflush(hints_);
            }
        }
    }
    if (wanted.empty()) {
        return Status::Failure(dos_no_more_files);
    }
    const bool every_name = MatchesEveryName(wanted);
    // The matches are kept in the listing's own vector, in its order.
    std::vector<VolumeEntry>& matches = listed.value();
    const auto missed =
        std::remove_if(matches.begin(), matches.end(), [&](const VolumeEntry& entry) {
            if ((entry.attribute & searchable_bits & ~mask) != 0) {
                return true;
            }
            if ((entry.attribute & attr_volume) != 0 && (mask & attr_volume) == 0) {
                return true;
            }
            return !every_name && !MatchesPattern(wanted, entry.name);
        });
    matches.erase(missed, matches.end());
    if (matches.empty()) {
        return Status::Failure(dos_no_more_files);
    }
    auto search = std::make_shared<HostSearch>(std::move(matches));
    Deliver(search->entries[0], record);
    search->next = 1;
    record.state = std::move(search);
    return {};
}

Status HostDos::SearchNext(SearchRecord& record) {
    CommitVolumes();
    // The state of a search of these services, or none: the type alone tells (the class is
    // final), without the cost of a dynamic cast.
    SearchState* const state = record.state.get();
    auto* search = state != nullptr && typeid(*state) == typeid(HostSearch)
                       ? static_cast<HostSearch*>(state)
                       : nullptr;
    if (search == nullptr || search->next >= search->entries.size()) {
        return Status::Failure(dos_no_more_files);
    }
    Deliver(search->entries[search->next], record);
    ++search->next;
    return {};
}

Result<FileHandle> HostDos::OpenFile(std::string_view name, OpenMode mode) {
    VELMO_ASSIGN_OR_RETURN(const Location* location, Resolve(name));
    FileHandle handle = first_handle;
    while (files_[handle]) {
        if (handle == last_handle) {
            // DOS: too many open files.
            return Status::Failure(4);
        }
        ++handle;
    }
    VELMO_ASSIGN_OR_RETURN(files_[handle], location->drive->volume->Open(location->path, mode));
    if (keep_facts_) {
        Opened facts;
        facts.volume = location->drive->volume.get();
        facts.path = location->path;
        opened_[handle] = std::move(facts);
    }
    return handle;
}

// Reads through a file object of its own, not the one the caller has open. A failed open or read
// gives nothing, never the digest of a part.
std::optional<Digest> HostDos::DigestOf(Volume& volume, const DosPath& path) {
    auto file = volume.Open(path, OpenMode::read_only);
    if (!file.ok()) {
        return std::nullopt;
    }
    Sha256 digest;
    std::array<std::uint8_t, 5120> block{};
    for (;;) {
        auto read = file.value()->Read(block);
        if (!read.ok()) {
            (void)file.value()->Close();
            return std::nullopt;
        }
        if (read.value() == 0) {
            break;
        }
        digest.Update(std::span<const std::uint8_t>(block.data(), read.value()));
    }
    (void)file.value()->Close();
    return digest.Final();
}

// Must run before the bytes change. Handles without facts are passed over, and so is each change
// after the first.
void HostDos::NoteChange(FileHandle file) {
    const auto found = opened_.find(file);
    if (found == opened_.end() || found->second.changed) {
        return;
    }
    // Set even if the digest then fails; a later try would digest bytes already changed.
    found->second.changed = true;
    found->second.before = DigestOf(*found->second.volume, found->second.path);
}

// Each close is told once, and a later close replaces one not yet taken. The digest after is
// computed here and not at the close, so call this before anything else changes the file.
std::optional<HostDos::FileFacts> HostDos::TakeClosedFileFacts() {
    if (!closed_) {
        return std::nullopt;
    }
    Opened closed = std::move(*closed_);
    closed_.reset();
    FileFacts facts;
    facts.host_path = closed.volume->HostPathOf(closed.path);
    facts.after = DigestOf(*closed.volume, closed.path);
    // An unchanged file needs one reading: the same digest serves for before and after.
    facts.before = closed.changed ? closed.before : facts.after;
    return facts;
}

std::optional<HostDos::FileFacts> HostDos::TakeFactsAtEnd() {
    std::optional<Opened> last = std::move(closed_);
    closed_.reset();
    if (!opened_.empty()) {
        last = std::move(opened_.rbegin()->second);
        opened_.erase(std::prev(opened_.end()));
    }
    if (!last) {
        return std::nullopt;
    }
    FileFacts facts;
    facts.host_path = last->volume->HostPathOf(last->path);
    facts.before = last->changed ? last->before : DigestOf(*last->volume, last->path);
    facts.after = facts.before;
    return facts;
}

VolumeFile* HostDos::FileOf(FileHandle file) {
    return file < files_.size() ? files_[file].get() : nullptr;
}

Status HostDos::CloseFile(FileHandle file) {
    VolumeFile* open = FileOf(file);
    if (open == nullptr) {
        return Status::Failure(dos_invalid_handle);
    }
    Status closed = open->Close();
    files_[file].reset();
    if (const auto found = opened_.find(file); found != opened_.end()) {
        closed_ = std::move(found->second);
        opened_.erase(found);
    }
    return closed;
}

Status HostDos::SeekFile(FileHandle file, std::uint32_t position) {
    VolumeFile* open = FileOf(file);
    return open == nullptr ? Status::Failure(dos_invalid_handle) : open->Seek(position);
}

Result<std::uint32_t> HostDos::FileLength(FileHandle file) {
    VolumeFile* open = FileOf(file);
    if (open == nullptr) {
        return Status::Failure(dos_invalid_handle);
    }
    return open->Length();
}

Result<std::uint16_t> HostDos::ReadBlock(FileHandle file, std::span<std::uint8_t> buffer) {
    VolumeFile* open = FileOf(file);
    if (open == nullptr) {
        return Status::Failure(dos_invalid_handle);
    }
    return open->Read(buffer);
}

Result<std::uint16_t> HostDos::WriteBlock(FileHandle file, std::span<const std::uint8_t> buffer) {
    VolumeFile* open = FileOf(file);
    if (open == nullptr) {
        return Status::Failure(dos_invalid_handle);
    }
    // Marks the file as changed even if the write below then fails; in that case the digest taken
    // at the end shows what really happened.
    if (keep_facts_) {
        NoteChange(file);
    }
    return open->Write(buffer);
}

Status HostDos::TruncateFile(FileHandle file) {
    VolumeFile* open = FileOf(file);
    if (open == nullptr) {
        return Status::Failure(dos_invalid_handle);
    }
    if (keep_facts_) {
        NoteChange(file);
    }
    return open->Truncate();
}

// The root has its backslash and deeper paths end without one: "C:\" and "C:\DOS\UTIL".
Result<std::string> HostDos::GetWorkingDirectory() {
    if (current_drive_ < 0) {
        return Status::Failure(dos_invalid_drive);
    }
    const auto& drive = drives_[static_cast<std::size_t>(current_drive_)];
    std::string text;
    text += static_cast<char>('A' + current_drive_);
    text += ":\\";
    for (std::size_t i = 0; i < drive->directory.size(); ++i) {
        if (i > 0) {
            text += '\\';
        }
        text += drive->directory[i];
    }
    return text;
}

Status HostDos::ChangeDirectory(std::string_view path) {
    CommitVolumes();
    const bool names_drive = path.size() >= 2 && path[1] == ':';
    if (names_drive) {
        VELMO_ASSIGN_OR_RETURN(Drive * drive, DriveOf(path[0]));
        // Naming a drive opens what is attached afresh: the medium may have been changed.
        VELMO_TRY(drive->volume->Reopen());
        if (path.size() == 2) {
            current_drive_ = LetterIndex(path[0]);
            return {};
        }
    }
    VELMO_ASSIGN_OR_RETURN(const Location* location, Resolve(path));
    VELMO_TRY(location->drive->volume->CheckDirectory(location->path));
    location->drive->directory = location->path;
    if (names_drive) {
        current_drive_ = LetterIndex(path[0]);
    }
    return {};
}

}  // namespace velmo
