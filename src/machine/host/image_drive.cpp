#include "machine/host/image_drive.h"
#include "machine/boot_layout.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "machine/bytes.h"
#include "machine/host/compressed_image.h"
#include "machine/host/partition_table.h"
#include "machine/host/terminal.h"
#include "machine/services.h"

namespace velmo {

namespace {

constexpr auto sector_bytes = static_cast<std::uint32_t>(sector_size_bytes);
constexpr std::size_t mbr_signature = boot_layout::signature_offset;
constexpr std::size_t mbr_partitions = boot_layout::partition_table_offset;
constexpr std::size_t partition_entry_bytes = boot_layout::partition_entry_bytes;
constexpr std::size_t partition_type = boot_layout::entry_type;
constexpr std::size_t partition_end_head = boot_layout::entry_end_head;
constexpr std::size_t partition_end_sector = boot_layout::entry_end_sector;

// Highest numbers a BIOS call can address. Heads and cylinders count from 0, so there can be 256
// and 1024 of them; sectors count from 1, so there are at most 63.
constexpr std::uint16_t bios_head_limit = 255;
constexpr std::uint16_t bios_cylinder_limit = 1023;
constexpr std::uint16_t bios_sector_limit = 63;
// The cylinder count is left at 0 because DetectGeometry works it out from the image size.
constexpr DiskGeometry fallback_hard_disk = {0, 16, 63};
constexpr DiskGeometry fallback_floppy = {80, 2, 18};

using Sector = std::array<std::uint8_t, sector_bytes>;

bool ReadImageSector(ImageStore& image, std::uint64_t lba, Sector& sector) {
    return image.Read(lba * sector_bytes, sector).ok();
}

// Must hold before CylindersFor is called, as zero heads or sectors would make it divide by zero.
// Here the values are counts, so 256 heads are allowed.
bool SaneGeometry(std::uint16_t heads, std::uint16_t sectors) {
    return heads >= 1 && heads <= bios_head_limit + 1 && sectors >= 1 &&
           sectors <= bios_sector_limit;
}

// A last cylinder that is not full is dropped: 1474560 bytes with 2 heads and 18 sectors are
// 1474560 / 18432 = 80. The result is held between 1 and 1024, so space beyond that cannot be
// reached by BIOS address.
std::uint16_t CylindersFor(std::uint64_t size_bytes, std::uint16_t heads, std::uint16_t sectors) {
    const std::uint64_t per_cylinder = static_cast<std::uint64_t>(heads) * sectors * sector_bytes;
    const std::uint64_t cylinders = size_bytes / per_cylinder;
    return static_cast<std::uint16_t>(
        std::clamp<std::uint64_t>(cylinders, 1, bios_cylinder_limit + 1));
}

}  // namespace

// Gives the byte offset of a sector, or nothing when the BIOS or this disk has no such address.
// Both tests are needed, as a geometry may be larger than the BIOS limits. With 80/2/18, cylinder
// 1, head 0, sector 1 is sector (1 * 2 + 0) * 18 + 0 = 36, at byte 18432.
std::optional<std::uint64_t> SectorOffsetOf(const DiskGeometry& geometry, std::uint16_t cylinder,
                                            std::uint16_t head, std::uint16_t sector) {
    if (head > bios_head_limit || cylinder > bios_cylinder_limit || sector < 1 ||
        sector > bios_sector_limit) {
        return std::nullopt;
    }
    if (head >= geometry.heads || sector > geometry.sectors || cylinder >= geometry.cylinders) {
        return std::nullopt;
    }
    // Widened before multiplying: the largest BIOS disk, 1024 * 256 * 63 sectors of 512 bytes,
    // does not fit in 32 bits.
    const std::uint64_t lba =
        (static_cast<std::uint64_t>(cylinder) * geometry.heads + head) * geometry.sectors +
        (sector - 1U);
    return lba * sector_bytes;
}

std::optional<FileSystemPlace> FindFileSystem(ImageStore& image, bool floppy, unsigned partition) {
    Sector first{};
    if (!ReadImageSector(image, 0, first)) {
        return std::nullopt;
    }
    if (partition == 0) {
        if (auto layout = ParseBootSector(first)) {
            return FileSystemPlace{0, *layout, 0};
        }
    }
    if (floppy) {
        // A boot virus may have overwritten the parameter block: DOS then takes the standard
        // format of the disk's size whose media byte begins the first FAT (F? FF FF).
        Sector fat{};
        if (!ReadImageSector(image, 1, fat) || fat[1] != 0xFF || fat[2] != 0xFF) {
            return std::nullopt;
        }
        if (auto layout = StandardFloppyLayout(image.size_bytes(), fat[0])) {
            return FileSystemPlace{0, *layout, 0};
        }
        return std::nullopt;
    }
    for (const DiskPartition& candidate : ReadPartitionTable(image).fat) {
        if (partition != 0 && candidate.number != partition) {
            continue;
        }
        Sector boot{};
        if (!ReadImageSector(image, candidate.first_sector, boot)) {
            continue;
        }
        if (auto layout = ParseBootSector(boot)) {
            return FileSystemPlace{candidate.first_sector * sector_bytes, *layout,
                                   candidate.number};
        }
    }
    return std::nullopt;
}

std::vector<unsigned> FatPartitions(ImageStore& image) {
    std::vector<unsigned> numbers;
    Sector first{};
    if (!ReadImageSector(image, 0, first) || ParseBootSector(first)) {
        return numbers;
    }
    for (const DiskPartition& candidate : ReadPartitionTable(image).fat) {
        Sector boot{};
        if (ReadImageSector(image, candidate.first_sector, boot) && ParseBootSector(boot)) {
            numbers.push_back(candidate.number);
        }
    }
    return numbers;
}

DiskGeometry DetectGeometry(ImageStore& image, bool floppy) {
    const std::uint64_t size = image.size_bytes();
    if (floppy) {
        if (auto standard = StandardFloppyGeometry(size)) {
            return DiskGeometry{standard->cylinders, standard->heads, standard->sectors};
        }
        Sector first{};
        if (ReadImageSector(image, 0, first)) {
            if (auto layout = ParseBootSector(first);
                layout && SaneGeometry(layout->heads, layout->sectors_per_track)) {
                return DiskGeometry{CylindersFor(size, layout->heads, layout->sectors_per_track),
                                    layout->heads, layout->sectors_per_track};
            }
        }
        return fallback_floppy;
    }
    if (auto place = FindFileSystem(image, false);
        place && SaneGeometry(place->layout.heads, place->layout.sectors_per_track)) {
        return DiskGeometry{
            CylindersFor(size, place->layout.heads, place->layout.sectors_per_track),
            place->layout.heads, place->layout.sectors_per_track};
    }
    Sector first{};
    if (ReadImageSector(image, 0, first) &&
        load_le16(first, mbr_signature) == boot_layout::signature_word) {
        std::uint16_t heads = 0;
        std::uint16_t sectors = 0;
        for (std::size_t index = 0; index < 4; ++index) {
            const std::size_t at = mbr_partitions + index * partition_entry_bytes;
            if (first[at + partition_type] == 0) {
                continue;
            }
            heads = std::max<std::uint16_t>(heads, first[at + partition_end_head] + 1);
            sectors = std::max<std::uint16_t>(sectors, first[at + partition_end_sector] & 0x3F);
        }
        if (SaneGeometry(heads, sectors)) {
            return DiskGeometry{CylindersFor(size, heads, sectors), heads, sectors};
        }
    }
    return DiskGeometry{CylindersFor(size, fallback_hard_disk.heads, fallback_hard_disk.sectors),
                        fallback_hard_disk.heads, fallback_hard_disk.sectors};
}

namespace {

// The file system of an image drive behind the DOS services. It follows the drive through
// every reopen; without a mounted file system the root can still be entered, but nothing can
// be listed or opened.
class ImageVolume final : public Volume {
public:
    explicit ImageVolume(std::shared_ptr<ImageDrive> drive) : drive_(std::move(drive)) {}

    Status Reopen() override {
        warned_ = false;
        warned_further_ = false;
        warned_members_ = false;
        return drive_->Reopen();
    }
    Result<std::vector<VolumeEntry>> List(const DosPath& directory) override {
        FatVolume* fat = drive_->file_system();
        if (fat == nullptr) {
            WarnUnscanned();
            return Status::Failure(dos_path_not_found);
        }
        if (directory.empty()) {
            WarnFurtherPartitions();
            WarnArchiveMembers();
        }
        return fat->List(directory);
    }
    Status CheckDirectory(const DosPath& directory) override {
        FatVolume* fat = drive_->file_system();
        if (fat == nullptr) {
            return directory.empty() ? Status() : Status::Failure(dos_path_not_found);
        }
        return fat->CheckDirectory(directory);
    }
    bool HoldsMoreThanListed(const DosPath& directory) override {
        FatVolume* fat = drive_->file_system();
        return fat != nullptr && fat->HoldsMoreThanListed(directory);
    }
    Result<std::uint8_t> GetAttr(const DosPath& path) override {
        FatVolume* fat = drive_->file_system();
        return fat == nullptr ? Result<std::uint8_t>(Status::Failure(dos_path_not_found))
                              : fat->GetAttr(path);
    }
    Status SetAttr(const DosPath& path, std::uint8_t attribute) override {
        FatVolume* fat = drive_->file_system();
        return fat == nullptr ? Status::Failure(dos_path_not_found) : fat->SetAttr(path, attribute);
    }
    Result<std::unique_ptr<VolumeFile>> Open(const DosPath& path, OpenMode mode) override {
        FatVolume* fat = drive_->file_system();
        if (fat == nullptr) {
            return Status::Failure(dos_path_not_found);
        }
        return fat->Open(path, mode);
    }
    // The boot record and the file system are one image: its transaction is committed, with
    // or without a file system on it.
    Status Commit() override { return drive_->store().Commit(); }
    std::string HostPathOf(const DosPath& /*path*/) override {
        const ImageStore& store = drive_->store();
        return store.archive_member().empty() ? store.path()
                                              : store.path() + "!" + store.archive_member();
    }

private:
    void WarnUnscanned() {
        if (warned_) {
            return;
        }
        warned_ = true;
        if (!drive_->unsupported().empty()) {
            if (drive_->report() != nullptr) {
                drive_->report()->Problem(ProblemKind::unsupported, "",
                                          drive_->unsupported() + ": its files were not scanned");
            }
            FlushConsole();
            std::fprintf(stderr, "velmo: drive %c: (%s): %s: its files were not scanned\n",
                         drive_->letter(), drive_->store().path().c_str(),
                         drive_->unsupported().c_str());
            std::fflush(stderr);
            return;
        }
        if (drive_->partition() != 0) {
            const std::string detail = "partition " + std::to_string(drive_->partition()) +
                                       " holds no FAT file system that can be read: its files "
                                       "were not scanned";
            if (drive_->report() != nullptr) {
                drive_->report()->Problem(ProblemKind::no_file_system, "", detail);
            }
            FlushConsole();
            std::fprintf(stderr, "velmo: drive %c: (%s): %s\n", drive_->letter(),
                         drive_->store().path().c_str(), detail.c_str());
            std::fflush(stderr);
            return;
        }
        if (drive_->report() != nullptr) {
            drive_->report()->Problem(ProblemKind::no_file_system, "",
                                      "no FAT file system that can be read: its files were not "
                                      "scanned");
        }
        FlushConsole();
        std::fprintf(stderr,
                     "velmo: drive %c: (%s) holds no FAT file system that can be read: its files "
                     "were not scanned\n",
                     drive_->letter(), drive_->store().path().c_str());
        std::fflush(stderr);
    }

    // The FAT partitions of the disk that are not this drive are not scanned in this run:
    // one problem and one line say which.
    void WarnFurtherPartitions() {
        const std::vector<unsigned>& further = drive_->further_partitions();
        if (warned_further_ || !drive_->tell_further_partitions() || further.empty()) {
            return;
        }
        warned_further_ = true;
        std::string numbers;
        for (std::size_t i = 0; i < further.size(); ++i) {
            numbers += (i == 0                    ? ""
                        : i + 1 == further.size() ? " and "
                                                  : ", ") +
                       std::to_string(further[i]);
        }
        const std::string detail = std::string(further.size() == 1 ? "partition " : "partitions ") +
                                   numbers +
                                   (further.size() == 1 ? " holds a FAT file system that was"
                                                        : " hold FAT file systems that were") +
                                   " not scanned (--each scans every one)";
        if (drive_->report() != nullptr) {
            drive_->report()->Problem(ProblemKind::not_examined, "", detail);
        }
        FlushConsole();
        std::fprintf(stderr, "velmo: drive %c: (%s): %s\n", drive_->letter(),
                     drive_->store().path().c_str(), detail.c_str());
        std::fflush(stderr);
    }

    // An image member of an archive: the archive's other members are not scanned in this run.
    void WarnArchiveMembers() {
        const ImageStore& store = drive_->store();
        if (warned_members_ || store.archive_member().empty()) {
            return;
        }
        // The archive named as a drive parameter: its other members are drives of their own.
        if (drive_->archive_members_are_items()) {
            return;
        }
        std::vector<std::string> unscanned = store.archive_not_scanned();
        unscanned.insert(unscanned.end(), store.archive_other_images().begin(),
                         store.archive_other_images().end());
        if (unscanned.empty()) {
            return;
        }
        warned_members_ = true;
        const std::string detail =
            "of the " + store.archive_format() + " archive only member " + store.archive_member() +
            " was scanned; these members were not (name the archive as a drive parameter to "
            "scan every member): " +
            ListedMembers(unscanned);
        if (drive_->report() != nullptr) {
            drive_->report()->Problem(ProblemKind::not_examined, "", detail);
        }
        FlushConsole();
        std::fprintf(stderr, "velmo: drive %c: (%s): %s\n", drive_->letter(), store.path().c_str(),
                     detail.c_str());
        std::fflush(stderr);
    }

    std::shared_ptr<ImageDrive> drive_;
    bool warned_ = false;
    bool warned_further_ = false;
    bool warned_members_ = false;
};

}  // namespace

ImageDrive::ImageDrive(std::unique_ptr<ImageStore> store, char letter, bool read_only,
                       std::optional<DiskGeometry> geometry, unsigned partition)
    : store_(std::move(store)),
      letter_(letter),
      read_only_(read_only),
      geometry_override_(geometry),
      partition_(partition) {}

Result<std::shared_ptr<ImageDrive>, ImageError> ImageDrive::Open(
    const std::string& path, char letter, const RunSafety& safety,
    std::optional<DiskGeometry> geometry, unsigned partition, unsigned member,
    std::string_view carried) {
    VELMO_ASSIGN_OR_RETURN(std::unique_ptr<ImageStore> store,
                           ImageStore::Open(path, safety, member, carried));
    std::shared_ptr<ImageDrive> drive(
        new ImageDrive(std::move(store), letter, safety.read_only, geometry, partition));
    drive->Mount();
    return drive;
}

Result<std::shared_ptr<ImageDrive>, ImageError> ImageDrive::Open(
    const std::string& path, char letter, bool read_only, std::optional<DiskGeometry> geometry) {
    RunSafety safety;
    safety.read_only = read_only;
    return Open(path, letter, safety, geometry);
}

std::shared_ptr<ImageDrive> ImageDrive::FromStore(std::unique_ptr<ImageStore> store, char letter,
                                                  bool read_only,
                                                  std::optional<DiskGeometry> geometry) {
    std::shared_ptr<ImageDrive> drive(
        new ImageDrive(std::move(store), letter, read_only, geometry, 0));
    drive->Mount();
    return drive;
}

Status ImageDrive::Reopen() {
    // If this fails, the geometry and the mounted file system are left as they were.
    VELMO_TRY(store_->Reopen());
    Mount();
    return {};
}

void ImageDrive::Mount() {
    // A geometry given by the caller wins over the detected one, at every reopen too.
    geometry_ = geometry_override_.value_or(DetectGeometry(*store_, floppy()));
    MountFileSystem();
}

FatVolume* ImageDrive::file_system() {
    // The mounted file system belongs to one generation of the store; after a change of generation
    // what it read may no longer match the image. The pointer returned is null when nothing is
    // mounted and must not be kept over a remount.
    if (store_->generation() != mounted_generation_) {
        MountFileSystem();
    }
    return file_system_.get();
}

void ImageDrive::MountFileSystem() {
    // A file still open keeps the file system it was opened on.
    file_system_.reset();
    mounted_generation_ = store_->generation();
    unsupported_.clear();
    further_.clear();
    unsigned mounted_partition = 0;
    if (auto place = FindFileSystem(*store_, floppy(), floppy() ? 0 : partition_)) {
        auto mounted = FatVolume::Mount(*store_, place->offset, place->layout, read_only_);
        if (mounted.ok()) {
            file_system_ = std::move(mounted.value());
            mounted_partition = place->partition;
        }
    }
    if (floppy()) {
        return;
    }
    if (file_system_ == nullptr) {
        unsupported_ = ReadPartitionTable(*store_).unsupported;
    } else if (mounted_partition != 0) {
        for (const unsigned number : FatPartitions(*store_)) {
            if (number != mounted_partition) {
                further_.push_back(number);
            }
        }
    }
}

bool ImageDrive::ReadSector(std::uint16_t cylinder, std::uint16_t head, std::uint16_t sector,
                            std::span<std::uint8_t, 512> buffer) {
    const auto offset = SectorOffsetOf(geometry_, cylinder, head, sector);
    return offset && store_->ReadThrough(*offset, buffer).ok();
}

bool ImageDrive::WriteSector(std::uint16_t cylinder, std::uint16_t head, std::uint16_t sector,
                             std::span<const std::uint8_t, 512> buffer) {
    const auto offset = SectorOffsetOf(geometry_, cylinder, head, sector);
    if (!offset) {
        return false;
    }
    if (!store_->Write(*offset, buffer).ok()) {
        // A failed write rolls the repair back: the file system is read afresh next time.
        return false;
    }
    // The boot sector or the FAT may have changed under the file system: read it afresh. The
    // geometry stays: a BIOS keeps the one it found until the disk is changed.
    MountFileSystem();
    return true;
}

// The volume shares ownership of the drive, so the drive lives as long as either the DOS or the
// BIOS side holds it.
std::unique_ptr<Volume> ImageDrive::MakeVolume(std::shared_ptr<ImageDrive> self) {
    return std::make_unique<ImageVolume>(std::move(self));
}

}  // namespace velmo
