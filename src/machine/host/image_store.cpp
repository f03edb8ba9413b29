#include "machine/host/image_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include "machine/host/compressed_image.h"
#include "machine/host/durable_io.h"
#include "machine/host/exit_guard.h"
#include "machine/host/terminal.h"
#include "machine/host/vm_disk.h"

namespace velmo {

namespace {

constexpr std::uint64_t block_bytes = RollbackJournal::block_bytes;
// What an overlaid image is written out in, at a time.
constexpr std::uint64_t copy_chunk_bytes = 1 << 20;
// An ImageDisk file of a floppy is a few MiB at most, however long its comment.
constexpr mode_t imd_copy_mode = 0600;
// The repaired copy of an ImageDisk file: ".velmo-imd-PID-XXXXXX" beside it.
constexpr std::string_view imd_copy_tag = "imd";

// Moves length bytes by repeated calls of step(bytes done so far), as pread and pwrite may move
// fewer than asked; an error or a move of nothing is an I/O error (errno tells which).
template <typename Step>
Status Transfer(std::size_t length, Step step) {
    // A length of 0 succeeds without calling step. A signal that interrupts the call (EINTR)
    // repeats it from the same position, so nothing is skipped or moved twice.
    std::size_t done = 0;
    while (done < length) {
        const ssize_t count = step(done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            if (count == 0) {
                // A return of 0 sets no errno, and the callers print errno in their messages, so
                // it gets a value here. For pread it means that the file ended before the range
                // did.
                errno = EIO;
            }
            return Status::Failure(dos_general_failure);
        }
        done += static_cast<std::size_t>(count);
    }
    return {};
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

// One number for comparing file times: 2 s and 5 ns give 2000000005. The signed 64 bits hold dates
// up to the year 2262.
std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Makes the removal of a journal last through a power loss, since an unlink is a change to the
// directory and not to the file. If the name came back, RecoverJournal would undo a repair that
// was already committed. It is a best effort: a directory that cannot be opened or synced is
// passed over.
void SyncDirectoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::filesystem::path directory = parent.empty() ? std::filesystem::path(".") : parent;
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        (void)::fsync(fd.get());
    }
}

// Makes every directory of path that is missing, readable by the user only.
bool MakeDirectories(const std::string& path) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) {
        return S_ISDIR(existing.st_mode);
    }
    std::string made;
    // Each round takes the path up to the next slash: "/a/b" gives "/a" and then "/a/b". The
    // search starts at at + 1, so a leading slash is not taken for the end of a name.
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t next = path.find('/', at + 1);
        made = path.substr(0, next);
        at = next == std::string::npos ? path.size() : next;
        if (made.empty() || made == "/") {
            continue;
        }
        if (::mkdir(made.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // EEXIST is accepted above even when the name is a plain file, so this last check decides
    // whether the path is really a directory.
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The directory of the journals of block devices, or nothing without a home.
std::string DeviceJournalDirectory() {
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    // A relative XDG_STATE_HOME is ignored, as it would make the place of the journal depend on
    // the working directory, and a later run could not find it. With HOME=/home/u the fallback
    // gives /home/u/.local/state/velmo/journals.
    if (state != nullptr && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            return {};
        }
        base = std::string(home) + "/.local/state";
    }
    return base + "/velmo/journals";
}

// Whether the file open on fd begins with the signature of an ImageDisk file.
bool HasImdSignature(int fd) {
    std::array<std::uint8_t, imd::signature.size()> first{};
    return ::pread(fd, first.data(), first.size(), 0) == static_cast<ssize_t>(first.size()) &&
           imd::HasSignature(first);
}

}  // namespace

Result<std::unique_ptr<ImageStore>, ImageError> ImageStore::Open(std::string path,
                                                                 const RunSafety& safety,
                                                                 unsigned member,
                                                                 std::string_view carried) {
    std::unique_ptr<ImageStore> store(new ImageStore(std::move(path), safety));
    store->archive_member_wanted_ = member;
    const Status opened = store->OpenFile();
    if (!opened.ok()) {
        return ImageError{opened.error(), store->refusal_};
    }
    store->LayOverCarried(carried);
    return store;
}

// What CarriedChanges gives: the file's identity, then each changed block as its number and
// its 512 bytes (zeros past the image's end).
std::string ImageStore::CarriedChanges() const {
    static_assert(std::is_trivially_copyable_v<Identity>);
    if (!to_overlay_ || in_memory_ || imd_ || !archive_member_.empty()) {
        return {};
    }
    std::string carried(reinterpret_cast<const char*>(&identity_), sizeof identity_);
    const auto add = [&carried](std::uint64_t number, std::span<const std::uint8_t> bytes) {
        carried.append(reinterpret_cast<const char*>(&number), sizeof number);
        carried.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        carried.append(block_bytes - bytes.size(), '\0');
    };
    if (compressed_) {
        for (std::uint64_t start = 0; start < packed_sectors_.size(); start += block_bytes) {
            const auto length = static_cast<std::size_t>(
                std::min<std::uint64_t>(block_bytes, packed_sectors_.size() - start));
            const std::span<const std::uint8_t> now =
                std::span(packed_sectors_).subspan(static_cast<std::size_t>(start), length);
            if (!std::equal(now.begin(), now.end(),
                            packed_original_.begin() + static_cast<std::ptrdiff_t>(start))) {
                add(start / block_bytes, now);
            }
        }
    } else {
        for (const auto& [number, held] : overlay_) {
            add(number, held);
        }
    }
    return carried.size() == sizeof identity_ ? std::string() : carried;
}

void ImageStore::LayOverCarried(std::string_view carried) {
    Identity made_on;
    if (!to_overlay_ || in_memory_ || imd_ || !archive_member_.empty() ||
        carried.size() < sizeof made_on) {
        return;
    }
    std::memcpy(&made_on, carried.data(), sizeof made_on);
    if (made_on != identity_) {
        Say("the file changed since the run's earlier item of it: this item does not see the "
            "changes that item made in its private copy");
        return;
    }
    constexpr std::size_t record = sizeof(std::uint64_t) + block_bytes;
    for (std::size_t at = sizeof made_on; at + record <= carried.size(); at += record) {
        std::uint64_t number = 0;
        std::memcpy(&number, carried.data() + at, sizeof number);
        const auto* bytes =
            reinterpret_cast<const std::uint8_t*>(carried.data() + at) + sizeof number;
        if (number >= (size_bytes_ + block_bytes - 1) / block_bytes) {
            continue;
        }
        if (compressed_) {
            const std::uint64_t start = number * block_bytes;
            std::copy_n(bytes, std::min(block_bytes, size_bytes_ - start),
                        packed_sectors_.begin() + static_cast<std::ptrdiff_t>(start));
        } else {
            overlay_[number].assign(bytes, bytes + block_bytes);
        }
    }
}

Result<std::unique_ptr<ImageStore>, ImageError> ImageStore::Open(std::string path, bool read_only) {
    RunSafety safety;
    safety.read_only = read_only;
    return Open(std::move(path), safety);
}

// Such a store does not pass through OpenFile and has no descriptor, overlay or journal. Its
// writes change memory_ at once, and Commit and Rollback return success without doing anything, so
// a write to it cannot be undone.
std::unique_ptr<ImageStore> ImageStore::FromBytes(std::vector<std::uint8_t> bytes, bool read_only) {
    RunSafety safety;
    safety.read_only = read_only;
    std::unique_ptr<ImageStore> store(new ImageStore("(memory)", safety));
    store->in_memory_ = true;
    // The size is taken before the move, which leaves bytes without its contents.
    store->size_bytes_ = bytes.size();
    store->memory_ = std::move(bytes);
    store->writable_ = !read_only;
    return store;
}

ImageStore::~ImageStore() {
    if (imd_changed_) {
        Say("a repair still in progress when velmo ended was undone");
        (void)Rollback();
    }
    if (journal_) {
        Say("a repair still in progress when velmo ended was undone");
        (void)Rollback();
    }
}

void ImageStore::Say(const std::string& text) const {
    if (safety_.messages == nullptr) {
        return;
    }
    FlushConsole();
    std::fprintf(safety_.messages, "velmo: %s: %s\n", path_.c_str(), text.c_str());
    std::fflush(safety_.messages);
}

// Both flags are needed: writable_ stops writes from now on, and protected_for_run_ keeps a later
// OpenFile from granting write access again.
void ImageStore::Protect() {
    writable_ = false;
    protected_for_run_ = true;
}

std::string JournalPathFor(const std::string& path, bool block_device) {
    if (!block_device) {
        return path + std::string(journal_suffix);
    }
    const std::string directory = DeviceJournalDirectory();
    if (directory.empty()) {
        return {};
    }
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::canonical(path, error);
    if (error) {
        absolute = std::filesystem::absolute(path, error);
    }
    std::string name = absolute.lexically_normal().string();
    std::replace(name.begin(), name.end(), '/', '_');
    return directory + "/" + name + std::string(journal_suffix);
}

std::string ImageStore::JournalPathFor(bool block_device) const {
    return velmo::JournalPathFor(path_, block_device);
}

Status ImageStore::OpenFile() {
    const bool may_write = !safety_.read_only && !protected_for_run_;
    VELMO_ASSIGN_OR_RETURN(HostFile file, OpenHostFile(may_write));
    const bool regular = S_ISREG(file.status.st_mode);
    if (regular) {
        const vmdisk::Examined examined =
            vmdisk::Examine(file.fd.get(), static_cast<std::uint64_t>(file.end));
        if (examined.format != vmdisk::Format::none) {
            return OpenVmDisk(std::move(file.fd), file.status, file.end, examined);
        }
    }
    vm_format_ = vmdisk::Format::none;
    const WriteAccess access = TakeWriteAccess(file, may_write);
    const bool same_file = Adopt(std::move(file), access.writable);
    if (regular && HasImdSignature(fd_.get())) {
        return OpenImd(same_file);
    }
    if (regular) {
        VELMO_ASSIGN_OR_RETURN(const bool packed, OpenPacked(same_file));
        if (packed) {
            return {};
        }
    }
    return FinishOpen(same_file, access.locked_by_other);
}

Result<ImageStore::HostFile> ImageStore::OpenHostFile(bool may_write) const {
    HostFile file;
    // Not blocking: a FIFO with no writer would keep the open waiting for ever. It has no end
    // to seek to, below, and is no image.
    if (may_write && !safety_.overlay) {
        file.fd = UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        file.opened_for_writing = file.fd.valid();
    }
    if (!file.fd.valid()) {
        file.fd = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    }
    if (!file.fd.valid() || ::fstat(file.fd.get(), &file.status) != 0) {
        return Status::Failure(dos_drive_not_ready);
    }
    // Reads and writes of an image wait for the disk, as they always do.
    const int flags = ::fcntl(file.fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return Status::Failure(dos_drive_not_ready);
    }
    // A block device tells its size by the end it seeks to, as an image file does.
    file.end = ::lseek(file.fd.get(), 0, SEEK_END);
    if (file.end < 0) {
        return Status::Failure(dos_drive_not_ready);
    }
    return file;
}

bool ImageStore::ModeLetsWrite(const struct stat& status, bool may_write) {
    // A file that grants nobody write permission is write-protected, root included, as a
    // floppy with its tab open is.
    if (!may_write || (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0) {
        return true;
    }
    if (!told_mode_) {
        told_mode_ = true;
        Say("its mode grants nobody write permission: write-protected for this run");
    }
    return false;
}

bool ImageStore::LockedByOther(int fd, bool writable) const {
    // An image member of an archive is read into memory and never written: the archive's other
    // members, drives of the same run, read it as well.
    return durable::LockedByOther(fd, writable && !safety_.overlay && archive_member_wanted_ == 0);
}

ImageStore::WriteAccess ImageStore::TakeWriteAccess(HostFile& file, bool may_write) {
    WriteAccess granted;
    granted.writable = may_write && (safety_.overlay ? ::access(path_.c_str(), W_OK) == 0
                                                     : file.opened_for_writing);
    if (!ModeLetsWrite(file.status, may_write)) {
        granted.writable = false;
    }
    granted.locked_by_other = LockedByOther(file.fd.get(), granted.writable);
    if (granted.locked_by_other && granted.writable) {
        granted.writable = false;
        if (!told_lock_) {
            told_lock_ = true;
            Say(durable::locked_by_other_words);
        }
    }
    if (file.opened_for_writing && !granted.writable) {
        UniqueFd reading(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (reading.valid()) {
            file.fd = std::move(reading);
        }
    }
    return granted;
}

ImageStore::Identity ImageStore::IdentityOf(const struct stat& status, off_t end) {
    return Identity{status.st_dev, status.st_ino, end, Nanoseconds(status.st_mtim),
                    Nanoseconds(status.st_ctim)};
}

bool ImageStore::Adopt(HostFile file, bool writable) {
    const Identity identity = IdentityOf(file.status, file.end);
    const bool same_file = opened_once_ && identity == identity_;
    fd_ = std::move(file.fd);
    DropCache();
    writable_ = writable;
    to_overlay_ = safety_.overlay;
    size_bytes_ = static_cast<std::uint64_t>(file.end);
    identity_ = identity;
    journal_path_ = JournalPathFor(S_ISBLK(file.status.st_mode));
    return same_file;
}

Status ImageStore::OpenImd(bool same_file) {
    const bool was_imd = imd_.has_value();
    opened_once_ = true;
    VELMO_TRY(LoadImd(same_file && was_imd));
    if (writable_ && !to_overlay_) {
        // The repaired file is made beside the image and renamed over it.
        const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
        const std::string folder = parent.empty() ? std::string(".") : parent.string();
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            writable_ = false;
            if (!told_folder_) {
                told_folder_ = true;
                Say("an ImageDisk image is written anew beside itself, and its folder cannot "
                    "be written: write-protected for this run");
            }
        } else if (!was_imd) {
            // The copies a run killed while it wrote them left there.
            const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folder_fd.valid()) {
                durable::RemoveEndedHidden(folder_fd.get(), imd_copy_tag);
            }
        }
    }
    return {};
}

Result<bool> ImageStore::OpenPacked(bool same_file) {
    CompressedImage packed =
        ReadCompressedImage(fd_.get(), compressed_image_limit, archive_member_wanted_);
    if (packed.kind == CompressedImage::Kind::refused) {
        refusal_ = packed.format_name.empty()
                       ? "a " + packed.filter_name + " file: " + packed.refusal
                       : packed.refusal;
        Say(refusal_ + ": not opened");
        return Status::Failure(dos_unknown_media);
    }
    if (packed.kind != CompressedImage::Kind::compressed &&
        packed.kind != CompressedImage::Kind::archived) {
        return false;
    }
    const bool keep = same_file && compressed_ && packed_sectors_ != packed_original_;
    if (!keep) {
        // An ImageDisk file is its disk's sectors.
        std::optional<imd::Disk> disk;
        if (imd::HasSignature(packed.bytes)) {
            Result<imd::Disk, HostError> decoded = imd::Decode(packed.bytes);
            if (!decoded.ok()) {
                refusal_ =
                    (packed.member.empty()
                         ? "an ImageDisk image compressed with " + packed.filter_name
                         : "member " + packed.member + " of a " + packed.format_name + " archive") +
                    ", an ImageDisk image velmo cannot read: " + decoded.error().text;
                Say(refusal_ + ": not opened");
                return Status::Failure(dos_unknown_media);
            }
            disk = std::move(decoded.value());
        }
        if (compressed_) {
            ++generation_;
        }
        packed_imd_file_.clear();
        packed_imd_.reset();
        if (disk) {
            packed_original_ = disk->image;
            packed_imd_file_ = std::move(packed.bytes);
            packed_imd_ = std::move(disk);
        } else {
            packed_original_ = std::move(packed.bytes);
        }
        packed_sectors_ = packed_original_;
    }
    if (!compressed_ && packed.kind == CompressedImage::Kind::archived) {
        Say("member " + packed.member + " of a " + packed.format_name +
            " archive, read into memory: the archive is never written in place, its "
            "repairs change a private copy" +
            (packed.writable ? " (--output DIR writes the repaired archive)"
                             : " (velmo cannot write the archive anew)"));
    } else if (!compressed_) {
        Say("a " + packed.filter_name +
            "-compressed image, read into memory: it is never written in place, its "
            "repairs change a private copy (--output DIR writes the repaired copy)");
    }
    archive_member_ = packed.member;
    archive_format_ = packed.format_name;
    archive_not_scanned_ = std::move(packed.not_scanned);
    archive_other_images_ = std::move(packed.other_images);
    archive_other_numbers_ = std::move(packed.other_numbers);
    archive_member_number_ = packed.member_number;
    compressed_ = true;
    compressed_filter_ = packed.filter;
    to_overlay_ = true;
    size_bytes_ = packed_sectors_.size();
    opened_once_ = true;
    return true;
}

std::vector<std::uint8_t> ImageStore::PackedAsStored() const {
    return packed_imd_ ? imd::Encode(packed_imd_file_, *packed_imd_, packed_sectors_)
                       : packed_sectors_;
}

Status ImageStore::OpenVmDisk(UniqueFd fd, const struct stat& status, off_t end,
                              const vmdisk::Examined& examined) {
    if (!examined.refusal.empty()) {
        refusal_ = examined.refusal;
        Say(refusal_ + ": not opened");
        return Status::Failure(dos_unknown_media);
    }
    const bool may_write = !safety_.read_only && !protected_for_run_;
    bool writable = may_write && ::access(path_.c_str(), W_OK) == 0;
    if (!ModeLetsWrite(status, may_write)) {
        writable = false;
    }
    VELMO_ASSIGN_OR_RETURN(writable, ServeVmDisk(fd.get(), examined.format, writable));
    UniqueFd reading(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (reading.valid()) {
        fd = std::move(reading);
    }
    const Identity identity = IdentityOf(status, end);
    const bool same_file = opened_once_ && identity == identity_ && vm_format_ == examined.format;
    fd_ = std::move(fd);
    DropCache();
    writable_ = writable;
    to_overlay_ = safety_.overlay;
    size_bytes_ = nbd_->size();
    identity_ = identity;
    vm_format_ = examined.format;
    journal_path_ = JournalPathFor(false);
    return FinishOpen(same_file, false);
}

Result<bool> ImageStore::ServeVmDisk(int fd, vmdisk::Format format, bool writable) {
    // velmo takes no lock of its own on the disk: its qemu-nbd locks it, as every program of
    // QEMU's does, and a lock of velmo's would keep its own qemu-nbd out. Another program that
    // holds the disk (a virtual machine running from it, another velmo's qemu-nbd) holds
    // QEMU's lock on it, which a query for any lock finds: velmo's qemu-nbd then reads the disk
    // without the lock, and nothing is written in this run.
    const bool serve_writable = writable && !safety_.overlay;
    bool held = LockedByOther(fd, false);
    Result<std::unique_ptr<vmdisk::NbdDisk>, HostError> served =
        HostError{"another program holds it"};
    if (!held) {
        served = vmdisk::NbdDisk::Start(
            fd, format, serve_writable ? vmdisk::Access::write : vmdisk::Access::read);
        if (!served.ok() && serve_writable) {
            // It cannot be opened for writing (a qcow2 marked corrupt is opened read-only
            // only): it is read only.
            served = vmdisk::NbdDisk::Start(fd, format, vmdisk::Access::read);
            if (served.ok()) {
                writable = false;
                Protect();
                if (!told_lock_) {
                    told_lock_ = true;
                    Say("qemu-nbd cannot open it for writing (another program, a virtual "
                        "machine, may hold it; qemu-nbd's lines tell why): write-protected for "
                        "this run");
                }
            }
        }
        // Another program took it while the server started.
        held = !served.ok() && LockedByOther(fd, false);
    }
    if (held) {
        served = vmdisk::NbdDisk::Start(fd, format, vmdisk::Access::read_unlocked);
        if (served.ok()) {
            writable = false;
            Protect();
            if (!told_lock_) {
                told_lock_ = true;
                Say("in use by another program (a virtual machine or another velmo), so qemu-nbd "
                    "cannot open it for writing: read without QEMU's lock, write-protected for "
                    "this run");
            }
        }
    }
    if (!served.ok() && !vmdisk::ServerInstalled()) {
        // Without its server velmo reads no such disk: a format it cannot read.
        refusal_ = std::string(vmdisk::DisplayName(format)) +
                   " disk, which velmo reads through qemu-nbd (package qemu-utils), not found";
        Say(refusal_);
        return Status::Failure(dos_unknown_media);
    }
    if (!served.ok()) {
        Say("qemu-nbd cannot serve it (" + served.error().text + ")");
        return Status::Failure(dos_drive_not_ready);
    }
    nbd_ = std::move(served.value());
    return writable;
}

Status ImageStore::FinishOpen(bool same_file, bool locked_by_other) {
    if (compressed_) {
        // Another image was copied over the compressed one.
        compressed_ = false;
        archive_member_.clear();
        archive_format_.clear();
        archive_not_scanned_.clear();
        archive_other_images_.clear();
        archive_other_numbers_.clear();
        packed_original_.clear();
        packed_sectors_.clear();
        packed_imd_.reset();
        packed_imd_file_.clear();
        ++generation_;
    }
    if (imd_) {
        // Another image was copied over the ImageDisk file.
        imd_.reset();
        imd_file_.clear();
        imd_sectors_.clear();
        imd_changed_ = false;
        ++generation_;
    }
    if (opened_once_) {
        // The next change compares the image with what the run's last commit left.
        check_before_ = true;
    }
    opened_once_ = true;
    // The overlay holds what this run made of the file; a file changed since is another image.
    if (same_file && !overlay_.empty()) {
        return {};
    }
    if (!overlay_.empty()) {
        overlay_.clear();
        ++generation_;
    }
    RecoverJournal(locked_by_other);
    return {};
}

void ImageStore::RecoverJournal(bool locked_by_other) {
    if (journal_path_.empty()) {
        return;
    }
    struct stat status {};
    if (::lstat(journal_path_.c_str(), &status) != 0) {
        return;
    }
    const std::string& journal = journal_path_;
    if (!S_ISREG(status.st_mode)) {
        Say(journal + " is no rollback journal (not a regular file): it is left in place, and " +
            "the image is write-protected for this run");
        Protect();
        return;
    }
    UniqueFd journal_fd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!journal_fd.valid()) {
        Say(journal + " cannot be read (" + ErrorText(errno) + "): it is left in place, and " +
            "the image is write-protected for this run");
        Protect();
        return;
    }
    auto checked = ApplyJournal(
        journal_fd.get(), [](std::uint64_t, std::span<const std::uint8_t>) { return Status(); });
    if (!checked.ok()) {
        Say(journal + " cannot be read as a rollback journal: it is left in place, and the " +
            "image is write-protected for this run");
        Protect();
        return;
    }
    if (checked.value().started && checked.value().object_bytes != size_bytes_) {
        Say(journal + " was made for an image of " + std::to_string(checked.value().object_bytes) +
            " bytes, not of this one's " + std::to_string(size_bytes_) +
            ": it is left in place, and the image is write-protected for this run");
        Protect();
        return;
    }
    if (!JournalFitsImage(journal_fd.get())) {
        return;
    }
    const auto into_overlay = [this](std::uint64_t offset, std::span<const std::uint8_t> old) {
        overlay_[offset / block_bytes] = std::vector<std::uint8_t>(old.begin(), old.end());
        return Status();
    };
    if (locked_by_other) {
        // The repair of another program, still in progress: not this run's to undo.
        (void)ApplyJournal(journal_fd.get(), into_overlay);
        ++generation_;
        Say(journal + " belongs to a repair in progress in another program: this run sees the " +
            "image as it was before that repair, and the journal is left in place");
        return;
    }
    if (writable_ && !to_overlay_) {
        auto applied = ApplyJournal(
            journal_fd.get(), [this](std::uint64_t offset, std::span<const std::uint8_t> old) {
                return PutBack(offset, old);
            });
        ++generation_;
        if (!applied.ok() || !SyncImage()) {
            Say("a repair interrupted in an earlier run could not be undone from " + journal +
                ": it is left in place, and the image is write-protected for this run");
            Protect();
            return;
        }
        ::unlink(journal.c_str());
        SyncDirectoryOf(journal);
        Say("a repair interrupted in an earlier run was undone from " + journal);
        return;
    }
    (void)ApplyJournal(journal_fd.get(), into_overlay);
    ++generation_;
    Say("a repair interrupted in an earlier run is undone in this run's view only (the image " +
        std::string("is not written in this run); ") + journal + " is left in place");
}

bool ImageStore::JournalFitsImage(int journal_fd) {
    // A journal is put back only onto the disk it was written for: another disk copied over
    // the image since, or put in the drive, holds other bytes where the repair wrote.
    auto fits =
        JournalFits(journal_fd, [this](std::uint64_t offset, std::span<std::uint8_t> block) {
            return ReadBlocks(offset, block);
        });
    if (fits.ok() && fits.value()) {
        return true;
    }
    Say(journal_path_ +
        (fits.ok() ? std::string(" was written for another disk than the one now here (the "
                                 "blocks it names hold neither what the interrupted repair "
                                 "found nor what it wrote)")
                   : std::string(" cannot be checked against the image")) +
        ": nothing of it is put back, it is left in place, and the image is write-protected "
        "for this run");
    Protect();
    return false;
}

Status ImageStore::Reopen() {
    if (in_memory_) {
        return {};
    }
    if (journal_ || imd_changed_) {
        (void)Commit();
    }
    // Its qemu-nbd ends and releases the disk's locks before another is started.
    nbd_.reset();
    // The lock belongs to the open file: it goes with the old descriptor, so that the new one
    // can take it.
    fd_.Reset();
    return OpenFile();
}

Status ImageStore::ReadFile(std::uint64_t offset, std::span<std::uint8_t> bytes) {
    if (nbd_) {
        return nbd_->Read(offset, bytes);
    }
    return Transfer(bytes.size(), [&](std::size_t done) {
        return ::pread(fd_.get(), bytes.data() + done, bytes.size() - done,
                       static_cast<off_t>(offset + done));
    });
}

// Lays the held blocks over bytes just read from the file. With B for block_bytes, a read of B
// bytes at offset B/2 visits block 0, from B/2 to B, and block 1, from B to 3B/2. Blocks that are
// not held keep the file's bytes.
void ImageStore::PatchFromOverlay(std::uint64_t offset, std::span<std::uint8_t> bytes) const {
    if (overlay_.empty() || bytes.empty()) {
        return;
    }
    const std::uint64_t end = offset + bytes.size();
    for (auto block = overlay_.lower_bound(offset / block_bytes);
         block != overlay_.end() && block->first * block_bytes < end; ++block) {
        const std::uint64_t start = block->first * block_bytes;
        const std::uint64_t from = std::max(start, offset);
        const std::uint64_t to = std::min(start + block_bytes, end);
        std::copy(block->second.begin() + static_cast<std::ptrdiff_t>(from - start),
                  block->second.begin() + static_cast<std::ptrdiff_t>(to - start),
                  bytes.begin() + static_cast<std::ptrdiff_t>(from - offset));
    }
}

Status ImageStore::WriteOverlay(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const std::uint64_t end = offset + bytes.size();
    for (std::uint64_t block = offset / block_bytes; block * block_bytes < end; ++block) {
        const std::uint64_t start = block * block_bytes;
        auto held = overlay_.find(block);
        // The first write to a block loads all of it from the file, so that a partial write keeps
        // the bytes around it. The last block of the image may be short and is filled up with
        // zeros. A block already held, by an earlier write or by RecoverJournal, is built upon as
        // it stands.
        if (held == overlay_.end()) {
            std::vector<std::uint8_t> old(block_bytes, 0);
            const std::uint64_t length = std::min(block_bytes, size_bytes_ - start);
            VELMO_TRY(ReadFile(start, std::span(old).first(static_cast<std::size_t>(length))));
            held = overlay_.emplace(block, std::move(old)).first;
        }
        const std::uint64_t from = std::max(start, offset);
        const std::uint64_t to = std::min(start + block_bytes, end);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from - offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(to - offset),
                  held->second.begin() + static_cast<std::ptrdiff_t>(from - start));
    }
    return {};
}

Status ImageStore::ReadCached(std::uint64_t offset, std::span<std::uint8_t> bytes) {
    if (bytes.size() > cache_block_bytes) {
        return ReadFile(offset, bytes);
    }
    if (!cache_) {
        cache_ = std::make_unique<std::array<CachedBlock, cache_slots>>();
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t at = offset + done;
        const std::uint64_t number = at / cache_block_bytes;
        CachedBlock& block = (*cache_)[number % cache_slots];
        if (block.number != number) {
            const std::uint64_t start = number * cache_block_bytes;
            const auto length = static_cast<std::size_t>(
                std::min<std::uint64_t>(cache_block_bytes, size_bytes_ - start));
            block.number = no_block;
            VELMO_TRY(ReadFile(start, std::span(block.bytes).first(length)));
            block.number = number;
            block.length = length;
        }
        const auto within = static_cast<std::size_t>(at - number * cache_block_bytes);
        const std::size_t count = std::min(bytes.size() - done, block.length - within);
        std::copy_n(block.bytes.begin() + static_cast<std::ptrdiff_t>(within), count,
                    bytes.begin() + static_cast<std::ptrdiff_t>(done));
        done += count;
    }
    return {};
}

void ImageStore::UpdateCache(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!cache_ || bytes.empty()) {
        return;
    }
    const auto update = [offset, bytes](CachedBlock& block) {
        const std::uint64_t start = block.number * cache_block_bytes;
        const std::uint64_t from = std::max(start, offset);
        const std::uint64_t to = std::min(start + block.length, offset + bytes.size());
        if (from < to) {
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from - offset), to - from,
                        block.bytes.begin() + static_cast<std::ptrdiff_t>(from - start));
        }
    };
    // A block of the cache lies in the slot of its number: the blocks of a short read are
    // looked for in their own slots alone.
    const std::uint64_t first = offset / cache_block_bytes;
    const std::uint64_t last = (offset + bytes.size() - 1) / cache_block_bytes;
    if (last - first < cache_slots) {
        for (std::uint64_t number = first; number <= last; ++number) {
            CachedBlock& block = (*cache_)[number % cache_slots];
            if (block.number == number) {
                update(block);
            }
        }
        return;
    }
    for (CachedBlock& block : *cache_) {
        if (block.number != no_block) {
            update(block);
        }
    }
}

void ImageStore::DropCache() {
    if (cache_) {
        for (CachedBlock& block : *cache_) {
            block.number = no_block;
        }
    }
}

Status ImageStore::Read(std::uint64_t offset, std::span<std::uint8_t> bytes) {
    return ReadAs(offset, bytes, true);
}

Status ImageStore::ReadThrough(std::uint64_t offset, std::span<std::uint8_t> bytes) {
    return ReadAs(offset, bytes, false);
}

Status ImageStore::ReadAs(std::uint64_t offset, std::span<std::uint8_t> bytes, bool cached) {
    if (offset > size_bytes_ || bytes.size() > size_bytes_ - offset) {
        return Status::Failure(dos_general_failure);
    }
    bytes_read_ += bytes.size();
    if (imd_) {
        std::copy_n(imd_sectors_.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(),
                    bytes.begin());
        return {};
    }
    if (in_memory_) {
        std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(),
                    bytes.begin());
        return {};
    }
    if (compressed_) {
        std::copy_n(packed_sectors_.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(),
                    bytes.begin());
        return {};
    }
    if (cached) {
        VELMO_TRY(ReadCached(offset, bytes));
    } else {
        VELMO_TRY(ReadFile(offset, bytes));
        UpdateCache(offset, bytes);
    }
    PatchFromOverlay(offset, bytes);
    return {};
}

Status ImageStore::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!writable_) {
        return Status::Failure(dos_write_protected);
    }
    if (offset > size_bytes_ || bytes.size() > size_bytes_ - offset) {
        return Status::Failure(dos_general_failure);
    }
    ++writes_;
    if (bytes.empty()) {
        return {};
    }
    if (in_memory_) {
        std::copy(bytes.begin(), bytes.end(),
                  memory_.begin() + static_cast<std::ptrdiff_t>(offset));
        return {};
    }
    if (compressed_) {
        std::copy(bytes.begin(), bytes.end(),
                  packed_sectors_.begin() + static_cast<std::ptrdiff_t>(offset));
        return {};
    }
    if (imd_) {
        std::copy(bytes.begin(), bytes.end(),
                  imd_sectors_.begin() + static_cast<std::ptrdiff_t>(offset));
        if (!to_overlay_ && !imd_changed_) {
            // A repair in progress, as a transaction of a raw image is.
            exit_guard::EnterCritical();
            imd_changed_ = true;
        }
        return {};
    }
    if (to_overlay_) {
        return WriteOverlay(offset, bytes);
    }
    if (!journal_) {
        VELMO_TRY(BeginTransaction());
    }
    if (!JournalWrite(offset, bytes).ok()) {
        Say("the rollback journal " + journal_path_ + " could not be written (" + ErrorText(errno) +
            "): the repair in progress was undone");
        (void)Rollback();
        return Status::Failure(dos_general_failure);
    }
    const Status written = WriteImage(offset, bytes);
    if (written.ok()) {
        UpdateCache(offset, bytes);
    } else {
        DropCache();
    }
    if (!written.ok()) {
        Say("a write failed (" + ErrorText(errno) + "): the repair in progress was undone");
        (void)Rollback();
        return written;
    }
    return {};
}

Status ImageStore::BeginTransaction() {
    // The digests are for the backup: without one, the image is not read whole.
    if (safety_.backups != nullptr && (!before_ || check_before_)) {
        const std::optional<Digest> now = DigestOfImage();
        if (!now) {
            return Status::Failure(dos_general_failure);
        }
        // After a reopen the file may be another image: its "before" is what it holds now.
        const std::optional<Digest>& expected = last_after_ ? last_after_ : before_;
        if (!before_ || *now != *expected) {
            before_ = now;
        }
        check_before_ = false;
    }
    exit_guard::EnterCritical();
    const std::string directory = std::filesystem::path(journal_path_).parent_path().string();
    errno = 0;
    if (!journal_path_.empty() && MakeDirectories(directory.empty() ? "." : directory)) {
        auto created = RollbackJournal::Create(journal_path_, size_bytes_);
        if (created.ok()) {
            journal_ = std::move(created.value());
            return {};
        }
    }
    const int error = errno != 0 ? errno : ENOENT;
    exit_guard::LeaveCritical();
    Say("the rollback journal " +
        (journal_path_.empty() ? std::string("(no home)") : journal_path_) +
        " cannot be created (" + ErrorText(error) + "): write-protected for the rest of this run");
    Protect();
    return Status::Failure(dos_write_protected);
}

Status ImageStore::ReadBlocks(std::uint64_t offset, std::span<std::uint8_t> blocks) {
    std::fill(blocks.begin(), blocks.end(), std::uint8_t{0});
    const std::uint64_t present =
        offset >= size_bytes_ ? 0 : std::min<std::uint64_t>(blocks.size(), size_bytes_ - offset);
    return ReadFile(offset, blocks.first(static_cast<std::size_t>(present)));
}

Status ImageStore::JournalWrite(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const std::uint64_t start = offset / block_bytes * block_bytes;
    const std::uint64_t end = (offset + bytes.size() + block_bytes - 1) / block_bytes * block_bytes;
    std::vector<std::uint8_t> old(static_cast<std::size_t>(end - start));
    VELMO_TRY(ReadBlocks(start, old));
    std::vector<std::uint8_t> written = old;
    std::copy(bytes.begin(), bytes.end(),
              written.begin() + static_cast<std::ptrdiff_t>(offset - start));
    return journal_->Save(start, old, written);
}

Status ImageStore::PutBack(std::uint64_t offset, std::span<const std::uint8_t> old_bytes) {
    if (offset >= size_bytes_) {
        return Status::Failure(dos_general_failure);
    }
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(old_bytes.size(), size_bytes_ - offset));
    // A block saved but not yet overwritten (the write that failed was to come) is left alone:
    // only what differs is written back.
    std::vector<std::uint8_t> now(length);
    if (ReadFile(offset, now).ok() && std::equal(now.begin(), now.end(), old_bytes.begin())) {
        return {};
    }
    DropCache();
    return WriteImage(offset, old_bytes.first(length));
}

Status ImageStore::WriteImage(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (nbd_) {
        return nbd_->Write(offset, bytes);
    }
    return Transfer(bytes.size(), [&](std::size_t done) {
        return ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(offset + done));
    });
}

bool ImageStore::SyncImage() {
    if (nbd_) {
        return nbd_->Flush();
    }
    return ::fdatasync(fd_.get()) == 0;
}

std::optional<Digest> ImageStore::DigestOfImage() {
    if (!nbd_) {
        return Sha256OfFile(fd_.get());
    }
    // The disk the guest sees, read through its server.
    Sha256 digest;
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t at = 0; at < size_bytes_; at += copy_chunk_bytes) {
        chunk.resize(static_cast<std::size_t>(std::min(copy_chunk_bytes, size_bytes_ - at)));
        if (!nbd_->Read(at, chunk).ok()) {
            return std::nullopt;
        }
        digest.Update(chunk);
    }
    return digest.Final();
}

// Comes last in Commit and Rollback, since both read the journal through journal_->fd() until
// then. It drops the object; removing the file is up to the caller.
void ImageStore::EndTransaction() {
    journal_.reset();
    exit_guard::LeaveCritical();
}

Status ImageStore::Commit() {
    if (imd_) {
        return CommitImd();
    }
    if (!journal_) {
        return {};
    }
    if (!SyncImage()) {
        Say("the image could not be synced (" + ErrorText(errno) +
            "): the repair in progress was undone");
        (void)Rollback();
        return Status::Failure(dos_general_failure);
    }
    // A transaction that put every block back as it was (an attribute cleared and restored)
    // changed nothing.
    bool changed = false;
    auto compared = ApplyJournal(
        journal_->fd(), [this, &changed](std::uint64_t offset, std::span<const std::uint8_t> old) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(old.size(), size_bytes_ - offset));
            std::vector<std::uint8_t> now(length);
            VELMO_TRY(ReadFile(offset, now));
            if (!std::equal(now.begin(), now.end(), old.begin())) {
                changed = true;
            }
            return Status();
        });
    if (!compared.ok()) {
        changed = true;
    }
    if (changed && safety_.backups != nullptr) {
        const std::optional<Digest> after = DigestOfImage();
        if (!after || !before_) {
            Say("the image could not be read back: the repair in progress was undone");
            (void)Rollback();
            return Status::Failure(dos_general_failure);
        }
        const Status taken =
            safety_.backups->TakeJournal(path_, BackupKind::image, journal_path_, *before_, *after);
        if (!taken.ok()) {
            Say("the journal of the repair could not be kept in the run's backup: the repair "
                "was undone");
            (void)Rollback();
            return taken;
        }
        // The backup has it: a journal still beside the image would undo the repair at the
        // next attach.
        ::unlink(journal_path_.c_str());
        last_after_ = after;
    } else {
        ::unlink(journal_path_.c_str());
    }
    SyncDirectoryOf(journal_path_);
    EndTransaction();
    return {};
}

Status ImageStore::Rollback() {
    if (imd_) {
        if (imd_changed_) {
            imd_sectors_ = imd_->image;
            imd_changed_ = false;
            ++generation_;
            exit_guard::LeaveCritical();
        }
        return {};
    }
    if (!journal_) {
        return {};
    }
    DropCache();
    auto applied = ApplyJournal(journal_->fd(),
                                [this](std::uint64_t offset, std::span<const std::uint8_t> old) {
                                    return PutBack(offset, old);
                                });
    const bool undone = applied.ok() && SyncImage();
    ++generation_;
    if (undone) {
        ::unlink(journal_path_.c_str());
        SyncDirectoryOf(journal_path_);
    } else {
        Say("the repair in progress could not be undone: " + journal_path_ +
            " is left for the next run to undo, and the image is write-protected for the rest " +
            "of this run");
        Protect();
    }
    EndTransaction();
    return undone ? Status() : Status::Failure(dos_general_failure);
}

std::vector<OverlaidChange> ImageStore::OverlaidChanges() {
    if (compressed_) {
        if (packed_sectors_ == packed_original_ || !archive_member_.empty()) {
            return {};
        }
        OverlaidChange change;
        change.relative_path = std::filesystem::path(path_).filename().string();
        change.write_whole = [this](int out_fd) -> Status {
            return WriteCompressedImage(out_fd, compressed_filter_, PackedAsStored());
        };
        return {std::move(change)};
    }
    if (imd_) {
        if (imd_sectors_ == imd_->image) {
            return {};
        }
        OverlaidChange change;
        change.relative_path = std::filesystem::path(path_).filename().string();
        change.write_whole = [this](int out_fd) -> Status {
            const std::vector<std::uint8_t> encoded = imd::Encode(imd_file_, *imd_, imd_sectors_);
            errno = durable::WriteAll(out_fd, encoded);
            return errno == 0 ? Status() : Status::Failure(dos_general_failure);
        };
        return {std::move(change)};
    }
    if (in_memory_ || overlay_.empty()) {
        return {};
    }
    bool differs = false;
    for (const auto& [block, held] : overlay_) {
        const std::uint64_t start = block * block_bytes;
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, size_bytes_ - start));
        std::vector<std::uint8_t> now(length);
        if (!ReadFile(start, now).ok() || !std::equal(now.begin(), now.end(), held.begin())) {
            differs = true;
            break;
        }
    }
    if (!differs) {
        return {};
    }
    OverlaidChange change;
    change.relative_path = std::filesystem::path(path_).filename().string();
    if (vm_format_ != vmdisk::Format::none) {
        // The disk the guest sees, as a raw image: named so, not as the format it came in.
        change.relative_path += ".img";
    }
    change.write_whole = [this](int out_fd) -> Status {
        std::vector<std::uint8_t> chunk;
        for (std::uint64_t at = 0; at < size_bytes_; at += copy_chunk_bytes) {
            chunk.resize(static_cast<std::size_t>(std::min(copy_chunk_bytes, size_bytes_ - at)));
            VELMO_TRY(ReadFile(at, chunk));
            PatchFromOverlay(at, chunk);
            VELMO_TRY(Transfer(chunk.size(), [&](std::size_t done) {
                return ::pwrite(out_fd, chunk.data() + done, chunk.size() - done,
                                static_cast<off_t>(at + done));
            }));
        }
        return {};
    };
    return {std::move(change)};
}

Status ImageStore::LoadImd(bool keep_changes) {
    if (keep_changes && to_overlay_ && imd_sectors_ != imd_->image) {
        // The overlay holds what this run made of the file, and the file is the one it was.
        size_bytes_ = imd_sectors_.size();
        return {};
    }
    const bool had_changes = imd_ && imd_sectors_ != imd_->image;
    if (static_cast<std::uint64_t>(identity_.size) > imd::file_limit) {
        refusal_ = "an ImageDisk file of " + std::to_string(identity_.size) +
                   " bytes, more than any floppy's";
        Say(refusal_ + ": not attached");
        return Status::Failure(dos_unknown_media);
    }
    std::vector<std::uint8_t> file(static_cast<std::size_t>(identity_.size));
    VELMO_TRY(ReadFile(0, file));
    Result<imd::Disk, HostError> decoded = imd::Decode(file);
    if (!decoded.ok()) {
        refusal_ =
            "an ImageDisk image that is no standard floppy velmo can read: " + decoded.error().text;
        Say(refusal_);
        return Status::Failure(dos_unknown_media);
    }
    imd_file_ = std::move(file);
    imd_ = std::move(decoded.value());
    imd_sectors_ = imd_->image;
    size_bytes_ = imd_sectors_.size();
    if (had_changes) {
        ++generation_;
    }
    return {};
}

Status ImageStore::CommitImd() {
    if (!imd_changed_) {
        return {};
    }
    if (imd_sectors_ == imd_->image) {
        // Every sector was put back as it was: nothing to write.
        imd_changed_ = false;
        exit_guard::LeaveCritical();
        return {};
    }
    const std::vector<std::uint8_t> encoded = imd::Encode(imd_file_, *imd_, imd_sectors_);
    const Status replaced = ReplaceImd(encoded);
    if (!replaced.ok()) {
        Say("the repaired image could not take its place (" + ErrorText(errno) +
            "): the repair in progress was undone, the image is as it was");
        (void)Rollback();
        return replaced;
    }
    if (Result<imd::Disk, HostError> decoded = imd::Decode(encoded); decoded.ok()) {
        imd_file_ = encoded;
        imd_ = std::move(decoded.value());
    }
    imd_sectors_ = imd_->image;
    imd_changed_ = false;
    exit_guard::LeaveCritical();
    return {};
}

Status ImageStore::ReplaceImd(const std::vector<std::uint8_t>& encoded) {
    const std::filesystem::path image(path_);
    const std::filesystem::path parent = image.parent_path();
    const std::string name = image.filename().string();
    UniqueFd folder(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat original {};
    struct stat named {};
    if (!folder.valid() || ::fstat(fd_.get(), &original) != 0 ||
        ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return Status::Failure(dos_general_failure);
    }
    // The file under the name must still be the one read, unchanged.
    if (named.st_dev != original.st_dev || named.st_ino != original.st_ino ||
        Nanoseconds(original.st_mtim) != identity_.modified_ns ||
        original.st_size != identity_.size) {
        errno = ESTALE;
        return Status::Failure(dos_general_failure);
    }
    UniqueFd copy;
    std::string temporary;
    VELMO_TRY(WriteImdCopy(folder.get(), encoded, original, copy, temporary));
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) != 0) {
        const int failure = errno;
        copy.Reset();
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        errno = failure;
        return Status::Failure(dos_general_failure);
    }
    (void)durable::SyncDirectory(folder.get());
    AdoptReplacedImd(folder.get(), name, copy);
    DropCache();
    return {};
}

Status ImageStore::WriteImdCopy(int folder, const std::vector<std::uint8_t>& encoded,
                                const struct stat& original, UniqueFd& copy,
                                std::string& temporary) {
    int error = 0;
    copy = durable::CreateHidden(folder, durable::OwnTag(imd_copy_tag), imd_copy_mode, temporary,
                                 error);
    if (!copy.valid()) {
        errno = error;
        return Status::Failure(dos_general_failure);
    }
    const auto drop = [&](int failure) {
        copy.Reset();
        ::unlinkat(folder, temporary.c_str(), 0);
        errno = failure;
        return Status::Failure(dos_general_failure);
    };
    if ((error = durable::WriteAll(copy.get(), encoded)) != 0) {
        return drop(error);
    }
    // The owner first: changing it clears the set-id bits the mode then gives back.
    if (::fchown(copy.get(), original.st_uid, original.st_gid) != 0 &&
        !(errno == EPERM && original.st_uid == ::geteuid())) {
        return drop(errno);
    }
    if (::fchmod(copy.get(), original.st_mode & 07777) != 0 || ::fsync(copy.get()) != 0) {
        return drop(errno);
    }
    if (safety_.backups != nullptr) {
        const std::optional<Digest> before = Sha256OfFile(fd_.get());
        if (!before) {
            return drop(errno);
        }
        if (!safety_.backups
                 ->SaveFile(std::filesystem::absolute(path_).string(), fd_.get(), *before,
                            Sha256Of(encoded))
                 .ok()) {
            Say("its original could not be kept in the run's backup");
            return drop(EIO);
        }
    }
    return {};
}

void ImageStore::AdoptReplacedImd(int folder, const std::string& name, const UniqueFd& copy) {
    // The lock goes with the old file: the new one is opened and locked in its place.
    struct stat made {};
    (void)::fstat(copy.get(), &made);
    UniqueFd reopened(::openat(folder, name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
    struct stat now {};
    if (reopened.valid() && ::fstat(reopened.get(), &now) == 0 && now.st_ino == made.st_ino &&
        now.st_dev == made.st_dev) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        (void)::fcntl(reopened.get(), F_OFD_SETLK, &lock);
        fd_ = std::move(reopened);
        identity_ = Identity{now.st_dev, now.st_ino, now.st_size, Nanoseconds(now.st_mtim),
                             Nanoseconds(now.st_ctim)};
    } else {
        // Another file took the name at once: the run writes this image no more.
        Say("another file took its place as it was written: write-protected for the rest of "
            "this run");
        Protect();
    }
}

}  // namespace velmo
