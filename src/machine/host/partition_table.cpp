#include "machine/host/partition_table.h"
#include "machine/boot_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>

#include "machine/bytes.h"
#include "machine/services.h"

namespace velmo {

namespace {

constexpr auto sector_bytes = static_cast<std::uint32_t>(sector_size_bytes);
constexpr std::size_t mbr_signature = boot_layout::signature_offset;
constexpr std::size_t mbr_partitions = boot_layout::partition_table_offset;
constexpr std::size_t entry_bytes = boot_layout::partition_entry_bytes;
constexpr std::size_t entry_type = boot_layout::entry_type;
constexpr std::size_t entry_start_lba = boot_layout::entry_start_lba;
constexpr std::size_t entry_sector_count = boot_layout::entry_sector_count;
constexpr unsigned first_logical_number = 5;
// The partition types of FAT: 12-bit, 16-bit small and large, 32-bit CHS and LBA, 16-bit LBA.
constexpr std::array<std::uint8_t, 6> fat_types = {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E};
// Extended partitions: CHS, LBA, and the one only Linux uses.
constexpr std::array<std::uint8_t, 3> extended_types = {0x05, 0x0F, 0x85};
constexpr std::uint8_t protective_type = 0xEE;

// The GUID partition table's header, at sector 1 and (its backup) at the last sector.
constexpr std::array<std::uint8_t, 8> gpt_signature = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr std::size_t gpt_header_size = 12;
constexpr std::size_t gpt_header_crc = 16;
constexpr std::size_t gpt_my_lba = 24;
constexpr std::size_t gpt_entries_lba = 72;
constexpr std::size_t gpt_entry_count = 80;
constexpr std::size_t gpt_entry_size = 84;
constexpr std::size_t gpt_entries_crc = 88;
constexpr std::uint32_t gpt_least_header = 92;
constexpr std::uint32_t gpt_least_entry = 128;
constexpr std::size_t gpt_entry_first_lba = 32;
constexpr std::size_t gpt_entry_last_lba = 40;

// Type GUIDs as they are stored: the first three fields little-endian, the rest as written.
using Guid = std::array<std::uint8_t, 16>;
// EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
constexpr Guid basic_data = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                             0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
// C12A7328-F81F-11D2-BA4B-00A0C93EC93B
constexpr Guid efi_system = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

using Sector = std::array<std::uint8_t, sector_bytes>;

std::uint64_t LoadLe64(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint64_t>(load_le32(bytes, at)) |
           (static_cast<std::uint64_t>(load_le32(bytes, at + 4)) << 32);
}

bool ReadSector(ImageStore& image, std::uint64_t lba, Sector& sector) {
    return lba < image.size_bytes() / sector_bytes && image.Read(lba * sector_bytes, sector).ok();
}

template <std::size_t N>
bool OneOf(const std::array<std::uint8_t, N>& types, std::uint8_t type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// A partition that begins within the image (cut at its end), or nothing.
std::optional<DiskPartition> Within(std::uint64_t sectors, unsigned number, std::uint64_t first,
                                    std::uint64_t count) {
    if (first == 0 || count == 0 || first >= sectors) {
        return std::nullopt;
    }
    return DiskPartition{number, first, std::min(count, sectors - first)};
}

// The logical drives of the extended partition from `base`: a chain of extended boot
// records, each with a logical drive (its start from the record) and the next record (its
// start from the extended partition). A chain that loops, leaves the extended partition or
// runs past most_logical_drives ends there.
void ReadLogicalDrives(ImageStore& image, const DiskPartition& extended, PartitionTable& table) {
    const std::uint64_t sectors = image.size_bytes() / sector_bytes;
    const std::uint64_t end = extended.first_sector + extended.sector_count;
    std::set<std::uint64_t> seen;
    std::uint64_t record = extended.first_sector;
    unsigned number = first_logical_number;
    for (unsigned step = 0; step < most_logical_drives; ++step) {
        Sector sector{};
        if (record >= end || !seen.insert(record).second || !ReadSector(image, record, sector) ||
            load_le16(sector, mbr_signature) != boot_layout::signature_word) {
            return;
        }
        const std::size_t logical = mbr_partitions;
        const std::uint8_t type = sector[logical + entry_type];
        const std::uint32_t count = load_le32(sector, logical + entry_sector_count);
        if (type != 0 && count != 0) {
            const std::uint64_t first = record + load_le32(sector, logical + entry_start_lba);
            if (OneOf(fat_types, type)) {
                if (auto partition = Within(std::min(sectors, end), number, first, count)) {
                    table.fat.push_back(*partition);
                }
            }
            ++number;
        }
        const std::size_t next = mbr_partitions + entry_bytes;
        if (!OneOf(extended_types, sector[next + entry_type]) ||
            load_le32(sector, next + entry_start_lba) == 0) {
            return;
        }
        record = extended.first_sector + load_le32(sector, next + entry_start_lba);
    }
}

// A GUID partition table's header at `lba` with its entry array, when every check holds.
std::optional<std::vector<std::uint8_t>> ReadGptEntries(ImageStore& image, std::uint64_t lba,
                                                        std::uint32_t& count, std::uint32_t& size) {
    const std::uint64_t sectors = image.size_bytes() / sector_bytes;
    Sector header{};
    if (!ReadSector(image, lba, header) ||
        !std::equal(gpt_signature.begin(), gpt_signature.end(), header.begin())) {
        return std::nullopt;
    }
    const std::uint32_t header_size = load_le32(header, gpt_header_size);
    if (header_size < gpt_least_header || header_size > sector_bytes ||
        LoadLe64(header, gpt_my_lba) != lba) {
        return std::nullopt;
    }
    const std::uint32_t stored_crc = load_le32(header, gpt_header_crc);
    Sector zeroed = header;
    store_le32(zeroed, gpt_header_crc, 0);
    if (Crc32(std::span(zeroed.data(), header_size)) != stored_crc) {
        return std::nullopt;
    }
    count = load_le32(header, gpt_entry_count);
    size = load_le32(header, gpt_entry_size);
    const std::uint64_t entries_lba = LoadLe64(header, gpt_entries_lba);
    if (size < gpt_least_entry || size % 8 != 0 || count == 0 ||
        static_cast<std::uint64_t>(count) * size > most_gpt_entry_bytes) {
        return std::nullopt;
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * size;
    const std::uint64_t entry_sectors = (bytes + sector_bytes - 1) / sector_bytes;
    if (entries_lba < 1 || entries_lba >= sectors || entry_sectors > sectors - entries_lba) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> entries(bytes);
    if (!image.Read(entries_lba * sector_bytes, entries).ok() ||
        Crc32(entries) != load_le32(header, gpt_entries_crc)) {
        return std::nullopt;
    }
    return entries;
}

void ReadGpt(ImageStore& image, PartitionTable& table) {
    table.gpt = true;
    const std::uint64_t sectors = image.size_bytes() / sector_bytes;
    std::uint32_t count = 0;
    std::uint32_t size = 0;
    auto entries = ReadGptEntries(image, 1, count, size);
    if (!entries && sectors > 2) {
        entries = ReadGptEntries(image, sectors - 1, count, size);
    }
    if (!entries) {
        table.unsupported =
            "its GUID partition table fails its checks (signature, size, CRC-32 or the place of "
            "its entries), and so does its backup at the last sector";
        return;
    }
    for (std::uint32_t index = 0; index < count; ++index) {
        const std::span<const std::uint8_t> entry(entries->data() + std::size_t{index} * size,
                                                  size);
        Guid type{};
        std::memcpy(type.data(), entry.data(), type.size());
        if (type != basic_data && type != efi_system) {
            continue;
        }
        const std::uint64_t first = LoadLe64(entry, gpt_entry_first_lba);
        const std::uint64_t last = LoadLe64(entry, gpt_entry_last_lba);
        if (last < first) {
            continue;
        }
        if (auto partition = Within(sectors, index + 1, first, last - first + 1)) {
            table.fat.push_back(*partition);
        }
    }
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> made{};
        for (std::uint32_t n = 0; n < made.size(); ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
            }
            made[n] = c;
        }
        return made;
    }();
    std::uint32_t crc = 0xFFFFFFFFU;
    for (const std::uint8_t byte : bytes) {
        crc = table[(crc ^ byte) & 0xFFU] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFU;
}

PartitionTable ReadPartitionTable(ImageStore& image) {
    PartitionTable table;
    Sector first{};
    if (!ReadSector(image, 0, first) ||
        load_le16(first, mbr_signature) != boot_layout::signature_word) {
        return table;
    }
    const std::uint64_t sectors = image.size_bytes() / sector_bytes;
    std::optional<DiskPartition> extended;
    for (unsigned slot = 0; slot < 4; ++slot) {
        const std::size_t at = mbr_partitions + slot * entry_bytes;
        const std::uint8_t type = first[at + entry_type];
        if (type == protective_type) {
            ReadGpt(image, table);
            return table;
        }
        const auto partition = Within(sectors, slot + 1, load_le32(first, at + entry_start_lba),
                                      load_le32(first, at + entry_sector_count));
        if (!partition) {
            continue;
        }
        if (OneOf(fat_types, type)) {
            table.fat.push_back(*partition);
        } else if (OneOf(extended_types, type) && !extended) {
            extended = partition;
        }
    }
    if (extended) {
        ReadLogicalDrives(image, *extended, table);
    }
    return table;
}

}  // namespace velmo
