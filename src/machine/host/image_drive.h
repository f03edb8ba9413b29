// A disk image attached as a drive: its BIOS disk (geometry and cylinder/head/sector access)
// and the FAT file system found on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine/host/fat_volume.h"
#include "machine/host/image_store.h"
#include "machine/host/volume.h"

namespace velmo {

struct DiskGeometry {
    std::uint16_t cylinders = 0;
    std::uint16_t heads = 0;
    std::uint16_t sectors = 0;
    friend bool operator==(const DiskGeometry&, const DiskGeometry&) = default;
};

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
// first primary FAT partition, or the whole image when sector 0 is a FAT boot sector.
struct FileSystemPlace {
    std::uint64_t offset = 0;
    FatLayout layout;
};
[[nodiscard]] std::optional<FileSystemPlace> FindFileSystem(ImageStore& image, bool floppy);

class ImageDrive {
public:
    // floppy: attached as A: or B:. geometry overrides the detected one when given. An image
    // of a format velmo cannot read fails with dos_unknown_media, refusal telling why.
    static Result<std::shared_ptr<ImageDrive>> Open(const std::string& path, char letter,
                                                    const RunSafety& safety,
                                                    std::optional<DiskGeometry> geometry,
                                                    std::string* refusal = nullptr);
    // As above with RunSafety{read_only}.
    static Result<std::shared_ptr<ImageDrive>> Open(const std::string& path, char letter,
                                                    bool read_only,
                                                    std::optional<DiskGeometry> geometry);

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

    // The drive's file system as the DOS services see it: a drive without one still exists,
    // but its listings fail with 3.
    [[nodiscard]] std::unique_ptr<Volume> MakeVolume(std::shared_ptr<ImageDrive> self);

private:
    ImageDrive(std::unique_ptr<ImageStore> store, char letter, bool read_only,
               std::optional<DiskGeometry> geometry);
    [[nodiscard]] bool floppy() const { return letter_ == 'A' || letter_ == 'B'; }
    // Detects the geometry and mounts the file system.
    void Mount();
    void MountFileSystem();

    std::unique_ptr<ImageStore> store_;
    char letter_;
    ReportServices* report_ = nullptr;
    bool read_only_;
    std::optional<DiskGeometry> geometry_override_;
    DiskGeometry geometry_;
    std::shared_ptr<FatVolume> file_system_;
    // The store's generation when the file system was mounted.
    std::uint64_t mounted_generation_ = 0;
};

}  // namespace velmo
