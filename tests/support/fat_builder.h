// A small FAT12, FAT16 and FAT32 formatter over a byte vector, for tests and fuzz seeds that
// need images with exact counts and chains no real formatter would write: every count is given
// by the caller, nothing is derived from the rules of the driver under test.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "machine/host/image_store.h"
#include "support/fixtures.h"

namespace velmo::test {

struct FatShape {
    // The width of a FAT entry the builder writes: 12, 16 or 32.
    int fat_bits = 12;
    std::uint32_t cluster_count = 64;
    std::uint32_t sectors_per_cluster = 1;
    std::uint32_t reserved_sectors = 1;
    std::uint32_t fat_count = 2;
    // The entries of the fixed root directory; 0 for FAT32.
    std::uint32_t root_entries = 64;
    std::uint8_t media = 0xF8;
    // 0: the fewest sectors that hold an entry for every cluster.
    std::uint32_t sectors_per_fat = 0;
    // The data clusters the image holds; the rest of the volume lies past the image's end.
    std::optional<std::uint32_t> clusters_in_image{};
};

// The shape of a standard DOS floppy: 160, 360 or 1440 KiB.
FatShape StandardFloppyShape(int size_kib);

// The shapes for FAT12, FAT16 and FAT32 with the fewest clusters of their type, of which only
// the first `clusters_in_image` are held in the image.
FatShape SmallShape(int fat_bits, std::uint32_t clusters_in_image = 64);

class FatImage {
public:
    // The directory argument naming the root, on every FAT type.
    static constexpr std::uint32_t root = 0;

    // A freshly formatted volume with an empty root directory; on FAT32 the root is cluster 2
    // and the FSInfo sector is sector 1.
    explicit FatImage(const FatShape& shape);

    [[nodiscard]] Bytes& bytes() { return bytes_; }
    [[nodiscard]] const Bytes& bytes() const { return bytes_; }
    [[nodiscard]] std::span<std::uint8_t, 512> BootSector();
    [[nodiscard]] std::span<const std::uint8_t, 512> BootSector() const;
    [[nodiscard]] const FatShape& shape() const { return shape_; }
    [[nodiscard]] std::uint32_t sectors_per_fat() const { return sectors_per_fat_; }
    [[nodiscard]] std::uint32_t total_sectors() const { return total_sectors_; }
    [[nodiscard]] std::uint32_t first_data_sector() const { return first_data_sector_; }
    [[nodiscard]] std::uint32_t cluster_bytes() const;
    // The cluster of the FAT32 root directory; 0 on FAT12 and FAT16.
    [[nodiscard]] std::uint32_t root_cluster() const;
    // The byte offset of a data cluster, which may lie past the image's end.
    [[nodiscard]] std::uint64_t ClusterOffset(std::uint32_t cluster) const;
    // The byte offset of the first sector of a FAT copy.
    [[nodiscard]] std::uint64_t FatOffset(std::uint32_t copy) const;

    // FAT entries, in every copy; the value is stored as wide as the FAT's entries are.
    void SetFat(std::uint32_t cluster, std::uint32_t value);
    [[nodiscard]] std::uint32_t Fat(std::uint32_t cluster, std::uint32_t copy = 0) const;
    // The end-of-chain mark of the FAT's width.
    [[nodiscard]] std::uint32_t EndOfChain() const;
    // Links clusters first .. first + count - 1 and marks the last as the chain's end.
    void LinkChain(std::uint32_t first, std::uint32_t count);

    // Puts bytes into consecutive data clusters from the first one on.
    void WriteClusters(std::uint32_t first, const Bytes& contents);

    // Adds a 32-byte entry to a directory (root, or the first cluster of a subdirectory, whose
    // first cluster alone is used) and returns its byte offset in the image. "NAME.EXT", ".", "..".
    std::uint64_t AddEntry(std::uint32_t directory, const std::string& name, std::uint8_t attribute,
                           std::uint32_t first_cluster, std::uint32_t size_bytes);
    // A file whose contents fill consecutive clusters from first_cluster on, as one chain.
    std::uint64_t AddFile(std::uint32_t directory, const std::string& name,
                          std::uint32_t first_cluster, const Bytes& contents);
    // A subdirectory of one cluster, with its "." and ".." entries.
    std::uint64_t AddDirectory(std::uint32_t directory, const std::string& name,
                               std::uint32_t cluster);

    // The image as an in-memory store.
    [[nodiscard]] std::unique_ptr<ImageStore> Store(bool read_only = false) const;

private:
    [[nodiscard]] std::uint64_t DirectoryOffset(std::uint32_t directory) const;
    [[nodiscard]] std::uint32_t DirectoryBytes(std::uint32_t directory) const;
    void Put(std::uint64_t offset, std::span<const std::uint8_t> data);

    FatShape shape_;
    std::uint32_t sectors_per_fat_ = 0;
    std::uint32_t root_sectors_ = 0;
    std::uint32_t first_data_sector_ = 0;
    std::uint32_t total_sectors_ = 0;
    Bytes bytes_;
};

// Bytes of a recognisable pattern: every offset and seed gives its own value.
Bytes PatternBytes(std::size_t size, std::uint8_t seed);

}  // namespace velmo::test
