#include "machine/host/fat_volume.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>

#include "machine/bytes.h"
#include "machine/host/folder_volume.h"

namespace velmo {

namespace {

constexpr std::uint32_t sector_bytes = 512;
constexpr std::uint32_t entry_bytes = 32;
// A directory holds at most 65536 entries.
constexpr std::uint32_t directory_entry_limit = 65536;
// What a mount keeps of the directories it has read, at most.
constexpr std::size_t cached_entry_limit = 1 << 20;
constexpr std::size_t directory_path_limit = 1 << 16;
// The most of a directory read at a time.
constexpr std::uint32_t directory_read_limit = 64 << 10;
// A directory of more entries than this gets an index of their names; an empty place in it.
constexpr std::uint32_t no_slot = 0xFFFFFFFF;
constexpr std::size_t name_index_threshold = 64;
// How many entries after the one found last a search by name looks at before the index.
constexpr std::size_t name_look_ahead = 8;
// A FAT of up to 64 MiB is read whole, in one read, the first time an entry is wanted. A
// larger one (FAT32 of more than 16 million clusters) is read in pieces of 4 MiB as its
// entries are wanted, and a mount keeps 64 MiB of them at most.
constexpr std::uint64_t fat_whole_limit = std::uint64_t{64} << 20;
constexpr std::uint64_t fat_piece_limit_bytes = std::uint64_t{4} << 20;
constexpr std::size_t fat_pieces_kept = 16;
// What a mount keeps of the chains it has walked, in clusters: about the chain of the largest
// file in clusters of 512 bytes (4 GiB), beside which any other walk is small.
constexpr std::size_t chain_cluster_limit = (std::size_t{1} << 23) + 8192;

// The windows of closed files a mount keeps for the next ones.
constexpr std::size_t spare_windows_kept = 4;

// Offsets in a 32-byte directory entry.
constexpr std::size_t dir_name = 0x00;
constexpr std::size_t dir_extension = 0x08;
constexpr std::size_t dir_attribute = 0x0B;
constexpr std::size_t dir_cluster_high = 0x14;
constexpr std::size_t dir_time = 0x16;
constexpr std::size_t dir_date = 0x18;
constexpr std::size_t dir_cluster_low = 0x1A;
constexpr std::size_t dir_size = 0x1C;

constexpr std::uint8_t entry_end = 0x00;
constexpr std::uint8_t entry_deleted = 0xE5;
// A name that begins with E5 is stored with 05 in its place.
constexpr std::uint8_t entry_kanji_e5 = 0x05;
constexpr std::uint8_t long_name_attribute = 0x0F;
constexpr std::uint8_t fixed_attribute_bits = attr_directory | attr_volume;
constexpr std::uint8_t settable_attribute_bits =
    attr_read_only | attr_hidden | attr_system | attr_archive;

// The FSInfo sector of FAT32.
constexpr std::size_t fs_info_lead = 0;
constexpr std::size_t fs_info_structure = 484;
constexpr std::size_t fs_info_free_count = 488;
constexpr std::size_t fs_info_next_free = 492;
constexpr std::uint32_t fs_info_lead_signature = 0x41615252;
constexpr std::uint32_t fs_info_structure_signature = 0x61417272;
constexpr std::uint32_t fs_info_unknown = 0xFFFFFFFF;

std::string TrimmedField(std::span<const std::uint8_t> bytes) {
    std::size_t length = bytes.size();
    while (length > 0 && bytes[length - 1] == ' ') {
        --length;
    }
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

std::string EntryName(std::span<const std::uint8_t> entry) {
    std::string base = TrimmedField(entry.subspan(dir_name, 8));
    if (!base.empty() && static_cast<std::uint8_t>(base[0]) == entry_kanji_e5) {
        base[0] = static_cast<char>(entry_deleted);
    }
    const std::string extension = TrimmedField(entry.subspan(dir_extension, 3));
    return extension.empty() ? base : base + "." + extension;
}

}  // namespace

// The clusters of an open file: at first those of the walk of its chain, shared with every
// file that starts at the same cluster; a copy of its own once the file changes them.
class FileChain {
public:
    FileChain() = default;
    FileChain(std::shared_ptr<const ChainClusters> shared, std::size_t length)
        : shared_(std::move(shared)), length_(length) {}

    [[nodiscard]] std::size_t size() const { return owned_ ? own_.size() : length_; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] std::uint32_t operator[](std::size_t index) const {
        return owned_ ? own_[index] : (*shared_)[index];
    }
    [[nodiscard]] std::uint32_t back() const { return (*this)[size() - 1]; }
    void push_back(std::uint32_t cluster) {
        Own();
        own_.push_back(cluster);
    }
    void resize(std::size_t length) {
        Own();
        own_.resize(length);
    }

private:
    void Own() {
        if (owned_) {
            return;
        }
        if (shared_) {
            own_.reserve(length_);
            for (std::size_t index = 0; index < length_; ++index) {
                own_.push_back((*shared_)[index]);
            }
        }
        shared_.reset();
        owned_ = true;
    }

    std::shared_ptr<const ChainClusters> shared_;
    std::size_t length_ = 0;
    std::vector<std::uint32_t> own_;
    bool owned_ = false;
};

// What an open file keeps of its last reads: the checks read a program's first bytes again and
// again, and a few blocks at the places its header names. The volume keeps the windows of
// closed files for the next ones.
struct FileWindows {
    static constexpr std::uint32_t window_bytes = 2048;
    struct Window {
        std::uint32_t start = 0;
        std::uint32_t length = 0;  // nothing kept when 0
        std::uint64_t used = 0;
        std::array<std::uint8_t, window_bytes> bytes;
    };
    std::array<Window, 2> windows;
    // The image's writes when they were filled: a write drops them.
    std::uint64_t writes = 0;
    std::uint64_t clock = 0;

    void Drop(std::uint64_t image_writes) {
        for (Window& window : windows) {
            window.length = 0;
        }
        writes = image_writes;
    }
};

class FatFile final : public VolumeFile {
public:
    FatFile(std::shared_ptr<FatVolume> volume, FatVolume::Entry entry, DosError write_error)
        : volume_(std::move(volume)),
          entry_(std::move(entry)),
          write_error_(write_error),
          generation_(volume_->image_.generation()),
          windows_(volume_->TakeWindows()) {}
    ~FatFile() override { volume_->GiveBackWindows(std::move(windows_)); }
    FatFile(const FatFile&) = delete;
    FatFile& operator=(const FatFile&) = delete;

    Status Load() {
        const std::uint32_t cluster_bytes = volume_->ClusterBytes();
        if (entry_.first_cluster != 0) {
            if (!volume_->IsDataCluster(entry_.first_cluster)) {
                broken_ = true;
                return {};
            }
            // The chain is walked as far as the size needs, and one cluster more: a sound chain
            // ends there. One that goes on may loop through the whole volume.
            const std::size_t needed = static_cast<std::size_t>(
                (static_cast<std::uint64_t>(entry_.shown.size_bytes) + cluster_bytes - 1) /
                cluster_bytes);
            auto walked = volume_->Chain(entry_.first_cluster, needed + 1);
            if (!walked.ok()) {
                return walked.status();
            }
            const std::shared_ptr<const FatVolume::ChainWalk>& walk = walked.value();
            const std::size_t length = std::min(walk->clusters.size(), needed + 1);
            chain_ = FileChain(std::shared_ptr<const ChainClusters>(walk, &walk->clusters), length);
            // A chain that runs on past what the size needs is damaged too: its tail may be
            // another file's, or loop.
            broken_ = walk->end != FatVolume::ChainEnd::marked || walk->clusters.size() > length;
        }
        // A size past the chain's end is a damaged entry too: a write there would give the file
        // clusters whose old contents it then claims as its own.
        if (entry_.shown.size_bytes > static_cast<std::uint64_t>(chain_.size()) * cluster_bytes) {
            broken_ = true;
        }
        return {};
    }

    Result<std::uint16_t> Read(std::span<std::uint8_t> buffer) override {
        VELMO_TRY(CheckCurrent());
        const std::uint32_t size = entry_.shown.size_bytes;
        if (position_ >= size) {
            return static_cast<std::uint16_t>(0);
        }
        const auto count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.size(), size - position_));
        const std::span<std::uint8_t> wanted = buffer.first(count);
        const bool fits = count <= FileWindows::window_bytes;
        const FileWindows::Window* window = fits ? KeptWindow(position_, count) : nullptr;
        if (window == nullptr && fits) {
            window = FillWindow(position_, count);
        }
        if (window != nullptr) {
            std::copy_n(window->bytes.begin() + (position_ - window->start), count, wanted.begin());
        } else {
            VELMO_TRY(ReadBytes(position_, wanted));
        }
        position_ += count;
        return static_cast<std::uint16_t>(count);
    }

    Result<std::uint16_t> Write(std::span<const std::uint8_t> buffer) override {
        VELMO_TRY(CheckCurrent());
        VELMO_TRY(CheckWritable());
        const std::uint64_t wanted_end = static_cast<std::uint64_t>(position_) + buffer.size();
        auto reached = Extend(std::min<std::uint64_t>(wanted_end, 0xFFFFFFFFU));
        if (!reached.ok()) {
            return reached.status();
        }
        // What the disk could not hold is a short write, as DOS reports a full disk.
        const std::uint64_t end = std::min<std::uint64_t>(wanted_end, reached.value());
        const std::uint32_t count =
            end > position_ ? static_cast<std::uint32_t>(end - position_) : 0;
        VELMO_TRY(WriteBytes(position_, buffer.first(count)));
        position_ += count;
        if (position_ > entry_.shown.size_bytes) {
            entry_.shown.size_bytes = position_;
        }
        written_ = true;
        VELMO_TRY(volume_->WriteEntry(entry_));
        return static_cast<std::uint16_t>(count);
    }

    Status Seek(std::uint32_t position) override {
        position_ = position;
        return {};
    }

    Result<std::uint32_t> Length() override { return entry_.shown.size_bytes; }

    Status Truncate() override {
        VELMO_TRY(CheckCurrent());
        VELMO_TRY(CheckWritable());
        if (position_ > entry_.shown.size_bytes) {
            // Cutting past the end makes the file that long, as a write there would.
            auto reached = Extend(position_);
            if (!reached.ok()) {
                return reached.status();
            }
            entry_.shown.size_bytes = static_cast<std::uint32_t>(reached.value());
        } else {
            const std::uint32_t cluster_bytes = volume_->ClusterBytes();
            // Counted in 64 bits: near 4 GiB the rounding up would wrap and free every cluster.
            const auto keep = static_cast<std::size_t>(
                (static_cast<std::uint64_t>(position_) + cluster_bytes - 1) / cluster_bytes);
            if (broken_ && keep > chain_.size()) {
                return Status::Failure(dos_general_failure);
            }
            if (keep < chain_.size()) {
                if (keep == 0) {
                    entry_.first_cluster = 0;
                } else {
                    VELMO_TRY(volume_->SetFatEntry(chain_[keep - 1], volume_->EndOfChain()));
                }
                for (std::size_t i = keep; i < chain_.size(); ++i) {
                    VELMO_TRY(volume_->FreeCluster(chain_[i]));
                }
                chain_.resize(keep);
                broken_ = false;
            }
            if (position_ == 0) {
                // A file cut to nothing has no first cluster.
                entry_.first_cluster = 0;
            }
            entry_.shown.size_bytes = position_;
        }
        written_ = true;
        return volume_->WriteEntry(entry_);
    }

    Status Close() override {
        if (!written_) {
            return {};
        }
        // After a rollback the entry held here is no longer the disk's: it is not written back.
        VELMO_TRY(CheckCurrent());
        // DOS stamps a file that was written with the time it is closed, and marks it for
        // backup.
        entry_.shown.time_stamp = DosTimeStamp(std::time(nullptr));
        entry_.shown.attribute |= attr_archive;
        return volume_->WriteEntry(entry_);
    }

private:
    // The image was rolled back under the open file (a failed write undid the repair): what the
    // file knows of its clusters and entry is stale.
    Status CheckCurrent() const {
        if (volume_->image_.generation() != generation_) {
            return Status::Failure(dos_general_failure);
        }
        return {};
    }

    Status CheckWritable() const {
        if (write_error_ != dos_ok) {
            return Status::Failure(write_error_);
        }
        if (broken_) {
            return Status::Failure(dos_general_failure);
        }
        return {};
    }

    // Gives the file clusters up to the end byte, zero-filling what lies between the old size
    // and the end; returns the end the disk could give.
    Result<std::uint64_t> Extend(std::uint64_t end) {
        const std::uint32_t cluster_bytes = volume_->ClusterBytes();
        const std::uint64_t clusters_needed = (end + cluster_bytes - 1) / cluster_bytes;
        while (chain_.size() < clusters_needed) {
            auto allocated = volume_->AllocateCluster();
            if (!allocated.ok()) {
                return allocated.status();
            }
            if (!allocated.value()) {
                break;
            }
            const std::uint32_t cluster = *allocated.value();
            if (chain_.empty()) {
                entry_.first_cluster = cluster;
            } else {
                VELMO_TRY(volume_->SetFatEntry(chain_.back(), cluster));
            }
            chain_.push_back(cluster);
        }
        const std::uint64_t reached =
            std::min<std::uint64_t>(end, static_cast<std::uint64_t>(chain_.size()) * cluster_bytes);
        const std::uint32_t size = entry_.shown.size_bytes;
        if (reached > size) {
            // The bytes between the old end and the new data are zeros, not old disk contents.
            const std::uint32_t gap_end =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(reached, position_));
            if (gap_end > size) {
                // A cluster at a time: the gap may be gigabytes long, and the first cluster past
                // the image's end stops the write.
                const std::vector<std::uint8_t> zeros(cluster_bytes, 0);
                for (std::uint32_t at = size; at < gap_end;) {
                    const std::uint32_t piece =
                        std::min(gap_end - at, cluster_bytes - at % cluster_bytes);
                    VELMO_TRY(WriteBytes(at, std::span(zeros).first(piece)));
                    at += piece;
                }
            }
        }
        return reached;
    }

    // The window that holds the bytes [at, at + count), after the image's last write.
    const FileWindows::Window* KeptWindow(std::uint32_t at, std::uint32_t count) {
        if (volume_->image_.writes() != windows_->writes) {
            windows_->Drop(volume_->image_.writes());
        }
        for (FileWindows::Window& window : windows_->windows) {
            if (at >= window.start && at - window.start + count <= window.length) {
                window.used = ++windows_->clock;
                return &window;
            }
        }
        return nullptr;
    }

    // The least recently used window filled with the bytes from at, as many as it holds up to
    // the file's or the chain's end, or the last ones before that end when at lies near it (the
    // checks read several blocks of a program's tail). Nothing when that cannot be read (a
    // cluster past the image's end, say): the bytes wanted are then read alone.
    const FileWindows::Window* FillWindow(std::uint32_t at, std::uint32_t count) {
        constexpr std::uint64_t window_bytes = FileWindows::window_bytes;
        const std::uint64_t chain_end =
            static_cast<std::uint64_t>(chain_.size()) * volume_->ClusterBytes();
        const std::uint64_t end = std::min<std::uint64_t>(entry_.shown.size_bytes, chain_end);
        if (end < static_cast<std::uint64_t>(at) + count) {
            return nullptr;
        }
        const auto start = static_cast<std::uint32_t>(
            end - at >= window_bytes ? at : end - std::min(end, window_bytes));
        const auto length = static_cast<std::uint32_t>(std::min(end - start, window_bytes));
        std::array<FileWindows::Window, 2>& windows = windows_->windows;
        FileWindows::Window& window = windows[0].used <= windows[1].used ? windows[0] : windows[1];
        window.length = 0;
        if (!ReadBytes(start, std::span(window.bytes).first(length)).ok()) {
            return nullptr;
        }
        window.start = start;
        window.length = length;
        window.used = ++windows_->clock;
        return &window;
    }

    // The file's bytes from at, one read of the image for each run of clusters that lie one
    // after the other on the disk.
    Status ReadBytes(std::uint32_t at, std::span<std::uint8_t> bytes) {
        const std::uint32_t cluster_bytes = volume_->ClusterBytes();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const std::uint64_t position = static_cast<std::uint64_t>(at) + done;
            auto index = static_cast<std::size_t>(position / cluster_bytes);
            const auto within = static_cast<std::uint32_t>(position % cluster_bytes);
            // A size past the chain's end: those bytes are nowhere on the disk.
            if (index >= chain_.size()) {
                return Status::Failure(dos_general_failure);
            }
            const std::uint32_t first = chain_[index];
            std::size_t piece = std::min<std::size_t>(bytes.size() - done, cluster_bytes - within);
            while (done + piece < bytes.size() && index + 1 < chain_.size() &&
                   chain_[index + 1] == chain_[index] + 1) {
                ++index;
                piece = std::min<std::size_t>(bytes.size() - done, piece + cluster_bytes);
            }
            VELMO_TRY(volume_->image_.ReadThrough(volume_->ClusterOffset(first) + within,
                                                  bytes.subspan(done, piece)));
            done += piece;
        }
        return {};
    }

    Status WriteBytes(std::uint32_t at, std::span<const std::uint8_t> bytes) {
        const std::uint32_t cluster_bytes = volume_->ClusterBytes();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const std::uint64_t position = static_cast<std::uint64_t>(at) + done;
            const auto index = static_cast<std::size_t>(position / cluster_bytes);
            const auto within = static_cast<std::uint32_t>(position % cluster_bytes);
            if (index >= chain_.size()) {
                return Status::Failure(dos_general_failure);
            }
            const std::size_t piece =
                std::min<std::size_t>(bytes.size() - done, cluster_bytes - within);
            VELMO_TRY(volume_->image_.Write(volume_->ClusterOffset(chain_[index]) + within,
                                            bytes.subspan(done, piece)));
            done += piece;
        }
        return {};
    }

    // The file keeps the file system it was opened on, should the drive mount a new one.
    std::shared_ptr<FatVolume> volume_;
    FatVolume::Entry entry_;
    DosError write_error_;
    std::uint64_t generation_;
    FileChain chain_;
    std::unique_ptr<FileWindows> windows_;
    bool broken_ = false;
    bool written_ = false;
    std::uint32_t position_ = 0;
};

FatVolume::FatVolume(ImageStore& image, std::uint64_t volume_offset, const FatLayout& layout,
                     bool read_only)
    : image_(image),
      volume_offset_(volume_offset),
      layout_(layout),
      read_only_(read_only),
      generation_(image.generation()) {}

FatVolume::~FatVolume() = default;

std::unique_ptr<FileWindows> FatVolume::TakeWindows() {
    std::unique_ptr<FileWindows> windows;
    if (spare_windows_.empty()) {
        windows = std::make_unique<FileWindows>();
    } else {
        windows = std::move(spare_windows_.back());
        spare_windows_.pop_back();
    }
    windows->Drop(image_.writes());
    return windows;
}

void FatVolume::GiveBackWindows(std::unique_ptr<FileWindows> windows) {
    // Files are mostly opened one at a time.
    if (windows && spare_windows_.size() < spare_windows_kept) {
        spare_windows_.push_back(std::move(windows));
    }
}

void FatVolume::DropStaleCaches() {
    if (image_.generation() == generation_) {
        return;
    }
    generation_ = image_.generation();
    DropFatPieces();
    DropChains();
    last_found_.reset();
    last_parent_.reset();
    directories_.clear();
    name_indexes_.clear();
    cut_directories_.clear();
    cached_entry_count_ = 0;
    directory_paths_.clear();
    directory_owners_.clear();
}

Result<std::shared_ptr<FatVolume>> FatVolume::Mount(ImageStore& image, std::uint64_t volume_offset,
                                                    const FatLayout& layout, bool read_only) {
    // The FATs and the fixed root must be on the disk; clusters past its end fail when read.
    const std::uint64_t system_end =
        volume_offset + static_cast<std::uint64_t>(layout.first_data_sector) * sector_bytes;
    if (system_end > image.size_bytes()) {
        return Status::Failure(dos_general_failure);
    }
    std::shared_ptr<FatVolume> volume(new FatVolume(image, volume_offset, layout, read_only));
    if (layout.type == FatType::fat32 && layout.fs_info_sector != 0) {
        std::array<std::uint8_t, sector_bytes> info{};
        if (image.Read(volume->SectorOffset(layout.fs_info_sector), info).ok() &&
            load_le32(info, fs_info_lead) == fs_info_lead_signature &&
            load_le32(info, fs_info_structure) == fs_info_structure_signature) {
            volume->fs_info_valid_ = true;
            const std::uint32_t next = load_le32(info, fs_info_next_free);
            if (volume->IsDataCluster(next)) {
                volume->next_free_hint_ = next;
            }
        }
    }
    return volume;
}

std::uint32_t FatVolume::ClusterBytes() const {
    return layout_.sectors_per_cluster * sector_bytes;
}

std::uint64_t FatVolume::SectorOffset(std::uint64_t sector) const {
    return volume_offset_ + sector * sector_bytes;
}

std::uint64_t FatVolume::ClusterOffset(std::uint32_t cluster) const {
    return SectorOffset(layout_.first_data_sector +
                        static_cast<std::uint64_t>(cluster - 2) * layout_.sectors_per_cluster);
}

bool FatVolume::IsDataCluster(std::uint32_t cluster) const {
    return cluster >= 2 && cluster <= layout_.cluster_count + 1;
}

bool FatVolume::IsEndOfChain(std::uint32_t value) const {
    switch (layout_.type) {
        case FatType::fat12:
            return value >= 0xFF8;
        case FatType::fat16:
            return value >= 0xFFF8;
        case FatType::fat32:
            return value >= 0x0FFFFFF8;
    }
    return true;
}

std::uint32_t FatVolume::EndOfChain() const {
    switch (layout_.type) {
        case FatType::fat12:
            return 0xFFF;
        case FatType::fat16:
            return 0xFFFF;
        case FatType::fat32:
            return 0x0FFFFFFF;
    }
    return 0xFFF;
}

bool FatVolume::Writable() const {
    return !read_only_ && image_.writable();
}

std::uint64_t FatVolume::FatBytes() const {
    return static_cast<std::uint64_t>(layout_.sectors_per_fat) * sector_bytes;
}

std::uint64_t FatVolume::FatPieceBytes() const {
    return FatBytes() <= fat_whole_limit ? FatBytes() : fat_piece_limit_bytes;
}

void FatVolume::DropFatPieces() {
    fat_pieces_.clear();
    fat_pieces_held_ = 0;
}

void FatVolume::TrimFatPieces() {
    if (fat_pieces_held_ >= fat_pieces_kept) {
        // Every change was written through to the image: nothing kept is lost.
        DropFatPieces();
    }
}

Result<std::uint8_t*> FatVolume::FatByte(std::uint64_t byte_offset) {
    if (byte_offset >= FatBytes()) {
        return Status::Failure(dos_general_failure);
    }
    const std::uint64_t piece_bytes = FatPieceBytes();
    const auto piece = static_cast<std::size_t>(byte_offset / piece_bytes);
    if (fat_pieces_.empty()) {
        fat_pieces_.resize(static_cast<std::size_t>((FatBytes() + piece_bytes - 1) / piece_bytes));
    }
    std::vector<std::uint8_t>& bytes = fat_pieces_[piece];
    if (bytes.empty()) {
        const std::uint64_t start = static_cast<std::uint64_t>(piece) * piece_bytes;
        std::vector<std::uint8_t> read(
            static_cast<std::size_t>(std::min(piece_bytes, FatBytes() - start)));
        VELMO_TRY(image_.Read(SectorOffset(layout_.reserved_sectors) + start, read));
        bytes = std::move(read);
        ++fat_pieces_held_;
    }
    return &bytes[static_cast<std::size_t>(byte_offset % piece_bytes)];
}

Result<std::uint32_t> FatVolume::FatEntry(std::uint32_t cluster) {
    if (cluster > layout_.cluster_count + 1) {
        return Status::Failure(dos_general_failure);
    }
    TrimFatPieces();
    switch (layout_.type) {
        case FatType::fat12: {
            const std::uint64_t at = cluster + cluster / 2;
            auto low = FatByte(at);
            if (!low.ok()) {
                return low.status();
            }
            const std::uint8_t low_byte = *low.value();
            auto high = FatByte(at + 1);
            if (!high.ok()) {
                return high.status();
            }
            const auto pair = static_cast<std::uint32_t>(low_byte | (*high.value() << 8));
            return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
        }
        // An entry of FAT16 or FAT32 never straddles two sectors.
        case FatType::fat16: {
            auto bytes = FatByte(static_cast<std::uint64_t>(cluster) * 2);
            if (!bytes.ok()) {
                return bytes.status();
            }
            return static_cast<std::uint32_t>(load_le16(std::span(bytes.value(), 2), 0));
        }
        case FatType::fat32: {
            auto bytes = FatByte(static_cast<std::uint64_t>(cluster) * 4);
            if (!bytes.ok()) {
                return bytes.status();
            }
            return load_le32(std::span(bytes.value(), 4), 0) & 0x0FFFFFFF;
        }
    }
    return Status::Failure(dos_general_failure);
}

Status FatVolume::WriteFatSector(std::uint32_t sector_in_fat) {
    // The sector lies in a piece its entry was just changed in.
    auto first = FatByte(static_cast<std::uint64_t>(sector_in_fat) * sector_bytes);
    if (!first.ok()) {
        return first.status();
    }
    const std::span<const std::uint8_t> bytes(first.value(), sector_bytes);
    // Every copy of the FAT gets the same sector.
    for (std::uint32_t copy = 0; copy < layout_.fat_count; ++copy) {
        const std::uint64_t sector = static_cast<std::uint64_t>(layout_.reserved_sectors) +
                                     static_cast<std::uint64_t>(copy) * layout_.sectors_per_fat +
                                     sector_in_fat;
        VELMO_TRY(image_.Write(SectorOffset(sector), bytes));
    }
    return {};
}

Status FatVolume::SetFatEntry(std::uint32_t cluster, std::uint32_t value) {
    if (!IsDataCluster(cluster)) {
        return Status::Failure(dos_general_failure);
    }
    // The chains walked before may hold the cluster: they are walked afresh.
    DropChains();
    TrimFatPieces();
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    switch (layout_.type) {
        case FatType::fat12: {
            first = cluster + cluster / 2;
            last = first + 1;
            auto low = FatByte(first);
            if (!low.ok()) {
                return low.status();
            }
            auto high = FatByte(last);
            if (!high.ok()) {
                return high.status();
            }
            std::uint8_t& low_byte = *low.value();
            std::uint8_t& high_byte = *high.value();
            if ((cluster & 1) != 0) {
                low_byte = static_cast<std::uint8_t>((low_byte & 0x0F) | ((value << 4) & 0xF0));
                high_byte = static_cast<std::uint8_t>((value >> 4) & 0xFF);
            } else {
                low_byte = static_cast<std::uint8_t>(value & 0xFF);
                high_byte = static_cast<std::uint8_t>((high_byte & 0xF0) | ((value >> 8) & 0x0F));
            }
            break;
        }
        case FatType::fat16:
        case FatType::fat32: {
            const std::uint64_t width = layout_.type == FatType::fat16 ? 2 : 4;
            first = static_cast<std::uint64_t>(cluster) * width;
            last = first + width - 1;
            std::uint32_t stored = value;
            if (layout_.type == FatType::fat32) {
                // The top four bits of a FAT32 entry are not the cluster's and stay.
                auto top = FatByte(last);
                if (!top.ok()) {
                    return top.status();
                }
                stored =
                    (value & 0x0FFFFFFF) | (static_cast<std::uint32_t>(*top.value() & 0xF0) << 24);
            }
            for (std::uint64_t i = 0; i < width; ++i) {
                auto byte = FatByte(first + i);
                if (!byte.ok()) {
                    return byte.status();
                }
                *byte.value() = static_cast<std::uint8_t>((stored >> (8 * i)) & 0xFF);
            }
            break;
        }
    }
    const auto first_sector = static_cast<std::uint32_t>(first / sector_bytes);
    const auto last_sector = static_cast<std::uint32_t>(last / sector_bytes);
    VELMO_TRY(WriteFatSector(first_sector));
    if (last_sector != first_sector) {
        VELMO_TRY(WriteFatSector(last_sector));
    }
    return {};
}

std::size_t FatVolume::ChainTable::Place(std::uint32_t first) const {
    // Runs of 64 clusters keep their order in a block of 64 places (the files of a directory
    // mostly lie one after the other, and are opened in that order), and the blocks are
    // spread by Fibonacci hashing: the top bits of the product.
    constexpr unsigned run_bits = 6;
    const unsigned block_bits = bits_ - run_bits;
    const std::size_t block =
        block_bits == 0
            ? 0
            : static_cast<std::size_t>(((first >> run_bits) * std::uint64_t{0x9E3779B97F4A7C15}) >>
                                       (64 - block_bits));
    return block << run_bits | (first & ((1U << run_bits) - 1));
}

std::shared_ptr<FatVolume::ChainWalk>& FatVolume::ChainTable::operator[](std::uint32_t first) {
    if (2 * (walks_.size() + 1) > slots_.size()) {
        const std::vector<Slot> old = std::move(slots_);
        bits_ = std::max(bits_ + 1, 6U);
        slots_.assign(std::size_t{1} << bits_, Slot{});
        for (const Slot& moved : old) {
            if (moved.walk != 0) {
                std::size_t place = Place(moved.first);
                while (slots_[place].walk != 0) {
                    place = (place + 1) & (slots_.size() - 1);
                }
                slots_[place] = moved;
            }
        }
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t place = Place(first);
    while (slots_[place].walk != 0 && slots_[place].first != first) {
        place = (place + 1) & mask;
    }
    Slot& slot = slots_[place];
    if (slot.walk == 0) {
        walks_.emplace_back();
        slot.first = first;
        slot.walk = static_cast<std::uint32_t>(walks_.size());
    }
    return walks_[slot.walk - 1];
}

void FatVolume::ChainTable::clear() {
    // Dropped on every change of the FAT: free when nothing is kept.
    if (walks_.empty()) {
        return;
    }
    slots_ = {};
    walks_ = {};
    bits_ = 0;
}

void FatVolume::DropChains() {
    chains_.clear();
    chain_clusters_ = 0;
}

void FatVolume::MarkWalk(const std::shared_ptr<ChainWalk>& walk) {
    if (marked_walk_ == walk) {
        return;
    }
    if (on_walk_.empty()) {
        on_walk_.resize(static_cast<std::size_t>(layout_.cluster_count) + 2);
    }
    if (marked_walk_) {
        const ChainClusters& marked = marked_walk_->clusters;
        for (std::size_t index = 0; index < marked.size(); ++index) {
            on_walk_[marked[index]] = false;
        }
    }
    marked_walk_ = walk;
    for (std::size_t index = 0; index < walk->clusters.size(); ++index) {
        on_walk_[walk->clusters[index]] = true;
    }
}

Result<std::shared_ptr<const FatVolume::ChainWalk>> FatVolume::Chain(std::uint32_t first,
                                                                     std::size_t length) {
    std::shared_ptr<ChainWalk>& kept = chains_[first];
    if (!kept) {
        kept = std::make_shared<ChainWalk>();
        kept->next = first;
    }
    const std::shared_ptr<ChainWalk> walk = kept;
    if (walk->end != ChainEnd::open || walk->clusters.size() >= length) {
        return std::shared_ptr<const ChainWalk>(walk);
    }
    MarkWalk(walk);
    // A chain never holds a cluster twice, so no walk is longer than the volume has clusters.
    while (walk->clusters.size() < length) {
        const std::uint32_t cluster = walk->next;
        if (!IsDataCluster(cluster) || on_walk_[cluster]) {
            walk->end = ChainEnd::broken;
            break;
        }
        ++links_followed_;
        auto next = FatEntry(cluster);
        if (!next.ok()) {
            // The walk is not kept: the next one tries the sector again.
            chains_[first] = nullptr;
            return next.status();
        }
        on_walk_[cluster] = true;
        walk->clusters.push_back(cluster);
        ++chain_clusters_;
        if (IsEndOfChain(next.value())) {
            walk->end = ChainEnd::marked;
            break;
        }
        walk->next = next.value();
    }
    if (chain_clusters_ > chain_cluster_limit) {
        // A damaged disk may hold more long chains than a run can keep: this one stays.
        DropChains();
        chains_[first] = walk;
        chain_clusters_ = walk->clusters.size();
    }
    return std::shared_ptr<const ChainWalk>(walk);
}

Result<std::optional<std::uint32_t>> FatVolume::AllocateCluster() {
    const std::uint32_t count = layout_.cluster_count;
    for (std::uint32_t step = 0; step < count; ++step) {
        const std::uint32_t cluster = 2 + (next_free_hint_ - 2 + step) % count;
        auto value = FatEntry(cluster);
        if (!value.ok()) {
            return value.status();
        }
        if (value.value() == 0) {
            VELMO_TRY(SetFatEntry(cluster, EndOfChain()));
            next_free_hint_ = cluster;
            VELMO_TRY(AdjustFreeCount(-1));
            return std::optional<std::uint32_t>(cluster);
        }
    }
    return std::optional<std::uint32_t>();
}

Status FatVolume::FreeCluster(std::uint32_t cluster) {
    VELMO_TRY(SetFatEntry(cluster, 0));
    return AdjustFreeCount(+1);
}

Status FatVolume::AdjustFreeCount(int change) {
    if (!fs_info_valid_) {
        return {};
    }
    std::array<std::uint8_t, sector_bytes> info{};
    const std::uint64_t offset = SectorOffset(layout_.fs_info_sector);
    VELMO_TRY(image_.Read(offset, info));
    const std::uint32_t free_count = load_le32(info, fs_info_free_count);
    if (free_count != fs_info_unknown) {
        store_le32(info, fs_info_free_count,
                   static_cast<std::uint32_t>(free_count + static_cast<std::uint32_t>(change)));
    }
    if (load_le32(info, fs_info_next_free) != fs_info_unknown) {
        store_le32(info, fs_info_next_free, next_free_hint_);
    }
    return image_.Write(offset, info);
}

FatVolume::Directory FatVolume::RootDirectory() const {
    if (layout_.type == FatType::fat32) {
        return Directory{false, layout_.root_cluster};
    }
    return Directory{true, 0};
}

Result<const std::vector<FatVolume::Entry>*> FatVolume::ReadDirectory(const Directory& directory) {
    const std::pair<bool, std::uint32_t> key{directory.fixed_root, directory.cluster};
    if (const auto cached = directories_.find(key); cached != directories_.end()) {
        return &cached->second;
    }
    // A damaged disk may hold far more directories than a run can keep.
    if (cached_entry_count_ > cached_entry_limit) {
        last_found_.reset();
        directories_.clear();
        name_indexes_.clear();
        cached_entry_count_ = 0;
    }
    // The places of the directory's entries: the fixed root's sectors, or its clusters.
    // Adjacent ones are read together, up to 64 KiB at a time; one past the image's end stays
    // apart, so that what lies before it is read as far as the directory goes.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> regions;  // offset, bytes
    const std::uint64_t image_end = image_.size_bytes();
    const auto add_region = [&regions, image_end](std::uint64_t offset, std::uint32_t length) {
        if (!regions.empty() && regions.back().first + regions.back().second == offset &&
            regions.back().second + length <= directory_read_limit &&
            offset + length <= image_end) {
            regions.back().second += length;
        } else {
            regions.emplace_back(offset, length);
        }
    };
    if (directory.fixed_root) {
        for (std::uint32_t sector = 0; sector < layout_.root_sectors; ++sector) {
            add_region(SectorOffset(layout_.first_root_sector + sector), sector_bytes);
        }
    } else {
        // The clusters that hold 65536 entries, and one more to tell whether the directory
        // goes on past them.
        const std::uint32_t cluster_limit =
            std::max<std::uint32_t>(1, directory_entry_limit * entry_bytes / ClusterBytes());
        auto walked = Chain(directory.cluster, std::size_t{cluster_limit} + 1);
        if (!walked.ok()) {
            return walked.status();
        }
        const ChainClusters& clusters = walked.value()->clusters;
        if (clusters.empty()) {
            return Status::Failure(dos_path_not_found);
        }
        for (std::size_t index = 0; index < clusters.size() && index <= cluster_limit; ++index) {
            add_region(ClusterOffset(clusters[index]), ClusterBytes());
        }
    }
    std::vector<Entry> entries;
    std::vector<std::uint8_t> bytes;
    bool ended = false;
    std::uint32_t slots = 0;
    // The entries end at the first one that was never used: nothing after it is read. DOS
    // reads no more than 65536 of them; any but the end mark past those is told of.
    for (auto region = regions.begin(); region != regions.end() && !ended; ++region) {
        const auto [offset, length] = *region;
        bytes.resize(length);
        VELMO_TRY(image_.Read(offset, bytes));
        for (std::uint32_t at = 0; at + entry_bytes <= length; at += entry_bytes) {
            const std::span<const std::uint8_t> raw(bytes.data() + at, entry_bytes);
            if (raw[dir_name] == entry_end) {
                ended = true;
                break;
            }
            if (slots == directory_entry_limit) {
                cut_directories_.insert(key);
                ended = true;
                break;
            }
            ++slots;
            const std::uint8_t attribute = raw[dir_attribute];
            if (raw[dir_name] == entry_deleted || attribute == long_name_attribute) {
                continue;
            }
            Entry entry;
            entry.shown.name = EntryName(raw);
            entry.shown.attribute = attribute;
            entry.shown.time_stamp = static_cast<std::uint32_t>(load_le16(raw, dir_date)) << 16 |
                                     load_le16(raw, dir_time);
            entry.shown.size_bytes = load_le32(raw, dir_size);
            entry.first_cluster = load_le16(raw, dir_cluster_low);
            if (layout_.type == FatType::fat32) {
                entry.first_cluster |= static_cast<std::uint32_t>(load_le16(raw, dir_cluster_high))
                                       << 16;
            }
            entry.parent = directory;
            entry.entry_offset = offset + at;
            if (entry.shown.name.empty()) {
                continue;
            }
            entries.push_back(std::move(entry));
        }
    }
    cached_entry_count_ += entries.size() + 1;
    return &directories_.emplace(key, std::move(entries)).first->second;
}

Result<FatVolume::Directory> FatVolume::OpenDirectory(const DosPath& path) {
    if (const auto known = directory_paths_.find(path); known != directory_paths_.end()) {
        return known->second;
    }
    if (directory_paths_.size() > directory_path_limit) {
        directory_paths_.clear();
    }
    Directory current = RootDirectory();
    // A directory never lies inside itself: a path that comes back to a directory already on
    // it follows a loop of a damaged disk, and names nothing.
    std::vector<Directory> passed;
    for (const std::string& part : path) {
        passed.push_back(current);
        auto entries = ReadDirectory(current);
        if (!entries.ok()) {
            return entries.status();
        }
        const Entry* found = Named(current, *entries.value(), part);
        if (found == nullptr || (found->shown.attribute & attr_directory) == 0) {
            return Status::Failure(dos_path_not_found);
        }
        // ".." of a directory just below the root names cluster 0: the root.
        current =
            found->first_cluster == 0 ? RootDirectory() : Directory{false, found->first_cluster};
        if (!current.fixed_root && !IsDataCluster(current.cluster)) {
            return Status::Failure(dos_path_not_found);
        }
        if (std::find(passed.begin(), passed.end(), current) != passed.end()) {
            return Status::Failure(dos_path_not_found);
        }
        // On a sound disk one entry names each directory (its own "." and its children's ".."
        // aside). A directory named by a second entry is cross-linked: only the first entry
        // that led to it leads there, so that shared subdirectories cannot make the walk of
        // the tree grow without end.
        if (!current.fixed_root) {
            const auto [owner, first] =
                directory_owners_.emplace(current.cluster, found->entry_offset);
            if (!first && owner->second != found->entry_offset) {
                return Status::Failure(dos_path_not_found);
            }
        }
    }
    directory_paths_.emplace(path, current);
    return current;
}

Result<FatVolume::Entry> FatVolume::Find(const DosPath& path) {
    if (path.empty()) {
        return Status::Failure(dos_path_not_found);
    }
    if (last_found_ && last_found_->path == path) {
        const auto cached = directories_.find(last_found_->directory);
        if (cached != directories_.end() && last_found_->index < cached->second.size()) {
            return cached->second[last_found_->index];
        }
    }
    last_found_.reset();
    // The files of one directory are mostly asked for one after the other.
    Directory parent;
    if (last_parent_ && std::equal(path.begin(), path.end() - 1, last_parent_->first.begin(),
                                   last_parent_->first.end())) {
        parent = last_parent_->second;
    } else {
        DosPath parent_path(path.begin(), path.end() - 1);
        auto opened = OpenDirectory(parent_path);
        if (!opened.ok()) {
            return opened.status();
        }
        parent = opened.value();
        last_parent_.emplace(std::move(parent_path), parent);
    }
    auto entries = ReadDirectory(parent);
    if (!entries.ok()) {
        return entries.status();
    }
    const Entry* found = Named(parent, *entries.value(), path.back());
    if (found == nullptr) {
        return Status::Failure(dos_file_not_found);
    }
    last_found_ = FoundEntry{path,
                             {parent.fixed_root, parent.cluster},
                             static_cast<std::size_t>(found - entries.value()->data())};
    return *found;
}

const FatVolume::Entry* FatVolume::Named(const Directory& directory,
                                         const std::vector<Entry>& listed,
                                         const std::string& name) {
    const auto named = [&name](const Entry& entry) {
        return entry.shown.name == name && (entry.shown.attribute & attr_volume) == 0;
    };
    // A short directory is searched. A long one has an index of its names made: each of the
    // files of a directory of 65536 entries is not found by a search of all of them.
    if (listed.size() <= name_index_threshold) {
        const auto found = std::find_if(listed.begin(), listed.end(), named);
        return found == listed.end() ? nullptr : &*found;
    }
    auto [index, made] = name_indexes_.try_emplace({directory.fixed_root, directory.cluster});
    NameIndex& names = index->second;
    if (made) {
        // Open addressing over the places of the entries, at most half full: no block per name.
        std::size_t slot_count = 2;
        while (slot_count < 2 * listed.size()) {
            slot_count *= 2;
        }
        names.slots.assign(slot_count, no_slot);
        names.first_of_name.assign(listed.size(), false);
        for (std::size_t at = 0; at < listed.size(); ++at) {
            if ((listed[at].shown.attribute & attr_volume) != 0) {
                continue;
            }
            const std::string& shown = listed[at].shown.name;
            std::size_t slot = std::hash<std::string>{}(shown) & (slot_count - 1);
            while (names.slots[slot] != no_slot && listed[names.slots[slot]].shown.name != shown) {
                slot = (slot + 1) & (slot_count - 1);
            }
            // The first entry of a name is the one found.
            if (names.slots[slot] == no_slot) {
                names.slots[slot] = static_cast<std::uint32_t>(at);
                names.first_of_name[at] = true;
            }
        }
    }
    // The next few entries after the one found last are looked at first.
    const std::size_t ahead_end = std::min(listed.size(), names.last_found + name_look_ahead);
    for (std::size_t at = names.last_found; at < ahead_end; ++at) {
        if (names.first_of_name[at] && listed[at].shown.name == name) {
            names.last_found = at;
            return &listed[at];
        }
    }
    const std::size_t mask = names.slots.size() - 1;
    for (std::size_t slot = std::hash<std::string>{}(name)&mask; names.slots[slot] != no_slot;
         slot = (slot + 1) & mask) {
        if (listed[names.slots[slot]].shown.name == name) {
            names.last_found = names.slots[slot];
            return &listed[names.slots[slot]];
        }
    }
    return nullptr;
}

Status FatVolume::WriteEntry(const Entry& entry) {
    std::array<std::uint8_t, entry_bytes> raw{};
    VELMO_TRY(image_.Read(entry.entry_offset, raw));
    raw[dir_attribute] = entry.shown.attribute;
    if (layout_.type == FatType::fat32) {
        store_le16(raw, dir_cluster_high, static_cast<std::uint16_t>(entry.first_cluster >> 16));
    }
    store_le16(raw, dir_cluster_low, static_cast<std::uint16_t>(entry.first_cluster & 0xFFFF));
    store_le16(raw, dir_time, static_cast<std::uint16_t>(entry.shown.time_stamp & 0xFFFF));
    store_le16(raw, dir_date, static_cast<std::uint16_t>(entry.shown.time_stamp >> 16));
    store_le32(raw, dir_size, entry.shown.size_bytes);
    VELMO_TRY(image_.Write(entry.entry_offset, raw));
    // The directory read before now shows the entry as written.
    const auto cached = directories_.find({entry.parent.fixed_root, entry.parent.cluster});
    if (cached != directories_.end()) {
        for (Entry& shown : cached->second) {
            if (shown.entry_offset == entry.entry_offset) {
                shown = entry;
            }
        }
    }
    return {};
}

Result<std::vector<VolumeEntry>> FatVolume::List(const DosPath& directory) {
    DropStaleCaches();
    auto opened = OpenDirectory(directory);
    if (!opened.ok()) {
        return opened.status();
    }
    auto entries = ReadDirectory(opened.value());
    if (!entries.ok()) {
        return entries.status();
    }
    std::vector<VolumeEntry> listed;
    listed.reserve(entries.value()->size());
    for (const Entry& entry : *entries.value()) {
        listed.push_back(entry.shown);
    }
    return listed;
}

Status FatVolume::CheckDirectory(const DosPath& directory) {
    DropStaleCaches();
    return OpenDirectory(directory).status();
}

bool FatVolume::HoldsMoreThanListed(const DosPath& directory) {
    DropStaleCaches();
    auto opened = OpenDirectory(directory);
    if (!opened.ok()) {
        return false;
    }
    // Reading the directory (again, should it have been dropped) finds it out.
    if (!ReadDirectory(opened.value()).ok()) {
        return false;
    }
    return cut_directories_.contains({opened.value().fixed_root, opened.value().cluster});
}

Result<std::uint8_t> FatVolume::GetAttr(const DosPath& path) {
    DropStaleCaches();
    auto entry = Find(path);
    if (!entry.ok()) {
        return entry.status();
    }
    return entry.value().shown.attribute;
}

Status FatVolume::SetAttr(const DosPath& path, std::uint8_t attribute) {
    DropStaleCaches();
    auto entry = Find(path);
    if (!entry.ok()) {
        return entry.status();
    }
    if (!Writable()) {
        return Status::Failure(dos_write_protected);
    }
    Entry changed = entry.value();
    // The directory and volume bits are the file system's, not the caller's.
    changed.shown.attribute = static_cast<std::uint8_t>(
        (changed.shown.attribute & fixed_attribute_bits) | (attribute & settable_attribute_bits));
    return WriteEntry(changed);
}

Result<std::unique_ptr<VolumeFile>> FatVolume::Open(const DosPath& path, OpenMode mode) {
    DropStaleCaches();
    if (path.empty()) {
        return Status::Failure(dos_access_denied);
    }
    auto entry = Find(path);
    if (!entry.ok()) {
        return entry.status();
    }
    const std::uint8_t attribute = entry.value().shown.attribute;
    if ((attribute & (attr_directory | attr_volume)) != 0) {
        return Status::Failure(dos_access_denied);
    }
    DosError write_error = dos_ok;
    if (mode == OpenMode::read_write) {
        // DOS refuses to open a read-only file for writing.
        if ((attribute & attr_read_only) != 0) {
            return Status::Failure(dos_access_denied);
        }
        // On a write-protected disk the open succeeds; the first write fails.
        if (!Writable()) {
            write_error = dos_write_protected;
        }
    } else {
        write_error = dos_access_denied;
    }
    auto file = std::make_unique<FatFile>(shared_from_this(), entry.value(), write_error);
    VELMO_TRY(file->Load());
    return std::unique_ptr<VolumeFile>(std::move(file));
}

}  // namespace velmo
