// What a run may change on the host, and where the originals of what it changes are kept.
// Every attached object (image, folder, memory image, a PC held through its GDB stub) is
// opened with the run's safety settings.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "machine/host/sha256.h"
#include "machine/result.h"

namespace velmo {

// What kind of object a backup entry holds.
enum class BackupKind : std::uint8_t {
    folder_file,   // a file of a host folder, kept whole
    image,         // a disk image or block device: a rollback journal of its old blocks
    memory_image,  // a memory image file: a rollback journal of its old blocks
};

// Where the original bytes of every changed object go before the change is made final. The
// run's backup directory implements it; tests record what they are given.
class BackupSink {
public:
    virtual ~BackupSink() = default;

    // A folder file is about to be replaced by its repaired copy. Its original bytes are read
    // from original_fd (from offset 0 to the end, by pread) and saved and synced before this
    // returns. host_path is the file's absolute host path. A failure means the original could
    // not be saved: the caller must then not replace the file.
    virtual Status SaveFile(const std::string& host_path, int original_fd, const Digest& before,
                            const Digest& after) = 0;

    // A transaction of an image or memory image is complete and the image synced: the journal
    // file at journal_path (complete and synced, holding the old bytes of every block the
    // transaction changed) is taken into the backup (renamed, or copied, synced and removed),
    // so that it no longer lies beside the image. before is the digest of the object before
    // the run's first change to it, after its digest now. A failure leaves the journal where
    // it is; the caller then rolls the transaction back.
    virtual Status TakeJournal(const std::string& object_path, BackupKind kind,
                               const std::string& journal_path, const Digest& before,
                               const Digest& after) = 0;
};

// One object changed in a run's overlay (--dry-run, --output), to be written out whole.
struct OverlaidChange {
    // Below the output directory: the file name of an image or memory image, or a folder
    // file's host path below its folder (the caller puts the drive letter's directory first).
    std::string relative_path;
    // Writes the object's whole bytes, as the run left them, to out_fd from offset 0.
    std::function<Status(int out_fd)> write_whole;
};

// An attached object that may keep changes in an overlay: an image, a folder, a memory image.
class Overlaid {
public:
    virtual ~Overlaid() = default;
    // Every object changed in the overlay so far.
    [[nodiscard]] virtual std::vector<OverlaidChange> OverlaidChanges() = 0;
};

struct RunSafety {
    // --read-only: every attached object is write-protected, as before.
    bool read_only = false;
    // --dry-run or --output: nothing attached is written; every change goes to a private
    // overlay that the rest of the run sees.
    bool overlay = false;
    // Where originals go; null with --no-backup (journals are then deleted at commit).
    BackupSink* backups = nullptr;
    // The lines velmo writes on standard error about what it did to keep things safe.
    std::FILE* messages = stderr;
};

}  // namespace velmo
