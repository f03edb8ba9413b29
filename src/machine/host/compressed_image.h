// A disk image held in a single compressed file (gzip, bzip2, xz, lzma or zstd data, told by its
// content, whatever the file is named): read whole into memory, and written compressed the same
// way. Only the decompressors built into the archive library are used, never an external
// program.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "machine/result.h"

namespace velmo {

// The most bytes a compressed image may hold: a larger one is refused, not read.
inline constexpr std::uint64_t compressed_image_limit = std::uint64_t{2} << 30;

struct CompressedImage {
    enum class Kind : std::uint8_t {
        plain,       // no compression found: the file is read as it is
        compressed,  // bytes holds the image, filter the compression to write it back with
        refused,     // compressed, but not readable as one image: refusal tells why
    };
    Kind kind = Kind::plain;
    int filter = 0;
    std::string filter_name;
    std::vector<std::uint8_t> bytes;
    std::string refusal;
};

// Reads the file open on fd (from offset 0) when it is compressed data that holds one image
// of at most limit bytes.
CompressedImage ReadCompressedImage(int fd, std::uint64_t limit = compressed_image_limit);

// Writes bytes to out_fd from offset 0, compressed with filter (a CompressedImage's).
Status WriteCompressedImage(int out_fd, int filter, std::span<const std::uint8_t> bytes);

}  // namespace velmo
