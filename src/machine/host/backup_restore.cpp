#include "machine/host/backup_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "machine/host/backup_directory.h"
#include "machine/host/durable_io.h"
#include "machine/host/rollback_journal.h"
#include "machine/host/vm_disk.h"

namespace velmo {

namespace {

// A manifest larger than this is not one velmo wrote.
constexpr std::size_t manifest_limit_bytes = 64U << 20;
// DigestWith copies whole blocks into a piece of this size, so it has to stay a multiple of
// block_bytes. A block straddling two pieces would be copied past the end of the buffer.
constexpr std::size_t hash_piece_bytes = 1U << 20;
// Taken from the journal class so that the block numbers used as map keys here match the units the
// journals are saved in.
constexpr std::size_t block_bytes = RollbackJournal::block_bytes;

using Block = std::array<std::uint8_t, block_bytes>;
// The bytes an image is to get back, by block number.
using Blocks = std::map<std::uint64_t, Block>;

// Decodes two digits to a byte, high half first: "4a" gives (4 << 4) | 10 = 74. An odd length or a
// character outside 0-9 and a-f, capitals included, gives nothing. An empty string decodes to an
// empty string, so callers check the length themselves.
std::optional<std::string> BytesOfHex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes += static_cast<char>((high << 4) | low);
    }
    return bytes;
}

// The length must match a Digest exactly, because the memcpy below takes digest.size() bytes from
// the decoded string whatever its length.
std::optional<Digest> DigestOf(const nlohmann::json& value) {
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto bytes = BytesOfHex(value.get<std::string>());
    if (!bytes || bytes->size() != Digest{}.size()) {
        return std::nullopt;
    }
    Digest digest{};
    std::memcpy(digest.data(), bytes->data(), digest.size());
    return digest;
}

// One entry of the manifest as velmo writes it, or nothing.
std::optional<BackupObject> ObjectOf(const nlohmann::json& entry) {
    if (!entry.is_object() || !entry.contains("kind") || !entry["kind"].is_string() ||
        !entry.contains("path") || !entry["path"].is_string() || !entry.contains("saves") ||
        !entry["saves"].is_array() || entry["saves"].empty() || !entry.contains("sha256_before") ||
        !entry.contains("sha256_after")) {
        return std::nullopt;
    }
    BackupObject object;
    const auto kind = BackupKindNamed(entry["kind"].get<std::string>());
    const auto before = DigestOf(entry["sha256_before"]);
    const auto after = DigestOf(entry["sha256_after"]);
    if (!kind || !before || !after) {
        return std::nullopt;
    }
    // An older manifest has none: only the "after" hash is the run's.
    const auto before_last =
        entry.contains("sha256_before_last") ? DigestOf(entry["sha256_before_last"]) : after;
    if (!before_last) {
        return std::nullopt;
    }
    object.kind = *kind;
    object.before = *before;
    object.after = *after;
    object.before_last = *before_last;
    object.path = entry["path"].get<std::string>();
    if (entry.contains("path_hex")) {
        const auto bytes = entry["path_hex"].is_string()
                               ? BytesOfHex(entry["path_hex"].get<std::string>())
                               : std::nullopt;
        if (!bytes) {
            return std::nullopt;
        }
        object.path = *bytes;
    }
    if (object.path.empty() || object.path.front() != '/' ||
        object.path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    for (const nlohmann::json& save : entry["saves"]) {
        // A save is a plain name below the backup directory, never a path out of it.
        if (!save.is_string() || !durable::PlainComponents(save.get<std::string>())) {
            return std::nullopt;
        }
        object.saves.push_back(save.get<std::string>());
    }
    return object;
}

// Belongs to the user who restores, or root, and nobody else may write it.
bool Trusted(int fd) {
    // A failing fstat counts as no. Write permission for the group is refused just as it is for
    // others, even when the owner is right.
    struct stat status {};
    return ::fstat(fd, &status) == 0 && (status.st_uid == ::geteuid() || status.st_uid == 0) &&
           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Compares identity, size and both times. The change time is there because a program can set the
// modification time back after a rewrite of equal size, whereas the change time moves on with that
// very call.
bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// "/a/b" gives "/a" and "b", and "/b" gives "/" and "b", since an empty parent could not be
// opened. The path must contain a slash, which ObjectOf ensures.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The bytes of an image as --restore reads and writes them: the file or device itself, or
// for a virtual machine disk the disk its guest sees, through the qemu-nbd the run wrote it
// through (its journals hold the guest's bytes).
class Medium {
public:
    explicit Medium(int fd) : fd_(fd) {}
    explicit Medium(std::unique_ptr<vmdisk::NbdDisk> disk) : disk_(std::move(disk)) {}

    [[nodiscard]] bool Read(std::span<std::uint8_t> bytes, std::uint64_t offset) const {
        return disk_ ? disk_->Read(offset, bytes).ok() : durable::ReadAllAt(fd_, bytes, offset);
    }
    [[nodiscard]] bool Write(std::span<const std::uint8_t> bytes, std::uint64_t offset) const {
        return disk_ ? disk_->Write(offset, bytes).ok() : durable::WriteAllAt(fd_, bytes, offset);
    }
    [[nodiscard]] bool Sync() const { return disk_ ? disk_->Flush() : ::fdatasync(fd_) == 0; }

private:
    int fd_ = -1;
    std::unique_ptr<vmdisk::NbdDisk> disk_;
};

// The SHA-256 of the object as it would be with blocks written over it.
std::optional<Digest> DigestWith(const Medium& medium, std::uint64_t size_bytes,
                                 const Blocks& blocks) {
    Sha256 hash;
    std::vector<std::uint8_t> piece(hash_piece_bytes);
    for (std::uint64_t at = 0; at < size_bytes; at += piece.size()) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size_bytes - at));
        if (!medium.Read(std::span(piece).first(count), at)) {
            return std::nullopt;
        }
        const std::uint64_t end = at + count;
        for (auto block = blocks.lower_bound(at / block_bytes);
             block != blocks.end() && block->first * block_bytes < end; ++block) {
            const std::uint64_t start = block->first * block_bytes;
            std::memcpy(piece.data() + (start - at), block->second.data(), block_bytes);
        }
        hash.Update(std::span(piece).first(count));
    }
    return hash.Final();
}

class Restorer {
public:
    Restorer(std::string directory, std::FILE* report, std::FILE* errors)
        : directory_(std::move(directory)), report_(report), errors_(errors) {}

    // An object that fails does not stop the others, so the non-zero status means that at least
    // one error was met, not that nothing was put back.
    int Run() {
        RunObjects();
        return failed_ ? exit_restore_incomplete : 0;
    }

private:
    void RunObjects() {
        const std::string shown_directory = durable::Shown(directory_);
        directory_fd_ = UniqueFd(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory_fd_.valid()) {
            Error(shown_directory + ": " + std::strerror(errno) + "; nothing put back");
            return;
        }
        const std::string manifest_shown = shown_directory + "/" + std::string(manifest_name);
        int error = 0;
        const std::string manifest_component(manifest_name);
        const UniqueFd manifest_fd = durable::OpenBelow(
            directory_fd_.get(), std::span(&manifest_component, 1), O_RDONLY, error);
        if (!manifest_fd.valid()) {
            Error(manifest_shown + ": cannot be read: " + std::strerror(error) +
                  "; nothing put back");
            return;
        }
        if (!Trusted(directory_fd_.get()) || !Trusted(manifest_fd.get())) {
            Error(manifest_shown +
                  ": belongs to another user or may be written by others; nothing put back");
            return;
        }
        std::string text;
        if (durable::ReadToEnd(manifest_fd.get(), text, manifest_limit_bytes) != 0) {
            Error(manifest_shown + ": cannot be read; nothing put back");
            return;
        }
        nlohmann::json manifest;
        try {
            manifest = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception&) {
            Error(manifest_shown + ": not a backup manifest; nothing put back");
            return;
        }
        if (!manifest.is_object() || !manifest.contains("objects") ||
            !manifest["objects"].is_array()) {
            Error(manifest_shown + ": not a backup manifest; nothing put back");
            return;
        }
        const nlohmann::json& objects = manifest["objects"];
        // The objects are in the order of their last change: the last changed is put back first.
        for (std::size_t i = objects.size(); i-- > 0;) {
            const std::optional<BackupObject> object = ObjectOf(objects[i]);
            if (!object) {
                Error(manifest_shown + ": object " + std::to_string(i + 1) +
                      " is not understood; left as it is");
                continue;
            }
            if (object->kind == BackupKind::folder_file) {
                RestoreFolderFile(*object);
            } else {
                RestoreImage(*object);
            }
        }
    }

    // The flag is set before the stream is looked at, so a null errors stream silences the message
    // but not the exit status.
    void Error(const std::string& line) {
        failed_ = true;
        if (errors_ != nullptr) {
            std::fprintf(errors_, "velmo: %s\n", line.c_str());
        }
    }

    // Leaves failed_ alone: an object that already has its original bytes is reported here and
    // counts as success.
    void Report(const std::string& shown_path, const char* what) const {
        if (report_ != nullptr) {
            std::fprintf(report_, "velmo: %s: %s\n", shown_path.c_str(), what);
        }
    }

    // A saved copy, read-only; invalid (and an error said) when it cannot be trusted.
    UniqueFd OpenSave(const std::string& save, const std::string& shown_path) {
        // The components are opened relative to the directory descriptor, so a save comes from the
        // directory that was checked even if its path has since been renamed.
        const auto components = durable::PlainComponents(save);
        int error = 0;
        UniqueFd fd = components
                          ? durable::OpenBelow(directory_fd_.get(), *components, O_RDONLY, error)
                          : UniqueFd();
        if (!fd.valid()) {
            Error(shown_path + ": its saved copy " + durable::Shown(save) + " cannot be read (" +
                  std::strerror(error) + "); left as it is");
            return UniqueFd();
        }
        struct stat status {};
        // The fstat also supplies the type: a save must be a regular file, so a directory or a
        // device under its name is refused with the same message.
        if (!Trusted(fd.get()) || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            Error(shown_path + ": its saved copy " + durable::Shown(save) +
                  " belongs to another user or may be written by others; left as it is");
            return UniqueFd();
        }
        return fd;
    }

    // Whether the object is to be put back: its digest is the "after" one, or the one before
    // the change of its last save, when the run stopped before that change was final (or the
    // journal beside the image undid it), and then `last_undone` is set. Says what else it is.
    bool NeedsRestore(const BackupObject& object, const std::optional<Digest>& now,
                      const std::string& shown, bool& last_undone) {
        last_undone = false;
        if (!now) {
            Error(shown + ": cannot be read; left as it is");
            return false;
        }
        if (*now == object.before) {
            Report(shown, "already as it was before the run");
            return false;
        }
        if (*now != object.after && *now != object.before_last) {
            Error(shown + ": changed since the run; left as it is");
            return false;
        }
        last_undone = *now != object.after;
        return true;
    }

    void RestoreFolderFile(const BackupObject& object) {
        const std::string shown = durable::Shown(object.path);
        struct stat status {};
        const UniqueFd saved = SavedCopyToRestore(object, shown, status);
        if (!saved.valid()) {
            return;
        }
        const auto [parent, name] = SplitPath(object.path);
        const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string temporary;
        int error = 0;
        UniqueFd copy = parent_fd.valid() ? durable::CreateHidden(parent_fd.get(), "restore", 0600,
                                                                  temporary, error)
                                          : UniqueFd();
        if (!copy.valid()) {
            Error(shown + ": cannot be put back: " +
                  std::strerror(parent_fd.valid() ? error : errno) + "; left as it is");
            return;
        }
        error = FillRestoredCopy(saved.get(), copy, status);
        if (!PutCopyInPlace(shown, parent_fd.get(), name, temporary, status, error)) {
            return;
        }
        const UniqueFd restored(::open(object.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!restored.valid() || Sha256OfFile(restored.get()) != object.before) {
            Error(shown + ": put back, but it does not read back as it was before the run");
            return;
        }
        Report(shown, "put back as it was before the run");
    }

    // The first save of a folder file that is as the run left it, checked whole; nothing (and
    // what was found said) otherwise. status takes the file's status now.
    UniqueFd SavedCopyToRestore(const BackupObject& object, const std::string& shown,
                                struct stat& status) {
        UniqueFd current(
            ::open(object.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!current.valid()) {
            Error(shown + (errno == ENOENT ? ": missing; nothing put back"
                                           : ": changed since the run; left as it is"));
            return {};
        }
        if (::fstat(current.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            Error(shown + ": changed since the run; left as it is");
            return {};
        }
        bool last_undone = false;
        if (!NeedsRestore(object, Sha256OfFile(current.get()), shown, last_undone)) {
            return {};
        }
        // The first save holds the file as it was before the run's first change.
        UniqueFd saved = OpenSave(object.saves.front(), shown);
        if (!saved.valid()) {
            return {};
        }
        if (Sha256OfFile(saved.get()) != object.before) {
            Error(shown + ": its saved copy " + durable::Shown(object.saves.front()) +
                  " is damaged; left as it is");
            return {};
        }
        return saved;
    }

    // The saved bytes into the new copy, with the owner and mode the file has now, synced and
    // closed: 0, or the error that stopped it.
    static int FillRestoredCopy(int saved, UniqueFd& copy, const struct stat& status) {
        int error = durable::CopyWhole(saved, copy.get(), nullptr);
        // The restored file keeps the owner and mode the file has now.
        if (error == 0 && ::fchown(copy.get(), status.st_uid, status.st_gid) != 0) {
            error = errno;
        }
        if (error == 0 && ::fchmod(copy.get(), status.st_mode & 07777) != 0) {
            error = errno;
        }
        if (error == 0 && ::fsync(copy.get()) != 0) {
            error = errno;
        }
        if (copy.Reset() != 0 && error == 0) {
            error = errno;
        }
        return error;
    }

    // The filled copy takes the file's place, unless filling it failed (error) or the file
    // changed meanwhile; false (and why said, the copy removed) when it did not.
    bool PutCopyInPlace(const std::string& shown, int parent_fd, const std::string& name,
                        const std::string& temporary, const struct stat& status, int error) {
        // Another program that changed the file meanwhile keeps its change.
        struct stat again {};
        const bool unchanged =
            ::fstatat(parent_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
            SameFile(status, again);
        if (error == 0 && !unchanged) {
            ::unlinkat(parent_fd, temporary.c_str(), 0);
            Error(shown + ": changed since the run; left as it is");
            return false;
        }
        if (error == 0 && ::renameat(parent_fd, temporary.c_str(), parent_fd, name.c_str()) != 0) {
            error = errno;
        }
        if (error != 0) {
            ::unlinkat(parent_fd, temporary.c_str(), 0);
            Error(shown + ": cannot be put back: " + std::strerror(error) + "; left as it is");
            return false;
        }
        if (const int synced = durable::SyncDirectory(parent_fd); synced != 0) {
            Error(shown +
                  ": put back, but its directory cannot be synced: " + std::strerror(synced));
            return false;
        }
        return true;
    }

    // The blocks the object's journals give back, the last journal applied first; nothing (and
    // an error said) when a journal cannot be read or is not one of this object.
    std::optional<Blocks> BlocksOf(const BackupObject& object, std::uint64_t size_bytes,
                                   const std::string& shown) {
        Blocks blocks;
        // Goes from the newest save to the oldest. If journals 1 and 2 both hold block 5, the
        // bytes of journal 2 go in first and those of journal 1 replace them, leaving what the
        // block held before the first transaction.
        for (auto save = object.saves.rbegin(); save != object.saves.rend(); ++save) {
            const UniqueFd journal = OpenSave(*save, shown);
            if (!journal.valid()) {
                return std::nullopt;
            }
            const auto put = [&](std::uint64_t offset,
                                 std::span<const std::uint8_t> old_bytes) -> Status {
                // The end is tested by subtraction because offset + size could wrap round for a
                // huge offset and look small. Testing offset > size_bytes first keeps the
                // subtraction itself from wrapping.
                if (offset % block_bytes != 0 || old_bytes.size() % block_bytes != 0 ||
                    offset > size_bytes || old_bytes.size() > size_bytes - offset) {
                    return Status::Failure(dos_general_failure);
                }
                // Splits a longer run into single blocks so that journals with different runs can
                // override each other block by block. Three blocks of data at block 8 become the
                // keys 8, 9 and 10.
                for (std::size_t at = 0; at < old_bytes.size(); at += block_bytes) {
                    Block block{};
                    std::memcpy(block.data(), old_bytes.data() + at, block_bytes);
                    // An earlier journal holds older bytes: it is applied later and wins.
                    blocks.insert_or_assign((offset + at) / block_bytes, block);
                }
                return {};
            };
            const Result<JournalInfo> applied = ApplyJournal(journal.get(), put);
            // The size recorded in the journal must equal the image's present size, or the journal
            // belongs to another object or to one that has been resized.
            if (!applied.ok() || applied.value().object_bytes != size_bytes) {
                Error(shown + ": its saved journal " + durable::Shown(*save) +
                      " is damaged or not of this object; left as it is");
                return std::nullopt;
            }
        }
        return blocks;
    }

    // The image's bytes and their count (size_bytes): a virtual machine disk's through a
    // qemu-nbd, as its journals hold the bytes its guest saw; nothing (and why said) when they
    // cannot be had.
    std::optional<Medium> MediumOf(int fd, vmdisk::Format format, bool device, off_t file_size,
                                   bool writable, const std::string& shown,
                                   std::uint64_t& size_bytes) {
        if (format != vmdisk::Format::none) {
            auto served = vmdisk::NbdDisk::Start(
                fd, format, writable ? vmdisk::Access::write : vmdisk::Access::read);
            if (!served.ok()) {
                Error(shown + ": qemu-nbd cannot serve it (" + served.error().text +
                      "; another program may hold it); left as it is");
                return std::nullopt;
            }
            size_bytes = served.value()->size();
            return Medium(std::move(served.value()));
        }
        const off_t end = device ? ::lseek(fd, 0, SEEK_END) : file_size;
        if (end < 0) {
            Error(shown + ": cannot be examined; left as it is");
            return std::nullopt;
        }
        size_bytes = static_cast<std::uint64_t>(end);
        return Medium(fd);
    }

    void RestoreImage(const BackupObject& object) {
        const std::string shown = durable::Shown(object.path);
        struct stat status {};
        if (::stat(object.path.c_str(), &status) != 0) {
            Error(shown + (errno == ENOENT ? ": missing; nothing put back"
                                           : ": cannot be examined; left as it is"));
            return;
        }
        const bool device = S_ISBLK(status.st_mode);
        if (!device && !S_ISREG(status.st_mode)) {
            Error(shown + ": changed since the run; left as it is");
            return;
        }
        UniqueFd fd(::open(object.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
        const bool writable = fd.valid();
        if (!writable) {
            fd = UniqueFd(::open(object.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        }
        struct stat opened {};
        if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != status.st_ino ||
            opened.st_dev != status.st_dev) {
            Error(shown + ": cannot be opened; left as it is");
            return;
        }
        const vmdisk::Format format =
            device ? vmdisk::Format::none
                   : vmdisk::Examine(fd.get(), static_cast<std::uint64_t>(opened.st_size)).format;
        // Another program that has the image open for writing (a virtual machine, another
        // velmo) holds this lock; a virtual machine disk's qemu-nbd takes QEMU's own locks
        // (which one of velmo's would keep out).
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (writable && format == vmdisk::Format::none &&
            ::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) {
            Error(shown + ": another program holds it; left as it is");
            return;
        }
        const std::string journal_path = object.path + std::string(journal_suffix);
        struct stat journal_status {};
        if (!device && ::lstat(journal_path.c_str(), &journal_status) == 0) {
            Error(shown +
                  ": a rollback journal lies beside it (a run was stopped): attach it "
                  "with velmo once to roll it back; left as it is");
            return;
        }
        std::uint64_t size_bytes = 0;
        const std::optional<Medium> medium =
            MediumOf(fd.get(), format, device, opened.st_size, writable, shown, size_bytes);
        if (!medium) {
            return;
        }
        bool last_undone = false;
        if (!NeedsRestore(object, DigestWith(*medium, size_bytes, {}), shown, last_undone)) {
            return;
        }
        if (!writable) {
            Error(shown + ": cannot be written; left as it is");
            return;
        }
        // The image as it was before its last save's change needs the journals before it
        // only (that one may never have been moved in).
        BackupObject applied = object;
        if (last_undone) {
            applied.saves.pop_back();
        }
        const std::optional<Blocks> blocks = BlocksOf(applied, size_bytes, shown);
        if (!blocks) {
            return;
        }
        // Nothing is written unless the journals are known to give back the original.
        if (DigestWith(*medium, size_bytes, *blocks) != object.before) {
            Error(shown + ": its saved journals do not give back its original; left as it is");
            return;
        }
        WriteBlocks(object, *medium, size_bytes, device, *blocks, shown);
    }

    // Writes the blocks back. What the blocks hold now is kept, in memory to put it back when a
    // write fails, and for an image file in a rollback journal beside it too, so that a restore
    // stopped midway is rolled back when velmo next attaches the image.
    void WriteBlocks(const BackupObject& object, const Medium& medium, std::uint64_t size_bytes,
                     bool device, const Blocks& blocks, const std::string& shown) {
        Blocks previous;
        for (const auto& entry : blocks) {
            Block now{};
            if (!medium.Read(now, entry.first * block_bytes)) {
                Error(shown + ": cannot be read; left as it is");
                return;
            }
            previous.emplace(entry.first, now);
        }
        const std::string journal_path = object.path + std::string(journal_suffix);
        std::unique_ptr<RollbackJournal> journal;
        if (!device) {
            auto created = RollbackJournal::Create(journal_path, size_bytes);
            bool saved = created.ok();
            if (saved) {
                journal = std::move(created.value());
                for (const auto& [number, bytes] : previous) {
                    saved =
                        saved && journal->Save(number * block_bytes, bytes, blocks.at(number)).ok();
                }
            }
            if (!saved) {
                journal.reset();
                if (created.ok()) {
                    ::unlink(journal_path.c_str());
                }
                Error(shown + ": its rollback journal cannot be made; left as it is");
                return;
            }
        }
        const auto write = [&medium](const Blocks& which) {
            bool written = true;
            for (const auto& [number, bytes] : which) {
                written = written && medium.Write(bytes, number * block_bytes);
            }
            return written && medium.Sync();
        };
        const bool written = write(blocks);
        const bool original = written && DigestWith(medium, size_bytes, {}) == object.before;
        if (!original && !write(previous)) {
            Error(shown + ": writing it failed, and so did putting back what the run left" +
                  (journal ? ": its journal " + durable::Shown(journal_path) +
                                 " is applied when velmo attaches it"
                           : std::string(": it may be half put back")));
            return;
        }
        if (journal) {
            journal.reset();
            ::unlink(journal_path.c_str());
            (void)durable::SyncDirectoryAt(SplitPath(object.path).first);
        }
        if (!original) {
            Error(shown + (written ? ": put back, but it did not read back as it was before "
                                     "the run; left as the run left it"
                                   : ": cannot be written; left as the run left it"));
            return;
        }
        Report(shown, "put back as it was before the run");
    }

    std::string directory_;
    std::FILE* report_;
    std::FILE* errors_;
    // Stays open for the whole restore, as OpenSave resolves every save against it.
    UniqueFd directory_fd_;
    // Set by Error and never cleared, so a later success does not hide an earlier failure.
    bool failed_ = false;
};

}  // namespace

// Either stream may be null to drop its lines. The result is 0 when no error was met, which
// includes objects that were already as before the run, and exit_restore_incomplete otherwise.
int RestoreBackup(const std::string& directory, std::FILE* report, std::FILE* errors) {
    return Restorer(directory, report, errors).Run();
}

}  // namespace velmo
