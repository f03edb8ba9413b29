// A FAT12, FAT16 or FAT32 file system inside a disk image, as DOS sees it. Every change goes
// through the image store; both FAT copies and the directory entry are kept consistent after
// every operation. Hostile images are ordinary input: every chain walk is bounded by the
// volume's cluster count, and a broken chain or a region past the image gives error 162.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "machine/host/bpb.h"
#include "machine/host/image_store.h"
#include "machine/host/volume.h"

namespace velmo {

class FatVolume final : public Volume, public std::enable_shared_from_this<FatVolume> {
public:
    // Fails when the FAT and root regions do not lie inside the image.
    static Result<std::shared_ptr<FatVolume>> Mount(ImageStore& image, std::uint64_t volume_offset,
                                                    const FatLayout& layout, bool read_only);

    Status Reopen() override { return {}; }
    Result<std::vector<VolumeEntry>> List(const DosPath& directory) override;
    Status CheckDirectory(const DosPath& directory) override;
    Result<std::uint8_t> GetAttr(const DosPath& path) override;
    Status SetAttr(const DosPath& path, std::uint8_t attribute) override;
    Result<std::unique_ptr<VolumeFile>> Open(const DosPath& path, OpenMode mode) override;
    // Makes the changes so far final: the image's transaction is committed.
    Status Commit() override { return image_.Commit(); }

    [[nodiscard]] const FatLayout& layout() const { return layout_; }

private:
    friend class FatFile;

    // A directory: the fixed root of FAT12 and FAT16, or a cluster chain.
    struct Directory {
        bool fixed_root = false;
        std::uint32_t cluster = 0;
        friend bool operator==(const Directory&, const Directory&) = default;
    };
    struct Entry {
        VolumeEntry shown;
        Directory parent;
        std::uint32_t first_cluster = 0;
        std::uint64_t entry_offset = 0;  // byte offset of the 32-byte entry in the image
    };

    FatVolume(ImageStore& image, std::uint64_t volume_offset, const FatLayout& layout,
              bool read_only);

    [[nodiscard]] std::uint32_t ClusterBytes() const;
    [[nodiscard]] std::uint64_t ClusterOffset(std::uint32_t cluster) const;
    [[nodiscard]] std::uint64_t SectorOffset(std::uint64_t sector) const;
    [[nodiscard]] bool IsDataCluster(std::uint32_t cluster) const;
    [[nodiscard]] bool IsEndOfChain(std::uint32_t value) const;
    [[nodiscard]] std::uint32_t EndOfChain() const;
    [[nodiscard]] bool Writable() const;

    Result<std::uint32_t> FatEntry(std::uint32_t cluster);
    Status SetFatEntry(std::uint32_t cluster, std::uint32_t value);
    Result<std::uint8_t*> FatByte(std::uint64_t byte_offset);
    Status WriteFatSector(std::uint32_t sector_in_fat);
    // The clusters of a chain, at most the volume's cluster count; complete is false when the
    // chain breaks (a free, bad or out-of-range entry, or a loop) before its end mark.
    Result<std::vector<std::uint32_t>> Chain(std::uint32_t first, bool& complete);
    // A free cluster, marked as the end of a chain; nothing when the disk is full.
    Result<std::optional<std::uint32_t>> AllocateCluster();
    Status FreeCluster(std::uint32_t cluster);
    Status AdjustFreeCount(int change);

    // The entries of a directory, read once per mount; the pointer holds until the next call.
    Result<const std::vector<Entry>*> ReadDirectory(const Directory& directory);
    Result<Directory> OpenDirectory(const DosPath& path);
    Result<Entry> Find(const DosPath& path);
    // Writes the attribute, first cluster, time stamp and size of the entry back.
    Status WriteEntry(const Entry& entry);
    [[nodiscard]] Directory RootDirectory() const;
    // Drops every cached FAT sector and directory when the image was rolled back since they
    // were read.
    void DropStaleCaches();

    ImageStore& image_;
    std::uint64_t volume_offset_;
    FatLayout layout_;
    bool read_only_;
    // The image's generation when the caches below were filled.
    std::uint64_t generation_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> fat_sectors_;
    std::uint32_t next_free_hint_ = 2;
    bool fs_info_valid_ = false;
    // Every directory read so far, and the directory each path led to: a directory is read
    // once per mount, not once for every file in it.
    std::map<std::pair<bool, std::uint32_t>, std::vector<Entry>> directories_;
    std::size_t cached_entry_count_ = 0;
    std::map<DosPath, Directory> directory_paths_;
    // The entry that first led to each subdirectory's cluster.
    std::map<std::uint32_t, std::uint64_t> directory_owners_;
};

}  // namespace velmo
