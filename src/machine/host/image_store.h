// An attached disk image or block device: the one place where its bytes are read and changed.
// Sector writes of the BIOS disk and every change the file system makes come through Write.
//
// Nothing of an image is lost: the changes of one repair form a transaction. Before a block is
// first overwritten, its old bytes go to the rollback journal beside the image (IMAGE
// .velmo-journal; a block device's under $XDG_STATE_HOME/velmo/journals/). Commit makes the
// repair final (the journal goes into the run's backup), Rollback undoes it; a transaction
// still open when the store goes, or whose write fails, is rolled back, and a journal found
// when the image is attached is rolled back first. The image is locked against other
// writers (a whole-file open-file-description write lock) while velmo may write it.
//
// An ImageDisk file (told by its content) is read whole and decoded: the store's bytes are its
// sectors, held in memory, and writes change them there. Commit writes the file anew (every
// record but those of the changed sectors as it was) beside it under a hidden name, synced, and
// renames it over the image with the image's mode and owner; the original goes to the run's
// backup first. A crash before the rename leaves the image as it was; Rollback drops the
// changes. No journal is kept for it.
//
// An image in a compressed file (told by its content) is read whole into memory as well, and
// is never written: its changes stay in memory, as an overlay's do, and --output writes them
// compressed the same way.
//
// A virtual machine disk (qcow2, VMDK, VDI, VHD, VHDX, told by its content) is read and written
// through a qemu-nbd of its own (vm_disk.h): its bytes are the disk the guest sees, its size the
// virtual size. Its repairs keep the same rollback journal beside the disk file, the old bytes
// read through the server and put back through it; Commit flushes the server first. velmo's
// own lock is not taken: qemu-nbd's lock stands for it, and a disk qemu-nbd cannot open for
// writing (another program holds it) is opened read-only and write-protected.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/host/imd_image.h"
#include "machine/host/rollback_journal.h"
#include "machine/host/run_safety.h"
#include "machine/host/sha256.h"
#include "machine/host/unique_fd.h"
#include "machine/host/vm_disk.h"
#include "machine/result.h"

namespace velmo {

// Why an image was not opened: the DOS error number its drive fails with (dos_unknown_media for
// a format velmo cannot read, dos_drive_not_ready for a file that cannot be opened or served),
// and why velmo cannot read its format (empty when the number tells all).
struct ImageError {
    DosError dos_error = dos_general_failure;
    std::string refusal;
};

// Where the rollback journal of the file at `path` lives: beside it (PATH.velmo-journal), or for
// a block device, whose folder is no place for it, under $XDG_STATE_HOME/velmo/journals (empty
// without a home).
[[nodiscard]] std::string JournalPathFor(const std::string& path, bool block_device);

class ImageStore final : public Overlaid {
public:
    // Opened for reading and writing when it can be and the run may write it, else for
    // reading. It is write-protected (Write fails with 150) under safety.read_only, when its
    // mode grants nobody write permission (root included), when another program holds a lock
    // on it, and when its journal cannot be created. Under safety.overlay the file is never
    // written: Writes go to an overlay that Reads see, and writable() tells what a real run
    // would have had. The lines about what was done go to safety.messages.
    // An image of a format velmo cannot read (an ImageDisk file that cannot be presented as a
    // standard floppy, say) fails with dos_unknown_media, the error's refusal telling why.
    // Of an archive, member picks its image member (counted from 1; 0 the first).
    // An image whose changes stay in an overlay starts it from carried, what CarriedChanges of
    // an earlier store of the same file gave, while the file is still the one they were made on.
    static Result<std::unique_ptr<ImageStore>, ImageError> Open(std::string path,
                                                                const RunSafety& safety,
                                                                unsigned member = 0,
                                                                std::string_view carried = {});
    // As above with RunSafety{read_only}.
    static Result<std::unique_ptr<ImageStore>, ImageError> Open(std::string path, bool read_only);

    // An image held in memory, for tests and fuzzing; writable unless read_only. It keeps no
    // journal: Commit and Rollback do nothing.
    static std::unique_ptr<ImageStore> FromBytes(std::vector<std::uint8_t> bytes, bool read_only);
    // The bytes of an image held in memory.
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return memory_; }

    // An open transaction is rolled back, with a line on safety.messages.
    ~ImageStore() override;
    ImageStore(const ImageStore&) = delete;
    ImageStore& operator=(const ImageStore&) = delete;

    // Opens the same path afresh: another image may have been copied over it. An open
    // transaction is committed first. The overlay is kept while the file is the one it was
    // made on (same inode, size and times), else dropped.
    Status Reopen();

    [[nodiscard]] std::uint64_t size_bytes() const { return size_bytes_; }
    [[nodiscard]] bool writable() const { return writable_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Where the journal of the image lies (empty for an image held in memory).
    [[nodiscard]] const std::string& journal_path() const { return journal_path_; }
    // True while a transaction is open: its journal exists.
    [[nodiscard]] bool in_transaction() const { return journal_ != nullptr || imd_changed_; }
    // True for an ImageDisk file.
    [[nodiscard]] bool imd() const { return imd_.has_value(); }
    // True for an image held in a compressed file: it is read whole into memory and never
    // written in place; its changes are the overlay's, which --output writes compressed alike.
    [[nodiscard]] bool compressed() const { return compressed_; }
    // Of an image that is a member of an archive: the member's name as stored, and the members
    // of the archive that were not read (empty for any other image).
    [[nodiscard]] const std::string& archive_member() const { return archive_member_; }
    [[nodiscard]] const std::vector<std::string>& archive_not_scanned() const {
        return archive_not_scanned_;
    }
    [[nodiscard]] const std::string& archive_format() const { return archive_format_; }
    // The archive's image members other than this one, and their numbers (from 1).
    [[nodiscard]] const std::vector<std::string>& archive_other_images() const {
        return archive_other_images_;
    }
    [[nodiscard]] const std::vector<unsigned>& archive_other_numbers() const {
        return archive_other_numbers_;
    }
    // The number of the image member this is (from 1).
    [[nodiscard]] unsigned archive_member_number() const { return archive_member_number_; }
    // Of an image member of an archive: its bytes as the run left them, in the member's own
    // format (an ImageDisk member written anew as one), when they differ from the member's
    // (nullopt when they do not).
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> changed_member() const {
        if (!compressed_ || archive_member_.empty() || packed_sectors_ == packed_original_) {
            return std::nullopt;
        }
        return PackedAsStored();
    }
    // The format of a virtual machine disk (Format::none for any other image).
    [[nodiscard]] vmdisk::Format vm_format() const { return vm_format_; }
    // Counts the times the image's bytes changed under its readers other than by Write (a
    // rollback, an overlay dropped): whoever keeps bytes of the image drops them when it moved.
    [[nodiscard]] std::uint64_t generation() const { return generation_; }
    // Counts the writes tried: whoever keeps bytes of the image read before a write drops them.
    [[nodiscard]] std::uint64_t writes() const { return writes_; }
    // The bytes read so far, over every reopen: what a pass costs the disk.
    [[nodiscard]] std::uint64_t bytes_read() const { return bytes_read_; }

    // Fails with 162 for bytes past the end or an I/O error. Small reads are served from a few
    // blocks of the file kept since the image was opened (the file system's reads).
    Status Read(std::uint64_t offset, std::span<std::uint8_t> bytes);
    // The same, read from the file whatever is kept: a BIOS read of the medium, or a read for a
    // reader that keeps what it read itself (an open file of the file system).
    Status ReadThrough(std::uint64_t offset, std::span<std::uint8_t> bytes);
    // Fails with 150 when the image is write-protected, 162 past the end or on an I/O error. A
    // write that fails within a transaction rolls the transaction back first.
    Status Write(std::uint64_t offset, std::span<const std::uint8_t> bytes);

    // Makes the open transaction final: the image is synced and the journal handed to
    // safety.backups (deleted without one, or when nothing changed). When the backup cannot
    // take it, the transaction is rolled back and the failure returned.
    Status Commit();
    // Undoes the open transaction from its journal.
    Status Rollback();

    // The changes of an image whose changes stay in an overlay (safety.overlay, a compressed
    // image), for a store of the same file opened later in the run (under --each, the item of
    // the image's next partition): the file's identity and the changed blocks, as bytes Open
    // reads back. Empty when nothing changed, and for an image written in place.
    [[nodiscard]] std::string CarriedChanges() const;

    // The image as the run left it, when the overlay holds a block that differs from the file.
    // The change refers to this store, which must outlive it.
    [[nodiscard]] std::vector<OverlaidChange> OverlaidChanges() override;

private:
    // The file's identity, to tell whether a reopen finds the file the overlay was made on.
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };

    ImageStore(std::string path, const RunSafety& safety)
        : path_(std::move(path)), safety_(safety) {}
    // The host file of an image, as OpenFile opened it: for writing when it could be and the run
    // writes it in place, else for reading; its status and its end (the size it tells).
    struct HostFile {
        UniqueFd fd;
        bool opened_for_writing = false;
        struct stat status {};
        off_t end = 0;
    };
    // What the run may do with the file: write it, and whether another program holds a lock on
    // it (a virtual machine running from it, another velmo).
    struct WriteAccess {
        bool writable = false;
        bool locked_by_other = false;
    };

    // Opens the image at path_ and tells what it holds: a virtual machine disk, an ImageDisk
    // file, an image in a compressed file or an archive, or a plain image or block device.
    Status OpenFile();
    // Fails with 152 when the file cannot be opened or its status or size cannot be had.
    [[nodiscard]] Result<HostFile> OpenHostFile(bool may_write) const;
    // Whether the run may write the file, may_write given: writable when the file and its
    // locks let it be, velmo's own lock taken then; the file reopened for reading otherwise.
    WriteAccess TakeWriteAccess(HostFile& file, bool may_write);
    // False, told once, when the run may write but the file's mode grants nobody write
    // permission.
    bool ModeLetsWrite(const struct stat& status, bool may_write);
    // Takes velmo's whole-file write lock on fd when the run writes the file in place, else
    // looks for another's: whether another program holds a lock on it.
    [[nodiscard]] bool LockedByOther(int fd, bool writable) const;
    [[nodiscard]] static Identity IdentityOf(const struct stat& status, off_t end);
    // Lays the changes CarriedChanges gave over the image just opened, when it is the file they
    // were made on; else says that this store does not see them.
    void LayOverCarried(std::string_view carried);
    // The file becomes the image's: whether it is the file the store held (same identity).
    bool Adopt(HostFile file, bool writable);
    // An ImageDisk file just adopted: decoded, and write-protected when its folder cannot take
    // the file written anew.
    Status OpenImd(bool same_file);
    // An image in a compressed file or an archive just adopted, read into memory: whether the
    // file is one (false for a plain image); fails with 157 for one velmo cannot read,
    // refusal_ telling why.
    Result<bool> OpenPacked(bool same_file);
    // The compressed or archived image as it is to be stored: its sectors, or the ImageDisk
    // file it was, written anew from them.
    [[nodiscard]] std::vector<std::uint8_t> PackedAsStored() const;
    // A virtual machine disk found by OpenFile on fd: refused, or served by a qemu-nbd.
    Status OpenVmDisk(UniqueFd fd, const struct stat& status, off_t end,
                      const vmdisk::Examined& examined);
    // The virtual machine disk open on fd served by a qemu-nbd of its own, for writing when
    // writable and the run writes it: whether it may be written (false when the server opens it
    // read-only only).
    Result<bool> ServeVmDisk(int fd, vmdisk::Format format, bool writable);
    // What every open of a file ends with: the overlay kept or dropped, a journal recovered.
    Status FinishOpen(bool same_file, bool locked_by_other);
    // The image's bytes as the guest sees them: the file's, or the server's of a VM disk.
    Status WriteImage(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    [[nodiscard]] bool SyncImage();
    [[nodiscard]] std::optional<Digest> DigestOfImage();
    // Reads and decodes the ImageDisk file open on fd_; keep_changes keeps the sectors changed
    // in the overlay.
    Status LoadImd(bool keep_changes);
    // The ImageDisk file written anew from the changed sectors, put in the image's place.
    Status ReplaceImd(const std::vector<std::uint8_t>& encoded);
    // The new ImageDisk file, written whole beside the old with its owner and mode, synced,
    // the old one saved in the run's backup first: the copy, or a failure with errno set.
    Status WriteImdCopy(int folder, const std::vector<std::uint8_t>& encoded,
                        const struct stat& original, UniqueFd& copy, std::string& temporary);
    // The replaced file opened and locked in the old one's place (write-protected for the rest
    // of the run when another file took the name at once).
    void AdoptReplacedImd(int folder, const std::string& name, const UniqueFd& copy);
    Status CommitImd();
    // The journal found beside the image when it is attached.
    void RecoverJournal(bool locked_by_other);
    // Whether the journal found belongs to the disk now here (JournalFits); when not, says so
    // and write-protects the image for the run.
    bool JournalFitsImage(int journal_fd);
    // One line on safety.messages, "velmo: IMAGE: " first.
    void Say(const std::string& text) const;
    [[nodiscard]] std::string JournalPathFor(bool block_device) const;
    // Protects the image for the rest of the run.
    void Protect();

    Status ReadFile(std::uint64_t offset, std::span<std::uint8_t> bytes);
    // A read of a scan through the block cache: the reads of a scan come in small pieces, many
    // of them again and again (a boot sector, a directory sector, a program's header).
    Status ReadCached(std::uint64_t offset, std::span<std::uint8_t> bytes);
    Status ReadAs(std::uint64_t offset, std::span<std::uint8_t> bytes, bool cached);
    // What the file now holds, after a write of its own: the cached blocks follow it.
    void UpdateCache(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    void DropCache();
    void PatchFromOverlay(std::uint64_t offset, std::span<std::uint8_t> bytes) const;
    Status WriteOverlay(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    Status BeginTransaction();
    // Journals the blocks a write of bytes at offset changes: their old bytes, where they were
    // not saved yet, and what the write gives them.
    Status JournalWrite(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // The blocks at offset as the file holds them, zeros past the image's end.
    Status ReadBlocks(std::uint64_t offset, std::span<std::uint8_t> blocks);
    // Puts the old bytes of a journal record back into the file.
    Status PutBack(std::uint64_t offset, std::span<const std::uint8_t> old_bytes);
    // The transaction is over: its journal is closed, the repair no longer in progress.
    void EndTransaction();

    std::string path_;
    RunSafety safety_;
    // Why the image's format was refused, for Open.
    std::string refusal_;
    // An ImageDisk file: its bytes as read, its decoded disk (the sectors the file holds), and
    // the sectors as the run changed them.
    std::optional<imd::Disk> imd_;
    std::vector<std::uint8_t> imd_file_;
    std::vector<std::uint8_t> imd_sectors_;
    bool imd_changed_ = false;
    bool told_folder_ = false;
    // An image in a compressed file: the compression, and its bytes as read and as changed.
    bool compressed_ = false;
    int compressed_filter_ = 0;
    std::vector<std::uint8_t> packed_original_;
    std::vector<std::uint8_t> packed_sectors_;
    // When what is compressed or archived is an ImageDisk file: the file, and its disk
    // (packed_original_ is then its sectors).
    std::optional<imd::Disk> packed_imd_;
    std::vector<std::uint8_t> packed_imd_file_;
    // An image member of an archive: written by nobody, not even to --output.
    std::string archive_member_;
    std::string archive_format_;
    std::vector<std::string> archive_not_scanned_;
    std::vector<std::string> archive_other_images_;
    std::vector<unsigned> archive_other_numbers_;
    unsigned archive_member_wanted_ = 0;
    unsigned archive_member_number_ = 0;
    UniqueFd fd_;
    // A virtual machine disk: its format, and the qemu-nbd through which it is read and
    // written (fd_ is then the file opened for reading, for its identity only).
    vmdisk::Format vm_format_ = vmdisk::Format::none;
    std::unique_ptr<vmdisk::NbdDisk> nbd_;
    bool in_memory_ = false;
    std::vector<std::uint8_t> memory_;
    bool writable_ = false;
    // Writes go to the overlay (safety.overlay).
    bool to_overlay_ = false;
    // Write-protected for the rest of the run (its journal could not be made or used).
    bool protected_for_run_ = false;
    bool opened_once_ = false;
    bool told_mode_ = false;
    bool told_lock_ = false;
    std::uint64_t size_bytes_ = 0;
    std::uint64_t bytes_read_ = 0;
    Identity identity_;
    std::string journal_path_;
    std::unique_ptr<RollbackJournal> journal_;
    // The image's digest before the run's first change, and after its last commit.
    std::optional<Digest> before_;
    std::optional<Digest> last_after_;
    bool check_before_ = false;
    std::uint64_t generation_ = 0;
    std::uint64_t writes_ = 0;
    // The overlay: whole 512-byte blocks by block number.
    std::map<std::uint64_t, std::vector<std::uint8_t>> overlay_;

    // The block cache: a few whole blocks of the file, each in the slot its number picks. It
    // holds the file's bytes (the overlay is laid over them on every read), lives as long as
    // the descriptor it was read through, and follows every write the store makes.
    static constexpr std::size_t cache_block_bytes = 4096;
    static constexpr std::size_t cache_slots = 8;
    static constexpr std::uint64_t no_block = ~std::uint64_t{0};
    struct CachedBlock {
        std::uint64_t number = no_block;
        std::size_t length = 0;  // less than a block at the end of the file
        std::array<std::uint8_t, cache_block_bytes> bytes{};
    };
    std::unique_ptr<std::array<CachedBlock, cache_slots>> cache_;
};

}  // namespace velmo
