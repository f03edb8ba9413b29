#include "machine/host/rollback_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "machine/host/sha256.h"

namespace velmo {

namespace {

// The header: eight magic bytes, then the object's size in bytes (64 bits, little-endian).
constexpr std::array<std::uint8_t, 8> journal_magic = {'V', 'E', 'L', 'M', 'O', 'J', 'N', 'L'};
constexpr std::size_t header_bytes = 16;
// A record: the block's offset (64 bits), its old bytes, and the first eight bytes of the
// SHA-256 of both, so that a record cut short or torn is known.
constexpr std::size_t record_check_bytes = 8;
constexpr std::size_t record_bytes = 8 + RollbackJournal::block_bytes + record_check_bytes;

void StoreLe64(std::uint8_t* at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint64_t LoadLe64(const std::uint8_t* at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | at[i];
    }
    return value;
}

bool WriteAllAt(int fd, const std::uint8_t* bytes, std::size_t count, off_t offset) {
    while (count > 0) {
        const ssize_t written = ::pwrite(fd, bytes, count, offset);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

// Reads up to count bytes; fewer only at the end of the file.
ssize_t ReadAt(int fd, std::uint8_t* bytes, std::size_t count, off_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

Status SyncDirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) {
        return Status::Failure(dos_general_failure);
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<RollbackJournal>> RollbackJournal::Create(const std::string& journal_path,
                                                                 std::uint64_t object_bytes) {
    UniqueFd fd(
        ::open(journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return Status::Failure(errno == EACCES || errno == EPERM ? dos_access_denied
                                                                 : dos_general_failure);
    }
    std::array<std::uint8_t, header_bytes> header{};
    std::copy(journal_magic.begin(), journal_magic.end(), header.begin());
    StoreLe64(header.data() + journal_magic.size(), object_bytes);
    if (!WriteAllAt(fd.get(), header.data(), header.size(), 0) || ::fsync(fd.get()) != 0 ||
        !SyncDirectoryOf(journal_path).ok()) {
        ::unlink(journal_path.c_str());
        return Status::Failure(dos_general_failure);
    }
    std::unique_ptr<RollbackJournal> journal(new RollbackJournal(journal_path, std::move(fd)));
    journal->end_ = header_bytes;
    return journal;
}

Status RollbackJournal::Save(std::uint64_t offset, std::span<const std::uint8_t> old_bytes) {
    if (offset % block_bytes != 0 || old_bytes.size() % block_bytes != 0) {
        return Status::Failure(dos_general_failure);
    }
    std::vector<std::uint8_t> records;
    std::vector<std::uint64_t> blocks;
    for (std::size_t at = 0; at < old_bytes.size(); at += block_bytes) {
        const std::uint64_t block_offset = offset + at;
        const std::uint64_t block = block_offset / block_bytes;
        if (saved_.contains(block)) {
            continue;
        }
        const std::size_t start = records.size();
        records.resize(start + record_bytes);
        std::uint8_t* record = records.data() + start;
        StoreLe64(record, block_offset);
        std::memcpy(record + 8, old_bytes.data() + at, block_bytes);
        const Digest check = Sha256Of(std::span(record, 8 + block_bytes));
        std::memcpy(record + 8 + block_bytes, check.data(), record_check_bytes);
        blocks.push_back(block);
    }
    if (records.empty()) {
        return {};
    }
    if (!WriteAllAt(fd_.get(), records.data(), records.size(), static_cast<off_t>(end_)) ||
        ::fdatasync(fd_.get()) != 0) {
        return Status::Failure(dos_general_failure);
    }
    end_ += records.size();
    saved_.insert(blocks.begin(), blocks.end());
    return {};
}

Result<JournalInfo> ApplyJournal(
    int journal_fd,
    const std::function<Status(std::uint64_t offset, std::span<const std::uint8_t> old_bytes)>&
        put) {
    std::array<std::uint8_t, header_bytes> header{};
    if (ReadAt(journal_fd, header.data(), header.size(), 0) !=
            static_cast<ssize_t>(header.size()) ||
        !std::equal(journal_magic.begin(), journal_magic.end(), header.begin())) {
        return Status::Failure(dos_general_failure);
    }
    JournalInfo info;
    info.object_bytes = LoadLe64(header.data() + journal_magic.size());
    std::vector<std::vector<std::uint8_t>> records;
    off_t offset = header_bytes;
    for (;;) {
        std::vector<std::uint8_t> record(record_bytes);
        const ssize_t got = ReadAt(journal_fd, record.data(), record.size(), offset);
        if (got < 0) {
            return Status::Failure(dos_general_failure);
        }
        if (got != static_cast<ssize_t>(record_bytes)) {
            break;  // cut short: its block was not yet overwritten
        }
        const Digest check = Sha256Of(std::span(record).first(8 + RollbackJournal::block_bytes));
        if (!std::equal(check.begin(), check.begin() + record_check_bytes,
                        record.begin() + 8 + RollbackJournal::block_bytes)) {
            break;  // torn: its block was not yet overwritten
        }
        records.push_back(std::move(record));
        offset += static_cast<off_t>(record_bytes);
    }
    for (auto record = records.rbegin(); record != records.rend(); ++record) {
        const Status status = put(LoadLe64(record->data()),
                                  std::span(*record).subspan(8, RollbackJournal::block_bytes));
        if (!status.ok()) {
            return Status::Failure(dos_general_failure);
        }
    }
    info.record_count = records.size();
    return info;
}

}  // namespace velmo
