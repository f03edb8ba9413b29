// A host directory as a DOS drive. Every path is resolved from the folder's own descriptor,
// never following a symbolic link nor crossing a mount point, so no path can leave the folder;
// links, devices, sockets and pipes are never listed or opened. A file is examined and opened
// in one resolution of its whole host path below the folder (openat2), and its directory,
// where a repair makes its copy and renames it, is opened so at the first write; anything
// else, and anything that resolution refuses, goes one name at a time from the directories
// last resolved, each checked again.
//
// A file opened for reading and writing never has its original written: from its first write
// on, its changes go to a copy in the same directory that no listing shows (an unnamed
// O_TMPFILE file, or a ".velmo-PID-N" name where the file system has none); when the file is
// closed, the copy is synced, given the original's mode and owner, and renamed over the
// original's name, unless another program changed the file meanwhile. Under an overlay
// (--dry-run, --output) nothing on the host changes at all: attributes and contents are kept
// in the volume, and the rest of the run sees them.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "machine/host/dos_names.h"
#include "machine/host/run_safety.h"
#include "machine/host/unique_fd.h"
#include "machine/host/volume.h"

namespace velmo {

// The state a folder shares with its open files: what the overlay holds, the modes changed.
struct FolderShared;

class FolderVolume final : public Volume, public Overlaid {
public:
    // Fails when the folder cannot be opened as a directory.
    static Result<std::unique_ptr<FolderVolume>> Open(std::string host_path,
                                                      const RunSafety& safety);
    // As Open with RunSafety{read_only}.
    static Result<std::unique_ptr<FolderVolume>> Open(std::string host_path, bool read_only);

    // Puts back the modes it changed that were not put back yet.
    ~FolderVolume() override;
    FolderVolume(const FolderVolume&) = delete;
    FolderVolume& operator=(const FolderVolume&) = delete;

    // The DOS names given so far stay for the run, and so does the overlay.
    Status Reopen() override;

    Result<std::vector<VolumeEntry>> List(const DosPath& directory) override;
    Status CheckDirectory(const DosPath& directory) override;
    Result<std::uint8_t> GetAttr(const DosPath& path) override;
    Status SetAttr(const DosPath& path, std::uint8_t attribute) override;
    Result<std::unique_ptr<VolumeFile>> Open(const DosPath& path, OpenMode mode) override;
    [[nodiscard]] std::string HostPathOf(const DosPath& path) override;

    // One change per file whose contents the overlay changed; relative_path is its host path
    // below the folder ("GAMES/x.com"). Empty unless the volume is an overlay.
    [[nodiscard]] std::vector<OverlaidChange> OverlaidChanges() override;

    // Where a repair that does not stay (the file changed by another program meanwhile, its
    // copy not put in place) is told: the run's report, or nowhere.
    void SetReport(ReportServices* report);

    // For tests: copies get a ".velmo-" name, as on a file system without O_TMPFILE.
    void UseNamedCopies();
    // For tests: every use checks a path's directories level by level, as on a host without
    // openat2.
    void CheckLevelByLevel() { beneath_works_ = false; }

private:
    FolderVolume(std::string host_path, const RunSafety& safety, UniqueFd root);

    struct HostEntry {
        std::string name;
        struct stat status;
    };
    struct DirectoryNames {
        struct timespec modified {};
        AliasTable aliases;
    };
    // An opened directory of the folder, from the resolution cache: fd is valid until the
    // next resolution, or as long as `held` is kept. What the host said of it when it was last
    // checked.
    struct OpenedDirectory {
        int fd = -1;
        struct stat status {};
        std::shared_ptr<const UniqueFd> held;  // what keeps fd open
    };
    // The parent directory of a path, opened, and the host name of the path's last part;
    // host_path is the path's host names below the folder, joined by "/".
    struct Located {
        OpenedDirectory parent;
        std::string host_name;
        std::string host_path;
    };

    // A path's entry: where it is and what the host says of it (a file or a directory only).
    struct Examined {
        Located where;
        struct stat status;
    };

    // A path's host names below the folder, as the names given so far map it.
    struct Mapped {
        std::string host_name;
        std::string host_path;
        std::string parent_path;  // "" for the folder itself
        std::shared_ptr<const UniqueFd> folder;
    };

    // A file opened for Open, and what the rest of the open needs of it.
    struct OpenedFile {
        UniqueFd fd;
        struct stat status {};
        // Its directory, checked; or, for a file opened in one resolution of its path, the
        // folder and the directory's path below it, for the first write to open it.
        std::shared_ptr<const UniqueFd> parent;
        struct stat parent_status {};
        std::shared_ptr<const UniqueFd> folder;
        std::string parent_path;
        std::string host_name;
        std::string host_path;
        DosError write_error = dos_ok;
        // Whether DOS sees it as read-only, when the open already asked the host.
        std::optional<bool> read_only_to_dos;
    };

    // One directory of the last path resolved: level 0 is the folder itself, level i the
    // entry `host_name` of level i - 1. What the host said of it when it was last checked.
    struct CachedLevel {
        std::shared_ptr<UniqueFd> fd;
        std::string host_name;
        std::string host_path;  // below the folder, "" for the folder itself
        struct stat status {};
    };

    Result<OpenedDirectory> OpenDirectory(const DosPath& directory);
    // Checks the cached levels against the folder as it is now and drops those that no longer
    // stand where they stood; returns how many of the directory's names are still covered.
    std::size_t KeepValidLevels(const DosPath& directory);
    Result<Located> Locate(const DosPath& path);
    Result<Examined> Examine(const DosPath& path);
    // The host names of a path whose directory is the last one resolved and whose name was
    // given in it, without asking the host; nullopt for any other path.
    std::optional<Mapped> MapFromCache(const DosPath& path) const;
    // Opens the path as the names given map it, in one resolution from the folder that fails
    // on a link, a mount point or a way out of the folder at any level (OpenBeneath): what it
    // opens lies below the folder at the moment it is opened. Invalid when the path is not
    // mapped so or the open fails, for whatever reason: the caller then takes the way that
    // checks each level and gives the error DOS gives.
    UniqueFd OpenMapped(const DosPath& path, int flags, Mapped& mapped);
    // GetAttr in one resolution; nullopt where the levels must be checked one by one.
    std::optional<std::uint8_t> QuickAttr(const DosPath& path);

    // What GetAttr's quick way was told of a file, for the Open of the same path that comes
    // right after it (the walk asks a file's attribute, then opens it).
    struct Examination {
        DosPath path;
        struct stat status {};
        bool read_only = false;
        std::uint64_t generation = 0;
        bool valid = false;
    };
    // Open's file in one resolution; false where the levels must be checked one by one.
    // `examined` is what GetAttr was told just before.
    bool QuickOpenFile(const DosPath& path, OpenMode mode, const Examination& examined,
                       OpenedFile& file);
    // Open's file through its checked directory, with the error DOS gives.
    Status OpenFileThroughParent(const DosPath& path, OpenMode mode, OpenedFile& file);
    // The host name showing as this DOS name in the directory, or "" when none does.
    std::string HostName(const OpenedDirectory& directory, const std::string& dos_name);
    DirectoryNames& NamesOf(const struct stat& directory);
    // The listable entries, without the copies of repairs; `copies` receives the names of
    // those velmo can have made (a regular file of one link, its own).
    static Result<std::vector<HostEntry>> ReadEntries(int directory_fd,
                                                      std::vector<std::string>* copies = nullptr);
    // Removes the copies that no running program is writing any more.
    static void RemoveStaleCopies(int directory_fd, const std::vector<std::string>& copies);
    // Whether DOS sees the file as read-only, with the overlay's mode for it.
    bool ReadOnlyToDos(int parent, const std::string& host, const struct stat& status);
    // The same, asked of an open descriptor of the file; nullopt when the host cannot answer
    // for a descriptor.
    std::optional<bool> ReadOnlyToDosOf(int fd, const struct stat& status);
    // `may_write` asks the host whether we may write the file (1, 0, or -1 when it cannot
    // tell); `file_system` is a descriptor on the file's file system.
    template <typename MayWrite>
    std::optional<bool> ReadOnlyWith(const struct stat& status, int file_system,
                                     MayWrite may_write);
    Status SetOverlayAttr(const Examined& examined, std::uint8_t attribute);
    Status SetHostAttr(const Examined& examined, std::uint8_t attribute);

    std::string host_path_;
    bool read_only_;
    UniqueFd root_;
    std::shared_ptr<FolderShared> shared_;
    std::map<std::pair<dev_t, ino_t>, DirectoryNames> names_;
    // The directories of the last path resolved, from the folder down, and their DOS names
    // (one fewer than the levels). A walk resolves the same directory over and over; every
    // use checks the levels again from the folder (in one resolution of their host path, or
    // name by name), so that a directory moved or swapped for a link is never used. The
    // quick ways (QuickAttr, QuickOpenFile) take only the host names from them.
    std::vector<CachedLevel> levels_;
    DosPath level_names_;
    // Whether the host resolves a whole path below the folder in one call (openat2).
    bool beneath_works_ = true;
    // Until any other use of the volume.
    Examination last_examination_;
    // The last listing made, for the listing of the same directory that follows it.
    struct LastListing {
        DosPath path;
        std::pair<dev_t, ino_t> directory{};
        struct timespec modified {};
        struct timespec changed {};
        std::uint64_t generation = 0;
        std::vector<VolumeEntry> entries;
        // What the host said of each entry when it was listed (its status, and whether DOS sees
        // it as read-only), beside it in `entries`.
        struct Said {
            struct stat status {};
            bool read_only = false;
        };
        std::vector<Said> said;
        // Where the next name is looked for first (the walk asks in the listing's order), and
        // an index of the names, made at the first name not found there.
        std::size_t next = 0;
        std::unordered_map<std::string, std::size_t> index;
        bool valid = false;
    };
    LastListing last_listing_;
    // What the last listing said of an entry of the directory it listed, while nothing in the
    // volume changed since; nullptr for any other path.
    const LastListing::Said* ListedEntry(const DosPath& path);
};

// The DOS packed date (high word) and time (low word) of a host time, in local time.
[[nodiscard]] std::uint32_t DosTimeStamp(time_t seconds);

}  // namespace velmo
