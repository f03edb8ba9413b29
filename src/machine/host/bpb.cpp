#include "machine/host/bpb.h"

#include <algorithm>
#include <array>

#include "machine/bytes.h"
#include "machine/services.h"

namespace velmo {

namespace {

// Offsets of the parameter block in a boot sector.
constexpr std::size_t bs_jump = 0x00;
constexpr std::size_t bpb_bytes_per_sector = 0x0B;
constexpr std::size_t bpb_sectors_per_cluster = 0x0D;
constexpr std::size_t bpb_reserved_sectors = 0x0E;
constexpr std::size_t bpb_fat_count = 0x10;
constexpr std::size_t bpb_root_entries = 0x11;
constexpr std::size_t bpb_total_sectors_16 = 0x13;
constexpr std::size_t bpb_media = 0x15;
constexpr std::size_t bpb_sectors_per_fat_16 = 0x16;
constexpr std::size_t bpb_sectors_per_track = 0x18;
constexpr std::size_t bpb_heads = 0x1A;
constexpr std::size_t bpb_total_sectors_32 = 0x20;
constexpr std::size_t bpb_sectors_per_fat_32 = 0x24;
constexpr std::size_t bpb_root_cluster = 0x2C;
constexpr std::size_t bpb_fs_info = 0x30;

constexpr auto sector_bytes = static_cast<std::uint32_t>(sector_size_bytes);
constexpr std::uint32_t entry_bytes = 32;
// DOS's rule: fewer than 4085 clusters is FAT12, fewer than 65525 FAT16, else FAT32.
constexpr std::uint32_t fat12_cluster_limit = 4085;
constexpr std::uint32_t fat16_cluster_limit = 65525;
constexpr std::uint32_t fat32_cluster_limit = 0x0FFFFFF5;

bool IsPowerOfTwo(std::uint32_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

struct StandardFloppy {
    std::uint32_t size_kib;
    std::uint8_t media;
    DiskGeometry geometry;
    std::uint32_t sectors_per_cluster;
    std::uint32_t root_entries;
};

constexpr std::array<StandardFloppy, 9> standard_floppies = {{
    {160, 0xFE, {40, 1, 8}, 1, 64},
    {180, 0xFC, {40, 1, 9}, 1, 64},
    {320, 0xFF, {40, 2, 8}, 2, 112},
    {360, 0xFD, {40, 2, 9}, 2, 112},
    {720, 0xF9, {80, 2, 9}, 2, 112},
    {1200, 0xF9, {80, 2, 15}, 1, 224},
    {1440, 0xF0, {80, 2, 18}, 1, 224},
    {1680, 0xF0, {80, 2, 21}, 4, 16},
    {2880, 0xF0, {80, 2, 36}, 2, 240},
}};

const StandardFloppy* FindFloppy(std::uint64_t size_bytes) {
    for (const StandardFloppy& floppy : standard_floppies) {
        if (static_cast<std::uint64_t>(floppy.size_kib) * 1024 == size_bytes) {
            return &floppy;
        }
    }
    return nullptr;
}

// The regions that follow from the fields; nothing when they do not fit the volume.
std::optional<FatLayout> Complete(FatLayout layout, bool fat32_layout) {
    const std::uint64_t fat_sectors =
        static_cast<std::uint64_t>(layout.fat_count) * layout.sectors_per_fat;
    layout.root_sectors =
        fat32_layout ? 0 : (layout.root_entries * entry_bytes + sector_bytes - 1) / sector_bytes;
    const std::uint64_t first_data = layout.reserved_sectors + fat_sectors + layout.root_sectors;
    // The data region must begin inside the volume.
    if (first_data >= layout.total_sectors) {
        return std::nullopt;
    }
    layout.first_root_sector = layout.reserved_sectors + static_cast<std::uint32_t>(fat_sectors);
    layout.first_data_sector = static_cast<std::uint32_t>(first_data);
    layout.cluster_count =
        (layout.total_sectors - layout.first_data_sector) / layout.sectors_per_cluster;
    if (layout.cluster_count == 0) {
        return std::nullopt;
    }
    if (fat32_layout) {
        layout.type = FatType::fat32;
        // A FAT32 volume has at least the clusters that make it one.
        if (layout.cluster_count < fat16_cluster_limit ||
            layout.cluster_count >= fat32_cluster_limit) {
            return std::nullopt;
        }
        // The root directory is a cluster chain of its own.
        if (layout.root_cluster < 2 || layout.root_cluster > layout.cluster_count + 1) {
            return std::nullopt;
        }
    } else {
        layout.type = FatTypeForClusters(layout.cluster_count);
        if (layout.type == FatType::fat32) {
            return std::nullopt;
        }
    }
    // Every FAT must have an entry for every cluster.
    const std::uint64_t entries_needed = static_cast<std::uint64_t>(layout.cluster_count) + 2;
    const std::uint64_t fat_bytes =
        static_cast<std::uint64_t>(layout.sectors_per_fat) * sector_bytes;
    const std::uint64_t bits = layout.type == FatType::fat12   ? 12
                               : layout.type == FatType::fat16 ? 16
                                                               : 32;
    if (fat_bytes * 8 < entries_needed * bits) {
        return std::nullopt;
    }
    return layout;
}

}  // namespace

FatType FatTypeForClusters(std::uint32_t cluster_count) {
    if (cluster_count < fat12_cluster_limit) {
        return FatType::fat12;
    }
    if (cluster_count < fat16_cluster_limit) {
        return FatType::fat16;
    }
    return FatType::fat32;
}

std::optional<FatLayout> ParseBootSector(std::span<const std::uint8_t, 512> sector) {
    // A boot sector begins with a jump over its parameter block: EB xx or E9 xx xx.
    if (sector[bs_jump] != 0xEB && sector[bs_jump] != 0xE9) {
        return std::nullopt;
    }
    FatLayout layout;
    // The BIOS moves 512-byte sectors; no other sector size is a disk of this machine.
    if (load_le16(sector, bpb_bytes_per_sector) != sector_bytes) {
        return std::nullopt;
    }
    // Sectors per cluster: a power of 2 up to 128.
    layout.sectors_per_cluster = sector[bpb_sectors_per_cluster];
    if (!IsPowerOfTwo(layout.sectors_per_cluster) || layout.sectors_per_cluster > 128) {
        return std::nullopt;
    }
    // At least the boot sector is reserved.
    layout.reserved_sectors = load_le16(sector, bpb_reserved_sectors);
    if (layout.reserved_sectors == 0) {
        return std::nullopt;
    }
    // One or two copies of the FAT.
    layout.fat_count = sector[bpb_fat_count];
    if (layout.fat_count == 0 || layout.fat_count > 2) {
        return std::nullopt;
    }
    // The media byte: F0, or F8 to FF.
    layout.media = sector[bpb_media];
    if (layout.media != 0xF0 && layout.media < 0xF8) {
        return std::nullopt;
    }
    // The total: the 16-bit field, or the 32-bit one when that is 0.
    const std::uint16_t total_16 = load_le16(sector, bpb_total_sectors_16);
    layout.total_sectors = total_16 != 0 ? total_16 : load_le32(sector, bpb_total_sectors_32);
    if (layout.total_sectors == 0) {
        return std::nullopt;
    }
    layout.sectors_per_track = load_le16(sector, bpb_sectors_per_track);
    layout.heads = load_le16(sector, bpb_heads);
    layout.root_entries = load_le16(sector, bpb_root_entries);
    const std::uint16_t sectors_per_fat_16 = load_le16(sector, bpb_sectors_per_fat_16);
    // FAT32 keeps the FAT size in its own field and has no fixed root directory.
    const bool fat32_layout = sectors_per_fat_16 == 0;
    if (fat32_layout) {
        layout.sectors_per_fat = load_le32(sector, bpb_sectors_per_fat_32);
        if (layout.root_entries != 0) {
            return std::nullopt;
        }
        layout.root_cluster = load_le32(sector, bpb_root_cluster);
        const std::uint16_t fs_info = load_le16(sector, bpb_fs_info);
        layout.fs_info_sector =
            (fs_info != 0 && fs_info != 0xFFFF && fs_info < layout.reserved_sectors) ? fs_info : 0;
    } else {
        layout.sectors_per_fat = sectors_per_fat_16;
        // A fixed root directory of whole sectors' worth of entries.
        if (layout.root_entries == 0) {
            return std::nullopt;
        }
    }
    if (layout.sectors_per_fat == 0) {
        return std::nullopt;
    }
    return Complete(layout, fat32_layout);
}

std::optional<FatLayout> StandardFloppyLayout(std::uint64_t size_bytes, std::uint8_t media) {
    const StandardFloppy* floppy = FindFloppy(size_bytes);
    if (floppy == nullptr || floppy->media != media) {
        return std::nullopt;
    }
    FatLayout layout;
    layout.sectors_per_cluster = floppy->sectors_per_cluster;
    layout.reserved_sectors = 1;
    layout.fat_count = 2;
    layout.root_entries = floppy->root_entries;
    layout.total_sectors = static_cast<std::uint32_t>(size_bytes / sector_bytes);
    layout.media = media;
    layout.sectors_per_track = floppy->geometry.sectors;
    layout.heads = floppy->geometry.heads;
    // The smallest FAT that holds an entry for every cluster, as FORMAT makes it.
    const std::uint32_t root_sectors = (layout.root_entries * entry_bytes) / sector_bytes;
    for (std::uint32_t sectors_per_fat = 1; sectors_per_fat < 64; ++sectors_per_fat) {
        const std::uint32_t data =
            layout.total_sectors - layout.reserved_sectors - 2 * sectors_per_fat - root_sectors;
        const std::uint32_t clusters = data / layout.sectors_per_cluster;
        if ((clusters + 2) * 3 <= sectors_per_fat * sector_bytes * 2) {
            layout.sectors_per_fat = sectors_per_fat;
            return Complete(layout, false);
        }
    }
    return std::nullopt;
}

std::optional<DiskGeometry> StandardFloppyGeometry(std::uint64_t size_bytes) {
    const StandardFloppy* floppy = FindFloppy(size_bytes);
    if (floppy == nullptr) {
        return std::nullopt;
    }
    return floppy->geometry;
}

bool IsStandardFloppySize(std::uint64_t size_bytes) {
    return FindFloppy(size_bytes) != nullptr;
}

std::uint64_t LargestStandardFloppySize() {
    std::uint64_t largest = 0;
    for (const StandardFloppy& floppy : standard_floppies) {
        largest = std::max(largest, static_cast<std::uint64_t>(floppy.size_kib) * 1024);
    }
    return largest;
}

}  // namespace velmo
