// What the three files of a FAT volume share: fat_volume.cpp mounts it and reads its
// directories, fat_table.cpp keeps its FAT and walks the chains, fat_file.cpp reads and writes an
// open file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "machine/host/fat_volume.h"
#include "machine/services.h"

namespace velmo {

namespace fat_internal {

inline constexpr auto sector_bytes = static_cast<std::uint32_t>(sector_size_bytes);

// The FSInfo sector of FAT32.
inline constexpr std::size_t fs_info_lead = 0;
inline constexpr std::size_t fs_info_structure = 484;
inline constexpr std::size_t fs_info_free_count = 488;
inline constexpr std::size_t fs_info_next_free = 492;
inline constexpr std::uint32_t fs_info_lead_signature = 0x41615252;
inline constexpr std::uint32_t fs_info_structure_signature = 0x61417272;
inline constexpr std::uint32_t fs_info_unknown = 0xFFFFFFFF;

}  // namespace fat_internal

// The clusters of an open file: at first those of the walk of its chain, shared with every
// file that starts at the same cluster; a copy of its own once the file changes them.
class FileChain {
public:
    FileChain() = default;
    FileChain(std::shared_ptr<const ChainClusters> shared, std::size_t length)
        : shared_(std::move(shared)), length_(length) {}

    [[nodiscard]] std::size_t size() const { return owned_ ? own_.size() : length_; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] std::uint32_t operator[](std::size_t index) const {
        return owned_ ? own_[index] : (*shared_)[index];
    }
    [[nodiscard]] std::uint32_t back() const { return (*this)[size() - 1]; }
    void push_back(std::uint32_t cluster) {
        Own();
        own_.push_back(cluster);
    }
    void resize(std::size_t length) {
        Own();
        own_.resize(length);
    }

private:
    void Own() {
        if (owned_) {
            return;
        }
        if (shared_) {
            own_.reserve(length_);
            for (std::size_t index = 0; index < length_; ++index) {
                own_.push_back((*shared_)[index]);
            }
        }
        shared_.reset();
        owned_ = true;
    }

    std::shared_ptr<const ChainClusters> shared_;
    std::size_t length_ = 0;
    std::vector<std::uint32_t> own_;
    bool owned_ = false;
};

// What an open file keeps of its last reads: the checks read a program's first bytes again and
// again, and a few blocks at the places its header names. The volume keeps the windows of
// closed files for the next ones.
struct FileWindows {
    static constexpr std::uint32_t window_bytes = 2048;
    struct Window {
        std::uint32_t start = 0;
        std::uint32_t length = 0;  // nothing kept when 0
        std::uint64_t used = 0;
        std::array<std::uint8_t, window_bytes> bytes;
    };
    std::array<Window, 2> windows;
    // The image's writes when they were filled: a write drops them.
    std::uint64_t writes = 0;
    std::uint64_t clock = 0;

    void Drop(std::uint64_t image_writes) {
        for (Window& window : windows) {
            window.length = 0;
        }
        writes = image_writes;
    }
};

class FatFile final : public VolumeFile {
public:
    FatFile(std::shared_ptr<FatVolume> volume, FatVolume::Entry entry, DosError write_error);
    ~FatFile() override;
    FatFile(const FatFile&) = delete;
    FatFile& operator=(const FatFile&) = delete;

    Status Load();
    Result<std::uint16_t> Read(std::span<std::uint8_t> buffer) override;
    Result<std::uint16_t> Write(std::span<const std::uint8_t> buffer) override;
    Status Seek(std::uint32_t position) override;
    Result<std::uint32_t> Length() override;
    Status Truncate() override;
    Status Close() override;

private:
    // The image was rolled back under the open file (a failed write undid the repair): what the
    // file knows of its clusters and entry is stale.
    Status CheckCurrent() const;
    Status CheckWritable() const;

    // Gives the file clusters up to the end byte, zero-filling what lies between the old size
    // and the end; returns the end the disk could give.
    Result<std::uint64_t> Extend(std::uint64_t end);

    // The window that holds the bytes [at, at + count), after the image's last write.
    const FileWindows::Window* KeptWindow(std::uint32_t at, std::uint32_t count);

    // The least recently used window filled with the bytes from at, as many as it holds up to
    // the file's or the chain's end, or the last ones before that end when at lies near it (the
    // checks read several blocks of a program's tail). Nothing when that cannot be read (a
    // cluster past the image's end, say): the bytes wanted are then read alone.
    const FileWindows::Window* FillWindow(std::uint32_t at, std::uint32_t count);

    // The file's bytes from at, one read of the image for each run of clusters that lie one
    // after the other on the disk.
    Status ReadBytes(std::uint32_t at, std::span<std::uint8_t> bytes);
    Status WriteBytes(std::uint32_t at, std::span<const std::uint8_t> bytes);

    // The file keeps the file system it was opened on, should the drive mount a new one.
    std::shared_ptr<FatVolume> volume_;
    FatVolume::Entry entry_;
    DosError write_error_;
    std::uint64_t generation_;
    FileChain chain_;
    std::unique_ptr<FileWindows> windows_;
    bool broken_ = false;
    bool written_ = false;
    std::uint32_t position_ = 0;
};

}  // namespace velmo
