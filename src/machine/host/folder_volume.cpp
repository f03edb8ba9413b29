#include "machine/host/folder_volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <limits>

namespace velmo {

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool IsListable(const struct stat& status) {
    return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

// A file is read-only to DOS when its owner may not write it, or when we may not.
bool IsReadOnly(int parent, const char* host, const struct stat& status) {
    return (status.st_mode & S_IWUSR) == 0 ||
           ::faccessat(parent, host, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::uint32_t ClampSize(off_t size) {
    if (size < 0) {
        return 0;
    }
    const auto size_bytes = static_cast<std::uint64_t>(size);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(size_bytes, std::numeric_limits<std::uint32_t>::max()));
}

DosError FileError(int error) {
    switch (error) {
        case ENOENT:
        case ELOOP:
        case ENXIO:
            return dos_file_not_found;
        case ENOTDIR:
            return dos_path_not_found;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EBADF:
            return dos_access_denied;
        case EROFS:
            return dos_write_protected;
        default:
            return dos_general_failure;
    }
}

class FolderFile final : public VolumeFile {
public:
    // write_error is the error of every write when the file was opened for reading only.
    // length_bytes is the file's size at the open.
    FolderFile(UniqueFd fd, DosError write_error, off_t length_bytes)
        : fd_(std::move(fd)),
          write_error_(write_error),
          length_bytes_(static_cast<std::uint64_t>(std::max<off_t>(length_bytes, 0))) {}

    // The position is kept here and every transfer names it, as DOS keeps it in the handle.
    Result<std::uint16_t> Read(std::span<std::uint8_t> buffer) override {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t count =
                ::pread(fd_.get(), buffer.data() + done, buffer.size() - done, Offset(done));
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Status::Failure(FileError(errno));
            }
            if (count == 0) {
                break;
            }
            done += static_cast<std::size_t>(count);
        }
        position_ += done;
        return static_cast<std::uint16_t>(done);
    }

    Result<std::uint16_t> Write(std::span<const std::uint8_t> buffer) override {
        if (write_error_ != dos_ok) {
            return Status::Failure(write_error_);
        }
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t count =
                ::pwrite(fd_.get(), buffer.data() + done, buffer.size() - done, Offset(done));
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                // A full disk is a short write, as DOS reports it: no error, fewer bytes.
                if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
                    break;
                }
                return Status::Failure(FileError(errno));
            }
            done += static_cast<std::size_t>(count);
        }
        position_ += done;
        length_bytes_ = std::max(length_bytes_, position_);
        return static_cast<std::uint16_t>(done);
    }

    // Any position is accepted, at or past the end too.
    Status Seek(std::uint32_t position) override {
        position_ = position;
        return {};
    }

    // As DOS keeps it in the handle: the size at the open, as this handle's own writes and
    // cuts changed it.
    Result<std::uint32_t> Length() override { return ClampSize(static_cast<off_t>(length_bytes_)); }

    Status Truncate() override {
        if (write_error_ != dos_ok) {
            return Status::Failure(write_error_);
        }
        if (::ftruncate(fd_.get(), Offset(0)) != 0) {
            return Status::Failure(FileError(errno));
        }
        length_bytes_ = position_;
        return {};
    }

    Status Close() override {
        if (fd_.Reset() != 0 && errno != EINTR) {
            return Status::Failure(dos_general_failure);
        }
        return {};
    }

private:
    [[nodiscard]] off_t Offset(std::size_t done) const {
        return static_cast<off_t>(position_ + done);
    }

    UniqueFd fd_;
    DosError write_error_;
    // A DOS position is 32 bits; transfers of up to 64 KiB may carry it past them.
    std::uint64_t position_ = 0;
    std::uint64_t length_bytes_ = 0;
};

}  // namespace

std::uint32_t DosTimeStamp(time_t seconds) {
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr) {
        return 0;
    }
    int year = local.tm_year + 1900;
    if (year < 1980) {
        // Before the DOS epoch: 1 January 1980, midnight.
        return (1U << 5 | 1U) << 16;
    }
    year = std::min(year, 2107);
    const auto date = static_cast<std::uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                                 local.tm_mday);
    const auto time = static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                                 (local.tm_sec / 2));
    return date << 16 | time;
}

FolderVolume::FolderVolume(std::string host_path, bool read_only, UniqueFd root)
    : host_path_(std::move(host_path)), read_only_(read_only), root_(std::move(root)) {}

Result<std::unique_ptr<FolderVolume>> FolderVolume::Open(std::string host_path, bool read_only) {
    // The folder itself is the user's choice and may be reached through a link.
    UniqueFd root(::open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        return Status::Failure(dos_path_not_found);
    }
    return std::unique_ptr<FolderVolume>(
        new FolderVolume(std::move(host_path), read_only, std::move(root)));
}

Status FolderVolume::Reopen() {
    UniqueFd root(::open(host_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        return Status::Failure(dos_drive_not_ready);
    }
    root_ = std::move(root);
    levels_.clear();
    level_names_.clear();
    return {};
}

Result<std::vector<FolderVolume::HostEntry>> FolderVolume::ReadEntries(int directory_fd) {
    UniqueFd own(::openat(directory_fd, ".", directory_flags));
    if (!own.valid()) {
        return Status::Failure(dos_path_not_found);
    }
    DIR* listing = ::fdopendir(own.get());
    if (listing == nullptr) {
        return Status::Failure(dos_path_not_found);
    }
    // The listing owns the descriptor from here on.
    const int listing_fd = own.Release();
    std::vector<HostEntry> entries;
    errno = 0;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_REG && entry->d_type != DT_DIR) {
            continue;
        }
        HostEntry host{name, {}};
        if (::fstatat(listing_fd, name.c_str(), &host.status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !IsListable(host.status)) {
            continue;
        }
        entries.push_back(std::move(host));
    }
    ::closedir(listing);
    std::sort(entries.begin(), entries.end(),
              [](const HostEntry& a, const HostEntry& b) { return a.name < b.name; });
    return entries;
}

FolderVolume::DirectoryNames& FolderVolume::NamesOf(const struct stat& directory) {
    return names_[{directory.st_dev, directory.st_ino}];
}

std::string FolderVolume::HostName(const OpenedDirectory& directory, const std::string& dos_name) {
    DirectoryNames& names = NamesOf(directory.status);
    if (SameTime(names.modified, directory.status.st_mtim)) {
        std::string host = names.aliases.HostName(dos_name);
        if (!host.empty()) {
            return host;
        }
    }
    auto entries = ReadEntries(directory.fd);
    if (!entries.ok()) {
        return {};
    }
    std::vector<std::string> host_names;
    host_names.reserve(entries.value().size());
    for (const HostEntry& entry : entries.value()) {
        host_names.push_back(entry.name);
    }
    names.aliases.Assign(host_names);
    names.modified = directory.status.st_mtim;
    return names.aliases.HostName(dos_name);
}

std::size_t FolderVolume::KeepValidLevels(const DosPath& directory) {
    // The folder itself is held open for the run. A DOS name, once given to a host name in a
    // directory, stands for it for the whole run, so each level needs one check only: that
    // its host name still names this very directory, reached without a link.
    std::size_t kept = 0;
    while (kept < level_names_.size() && kept < directory.size() &&
           level_names_[kept] == directory[kept]) {
        const CachedLevel& parent = levels_[kept];
        CachedLevel& level = levels_[kept + 1];
        struct stat now {};
        if (::fstatat(parent.fd.get(), level.host_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(now.st_mode) || now.st_ino != level.status.st_ino ||
            now.st_dev != level.status.st_dev) {
            break;
        }
        level.status = now;
        ++kept;
    }
    if (!levels_.empty()) {
        levels_.resize(kept + 1);
        level_names_.resize(kept);
    }
    return kept;
}

Result<FolderVolume::OpenedDirectory> FolderVolume::OpenDirectory(const DosPath& directory) {
    std::size_t kept = KeepValidLevels(directory);
    if (levels_.empty()) {
        CachedLevel root;
        root.fd = UniqueFd(::openat(root_.get(), ".", directory_flags));
        if (!root.fd.valid() || ::fstat(root.fd.get(), &root.status) != 0) {
            return Status::Failure(dos_path_not_found);
        }
        levels_.push_back(std::move(root));
    }
    for (; kept < directory.size(); ++kept) {
        const CachedLevel& parent = levels_.back();
        const std::string host = HostName({parent.fd.get(), parent.status}, directory[kept]);
        if (host.empty()) {
            return Status::Failure(dos_path_not_found);
        }
        CachedLevel next;
        next.fd = UniqueFd(::openat(parent.fd.get(), host.c_str(), directory_flags));
        if (!next.fd.valid()) {
            return Status::Failure(errno == EACCES ? dos_access_denied : dos_path_not_found);
        }
        if (::fstat(next.fd.get(), &next.status) != 0) {
            return Status::Failure(dos_path_not_found);
        }
        next.host_name = host;
        levels_.push_back(std::move(next));
        level_names_.push_back(directory[kept]);
    }
    const CachedLevel& found = levels_[directory.size()];
    return OpenedDirectory{found.fd.get(), found.status};
}

Result<FolderVolume::Located> FolderVolume::Locate(const DosPath& path) {
    if (path.empty()) {
        return Status::Failure(dos_path_not_found);
    }
    const DosPath parent_path(path.begin(), path.end() - 1);
    auto parent = OpenDirectory(parent_path);
    if (!parent.ok()) {
        return parent.status();
    }
    std::string host = HostName(parent.value(), path.back());
    if (host.empty()) {
        return Status::Failure(dos_file_not_found);
    }
    return Located{parent.value(), std::move(host)};
}

Result<std::vector<VolumeEntry>> FolderVolume::List(const DosPath& directory) {
    auto opened = OpenDirectory(directory);
    if (!opened.ok()) {
        return opened.status();
    }
    const int fd = opened.value().fd;
    const struct stat own = opened.value().status;
    auto entries = ReadEntries(fd);
    if (!entries.ok()) {
        return entries.status();
    }
    std::vector<std::string> host_names;
    host_names.reserve(entries.value().size());
    for (const HostEntry& entry : entries.value()) {
        host_names.push_back(entry.name);
    }
    DirectoryNames& names = NamesOf(own);
    names.aliases.Assign(host_names);
    names.modified = own.st_mtim;

    std::vector<VolumeEntry> listed;
    listed.reserve(entries.value().size() + 2);
    if (!directory.empty()) {
        const std::uint32_t stamp = DosTimeStamp(own.st_mtim.tv_sec);
        listed.push_back(VolumeEntry{".", attr_directory, stamp, 0});
        listed.push_back(VolumeEntry{"..", attr_directory, stamp, 0});
    }
    for (const HostEntry& entry : entries.value()) {
        VolumeEntry shown;
        shown.name = names.aliases.DosName(entry.name);
        shown.time_stamp = DosTimeStamp(entry.status.st_mtim.tv_sec);
        if (S_ISDIR(entry.status.st_mode)) {
            shown.attribute = attr_directory;
        } else {
            shown.attribute = attr_archive;
            shown.size_bytes = ClampSize(entry.status.st_size);
            if (IsReadOnly(fd, entry.name.c_str(), entry.status)) {
                shown.attribute |= attr_read_only;
            }
        }
        listed.push_back(std::move(shown));
    }
    return listed;
}

Status FolderVolume::CheckDirectory(const DosPath& directory) {
    auto opened = OpenDirectory(directory);
    return opened.status();
}

Result<FolderVolume::Examined> FolderVolume::Examine(const DosPath& path) {
    auto located = Locate(path);
    if (!located.ok()) {
        return located.status();
    }
    Examined examined{std::move(located.value()), {}};
    if (::fstatat(examined.where.parent.fd, examined.where.host_name.c_str(), &examined.status,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        !IsListable(examined.status)) {
        return Status::Failure(dos_file_not_found);
    }
    return examined;
}

Result<std::uint8_t> FolderVolume::GetAttr(const DosPath& path) {
    auto examined = Examine(path);
    if (!examined.ok()) {
        return examined.status();
    }
    const struct stat& status = examined.value().status;
    if (S_ISDIR(status.st_mode)) {
        return attr_directory;
    }
    std::uint8_t attribute = attr_archive;
    if (IsReadOnly(examined.value().where.parent.fd, examined.value().where.host_name.c_str(),
                   status)) {
        attribute |= attr_read_only;
    }
    return attribute;
}

Status FolderVolume::SetAttr(const DosPath& path, std::uint8_t attribute) {
    if (read_only_) {
        return Status::Failure(dos_write_protected);
    }
    auto examined = Examine(path);
    if (!examined.ok()) {
        return examined.status();
    }
    const int parent = examined.value().where.parent.fd;
    const char* host = examined.value().where.host_name.c_str();
    const struct stat& status = examined.value().status;
    if (S_ISDIR(status.st_mode)) {
        // The directory bit is not the caller's to change, and a folder keeps no other bits.
        return {};
    }
    // The read-only bit is the owner's write permission, and only that bit ever changes, so
    // that putting the old attribute back gives the exact old mode.
    const mode_t old_mode = status.st_mode & 07777;
    const auto change_mode = [parent, host](mode_t mode) -> Status {
        if (::fchmodat(parent, host, mode, AT_SYMLINK_NOFOLLOW) != 0) {
            return Status::Failure(FileError(errno));
        }
        return {};
    };
    if ((attribute & attr_read_only) != 0) {
        // A file we may not write already reads as read-only; taking its owner's write
        // permission away as well would leave a mode the old attribute does not give back.
        if (IsReadOnly(parent, host, status)) {
            return {};
        }
        return change_mode(old_mode & ~static_cast<mode_t>(S_IWUSR));
    }
    const bool owner_writes = (old_mode & S_IWUSR) != 0;
    if (!owner_writes) {
        VELMO_TRY(change_mode(old_mode | S_IWUSR));
    }
    // When the owner's write permission does not make the file writable for us (another
    // user's file), the attribute stays read-only and the old mode goes back: the caller sees
    // no change and will not restore one.
    if (::faccessat(parent, host, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        const DosError error = errno == EROFS ? dos_write_protected : dos_access_denied;
        if (!owner_writes) {
            (void)change_mode(old_mode);
        }
        return Status::Failure(error);
    }
    return {};
}

Result<std::unique_ptr<VolumeFile>> FolderVolume::Open(const DosPath& path, OpenMode mode) {
    if (path.empty()) {
        return Status::Failure(dos_access_denied);
    }
    auto located = Locate(path);
    if (!located.ok()) {
        return located.status();
    }
    const int parent = located.value().parent.fd;
    const char* host = located.value().host_name.c_str();
    // O_NONBLOCK: should a pipe have taken the file's place, opening it must not wait.
    constexpr int base_flags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    // Writing through a handle opened for reading is refused before the disk is asked.
    DosError write_error = mode == OpenMode::read_write ? dos_ok : dos_access_denied;
    UniqueFd fd;
    if (mode == OpenMode::read_write && !read_only_) {
        fd = UniqueFd(::openat(parent, host, O_RDWR | base_flags));
        if (!fd.valid() && errno == EROFS) {
            // DOS allows opening a file for reading and writing on a write-protected disk;
            // the error comes with the first write.
            write_error = dos_write_protected;
        } else if (!fd.valid()) {
            return Status::Failure(FileError(errno));
        }
    } else if (mode == OpenMode::read_write) {
        write_error = dos_write_protected;
    }
    if (!fd.valid()) {
        fd = UniqueFd(::openat(parent, host, O_RDONLY | base_flags));
        if (!fd.valid()) {
            return Status::Failure(FileError(errno));
        }
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return Status::Failure(dos_general_failure);
    }
    if (!S_ISREG(status.st_mode)) {
        return Status::Failure(S_ISDIR(status.st_mode) ? dos_access_denied : dos_file_not_found);
    }
    // As on DOS, a read-only file does not open for writing, whoever asks (root included).
    if (mode == OpenMode::read_write && (status.st_mode & S_IWUSR) == 0) {
        return Status::Failure(dos_access_denied);
    }
    // O_NONBLOCK stays: it has no effect on a regular file.
    return std::unique_ptr<VolumeFile>(new FolderFile(std::move(fd), write_error, status.st_size));
}

}  // namespace velmo
