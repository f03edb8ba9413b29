/*
 * Builds a FAT12, FAT16 or FAT32 volume in memory, byte by byte, so that tests control exactly
 * which clusters and entries it holds. A shape supplies the sizes; the constructor derives the
 * layout from it, allocates the zeroed image and writes the boot sector and first FAT entries.
 * Files and directories are then added at clusters the caller picks, with no search for free ones
 * and no check for overlap. The offset helpers turn cluster, FAT copy and directory numbers into
 * positions in the one shared byte buffer, and Put guards data and entry writes against its end.
 */
#include "support/fat_builder.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "machine/bytes.h"

namespace velmo::test {

namespace {

constexpr std::uint32_t sector_bytes = 512;
constexpr std::uint32_t entry_bytes = 32;

std::array<std::uint8_t, 11> ShortName(const std::string& name) {
    std::array<std::uint8_t, 11> field{};
    field.fill(' ');
    // These two names need their own path: splitting at the first dot would leave an empty base,
    // which is refused below.
    if (name == "." || name == "..") {
        std::copy(name.begin(), name.end(), field.begin());
        return field;
    }
    const std::size_t dot = name.find('.');
    // Without a dot, find returns npos and substr takes the whole name as the base. COMMAND.COM
    // becomes "COMMAND COM", the one space padding the base to eight characters. Letter case is
    // copied unchanged.
    const std::string base = name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || extension.size() > 3) {
        throw std::invalid_argument("no 8.3 name: " + name);
    }
    std::copy(base.begin(), base.end(), field.begin());
    std::copy(extension.begin(), extension.end(), field.begin() + 8);
    return field;
}

}  // namespace

FatShape StandardFloppyShape(int size_kib) {
    FatShape shape;
    shape.fat_bits = 12;
    if (size_kib == 160) {
        // Cluster counts are what remains of the disk after the system area. With one reserved
        // sector and two FATs, 160 KiB is 320 - 1 - 2 - 4 = 313 sectors, and 1440 KiB is 2880 - 1
        // - 18 - 14 = 2847.
        shape.cluster_count = 313;
        shape.sectors_per_cluster = 1;
        shape.root_entries = 64;
        shape.sectors_per_fat = 1;
        shape.media = 0xFE;
    } else if (size_kib == 360) {
        shape.cluster_count = 354;
        shape.sectors_per_cluster = 2;
        shape.root_entries = 112;
        shape.sectors_per_fat = 2;
        shape.media = 0xFD;
    } else if (size_kib == 1440) {
        shape.cluster_count = 2847;
        shape.sectors_per_cluster = 1;
        shape.root_entries = 224;
        shape.sectors_per_fat = 9;
        shape.media = 0xF0;
    } else {
        throw std::invalid_argument("no standard floppy of this size");
    }
    return shape;
}

// FAT readers tell the type by the cluster count, so 4085 and 65525 are the smallest counts that
// still pass for FAT16 and FAT32. `clusters_in_image` limits how many of them take up memory.
// Widths other than 12 and 16 get the FAT32 sizes here; the constructor rejects the invalid ones.
FatShape SmallShape(int fat_bits, std::uint32_t clusters_in_image) {
    FatShape shape;
    shape.fat_bits = fat_bits;
    shape.clusters_in_image = clusters_in_image;
    if (fat_bits == 12) {
        shape.cluster_count = 64;
    } else if (fat_bits == 16) {
        shape.cluster_count = 4085;
    } else {
        shape.cluster_count = 65525;
        shape.reserved_sectors = 32;
        // FAT32 has no fixed root area; its root directory is an ordinary cluster.
        shape.root_entries = 0;
    }
    return shape;
}

FatImage::FatImage(const FatShape& shape) : shape_(shape) {
    if (shape.fat_bits != 12 && shape.fat_bits != 16 && shape.fat_bits != 32) {
        throw std::invalid_argument("FAT entries are 12, 16 or 32 bits wide");
    }
    // Two entries are added because clusters are numbered from 2, and the bits are rounded up to
    // whole bytes. For 4085 clusters of FAT16 that is 4087 * 16 / 8 = 8174 bytes, hence 16
    // sectors.
    const std::uint64_t fat_bytes = (static_cast<std::uint64_t>(shape.cluster_count + 2) *
                                         static_cast<std::uint64_t>(shape.fat_bits) +
                                     7) /
                                    8;
    sectors_per_fat_ =
        shape.sectors_per_fat != 0
            ? shape.sectors_per_fat
            : static_cast<std::uint32_t>((fat_bytes + sector_bytes - 1) / sector_bytes);
    root_sectors_ = (shape.root_entries * entry_bytes + sector_bytes - 1) / sector_bytes;
    first_data_sector_ =
        shape.reserved_sectors + shape.fat_count * sectors_per_fat_ + root_sectors_;
    // The volume's declared size uses the full cluster count, while the buffer holds only
    // `clusters_held` clusters. A shortened image thus describes a larger disk than it contains,
    // and writes to the absent clusters throw in Put.
    total_sectors_ = first_data_sector_ + shape.cluster_count * shape.sectors_per_cluster;
    const std::uint32_t clusters_held = shape.clusters_in_image.value_or(shape.cluster_count);
    bytes_.assign(
        static_cast<std::size_t>(first_data_sector_ + clusters_held * shape.sectors_per_cluster) *
            sector_bytes,
        0);

    const std::span<std::uint8_t, 512> boot = BootSector();
    boot[0] = 0xEB;
    // The jump distance counts from the byte after the two-byte instruction, so it lands on 0x3E
    // or, behind the longer FAT32 parameter block, on 0x5A.
    boot[1] = shape.fat_bits == 32 ? 0x58 : 0x3C;
    boot[2] = 0x90;
    const std::string oem = "VELMOFMT";
    std::copy(oem.begin(), oem.end(), boot.begin() + 3);
    store_le16(boot, 0x0B, sector_bytes);
    boot[0x0D] = static_cast<std::uint8_t>(shape.sectors_per_cluster);
    store_le16(boot, 0x0E, static_cast<std::uint16_t>(shape.reserved_sectors));
    boot[0x10] = static_cast<std::uint8_t>(shape.fat_count);
    store_le16(boot, 0x11, static_cast<std::uint16_t>(shape.root_entries));
    // The total goes into exactly one of two fields: the 16-bit one at 0x13 when it fits,
    // otherwise the 32-bit one at 0x20, with zero in the other. FAT32 uses the wide field whatever
    // the size.
    const bool small_total = total_sectors_ < 0x10000 && shape.fat_bits != 32;
    store_le16(boot, 0x13, small_total ? static_cast<std::uint16_t>(total_sectors_) : 0);
    boot[0x15] = shape.media;
    store_le16(boot, 0x18, shape.media == 0xF8 ? 63 : 18);
    store_le16(boot, 0x1A, shape.media == 0xF8 ? 255 : 2);
    store_le32(boot, 0x20, small_total ? 0 : total_sectors_);
    if (shape.fat_bits == 32) {
        store_le32(boot, 0x24, sectors_per_fat_);
        store_le32(boot, 0x2C, 2);  // the root directory's cluster
        store_le16(boot, 0x30, 1);  // the FSInfo sector
        store_le16(boot, 0x32, 6);  // the backup boot sector
        boot[0x42] = 0x29;
        // The FSInfo sector: its signatures, an unknown free count, the next free cluster.
        const std::span<std::uint8_t> info(bytes_.data() + sector_bytes, sector_bytes);
        store_le32(info, 0, 0x41615252);
        store_le32(info, 484, 0x61417272);
        // The root directory already occupies cluster 2, so one cluster fewer is free and the
        // search hint starts at 3. Adding files later does not update either number.
        store_le32(info, 488, shape.cluster_count - 1);
        store_le32(info, 492, 3);
        store_le32(info, 508, 0xAA550000);
    } else {
        store_le16(boot, 0x16, static_cast<std::uint16_t>(sectors_per_fat_));
        boot[0x26] = 0x29;
    }
    store_le16(boot, 0x1FE, 0xAA55);

    // The first two FAT entries: the media byte, then an end mark.
    SetFat(0, (EndOfChain() & ~0xFFU) | shape.media);
    SetFat(1, EndOfChain());
    if (shape.fat_bits == 32) {
        SetFat(2, EndOfChain());
    }
}

// A view into the image, not a copy: writing through it changes the volume's boot sector, but the
// other methods keep calculating from the shape given at construction.
std::span<std::uint8_t, 512> FatImage::BootSector() {
    return std::span<std::uint8_t, 512>(bytes_.data(), 512);
}

std::span<const std::uint8_t, 512> FatImage::BootSector() const {
    return std::span<const std::uint8_t, 512>(bytes_.data(), 512);
}

std::uint32_t FatImage::cluster_bytes() const {
    return shape_.sectors_per_cluster * sector_bytes;
}

std::uint32_t FatImage::root_cluster() const {
    return shape_.fat_bits == 32 ? 2 : 0;
}

// Cluster 2 is the first in the data area. A number below 2 wraps to a huge offset, which Put
// refuses. With the data area at sector 33 and one sector per cluster, cluster 5 starts at sector
// 36, byte 18,432.
std::uint64_t FatImage::ClusterOffset(std::uint32_t cluster) const {
    return (first_data_sector_ +
            static_cast<std::uint64_t>(cluster - 2) * shape_.sectors_per_cluster) *
           sector_bytes;
}

std::uint64_t FatImage::FatOffset(std::uint32_t copy) const {
    return (shape_.reserved_sectors + static_cast<std::uint64_t>(copy) * sectors_per_fat_) *
           sector_bytes;
}

std::uint32_t FatImage::EndOfChain() const {
    return shape_.fat_bits == 12 ? 0xFFF : shape_.fat_bits == 16 ? 0xFFFF : 0x0FFFFFFF;
}

// Writes the value to every FAT copy, so the copies stay equal; Fat reads back just the one asked
// for.
void FatImage::SetFat(std::uint32_t cluster, std::uint32_t value) {
    for (std::uint32_t copy = 0; copy < shape_.fat_count; ++copy) {
        const std::span<std::uint8_t> fat(
            bytes_.data() + FatOffset(copy),
            static_cast<std::size_t>(sectors_per_fat_) * sector_bytes);
        if (shape_.fat_bits == 12) {
            // Two FAT12 entries share three bytes, so the entry starts at one and a half times its
            // number. An even cluster owns the low 12 bits of the pair, an odd one the high 12,
            // and the masks keep the neighbour's four bits. Setting cluster 2 to 3 and cluster 3
            // to 0xFFF in an empty table leaves 03 F0 FF at byte 3.
            const std::size_t at = cluster + cluster / 2;
            const std::uint16_t pair = load_le16(fat, at);
            const auto stored =
                (cluster & 1) != 0
                    ? static_cast<std::uint16_t>((pair & 0x000F) | ((value & 0xFFF) << 4))
                    : static_cast<std::uint16_t>((pair & 0xF000) | (value & 0xFFF));
            store_le16(fat, at, stored);
        } else if (shape_.fat_bits == 16) {
            store_le16(fat, static_cast<std::size_t>(cluster) * 2,
                       static_cast<std::uint16_t>(value & 0xFFFF));
        } else {
            store_le32(fat, static_cast<std::size_t>(cluster) * 4, value);
        }
    }
}

std::uint32_t FatImage::Fat(std::uint32_t cluster, std::uint32_t copy) const {
    const std::span<const std::uint8_t> fat(
        bytes_.data() + FatOffset(copy), static_cast<std::size_t>(sectors_per_fat_) * sector_bytes);
    if (shape_.fat_bits == 12) {
        const std::uint16_t pair = load_le16(fat, cluster + cluster / 2);
        return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFFU;
    }
    if (shape_.fat_bits == 16) {
        return load_le16(fat, static_cast<std::size_t>(cluster) * 2);
    }
    // A FAT32 entry uses only 28 bits, so the top four are masked off even though SetFat stores
    // them as given.
    return load_le32(fat, static_cast<std::size_t>(cluster) * 4) & 0x0FFFFFFF;
}

// Links consecutive clusters: first 5 and count 3 give 5 to 6, 6 to 7 and 7 to the end mark. A
// count of zero changes nothing.
void FatImage::LinkChain(std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        SetFat(first + i, i + 1 == count ? EndOfChain() : first + i + 1);
    }
}

void FatImage::WriteClusters(std::uint32_t first, const Bytes& contents) {
    Put(ClusterOffset(first), contents);
}

void FatImage::Put(std::uint64_t offset, std::span<const std::uint8_t> data) {
    // The offset is tested first so that the subtraction cannot wrap, and comparing this way
    // avoids a sum that could overflow. Empty data exactly at the end is accepted.
    if (offset > bytes_.size() || data.size() > bytes_.size() - offset) {
        throw std::out_of_range("the builder writes only inside the image");
    }
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::uint64_t FatImage::DirectoryOffset(std::uint32_t directory) const {
    if (directory == root && shape_.fat_bits != 32) {
        // The fixed root directory lies directly in front of the data area, so its start is found
        // by stepping back over its own sectors.
        return static_cast<std::uint64_t>(first_data_sector_ - root_sectors_) * sector_bytes;
    }
    return ClusterOffset(directory == root ? root_cluster() : directory);
}

std::uint32_t FatImage::DirectoryBytes(std::uint32_t directory) const {
    if (directory == root && shape_.fat_bits != 32) {
        return shape_.root_entries * entry_bytes;
    }
    // A subdirectory, like the FAT32 root, is treated as a single cluster and never extended. With
    // 512-byte clusters it holds 16 entries, two of them taken by "." and "..".
    return cluster_bytes();
}

std::uint64_t FatImage::AddEntry(std::uint32_t directory, const std::string& name,
                                 std::uint8_t attribute, std::uint32_t first_cluster,
                                 std::uint32_t size_bytes) {
    const std::uint64_t start = DirectoryOffset(directory);
    for (std::uint32_t at = 0; at + entry_bytes <= DirectoryBytes(directory); at += entry_bytes) {
        if (start + at >= bytes_.size()) {
            break;
        }
        // A zero first byte marks an unused slot. Anything else counts as occupied, so a slot
        // marked deleted is not reused.
        if (bytes_[start + at] != 0) {
            continue;
        }
        std::array<std::uint8_t, entry_bytes> entry{};
        // The name is converted before anything is written, so an invalid one throws and leaves
        // the image unchanged.
        const auto field = ShortName(name);
        std::copy(field.begin(), field.end(), entry.begin());
        entry[0x0B] = attribute;
        store_le16(entry, 0x14, static_cast<std::uint16_t>(first_cluster >> 16));
        store_le16(entry, 0x16, 0x6000);  // 12:00:00
        store_le16(entry, 0x18, 0x2821);  // 1 January 2000
        store_le16(entry, 0x1A, static_cast<std::uint16_t>(first_cluster & 0xFFFF));
        store_le32(entry, 0x1C, size_bytes);
        Put(start + at, entry);
        // The entry's offset in the image is returned so that the caller can find or alter it
        // directly.
        return start + at;
    }
    throw std::length_error("the directory is full");
}

std::uint64_t FatImage::AddFile(std::uint32_t directory, const std::string& name,
                                std::uint32_t first_cluster, const Bytes& contents) {
    const auto size = static_cast<std::uint32_t>(contents.size());
    // An empty file owns no cluster: its entry names cluster 0, and the `first_cluster` argument
    // is ignored.
    if (size == 0) {
        return AddEntry(directory, name, 0x20, 0, 0);
    }
    WriteClusters(first_cluster, contents);
    // Rounds up to whole clusters: 1025 bytes in clusters of 1024 take two. The contents were
    // written as one run, which matches the consecutive chain made here.
    LinkChain(first_cluster, (size + cluster_bytes() - 1) / cluster_bytes());
    return AddEntry(directory, name, 0x20, first_cluster, size);
}

std::uint64_t FatImage::AddDirectory(std::uint32_t directory, const std::string& name,
                                     std::uint32_t cluster) {
    const std::uint64_t entry = AddEntry(directory, name, 0x10, cluster, 0);
    LinkChain(cluster, 1);
    const Bytes empty(cluster_bytes(), 0);
    // The cluster has to be zeroed before the next two entries, because AddEntry looks for a zero
    // byte and would skip over old data. On a cleared cluster "." gets the first slot and ".." the
    // second.
    WriteClusters(cluster, empty);
    AddEntry(cluster, ".", 0x10, cluster, 0);
    // ".." of a directory just below the root names cluster 0, on FAT32 too.
    AddEntry(cluster, "..", 0x10, directory, 0);
    return entry;
}

std::unique_ptr<ImageStore> FatImage::Store(bool read_only) const {
    return ImageStore::FromBytes(bytes_, read_only);
}

Bytes PatternBytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // 7 * i alone repeats every 256 bytes, which would make all sectors alike. The i / 251
        // term shifts the pattern: byte 0 equals the seed but byte 512 is the seed plus 2, so a
        // misplaced sector shows up in a comparison.
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251 + seed) & 0xFF);
    }
    return bytes;
}

}  // namespace velmo::test
