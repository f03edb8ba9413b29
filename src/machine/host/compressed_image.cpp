#include "machine/host/compressed_image.h"
#include "machine/boot_layout.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "machine/host/archive_library.h"
#include "machine/host/bpb.h"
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

la_ssize_t WriteToFd(archive* /*a*/, void* data, const void* buffer, size_t length) {
    const int fd = *static_cast<int*>(data);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t wrote = ::write(fd, bytes + done, length - done);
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

namespace {

std::string ErrorOf(archive* a, const std::string& what) {
    const char* error = Archive().archive_error_string(a);
    return what + " that cannot be read" +
           (error != nullptr ? std::string(": ") + error : std::string());
}

// The data of the entry at hand, at most limit bytes; fails, telling why, when it cannot be read
// or is larger.
Result<std::vector<std::uint8_t>, HostError> ReadEntryData(archive* a, std::uint64_t limit,
                                                           const std::string& what) {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> block(read_block_bytes);
    for (;;) {
        const la_ssize_t got = Archive().archive_read_data(a, block.data(), block.size());
        if (got < 0) {
            return HostError{ErrorOf(a, what)};
        }
        if (got == 0) {
            return bytes;
        }
        if (bytes.size() + static_cast<std::size_t>(got) > limit) {
            return HostError{what + " holds more than " + std::to_string(limit) +
                             " bytes, the most velmo reads of one: not read"};
        }
        bytes.insert(bytes.end(), block.begin(), block.begin() + got);
    }
}

// A member's name as stored, as UTF-8 text that can go to a terminal line and the report:
// bytes that are no such text, and control characters, become '?'.
std::string MemberName(archive_entry* entry) {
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
        if (length == 0) {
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

std::unique_ptr<archive, ReadCloser> OpenFrom(int fd, bool raw_only) {
    if (!MayBePacked(fd) || !Archive().loaded) {
        return nullptr;
    }
    std::unique_ptr<archive, ReadCloser> a(Archive().archive_read_new());
    if (!a || ::lseek(fd, 0, SEEK_SET) != 0) {
        return nullptr;
    }
    SupportBuiltInFilters(a.get());
    if (!raw_only) {
        Archive().archive_read_support_format_zip(a.get());
        Archive().archive_read_support_format_7zip(a.get());
        Archive().archive_read_support_format_tar(a.get());
        Archive().archive_read_support_format_gnutar(a.get());
        Archive().archive_read_support_format_lha(a.get());
    }
    Archive().archive_read_support_format_raw(a.get());
    if (Archive().archive_read_open_fd(a.get(), fd, read_block_bytes) != ARCHIVE_OK) {
        return nullptr;
    }
    return a;
}

// The file as one compressed stream, its header read (header is what the read returned) and
// its filters counted: the image it holds, or why it is refused.
CompressedImage ReadStream(archive* a, int filters, int header, std::uint64_t limit,
                           CompressedImage result) {
    result.kind = CompressedImage::Kind::refused;
    if (filters > 2) {
        result.refusal = "compressed more than once: not read";
        return result;
    }
    if (header != ARCHIVE_OK) {
        result.refusal = ErrorOf(a, result.filter_name + " data");
        return result;
    }
    auto image = ReadEntryData(a, limit, "the image");
    if (!image.ok()) {
        result.refusal = image.error().text;
        return result;
    }
    result.bytes = std::move(image.value());
    result.kind = CompressedImage::Kind::compressed;
    return result;
}

// An archive, entry its first member's header (header is what its read returned): the disk image
// member asked for (0 for the first) read, the other members named, or why none is read.
CompressedImage ReadImageMember(archive* a, archive_entry* entry, int header, std::uint64_t limit,
                                unsigned member, CompressedImage result) {
    result.format_name = FormatName(Archive().archive_format(a));
    result.kind = CompressedImage::Kind::refused;
    bool chosen = false;
    unsigned images = 0;
    const unsigned wanted = member == 0 ? 1 : member;
    std::vector<std::uint8_t> bytes;
    const std::string what = "a " + result.format_name + " archive";
    for (int next = header; next != ARCHIVE_EOF;
         next = Archive().archive_read_next_header(a, &entry)) {
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) {
            result.refusal = ErrorOf(a, what);
            return result;
        }
        const std::string name = MemberName(entry);
        const auto type = Archive().archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            continue;
        }
        if (type != AE_IFREG) {
            result.not_scanned.push_back(name);
            continue;
        }
        auto read = ReadEntryData(a, limit, name);
        if (!read.ok()) {
            std::string named = name;
            named += " (";
            named += read.error().text;
            named += ")";
            result.not_scanned.push_back(std::move(named));
            continue;
        }
        bytes = std::move(read.value());
        if (!LooksLikeDiskImage(bytes.size(), bytes)) {
            result.not_scanned.push_back(name);
            continue;
        }
        ++images;
        if (images != wanted) {
            result.other_images.push_back(name);
            result.other_numbers.push_back(images);
            continue;
        }
        chosen = true;
        result.member = name;
        result.member_number = images;
        result.bytes = std::move(bytes);
        bytes.clear();
    }
    if (!chosen && member > images && images > 0) {
        result.refusal = "a " + result.format_name + " archive without image member " +
                         std::to_string(member) + " (it holds " + std::to_string(images) + ")";
        return result;
    }
    if (!chosen) {
        result.refusal = "a " + result.format_name + " archive with no disk image among its " +
                         "members" +
                         (result.not_scanned.empty()
                              ? std::string()
                              : " (" + Listed(result.not_scanned) + "), which were not scanned");
        return result;
    }
    result.kind = CompressedImage::Kind::archived;
    return result;
}

}  // namespace

CompressedImage ReadCompressedImage(int fd, std::uint64_t limit, unsigned member) {
    CompressedImage result;
    std::unique_ptr<archive, ReadCloser> a = OpenFrom(fd, false);
    if (!a) {
        return result;
    }
    archive_entry* entry = nullptr;
    int header = Archive().archive_read_next_header(a.get(), &entry);
    if (header == ARCHIVE_EOF && Archive().archive_filter_count(a.get()) >= 2) {
        // Compressed zeros read as an empty tar archive: an image of zeros is no archive.
        a = OpenFrom(fd, true);
        if (!a) {
            return result;
        }
        header = Archive().archive_read_next_header(a.get(), &entry);
    }
    // Filter 0 is the decompressor nearest the data read; the last is the file itself.
    const int filters = Archive().archive_filter_count(a.get());
    if (filters >= 2) {
        result.filter = Archive().archive_filter_code(a.get(), 0);
        const char* name = Archive().archive_filter_name(a.get(), 0);
        result.filter_name = name != nullptr ? name : "compressed";
    }
    const bool raw = header == ARCHIVE_OK && (Archive().archive_format(a.get()) &
                                              ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW;
    if (header != ARCHIVE_OK || raw) {
        if (filters < 2) {
            return result;
        }
        return ReadStream(a.get(), filters, header, limit, std::move(result));
    }
    return ReadImageMember(a.get(), entry, header, limit, member, std::move(result));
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

}  // namespace

ArchiveContents ReadArchiveMembers(int fd, bool keep_bytes, std::uint64_t limit) {
    ArchiveContents contents;
    std::unique_ptr<archive, ReadCloser> a = OpenFrom(fd, false);
    if (!a) {
        return contents;
    }
    archive_entry* entry = nullptr;
    int header = Archive().archive_read_next_header(a.get(), &entry);
    const int base = Archive().archive_format(a.get()) & ARCHIVE_FORMAT_BASE_MASK;
    // An empty zip or 7-Zip archive is one; an empty tar archive is zeros, as a blank disk
    // image is, and is taken for the image.
    const bool empty = header == ARCHIVE_EOF && Archive().archive_filter_count(a.get()) < 2 &&
                       (base == ARCHIVE_FORMAT_ZIP || base == ARCHIVE_FORMAT_7ZIP);
    if (!empty && ((header != ARCHIVE_OK && header != ARCHIVE_WARN) || base == ARCHIVE_FORMAT_RAW ||
                   base == 0)) {
        // No archive (a compressed image, a plain one), or one whose first member is damaged:
        // ReadCompressedImage tells which.
        return contents;
    }
    contents.archive = true;
    contents.format_name = FormatName(Archive().archive_format(a.get()));
    contents.writable = Writable(a.get());
    const std::string what = "a " + contents.format_name + " archive";
    std::uint64_t kept = 0;
    std::vector<std::uint8_t> bytes;
    for (int next = header; next != ARCHIVE_EOF;
         next = Archive().archive_read_next_header(a.get(), &entry)) {
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) {
            contents.refusal = ErrorOf(a.get(), what);
            contents.complete = false;
            return contents;
        }
        ArchiveMember member;
        member.name = MemberName(entry);
        member.mode = Archive().archive_entry_mode(entry);
        member.modified = Archive().archive_entry_mtime(entry);
        const auto type = Archive().archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            member.components = PathComponents(member.name);
            member.kind = member.components.empty() ? ArchiveMember::Kind::other
                                                    : ArchiveMember::Kind::directory;
            member.refusal = "no plain path";
            contents.members.push_back(std::move(member));
            continue;
        }
        if (type != AE_IFREG || Archive().archive_entry_hardlink(entry) != nullptr) {
            member.refusal = "no regular file";
            contents.members.push_back(std::move(member));
            continue;
        }
        auto read = ReadEntryData(a.get(), limit, "the member");
        if (!read.ok()) {
            member.refusal = read.error().text;
            contents.complete = false;
            contents.members.push_back(std::move(member));
            continue;
        }
        bytes = std::move(read.value());
        member.size = bytes.size();
        if (LooksLikeDiskImage(bytes.size(), bytes)) {
            member.kind = ArchiveMember::Kind::image;
            member.image_number = ++contents.images;
            contents.members.push_back(std::move(member));
            continue;
        }
        member.components = PathComponents(member.name);
        if (member.components.empty()) {
            member.refusal = "no plain path";
        } else if (keep_bytes && kept + bytes.size() > limit) {
            member.components.clear();
            member.refusal =
                "past the " + std::to_string(limit) + " bytes velmo holds of an archive's members";
        } else {
            member.kind = ArchiveMember::Kind::file;
            member.packed = HoldsPackedData(bytes);
            if (keep_bytes) {
                kept += bytes.size();
                member.bytes = std::move(bytes);
                bytes.clear();
            }
        }
        contents.members.push_back(std::move(member));
    }
    return contents;
}

Status WriteRepairedArchive(int in_fd, int out_fd,
                            const std::map<std::size_t, std::vector<std::uint8_t>>& replaced) {
    std::unique_ptr<archive, ReadCloser> in = OpenFrom(in_fd, false);
    if (!in) {
        return Status::Failure(dos_general_failure);
    }
    archive_entry* entry = nullptr;
    int header = Archive().archive_read_next_header(in.get(), &entry);
    if ((header != ARCHIVE_OK && header != ARCHIVE_WARN) || !Writable(in.get())) {
        return Status::Failure(dos_general_failure);
    }
    // Outlives the writer: freeing a writer that failed still writes what it holds.
    int fd = out_fd;
    std::unique_ptr<archive, WriteCloser> out(Archive().archive_write_new());
    if (!out || Archive().archive_write_set_format(out.get(), Archive().archive_format(in.get())) !=
                    ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    // A tar archive is padded to its blocks as tar writes it; a zip or 7-Zip archive is not.
    if ((Archive().archive_format(in.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_TAR &&
        Archive().archive_write_set_bytes_in_last_block(out.get(), 1) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    if (Archive().archive_filter_count(in.get()) == 2 &&
        Archive().archive_write_add_filter(out.get(), Archive().archive_filter_code(in.get(), 0)) !=
            ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    if (Archive().archive_write_open(out.get(), &fd, nullptr, WriteToFd, nullptr) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t index = 0; header != ARCHIVE_EOF;
         ++index, header = Archive().archive_read_next_header(in.get(), &entry)) {
        if (header != ARCHIVE_OK && header != ARCHIVE_WARN) {
            return Status::Failure(dos_general_failure);
        }
        std::unique_ptr<archive_entry, decltype(Archive().archive_entry_free)> copy(
            Archive().archive_entry_clone(entry), Archive().archive_entry_free);
        if (!copy) {
            return Status::Failure(dos_general_failure);
        }
        if ((Archive().archive_format(in.get()) & ARCHIVE_FORMAT_BASE_MASK) ==
                ARCHIVE_FORMAT_7ZIP &&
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
        const auto found = replaced.find(index);
        const std::vector<std::uint8_t>* held = &bytes;
        if (found != replaced.end()) {
            held = &found->second;
        } else if (data) {
            // A member that cannot be read again is no archive that can be written anew.
            auto read = ReadEntryData(in.get(), compressed_image_limit, "member");
            if (!read.ok()) {
                return Status::Failure(dos_general_failure);
            }
            bytes = std::move(read.value());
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
        if (Archive().archive_write_header(out.get(), copy.get()) < ARCHIVE_WARN) {
            return Status::Failure(dos_general_failure);
        }
        std::size_t done = 0;
        while (data && done < held->size()) {
            const la_ssize_t wrote =
                Archive().archive_write_data(out.get(), held->data() + done, held->size() - done);
            if (wrote <= 0) {
                return Status::Failure(dos_general_failure);
            }
            done += static_cast<std::size_t>(wrote);
        }
        if (Archive().archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
            return Status::Failure(dos_general_failure);
        }
        bytes.clear();
    }
    if (Archive().archive_write_close(out.get()) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    return {};
}

Status WriteCompressedImage(int out_fd, int filter, std::span<const std::uint8_t> bytes) {
    // Outlives the writer: freeing a writer that failed still writes what it holds.
    int fd = out_fd;
    std::unique_ptr<archive, WriteCloser> a(Archive().archive_write_new());
    if (!a || Archive().archive_write_add_filter(a.get(), filter) != ARCHIVE_OK ||
        Archive().archive_write_set_format_raw(a.get()) != ARCHIVE_OK ||
        Archive().archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    if (Archive().archive_write_open(a.get(), &fd, nullptr, WriteToFd, nullptr) != ARCHIVE_OK) {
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

}  // namespace velmo
