// A FAT12, FAT16 or FAT32 file system inside a disk image, as DOS sees it. Every change goes
// through the image store; both FAT copies and the directory entry are kept consistent after
// every operation. Hostile images are ordinary input: a chain is walked as far as the file's
// size needs and one cluster more (a directory's as far as its 65536 entries need), each chain
// once however many entries share it, and a broken chain or a region past the image gives
// error 162.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "machine/host/bpb.h"
#include "machine/host/image_store.h"
#include "machine/host/volume.h"

namespace velmo {

// The clusters of a walk of a chain, in order: while they lie in a few runs one after the other
// on the disk (most files do), only those runs, held in place; past that, every cluster in
// pieces (a walk of the largest file holds millions: it grows in pieces, never copied to a
// larger block). A walk of a file of few runs costs no block of its own.
class ChainClusters {
public:
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] std::uint32_t operator[](std::size_t index) const {
        if (rest_) {
            return (*rest_)[index];
        }
        for (std::uint32_t run = 0;; ++run) {
            if (index < runs_[run].count) {
                return runs_[run].start + static_cast<std::uint32_t>(index);
            }
            index -= runs_[run].count;
        }
    }
    void push_back(std::uint32_t cluster) {
        if (rest_) {
            rest_->push_back(cluster);
        } else if (run_count_ != 0 &&
                   cluster - runs_[run_count_ - 1].start == runs_[run_count_ - 1].count) {
            ++runs_[run_count_ - 1].count;
        } else if (run_count_ < in_place_runs) {
            runs_[run_count_++] = Run{cluster, 1};
        } else {
            Spill();
            rest_->push_back(cluster);
        }
        ++size_;
    }

private:
    // Clusters start, start + 1, ... start + count - 1.
    struct Run {
        std::uint32_t start = 0;
        std::uint32_t count = 0;
    };
    // Every cluster of the runs moved to the pieces.
    void Spill() {
        rest_ = std::make_unique<std::deque<std::uint32_t>>();
        for (std::uint32_t run = 0; run < run_count_; ++run) {
            for (std::uint32_t step = 0; step < runs_[run].count; ++step) {
                rest_->push_back(runs_[run].start + step);
            }
        }
    }

    static constexpr std::uint32_t in_place_runs = 4;
    std::array<Run, in_place_runs> runs_{};
    // Behind a pointer: a walk of a file of few runs stays small (a run keeps one per file).
    std::unique_ptr<std::deque<std::uint32_t>> rest_;
    // A chain holds fewer clusters than a FAT32 volume can have (2^28).
    std::uint32_t size_ = 0;
    std::uint32_t run_count_ = 0;
};

struct FileWindows;

class FatVolume final : public Volume, public std::enable_shared_from_this<FatVolume> {
public:
    ~FatVolume() override;
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;

    // Fails when the FAT and root regions do not lie inside the image.
    static Result<std::shared_ptr<FatVolume>> Mount(ImageStore& image, std::uint64_t volume_offset,
                                                    const FatLayout& layout, bool read_only);

    Status Reopen() override { return {}; }
    Result<std::vector<VolumeEntry>> List(const DosPath& directory) override;
    Status CheckDirectory(const DosPath& directory) override;
    bool HoldsMoreThanListed(const DosPath& directory) override;
    Result<std::uint8_t> GetAttr(const DosPath& path) override;
    Status SetAttr(const DosPath& path, std::uint8_t attribute) override;
    Result<std::unique_ptr<VolumeFile>> Open(const DosPath& path, OpenMode mode) override;
    // Makes the changes so far final: the image's transaction is committed.
    Status Commit() override { return image_.Commit(); }

    [[nodiscard]] const FatLayout& layout() const { return layout_; }
    // The FAT entries the chain walks have read since the mount: what they cost.
    [[nodiscard]] std::uint64_t links_followed() const { return links_followed_; }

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
    [[nodiscard]] bool IsDataCluster(std::uint32_t cluster) const {
        return cluster >= 2 && cluster <= layout_.cluster_count + 1;
    }
    [[nodiscard]] bool IsEndOfChain(std::uint32_t value) const {
        switch (layout_.type) {
            case FatType::fat12:
                return value >= 0xFF8;
            case FatType::fat16:
                return value >= 0xFFF8;
            case FatType::fat32:
                return value >= 0x0FFFFFF8;
        }
        return true;
    }
    [[nodiscard]] std::uint32_t EndOfChain() const;
    [[nodiscard]] bool Writable() const;

    // How a walk of a chain stopped.
    enum class ChainEnd : std::uint8_t {
        marked,  // at the end-of-chain mark
        broken,  // at a free, bad or out-of-range entry, or before a cluster met a second time
        open,    // at the length it was asked for: the chain goes on
    };
    // The clusters of a chain from its first one, as far as it has been walked. A walk of the
    // largest file holds millions: they grow in pieces, never copied to a larger block.
    struct ChainWalk {
        ChainClusters clusters;
        ChainEnd end = ChainEnd::open;
        std::uint32_t next = 0;     // where an open walk goes on
        std::uint32_t highest = 0;  // the highest of its clusters
    };

    Result<std::uint32_t> FatEntry(std::uint32_t cluster);
    // The entry from the FAT held whole (the common case), read in place; false when the FAT
    // is not held whole or the entry lies past its end (FatEntry then tells).
    bool WholeFatEntry(std::uint32_t cluster, std::uint32_t& value) const {
        if (fat_whole_ == nullptr) {
            return false;
        }
        const std::uint64_t fat_bytes = fat_whole_bytes_;
        switch (layout_.type) {
            case FatType::fat12: {
                const std::uint64_t at = cluster + cluster / 2;
                if (at + 1 >= fat_bytes) {
                    return false;
                }
                const auto pair =
                    static_cast<std::uint32_t>(fat_whole_[at] | (fat_whole_[at + 1] << 8));
                value = (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
                return true;
            }
            case FatType::fat16: {
                const std::uint64_t at = static_cast<std::uint64_t>(cluster) * 2;
                if (at + 1 >= fat_bytes) {
                    return false;
                }
                value = static_cast<std::uint32_t>(fat_whole_[at] | (fat_whole_[at + 1] << 8));
                return true;
            }
            case FatType::fat32: {
                const std::uint64_t at = static_cast<std::uint64_t>(cluster) * 4;
                if (at + 3 >= fat_bytes) {
                    return false;
                }
                value = (static_cast<std::uint32_t>(fat_whole_[at]) |
                         static_cast<std::uint32_t>(fat_whole_[at + 1]) << 8 |
                         static_cast<std::uint32_t>(fat_whole_[at + 2]) << 16 |
                         static_cast<std::uint32_t>(fat_whole_[at + 3]) << 24) &
                        0x0FFFFFFF;
                return true;
            }
        }
        return false;
    }
    Status SetFatEntry(std::uint32_t cluster, std::uint32_t value);
    // The byte of the first FAT at the offset, in the piece of the FAT that holds it.
    Result<std::uint8_t*> FatByte(std::uint64_t byte_offset);
    Status WriteFatSector(std::uint32_t sector_in_fat);
    [[nodiscard]] std::uint64_t FatBytes() const;
    // The FAT whole, or the size of its pieces when it is too large for that.
    [[nodiscard]] std::uint64_t FatPieceBytes() const;
    // Drops the kept pieces of the FAT when there are many: called before any pointer into them
    // is taken.
    void TrimFatPieces();
    void DropFatPieces();
    // The chain from `first`, walked until it ends or holds `length` clusters. A walk is kept
    // per first cluster until the FAT changes: another entry that starts there takes it as it
    // is, or has it go on from where it stopped, and it may hold more than `length` clusters.
    Result<std::shared_ptr<const ChainWalk>> Chain(std::uint32_t first, std::size_t length);
    // Makes the walk's clusters the marked ones of on_walk_.
    void MarkWalk(const std::shared_ptr<ChainWalk>& walk);
    void DropChains();
    // A free cluster, marked as the end of a chain; nothing when the disk is full.
    Result<std::optional<std::uint32_t>> AllocateCluster();
    Status FreeCluster(std::uint32_t cluster);
    Status AdjustFreeCount(int change);

    // The entries of a directory, read once per mount; the pointer holds until the next call.
    Result<const std::vector<Entry>*> ReadDirectory(const Directory& directory);
    // The places of the directory's entries (offset and bytes): the fixed root's sectors, or its
    // clusters. Adjacent ones are read together, up to 64 KiB at a time; one past the image's end
    // stays apart, so that what lies before it is read as far as the directory goes.
    Result<std::vector<std::pair<std::uint64_t, std::uint32_t>>> DirectoryRegions(
        const Directory& directory);
    Result<Directory> OpenDirectory(const DosPath& path);
    // The entry the path names; the pointer holds until the directories read are dropped.
    Result<const Entry*> Find(const DosPath& path);
    // The first entry of the directory read as `listed` that has the name and is no volume
    // label, or nullptr.
    const Entry* Named(const Directory& directory, const std::vector<Entry>& listed,
                       const std::string& name);
    // Writes the attribute, first cluster, time stamp and size of the entry back.
    Status WriteEntry(const Entry& entry);
    [[nodiscard]] Directory RootDirectory() const;
    // The windows an open file keeps of its reads, empty, and back when it is closed.
    std::unique_ptr<FileWindows> TakeWindows();
    void GiveBackWindows(std::unique_ptr<FileWindows> windows);
    // Drops every cached FAT sector and directory when the image was rolled back since they
    // were read.
    void DropStaleCaches();

    ImageStore& image_;
    std::uint64_t volume_offset_;
    FatLayout layout_;
    bool read_only_;
    // The image's generation when the caches below were filled.
    std::uint64_t generation_;
    // The first FAT as read so far, by piece (an empty piece is not read yet).
    std::vector<std::vector<std::uint8_t>> fat_pieces_;
    std::size_t fat_pieces_held_ = 0;
    // The bytes of the FAT when it is read whole, in its one piece; nullptr when not.
    const std::uint8_t* fat_whole_ = nullptr;
    std::uint64_t fat_whole_bytes_ = 0;
    std::uint32_t next_free_hint_ = 2;
    bool fs_info_valid_ = false;
    std::uint64_t links_followed_ = 0;
    // The chains walked since the FAT last changed, by first cluster, and their clusters in all.
    // A table of open addressing, at most half full: one block for all of them.
    class ChainTable {
    public:
        // The walk kept for the first cluster; nullptr when there is none yet, to be set.
        ChainWalk*& operator[](std::uint32_t first);
        // A new walk, held by the table's pool of walks (one block for many of them).
        ChainWalk* NewWalk();
        // The walk, kept alive by what holds it while anyone still reads it.
        [[nodiscard]] std::shared_ptr<ChainWalk> Share(ChainWalk* walk) const;
        // Keeps a walk of an earlier pool for the first cluster.
        void Keep(std::uint32_t first, std::shared_ptr<ChainWalk> walk);
        void clear();

    private:
        // A place of the table: small, so that the table stays in the processor's caches.
        struct Slot {
            std::uint32_t first = 0;
            std::uint32_t walk = 0;  // the place in walks_ and 1, 0 for an empty slot
        };
        [[nodiscard]] std::size_t Place(std::uint32_t first) const;
        std::vector<Slot> slots_;
        unsigned bits_ = 0;
        // The walks in the order their first clusters were met.
        std::vector<ChainWalk*> walks_;
        // Where the walks live: blocks, each filled no further than its room, so that no walk
        // ever moves.
        struct Pool {
            std::vector<std::vector<ChainWalk>> blocks;
        };
        std::shared_ptr<Pool> pool_;
        // The walk Keep was given, and the pool it lives in.
        std::shared_ptr<ChainWalk> kept_;
    };
    ChainTable chains_;
    std::size_t chain_clusters_ = 0;
    // One bit per cluster: set for the clusters of marked_walk_, so that a walk that meets one
    // of its own clusters again knows it at once.
    std::vector<std::uint64_t> on_walk_;
    [[nodiscard]] bool OnWalk(std::uint32_t cluster) const {
        return ((on_walk_[cluster / 64] >> (cluster % 64)) & 1U) != 0;
    }
    void SetOnWalk(std::uint32_t cluster) {
        on_walk_[cluster / 64] |= std::uint64_t{1} << (cluster % 64);
    }
    void ClearOnWalk(std::uint32_t cluster) {
        on_walk_[cluster / 64] &= ~(std::uint64_t{1} << (cluster % 64));
    }
    std::shared_ptr<ChainWalk> marked_walk_;
    // Every directory read so far, and the directory each path led to: a directory is read
    // once per mount, not once for every file in it.
    std::map<std::pair<bool, std::uint32_t>, std::vector<Entry>> directories_;
    // The names of the long directories among them: a hash table of the places of the first
    // entry of each name.
    struct NameIndex {
        std::vector<std::uint32_t> slots;
        // Whether each entry is the first of its name.
        std::vector<bool> first_of_name;
        // The place of the entry found last: the walk asks for the files in the listing's order.
        std::size_t last_found = 0;
    };
    std::map<std::pair<bool, std::uint32_t>, NameIndex> name_indexes_;
    std::size_t cached_entry_count_ = 0;
    // The directories read so far that hold more entries than DOS reads of one.
    std::set<std::pair<bool, std::uint32_t>> cut_directories_;
    std::map<DosPath, Directory> directory_paths_;
    // The entry the last search by path found: the file phase asks for a file's attribute, then
    // opens it.
    struct FoundEntry {
        DosPath path;
        Directory parent;
        const std::vector<Entry>* entries = nullptr;  // the directory's; nullptr: nothing kept
        std::size_t index = 0;                        // in the directory's entries
    };
    FoundEntry last_found_;
    // The directory read last, from directories_ (nullptr: none kept).
    std::pair<bool, std::uint32_t> last_directory_key_;
    const std::vector<Entry>* last_directory_ = nullptr;
    // The directory the parent of the last path searched for led to.
    std::optional<std::pair<DosPath, Directory>> last_parent_;
    std::vector<std::unique_ptr<FileWindows>> spare_windows_;
    // The entry that first led to each subdirectory's cluster.
    std::map<std::uint32_t, std::uint64_t> directory_owners_;
};

}  // namespace velmo
