// Disk images as BIOS disks: cylinder/head/sector addresses against the bytes of real image
// files, the geometry a BIOS would give them, sector writes, write protection, a fresh look at
// the image on every pass, and block devices.
#include "machine/host/image_drive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "machine/host/host_dos.h"
#include "machine/host/host_machine.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/loop_device.h"
#include "support/run_velmo.h"
#include "support/same_bytes.h"

namespace velmo {

// Googletest finds a printer by argument-dependent lookup, so this one stands in velmo rather than
// in the test namespace below. A failed comparison then shows a geometry as 80/2/18.
void PrintTo(const DiskGeometry& geometry, std::ostream* out) {
    *out << geometry.cylinders << "/" << geometry.heads << "/" << geometry.sectors;
}

namespace test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The 64-bit type makes products such as lba * kSector come out in 64 bits, whatever integer the
// sector number is held in.
constexpr std::uint64_t kSector = 512;
using SectorBytes = std::array<std::uint8_t, kSector>;

// ---- Bytes of an image file ----

Bytes ReadAt(const fs::path& path, std::uint64_t offset, std::size_t count) {
    // The file is opened anew on each call, so the bytes are those in the file now and owe nothing
    // to the drive under test.
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    // A read that stops short of count sets the stream's fail bit. An offset past the end
    // therefore throws instead of handing back zeros that could pass for an empty sector.
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return bytes;
}

void WriteAt(const fs::path& path, std::uint64_t offset, const Bytes& bytes) {
    // Opening for both input and output keeps the rest of the file; output alone would truncate it
    // to nothing. It also means the file must already exist.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A file of that many bytes, all zero (sparse where the file system allows).
void MakeZeroImage(const fs::path& path, std::uint64_t size_bytes) {
    // resize_file needs an existing file. Emptying it first also drops old contents, so all the
    // bytes gained by growing it read as zero.
    WriteFile(path, Bytes());
    fs::resize_file(path, size_bytes);
}

// A sector's worth of bytes that no other sector of the tests holds.
Bytes SectorMark(std::uint64_t lba, std::uint8_t tag) {
    // The pattern fills the sector, then the first eight bytes are overwritten with the sector
    // number, low byte first, and the ninth with the tag. Two marks with different numbers or tags
    // therefore always differ. For sector 20 with tag 0, byte 0 is 20 and byte 9 is (117 + 140) &
    // 0xFF = 1.
    Bytes bytes(kSector);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 13 + lba * 7 + (lba >> 8) + tag) & 0xFF);
    }
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>((lba >> (8 * i)) & 0xFF);
    }
    bytes[8] = tag;
    return bytes;
}

// Marks a sector that holds nothing yet, so that reading any other sector in its place shows.
void MarkIfEmpty(const fs::path& path, std::uint64_t lba, std::uint8_t tag) {
    // Zero sectors all look alike, so a read from the wrong one would go unnoticed. A sector with
    // any byte set is left as it is, which keeps boot sectors and partition tables intact. The
    // mark itself is never all zero, so a second call on the same sector changes nothing.
    const Bytes current = ReadAt(path, lba * kSector, kSector);
    if (std::all_of(current.begin(), current.end(), [](std::uint8_t b) { return b == 0; })) {
        WriteAt(path, lba * kSector, SectorMark(lba, tag));
    }
}

// ---- Images ----

// mkfs.fat -C: a floppy image of that size in KiB, with its own choice of format unless the
// extra options say otherwise.
void MakeFloppy(const fs::path& path, int size_kib, const std::vector<std::string>& extra = {}) {
    // mkfs.fat -C creates the file itself and refuses one that exists, so an older file has to go
    // first.
    fs::remove(path);
    std::vector<std::string> command = {"mkfs.fat"};
    command.insert(command.end(), extra.begin(), extra.end());
    // The extra options come before these, since the path and the size in KiB are the positional
    // arguments that end the command.
    command.insert(command.end(), {"-C", path.string(), std::to_string(size_kib)});
    RunToolOrThrow(command);
}

// What goes into the single entry of the partition table. The heads and sectors affect only the
// entry's CHS bytes, so a test can let them disagree with the geometry inside the file system.
struct Partition {
    std::uint8_t type = 0x06;
    std::uint32_t first_sector = 63;
    // Zero stands for the rest of the image. MakeHardDisk fills it in before the table is written.
    std::uint32_t sector_count = 0;
    // The geometry the partitioning program assumed, for the CHS values of the entry.
    std::uint16_t heads = 16;
    std::uint16_t sectors = 63;
};

// The CHS triple of a sector as a partition table holds it, cylinders past 1023 as 1023.
void PutChs(Bytes& entry, std::size_t at, std::uint64_t lba, std::uint16_t heads,
            std::uint16_t sectors) {
    // Sectors count from 1, heads and cylinders from 0. Sector 63 on a disk with 16 heads and 63
    // sectors is cylinder 0, head (63 / 63) % 16 = 1, sector 1.
    std::uint64_t cylinder = lba / (static_cast<std::uint64_t>(heads) * sectors);
    std::uint64_t head = (lba / sectors) % heads;
    std::uint64_t sector = lba % sectors + 1;
    // Head and sector go to their highest values along with the cylinder; keeping the computed
    // ones could name a place before the end of cylinder 1023. With 16 heads and 63 sectors this
    // starts at sector 1024 * 1008 = 1032192.
    if (cylinder > 1023) {
        cylinder = 1023;
        head = heads - 1U;
        sector = sectors;
    }
    entry[at] = static_cast<std::uint8_t>(head);
    // The cylinder has ten bits: the upper two share a byte with the six-bit sector, the lower
    // eight follow. Cylinder 300, sector 5 gives 0x45 and 0x2C, because 300 >> 2 is 0x4B and its
    // top two bits are 0x40.
    entry[at + 1] = static_cast<std::uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
    entry[at + 2] = static_cast<std::uint8_t>(cylinder & 0xFF);
}

// Writes a master boot record with one active primary partition into sector 0.
void WritePartitionTable(const fs::path& path, const Partition& partition) {
    // The whole of sector 0 is replaced, including a boot sector that may be there. The sector
    // count must be nonzero by now, or the last sector computed below would lie before the first.
    Bytes mbr(kSector, 0);
    Bytes entry(16, 0);
    entry[0] = 0x80;
    PutChs(entry, 1, partition.first_sector, partition.heads, partition.sectors);
    entry[4] = partition.type;
    // The entry names the last sector inside the partition, hence the minus one. From this triple
    // a reader can work back to heads and sectors when the partition ends on a cylinder boundary.
    PutChs(entry, 5, partition.first_sector + partition.sector_count - 1U, partition.heads,
           partition.sectors);
    // Start and length are stored as 32-bit numbers, low byte first: a start of 63 becomes 3F 00
    // 00 00.
    for (std::size_t i = 0; i < 4; ++i) {
        entry[8 + i] = static_cast<std::uint8_t>((partition.first_sector >> (8 * i)) & 0xFF);
        entry[12 + i] = static_cast<std::uint8_t>((partition.sector_count >> (8 * i)) & 0xFF);
    }
    // The table has four entries starting at 0x1BE. This is the first, and the other three stay
    // zero, which marks them unused.
    std::copy(entry.begin(), entry.end(), mbr.begin() + 0x1BE);
    // Without the signature 55 AA in the last two bytes, a sector does not count as a master boot
    // record.
    mbr[0x1FE] = 0x55;
    mbr[0x1FF] = 0xAA;
    WriteAt(path, 0, mbr);
}

// Every field has a default, so a test names only those it cares about. The partition and the file
// system are independent: either can be there without the other.
struct HardDisk {
    std::uint64_t total_sectors = 0;
    // No partition table when absent.
    std::optional<Partition> partition{};
    // The geometry mkfs.fat writes into the file system's parameter block, as "HEADS/SECTORS";
    // no file system when empty.
    std::string fat_geometry{};
    // Extra mkfs.fat arguments; they have no effect while fat_geometry is empty, as mkfs.fat is
    // not run then.
    std::vector<std::string> fat_options{};
};

// A hard disk image: zeros, the partition table, and the file system made by mkfs.fat in the
// partition (or over the whole image when there is no partition table).
void MakeHardDisk(const fs::path& path, HardDisk disk) {
    // The zero image comes first, so everything that neither mkfs.fat nor the table writes is
    // known to be zero. The disk is taken by value, and the partition size filled in below stays
    // out of the caller's copy.
    MakeZeroImage(path, disk.total_sectors * kSector);
    // For 20 * 16 * 63 = 20160 sectors and a partition at 63, the count becomes 20097.
    if (disk.partition && disk.partition->sector_count == 0) {
        disk.partition->sector_count =
            static_cast<std::uint32_t>(disk.total_sectors - disk.partition->first_sector);
    }
    if (!disk.fat_geometry.empty()) {
        const std::uint64_t first = disk.partition ? disk.partition->first_sector : 0;
        const std::uint64_t count =
            disk.partition ? disk.partition->sector_count : disk.total_sectors;
        // With --mbr=n mkfs.fat adds no partition table of its own, so the image has one only if
        // the test asked for it.
        std::vector<std::string> command = {"mkfs.fat", "-g", disk.fat_geometry, "--mbr=n"};
        command.insert(command.end(), disk.fat_options.begin(), disk.fat_options.end());
        // The -h option records in the parameter block how many sectors precede the file system,
        // and --offset makes mkfs.fat write at that sector. Both count in sectors, unlike the size
        // below.
        if (first != 0) {
            command.insert(command.end(),
                           {"-h", std::to_string(first), "--offset=" + std::to_string(first)});
        }
        // mkfs.fat takes the size in KiB, two sectors each. An odd last sector stays outside the
        // file system: 20097 sectors give 10048 KiB.
        command.insert(command.end(), {path.string(), std::to_string(count / 2)});
        RunToolOrThrow(command);
    }
    // The table goes in after mkfs.fat has run, so sector 0 ends up exactly as WritePartitionTable
    // builds it.
    if (disk.partition) {
        WritePartitionTable(path, *disk.partition);
    }
}

// Sectors of a cylinders/heads/sectors disk.
std::uint64_t SectorsOf(std::uint64_t cylinders, std::uint64_t heads, std::uint64_t sectors) {
    return cylinders * heads * sectors;
}

// Throwing rather than asserting lets this return a value: googletest's ASSERT macros work only in
// functions that return void. The exception still fails the test that called it.
std::shared_ptr<ImageDrive> OpenDrive(const fs::path& path, char letter, bool read_only = false,
                                      std::optional<DiskGeometry> geometry = std::nullopt) {
    auto drive = ImageDrive::Open(path.string(), letter, read_only, geometry);
    if (!drive.ok()) {
        throw std::runtime_error("cannot open " + path.string());
    }
    return drive.value();
}

// Floppies count from 0x00 and hard disks from 0x80, so A and B give 0x00 and 0x01, C and D give
// 0x80 and 0x81. The letter must be upper case.
std::uint8_t BiosDrive(char letter) {
    return letter <= 'B' ? static_cast<std::uint8_t>(letter - 'A')
                         : static_cast<std::uint8_t>(0x80 + (letter - 'C'));
}

// ---- Cylinder, head and sector ----

TEST(SectorOffset, BiosLimitsHoldWhateverTheGeometrySays) {
    // A geometry wider than any BIOS call can address: the call's own limits still apply.
    const DiskGeometry wide{2000, 300, 99};
    struct Case {
        std::uint16_t cylinder;
        std::uint16_t head;
        std::uint16_t sector;
        std::optional<std::uint64_t> lba;
    };
    // The first case is the highest address a call can hold: (1023 * 300 + 255) * 99 + 62 =
    // 30408407. The next three go one step past a limit of the call while still inside the wide
    // geometry (1024 of 2000, 256 of 300, 64 of 99). The last asks for sector 0, which does not
    // exist as sectors start at 1.
    for (const Case& c : {Case{1023, 255, 63, (1023ULL * 300 + 255) * 99 + 62},
                          Case{1024, 0, 1, std::nullopt}, Case{0, 256, 1, std::nullopt},
                          Case{0, 0, 64, std::nullopt}, Case{0, 0, 0, std::nullopt}}) {
        const auto offset = SectorOffsetOf(wide, c.cylinder, c.head, c.sector);
        // The expected value is a byte offset, so the sector number is multiplied by 512.
        // Comparing optionals checks in one go that an address is refused or gives the right
        // place.
        EXPECT_EQ(offset, c.lba ? std::optional<std::uint64_t>(*c.lba * kSector) : std::nullopt)
            << c.cylinder << "/" << c.head << "/" << c.sector;
    }
}

// Real images on the four BIOS disks, and the same hard disk again with a wider geometry.
class ChsOnImages : public ::testing::Test {
protected:
    // The most cylinders a BIOS call can address, so the hard disk's last sector is also the last
    // one within reach.
    static constexpr std::uint64_t hard_cylinders = 1024;

    // Only the image files are made here. The drives are opened later by Attach, which leaves a
    // test room to mark sectors first.
    void SetUp() override {
        MakeFloppy(dir / "a.img", 1440);
        MakeFloppy(dir / "b.img", 360);
        MakeHardDisk(dir / "c.img", {.total_sectors = SectorsOf(hard_cylinders, 16, 63),
                                     .partition = Partition{.type = 0x06, .first_sector = 63},
                                     .fat_geometry = "16/63"});
        // Less than a cylinder: no partition table, 16 heads and 63 sectors, one cylinder.
        MakeZeroImage(dir / "d.img", 64 * 1024);
    }

    // Opens the drives for the given letters from a.img, b.img and so on. The wide and narrow
    // drives are opened whatever the letters are. All of them work on files that SetUp has made.
    void Attach(const std::vector<char>& letters) {
        for (const char letter : letters) {
            const auto path =
                dir / (std::string(1, static_cast<char>(letter - 'A' + 'a')) + ".img");
            drives[letter] = OpenDrive(path, letter);
            disks.Attach(BiosDrive(letter), drives[letter]);
        }
        // These two open images that are also attached normally, under the same BIOS numbers,
        // which is why each has a HostDisks of its own. The given geometry alone decides where an
        // address lands: head 1, sector 3 of a.img is sector 20 with 18 sectors per track and
        // sector 11 with 9.
        wide = OpenDrive(dir / "c.img", 'C', false, DiskGeometry{1024, 256, 63});
        wide_disks.Attach(0x80, wide);
        narrow = OpenDrive(dir / "a.img", 'A', false, DiskGeometry{40, 2, 9});
        narrow_disks.Attach(0x00, narrow);
    }

    // Declared first and therefore destroyed last, after the members that hold open images in this
    // directory.
    TempDir dir;
    std::map<char, std::shared_ptr<ImageDrive>> drives;
    std::shared_ptr<ImageDrive> wide;
    std::shared_ptr<ImageDrive> narrow;
    HostDisks disks;
    HostDisks wide_disks;
    HostDisks narrow_disks;
};

TEST_F(ChsOnImages, EveryAddressReadsTheSectorAtItsOffsetOrFails) {
    // The same BIOS number means a different drive in each set, so a case has to say which one it
    // asks.
    enum class Set { attached, wide, narrow };
    struct Case {
        const char* what;
        Set set;
        std::uint8_t drive;
        std::uint16_t cylinder;
        std::uint8_t head;
        std::uint8_t sector;
        std::optional<std::uint64_t> lba;  // nothing: the read fails
    };
    // The expected numbers follow (cylinder * heads + head) * sectors + sector - 1. The last
    // sector of the 1.44 MB floppy is (79 * 2 + 1) * 18 + 17 = 2879. The small disk has 128
    // sectors, so head 2 ends after sector 2, at 2 * 63 + 1 = 127. With 256 heads, 1023/255/63
    // fits the geometry but lies far beyond the 1032192 sectors of the image.
    const std::vector<Case> cases = {
        {"1.44 MB boot sector", Set::attached, 0x00, 0, 0, 1, 0},
        {"1.44 MB head 1 sector 3", Set::attached, 0x00, 0, 1, 3, 20},
        {"1.44 MB cylinder 1", Set::attached, 0x00, 1, 0, 1, 36},
        {"1.44 MB last sector", Set::attached, 0x00, 79, 1, 18, 2879},
        {"1.44 MB sector 0", Set::attached, 0x00, 0, 0, 0, std::nullopt},
        {"1.44 MB sector past the track", Set::attached, 0x00, 0, 0, 19, std::nullopt},
        {"1.44 MB head 2", Set::attached, 0x00, 0, 2, 1, std::nullopt},
        {"1.44 MB cylinder 80", Set::attached, 0x00, 80, 0, 1, std::nullopt},
        {"360 KiB head 1 sector 3", Set::attached, 0x01, 0, 1, 3, 11},
        {"360 KiB last sector", Set::attached, 0x01, 39, 1, 9, 719},
        {"360 KiB sector 10", Set::attached, 0x01, 0, 0, 10, std::nullopt},
        {"360 KiB cylinder 40", Set::attached, 0x01, 40, 0, 1, std::nullopt},
        {"hard disk master boot record", Set::attached, 0x80, 0, 0, 1, 0},
        {"hard disk head 0 sector 7", Set::attached, 0x80, 0, 0, 7, 6},
        {"hard disk sector 63", Set::attached, 0x80, 0, 0, 63, 62},
        {"hard disk partition boot sector", Set::attached, 0x80, 0, 1, 1, 63},
        {"hard disk cylinder 1", Set::attached, 0x80, 1, 0, 1, 1008},
        {"hard disk cylinder 1023, last sector", Set::attached, 0x80, 1023, 15, 63,
         SectorsOf(1024, 16, 63) - 1},
        {"hard disk sector 64", Set::attached, 0x80, 0, 0, 64, std::nullopt},
        {"hard disk sector 0", Set::attached, 0x80, 0, 0, 0, std::nullopt},
        {"hard disk head 16", Set::attached, 0x80, 0, 16, 1, std::nullopt},
        {"hard disk head 255", Set::attached, 0x80, 0, 255, 1, std::nullopt},
        {"hard disk cylinder 1024", Set::attached, 0x80, 1024, 0, 1, std::nullopt},
        {"small disk first track", Set::attached, 0x81, 0, 0, 63, 62},
        {"small disk head 2 sector 2", Set::attached, 0x81, 0, 2, 2, 127},
        {"small disk past the image's end", Set::attached, 0x81, 0, 2, 3, std::nullopt},
        {"small disk cylinder 1", Set::attached, 0x81, 1, 0, 1, std::nullopt},
        {"no disk 0x82", Set::attached, 0x82, 0, 0, 1, std::nullopt},
        {"no disk 0x02", Set::attached, 0x02, 0, 0, 1, std::nullopt},
        {"256 heads: head 255", Set::wide, 0x80, 0, 255, 63, 255 * 63 + 62},
        {"256 heads: cylinder 1", Set::wide, 0x80, 1, 0, 1, 256 * 63},
        {"256 heads: past the image's end", Set::wide, 0x80, 1023, 255, 63, std::nullopt},
        {"360 KiB geometry given for a 1.44 MB image", Set::narrow, 0x00, 0, 1, 3, 11},
        {"360 KiB geometry given: sector 10", Set::narrow, 0x00, 0, 0, 10, std::nullopt},
    };
    // One map serves all three sets, because the wide and narrow drives use the same files as
    // drives 0x80 and 0x00.
    const std::map<std::uint8_t, fs::path> files = {
        {0x00, dir / "a.img"}, {0x01, dir / "b.img"}, {0x80, dir / "c.img"}, {0x81, dir / "d.img"}};
    // All marks are written before any drive is opened, so no drive has to notice a change made
    // behind its back.
    for (const Case& c : cases) {
        if (c.lba) {
            MarkIfEmpty(files.at(c.drive), *c.lba, c.drive);
        }
    }
    Attach({'A', 'B', 'C', 'D'});
    for (const Case& c : cases) {
        HostDisks& set = c.set == Set::attached ? disks
                         : c.set == Set::wide   ? wide_disks
                                                : narrow_disks;
        SectorBytes buffer{};
        // The buffer is refilled for each case. A read that reports success without delivering
        // data then fails the comparison instead of passing on leftovers from the case before.
        buffer.fill(0xE5);
        // ReadSectors takes the head before the cylinder, while the cases list the cylinder first.
        const bool read = set.ReadSectors(c.drive, c.head, c.cylinder, c.sector, 1, buffer);
        ASSERT_EQ(read, c.lba.has_value()) << c.what;
        if (c.lba) {
            EXPECT_EQ(Bytes(buffer.begin(), buffer.end()),
                      ReadAt(files.at(c.drive), *c.lba * kSector, kSector))
                << c.what;
        }
    }
}

// The address is the same valid one each time, as the first read shows, so the count alone makes
// the other two fail.
TEST_F(ChsOnImages, OnlyOneSectorAtATime) {
    Attach({'A'});
    SectorBytes buffer{};
    EXPECT_TRUE(disks.ReadSectors(0x00, 0, 0, 1, 1, buffer));
    EXPECT_FALSE(disks.ReadSectors(0x00, 0, 0, 1, 2, buffer));
    EXPECT_FALSE(disks.ReadSectors(0x00, 0, 0, 1, 0, buffer));
}

// ---- Geometry ----

struct GeometryCase {
    // Becomes part of the googletest name, so it must be unique within its suite and use only
    // letters, digits and underscores.
    std::string name;
    // Decides how the image is looked at: A and B as a floppy, later letters as a hard disk.
    char letter;
    std::function<void(const fs::path&)> make;
    DiskGeometry expected;
};

// Without this, googletest would describe the parameter by dumping its bytes.
void PrintTo(const GeometryCase& c, std::ostream* out) {
    *out << c.name;
}

class GeometryDetection : public ::testing::TestWithParam<GeometryCase> {};

// Checks the geometry twice, from DetectGeometry on a bare store and from an opened drive, and
// then tests the drive's edges by reading its last sector and one step past it in each direction.
TEST_P(GeometryDetection, IsWhatABiosWouldGive) {
    TempDir dir;
    const auto path = dir / "disk.img";
    GetParam().make(path);
    auto store = ImageStore::Open(path.string(), true);
    ASSERT_TRUE(store.ok());
    const bool floppy = GetParam().letter <= 'B';
    EXPECT_EQ(DetectGeometry(*store.value(), floppy), GetParam().expected);
    // The drive reads its last sector and nothing past it.
    const auto drive = OpenDrive(path, GetParam().letter, true);
    ASSERT_EQ(drive->geometry(), GetParam().expected);
    const DiskGeometry& g = GetParam().expected;
    // Cylinders and heads count from 0, so the last ones are one less than their number. The last
    // sector of a track equals the number of sectors.
    const std::uint16_t last_cylinder = static_cast<std::uint16_t>(g.cylinders - 1);
    const std::uint16_t last_head = static_cast<std::uint16_t>(g.heads - 1);
    // On a blank image the last sector would be zero like its neighbours. For 80/2/18 this marks
    // sector 2879.
    MarkIfEmpty(path, SectorsOf(g.cylinders, g.heads, g.sectors) - 1, 0x5A);
    // The mark was written to the file while the drive was open, so the drive is told to look
    // again before it reads.
    ASSERT_TRUE(drive->Reopen().ok());
    SectorBytes buffer{};
    ASSERT_TRUE(drive->ReadSector(last_cylinder, last_head, g.sectors, buffer));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()),
              ReadAt(path, (SectorsOf(g.cylinders, g.heads, g.sectors) - 1) * kSector, kSector));
    // Each of these three reads goes one past the end in a single coordinate and keeps the others
    // valid. For the image with 1100 cylinders, the last one asks for a cylinder that the file
    // does hold but the geometry of 1024 leaves out.
    EXPECT_FALSE(drive->ReadSector(last_cylinder, last_head, g.sectors + 1U, buffer));
    EXPECT_FALSE(drive->ReadSector(last_cylinder, g.heads, 1, buffer));
    EXPECT_FALSE(drive->ReadSector(g.cylinders, 0, 1, buffer));
}

std::vector<GeometryCase> FloppyCases() {
    struct Standard {
        int size_kib;
        DiskGeometry geometry;
    };
    std::vector<GeometryCase> cases;
    // Each size in KiB is half the product of its geometry: 40 * 2 * 9 = 720 sectors for 360.
    for (const Standard& s :
         {Standard{160, {40, 1, 8}}, Standard{180, {40, 1, 9}}, Standard{320, {40, 2, 8}},
          Standard{360, {40, 2, 9}}, Standard{720, {80, 2, 9}}, Standard{1200, {80, 2, 15}},
          Standard{1440, {80, 2, 18}}, Standard{1680, {80, 2, 21}}, Standard{2880, {80, 2, 36}}}) {
        // The boot sector names another geometry: the size decides.
        cases.push_back({"Floppy" + std::to_string(s.size_kib) + "BySize", 'A',
                         [kib = s.size_kib](const fs::path& path) {
                             // The size is captured by value because the loop's list is gone by
                             // the time the test calls this function.
                             MakeFloppy(path, kib, {"-g", "64/32"});
                         },
                         s.geometry});
    }
    return cases;
}

std::vector<GeometryCase> OtherCases() {
    return {
        {"Floppy800ByBootSector",
         'B',
         [](const fs::path& path) {
             // 800 KiB is not among the sizes above. Its 1600 sectors divided by the 2 * 10 of the
             // boot sector give 80 cylinders.
             MakeFloppy(path, 800, {"-g", "2/10"});
         },
         {80, 2, 10}},
        {"Floppy1722ByBootSector",
         'A',
         [](const fs::path& path) {
             // 1722 KiB are 3444 sectors, and 3444 / (2 * 21) gives 82 cylinders, more than the
             // usual 80.
             MakeFloppy(path, 1722, {"-g", "2/21"});
         },
         {82, 2, 21}},
        {"HardDiskByItsFatPartition",
         'C',
         [](const fs::path& path) {
             // The partition table was written for 64 heads and 32 sectors; the file system
             // says 128 and 48.
             MakeHardDisk(
                 path, {.total_sectors = SectorsOf(20, 128, 48),
                        .partition =
                            Partition{.type = 0x06, .first_sector = 48, .heads = 64, .sectors = 32},
                        .fat_geometry = "128/48"});
         },
         {20, 128, 48}},
        {"HardDiskByItsFat32PartitionAt2048",
         'D',
         [](const fs::path& path) {
             // The table's 16 heads would give 270 cylinders, so only the file system's 255/63
             // leads to 17. Sector 2048 starts no track of 63 sectors, which leaves the start of
             // the partition without a hint. One sector per cluster keeps the count well above the
             // 65525 clusters that FAT32 requires.
             MakeHardDisk(
                 path,
                 {.total_sectors = SectorsOf(17, 255, 63),
                  .partition =
                      Partition{.type = 0x0C, .first_sector = 2048, .heads = 16, .sectors = 63},
                  .fat_geometry = "255/63",
                  .fat_options = {"-F", "32", "-s", "1"}});
         },
         {17, 255, 63}},
        {"HardDiskWithoutPartitionTableByItsBootSector",
         'C',
         [](const fs::path& path) {
             // With no partition the file system starts at sector 0, so the geometry has to come
             // from the boot sector there.
             MakeHardDisk(path, {.total_sectors = SectorsOf(30, 32, 17), .fat_geometry = "32/17"});
         },
         {30, 32, 17}},
        {"HardDiskByTheTableWhenThePartitionIsNoFat",
         'C',
         [](const fs::path& path) {
             // Type 0x83 is not a FAT type and no file system is made. The partition fills the
             // image, so its last sector, 122879, is stored as head 63, sector 32. That end gives
             // away 64 heads and 32 sectors.
             MakeHardDisk(path,
                          {.total_sectors = SectorsOf(60, 64, 32),
                           .partition = Partition{
                               .type = 0x83, .first_sector = 32, .heads = 64, .sectors = 32}});
         },
         {60, 64, 32}},
        {"HardDiskByTheTableWhenTheFatPartitionIsBlank",
         'C',
         [](const fs::path& path) {
             // The same layout, but the entry claims FAT while the partition's first sector is
             // still zero, so there is no parameter block to go by.
             MakeHardDisk(path,
                          {.total_sectors = SectorsOf(60, 64, 32),
                           .partition = Partition{
                               .type = 0x06, .first_sector = 32, .heads = 64, .sectors = 32}});
         },
         {60, 64, 32}},
        {"BlankHardDisk",
         'C',
         [](const fs::path& path) { MakeZeroImage(path, SectorsOf(20, 16, 63) * kSector); },
         {20, 16, 63}},
        {"BlankHardDiskPastTheCylinderLimit",
         'D',
         [](const fs::path& path) { MakeZeroImage(path, SectorsOf(1100, 16, 63) * kSector); },
         {1024, 16, 63}},
    };
}

// The generator turns each case's name into the end of the test name, in place of an index that
// shifts when cases are added.
INSTANTIATE_TEST_SUITE_P(Floppies, GeometryDetection, ::testing::ValuesIn(FloppyCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Others, GeometryDetection, ::testing::ValuesIn(OtherCases()),
                         [](const auto& info) { return info.param.name; });

TEST(GeometryGiven, OverridesTheDetectedOne) {
    TempDir dir;
    const auto floppy = dir / "a.img";
    MakeFloppy(floppy, 1440);
    const auto hard = dir / "c.img";
    MakeHardDisk(hard, {.total_sectors = SectorsOf(20, 16, 63),
                        .partition = Partition{.type = 0x06, .first_sector = 63},
                        .fat_geometry = "16/63"});
    // The given geometries differ from the detected ones in distinct ways: the floppy's covers
    // only 720 of 2880 sectors, while the hard disk's 10 * 32 * 63 covers the same 20160 sectors
    // as 20 * 16 * 63.
    for (const auto& [path, letter, given] : {std::tuple{floppy, 'A', DiskGeometry{40, 2, 9}},
                                              std::tuple{hard, 'C', DiskGeometry{10, 32, 63}}}) {
        const auto drive = OpenDrive(path, letter, false, given);
        EXPECT_EQ(drive->geometry(), given);
        // It stays over a fresh look at the image.
        ASSERT_TRUE(drive->Reopen().ok());
        EXPECT_EQ(drive->geometry(), given);
        // And the file system is still found.
        EXPECT_NE(drive->file_system(), nullptr);
    }
}

// ---- Writes ----

TEST(SectorWrites, LandAtTheirOffsetAndNowhereElse) {
    TempDir dir;
    const auto floppy = dir / "a.img";
    MakeFloppy(floppy, 1440);
    const auto hard = dir / "c.img";
    MakeHardDisk(hard, {.total_sectors = SectorsOf(20, 16, 63),
                        .partition = Partition{.type = 0x06, .first_sector = 63},
                        .fat_geometry = "16/63"});
    struct Case {
        const char* what;
        char letter;
        std::uint16_t cylinder;
        std::uint8_t head;
        std::uint8_t sector;
        std::optional<std::uint64_t> lba;  // nothing: the write fails
    };
    for (const Case& c : {
             Case{"floppy head 1 sector 3", 'A', 0, 1, 3, 20},
             Case{"floppy last sector", 'A', 79, 1, 18, 2879},
             Case{"floppy sector 19", 'A', 0, 0, 19, std::nullopt},
             Case{"floppy cylinder 80", 'A', 80, 0, 1, std::nullopt},
             Case{"hard disk sector 7", 'C', 0, 0, 7, 6},
             Case{"hard disk cylinder 19 head 15", 'C', 19, 15, 63, SectorsOf(20, 16, 63) - 1},
             Case{"hard disk head 16", 'C', 0, 16, 1, std::nullopt},
             Case{"hard disk sector 0", 'C', 0, 0, 0, std::nullopt},
         }) {
        const fs::path& path = c.letter == 'A' ? floppy : hard;
        Bytes expected = ReadFile(path);
        const auto drive = OpenDrive(path, c.letter);
        HostDisks disks;
        disks.Attach(BiosDrive(c.letter), drive);
        const Bytes mark = SectorMark(c.lba.value_or(0), 0x77);
        SectorBytes buffer{};
        std::copy(mark.begin(), mark.end(), buffer.begin());
        EXPECT_EQ(disks.WriteSectors(BiosDrive(c.letter), c.head, c.cylinder, c.sector, 1, buffer),
                  c.lba.has_value())
            << c.what;
        if (c.lba) {
            std::copy(mark.begin(), mark.end(),
                      expected.begin() + static_cast<std::ptrdiff_t>(*c.lba * kSector));
        }
        EXPECT_THAT(ReadFile(path), SameBytes(expected)) << c.what;
    }
}

TEST(SectorWrites, DoNotChangeTheGeometry) {
    // The file system's parameter block says 128 heads and 48 sectors, the partition table 64
    // and 32. Blanking the partition's boot sector does not make the BIOS see another disk.
    TempDir dir;
    const auto path = dir / "c.img";
    MakeHardDisk(
        path, {.total_sectors = SectorsOf(20, 128, 48),
               .partition = Partition{.type = 0x06, .first_sector = 48, .heads = 64, .sectors = 32},
               .fat_geometry = "128/48"});
    // Sector 6144 is cylinder 1, head 0, sector 1 with 128 heads and 48 sectors. With 64 and 32
    // the same address would mean sector 2048, so the read at the end tells the two geometries
    // apart.
    MarkIfEmpty(path, 128 * 48, 0x31);
    const auto drive = OpenDrive(path, 'C');
    HostDisks disks;
    disks.Attach(0x80, drive);
    const SectorBytes blank{};
    // Head 1, cylinder 0, sector 1 is (0 * 128 + 1) * 48 = sector 48, the first of the partition.
    ASSERT_TRUE(disks.WriteSectors(0x80, 1, 0, 1, 1, blank));
    // The drive must notice the loss of the file system at once, without a Reopen, yet keep the
    // geometry it took from it.
    EXPECT_EQ(drive->file_system(), nullptr);
    EXPECT_EQ(drive->geometry(), (DiskGeometry{20, 128, 48}));
    SectorBytes buffer{};
    ASSERT_TRUE(disks.ReadSectors(0x80, 0, 1, 1, 1, buffer));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), ReadAt(path, 128 * 48 * kSector, kSector));
}

// ---- Write protection ----

// A floppy with a plain file and a read-only one.
void MakeFloppyWithFiles(const fs::path& path) {
    MakeFloppy(path, 1440);
    const DosImage image = MtoolsImage(path);
    CopyIn(image, CleanComProgram("Jogo"), "JOGO.COM");
    CopyIn(image, CleanComProgram("Fixo"), "FIXO.COM");
    SetAttributes(image, "FIXO.COM", "+r");
}

TEST(ReadOnlyImage, ChangesNothingAndEveryChangeFails) {
    TempDir dir;
    const auto path = dir / "a.img";
    MakeFloppyWithFiles(path);
    const Bytes before = ReadFile(path);
    // A write of the same bytes would still stamp the image with the time of the write.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(path, stamp);

    // Root could write the file: the option protects it all the same.
    const auto drive = OpenDrive(path, 'A', true);
    EXPECT_FALSE(drive->store().writable());
    HostDisks disks;
    disks.Attach(0x00, drive);
    HostDos dos(nullptr);
    dos.Attach('A', drive->MakeVolume(drive));
    dos.ChooseStartDrive();

    SectorBytes sector{};
    sector.fill(0x66);
    EXPECT_FALSE(disks.WriteSectors(0x00, 0, 0, 1, 1, sector));
    EXPECT_FALSE(disks.WriteSectors(0x00, 1, 10, 5, 1, sector));

    for (const char* name : {"A:\\JOGO.COM", "A:\\FIXO.COM"}) {
        const std::uint16_t old_attribute = dos.GetFileAttr(name).value_or(0xFFFF);
        const Status changed = dos.SetFileAttr(name, attr_hidden);
        EXPECT_EQ(changed.error(), dos_write_protected) << name;
        EXPECT_EQ(dos.GetFileAttr(name).value_or(0xFFFF), old_attribute) << name;
    }

    // The plain file opens; it reads, and its first write fails as on a protected floppy.
    auto file = dos.OpenFile("A:\\JOGO.COM", OpenMode::read_write);
    ASSERT_TRUE(file.ok());
    std::array<std::uint8_t, 64> bytes{};
    const auto read = dos.ReadBlock(file.value(), bytes);
    ASSERT_TRUE(read.ok());
    const Bytes program = CleanComProgram("Jogo");
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + read.value()), program);
    ASSERT_TRUE(dos.SeekFile(file.value(), 0).ok());
    EXPECT_EQ(dos.WriteBlock(file.value(), bytes).error(), dos_write_protected);
    EXPECT_EQ(dos.TruncateFile(file.value()).error(), dos_write_protected);
    (void)dos.CloseFile(file.value());
    // The read-only file does not open for writing at all.
    EXPECT_EQ(dos.OpenFile("A:\\FIXO.COM", OpenMode::read_write).error(), dos_access_denied);

    EXPECT_THAT(ReadFile(path), SameBytes(before));
    EXPECT_EQ(fs::last_write_time(path), stamp);
}

TEST(ReadOnlyImage, AFileWithoutWritePermissionIsScannedAndLeftAsItWas) {
    TempDir dir;
    const auto path = dir / "a.img";
    MakeFloppyWithFiles(path);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const Bytes before = ReadFile(path);
    const RunResult run =
        RunVelmo({"--batch", "--console", "terminal", "--disk", "A=" + path.string(), "a:"},
                 {.standard_input = {}, .drop_dac_override = true});
    EXPECT_EQ(run.exit_code, 0) << run.standard_error;
    for (const char* name : {"A:\\JOGO.COM", "A:\\FIXO.COM"}) {
        EXPECT_THAT(run.standard_output,
                    HasSubstr(std::string(name) + std::string(40 - std::string(name).size(), '.') +
                              " [ NADA ENCONTRADO ]"))
            << name;
    }
    EXPECT_THAT(ReadFile(path), SameBytes(before));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0444U);
}

// ---- A fresh look on every pass ----

TEST(Reopen, SeesTheImageCopiedOverThePath) {
    TempDir dir;
    const auto path = dir / "a.img";
    MakeFloppy(path, 1440);
    CopyIn(MtoolsImage(path), CleanComProgram("1"), "PRIMEIRO.COM");

    const auto drive = OpenDrive(path, 'A');
    HostDisks disks;
    disks.Attach(0x00, drive);
    auto volume = drive->MakeVolume(drive);
    // Lists the names in the root directory through the same volume object each time, so a changed
    // result can only come from Reopen.
    auto names = [&volume] {
        std::vector<std::string> listed;
        auto entries = volume->List({});
        EXPECT_TRUE(entries.ok());
        for (const VolumeEntry& entry : entries.value()) {
            listed.push_back(entry.name);
        }
        return listed;
    };
    ASSERT_TRUE(volume->Reopen().ok());
    EXPECT_THAT(names(), ::testing::ElementsAre("PRIMEIRO.COM"));

    // The next disk: another format, written beside and moved over the path.
    const auto next = dir / "next.img";
    MakeFloppy(next, 360);
    CopyIn(MtoolsImage(next), CleanComProgram("2"), "SEGUNDO.COM");
    // A rename puts a different file under the path, while a handle opened earlier still refers to
    // the old one. Writing into the old file would not test that. Both lie in one directory, so
    // the rename stays within one file system.
    fs::rename(next, path);

    // Only the volume is reopened, yet the geometry and the sector reads checked below must follow
    // too, since they come from the drive beneath it.
    ASSERT_TRUE(volume->Reopen().ok());
    EXPECT_THAT(names(), ::testing::ElementsAre("SEGUNDO.COM"));
    EXPECT_EQ(drive->geometry(), (DiskGeometry{40, 2, 9}));
    // Sector 11 is head 1, sector 3 with 9 sectors per track. With the old format's 18 the same
    // address would be sector 20.
    MarkIfEmpty(path, 11, 0x22);
    SectorBytes buffer{};
    for (const auto& [cylinder, head, sector, lba] :
         {std::tuple{0, 0, 1, 0}, std::tuple{0, 1, 3, 11}}) {
        ASSERT_TRUE(disks.ReadSectors(0x00, static_cast<std::uint8_t>(head),
                                      static_cast<std::uint16_t>(cylinder),
                                      static_cast<std::uint8_t>(sector), 1, buffer));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.end()),
                  ReadAt(path, static_cast<std::uint64_t>(lba) * kSector, kSector));
    }
    // The old format's sectors are gone with it.
    EXPECT_FALSE(disks.ReadSectors(0x00, 0, 0, 10, 1, buffer));
}

// ---- Block devices ----

TEST(BlockDevice, IsADiskLikeItsImage) {
    TempDir dir;
    const auto path = dir / "a.img";
    MakeFloppyWithFiles(path);
    // Lives until the end of the test, because the program runs below still need the device. It is
    // declared after the directory, so it is destroyed before the backing file is deleted.
    std::optional<LoopDevice> loop;
    // Two different failures lead to a skip: an exception when the tool cannot be run, and an
    // empty device name when nothing could be attached. Neither says anything about the drive
    // code.
    try {
        loop.emplace(path);
    } catch (const std::exception& error) {
        GTEST_SKIP() << "losetup cannot be run here: " << error.what();
    }
    if (loop->device().empty()) {
        GTEST_SKIP() << "no loop device can be attached here: " << loop->reason();
    }
    {
        // The inner scope closes this drive before the program opens the same device.
        const auto drive = OpenDrive(loop->device(), 'A', true);
        EXPECT_EQ(drive->geometry(), (DiskGeometry{80, 2, 18}));
        EXPECT_NE(drive->file_system(), nullptr);
        HostDisks disks;
        disks.Attach(0x00, drive);
        SectorBytes buffer{};
        ASSERT_TRUE(disks.ReadSectors(0x00, 0, 0, 1, 1, buffer));
        // The expected bytes come from the backing file, so the device has to show exactly what
        // the image holds.
        EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), ReadAt(path, 0, kSector));
    }
    // Given as --disk, and named as a drive parameter: a floppy's size makes it A:.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--disk", "A=" + loop->device(), "a:"},
          std::vector<std::string>{loop->device()}}) {
        std::vector<std::string> line = {"--batch", "--console", "terminal"};
        line.insert(line.end(), arguments.begin(), arguments.end());
        const RunResult run = RunVelmo(line);
        EXPECT_EQ(run.exit_code, 0) << run.standard_error;
        EXPECT_THAT(run.standard_output, HasSubstr("A:\\JOGO.COM"));
        EXPECT_THAT(run.standard_output, HasSubstr("A:\\FIXO.COM"));
        // The exit code and the file names alone could hide a part that was passed over, so the
        // error output must not mention one.
        EXPECT_THAT(run.standard_error, Not(HasSubstr("not scanned")));
    }
}

}  // namespace
}  // namespace test
}  // namespace velmo
