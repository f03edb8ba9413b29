// The partitions of a hard disk image: the MBR's four slots with the logical drives of an
// extended partition, or a GUID partition table behind its protective MBR. Everything read
// from the disk is bounded before it is used.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "machine/host/image_store.h"

namespace velmo {

struct DiskPartition {
    // Numbered as Linux numbers them: the MBR's slots 1 to 4, the logical drives from 5 in
    // the order of their chain; in a GUID partition table the entry's index + 1.
    unsigned number = 0;
    std::uint64_t first_sector = 0;
    std::uint64_t sector_count = 0;
};

struct PartitionTable {
    // The partitions of a type that may hold a FAT file system, in order: the primaries by
    // slot, then the logical drives; in a GUID partition table "basic data" and "EFI system"
    // partitions by entry.
    std::vector<DiskPartition> fat;
    bool gpt = false;
    // Why the table cannot be read, or "" when it can (or when there is none).
    std::string unsupported;
};

// The partition table in the image's first sector (and, for a GUID partition table, the
// sectors it names); an image without the MBR's end mark has none.
[[nodiscard]] PartitionTable ReadPartitionTable(ImageStore& image);

// The CRC-32 of a GUID partition table's header and entry array (that of zlib and Ethernet).
[[nodiscard]] std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

// The most logical drives of an extended partition that are followed, and the largest entry
// array of a GUID partition table that is read.
inline constexpr unsigned most_logical_drives = 128;
inline constexpr std::uint64_t most_gpt_entry_bytes = 1U << 20;

}  // namespace velmo
