#include "machine/host/archive_volume.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "machine/host/folder_volume.h"

namespace velmo {

namespace {

// A file or directory of the tree.
struct Node {
    bool directory = false;
    // Its place among the archive's members (from 0), or none for a directory only implied
    // by the paths below it.
    std::size_t member = std::numeric_limits<std::size_t>::max();
    mode_t mode = 0;
    std::int64_t modified = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> original;
    bool read_only = false;  // as DOS sees it: the owner's write permission, as the run left it
    // Of a directory: its entries in archive order, their host names, and their DOS names.
    std::vector<std::pair<std::string, std::shared_ptr<Node>>> entries;
    AliasTable aliases;
};

std::uint32_t SizeOf(const Node& node) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(node.bytes.size(), std::numeric_limits<std::uint32_t>::max()));
}

std::shared_ptr<Node> EntryNamed(const Node& directory, const std::string& host_name) {
    for (const auto& [name, node] : directory.entries) {
        if (name == host_name) {
            return node;
        }
    }
    return nullptr;
}

// One open file: its own position, and its writes in a copy of its own until it is closed.
class ArchiveFile final : public VolumeFile {
public:
    ArchiveFile(std::shared_ptr<Node> node, DosError write_error)
        : node_(std::move(node)), write_error_(write_error), length_(node_->bytes.size()) {}

    Result<std::uint16_t> Read(std::span<std::uint8_t> buffer) override {
        const std::vector<std::uint8_t>& bytes = copy_ ? *copy_ : node_->bytes;
        if (position_ >= bytes.size()) {
            return static_cast<std::uint16_t>(0);
        }
        const std::size_t count = std::min(buffer.size(), bytes.size() - position_);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
        position_ += count;
        return static_cast<std::uint16_t>(count);
    }

    Result<std::uint16_t> Write(std::span<const std::uint8_t> buffer) override {
        if (write_error_ != dos_ok) {
            return Status::Failure(write_error_);
        }
        std::vector<std::uint8_t>& bytes = Copy();
        if (bytes.size() < position_ + buffer.size()) {
            bytes.resize(position_ + buffer.size(), 0);
        }
        std::copy(buffer.begin(), buffer.end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(position_));
        position_ += buffer.size();
        length_ = std::max(length_, position_);
        return static_cast<std::uint16_t>(buffer.size());
    }

    Status Seek(std::uint32_t position) override {
        position_ = position;
        return {};
    }

    Result<std::uint32_t> Length() override {
        return static_cast<std::uint32_t>(
            std::min<std::size_t>(length_, std::numeric_limits<std::uint32_t>::max()));
    }

    Status Truncate() override {
        if (write_error_ != dos_ok) {
            return Status::Failure(write_error_);
        }
        Copy().resize(position_, 0);
        length_ = position_;
        return {};
    }

    // The copy becomes the member's bytes; a file never closed (the program ended by a fatal
    // report) leaves the member as it was.
    Status Close() override {
        if (copy_) {
            node_->bytes = std::move(*copy_);
            copy_.reset();
        }
        return {};
    }

private:
    std::vector<std::uint8_t>& Copy() {
        if (!copy_) {
            copy_ = node_->bytes;
        }
        return *copy_;
    }

    std::shared_ptr<Node> node_;
    DosError write_error_;
    std::optional<std::vector<std::uint8_t>> copy_;
    std::size_t position_ = 0;
    std::size_t length_ = 0;
};

}  // namespace

struct ArchiveTree {
    std::shared_ptr<Node> root = std::make_shared<Node>();
    std::vector<std::shared_ptr<Node>> files;

    // The node of a DOS path, and its host path below the archive ("" for the root).
    std::shared_ptr<Node> Find(const DosPath& path, std::string* host_path = nullptr) const {
        std::shared_ptr<Node> node = root;
        for (const std::string& dos_name : path) {
            if (!node->directory) {
                return nullptr;
            }
            const std::string host = node->aliases.HostName(dos_name);
            node = host.empty() ? nullptr : EntryNamed(*node, host);
            if (!node) {
                return nullptr;
            }
            if (host_path != nullptr) {
                *host_path += (host_path->empty() ? "" : "/") + host;
            }
        }
        return node;
    }
};

ArchiveVolume::ArchiveVolume(std::string archive_path, ArchiveContents contents, bool read_only)
    : archive_path_(std::move(archive_path)),
      format_name_(contents.format_name),
      read_only_(read_only),
      tree_(std::make_unique<ArchiveTree>()) {
    tree_->root->directory = true;
    for (std::size_t index = 0; index < contents.members.size(); ++index) {
        ArchiveMember& member = contents.members[index];
        // An image member, and an archive within the archive, are drives of their own.
        if (member.kind == ArchiveMember::Kind::image ||
            member.kind == ArchiveMember::Kind::archive) {
            continue;
        }
        if (member.kind == ArchiveMember::Kind::other) {
            (member.unsupported ? unsupported_ : not_examined_)
                .push_back(member.name + " (" + member.refusal + ")");
            continue;
        }
        if (member.components.empty()) {
            continue;  // the root itself
        }
        // The directories on the way, made as the paths imply them.
        std::shared_ptr<Node> parent = tree_->root;
        bool placed = true;
        for (std::size_t i = 0; i + 1 < member.components.size() && placed; ++i) {
            std::shared_ptr<Node> next = EntryNamed(*parent, member.components[i]);
            if (!next) {
                next = std::make_shared<Node>();
                next->directory = true;
                parent->entries.emplace_back(member.components[i], next);
            }
            placed = next->directory;
            parent = next;
        }
        const std::string& last = member.components.back();
        std::shared_ptr<Node> existing = placed ? EntryNamed(*parent, last) : nullptr;
        const bool directory = member.kind == ArchiveMember::Kind::directory;
        if (!placed ||
            (existing && !(directory && existing->directory &&
                           existing->member == std::numeric_limits<std::size_t>::max()))) {
            // A second member of the same path, or one below a file.
            not_examined_.push_back(member.name + " (its path is another member's)");
            continue;
        }
        if (member.packed) {
            // Kept as the file it is on the drive; what it holds is not read.
            not_examined_.push_back(member.name + " (" + member.refusal + ")");
        }
        std::shared_ptr<Node> node = existing ? existing : std::make_shared<Node>();
        node->directory = directory;
        node->member = index;
        node->mode = member.mode;
        node->modified = member.modified;
        node->read_only = (member.mode & S_IWUSR) == 0;
        if (!directory) {
            node->original = std::move(member.bytes);
            node->bytes = node->original;
            tree_->files.push_back(node);
        }
        if (!existing) {
            parent->entries.emplace_back(last, node);
        }
    }
    // Every directory's DOS names, given once for the run.
    std::vector<std::shared_ptr<Node>> pending = {tree_->root};
    while (!pending.empty()) {
        const std::shared_ptr<Node> directory = pending.back();
        pending.pop_back();
        std::vector<std::string> names;
        for (const auto& [name, node] : directory->entries) {
            names.push_back(name);
            if (node->directory) {
                pending.push_back(node);
            }
        }
        std::sort(names.begin(), names.end());
        directory->aliases.Assign(names);
    }
}

ArchiveVolume::~ArchiveVolume() = default;

Result<std::vector<VolumeEntry>> ArchiveVolume::List(const DosPath& directory) {
    const std::shared_ptr<Node> node = tree_->Find(directory);
    if (!node || !node->directory) {
        return Status::Failure(dos_path_not_found);
    }
    if (directory.empty() && !told_) {
        told_ = true;
        Tell(ProblemKind::unsupported, "velmo cannot read", unsupported_);
        Tell(ProblemKind::not_examined, "were not examined", not_examined_);
    }
    std::vector<VolumeEntry> listed;
    if (!directory.empty()) {
        const std::uint32_t stamp = DosTimeStamp(static_cast<time_t>(node->modified));
        listed.push_back(VolumeEntry{".", attr_directory, stamp, 0});
        listed.push_back(VolumeEntry{"..", attr_directory, stamp, 0});
    }
    for (const auto& [name, entry] : node->entries) {
        VolumeEntry shown;
        shown.name = node->aliases.DosName(name);
        shown.time_stamp = DosTimeStamp(static_cast<time_t>(entry->modified));
        if (entry->directory) {
            shown.attribute = attr_directory;
        } else {
            shown.attribute =
                static_cast<std::uint8_t>(attr_archive | (entry->read_only ? attr_read_only : 0));
            shown.size_bytes = SizeOf(*entry);
        }
        listed.push_back(std::move(shown));
    }
    return listed;
}

Status ArchiveVolume::CheckDirectory(const DosPath& directory) {
    const std::shared_ptr<Node> node = tree_->Find(directory);
    return node && node->directory ? Status() : Status::Failure(dos_path_not_found);
}

Result<std::uint8_t> ArchiveVolume::GetAttr(const DosPath& path) {
    const std::shared_ptr<Node> node = tree_->Find(path);
    if (!node) {
        return Status::Failure(dos_file_not_found);
    }
    if (node->directory) {
        return attr_directory;
    }
    return static_cast<std::uint8_t>(attr_archive | (node->read_only ? attr_read_only : 0));
}

Status ArchiveVolume::SetAttr(const DosPath& path, std::uint8_t attribute) {
    if (read_only_) {
        return Status::Failure(dos_write_protected);
    }
    const std::shared_ptr<Node> node = tree_->Find(path);
    if (!node) {
        return Status::Failure(dos_file_not_found);
    }
    if (!node->directory) {
        // Only the read-only bit is kept, as a folder keeps it; the member's mode in a
        // written archive stays its own.
        node->read_only = (attribute & attr_read_only) != 0;
    }
    return {};
}

Result<std::unique_ptr<VolumeFile>> ArchiveVolume::Open(const DosPath& path, OpenMode mode) {
    const std::shared_ptr<Node> node = path.empty() ? nullptr : tree_->Find(path);
    if (!node) {
        return Status::Failure(path.empty() ? dos_access_denied : dos_file_not_found);
    }
    if (node->directory) {
        return Status::Failure(dos_access_denied);
    }
    DosError write_error = dos_access_denied;
    if (mode == OpenMode::read_write) {
        if (node->read_only) {
            return Status::Failure(dos_access_denied);
        }
        write_error = read_only_ ? dos_write_protected : dos_ok;
    }
    return std::unique_ptr<VolumeFile>(new ArchiveFile(node, write_error));
}

void ArchiveVolume::Tell(ProblemKind kind, const std::string& why,
                         const std::vector<std::string>& members) {
    if (members.empty()) {
        return;
    }
    const std::string detail =
        "these members of the " + format_name_ + " archive " + why + ": " + ListedMembers(members);
    if (report_ != nullptr) {
        report_->Problem(kind, "", detail);
    }
    std::fprintf(stderr, "velmo: %s: %s\n", archive_path_.c_str(), detail.c_str());
    std::fflush(stderr);
}

std::string ArchiveVolume::HostPathOf(const DosPath& path) {
    std::string host_path;
    if (!tree_->Find(path, &host_path)) {
        return {};
    }
    return archive_path_ + "!" + host_path;
}

std::map<std::size_t, std::vector<std::uint8_t>> ArchiveVolume::Changed() const {
    std::map<std::size_t, std::vector<std::uint8_t>> changed;
    for (const std::shared_ptr<Node>& file : tree_->files) {
        if (file->bytes != file->original) {
            changed[file->member] = file->bytes;
        }
    }
    return changed;
}

}  // namespace velmo
