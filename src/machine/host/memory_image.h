// The machine's memory held in a host file: a raw image (byte 0 is 0000:0000) or a memory dump
// in the ELF core format that QEMU's dump-guest-memory writes (its PT_LOAD segments, placed by
// physical address). Which of the two a file is, is told by its first bytes.
//
// Only the first MiB and the 64 KiB above it are the machine's memory here: those bytes are read
// into memory when the image is opened (a file cut short or its blocks lost afterwards cannot
// fault the program), and every poke is written back to the file at once.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine/host/memory_backend.h"
#include "machine/host/rollback_journal.h"
#include "machine/host/run_safety.h"
#include "machine/host/sha256.h"
#include "machine/host/unique_fd.h"
#include "machine/result.h"
#include "machine/services.h"

namespace velmo {

class MemoryImage final : public MemoryBackend, public Overlaid {
public:
    // Opened for reading and writing when it can be and the run may write it. A memory image
    // opened for reading only (safety.read_only, safety.overlay, a file whose mode grants
    // nobody write permission, root included) is changed in the copy held in memory only: the
    // scan's pokes change that copy for the rest of the run, and the file stays as it was.
    //
    // Pokes that reach the file form a transaction, as an image's writes do: before a poke
    // first changes a 512-byte block of the file, the block's old bytes go to the rollback
    // journal (JournalPathFor of image_store.h); CommitChanges makes them final (the journal goes
    // to safety.backups), and an image destroyed with a transaction open is rolled back. A journal
    // found when the file is attached is rolled back first (in the copy held in memory only when
    // the file is not written in this run), with a line on safety.messages. A poke that cannot be
    // written to the file undoes the transaction in progress, and the rest of the run changes the
    // copy only, as on a write-protected image.
    //
    // Refused, with the reason for the command-line error line: a raw image shorter than the
    // interrupt vector table and the BIOS data area (0x500 bytes), an ELF file that is no core dump
    // or holds no loadable segment of the address space, and a malformed ELF dump.
    static Result<std::unique_ptr<MemoryImage>, HostError> Open(const std::string& path,
                                                                const RunSafety& safety);
    // As above with RunSafety{read_only}.
    static Result<std::unique_ptr<MemoryImage>, HostError> Open(const std::string& path,
                                                                bool read_only);
    // An image held in memory, for tests and fuzzing: raw or an ELF dump, as its bytes say.
    static Result<std::unique_ptr<MemoryImage>, HostError> FromBytes(
        std::vector<std::uint8_t> bytes);

    ~MemoryImage() override;
    MemoryImage(const MemoryImage&) = delete;
    MemoryImage& operator=(const MemoryImage&) = delete;

    // True when pokes reach the file.
    [[nodiscard]] bool writable() const { return writable_; }
    // True when the run changes a private copy by design (safety.overlay).
    [[nodiscard]] bool overlaid() const { return overlaid_; }
    // True when a run that writes could write the file (as writable() outside the overlay):
    // under the overlay, not read-only, its mode and the host let it be written, and no other
    // program holds a lock on it. Under the overlay without it, OverlaidChanges gives nothing.
    [[nodiscard]] bool could_write() const { return could_write_; }
    [[nodiscard]] const std::string& journal_path() const { return journal_path_; }
    [[nodiscard]] bool in_transaction() const { return journal_ != nullptr; }
    // True for an ELF memory dump.
    [[nodiscard]] bool elf() const { return elf_; }

    // Makes the pokes so far final: the mapping is synced and the journal handed to
    // safety.backups (deleted without one, or when nothing changed); when that fails they are
    // rolled back.
    bool CommitChanges() override;
    // Undoes the pokes since the last commit.
    Status Rollback();
    // The file at the path is opened and read afresh when it is another file than the one read
    // (another inode, size or times than the run's own writes left): what the run held of the
    // old one, a private copy included, is dropped. When it cannot be, the old copy is kept,
    // changed in memory only from then on, with a line on safety.messages.
    void Reopen() override;

    // Under safety.overlay, once a poke changed the private copy: the whole file as the run
    // left it. The change refers to this image, which must outlive it.
    [[nodiscard]] std::vector<OverlaidChange> OverlaidChanges() override;

    // The address space as the CPU sees it (address_space_bytes of dos_call_emulator.h), 0xFF
    // where the image holds nothing.
    [[nodiscard]] std::vector<std::uint8_t> CopyAddressSpace() const;

private:
    // Bytes [start, start + length) of the address space, held at the same place in held, are
    // the file's bytes at file_offset.
    struct Region {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        std::uint64_t file_offset = 0;
    };

    MemoryImage();
    // A poke: the copy changes, and the file too while it is written (a20_wrap() is false
    // only when the image holds bytes at 1 MiB and above).
    void Store(std::uint32_t linear, std::span<const std::uint8_t> bytes) override;
    void StoreByte(std::uint32_t linear, std::uint8_t value);
    // Opens the file at path: for reading and writing when the run may write it and its mode
    // lets it be written, else for reading; its size and whether it is an ELF dump told.
    Result<void, HostError> OpenFile(const std::string& path);
    // Finds regions_ and reads their bytes into the copy (0xFF elsewhere).
    Result<void, HostError> FindRegions();
    // The region of a raw image: the file's first bytes, as many as the address space holds.
    Result<std::vector<Region>, HostError> FindRawRegions();
    // The regions of an ELF dump, sorted by address: where its program headers lie (its header
    // checked), then the bytes of the address space that its loadable segments hold, then those
    // bytes read.
    Result<std::vector<Region>, HostError> FindElfRegions();
    struct ElfTable;
    // Where the program headers of an ELF dump lie, its header checked.
    [[nodiscard]] Result<ElfTable, HostError> ReadElfHeader() const;
    // The segments that hold bytes of the address space, unsorted.
    [[nodiscard]] Result<std::vector<Region>, HostError> FindLoadSegments(
        const ElfTable& table) const;
    // Reads source bytes at `offset` into `out`; false unless every byte was read.
    bool ReadSource(std::uint64_t offset, std::span<std::uint8_t> out) const;
    // The first offset at or after `offset` where the file holds data (its holes read as zeros).
    [[nodiscard]] std::uint64_t NextData(std::uint64_t offset) const;
    // The region that holds the (wrapped) address, or null.
    const Region* Find(std::uint32_t linear);
    // The one way bytes reach the file: false (errno set) when not all of them did.
    bool WriteFile(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    // Journals the write of `value` at `offset`: the old bytes of its block when not saved
    // yet, and what the write gives the block, opening a transaction when none is open; false
    // when that cannot be done.
    bool SaveBlockOf(std::uint64_t offset, std::uint8_t value);
    // The journal found beside the file when it is attached: rolled back into the file before
    // the regions are found, or afterwards into the copy held in memory only.
    void RecoverJournal();
    void RecoverJournalIntoCopy();
    // Puts a journal's old bytes back into the copy held in memory and, with into_file, into
    // the file.
    Status PutBack(std::uint64_t offset, std::span<const std::uint8_t> old_bytes, bool into_file);
    // From now on pokes change the copy held in memory only.
    void MakePrivate();
    // What tells the file open at fd_ from another at the path: device, inode, size and times.
    [[nodiscard]] std::array<std::int64_t, 6> IdentityOf(const struct stat& status) const;
    void NoteIdentity();
    void EndTransaction();
    void Say(const std::string& text) const;

    UniqueFd fd_;
    // FromBytes: the file's bytes.
    std::vector<std::uint8_t> source_;
    std::uint64_t file_bytes_ = 0;
    bool writable_ = false;
    bool elf_ = false;
    std::vector<Region> regions_;
    std::size_t last_region_ = 0;

    std::string path_;
    RunSafety safety_;
    bool overlaid_ = false;
    bool could_write_ = false;
    std::array<std::int64_t, 6> identity_{};
    // Under the overlay: a poke changed the copy.
    bool changed_ = false;
    std::string journal_path_;
    std::unique_ptr<RollbackJournal> journal_;
    // A journal found when the file is attached that is rolled back into the copy only.
    UniqueFd view_journal_;
    // The file's digest before the run's first change.
    std::optional<Digest> before_;
};

}  // namespace velmo
