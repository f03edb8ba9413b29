#include "machine/host/fat_volume.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "machine/bytes.h"
#include "machine/host/fat_volume_internal.h"

namespace velmo {

namespace {

using fat_internal::fs_info_lead;
using fat_internal::fs_info_lead_signature;
using fat_internal::fs_info_next_free;
using fat_internal::fs_info_structure;
using fat_internal::fs_info_structure_signature;
using fat_internal::sector_bytes;

constexpr std::uint32_t entry_bytes = 32;
// A directory holds at most 65536 entries.
constexpr std::uint32_t directory_entry_limit = 65536;
// What a mount keeps of the directories it has read, at most.
constexpr std::size_t cached_entry_limit = 1 << 20;
constexpr std::size_t directory_path_limit = 1 << 16;
// The most of a directory read at a time.
constexpr std::uint32_t directory_read_limit = 64 << 10;
// A directory of more entries than this gets an index of their names; an empty place in it.
constexpr std::uint32_t no_slot = 0xFFFFFFFF;
constexpr std::size_t name_index_threshold = 8;
// How many entries after the one found last a search by name looks at before the index.
constexpr std::size_t name_look_ahead = 8;

// Offsets in a 32-byte directory entry.
constexpr std::size_t dir_name = 0x00;
constexpr std::size_t dir_extension = 0x08;
constexpr std::size_t dir_attribute = 0x0B;
constexpr std::size_t dir_cluster_high = 0x14;
constexpr std::size_t dir_time = 0x16;
constexpr std::size_t dir_date = 0x18;
constexpr std::size_t dir_cluster_low = 0x1A;
constexpr std::size_t dir_size = 0x1C;

constexpr std::uint8_t entry_end = 0x00;
constexpr std::uint8_t entry_deleted = 0xE5;
// A name that begins with E5 is stored with 05 in its place.
constexpr std::uint8_t entry_kanji_e5 = 0x05;
// Long-name pieces are told from real entries by the whole attribute byte, not by one of its bits.
constexpr std::uint8_t long_name_attribute = 0x0F;
// SetAttr takes these bits from the disk and the settable ones from the caller; a bit in neither
// mask is cleared.
constexpr std::uint8_t fixed_attribute_bits = attr_directory | attr_volume;
constexpr std::uint8_t settable_attribute_bits =
    attr_read_only | attr_hidden | attr_system | attr_archive;

// The length of a name field without its trailing blanks.
std::size_t TrimmedLength(std::span<const std::uint8_t> field) {
    std::size_t length = field.size();
    while (length > 0 && field[length - 1] == ' ') {
        --length;
    }
    return length;
}

// The entry's name, NAME.EXT, into `name` (whose room is kept).
void AssignEntryName(std::span<const std::uint8_t> entry, std::string& name) {
    const std::span<const std::uint8_t> base = entry.subspan(dir_name, 8);
    const std::span<const std::uint8_t> extension = entry.subspan(dir_extension, 3);
    const std::size_t base_length = TrimmedLength(base);
    const std::size_t extension_length = TrimmedLength(extension);
    std::array<char, 12> text{};
    std::copy_n(base.begin(), base_length, text.begin());
    if (base_length > 0 && base[0] == entry_kanji_e5) {
        text[0] = static_cast<char>(entry_deleted);
    }
    std::size_t length = base_length;
    if (extension_length > 0) {
        text[length++] = '.';
        std::copy_n(extension.begin(), extension_length, text.begin() + length);
        length += extension_length;
    }
    name.assign(text.data(), length);
}

}  // namespace

FatVolume::FatVolume(ImageStore& image, std::uint64_t volume_offset, const FatLayout& layout,
                     bool read_only)
    : image_(image),
      volume_offset_(volume_offset),
      layout_(layout),
      read_only_(read_only),
      generation_(image.generation()) {}

FatVolume::~FatVolume() = default;

void FatVolume::DropStaleCaches() {
    if (image_.generation() == generation_) {
        return;
    }
    generation_ = image_.generation();
    DropFatPieces();
    DropChains();
    last_found_.entries = nullptr;
    last_parent_.reset();
    last_directory_ = nullptr;
    directories_.clear();
    name_indexes_.clear();
    cut_directories_.clear();
    cached_entry_count_ = 0;
    directory_paths_.clear();
    directory_owners_.clear();
}

Result<std::shared_ptr<FatVolume>> FatVolume::Mount(ImageStore& image, std::uint64_t volume_offset,
                                                    const FatLayout& layout, bool read_only) {
    // The FATs and the fixed root must be on the disk; clusters past its end fail when read.
    const std::uint64_t system_end =
        volume_offset + static_cast<std::uint64_t>(layout.first_data_sector) * sector_bytes;
    if (system_end > image.size_bytes()) {
        return Status::Failure(dos_general_failure);
    }
    // The volume has to be owned by a shared_ptr from the start, because Open calls
    // shared_from_this for the files it makes.
    std::shared_ptr<FatVolume> volume(new FatVolume(image, volume_offset, layout, read_only));
    // FSInfo only helps: when it cannot be read or lacks its signatures, the mount still succeeds,
    // and fs_info_valid_ keeps AdjustFreeCount from writing to that sector.
    if (layout.type == FatType::fat32 && layout.fs_info_sector != 0) {
        std::array<std::uint8_t, sector_bytes> info{};
        if (image.Read(volume->SectorOffset(layout.fs_info_sector), info).ok() &&
            load_le32(info, fs_info_lead) == fs_info_lead_signature &&
            load_le32(info, fs_info_structure) == fs_info_structure_signature) {
            volume->fs_info_valid_ = true;
            const std::uint32_t next = load_le32(info, fs_info_next_free);
            // A hint outside the data clusters, the unknown mark among them, is dropped.
            // AllocateCluster subtracts 2 from the hint and counts on its being in range.
            if (volume->IsDataCluster(next)) {
                volume->next_free_hint_ = next;
            }
        }
    }
    return volume;
}

std::uint32_t FatVolume::ClusterBytes() const {
    return layout_.sectors_per_cluster * sector_bytes;
}

// Sectors count from the volume's start, not the image's.
std::uint64_t FatVolume::SectorOffset(std::uint64_t sector) const {
    return volume_offset_ + sector * sector_bytes;
}

// Clusters are numbered from 2, so a smaller number would wrap; callers pass only clusters that
// IsDataCluster accepts. With the data at sector 100 and 4 sectors per cluster, cluster 5 starts
// at sector 112, 57344 bytes into the volume.
std::uint64_t FatVolume::ClusterOffset(std::uint32_t cluster) const {
    return SectorOffset(layout_.first_data_sector +
                        static_cast<std::uint64_t>(cluster - 2) * layout_.sectors_per_cluster);
}

bool FatVolume::Writable() const {
    return !read_only_ && image_.writable();
}
FatVolume::Directory FatVolume::RootDirectory() const {
    if (layout_.type == FatType::fat32) {
        return Directory{false, layout_.root_cluster};
    }
    return Directory{true, 0};
}

Result<std::vector<std::pair<std::uint64_t, std::uint32_t>>> FatVolume::DirectoryRegions(
    const Directory& directory) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> regions;  // offset, bytes
    const std::uint64_t image_end = image_.size_bytes();
    const auto add_region = [&regions, image_end](std::uint64_t offset, std::uint32_t length) {
        if (!regions.empty() && regions.back().first + regions.back().second == offset &&
            regions.back().second + length <= directory_read_limit &&
            offset + length <= image_end) {
            regions.back().second += length;
        } else {
            regions.emplace_back(offset, length);
        }
    };
    if (directory.fixed_root) {
        for (std::uint32_t sector = 0; sector < layout_.root_sectors; ++sector) {
            add_region(SectorOffset(layout_.first_root_sector + sector), sector_bytes);
        }
    } else {
        // The clusters that hold 65536 entries, and one more to tell whether the directory
        // goes on past them.
        const std::uint32_t cluster_limit =
            std::max<std::uint32_t>(1, directory_entry_limit * entry_bytes / ClusterBytes());
        VELMO_ASSIGN_OR_RETURN(auto walked,
                               Chain(directory.cluster, std::size_t{cluster_limit} + 1));
        const ChainClusters& clusters = walked->clusters;
        if (clusters.empty()) {
            return Status::Failure(dos_path_not_found);
        }
        for (std::size_t index = 0; index < clusters.size() && index <= cluster_limit; ++index) {
            add_region(ClusterOffset(clusters[index]), ClusterBytes());
        }
    }
    return regions;
}

Result<const std::vector<FatVolume::Entry>*> FatVolume::ReadDirectory(const Directory& directory) {
    const std::pair<bool, std::uint32_t> key{directory.fixed_root, directory.cluster};
    // The files of one directory are mostly asked for one after the other.
    if (last_directory_ != nullptr && last_directory_key_ == key) {
        return last_directory_;
    }
    if (const auto cached = directories_.find(key); cached != directories_.end()) {
        last_directory_key_ = key;
        last_directory_ = &cached->second;
        return last_directory_;
    }
    // A damaged disk may hold far more directories than a run can keep.
    if (cached_entry_count_ > cached_entry_limit) {
        last_found_.entries = nullptr;
        last_directory_ = nullptr;
        directories_.clear();
        name_indexes_.clear();
        cached_entry_count_ = 0;
    }
    VELMO_ASSIGN_OR_RETURN(const auto regions, DirectoryRegions(directory));
    std::vector<Entry> entries;
    std::size_t region_bytes = 0;
    for (const auto& region : regions) {
        region_bytes += region.second;
    }
    entries.reserve(std::min<std::size_t>(region_bytes / entry_bytes, directory_entry_limit));
    std::vector<std::uint8_t> bytes;
    bool ended = false;
    std::uint32_t slots = 0;
    // The entries end at the first one that was never used: nothing after it is read. DOS
    // reads no more than 65536 of them; any but the end mark past those is told of.
    for (auto region = regions.begin(); region != regions.end() && !ended; ++region) {
        const auto [offset, length] = *region;
        bytes.resize(length);
        VELMO_TRY(image_.Read(offset, bytes));
        for (std::uint32_t at = 0; at + entry_bytes <= length; at += entry_bytes) {
            const std::span<const std::uint8_t> raw(bytes.data() + at, entry_bytes);
            if (raw[dir_name] == entry_end) {
                ended = true;
                break;
            }
            if (slots == directory_entry_limit) {
                cut_directories_.insert(key);
                ended = true;
                break;
            }
            ++slots;
            const std::uint8_t attribute = raw[dir_attribute];
            if (raw[dir_name] == entry_deleted || attribute == long_name_attribute) {
                continue;
            }
            Entry entry;
            AssignEntryName(raw, entry.shown.name);
            entry.shown.attribute = attribute;
            entry.shown.time_stamp = static_cast<std::uint32_t>(load_le16(raw, dir_date)) << 16 |
                                     load_le16(raw, dir_time);
            entry.shown.size_bytes = load_le32(raw, dir_size);
            entry.first_cluster = load_le16(raw, dir_cluster_low);
            if (layout_.type == FatType::fat32) {
                entry.first_cluster |= static_cast<std::uint32_t>(load_le16(raw, dir_cluster_high))
                                       << 16;
            }
            entry.parent = directory;
            entry.entry_offset = offset + at;
            if (entry.shown.name.empty()) {
                continue;
            }
            entries.push_back(std::move(entry));
        }
    }
    cached_entry_count_ += entries.size() + 1;
    last_directory_key_ = key;
    last_directory_ = &directories_.emplace(key, std::move(entries)).first->second;
    return last_directory_;
}

Result<FatVolume::Directory> FatVolume::OpenDirectory(const DosPath& path) {
    if (const auto known = directory_paths_.find(path); known != directory_paths_.end()) {
        return known->second;
    }
    if (directory_paths_.size() > directory_path_limit) {
        directory_paths_.clear();
    }
    Directory current = RootDirectory();
    // A directory never lies inside itself: a path that comes back to a directory already on
    // it follows a loop of a damaged disk, and names nothing.
    std::vector<Directory> passed;
    for (const std::string& part : path) {
        passed.push_back(current);
        VELMO_ASSIGN_OR_RETURN(auto entries, ReadDirectory(current));
        const Entry* found = Named(current, *entries, part);
        if (found == nullptr || (found->shown.attribute & attr_directory) == 0) {
            return Status::Failure(dos_path_not_found);
        }
        // ".." of a directory just below the root names cluster 0: the root.
        current =
            found->first_cluster == 0 ? RootDirectory() : Directory{false, found->first_cluster};
        if (!current.fixed_root && !IsDataCluster(current.cluster)) {
            return Status::Failure(dos_path_not_found);
        }
        if (std::find(passed.begin(), passed.end(), current) != passed.end()) {
            return Status::Failure(dos_path_not_found);
        }
        // On a sound disk one entry names each directory (its own "." and its children's ".."
        // aside). A directory named by a second entry is cross-linked: only the first entry
        // that led to it leads there, so that shared subdirectories cannot make the walk of
        // the tree grow without end.
        if (!current.fixed_root) {
            const auto [owner, first] =
                directory_owners_.emplace(current.cluster, found->entry_offset);
            if (!first && owner->second != found->entry_offset) {
                return Status::Failure(dos_path_not_found);
            }
        }
    }
    directory_paths_.emplace(path, current);
    return current;
}

Result<const FatVolume::Entry*> FatVolume::Find(const DosPath& path) {
    if (path.empty()) {
        return Status::Failure(dos_path_not_found);
    }
    if (last_found_.entries != nullptr && last_found_.path.size() == path.size() &&
        std::equal(path.begin(), path.end() - 1, last_found_.path.begin())) {
        if (last_found_.path.back() == path.back()) {
            return &(*last_found_.entries)[last_found_.index];
        }
        // The next file of the same directory: the directory is the one found last.
        const Entry* found = Named(last_found_.parent, *last_found_.entries, path.back());
        if (found == nullptr) {
            last_found_.entries = nullptr;
            return Status::Failure(dos_file_not_found);
        }
        last_found_.path.back() = path.back();
        last_found_.index = static_cast<std::size_t>(found - last_found_.entries->data());
        return found;
    }
    last_found_.entries = nullptr;
    // The files of one directory are mostly asked for one after the other.
    Directory parent;
    if (last_parent_ && std::equal(path.begin(), path.end() - 1, last_parent_->first.begin(),
                                   last_parent_->first.end())) {
        parent = last_parent_->second;
    } else {
        DosPath parent_path(path.begin(), path.end() - 1);
        VELMO_ASSIGN_OR_RETURN(parent, OpenDirectory(parent_path));
        last_parent_.emplace(std::move(parent_path), parent);
    }
    VELMO_ASSIGN_OR_RETURN(auto entries, ReadDirectory(parent));
    const Entry* found = Named(parent, *entries, path.back());
    if (found == nullptr) {
        return Status::Failure(dos_file_not_found);
    }
    // The path's parts are written over those of the last one: no allocation in the walk.
    last_found_.path = path;
    last_found_.parent = parent;
    last_found_.entries = entries;
    last_found_.index = static_cast<std::size_t>(found - entries->data());
    return found;
}

const FatVolume::Entry* FatVolume::Named(const Directory& directory,
                                         const std::vector<Entry>& listed,
                                         const std::string& name) {
    const auto named = [&name](const Entry& entry) {
        return entry.shown.name == name && (entry.shown.attribute & attr_volume) == 0;
    };
    // A short directory is searched. A long one has an index of its names made: each of the
    // files of a directory of 65536 entries is not found by a search of all of them.
    if (listed.size() <= name_index_threshold) {
        const auto found = std::find_if(listed.begin(), listed.end(), named);
        return found == listed.end() ? nullptr : &*found;
    }
    auto [index, made] = name_indexes_.try_emplace({directory.fixed_root, directory.cluster});
    NameIndex& names = index->second;
    if (made) {
        // Open addressing over the places of the entries, at most half full: no block per name.
        std::size_t slot_count = 2;
        while (slot_count < 2 * listed.size()) {
            slot_count *= 2;
        }
        names.slots.assign(slot_count, no_slot);
        names.first_of_name.assign(listed.size(), false);
        for (std::size_t at = 0; at < listed.size(); ++at) {
            if ((listed[at].shown.attribute & attr_volume) != 0) {
                continue;
            }
            const std::string& shown = listed[at].shown.name;
            std::size_t slot = std::hash<std::string>{}(shown) & (slot_count - 1);
            while (names.slots[slot] != no_slot && listed[names.slots[slot]].shown.name != shown) {
                slot = (slot + 1) & (slot_count - 1);
            }
            // The first entry of a name is the one found.
            if (names.slots[slot] == no_slot) {
                names.slots[slot] = static_cast<std::uint32_t>(at);
                names.first_of_name[at] = true;
            }
        }
    }
    // The next few entries after the one found last are looked at first.
    const std::size_t ahead_end = std::min(listed.size(), names.last_found + name_look_ahead);
    for (std::size_t at = names.last_found; at < ahead_end; ++at) {
        if (names.first_of_name[at] && listed[at].shown.name == name) {
            names.last_found = at;
            return &listed[at];
        }
    }
    const std::size_t mask = names.slots.size() - 1;
    for (std::size_t slot = std::hash<std::string>{}(name)&mask; names.slots[slot] != no_slot;
         slot = (slot + 1) & mask) {
        if (listed[names.slots[slot]].shown.name == name) {
            names.last_found = names.slots[slot];
            return &listed[names.slots[slot]];
        }
    }
    return nullptr;
}

Status FatVolume::WriteEntry(const Entry& entry) {
    std::array<std::uint8_t, entry_bytes> raw{};
    // The entry is read first and only the known fields are replaced, so the name and the
    // remaining bytes stay as they are on the disk.
    VELMO_TRY(image_.Read(entry.entry_offset, raw));
    raw[dir_attribute] = entry.shown.attribute;
    if (layout_.type == FatType::fat32) {
        store_le16(raw, dir_cluster_high, static_cast<std::uint16_t>(entry.first_cluster >> 16));
    }
    store_le16(raw, dir_cluster_low, static_cast<std::uint16_t>(entry.first_cluster & 0xFFFF));
    store_le16(raw, dir_time, static_cast<std::uint16_t>(entry.shown.time_stamp & 0xFFFF));
    store_le16(raw, dir_date, static_cast<std::uint16_t>(entry.shown.time_stamp >> 16));
    store_le32(raw, dir_size, entry.shown.size_bytes);
    VELMO_TRY(image_.Write(entry.entry_offset, raw));
    // The directory read before now shows the entry as written.
    const auto cached = directories_.find({entry.parent.fixed_root, entry.parent.cluster});
    if (cached != directories_.end()) {
        for (Entry& shown : cached->second) {
            if (shown.entry_offset == entry.entry_offset) {
                shown = entry;
            }
        }
    }
    return {};
}

Result<std::vector<VolumeEntry>> FatVolume::List(const DosPath& directory) {
    DropStaleCaches();
    VELMO_ASSIGN_OR_RETURN(auto opened, OpenDirectory(directory));
    VELMO_ASSIGN_OR_RETURN(auto entries, ReadDirectory(opened));
    std::vector<VolumeEntry> listed;
    listed.reserve(entries->size());
    for (const Entry& entry : *entries) {
        listed.push_back(entry.shown);
    }
    return listed;
}

// Reads the directories that lead to this one but not its own contents, so damage inside it shows
// only when it is listed or searched.
Status FatVolume::CheckDirectory(const DosPath& directory) {
    DropStaleCaches();
    return OpenDirectory(directory).status();
}

bool FatVolume::HoldsMoreThanListed(const DosPath& directory) {
    DropStaleCaches();
    auto opened = OpenDirectory(directory);
    if (!opened.ok()) {
        return false;
    }
    // Reading the directory (again, should it have been dropped) finds it out.
    if (!ReadDirectory(opened.value()).ok()) {
        return false;
    }
    return cut_directories_.contains({opened.value().fixed_root, opened.value().cluster});
}

Result<std::uint8_t> FatVolume::GetAttr(const DosPath& path) {
    DropStaleCaches();
    VELMO_ASSIGN_OR_RETURN(const Entry* entry, Find(path));
    return entry->shown.attribute;
}

Status FatVolume::SetAttr(const DosPath& path, std::uint8_t attribute) {
    DropStaleCaches();
    VELMO_ASSIGN_OR_RETURN(const Entry* found, Find(path));
    Entry changed = *found;
    if (!Writable()) {
        return Status::Failure(dos_write_protected);
    }
    // The directory and volume bits are the file system's, not the caller's.
    changed.shown.attribute = static_cast<std::uint8_t>(
        (changed.shown.attribute & fixed_attribute_bits) | (attribute & settable_attribute_bits));
    return WriteEntry(changed);
}

Result<std::unique_ptr<VolumeFile>> FatVolume::Open(const DosPath& path, OpenMode mode) {
    DropStaleCaches();
    if (path.empty()) {
        return Status::Failure(dos_access_denied);
    }
    VELMO_ASSIGN_OR_RETURN(const Entry* entry, Find(path));
    const std::uint8_t attribute = entry->shown.attribute;
    if ((attribute & (attr_directory | attr_volume)) != 0) {
        return Status::Failure(dos_access_denied);
    }
    DosError write_error = dos_ok;
    if (mode == OpenMode::read_write) {
        // DOS refuses to open a read-only file for writing.
        if ((attribute & attr_read_only) != 0) {
            return Status::Failure(dos_access_denied);
        }
        // On a write-protected disk the open succeeds; the first write fails.
        if (!Writable()) {
            write_error = dos_write_protected;
        }
    } else {
        write_error = dos_access_denied;
    }
    auto file = std::make_unique<FatFile>(shared_from_this(), *entry, write_error);
    VELMO_TRY(file->Load());
    return std::unique_ptr<VolumeFile>(std::move(file));
}

}  // namespace velmo
