// The FAT driver held against the real tools: images made by mformat, sfdisk and mkfs.fat,
// filled with mcopy and mmd, read back with mdir, mcopy and mattrib, checked by fsck.fat.
#include "machine/host/fat_volume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "machine/bytes.h"
#include "machine/host/host_dos.h"
#include "machine/host/image_drive.h"
#include "support/fixtures.h"
#include "support/images.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

using ::testing::ElementsAreArray;

// One parameter of the suite. The letter is used twice, to open the image in Attach and to build
// DOS paths in Name, so both must come from the same kind.
struct ImageKind {
    const char* name;
    char letter;
    std::function<DosImage(const std::filesystem::path&)> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the kind's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const ImageKind& kind, std::ostream* out) {
    *out << kind.name;
}

// The list is built on the first call and then kept, so the reference handed out stays valid for
// the whole run.
const std::vector<ImageKind>& ImageKinds() {
    static const std::vector<ImageKind> kinds = {
        {"Floppy360", 'A', [](const auto& path) { return MakeFloppyImage(path, 360, "DISCO1"); }},
        {"Floppy1440", 'A', [](const auto& path) { return MakeFloppyImage(path, 1440); }},
        {"Floppy1440ByMkfs", 'B',
         [](const auto& path) {
             // With -C mkfs.fat creates the file itself, and the last argument is its size in
             // blocks of 1024 bytes, so nothing has to be written at the path beforehand.
             RunToolOrThrow({"mkfs.fat", "-C", path.string(), "1440"});
             return MtoolsImage(path);
         }},
        {"Floppy360ByMkfs", 'B',
         [](const auto& path) {
             RunToolOrThrow({"mkfs.fat", "-C", path.string(), "360"});
             return MtoolsImage(path);
         }},
        {"Fat16Partition", 'C', [](const auto& path) { return MakeHardDiskImage(path, 40, 16); }},
        {"Fat32Partition", 'C',
         [](const auto& path) {
             return MakeHardDiskImage(path, 80, 32, HardDiskOptions{2048, 0, "SISTEMA"});
         }},
        {"Fat16Superfloppy", 'D',
         [](const auto& path) { return MakeSuperfloppyImage(path, 20, 16); }},
    };
    return kinds;
}

// Byte i is (i * 31 + seed) mod 256, so seed 2 begins 2, 33, 64. The same size and seed give the
// same bytes again, which lets a test rebuild what SetUp put on the image instead of keeping it.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
    }
    return bytes;
}

// An image with the drive's DOS services on it, as the scanner has them.
class FatAgainstTools : public ::testing::TestWithParam<ImageKind> {
protected:
    // The tools fill the image first and Attach comes last, so the driver opens an image that the
    // tools have finished writing.
    void SetUp() override {
        image = GetParam().make(dir / "disk.img");
        // Files of no cluster, one cluster, several clusters; nested directories; attributes.
        CopyIn(image, Bytes(), "VAZIO.TXT");
        CopyIn(image, Pattern(100, 1), "PEQUENO.COM");
        // 70000 is more than 65536, so lengths and positions in this file do not fit in 16 bits.
        CopyIn(image, Pattern(70000, 2), "GRANDE.EXE");
        MakeDir(image, "JOGOS");
        MakeDir(image, "JOGOS\\ANTIGOS");
        CopyIn(image, Pattern(3000, 3), "JOGOS\\XADREZ.EXE");
        // 513 is one byte more than a 512-byte sector, so a read that stops at the sector boundary
        // loses the last byte.
        CopyIn(image, Pattern(513, 4), "JOGOS\\ANTIGOS\\DAMAS.COM");
        CopyIn(image, Pattern(10, 5), "OCULTO.SYS");
        SetAttributes(image, "OCULTO.SYS", "+h +s +r");
        // The archive bit is taken away here so that the write test can see the close of a written
        // file set it.
        SetAttributes(image, "PEQUENO.COM", "-a");
        Attach();
    }

    // The ASSERT macros return from this function and not from its caller. A failed open therefore
    // leaves dos without a volume and is reported as a fatal failure.
    void Attach() {
        // Opened afresh as a new pass does: what was changed is made final, and the image is
        // let go before it is opened again.
        if (dos) {
            dos->CommitVolumes();
        }
        dos.reset();
        drive.reset();
        dos = std::make_unique<HostDos>(nullptr);
        auto opened = ImageDrive::Open(image.image.string(), GetParam().letter, false, {});
        ASSERT_TRUE(opened.ok());
        drive = opened.value();
        ASSERT_NE(drive->file_system(), nullptr);
        dos->Attach(GetParam().letter, drive->MakeVolume(drive));
        dos->ChooseStartDrive();
    }

    std::string Name(const std::string& path) const {
        return std::string(1, GetParam().letter) + ":\\" + std::string(path);
    }

    // The entries velmo lists in a directory, as mdir shows them.
    std::vector<ListedEntry> Listed(const std::string& directory) {
        std::vector<ListedEntry> entries;
        SearchRecord record;
        DosError status = dos->SearchFirst(Name(directory) + "*.*", 0x3F, record).error();
        while (status == dos_ok) {
            if ((record.attribute & attr_volume) == 0) {
                entries.push_back(ListedEntry{record.name, record.size_bytes,
                                              (record.attribute & attr_directory) != 0, ""});
            }
            status = dos->SearchNext(record).error();
        }
        EXPECT_EQ(status, dos_no_more_files);
        return entries;
    }

    // Levels the tool's listing with Listed, which leaves the long name empty. The size of a
    // directory becomes 0, so the driver must report 0 for directories as well.
    static std::vector<ListedEntry> WithoutLongNames(std::vector<ListedEntry> entries) {
        for (ListedEntry& entry : entries) {
            entry.long_name.clear();
            if (entry.is_directory) {
                entry.size = 0;
            }
        }
        return entries;
    }

    // Reads until a block of no bytes, since a short block alone does not end the loop. With full
    // blocks, the 70000 bytes of GRANDE.EXE take 13 reads of 5120, one of 3440 and a last one of
    // 0.
    Bytes ReadWhole(const std::string& path) {
        auto file = dos->OpenFile(Name(path), OpenMode::read_only);
        EXPECT_TRUE(file.ok()) << path;
        Bytes bytes;
        std::array<std::uint8_t, 5120> block{};
        for (;;) {
            auto count = dos->ReadBlock(file.value(), block);
            EXPECT_TRUE(count.ok());
            if (!count.ok() || count.value() == 0) {
                break;
            }
            bytes.insert(bytes.end(), block.begin(), block.begin() + count.value());
        }
        EXPECT_TRUE(dos->CloseFile(file.value()).ok());
        return bytes;
    }

    // fsck.fat reads the image file itself, so call this after the files written by the test are
    // closed. Its report is shown when the check fails.
    void ExpectClean() {
        const auto [clean, report] = FsckClean(image);
        EXPECT_TRUE(clean) << report;
    }

    // Members are destroyed in reverse order: dos goes first, then this fixture's hold on the
    // drive, and the directory with the image goes last.
    TempDir dir;
    DosImage image;
    std::shared_ptr<ImageDrive> drive;
    std::unique_ptr<HostDos> dos;
};

TEST_P(FatAgainstTools, ListsWhatMdirLists) {
    for (const char* directory : {"", "JOGOS\\", "JOGOS\\ANTIGOS\\"}) {
        // ElementsAreArray also compares the order, so the driver must return the entries in the
        // same sequence as the tool's listing.
        EXPECT_THAT(Listed(directory),
                    ElementsAreArray(WithoutLongNames(ListDir(image, directory))))
            << "directory " << directory;
    }
}

TEST_P(FatAgainstTools, AttributesAreThoseMattribShows) {
    for (const char* path : {"VAZIO.TXT", "PEQUENO.COM", "OCULTO.SYS", "JOGOS\\XADREZ.EXE"}) {
        auto attribute = dos->GetFileAttr(Name(path));
        ASSERT_TRUE(attribute.ok()) << path;
        EXPECT_EQ(attribute.value(), AttributeBits(Attributes(image, path))) << path;
    }
    // A failed query becomes 0 and so cannot pass. The value must be the directory bit alone,
    // without the archive bit.
    EXPECT_EQ(dos->GetFileAttr(Name("JOGOS")).value_or(0), attr_directory);
}

TEST_P(FatAgainstTools, VolumeLabelIsListedInTheRoot) {
    const std::string label = VolumeLabel(image);
    SearchRecord record;
    DosError status = dos->SearchFirst(Name("*.*"), 0x3F, record).error();
    std::string listed;
    while (status == dos_ok) {
        if ((record.attribute & attr_volume) != 0) {
            listed = record.name;
        }
        status = dos->SearchNext(record).error();
    }
    std::string expected = label;
    if (expected.size() > 8) {
        expected = expected.substr(0, 8) + "." + expected.substr(8);
    }
    EXPECT_EQ(listed, expected);
}

TEST_P(FatAgainstTools, ReadsWhatMcopyWrote) {
    for (const char* path : {"VAZIO.TXT", "PEQUENO.COM", "GRANDE.EXE", "JOGOS\\XADREZ.EXE",
                             "JOGOS\\ANTIGOS\\DAMAS.COM"}) {
        EXPECT_EQ(ReadWhole(path), CopyOut(image, path)) << path;
    }
}

// Reads as the checks make them: small, again and again at the start, at places the header
// names, near the end, across cluster boundaries and past the end.
TEST_P(FatAgainstTools, NamesInARowLeadEachToItsOwnEntry) {
    // The walk names the files of a directory one after the other; a name that is missing, a
    // directory or a file of another directory between them leads where it names.
    const std::vector<std::pair<const char*, DosError>> steps = {
        {"JOGOS\\XADREZ.EXE", dos_ok},
        {"JOGOS\\NADA.EXE", dos_file_not_found},
        {"JOGOS\\XADREZ.EXE", dos_ok},
        {"JOGOS\\ANTIGOS", dos_ok},
        {"JOGOS\\XADREZ.EXE", dos_ok},
        {"JOGOS\\ANTIGOS\\DAMAS.COM", dos_ok},
        {"PEQUENO.COM", dos_ok},
        {"GRANDE.EXE", dos_ok},
        {"NADA.COM", dos_file_not_found},
        {"GRANDE.EXE", dos_ok},
        {"VAZIO.TXT", dos_ok},
        {"OCULTO.SYS", dos_ok},
        {"JOGOS\\XADREZ.EXE", dos_ok},
    };
    for (const auto& [path, error] : steps) {
        const auto attribute = dos->GetFileAttr(Name(path));
        EXPECT_EQ(attribute.error(), error) << path;
        if (error != dos_ok) {
            EXPECT_EQ(dos->OpenFile(Name(path), OpenMode::read_only).error(), error) << path;
        } else if (std::string_view(path) == "JOGOS\\ANTIGOS") {
            EXPECT_EQ(attribute.value_or(0), attr_directory) << path;
        } else {
            EXPECT_EQ(attribute.value_or(0), AttributeBits(Attributes(image, path))) << path;
            EXPECT_EQ(ReadWhole(path), CopyOut(image, path)) << path;
        }
    }
}

TEST_P(FatAgainstTools, ScatteredSmallReadsGiveTheFilesBytes) {
    struct Piece {
        std::uint32_t at;
        std::uint32_t count;
    };
    const std::vector<Piece> pieces = {
        {0, 16},     {0, 32},     {69976, 24}, {0, 32},     {69975, 25},  {68439, 512},
        {0, 1024},   {2040, 16},  {4090, 12},  {511, 2},    {1000, 2048}, {3, 4000},
        {69990, 64}, {70000, 16}, {65000, 30}, {8190, 700}, {0, 16},      {69000, 1000},
    };
    const Bytes grande = Pattern(70000, 2);
    auto file = dos->OpenFile(Name("GRANDE.EXE"), OpenMode::read_only);
    ASSERT_TRUE(file.ok());
    for (const Piece& piece : pieces) {
        SCOPED_TRACE(std::to_string(piece.at) + "+" + std::to_string(piece.count));
        ASSERT_TRUE(dos->SeekFile(file.value(), piece.at).ok());
        Bytes buffer(piece.count, 0xEE);
        auto count = dos->ReadBlock(file.value(), buffer);
        ASSERT_TRUE(count.ok());
        const std::uint32_t expected = std::min<std::uint32_t>(piece.count, 70000 - piece.at);
        ASSERT_EQ(count.value(), expected);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + expected,
                               grande.begin() + static_cast<std::ptrdiff_t>(piece.at)));
    }
    EXPECT_TRUE(dos->CloseFile(file.value()).ok());
}

// What an open file kept of its reads follows every write to the image: its own, another
// handle's on the same file.
TEST_P(FatAgainstTools, ReadsAfterAWriteThroughEitherHandleSeeTheNewBytes) {
    Bytes grande = Pattern(70000, 2);
    auto reader = dos->OpenFile(Name("GRANDE.EXE"), OpenMode::read_write);
    auto writer = dos->OpenFile(Name("GRANDE.EXE"), OpenMode::read_write);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(writer.ok());
    const auto read_at = [&](std::uint32_t at, std::size_t count) {
        EXPECT_TRUE(dos->SeekFile(reader.value(), at).ok());
        Bytes buffer(count);
        EXPECT_EQ(dos->ReadBlock(reader.value(), buffer).value_or(0), count);
        return buffer;
    };
    const auto expected = [&](std::uint32_t at, std::size_t count) {
        return Bytes(grande.begin() + at, grande.begin() + static_cast<std::ptrdiff_t>(at + count));
    };
    EXPECT_EQ(read_at(0, 32), expected(0, 32));
    EXPECT_EQ(read_at(69975, 25), expected(69975, 25));
    const Bytes patch = Pattern(20, 9);
    for (const std::uint32_t at : {4U, 69978U}) {
        ASSERT_TRUE(dos->SeekFile(writer.value(), at).ok());
        ASSERT_EQ(dos->WriteBlock(writer.value(), patch).value_or(0), patch.size());
        std::copy(patch.begin(), patch.end(), grande.begin() + at);
    }
    EXPECT_EQ(read_at(0, 32), expected(0, 32));
    EXPECT_EQ(read_at(69975, 25), expected(69975, 25));
    // The reader's own write, then its own read of the same bytes.
    ASSERT_TRUE(dos->SeekFile(reader.value(), 10).ok());
    ASSERT_EQ(dos->WriteBlock(reader.value(), std::span(patch).first(8)).value_or(0), 8);
    std::copy(patch.begin(), patch.begin() + 8, grande.begin() + 10);
    EXPECT_EQ(read_at(0, 32), expected(0, 32));
    EXPECT_TRUE(dos->CloseFile(writer.value()).ok());
    EXPECT_TRUE(dos->CloseFile(reader.value()).ok());
    EXPECT_EQ(CopyOut(image, "GRANDE.EXE"), grande);
}

TEST_P(FatAgainstTools, WritesTruncationsAndAttributesReadBackExactly) {
    // A repair's operations: overwrite in place, extend across clusters, cut, cut to nothing.
    Bytes grande = Pattern(70000, 2);
    {
        auto file = dos->OpenFile(Name("GRANDE.EXE"), OpenMode::read_write);
        ASSERT_TRUE(file.ok());
        const Bytes header = Pattern(24, 9);
        ASSERT_TRUE(dos->SeekFile(file.value(), 0).ok());
        ASSERT_EQ(dos->WriteBlock(file.value(), header).value_or(0), 24);
        std::copy(header.begin(), header.end(), grande.begin());
        ASSERT_TRUE(dos->SeekFile(file.value(), 1808).ok());
        ASSERT_TRUE(dos->TruncateFile(file.value()).ok());
        grande.resize(1808);
        ASSERT_TRUE(dos->CloseFile(file.value()).ok());
    }
    Bytes pequeno = Pattern(100, 1);
    {
        auto file = dos->OpenFile(Name("PEQUENO.COM"), OpenMode::read_write);
        ASSERT_TRUE(file.ok());
        // Past the end: the gap reads as zeros and the file grows over several clusters.
        const Bytes tail = Pattern(9000, 7);
        ASSERT_TRUE(dos->SeekFile(file.value(), 5000).ok());
        ASSERT_EQ(dos->WriteBlock(file.value(), std::span(tail).first(5120)).value_or(0), 5120);
        ASSERT_EQ(dos->WriteBlock(file.value(), std::span(tail).subspan(5120)).value_or(0),
                  9000 - 5120);
        pequeno.resize(5000, 0);
        pequeno.insert(pequeno.end(), tail.begin(), tail.end());
        auto length = dos->FileLength(file.value());
        EXPECT_EQ(length.value_or(0), pequeno.size());
        ASSERT_TRUE(dos->CloseFile(file.value()).ok());
    }
    {
        auto file = dos->OpenFile(Name("JOGOS\\XADREZ.EXE"), OpenMode::read_write);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(dos->SeekFile(file.value(), 0).ok());
        ASSERT_TRUE(dos->TruncateFile(file.value()).ok());
        ASSERT_TRUE(dos->CloseFile(file.value()).ok());
    }
    ASSERT_TRUE(dos->SetFileAttr(Name("OCULTO.SYS"), 0x20).ok());
    ASSERT_TRUE(dos->SetFileAttr(Name("JOGOS\\ANTIGOS\\DAMAS.COM"), 0x23).ok());
    // The directory bit is not the caller's.
    ASSERT_TRUE(dos->SetFileAttr(Name("VAZIO.TXT"), 0x31).ok());

    EXPECT_THAT(CopyOut(image, "GRANDE.EXE"), SameBytes(grande));
    EXPECT_THAT(CopyOut(image, "PEQUENO.COM"), SameBytes(pequeno));
    EXPECT_THAT(CopyOut(image, "JOGOS\\XADREZ.EXE"), SameBytes(Bytes()));
    // A file that was written is marked for backup when it is closed.
    EXPECT_EQ(Attributes(image, "PEQUENO.COM"), "A");
    EXPECT_EQ(Attributes(image, "OCULTO.SYS"), "A");
    EXPECT_EQ(AttributeBits(Attributes(image, "JOGOS\\ANTIGOS\\DAMAS.COM")), 0x23);
    EXPECT_EQ(AttributeBits(Attributes(image, "VAZIO.TXT")), 0x21);
    EXPECT_EQ(dos->GetFileAttr(Name("VAZIO.TXT")).value_or(0), 0x21);
    ExpectClean();
    // And velmo reads back what it wrote, after the drive is opened afresh.
    Attach();
    EXPECT_EQ(ReadWhole("PEQUENO.COM"), pequeno);
    EXPECT_THAT(Listed(""), ElementsAreArray(WithoutLongNames(ListDir(image, ""))));
}

TEST_P(FatAgainstTools, FileCutToNothingHasNoCluster) {
    auto file = dos->OpenFile(Name("GRANDE.EXE"), OpenMode::read_write);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(dos->SeekFile(file.value(), 0).ok());
    ASSERT_TRUE(dos->TruncateFile(file.value()).ok());
    ASSERT_TRUE(dos->CloseFile(file.value()).ok());
    EXPECT_THAT(CopyOut(image, "GRANDE.EXE"), SameBytes(Bytes()));
    ExpectClean();
    // The freed clusters are free again: a file as large fits in their place.
    auto again = dos->OpenFile(Name("VAZIO.TXT"), OpenMode::read_write);
    ASSERT_TRUE(again.ok());
    const Bytes big = Pattern(5120, 8);
    for (int i = 0; i < 13; ++i) {
        ASSERT_EQ(dos->WriteBlock(again.value(), big).value_or(0), 5120);
    }
    ASSERT_TRUE(dos->CloseFile(again.value()).ok());
    ExpectClean();
}

// Four refusals with three codes: a read-only file opened for writing and a directory opened at
// all are denied, a missing name in an existing directory is a missing file, and a missing
// directory on the way is a missing path.
TEST_P(FatAgainstTools, ReadOnlyFileDoesNotOpenForWriting) {
    EXPECT_EQ(dos->OpenFile(Name("OCULTO.SYS"), OpenMode::read_write).error(), dos_access_denied);
    EXPECT_EQ(dos->OpenFile(Name("JOGOS"), OpenMode::read_only).error(), dos_access_denied);
    EXPECT_EQ(dos->OpenFile(Name("NADA.COM"), OpenMode::read_only).error(), dos_file_not_found);
    EXPECT_EQ(dos->OpenFile(Name("NADA\\X.COM"), OpenMode::read_only).error(), dos_path_not_found);
}

INSTANTIATE_TEST_SUITE_P(Images, FatAgainstTools, ::testing::ValuesIn(ImageKinds()),
                         [](const ::testing::TestParamInfo<ImageKind>& info) {
                             // The name becomes the suffix of the test's name, so it must be
                             // unique in the list and hold no spaces or punctuation.
                             return std::string(info.param.name);
                         });

// A FAT of more than 64 MiB is read in pieces as its entries are wanted, fewer of them kept
// than it has: chains that cross from one piece to the next, and files in pieces far apart,
// are written and read back as the tools see them.
TEST(FatLargeTable, ChainsAcrossThePiecesOfTheTableReadAndWriteAsTheToolsSeeThem) {
    TempDir dir;
    const std::filesystem::path path = dir / "large.img";
    // 8400 MiB in clusters of one sector: about 16.9 million clusters, a FAT of 64.6 MiB.
    { std::ofstream create(path); }
    std::filesystem::resize_file(path, std::uint64_t{8400} << 20);
    RunToolOrThrow({"mkfs.fat", "-F", "32", "-s", "1", "-S", "512", path.string()});
    const DosImage image = MtoolsImage(path);
    CopyIn(image, Bytes(), "CRUZA.COM");
    CopyIn(image, Bytes(), "LONGE.EXE");
    CopyIn(image, Pattern(3000, 6), "PERTO.COM");
    // Where the next free cluster is looked for, in the boot sector's FSInfo sector.
    const auto set_next_free = [&](std::uint32_t cluster) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        std::array<char, 4> bytes{};
        store_le32(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), 4), 0, cluster);
        file.seekp(512 + 492);
        file.write(bytes.data(), 4);
    };
    // The table's pieces hold 4 MiB of it: 1,048,576 entries.
    const std::vector<std::pair<std::string, std::uint32_t>> files = {{"CRUZA.COM", 1048576 - 20},
                                                                      {"LONGE.EXE", 16000000}};
    const Bytes contents = Pattern(20000, 5);
    for (const auto& [name, cluster] : files) {
        set_next_free(cluster);
        HostDos dos(nullptr);
        auto opened = ImageDrive::Open(path.string(), 'D', false, {});
        ASSERT_TRUE(opened.ok());
        ASSERT_NE(opened.value()->file_system(), nullptr);
        dos.Attach('D', opened.value()->MakeVolume(opened.value()));
        auto file = dos.OpenFile("D:\\" + name, OpenMode::read_write);
        ASSERT_TRUE(file.ok()) << name;
        ASSERT_EQ(dos.WriteBlock(file.value(), std::span(contents).first(5000)).value_or(0), 5000);
        ASSERT_EQ(dos.WriteBlock(file.value(), std::span(contents).subspan(5000)).value_or(0),
                  15000);
        ASSERT_TRUE(dos.CloseFile(file.value()).ok());
        dos.CommitVolumes();
    }
    for (const auto& [name, cluster] : files) {
        EXPECT_EQ(CopyOut(image, name), contents) << name;
    }
    const auto [clean, report] = FsckClean(image);
    EXPECT_TRUE(clean) << report;
    // Read back by velmo, the far pieces first.
    HostDos dos(nullptr);
    auto opened = ImageDrive::Open(path.string(), 'D', true, {});
    ASSERT_TRUE(opened.ok());
    dos.Attach('D', opened.value()->MakeVolume(opened.value()));
    for (const char* name : {"LONGE.EXE", "CRUZA.COM", "PERTO.COM"}) {
        auto file = dos.OpenFile(std::string("D:\\") + name, OpenMode::read_only);
        ASSERT_TRUE(file.ok()) << name;
        Bytes bytes(20000);
        const auto count = dos.ReadBlock(file.value(), bytes).value_or(0);
        bytes.resize(count);
        EXPECT_EQ(bytes, CopyOut(image, name)) << name;
        ASSERT_TRUE(dos.CloseFile(file.value()).ok());
    }
}

TEST(FatFullDisk, WritePastTheLastFreeClusterIsShortAndTheDiskStaysSound) {
    TempDir dir;
    DosImage image = MakeFloppyImage(dir / "cheio.img", 360);
    HostDos dos(nullptr);
    auto drive = ImageDrive::Open(image.image.string(), 'A', false, {});
    ASSERT_TRUE(drive.ok());
    dos.Attach('A', drive.value()->MakeVolume(drive.value()));
    dos.ChooseStartDrive();
    // The file is put on the image after the drive was opened, so the open below must find an
    // entry that was not there at that time.
    CopyIn(image, Bytes(), "ENCHE.BIN");
    ASSERT_TRUE(dos.ChangeDirectory("A:\\").ok());
    auto file = dos.OpenFile("A:\\ENCHE.BIN", OpenMode::read_write);
    ASSERT_TRUE(file.ok());
    const Bytes block = Pattern(5120, 6);
    std::size_t written = 0;
    // 100 blocks would be 512000 bytes, more than the disk holds. The loop is meant to end at the
    // short write, and the bound keeps it finite if none comes.
    for (int i = 0; i < 100; ++i) {
        auto count = dos.WriteBlock(file.value(), block);
        // A full disk is not an error to the caller: the call succeeds with a smaller count. Here
        // 70 blocks fit whole and the next one gets 4096 of its 5120 bytes.
        ASSERT_TRUE(count.ok());
        written += count.value();
        if (count.value() < block.size()) {
            break;
        }
    }
    ASSERT_TRUE(dos.CloseFile(file.value()).ok());
    // A 360 KiB floppy has 354 clusters of 1 KiB for data.
    EXPECT_EQ(written, 354U * 1024U);
    EXPECT_EQ(CopyOut(image, "ENCHE.BIN").size(), written);
    const auto [clean, report] = FsckClean(image);
    EXPECT_TRUE(clean) << report;
}

// A walk's clusters read back in the order they were added, whether they lie in a few runs one
// after the other, in more runs than are held in place, or in runs that go on after that.
TEST(ChainClusters, HoldEveryClusterInOrderInRunsOrInPieces) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> clusters;
    };
    std::vector<std::uint32_t> long_run(300);
    for (std::uint32_t i = 0; i < long_run.size(); ++i) {
        long_run[i] = 1000 + i;
    }
    std::vector<std::uint32_t> runs_then_pieces = long_run;
    for (const std::uint32_t cluster : {5U, 6U, 9U, 2U, 3U, 4U, 0x0FFFFFF0U, 7U, 8U, 20U, 21U}) {
        runs_then_pieces.push_back(cluster);
    }
    const std::vector<Case> cases = {
        {"one cluster", {7}},
        {"one run", long_run},
        {"four runs", {2, 3, 4, 10, 11, 40, 41, 42, 43, 12}},
        {"backwards", {9, 8, 7, 6, 5, 4, 3, 2}},
        {"runs then pieces", runs_then_pieces},
    };
    for (const Case& test : cases) {
        ChainClusters held;
        EXPECT_TRUE(held.empty()) << test.name;
        for (const std::uint32_t cluster : test.clusters) {
            held.push_back(cluster);
        }
        ASSERT_EQ(held.size(), test.clusters.size()) << test.name;
        for (std::size_t index = 0; index < test.clusters.size(); ++index) {
            EXPECT_EQ(held[index], test.clusters[index]) << test.name << " at " << index;
        }
    }
}

}  // namespace
}  // namespace velmo::test
