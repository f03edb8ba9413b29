// ImageDisk files for the tests, written and read here on their own (not by velmo's codec): a
// raw floppy image becomes an ImageDisk file with a mix of record kinds, and an ImageDisk file is
// read back into its sectors and its record stream.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/fixtures.h"

namespace velmo::test {

struct ImdWriteOptions {
    std::uint16_t cylinders = 80;
    std::uint16_t heads = 2;
    std::uint16_t sectors = 18;
    std::string comment = "velmo test disk";
    // Sectors in the order 1, 1+k, 1+2k, ... of each track (1: in order).
    unsigned interleave = 2;
    // The n-th uniform sector of the disk is kept as a normal record when n % every == 0 (so
    // that both kinds are there); every other uniform sector is compressed.
    unsigned normal_uniform_every = 5;
    // Tracks of odd cylinders carry a cylinder map and a head map.
    bool maps_on_odd_cylinders = true;
    // Every n-th sector of the disk carries a "deleted data" mark, every m-th a "data error"
    // mark (0: none).
    unsigned deleted_every = 7;
    unsigned error_every = 11;
};

// The ImageDisk file of a raw floppy image of that geometry.
Bytes ImdOfRaw(const Bytes& raw, const ImdWriteOptions& options = {});

// (cylinder, head, sector number)
using SectorId = std::tuple<unsigned, unsigned, unsigned>;

struct ImdContents {
    Bytes header;                           // up to and with its 1Ah
    std::vector<Bytes> track_headers;       // mode to the last map, in file order
    std::map<SectorId, Bytes> records;      // each record with its type byte
    std::map<SectorId, Bytes> sector_data;  // each sector's 512 bytes
    unsigned cylinders = 0;
    unsigned heads = 0;
    unsigned sectors = 0;
};

// Reads an ImageDisk file of 512-byte sectors; throws std::runtime_error on anything else.
ImdContents ReadImd(const Bytes& file);
// Its sectors as a raw image (cylinder, head, sector number).
Bytes RawOfImd(const Bytes& file);

}  // namespace velmo::test
