#include "machine/host/compressed_image.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace velmo {

namespace {

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

constexpr std::size_t read_block_bytes = 64 * 1024;

// The compressions read: those the library decodes itself.
void SupportBuiltInFilters(archive* a) {
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_zstd(a);
}

struct FdSource {
    int fd = -1;
    off_t at = 0;
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(read_block_bytes);
};

la_ssize_t ReadFromFd(archive* /*a*/, void* data, const void** buffer) {
    auto* source = static_cast<FdSource*>(data);
    for (;;) {
        const ssize_t got =
            ::pread(source->fd, source->block.data(), source->block.size(), source->at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got > 0) {
            source->at += got;
        }
        *buffer = source->block.data();
        return got;
    }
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

CompressedImage ReadCompressedImage(int fd, std::uint64_t limit) {
    CompressedImage result;
    FdSource source{.fd = fd};
    std::unique_ptr<archive, ReadCloser> a(archive_read_new());
    if (!a) {
        return result;
    }
    SupportBuiltInFilters(a.get());
    archive_read_support_format_raw(a.get());
    if (archive_read_open(a.get(), &source, nullptr, ReadFromFd, nullptr) != ARCHIVE_OK) {
        return result;
    }
    // Filter 0 is the decompressor nearest the data read; the last is the file itself.
    const int filters = archive_filter_count(a.get());
    if (filters < 2) {
        return result;
    }
    result.kind = CompressedImage::Kind::refused;
    result.filter = archive_filter_code(a.get(), 0);
    const char* name = archive_filter_name(a.get(), 0);
    result.filter_name = name != nullptr ? name : "compressed";
    if (filters > 2) {
        result.refusal = "compressed more than once: not read";
        return result;
    }
    archive_entry* entry = nullptr;
    if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
        const char* error = archive_error_string(a.get());
        result.refusal = std::string(result.filter_name) + " data that cannot be read" +
                         (error != nullptr ? std::string(": ") + error : std::string());
        return result;
    }
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> block(read_block_bytes);
    for (;;) {
        const la_ssize_t got = archive_read_data(a.get(), block.data(), block.size());
        if (got < 0) {
            const char* error = archive_error_string(a.get());
            result.refusal = std::string(result.filter_name) + " data that cannot be read" +
                             (error != nullptr ? std::string(": ") + error : std::string());
            return result;
        }
        if (got == 0) {
            break;
        }
        if (bytes.size() + static_cast<std::size_t>(got) > limit) {
            result.refusal = "holds more than " + std::to_string(limit) +
                             " bytes, the most a compressed image may hold: not read";
            return result;
        }
        bytes.insert(bytes.end(), block.begin(), block.begin() + got);
    }
    result.kind = CompressedImage::Kind::compressed;
    result.bytes = std::move(bytes);
    return result;
}

Status WriteCompressedImage(int out_fd, int filter, std::span<const std::uint8_t> bytes) {
    std::unique_ptr<archive, WriteCloser> a(archive_write_new());
    if (!a || archive_write_add_filter(a.get(), filter) != ARCHIVE_OK ||
        archive_write_set_format_raw(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    int fd = out_fd;
    if (archive_write_open(a.get(), &fd, nullptr, WriteToFd, nullptr) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), "image");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const la_ssize_t wrote =
            archive_write_data(a.get(), bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            return Status::Failure(dos_general_failure);
        }
        done += static_cast<std::size_t>(wrote);
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
        return Status::Failure(dos_general_failure);
    }
    return {};
}

}  // namespace velmo
