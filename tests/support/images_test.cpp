#include "support/images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/cp437.h"
#include "support/fixtures.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The bytes carry no terminating zero: "first version" gives 13, the size the listing must show.
Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The fixed seed makes the contents repeatable from run to run, so a failure can be reproduced.
// The distribution works on int because the standard does not allow it for 8-bit types.
Bytes RandomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(count);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(byte(generator));
    }
    return bytes;
}

// All or nothing: a missing file or a read that runs past the end sets the stream's fail state and
// gives an empty result, never a partly filled buffer.
Bytes ReadAt(const fs::path& path, std::uint64_t offset, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    return in ? bytes : Bytes{};
}

// A nonzero mask always changes the byte, whatever it held, so the damage cannot turn out to be a
// no-op. The assertions leave this helper but not the calling test.
void XorByteAt(const fs::path& path, std::uint64_t offset, std::uint8_t mask) {
    Bytes byte = ReadAt(path, offset, 1);
    ASSERT_EQ(byte.size(), 1u);
    // Opening for both input and output keeps the rest of the image; output alone would truncate
    // it.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(byte[0] ^ mask));
    ASSERT_TRUE(file.good());
}

// Reads an unsigned little-endian number of up to four bytes, beginning with the highest: bytes
// 0x34 0x12 give 0x12 first, then 0x12 << 8 | 0x34 = 0x1234. at() throws when the range runs past
// the end, as it does on the empty result of a failed ReadAt.
std::uint32_t Little(const Bytes& bytes, std::size_t at, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i-- > 0;) {
        value = value << 8 | bytes.at(at + i);
    }
    return value;
}

// The first sector of the root directory, read straight from the image.
struct RawEntry {
    std::string name;  // the 11 bytes as stored
    std::uint8_t attributes = 0;
    std::uint32_t size = 0;
};
// Gives the entries in stored order, the volume label included, but from one sector alone: 512 /
// 32 = 16 slots. A test that puts more into the root, counting deleted and long-name slots, would
// see a cut-off list.
std::vector<RawEntry> RawRootEntries(const DosImage& image) {
    const FatLayout layout = ReadFatLayout(image.image, image.offset);
    const Bytes boot = ReadAt(image.image, image.offset, kSectorSize);
    // The sector after the last FAT, counted from the file system's start. On FAT12 and FAT16 the
    // root directory begins here; on FAT32 it is where the clusters begin. Cluster numbering
    // starts at 2, so a root at cluster 2 adds nothing and one at cluster 3 adds one cluster's
    // sectors.
    std::uint64_t sector =
        layout.reserved_sectors + std::uint64_t{layout.fat_count} * layout.sectors_per_fat;
    if (layout.fat_bits == 32) {
        // The root directory is a cluster chain; its first cluster is named in the boot sector.
        sector += (Little(boot, 44, 4) - 2) * std::uint64_t{layout.sectors_per_cluster};
    }
    const Bytes directory =
        ReadAt(image.image, image.offset + sector * layout.bytes_per_sector, kSectorSize);
    std::vector<RawEntry> entries;
    // A first byte of 0 marks the end of the directory, and no slot after it is in use.
    for (std::size_t at = 0; at + 32 <= directory.size() && directory[at] != 0; at += 32) {
        // 0xE5 marks a deleted entry and attribute 0x0F a piece of a long name; neither has a
        // counterpart of its own in the expected listing.
        if (directory[at] == 0xE5 || directory[at + 11] == 0x0F) {
            continue;
        }
        entries.push_back({std::string(directory.begin() + static_cast<std::ptrdiff_t>(at),
                                       directory.begin() + static_cast<std::ptrdiff_t>(at + 11)),
                           directory[at + 11], Little(directory, at + 28, 4)});
    }
    return entries;
}

// "NAME.EXT" as the 11 bytes of a directory entry.
std::string Padded(const std::string& name) {
    // Expects a name in code page 437, one byte per character; in UTF-8 an accented letter would
    // take two and spoil the padding. "README.TXT" becomes "README  TXT", and "GAMES", having no
    // dot, is followed by six blanks. "." and ".." do not survive this, but the root directory has
    // neither.
    const std::size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    base.resize(8, ' ');
    extension.resize(3, ' ');
    return base + extension;
}

// One row of the test table: how to make an image, and what its boot sector, partition table and
// label must then show. The image is made when the test calls `make`, inside that test's own
// temporary directory.
struct ImageKind {
    std::string name;
    std::function<DosImage(const fs::path& dir)> make;
    int fat_bits;
    std::uint32_t first_sector;   // where the file system starts; 0 without a partition table
    std::uint8_t partition_type;  // 0 without a partition table
    std::uint32_t total_sectors;  // 0 when it depends on how mkfs.fat rounds the image
    std::uint16_t heads;
    std::uint16_t sectors_per_track;
    std::uint8_t media;
    // At most 11 characters, the width of a directory entry's name; empty means that no label
    // entry is expected in the root.
    std::string label;
};
// GoogleTest finds this by argument-dependent lookup and shows the name for the parameter instead
// of a dump of its bytes.
void PrintTo(const ImageKind& kind, std::ostream* out) {
    *out << kind.name;
}

// A 360 KiB floppy has 40 cylinders, 2 heads and 9 sectors per track; a 1.44 MB one 80
// cylinders, 2 heads and 18 sectors per track.
const std::vector<ImageKind> kImageKinds = {
    {"Floppy360",
     [](const fs::path& dir) {
         // Quotes and blanks in the path would break any tool call that went through a shell or
         // split its arguments at blanks.
         fs::create_directory(dir / R"(with "quotes" and 'spaces')");
         return MakeFloppyImage(dir / R"(with "quotes" and 'spaces')" / "disk one.img", 360,
                                "FLOPPY 360");
     },
     12, 0, 0, 720, 2, 9, 0xFD, "FLOPPY 360"},
    {"Floppy1440", [](const fs::path& dir) { return MakeFloppyImage(dir / "a.img", 1440); }, 12, 0,
     0, 2880, 2, 18, 0xF0, ""},
    {"Fat16PartitionAt63",
     [](const fs::path& dir) {
         // Type 0 leaves the choice to the fixture; the 0x06 expected below checks that choice for
         // FAT16, as 0x0C does for FAT32 in the next row.
         return MakeHardDiskImage(dir / "c.img", 64, 16, {63, 0, "HARD DISK"});
     },
     16, 63, 0x06, 0, kHardDiskHeads, kHardDiskSectorsPerTrack, 0xF8, "HARD DISK"},
    {"Fat32PartitionAt2048",
     [](const fs::path& dir) {
         return MakeHardDiskImage(dir / "d.img", 64, 32, {2048, 0, "BIG DISK"});
     },
     32, 2048, 0x0C, 0, kHardDiskHeads, kHardDiskSectorsPerTrack, 0xF8, "BIG DISK"},
    {"Fat16Superfloppy",
     [](const fs::path& dir) { return MakeSuperfloppyImage(dir / "s16.img", 32, 16, "SUPER"); }, 16,
     0, 0, 0, kHardDiskHeads, kHardDiskSectorsPerTrack, 0xF8, "SUPER"},
    {"Fat32Superfloppy",
     [](const fs::path& dir) { return MakeSuperfloppyImage(dir / "s32.img", 64, 32); }, 32, 0, 0, 0,
     kHardDiskHeads, kHardDiskSectorsPerTrack, 0xF8, ""},
};

class ImagesOfEveryKind : public ::testing::TestWithParam<ImageKind> {};

TEST_P(ImagesOfEveryKind, HoldWhatTheToolsPutInAndCheckClean) {
    const ImageKind& kind = GetParam();
    const TempDir dir;
    const DosImage image = kind.make(dir.path());

    // The layout asked for.
    EXPECT_EQ(image.offset, std::uint64_t{kind.first_sector} * kSectorSize);
    const FatLayout layout = ReadFatLayout(image.image, image.offset);
    EXPECT_EQ(layout.fat_bits, kind.fat_bits);
    EXPECT_EQ(layout.hidden_sectors, kind.first_sector);
    EXPECT_EQ(layout.heads, kind.heads);
    EXPECT_EQ(layout.sectors_per_track, kind.sectors_per_track);
    EXPECT_EQ(layout.media, kind.media);
    const std::uint64_t image_sectors = fs::file_size(image.image) / kSectorSize;
    if (kind.total_sectors != 0) {
        EXPECT_EQ(layout.total_sectors, kind.total_sectors);
        EXPECT_EQ(image_sectors, kind.total_sectors);
    }
    const Bytes mbr = ReadAt(image.image, 0, kSectorSize);
    if (kind.partition_type != 0) {
        // The partition runs to the last whole track, and the file system fills it.
        const std::uint32_t partition_sectors = Little(mbr, 0x1CA, 4);
        EXPECT_EQ(mbr[0x1BE], 0x80);
        EXPECT_EQ(mbr[0x1C2], kind.partition_type);
        EXPECT_EQ(Little(mbr, 0x1C6, 4), kind.first_sector);
        EXPECT_EQ(partition_sectors % kHardDiskSectorsPerTrack, 0u);
        EXPECT_LT(image_sectors - kind.first_sector - partition_sectors, kHardDiskSectorsPerTrack);
        EXPECT_EQ(layout.total_sectors, partition_sectors);
    } else {
        EXPECT_LE(layout.total_sectors, image_sectors);
        EXPECT_GT(layout.total_sectors + kHardDiskSectorsPerTrack, image_sectors);
    }
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);

    // A small tree, with a file over several clusters, an empty one, a long name, names that
    // mtools stores with lower-case flags, and a file replaced.
    const Bytes data = RandomBytes(20000, 7);
    const Bytes com = CleanComProgram("play");
    const Bytes exe = CleanExeProgram("old");
    MakeDir(image, "GAMES");
    MakeDir(image, "GAMES\\OLD");
    CopyIn(image, Text("first version"), "README.TXT");
    CopyIn(image, Bytes(data.begin(), data.begin() + 100), "DATA.BIN");
    CopyIn(image, Bytes{}, "EMPTY.DAT");
    CopyIn(image, Text("lower"), "lower.txt");
    CopyIn(image, Text("accent"), "café.txt");
    CopyIn(image, com, "GAMES/PLAY.COM");
    CopyIn(image, exe, "GAMES\\OLD\\A long name.exe");
    const fs::path host_file = dir / "host file.bin";
    WriteFile(host_file, data);
    CopyIn(image, host_file, "DATA.BIN");

    const std::vector<ListedEntry> root = {
        {"GAMES", 0, true, ""},
        {"README.TXT", 13, false, ""},
        {"DATA.BIN", data.size(), false, ""},
        {"EMPTY.DAT", 0, false, ""},
        {"LOWER.TXT", 5, false, ""},
        {Utf8ToCp437("CAFÉ.TXT"), 6, false, ""},
    };
    EXPECT_THAT(ListDir(image, ""), ElementsAreArray(root));
    EXPECT_THAT(ListDir(image, "GAMES"),
                ElementsAreArray(std::vector<ListedEntry>{{".", 0, true, ""},
                                                          {"..", 0, true, ""},
                                                          {"OLD", 0, true, ""},
                                                          {"PLAY.COM", com.size(), false, ""}}));
    const std::vector<ListedEntry> old = ListDir(image, "GAMES/OLD");
    ASSERT_EQ(old.size(), 3u);
    EXPECT_EQ(old[0].name, ".");
    EXPECT_EQ(old[1].name, "..");
    EXPECT_EQ(old[2].long_name, "A long name.exe");
    EXPECT_THAT(old[2].name, ::testing::MatchesRegex(R"([A-Z0-9]{1,6}~[0-9]\.EXE)"));
    EXPECT_EQ(old[2].size, exe.size());
    EXPECT_EQ(VolumeLabel(image), kind.label);

    // Read back byte for byte.
    EXPECT_THAT(CopyOut(image, "DATA.BIN"), SameBytes(data));
    EXPECT_THAT(CopyOut(image, "README.TXT"), SameBytes(Text("first version")));
    EXPECT_THAT(CopyOut(image, "EMPTY.DAT"), SameBytes(Bytes{}));
    EXPECT_THAT(CopyOut(image, "GAMES\\PLAY.COM"), SameBytes(com));
    EXPECT_THAT(CopyOut(image, "GAMES/OLD/" + old[2].name), SameBytes(exe));

    // Attributes as mattrib shows them after changes.
    struct AttributeCase {
        std::string path;
        std::string changes;  // empty: left as made
        std::string letters;
    };
    const std::vector<AttributeCase> attribute_cases = {
        {"README.TXT", "+r +h", "AHR"},    {"EMPTY.DAT", "", "A"}, {"DATA.BIN", "+s +h +r", "ASHR"},
        {"GAMES\\PLAY.COM", "+s -a", "S"}, {"GAMES", "", ""},      {"GAMES/OLD", "+h", "H"},
    };
    for (const AttributeCase& c : attribute_cases) {
        if (!c.changes.empty()) {
            SetAttributes(image, c.path, c.changes);
        }
        EXPECT_EQ(Attributes(image, c.path), c.letters) << c.path;
    }

    // The names, sizes and attributes read through mtools are those stored.
    const std::vector<RawEntry> raw = RawRootEntries(image);
    ASSERT_EQ(raw.size(), root.size() + (kind.label.empty() ? 0 : 1));
    std::size_t next = 0;
    for (const RawEntry& entry : raw) {
        if ((entry.attributes & 0x08) != 0) {
            std::string label = kind.label;
            label.resize(11, ' ');
            EXPECT_EQ(entry.name, label);
            continue;
        }
        ASSERT_LT(next, root.size());
        const ListedEntry& listed = root[next++];
        EXPECT_EQ(entry.name, Padded(listed.name));
        EXPECT_EQ(entry.size, listed.size);
        EXPECT_EQ((entry.attributes & 0x10) != 0, listed.is_directory);
        EXPECT_EQ(entry.attributes & 0x27,
                  AttributeBits(Attributes(image, Cp437ToUtf8(listed.name))))
            << listed.name;
    }

    const auto [clean, report] = FsckClean(image);
    EXPECT_TRUE(clean) << report;

    // A byte of the second FAT changed is found.
    const std::uint64_t second_fat =
        image.offset +
        (std::uint64_t{layout.reserved_sectors} + layout.sectors_per_fat) * layout.bytes_per_sector;
    XorByteAt(image.image, second_fat + 8, 0x01);
    const auto [damaged_clean, damaged_report] = FsckClean(image);
    EXPECT_FALSE(damaged_clean) << damaged_report;
    EXPECT_THAT(damaged_report, HasSubstr("FATs differ"));
}

INSTANTIATE_TEST_SUITE_P(Images, ImagesOfEveryKind, ::testing::ValuesIn(kImageKinds),
                         [](const ::testing::TestParamInfo<ImageKind>& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must be unique.
                             return info.param.name;
                         });

// fsck.fat exits with 0 after some reports; they count as something to mend.
TEST(ImagesFsck, ReportsEveryKindOfDamage) {
    const TempDir dir;
    const DosImage made = MakeHardDiskImage(dir / "made.img", 48, 32, {2048, 0, "DAMAGE"});
    CopyIn(made, RandomBytes(3000, 3), "FILE.BIN");
    const FatLayout layout = ReadFatLayout(made.image, made.offset);
    // The undamaged image has to pass first; otherwise the reports below would prove nothing about
    // the damage.
    ASSERT_TRUE(FsckClean(made).first);

    struct Damage {
        std::string name;
        std::uint64_t at;  // from the start of the file system
        std::uint8_t mask;
    };
    const std::uint64_t fats = std::uint64_t{layout.reserved_sectors} * kSectorSize;
    // Positions count from the file system's start, and the partition's offset is added when the
    // byte is changed. The backup boot sector is sector 6, and the free count sits at byte 488 of
    // sector 1, so at 512 + 488 = 1000. FAT32 entries take four bytes: + 8 is entry 2, and 3 * 4
    // is entry 3.
    const std::vector<Damage> damages = {
        {"the backup boot sector's label", 6 * kSectorSize + 0x47, 0x20},
        {"the free cluster count", kSectorSize + 488, 0x01},
        {"a cluster of the second FAT", fats + layout.sectors_per_fat * kSectorSize + 8, 0x01},
        {"a cluster of the first FAT", fats + 3 * 4, 0x02},
    };
    for (const Damage& damage : damages) {
        // Each damage gets a fresh copy, so that one cannot hide behind another. The name becomes
        // part of a file name and must be unique, as copy_file throws when the target exists.
        const fs::path copy = dir / ("damaged " + damage.name + ".img");
        fs::copy_file(made.image, copy);
        XorByteAt(copy, made.offset + damage.at, damage.mask);
        const auto [clean, report] = FsckClean(copy, made.offset);
        EXPECT_FALSE(clean) << damage.name << "\n" << report;
    }
}

TEST(ImagesErrors, AreThrownWithTheirCause) {
    const TempDir dir;
    const DosImage floppy = MakeFloppyImage(dir / "a.img", 720);
    struct Failure {
        std::string name;
        std::function<void()> action;
        std::string said;
    };
    // The actions run in this order on one shared floppy. X is never created there, yet the last
    // message must name the change "+q".
    const std::vector<Failure> failures = {
        {"a FAT32 of too few clusters", [&] { MakeHardDiskImage(dir / "small.img", 8, 32); },
         "by its cluster count"},
        {"a floppy size without a format", [&] { MakeFloppyImage(dir / "b.img", 1000); },
         "no floppy format"},
        {"a missing file", [&] { CopyOut(floppy, "NOPE.TXT"); }, "mcopy"},
        {"a missing parent", [&] { MakeDir(floppy, "NO\\SUCH"); }, "mmd"},
        {"a directory that exists",
         [&] {
             MakeDir(floppy, "SUB");
             // The first call creates the directory; the repetition is the one meant to fail.
             MakeDir(floppy, "SUB");
         },
         "mmd"},
        {"a missing file's attributes", [&] { Attributes(floppy, "NOPE.TXT"); }, "not found"},
        {"an unknown attribute", [&] { SetAttributes(floppy, "X", "+q"); }, "+q"},
    };
    for (const Failure& failure : failures) {
        try {
            failure.action();
            // Reached when the action returns normally. The loop goes on, so one run reports all
            // the failures that did not behave as expected.
            ADD_FAILURE() << failure.name << ": nothing thrown";
        } catch (const std::exception& error) {
            // Any standard exception is accepted; what counts is that its text names the tool or
            // the reason.
            EXPECT_THAT(error.what(), HasSubstr(failure.said)) << failure.name;
        }
    }
}

}  // namespace
}  // namespace velmo::test
