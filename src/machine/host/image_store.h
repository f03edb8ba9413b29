// An attached disk image or block device: the one place where its bytes are read and changed.
// Sector writes of the BIOS disk and every change the file system makes come through Write.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "machine/host/unique_fd.h"
#include "machine/result.h"

namespace velmo {

class ImageStore {
public:
    // Opened for reading and writing when it can be (and read_only is false), else for reading.
    static Result<std::unique_ptr<ImageStore>> Open(std::string path, bool read_only);

    // An image held in memory, for tests and fuzzing; writable unless read_only.
    static std::unique_ptr<ImageStore> FromBytes(std::vector<std::uint8_t> bytes, bool read_only);
    // The bytes of an image held in memory.
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return memory_; }

    // Opens the same path afresh: another image may have been copied over it.
    Status Reopen();

    [[nodiscard]] std::uint64_t size_bytes() const { return size_bytes_; }
    [[nodiscard]] bool writable() const { return writable_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // The bytes read so far, over every reopen: what a pass costs the disk.
    [[nodiscard]] std::uint64_t bytes_read() const { return bytes_read_; }

    // Fails with 162 for bytes past the end or an I/O error.
    Status Read(std::uint64_t offset, std::span<std::uint8_t> bytes);
    // Fails with 150 when the image is write-protected, 162 past the end or on an I/O error.
    Status Write(std::uint64_t offset, std::span<const std::uint8_t> bytes);

private:
    ImageStore(std::string path, bool read_only) : path_(std::move(path)), read_only_(read_only) {}
    Status OpenFile();

    std::string path_;
    bool read_only_;
    UniqueFd fd_;
    bool in_memory_ = false;
    std::vector<std::uint8_t> memory_;
    bool writable_ = false;
    std::uint64_t size_bytes_ = 0;
    std::uint64_t bytes_read_ = 0;
};

}  // namespace velmo
