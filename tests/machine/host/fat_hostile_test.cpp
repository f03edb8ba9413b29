// Hostile FAT images: broken chains, directories that contain themselves, parameter blocks
// with absurd fields and images cut short. Each must give a DOS error or an unmounted drive,
// end, and never change a byte it has no business changing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "filescan/scan_files.h"
#include "machine/bytes.h"
#include "machine/host/bpb.h"
#include "machine/host/fat_volume.h"
#include "machine/host/host_dos.h"
#include "machine/host/image_drive.h"
#include "machine/report.h"
#include "support/fake_machine.h"
#include "support/fat_builder.h"

namespace velmo::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Lengths in the tests lean on SmallShape giving clusters of one sector: VICTIM.COM's five
// clusters are 5 * 512 = 2560 bytes, and covered_clusters is turned into bytes with this same
// constant.
constexpr std::uint32_t sector_bytes = 512;

// An image attached as a drive, as the host attaches one, with its DOS-side volume.
struct Attached {
    // Tests compare attached.bytes() with image.bytes() after the drive was used, so the drive has
    // to work on a buffer of its own and leave the builder's alone.
    explicit Attached(const FatImage& image, char letter = 'C') : Attached(image.bytes(), letter) {}
    // Takes plain bytes, so a test can attach an image that was cut or altered after the builder
    // made it. The letter matters as well: the floppy tests attach as A and B, where an image may
    // mount without a usable parameter block.
    Attached(const Bytes& bytes, char letter)
        : drive(ImageDrive::FromStore(ImageStore::FromBytes(bytes, false), letter, false, {})),
          volume(drive->MakeVolume(drive)) {}

    // No file system means the drive was attached but not mounted. The volume exists either way,
    // and tests go on calling List and GetAttr on it to see which DOS error comes back.
    [[nodiscard]] bool mounted() { return drive->file_system() != nullptr; }
    // The bytes as the drive holds them now, after whatever was written through the volume; this
    // is the side of a comparison that shows an unwanted change.
    [[nodiscard]] const Bytes& bytes() { return drive->store().bytes(); }

    // Records a test failure and returns null when the open fails. It can't use ASSERT, which
    // needs a function returning void, so callers check for null before they use the file.
    std::unique_ptr<VolumeFile> Open(const DosPath& path, OpenMode mode) {
        auto opened = volume->Open(path, mode);
        EXPECT_TRUE(opened.ok()) << "open failed with " << opened.error();
        return opened.ok() ? std::move(opened.value()) : nullptr;
    }

    // Keeps the order in which the volume lists its entries, which the ElementsAreArray checks
    // rely on. A failed listing is recorded as a test failure and gives an empty vector.
    std::vector<std::string> Names(const DosPath& directory) {
        std::vector<std::string> names;
        auto listed = volume->List(directory);
        EXPECT_TRUE(listed.ok()) << "listing failed with " << listed.error();
        if (listed.ok()) {
            for (const VolumeEntry& entry : listed.value()) {
                names.push_back(entry.name);
            }
        }
        return names;
    }

    // Must stay declared before volume: members are initialized in declaration order, and the
    // volume is made by calling MakeVolume on this pointer.
    std::shared_ptr<ImageDrive> drive;
    std::unique_ptr<Volume> volume;
};

// Holds what was read before the first failure together with that failure, so a test can check
// both where the data stopped and why. An error of dos_ok means the end was reached.
struct ReadOutcome {
    Bytes bytes;
    DosError error = dos_ok;
};

// Reads from the file's start in blocks of the given size until the end or the first failure.
ReadOutcome ReadToTheEnd(VolumeFile& file, std::size_t block) {
    ReadOutcome outcome;
    EXPECT_TRUE(file.Seek(0).ok());
    Bytes buffer(block);
    // Ends on a count of zero, which is the end of the file, or on a failure. Bytes gathered
    // before a failure stay in the outcome.
    for (;;) {
        auto count = file.Read(buffer);
        if (!count.ok()) {
            outcome.error = count.error();
            return outcome;
        }
        if (count.value() == 0) {
            return outcome;
        }
        // Appends only what this read delivered, since the rest of the buffer still holds older
        // bytes. With blocks of 300, a file of 2000 bytes comes as six full blocks and a last one
        // of 200.
        outcome.bytes.insert(outcome.bytes.end(), buffer.begin(), buffer.begin() + count.value());
    }
}

// Does no range check: from + count must not exceed the size of the vector, or the iterators run
// past its end.
Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// entry is the byte offset of a 32-byte directory entry within the image. The cluster number is
// stored in two halves, so 0x00012345 puts 0x0001 at 0x14 and 0x2345 at 0x1A.
void SetFirstCluster(FatImage& image, std::uint64_t entry, std::uint32_t cluster) {
    const std::span<std::uint8_t> raw(image.bytes().data() + entry, 32);
    store_le16(raw, 0x14, static_cast<std::uint16_t>(cluster >> 16));
    store_le16(raw, 0x1A, static_cast<std::uint16_t>(cluster & 0xFFFF));
}

// Changes the size field alone and leaves the chain as it is, which is how a test makes the
// directory entry and the FAT disagree.
void SetSize(FatImage& image, std::uint64_t entry, std::uint32_t size_bytes) {
    store_le32(std::span<std::uint8_t>(image.bytes().data() + entry, 32), 0x1C, size_bytes);
}

// Used in the names of parameterized tests, which may hold only letters, digits and underscores;
// 12 gives Fat12.
std::string WidthName(int fat_bits) {
    return "Fat" + std::to_string(fat_bits);
}

// ---- Chains ----

// VICTIM.COM: five clusters of a pattern in clusters 3 to 7, its chain then damaged.
constexpr std::uint32_t victim_first = 3;
constexpr std::uint32_t victim_clusters = 5;

struct ChainDamage {
    const char* name;
    // victim_entry is the byte offset of VICTIM.COM's directory entry. The damages that alter the
    // first cluster need it; those that alter a link write to the FAT and ignore it.
    std::function<void(FatImage&, std::uint64_t victim_entry)> damage;
    // The clusters of the file that can still be found, from its start.
    std::uint32_t covered_clusters;
};

// The undamaged chain is 3, 4, 5, 6, 7. With 5 linked back to 3, clusters 3, 4 and 5 are found
// before one repeats, so 3 are covered; with 6 linked to 4 it is 4. A bad link in cluster 4 leaves
// 3 and 4, so 2, and a bad first cluster leaves none. A reader that followed a cycle up to the
// file's size would return 2560 bytes with some clusters repeated, which the byte comparison would
// catch.
const std::vector<ChainDamage>& ChainDamages() {
    static const std::vector<ChainDamage> damages = {
        {"CyclicChainBackToItsStart", [](FatImage& image, auto) { image.SetFat(5, 3); }, 3},
        {"CyclicChainBackToItsMiddle", [](FatImage& image, auto) { image.SetFat(6, 4); }, 4},
        {"ClusterLinkedToItself", [](FatImage& image, auto) { image.SetFat(3, 3); }, 1},
        {"ChainPointsPastTheLastCluster",
         [](FatImage& image, auto) { image.SetFat(4, image.shape().cluster_count + 2); }, 2},
        {"ChainPointsAtReservedCluster1", [](FatImage& image, auto) { image.SetFat(4, 1); }, 2},
        {"ChainPointsAtABadClusterMark",
         [](FatImage& image, auto) { image.SetFat(4, image.EndOfChain() - 8); }, 2},
        {"FreeClusterInsideAChain", [](FatImage& image, auto) { image.SetFat(4, 0); }, 2},
        {"ChainEndsBeforeTheSize",
         [](FatImage& image, auto) { image.SetFat(4, image.EndOfChain()); }, 2},
        {"FirstClusterPastTheLastCluster",
         [](FatImage& image, std::uint64_t entry) {
             // Cluster numbers start at 2, so the last one in the volume is cluster_count + 1 and
             // cluster_count + 2 is the first number past it.
             SetFirstCluster(image, entry, image.shape().cluster_count + 2);
         },
         0},
        {"FirstClusterIsReservedCluster1",
         [](FatImage& image, std::uint64_t entry) { SetFirstCluster(image, entry, 1); }, 0},
        {"NoClusterButASize",
         [](FatImage& image, std::uint64_t entry) { SetFirstCluster(image, entry, 0); }, 0},
    };
    return damages;
}

// Owns a copy of the damage, so a test parameter doesn't depend on the vector it was taken from.
struct ChainCase {
    int fat_bits;
    ChainDamage damage;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter of a
// failing test, so it has to stay in the same namespace as ChainCase.
void PrintTo(const ChainCase& c, std::ostream* out) {
    *out << c.damage.name << " on FAT" << c.fat_bits;
}

class FatChain : public ::testing::TestWithParam<ChainCase> {
protected:
    // The damage comes last because it overwrites links and fields that AddFile has to write
    // first, and it needs the entry offset AddFile returns. NEIGHBOR.EXE's 700 bytes take clusters
    // 10 and 11, clear of the victim's 3 to 7.
    FatChain() : image(SmallShape(GetParam().fat_bits)) {
        contents = PatternBytes(victim_clusters * sector_bytes, 1);
        const std::uint64_t victim =
            image.AddFile(FatImage::root, "VICTIM.COM", victim_first, contents);
        image.AddFile(FatImage::root, "NEIGHBOR.EXE", 10, PatternBytes(700, 2));
        GetParam().damage.damage(image, victim);
    }

    FatImage image;
    Bytes contents;
};

TEST_P(FatChain, ReadsStopWithError162WhereTheChainBreaks) {
    Attached attached(image);
    ASSERT_TRUE(attached.mounted());
    auto file = attached.Open({"VICTIM.COM"}, OpenMode::read_only);
    ASSERT_NE(file, nullptr);
    // The length comes from the directory entry, which these damages leave at 2560 bytes, so it is
    // still reported in full when no cluster can be reached.
    EXPECT_EQ(file->Length().value_or(0), contents.size());
    // Blocks of one cluster keep a read from straddling the break. A read that needs even one byte
    // past the break fails as a whole, so larger blocks would lose bytes that are still covered
    // and the comparison below would not hold.
    const ReadOutcome read = ReadToTheEnd(*file, sector_bytes);
    EXPECT_EQ(read.error, dos_general_failure);
    // Where the first cluster itself is bad, covered_clusters is 0 and the expected slice is
    // empty: the very first read has to fail.
    EXPECT_EQ(read.bytes, Slice(contents, 0, GetParam().damage.covered_clusters * sector_bytes));
    // The file beside it is untouched by the damage.
    auto neighbor = attached.Open({"NEIGHBOR.EXE"}, OpenMode::read_only);
    ASSERT_NE(neighbor, nullptr);
    EXPECT_EQ(ReadToTheEnd(*neighbor, sector_bytes).bytes, PatternBytes(700, 2));
}

TEST_P(FatChain, WritesAndTruncatesFailWith162AndChangeNothing) {
    Attached attached(image);
    ASSERT_TRUE(attached.mounted());
    auto file = attached.Open({"VICTIM.COM"}, OpenMode::read_write);
    ASSERT_NE(file, nullptr);
    const Bytes data(16, 0xAB);
    // These 16 bytes would land in the first cluster, which is still reachable in eight of the
    // damages. The write must fail all the same: a broken chain anywhere in the file refuses a
    // change, not just one at the place written to.
    EXPECT_EQ(file->Write(data).error(), dos_general_failure);
    // Position 2660 lies past the file's end, so this write would have to extend the chain instead
    // of overwriting within it.
    ASSERT_TRUE(file->Seek(static_cast<std::uint32_t>(contents.size()) + 100).ok());
    EXPECT_EQ(file->Write(data).error(), dos_general_failure);
    // Cutting at 512 would keep one cluster and free the rest. Freeing means following the damaged
    // links, which could release clusters that aren't the file's.
    ASSERT_TRUE(file->Seek(sector_bytes).ok());
    EXPECT_EQ(file->Truncate().error(), dos_general_failure);
    // Truncating to nothing is tried separately, since it would drop the first cluster from the
    // directory entry as well as free the chain.
    ASSERT_TRUE(file->Seek(0).ok());
    EXPECT_EQ(file->Truncate().error(), dos_general_failure);
    // Closing comes before the comparison, so a directory entry written back at close would show
    // up as a change too.
    EXPECT_TRUE(file->Close().ok());
    EXPECT_TRUE(attached.bytes() == image.bytes()) << "the image changed";
}

// Crosses the three FAT widths with the eleven damages, giving 33 cases.
std::vector<ChainCase> ChainCases() {
    std::vector<ChainCase> cases;
    for (int bits : {12, 16, 32}) {
        for (const ChainDamage& damage : ChainDamages()) {
            cases.push_back({bits, damage});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Damages, FatChain, ::testing::ValuesIn(ChainCases()),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                             // Builds names such as FreeClusterInsideAChain_Fat16. They must be
                             // unique within the suite, and the width suffix sees to that, because
                             // every damage runs on each width.
                             return std::string(info.param.damage.name) + "_" +
                                    WidthName(info.param.fat_bits);
                         });

// ---- Files ----

// A chain whose clusters do not rise: it steps down and may then meet a cluster again, one
// met before or after the step. The clusters of the file, in the order the chain gives them,
// are read up to the one met again.
TEST(FatChainOrder, AChainThatStepsDownIsReadInItsOrderAndStopsAtAClusterMetAgain) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> chain;  // the clusters in the chain's order
        std::uint32_t after_last;          // what the last one links to: 0 for the end mark
        std::uint32_t readable;            // clusters read before the error (all: no error)
    };
    const Case cases[] = {
        {"DownAndOnToTheEnd", {3, 9, 4, 5, 6}, 0, 5},
        {"DownThenBackToTheHighest", {3, 9, 4}, 9, 3},
        {"DownThenBackToTheFirst", {3, 9, 4}, 3, 3},
        {"DownThenBackToOneAfterTheStep", {3, 9, 4, 5}, 4, 4},
        {"UpAgainThenBackToTheHighest", {3, 9, 4, 12}, 9, 4},
    };
    for (const int fat_bits : {12, 16, 32}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on FAT" + std::to_string(fat_bits));
            FatImage image(SmallShape(fat_bits));
            const auto count = static_cast<std::uint32_t>(c.chain.size());
            const Bytes contents = PatternBytes(count * sector_bytes, 7);
            for (std::uint32_t at = 0; at < count; ++at) {
                image.WriteClusters(c.chain[at], Slice(contents, at * sector_bytes, sector_bytes));
                image.SetFat(c.chain[at], at + 1 < count      ? c.chain[at + 1]
                                          : c.after_last != 0 ? c.after_last
                                                              : image.EndOfChain());
            }
            // A chain that comes back to a cluster is shorter than its size says.
            const std::uint32_t size_clusters = c.after_last != 0 ? count + 2 : count;
            image.AddEntry(FatImage::root, "ORDER.COM", 0x20, c.chain.front(),
                           size_clusters * sector_bytes);
            Attached attached(image);
            ASSERT_TRUE(attached.mounted());
            auto file = attached.Open({"ORDER.COM"}, OpenMode::read_only);
            ASSERT_NE(file, nullptr);
            const ReadOutcome read = ReadToTheEnd(*file, sector_bytes);
            EXPECT_EQ(read.error, c.after_last == 0 ? dos_ok : dos_general_failure);
            EXPECT_EQ(read.bytes, Slice(contents, 0, c.readable * sector_bytes));
        }
    }
}

TEST(FatFile, SizePastTheChainsEnd) {
    // Two clusters on the disk, three and a half in the directory entry.
    FatImage image(SmallShape(12));
    const Bytes contents = PatternBytes(2 * sector_bytes, 3);
    const std::uint64_t entry = image.AddFile(FatImage::root, "LONGER.EXE", 3, contents);
    // 3 * 512 + 256 = 1792 bytes in the entry, against the 1024 that the two linked clusters hold.
    const std::uint32_t size = 3 * sector_bytes + 256;
    SetSize(image, entry, size);
    Attached attached(image);
    auto file = attached.Open({"LONGER.EXE"}, OpenMode::read_only);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Length().value_or(0), size);

    // The chain holds bytes 0 to 1023 of a claimed 1792. Reading 8 at 1020 wants up to 1027 and
    // fails although four of them exist; reading 24 at 1000 ends exactly at 1024 and succeeds.
    // Position 1024 is the first missing byte and 1791 the last claimed one. From 1792 on, a read
    // is past the file's end and gives zero bytes, not an error.
    struct Case {
        std::uint32_t position;
        std::uint32_t count;
        bool fails;  // with 162: some of the bytes asked for lie past the chain's end
    };
    // In order on one open file: a failed read leaves nothing behind for the next.
    for (const Case& read : std::vector<Case>{{0, 1024, false},
                                              {1020, 8, true},
                                              {1000, 24, false},
                                              {1024, 1, true},
                                              {0, 1, false},
                                              {size - 1, 1, true},
                                              {size, 16, false},
                                              {size + 5000, 16, false}}) {
        SCOPED_TRACE(read.position);
        ASSERT_TRUE(file->Seek(read.position).ok());
        Bytes buffer(read.count);
        auto count = file->Read(buffer);
        // A failed read is followed by the next case on the same open file, so the loop also shows
        // that the file recovers once it is positioned on bytes that exist.
        if (read.fails) {
            EXPECT_EQ(count.error(), dos_general_failure);
            continue;
        }
        ASSERT_TRUE(count.ok());
        if (read.position >= size) {
            EXPECT_EQ(count.value(), 0);
            continue;
        }
        ASSERT_EQ(count.value(), read.count);
        EXPECT_EQ(buffer, Slice(contents, read.position, read.count));
    }
}

class FatFileWidth : public ::testing::TestWithParam<int> {};

TEST_P(FatFileWidth, GrowthPastTheImagesEndStopsWith162AndWritesNothingElse) {
    // Clusters 2 to 9 are in the image; the volume goes on past its end.
    FatImage image(SmallShape(GetParam(), 8));
    const Bytes first = PatternBytes(1000, 4);
    const Bytes second = PatternBytes(2 * sector_bytes, 5);
    // GROWS.COM's 1000 bytes take clusters 3 and 4, and STAYS.COM takes 5 and 6. Growth therefore
    // can't simply run on from cluster 4; it has to find free clusters beyond its neighbor.
    image.AddFile(FatImage::root, "GROWS.COM", 3, first);
    image.AddFile(FatImage::root, "STAYS.COM", 5, second);
    Attached attached(image);
    auto file = attached.Open({"GROWS.COM"}, OpenMode::read_write);
    ASSERT_NE(file, nullptr);
    // Position 12 * 512 = 6144 needs a chain of 13 clusters for the 16 bytes written there, more
    // than the eight the image holds. The volume has room for them, so it is the image's end that
    // stops the growth.
    ASSERT_TRUE(file->Seek(12 * sector_bytes).ok());
    EXPECT_EQ(file->Write(Bytes(16, 0xCD)).error(), dos_general_failure);
    EXPECT_TRUE(file->Close().ok());

    // A write past the end must not enlarge the image, and the slices compared below need both
    // buffers to be equally long.
    ASSERT_EQ(attached.bytes().size(), image.bytes().size());
    // Compares one range of the drive's bytes with the same range of the builder's. The regions
    // checked are those a failed growth may not touch; the FATs and the free clusters are left
    // out.
    const auto unchanged = [&](std::uint64_t from, std::uint64_t count) {
        return Slice(attached.bytes(), from, count) == Slice(image.bytes(), from, count);
    };
    EXPECT_TRUE(unchanged(0, sector_bytes)) << "boot sector";
    // On FAT32 the root is an ordinary cluster. On FAT12 and FAT16 it is a fixed area straight
    // after the two FATs, so the offset at which a third FAT would begin, FatOffset(2), is where
    // it starts.
    const std::uint64_t root_start =
        GetParam() == 32 ? image.ClusterOffset(image.root_cluster()) : image.FatOffset(2);
    // The fixed root ends where the data area begins, at cluster 2. An unchanged root also means
    // that GROWS.COM's entry kept its old size and first cluster.
    const std::uint64_t root_end =
        GetParam() == 32 ? root_start + image.cluster_bytes() : image.ClusterOffset(2);
    EXPECT_TRUE(unchanged(root_start, root_end - root_start)) << "root directory";
    EXPECT_TRUE(unchanged(image.ClusterOffset(3), first.size())) << "GROWS.COM";
    EXPECT_TRUE(unchanged(image.ClusterOffset(5), second.size())) << "STAYS.COM";
}

TEST_P(FatFileWidth, WriteFarPastTheEndOfAHugeVolumeStopsAtTheImagesEnd) {
    // 64 KiB clusters, of which the image holds the first two: a tiny image for gigabytes.
    FatShape shape = SmallShape(GetParam(), 2);
    // 128 sectors of 512 bytes make a cluster of 64 KiB.
    shape.sectors_per_cluster = 128;
    // The largest cluster count that is still FAT16; one more would make the volume FAT32. The
    // FAT12 case below sits at its own limit of 4084 in the same way.
    if (GetParam() == 16) {
        shape.cluster_count = 65524;
    }
    if (GetParam() == 12) {
        shape.cluster_count = 4084;
    }
    FatImage image(shape);
    const Bytes small = PatternBytes(10, 6);
    // Cluster 3 is the second and last cluster the image holds, so cluster 4 and everything after
    // it lies past the image's end.
    image.AddFile(FatImage::root, "SMALL.COM", 3, small);
    Attached attached(image);
    auto file = attached.Open({"SMALL.COM"}, OpenMode::read_write);
    ASSERT_NE(file, nullptr);
    // Widened before multiplying, because 65536 clusters of 64 KiB would already wrap a 32-bit
    // product to zero.
    const std::uint64_t volume_bytes =
        static_cast<std::uint64_t>(shape.cluster_count) * image.cluster_bytes();
    // Stays two clusters below the volume's capacity, so the file would still fit and only the
    // image's end can stop the write. FAT12 gives 4084 * 65536 - 131072 = 267517952. FAT16 gives
    // 4294049792, which is capped at 0xF0000000 to keep the position well within 32 bits.
    const auto far = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        volume_bytes - 2 * static_cast<std::uint64_t>(image.cluster_bytes()), 0xF0000000U));
    ASSERT_TRUE(file->Seek(far).ok());
    EXPECT_EQ(file->Write(Bytes(16, 0xEE)).error(), dos_general_failure);
    EXPECT_TRUE(file->Close().ok());
    ASSERT_EQ(attached.bytes().size(), image.bytes().size());
    EXPECT_EQ(Slice(attached.bytes(), 0, sector_bytes), Slice(image.bytes(), 0, sector_bytes));
    EXPECT_EQ(Slice(attached.bytes(), image.ClusterOffset(3), small.size()), small);
}

INSTANTIATE_TEST_SUITE_P(Widths, FatFileWidth, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return WidthName(info.param); });

// Rounding a size up to whole clusters by adding 65535 wraps in 32 bits here: 0xFFFF0001 + 0xFFFF
// becomes 0, which would free the whole chain. The positions chosen lie on and around that edge.
TEST(FatFile, TruncateNearTheFourGibibyteLimitKeepsTheClustersItNeeds) {
    // A file of 4 GiB - 1 bytes in 65536 clusters of 64 KiB; only the system area is held.
    FatShape shape = SmallShape(32, 1);
    shape.sectors_per_cluster = 128;
    // Clusters 2 to 65538, which leaves exactly 65536 for the file from cluster 3 on. Its last
    // cluster, 3 + 65536 - 1 = 65538, is also the last of the volume.
    shape.cluster_count = 65537;
    const std::uint32_t chain = 65536;
    const std::uint32_t last = victim_first + chain - 1;
    // 0xFFFF0000 is exactly 65535 clusters of 64 KiB, so one is freed. A single byte more needs
    // the 65536th again, and the remaining positions fall inside that same cluster.
    struct Case {
        std::uint32_t position;
        std::uint32_t clusters_kept;
    };
    for (const Case& cut : std::vector<Case>{{0xFFFF0000U, chain - 1},
                                             {0xFFFF0001U, chain},
                                             {0xFFFFFF00U, chain},
                                             {0xFFFFFFFFU, chain}}) {
        SCOPED_TRACE(cut.position);
        // Built afresh for each cut, because the one before may have shortened the chain.
        FatImage image(shape);
        const std::uint64_t entry =
            image.AddEntry(FatImage::root, "HUGE.DAT", 0x20, victim_first, 0xFFFFFFFFU);
        image.LinkChain(victim_first, chain);
        Attached attached(image);
        auto file = attached.Open({"HUGE.DAT"}, OpenMode::read_write);
        ASSERT_NE(file, nullptr);
        ASSERT_TRUE(file->Seek(cut.position).ok());
        // The file's data lies past the image's end, so this can succeed only by working on the
        // FAT and the directory entry, without touching a data cluster.
        ASSERT_TRUE(file->Truncate().ok());
        EXPECT_EQ(file->Length().value_or(0), cut.position);

        // An image of the same shape given the drive's bytes, so the builder's own Fat() decodes
        // the result independently of the code under test. The same shape also keeps the entry
        // offset valid.
        FatImage after(shape);
        after.bytes() = attached.bytes();
        const std::span<const std::uint8_t> raw(after.bytes().data() + entry, 32);
        EXPECT_EQ(static_cast<std::uint32_t>(load_le16(raw, 0x1A) | (load_le16(raw, 0x14) << 16)),
                  victim_first);
        EXPECT_EQ(load_le32(raw, 0x1C), cut.position);
        // Keeping 65535 clusters makes 65537 the new last one; keeping 65536 leaves it at 65538.
        const std::uint32_t new_last = victim_first + cut.clusters_kept - 1;
        EXPECT_EQ(after.Fat(victim_first), victim_first + 1);
        EXPECT_EQ(after.Fat(new_last), after.EndOfChain());
        // The second copy of the FAT has to agree with the first, or the copies would describe
        // different chains.
        EXPECT_EQ(after.Fat(new_last, 1), after.EndOfChain());
        // Only the cut at 0xFFFF0000 gets here, and cluster 65538 must then be free. In the other
        // cases that cluster still ends the chain, as checked above.
        if (new_last != last) {
            EXPECT_EQ(after.Fat(last), 0U);
        }
    }
}

// ---- Directories ----

// What the file phase showed of a drive, run in-process over the DOS services.
struct ScannedDrive {
    explicit ScannedDrive(const FatImage& image) : dos(nullptr), fake(dos) {
        drive = ImageDrive::FromStore(image.Store(), 'C', false, {});
        dos.Attach('C', drive->MakeVolume(drive));
        // Comes after Attach, since there is no drive to start from before that, and the change to
        // the root below then fixes where the scan begins.
        dos.ChooseStartDrive();
        EXPECT_TRUE(dos.ChangeDirectory("C:\\").ok());
        // A walk that has not ended after this many steps is taken as endless: the key
        // pressed then stops it, and the test says so.
        fake.keyboard.key_waiting_after_polls = 2000;
    }

    // Runs the scan with checks that find nothing, so the walk goes over the files without acting
    // on them, and returns the paths it printed in the order it printed them.
    std::vector<std::string> Scan() {
        const CheckSets nothing_found = {[](Machine&, FileHandle) { return false; },
                                         [](Machine&, FileHandle) { return false; }};
        EXPECT_EQ(ExitCodeOf([&] { ScanFiles(fake.machine, "C:", nothing_found); }), -1);
        // The interruption message appears if the waiting key had to stop the walk, so a loop
        // fails here instead of hanging the test run.
        EXPECT_THAT(fake.console.Log(), Not(HasSubstr("Interrompida"))) << "the walk never ended";
        std::vector<std::string> names;
        // Picks out full paths from everything the scan printed. rfind with position 0 can match
        // only at the start of the text, so it serves as a prefix test.
        for (const std::string& text : fake.console.texts) {
            if (text.rfind("C:\\", 0) == 0) {
                names.push_back(text);
            }
        }
        return names;
    }

    std::shared_ptr<ImageDrive> drive;
    // Declared before fake, which is constructed from it; members are initialized in this order
    // whatever the constructor's list says.
    HostDos dos;
    FakeMachine fake;
};

struct DirectoryLoop {
    const char* name;
    // Adds to a tree of ROOT.COM, SUB\SUB.COM and SUB\INNER\INNER.COM (SUB in cluster 20,
    // INNER in 21) the entries that loop, and returns the paths they make.
    std::function<std::vector<DosPath>(FatImage&)> add;
    // A loop runs on all three widths unless it narrows this list.
    std::vector<int> widths = {12, 16, 32};
};

const std::vector<DirectoryLoop>& DirectoryLoops() {
    static const std::vector<DirectoryLoop> loops = {
        {"ItsOwnCluster",
         [](FatImage& image) {
             // Attribute 0x10 marks a directory. The entry sits in cluster 20 and names cluster
             // 20, so following it from SUB leads straight back to SUB.
             image.AddEntry(20, "LOOP", 0x10, 20, 0);
             return std::vector<DosPath>{{"SUB", "LOOP"}};
         }},
        {"TwoEntriesForItsOwnCluster",
         [](FatImage& image) {
             // Two such entries make an unguarded walk double at each level instead of just going
             // deeper, so a limit on depth alone would not end it in reasonable time.
             image.AddEntry(20, "LOOP1", 0x10, 20, 0);
             image.AddEntry(20, "LOOP2", 0x10, 20, 0);
             return std::vector<DosPath>{{"SUB", "LOOP1"}, {"SUB", "LOOP2"}};
         }},
        {"ItsParentsCluster",
         [](FatImage& image) {
             image.AddEntry(21, "BACK", 0x10, 20, 0);
             return std::vector<DosPath>{{"SUB", "INNER", "BACK"}};
         }},
        {"TheRootAsCluster0",
         [](FatImage& image) {
             // FAT uses cluster 0 in a \"..\" entry to mean the root. Under an ordinary name it
             // leads from SUB back to the top of the drive, although no directory has that number
             // as its cluster.
             image.AddEntry(20, "UP", 0x10, 0, 0);
             return std::vector<DosPath>{{"SUB", "UP"}};
         }},
        {"TheRootsOwnCluster",
         [](FatImage& image) {
             // FAT32's root also has a real cluster number, so it can be named by that number as
             // well as by 0, and both have to be recognized as the root. A fixed root has no
             // cluster, which is why this case is FAT32 only.
             image.AddEntry(21, "TOP", 0x10, image.root_cluster(), 0);
             return std::vector<DosPath>{{"SUB", "INNER", "TOP"}};
         },
         {32}},
    };
    return loops;
}

struct LoopCase {
    int fat_bits;
    DirectoryLoop loop;
};

void PrintTo(const LoopCase& c, std::ostream* out) {
    *out << c.loop.name << " on FAT" << c.fat_bits;
}

class FatDirectoryLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(FatDirectoryLoop, DirectoryContainsItself) {
    FatImage image(SmallShape(GetParam().fat_bits));
    image.AddFile(FatImage::root, "ROOT.COM", 3, PatternBytes(100, 7));
    image.AddDirectory(FatImage::root, "SUB", 20);
    image.AddFile(20, "SUB.COM", 4, PatternBytes(100, 8));
    image.AddDirectory(20, "INNER", 21);
    image.AddFile(21, "INNER.COM", 5, PatternBytes(100, 9));
    // Added after the regular tree, so the proper entries for SUB and INNER already stand and come
    // before the looping ones.
    const std::vector<DosPath> loops = GetParam().loop.add(image);

    Attached attached(image);
    ASSERT_TRUE(attached.mounted());
    for (const DosPath& loop : loops) {
        // The directory holding the looping entry still lists, that entry included; a path
        // that comes back to a directory already on it names nothing.
        const DosPath holder(loop.begin(), loop.end() - 1);
        // For the path SUB, INNER, BACK the holder is SUB\INNER, and BACK must appear in its
        // listing even though it can't be entered.
        EXPECT_THAT(attached.Names(holder), Contains(loop.back()));
        EXPECT_EQ(attached.volume->List(loop).error(), dos_path_not_found);
        EXPECT_EQ(attached.volume->CheckDirectory(loop).error(), dos_path_not_found);
    }
    // The walk over the whole drive ends and shows every file once.
    ScannedDrive scanned(image);
    EXPECT_THAT(scanned.Scan(), ElementsAreArray({"C:\\ROOT.COM", "C:\\SUB\\SUB.COM",
                                                  "C:\\SUB\\INNER\\INNER.COM"}));
}

// Four loops on three widths and one on FAT32 alone make 13 cases.
std::vector<LoopCase> LoopCases() {
    std::vector<LoopCase> cases;
    for (const DirectoryLoop& loop : DirectoryLoops()) {
        for (int bits : loop.widths) {
            cases.push_back({bits, loop});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Loops, FatDirectoryLoop, ::testing::ValuesIn(LoopCases()),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                             return std::string(info.param.loop.name) + "_" +
                                    WidthName(info.param.fat_bits);
                         });

TEST(FatDirectory, SharedSubdirectoriesAreWalkedOnce) {
    // Twenty levels of two directories each, every one naming both directories of the next
    // level: no loop, but 2^20 paths. Only the first entry naming a directory leads there.
    constexpr std::uint32_t levels = 20;
    FatImage image(SmallShape(16, 128));
    // Gives each directory its own cluster: level 0 has 10 and 11, and level 19 has 48 and 49,
    // well within the 128 clusters the image holds.
    auto cluster_of = [](std::uint32_t level, std::uint32_t which) {
        return 10 + level * 2 + which;
    };
    image.AddDirectory(FatImage::root, "A", cluster_of(0, 0));
    image.AddDirectory(FatImage::root, "B", cluster_of(0, 1));
    // Stops one level short, because the directories of the last level have no next level to name.
    // The 20 levels hold just 40 directories, however many paths lead to them.
    for (std::uint32_t level = 0; level + 1 < levels; ++level) {
        for (std::uint32_t which = 0; which < 2; ++which) {
            const std::uint32_t here = cluster_of(level, which);
            for (std::uint32_t next = 0; next < 2; ++next) {
                // A ".." of its own would name one parent only; the entries are what matter.
                image.AddEntry(here, next == 0 ? "A" : "B", 0x10, cluster_of(level + 1, next), 0);
            }
        }
    }
    ScannedDrive scanned(image);
    // The walk ends by itself: the key that would stop an endless one is never reached.
    (void)scanned.Scan();
    // The waiting key turns up after 2000 polls, so a lower count shows that the walk finished
    // without it.
    EXPECT_LT(scanned.fake.keyboard.polls, 2000);
    // Each directory is entered by one path only.
    Attached attached(image);
    // A is cluster 10, A\A is 12 and A\A\B is 15, each named first along this path. B is cluster
    // 11, and its entry A names 12 again, which already belongs to A\A, so B\A is not found.
    EXPECT_TRUE(attached.volume->CheckDirectory({"A", "A", "B"}).ok());
    EXPECT_EQ(attached.volume->CheckDirectory({"B", "A"}).error(), dos_path_not_found);
}

TEST(FatDirectory, DirectoryChainLoopsListsEachEntryOnce) {
    // SUB fills cluster 20 and cluster 21, whose FAT entry points back at itself.
    FatImage image(SmallShape(16));
    image.AddDirectory(FatImage::root, "SUB", 20);
    std::vector<std::string> expected = {".", ".."};
    for (int i = 1; i <= 30; ++i) {
        const std::string name = "F" + std::to_string(i) + ".COM";
        // A 512-byte cluster holds 16 entries of 32 bytes. The two dot entries and F1 to F14 fill
        // cluster 20, and F15 to F30 fill 21. With both full there is no empty entry to end the
        // listing, so only noticing the repeated cluster can.
        image.AddEntry(i <= 14 ? 20 : 21, name, 0x20, 0, 0);
        expected.push_back(name);
    }
    image.SetFat(20, 21);
    image.SetFat(21, 21);
    Attached attached(image);
    // Unlike a file's data, a directory whose chain loops still lists without an error, and gives
    // the entries found before the repeat.
    EXPECT_THAT(attached.Names({"SUB"}), ElementsAreArray(expected));
}

TEST(FatDirectory, SubdirectoryClusterOutsideTheVolumeIsNotFound) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        FatImage image(SmallShape(bits));
        // One number past the volume's last cluster; LOW below it uses 1, which is reserved. They
        // cover both ends of the valid range.
        image.AddEntry(FatImage::root, "FAR", 0x10, image.shape().cluster_count + 2, 0);
        image.AddEntry(FatImage::root, "LOW", 0x10, 1, 0);
        Attached attached(image);
        EXPECT_EQ(attached.volume->List({"FAR"}).error(), dos_path_not_found);
        EXPECT_EQ(attached.volume->List({"LOW"}).error(), dos_path_not_found);
        // A path that only passes through the bad directory has to fail in the same way as listing
        // it.
        EXPECT_EQ(attached.volume->GetAttr({"FAR", "X.COM"}).error(), dos_path_not_found);
    }
}

TEST(FatDirectory, RootClusterOutOfRange) {
    const FatShape shape = SmallShape(32);
    // 0 and 1 lie below the first real cluster and cluster_count + 2 just past the last one.
    // 0x0FFFFFFF is the end-of-chain mark, and 0xFFFFFFFF also sets the top four bits, which
    // aren't part of a FAT32 cluster number.
    for (std::uint32_t root : {0U, 1U, shape.cluster_count + 2, 0x0FFFFFFFU, 0xFFFFFFFFU}) {
        SCOPED_TRACE(root);
        FatImage image(shape);
        store_le32(image.BootSector(), 0x2C, root);
        EXPECT_FALSE(ParseBootSector(image.BootSector()));
        Attached attached(image);
        EXPECT_FALSE(attached.mounted());
        // Still a drive whose boot record can be read, but whose files cannot be listed.
        EXPECT_TRUE(attached.volume->CheckDirectory({}).ok());
        EXPECT_EQ(attached.volume->List({}).error(), dos_path_not_found);
        EXPECT_EQ(attached.volume->Open({"A.COM"}, OpenMode::read_only).error(),
                  dos_path_not_found);
        SectorBuffer sector{};
        EXPECT_TRUE(attached.drive->ReadSector(0, 0, 1, sector));
    }
}

TEST(FatDirectory, DirectoryGoingOnPastTheImagesEndIsReadAsFarAsItsEndMark) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(bits);
        // The image holds clusters 2 to 9: SUB's second cluster lies past its end, behind the
        // mark that ends the entries in its first.
        FatImage image(SmallShape(bits, 8));
        image.AddDirectory(FatImage::root, "SUB", 9);
        image.AddEntry(9, "A.COM", 0x20, 0, 0);
        image.SetFat(9, 10);
        image.SetFat(10, image.EndOfChain());
        Attached attached(image);
        ASSERT_TRUE(attached.mounted());
        EXPECT_THAT(attached.Names({"SUB"}), ::testing::ElementsAre(".", "..", "A.COM"));
    }
}

TEST(FatDirectory, RootClusterPastTheImagesEnd) {
    FatImage image(SmallShape(32, 8));
    // Cluster 40 is a valid number for the volume but lies past the eight clusters the image
    // holds. The drive therefore mounts, and the failure comes from reading the root, with a
    // different error from that of an unmounted drive.
    store_le32(image.BootSector(), 0x2C, 40);
    Attached attached(image);
    ASSERT_TRUE(attached.mounted());
    EXPECT_EQ(attached.volume->List({}).error(), dos_general_failure);
}

// What the host tells the run's report, kept.
class RecordingReport final : public ReportServices {
public:
    struct Told {
        ProblemKind kind;
        std::string object;
        std::string detail;
    };
    void Problem(ProblemKind kind, std::string_view object, std::string_view detail) override {
        told.push_back({kind, std::string(object), std::string(detail)});
    }
    std::vector<Told> told;
};

// Standard error as a string.
class CapturedHints {
public:
    CapturedHints() : file_(::open_memstream(&data_, &size_)) {}
    ~CapturedHints() {
        std::fclose(file_);
        std::free(data_);
    }
    CapturedHints(const CapturedHints&) = delete;
    CapturedHints& operator=(const CapturedHints&) = delete;
    [[nodiscard]] std::FILE* get() const { return file_; }
    std::string Text() {
        std::fflush(file_);
        return data_ == nullptr ? std::string() : std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// The short name of the file in the directory's slot: F0000002.TXT for slot 2.
std::string SlotName(std::uint32_t slot) {
    std::string digits = std::to_string(slot);
    return "F" + std::string(7 - digits.size(), '0') + digits + ".TXT";
}

// FAT32 with BIG, a directory of `slots` entries in one chain from cluster 10: "." and "..",
// then empty files named by their slot. LAST.COM takes the last slot.
FatImage HugeDirectoryImage(std::uint32_t slots) {
    const std::uint32_t clusters = (slots * 32 + sector_bytes - 1) / sector_bytes;
    FatImage image(SmallShape(32, clusters + 16));
    image.AddDirectory(FatImage::root, "BIG", 10);
    image.LinkChain(10, clusters);
    for (std::uint32_t slot = 2; slot < slots; ++slot) {
        // The 11 bytes of the name field: "F0000002TXT".
        const std::string name = SlotName(slot);
        const std::string field = slot + 1 == slots ? "LAST    COM" : name.substr(0, 8) + "TXT";
        const std::uint64_t at = image.ClusterOffset(10) + std::uint64_t{slot} * 32;
        std::copy(field.begin(), field.end(),
                  image.bytes().begin() + static_cast<std::ptrdiff_t>(at));
        image.bytes()[at + 0x0B] = 0x20;
    }
    return image;
}

TEST(FatDirectory, DirectoryOfMoreThan65536EntriesSaysOnceThatTheRestWasNotExamined) {
    struct Case {
        std::uint32_t slots;
        bool cut;
    };
    for (const Case c : {Case{65536, false}, Case{65537, true}, Case{70000, true}}) {
        SCOPED_TRACE(c.slots);
        const FatImage image = HugeDirectoryImage(c.slots);
        auto drive = ImageDrive::FromStore(image.Store(), 'C', false, {});
        CapturedHints hints;
        RecordingReport report;
        HostDos dos(hints.get());
        dos.SetReport(&report);
        dos.Attach('C', drive->MakeVolume(drive));
        dos.ChooseStartDrive();
        // DOS stops the directory at its 65536th entry: LAST.COM is found only within it.
        std::vector<std::string> names;
        for (int search = 0; search < 2; ++search) {
            names.clear();
            SearchRecord record;
            for (DosError status = dos.SearchFirst("C:\\BIG\\*.*", 0x16, record).error();
                 status == dos_ok; status = dos.SearchNext(record).error()) {
                names.push_back(record.name);
            }
        }
        EXPECT_EQ(names.size(), std::min<std::uint32_t>(c.slots, 65536));
        EXPECT_EQ(std::find(names.begin(), names.end(), "LAST.COM") != names.end(), !c.cut);
        EXPECT_EQ(std::find(names.begin(), names.end(), SlotName(65535)) != names.end(),
                  c.slots > 65536);
        if (!c.cut) {
            EXPECT_TRUE(report.told.empty());
            EXPECT_EQ(hints.Text(), "");
            continue;
        }
        // Said once for the two searches, with the directory's path.
        ASSERT_EQ(report.told.size(), 1U);
        EXPECT_EQ(report.told[0].kind, ProblemKind::not_examined);
        EXPECT_EQ(report.told[0].object, "C:\\BIG");
        EXPECT_THAT(report.told[0].detail, HasSubstr("65536"));
        const std::string text = hints.Text();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_THAT(text, HasSubstr("C:\\BIG"));
        EXPECT_THAT(text, HasSubstr("not examined"));
    }
}

// ---- What chains cost ----

struct ChainCost {
    const char* name;
    bool loops;  // the chain from cluster 20 runs through every later cluster and back to 20
    // The size of entry `index` (of 100), every one of them starting at cluster 20.
    std::function<std::uint32_t(std::uint32_t index)> size;
    // At most this many FAT entries are read for the 100 opens.
    std::uint64_t links;
};

TEST(FatChainCost, LongChainBehindManyCrossLinkedEntriesIsWalkedOnceAsFarAsTheSizesNeed) {
    constexpr std::uint32_t entries = 100;
    constexpr std::uint32_t first = 20;
    const std::vector<ChainCost> cases = {
        {"SmallFilesOnALoop", true, [](std::uint32_t) { return 1000U; }, 3},
        {"LargestFilesOnALoop", true, [](std::uint32_t) { return 0xFFFFFFFFU; }, 65525},
        {"SmallFilesOnALongChain", false, [](std::uint32_t) { return 1000U; }, 3},
        {"GrowingFilesOnALoop", true,
         [](std::uint32_t index) { return (index + 1) * sector_bytes; }, entries + 1},
    };
    for (const ChainCost& c : cases) {
        SCOPED_TRACE(c.name);
        FatImage image(SmallShape(32, 64));
        const std::uint32_t last = image.shape().cluster_count + 1;
        image.LinkChain(first, last - first + 1);
        if (c.loops) {
            image.SetFat(last, first);
        }
        // The root holds the entries in clusters 2 to 8.
        image.LinkChain(image.root_cluster(), 7);
        for (std::uint32_t index = 0; index < entries; ++index) {
            const std::string number = std::to_string(100 + index);
            const std::string field = "X" + number + "    COM";
            const std::uint64_t at = image.ClusterOffset(image.root_cluster()) + index * 32;
            std::copy(field.begin(), field.end(),
                      image.bytes().begin() + static_cast<std::ptrdiff_t>(at));
            image.bytes()[at + 0x0B] = 0x20;
            SetFirstCluster(image, at, first);
            SetSize(image, at, c.size(index));
        }
        Attached attached(image);
        ASSERT_TRUE(attached.mounted());
        ASSERT_EQ(attached.Names({}).size(), entries);
        const std::uint64_t before = attached.drive->file_system()->links_followed();
        for (std::uint32_t index = 0; index < entries; ++index) {
            const std::string name = "X" + std::to_string(100 + index) + ".COM";
            auto file = attached.Open({name}, OpenMode::read_write);
            ASSERT_NE(file, nullptr) << name;
            // Its first bytes are there; the chain runs on past what its size needs, so the file
            // is not changed.
            Bytes buffer(std::min<std::uint32_t>(c.size(index), 1000));
            EXPECT_EQ(file->Read(buffer).value_or(0), buffer.size()) << name;
            EXPECT_EQ(file->Write(Bytes(4, 0xAB)).error(), dos_general_failure) << name;
            EXPECT_TRUE(file->Close().ok());
        }
        EXPECT_LE(attached.drive->file_system()->links_followed() - before, c.links);
        EXPECT_TRUE(attached.bytes() == image.bytes()) << "the image changed";
    }
}

// ---- Parameter blocks ----

struct BrokenField {
    const char* name;
    std::function<void(FatImage&)> corrupt;
    // The widths whose parameter block has the field.
    std::vector<int> widths = {12, 16, 32};
};

const std::vector<BrokenField>& BrokenFields() {
    // The lambdas below capture this by value. They live in a static vector that outlasts the
    // call, so a captured reference to this local would dangle.
    const auto boot = [](FatImage& image) { return image.BootSector(); };
    static const std::vector<BrokenField> fields = {
        {"NoJumpInstruction", [=](FatImage& image) { boot(image)[0] = 0x00; }},
        {"ZeroBytesPerSector", [=](FatImage& image) { store_le16(boot(image), 0x0B, 0); }},
        {"BytesPerSector1", [=](FatImage& image) { store_le16(boot(image), 0x0B, 1); }},
        {"BytesPerSector4096", [=](FatImage& image) { store_le16(boot(image), 0x0B, 4096); }},
        {"ZeroSectorsPerCluster", [=](FatImage& image) { boot(image)[0x0D] = 0; }},
        {"SectorsPerClusterNotAPowerOfTwo", [=](FatImage& image) { boot(image)[0x0D] = 3; }},
        {"SectorsPerCluster255", [=](FatImage& image) { boot(image)[0x0D] = 255; }},
        {"ZeroReservedSectors", [=](FatImage& image) { store_le16(boot(image), 0x0E, 0); }},
        {"HugeReservedSectors", [=](FatImage& image) { store_le16(boot(image), 0x0E, 0xFFFF); }},
        {"ZeroFats", [=](FatImage& image) { boot(image)[0x10] = 0; }},
        {"HugeFatCount", [=](FatImage& image) { boot(image)[0x10] = 255; }},
        {"MediaByteNoFormatHas", [=](FatImage& image) { boot(image)[0x15] = 0x12; }},
        {"TotalSectorsZero",
         [=](FatImage& image) {
             // The sector count has two fields, 16 bits at 0x13 and 32 bits at 0x20, the second
             // being used when the first is zero. Both have to be cleared for the count to be
             // zero.
             store_le16(boot(image), 0x13, 0);
             store_le32(boot(image), 0x20, 0);
         }},
        {"TotalSectorsTooFewForTheData",
         [=](FatImage& image) {
             // Clears the 16-bit count so that the 32-bit one applies, then sets that to the
             // system area alone, which leaves no sector for a single cluster.
             store_le16(boot(image), 0x13, 0);
             store_le32(boot(image), 0x20, image.first_data_sector());
         }},
        {"HugeTotalSectors",
         [=](FatImage& image) {
             // The 16-bit field must be zero here too, or the huge 32-bit count would not be
             // looked at.
             store_le16(boot(image), 0x13, 0);
             store_le32(boot(image), 0x20, 0xFFFFFFFF);
         }},
        {"FatTooSmallForItsClusters",
         [=](FatImage& image) {
             // FAT32 keeps the size of its FAT at 0x24 and the others at 0x16. One sector less
             // leaves the volume's last clusters without FAT entries.
             if (image.shape().fat_bits == 32) {
                 store_le32(boot(image), 0x24, image.sectors_per_fat() - 1);
             } else {
                 store_le16(boot(image), 0x16,
                            static_cast<std::uint16_t>(image.sectors_per_fat() - 1));
             }
         },
         {16, 32}},
        {"FixedRootWithoutEntries",
         [=](FatImage& image) { store_le16(boot(image), 0x11, 0); },
         {12, 16}},
        {"HugeFixedRoot", [=](FatImage& image) { store_le16(boot(image), 0x11, 0xFFFF); }},
        {"ZeroSectorsPerFat",
         [=](FatImage& image) {
             // Clears both places a FAT size can be kept, so the same corruption serves all three
             // widths.
             store_le16(boot(image), 0x16, 0);
             store_le32(boot(image), 0x24, 0);
         }},
        {"HugeSectorsPerFat32",
         [=](FatImage& image) { store_le32(boot(image), 0x24, 0xFFFFFFFF); },
         {32}},
    };
    return fields;
}

struct FieldCase {
    int fat_bits;
    BrokenField field;
};

void PrintTo(const FieldCase& c, std::ostream* out) {
    *out << c.field.name << " on FAT" << c.fat_bits;
}

class Bpb : public ::testing::TestWithParam<FieldCase> {};

TEST_P(Bpb, BrokenFieldIsNotMounted) {
    FatImage image(SmallShape(GetParam().fat_bits));
    image.AddFile(FatImage::root, "A.COM", 3, PatternBytes(100, 10));
    // The untouched image must parse first, so that the rejection after corrupt can only come from
    // the one field that was changed.
    const auto intact = ParseBootSector(image.BootSector());
    ASSERT_TRUE(intact);
    ASSERT_EQ(intact->cluster_count, image.shape().cluster_count);
    GetParam().field.corrupt(image);
    EXPECT_FALSE(ParseBootSector(image.BootSector()));
    // A floppy letter is tried as well because a drive attached as A can mount from its size and
    // media byte when the parameter block is bad. Images of this size must not get in that way.
    for (char letter : {'A', 'C'}) {
        SCOPED_TRACE(letter);
        Attached attached(image, letter);
        EXPECT_FALSE(attached.mounted());
        EXPECT_EQ(attached.volume->List({}).error(), dos_path_not_found);
        EXPECT_EQ(attached.volume->GetAttr({"A.COM"}).error(), dos_path_not_found);
        EXPECT_TRUE(attached.bytes() == image.bytes());
    }
}

// Pairs each field only with the widths it lists, so a FAT32 field is never corrupted in a block
// that lacks it.
std::vector<FieldCase> FieldCases() {
    std::vector<FieldCase> cases;
    for (const BrokenField& field : BrokenFields()) {
        for (int bits : field.widths) {
            cases.push_back({bits, field});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fields, Bpb, ::testing::ValuesIn(FieldCases()),
                         [](const ::testing::TestParamInfo<FieldCase>& info) {
                             return std::string(info.param.field.name) + "_" +
                                    WidthName(info.param.fat_bits);
                         });

class BpbWidth : public ::testing::TestWithParam<int> {};

TEST_P(BpbWidth, RegionsPastTheImage) {
    FatImage image(SmallShape(GetParam()));
    const Bytes contents = PatternBytes(100, 11);
    image.AddFile(FatImage::root, "A.COM", 3, contents);
    const std::uint64_t data_start = image.ClusterOffset(2);
    // mounts is the expected result. The boot sector, the FATs and a fixed root must be in the
    // image completely, while the data area may be missing in part or altogether.
    struct Cut {
        const char* where;
        std::uint64_t size_bytes;
        bool mounts;
    };
    std::vector<Cut> cuts = {
        {"inside the boot sector", 100, false},
        {"inside the first FAT", image.FatOffset(0) + 10, false},
        {"inside the second FAT", image.FatOffset(1) + 10, false},
        {"one byte before the data", data_start - 1, false},
        {"at the data", data_start, true},
        {"inside the file's cluster", image.ClusterOffset(3) + 50, true},
    };
    if (GetParam() != 32) {
        // A FAT32 volume has no fixed root between its FATs and its data, so there is no such
        // place to cut.
        cuts.push_back({"inside the fixed root", image.FatOffset(2) + 10, false});
    }
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.where);
        const Bytes cut_image = Slice(image.bytes(), 0, cut.size_bytes);
        Attached attached(cut_image, 'C');
        EXPECT_EQ(attached.mounted(), cut.mounts);
        EXPECT_EQ(attached.bytes().size(), cut.size_bytes);
        if (!cut.mounts) {
            EXPECT_EQ(attached.volume->List({}).error(), dos_path_not_found);
            continue;
        }
        // True for the cut at the data area, where FAT32 mounts but holds no cluster at all. The
        // later cut keeps cluster 2 and goes on to the checks below.
        if (GetParam() == 32 && cut.size_bytes < image.ClusterOffset(3)) {
            // The root directory itself is a cluster past the end.
            EXPECT_EQ(attached.volume->List({}).error(), dos_general_failure);
            continue;
        }
        EXPECT_THAT(attached.Names({}), ElementsAreArray({"A.COM"}));
        auto file = attached.Open({"A.COM"}, OpenMode::read_write);
        ASSERT_NE(file, nullptr);
        // The read asks for all of the file's 100 bytes, of which the image holds 50 or none, so
        // it fails instead of returning the part that is there.
        EXPECT_EQ(ReadToTheEnd(*file, sector_bytes).error, dos_general_failure);
        // Bytes 60 to 63 belong to the file but lie past the cut at 50. The write has to fail and
        // must not extend the image to make room.
        EXPECT_TRUE(file->Seek(60).ok());
        EXPECT_EQ(file->Write(Bytes(4, 1)).error(), dos_general_failure);
        EXPECT_EQ(attached.bytes().size(), cut.size_bytes);
    }
}

TEST_P(BpbWidth, FatJustLargeEnoughForItsClusters) {
    // As many clusters as the FAT has entries for (less the two reserved ones) make a volume;
    // one more does not.
    FatShape shape = SmallShape(GetParam(), 16);
    // Fixes the FAT at the size worked out for the small shape. Otherwise the builder could
    // enlarge it along with the cluster count set below, and the limit would never be reached.
    shape.sectors_per_fat = FatImage(shape).sectors_per_fat();
    // One FAT sector of 4096 bits holds 341 entries on FAT12, where the division drops the
    // remainder, 256 on FAT16 and 128 on FAT32. A FAT of one sector on FAT12 would thus serve 341
    // - 2 = 339 clusters.
    const std::uint64_t entries = static_cast<std::uint64_t>(shape.sectors_per_fat) * sector_bytes *
                                  8 / static_cast<std::uint64_t>(GetParam());
    shape.cluster_count = static_cast<std::uint32_t>(entries - 2);
    const FatImage fitting(shape);
    const auto layout = ParseBootSector(fitting.BootSector());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->cluster_count, shape.cluster_count);
    EXPECT_TRUE(Attached(fitting).mounted());

    // Now one cluster has no FAT entry, and the block has to be refused although nothing else in
    // it changed.
    shape.cluster_count += 1;
    const FatImage overfull(shape);
    EXPECT_FALSE(ParseBootSector(overfull.BootSector()));
    EXPECT_FALSE(Attached(overfull).mounted());
}

INSTANTIATE_TEST_SUITE_P(Widths, BpbWidth, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return WidthName(info.param); });

// ---- The FAT type ----

struct TypeCase {
    std::uint32_t cluster_count;
    FatType type;
    // The width the builder lays the image out in, kept apart from type, which is what the code
    // under test must work out from the count.
    int fat_bits;
};

void PrintTo(const TypeCase& c, std::ostream* out) {
    *out << c.cluster_count << " clusters";
}

class FatTypeBoundary : public ::testing::TestWithParam<TypeCase> {};

// DOS: fewer than 4085 clusters is FAT12, fewer than 65525 FAT16, else FAT32.
TEST_P(FatTypeBoundary, ClusterCountDecidesTheType) {
    const TypeCase& type = GetParam();
    EXPECT_EQ(FatTypeForClusters(type.cluster_count), type.type);

    FatShape shape = SmallShape(type.fat_bits, 16);
    // Raises the count the parameter block declares while the image still holds only 16 clusters,
    // which is enough for the two files in clusters 3 to 12.
    shape.cluster_count = type.cluster_count;
    FatImage image(shape);
    // One file in order, one whose chain jumps back and forth over odd and even clusters.
    const Bytes straight = PatternBytes(3 * sector_bytes, 12);
    image.AddFile(FatImage::root, "STRAIGHT.COM", 3, straight);
    const Bytes jumping = PatternBytes(3 * sector_bytes, 13);
    image.AddEntry(FatImage::root, "JUMPING.EXE", 0x20, 9, 3 * sector_bytes);
    // The chain runs 9, 7, 12. A FAT12 entry takes a byte and a half, so 9 and 7 use the upper 12
    // bits of their 16-bit word and 12 uses the lower 12. Mixing up the two would break this
    // chain.
    image.SetFat(9, 7);
    image.SetFat(7, 12);
    image.SetFat(12, image.EndOfChain());
    // The clusters are written one at a time because they don't follow one another on the disk; a
    // single write from cluster 9 would put the later parts in 10 and 11.
    Bytes piece = Slice(jumping, 0, sector_bytes);
    image.WriteClusters(9, piece);
    piece = Slice(jumping, sector_bytes, sector_bytes);
    image.WriteClusters(7, piece);
    piece = Slice(jumping, 2 * sector_bytes, sector_bytes);
    image.WriteClusters(12, piece);

    const auto layout = ParseBootSector(image.BootSector());
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->cluster_count, type.cluster_count);
    EXPECT_EQ(layout->type, type.type);
    Attached attached(image);
    ASSERT_TRUE(attached.mounted());
    auto file = attached.Open({"STRAIGHT.COM"}, OpenMode::read_only);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadToTheEnd(*file, sector_bytes).bytes, straight);
    file = attached.Open({"JUMPING.EXE"}, OpenMode::read_only);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadToTheEnd(*file, sector_bytes).bytes, jumping);
}

// The same count under the other kind of parameter block is no volume: FAT32 keeps its FAT
// size in its own field, and a FAT12 or FAT16 block of FAT32's count (or the reverse) lies.
TEST_P(FatTypeBoundary, ParameterBlockOfTheOtherKindIsRejected) {
    const TypeCase& type = GetParam();
    // Swaps the kind of block while keeping the count: 4085 clusters are laid out as FAT32, and
    // 65525 as FAT16.
    FatShape shape = SmallShape(type.fat_bits == 32 ? 16 : 32, 16);
    shape.cluster_count = type.cluster_count;
    FatImage image(shape);
    EXPECT_FALSE(ParseBootSector(image.BootSector()));
    EXPECT_FALSE(Attached(image).mounted());
}

// The counts lie on both sides of each boundary, 4084 against 4085 and 65524 against 65525, so a
// limit that is off by one changes a result.
INSTANTIATE_TEST_SUITE_P(
    Counts, FatTypeBoundary,
    ::testing::Values(TypeCase{4084, FatType::fat12, 12}, TypeCase{4085, FatType::fat16, 16},
                      TypeCase{4086, FatType::fat16, 16}, TypeCase{65524, FatType::fat16, 16},
                      TypeCase{65525, FatType::fat32, 32}, TypeCase{65526, FatType::fat32, 32}),
    [](const auto& info) { return std::to_string(info.param.cluster_count); });

// ---- Floppies whose boot sector was overwritten ----

class Floppy : public ::testing::TestWithParam<int> {
protected:
    // The parameter is the floppy's size in KiB. The files go in before the boot sector is
    // overwritten, and the overwrite covers 510 bytes so that the two signature bytes at the end
    // survive.
    Floppy() : image(StandardFloppyShape(GetParam())) {
        image.AddFile(FatImage::root, "PROGRAM.COM", 2, contents);
        image.AddDirectory(FatImage::root, "GAMES", 10);
        image.AddFile(10, "CHESS.EXE", 11, PatternBytes(1500, 15));
        // A boot virus put its own code over the sector; the signature stays.
        const Bytes code = PatternBytes(510, 16);
        std::copy(code.begin(), code.end(), image.BootSector().begin());
        image.BootSector()[0] = 0xFA;  // CLI, no jump
    }

    Bytes contents = PatternBytes(2000, 14);
    FatImage image;
};

TEST_P(Floppy, OverwrittenBootSectorMountsFromTheSizeAndTheMediaByte) {
    ASSERT_EQ(image.bytes().size(), static_cast<std::size_t>(GetParam()) * 1024);
    // Makes sure that the parameter block really is unusable, so that a successful mount below
    // must come from the image's size and media byte.
    ASSERT_FALSE(ParseBootSector(image.BootSector()));
    for (char letter : {'A', 'B'}) {
        SCOPED_TRACE(letter);
        Attached attached(image, letter);
        ASSERT_TRUE(attached.mounted());
        // The layout was worked out without the parameter block, so it is compared with the
        // builder's own figures for the cluster count, the FAT size and the start of the data.
        const FatLayout& layout = attached.drive->file_system()->layout();
        EXPECT_EQ(layout.cluster_count, image.shape().cluster_count);
        EXPECT_EQ(layout.sectors_per_fat, image.sectors_per_fat());
        EXPECT_EQ(layout.first_data_sector, image.first_data_sector());
        EXPECT_THAT(attached.Names({}), ElementsAreArray({"PROGRAM.COM", "GAMES"}));
        EXPECT_THAT(attached.Names({"GAMES"}), ElementsAreArray({".", "..", "CHESS.EXE"}));
        auto file = attached.Open({"PROGRAM.COM"}, OpenMode::read_only);
        ASSERT_NE(file, nullptr);
        // 300 doesn't divide 512, so some reads cross a sector boundary; the second one covers
        // bytes 300 to 599.
        EXPECT_EQ(ReadToTheEnd(*file, 300).bytes, contents);
    }
}

TEST_P(Floppy, WrongMediaByteOrSizeDoesNotMount) {
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    // The FAT's first byte repeats the media byte, and on FAT12 two FF bytes follow it. The cases
    // below alter one of these or the size of the image, one thing at a time.
    const std::uint64_t fat = image.FatOffset(0);
    for (const Case& wrong : std::vector<Case>{
             {"media byte of another format",
              [&](Bytes& bytes) { bytes[fat] = GetParam() == 1440 ? 0xF9 : 0xF0; }},
             {"media byte of no format", [&](Bytes& bytes) { bytes[fat] = 0x00; }},
             {"FAT not begun by FF FF", [&](Bytes& bytes) { bytes[fat + 2] = 0x00; }},
             {"one sector more", [](Bytes& bytes) { bytes.resize(bytes.size() + 512); }},
             {"one sector less", [](Bytes& bytes) { bytes.resize(bytes.size() - 512); }},
         }) {
        SCOPED_TRACE(wrong.what);
        // A fresh copy for each case, so that the changes don't add up.
        Bytes bytes = image.bytes();
        wrong.change(bytes);
        Attached attached(bytes, 'A');
        EXPECT_FALSE(attached.mounted());
        EXPECT_EQ(attached.volume->List({}).error(), dos_path_not_found);
        SectorBuffer sector{};
        EXPECT_TRUE(attached.drive->ReadSector(0, 0, 1, sector));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Floppy, ::testing::Values(160, 360, 1440),
                         [](const auto& info) { return std::to_string(info.param) + "KiB"; });

}  // namespace
}  // namespace velmo::test
