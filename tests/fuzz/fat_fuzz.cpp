// libFuzzer target: any bytes as a disk image, attached once as a floppy (A:) and once as a hard
// disk (C:), each over its own in-memory copy. It does to the drive what a scan does: reads its
// boot record, walks its directory tree, opens and reads every file found, then writes to and
// cuts a few files, rewrites the boot sector and lists the root again. Any error must be a DOS
// error; the image never changes its size. Crashes, hangs and sanitizer reports are findings.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "machine/bytes.h"
#include "machine/host/image_drive.h"
#include "machine/host/image_store.h"

namespace velmo {
namespace {

// Bounds of the walk, so that every input is done in a moment.
constexpr std::size_t directory_limit = 64;
constexpr std::size_t depth_limit = 8;
constexpr std::size_t file_limit = 64;
constexpr std::size_t written_file_limit = 4;
constexpr std::size_t read_limit_bytes = 64 * 1024;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "fat_fuzz: %s\n", what);
        std::abort();
    }
}

void RequireDosError(DosError error) {
    Require(error == dos_file_not_found || error == dos_path_not_found ||
                error == dos_access_denied || error == dos_no_more_files ||
                error == dos_write_protected || error == dos_drive_not_ready ||
                error == dos_general_failure,
            "an error that is no DOS error");
}

struct FoundFile {
    DosPath path;
    std::uint32_t size_bytes;
};

std::vector<FoundFile> Walk(Volume& volume) {
    std::vector<FoundFile> files;
    std::deque<DosPath> directories = {DosPath{}};
    std::size_t listed = 0;
    while (!directories.empty() && listed < directory_limit) {
        const DosPath directory = directories.front();
        directories.pop_front();
        ++listed;
        auto entries = volume.List(directory);
        if (!entries.ok()) {
            RequireDosError(entries.error());
            continue;
        }
        for (const VolumeEntry& entry : entries.value()) {
            if (entry.name == "." || entry.name == ".." || (entry.attribute & attr_volume) != 0) {
                continue;
            }
            DosPath path = directory;
            path.push_back(entry.name);
            if ((entry.attribute & attr_directory) != 0) {
                if (path.size() < depth_limit) {
                    directories.push_back(std::move(path));
                }
            } else if (files.size() < file_limit) {
                files.push_back({std::move(path), entry.size_bytes});
            }
        }
    }
    return files;
}

void ReadSome(VolumeFile& file, std::size_t limit_bytes) {
    std::array<std::uint8_t, 512> buffer{};
    std::size_t total = 0;
    while (total < limit_bytes) {
        auto count = file.Read(buffer);
        if (!count.ok()) {
            RequireDosError(count.error());
            return;
        }
        Require(count.value() <= buffer.size(), "a read of more than was asked");
        if (count.value() == 0) {
            return;
        }
        total += count.value();
    }
}

void ReadFile(Volume& volume, const FoundFile& found) {
    auto opened = volume.Open(found.path, OpenMode::read_only);
    if (!opened.ok()) {
        RequireDosError(opened.error());
        return;
    }
    VolumeFile& file = *opened.value();
    // Two entries of a directory may carry the same name: the first one is opened.
    auto length = file.Length();
    Require(length.ok(), "a file without a length");
    const std::uint32_t size = length.value();
    ReadSome(file, read_limit_bytes);
    // From the middle, and past the end, where nothing is read.
    Require(file.Seek(size / 2).ok(), "a seek failed");
    ReadSome(file, 4096);
    if (size < 0xFFFFFF00U) {
        Require(file.Seek(size + 16).ok(), "a seek failed");
        std::array<std::uint8_t, 16> past{};
        auto count = file.Read(past);
        Require(count.ok() && count.value() == 0, "a read past the end gave bytes");
    }
    // A file opened for reading is not written.
    const std::array<std::uint8_t, 4> data{};
    Require(file.Write(data).error() == dos_access_denied, "a file opened for reading was written");
    Require(file.Close().ok(), "closing a file read failed");
}

void WriteFile(Volume& volume, const FoundFile& found, std::uint8_t choice,
               std::uint32_t far_position) {
    auto opened = volume.Open(found.path, OpenMode::read_write);
    if (!opened.ok()) {
        RequireDosError(opened.error());
        return;
    }
    VolumeFile& file = *opened.value();
    // Over the data, at the end or a little past it; then anywhere the input says.
    const std::array<std::uint32_t, 4> positions = {
        0, found.size_bytes / 2, found.size_bytes,
        found.size_bytes < 0xFFFF0000U ? found.size_bytes + 3000 : found.size_bytes};
    std::array<std::uint8_t, 100> data{};
    data.fill(0x5A);
    for (std::uint32_t position : {positions[choice % positions.size()], far_position}) {
        Require(file.Seek(position).ok(), "a seek failed");
        auto written = file.Write(data);
        if (written.ok()) {
            Require(written.value() <= data.size(), "a write of more than was given");
        } else {
            RequireDosError(written.error());
        }
    }
    Require(file.Seek(found.size_bytes / 3).ok(), "a seek failed");
    if (Status cut = file.Truncate(); !cut.ok()) {
        RequireDosError(cut.error());
    }
    if (Status closed = file.Close(); !closed.ok()) {
        RequireDosError(closed.error());
    }
    if (Status set = volume.SetAttr(found.path, attr_hidden | attr_archive); !set.ok()) {
        RequireDosError(set.error());
    }
}

void Exercise(const std::vector<std::uint8_t>& bytes, char letter) {
    auto drive = ImageDrive::FromStore(ImageStore::FromBytes(bytes, false), letter, false, {});
    SectorBuffer boot{};
    const bool boot_read = drive->ReadSector(0, 0, 1, boot);
    const DiskGeometry geometry = drive->geometry();
    if (geometry.cylinders > 0 && geometry.heads > 0 && geometry.sectors > 0) {
        SectorBuffer last{};
        (void)drive->ReadSector(static_cast<std::uint16_t>(geometry.cylinders - 1),
                                static_cast<std::uint16_t>(geometry.heads - 1), geometry.sectors,
                                last);
    }

    // The last four bytes of the input pick a position for the writes.
    const std::uint32_t far_position = bytes.size() >= 4 ? load_le32(bytes, bytes.size() - 4) : 0;

    std::unique_ptr<Volume> volume = drive->MakeVolume(drive);
    const std::vector<FoundFile> files = Walk(*volume);
    for (const FoundFile& found : files) {
        ReadFile(*volume, found);
    }
    for (std::size_t i = 0; i < files.size() && i < written_file_limit; ++i) {
        WriteFile(*volume, files[i], bytes.empty() ? 0 : bytes[i % bytes.size()], far_position);
    }
    (void)Walk(*volume);

    // The boot sector written back, as a cure does: the file system is mounted afresh.
    if (boot_read) {
        (void)drive->WriteSector(0, 0, 1, boot);
        (void)Walk(*volume);
    }
    Require(drive->store().bytes().size() == bytes.size(), "the image changed its size");
}

}  // namespace
}  // namespace velmo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    velmo::Exercise(bytes, 'A');
    velmo::Exercise(bytes, 'C');
    return 0;
}
