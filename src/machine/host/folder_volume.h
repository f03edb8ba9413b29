// A host directory as a DOS drive. Every path is resolved one name at a time from the folder's
// own descriptor, never following a symbolic link, so no path can leave the folder; links,
// devices, sockets and pipes are never listed or opened.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "machine/host/dos_names.h"
#include "machine/host/unique_fd.h"
#include "machine/host/volume.h"

namespace velmo {

class FolderVolume final : public Volume {
public:
    // Fails when the folder cannot be opened as a directory.
    static Result<std::unique_ptr<FolderVolume>> Open(std::string host_path, bool read_only);

    // The DOS names given so far stay for the run.
    Status Reopen() override;

    Result<std::vector<VolumeEntry>> List(const DosPath& directory) override;
    Status CheckDirectory(const DosPath& directory) override;
    Result<std::uint8_t> GetAttr(const DosPath& path) override;
    Status SetAttr(const DosPath& path, std::uint8_t attribute) override;
    Result<std::unique_ptr<VolumeFile>> Open(const DosPath& path, OpenMode mode) override;

private:
    FolderVolume(std::string host_path, bool read_only, UniqueFd root);

    struct HostEntry {
        std::string name;
        struct stat status;
    };
    struct DirectoryNames {
        struct timespec modified {};
        AliasTable aliases;
    };
    // An opened directory of the folder, borrowed from the resolution cache: valid until the
    // next resolution. What the host said of it when it was last checked.
    struct OpenedDirectory {
        int fd = -1;
        struct stat status {};
    };
    // The parent directory of a path, opened, and the host name of the path's last part.
    struct Located {
        OpenedDirectory parent;
        std::string host_name;
    };

    // A path's entry: where it is and what the host says of it (a file or a directory only).
    struct Examined {
        Located where;
        struct stat status;
    };

    // One directory of the last path resolved: level 0 is the folder itself, level i the
    // entry `host_name` of level i - 1. What the host said of it when it was last checked.
    struct CachedLevel {
        UniqueFd fd;
        std::string host_name;
        struct stat status {};
    };

    Result<OpenedDirectory> OpenDirectory(const DosPath& directory);
    // Checks the cached levels against the folder as it is now and drops those that no longer
    // stand where they stood; returns how many of the directory's names are still covered.
    std::size_t KeepValidLevels(const DosPath& directory);
    Result<Located> Locate(const DosPath& path);
    Result<Examined> Examine(const DosPath& path);
    // The host name showing as this DOS name in the directory, or "" when none does.
    std::string HostName(const OpenedDirectory& directory, const std::string& dos_name);
    DirectoryNames& NamesOf(const struct stat& directory);
    static Result<std::vector<HostEntry>> ReadEntries(int directory_fd);

    std::string host_path_;
    bool read_only_;
    UniqueFd root_;
    std::map<std::pair<dev_t, ino_t>, DirectoryNames> names_;
    // The directories of the last path resolved, from the folder down, and their DOS names
    // (one fewer than the levels). A walk resolves the same directory over and over; every
    // use checks each level again, name by name from the folder, so that a directory moved
    // or swapped for a link is never used.
    std::vector<CachedLevel> levels_;
    DosPath level_names_;
};

// The DOS packed date (high word) and time (low word) of a host time, in local time.
[[nodiscard]] std::uint32_t DosTimeStamp(time_t seconds);

}  // namespace velmo
