// The rollback journal of an image or memory image, as a database keeps one: before a block of
// the object is first overwritten within a transaction, its old bytes are appended to the
// journal and the journal is synced; before every write, the digest of what it gives each block
// too. Applying the journal puts the object back as it was before the transaction began. A
// journal left by a run that was killed is applied when the object is attached again, once the
// object is known to be the one it was written for (JournalFits).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>

#include "machine/host/unique_fd.h"
#include "machine/result.h"

namespace velmo {

// The journal beside an image: IMAGE.velmo-journal.
inline constexpr std::string_view journal_suffix = ".velmo-journal";

class RollbackJournal {
public:
    static constexpr std::uint64_t block_bytes = 512;

    // Creates the journal file (it must not exist), writes its header naming the object's size,
    // and syncs it and its directory. Fails when it cannot be created or synced.
    static Result<std::unique_ptr<RollbackJournal>> Create(const std::string& journal_path,
                                                           std::uint64_t object_bytes);

    // Called before [offset, offset + old_bytes.size()) is overwritten: old_bytes is what its
    // blocks hold now and new_bytes what the write gives them (offset and the sizes are
    // multiples of block_bytes, the sizes equal). Saves the old bytes of the blocks not saved
    // yet and, for every block the write changes, the digest of its new bytes. The records go
    // out in one write and the journal is synced before this returns.
    Status Save(std::uint64_t offset, std::span<const std::uint8_t> old_bytes,
                std::span<const std::uint8_t> new_bytes);
    // True when the block (offset / block_bytes) has been saved in this journal.
    [[nodiscard]] bool Saved(std::uint64_t block) const { return saved_.contains(block); }
    [[nodiscard]] bool empty() const { return saved_.empty(); }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] int fd() const { return fd_.get(); }

private:
    RollbackJournal(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string path_;
    UniqueFd fd_;
    std::uint64_t end_ = 0;
    std::uint64_t records_ = 0;
    std::unordered_set<std::uint64_t> saved_;
};

// What a journal file holds: the size of its object and, for every complete record, the old
// bytes of one block. `put` is called for each record that holds old bytes, the last saved
// first, so that applying them all gives the object as it was before the journal's
// transaction. A record cut short or damaged at the end (a run killed while appending it) is
// skipped: its block was not yet overwritten. Fails with 162 when the file is no journal or
// `put` fails.
struct JournalInfo {
    std::uint64_t object_bytes = 0;
    std::uint64_t record_count = 0;
    // False for a journal whose header never went out whole (a run killed while creating it):
    // nothing was saved in it, so nothing of the object was overwritten.
    bool started = true;
    // 1 for a journal of earlier velmo, which holds no digests of the new bytes.
    std::uint32_t format = 0;
};
Result<JournalInfo> ApplyJournal(
    int journal_fd,
    const std::function<Status(std::uint64_t offset, std::span<const std::uint8_t> old_bytes)>&
        put);

// Whether the journal belongs to the object whose blocks `read` gives (the block at offset,
// zeros past the object's end), in a state its interrupted transaction can have left it in:
// every block a record names holds its old bytes or the new bytes of one of its writes. False
// when another object now lies where the journal's was (another floppy copied over the image,
// another disk in the drive); then nothing of the journal may be put back. A journal of
// format 1 knows no new bytes: true. Fails as ApplyJournal does, or when `read` fails.
Result<bool> JournalFits(
    int journal_fd,
    const std::function<Status(std::uint64_t offset, std::span<std::uint8_t> block)>& read);

}  // namespace velmo
