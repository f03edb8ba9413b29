// The machine's memory held in a host file: a raw image (byte 0 is 0000:0000) or a memory dump
// in the ELF core format that QEMU's dump-guest-memory writes (its PT_LOAD segments, placed by
// physical address). Which of the two a file is, is told by its first bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine/host/rollback_journal.h"
#include "machine/host/run_safety.h"
#include "machine/host/sha256.h"
#include "machine/host/unique_fd.h"
#include "machine/services.h"

namespace velmo {

class MemoryImage;

struct MemoryImageOpened {
    std::unique_ptr<MemoryImage> image;  // null when the file cannot be used
    std::string error;                   // why, for the command-line error line
};

class MemoryImage final : public MemoryServices, public Overlaid {
public:
    // Opened for reading and writing when it can be and the run may write it. A memory image
    // opened for reading only (safety.read_only, safety.overlay, a file whose mode grants
    // nobody write permission, root included) is mapped privately: the scan's pokes change
    // that private copy for the rest of the run, and the file stays as it was.
    //
    // Pokes that reach the file form a transaction, as an image's writes do: before a poke
    // first changes a 512-byte block of the file, the block's old bytes go to the rollback
    // journal PATH.velmo-journal; CommitChanges makes them final (the journal goes to
    // safety.backups), and an image destroyed with a transaction open is rolled back. A
    // journal found when the file is attached is rolled back first (in the private copy only
    // when the file is not written in this run), with a line on safety.messages.
    static MemoryImageOpened Open(const std::string& path, const RunSafety& safety);
    // As above with RunSafety{read_only}.
    static MemoryImageOpened Open(const std::string& path, bool read_only);
    // An image held in memory, for tests and fuzzing: raw or an ELF dump, as its bytes say.
    static MemoryImageOpened FromBytes(std::vector<std::uint8_t> bytes);

    ~MemoryImage() override;
    MemoryImage(const MemoryImage&) = delete;
    MemoryImage& operator=(const MemoryImage&) = delete;

    // True when pokes reach the file.
    [[nodiscard]] bool writable() const { return writable_; }
    // True when the run changes a private copy by design (safety.overlay).
    [[nodiscard]] bool overlaid() const { return overlaid_; }
    [[nodiscard]] const std::string& journal_path() const { return journal_path_; }
    [[nodiscard]] bool in_transaction() const { return journal_ != nullptr; }
    // True when addresses of 1 MiB and more wrap to 0: the image holds nothing up there.
    [[nodiscard]] bool a20_wrap() const { return a20_wrap_; }
    // True for an ELF memory dump.
    [[nodiscard]] bool elf() const { return elf_; }

    [[nodiscard]] bool HasMemory() const override { return true; }
    std::uint16_t BaseMemoryKb() override;
    std::uint8_t PeekByte(RealAddress address) override;
    std::uint16_t PeekWord(RealAddress address) override;
    void PokeByte(RealAddress address, std::uint8_t value) override;
    void PokeWord(RealAddress address, std::uint16_t value) override;
    DosCallResult DosCallBB() override;
    // Makes the pokes so far final: the mapping is synced and the journal handed to
    // safety.backups (deleted without one, or when nothing changed); when that fails they are
    // rolled back.
    void CommitChanges() override;
    // Undoes the pokes since the last commit.
    Status Rollback();

    // Under safety.overlay, once a poke changed the private copy: the whole file as the run
    // left it. The change refers to this image, which must outlive it.
    [[nodiscard]] std::vector<OverlaidChange> OverlaidChanges() override;

    // The address space as the CPU sees it (address_space_bytes of dos_call_emulator.h), 0xFF
    // where the image holds nothing.
    [[nodiscard]] std::vector<std::uint8_t> CopyAddressSpace() const;

private:
    // Bytes of the address space held at `bytes` (inside the mapping).
    struct Region {
        std::uint32_t start = 0;
        std::uint32_t length = 0;
        std::uint8_t* bytes = nullptr;
    };

    MemoryImage() = default;
    std::string Map(const std::string& path);
    std::string FindRegions();
    std::uint8_t* Locate(std::uint32_t linear);
    // Saves the old bytes of the block of the mapping that holds `byte`, opening a transaction
    // when none is open; false when that cannot be done.
    bool SaveBlockOf(const std::uint8_t* byte);
    // The journal found beside the file when it is attached.
    void RecoverJournal();
    // Puts a journal's old bytes back into the mapping.
    Status PutBack(std::uint64_t offset, std::span<const std::uint8_t> old_bytes);
    // From now on pokes change a private copy only.
    void MakePrivate();
    void EndTransaction();
    void Say(const std::string& text) const;

    UniqueFd fd_;
    std::uint8_t* mapping_ = nullptr;  // the file's mapping, or held_
    bool mapped_ = false;
    std::vector<std::uint8_t> held_;
    std::size_t mapping_bytes_ = 0;
    std::uint64_t file_bytes_ = 0;
    bool writable_ = false;
    bool a20_wrap_ = true;
    bool elf_ = false;
    std::vector<Region> regions_;
    std::size_t last_region_ = 0;

    std::string path_;
    RunSafety safety_;
    bool overlaid_ = false;
    // Under the overlay: a poke changed the private copy.
    bool changed_ = false;
    std::string journal_path_;
    std::unique_ptr<RollbackJournal> journal_;
    // The file's digest before the run's first change.
    std::optional<Digest> before_;
};

}  // namespace velmo
