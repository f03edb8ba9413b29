// The layout of a disk's first sector that every layer reads: the boot signature that ends a
// boot record, and the master boot record's partition table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmo::boot_layout {

// A boot record ends in the bytes 55h AAh (the word AA55h, little-endian).
inline constexpr std::size_t signature_offset = 0x1FE;
inline constexpr std::uint8_t signature_low = 0x55;
inline constexpr std::uint8_t signature_high = 0xAA;
inline constexpr std::uint16_t signature_word = 0xAA55;

// The four primary partition entries of a master boot record, and the fields of an entry.
inline constexpr std::size_t partition_table_offset = 0x1BE;
inline constexpr std::size_t partition_entry_bytes = 16;
inline constexpr std::size_t entry_type = 4;
inline constexpr std::size_t entry_end_head = 5;
inline constexpr std::size_t entry_end_sector = 6;
inline constexpr std::size_t entry_start_lba = 8;
inline constexpr std::size_t entry_sector_count = 12;

}  // namespace velmo::boot_layout
