// Test fixtures: raw disk images made and read with the real tools (mformat, sfdisk,
// mkfs.fat, the mtools and fsck.fat), so that tests can hold the FAT driver against them.
//
// Every tool runs without a shell, with the image handed over as an open descriptor, so that
// any path is safe. mtools reads a configuration written next to the image, never the user's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/run_tool.h"

namespace velmo::test {

// ---- Images ----

inline constexpr std::uint32_t kSectorSize = 512;
// sfdisk writes the CHS values of a partition table on an image file for 255 heads and 63
// sectors per track; the hard disk images carry the same geometry in their boot sectors.
inline constexpr std::uint16_t kHardDiskHeads = 255;
inline constexpr std::uint16_t kHardDiskSectorsPerTrack = 63;

// A FAT file system inside an image file, reachable through mtools.
struct DosImage {
    std::filesystem::path image;
    // Where the file system's boot sector starts in the image, in bytes.
    std::uint64_t offset = 0;
    // The mtools configuration: drive V: is descriptor 3 at `offset`, with code page 437.
    // By hand: MTOOLSRC=<mtoolsrc> mdir -a v: 3<>IMAGE
    std::filesystem::path mtoolsrc;
};

// Writes the mtools configuration for the file system at `offset` of an existing image, as
// `<image>.mtoolsrc` beside it.
DosImage MtoolsImage(const std::filesystem::path& image, std::uint64_t offset = 0);

// A freshly formatted floppy image (FAT12, the DOS format of its size, made by mformat):
// 160, 180, 320, 360, 720, 1200, 1440, 2880 KiB, and 1680 KiB as 80 cylinders, 2 heads and
// 21 sectors per track. An existing file is replaced. No label when `label` is empty.
DosImage MakeFloppyImage(const std::filesystem::path& image, int size_kib,
                         const std::string& label = "");

// A freshly formatted 1.44 MB floppy image made by mkfs.fat (FAT12, 2880 sectors, the BPB of
// the DOS format). An existing file is replaced.
DosImage MakeMkfsFloppyImage(const std::filesystem::path& image);

struct HardDiskOptions {
    // The partition's first sector: 63 (the second track, as DOS's FDISK put it) or 2048.
    std::uint32_t first_sector = 63;
    // The partition type; 0 picks 0x01 for FAT12, 0x06 for FAT16 and 0x0C for FAT32.
    std::uint8_t partition_type = 0;
    std::string label{};
};

// A hard disk image of `size_mib` MiB: an MBR (made by sfdisk) with one active primary
// partition from `first_sector` to the last whole track, formatted by mkfs.fat as FAT12, 16 or
// 32 over the whole partition, its boot sector carrying the hidden sectors and the geometry.
// Throws std::runtime_error when the file system made is not of the FAT type asked for by its
// cluster count (mkfs.fat makes a "FAT32" of too few clusters on a small partition).
DosImage MakeHardDiskImage(const std::filesystem::path& image, std::uint64_t size_mib, int fat_bits,
                           const HardDiskOptions& options = {});

// A "superfloppy": one FAT file system over the whole image, without a partition table.
DosImage MakeSuperfloppyImage(const std::filesystem::path& image, std::uint64_t size_mib,
                              int fat_bits, const std::string& label = "");

// The parameter block of the boot sector at `offset`, and what follows from it.
struct FatLayout {
    std::uint32_t bytes_per_sector = 0;
    std::uint32_t sectors_per_cluster = 0;
    std::uint32_t reserved_sectors = 0;
    std::uint32_t fat_count = 0;
    std::uint32_t root_entries = 0;
    std::uint32_t total_sectors = 0;
    std::uint8_t media = 0;
    std::uint32_t sectors_per_fat = 0;
    std::uint16_t sectors_per_track = 0;
    std::uint16_t heads = 0;
    std::uint32_t hidden_sectors = 0;
    std::uint64_t clusters = 0;
    // 12, 16 or 32, by the count of clusters (below 4085 FAT12, below 65525 FAT16).
    int fat_bits = 0;
};
// Throws std::runtime_error when the sector holds no usable parameter block.
FatLayout ReadFatLayout(const std::filesystem::path& image, std::uint64_t offset = 0);

// ---- Files inside an image, through mtools ----
//
// DOS paths are relative to the root, with "\" or "/" between names, in UTF-8 as mtools takes
// them ("GAMES\\PLAY.COM"). Every failure of a tool throws std::runtime_error.

// mcopy -o: puts a host file (or the given bytes) at the DOS path, replacing what is there.
void CopyIn(const DosImage& image, const std::filesystem::path& host_file,
            const std::string& dos_path);
void CopyIn(const DosImage& image, const Bytes& contents, const std::string& dos_path);
// mmd: makes a directory; its parent must exist.
void MakeDir(const DosImage& image, const std::string& dos_path);
// The 11 bytes of the one directory entry that mtools made for `made` ("RETURNXXCOM") are
// replaced by `wanted` in the image file: mtools writes no name with control bytes, DOS's own
// directory may hold any.
void RenameEntry(const std::filesystem::path& image, const std::string& made,
                 const std::string& wanted);
// mattrib: `changes` is a list such as "+r +h +s -a" (r read-only, h hidden, s system,
// a archive).
void SetAttributes(const DosImage& image, const std::string& dos_path, const std::string& changes);
// mcopy: the contents of a file.
Bytes CopyOut(const DosImage& image, const std::string& dos_path);

struct ListedEntry {
    // The short name as stored, "NAME.EXT" or "NAME", in code page 437; "." and "..".
    std::string name;
    std::uint64_t size = 0;
    bool is_directory = false;
    // The long name in UTF-8, empty when the entry has none.
    std::string long_name;

    bool operator==(const ListedEntry&) const = default;
};
void PrintTo(const ListedEntry& entry, std::ostream* out);

// mdir -a: the entries of a directory in the order stored, hidden and system ones included,
// "." and ".." in subdirectories; the volume label is not among them. mdir shows a short name
// whose case flags are set in lower case; it is given back in upper case, as stored.
std::vector<ListedEntry> ListDir(const DosImage& image, const std::string& dos_dir);
// The volume label of the root directory in code page 437, its trailing blanks removed; empty
// when there is none.
std::string VolumeLabel(const DosImage& image);
// mattrib: the attribute letters set, in the order mattrib shows them: "A", "S", "H", "R"
// (a file with all four gives "ASHR", one with none ""). Directories show no letter for 0x10.
std::string Attributes(const DosImage& image, const std::string& dos_path);
// The attribute bits of such letters: R 0x01, H 0x02, S 0x04, A 0x20.
std::uint8_t AttributeBits(std::string_view letters);

// ---- Checking ----

// fsck.fat -n on the file system at `offset` (a partition is first copied out to a file of
// its own). True when fsck.fat found nothing to mend: exit code 0 and no message besides its
// banner and its summary; fsck.fat exits with 0 after some reports (a backup boot sector that
// differs), so the output counts too. The second member is everything fsck.fat wrote.
// Throws std::runtime_error when fsck.fat could not check at all (exit code 2 and above).
std::pair<bool, std::string> FsckClean(const std::filesystem::path& image,
                                       std::uint64_t offset = 0);
std::pair<bool, std::string> FsckClean(const DosImage& image);

}  // namespace velmo::test
