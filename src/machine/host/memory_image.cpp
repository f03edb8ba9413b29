/*
 * Maps a raw memory image or an ELF memory dump and serves peeks and pokes by real-mode address.
 * Opening maps the file, undoes a journal left beside it, then builds a sorted list of regions
 * through which each access finds its byte. A poke into a shared mapping first saves the old block
 * in the rollback journal; CommitChanges makes the pokes final, while Rollback or the destructor
 * undoes them. When journaling fails, the mapping turns private and pokes no longer reach the
 * file. Regions hold pointers into the mapping, so they must be rebuilt whenever it moves.
 */
#include "machine/host/memory_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "machine/bytes.h"
#include "machine/host/dos_call_emulator.h"
#include "machine/host/exit_guard.h"

namespace velmo {

namespace {

// Makes the removal of a name in the directory durable. Without the fsync, a power cut could bring
// back a deleted journal, and the next attach would then undo a finished repair. A failure is
// ignored.
void SyncDirectoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent path, which open would reject, so the current directory
    // stands in for it.
    const std::filesystem::path directory = parent.empty() ? std::filesystem::path(".") : parent;
    UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        (void)::fsync(fd.get());
    }
}

// The BIOS data area keeps the size of base memory in KB as a word at linear address 0x413.
constexpr RealAddress base_memory_kb_address{0x0000, 0x0413};
// Where nothing is held, the bus reads all ones.
constexpr std::uint8_t absent_byte = 0xFF;
// Works as a mask only while real_mode_bytes is a power of two: the address real_mode_bytes itself
// then becomes 0, as with the A20 line off.
constexpr std::uint32_t a20_mask = real_mode_bytes - 1;

// The ELF header fields that a memory dump needs, for both classes.
constexpr std::array<std::uint8_t, 4> elf_magic = {0x7F, 'E', 'L', 'F'};
constexpr std::size_t elf_class = 4;
constexpr std::size_t elf_data = 5;
constexpr std::size_t elf_ident_version = 6;
constexpr std::uint8_t elf_class_32 = 1;
constexpr std::uint8_t elf_class_64 = 2;
constexpr std::uint8_t elf_little_endian = 1;
constexpr std::uint32_t elf_type_load = 1;
// A program header count of 0xFFFF means that the count is in sh_info of section header 0.
constexpr std::uint16_t elf_count_in_section_zero = 0xFFFF;

// Where the fields sit in the two classes.
struct ElfLayout {
    // Offsets are from the start of the ELF header, a program header or section header 0,
    // according to the field. The type of a program header is at offset 0 in both classes and so
    // has no entry.
    std::size_t header_bytes;
    std::size_t phoff;
    std::size_t shoff;
    std::size_t phentsize;
    std::size_t phnum;
    std::size_t address_bytes;  // 4 or 8
    std::size_t program_header_bytes;
    std::size_t p_offset;
    std::size_t p_paddr;
    std::size_t p_filesz;
    std::size_t section_header_bytes;
    std::size_t sh_info;
};

// The values follow the member order of ElfLayout. In the 32-bit class, for example, the program
// header offset is the 4-byte field at 28 and the file size of a segment is at 16 in its header.
constexpr ElfLayout elf32_layout{52, 28, 32, 42, 44, 4, 32, 4, 12, 16, 40, 28};
constexpr ElfLayout elf64_layout{64, 32, 40, 54, 56, 8, 56, 8, 24, 32, 64, 44};

// Reads a little-endian field of 4 or 8 bytes; any size other than 4 is read as 8. The caller must
// have checked that the bytes are there.
std::uint64_t LoadAddress(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
    if (size == 4) {
        return load_le32(bytes, at);
    }
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Halves 0x40 and 1 give 0x100000040.
    return static_cast<std::uint64_t>(load_le32(bytes, at)) |
           (static_cast<std::uint64_t>(load_le32(bytes, at + 4)) << 32);
}

// True when [at, at + count) lies inside a file of file_bytes bytes.
bool Inside(std::uint64_t at, std::uint64_t count, std::uint64_t file_bytes) {
    // The sum at + count is never formed, because it could wrap: 10 plus 2^64 - 5 would come out
    // as 5 and look valid. The first test keeps the subtraction from wrapping.
    return at <= file_bytes && count <= file_bytes - at;
}

}  // namespace

// On failure the image pointer is null and the error holds the reason. A write-protected file is
// no failure: it opens with a private mapping.
MemoryImageOpened MemoryImage::Open(const std::string& path, const RunSafety& safety) {
    std::unique_ptr<MemoryImage> image(new MemoryImage());
    image->path_ = path;
    image->safety_ = safety;
    image->overlaid_ = safety.overlay;
    image->journal_path_ = path + std::string(journal_suffix);
    std::string error = image->Map(path);
    if (error.empty()) {
        // Recovery comes before the regions are read, because the blocks it puts back may hold the
        // ELF headers that describe them.
        image->RecoverJournal();
        error = image->FindRegions();
    }
    if (!error.empty()) {
        return MemoryImageOpened{nullptr, error};
    }
    return MemoryImageOpened{std::move(image), {}};
}

MemoryImageOpened MemoryImage::Open(const std::string& path, bool read_only) {
    RunSafety safety;
    safety.read_only = read_only;
    return Open(path, safety);
}

// The image is changed directly in held_, with no file behind it: mapped_ is not set here, so
// pokes bypass the journal. Empty input gives an image without regions, where reads yield 0xFF.
MemoryImageOpened MemoryImage::FromBytes(std::vector<std::uint8_t> bytes) {
    std::unique_ptr<MemoryImage> image(new MemoryImage());
    image->held_ = std::move(bytes);
    image->file_bytes_ = image->held_.size();
    image->writable_ = true;
    if (!image->held_.empty()) {
        image->elf_ = image->held_.size() >= elf_magic.size() &&
                      std::equal(elf_magic.begin(), elf_magic.end(), image->held_.begin());
        image->mapping_ = image->held_.data();
        image->mapping_bytes_ =
            image->elf_ ? image->held_.size()
                        : std::min<std::size_t>(image->held_.size(), address_space_bytes);
    }
    std::string error = image->FindRegions();
    if (!error.empty()) {
        return MemoryImageOpened{nullptr, error};
    }
    return MemoryImageOpened{std::move(image), {}};
}

MemoryImage::~MemoryImage() {
    // The rollback writes through the mapping, so it has to come before the unmapping below.
    if (journal_) {
        Say("a repair still in progress when velmo ended was undone");
        (void)Rollback();
    }
    if (mapped_) {
        if (writable_) {
            ::msync(mapping_, mapping_bytes_, MS_SYNC);
        }
        ::munmap(mapping_, mapping_bytes_);
    }
}

std::string MemoryImage::Map(const std::string& path) {
    // Under read_only or overlay the file is not even opened for writing, so writable_ stays false
    // and the mapping becomes private.
    if (!safety_.read_only && !safety_.overlay) {
        fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
        writable_ = fd_.valid();
    }
    struct stat status {};
    // A file that grants nobody write permission is write-protected, root included.
    if (writable_ && (::fstat(fd_.get(), &status) != 0 ||
                      (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)) {
        writable_ = false;
        fd_.Reset();
    }
    // Reached both when opening for writing failed or was not tried and when the mode bits just
    // withdrew it.
    if (!fd_.valid()) {
        fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    }
    if (!fd_.valid()) {
        return "cannot be opened";
    }
    // Seeking to the end also gives the size of a block device, for which fstat reports 0.
    const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end < 0) {
        return "cannot be read";
    }
    file_bytes_ = static_cast<std::uint64_t>(end);
    // mmap refuses a length of 0. An empty file opens without a mapping, and FindRegions then
    // leaves the region list empty.
    if (file_bytes_ == 0) {
        return {};
    }
    std::array<std::uint8_t, elf_magic.size()> magic{};
    elf_ =
        file_bytes_ >= magic.size() &&
        ::pread(fd_.get(), magic.data(), magic.size(), 0) == static_cast<ssize_t>(magic.size()) &&
        magic == elf_magic;
    // A raw image needs no more than the address space; a dump is mapped whole, as its segments
    // may lie anywhere in it.
    const std::uint64_t wanted =
        elf_ ? file_bytes_ : std::min<std::uint64_t>(file_bytes_, address_space_bytes);
    mapping_bytes_ = static_cast<std::size_t>(wanted);
    // Written through to the file when it may be changed; otherwise every page written is a
    // private copy, and the file stays as it was.
    void* mapped = ::mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                          writable_ ? MAP_SHARED : MAP_PRIVATE, fd_.get(), 0);
    // mmap reports failure as MAP_FAILED, not as null. The length is cleared so that it agrees
    // with mapping_, which is still unset.
    if (mapped == MAP_FAILED) {
        mapping_bytes_ = 0;
        return "cannot be mapped into memory";
    }
    mapping_ = static_cast<std::uint8_t*>(mapped);
    mapped_ = true;
    return {};
}

// Rebuilds the region list and the A20 setting from the current mapping. Returns an empty string
// on success, else the reason why the dump cannot be used.
std::string MemoryImage::FindRegions() {
    regions_.clear();
    if (mapping_ == nullptr) {
        a20_wrap_ = true;
        return {};
    }
    const std::span<const std::uint8_t> file(mapping_, mapping_bytes_);
    if (!elf_) {
        // In a raw image the file offset is the physical address, so one region starting at 0
        // covers it.
        regions_.push_back(Region{0, static_cast<std::uint32_t>(mapping_bytes_), mapping_});
        a20_wrap_ = mapping_bytes_ <= real_mode_bytes;
        return {};
    }

    // Only the four magic bytes are certain to be there, so the class byte needs its own length
    // check.
    const std::uint8_t class_byte = file.size() > elf_class ? file[elf_class] : 0;
    if (class_byte != elf_class_32 && class_byte != elf_class_64) {
        return "an ELF file of an unknown class";
    }
    const ElfLayout& layout = class_byte == elf_class_64 ? elf64_layout : elf32_layout;
    // The length is tested first; the short circuit keeps the later reads inside the header.
    if (file.size() < layout.header_bytes || file[elf_data] != elf_little_endian ||
        file[elf_ident_version] != 1) {
        return "not a little-endian ELF memory dump";
    }
    const std::uint64_t phoff = LoadAddress(file, layout.phoff, layout.address_bytes);
    const std::uint64_t shoff = LoadAddress(file, layout.shoff, layout.address_bytes);
    const std::uint16_t phentsize = load_le16(file, layout.phentsize);
    std::uint64_t phnum = load_le16(file, layout.phnum);
    // The real count may exceed 16 bits, so it is read as 32 bits from section header 0, once that
    // header is known to lie inside the file.
    if (phnum == elf_count_in_section_zero) {
        if (!Inside(shoff, layout.section_header_bytes, file_bytes_)) {
            return "an ELF dump whose section header 0 lies outside the file";
        }
        phnum = load_le32(file, static_cast<std::size_t>(shoff) + layout.sh_info);
    }
    // This also rules out an entry size of 0, by which the next check divides. Larger entries are
    // allowed; the walk steps by the size given.
    if (phentsize < layout.program_header_bytes) {
        return "an ELF dump with program headers too short";
    }
    // Every header must lie inside the file: that bounds the walk below by the file's size.
    if (phoff > file_bytes_ || phnum > (file_bytes_ - phoff) / phentsize) {
        return "an ELF dump whose program headers lie outside the file";
    }
    // The check above keeps i * phentsize from overflowing. With headers at 64, entries of 56
    // bytes and a file of 400 bytes, at most (400 - 64) / 56 = 6 headers pass.
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const auto at = static_cast<std::size_t>(phoff + i * phentsize);
        if (load_le32(file, at) != elf_type_load) {
            continue;
        }
        const std::uint64_t offset = LoadAddress(file, at + layout.p_offset, layout.address_bytes);
        const std::uint64_t paddr = LoadAddress(file, at + layout.p_paddr, layout.address_bytes);
        std::uint64_t filesz = LoadAddress(file, at + layout.p_filesz, layout.address_bytes);
        // Only the bytes the file holds are memory; a segment cut short by the end of the file
        // keeps what is there.
        if (offset >= file_bytes_ || paddr >= address_space_bytes) {
            continue;
        }
        // Clips the segment to the file and to the address space. In a file of 0x3000 bytes, a
        // segment at offset 0x2000 that claims 0x4000 bytes keeps 0x1000. Neither subtraction can
        // wrap after the test above.
        filesz = std::min({filesz, file_bytes_ - offset, address_space_bytes - paddr});
        if (filesz == 0) {
            continue;
        }
        regions_.push_back(Region{static_cast<std::uint32_t>(paddr),
                                  static_cast<std::uint32_t>(filesz),
                                  mapping_ + static_cast<std::size_t>(offset)});
    }
    // Locate searches this list by halves, and the overlap check compares neighbours only; both
    // need it ordered by start.
    std::sort(regions_.begin(), regions_.end(),
              [](const Region& a, const Region& b) { return a.start < b.start; });
    // Two segments for the same memory would leave it open which one is the machine's.
    for (std::size_t i = 1; i < regions_.size(); ++i) {
        // Segments may touch: one of 0xA0000 bytes at 0 and the next at 0xA0000 pass, while a next
        // one at 0x9FFFF is refused.
        if (regions_[i].start < regions_[i - 1].start + regions_[i - 1].length) {
            return "an ELF dump with overlapping memory segments";
        }
    }
    // A dump with memory above the real-mode range shows that addresses did not wrap. With no
    // region at all the wrap stays on.
    a20_wrap_ = std::none_of(regions_.begin(), regions_.end(), [](const Region& region) {
        return region.start + region.length > real_mode_bytes;
    });
    return {};
}

// Returns the byte for a linear address, or null where no region holds it. The pointer goes stale
// when MakePrivate has to move the image to other memory.
std::uint8_t* MemoryImage::Locate(std::uint32_t linear) {
    if (a20_wrap_) {
        linear &= a20_mask;
    }
    // Accesses tend to stay in one region, so the last hit is tried before the search. The index
    // is checked against the size because the list may have been rebuilt since.
    if (last_region_ < regions_.size()) {
        const Region& last = regions_[last_region_];
        // Below the region's start the unsigned subtraction wraps to a large value; the second
        // test settles that case for certain.
        if (linear - last.start < last.length && linear >= last.start) {
            return last.bytes + (linear - last.start);
        }
    }
    // The last region that starts at or below the address.
    const auto after = std::upper_bound(
        regions_.begin(), regions_.end(), linear,
        [](std::uint32_t value, const Region& region) { return value < region.start; });
    if (after == regions_.begin()) {
        return nullptr;
    }
    const auto found = after - 1;
    // The address may lie in the gap after the region: with 0xA0000 bytes from 0, the address
    // 0xA0000 is not held.
    if (linear - found->start >= found->length) {
        return nullptr;
    }
    last_region_ = static_cast<std::size_t>(found - regions_.begin());
    return found->bytes + (linear - found->start);
}

std::uint16_t MemoryImage::BaseMemoryKb() {
    // The bytes 0x80 0x02 give 0x0280, or 640 KB. An image that does not hold the word gives
    // 0xFFFF.
    return PeekWord(base_memory_kb_address);
}

std::uint8_t MemoryImage::PeekByte(RealAddress address) {
    const std::uint8_t* byte = Locate(address.Linear().value);
    return byte != nullptr ? *byte : absent_byte;
}

std::uint16_t MemoryImage::PeekWord(RealAddress address) {
    // Each byte is located by itself, so a word may span two regions, and a half that is not held
    // reads as 0xFF.
    return static_cast<std::uint16_t>(PeekByte(address) | (PeekByte(address.Plus(1)) << 8));
}

// A poke where nothing is held is dropped, and one that changes nothing opens no transaction. The
// old block must be in the journal before the byte changes, or a crash in between could not be
// undone.
void MemoryImage::PokeByte(RealAddress address, std::uint8_t value) {
    const std::uint32_t linear = address.Linear().value;
    std::uint8_t* byte = Locate(linear);
    if (byte == nullptr || *byte == value) {
        return;
    }
    if (overlaid_) {
        // The mapping is private under an overlay, so no journal is needed; the flag makes
        // OverlaidChanges report the image.
        changed_ = true;
    } else if (mapped_ && writable_ && !SaveBlockOf(byte)) {
        // What could not be journaled is not written to the file: the rest of the run goes on
        // with a private copy, as on a write-protected image.
        MakePrivate();
        // MakePrivate may have moved the image into held_, which would leave the old pointer
        // dangling.
        byte = Locate(linear);
        if (byte == nullptr) {
            return;
        }
    }
    *byte = value;
}

void MemoryImage::Say(const std::string& text) const {
    if (safety_.messages == nullptr) {
        return;
    }
    std::fprintf(safety_.messages, "velmo: %s: %s\n", path_.c_str(), text.c_str());
    std::fflush(safety_.messages);
}

// Saves the block around the byte once per transaction, opening the transaction if none is open.
// After false the caller must not write to the shared mapping.
bool MemoryImage::SaveBlockOf(const std::uint8_t* byte) {
    constexpr std::uint64_t block_bytes = RollbackJournal::block_bytes;
    // The mapping starts at file offset 0, so the distance from its start is the offset in the
    // file.
    const auto offset = static_cast<std::uint64_t>(byte - mapping_);
    const std::uint64_t block = offset / block_bytes;
    if (journal_ && journal_->Saved(block)) {
        return true;
    }
    if (!journal_) {
        // The digest is for the backup: without one, the file is not read whole.
        if (!before_ && safety_.backups != nullptr) {
            // Taken before the first poke and kept for later transactions, so it describes the
            // file as it was before the run changed it.
            before_ = Sha256OfFile(fd_.get());
            if (!before_) {
                Say("cannot be read back: write-protected for the rest of this run; what the "
                    "memory phase disarms is changed in a private copy only");
                return false;
            }
        }
        // Entered before the journal exists, and left either on the failure path below or in
        // EndTransaction, so that the calls stay paired.
        exit_guard::EnterCritical();
        auto created = RollbackJournal::Create(journal_path_, file_bytes_);
        if (!created.ok()) {
            // Kept at once, since the calls that follow may overwrite errno.
            const int error = errno;
            exit_guard::LeaveCritical();
            Say("the rollback journal " + journal_path_ + " cannot be created (" +
                std::strerror(error) +
                "): write-protected for the rest of this run; what the memory phase disarms is "
                "changed in a private copy only");
            return false;
        }
        journal_ = std::move(created.value());
    }
    // The last block may reach past the mapping; its missing tail is saved as zeros, which PutBack
    // does not write back.
    std::vector<std::uint8_t> old(block_bytes, 0);
    const std::uint64_t start = block * block_bytes;
    const std::uint64_t present = std::min<std::uint64_t>(block_bytes, mapping_bytes_ - start);
    std::memcpy(old.data(), mapping_ + start, static_cast<std::size_t>(present));
    if (!journal_->Save(start, old).ok()) {
        const int error = errno;
        Say("the rollback journal " + journal_path_ + " could not be written (" +
            std::strerror(error) +
            "): the repair in progress was undone; what the memory phase disarms from here on "
            "is changed in a private copy only");
        (void)Rollback();
        return false;
    }
    return true;
}

void MemoryImage::MakePrivate() {
    // Cleared first, so that later pokes skip the journal even if there is nothing to remap.
    writable_ = false;
    if (!mapped_) {
        return;
    }
    // The same addresses, now a private copy of the file: the regions stay where they are.
    void* again = ::mmap(mapping_, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
                         fd_.get(), 0);
    if (again != MAP_FAILED) {
        return;
    }
    // Without that, a copy held in memory takes the mapping's place.
    held_.assign(mapping_, mapping_ + mapping_bytes_);
    ::munmap(mapping_, mapping_bytes_);
    // From here the image counts as held in memory: the destructor must not unmap it, and the
    // regions still point into the old mapping until they are rebuilt.
    mapped_ = false;
    mapping_ = held_.data();
    (void)FindRegions();
}

// Changes the mapping only; a caller that needs the old bytes on disk must sync afterwards.
// Without a mapping the length is 0, so every offset fails.
Status MemoryImage::PutBack(std::uint64_t offset, std::span<const std::uint8_t> old_bytes) {
    if (offset >= mapping_bytes_) {
        return Status::Failure(dos_general_failure);
    }
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>(old_bytes.size(), mapping_bytes_ - offset));
    std::memcpy(mapping_ + offset, old_bytes.data(), length);
    return {};
}

// Closes the journal but does not delete its file. It has to come after the last use of the
// journal's descriptor.
void MemoryImage::EndTransaction() {
    journal_.reset();
    exit_guard::LeaveCritical();
}

Status MemoryImage::Rollback() {
    if (!journal_) {
        return {};
    }
    auto applied = ApplyJournal(journal_->fd(),
                                [this](std::uint64_t offset, std::span<const std::uint8_t> old) {
                                    return PutBack(offset, old);
                                });
    // The old bytes must be on disk before the journal goes, or a crash could leave a half-undone
    // file with nothing to repair it from.
    const bool undone = applied.ok() && ::msync(mapping_, mapping_bytes_, MS_SYNC) == 0;
    if (undone) {
        ::unlink(journal_path_.c_str());
        SyncDirectoryOf(journal_path_);
    } else {
        Say("the repair in progress could not be undone: " + journal_path_ +
            " is left for the next run to undo");
    }
    // The transaction ends even when undoing failed; the journal file then stays for
    // RecoverJournal.
    EndTransaction();
    return undone ? Status() : Status::Failure(dos_general_failure);
}

void MemoryImage::CommitChanges() {
    if (!journal_) {
        return;
    }
    // The pokes are synced while the journal still exists, so a crash up to its removal can still
    // be undone.
    if (::msync(mapping_, mapping_bytes_, MS_SYNC) != 0) {
        Say(std::string("the memory image could not be synced (") + std::strerror(errno) +
            "): the repair in progress was undone");
        (void)Rollback();
        MakePrivate();
        return;
    }
    bool changed = false;
    // Here the journal is walked only to compare. Bytes poked and then restored leave the blocks
    // equal, and such a transaction needs no backup.
    auto compared = ApplyJournal(
        journal_->fd(), [this, &changed](std::uint64_t offset, std::span<const std::uint8_t> old) {
            if (offset >= mapping_bytes_) {
                return Status::Failure(dos_general_failure);
            }
            const auto length = static_cast<std::size_t>(
                std::min<std::uint64_t>(old.size(), mapping_bytes_ - offset));
            if (std::memcmp(mapping_ + offset, old.data(), length) != 0) {
                changed = true;
            }
            return Status();
        });
    if (!compared.ok()) {
        // A journal that cannot be compared in full counts as a change, so the backup is not
        // skipped by mistake.
        changed = true;
    }
    if (changed && safety_.backups != nullptr) {
        // The sync above has already happened, so this digest describes the file with its pokes. A
        // missing digest counts as a failed backup.
        const std::optional<Digest> after = Sha256OfFile(fd_.get());
        const Status taken = after && before_
                                 ? safety_.backups->TakeJournal(path_, BackupKind::memory_image,
                                                                journal_path_, *before_, *after)
                                 : Status::Failure(dos_general_failure);
        if (!taken.ok()) {
            Say("the journal of the repair could not be kept in the run's backup: the repair "
                "was undone; what the memory phase disarms from here on is changed in a private "
                "copy only");
            (void)Rollback();
            MakePrivate();
            return;
        }
        // The backup has it: a journal still beside the file would undo the pokes at the next
        // attach.
        ::unlink(journal_path_.c_str());
    } else {
        ::unlink(journal_path_.c_str());
    }
    SyncDirectoryOf(journal_path_);
    EndTransaction();
}

void MemoryImage::RecoverJournal() {
    struct stat status {};
    // lstat does not follow a symbolic link, so a link under the journal's name is seen as one and
    // is refused as not being a regular file.
    if (::lstat(journal_path_.c_str(), &status) != 0) {
        return;
    }
    const std::string& journal = journal_path_;
    UniqueFd journal_fd;
    if (S_ISREG(status.st_mode)) {
        journal_fd = UniqueFd(::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }
    bool usable = journal_fd.valid();
    if (usable) {
        // Every record must fit the file as it is mapped before any is put back.
        auto checked = ApplyJournal(
            journal_fd.get(), [this](std::uint64_t offset, std::span<const std::uint8_t>) {
                return offset < mapping_bytes_ ? Status() : Status::Failure(dos_general_failure);
            });
        // A started journal must have been made for a file of this size; for one that is not
        // marked as started, the size is not compared.
        usable = checked.ok() &&
                 (!checked.value().started || checked.value().object_bytes == file_bytes_);
    }
    if (!usable) {
        Say(journal +
            " cannot be used as a rollback journal of this memory image: it is left "
            "in place; write-protected for this run, and what the memory phase disarms is "
            "changed in a private copy only");
        MakePrivate();
        return;
    }
    // When this is false the mapping is private, so the old bytes put back below show in this run
    // but do not reach the file.
    const bool into_file = writable_ && mapped_;
    const auto applied = ApplyJournal(
        journal_fd.get(), [this](std::uint64_t offset, std::span<const std::uint8_t> old) {
            return PutBack(offset, old);
        });
    if (!into_file) {
        // Under an overlay the undone repair is itself a difference from the file, so it has to be
        // reported as one.
        changed_ = overlaid_;
        Say("a repair interrupted in an earlier run is undone in this run's view only (the "
            "memory image is not written in this run); " +
            journal + " is left in place");
        return;
    }
    if (!applied.ok() || ::msync(mapping_, mapping_bytes_, MS_SYNC) != 0) {
        Say("a repair interrupted in an earlier run could not be undone from " + journal +
            ": it is left in place; write-protected for this run");
        MakePrivate();
        return;
    }
    ::unlink(journal.c_str());
    SyncDirectoryOf(journal);
    Say("a repair interrupted in an earlier run was undone from " + journal);
}

// Gives at most one change, and none unless the overlay was touched. Its function reads this
// object when it is called, so the image must still exist then.
std::vector<OverlaidChange> MemoryImage::OverlaidChanges() {
    if (!overlaid_ || !changed_ || !mapped_) {
        return {};
    }
    OverlaidChange change;
    change.relative_path = std::filesystem::path(path_).filename().string();
    change.write_whole = [this](int out_fd) -> Status {
        // The mapping as the run left it, then whatever of the file lies past the mapping.
        const auto put = [out_fd](const std::uint8_t* bytes, std::size_t length, std::uint64_t at) {
            // pwrite may write less than asked, so the rest is tried again from where it stopped;
            // an interrupted call is repeated.
            std::size_t done = 0;
            while (done < length) {
                const ssize_t count =
                    ::pwrite(out_fd, bytes + done, length - done, static_cast<off_t>(at + done));
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                if (count <= 0) {
                    return false;
                }
                done += static_cast<std::size_t>(count);
            }
            return true;
        };
        if (!put(mapping_, mapping_bytes_, 0)) {
            return Status::Failure(dos_general_failure);
        }
        std::vector<std::uint8_t> chunk(1 << 20);
        // A dump is mapped whole, so this loop runs only for a raw image longer than the address
        // space.
        for (std::uint64_t at = mapping_bytes_; at < file_bytes_;) {
            const ssize_t count =
                ::pread(fd_.get(), chunk.data(), chunk.size(), static_cast<off_t>(at));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // A count of 0 means that the file ended before its recorded size; the copy would be
            // incomplete, so it fails.
            if (count <= 0 || !put(chunk.data(), static_cast<std::size_t>(count), at)) {
                return Status::Failure(dos_general_failure);
            }
            at += static_cast<std::uint64_t>(count);
        }
        return {};
    };
    return {std::move(change)};
}

void MemoryImage::PokeWord(RealAddress address, std::uint16_t value) {
    // Low byte first, as PeekWord reads it: 0x0280 is stored as 0x80, 0x02. Each byte is journaled
    // by itself, as the two may lie in different blocks.
    PokeByte(address, static_cast<std::uint8_t>(value & 0xFF));
    PokeByte(address.Plus(1), static_cast<std::uint8_t>(value >> 8));
}

std::vector<std::uint8_t> MemoryImage::CopyAddressSpace() const {
    // Gaps between regions keep 0xFF, the value PeekByte gives for them. FindRegions has clipped
    // the regions, so none runs past the end of the copy.
    std::vector<std::uint8_t> copy(address_space_bytes, absent_byte);
    for (const Region& region : regions_) {
        std::memcpy(copy.data() + region.start, region.bytes, region.length);
    }
    return copy;
}

DosCallResult MemoryImage::DosCallBB() {
    // The call is emulated on a copy, so whatever it changes in memory reaches neither the image
    // nor the journal.
    std::vector<std::uint8_t> copy = CopyAddressSpace();
    return EmulateDosCallBB(copy, a20_wrap_);
}

}  // namespace velmo
