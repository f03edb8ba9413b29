#include "machine/host/compressed_image.h"
#include "machine/boot_layout.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "machine/cp437.h"
#include "machine/host/archive_library.h"
#include "machine/host/bpb.h"
#include "machine/host/durable_io.h"
#include "machine/host/imd_image.h"
#include "machine/host/vm_disk.h"
#include "machine/services.h"

namespace velmo {

namespace {

struct ReadCloser {
    void operator()(archive* a) const { Archive().archive_read_free(a); }
};
struct WriteCloser {
    // Closed first: the library frees a writer that failed without its output block otherwise.
    void operator()(archive* a) const {
        (void)Archive().archive_write_close(a);
        Archive().archive_write_free(a);
    }
};

constexpr std::size_t read_block_bytes = std::size_t{64} * 1024;

// The compressions read: those the library decodes itself.
void SupportBuiltInFilters(archive* a) {
    Archive().archive_read_support_filter_gzip(a);
    Archive().archive_read_support_filter_bzip2(a);
    Archive().archive_read_support_filter_xz(a);
    Archive().archive_read_support_filter_lzma(a);
    Archive().archive_read_support_filter_zstd(a);
}

// Where a writer's bytes go: a file, or memory (at most compressed_image_limit bytes).
struct Sink {
    int fd = -1;
    std::vector<std::uint8_t>* bytes = nullptr;
};

la_ssize_t WriteToSink(archive* /*a*/, void* data, const void* buffer, size_t length) {
    Sink& sink = *static_cast<Sink*>(data);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if (sink.bytes != nullptr) {
        if (sink.bytes->size() + length > compressed_image_limit) {
            return -1;
        }
        sink.bytes->insert(sink.bytes->end(), bytes, bytes + length);
        return static_cast<la_ssize_t>(length);
    }
    std::size_t done = 0;
    while (done < length) {
        const ssize_t wrote = ::write(sink.fd, bytes + done, length - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return -1;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return static_cast<la_ssize_t>(length);
}

}  // namespace

bool LooksLikeDiskImage(std::uint64_t size, std::span<const std::uint8_t> first) {
    if (IsStandardFloppySize(size)) {
        return true;
    }
    constexpr std::size_t sector = sector_size_bytes;
    return size >= sector && size % sector == 0 && first.size() >= sector &&
           first[boot_layout::signature_offset] == boot_layout::signature_low &&
           first[boot_layout::signature_offset + 1] == boot_layout::signature_high;
}

std::optional<std::uint64_t> DiskImageSize(std::span<const std::uint8_t> bytes,
                                           std::string& refusal) {
    if (imd::HasSignature(bytes)) {
        Result<imd::Disk, HostError> decoded = imd::Decode(bytes);
        if (!decoded.ok()) {
            refusal = "an ImageDisk image velmo cannot read: " + decoded.error().text;
            return std::nullopt;
        }
        return decoded.value().image.size();
    }
    if (LooksLikeDiskImage(bytes.size(), bytes)) {
        return bytes.size();
    }
    return std::nullopt;
}

namespace {

std::string ErrorOf(archive* a, const std::string& what) {
    const char* error = Archive().archive_error_string(a);
    return what + " that cannot be read" +
           (error != nullptr ? std::string(": ") + error : std::string());
}

// Reads the data of the entry at hand, at most limit bytes; false (refusal set) when it cannot
// be read or is larger, past_limit (when given) telling which.
bool ReadEntryData(archive* a, std::uint64_t limit, const std::string& what,
                   std::vector<std::uint8_t>& bytes, std::string& refusal,
                   bool* past_limit = nullptr) {
    bytes.clear();
    std::vector<std::uint8_t> block(read_block_bytes);
    for (;;) {
        const la_ssize_t got = Archive().archive_read_data(a, block.data(), block.size());
        if (got < 0) {
            refusal = ErrorOf(a, what);
            return false;
        }
        if (got == 0) {
            return true;
        }
        if (bytes.size() + static_cast<std::size_t>(got) > limit) {
            if (past_limit != nullptr) {
                *past_limit = true;
            }
            refusal = what + " holds more than " + std::to_string(limit) +
                      " bytes, the most velmo reads of one: not read";
            return false;
        }
        bytes.insert(bytes.end(), block.begin(), block.begin() + got);
    }
}

// A member's name as stored, as UTF-8 text that can go to a terminal line and the report:
// bytes that are no such text, and control characters, become '?'. With code_page (a zip
// member whose name is not flagged as UTF-8: a DOS archiver's), the bytes past ASCII of a name
// that is no UTF-8 are the letters of code page 437 they stand for.
std::string MemberName(archive_entry* entry, bool code_page) {
    const char* utf8 = Archive().archive_entry_pathname_utf8(entry);
    const char* stored = utf8 != nullptr ? utf8 : Archive().archive_entry_pathname(entry);
    if (stored == nullptr) {
        return "(no name)";
    }
    std::string name;
    const std::string_view text(stored);
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (byte >= 0x20 && byte < 0x7F) {
            length = 1;
        } else if (utf8 != nullptr && byte >= 0xC2 && byte <= 0xF4) {
            length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
            for (std::size_t k = 1; k < length; ++k) {
                if (i + k >= text.size() ||
                    (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                    length = 0;
                    break;
                }
            }
        }
        if (length == 0 && code_page && utf8 == nullptr && byte >= 0x80) {
            name += Cp437ToUtf8(text.substr(i, 1));
            ++i;
        } else if (length == 0) {
            name += '?';
            ++i;
        } else {
            name.append(text.substr(i, length));
            i += length;
        }
    }
    return name;
}

// The name of an archive format for a line.
std::string FormatName(int format) {
    switch (format & ARCHIVE_FORMAT_BASE_MASK) {
        case ARCHIVE_FORMAT_ZIP:
            return "zip";
        case ARCHIVE_FORMAT_7ZIP:
            return "7-Zip";
        case ARCHIVE_FORMAT_TAR:
            return "tar";
        case ARCHIVE_FORMAT_LHA:
            return "LHA";
        default:
            return "archive";
    }
}

// The names of members, for a line: at most a few, then how many more.
std::string Listed(const std::vector<std::string>& names) {
    constexpr std::size_t shown = 20;
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
        text += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > shown) {
        text += " and " + std::to_string(names.size() - shown) + " more";
    }
    return text;
}

// The file open on fd read from its start, as an archive of a format velmo reads (or, with
// raw_only, as one compressed stream).
// Whether the file open on fd may be compressed or an archive, told without the library: a
// first sector that ends in the boot signature and whose first byte is above any that a
// compressed stream or an archive velmo reads starts with (an LZMA stream's properties byte is
// at most 224) is a disk image, unless it holds the xz signature, an LHA header's method or a
// tar header's "ustar" (an old tar header ends in zeros, never in the signature).
bool MayBePacked(int fd) {
    std::array<std::uint8_t, 512> first{};
    if (::pread(fd, first.data(), first.size(), 0) != static_cast<ssize_t>(first.size())) {
        return true;
    }
    constexpr std::uint8_t most_lzma_properties = 224;
    constexpr std::array<std::uint8_t, 6> xz_signature = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    const bool boot_signature =
        first[boot_layout::signature_offset] == boot_layout::signature_low &&
        first[boot_layout::signature_offset + 1] == boot_layout::signature_high;
    const bool xz = std::equal(xz_signature.begin(), xz_signature.end(), first.begin());
    const bool lha = first[2] == '-' && first[3] == 'l' && first[6] == '-';
    const bool tar =
        std::string_view(reinterpret_cast<const char*>(first.data()) + 257, 5) == "ustar";
    return !boot_signature || first[0] <= most_lzma_properties || xz || lha || tar;
}

// Whether bytes begin as compressed data or an archive of a format velmo reads: the
// signatures of gzip, bzip2, xz, zstd, zip, 7-Zip, LHA and tar.
bool HoldsPackedData(std::span<const std::uint8_t> bytes) {
    const auto starts = [bytes](std::size_t at, std::string_view signature) {
        return bytes.size() >= at + signature.size() &&
               std::equal(signature.begin(), signature.end(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    using namespace std::string_view_literals;
    return starts(0, "\x1F\x8B"sv) || starts(0, "BZh"sv) ||
           starts(0,
                  "\xFD"
                  "7zXZ\0"sv) ||
           starts(0, "\x28\xB5\x2F\xFD"sv) || starts(0, "PK\x03\x04"sv) ||
           starts(0, "PK\x05\x06"sv) || starts(0, "7z\xBC\xAF\x27\x1C"sv) ||
           (starts(2, "-l"sv) && starts(6, "-"sv)) || starts(257, "ustar"sv);
}

// The compressions and formats read: every archive format velmo reads, or, with raw_only, one
// compressed stream only.
void SupportFormats(archive* a, bool raw_only) {
    SupportBuiltInFilters(a);
    if (!raw_only) {
        Archive().archive_read_support_format_zip(a);
        Archive().archive_read_support_format_7zip(a);
        Archive().archive_read_support_format_tar(a);
        Archive().archive_read_support_format_gnutar(a);
        Archive().archive_read_support_format_lha(a);
    }
    Archive().archive_read_support_format_raw(a);
}

// Whether the tar reader took the first block for a member without a name. The reader takes a
// block for a member's header when its checksum matches, counting its bytes unsigned or, as some
// old tars did, signed; the first sector of a disk image that is zeros but for its disk
// signature and partition table matches the signed count now and then. A tar's members have
// names: such a block is no tar archive's.
bool NamelessTarMember(archive* a, int header, archive_entry* entry) {
    if ((header != ARCHIVE_OK && header != ARCHIVE_WARN) || entry == nullptr ||
        (Archive().archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR) {
        return false;
    }
    const char* name = Archive().archive_entry_pathname(entry);
    return name == nullptr || *name == '\0';
}

// Whether compressed data the tar reader took for an empty archive (compressed zeros) or for
// one nameless member (a blank disk's first sector) is to be read again as one compressed
// stream: an image of zeros is no archive.
bool ReadAgainAsRaw(archive* a, int header, archive_entry* entry) {
    return (header == ARCHIVE_EOF || NamelessTarMember(a, header, entry)) &&
           Archive().archive_filter_count(a) >= 2;
}

std::unique_ptr<archive, ReadCloser> OpenFrom(int fd, bool raw_only) {
    if (!MayBePacked(fd) || !Archive().loaded) {
        return nullptr;
    }
    std::unique_ptr<archive, ReadCloser> a(Archive().archive_read_new());
    if (!a || ::lseek(fd, 0, SEEK_SET) != 0) {
        return nullptr;
    }
    SupportFormats(a.get(), raw_only);
    if (Archive().archive_read_open_fd(a.get(), fd, read_block_bytes) != ARCHIVE_OK) {
        return nullptr;
    }
    return a;
}

// The same, of bytes in memory (a member of an archive), which must outlive the reader.
std::unique_ptr<archive, ReadCloser> OpenMemory(std::span<const std::uint8_t> bytes,
                                                bool raw_only) {
    if (!Archive().loaded) {
        return nullptr;
    }
    std::unique_ptr<archive, ReadCloser> a(Archive().archive_read_new());
    if (!a) {
        return nullptr;
    }
    SupportFormats(a.get(), raw_only);
    if (Archive().archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return nullptr;
    }
    return a;
}

// What one walk of an archive's members (and of the archives within it) has used of its
// bounds, and what it keeps.
struct MemberWalk {
    bool keep_bytes = false;
    std::uint64_t limit = compressed_image_limit;
    unsigned keep_image = 0;
    std::uint64_t kept = 0;         // bytes kept of members and archives within
    std::uint64_t nested_read = 0;  // bytes read of the archives within and of their members
    unsigned images = 0;
    unsigned archives = 0;         // archives within and compressed files met: the bound
    unsigned archives_within = 0;  // archives within met: their numbers

    // What is left to read within archives within the one named.
    [[nodiscard]] std::uint64_t NestedRoom() const { return limit - std::min(limit, nested_read); }
    [[nodiscard]] std::string PastNestedRoom() const {
        return "past the " + std::to_string(limit) +
               " bytes velmo reads of the archives and compressed files within an archive";
    }
};

void ReadMembersOf(archive* a, int header, archive_entry* entry, ArchiveContents& contents,
                   MemberWalk& walk, unsigned depth);
bool Writable(archive* a);

// Calls visit(member, name, within) for every member of contents and of the archives within
// it, in the order they are met: name is the member's below the archive named.
template <typename Contents, typename Visit>
void VisitMembers(Contents& contents, const std::string& prefix, const Visit& visit) {
    for (auto& member : contents.members) {
        const std::string name = prefix + member.name;
        visit(member, name, contents);
        if (member.kind == ArchiveMember::Kind::archive && member.nested) {
            VisitMembers(*member.nested, name + "!", visit);
        }
    }
}

}  // namespace

namespace {

// The image held by compressed data that is no archive (libarchive's raw format, or no
// format it knows), once compressed only: into result.bytes, or why not.
void ReadSingleCompressed(archive* a, int header, int filters, std::uint64_t limit,
                          CompressedImage& result) {
    if (filters < 2) {
        return;
    }
    result.kind = CompressedImage::Kind::refused;
    if (filters > 2) {
        result.refusal = "compressed more than once: not read";
        return;
    }
    if (header != ARCHIVE_OK) {
        result.refusal = ErrorOf(a, result.filter_name + " data");
        return;
    }
    if (!ReadEntryData(a, limit, "the image", result.bytes, result.refusal)) {
        return;
    }
    result.kind = CompressedImage::Kind::compressed;
}

// An archive's image member number `member` (0: the first), of those within the archives it
// holds too, into result; the other members named.
void ReadArchivedImage(archive* a, int header, archive_entry* entry, std::uint64_t limit,
                       unsigned member, CompressedImage& result) {
    result.format_name = FormatName(Archive().archive_format(a));
    result.writable = Writable(a);
    result.kind = CompressedImage::Kind::refused;
    ArchiveContents contents;
    contents.archive = true;
    contents.format_name = result.format_name;
    MemberWalk walk;
    walk.limit = limit;
    walk.keep_image = member == 0 ? 1 : member;
    ReadMembersOf(a, header, entry, contents, walk, 0);
    if (!contents.refusal.empty()) {
        result.refusal = contents.refusal;
        return;
    }
    bool chosen = false;
    const auto visit = [&](ArchiveMember& found, const std::string& name,
                           const ArchiveContents& /*within*/) {
        switch (found.kind) {
            case ArchiveMember::Kind::directory:
                return;
            case ArchiveMember::Kind::archive:
                if (!found.nested->refusal.empty()) {
                    result.not_scanned.push_back(name + " (" + found.nested->refusal + ")");
                }
                return;
            case ArchiveMember::Kind::file:
                result.not_scanned.push_back(found.packed ? name + " (" + found.refusal + ")"
                                                          : name);
                return;
            case ArchiveMember::Kind::other:
                result.not_scanned.push_back(name + " (" + found.refusal + ")");
                return;
            case ArchiveMember::Kind::image:
                break;
        }
        if (found.image_number != walk.keep_image) {
            result.other_images.push_back(name);
            result.other_numbers.push_back(found.image_number);
            return;
        }
        chosen = true;
        result.member = name;
        result.member_number = found.image_number;
        result.bytes = std::move(found.bytes);
    };
    VisitMembers(contents, std::string(), visit);
    const unsigned images = walk.images;
    if (!chosen && member > images && images > 0) {
        result.refusal = "a " + result.format_name + " archive without image member " +
                         std::to_string(member) + " (it holds " + std::to_string(images) + ")";
        return;
    }
    if (!chosen) {
        result.refusal = "a " + result.format_name + " archive with no disk image among its " +
                         "members" +
                         (result.not_scanned.empty()
                              ? std::string()
                              : " (" + Listed(result.not_scanned) + "), which were not scanned");
        return;
    }
    result.kind = CompressedImage::Kind::archived;
}

}  // namespace

namespace {

// A file of a compression the library does not decode itself (lzip, lzop, compress, LZ4),
// told by its signature: refused, never read as the plain image it is not.
void RefuseUnreadCompression(int fd, CompressedImage& result) {
    std::array<std::uint8_t, 9> first{};
    if (::pread(fd, first.data(), first.size(), 0) != static_cast<ssize_t>(first.size())) {
        return;
    }
    using namespace std::string_view_literals;
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> unread = {{
        {"LZIP"sv, "lzip"sv},
        {"\x89LZO\0\r\n\x1A\n"sv, "lzop"sv},
        {"\x1F\x9D"sv, "compress"sv},
        {"\x04\x22\x4D\x18"sv, "lz4"sv},
    }};
    for (const auto& [signature, name] : unread) {
        if (std::equal(signature.begin(), signature.end(), first.begin(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
            result.kind = CompressedImage::Kind::refused;
            result.filter_name = name;
            result.refusal = "a compression velmo does not read";
            return;
        }
    }
}

}  // namespace

CompressedImage ReadCompressedImage(int fd, std::uint64_t limit, unsigned member) {
    CompressedImage result;
    // A disk image as it stands asks nothing of the library, nor of the character set of the
    // names (whose locale costs a run over one floppy a tenth of its time).
    if (!MayBePacked(fd)) {
        return result;
    }
    const ArchiveNames names;
    std::unique_ptr<archive, ReadCloser> a = OpenFrom(fd, false);
    if (!a) {
        return result;
    }
    archive_entry* entry = nullptr;
    int header = Archive().archive_read_next_header(a.get(), &entry);
    const bool nameless = NamelessTarMember(a.get(), header, entry);
    if (ReadAgainAsRaw(a.get(), header, entry)) {
        a = OpenFrom(fd, true);
        if (!a) {
            return result;
        }
        header = Archive().archive_read_next_header(a.get(), &entry);
    } else if (nameless) {
        // An uncompressed disk image, not a tar archive.
        return result;
    }
    // Filter 0 is the decompressor nearest the data read; the last is the file itself.
    const int filters = Archive().archive_filter_count(a.get());
    if (filters >= 2) {
        result.filter = Archive().archive_filter_code(a.get(), 0);
        const char* name = Archive().archive_filter_name(a.get(), 0);
        result.filter_name = name != nullptr ? name : "compressed";
    }
    const int base = Archive().archive_format(a.get()) & ARCHIVE_FORMAT_BASE_MASK;
    const bool raw = header == ARCHIVE_OK && base == ARCHIVE_FORMAT_RAW;
    if (header < ARCHIVE_WARN && filters < 2 && base != 0 && base != ARCHIVE_FORMAT_RAW) {
        // An archive of a format velmo reads, whose first header cannot be (a 7-Zip archive
        // whose headers are encrypted).
        result.kind = CompressedImage::Kind::refused;
        result.format_name = FormatName(Archive().archive_format(a.get()));
        result.refusal = ErrorOf(a.get(), "a " + result.format_name + " archive");
    } else if (header != ARCHIVE_OK || raw) {
        ReadSingleCompressed(a.get(), header, filters, limit, result);
        if (result.kind == CompressedImage::Kind::plain) {
            RefuseUnreadCompression(fd, result);
        }
    } else {
        // An archive: its first disk image is read, the other members named.
        ReadArchivedImage(a.get(), header, entry, limit, member, result);
    }
    return result;
}

std::optional<std::uint64_t> CompressedImageSize(int fd, std::uint64_t most) {
    const std::unique_ptr<archive, ReadCloser> a = OpenFrom(fd, true);
    if (!a) {
        return std::nullopt;
    }
    archive_entry* entry = nullptr;
    const int header = Archive().archive_read_next_header(a.get(), &entry);
    CompressedImage held;
    ReadSingleCompressed(a.get(), header, Archive().archive_filter_count(a.get()), most, held);
    if (held.kind == CompressedImage::Kind::refused && most < imd::file_limit &&
        imd::HasSignature(held.bytes)) {
        // An ImageDisk file is larger than the floppy it holds: read whole, to its own bound.
        return CompressedImageSize(fd, imd::file_limit);
    }
    if (held.kind == CompressedImage::Kind::compressed) {
        std::string unreadable;
        // The size of the disk an ImageDisk file holds; one that cannot be read is no floppy.
        return imd::HasSignature(held.bytes)
                   ? DiskImageSize(held.bytes, unreadable).value_or(imd::file_limit)
                   : held.bytes.size();
    }
    if (held.kind == CompressedImage::Kind::refused) {
        return most + 1;
    }
    return std::nullopt;
}

std::string ListedMembers(const std::vector<std::string>& names) {
    return Listed(names);
}

namespace {

// The parts of a member's path in the archive's tree: nothing when it is absolute or climbs
// with "..", "." and empty parts left out.
std::vector<std::string> PathComponents(const std::string& name) {
    std::vector<std::string> parts;
    if (name.empty() || name.front() == '/') {
        return parts;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, slash - start);
        if (part == "..") {
            return {};
        }
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    return parts;
}

// Whether a member's path names the archive's root: "." parts only ("./", ".").
bool IsRoot(const std::string& name) {
    return !name.empty() && name.front() != '/' &&
           name.find_first_not_of("./") == std::string::npos &&
           name.find("..") == std::string::npos;
}

// Whether libarchive writes the archive read through a anew: its format, and no more than one
// compression, of those it reads itself.
bool Writable(archive* a) {
    const int format = Archive().archive_format(a);
    const int base = format & ARCHIVE_FORMAT_BASE_MASK;
    if (base != ARCHIVE_FORMAT_ZIP && base != ARCHIVE_FORMAT_7ZIP && base != ARCHIVE_FORMAT_TAR) {
        return false;
    }
    const int filters = Archive().archive_filter_count(a);
    if (filters > 2 || (base != ARCHIVE_FORMAT_TAR && filters > 1)) {
        return false;
    }
    if (filters == 2) {
        switch (Archive().archive_filter_code(a, 0)) {
            case ARCHIVE_FILTER_GZIP:
            case ARCHIVE_FILTER_BZIP2:
            case ARCHIVE_FILTER_XZ:
            case ARCHIVE_FILTER_LZMA:
            case ARCHIVE_FILTER_ZSTD:
                break;
            default:
                return false;
        }
    }
    return true;
}

// Whether the reader, at its first header, reads an archive (not one compressed stream, nor
// nothing): an empty zip or 7-Zip archive is one; an empty tar archive is zeros, as a blank
// disk image is, and is taken for the image, as is a first "member" without a name.
bool ReadsAnArchive(archive* a, int header, archive_entry* entry) {
    const int base = Archive().archive_format(a) & ARCHIVE_FORMAT_BASE_MASK;
    const bool empty = header == ARCHIVE_EOF && Archive().archive_filter_count(a) < 2 &&
                       (base == ARCHIVE_FORMAT_ZIP || base == ARCHIVE_FORMAT_7ZIP);
    return empty ||
           ((header == ARCHIVE_OK || header == ARCHIVE_WARN) && base != ARCHIVE_FORMAT_RAW &&
            base != 0 && !NamelessTarMember(a, header, entry));
}

// The archive within read through a (its first header read) from a member's bytes: the member
// becomes Kind::archive holding it, its members read, its bytes kept to be written anew.
void ReadNestedArchive(std::unique_ptr<archive, ReadCloser> a, int header, archive_entry* entry,
                       ArchiveMember& member, std::vector<std::uint8_t>& bytes,
                       const ArchiveContents& within, MemberWalk& walk, unsigned depth) {
    ++walk.archives;
    auto nested = std::make_shared<ArchiveContents>();
    nested->archive = true;
    nested->format_name = FormatName(Archive().archive_format(a.get()));
    nested->writable = Writable(a.get());
    nested->nested_name =
        (within.nested_name.empty() ? std::string() : within.nested_name + "!") + member.name;
    nested->nested_number = ++walk.archives_within;
    if (header != ARCHIVE_EOF) {
        ReadMembersOf(a.get(), header, entry, *nested, walk, depth + 1);
    }
    a.reset();
    if (walk.keep_bytes && walk.kept + bytes.size() <= walk.limit) {
        walk.kept += bytes.size();
        nested->stored = std::move(bytes);
    } else if (walk.keep_bytes) {
        // Not held: it cannot be written anew.
        nested->writable = false;
    }
    bytes.clear();
    member.kind = ArchiveMember::Kind::archive;
    member.nested = std::move(nested);
}

// The one compressed stream read through a, when it holds a disk image: the member becomes
// Kind::image with that compression; else false, member.refusal telling why.
bool ReadPackedImage(archive* a, ArchiveMember& member, MemberWalk& walk) {
    ++walk.archives;
    std::vector<std::uint8_t> image;
    std::string refused;
    bool past = false;
    const std::uint64_t room = walk.NestedRoom();
    const bool read = ReadEntryData(a, room, "the compressed data", image, refused, &past);
    // What was inflated counts, read whole or not: many members inflating far meet the limit.
    walk.nested_read += image.size();
    if (!read) {
        member.refusal = past && room < walk.limit ? walk.PastNestedRoom() : refused;
        return false;
    }
    std::string unreadable;
    const std::optional<std::uint64_t> disk_size = DiskImageSize(image, unreadable);
    if (!disk_size) {
        member.refusal =
            !unreadable.empty()
                ? unreadable
                : "compressed data that holds no disk image: its contents are not read";
        return false;
    }
    member.kind = ArchiveMember::Kind::image;
    member.filter = Archive().archive_filter_code(a, 0);
    member.size = *disk_size;
    member.image_number = ++walk.images;
    if (member.image_number == walk.keep_image) {
        member.bytes = std::move(image);
    }
    return true;
}

// A member whose bytes are compressed or an archive, read as what they hold: true when they
// are an archive (member becomes Kind::archive, its members read) or one compressed disk image
// (member becomes Kind::image, stored with that compression); else false, member.refusal
// telling why what they hold is not read.
bool ReadPacked(ArchiveMember& member, std::vector<std::uint8_t>& bytes,
                const ArchiveContents& within, MemberWalk& walk, unsigned depth) {
    if (depth >= nested_archive_depth) {
        member.refusal = "an archive or compressed file nested deeper than the " +
                         std::to_string(nested_archive_depth) +
                         " levels velmo reads within an archive: its contents are not read";
        return false;
    }
    if (walk.archives >= nested_archive_most) {
        member.refusal = "past the " + std::to_string(nested_archive_most) +
                         " archives and compressed files velmo reads within an archive: its "
                         "contents are not read";
        return false;
    }
    std::unique_ptr<archive, ReadCloser> a = OpenMemory(bytes, false);
    archive_entry* entry = nullptr;
    int header = a ? Archive().archive_read_next_header(a.get(), &entry) : ARCHIVE_FATAL;
    if (a && ReadsAnArchive(a.get(), header, entry)) {
        ReadNestedArchive(std::move(a), header, entry, member, bytes, within, walk, depth);
        return true;
    }
    if (a && ReadAgainAsRaw(a.get(), header, entry)) {
        a = OpenMemory(bytes, true);
        header = a ? Archive().archive_read_next_header(a.get(), &entry) : ARCHIVE_FATAL;
    }
    if (!a || header != ARCHIVE_OK || Archive().archive_filter_count(a.get()) < 2) {
        member.refusal = a ? ErrorOf(a.get(), "compressed data or an archive")
                           : "compressed data or an archive that cannot be read";
        return false;
    }
    if (Archive().archive_filter_count(a.get()) > 2) {
        member.refusal = "compressed more than once: its contents are not read";
        return false;
    }
    if (!ReadPackedImage(a.get(), member, walk)) {
        return false;
    }
    bytes.clear();
    return true;
}

// What a member is when it is a disk velmo reads as a file of its own but not from memory (a
// virtual machine disk, told by its content): "a qcow2 disk"; "" when it is none.
std::string DiskFormatNotRead(std::span<const std::uint8_t> bytes) {
    const vmdisk::Format format = vmdisk::FormatOf(bytes);
    return format == vmdisk::Format::none ? std::string()
                                          : std::string(vmdisk::DisplayName(format)) + " disk";
}

// The member whose header is entry, at place (from 0) in the archive read through a, as its
// header tells it:
// true when it is a regular file whose data is to be read, else false (a directory, or a member
// of Kind::other with its refusal).
bool HoldsData(archive* a, archive_entry* entry, std::size_t place, ArchiveMember& member) {
    member.name = MemberName(
        entry, (Archive().archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP);
    member.mode = Archive().archive_entry_mode(entry);
    member.modified = Archive().archive_entry_mtime(entry);
    if (Archive().archive_entry_pathname_utf8(entry) == nullptr &&
        Archive().archive_entry_pathname(entry) == nullptr) {
        // Named by its place: nothing of it is read.
        member.name = "member " + std::to_string(place + 1);
        member.refusal = "its name cannot be read";
        return false;
    }
    const auto type = Archive().archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
        member.components = PathComponents(member.name);
        // "./" (tar -C DIR .) is the archive's root itself: a directory with no parts.
        member.kind = member.components.empty() && !IsRoot(member.name)
                          ? ArchiveMember::Kind::other
                          : ArchiveMember::Kind::directory;
        member.refusal = "no plain path";
        return false;
    }
    if (type != AE_IFREG || Archive().archive_entry_hardlink(entry) != nullptr) {
        member.refusal = "no regular file";
        return false;
    }
    return true;
}

// Reads the members of the archive read through a, its first header read (header, entry),
// into contents; depth is that of the archive (0: the one named).
void ReadMembersOf(archive* a, int header, archive_entry* entry, ArchiveContents& contents,
                   MemberWalk& walk, unsigned depth) {
    const std::string what = "a " + contents.format_name + " archive";
    const unsigned images_before = walk.images;
    std::vector<std::uint8_t> bytes;
    for (int next = header; next != ARCHIVE_EOF;
         next = Archive().archive_read_next_header(a, &entry)) {
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) {
            contents.refusal = ErrorOf(a, what);
            contents.complete = false;
            break;
        }
        ArchiveMember member;
        if (!HoldsData(a, entry, contents.members.size(), member)) {
            contents.members.push_back(std::move(member));
            continue;
        }
        // Within an archive within the one named, the members together are read to the limit.
        const std::uint64_t room = depth == 0 ? walk.limit : walk.NestedRoom();
        std::string refused;
        bool past = false;
        const bool read = ReadEntryData(a, room, member.name, bytes, refused, &past);
        if (depth > 0) {
            walk.nested_read += bytes.size();
        }
        if (!read) {
            member.refusal = past && room < walk.limit ? walk.PastNestedRoom() : refused;
            contents.complete = false;
            contents.members.push_back(std::move(member));
            continue;
        }
        member.size = bytes.size();
        std::string unreadable;
        if (const auto disk_size = DiskImageSize(bytes, unreadable)) {
            member.size = *disk_size;
            member.kind = ArchiveMember::Kind::image;
            member.image_number = ++walk.images;
            if (member.image_number == walk.keep_image) {
                member.bytes = std::move(bytes);
                bytes.clear();
            }
            contents.members.push_back(std::move(member));
            continue;
        }
        if (!unreadable.empty()) {
            member.unsupported = true;
            member.refusal = unreadable;
            contents.members.push_back(std::move(member));
            continue;
        }
        const std::string disk = DiskFormatNotRead(bytes);
        if (!disk.empty()) {
            member.unsupported = true;
            member.refusal = disk + ", which velmo does not read within an archive";
            contents.members.push_back(std::move(member));
            continue;
        }
        const bool packed = HoldsPackedData(bytes);
        if (packed && ReadPacked(member, bytes, contents, walk, depth)) {
            contents.members.push_back(std::move(member));
            continue;
        }
        member.components = PathComponents(member.name);
        if (member.components.empty()) {
            member.refusal = "no plain path";
        } else if (walk.keep_bytes && walk.kept + bytes.size() > walk.limit) {
            member.components.clear();
            member.refusal = "past the " + std::to_string(walk.limit) +
                             " bytes velmo holds of an archive's members";
        } else {
            member.kind = ArchiveMember::Kind::file;
            member.packed = packed;
            if (walk.keep_bytes) {
                walk.kept += bytes.size();
                member.bytes = std::move(bytes);
                bytes.clear();
            }
        }
        contents.members.push_back(std::move(member));
    }
    contents.images = walk.images - images_before;
}

}  // namespace

ArchiveContents ReadArchiveMembers(int fd, bool keep_bytes, std::uint64_t limit,
                                   unsigned keep_image) {
    ArchiveContents contents;
    // As in ReadCompressedImage: a disk image as it stands needs no locale for names.
    if (!MayBePacked(fd)) {
        return contents;
    }
    const ArchiveNames names;
    std::unique_ptr<archive, ReadCloser> a = OpenFrom(fd, false);
    if (!a) {
        return contents;
    }
    archive_entry* entry = nullptr;
    const int header = Archive().archive_read_next_header(a.get(), &entry);
    if (!ReadsAnArchive(a.get(), header, entry)) {
        // No archive (a compressed image, a plain one), or one whose first member is damaged:
        // ReadCompressedImage tells which.
        return contents;
    }
    contents.archive = true;
    contents.format_name = FormatName(Archive().archive_format(a.get()));
    contents.writable = Writable(a.get());
    if (header == ARCHIVE_EOF) {
        return contents;
    }
    MemberWalk walk;
    walk.keep_bytes = keep_bytes;
    walk.limit = limit;
    walk.keep_image = keep_image;
    ReadMembersOf(a.get(), header, entry, contents, walk, 0);
    return contents;
}

std::vector<NestedMember> NestedMembers(const ArchiveContents& contents) {
    std::vector<NestedMember> found;
    VisitMembers(contents, std::string(),
                 [&found](const ArchiveMember& member, const std::string& name,
                          const ArchiveContents& within) {
                     if (member.kind == ArchiveMember::Kind::image ||
                         member.kind == ArchiveMember::Kind::archive) {
                         found.push_back(NestedMember{&member, &within, name});
                     }
                 });
    return found;
}

namespace {

// The archive read through in written anew to sink (which outlives the writer: freeing a writer
// that failed still writes what it holds).
// A writer of the format and compression of the archive `in` reads, into sink; nothing when
// the library cannot write them.
std::unique_ptr<archive, WriteCloser> WriterLike(archive* in, Sink& sink) {
    std::unique_ptr<archive, WriteCloser> out(Archive().archive_write_new());
    if (!out ||
        Archive().archive_write_set_format(out.get(), Archive().archive_format(in)) != ARCHIVE_OK) {
        return nullptr;
    }
    // A tar archive is padded to its blocks as tar writes it; a zip or 7-Zip archive is not,
    // nor a compressed tar archive: its compressed data ends the file (what reads zstd or lzma
    // data takes zeros after it for damage).
    const bool compressed = Archive().archive_filter_count(in) == 2;
    if (((Archive().archive_format(in) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR ||
         compressed) &&
        Archive().archive_write_set_bytes_in_last_block(out.get(), 1) != ARCHIVE_OK) {
        return nullptr;
    }
    if (compressed && Archive().archive_write_add_filter(
                          out.get(), Archive().archive_filter_code(in, 0)) != ARCHIVE_OK) {
        return nullptr;
    }
    if (Archive().archive_write_open(out.get(), &sink, nullptr, WriteToSink, nullptr) !=
        ARCHIVE_OK) {
        return nullptr;
    }
    return out;
}

// The names of a zip archive's members as stored, by the names the library gives them (it
// turns the backslashes of a name without a slash into slashes: "GAMES\NATAS.COM" is
// "GAMES/NATAS.COM"), each name in the order of the members' data; read through read_at
// (offset, bytes: false when they cannot all be read) from the archive of size bytes. Nothing
// when its central directory cannot be read (a zip64 archive).
using ReadAt = std::function<bool(std::uint64_t, std::span<std::uint8_t>)>;
struct StoredName {
    std::string name;
    bool utf8 = false;  // flagged as UTF-8 (else in a DOS code page, or ASCII)
};
using StoredNames = std::map<std::string, std::deque<StoredName>>;
StoredNames StoredZipNames(const ReadAt& read_at, std::uint64_t size) {
    constexpr std::size_t end_bytes = 22;
    constexpr std::size_t most_comment = 0xFFFF;
    const auto little = [](std::span<const std::uint8_t> bytes, std::size_t at, unsigned width) {
        std::uint32_t value = 0;
        for (unsigned i = width; i-- > 0;) {
            value = (value << 8) | bytes[at + i];
        }
        return value;
    };
    std::vector<std::uint8_t> tail(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, end_bytes + most_comment)));
    if (tail.size() < end_bytes || !read_at(size - tail.size(), tail)) {
        return {};
    }
    std::size_t end = tail.size() - end_bytes + 1;
    while (end-- > 0 && little(tail, end, 4) != 0x06054B50) {
    }
    if (end >= tail.size()) {
        return {};
    }
    const std::uint32_t count = little(tail, end + 10, 2);
    const std::uint32_t directory_size = little(tail, end + 12, 4);
    const std::uint32_t directory_offset = little(tail, end + 16, 4);
    if (count == 0xFFFF || directory_offset == 0xFFFFFFFF ||
        std::uint64_t{directory_offset} + directory_size > size) {
        return {};
    }
    std::vector<std::uint8_t> directory(directory_size);
    if (!read_at(directory_offset, directory)) {
        return {};
    }
    constexpr std::size_t entry_bytes = 46;
    std::vector<std::pair<std::uint32_t, StoredName>> stored;  // by their data's offset
    for (std::size_t at = 0; stored.size() < count;) {
        if (at + entry_bytes > directory.size() || little(directory, at, 4) != 0x02014B50) {
            return {};
        }
        const std::size_t name_length = little(directory, at + 28, 2);
        const std::size_t rest =
            name_length + little(directory, at + 30, 2) + little(directory, at + 32, 2);
        if (at + entry_bytes + rest > directory.size()) {
            return {};
        }
        const auto* name = reinterpret_cast<const char*>(directory.data() + at + entry_bytes);
        constexpr std::uint32_t utf8_flag = 0x800;
        stored.emplace_back(little(directory, at + 42, 4),
                            StoredName{std::string(name, name_length),
                                       (little(directory, at + 8, 2) & utf8_flag) != 0});
        at += entry_bytes + rest;
    }
    std::stable_sort(stored.begin(), stored.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    StoredNames names;
    for (auto& [offset, name] : stored) {
        std::string given = name.name;
        if (given.find('/') == std::string::npos) {
            std::replace(given.begin(), given.end(), '\\', '/');
        }
        names[given].push_back(std::move(name));
    }
    return names;
}

// The member whose header `entry` was just read from `in`, written to out with its name, mode,
// owner and times, and its data: `replacement` when there is one, else its own bytes. Of a
// zip archive, stored_names (StoredZipNames) give the name as stored.
Status CopyMember(archive* in, archive* out, archive_entry* entry,
                  const std::vector<std::uint8_t>* replacement, StoredNames& stored_names) {
    std::unique_ptr<archive_entry, decltype(Archive().archive_entry_free)> copy(
        Archive().archive_entry_clone(entry), Archive().archive_entry_free);
    if (!copy) {
        return Status::Failure(dos_general_failure);
    }
    bool plain_name = false;
    if ((Archive().archive_format(in) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP) {
        // The name as stored: a backslash stays one, never becoming a slash that would make
        // a name of a folder, or of the folder above, in the written archive.
        // Without the names as stored (a zip64 archive), a name that climbs is not written:
        // it may have been a backslash.
        const char* given = Archive().archive_entry_pathname(entry);
        const auto stored = given != nullptr ? stored_names.find(given) : stored_names.end();
        if (stored != stored_names.end() && !stored->second.empty()) {
            Archive().archive_entry_set_pathname(copy.get(), stored->second.front().name.c_str());
            plain_name = !stored->second.front().utf8;
            stored->second.pop_front();
        } else if (!stored_names.empty() || given == nullptr ||
                   ("/" + std::string(given) + "/").find("/../") != std::string::npos) {
            return Status::Failure(dos_general_failure);
        }
    }
    if ((Archive().archive_format(in) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_7ZIP &&
        Archive().archive_entry_filetype(entry) == AE_IFDIR) {
        // The 7-Zip reader gives a directory's name a "/" its archive does not store.
        std::string name = Archive().archive_entry_pathname(entry) != nullptr
                               ? Archive().archive_entry_pathname(entry)
                               : std::string();
        while (name.size() > 1 && name.back() == '/') {
            name.pop_back();
        }
        Archive().archive_entry_set_pathname(copy.get(), name.c_str());
    }
    const bool data = Archive().archive_entry_filetype(entry) == AE_IFREG &&
                      Archive().archive_entry_hardlink(entry) == nullptr;
    std::vector<std::uint8_t> bytes;
    std::string refusal;
    const std::vector<std::uint8_t>* held = replacement != nullptr ? replacement : &bytes;
    if (replacement == nullptr && data &&
        !ReadEntryData(in, compressed_image_limit, "member", bytes, refusal)) {
        return Status::Failure(dos_general_failure);
    }
    if (data) {
        Archive().archive_entry_set_size(copy.get(), static_cast<la_int64_t>(held->size()));
    }
    // A member without a name, or a link without its target, is no member the writers
    // take: the archive is not written anew.
    const char* name = Archive().archive_entry_pathname(copy.get());
    if (name == nullptr || *name == '\0' ||
        (Archive().archive_entry_filetype(copy.get()) == AE_IFLNK &&
         Archive().archive_entry_symlink(copy.get()) == nullptr)) {
        return Status::Failure(dos_general_failure);
    }
    // A zip name not flagged as UTF-8 is written without the flag, its bytes as they are.
    std::optional<ArchiveNames> as_stored;
    if (plain_name) {
        as_stored.emplace(false);
    }
    if (Archive().archive_write_header(out, copy.get()) < ARCHIVE_WARN) {
        return Status::Failure(dos_general_failure);
    }
    as_stored.reset();
    std::size_t done = 0;
    while (data && done < held->size()) {
        const la_ssize_t wrote =
            Archive().archive_write_data(out, held->data() + done, held->size() - done);
        if (wrote <= 0) {
            return Status::Failure(dos_general_failure);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (Archive().archive_write_finish_entry(out) < ARCHIVE_WARN) {
        return Status::Failure(dos_general_failure);
    }
    return {};
}

Status WriteAnew(archive* in, Sink& sink,
                 const std::map<std::size_t, std::vector<std::uint8_t>>& replaced,
                 StoredNames stored_names) {
    archive_entry* entry = nullptr;
    int header = Archive().archive_read_next_header(in, &entry);
    if ((header != ARCHIVE_OK && header != ARCHIVE_WARN) || !Writable(in)) {
        return Status::Failure(dos_general_failure);
    }
    const std::unique_ptr<archive, WriteCloser> out = WriterLike(in, sink);
    if (!out) {
        return Status::Failure(dos_general_failure);
    }
    for (std::size_t index = 0; header != ARCHIVE_EOF;
         ++index, header = Archive().archive_read_next_header(in, &entry)) {
        if (header != ARCHIVE_OK && header != ARCHIVE_WARN) {
            return Status::Failure(dos_general_failure);
        }
        const auto found = replaced.find(index);
        VELMO_TRY(CopyMember(in, out.get(), entry,
                             found != replaced.end() ? &found->second : nullptr, stored_names));
    }
    if (Archive().archive_write_close(out.get()) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    return {};
}

Status WriteCompressed(int filter, std::span<const std::uint8_t> bytes, Sink& sink) {
    std::unique_ptr<archive, WriteCloser> a(Archive().archive_write_new());
    if (!a || Archive().archive_write_add_filter(a.get(), filter) != ARCHIVE_OK ||
        Archive().archive_write_set_format_raw(a.get()) != ARCHIVE_OK ||
        Archive().archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    if (Archive().archive_write_open(a.get(), &sink, nullptr, WriteToSink, nullptr) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    std::unique_ptr<archive_entry, decltype(Archive().archive_entry_free)> entry(
        Archive().archive_entry_new(), Archive().archive_entry_free);
    Archive().archive_entry_set_pathname(entry.get(), "image");
    Archive().archive_entry_set_filetype(entry.get(), AE_IFREG);
    Archive().archive_entry_set_perm(entry.get(), 0644);
    Archive().archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    if (Archive().archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const la_ssize_t wrote =
            Archive().archive_write_data(a.get(), bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            return Status::Failure(dos_general_failure);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (Archive().archive_write_close(a.get()) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    return {};
}

}  // namespace

Status WriteRepairedArchive(int in_fd, int out_fd,
                            const std::map<std::size_t, std::vector<std::uint8_t>>& replaced) {
    const ArchiveNames names;
    std::unique_ptr<archive, ReadCloser> in = OpenFrom(in_fd, false);
    if (!in) {
        return Status::Failure(dos_general_failure);
    }
    Sink sink{.fd = out_fd};
    const off_t size = ::lseek(in_fd, 0, SEEK_END);
    const ReadAt read_at = [in_fd](std::uint64_t offset, std::span<std::uint8_t> bytes) {
        return durable::ReadAllAt(in_fd, bytes, offset);
    };
    return WriteAnew(
        in.get(), sink, replaced,
        size > 0 ? StoredZipNames(read_at, static_cast<std::uint64_t>(size)) : StoredNames{});
}

Status WriteRepairedArchive(std::span<const std::uint8_t> stored,
                            const std::map<std::size_t, std::vector<std::uint8_t>>& replaced,
                            std::vector<std::uint8_t>& out) {
    const ArchiveNames names;
    out.clear();
    std::unique_ptr<archive, ReadCloser> in = OpenMemory(stored, false);
    if (!in) {
        return Status::Failure(dos_general_failure);
    }
    Sink sink{.bytes = &out};
    const ReadAt read_at = [stored](std::uint64_t offset, std::span<std::uint8_t> bytes) {
        std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(),
                    bytes.begin());
        return true;
    };
    return WriteAnew(in.get(), sink, replaced, StoredZipNames(read_at, stored.size()));
}

Status WriteCompressedImage(int out_fd, int filter, std::span<const std::uint8_t> bytes) {
    const ArchiveNames names;
    Sink sink{.fd = out_fd};
    return WriteCompressed(filter, bytes, sink);
}

Status WriteCompressedImage(int filter, std::span<const std::uint8_t> bytes,
                            std::vector<std::uint8_t>& out) {
    const ArchiveNames names;
    out.clear();
    Sink sink{.bytes = &out};
    return WriteCompressed(filter, bytes, sink);
}

}  // namespace velmo
