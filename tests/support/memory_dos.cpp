#include "support/memory_dos.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "machine/host/dos_names.h"
#include "machine/host/folder_volume.h"

namespace velmo::test {

namespace {

// The longest search pattern DOS takes.
constexpr std::size_t pattern_limit = 79;
// DOS hands out handles after the five standard ones.
constexpr FileHandle first_handle = 5;
constexpr FileHandle last_handle = 254;
constexpr DosError dos_too_many_open_files = 4;

constexpr std::uint8_t searchable_bits = attr_hidden | attr_system | attr_directory;
constexpr std::uint8_t fixed_fat_bits = attr_directory | attr_volume;
constexpr std::uint8_t settable_fat_bits =
    attr_read_only | attr_hidden | attr_system | attr_archive;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

int LetterIndex(char letter) {
    return UpperChar(letter) - 'A';
}

// The parts of a description's path.
std::vector<std::string> PartsOf(std::string_view path) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : path) {
        if (IsSeparator(c)) {
            if (!part.empty()) {
                parts.push_back(std::move(part));
            }
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        parts.push_back(std::move(part));
    }
    return parts;
}

class MemorySearch final : public SearchState {
public:
    struct Entry {
        std::string name;
        std::uint8_t attribute = 0;
        std::uint32_t time_stamp = 0;
        std::uint32_t size_bytes = 0;
    };
    std::vector<Entry> entries;
    std::size_t next = 0;

    void Deliver(SearchRecord& record) {
        const Entry& entry = entries[next++];
        record.attribute = entry.attribute;
        record.time_stamp = entry.time_stamp;
        record.size_bytes = entry.size_bytes;
        record.name = entry.name;
    }
};

}  // namespace

struct MemoryDos::Node {
    std::string name;
    std::uint8_t attribute = 0;
    std::uint32_t time_stamp = 0;
    Bytes bytes;
    // In listing order.
    std::vector<std::unique_ptr<Node>> children;

    [[nodiscard]] bool directory() const { return (attribute & attr_directory) != 0; }
    [[nodiscard]] bool label() const { return (attribute & attr_volume) != 0; }

    // The entry of that name; the label is none.
    [[nodiscard]] Node* Child(std::string_view wanted) const {
        for (const auto& child : children) {
            if (child->name == wanted && !child->label()) {
                return child.get();
            }
        }
        return nullptr;
    }
};

void PrintTo(const DosItem& item, std::ostream* out) {
    *out << item.path << " attribute 0x" << std::hex << static_cast<unsigned>(item.attribute)
         << " time 0x" << item.time_stamp << std::dec << " " << item.bytes.size() << " bytes";
}

DosItem DosFile(std::string path, Bytes bytes, std::uint8_t attribute, std::uint32_t time_stamp) {
    return DosItem{std::move(path), attribute, std::move(bytes), time_stamp};
}

DosItem DosFile(std::string path, std::string_view text, std::uint8_t attribute,
                std::uint32_t time_stamp) {
    return DosFile(std::move(path), Bytes(text.begin(), text.end()), attribute, time_stamp);
}

DosItem DosDirectory(std::string path, std::uint8_t attribute, std::uint32_t time_stamp) {
    return DosItem{
        std::move(path), static_cast<std::uint8_t>(attribute | attr_directory), {}, time_stamp};
}

DosItem DosLabel(std::string name) {
    return DosItem{std::move(name), attr_volume, {}, default_dos_time};
}

MemoryDos::MemoryDos(const std::vector<DosItem>& description, MemoryDosOptions options)
    : options_(options), root_(std::make_unique<Node>()) {
    root_->attribute = attr_directory;
    if (LetterIndex(options_.letter) < 0 || LetterIndex(options_.letter) >= 26) {
        throw std::invalid_argument("no drive letter");
    }
    options_.letter = UpperChar(options_.letter);
    for (const DosItem& item : description) {
        Add(item);
    }
}

MemoryDos::~MemoryDos() = default;

void MemoryDos::Add(const DosItem& item) {
    const std::vector<std::string> parts = PartsOf(item.path);
    if (parts.empty()) {
        throw std::invalid_argument("an entry needs a name: \"" + item.path + "\"");
    }
    const bool folder = options_.kind == DriveKind::folder;
    const bool label = (item.attribute & attr_volume) != 0;
    const bool directory = (item.attribute & attr_directory) != 0;
    if (label && (folder || parts.size() != 1 || item.attribute != attr_volume)) {
        throw std::invalid_argument("a label is a plain entry of a FAT disk's root: " + item.path);
    }
    const bool folder_file =
        item.attribute == attr_archive || item.attribute == (attr_archive | attr_read_only);
    if (folder && (directory ? item.attribute != attr_directory : !folder_file)) {
        throw std::invalid_argument("a folder keeps no such attribute: " + item.path);
    }
    Node* parent = root_.get();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        const bool last = i + 1 == parts.size();
        if (!label && !IsShortName(part)) {
            throw std::invalid_argument("no DOS name: " + part);
        }
        Node* found = parent->Child(part);
        if (found != nullptr && !found->directory()) {
            throw std::invalid_argument("a file stands there already: " + item.path);
        }
        if (last && found != nullptr) {
            throw std::invalid_argument("described twice: " + item.path);
        }
        if (found == nullptr) {
            auto node = std::make_unique<Node>();
            node->name = part;
            node->attribute = last ? item.attribute : attr_directory;
            node->time_stamp = last ? item.time_stamp : default_dos_time;
            if (last && !directory && !label) {
                node->bytes = item.bytes;
            }
            found = node.get();
            auto& children = parent->children;
            // A folder lists in the byte order of the names.
            const auto at = folder ? std::find_if(children.begin(), children.end(),
                                                  [&part](const std::unique_ptr<Node>& child) {
                                                      return child->name > part;
                                                  })
                                   : children.end();
            children.insert(at, std::move(node));
        }
        parent = found;
    }
}

std::vector<DosItem> MemoryDos::Tree() const {
    std::vector<DosItem> items;
    const auto add = [&items](const auto& self, const Node& directory,
                              const std::string& prefix) -> void {
        for (const auto& child : directory.children) {
            const std::string path = prefix + child->name;
            items.push_back(DosItem{path, child->attribute, child->bytes, child->time_stamp});
            if (child->directory()) {
                self(self, *child, path + "\\");
            }
        }
    };
    add(add, *root_, "");
    return items;
}

MemoryDos::Node* MemoryDos::FindNode(std::string_view path) const {
    if (path.size() >= 2 && path[1] == ':') {
        path.remove_prefix(2);
    }
    Node* node = root_.get();
    for (const std::string& part : PartsOf(UpperName(path))) {
        if (!node->directory()) {
            return nullptr;
        }
        node = node->Child(part);
        if (node == nullptr) {
            return nullptr;
        }
    }
    return node == root_.get() ? nullptr : node;
}

std::optional<Bytes> MemoryDos::BytesOf(std::string_view path) const {
    const Node* node = FindNode(path);
    if (node == nullptr || node->directory()) {
        return std::nullopt;
    }
    return node->bytes;
}

std::optional<std::uint8_t> MemoryDos::AttributeOf(std::string_view path) const {
    const Node* node = FindNode(path);
    if (node == nullptr) {
        return std::nullopt;
    }
    return node->attribute;
}

Status MemoryDos::CheckLetter(char letter) const {
    const int index = LetterIndex(letter);
    if (index < 0 || index >= 26) {
        return Status::Failure(dos_invalid_drive);
    }
    if (UpperChar(letter) == options_.letter) {
        return {};
    }
    // A floppy drive without a disk is not ready; any other missing letter is invalid.
    return Status::Failure(index < 2 ? dos_drive_not_ready : dos_invalid_drive);
}

Result<MemoryDos::Path> MemoryDos::Resolve(std::string_view name) const {
    const std::string text = UpperName(name);
    std::string_view rest = text;
    if (rest.size() >= 2 && rest[1] == ':') {
        VELMO_TRY(CheckLetter(rest[0]));
        rest.remove_prefix(2);
    }
    Path path;
    if (rest.empty() || !IsSeparator(rest.front())) {
        path = directory_;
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
            if (path.empty()) {
                return Status::Failure(dos_path_not_found);
            }
            path.pop_back();
            continue;
        }
        path.emplace_back(part);
    }
    return path;
}

Result<MemoryDos::Node*> MemoryDos::FindDirectory(const Path& path) const {
    Node* node = root_.get();
    for (const std::string& part : path) {
        node = node->Child(part);
        if (node == nullptr || !node->directory()) {
            return Status::Failure(dos_path_not_found);
        }
    }
    return node;
}

Result<MemoryDos::Node*> MemoryDos::FindEntry(const Path& path) const {
    if (path.empty()) {
        return Status::Failure(dos_path_not_found);
    }
    VELMO_ASSIGN_OR_RETURN(Node * parent, FindDirectory(Path(path.begin(), path.end() - 1)));
    Node* found = parent->Child(path.back());
    if (found == nullptr) {
        return Status::Failure(dos_file_not_found);
    }
    return found;
}

Result<std::uint16_t> MemoryDos::GetFileAttr(std::string_view name) {
    VELMO_ASSIGN_OR_RETURN(const Path path, Resolve(name));
    VELMO_ASSIGN_OR_RETURN(const Node* node, FindEntry(path));
    return static_cast<std::uint16_t>(node->attribute);
}

Status MemoryDos::SetFileAttr(std::string_view name, std::uint16_t attribute) {
    VELMO_ASSIGN_OR_RETURN(const Path path, Resolve(name));
    const auto bits = static_cast<std::uint8_t>(attribute & 0xFF);
    if (options_.kind == DriveKind::folder) {
        // A folder attached read-only refuses before it looks.
        if (options_.write_protected) {
            return Status::Failure(dos_write_protected);
        }
        VELMO_ASSIGN_OR_RETURN(Node * node, FindEntry(path));
        // A directory keeps its one bit; a file has only the read-only bit to change.
        if (!node->directory()) {
            node->attribute = static_cast<std::uint8_t>(attr_archive | (bits & attr_read_only));
        }
        return {};
    }
    VELMO_ASSIGN_OR_RETURN(Node * node, FindEntry(path));
    if (options_.write_protected) {
        return Status::Failure(dos_write_protected);
    }
    node->attribute =
        static_cast<std::uint8_t>((node->attribute & fixed_fat_bits) | (bits & settable_fat_bits));
    return {};
}

Status MemoryDos::SearchFirst(std::string_view pattern, std::uint8_t mask, SearchRecord& record) {
    record.state.reset();
    pattern = pattern.substr(0, pattern_limit);
    std::size_t cut = pattern.size();
    while (cut > 0 && !IsSeparator(pattern[cut - 1]) && !(cut == 2 && pattern[1] == ':')) {
        --cut;
    }
    const std::string wanted = UpperName(pattern.substr(cut));
    VELMO_ASSIGN_OR_RETURN(const Path path, Resolve(pattern.substr(0, cut)));
    VELMO_ASSIGN_OR_RETURN(const Node* directory, FindDirectory(path));
    if (wanted.empty()) {
        return Status::Failure(dos_no_more_files);
    }
    auto search = std::make_shared<MemorySearch>();
    const auto offer = [&](const MemorySearch::Entry& entry) {
        if ((entry.attribute & searchable_bits & ~mask) != 0) {
            return;
        }
        if ((entry.attribute & attr_volume) != 0 && (mask & attr_volume) == 0) {
            return;
        }
        if (MatchesPattern(wanted, entry.name)) {
            search->entries.push_back(entry);
        }
    };
    // Every subdirectory lists "." and ".." first, with the directory's own time.
    if (!path.empty()) {
        offer({".", attr_directory, directory->time_stamp, 0});
        offer({"..", attr_directory, directory->time_stamp, 0});
    }
    for (const auto& child : directory->children) {
        offer({child->name, child->attribute, child->time_stamp,
               static_cast<std::uint32_t>(child->bytes.size())});
    }
    if (search->entries.empty()) {
        return Status::Failure(dos_no_more_files);
    }
    search->Deliver(record);
    record.state = std::move(search);
    return {};
}

Status MemoryDos::SearchNext(SearchRecord& record) {
    auto* search = dynamic_cast<MemorySearch*>(record.state.get());
    if (search == nullptr || search->next >= search->entries.size()) {
        return Status::Failure(dos_no_more_files);
    }
    search->Deliver(record);
    return {};
}

Result<FileHandle> MemoryDos::OpenFile(std::string_view name, OpenMode mode) {
    VELMO_ASSIGN_OR_RETURN(const Path path, Resolve(name));
    FileHandle handle = first_handle;
    while (files_.contains(handle)) {
        if (handle == last_handle) {
            return Status::Failure(dos_too_many_open_files);
        }
        ++handle;
    }
    if (path.empty()) {
        return Status::Failure(dos_access_denied);
    }
    VELMO_ASSIGN_OR_RETURN(Node * node, FindEntry(path));
    if (node->directory()) {
        return Status::Failure(dos_access_denied);
    }
    Handle open{node, 0, dos_access_denied, false};
    if (mode == OpenMode::read_write) {
        // DOS refuses to open a read-only file for writing, whoever asks.
        if ((node->attribute & attr_read_only) != 0) {
            return Status::Failure(dos_access_denied);
        }
        // On a write-protected disk the open succeeds; the first write fails.
        open.write_error = options_.write_protected ? dos_write_protected : dos_ok;
    }
    files_[handle] = open;
    return handle;
}

MemoryDos::Handle* MemoryDos::FileOf(FileHandle file) {
    const auto found = files_.find(file);
    return found == files_.end() ? nullptr : &found->second;
}

Status MemoryDos::CloseFile(FileHandle file) {
    const Handle* open = FileOf(file);
    if (open == nullptr) {
        return Status::Failure(dos_invalid_handle);
    }
    if (open->written) {
        // A file written is stamped with the time of its close, and marked for backup.
        open->node->time_stamp = DosTimeStamp(std::time(nullptr));
        open->node->attribute |= attr_archive;
    }
    files_.erase(file);
    return {};
}

Status MemoryDos::SeekFile(FileHandle file, std::uint32_t position) {
    Handle* open = FileOf(file);
    if (open == nullptr) {
        return Status::Failure(dos_invalid_handle);
    }
    open->position = position;
    return {};
}

Result<std::uint32_t> MemoryDos::FileLength(FileHandle file) {
    const Handle* open = FileOf(file);
    if (open == nullptr) {
        return Status::Failure(dos_invalid_handle);
    }
    return static_cast<std::uint32_t>(open->node->bytes.size());
}

Result<std::uint16_t> MemoryDos::ReadBlock(FileHandle file, std::span<std::uint8_t> buffer) {
    Handle* open = FileOf(file);
    if (open == nullptr) {
        return Status::Failure(dos_invalid_handle);
    }
    const Bytes& bytes = open->node->bytes;
    if (open->position >= bytes.size()) {
        return static_cast<std::uint16_t>(0);
    }
    const std::size_t count = std::min<std::size_t>(
        buffer.size(), bytes.size() - static_cast<std::size_t>(open->position));
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(open->position), count, buffer.begin());
    open->position += count;
    return static_cast<std::uint16_t>(count);
}

std::size_t MemoryDos::UsedBytes() const {
    std::size_t used = 0;
    const auto add = [&used](const auto& self, const Node& node) -> void {
        used += node.bytes.size();
        for (const auto& child : node.children) {
            self(self, *child);
        }
    };
    add(add, *root_);
    return used;
}

std::uint64_t MemoryDos::Extend(Node& node, std::uint64_t end) {
    const std::size_t used = UsedBytes();
    const std::size_t room = options_.capacity_bytes > used ? options_.capacity_bytes - used : 0;
    const std::uint64_t reached = std::min<std::uint64_t>(end, node.bytes.size() + room);
    if (reached > node.bytes.size()) {
        node.bytes.resize(static_cast<std::size_t>(reached), 0);
    }
    return std::max<std::uint64_t>(reached, node.bytes.size());
}

Result<MemoryDos::Handle*> MemoryDos::WritingHandle(FileHandle file) {
    Handle* open = FileOf(file);
    if (open == nullptr) {
        return Status::Failure(dos_invalid_handle);
    }
    if (open->write_error != dos_ok) {
        return Status::Failure(open->write_error);
    }
    open->written = true;
    return open;
}

Result<std::uint16_t> MemoryDos::WriteBlock(FileHandle file, std::span<const std::uint8_t> buffer) {
    VELMO_ASSIGN_OR_RETURN(Handle * open, WritingHandle(file));
    Node& node = *open->node;
    const std::uint64_t wanted_end =
        std::min<std::uint64_t>(open->position + buffer.size(), std::uint64_t{0xFFFFFFFF});
    const std::uint64_t end = std::min(wanted_end, Extend(node, wanted_end));
    const std::size_t count =
        end > open->position ? static_cast<std::size_t>(end - open->position) : 0;
    std::copy_n(buffer.begin(), count,
                node.bytes.begin() + static_cast<std::ptrdiff_t>(open->position));
    open->position += count;
    return static_cast<std::uint16_t>(count);
}

Status MemoryDos::TruncateFile(FileHandle file) {
    VELMO_ASSIGN_OR_RETURN(Handle * open, WritingHandle(file));
    Node& node = *open->node;
    if (open->position > node.bytes.size()) {
        // Cutting past the end makes the file that long, as a write there would.
        (void)Extend(node, open->position);
    } else {
        node.bytes.resize(static_cast<std::size_t>(open->position));
    }
    return {};
}

Result<std::string> MemoryDos::GetWorkingDirectory() {
    std::string text;
    text += options_.letter;
    text += ":\\";
    for (std::size_t i = 0; i < directory_.size(); ++i) {
        if (i > 0) {
            text += '\\';
        }
        text += directory_[i];
    }
    return text;
}

Status MemoryDos::ChangeDirectory(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') {
        VELMO_TRY(CheckLetter(path[0]));
        if (path.size() == 2) {
            return {};
        }
    }
    VELMO_ASSIGN_OR_RETURN(Path resolved, Resolve(path));
    VELMO_TRY(FindDirectory(resolved));
    directory_ = std::move(resolved);
    return {};
}

}  // namespace velmo::test
