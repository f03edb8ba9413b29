// A disk image held in a single compressed file (gzip, bzip2, xz, lzma or zstd data, told by its
// content, whatever the file is named): read whole into memory, and written compressed the same
// way. Or the first disk image among the members of an archive (zip, 7-Zip, tar with those
// compressions, LHA): read into memory, the other members named. Only the decompressors
// built into the archive library are used, never an external program. Nothing of an archive is
// written to the host but the repaired copy --output asks for (written whole through the
// library's writer): its members are read into memory only, whatever their names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine/result.h"

namespace velmo {

// The most bytes a compressed image may hold: a larger one is refused, not read.
inline constexpr std::uint64_t compressed_image_limit = std::uint64_t{2} << 30;

// An archive or compressed file among an archive's members is read as what it holds, from its
// bytes in memory, down to this depth (an archive within the archive named is at depth 1);
// one deeper stays a file whose contents are not read. The archives within one archive are
// read at most this many, and all their members together at most the limit of the walk: an
// archive that holds itself, or many archives that inflate far, are read no further.
inline constexpr unsigned nested_archive_depth = 4;
inline constexpr unsigned nested_archive_most = 64;

struct CompressedImage {
    enum class Kind : std::uint8_t {
        plain,       // no compression found: the file is read as it is
        compressed,  // bytes holds the image, filter the compression to write it back with
        refused,     // compressed, but not readable as one image: refusal tells why
        archived,    // bytes holds the archive's first image member, named member
    };
    Kind kind = Kind::plain;
    int filter = 0;
    std::string filter_name;
    std::vector<std::uint8_t> bytes;
    std::string refusal;
    // Of an archive: its format, whether --output can write it anew (see ArchiveContents),
    // the member read, and the members not read, in archive order.
    std::string format_name;
    bool writable = false;
    std::string member;
    std::vector<std::string> not_scanned;
    // The archive's image members other than the one read, with their numbers (from 1), and
    // the number of the one read.
    std::vector<std::string> other_images;
    std::vector<unsigned> other_numbers;
    unsigned member_number = 0;
};

// Whether a member of size bytes whose first 512 bytes are first is a disk image: a standard
// floppy's size, or whole sectors ending its first in the boot signature 55h AAh.
bool LooksLikeDiskImage(std::uint64_t size, std::span<const std::uint8_t> first);
// The size of the disk image bytes hold: that of a plain image (LooksLikeDiskImage), or that of
// the floppy an ImageDisk file holds; nullopt when they hold none, refusal telling why of an
// ImageDisk file that cannot be read as a floppy.
[[nodiscard]] std::optional<std::uint64_t> DiskImageSize(std::span<const std::uint8_t> bytes,
                                                         std::string& refusal);

// Reads the file open on fd (from offset 0) when it is compressed data that holds one image
// of at most limit bytes, or an archive whose first image member holds at most limit bytes.
// Of an archive, member picks the image member read (counted from 1; 0 the first).
CompressedImage ReadCompressedImage(int fd, std::uint64_t limit = compressed_image_limit,
                                    unsigned member = 0);

// Of the file open on fd read as one compressed stream (no archive): the size of the image it
// holds when that is at most `most` bytes, or most + 1 when it holds more or cannot be read
// whole. Nothing when the file is not compressed.
std::optional<std::uint64_t> CompressedImageSize(int fd, std::uint64_t most);

// Names for a line: the first few, then how many more.
std::string ListedMembers(const std::vector<std::string>& names);

struct ArchiveContents;

// One member of an archive, as ReadArchiveMembers found it.
struct ArchiveMember {
    enum class Kind : std::uint8_t {
        directory,
        file,     // a regular file that is no disk image: bytes holds it
        image,    // a regular file that is a disk image (image_number from 1)
        archive,  // an archive within the archive: nested holds what it holds
        other,    // not examined: a link, a device, a name that is no plain path, too large, a
                  // disk velmo does not read from memory
    };
    Kind kind = Kind::other;
    // The name as stored, as text for a line (control bytes '?'), and the parts of the path
    // it stands for in the archive's tree (empty for Kind::other, and for the directory that
    // is the root itself, "./").
    std::string name;
    std::vector<std::string> components;
    std::uint64_t size = 0;
    // Of Kind::image: its number (from 1) among every image member of the archive named and of
    // the archives within it, in the order they are met (an archive's members before those
    // after it); and the compression it is stored in (0: none; a DISK.IMG.GZ member).
    unsigned image_number = 0;
    int filter = 0;
    mode_t mode = 0;
    std::int64_t modified = 0;  // seconds since 1970
    std::vector<std::uint8_t> bytes;
    // Of Kind::other: why it is not examined; of a packed Kind::file, why what it holds is not
    // read.
    std::string refusal;
    // Of Kind::file: its bytes are themselves compressed or an archive (by their signature),
    // whose contents are not read.
    bool packed = false;
    // Of Kind::other: a disk of a format velmo does not read within an archive (an ImageDisk
    // file, a virtual machine disk): unsupported, more than left unexamined.
    bool unsupported = false;
    // Of Kind::archive: its members.
    std::shared_ptr<ArchiveContents> nested;
};

struct ArchiveContents {
    bool archive = false;  // false: the file is no archive velmo reads (refusal may tell why)
    std::string format_name;
    // --output can write it anew in the same format (libarchive writes it, one compression
    // at most).
    bool writable = false;
    // Every member's data was read (none damaged, none past the limit).
    bool complete = true;
    std::string refusal;
    std::vector<ArchiveMember> members;  // in archive order
    unsigned images = 0;                 // the image members, nested ones with them
    // Of an archive within the one named: its name below that one ("INNER.ZIP", or
    // "INNER.ZIP!DEEP.7Z" further down), its number (from 1, among the archives within the
    // one named, in the order they are met), and, with keep_bytes, its bytes as stored.
    std::string nested_name;
    unsigned nested_number = 0;
    std::vector<std::uint8_t> stored;
};

// Reads every member of the archive open on fd (from offset 0), and those of the archives
// within it (to nested_archive_depth). With keep_bytes the bytes of the members that are no
// disk image are kept, and those of the archives within it, at most limit bytes in all; a
// member past that is Kind::other. keep_image names an image member (by its number) whose
// bytes are kept as well, as the image they are (decompressed).
ArchiveContents ReadArchiveMembers(int fd, bool keep_bytes,
                                   std::uint64_t limit = compressed_image_limit,
                                   unsigned keep_image = 0);

// An image member or archive of contents or of those within it, as one list in the order they
// are met: name is the member's name below the archive named ("INNER.ZIP!DISK.IMG").
struct NestedMember {
    const ArchiveMember* member = nullptr;
    const ArchiveContents* within = nullptr;  // the archive that holds it
    std::string name;
};
std::vector<NestedMember> NestedMembers(const ArchiveContents& contents);

// Writes to out_fd the archive open on in_fd anew, in its format and compression, every
// member in its order with its name, mode, owner and times; the members named in replaced
// (by their place in archive order, from 0) hold those bytes instead of their own.
Status WriteRepairedArchive(int in_fd, int out_fd,
                            const std::map<std::size_t, std::vector<std::uint8_t>>& replaced);

// The same, of an archive held in memory (an archive within another, as stored), written
// into out (at most compressed_image_limit bytes).
Status WriteRepairedArchive(std::span<const std::uint8_t> stored,
                            const std::map<std::size_t, std::vector<std::uint8_t>>& replaced,
                            std::vector<std::uint8_t>& out);

// Writes bytes to out_fd from offset 0, compressed with filter (a CompressedImage's).
Status WriteCompressedImage(int out_fd, int filter, std::span<const std::uint8_t> bytes);
// The same, into out (at most compressed_image_limit bytes).
Status WriteCompressedImage(int filter, std::span<const std::uint8_t> bytes,
                            std::vector<std::uint8_t>& out);

}  // namespace velmo
