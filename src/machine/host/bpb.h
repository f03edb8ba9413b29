// The BIOS parameter block of a FAT boot sector, read field by field and checked before any
// arithmetic, and the layout of the volume it describes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace velmo {

enum class FatType : std::uint8_t { fat12, fat16, fat32 };

// Where everything of a FAT volume lies, in sectors from the volume's first sector.
struct FatLayout {
    FatType type = FatType::fat12;
    std::uint32_t sectors_per_cluster = 0;
    std::uint32_t reserved_sectors = 0;
    std::uint32_t fat_count = 0;
    std::uint32_t sectors_per_fat = 0;
    std::uint32_t root_entries = 0;       // FAT12 and FAT16: the fixed root directory
    std::uint32_t first_root_sector = 0;  // FAT12 and FAT16
    std::uint32_t root_sectors = 0;       // FAT12 and FAT16
    std::uint32_t root_cluster = 0;       // FAT32
    std::uint32_t fs_info_sector = 0;     // FAT32; 0 when there is none
    std::uint32_t first_data_sector = 0;
    std::uint32_t total_sectors = 0;
    std::uint32_t cluster_count = 0;  // data clusters, numbered from 2
    std::uint8_t media = 0;
    std::uint16_t sectors_per_track = 0;
    std::uint16_t heads = 0;
};

// The layout described by a boot sector, or nothing when its parameter block is not sound.
[[nodiscard]] std::optional<FatLayout> ParseBootSector(std::span<const std::uint8_t, 512> sector);

// The layout of a standard DOS floppy format of that size and media byte, for a floppy whose
// boot sector no longer holds its parameter block; nothing when the size is no standard one.
[[nodiscard]] std::optional<FatLayout> StandardFloppyLayout(std::uint64_t size_bytes,
                                                            std::uint8_t media);

// The cluster count decides the FAT type, as DOS decides it.
[[nodiscard]] FatType FatTypeForClusters(std::uint32_t cluster_count);

// The geometry of a BIOS disk: a floppy's, a hard disk's as detected, or one given with
// --geometry.
struct DiskGeometry {
    std::uint16_t cylinders = 0;
    std::uint16_t heads = 0;
    std::uint16_t sectors = 0;
    friend bool operator==(const DiskGeometry&, const DiskGeometry&) = default;
};
// The geometry of a standard floppy format by its size, or nothing.
[[nodiscard]] std::optional<DiskGeometry> StandardFloppyGeometry(std::uint64_t size_bytes);
// Whether an image of that size is one of a standard floppy format (160 KiB to 2880 KiB).
[[nodiscard]] bool IsStandardFloppySize(std::uint64_t size_bytes);
// The size of the largest standard floppy format (2880 KiB).
[[nodiscard]] std::uint64_t LargestStandardFloppySize();

}  // namespace velmo
