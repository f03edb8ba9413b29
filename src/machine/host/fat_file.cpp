// An open file of a FAT volume: its reads and writes, its clusters and the windows of its reads.
#include <algorithm>
#include <array>
#include <ctime>

#include "machine/host/fat_volume.h"
#include "machine/host/fat_volume_internal.h"
#include "machine/host/folder_volume.h"

namespace velmo {

namespace {

// The windows of closed files a mount keeps for the next ones.
constexpr std::size_t spare_windows_kept = 4;

}  // namespace

FatFile::FatFile(std::shared_ptr<FatVolume> volume, FatVolume::Entry entry, DosError write_error)
    : volume_(std::move(volume)),
      entry_(std::move(entry)),
      write_error_(write_error),
      generation_(volume_->image_.generation()),
      windows_(volume_->TakeWindows()) {}

FatFile::~FatFile() {
    volume_->GiveBackWindows(std::move(windows_));
}

Status FatFile::Load() {
    const std::uint32_t cluster_bytes = volume_->ClusterBytes();
    if (entry_.first_cluster != 0) {
        if (!volume_->IsDataCluster(entry_.first_cluster)) {
            broken_ = true;
            return {};
        }
        // The chain is walked as far as the size needs, and one cluster more: a sound chain
        // ends there. One that goes on may loop through the whole volume.
        const std::size_t needed = static_cast<std::size_t>(
            (static_cast<std::uint64_t>(entry_.shown.size_bytes) + cluster_bytes - 1) /
            cluster_bytes);
        VELMO_ASSIGN_OR_RETURN(const std::shared_ptr<const FatVolume::ChainWalk> walk,
                               volume_->Chain(entry_.first_cluster, needed + 1));
        const std::size_t length = std::min(walk->clusters.size(), needed + 1);
        chain_ = FileChain(std::shared_ptr<const ChainClusters>(walk, &walk->clusters), length);
        // A chain that runs on past what the size needs is damaged too: its tail may be
        // another file's, or loop.
        broken_ = walk->end != FatVolume::ChainEnd::marked || walk->clusters.size() > length;
    }
    // A size past the chain's end is a damaged entry too: a write there would give the file
    // clusters whose old contents it then claims as its own.
    if (entry_.shown.size_bytes > static_cast<std::uint64_t>(chain_.size()) * cluster_bytes) {
        broken_ = true;
    }
    return {};
}

Result<std::uint16_t> FatFile::Read(std::span<std::uint8_t> buffer) {
    VELMO_TRY(CheckCurrent());
    const std::uint32_t size = entry_.shown.size_bytes;
    if (position_ >= size) {
        return static_cast<std::uint16_t>(0);
    }
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.size(), size - position_));
    const std::span<std::uint8_t> wanted = buffer.first(count);
    const bool fits = count <= FileWindows::window_bytes;
    const FileWindows::Window* window = fits ? KeptWindow(position_, count) : nullptr;
    if (window == nullptr && fits) {
        window = FillWindow(position_, count);
    }
    if (window != nullptr) {
        std::copy_n(window->bytes.begin() + (position_ - window->start), count, wanted.begin());
    } else {
        VELMO_TRY(ReadBytes(position_, wanted));
    }
    position_ += count;
    return static_cast<std::uint16_t>(count);
}

Result<std::uint16_t> FatFile::Write(std::span<const std::uint8_t> buffer) {
    VELMO_TRY(CheckCurrent());
    VELMO_TRY(CheckWritable());
    const std::uint64_t wanted_end = static_cast<std::uint64_t>(position_) + buffer.size();
    VELMO_ASSIGN_OR_RETURN(auto reached, Extend(std::min<std::uint64_t>(wanted_end, 0xFFFFFFFFU)));
    // What the disk could not hold is a short write, as DOS reports a full disk.
    const std::uint64_t end = std::min<std::uint64_t>(wanted_end, reached);
    const std::uint32_t count = end > position_ ? static_cast<std::uint32_t>(end - position_) : 0;
    VELMO_TRY(WriteBytes(position_, buffer.first(count)));
    position_ += count;
    if (position_ > entry_.shown.size_bytes) {
        entry_.shown.size_bytes = position_;
    }
    written_ = true;
    VELMO_TRY(volume_->WriteEntry(entry_));
    return static_cast<std::uint16_t>(count);
}

Status FatFile::Seek(std::uint32_t position) {
    position_ = position;
    return {};
}

Result<std::uint32_t> FatFile::Length() {
    return entry_.shown.size_bytes;
}

Status FatFile::Truncate() {
    VELMO_TRY(CheckCurrent());
    VELMO_TRY(CheckWritable());
    if (position_ > entry_.shown.size_bytes) {
        // Cutting past the end makes the file that long, as a write there would.
        VELMO_ASSIGN_OR_RETURN(auto reached, Extend(position_));
        entry_.shown.size_bytes = static_cast<std::uint32_t>(reached);
    } else {
        const std::uint32_t cluster_bytes = volume_->ClusterBytes();
        // Counted in 64 bits: near 4 GiB the rounding up would wrap and free every cluster.
        const auto keep = static_cast<std::size_t>(
            (static_cast<std::uint64_t>(position_) + cluster_bytes - 1) / cluster_bytes);
        if (broken_ && keep > chain_.size()) {
            return Status::Failure(dos_general_failure);
        }
        if (keep < chain_.size()) {
            if (keep == 0) {
                entry_.first_cluster = 0;
            } else {
                VELMO_TRY(volume_->SetFatEntry(chain_[keep - 1], volume_->EndOfChain()));
            }
            for (std::size_t i = keep; i < chain_.size(); ++i) {
                VELMO_TRY(volume_->FreeCluster(chain_[i]));
            }
            chain_.resize(keep);
            broken_ = false;
        }
        if (position_ == 0) {
            // A file cut to nothing has no first cluster.
            entry_.first_cluster = 0;
        }
        entry_.shown.size_bytes = position_;
    }
    written_ = true;
    return volume_->WriteEntry(entry_);
}

Status FatFile::Close() {
    if (!written_) {
        return {};
    }
    // After a rollback the entry held here is no longer the disk's: it is not written back.
    VELMO_TRY(CheckCurrent());
    // DOS stamps a file that was written with the time it is closed, and marks it for
    // backup.
    entry_.shown.time_stamp = DosTimeStamp(std::time(nullptr));
    entry_.shown.attribute |= attr_archive;
    return volume_->WriteEntry(entry_);
}

Status FatFile::CheckCurrent() const {
    if (volume_->image_.generation() != generation_) {
        return Status::Failure(dos_general_failure);
    }
    return {};
}

Status FatFile::CheckWritable() const {
    if (write_error_ != dos_ok) {
        return Status::Failure(write_error_);
    }
    if (broken_) {
        return Status::Failure(dos_general_failure);
    }
    return {};
}

Result<std::uint64_t> FatFile::Extend(std::uint64_t end) {
    const std::uint32_t cluster_bytes = volume_->ClusterBytes();
    const std::uint64_t clusters_needed = (end + cluster_bytes - 1) / cluster_bytes;
    while (chain_.size() < clusters_needed) {
        VELMO_ASSIGN_OR_RETURN(auto allocated, volume_->AllocateCluster());
        if (!allocated) {
            break;
        }
        const std::uint32_t cluster = *allocated;
        if (chain_.empty()) {
            entry_.first_cluster = cluster;
        } else {
            VELMO_TRY(volume_->SetFatEntry(chain_.back(), cluster));
        }
        chain_.push_back(cluster);
    }
    const std::uint64_t reached =
        std::min<std::uint64_t>(end, static_cast<std::uint64_t>(chain_.size()) * cluster_bytes);
    const std::uint32_t size = entry_.shown.size_bytes;
    if (reached > size) {
        // The bytes between the old end and the new data are zeros, not old disk contents.
        const std::uint32_t gap_end =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(reached, position_));
        if (gap_end > size) {
            // A cluster at a time: the gap may be gigabytes long, and the first cluster past
            // the image's end stops the write.
            const std::vector<std::uint8_t> zeros(cluster_bytes, 0);
            for (std::uint32_t at = size; at < gap_end;) {
                const std::uint32_t piece =
                    std::min(gap_end - at, cluster_bytes - at % cluster_bytes);
                VELMO_TRY(WriteBytes(at, std::span(zeros).first(piece)));
                at += piece;
            }
        }
    }
    return reached;
}

const FileWindows::Window* FatFile::KeptWindow(std::uint32_t at, std::uint32_t count) {
    if (volume_->image_.writes() != windows_->writes) {
        windows_->Drop(volume_->image_.writes());
    }
    for (FileWindows::Window& window : windows_->windows) {
        if (at >= window.start && at - window.start + count <= window.length) {
            window.used = ++windows_->clock;
            return &window;
        }
    }
    return nullptr;
}

const FileWindows::Window* FatFile::FillWindow(std::uint32_t at, std::uint32_t count) {
    constexpr std::uint64_t window_bytes = FileWindows::window_bytes;
    const std::uint64_t chain_end =
        static_cast<std::uint64_t>(chain_.size()) * volume_->ClusterBytes();
    const std::uint64_t end = std::min<std::uint64_t>(entry_.shown.size_bytes, chain_end);
    if (end < static_cast<std::uint64_t>(at) + count) {
        return nullptr;
    }
    const auto start = static_cast<std::uint32_t>(
        end - at >= window_bytes ? at : end - std::min(end, window_bytes));
    const auto length = static_cast<std::uint32_t>(std::min(end - start, window_bytes));
    std::array<FileWindows::Window, 2>& windows = windows_->windows;
    FileWindows::Window& window = windows[0].used <= windows[1].used ? windows[0] : windows[1];
    window.length = 0;
    if (!ReadBytes(start, std::span(window.bytes).first(length)).ok()) {
        return nullptr;
    }
    window.start = start;
    window.length = length;
    window.used = ++windows_->clock;
    return &window;
}

Status FatFile::ReadBytes(std::uint32_t at, std::span<std::uint8_t> bytes) {
    const std::uint32_t cluster_bytes = volume_->ClusterBytes();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t position = static_cast<std::uint64_t>(at) + done;
        auto index = static_cast<std::size_t>(position / cluster_bytes);
        const auto within = static_cast<std::uint32_t>(position % cluster_bytes);
        // A size past the chain's end: those bytes are nowhere on the disk.
        if (index >= chain_.size()) {
            return Status::Failure(dos_general_failure);
        }
        const std::uint32_t first = chain_[index];
        std::size_t piece = std::min<std::size_t>(bytes.size() - done, cluster_bytes - within);
        while (done + piece < bytes.size() && index + 1 < chain_.size() &&
               chain_[index + 1] == chain_[index] + 1) {
            ++index;
            piece = std::min<std::size_t>(bytes.size() - done, piece + cluster_bytes);
        }
        VELMO_TRY(volume_->image_.ReadThrough(volume_->ClusterOffset(first) + within,
                                              bytes.subspan(done, piece)));
        done += piece;
    }
    return {};
}

Status FatFile::WriteBytes(std::uint32_t at, std::span<const std::uint8_t> bytes) {
    const std::uint32_t cluster_bytes = volume_->ClusterBytes();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t position = static_cast<std::uint64_t>(at) + done;
        const auto index = static_cast<std::size_t>(position / cluster_bytes);
        const auto within = static_cast<std::uint32_t>(position % cluster_bytes);
        if (index >= chain_.size()) {
            return Status::Failure(dos_general_failure);
        }
        const std::size_t piece =
            std::min<std::size_t>(bytes.size() - done, cluster_bytes - within);
        VELMO_TRY(volume_->image_.Write(volume_->ClusterOffset(chain_[index]) + within,
                                        bytes.subspan(done, piece)));
        done += piece;
    }
    return {};
}

std::unique_ptr<FileWindows> FatVolume::TakeWindows() {
    std::unique_ptr<FileWindows> windows;
    if (spare_windows_.empty()) {
        windows = std::make_unique<FileWindows>();
    } else {
        windows = std::move(spare_windows_.back());
        spare_windows_.pop_back();
    }
    windows->Drop(image_.writes());
    return windows;
}

void FatVolume::GiveBackWindows(std::unique_ptr<FileWindows> windows) {
    // Files are mostly opened one at a time.
    if (windows && spare_windows_.size() < spare_windows_kept) {
        spare_windows_.push_back(std::move(windows));
    }
}
}  // namespace velmo
