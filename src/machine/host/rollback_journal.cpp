#include "machine/host/rollback_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "machine/bytes.h"
#include "machine/host/durable_io.h"
#include "machine/host/sha256.h"

namespace velmo {

// The journal file:
//
//   header (32 bytes)
//     0  "VELMOJNL"
//     8  format version (2; 1 for the journals of earlier velmo), little-endian 32 bits
//    12  block size (512)
//    16  the object's size in bytes, 64 bits
//    24  the first 8 bytes of the SHA-256 of bytes 0-23
//
//   then records of 584 bytes (552 in format 1, which ends at the old bytes), appended in
//   batches (one batch per Save, written at once and then synced):
//     0  "VREC"
//     4  the length of the old bytes: 512 for the block's first write in the transaction, 0
//        for a later one (its old bytes are in the first one's record, and zeros stand here)
//     8  the block's byte offset in the object, 64 bits
//    16  the batch's number (the count of records saved before it)
//    20  the record's index in its batch
//    24  the count of records in its batch
//    28  zero
//    32  the first 8 bytes of the SHA-256 of bytes 0-31, the old bytes and the new bytes'
//        digest
//    40  the old bytes of the block (past the object's end: zeros)
//   552  the SHA-256 of the 512 bytes the write is about to give the block (format 2 only)
//
// A run killed while a batch was being written leaves that batch torn: any of its records may
// be missing or damaged, in any order, but none of its blocks was overwritten yet (the image is
// written after the batch is synced). So a damaged record is skipped when it lies in the last
// batch (or after it); a damaged record in an earlier, synced batch means the journal itself
// was damaged, and it is refused as a whole.
//
// Every block a record names holds, until the journal goes, either its old bytes or the bytes
// of one of the writes recorded for it: that is how a journal is known to belong to the object
// now at its path (JournalFits), and not to another disk copied over it since.

namespace {

constexpr std::array<std::uint8_t, 8> header_magic = {'V', 'E', 'L', 'M', 'O', 'J', 'N', 'L'};
constexpr std::array<std::uint8_t, 4> record_magic = {'V', 'R', 'E', 'C'};
constexpr std::uint32_t format_version = 2;
// The format of earlier velmo, whose records end at the old bytes: still applied, unchecked.
constexpr std::uint32_t format_without_new_bytes = 1;
constexpr std::size_t header_bytes = 32;
constexpr std::size_t header_checked_bytes = 24;
constexpr std::size_t record_head_bytes = 40;
constexpr std::size_t record_checked_head_bytes = 32;
constexpr std::size_t new_digest_at = record_head_bytes + RollbackJournal::block_bytes;
constexpr std::size_t record_bytes = new_digest_at + std::tuple_size_v<Digest>;
constexpr std::size_t checksum_bytes = 8;

std::size_t RecordBytesOf(std::uint32_t format) {
    return format == format_without_new_bytes ? new_digest_at : record_bytes;
}

using Checksum = std::array<std::uint8_t, checksum_bytes>;

void StoreLe64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) {
    store_le32(bytes, at, static_cast<std::uint32_t>(value & 0xFFFFFFFFU));
    store_le32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint64_t LoadLe64(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint64_t>(load_le32(bytes, at)) |
           (static_cast<std::uint64_t>(load_le32(bytes, at + 4)) << 32);
}

Checksum ChecksumOf(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) {
    Sha256 hash;
    hash.Update(first);
    hash.Update(second);
    const Digest digest = hash.Final();
    Checksum checksum{};
    std::copy_n(digest.begin(), checksum.size(), checksum.begin());
    return checksum;
}

bool SameChecksum(const Checksum& checksum, std::span<const std::uint8_t> stored) {
    return std::equal(checksum.begin(), checksum.end(), stored.begin());
}

bool SyncDirectoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::filesystem::path directory = parent.empty() ? std::filesystem::path(".") : parent;
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int saved_errno = errno;
    ::close(fd);
    errno = saved_errno;
    return synced;
}

struct RecordPlace {
    std::uint64_t position = 0;  // the record's index in the file
    std::uint64_t offset = 0;    // the block's offset in the object
    std::uint32_t index = 0;     // within its batch
    bool has_old_bytes = true;   // false for a later write of a block saved before
};

}  // namespace

Result<std::unique_ptr<RollbackJournal>> RollbackJournal::Create(const std::string& journal_path,
                                                                 std::uint64_t object_bytes) {
    UniqueFd fd(::open(journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       S_IRUSR | S_IWUSR));
    if (!fd.valid()) {
        return Status::Failure(dos_general_failure);
    }
    std::array<std::uint8_t, header_bytes> header{};
    std::copy(header_magic.begin(), header_magic.end(), header.begin());
    store_le32(header, 8, format_version);
    store_le32(header, 12, static_cast<std::uint32_t>(block_bytes));
    StoreLe64(header, 16, object_bytes);
    const Checksum checksum = ChecksumOf(std::span(header).first(header_checked_bytes), {});
    std::copy(checksum.begin(), checksum.end(), header.begin() + header_checked_bytes);
    if (!durable::WriteAllAt(fd.get(), header, 0) || ::fdatasync(fd.get()) != 0 ||
        !SyncDirectoryOf(journal_path)) {
        const int saved_errno = errno;
        ::unlink(journal_path.c_str());
        errno = saved_errno;
        return Status::Failure(dos_general_failure);
    }
    std::unique_ptr<RollbackJournal> journal(new RollbackJournal(journal_path, std::move(fd)));
    journal->end_ = header_bytes;
    return journal;
}

Status RollbackJournal::Save(std::uint64_t offset, std::span<const std::uint8_t> old_bytes,
                             std::span<const std::uint8_t> new_bytes) {
    if (offset % block_bytes != 0 || old_bytes.size() % block_bytes != 0 ||
        new_bytes.size() != old_bytes.size()) {
        return Status::Failure(dos_general_failure);
    }
    // The blocks first written now, with their old bytes; and those saved before that the
    // write changes again.
    struct Pending {
        std::uint64_t block;
        std::size_t from;  // where its bytes lie in old_bytes and new_bytes
        bool first;
    };
    std::vector<Pending> pending;
    for (std::size_t from = 0; from < old_bytes.size(); from += block_bytes) {
        const std::uint64_t block = offset / block_bytes + from / block_bytes;
        const bool first = !saved_.contains(block);
        if (first ||
            !std::equal(old_bytes.begin() + static_cast<std::ptrdiff_t>(from),
                        old_bytes.begin() + static_cast<std::ptrdiff_t>(from + block_bytes),
                        new_bytes.begin() + static_cast<std::ptrdiff_t>(from))) {
            pending.push_back(Pending{block, from, first});
        }
    }
    if (pending.empty()) {
        return {};
    }
    const auto batch = static_cast<std::uint32_t>(records_);
    std::vector<std::uint8_t> records(pending.size() * record_bytes);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const std::span<std::uint8_t> record(records.data() + i * record_bytes, record_bytes);
        std::copy(record_magic.begin(), record_magic.end(), record.begin());
        store_le32(record, 4, pending[i].first ? static_cast<std::uint32_t>(block_bytes) : 0);
        StoreLe64(record, 8, pending[i].block * block_bytes);
        store_le32(record, 16, batch);
        store_le32(record, 20, static_cast<std::uint32_t>(i));
        store_le32(record, 24, static_cast<std::uint32_t>(pending.size()));
        const auto from = static_cast<std::ptrdiff_t>(pending[i].from);
        if (pending[i].first) {
            std::copy_n(old_bytes.begin() + from, block_bytes, record.begin() + record_head_bytes);
        }
        const Digest written = Sha256Of(new_bytes.subspan(pending[i].from, block_bytes));
        std::copy(written.begin(), written.end(),
                  record.begin() + static_cast<std::ptrdiff_t>(new_digest_at));
        const Checksum checksum =
            ChecksumOf(record.first(record_checked_head_bytes), record.subspan(record_head_bytes));
        std::copy(checksum.begin(), checksum.end(),
                  record.begin() + static_cast<std::ptrdiff_t>(record_checked_head_bytes));
    }
    if (!durable::WriteAllAt(fd_.get(), records, end_) || ::fdatasync(fd_.get()) != 0) {
        // What was written of the batch is cut off again; the blocks stay unsaved, and the
        // caller does not overwrite them.
        const int saved_errno = errno;
        (void)::ftruncate(fd_.get(), static_cast<off_t>(end_));
        errno = saved_errno;
        return Status::Failure(dos_general_failure);
    }
    end_ += records.size();
    records_ += pending.size();
    for (const Pending& each : pending) {
        saved_.insert(each.block);
    }
    return {};
}

namespace {

// The journal's header checked, with what it says of the object: its size; or a journal cut
// off while it was being made, which holds nothing (started false).
Result<JournalInfo> ReadJournalHeader(int journal_fd, std::uint64_t file_bytes) {
    std::array<std::uint8_t, header_bytes> header{};
    const std::size_t present =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_bytes, header_bytes));
    if (!durable::ReadAllAt(journal_fd, std::span(header).first(present), 0)) {
        return Status::Failure(dos_general_failure);
    }
    // The header is written and synced before any record. A journal cut off while it was
    // being made (shorter than its header and beginning as a journal does, or a header the
    // file system allotted whose bytes never reached it) holds nothing.
    const bool all_zero =
        std::all_of(header.begin(), header.end(), [](std::uint8_t byte) { return byte == 0; });
    const std::size_t magic_present = std::min(present, header_magic.size());
    const bool begins_as_journal =
        std::equal(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(magic_present),
                   header_magic.begin());
    if ((file_bytes < header_bytes && (all_zero || begins_as_journal)) ||
        (file_bytes == header_bytes && all_zero)) {
        return JournalInfo{.object_bytes = 0, .record_count = 0, .started = false};
    }
    if (file_bytes < header_bytes) {
        return Status::Failure(dos_general_failure);
    }
    const Checksum header_checksum = ChecksumOf(std::span(header).first(header_checked_bytes), {});
    const std::uint32_t format = load_le32(header, 8);
    if (!std::equal(header_magic.begin(), header_magic.end(), header.begin()) ||
        (format != format_version && format != format_without_new_bytes) ||
        load_le32(header, 12) != RollbackJournal::block_bytes ||
        !SameChecksum(header_checksum, std::span(header).subspan(header_checked_bytes))) {
        return Status::Failure(dos_general_failure);
    }
    JournalInfo info;
    info.object_bytes = LoadLe64(header, 16);
    info.format = format;
    return info;
}

// The first pass: every record checked, and where the sound ones are. Only the last batch (the
// one being written when the run ended) may hold damaged records.
Result<std::vector<RecordPlace>> SoundRecords(int journal_fd, std::uint64_t file_bytes,
                                              const JournalInfo& info) {
    const std::size_t size = RecordBytesOf(info.format);
    const std::uint64_t record_count = (file_bytes - header_bytes) / size;
    std::vector<RecordPlace> sound;
    std::vector<std::uint64_t> damaged;
    std::vector<std::uint8_t> record(size);
    for (std::uint64_t position = 0; position < record_count; ++position) {
        if (!durable::ReadAllAt(journal_fd, record, header_bytes + position * size)) {
            return Status::Failure(dos_general_failure);
        }
        const Checksum checksum = ChecksumOf(std::span(record).first(record_checked_head_bytes),
                                             std::span(record).subspan(record_head_bytes));
        const std::uint32_t old_length = load_le32(record, 4);
        const bool later_write = info.format != format_without_new_bytes && old_length == 0;
        if (!std::equal(record_magic.begin(), record_magic.end(), record.begin()) ||
            (old_length != RollbackJournal::block_bytes && !later_write) ||
            !SameChecksum(checksum, std::span(record).subspan(record_checked_head_bytes))) {
            damaged.push_back(position);
            continue;
        }
        const std::uint64_t offset = LoadLe64(record, 8);
        const std::uint32_t index = load_le32(record, 20);
        const std::uint32_t count = load_le32(record, 24);
        // A sound record that names a place outside the object, or an index outside its batch,
        // was not written by velmo.
        if (offset % RollbackJournal::block_bytes != 0 || offset >= info.object_bytes ||
            index >= count || index > position) {
            return Status::Failure(dos_general_failure);
        }
        sound.push_back(RecordPlace{position, offset, index, !later_write});
    }
    // The last batch begins where the last sound record's batch begins; only there (and after
    // it) may a record be damaged.
    const std::uint64_t last_batch_start =
        sound.empty() ? 0 : sound.back().position - sound.back().index;
    if (std::any_of(damaged.begin(), damaged.end(),
                    [last_batch_start](std::uint64_t at) { return at < last_batch_start; })) {
        return Status::Failure(dos_general_failure);
    }
    return sound;
}

struct JournalRecords {
    JournalInfo info;
    std::vector<RecordPlace> sound;
};

Result<JournalRecords> ReadJournalRecords(int journal_fd) {
    struct stat status {};
    if (::fstat(journal_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return Status::Failure(dos_general_failure);
    }
    const auto file_bytes = static_cast<std::uint64_t>(status.st_size);
    JournalRecords read;
    VELMO_ASSIGN_OR_RETURN(read.info, ReadJournalHeader(journal_fd, file_bytes));
    if (read.info.started) {
        VELMO_ASSIGN_OR_RETURN(read.sound, SoundRecords(journal_fd, file_bytes, read.info));
    }
    return read;
}

}  // namespace

Result<JournalInfo> ApplyJournal(
    int journal_fd,
    const std::function<Status(std::uint64_t offset, std::span<const std::uint8_t> old_bytes)>&
        put) {
    VELMO_ASSIGN_OR_RETURN(JournalRecords read, ReadJournalRecords(journal_fd));
    const std::size_t size = RecordBytesOf(read.info.format);
    std::vector<std::uint8_t> record(size);
    for (auto place = read.sound.rbegin(); place != read.sound.rend(); ++place) {
        if (!place->has_old_bytes) {
            continue;
        }
        if (!durable::ReadAllAt(journal_fd, record, header_bytes + place->position * size)) {
            return Status::Failure(dos_general_failure);
        }
        VELMO_TRY(put(place->offset,
                      std::span(record).subspan(record_head_bytes, RollbackJournal::block_bytes)));
        ++read.info.record_count;
    }
    return read.info;
}

Result<bool> JournalFits(
    int journal_fd,
    const std::function<Status(std::uint64_t offset, std::span<std::uint8_t> block)>& read) {
    VELMO_ASSIGN_OR_RETURN(const JournalRecords records, ReadJournalRecords(journal_fd));
    if (records.info.format == format_without_new_bytes) {
        return true;
    }
    // What each block named may hold: its old bytes, or what one of its writes gave it.
    struct Allowed {
        std::vector<std::uint8_t> old_bytes;
        std::vector<Digest> written;
    };
    std::map<std::uint64_t, Allowed> blocks;
    std::array<std::uint8_t, record_bytes> record{};
    for (const RecordPlace& place : records.sound) {
        if (!durable::ReadAllAt(journal_fd, record, header_bytes + place.position * record_bytes)) {
            return Status::Failure(dos_general_failure);
        }
        const std::span<const std::uint8_t> old_bytes =
            std::span(record).subspan(record_head_bytes, RollbackJournal::block_bytes);
        const auto found = blocks.find(place.offset);
        if (!place.has_old_bytes && found == blocks.end()) {
            // Written again before it was first saved: not velmo's journal.
            return Status::Failure(dos_general_failure);
        }
        Allowed& allowed = blocks[place.offset];
        if (place.has_old_bytes && found == blocks.end()) {
            allowed.old_bytes.assign(old_bytes.begin(), old_bytes.end());
        } else if (place.has_old_bytes) {
            // Saved again after a batch that could not be cut off: the block held those bytes.
            allowed.written.push_back(Sha256Of(old_bytes));
        }
        Digest written{};
        std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(new_digest_at), written.size(),
                    written.begin());
        allowed.written.push_back(written);
    }
    std::vector<std::uint8_t> now(RollbackJournal::block_bytes);
    for (const auto& [offset, allowed] : blocks) {
        VELMO_TRY(read(offset, now));
        if (now != allowed.old_bytes && std::find(allowed.written.begin(), allowed.written.end(),
                                                  Sha256Of(now)) == allowed.written.end()) {
            return false;
        }
    }
    return true;
}

}  // namespace velmo
