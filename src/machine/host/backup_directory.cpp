#include "machine/host/backup_directory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "machine/host/durable_io.h"
#include "machine/host/rollback_journal.h"
#include "machine/host/terminal.h"

namespace velmo {

namespace {

// Directories and files are made for their owner alone, since a copy may come from a file that
// other users cannot read.
constexpr mode_t directory_mode = 0700;
constexpr mode_t file_mode = 0600;
constexpr int directory_name_attempts = 100;

// Narrows errno to the few DOS codes used here. A full disk, for one, becomes the general failure;
// the exact reason survives only in the message that Fail prints.
DosError DosErrorOf(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return dos_access_denied;
        case EROFS:
            return dos_write_protected;
        default:
            return dos_general_failure;
    }
}

std::string UtcTime(std::time_t when, const char* format) {
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    // The longer of the two formats in use gives 20 characters plus the terminator. A format whose
    // text does not fit would leave the buffer's contents unspecified, so enlarge it along with
    // the formats.
    char text[32] = {};
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// Makes the recorded path independent of the working directory. Links and ".." parts are not
// resolved, and when the working directory cannot be found the path stays relative.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path.front() == '/') {
        return path;
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

std::string HexOfBytes(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        // Plain char may be signed; without this cast a byte such as E9h could give a negative
        // index. It yields "e9".
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// The directory part and the last name of a path.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
    // "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and a bare "b" gives "." and "b", so the
    // first part can be opened as a directory in each case.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// These names are stored in the manifest, so changing one breaks the reading of manifests already
// written. A value outside the enumerators falls through to "folder-file".
std::string_view BackupKindName(BackupKind kind) {
    switch (kind) {
        case BackupKind::folder_file:
            return "folder-file";
        case BackupKind::image:
            return "image";
        case BackupKind::memory_image:
            return "memory-image";
    }
    return "folder-file";
}

// Searches by way of BackupKindName, so the spellings exist in one place; a new kind must also be
// added to this list to be found.
std::optional<BackupKind> BackupKindNamed(std::string_view name) {
    for (const BackupKind kind :
         {BackupKind::folder_file, BackupKind::image, BackupKind::memory_image}) {
        if (BackupKindName(kind) == name) {
            return kind;
        }
    }
    return std::nullopt;
}

// Tries XDG_STATE_HOME, then HOME, then the user's entry in the password database. A relative
// value is passed over, as it would make the place depend on the working directory. An empty
// result means that none was usable, and Prepare reports that as an error.
std::string DefaultBackupRoot() {
    const char* state_home = std::getenv("XDG_STATE_HOME");
    std::string root;
    if (state_home != nullptr && state_home[0] == '/') {
        root = state_home;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            const passwd* entry = ::getpwuid(::getuid());
            home = entry != nullptr ? entry->pw_dir : nullptr;
        }
        if (home == nullptr || home[0] != '/') {
            return {};
        }
        root = std::string(home) + "/.local/state";
    }
    return root + "/velmo/backups";
}

BackupDirectory::BackupDirectory(std::optional<std::string> directory, std::FILE* messages)
    : given_(std::move(directory)), messages_(messages) {}

Status BackupDirectory::Fail(const std::string& what, int error) const {
    if (messages_ != nullptr) {
        FlushConsole();
        std::fprintf(messages_, "velmo: backup: %s: %s\n", what.c_str(), std::strerror(error));
    }
    return Status::Failure(DosErrorOf(error));
}

Status BackupDirectory::Prepare() {
    if (directory_fd_.valid()) {
        return {};
    }
    const std::time_t now = std::time(nullptr);
    int error = 0;
    if (given_) {
        UniqueFd fd = durable::MakeDirectories(*given_, directory_mode, error);
        if (!fd.valid()) {
            return Fail(durable::Shown(*given_), error);
        }
        // The directory was empty or absent at start; nothing may have come into it since.
        if (durable::EmptinessOf(fd.get()) != durable::Emptiness::empty) {
            if (messages_ != nullptr) {
                FlushConsole();
                std::fprintf(messages_, "velmo: --backup %s: not empty\n",
                             durable::Shown(*given_).c_str());
            }
            return Status::Failure(dos_access_denied);
        }
        directory_ = *given_;
        directory_fd_ = std::move(fd);
    } else {
        const std::string root = DefaultBackupRoot();
        if (root.empty()) {
            return Fail("no home directory for the backups (set XDG_STATE_HOME)", ENOENT);
        }
        UniqueFd root_fd = durable::MakeDirectories(root, directory_mode, error);
        if (!root_fd.valid()) {
            return Fail(durable::Shown(root), error);
        }
        const std::string stem = UtcTime(now, "%Y%m%dT%H%M%SZ") + "-" + std::to_string(::getpid());
        // One process may make many runs' backups (the items of --each): each run goes on
        // from the last name this process took.
        static int first_attempt = 1;
        for (int attempt = first_attempt; attempt < first_attempt + directory_name_attempts;
             ++attempt) {
            std::string name = stem;
            if (attempt > 1) {
                name += "-";
                name += std::to_string(attempt);
            }
            std::string made = root;
            made += "/";
            made += name;
            if (::mkdirat(root_fd.get(), name.c_str(), directory_mode) != 0) {
                if (errno == EEXIST) {
                    continue;
                }
                return Fail(durable::Shown(made), errno);
            }
            if (const int synced = durable::SyncDirectory(root_fd.get()); synced != 0) {
                return Fail(durable::Shown(root), synced);
            }
            UniqueFd fd(::openat(root_fd.get(), name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) {
                return Fail(durable::Shown(made), errno);
            }
            directory_ = std::move(made);
            directory_fd_ = std::move(fd);
            first_attempt = attempt + 1;
            break;
        }
        if (!directory_fd_.valid()) {
            return Fail(durable::Shown(root), EEXIST);
        }
    }
    created_ = UtcTime(now, "%Y-%m-%dT%H:%M:%SZ");
    return {};
}

// Makes the subdirectory on first use and keeps its descriptor in the caller's member. Prepare
// must have succeeded before, since the name is resolved below directory_fd_.
Status BackupDirectory::OpenSubdirectory(std::string_view name, UniqueFd& fd) {
    if (fd.valid()) {
        return {};
    }
    int error = 0;
    const std::string component(name);
    fd = durable::MakeDirectoriesBelow(directory_fd_.get(), std::span(&component, 1),
                                       directory_mode, error);
    if (!fd.valid()) {
        return Fail(durable::Shown(directory_ + "/" + component), error);
    }
    return {};
}

std::vector<BackupObject> BackupDirectory::WithSave(const std::string& path, BackupKind kind,
                                                    const Digest& before, const Digest& after,
                                                    const std::string& save) const {
    std::vector<BackupObject> objects = objects_;
    const auto found =
        std::find_if(objects.begin(), objects.end(),
                     [&](const BackupObject& object) { return object.path == path; });
    BackupObject object{kind, path, before, after, before, {}};
    if (found != objects.end()) {
        // The first save holds the bytes from before the run: its "before" stays.
        object = std::move(*found);
        object.before_last = object.after;
        object.after = after;
        objects.erase(found);
    }
    object.saves.push_back(save);
    objects.push_back(std::move(object));
    return objects;
}

int BackupDirectory::WriteManifest(const std::vector<BackupObject>& objects) {
    nlohmann::json entries = nlohmann::json::array();
    for (const BackupObject& object : objects) {
        nlohmann::json entry = {
            {"kind", BackupKindName(object.kind)},
            {"path", durable::IsUtf8(object.path) ? object.path : durable::Shown(object.path)},
            {"sha256_before", HexOf(object.before)},
            {"sha256_after", HexOf(object.after)},
            {"sha256_before_last", HexOf(object.before_last)},
            {"saves", object.saves},
        };
        if (!durable::IsUtf8(object.path)) {
            entry["path_hex"] = HexOfBytes(object.path);
        }
        entries.push_back(std::move(entry));
    }
    const nlohmann::json manifest = {
        {"velmo", VELMO_VERSION},
        {"created", created_},
        {"objects", std::move(entries)},
    };
    const std::string text = manifest.dump(2) + "\n";

    const std::string temporary = std::string(manifest_name) + ".tmp";
    UniqueFd fd(::openat(directory_fd_.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (!fd.valid()) {
        return errno;
    }
    int error = durable::WriteAll(
        fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (error == 0 && ::fsync(fd.get()) != 0) {
        error = errno;
    }
    if (fd.Reset() != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::renameat(directory_fd_.get(), temporary.c_str(), directory_fd_.get(),
                                 std::string(manifest_name).c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlinkat(directory_fd_.get(), temporary.c_str(), 0);
        return error;
    }
    return durable::SyncDirectory(directory_fd_.get());
}

Status BackupDirectory::SaveFile(const std::string& host_path, int original_fd,
                                 const Digest& before, const Digest& after) {
    const std::string path = Absolute(host_path);
    const std::string what = "cannot save " + durable::Shown(path);
    VELMO_TRY(Prepare());
    VELMO_TRY(OpenSubdirectory(files_directory_name, files_fd_));
    const std::string name = std::to_string(next_file_++);
    UniqueFd copy(::openat(files_fd_.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (!copy.valid()) {
        return Fail(what, errno);
    }
    const auto drop = [&](int error) {
        copy.Reset();
        ::unlinkat(files_fd_.get(), name.c_str(), 0);
        return Fail(what, error);
    };
    Sha256 hash;
    if (const int error = durable::CopyWhole(original_fd, copy.get(), &hash); error != 0) {
        return drop(error);
    }
    if (hash.Final() != before) {
        // What was read is not the original the caller hashed: it changed meanwhile.
        if (messages_ != nullptr) {
            FlushConsole();
            std::fprintf(messages_, "velmo: backup: %s: it changed while it was read\n",
                         what.c_str());
        }
        copy.Reset();
        ::unlinkat(files_fd_.get(), name.c_str(), 0);
        return Status::Failure(dos_general_failure);
    }
    if (::fsync(copy.get()) != 0) {
        return drop(errno);
    }
    if (copy.Reset() != 0) {
        return drop(errno);
    }
    if (const int error = durable::SyncDirectory(files_fd_.get()); error != 0) {
        return drop(error);
    }
    std::vector<BackupObject> objects = WithSave(path, BackupKind::folder_file, before, after,
                                                 std::string(files_directory_name) + "/" + name);
    if (const int error = WriteManifest(objects); error != 0) {
        return drop(error);
    }
    objects_ = std::move(objects);
    return {};
}

Status BackupDirectory::TakeJournal(const std::string& object_path, BackupKind kind,
                                    const std::string& journal_path, const Digest& before,
                                    const Digest& after) {
    const std::string path = Absolute(object_path);
    const std::string what = "cannot take the journal of " + durable::Shown(path);
    VELMO_TRY(Prepare());
    VELMO_TRY(OpenSubdirectory(journals_directory_name, journals_fd_));
    const auto split = SplitPath(journal_path);
    const std::string& journal_directory = split.first;
    const std::string& journal_name = split.second;
    UniqueFd from_fd(::open(journal_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from_fd.valid()) {
        return Fail(what, errno);
    }
    const std::string name = std::to_string(next_journal_++) + std::string(journal_suffix);

    // The manifest names the journal before it is moved in: a run stopped at any point leaves
    // the journal beside the image (which puts the image back to the hash before the change
    // when it is next attached) or in the backup, named, with the image as the change left it.
    std::vector<BackupObject> objects =
        WithSave(path, kind, before, after, std::string(journals_directory_name) + "/" + name);
    int error = WriteManifest(objects);
    if (error != 0) {
        return Fail(what, error);
    }
    // Puts the journal back beside the image, as the caller expects after a failure, and then
    // the manifest as it was.
    bool copied = false;
    bool moved = false;
    const auto undo = [&](int failure) {
        if (copied) {
            ::unlinkat(journals_fd_.get(), name.c_str(), 0);
        } else if (moved && durable::RenameNoReplace(journals_fd_.get(), name.c_str(),
                                                     from_fd.get(), journal_name.c_str()) == 0) {
            (void)durable::SyncDirectory(from_fd.get());
        }
        (void)durable::SyncDirectory(journals_fd_.get());
        (void)WriteManifest(objects_);
        return Fail(what, failure);
    };
    error = durable::RenameNoReplace(from_fd.get(), journal_name.c_str(), journals_fd_.get(),
                                     name.c_str());
    if (error == EXDEV) {
        // Another file system: the journal is copied and synced, and the original removed only
        // once the copy is synced.
        error = CopyJournal(from_fd.get(), journal_name, name);
        if (error != 0) {
            return undo(error);
        }
        copied = true;
    } else if (error != 0) {
        return undo(error);
    }
    moved = true;
    error = durable::SyncDirectory(journals_fd_.get());
    if (error == 0 && !copied) {
        error = durable::SyncDirectory(from_fd.get());
    }
    if (error != 0) {
        return undo(error);
    }
    if (copied) {
        error = ::unlinkat(from_fd.get(), journal_name.c_str(), 0) == 0
                    ? durable::SyncDirectory(from_fd.get())
                    : errno;
        if (error != 0) {
            return undo(error);
        }
    }
    objects_ = std::move(objects);
    return {};
}

// Syncs and closes the copy but not its directory entry, which the caller syncs. A partial copy is
// removed, and the first error is returned, or 0.
int BackupDirectory::CopyJournal(int from_directory_fd, const std::string& from_name,
                                 const std::string& name) {
    UniqueFd source(
        ::openat(from_directory_fd, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid()) {
        return errno;
    }
    UniqueFd copy(::openat(journals_fd_.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (!copy.valid()) {
        return errno;
    }
    int error = durable::CopyWhole(source.get(), copy.get(), nullptr);
    if (error == 0 && ::fsync(copy.get()) != 0) {
        error = errno;
    }
    if (copy.Reset() != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlinkat(journals_fd_.get(), name.c_str(), 0);
    }
    return error;
}

void BackupDirectory::Finish(std::FILE* out) const {
    if (objects_.empty() || out == nullptr) {
        return;
    }
    const std::string shown = durable::Shown(directory_);
    FlushConsole();
    std::fprintf(out,
                 "velmo: the originals of what this run changed are in %s; velmo --restore %s "
                 "puts them back\n",
                 shown.c_str(), shown.c_str());
}

}  // namespace velmo
