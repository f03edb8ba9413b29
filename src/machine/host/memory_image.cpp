#include "machine/host/memory_image.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "machine/bytes.h"
#include "machine/host/dos_call_emulator.h"

namespace velmo {

namespace {

constexpr RealAddress base_memory_kb_address{0x0000, 0x0413};
// Where nothing is held, the bus reads all ones.
constexpr std::uint8_t absent_byte = 0xFF;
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

constexpr ElfLayout elf32_layout{52, 28, 32, 42, 44, 4, 32, 4, 12, 16, 40, 28};
constexpr ElfLayout elf64_layout{64, 32, 40, 54, 56, 8, 56, 8, 24, 32, 64, 44};

std::uint64_t LoadAddress(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
    if (size == 4) {
        return load_le32(bytes, at);
    }
    return static_cast<std::uint64_t>(load_le32(bytes, at)) |
           (static_cast<std::uint64_t>(load_le32(bytes, at + 4)) << 32);
}

// True when [at, at + count) lies inside a file of file_bytes bytes.
bool Inside(std::uint64_t at, std::uint64_t count, std::uint64_t file_bytes) {
    return at <= file_bytes && count <= file_bytes - at;
}

}  // namespace

MemoryImageOpened MemoryImage::Open(const std::string& path, bool read_only) {
    std::unique_ptr<MemoryImage> image(new MemoryImage());
    std::string error = image->Map(path, read_only);
    if (error.empty()) {
        error = image->FindRegions();
    }
    if (!error.empty()) {
        return MemoryImageOpened{nullptr, error};
    }
    return MemoryImageOpened{std::move(image), {}};
}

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
    if (mapped_) {
        if (writable_) {
            ::msync(mapping_, mapping_bytes_, MS_SYNC);
        }
        ::munmap(mapping_, mapping_bytes_);
    }
}

std::string MemoryImage::Map(const std::string& path, bool read_only) {
    if (!read_only) {
        fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
        writable_ = fd_.valid();
    }
    if (!fd_.valid()) {
        fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    }
    if (!fd_.valid()) {
        return "cannot be opened";
    }
    const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
    if (end < 0) {
        return "cannot be read";
    }
    file_bytes_ = static_cast<std::uint64_t>(end);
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
    if (mapped == MAP_FAILED) {
        mapping_bytes_ = 0;
        return "cannot be mapped into memory";
    }
    mapping_ = static_cast<std::uint8_t*>(mapped);
    mapped_ = true;
    return {};
}

std::string MemoryImage::FindRegions() {
    regions_.clear();
    if (mapping_ == nullptr) {
        a20_wrap_ = true;
        return {};
    }
    const std::span<const std::uint8_t> file(mapping_, mapping_bytes_);
    if (!elf_) {
        regions_.push_back(Region{0, static_cast<std::uint32_t>(mapping_bytes_), mapping_});
        a20_wrap_ = mapping_bytes_ <= real_mode_bytes;
        return {};
    }

    const std::uint8_t class_byte = file.size() > elf_class ? file[elf_class] : 0;
    if (class_byte != elf_class_32 && class_byte != elf_class_64) {
        return "an ELF file of an unknown class";
    }
    const ElfLayout& layout = class_byte == elf_class_64 ? elf64_layout : elf32_layout;
    if (file.size() < layout.header_bytes || file[elf_data] != elf_little_endian ||
        file[elf_ident_version] != 1) {
        return "not a little-endian ELF memory dump";
    }
    const std::uint64_t phoff = LoadAddress(file, layout.phoff, layout.address_bytes);
    const std::uint64_t shoff = LoadAddress(file, layout.shoff, layout.address_bytes);
    const std::uint16_t phentsize = load_le16(file, layout.phentsize);
    std::uint64_t phnum = load_le16(file, layout.phnum);
    if (phnum == elf_count_in_section_zero) {
        if (!Inside(shoff, layout.section_header_bytes, file_bytes_)) {
            return "an ELF dump whose section header 0 lies outside the file";
        }
        phnum = load_le32(file, static_cast<std::size_t>(shoff) + layout.sh_info);
    }
    if (phentsize < layout.program_header_bytes) {
        return "an ELF dump with program headers too short";
    }
    // Every header must lie inside the file: that bounds the walk below by the file's size.
    if (phoff > file_bytes_ || phnum > (file_bytes_ - phoff) / phentsize) {
        return "an ELF dump whose program headers lie outside the file";
    }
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
        filesz = std::min({filesz, file_bytes_ - offset, address_space_bytes - paddr});
        if (filesz == 0) {
            continue;
        }
        regions_.push_back(Region{static_cast<std::uint32_t>(paddr),
                                  static_cast<std::uint32_t>(filesz),
                                  mapping_ + static_cast<std::size_t>(offset)});
    }
    std::sort(regions_.begin(), regions_.end(),
              [](const Region& a, const Region& b) { return a.start < b.start; });
    // Two segments for the same memory would leave it open which one is the machine's.
    for (std::size_t i = 1; i < regions_.size(); ++i) {
        if (regions_[i].start < regions_[i - 1].start + regions_[i - 1].length) {
            return "an ELF dump with overlapping memory segments";
        }
    }
    a20_wrap_ = std::none_of(regions_.begin(), regions_.end(), [](const Region& region) {
        return region.start + region.length > real_mode_bytes;
    });
    return {};
}

std::uint8_t* MemoryImage::Locate(std::uint32_t linear) {
    if (a20_wrap_) {
        linear &= a20_mask;
    }
    if (last_region_ < regions_.size()) {
        const Region& last = regions_[last_region_];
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
    if (linear - found->start >= found->length) {
        return nullptr;
    }
    last_region_ = static_cast<std::size_t>(found - regions_.begin());
    return found->bytes + (linear - found->start);
}

std::uint16_t MemoryImage::BaseMemoryKb() {
    return PeekWord(base_memory_kb_address);
}

std::uint8_t MemoryImage::PeekByte(RealAddress address) {
    const std::uint8_t* byte = Locate(address.Linear().value);
    return byte != nullptr ? *byte : absent_byte;
}

std::uint16_t MemoryImage::PeekWord(RealAddress address) {
    return static_cast<std::uint16_t>(PeekByte(address) | (PeekByte(address.Plus(1)) << 8));
}

void MemoryImage::PokeByte(RealAddress address, std::uint8_t value) {
    if (std::uint8_t* byte = Locate(address.Linear().value)) {
        *byte = value;
    }
}

void MemoryImage::PokeWord(RealAddress address, std::uint16_t value) {
    PokeByte(address, static_cast<std::uint8_t>(value & 0xFF));
    PokeByte(address.Plus(1), static_cast<std::uint8_t>(value >> 8));
}

std::vector<std::uint8_t> MemoryImage::CopyAddressSpace() const {
    std::vector<std::uint8_t> copy(address_space_bytes, absent_byte);
    for (const Region& region : regions_) {
        std::memcpy(copy.data() + region.start, region.bytes, region.length);
    }
    return copy;
}

DosCallResult MemoryImage::DosCallBB() {
    std::vector<std::uint8_t> copy = CopyAddressSpace();
    return EmulateDosCallBB(copy, a20_wrap_);
}

}  // namespace velmo
