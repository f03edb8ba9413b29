#include "driver/host_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/host/bpb.h"
#include "machine/host/compressed_image.h"
#include "machine/host/durable_io.h"
#include "machine/host/imd_image.h"
#include "machine/host/unique_fd.h"
#include "machine/host/vm_disk.h"

namespace velmo {

namespace {

// The size of a block device: stat gives none, its end does.
std::uint64_t DeviceSize(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return 0;
    }
    const off_t end = ::lseek(fd, 0, SEEK_END);
    ::close(fd);
    return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

}  // namespace

HostObject SystemHostFacts::Examine(const std::string& path) const {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return {};
    }
    const std::uint64_t size =
        S_ISBLK(status.st_mode) ? DeviceSize(path) : static_cast<std::uint64_t>(status.st_size);
    const bool special =
        !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode) && !S_ISBLK(status.st_mode);
    return HostObject{true, S_ISDIR(status.st_mode), size, status.st_dev, status.st_ino, special};
}

bool SystemHostFacts::CanRead(const std::string& path, bool directory) const {
    return ::access(path.c_str(), directory ? (R_OK | X_OK) : R_OK) == 0;
}

durable::Emptiness SystemHostFacts::EmptinessAt(const std::string& path) const {
    return durable::EmptinessAt(path);
}

std::uint64_t SystemHostFacts::DiskSize(const std::string& path, const HostObject& object) const {
    const vmdisk::Examined vm = vmdisk::ExamineFile(path);
    if (vm.format != vmdisk::Format::none) {
        return vm.virtual_size;
    }
    // A compressed image's disk is the image it holds. Its size tells only whether that is a
    // floppy's, so no more of it is read than the largest floppy holds.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.valid() && !object.directory) {
        if (const auto held = CompressedImageSize(fd.get(), LargestStandardFloppySize())) {
            return *held;
        }
    }
    return object.size_bytes;
}

bool SystemHostFacts::IsImageDiskFile(const std::string& path) const {
    return imd::FileHasSignature(path);
}

std::optional<std::vector<ArchiveImage>> SystemHostFacts::ArchiveImages(
    const std::string& path) const {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        vmdisk::ExamineFile(path).format != vmdisk::Format::none || imd::FileHasSignature(path)) {
        return std::nullopt;
    }
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        return std::nullopt;
    }
    const ArchiveContents contents = ReadArchiveMembers(fd.get(), false);
    if (!contents.archive) {
        return std::nullopt;
    }
    std::vector<ArchiveImage> images;
    for (const NestedMember& found : NestedMembers(contents)) {
        if (found.member->kind == ArchiveMember::Kind::image) {
            images.push_back(
                ArchiveImage{found.name, found.member->size, found.member->image_number, false});
        } else {
            images.push_back(
                ArchiveImage{found.name, 0, found.member->nested->nested_number, true});
        }
    }
    return images;
}

std::optional<std::string> SystemHostFacts::ReadText(const std::string& source) const {
    // Read with read(2), so that a directory (or any file whose reading fails) is a list that
    // cannot be read, on standard input too, not an exception.
    UniqueFd opened;
    int fd = STDIN_FILENO;
    if (source != "-") {
        opened = UniqueFd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!opened.valid()) {
            return std::nullopt;
        }
        fd = opened.get();
    }
    std::string text;
    if (durable::ReadToEnd(fd, text) != 0) {
        return std::nullopt;
    }
    return text;
}

}  // namespace velmo
