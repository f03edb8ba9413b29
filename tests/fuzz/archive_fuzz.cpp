// libFuzzer target: any bytes as a file that may be a compressed image or an archive. The member
// walk never crashes, never reads a member past its limit, nor archives within past their depth
// and number; what it reads is what it says:
// an archive's member is a disk image by its rule, a refusal says why, and a compressed image
// written back compressed the same way reads back to the same bytes. The members that are no
// disk image, as a drive, list and read whole, every one named below the archive; written
// anew, the archive reads back with as many members; and so do those of the archives within.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

// An archive's members as a drive, listed and read whole; written anew (by write_anew, when it
// can be), the archive reads back with as many members.
void CheckContents(const ArchiveContents& contents, const std::string& name,
                   const std::function<Status(int out_fd)>& write_anew) {
    ArchiveVolume volume(name, contents, false);
    Walk(volume, {}, 0);
    if (!contents.writable || !contents.complete) {
        return;
    }
    const UniqueFd out(::memfd_create("archive-fuzz-anew", MFD_CLOEXEC));
    Require(out.valid(), "no memory file");
    if (!write_anew(out.get()).ok()) {
        return;  // a member the writer cannot take
    }
    const ArchiveContents again = ReadArchiveMembers(out.get(), false, fuzz_limit);
    Require(again.archive, "written anew, no archive");
    Require(again.members.size() == contents.members.size(), "written anew with other members");
}

void CheckMembers(int fd) {
    const ArchiveContents contents = ReadArchiveMembers(fd, true, fuzz_limit);
    if (!contents.archive) {
        return;
    }
    std::uint64_t held = 0;
    const auto count = [&held](const ArchiveContents& of) {
        held += of.stored.size();
        for (const ArchiveMember& member : of.members) {
            held += member.bytes.size();
            Require(member.kind == ArchiveMember::Kind::other || !member.components.empty() ||
                        member.kind == ArchiveMember::Kind::image ||
                        member.kind == ArchiveMember::Kind::archive,
                    "a member of the tree without a path");
            Require(member.kind != ArchiveMember::Kind::archive || member.nested != nullptr,
                    "an archive within without its members");
        }
    };
    count(contents);
    // The archives within: no deeper and no more than the bounds, their image members numbered
    // in the order they are met, each written anew from its bytes as stored.
    unsigned archives = 0;
    unsigned images = 0;
    for (const NestedMember& found : NestedMembers(contents)) {
        const auto depth =
            static_cast<unsigned>(std::count(found.name.begin(), found.name.end(), '!') + 1);
        if (found.member->kind == ArchiveMember::Kind::image) {
            Require(found.member->image_number == ++images, "image members out of their order");
            continue;
        }
        const ArchiveContents& nested = *found.member->nested;
        Require(nested.nested_number == ++archives, "archives within out of their order");
        Require(depth <= nested_archive_depth, "an archive read past the depth");
        Require(nested.nested_name == found.name, "an archive within by another name");
        count(nested);
        CheckContents(nested, "fuzz.zip!" + found.name, [&nested](int out_fd) {
            std::vector<std::uint8_t> anew;
            const Status written = WriteRepairedArchive(nested.stored, {}, anew);
            if (!written.ok()) {
                return written;
            }
            return ::write(out_fd, anew.data(), anew.size()) == static_cast<ssize_t>(anew.size())
                       ? Status()
                       : Status::Failure(dos_general_failure);
        });
    }
    Require(archives <= nested_archive_most, "more archives within read than the bound");
    Require(images == contents.images, "image members miscounted");
    Require(held <= fuzz_limit, "members held past the limit");
    CheckContents(contents, "fuzz.zip",
                  [fd](int out_fd) { return WriteRepairedArchive(fd, out_fd, {}); });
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
