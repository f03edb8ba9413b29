// libFuzzer target: any bytes as a file that may be a compressed image or an archive. The member
// walk never crashes and never reads a member past its limit; what it reads is what it says:
// an archive's member is a disk image by its rule, a refusal says why, and a compressed image
// written back compressed the same way reads back to the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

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

void Check(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        return;
    }
    // The first byte picks the image member; the rest is the file.
    const unsigned member = data[0] % 4;
    const UniqueFd fd = FileOf(data.subspan(1));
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
