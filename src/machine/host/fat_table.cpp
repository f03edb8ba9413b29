// The FAT of a volume, read whole or in pieces, and the walks of its chains with their memo.
#include <algorithm>
#include <array>

#include "machine/bytes.h"
#include "machine/host/fat_volume.h"
#include "machine/host/fat_volume_internal.h"

namespace velmo {

namespace {

using fat_internal::fs_info_free_count;
using fat_internal::fs_info_next_free;
using fat_internal::fs_info_unknown;
using fat_internal::sector_bytes;

// A FAT of up to 64 MiB is read whole, in one read, the first time an entry is wanted. A
// larger one (FAT32 of more than 16 million clusters) is read in pieces of 4 MiB as its
// entries are wanted, and a mount keeps 64 MiB of them at most.
constexpr std::uint64_t fat_whole_limit = std::uint64_t{64} << 20;
constexpr std::uint64_t fat_piece_limit_bytes = std::uint64_t{4} << 20;
constexpr std::size_t fat_pieces_kept = 16;
// What a mount keeps of the chains it has walked, in clusters: about the chain of the largest
// file in clusters of 512 bytes (4 GiB), beside which any other walk is small.
constexpr std::size_t chain_cluster_limit = (std::size_t{1} << 23) + 8192;

}  // namespace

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
std::uint64_t FatVolume::FatBytes() const {
    return static_cast<std::uint64_t>(layout_.sectors_per_fat) * sector_bytes;
}

std::uint64_t FatVolume::FatPieceBytes() const {
    return FatBytes() <= fat_whole_limit ? FatBytes() : fat_piece_limit_bytes;
}

void FatVolume::DropFatPieces() {
    fat_pieces_.clear();
    fat_pieces_held_ = 0;
    fat_whole_ = nullptr;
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
        if (piece_bytes == FatBytes()) {
            fat_whole_ = bytes.data();
            fat_whole_bytes_ = bytes.size();
        }
    }
    return &bytes[static_cast<std::size_t>(byte_offset % piece_bytes)];
}

Result<std::uint32_t> FatVolume::FatEntry(std::uint32_t cluster) {
    if (cluster > layout_.cluster_count + 1) {
        return Status::Failure(dos_general_failure);
    }
    if (std::uint32_t value = 0; WholeFatEntry(cluster, value)) {
        return value;
    }
    TrimFatPieces();
    switch (layout_.type) {
        case FatType::fat12: {
            const std::uint64_t at = cluster + cluster / 2;
            VELMO_ASSIGN_OR_RETURN(auto low, FatByte(at));
            const std::uint8_t low_byte = *low;
            VELMO_ASSIGN_OR_RETURN(auto high, FatByte(at + 1));
            const auto pair = static_cast<std::uint32_t>(low_byte | (*high << 8));
            return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
        }
        // An entry of FAT16 or FAT32 never straddles two sectors.
        case FatType::fat16: {
            VELMO_ASSIGN_OR_RETURN(auto bytes, FatByte(static_cast<std::uint64_t>(cluster) * 2));
            return static_cast<std::uint32_t>(load_le16(std::span(bytes, 2), 0));
        }
        case FatType::fat32: {
            VELMO_ASSIGN_OR_RETURN(auto bytes, FatByte(static_cast<std::uint64_t>(cluster) * 4));
            return load_le32(std::span(bytes, 4), 0) & 0x0FFFFFFF;
        }
    }
    return Status::Failure(dos_general_failure);
}

Status FatVolume::WriteFatSector(std::uint32_t sector_in_fat) {
    // The sector lies in a piece its entry was just changed in.
    VELMO_ASSIGN_OR_RETURN(auto first,
                           FatByte(static_cast<std::uint64_t>(sector_in_fat) * sector_bytes));
    const std::span<const std::uint8_t> bytes(first, sector_bytes);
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
            VELMO_ASSIGN_OR_RETURN(auto low, FatByte(first));
            VELMO_ASSIGN_OR_RETURN(auto high, FatByte(last));
            std::uint8_t& low_byte = *low;
            std::uint8_t& high_byte = *high;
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
                VELMO_ASSIGN_OR_RETURN(auto top, FatByte(last));
                stored = (value & 0x0FFFFFFF) | (static_cast<std::uint32_t>(*top & 0xF0) << 24);
            }
            for (std::uint64_t i = 0; i < width; ++i) {
                VELMO_ASSIGN_OR_RETURN(auto byte, FatByte(first + i));
                *byte = static_cast<std::uint8_t>((stored >> (8 * i)) & 0xFF);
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

FatVolume::ChainWalk*& FatVolume::ChainTable::operator[](std::uint32_t first) {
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

FatVolume::ChainWalk* FatVolume::ChainTable::NewWalk() {
    // Blocks of 64 walks at first, twice as many each time up to 4096: a floppy's few files
    // take one small block, a disk's tens of thousands a few large ones.
    constexpr std::size_t first_block = 64;
    constexpr std::size_t largest_block = 4096;
    if (!pool_) {
        pool_ = std::make_shared<Pool>();
    }
    std::vector<std::vector<ChainWalk>>& blocks = pool_->blocks;
    if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
        const std::size_t room =
            blocks.empty() ? first_block : std::min(2 * blocks.back().capacity(), largest_block);
        blocks.emplace_back().reserve(room);
    }
    return &blocks.back().emplace_back();
}

std::shared_ptr<FatVolume::ChainWalk> FatVolume::ChainTable::Share(ChainWalk* walk) const {
    if (kept_ && kept_.get() == walk) {
        return kept_;
    }
    return {pool_, walk};
}

void FatVolume::ChainTable::Keep(std::uint32_t first, std::shared_ptr<ChainWalk> walk) {
    (*this)[first] = walk.get();
    kept_ = std::move(walk);
}

void FatVolume::ChainTable::clear() {
    // Dropped on every change of the FAT: free when nothing is kept. The walks live on in
    // their pool while an open file or the marked walk still holds them.
    if (walks_.empty()) {
        return;
    }
    slots_ = {};
    walks_ = {};
    bits_ = 0;
    pool_ = nullptr;
    kept_ = nullptr;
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
        on_walk_.resize((static_cast<std::size_t>(layout_.cluster_count) + 2 + 63) / 64);
    }
    if (marked_walk_) {
        const ChainClusters& marked = marked_walk_->clusters;
        for (std::size_t index = 0; index < marked.size(); ++index) {
            ClearOnWalk(marked[index]);
        }
    }
    marked_walk_ = walk;
    for (std::size_t index = 0; index < walk->clusters.size(); ++index) {
        SetOnWalk(walk->clusters[index]);
    }
}

Result<std::shared_ptr<const FatVolume::ChainWalk>> FatVolume::Chain(std::uint32_t first,
                                                                     std::size_t length) {
    ChainWalk*& kept = chains_[first];
    if (kept == nullptr) {
        kept = chains_.NewWalk();
        kept->next = first;
    }
    const std::shared_ptr<ChainWalk> walk = chains_.Share(kept);
    if (walk->end != ChainEnd::open || walk->clusters.size() >= length) {
        return std::shared_ptr<const ChainWalk>(walk);
    }
    // A chain never holds a cluster twice, so no walk is longer than the volume has clusters.
    // A cluster above all of the walk's is none of them: the walk's clusters are marked, for
    // the check of a cluster met again, from its first step down only (most files never step
    // down).
    bool marked = marked_walk_ == walk;
    while (walk->clusters.size() < length) {
        const std::uint32_t cluster = walk->next;
        if (!IsDataCluster(cluster)) {
            walk->end = ChainEnd::broken;
            break;
        }
        if (cluster <= walk->highest) {
            if (!marked) {
                MarkWalk(walk);
                marked = true;
            }
            if (OnWalk(cluster)) {
                walk->end = ChainEnd::broken;
                break;
            }
        }
        ++links_followed_;
        std::uint32_t next = 0;
        if (!WholeFatEntry(cluster, next)) {
            auto entry = FatEntry(cluster);
            if (!entry.ok()) {
                // The walk is not kept: the next one tries the sector again.
                chains_[first] = nullptr;
                return entry.status();
            }
            next = entry.value();
        }
        if (marked) {
            SetOnWalk(cluster);
        }
        walk->clusters.push_back(cluster);
        walk->highest = std::max(walk->highest, cluster);
        ++chain_clusters_;
        if (IsEndOfChain(next)) {
            walk->end = ChainEnd::marked;
            break;
        }
        walk->next = next;
    }
    if (chain_clusters_ > chain_cluster_limit) {
        // A damaged disk may hold more long chains than a run can keep: this one stays, in a
        // block of its own, so that the pool of the others goes once no open file reads them.
        const auto alone = std::make_shared<ChainWalk>();
        for (std::size_t index = 0; index < walk->clusters.size(); ++index) {
            alone->clusters.push_back(walk->clusters[index]);
        }
        alone->end = walk->end;
        alone->next = walk->next;
        alone->highest = walk->highest;
        DropChains();
        chains_.Keep(first, alone);
        if (marked_walk_ == walk) {
            // The same clusters: their marks stay as they are.
            marked_walk_ = alone;
        }
        chain_clusters_ = alone->clusters.size();
        return std::shared_ptr<const ChainWalk>(alone);
    }
    return std::shared_ptr<const ChainWalk>(walk);
}

Result<std::optional<std::uint32_t>> FatVolume::AllocateCluster() {
    const std::uint32_t count = layout_.cluster_count;
    for (std::uint32_t step = 0; step < count; ++step) {
        const std::uint32_t cluster = 2 + (next_free_hint_ - 2 + step) % count;
        VELMO_ASSIGN_OR_RETURN(auto value, FatEntry(cluster));
        if (value == 0) {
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
}  // namespace velmo
