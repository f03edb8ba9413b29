// The member walk of compressed images and archives: which member is read, the limit on what
// one member may hold (a bomb meets it and is not read on), and compressed images written back.
#include "machine/host/compressed_image.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine/host/unique_fd.h"
#include "support/fixtures.h"
#include "support/run_tool.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Whole sectors whose first ends in the boot signature: a disk image by its content.
Bytes SmallImage(std::uint8_t fill, std::size_t sectors = 2) {
    Bytes image(sectors * 512, fill);
    image[510] = 0x55;
    image[511] = 0xAA;
    return image;
}

CompressedImage Read(const fs::path& path, std::uint64_t limit, unsigned member = 0) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return ReadCompressedImage(fd.get(), limit, member);
}

TEST(CompressedImageRead, PicksTheImageMemberAskedForAndNamesTheRest) {
    TempDir dir;
    WriteFile(dir / "one.img", SmallImage(0x11));
    WriteFile(dir / "LEIAME.TXT", std::string("texto\n"));
    WriteFile(dir / "two.img", SmallImage(0x22, 4));
    WriteFile(dir / "odd.bin", Bytes(1000, 0x33));  // no whole sectors: no image
    RunToolOrThrow({"/usr/bin/env", "-C", dir.path().string(), "zip", "-q", "a.zip", "one.img",
                    "LEIAME.TXT", "two.img", "odd.bin"});
    struct Case {
        unsigned member;
        std::string name;
        std::uint8_t fill;
        unsigned number;
        std::vector<std::string> others;
    };
    for (const Case& c :
         {Case{0, "one.img", 0x11, 1, {"two.img"}}, Case{1, "one.img", 0x11, 1, {"two.img"}},
          Case{2, "two.img", 0x22, 2, {"one.img"}}}) {
        SCOPED_TRACE(c.member);
        const CompressedImage read = Read(dir / "a.zip", compressed_image_limit, c.member);
        ASSERT_EQ(read.kind, CompressedImage::Kind::archived) << read.refusal;
        EXPECT_EQ(read.format_name, "zip");
        EXPECT_EQ(read.member, c.name);
        EXPECT_EQ(read.member_number, c.number);
        EXPECT_EQ(read.bytes, SmallImage(c.fill, c.fill == 0x11 ? 2 : 4));
        EXPECT_EQ(read.other_images, c.others);
        EXPECT_THAT(read.not_scanned, ::testing::ElementsAre("LEIAME.TXT", "odd.bin"));
    }
    const CompressedImage missing = Read(dir / "a.zip", compressed_image_limit, 3);
    EXPECT_EQ(missing.kind, CompressedImage::Kind::refused);
    EXPECT_THAT(missing.refusal, HasSubstr("without image member 3 (it holds 2)"));
}

TEST(CompressedImageRead, AMemberPastTheLimitIsNotReadButNamed) {
    TempDir dir;
    // 64 MiB of zeros packs into a few dozen KiB: past a 1 MiB limit it is given up at once.
    {
        std::FILE* big = std::fopen((dir / "bomb.img").c_str(), "wb");
        ASSERT_NE(big, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(big), 64 << 20), 0);
        std::fclose(big);
    }
    WriteFile(dir / "small.img", SmallImage(0x44));
    RunToolOrThrow({"/usr/bin/env", "-C", dir.path().string(), "zip", "-q", "bomb.zip", "bomb.img",
                    "small.img"});
    ASSERT_LT(fs::file_size(dir / "bomb.zip"), std::uintmax_t{1} << 20);
    const CompressedImage read = Read(dir / "bomb.zip", 1 << 20);
    ASSERT_EQ(read.kind, CompressedImage::Kind::archived) << read.refusal;
    EXPECT_EQ(read.member, "small.img");
    ASSERT_EQ(read.not_scanned.size(), 1U);
    EXPECT_THAT(read.not_scanned[0], HasSubstr("bomb.img (bomb.img holds more than 1048576"));

    // A single compressed image past the limit is refused.
    WriteFile(dir / "bomb.img.gz",
              RunToolOrThrow({"gzip", "-c", (dir / "bomb.img").string()}).standard_output);
    const CompressedImage packed = Read(dir / "bomb.img.gz", 1 << 20);
    EXPECT_EQ(packed.kind, CompressedImage::Kind::refused);
    EXPECT_THAT(packed.refusal, HasSubstr("holds more than 1048576"));
}

TEST(CompressedImageRead, PlainImagesAndPlainFilesAreNotTakenForCompressed) {
    TempDir dir;
    WriteFile(dir / "raw.img", SmallImage(0x00, 2880));
    WriteFile(dir / "zeros.img", Bytes(1440 * 1024, 0));
    WriteFile(dir / "text.txt", std::string("no compression here\n"));
    for (const char* name : {"raw.img", "zeros.img", "text.txt"}) {
        SCOPED_TRACE(name);
        const CompressedImage read = Read(dir / name, compressed_image_limit);
        EXPECT_EQ(read.kind, CompressedImage::Kind::plain) << read.refusal;
        EXPECT_TRUE(read.bytes.empty());
    }
}

TEST(CompressedImageWrite, WritesBackWhatTheCompressionToolReads) {
    TempDir dir;
    const Bytes image = SmallImage(0x5A, 64);
    WriteFile(dir / "image.img", image);
    for (const std::string tool : {"gzip", "bzip2", "xz", "zstd"}) {
        SCOPED_TRACE(tool);
        if (tool == "zstd" && RunTool({"zstd", "--version"}).exit_code != 0) {
            continue;  // the tool is not installed: the three others are the check
        }
        WriteFile(dir / "packed",
                  RunToolOrThrow({tool, "-c", (dir / "image.img").string()}).standard_output);
        const CompressedImage read = Read(dir / "packed", compressed_image_limit);
        ASSERT_EQ(read.kind, CompressedImage::Kind::compressed) << read.refusal;
        EXPECT_EQ(read.bytes, image);
        Bytes changed = read.bytes;
        changed[1000] ^= 0xFF;
        {
            const UniqueFd out(
                ::open((dir / "again").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ASSERT_TRUE(out.valid());
            ASSERT_TRUE(WriteCompressedImage(out.get(), read.filter, changed).ok());
        }
        const std::string unpacked =
            RunToolOrThrow({tool, "-dc", (dir / "again").string()}).standard_output;
        EXPECT_EQ(Bytes(unpacked.begin(), unpacked.end()), changed);
    }
}

}  // namespace
}  // namespace velmo::test
