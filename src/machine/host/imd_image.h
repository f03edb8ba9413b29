// ImageDisk (.IMD) floppy images: a text header ended by the byte 1Ah, then per track its mode,
// cylinder, head, sector count, size code and sector numbering map (and optional cylinder and
// head maps), then one record per sector: unavailable, normal data, or compressed to one fill
// byte, each possibly marked "deleted data" or "data error".
//
// Decoding gives the disk as the raw sector image of a standard floppy (cylinder by cylinder,
// head by head, sector by sector number 1 to N) with the place of every record in the file.
// Encoding writes the file anew from a changed sector image: the header, every track header and
// the record of every unchanged sector exactly as they were; a changed sector becomes a normal
// record, or a compressed one when its bytes are all equal, keeping its "deleted data" mark and
// dropping its "data error" mark (its bytes were written anew, with a sound check sum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/result.h"
#include "machine/services.h"

namespace velmo::imd {

// The first bytes of every ImageDisk file.
inline constexpr std::string_view signature = "IMD ";
inline constexpr std::size_t sector_bytes = sector_size_bytes;
// The largest ImageDisk file velmo reads: far above any floppy's (a 2.88 MB disk of normal
// records is under 3 MB), so that a file past it is no floppy's.
inline constexpr std::uint64_t file_limit = std::uint64_t{16} << 20;

// The record types of a sector.
inline constexpr std::uint8_t record_unavailable = 0x00;
inline constexpr std::uint8_t record_normal = 0x01;
inline constexpr std::uint8_t record_compressed = 0x02;
inline constexpr std::uint8_t record_last = 0x08;

// True when the bytes begin with the ImageDisk signature.
[[nodiscard]] bool HasSignature(std::span<const std::uint8_t> bytes);
// True when the file at path begins with the signature (a short read is no).
[[nodiscard]] bool FileHasSignature(const std::string& path);

struct SectorRecord {
    std::size_t record_offset = 0;  // the record type byte, in the file
    std::size_t record_length = 0;  // with its type byte
    std::uint8_t type = 0;
    std::uint64_t image_offset = 0;  // where its bytes lie in the sector image
};

struct Track {
    std::size_t header_offset = 0;      // the mode byte
    std::size_t header_length = 0;      // up to the first record
    std::vector<SectorRecord> records;  // in the file's order
};

struct Disk {
    std::size_t header_length = 0;  // the text header with its ending 1Ah
    std::vector<Track> tracks;      // in the file's order
    std::uint16_t cylinders = 0;
    std::uint16_t heads = 0;
    std::uint16_t sectors = 0;
    std::vector<std::uint8_t> image;  // the sector image
};

// The disk a file holds, or why it cannot be presented as a standard floppy: a header without
// its end, a file cut short, a track without sectors, of another size than 512 bytes or with a
// table of sector sizes, sector numbers outside 1..N or repeated, sector IDs naming another
// track, unavailable sectors, tracks missing or repeated, a geometry no standard floppy has.
[[nodiscard]] Result<Disk, HostError> Decode(std::span<const std::uint8_t> file);

// The file anew from image (of the disk's size), the disk having been decoded from file.
[[nodiscard]] std::vector<std::uint8_t> Encode(std::span<const std::uint8_t> file, const Disk& disk,
                                               std::span<const std::uint8_t> image);

}  // namespace velmo::imd
