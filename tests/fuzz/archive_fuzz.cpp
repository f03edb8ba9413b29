// libFuzzer target: any bytes as a file that may be a compressed image or an archive. The member
// walk never crashes and never reads a member past its limit; what it reads is what it says:
// an archive's member is a disk image by its rule, a refusal says why, and a compressed image
// written back compressed the same way reads back to the same bytes. The members that are no
// disk image, as a drive, list and read whole, every one named below the archive; written
// anew, the archive reads back with as many members.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "machine/host/archive_volume.h"
#include "machine/host/compressed_image.h"
#include "machine/host/unique_fd.h"

namespace velmo {
namespace {

// Small, so that a member that inflates far (a bomb) meets it soon.
constexpr std::uint64_t fuzz_limit = 4U << 20;

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "archive_fuzz: %s\n", what);
        std::abort();
    }
}

UniqueFd FileOf(std::span<const std::uint8_t> bytes) {
    UniqueFd fd(::memfd_create("archive-fuzz", MFD_CLOEXEC));
    Require(fd.valid(), "no memory file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        Require(wrote > 0, "the memory file cannot be written");
        done += static_cast<std::size_t>(wrote);
    }
    return fd;
}

// Every directory listed, every file read whole, from the root down (a few levels deep).
void Walk(ArchiveVolume& volume, const DosPath& directory, int depth) {
    auto listed = volume.List(directory);
    Require(listed.ok(), "a directory of the tree does not list");
    for (const VolumeEntry& entry : listed.value()) {
        if (entry.name == "." || entry.name == "..") {
            continue;
        }
        DosPath path = directory;
        path.push_back(entry.name);
        Require(volume.HostPathOf(path).find('!') != std::string::npos,
                "a member not named below its archive");
        if ((entry.attribute & attr_directory) != 0) {
            if (depth < 8) {
                Walk(volume, path, depth + 1);
            }
            continue;
        }
        auto file = volume.Open(path, OpenMode::read_only);
        Require(file.ok(), "a listed file does not open");
        std::vector<std::uint8_t> block(4096);
        std::uint64_t total = 0;
        for (;;) {
            auto got = file.value()->Read(block);
            Require(got.ok(), "a file of the tree does not read");
            if (got.value() == 0) {
                break;
            }
            total += got.value();
        }
        Require(total == entry.size_bytes, "a file reads other than its size");
    }
}

void CheckMembers(int fd) {
    const ArchiveContents contents = ReadArchiveMembers(fd, true, fuzz_limit);
    if (!contents.archive) {
        return;
    }
    std::uint64_t held = 0;
    for (const ArchiveMember& member : contents.members) {
        held += member.bytes.size();
        Require(member.kind == ArchiveMember::Kind::other || !member.components.empty() ||
                    member.kind == ArchiveMember::Kind::image,
                "a member of the tree without a path");
    }
    Require(held <= fuzz_limit, "members held past the limit");
    ArchiveVolume volume("fuzz.zip", contents, false);
    Walk(volume, {}, 0);
    if (!contents.writable || !contents.complete) {
        return;
    }
    const UniqueFd out(::memfd_create("archive-fuzz-anew", MFD_CLOEXEC));
    Require(out.valid(), "no memory file");
    if (!WriteRepairedArchive(fd, out.get(), {}).ok()) {
        return;  // a member the writer cannot take
    }
    const ArchiveContents again = ReadArchiveMembers(out.get(), false, fuzz_limit);
    Require(again.archive, "written anew, no archive");
    Require(again.members.size() == contents.members.size(), "written anew with other members");
}

void Check(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return;
    }
    // The first byte picks the image member; the rest is the file.
    const unsigned member = data[0] % 4;
    const UniqueFd fd = FileOf(data.subspan(1));
    CheckMembers(fd.get());
    const CompressedImage read = ReadCompressedImage(fd.get(), fuzz_limit, member);
    switch (read.kind) {
        case CompressedImage::Kind::plain:
            Require(read.bytes.empty(), "a plain file with bytes read");
            break;
        case CompressedImage::Kind::refused:
            Require(!read.refusal.empty(), "a refusal without a reason");
            break;
        case CompressedImage::Kind::archived:
            Require(read.bytes.size() <= fuzz_limit, "a member read past the limit");
            Require(LooksLikeDiskImage(read.bytes.size(), read.bytes), "a member that is no image");
            Require(read.member_number >= 1 && (member == 0 || read.member_number == member),
                    "another member than the one asked for");
            Require(read.other_images.size() == read.other_numbers.size(),
                    "image members without their numbers");
            break;
        case CompressedImage::Kind::compressed: {
            Require(read.bytes.size() <= fuzz_limit, "an image read past the limit");
            const UniqueFd out(::memfd_create("archive-fuzz-out", MFD_CLOEXEC));
            Require(out.valid(), "no memory file");
            if (!WriteCompressedImage(out.get(), read.filter, read.bytes).ok()) {
                break;  // a compression the library reads but cannot write
            }
            const CompressedImage again = ReadCompressedImage(out.get(), fuzz_limit);
            Require(again.kind == CompressedImage::Kind::compressed, "written back, not read back");
            Require(again.filter == read.filter, "written back with another compression");
            Require(again.bytes == read.bytes, "written back, read back other bytes");
            break;
        }
    }
}

}  // namespace
}  // namespace velmo

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmo::Check(std::span<const std::uint8_t>(data, size));
    return 0;
}
