// A disk image attached as a drive: its BIOS disk (geometry and cylinder/head/sector access)
// and the FAT file system found on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/host/bpb.h"
#include "machine/host/fat_volume.h"
#include "machine/host/image_store.h"
#include "machine/host/volume.h"

namespace velmo {

// The byte offset of a sector given by cylinder, head and sector (from 1), or nothing when
// the address lies outside the BIOS limits (head 0-255, cylinder 0-1023, sector 1-63) or the
// geometry.
[[nodiscard]] std::optional<std::uint64_t> SectorOffsetOf(const DiskGeometry& geometry,
                                                          std::uint16_t cylinder,
                                                          std::uint16_t head, std::uint16_t sector);

// The geometry a BIOS gives the image: a floppy by its size, else by its boot sector; a hard
// disk by its first FAT partition's parameter block, else by the partition table's CHS end
// values, else 16 heads and 63 sectors.
[[nodiscard]] DiskGeometry DetectGeometry(ImageStore& image, bool floppy);

// Where the file system of a drive lies: the whole image for a floppy; for a hard disk the
// whole image when sector 0 is a FAT boot sector, else the first partition of the partition
// table (MBR with logical drives, or GUID) that holds a FAT file system, or the partition
// numbered `partition` when it is not 0.
struct FileSystemPlace {
    std::uint64_t offset = 0;
    FatLayout layout;
    unsigned partition = 0;  // its number, 0 for the whole image
};
[[nodiscard]] std::optional<FileSystemPlace> FindFileSystem(ImageStore& image, bool floppy,
                                                            unsigned partition = 0);

// The numbers of the partitions of a hard disk image that hold a FAT file system, in order.
[[nodiscard]] std::vector<unsigned> FatPartitions(ImageStore& image);

class ImageDrive {
public:
    // floppy: attached as A: or B:. geometry overrides the detected one when given. A hard
    // disk's drive is the partition numbered `partition`, or with 0 its first FAT partition.
    // It fails as ImageStore::Open does: an image of a format velmo cannot read with
    // dos_unknown_media, the error's refusal telling why. member and carried are
    // ImageStore::Open's.
    static Result<std::shared_ptr<ImageDrive>, ImageError> Open(
        const std::string& path, char letter, const RunSafety& safety,
        std::optional<DiskGeometry> geometry, unsigned partition = 0, unsigned member = 0,
        std::string_view carried = {});
    // As above with RunSafety{read_only}.
    static Result<std::shared_ptr<ImageDrive>, ImageError> Open(
        const std::string& path, char letter, bool read_only, std::optional<DiskGeometry> geometry);

    // A drive over an image held in memory (tests and fuzzing).
    static std::shared_ptr<ImageDrive> FromStore(std::unique_ptr<ImageStore> store, char letter,
                                                 bool read_only,
                                                 std::optional<DiskGeometry> geometry);

    // Opens the image afresh, detects its geometry and mounts its file system again.
    Status Reopen();

    bool ReadSector(std::uint16_t cylinder, std::uint16_t head, std::uint16_t sector,
                    std::span<std::uint8_t, 512> buffer);
    bool WriteSector(std::uint16_t cylinder, std::uint16_t head, std::uint16_t sector,
                     std::span<const std::uint8_t, 512> buffer);

    [[nodiscard]] const DiskGeometry& geometry() const { return geometry_; }
    [[nodiscard]] char letter() const { return letter_; }
    // The mounted file system, or nullptr when none could be mounted. After a rollback of the
    // image it is mounted afresh.
    [[nodiscard]] FatVolume* file_system();
    [[nodiscard]] ImageStore& store() { return *store_; }
    // Where the drive tells what it could not examine (the run's report), or nowhere.
    void SetReport(ReportServices* report) { report_ = report; }
    [[nodiscard]] ReportServices* report() const { return report_; }
    // The partition chosen for the drive (0: the first FAT partition).
    [[nodiscard]] unsigned partition() const { return partition_; }
    // Why the disk's partition table cannot be read, or "".
    [[nodiscard]] const std::string& unsupported() const { return unsupported_; }
    // The FAT partitions of a hard disk other than the drive's own, as last mounted.
    [[nodiscard]] const std::vector<unsigned>& further_partitions() const { return further_; }
    // Whether the file phase tells of the further partitions that the run does not scan.
    void SetTellFurtherPartitions(bool tell) { tell_further_ = tell; }
    // An image member of an archive named as a drive parameter: the archive's other members are
    // drives of the same run, and the drive tells nothing of them.
    void SetArchiveMembersAreItems(bool items) { archive_members_are_items_ = items; }
    [[nodiscard]] bool archive_members_are_items() const { return archive_members_are_items_; }
    [[nodiscard]] bool tell_further_partitions() const { return tell_further_; }

    // The drive's file system as the DOS services see it: a drive without one still exists,
    // but its listings fail with 3.
    [[nodiscard]] std::unique_ptr<Volume> MakeVolume(std::shared_ptr<ImageDrive> self);

private:
    ImageDrive(std::unique_ptr<ImageStore> store, char letter, bool read_only,
               std::optional<DiskGeometry> geometry, unsigned partition);
    [[nodiscard]] bool floppy() const { return letter_ == 'A' || letter_ == 'B'; }
    // Detects the geometry and mounts the file system.
    void Mount();
    void MountFileSystem();

    std::unique_ptr<ImageStore> store_;
    char letter_;
    ReportServices* report_ = nullptr;
    bool read_only_;
    std::optional<DiskGeometry> geometry_override_;
    unsigned partition_ = 0;
    std::string unsupported_;
    std::vector<unsigned> further_;
    bool tell_further_ = false;
    bool archive_members_are_items_ = false;
    DiskGeometry geometry_;
    std::shared_ptr<FatVolume> file_system_;
    // The store's generation when the file system was mounted.
    std::uint64_t mounted_generation_ = 0;
};

}  // namespace velmo
