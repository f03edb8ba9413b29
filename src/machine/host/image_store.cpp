#include "machine/host/image_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmo {

namespace {

// Moves length bytes by repeated calls of step(bytes done so far), as pread and pwrite may move
// fewer than asked; an error or a move of nothing is an I/O error.
template <typename Step>
Status Transfer(std::size_t length, Step step) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t count = step(done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return Status::Failure(dos_general_failure);
        }
        done += static_cast<std::size_t>(count);
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<ImageStore>> ImageStore::Open(std::string path, bool read_only) {
    std::unique_ptr<ImageStore> store(new ImageStore(std::move(path), read_only));
    VELMO_TRY(store->OpenFile());
    return store;
}

std::unique_ptr<ImageStore> ImageStore::FromBytes(std::vector<std::uint8_t> bytes, bool read_only) {
    std::unique_ptr<ImageStore> store(new ImageStore("(memory)", read_only));
    store->in_memory_ = true;
    store->size_bytes_ = bytes.size();
    store->memory_ = std::move(bytes);
    store->writable_ = !read_only;
    return store;
}

Status ImageStore::OpenFile() {
    UniqueFd fd;
    writable_ = false;
    if (!read_only_) {
        fd = UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
        writable_ = fd.valid();
    }
    if (!fd.valid()) {
        fd = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    }
    if (!fd.valid()) {
        return Status::Failure(dos_drive_not_ready);
    }
    // A block device tells its size by the end it seeks to, as an image file does.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) {
        return Status::Failure(dos_drive_not_ready);
    }
    size_bytes_ = static_cast<std::uint64_t>(end);
    fd_ = std::move(fd);
    return {};
}

Status ImageStore::Reopen() {
    if (in_memory_) {
        return {};
    }
    return OpenFile();
}

Status ImageStore::Read(std::uint64_t offset, std::span<std::uint8_t> bytes) {
    if (offset > size_bytes_ || bytes.size() > size_bytes_ - offset) {
        return Status::Failure(dos_general_failure);
    }
    bytes_read_ += bytes.size();
    if (in_memory_) {
        std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(offset), bytes.size(),
                    bytes.begin());
        return {};
    }
    return Transfer(bytes.size(), [&](std::size_t done) {
        return ::pread(fd_.get(), bytes.data() + done, bytes.size() - done,
                       static_cast<off_t>(offset + done));
    });
}

Status ImageStore::Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (!writable_) {
        return Status::Failure(dos_write_protected);
    }
    if (offset > size_bytes_ || bytes.size() > size_bytes_ - offset) {
        return Status::Failure(dos_general_failure);
    }
    if (in_memory_) {
        std::copy(bytes.begin(), bytes.end(),
                  memory_.begin() + static_cast<std::ptrdiff_t>(offset));
        return {};
    }
    return Transfer(bytes.size(), [&](std::size_t done) {
        return ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(offset + done));
    });
}

}  // namespace velmo
