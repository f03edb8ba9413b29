#include "machine/host/folder_volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <tuple>

#include "machine/host/durable_io.h"
#include "machine/host/exit_guard.h"
#include "machine/host/sha256.h"
#include "machine/host/terminal.h"

namespace velmo {

namespace {

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK: should a pipe have taken the file's place, opening it must not wait.
constexpr int file_open_flags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
// Every copy of a repair is named ".velmo-PID-N" (PID the process writing it, N from 1), in
// decimal without leading zeros; no listing shows such a name, and none is found by it. Any
// other name, even one with this prefix, is the user's.
constexpr std::string_view copy_prefix = ".velmo-";

using FileKey = std::pair<dev_t, ino_t>;

FileKey KeyOf(const struct stat& status) {
    return {status.st_dev, status.st_ino};
}

bool IsListable(const struct stat& status) {
    return S_ISREG(status.st_mode) || S_ISDIR(status.st_mode);
}

// The decimal number at the start of text, without leading zeros; nothing when there is none.
template <typename Number>
std::optional<Number> LeadingNumber(std::string_view text, std::string_view& rest) {
    Number number{};
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end == first || *first == '0') {
        return std::nullopt;
    }
    rest = text.substr(static_cast<std::size_t>(end - first));
    return number;
}

// The process a copy's name says writes it; nothing for a name that is not a copy's.
std::optional<pid_t> CopyWriter(std::string_view name) {
    if (name.rfind(copy_prefix, 0) != 0) {
        return std::nullopt;
    }
    std::string_view rest;
    const std::optional<pid_t> pid = LeadingNumber<pid_t>(name.substr(copy_prefix.size()), rest);
    if (!pid || *pid <= 0 || rest.empty() || rest.front() != '-') {
        return std::nullopt;
    }
    std::string_view end;
    if (!LeadingNumber<unsigned long>(rest.substr(1), end) || !end.empty()) {
        return std::nullopt;
    }
    return pid;
}

bool IsCopyName(const std::string& name) {
    return CopyWriter(name).has_value();
}

// Whether velmo can have made the file under a copy's name: a regular file of one link (the
// copy is made so, and renamed away whole), of the user velmo runs as unless it runs as root
// (which gives the copy the original's owner).
bool CouldBeCopy(const struct stat& status) {
    const uid_t user = ::geteuid();
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && (user == 0 || status.st_uid == user);
}

// Unique in the process, and with the process id unique on the host while it runs.
std::string NewCopyName() {
    static std::atomic<unsigned long> counter{0};
    return std::string(copy_prefix) + std::to_string(::getpid()) + "-" + std::to_string(++counter);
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

// Whether the host, asked of the same file a moment ago, has the same answer now: it is the
// same file, and neither the run nor anything else changed its mode, owner or permissions since
// (every such change sets its change time).
bool StillStands(const struct stat& then, const struct stat& now) {
    return then.st_dev == now.st_dev && then.st_ino == now.st_ino && then.st_mode == now.st_mode &&
           then.st_uid == now.st_uid && then.st_gid == now.st_gid &&
           SameTime(then.st_ctim, now.st_ctim);
}

// Whether the host reports the file as the root of a mount; false where it cannot tell.
bool IsMountRoot(int directory_fd, const char* name, int flags) {
    struct statx status {};
    if (::statx(directory_fd, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE, &status) != 0) {
        return false;
    }
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The status of an entry of a directory, not following a link nor triggering an automount
// (as fstatat does), and whether the host reports it as the root of a mount: one call.
bool ExamineEntry(int directory_fd, const char* name, struct stat& status, bool& mount_root) {
    struct statx found {};
    if (::statx(directory_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS,
                &found) != 0) {
        return false;
    }
    status = {};
    status.st_dev = makedev(found.stx_dev_major, found.stx_dev_minor);
    status.st_ino = found.stx_ino;
    status.st_mode = found.stx_mode;
    status.st_nlink = found.stx_nlink;
    status.st_uid = found.stx_uid;
    status.st_gid = found.stx_gid;
    status.st_rdev = makedev(found.stx_rdev_major, found.stx_rdev_minor);
    status.st_size = static_cast<off_t>(found.stx_size);
    status.st_blksize = static_cast<blksize_t>(found.stx_blksize);
    status.st_blocks = static_cast<blkcnt_t>(found.stx_blocks);
    status.st_atim = {found.stx_atime.tv_sec, found.stx_atime.tv_nsec};
    status.st_mtim = {found.stx_mtime.tv_sec, found.stx_mtime.tv_nsec};
    status.st_ctim = {found.stx_ctime.tv_sec, found.stx_ctime.tv_nsec};
    mount_root = (found.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                 (found.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return true;
}

// Opens an entry of a directory of the folder, never crossing a mount point: a file system
// mounted inside the folder (a bind mount of the same one included, which keeps the device
// number) is outside it, and the open fails with EXDEV.
int OpenBelow(int directory_fd, const char* name, int flags) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long opened = ::syscall(SYS_openat2, directory_fd, name, &how, sizeof how);
    if (opened >= 0 || (errno != ENOSYS && errno != EPERM)) {
        return static_cast<int>(opened);
    }
    // A kernel (or a sandbox) without openat2: what was opened must be no mount's root and
    // on the directory's device.
    UniqueFd fd(::openat(directory_fd, name, flags));
    if (!fd.valid()) {
        return -1;
    }
    struct stat directory {};
    struct stat file {};
    if (::fstat(directory_fd, &directory) != 0 || ::fstat(fd.get(), &file) != 0) {
        return -1;
    }
    if (file.st_dev != directory.st_dev || IsMountRoot(fd.get(), "", AT_EMPTY_PATH)) {
        errno = EXDEV;
        return -1;
    }
    return fd.Release();
}

// Opens a path below the folder in one resolution that fails on a symbolic link, a magic
// link, a mount point or a way out of the folder, whatever level of the path it is met at.
int OpenBeneath(int root_fd, const std::string& path, int flags) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how));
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
        case EXDEV:
            return dos_access_denied;
        case EROFS:
            return dos_write_protected;
        default:
            return dos_general_failure;
    }
}

// A full disk is a short write, as DOS reports it: no error, fewer bytes.
bool IsFull(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

bool HasCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) {
        return ::geteuid() == 0;
    }
    const auto word = static_cast<std::size_t>(capability / 32);
    const std::uint32_t bit = 1U << static_cast<unsigned>(capability % 32);
    return (data[word].effective & bit) != 0;
}

bool InGroup(gid_t group) {
    if (::getegid() == group) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = ::getgroups(count, groups.data());
    return got > 0 &&
           std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

bool OnReadOnlyFileSystem(int directory_fd) {
    struct statvfs file_system {};
    return ::fstatvfs(directory_fd, &file_system) == 0 && (file_system.f_flag & ST_RDONLY) != 0;
}

// Copies every byte of `from` to `to`, both from offset 0 (the descriptors' positions stay);
// 0 or the errno of the failure.
int CopyBytes(int from, int to) {
    off_t in = 0;
    off_t out = 0;
    bool in_kernel = true;
    std::array<std::uint8_t, 65536> buffer{};
    for (;;) {
        if (in_kernel) {
            const ssize_t count = ::copy_file_range(from, &in, to, &out, 1U << 20, 0);
            if (count > 0) {
                continue;
            }
            if (count == 0) {
                return 0;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == EBADF) {
                in_kernel = false;
                continue;
            }
            return errno;
        }
        const ssize_t count = ::pread(from, buffer.data(), buffer.size(), in);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (count == 0) {
            return 0;
        }
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(count)) {
            const ssize_t written =
                ::pwrite(to, buffer.data() + done, static_cast<std::size_t>(count) - done, out);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            done += static_cast<std::size_t>(written);
            out += written;
        }
        in += count;
    }
}

}  // namespace

// A file's contents as the overlay holds them.
struct OverlayContent {
    std::shared_ptr<UniqueFd> bytes;  // a memfd
    std::string host_path;            // below the folder
};

// A file velmo made writable on the host: the mode to put back, and the exit guard's token.
struct ChangedMode {
    int token = -1;
    mode_t old_mode = 0;
    FileKey file{};
    UniqueFd directory;
};

// A name in a directory of the folder: the directory's device and inode, and the host name.
using NameKey = std::tuple<dev_t, ino_t, std::string>;

struct FolderShared {
    RunSafety safety;
    std::string absolute_root;
    bool named_copies = false;
    // Under an overlay: the contents and modes of the files it changed.
    std::map<FileKey, OverlayContent> contents;
    std::map<FileKey, mode_t> modes;
    // On the host: the files made writable whose old mode is not back yet.
    std::map<NameKey, ChangedMode> changed;
    // Counts what the run changed in the volume (attributes, contents): a listing taken
    // before a change does not stand for one after it.
    std::uint64_t generation = 0;
    // Where a repair that does not stay is told (the run's report), or nowhere.
    ReportServices* report = nullptr;

    void Say(const std::string& host_path, const std::string& text) const {
        if (safety.messages == nullptr) {
            return;
        }
        // A host name may hold any byte but "/": its control bytes show escaped.
        FlushConsole();
        std::fprintf(safety.messages, "velmo: %s: %s\n",
                     durable::Shown(absolute_root + "/" + host_path).c_str(), text.c_str());
        std::fflush(safety.messages);
    }

    // A repair that does not stay: said on standard error, and told to the report as the failed
    // repair of the object under examination.
    void NotRepaired(const std::string& host_path, const std::string& text) const {
        Say(host_path, text);
        if (report != nullptr) {
            report->RepairFailed(ProblemKind::repair_failed, text);
        }
    }

    void Forget(const NameKey& name) {
        const auto found = changed.find(name);
        if (found == changed.end()) {
            return;
        }
        exit_guard::Forget(found->second.token);
        changed.erase(found);
    }
};

namespace {

// What a FolderFile needs of its host file.
struct FileSetup {
    std::shared_ptr<FolderShared> shared;
    UniqueFd original;  // the host file, never written
    UniqueFd overlay;   // the overlay's contents of it, when it has any
    // Its directory, shared with the volume's resolution cache; for a file opened in one
    // resolution of its path, none until the first write opens it from the folder.
    std::shared_ptr<const UniqueFd> parent;
    struct stat parent_status {};
    std::shared_ptr<const UniqueFd> folder;
    std::string parent_path;  // below the folder, "" for the folder itself
    std::string host_name;
    std::string host_path;  // below the folder
    struct stat opened {};  // the host file at the open
    DosError write_error = dos_ok;
    off_t length_bytes = 0;
};

class FolderFile final : public VolumeFile {
public:
    explicit FolderFile(FileSetup setup)
        : setup_(std::move(setup)),
          length_bytes_(static_cast<std::uint64_t>(std::max<off_t>(setup_.length_bytes, 0))) {}

    ~FolderFile() override {
        // Never closed (the program ended by a fatal report): the original stays as it was.
        Drop();
        critical_.reset();
    }
    FolderFile(const FolderFile&) = delete;
    FolderFile& operator=(const FolderFile&) = delete;

    // The position is kept here and every transfer names it, as DOS keeps it in the handle.
    // Until the first write, a transfer of one block or less is served from the blocks read
    // before, the file's first one and the last other: the checks read a few small ranges,
    // and come back to the header between them. As DOS does, a handle reads nothing at or
    // past the length it knows.
    Result<std::uint16_t> Read(std::span<std::uint8_t> buffer) override {
        if (copy_.valid() || buffer.size() > block_bytes) {
            return ReadThrough(buffer);
        }
        if (position_ >= length_bytes_) {
            return static_cast<std::uint16_t>(0);
        }
        const Block* block = Holding(buffer.size());
        if (block == nullptr) {
            VELMO_TRY(Fill(buffer.size()));
            block = Holding(buffer.size());
            if (block == nullptr) {
                return ReadThrough(buffer);
            }
        }
        const std::uint64_t block_end = block->start + block->size;
        const std::size_t count = position_ >= block_end
                                      ? 0
                                      : static_cast<std::size_t>(std::min<std::uint64_t>(
                                            buffer.size(), block_end - position_));
        std::copy_n(block->bytes.begin() + static_cast<std::ptrdiff_t>(position_ - block->start),
                    count, buffer.begin());
        position_ += count;
        return static_cast<std::uint16_t>(count);
    }

private:
    static constexpr std::size_t block_bytes = 4096;

    // block_bytes of the file from `start`, or `size` fewer when they reached its end.
    struct Block {
        std::array<std::uint8_t, block_bytes> bytes{};
        std::uint64_t start = 0;
        std::size_t size = 0;
        bool valid = false;

        // Whether it answers a transfer of `count` bytes at `position`: it holds them all,
        // or it ends at the end of the file and the transfer starts within it or past it.
        [[nodiscard]] bool Holds(std::uint64_t position, std::size_t count) const {
            return valid && position >= start &&
                   (position + count <= start + size || size < block_bytes);
        }
    };

    [[nodiscard]] const Block* Holding(std::size_t count) const {
        if (first_.Holds(position_, count)) {
            return &first_;
        }
        return other_.Holds(position_, count) ? &other_ : nullptr;
    }

    // Reads the block that holds the transfer: the aligned one around the position, or the
    // last one of the file near its end, so that the reads of a file's tail fall into one.
    Status Fill(std::size_t count) {
        const std::uint64_t length = length_bytes_;
        std::uint64_t start = position_ - position_ % block_bytes;
        if (length > block_bytes && position_ + count <= length &&
            position_ >= length - block_bytes) {
            start = length - block_bytes;
        } else if (position_ + count > start + block_bytes) {
            start = position_;
        }
        if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return Status::Failure(dos_general_failure);
        }
        Block& block = start == 0 ? first_ : other_;
        block.valid = false;
        const int fd = ReadFd();
        std::size_t done = 0;
        while (done < block_bytes) {
            const ssize_t got = ::pread(fd, block.bytes.data() + done, block_bytes - done,
                                        static_cast<off_t>(start + done));
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Status::Failure(FileError(errno));
            }
            done += static_cast<std::size_t>(got);
            // A short read of a regular file is its end; at the length the handle knows, no
            // second read is made to be told so.
            if (got == 0 || start + done >= length) {
                break;
            }
        }
        block.start = start;
        block.size = done;
        block.valid = true;
        return {};
    }

    Result<std::uint16_t> ReadThrough(std::span<std::uint8_t> buffer) {
        const int fd = ReadFd();
        std::size_t done = 0;
        while (done < buffer.size()) {
            const std::size_t wanted = buffer.size() - done;
            const ssize_t count = ::pread(fd, buffer.data() + done, wanted, Offset(done));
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
            // Short at the handle's length: the end, without a read to be told so.
            if (static_cast<std::size_t>(count) < wanted && position_ + done >= length_bytes_) {
                break;
            }
        }
        position_ += done;
        return static_cast<std::uint16_t>(done);
    }

public:
    Result<std::uint16_t> Write(std::span<const std::uint8_t> buffer) override {
        if (setup_.write_error != dos_ok) {
            return Status::Failure(setup_.write_error);
        }
        if (const int error = EnsureCopy(); error != 0) {
            if (IsFull(error)) {
                return static_cast<std::uint16_t>(0);
            }
            return Status::Failure(FileError(error));
        }
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t count =
                ::pwrite(copy_.get(), buffer.data() + done, buffer.size() - done, Offset(done));
            if (count < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (IsFull(errno)) {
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
        if (setup_.write_error != dos_ok) {
            return Status::Failure(setup_.write_error);
        }
        if (const int error = EnsureCopy(); error != 0) {
            return Status::Failure(FileError(error));
        }
        if (::ftruncate(copy_.get(), Offset(0)) != 0) {
            return Status::Failure(FileError(errno));
        }
        length_bytes_ = position_;
        return {};
    }

    Status Close() override {
        Status result;
        if (copy_.valid()) {
            ++setup_.shared->generation;
            result = setup_.shared->safety.overlay ? KeepInOverlay() : Replace();
        }
        Drop();
        setup_.original.Reset();
        setup_.overlay.Reset();
        setup_.parent.reset();
        setup_.folder.reset();
        critical_.reset();
        return result;
    }

private:
    [[nodiscard]] off_t Offset(std::size_t done) const {
        return static_cast<off_t>(position_ + done);
    }

    // Before the first write, the overlay's contents or the original; then the copy.
    [[nodiscard]] int ReadFd() const {
        if (copy_.valid()) {
            return copy_.get();
        }
        return setup_.overlay.valid() ? setup_.overlay.get() : setup_.original.get();
    }

    // Makes the copy that takes every write: 0, or the errno of the failure.
    int EnsureCopy() {
        if (copy_.valid()) {
            return 0;
        }
        const int from = ReadFd();
        if (setup_.shared->safety.overlay) {
            copy_ = UniqueFd(::memfd_create("velmo-overlay", MFD_CLOEXEC));
            if (!copy_.valid()) {
                return errno;
            }
        } else {
            // An ending signal waits from here until the file is replaced or dropped.
            critical_.emplace();
            if (const int error = CreateCopy(); error != 0) {
                critical_.reset();
                return error;
            }
        }
        if (const int error = CopyBytes(from, copy_.get()); error != 0) {
            Drop();
            critical_.reset();
            return error;
        }
        return 0;
    }

    int CreateCopy() {
        if (const int error = EnsureParent(); error != 0) {
            return error;
        }
        const int parent = setup_.parent->get();
        if (!setup_.shared->named_copies) {
            copy_ = UniqueFd(::openat(parent, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            if (copy_.valid()) {
                return 0;
            }
            if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
                return errno;
            }
        }
        for (;;) {
            std::string name = NewCopyName();
            copy_ = UniqueFd(::openat(parent, name.c_str(),
                                      O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (copy_.valid()) {
                copy_name_ = std::move(name);
                return 0;
            }
            if (errno != EEXIST) {
                return errno;
            }
        }
    }

    // The directory the copy is made in and renamed over the original in: for a file opened
    // in one resolution of its path, the directory at its path now, opened in one resolution
    // from the folder that no link, mount point or ".." takes out of it. Before the rename,
    // OriginalUnchanged finds the very file opened under its name there, or nothing changes.
    int EnsureParent() {
        if (setup_.parent != nullptr) {
            return 0;
        }
        if (setup_.folder == nullptr) {
            return EBADF;
        }
        auto parent = std::make_shared<UniqueFd>(OpenBeneath(
            setup_.folder->get(),
            setup_.parent_path.empty() ? std::string(".") : setup_.parent_path, directory_flags));
        if (!parent->valid()) {
            return errno;
        }
        if (::fstat(parent->get(), &setup_.parent_status) != 0) {
            return errno;
        }
        setup_.parent = std::move(parent);
        return 0;
    }

    // Removes the copy, leaving the original as it is.
    void Drop() {
        if (!copy_name_.empty() && setup_.parent != nullptr) {
            ::unlinkat(setup_.parent->get(), copy_name_.c_str(), 0);
        }
        copy_name_.clear();
        copy_.Reset();
    }

    // Whether the original's name still holds the file as it was at the open.
    [[nodiscard]] bool OriginalUnchanged() const {
        struct stat now {};
        const struct stat& then = setup_.opened;
        return ::fstatat(setup_.parent->get(), setup_.host_name.c_str(), &now,
                         AT_SYMLINK_NOFOLLOW) == 0 &&
               now.st_dev == then.st_dev && now.st_ino == then.st_ino &&
               now.st_size == then.st_size && SameTime(now.st_mtim, then.st_mtim) &&
               SameTime(now.st_ctim, then.st_ctim);
    }

    Status Refuse(const std::string& why) {
        setup_.shared->NotRepaired(setup_.host_path, why + "; left as it was, not repaired");
        Drop();
        return {};
    }

    Status Fail(const std::string& what, int error) {
        setup_.shared->NotRepaired(setup_.host_path, what + ": " + std::strerror(error) +
                                                         "; left as it was, not repaired");
        Drop();
        return Status::Failure(dos_general_failure);
    }

    // The copy takes the original's place in one rename.
    Status Replace() {
        FolderShared& shared = *setup_.shared;
        const int copy = copy_.get();
        const int parent = setup_.parent->get();
        struct stat original {};
        if (::fstat(setup_.original.get(), &original) != 0) {
            return Fail("cannot be examined", errno);
        }
        struct stat own {};
        if (::fstat(copy, &own) != 0) {
            return Fail("its repaired copy cannot be examined", errno);
        }
        // The owner first: changing it clears the set-id bits the mode then gives back.
        if ((own.st_uid != original.st_uid || own.st_gid != original.st_gid) &&
            ::fchown(copy, original.st_uid, original.st_gid) != 0 &&
            !(errno == EPERM && original.st_uid == ::geteuid())) {
            return Refuse("its owner cannot be kept on the repaired copy");
        }
        if (::fchmod(copy, original.st_mode & 07777) != 0) {
            return Fail("its mode cannot be kept on the repaired copy", errno);
        }
        if (::fsync(copy) != 0) {
            return Fail("its repaired copy cannot be written", errno);
        }
        const std::string changed =
            "changed by another program during its repair; left as that program left it, not "
            "repaired";
        if (!OriginalUnchanged()) {
            shared.NotRepaired(setup_.host_path, changed);
            Drop();
            return {};
        }
        if (shared.safety.backups != nullptr) {
            const std::optional<Digest> before = Sha256OfFile(setup_.original.get());
            const std::optional<Digest> after = Sha256OfFile(copy);
            if (!before || !after) {
                return Refuse("cannot be read for its backup");
            }
            const std::string absolute = shared.absolute_root + "/" + setup_.host_path;
            if (!shared.safety.backups->SaveFile(absolute, setup_.original.get(), *before, *after)
                     .ok()) {
                return Refuse("its original cannot be saved");
            }
            // Saving takes a while: the file is looked at once more.
            if (!OriginalUnchanged()) {
                shared.NotRepaired(setup_.host_path, changed);
                Drop();
                return {};
            }
        }
        while (copy_name_.empty()) {
            std::string name = NewCopyName();
            std::array<char, 40> proc{};
            std::snprintf(proc.data(), proc.size(), "/proc/self/fd/%d", copy);
            int linked = ::linkat(AT_FDCWD, proc.data(), parent, name.c_str(), AT_SYMLINK_FOLLOW);
            if (linked != 0 && errno == ENOENT) {
                // Without /proc (a privileged process may still link by descriptor).
                linked = ::linkat(copy, "", parent, name.c_str(), AT_EMPTY_PATH);
            }
            if (linked == 0) {
                copy_name_ = std::move(name);
            } else if (errno != EEXIST) {
                return Fail("its repaired copy cannot be named", errno);
            }
        }
        if (::renameat(parent, copy_name_.c_str(), parent, setup_.host_name.c_str()) != 0) {
            return Fail("its repaired copy cannot take its place", errno);
        }
        copy_name_.clear();
        (void)::fsync(parent);
        KeepModeGuard(own);
        return {};
    }

    // The mode velmo changed for the examination is owed to the file now under the name; the
    // replaced file (still linked elsewhere, perhaps) gets its own old mode back at once.
    void KeepModeGuard(const struct stat& replacement) {
        FolderShared& shared = *setup_.shared;
        const auto found = shared.changed.find(
            NameKey{setup_.parent_status.st_dev, setup_.parent_status.st_ino, setup_.host_name});
        if (found == shared.changed.end() || found->second.file != KeyOf(setup_.opened)) {
            return;
        }
        ChangedMode& changed = found->second;
        (void)::fchmod(setup_.original.get(), changed.old_mode);
        exit_guard::Forget(changed.token);
        changed.token = exit_guard::RememberMode(setup_.parent->get(), setup_.host_name.c_str(),
                                                 changed.old_mode);
        changed.file = KeyOf(replacement);
    }

    Status KeepInOverlay() {
        setup_.shared->contents[KeyOf(setup_.opened)] =
            OverlayContent{std::make_shared<UniqueFd>(std::move(copy_)), setup_.host_path};
        return {};
    }

    FileSetup setup_;
    UniqueFd copy_;
    // The copy's name, while it has one in the directory.
    std::string copy_name_;
    std::optional<exit_guard::CriticalSection> critical_;
    // A DOS position is 32 bits; transfers of up to 64 KiB may carry it past them.
    std::uint64_t position_ = 0;
    std::uint64_t length_bytes_ = 0;
    // What was read of the file as it was before the first write.
    Block first_;
    Block other_;
};

}  // namespace

namespace {

std::uint32_t LocalDosTimeStamp(time_t seconds) {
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

}  // namespace

std::uint32_t DosTimeStamp(time_t seconds) {
    // The entries of a directory mostly share a few times: the last one is remembered.
    thread_local time_t last_seconds = 0;
    thread_local std::uint32_t last_stamp = 0;
    thread_local bool remembered = false;
    if (remembered && seconds == last_seconds) {
        return last_stamp;
    }
    const std::uint32_t stamp = LocalDosTimeStamp(seconds);
    last_seconds = seconds;
    last_stamp = stamp;
    remembered = true;
    return stamp;
}

FolderVolume::FolderVolume(std::string host_path, const RunSafety& safety, UniqueFd root)
    : host_path_(std::move(host_path)),
      read_only_(safety.read_only),
      root_(std::move(root)),
      shared_(std::make_shared<FolderShared>()) {
    shared_->safety = safety;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(host_path_, error);
    std::string shown = error ? host_path_ : absolute.lexically_normal().string();
    while (shown.size() > 1 && shown.back() == '/') {
        shown.pop_back();
    }
    shared_->absolute_root = shown;
}

FolderVolume::~FolderVolume() {
    // What the walk did not put back goes back now, to the very file that is under the name.
    for (auto& [name, changed] : shared_->changed) {
        struct stat now {};
        const std::string& host = std::get<2>(name);
        if (changed.directory.valid() &&
            ::fstatat(changed.directory.get(), host.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            KeyOf(now) == changed.file) {
            (void)::fchmodat(changed.directory.get(), host.c_str(), changed.old_mode,
                             AT_SYMLINK_NOFOLLOW);
        }
        exit_guard::Forget(changed.token);
    }
    shared_->changed.clear();
}

Result<std::unique_ptr<FolderVolume>> FolderVolume::Open(std::string host_path,
                                                         const RunSafety& safety) {
    // The folder itself is the user's choice and may be reached through a link.
    UniqueFd root(::open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        // A folder the run may not read is there, and says so.
        return Status::Failure(errno == EACCES || errno == EPERM ? dos_access_denied
                                                                 : dos_path_not_found);
    }
    return std::unique_ptr<FolderVolume>(
        new FolderVolume(std::move(host_path), safety, std::move(root)));
}

Result<std::unique_ptr<FolderVolume>> FolderVolume::Open(std::string host_path, bool read_only) {
    RunSafety safety;
    safety.read_only = read_only;
    return Open(std::move(host_path), safety);
}

void FolderVolume::SetReport(ReportServices* report) {
    shared_->report = report;
}

void FolderVolume::UseNamedCopies() {
    shared_->named_copies = true;
}

Status FolderVolume::Reopen() {
    last_examination_ = {};
    UniqueFd root(::open(host_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        return Status::Failure(dos_drive_not_ready);
    }
    root_ = std::move(root);
    levels_.clear();
    level_names_.clear();
    last_listing_ = {};
    return {};
}

Result<std::vector<FolderVolume::HostEntry>> FolderVolume::ReadEntries(
    int directory_fd, std::vector<std::string>* copies) {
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
        if (IsCopyName(name)) {
            if (copies != nullptr && CouldBeCopy(host.status)) {
                copies->push_back(name);
            }
            continue;
        }
        entries.push_back(std::move(host));
    }
    ::closedir(listing);
    std::sort(entries.begin(), entries.end(),
              [](const HostEntry& a, const HostEntry& b) { return a.name < b.name; });
    return entries;
}

void FolderVolume::RemoveStaleCopies(int directory_fd, const std::vector<std::string>& copies) {
    for (const std::string& name : copies) {
        // ".velmo-PID-N": kept while the process PID runs.
        const std::optional<pid_t> pid = CopyWriter(name);
        if (!pid || ::kill(*pid, 0) == 0 || errno != ESRCH) {
            continue;
        }
        (void)::unlinkat(directory_fd, name.c_str(), 0);
    }
}

FolderVolume::DirectoryNames& FolderVolume::NamesOf(const struct stat& directory) {
    return names_[{directory.st_dev, directory.st_ino}];
}

std::string FolderVolume::HostName(const OpenedDirectory& directory, const std::string& dos_name) {
    DirectoryNames& names = NamesOf(directory.status);
    // A name once given stays given: only a name not given yet needs the directory read.
    std::string host = names.aliases.HostName(dos_name);
    if (!host.empty()) {
        return host;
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
    // its host name still names this very directory, reached without a link. One resolution
    // of the deepest level's host path from the folder, which no link, mount point or ".."
    // can take out of it, checks them all when it reaches that very directory; anything
    // else is looked at level by level.
    std::size_t common = 0;
    while (common < level_names_.size() && common < directory.size() &&
           level_names_[common] == directory[common]) {
        ++common;
    }
    if (common > 0 && beneath_works_) {
        CachedLevel& level = levels_[common];
        const UniqueFd now_fd(OpenBeneath(root_.get(), level.host_path,
                                          O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat now {};
        if (!now_fd.valid() && (errno == ENOSYS || errno == EPERM)) {
            // A kernel (or a sandbox) without openat2: every use walks the levels.
            beneath_works_ = false;
        } else if (now_fd.valid() && ::fstat(now_fd.get(), &now) == 0 && S_ISDIR(now.st_mode) &&
                   now.st_ino == level.status.st_ino && now.st_dev == level.status.st_dev) {
            level.status = now;
            levels_.resize(common + 1);
            level_names_.resize(common);
            return common;
        }
    }
    std::size_t kept = 0;
    while (kept < level_names_.size() && kept < directory.size() &&
           level_names_[kept] == directory[kept]) {
        const CachedLevel& parent = levels_[kept];
        CachedLevel& level = levels_[kept + 1];
        struct stat now {};
        if (::fstatat(parent.fd->get(), level.host_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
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
        root.fd = std::make_shared<UniqueFd>(::openat(root_.get(), ".", directory_flags));
        if (!root.fd->valid() || ::fstat(root.fd->get(), &root.status) != 0) {
            return Status::Failure(dos_path_not_found);
        }
        levels_.push_back(std::move(root));
    }
    for (; kept < directory.size(); ++kept) {
        const CachedLevel& parent = levels_.back();
        const std::string host = HostName({parent.fd->get(), parent.status, {}}, directory[kept]);
        if (host.empty()) {
            return Status::Failure(dos_path_not_found);
        }
        CachedLevel next;
        next.fd =
            std::make_shared<UniqueFd>(OpenBelow(parent.fd->get(), host.c_str(), directory_flags));
        if (!next.fd->valid()) {
            // A mount point reads as a directory that may not be entered.
            return Status::Failure(errno == EACCES || errno == EXDEV ? dos_access_denied
                                                                     : dos_path_not_found);
        }
        if (::fstat(next.fd->get(), &next.status) != 0) {
            return Status::Failure(dos_path_not_found);
        }
        next.host_path = parent.host_path.empty() ? host : parent.host_path + "/" + host;
        next.host_name = host;
        levels_.push_back(std::move(next));
        level_names_.push_back(directory[kept]);
    }
    const CachedLevel& found = levels_[directory.size()];
    return OpenedDirectory{found.fd->get(), found.status, found.fd};
}

Result<FolderVolume::Located> FolderVolume::Locate(const DosPath& path) {
    if (path.empty()) {
        return Status::Failure(dos_path_not_found);
    }
    const DosPath parent_path(path.begin(), path.end() - 1);
    VELMO_ASSIGN_OR_RETURN(auto parent, OpenDirectory(parent_path));
    std::string host = HostName(parent, path.back());
    if (host.empty()) {
        return Status::Failure(dos_file_not_found);
    }
    // The levels below the folder are the parent's path, as the host names it.
    const std::string& parent_host = levels_[parent_path.size()].host_path;
    std::string host_path = parent_host.empty() ? host : parent_host + "/" + host;
    return Located{parent, std::move(host), std::move(host_path)};
}

std::string FolderVolume::HostPathOf(const DosPath& path) {
    last_examination_ = {};
    auto located = Locate(path);
    if (!located.ok()) {
        return {};
    }
    return shared_->absolute_root + "/" + located.value().host_path;
}

template <typename MayWrite>
std::optional<bool> FolderVolume::ReadOnlyWith(const struct stat& status, int file_system,
                                               MayWrite may_write) {
    const auto overlaid = shared_->modes.find(KeyOf(status));
    if (overlaid == shared_->modes.end()) {
        // A file is read-only to DOS when its owner may not write it, or when we may not.
        if ((status.st_mode & S_IWUSR) == 0) {
            return true;
        }
        const int writes = may_write();
        if (writes < 0) {
            return std::nullopt;
        }
        return writes == 0;
    }
    const mode_t mode = overlaid->second;
    if ((mode & S_IWUSR) == 0 || OnReadOnlyFileSystem(file_system)) {
        return true;
    }
    // Whether the host would let us write the file with the overlay's mode.
    if (HasCapability(CAP_DAC_OVERRIDE)) {
        return false;
    }
    if (status.st_uid == ::geteuid()) {
        return false;  // the owner's bit, set above
    }
    return (mode & (InGroup(status.st_gid) ? S_IWGRP : S_IWOTH)) == 0;
}

bool FolderVolume::ReadOnlyToDos(int parent, const std::string& host, const struct stat& status) {
    return ReadOnlyWith(status, parent,
                        [parent, &host] {
                            return ::faccessat(parent, host.c_str(), W_OK,
                                               AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0
                                       ? 1
                                       : 0;
                        })
        .value_or(true);
}

std::optional<bool> FolderVolume::ReadOnlyToDosOf(int fd, const struct stat& status) {
    return ReadOnlyWith(status, fd, [fd] {
        // The very file the descriptor holds, as faccessat would judge it by its name.
        if (::syscall(SYS_faccessat2, fd, "", W_OK, AT_EMPTY_PATH | AT_EACCESS) == 0) {
            return 1;
        }
        // A kernel without faccessat2, or one that takes no descriptor for it.
        return errno == ENOSYS || errno == EINVAL || errno == EBADF ? -1 : 0;
    });
}

Result<std::vector<VolumeEntry>> FolderVolume::List(const DosPath& directory) {
    last_examination_ = {};
    VELMO_ASSIGN_OR_RETURN(auto opened, OpenDirectory(directory));
    const int fd = opened.fd;
    // As the directory is now (the folder's own status is not looked at again to resolve).
    struct stat own = opened.status;
    if (::fstat(fd, &own) != 0) {
        return Status::Failure(dos_path_not_found);
    }
    // The walk lists each directory twice in a row (its files, then its subdirectories): the
    // second time, the first listing stands when neither the host nor this run changed the
    // directory or anything in the volume since.
    if (last_listing_.valid && last_listing_.path == directory &&
        last_listing_.directory == KeyOf(own) && SameTime(last_listing_.modified, own.st_mtim) &&
        SameTime(last_listing_.changed, own.st_ctim) &&
        last_listing_.generation == shared_->generation) {
        last_listing_.valid = false;
        return std::move(last_listing_.entries);
    }
    last_listing_.valid = false;
    std::vector<std::string> copies;
    VELMO_ASSIGN_OR_RETURN(auto entries, ReadEntries(fd, &copies));
    if (!read_only_ && !shared_->safety.overlay) {
        RemoveStaleCopies(fd, copies);
    }
    std::vector<std::string> host_names;
    host_names.reserve(entries.size());
    for (const HostEntry& entry : entries) {
        host_names.push_back(entry.name);
    }
    DirectoryNames& names = NamesOf(own);
    names.aliases.Assign(host_names);
    names.modified = own.st_mtim;

    std::vector<VolumeEntry> listed;
    listed.reserve(entries.size() + 2);
    std::vector<LastListing::Said> said;
    said.reserve(entries.size() + 2);
    if (!directory.empty()) {
        const std::uint32_t stamp = DosTimeStamp(own.st_mtim.tv_sec);
        listed.push_back(VolumeEntry{".", attr_directory, stamp, 0});
        listed.push_back(VolumeEntry{"..", attr_directory, stamp, 0});
        // Never asked for: a path names no dot entry.
        said.resize(2);
    }
    for (const HostEntry& entry : entries) {
        VolumeEntry shown;
        shown.name = names.aliases.DosName(entry.name);
        struct stat content = entry.status;
        if (const auto overlaid = shared_->contents.find(KeyOf(entry.status));
            overlaid != shared_->contents.end()) {
            (void)::fstat(overlaid->second.bytes->get(), &content);
        }
        shown.time_stamp = DosTimeStamp(content.st_mtim.tv_sec);
        if (S_ISDIR(entry.status.st_mode)) {
            shown.attribute = attr_directory;
        } else {
            shown.attribute = attr_archive;
            shown.size_bytes = ClampSize(content.st_size);
            if (ReadOnlyToDos(fd, entry.name, entry.status)) {
                shown.attribute |= attr_read_only;
            }
        }
        said.push_back({entry.status, (shown.attribute & attr_read_only) != 0});
        listed.push_back(std::move(shown));
    }
    last_listing_.path = directory;
    last_listing_.directory = KeyOf(own);
    last_listing_.modified = own.st_mtim;
    last_listing_.changed = own.st_ctim;
    last_listing_.generation = shared_->generation;
    last_listing_.entries = listed;
    last_listing_.said = std::move(said);
    last_listing_.next = 0;
    last_listing_.index.clear();
    last_listing_.valid = true;
    return listed;
}

Status FolderVolume::CheckDirectory(const DosPath& directory) {
    last_examination_ = {};
    auto opened = OpenDirectory(directory);
    return opened.status();
}

Result<FolderVolume::Examined> FolderVolume::Examine(const DosPath& path) {
    VELMO_ASSIGN_OR_RETURN(auto located, Locate(path));
    Examined examined{std::move(located), {}};
    bool mount_root = false;
    if (!ExamineEntry(examined.where.parent.fd, examined.where.host_name.c_str(), examined.status,
                      mount_root) ||
        !IsListable(examined.status)) {
        return Status::Failure(dos_file_not_found);
    }
    // A file or directory mounted here belongs to another mount: its mode is not ours to
    // change.
    if (mount_root) {
        return Status::Failure(dos_access_denied);
    }
    return examined;
}

std::optional<FolderVolume::Mapped> FolderVolume::MapFromCache(const DosPath& path) const {
    if (path.empty()) {
        return std::nullopt;
    }
    const std::size_t depth = path.size() - 1;
    if (levels_.size() <= depth || level_names_.size() < depth ||
        !std::equal(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth),
                    level_names_.begin())) {
        return std::nullopt;
    }
    const CachedLevel& parent = levels_[depth];
    const auto names = names_.find(KeyOf(parent.status));
    if (names == names_.end() || levels_.front().fd == nullptr) {
        return std::nullopt;
    }
    std::string host = names->second.aliases.HostName(path.back());
    if (host.empty()) {
        return std::nullopt;
    }
    std::string host_path = parent.host_path.empty() ? host : parent.host_path + "/" + host;
    return Mapped{std::move(host), std::move(host_path), parent.host_path, levels_.front().fd};
}

UniqueFd FolderVolume::OpenMapped(const DosPath& path, int flags, Mapped& mapped) {
    if (!beneath_works_) {
        return {};
    }
    auto found = MapFromCache(path);
    if (!found) {
        return {};
    }
    UniqueFd fd(OpenBeneath(found->folder->get(), found->host_path, flags));
    if (!fd.valid() && (errno == ENOSYS || (errno == EPERM && (flags & O_PATH) != 0))) {
        // A kernel (or a sandbox) without openat2 (no permission is asked for an O_PATH
        // open): every use walks the levels.
        beneath_works_ = false;
    }
    mapped = std::move(*found);
    return fd;
}

std::optional<std::uint8_t> FolderVolume::QuickAttr(const DosPath& path) {
    Mapped mapped;
    // O_PATH opens nothing (no device, no pipe) and asks no permission; without O_NOFOLLOW,
    // a link as the last name fails the resolution as a link anywhere else does.
    const UniqueFd fd = OpenMapped(path, O_PATH | O_CLOEXEC, mapped);
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !IsListable(status)) {
        return std::nullopt;
    }
    if (S_ISDIR(status.st_mode)) {
        return attr_directory;
    }
    // The walk asks each file's attribute right after listing its directory: the listing's
    // answer stands for the very file it was given for, while nothing that decides it (mode,
    // owner, ACL, flags: all change the ctime) has changed.
    const LastListing::Said* listed = ListedEntry(path);
    const std::optional<bool> read_only = listed != nullptr && StillStands(listed->status, status)
                                              ? std::optional<bool>(listed->read_only)
                                              : ReadOnlyToDosOf(fd.get(), status);
    if (!read_only) {
        return std::nullopt;
    }
    last_examination_ = Examination{path, status, *read_only, shared_->generation, true};
    return static_cast<std::uint8_t>(*read_only ? attr_archive | attr_read_only : attr_archive);
}

const FolderVolume::LastListing::Said* FolderVolume::ListedEntry(const DosPath& path) {
    LastListing& listing = last_listing_;
    if (!listing.valid || listing.generation != shared_->generation || path.empty() ||
        path.size() != listing.path.size() + 1 ||
        !std::equal(listing.path.begin(), listing.path.end(), path.begin())) {
        return nullptr;
    }
    const std::string& name = path.back();
    // The walk asks for the candidates in the listing's order, the other files between them.
    constexpr std::size_t look_ahead = 8;
    const std::size_t ahead_end = std::min(listing.entries.size(), listing.next + look_ahead);
    std::size_t found = listing.next;
    while (found < ahead_end && listing.entries[found].name != name) {
        ++found;
    }
    if (found == ahead_end) {
        if (listing.index.empty()) {
            for (std::size_t i = 0; i < listing.entries.size(); ++i) {
                listing.index.emplace(listing.entries[i].name, i);
            }
        }
        const auto at = listing.index.find(name);
        if (at == listing.index.end() || name == "." || name == "..") {
            return nullptr;
        }
        found = at->second;
    }
    listing.next = found + 1;
    return &listing.said[found];
}

Result<std::uint8_t> FolderVolume::GetAttr(const DosPath& path) {
    last_examination_ = {};
    if (const std::optional<std::uint8_t> quick = QuickAttr(path)) {
        return *quick;
    }
    VELMO_ASSIGN_OR_RETURN(auto examined, Examine(path));
    const struct stat& status = examined.status;
    if (S_ISDIR(status.st_mode)) {
        return attr_directory;
    }
    std::uint8_t attribute = attr_archive;
    if (ReadOnlyToDos(examined.where.parent.fd, examined.where.host_name, status)) {
        attribute |= attr_read_only;
    }
    return attribute;
}

Status FolderVolume::SetAttr(const DosPath& path, std::uint8_t attribute) {
    last_examination_ = {};
    if (read_only_) {
        return Status::Failure(dos_write_protected);
    }
    ++shared_->generation;
    VELMO_ASSIGN_OR_RETURN(auto examined, Examine(path));
    if (S_ISDIR(examined.status.st_mode)) {
        // The directory bit is not the caller's to change, and a folder keeps no other bits.
        return {};
    }
    return shared_->safety.overlay ? SetOverlayAttr(examined, attribute)
                                   : SetHostAttr(examined, attribute);
}

Status FolderVolume::SetHostAttr(const Examined& examined, std::uint8_t attribute) {
    const int parent = examined.where.parent.fd;
    const std::string& host_name = examined.where.host_name;
    const char* host = host_name.c_str();
    const struct stat& status = examined.status;
    const NameKey name{examined.where.parent.status.st_dev, examined.where.parent.status.st_ino,
                       host_name};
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
        if (!ReadOnlyToDos(parent, host_name, status)) {
            VELMO_TRY(change_mode(old_mode & ~static_cast<mode_t>(S_IWUSR)));
        }
        shared_->Forget(name);
        return {};
    }
    const bool owner_writes = (old_mode & S_IWUSR) != 0;
    if (!owner_writes) {
        // Every way out puts the old mode back, until the caller does.
        shared_->Forget(name);
        ChangedMode changed;
        changed.token = exit_guard::RememberMode(parent, host, old_mode);
        if (changed.token < 0) {
            return Status::Failure(dos_access_denied);
        }
        const Status made = change_mode(old_mode | S_IWUSR);
        if (!made.ok()) {
            exit_guard::Forget(changed.token);
            return made;
        }
        changed.old_mode = old_mode;
        changed.file = KeyOf(status);
        changed.directory = UniqueFd(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
        shared_->changed[name] = std::move(changed);
    }
    // When the owner's write permission does not make the file writable for us (another
    // user's file), the attribute stays read-only and the old mode goes back: the caller sees
    // no change and will not restore one.
    if (::faccessat(parent, host, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        const DosError error = errno == EROFS ? dos_write_protected : dos_access_denied;
        if (!owner_writes) {
            (void)change_mode(old_mode);
            shared_->Forget(name);
        }
        return Status::Failure(error);
    }
    return {};
}

Status FolderVolume::SetOverlayAttr(const Examined& examined, std::uint8_t attribute) {
    const int parent = examined.where.parent.fd;
    const std::string& host = examined.where.host_name;
    const struct stat& status = examined.status;
    const FileKey key = KeyOf(status);
    const mode_t host_mode = status.st_mode & 07777;
    const auto overlaid = shared_->modes.find(key);
    const mode_t old_mode = overlaid == shared_->modes.end() ? host_mode : overlaid->second;
    // Succeeds where the host's chmod would, and only the overlay remembers it.
    const auto change_mode = [&](mode_t mode) -> Status {
        if (OnReadOnlyFileSystem(parent)) {
            return Status::Failure(dos_write_protected);
        }
        if (status.st_uid != ::geteuid() && !HasCapability(CAP_FOWNER)) {
            return Status::Failure(dos_access_denied);
        }
        if (mode == host_mode) {
            shared_->modes.erase(key);
        } else {
            shared_->modes[key] = mode;
        }
        return {};
    };
    if ((attribute & attr_read_only) != 0) {
        if (ReadOnlyToDos(parent, host, status)) {
            return {};
        }
        return change_mode(old_mode & ~static_cast<mode_t>(S_IWUSR));
    }
    const bool owner_writes = (old_mode & S_IWUSR) != 0;
    if (!owner_writes) {
        VELMO_TRY(change_mode(old_mode | S_IWUSR));
    }
    if (ReadOnlyToDos(parent, host, status)) {
        const DosError error =
            OnReadOnlyFileSystem(parent) ? dos_write_protected : dos_access_denied;
        if (!owner_writes) {
            (void)change_mode(old_mode);
        }
        return Status::Failure(error);
    }
    return {};
}

bool FolderVolume::QuickOpenFile(const DosPath& path, OpenMode mode, const Examination& examined,
                                 OpenedFile& file) {
    Mapped mapped;
    const bool changes_host =
        mode == OpenMode::read_write && !read_only_ && !shared_->safety.overlay;
    // Opened for writing to be sure it may be written; the writes go to the copy.
    UniqueFd fd = OpenMapped(path, (changes_host ? O_RDWR : O_RDONLY) | file_open_flags, mapped);
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    if (mode == OpenMode::read_write && shared_->safety.overlay && !read_only_) {
        file.read_only_to_dos = examined.valid && examined.path == path &&
                                        examined.generation == shared_->generation &&
                                        StillStands(examined.status, status)
                                    ? std::optional<bool>(examined.read_only)
                                    : ReadOnlyToDosOf(fd.get(), status);
        if (!file.read_only_to_dos) {
            return false;
        }
    }
    file.fd = std::move(fd);
    file.status = status;
    file.host_name = std::move(mapped.host_name);
    file.host_path = std::move(mapped.host_path);
    file.folder = std::move(mapped.folder);
    file.parent_path = std::move(mapped.parent_path);
    // Writing through a handle opened for reading is refused before the disk is asked; on a
    // write-protected disk the error comes with the first write.
    file.write_error = mode != OpenMode::read_write ? dos_access_denied
                       : read_only_                 ? dos_write_protected
                                                    : dos_ok;
    return true;
}

Status FolderVolume::OpenFileThroughParent(const DosPath& path, OpenMode mode, OpenedFile& file) {
    VELMO_ASSIGN_OR_RETURN(auto located, Locate(path));
    const int parent = located.parent.fd;
    const char* host = located.host_name.c_str();
    const bool overlay = shared_->safety.overlay;
    // Writing through a handle opened for reading is refused before the disk is asked.
    DosError write_error = mode == OpenMode::read_write ? dos_ok : dos_access_denied;
    UniqueFd fd;
    if (mode == OpenMode::read_write && !read_only_ && !overlay) {
        // Opened for writing to be sure it may be written; the writes go to the copy.
        fd = UniqueFd(OpenBelow(parent, host, O_RDWR | file_open_flags));
        if (!fd.valid() && errno == EROFS) {
            // DOS allows opening a file for reading and writing on a write-protected disk;
            // the error comes with the first write.
            write_error = dos_write_protected;
        } else if (!fd.valid()) {
            return Status::Failure(FileError(errno));
        }
    } else if (mode == OpenMode::read_write && read_only_) {
        write_error = dos_write_protected;
    }
    if (!fd.valid()) {
        fd = UniqueFd(OpenBelow(parent, host, O_RDONLY | file_open_flags));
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
    if (mode == OpenMode::read_write && overlay && !read_only_) {
        file.read_only_to_dos = ReadOnlyToDos(parent, located.host_name, status);
    }
    file.fd = std::move(fd);
    file.status = status;
    file.parent = located.parent.held;
    file.parent_status = located.parent.status;
    file.host_name = std::move(located.host_name);
    file.host_path = std::move(located.host_path);
    file.write_error = write_error;
    return {};
}

Result<std::unique_ptr<VolumeFile>> FolderVolume::Open(const DosPath& path, OpenMode mode) {
    if (path.empty()) {
        last_examination_ = {};
        return Status::Failure(dos_access_denied);
    }
    const Examination examined = std::exchange(last_examination_, Examination{});
    OpenedFile file;
    if (!QuickOpenFile(path, mode, examined, file)) {
        file = OpenedFile{};
        VELMO_TRY(OpenFileThroughParent(path, mode, file));
    }
    const struct stat& status = file.status;
    DosError write_error = file.write_error;
    const auto overlaid_mode = shared_->modes.find(KeyOf(status));
    const mode_t file_mode =
        overlaid_mode == shared_->modes.end() ? status.st_mode : overlaid_mode->second;
    if (file.read_only_to_dos.value_or(false)) {
        // As the host would answer an open for writing (the file lies on the file system of
        // its directory).
        if (OnReadOnlyFileSystem(file.fd.get())) {
            write_error = dos_write_protected;
        } else {
            return Status::Failure(dos_access_denied);
        }
    }
    // As on DOS, a read-only file does not open for writing, whoever asks (root included).
    if (mode == OpenMode::read_write && (file_mode & S_IWUSR) == 0) {
        return Status::Failure(dos_access_denied);
    }
    FileSetup setup;
    setup.shared = shared_;
    setup.length_bytes = status.st_size;
    if (const auto content = shared_->contents.find(KeyOf(status));
        content != shared_->contents.end()) {
        setup.overlay = UniqueFd(::fcntl(content->second.bytes->get(), F_DUPFD_CLOEXEC, 0));
        struct stat held {};
        if (!setup.overlay.valid() || ::fstat(setup.overlay.get(), &held) != 0) {
            return Status::Failure(dos_general_failure);
        }
        setup.length_bytes = held.st_size;
    }
    setup.parent = std::move(file.parent);
    setup.original = std::move(file.fd);
    setup.parent_status = file.parent_status;
    setup.folder = std::move(file.folder);
    setup.parent_path = std::move(file.parent_path);
    setup.host_name = std::move(file.host_name);
    setup.host_path = std::move(file.host_path);
    setup.opened = status;
    setup.write_error = write_error;
    // O_NONBLOCK stays: it has no effect on a regular file.
    return std::unique_ptr<VolumeFile>(new FolderFile(std::move(setup)));
}

std::vector<OverlaidChange> FolderVolume::OverlaidChanges() {
    last_examination_ = {};
    std::vector<OverlaidChange> changes;
    for (const auto& [key, content] : shared_->contents) {
        std::shared_ptr<UniqueFd> bytes = content.bytes;
        changes.push_back(OverlaidChange{content.host_path, [bytes](int out_fd) -> Status {
                                             if (CopyBytes(bytes->get(), out_fd) != 0) {
                                                 return Status::Failure(dos_general_failure);
                                             }
                                             return {};
                                         }});
    }
    return changes;
}

}  // namespace velmo
