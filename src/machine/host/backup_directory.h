// The run's backup directory: the original bytes of every object the run changes, saved and
// synced before the change is made final, and manifest.json naming each object with the
// SHA-256 of its bytes before the run and after its last change.
//
//     DIR/manifest.json
//     DIR/files/1, 2, ...                      a folder file's original, whole
//     DIR/journals/1.velmo-journal, 2, ...     an image's rollback journal, one per transaction
//
//     {"velmo": "1.58", "created": "2026-01-31T12:00:00Z",
//      "objects": [{"kind": "folder-file" | "image" | "memory-image",
//                   "path": "/absolute/host/path",
//                   "sha256_before": "...", "sha256_after": "...",
//                   "sha256_before_last": "...",
//                   "saves": ["files/1"] | ["journals/1.velmo-journal", ...]}]}
//
// One object entry per path; its saves are in the order they were made, and the objects are
// in the order of their last change (so the last entry changed last). "sha256_before_last" is
// the object's hash before the change its last save was made for ("sha256_before" for its
// first): a run stopped after the manifest named that save but before the change was final
// (or whose change the journal beside the image then undid) leaves the object so. A path that
// is not UTF-8 is written as "path" with its odd bytes shown as \xNN, and whole, in
// hexadecimal, as "path_hex". The manifest is rewritten whole through manifest.json.tmp and a
// rename at every save, before the change it is made for is final: a journal is named in it
// before it is moved in.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/host/run_safety.h"
#include "machine/host/unique_fd.h"

namespace velmo {

inline constexpr std::string_view manifest_name = "manifest.json";
inline constexpr std::string_view files_directory_name = "files";
inline constexpr std::string_view journals_directory_name = "journals";

[[nodiscard]] std::string_view BackupKindName(BackupKind kind);
[[nodiscard]] std::optional<BackupKind> BackupKindNamed(std::string_view name);

// One object of a manifest.
struct BackupObject {
    BackupKind kind = BackupKind::folder_file;
    std::string path;  // absolute host path
    Digest before{};
    Digest after{};
    Digest before_last{};
    std::vector<std::string> saves;  // below the backup directory, in the order made
};

// Where the run's own backup directories go: $XDG_STATE_HOME/velmo/backups, with
// XDG_STATE_HOME ~/.local/state when it is unset or not an absolute path. Empty when there is
// no home directory either.
[[nodiscard]] std::string DefaultBackupRoot();

class BackupDirectory final : public BackupSink {
public:
    // directory: --backup DIR, empty or absent (the command line checked it). Without it, a
    // new directory DefaultBackupRoot()/YYYYMMDDTHHMMSSZ-PID is made at the first save.
    // Directories velmo makes have mode 0700, saved files 0600. Why a save failed is said on
    // messages, in one line.
    explicit BackupDirectory(std::optional<std::string> directory, std::FILE* messages = stderr);

    Status SaveFile(const std::string& host_path, int original_fd, const Digest& before,
                    const Digest& after) override;
    Status TakeJournal(const std::string& object_path, BackupKind kind,
                       const std::string& journal_path, const Digest& before,
                       const Digest& after) override;

    // The line at the end of the run naming the directory, when anything was saved.
    void Finish(std::FILE* out) const;

    // The directory, once the first save made it; empty before.
    [[nodiscard]] const std::string& directory() const { return directory_; }
    [[nodiscard]] const std::vector<BackupObject>& objects() const { return objects_; }

private:
    Status Prepare();
    Status OpenSubdirectory(std::string_view name, UniqueFd& fd);
    // The objects with one more save of path, the entry moved to the end.
    std::vector<BackupObject> WithSave(const std::string& path, BackupKind kind,
                                       const Digest& before, const Digest& after,
                                       const std::string& save) const;
    int CopyJournal(int from_directory_fd, const std::string& from_name, const std::string& name);
    int WriteManifest(const std::vector<BackupObject>& objects);
    Status Fail(const std::string& what, int error) const;

    std::optional<std::string> given_;
    std::FILE* messages_;
    std::string directory_;
    std::string created_;
    UniqueFd directory_fd_;
    UniqueFd files_fd_;
    UniqueFd journals_fd_;
    std::vector<BackupObject> objects_;
    unsigned next_file_ = 1;
    unsigned next_journal_ = 1;
};

}  // namespace velmo
