#include "machine/host/memory_image.h"

#include <fcntl.h>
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
#include "machine/host/durable_io.h"
#include "machine/host/exit_guard.h"
#include "machine/host/image_store.h"
#include "machine/host/terminal.h"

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

// The ELF header fields that a memory dump needs, for both classes.
constexpr std::array<std::uint8_t, 4> elf_magic = {0x7F, 'E', 'L', 'F'};
constexpr std::size_t elf_class = 4;
constexpr std::size_t elf_data = 5;
constexpr std::size_t elf_ident_version = 6;
constexpr std::uint8_t elf_class_32 = 1;
constexpr std::uint8_t elf_class_64 = 2;
constexpr std::uint8_t elf_little_endian = 1;
constexpr std::uint32_t elf_type_load = 1;
constexpr std::size_t elf_type_at = 16;
constexpr std::uint16_t elf_type_core = 4;
// A raw image holds at least the interrupt vector table and the BIOS data area.
constexpr std::uint64_t smallest_raw_image_bytes = bios_data_end;
// How many bytes of program headers are read at a time.
constexpr std::uint64_t elf_header_piece_bytes = 0x10000;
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

// Where the program headers of an ELF dump lie.
struct MemoryImage::ElfTable {
    const ElfLayout* layout = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t entry_bytes = 0;
    std::uint64_t count = 0;
};

MemoryImage::MemoryImage() : MemoryBackend(address_space_bytes, true) {}

Result<std::unique_ptr<MemoryImage>, HostError> MemoryImage::Open(const std::string& path,
                                                                  const RunSafety& safety) {
    std::unique_ptr<MemoryImage> image(new MemoryImage());
    image->path_ = path;
    image->safety_ = safety;
    image->overlaid_ = safety.overlay;
    VELMO_TRY(image->OpenFile(path));
    image->RecoverJournal();
    VELMO_TRY(image->FindRegions());
    image->RecoverJournalIntoCopy();
    image->NoteIdentity();
    return image;
}

Result<std::unique_ptr<MemoryImage>, HostError> MemoryImage::Open(const std::string& path,
                                                                  bool read_only) {
    RunSafety safety;
    safety.read_only = read_only;
    return Open(path, safety);
}

Result<std::unique_ptr<MemoryImage>, HostError> MemoryImage::FromBytes(
    std::vector<std::uint8_t> bytes) {
    std::unique_ptr<MemoryImage> image(new MemoryImage());
    image->source_ = std::move(bytes);
    image->file_bytes_ = image->source_.size();
    image->writable_ = true;
    image->elf_ = image->source_.size() >= elf_magic.size() &&
                  std::equal(elf_magic.begin(), elf_magic.end(), image->source_.begin());
    VELMO_TRY(image->FindRegions());
    return image;
}

MemoryImage::~MemoryImage() {
    if (journal_) {
        Say("a repair still in progress when velmo ended was undone");
        (void)Rollback();
    }
}

Result<void, HostError> MemoryImage::OpenFile(const std::string& path) {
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
    // Another velmo, or a virtual machine, that holds the file keeps it, as it keeps a disk
    // image: the run's own lock is held while the file is written.
    if (writable_ && durable::LockedByOther(fd_.get(), true)) {
        writable_ = false;
        fd_.Reset();
        Say(durable::locked_by_other_words);
    }
    if (!fd_.valid()) {
        fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    }
    if (!fd_.valid()) {
        return HostError{"cannot be opened"};
    }
    // Under the overlay, what a run that writes would find: the report tells of it, and
    // --output takes no copy of a disarm such a run could not make.
    could_write_ = writable_;
    if (safety_.overlay) {
        could_write_ = !safety_.read_only && ::access(path.c_str(), W_OK) == 0 &&
                       ::fstat(fd_.get(), &status) == 0 &&
                       (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
        if (could_write_ && durable::LockedByOther(fd_.get(), false)) {
            could_write_ = false;
            Say(durable::locked_by_other_words);
        }
    }
    const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end < 0) {
        return HostError{"cannot be read"};
    }
    file_bytes_ = static_cast<std::uint64_t>(end);
    journal_path_ =
        JournalPathFor(path, ::fstat(fd_.get(), &status) == 0 && S_ISBLK(status.st_mode));
    std::array<std::uint8_t, elf_magic.size()> magic{};
    elf_ = ReadSource(0, magic) && magic == elf_magic;
    return {};
}

bool MemoryImage::ReadSource(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (!fd_.valid()) {
        if (!Inside(offset, out.size(), source_.size())) {
            return false;
        }
        std::memcpy(out.data(), source_.data() + offset, out.size());
        return true;
    }
    // A file that ends sooner than it did reads as EIO.
    return durable::ReadAllAt(fd_.get(), out, offset);
}

std::uint64_t MemoryImage::NextData(std::uint64_t offset) const {
    if (!fd_.valid()) {
        return offset;
    }
    const off_t data = ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0) {
        // No data after the offset (ENXIO): the rest is a hole. Without the call, every byte
        // is data.
        return errno == ENXIO ? file_bytes_ : offset;
    }
    return std::max(offset, static_cast<std::uint64_t>(data));
}

Result<void, HostError> MemoryImage::FindRegions() {
    regions_.clear();
    std::fill(held.begin(), held.end(), absent_memory_byte);
    VELMO_ASSIGN_OR_RETURN(regions_, elf_ ? FindElfRegions() : FindRawRegions());
    set_a20_wrap(std::none_of(regions_.begin(), regions_.end(), [](const Region& region) {
        return region.start + region.length > real_mode_bytes;
    }));
    return {};
}

Result<std::vector<MemoryImage::Region>, HostError> MemoryImage::FindRawRegions() {
    if (file_bytes_ < smallest_raw_image_bytes) {
        return HostError{
            "a raw memory image shorter than the interrupt vector table and the BIOS data "
            "area (0x500 bytes)"};
    }
    const auto length =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(file_bytes_, address_space_bytes));
    if (!ReadSource(0, std::span(held).first(length))) {
        return HostError{"cannot be read"};
    }
    return std::vector<Region>{Region{0, length, 0}};
}

Result<MemoryImage::ElfTable, HostError> MemoryImage::ReadElfHeader() const {
    std::array<std::uint8_t, elf64_layout.header_bytes> header{};
    const auto present =
        static_cast<std::size_t>(std::min<std::uint64_t>(header.size(), file_bytes_));
    if (!ReadSource(0, std::span(header).first(present))) {
        return HostError{"cannot be read"};
    }
    const std::uint8_t class_byte = header[elf_class];
    if (class_byte != elf_class_32 && class_byte != elf_class_64) {
        return HostError{"an ELF file of an unknown class"};
    }
    const ElfLayout& layout = class_byte == elf_class_64 ? elf64_layout : elf32_layout;
    if (present < layout.header_bytes || header[elf_data] != elf_little_endian ||
        header[elf_ident_version] != 1) {
        return HostError{"not a little-endian ELF memory dump"};
    }
    const std::uint16_t type = load_le16(header, elf_type_at);
    if (type != elf_type_core) {
        return HostError{"an ELF file that is no core dump (e_type " + std::to_string(type) +
                         ", a memory dump has 4)"};
    }
    const std::uint64_t phoff = LoadAddress(header, layout.phoff, layout.address_bytes);
    const std::uint64_t shoff = LoadAddress(header, layout.shoff, layout.address_bytes);
    const std::uint16_t phentsize = load_le16(header, layout.phentsize);
    std::uint64_t phnum = load_le16(header, layout.phnum);
    if (phnum == elf_count_in_section_zero) {
        std::array<std::uint8_t, 4> count{};
        if (!Inside(shoff, layout.section_header_bytes, file_bytes_) ||
            !ReadSource(shoff + layout.sh_info, count)) {
            return HostError{"an ELF dump whose section header 0 lies outside the file"};
        }
        phnum = load_le32(count, 0);
    }
    if (phentsize < layout.program_header_bytes) {
        return HostError{"an ELF dump with program headers too short"};
    }
    // Every header must lie inside the file: that bounds the walk of FindLoadSegments by the
    // file's size.
    if (phoff > file_bytes_ || phnum > (file_bytes_ - phoff) / phentsize) {
        return HostError{"an ELF dump whose program headers lie outside the file"};
    }
    ElfTable table;
    table.layout = &layout;
    table.offset = phoff;
    table.entry_bytes = phentsize;
    table.count = phnum;
    return table;
}

Result<std::vector<MemoryImage::Region>, HostError> MemoryImage::FindLoadSegments(
    const ElfTable& table) const {
    const ElfLayout& layout = *table.layout;
    const std::uint64_t phoff = table.offset;
    const std::uint64_t phentsize = table.entry_bytes;
    const std::uint64_t phnum = table.count;
    // The headers are read a piece at a time, and only those of segments that hold bytes of
    // the address space are kept; a run of headers in a hole of the file is all zeros (no
    // segment) and is passed over unread. The address space bytes that a segment holds are
    // marked, so that two segments for the same memory (which would leave it open which one is
    // the machine's) are found at once: what is kept never exceeds one region per byte.
    std::vector<bool> taken(address_space_bytes, false);
    std::vector<Region> regions;
    const std::uint64_t per_piece = std::max<std::uint64_t>(1, elf_header_piece_bytes / phentsize);
    std::vector<std::uint8_t> piece;
    std::uint64_t loads = 0;
    for (std::uint64_t i = 0; i < phnum;) {
        const std::uint64_t at = phoff + i * phentsize;
        const std::uint64_t data = NextData(at);
        if (data >= at + phentsize) {
            i += std::min<std::uint64_t>(phnum - i, (data - at) / phentsize);
            continue;
        }
        const std::uint64_t count = std::min(per_piece, phnum - i);
        piece.resize(static_cast<std::size_t>(count * phentsize));
        if (!ReadSource(at, piece)) {
            return HostError{"cannot be read"};
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            const auto entry = static_cast<std::size_t>(k * phentsize);
            if (load_le32(piece, entry) != elf_type_load) {
                continue;
            }
            ++loads;
            const std::uint64_t offset =
                LoadAddress(piece, entry + layout.p_offset, layout.address_bytes);
            const std::uint64_t paddr =
                LoadAddress(piece, entry + layout.p_paddr, layout.address_bytes);
            std::uint64_t filesz =
                LoadAddress(piece, entry + layout.p_filesz, layout.address_bytes);
            // Only the bytes the file holds are memory; a segment cut short by the end of the
            // file keeps what is there.
            if (offset >= file_bytes_ || paddr >= address_space_bytes) {
                continue;
            }
            filesz = std::min({filesz, file_bytes_ - offset, address_space_bytes - paddr});
            if (filesz == 0) {
                continue;
            }
            const auto first = taken.begin() + static_cast<std::ptrdiff_t>(paddr);
            const auto last = first + static_cast<std::ptrdiff_t>(filesz);
            if (std::find(first, last, true) != last) {
                return HostError{"an ELF dump with overlapping memory segments"};
            }
            std::fill(first, last, true);
            regions.push_back(Region{static_cast<std::uint32_t>(paddr),
                                     static_cast<std::uint32_t>(filesz), offset});
        }
        i += count;
    }
    if (loads == 0) {
        return HostError{"an ELF core dump with no loadable segment"};
    }
    if (regions.empty()) {
        return HostError{
            "an ELF core dump whose loadable segments hold nothing of the first MiB and the "
            "64 KiB above it"};
    }
    return regions;
}

Result<std::vector<MemoryImage::Region>, HostError> MemoryImage::FindElfRegions() {
    VELMO_ASSIGN_OR_RETURN(const ElfTable table, ReadElfHeader());
    VELMO_ASSIGN_OR_RETURN(std::vector<Region> regions, FindLoadSegments(table));
    std::sort(regions.begin(), regions.end(),
              [](const Region& a, const Region& b) { return a.start < b.start; });
    for (const Region& region : regions) {
        if (!ReadSource(region.file_offset, std::span(held).subspan(region.start, region.length))) {
            return HostError{"cannot be read"};
        }
    }
    return regions;
}

const MemoryImage::Region* MemoryImage::Find(std::uint32_t linear) {
    if (last_region_ < regions_.size()) {
        const Region& last = regions_[last_region_];
        if (linear >= last.start && linear - last.start < last.length) {
            return &last;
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
    if (linear - found->start >= found->length) {
        return nullptr;
    }
    last_region_ = static_cast<std::size_t>(found - regions_.begin());
    return &*found;
}

void MemoryImage::Store(std::uint32_t linear, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t value : bytes) {
        StoreByte(linear++, value);
    }
}

void MemoryImage::StoreByte(std::uint32_t linear, std::uint8_t value) {
    const Region* region = Find(linear);
    if (region == nullptr || held[linear] == value) {
        return;
    }
    const std::uint64_t at = region->file_offset + (linear - region->start);
    if (overlaid_) {
        changed_ = true;
    } else if (fd_.valid() && writable_) {
        if (!SaveBlockOf(at, value)) {
            // What could not be journaled is not written to the file: the rest of the run goes
            // on with the copy, as on a write-protected image.
            MakePrivate();
        } else if (!WriteFile(at, std::span(&value, 1))) {
            const int error = errno;
            Say(std::string("a write failed (") + std::strerror(error) +
                "): the repair in progress was undone; write-protected for the rest of this "
                "run; what the memory phase disarms is changed in a private copy only");
            (void)Rollback();
            MakePrivate();
        }
    }
    held[linear] = value;
}

void MemoryImage::Say(const std::string& text) const {
    if (safety_.messages == nullptr) {
        return;
    }
    FlushConsole();
    std::fprintf(safety_.messages, "velmo: %s: %s\n", path_.c_str(), text.c_str());
    std::fflush(safety_.messages);
}

bool MemoryImage::WriteFile(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    const bool written = durable::WriteAllAt(fd_.get(), bytes, offset);
    // The run's own writes leave the file the one it read.
    NoteIdentity();
    return written;
}

std::array<std::int64_t, 6> MemoryImage::IdentityOf(const struct stat& status) const {
    return {static_cast<std::int64_t>(status.st_dev),
            static_cast<std::int64_t>(status.st_ino),
            static_cast<std::int64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
            static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec,
            static_cast<std::int64_t>(status.st_rdev)};
}

void MemoryImage::NoteIdentity() {
    struct stat status {};
    if (fd_.valid() && ::fstat(fd_.get(), &status) == 0) {
        identity_ = IdentityOf(status);
    }
}

void MemoryImage::Reopen() {
    if (path_.empty() || !fd_.valid()) {
        return;
    }
    struct stat status {};
    if (::stat(path_.c_str(), &status) == 0 && IdentityOf(status) == identity_) {
        return;
    }
    if (journal_) {
        (void)CommitChanges();
    }
    // What the run held of the old file goes with it: its lock goes with its descriptor, so that
    // the new one can take it.
    fd_.Reset();
    writable_ = false;
    changed_ = false;
    before_.reset();
    view_journal_.Reset();
    last_region_ = 0;
    const std::vector<std::uint8_t> old_copy = held;
    const std::vector<Region> old_regions = regions_;
    auto opened = OpenFile(path_);
    if (opened.ok()) {
        RecoverJournal();
        opened = FindRegions();
        if (opened.ok()) {
            RecoverJournalIntoCopy();
            NoteIdentity();
            return;
        }
    }
    Say("was replaced and cannot be read afresh (" + opened.error().text +
        "): the memory as read before is examined, and changed in a private copy only");
    fd_.Reset();
    held = old_copy;
    regions_ = old_regions;
    writable_ = false;
    could_write_ = false;
}

bool MemoryImage::SaveBlockOf(std::uint64_t offset, std::uint8_t value) {
    constexpr std::uint64_t block_bytes = RollbackJournal::block_bytes;
    const std::uint64_t block = offset / block_bytes;
    // The block as the file holds it; past the file's end, zeros (never written back). A file
    // cut short since it was opened is not written.
    std::vector<std::uint8_t> old(block_bytes, 0);
    const std::uint64_t start = block * block_bytes;
    const auto present =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, file_bytes_ - start));
    if (!ReadSource(start, std::span(old).first(present))) {
        Say("cannot be read back: write-protected for the rest of this run; what the memory "
            "phase disarms is changed in a private copy only");
        return false;
    }
    if (!journal_) {
        // The digest is for the backup: without one, the file is not read whole.
        if (!before_ && safety_.backups != nullptr) {
            before_ = Sha256OfFile(fd_.get());
            if (!before_) {
                Say("cannot be read back: write-protected for the rest of this run; what the "
                    "memory phase disarms is changed in a private copy only");
                return false;
            }
        }
        exit_guard::EnterCritical();
        // A block device's journal lives in the state home, whose folders may be missing.
        const std::string directory = std::filesystem::path(journal_path_).parent_path().string();
        int error = ENOENT;
        auto created =
            Result<std::unique_ptr<RollbackJournal>>(Status::Failure(dos_general_failure));
        if (!journal_path_.empty() &&
            (directory.empty() || durable::MakeDirectories(directory, S_IRWXU, error).valid())) {
            created = RollbackJournal::Create(journal_path_, file_bytes_);
            error = errno;
        }
        if (!created.ok()) {
            exit_guard::LeaveCritical();
            Say("the rollback journal " + journal_path_ + " cannot be created (" +
                std::strerror(error) +
                "): write-protected for the rest of this run; what the memory phase disarms is "
                "changed in a private copy only");
            return false;
        }
        journal_ = std::move(created.value());
    }
    std::vector<std::uint8_t> written = old;
    written[static_cast<std::size_t>(offset - start)] = value;
    if (!journal_->Save(start, old, written).ok()) {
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
    writable_ = false;
}

Status MemoryImage::PutBack(std::uint64_t offset, std::span<const std::uint8_t> old_bytes,
                            bool into_file) {
    if (offset >= file_bytes_) {
        return Status::Failure(dos_general_failure);
    }
    const std::span<const std::uint8_t> bytes = old_bytes.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(old_bytes.size(), file_bytes_ - offset)));
    if (into_file) {
        // A block the file holds as it was is not written again (on a full file system, a
        // block of a sparse file may not be taken).
        std::vector<std::uint8_t> now(bytes.size());
        const bool same =
            ReadSource(offset, now) && std::equal(now.begin(), now.end(), bytes.begin());
        if (!same && !WriteFile(offset, bytes)) {
            return Status::Failure(dos_general_failure);
        }
    }
    // The copy: wherever a region holds bytes of the block.
    const std::uint64_t end = offset + bytes.size();
    for (const Region& region : regions_) {
        const std::uint64_t from = std::max(offset, region.file_offset);
        const std::uint64_t to = std::min(end, region.file_offset + region.length);
        if (from < to) {
            std::memcpy(held.data() + region.start + (from - region.file_offset),
                        bytes.data() + (from - offset), static_cast<std::size_t>(to - from));
        }
    }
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
                                    return PutBack(offset, old, true);
                                });
    const bool undone = applied.ok() && ::fsync(fd_.get()) == 0;
    if (undone) {
        ::unlink(journal_path_.c_str());
        SyncDirectoryOf(journal_path_);
    } else {
        Say("the repair in progress could not be undone: " + journal_path_ +
            " is left for the next run to undo");
    }
    EndTransaction();
    return undone ? Status() : Status::Failure(dos_general_failure);
}

bool MemoryImage::CommitChanges() {
    if (!journal_) {
        return true;
    }
    if (::fsync(fd_.get()) != 0) {
        Say(std::string("the memory image could not be synced (") + std::strerror(errno) +
            "): the repair in progress was undone");
        (void)Rollback();
        MakePrivate();
        return false;
    }
    bool changed = false;
    auto compared = ApplyJournal(
        journal_->fd(), [this, &changed](std::uint64_t offset, std::span<const std::uint8_t> old) {
            if (offset >= file_bytes_) {
                return Status::Failure(dos_general_failure);
            }
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(old.size(), file_bytes_ - offset));
            std::vector<std::uint8_t> now(length);
            if (!ReadSource(offset, now) || std::memcmp(now.data(), old.data(), length) != 0) {
                changed = true;
            }
            return Status();
        });
    if (!compared.ok()) {
        changed = true;
    }
    if (changed && safety_.backups != nullptr) {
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
            return false;
        }
        // The backup has it: a journal still beside the file would undo the pokes at the next
        // attach.
        ::unlink(journal_path_.c_str());
    } else {
        ::unlink(journal_path_.c_str());
    }
    SyncDirectoryOf(journal_path_);
    EndTransaction();
    return true;
}

void MemoryImage::RecoverJournal() {
    struct stat status {};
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
        // Every record must fit the file before any is put back.
        auto checked = ApplyJournal(
            journal_fd.get(), [this](std::uint64_t offset, std::span<const std::uint8_t>) {
                return offset < file_bytes_ ? Status() : Status::Failure(dos_general_failure);
            });
        usable = checked.ok() &&
                 (!checked.value().started || checked.value().object_bytes == file_bytes_);
    }
    if (usable) {
        // Only onto the memory image it was written for, not another saved over it since.
        const auto fits = JournalFits(journal_fd.get(), [this](std::uint64_t offset,
                                                               std::span<std::uint8_t> block) {
            std::fill(block.begin(), block.end(), std::uint8_t{0});
            const auto present = static_cast<std::size_t>(
                std::min<std::uint64_t>(block.size(), file_bytes_ - offset));
            return ReadSource(offset, block.first(present)) ? Status()
                                                            : Status::Failure(dos_general_failure);
        });
        if (!fits.ok() || !fits.value()) {
            Say(journal +
                " was written for another memory image than the one now here (the blocks it "
                "names hold neither what the interrupted repair found nor what it wrote): "
                "nothing of it is put back, it is left in place; write-protected for this run, "
                "and what the memory phase disarms is changed in a private copy only");
            MakePrivate();
            return;
        }
    }
    if (!usable) {
        Say(journal +
            " cannot be used as a rollback journal of this memory image: it is left "
            "in place; write-protected for this run, and what the memory phase disarms is "
            "changed in a private copy only");
        MakePrivate();
        return;
    }
    if (!writable_) {
        // Put back into the copy once the regions are known.
        view_journal_ = std::move(journal_fd);
        return;
    }
    // Into the file, before its regions are read from it.
    const auto applied = ApplyJournal(
        journal_fd.get(), [this](std::uint64_t offset, std::span<const std::uint8_t> old) {
            return PutBack(offset, old, true);
        });
    if (!applied.ok() || ::fsync(fd_.get()) != 0) {
        Say("a repair interrupted in an earlier run could not be undone from " + journal +
            ": it is left in place; write-protected for this run");
        MakePrivate();
        return;
    }
    ::unlink(journal.c_str());
    SyncDirectoryOf(journal);
    Say("a repair interrupted in an earlier run was undone from " + journal);
}

void MemoryImage::RecoverJournalIntoCopy() {
    if (!view_journal_.valid()) {
        return;
    }
    (void)ApplyJournal(view_journal_.get(),
                       [this](std::uint64_t offset, std::span<const std::uint8_t> old) {
                           return PutBack(offset, old, false);
                       });
    view_journal_.Reset();
    changed_ = overlaid_;
    Say("a repair interrupted in an earlier run is undone in this run's view only (the "
        "memory image is not written in this run); " +
        journal_path_ + " is left in place");
}

std::vector<OverlaidChange> MemoryImage::OverlaidChanges() {
    if (!overlaid_ || !changed_ || !fd_.valid() || !could_write_) {
        return {};
    }
    OverlaidChange change;
    change.relative_path = std::filesystem::path(path_).filename().string();
    change.write_whole = [this](int out_fd) -> Status {
        // The file as it is, then the regions as the run left them.
        const auto put = [out_fd](const std::uint8_t* bytes, std::size_t length, std::uint64_t at) {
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
        std::vector<std::uint8_t> chunk(1 << 20);
        for (std::uint64_t at = 0; at < file_bytes_;) {
            const ssize_t count =
                ::pread(fd_.get(), chunk.data(), chunk.size(), static_cast<off_t>(at));
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0 || !put(chunk.data(), static_cast<std::size_t>(count), at)) {
                return Status::Failure(dos_general_failure);
            }
            at += static_cast<std::uint64_t>(count);
        }
        for (const Region& region : regions_) {
            if (!put(held.data() + region.start, region.length, region.file_offset)) {
                return Status::Failure(dos_general_failure);
            }
        }
        return {};
    };
    return {std::move(change)};
}

std::vector<std::uint8_t> MemoryImage::CopyAddressSpace() const {
    return held;
}

}  // namespace velmo
