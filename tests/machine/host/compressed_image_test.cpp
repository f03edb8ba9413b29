// The member walk of compressed images and archives: which member is read, the limit on what
// one member may hold (a bomb meets it and is not read on), and compressed images written back.
#include "machine/host/compressed_image.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "machine/host/imd_image.h"
#include "machine/host/unique_fd.h"
#include "support/fixtures.h"
#include "support/imd_files.h"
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

ArchiveContents Members(const fs::path& path, std::uint64_t limit) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return ReadArchiveMembers(fd.get(), true, limit);
}

void Zip(const fs::path& folder, const std::string& archive,
         const std::vector<std::string>& members) {
    std::vector<std::string> command = {"/usr/bin/env", "-C", folder.string(),
                                        "zip",          "-q", archive};
    command.insert(command.end(), members.begin(), members.end());
    RunToolOrThrow(command);
}

// A blank hard disk made by sfdisk: no boot code, its disk signature and partition table in the
// first sector. The tar reader takes a block for a member's header when its checksum matches,
// counting the bytes signed as some old tars did too; the signature is set so that it does.
Bytes BlankDiskPassingTheTarChecksum(const fs::path& dir) {
    const fs::path path = dir / "blank.img";
    WriteFile(path, Bytes(std::size_t{4} << 20, 0));
    RunToolOrThrow({"/bin/sh", "-c", "echo 'start=63, type=06' | sfdisk -q " + path.string()});
    Bytes disk = ReadFile(path);
    const auto signed_byte = [](std::uint8_t byte) { return byte > 127 ? byte - 256 : byte; };
    int sum = 8 * ' ';  // the checksum field counts as blanks
    for (std::size_t i = 0; i < 512; ++i) {
        if ((i < 148 || i >= 156) && (i < 440 || i >= 444)) {
            sum += signed_byte(disk[i]);
        }
    }
    // The checksum field holds zero: the four signature bytes bring the sum to it.
    int need = -sum;
    for (std::size_t i = 440; i < 444; ++i) {
        const int part = std::clamp(need, -128, 127);
        disk[i] = static_cast<std::uint8_t>(part & 0xFF);
        need -= part;
    }
    EXPECT_EQ(need, 0);
    return disk;
}

TEST(CompressedImageRead, ABlankDiskThatPassesTheTarChecksumIsReadAsTheDisk) {
    TempDir dir;
    const Bytes disk = BlankDiskPassingTheTarChecksum(dir.path());
    WriteFile(dir / "disk.img", disk);
    RunToolOrThrow(
        {"/bin/sh", "-c",
         "gzip -c " + (dir / "disk.img").string() + " > " + (dir / "disk.img.gz").string()});
    Zip(dir.path(), "disks.zip", {"disk.img", "disk.img.gz"});

    const CompressedImage plain = Read(dir / "disk.img", compressed_image_limit);
    EXPECT_EQ(plain.kind, CompressedImage::Kind::plain) << plain.refusal;
    EXPECT_FALSE(Members(dir / "disk.img", compressed_image_limit).archive);

    const CompressedImage packed = Read(dir / "disk.img.gz", compressed_image_limit);
    ASSERT_EQ(packed.kind, CompressedImage::Kind::compressed) << packed.refusal;
    EXPECT_TRUE(packed.bytes == disk);
    EXPECT_FALSE(Members(dir / "disk.img.gz", compressed_image_limit).archive);

    // Within an archive, both are image members.
    const ArchiveContents members = Members(dir / "disks.zip", compressed_image_limit);
    ASSERT_TRUE(members.archive);
    ASSERT_EQ(members.members.size(), 2U);
    for (const ArchiveMember& member : members.members) {
        SCOPED_TRACE(member.name);
        EXPECT_EQ(member.kind, ArchiveMember::Kind::image) << member.refusal;
    }
}

// The image members and archives within, as met: each name with its kind and number.
std::vector<std::string> NumberedMembers(const ArchiveContents& contents) {
    std::vector<std::string> found;
    for (const NestedMember& member : NestedMembers(contents)) {
        found.push_back(member.name +
                        (member.member->kind == ArchiveMember::Kind::archive
                             ? " archive " + std::to_string(member.member->nested->nested_number)
                             : " image " + std::to_string(member.member->image_number)));
    }
    return found;
}

// An archive among an archive's members is read as the archive it is, and a compressed member as
// the image it holds: their image members are counted with the archive's own, in the order
// they are met, and named below it.
TEST(CompressedImageRead, AnImageWithinAnArchiveWithinIsReadByItsNestedName) {
    TempDir dir;
    WriteFile(dir / "a.img", SmallImage(0x11));
    WriteFile(dir / "b.img", SmallImage(0x22));
    WriteFile(dir / "LEIAME.TXT", std::string("texto\n"));
    Zip(dir.path(), "inner.zip", {"b.img", "LEIAME.TXT"});
    WriteFile(dir / "c.img", SmallImage(0x33, 4));
    WriteFile(dir / "c.img.gz",
              RunToolOrThrow({"gzip", "-c", (dir / "c.img").string()}).standard_output);
    // Compressed data that holds no disk image stays a file whose contents are not read.
    WriteFile(dir / "notes.gz",
              RunToolOrThrow({"gzip", "-c", (dir / "LEIAME.TXT").string()}).standard_output);
    Zip(dir.path(), "outer.zip", {"a.img", "inner.zip", "c.img.gz", "notes.gz"});

    const ArchiveContents contents = Members(dir / "outer.zip", compressed_image_limit);
    ASSERT_TRUE(contents.archive);
    EXPECT_EQ(contents.images, 3U);
    EXPECT_THAT(NumberedMembers(contents),
                ::testing::ElementsAre("a.img image 1", "inner.zip archive 1",
                                       "inner.zip!b.img image 2", "c.img.gz image 3"));
    const ArchiveMember& inner = contents.members[1];
    ASSERT_EQ(inner.kind, ArchiveMember::Kind::archive);
    EXPECT_EQ(inner.nested->nested_name, "inner.zip");
    EXPECT_EQ(inner.nested->format_name, "zip");
    EXPECT_TRUE(inner.nested->writable);
    EXPECT_EQ(inner.nested->stored, ReadFile(dir / "inner.zip"));
    EXPECT_EQ(inner.nested->members[1].bytes, Bytes({'t', 'e', 'x', 't', 'o', '\n'}));
    EXPECT_NE(contents.members[2].filter, 0);
    EXPECT_EQ(contents.members[2].size, 4U * 512);
    const ArchiveMember& notes = contents.members[3];
    EXPECT_EQ(notes.kind, ArchiveMember::Kind::file);
    EXPECT_TRUE(notes.packed);
    EXPECT_THAT(notes.refusal, HasSubstr("compressed data that holds no disk image"));

    struct Case {
        unsigned member;
        std::string name;
        Bytes bytes;
    };
    for (const Case& c :
         {Case{2, "inner.zip!b.img", SmallImage(0x22)}, Case{3, "c.img.gz", SmallImage(0x33, 4)}}) {
        SCOPED_TRACE(c.member);
        const CompressedImage read = Read(dir / "outer.zip", compressed_image_limit, c.member);
        ASSERT_EQ(read.kind, CompressedImage::Kind::archived) << read.refusal;
        EXPECT_EQ(read.member, c.name);
        EXPECT_EQ(read.member_number, c.member);
        EXPECT_EQ(read.bytes, c.bytes);
        ASSERT_EQ(read.not_scanned.size(), 2U);
        EXPECT_EQ(read.not_scanned[0], "inner.zip!LEIAME.TXT");
        EXPECT_THAT(read.not_scanned[1], HasSubstr("notes.gz (compressed data that holds no"));
    }

    // Written anew in memory with a member replaced, the archive within reads back so.
    std::vector<std::uint8_t> anew;
    ASSERT_TRUE(WriteRepairedArchive(inner.nested->stored, {{1, Bytes(3, 'x')}}, anew).ok());
    WriteFile(dir / "anew.zip", anew);
    const ArchiveContents again = Members(dir / "anew.zip", compressed_image_limit);
    ASSERT_EQ(again.members.size(), 2U);
    EXPECT_EQ(again.members[1].name, "LEIAME.TXT");
    EXPECT_EQ(again.members[1].bytes, Bytes(3, 'x'));
}

// The archives within are numbered among themselves, from 1 in the order they are met: the
// compressed members before them (read as images or not) count towards the bound of what is
// read within, not in the archives' numbers.
TEST(CompressedImageRead, ArchivesWithinAreNumberedAmongThemselves) {
    TempDir dir;
    WriteFile(dir / "b.img", SmallImage(0x22));
    WriteFile(dir / "d.img", SmallImage(0x44));
    WriteFile(dir / "LEIAME.TXT", std::string("texto\n"));
    Zip(dir.path(), "inner.zip", {"b.img"});
    RunToolOrThrow(
        {"tar", "-C", dir.path().string(), "-cf", (dir / "second.tar").string(), "d.img"});
    WriteFile(dir / "c.img", SmallImage(0x33, 4));
    WriteFile(dir / "c.img.gz",
              RunToolOrThrow({"gzip", "-c", (dir / "c.img").string()}).standard_output);
    WriteFile(dir / "notes.gz",
              RunToolOrThrow({"gzip", "-c", (dir / "LEIAME.TXT").string()}).standard_output);
    Zip(dir.path(), "outer.zip", {"c.img.gz", "notes.gz", "inner.zip", "second.tar"});

    const ArchiveContents contents = Members(dir / "outer.zip", compressed_image_limit);
    ASSERT_TRUE(contents.archive);
    EXPECT_THAT(
        NumberedMembers(contents),
        ::testing::ElementsAre("c.img.gz image 1", "inner.zip archive 1", "inner.zip!b.img image 2",
                               "second.tar archive 2", "second.tar!d.img image 3"));
}

// The members of the archives within an archive are read together at most to the limit of the
// walk: one inflating past it is not read, and named why.
TEST(CompressedImageRead, TheArchivesWithinAreReadToTheLimitOfTheWholeWalk) {
    TempDir dir;
    WriteFile(dir / "one.bin", Bytes(std::size_t{700} * 1024, 0));
    WriteFile(dir / "two.bin", Bytes(std::size_t{700} * 1024, 0));
    Zip(dir.path(), "inner.zip", {"one.bin", "two.bin"});
    Zip(dir.path(), "outer.zip", {"inner.zip"});
    const ArchiveContents contents = Members(dir / "outer.zip", 1 << 20);
    ASSERT_EQ(contents.members.size(), 1U);
    ASSERT_EQ(contents.members[0].kind, ArchiveMember::Kind::archive);
    const ArchiveContents& inner = *contents.members[0].nested;
    ASSERT_EQ(inner.members.size(), 2U);
    EXPECT_EQ(inner.members[0].kind, ArchiveMember::Kind::file);
    EXPECT_EQ(inner.members[1].kind, ArchiveMember::Kind::other);
    EXPECT_THAT(inner.members[1].refusal,
                HasSubstr("past the 1048576 bytes velmo reads of the archives and compressed "
                          "files within an archive"));
    EXPECT_FALSE(inner.complete);
}

// An archive holding copies of an archive holding copies, and so on: it is read no deeper than
// nested_archive_depth and no more than nested_archive_most archives within it are opened; the
// rest stay files whose contents are not read, named why.
TEST(CompressedImageRead, ASelfSimilarArchiveIsReadNoDeeperNorWiderThanTheBounds) {
    TempDir dir;
    WriteFile(dir / "LEIAME.TXT", std::string("texto\n"));
    Zip(dir.path(), "level0.zip", {"LEIAME.TXT"});
    for (int level = 1; level <= 6; ++level) {
        const fs::path folder = dir / ("l" + std::to_string(level));
        fs::create_directories(folder);
        for (const char* copy : {"c1.zip", "c2.zip", "c3.zip"}) {
            fs::copy_file(dir / ("level" + std::to_string(level - 1) + ".zip"), folder / copy);
        }
        Zip(folder, (dir / ("level" + std::to_string(level) + ".zip")).string(),
            {"c1.zip", "c2.zip", "c3.zip"});
    }
    const ArchiveContents contents = Members(dir / "level6.zip", compressed_image_limit);
    ASSERT_TRUE(contents.archive);
    unsigned archives = 0;
    std::size_t deepest = 0;
    std::set<std::string> refusals;
    for (const NestedMember& found : NestedMembers(contents)) {
        ASSERT_EQ(found.member->kind, ArchiveMember::Kind::archive);
        ++archives;
        const auto depth =
            static_cast<std::size_t>(1 + std::count(found.name.begin(), found.name.end(), '!'));
        deepest = std::max(deepest, depth);
        for (const ArchiveMember& member : found.member->nested->members) {
            if (member.packed) {
                refusals.insert(member.refusal.substr(0, 24));
            }
        }
    }
    EXPECT_EQ(archives, nested_archive_most);
    EXPECT_EQ(deepest, nested_archive_depth);
    EXPECT_EQ(refusals,
              (std::set<std::string>{"an archive or compressed", "past the 64 archives and"}));
}

// What a single compressed file holds is sized as far as asked only: a floppy's image its own
// size, a larger one past the bound; a file that is not compressed has no such size.
TEST(CompressedImageSize, IsTheHeldImagesUpToTheBound) {
    TempDir dir;
    constexpr std::uint64_t most = 2880 * 1024;
    struct Case {
        std::string tool;  // empty: the file is written as it is
        std::size_t sectors;
        std::optional<std::uint64_t> size;
    };
    for (const Case& c :
         {Case{"gzip", 2880, 2880 * 512}, Case{"xz", 720, 720 * 512}, Case{"bzip2", 5760, most},
          Case{"gzip", 5761, most + 1}, Case{"", 2880, std::nullopt}}) {
        SCOPED_TRACE(c.tool + " " + std::to_string(c.sectors));
        const fs::path raw = dir / "raw.img";
        WriteFile(raw, SmallImage(0xF6, c.sectors));
        const fs::path file = dir / "file";
        if (c.tool.empty()) {
            fs::copy_file(raw, file, fs::copy_options::overwrite_existing);
        } else {
            WriteFile(file, RunToolOrThrow({c.tool, "-c", raw.string()}).standard_output);
        }
        const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(CompressedImageSize(fd.get(), most), c.size);
    }
}

// A compressed ImageDisk file is sized as the floppy it holds, whether its file is smaller than
// the bound (uniform sectors stored as one byte) or larger (every sector a full record, beside the
// track headers): the file's own size would take a floppy for a hard disk. One that holds no
// floppy velmo reads is no floppy either.
TEST(CompressedImageSize, OfAnImageDiskFileIsTheFloppysItHolds) {
    TempDir dir;
    constexpr std::uint64_t most = 2880 * 1024;
    Bytes noise(std::size_t{5760} * 512);
    std::uint32_t state = 1991;
    for (std::uint8_t& byte : noise) {
        state = state * 1103515245U + 12345U;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    const Bytes large = ImdOfRaw(noise, ImdWriteOptions{.sectors = 36});
    ASSERT_GT(large.size(), most);
    const Bytes small = ImdOfRaw(SmallImage(0xF0, 2880));
    ASSERT_LT(small.size(), 2880U * 512);
    struct Case {
        std::string what;
        Bytes file;
        std::uint64_t size;
    };
    for (const Case& c :
         {Case{"1.44 MB", small, 2880 * 512}, Case{"2.88 MB", large, most},
          Case{"cut short", Bytes(small.begin(), small.end() - 600), imd::file_limit}}) {
        SCOPED_TRACE(c.what);
        const fs::path imd_file = dir / "disk.imd";
        WriteFile(imd_file, c.file);
        const fs::path file = dir / "disk.imd.gz";
        WriteFile(file, RunToolOrThrow({"gzip", "-c", imd_file.string()}).standard_output);
        const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(CompressedImageSize(fd.get(), most), c.size);
    }
}

TEST(CompressedImageWrite, WritesBackWhatTheCompressionToolReads) {
    TempDir dir;
    const Bytes image = SmallImage(0x5A, 64);
    WriteFile(dir / "image.img", image);
    for (const std::string tool : {"gzip", "bzip2", "xz", "lzma", "zstd"}) {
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
        // The whole file is the tool's: nothing follows its data.
        const ToolResult test = RunTool({tool, "-t", (dir / "again").string()});
        EXPECT_EQ(test.exit_code, 0) << test.standard_error;
    }
}

// A compressed tar archive written anew is one the compression tool and tar read whole, its
// member repaired: nothing follows the compressed data (a zstd or lzma reader refuses zeros
// after it); a plain tar archive is padded to its blocks as tar pads it.
TEST(CompressedImageWrite, ACompressedTarArchiveWrittenAnewIsWhatItsToolsRead) {
    TempDir dir;
    fs::create_directories(dir / "members");
    WriteFile(dir / "members" / "PROG.COM", Bytes(3000, 0x90));
    const Bytes repaired(2000, 0xC3);
    const fs::path plain = dir / "a.tar";
    RunToolOrThrow({"tar", "-cf", plain.string(), "-C", (dir / "members").string(), "PROG.COM"});
    for (const std::string tool : {"", "gzip", "bzip2", "xz", "lzma", "zstd"}) {
        SCOPED_TRACE(tool.empty() ? "plain" : tool);
        const fs::path archive = dir / ("a.tar." + tool);
        if (tool.empty()) {
            fs::copy_file(plain, archive);
        } else {
            WriteFile(archive, RunToolOrThrow({tool, "-c", plain.string()}).standard_output);
        }
        const fs::path written = dir / ("written.tar." + tool);
        {
            const UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
            const UniqueFd out(
                ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ASSERT_TRUE(in.valid() && out.valid());
            ASSERT_TRUE(WriteRepairedArchive(in.get(), out.get(), {{0, repaired}}).ok());
        }
        if (tool.empty()) {
            EXPECT_EQ(fs::file_size(written) % 10240, 0U);
        } else {
            const ToolResult test = RunTool({tool, "-t", written.string()});
            EXPECT_EQ(test.exit_code, 0) << test.standard_error;
        }
        // tar tells no lzma data by its content: the tool is named.
        std::vector<std::string> tar = {"tar"};
        if (!tool.empty()) {
            tar.insert(tar.end(), {"-I", tool});
        }
        tar.insert(tar.end(), {"-f", written.string()});
        std::vector<std::string> list = tar;
        list.push_back("-t");
        const ToolResult listed = RunTool(list);
        EXPECT_EQ(listed.exit_code, 0) << listed.standard_error;
        EXPECT_EQ(listed.standard_output, "PROG.COM\n");
        tar.insert(tar.end(), {"-xO", "PROG.COM"});
        const std::string member = RunToolOrThrow(tar).standard_output;
        EXPECT_EQ(Bytes(member.begin(), member.end()), repaired);
    }
}

// A zip archive written anew keeps its members' names as stored: the library reads the
// backslashes of a name without a slash as slashes, and "..\\UP.COM" written as "../UP.COM"
// would name a file above the folder the archive is extracted into. A name stored in code page
// 437 (as DOS archivers store them) stays so, not flagged as UTF-8; one flagged stays flagged.
TEST(CompressedImageWrite, AZipWrittenAnewKeepsItsMembersNamesAsStored) {
    TempDir dir;
    const std::string script = R"(
import sys, zipfile
class Dos(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode("cp437"), self.flag_bits
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name in ["GAMES\\NATAS.COM", "..\\UP.COM", "A/B\\C.COM", "PLAIN.COM", "GAMES/NATAS.COM",
                 "caf\u00e9.com"]:
        z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), b"\x90" * 64)
    z.writestr(Dos("CAF\u00c9.COM", (2020, 1, 1, 0, 0, 0)), b"\x90" * 64)
)";
    const fs::path zip = dir / "names.zip";
    RunToolOrThrow({"/usr/bin/python3", "-c", script, zip.string()});
    const std::string names = R"(
import sys, zipfile
print(ascii([(info.filename, info.flag_bits & 0x800) for info in zipfile.ZipFile(sys.argv[1]).infolist()]))
)";
    const std::string stored =
        RunToolOrThrow({"/usr/bin/python3", "-c", names, zip.string()}).standard_output;
    ASSERT_EQ(stored,
              "[('GAMES\\\\NATAS.COM', 0), ('..\\\\UP.COM', 0), ('A/B\\\\C.COM', 0), "
              "('PLAIN.COM', 0), ('GAMES/NATAS.COM', 0), ('caf\\xe9.com', 2048), "
              "('CAF\\xc9.COM', 0)]\n");
    const std::map<std::size_t, std::vector<std::uint8_t>> replaced = {{1, Bytes(10, 0xC3)}};
    const fs::path written = dir / "written.zip";
    {
        const UniqueFd in(::open(zip.c_str(), O_RDONLY | O_CLOEXEC));
        const UniqueFd out(::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(in.valid() && out.valid());
        ASSERT_TRUE(WriteRepairedArchive(in.get(), out.get(), replaced).ok());
    }
    EXPECT_EQ(RunToolOrThrow({"/usr/bin/python3", "-c", names, written.string()}).standard_output,
              stored);
    // The same of an archive held in memory (one within another).
    std::vector<std::uint8_t> anew;
    ASSERT_TRUE(WriteRepairedArchive(ReadFile(zip), replaced, anew).ok());
    WriteFile(dir / "anew.zip", Bytes(anew.begin(), anew.end()));
    EXPECT_EQ(RunToolOrThrow({"/usr/bin/python3", "-c", names, (dir / "anew.zip").string()})
                  .standard_output,
              stored);
    // The replaced member is the second, whose name is stored with a backslash.
    const std::string read = R"(
import sys, zipfile
sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read("..\\UP.COM").hex())
)";
    EXPECT_EQ(RunToolOrThrow({"/usr/bin/python3", "-c", read, written.string()}).standard_output,
              "c3c3c3c3c3c3c3c3c3c3");
}

}  // namespace
}  // namespace velmo::test
