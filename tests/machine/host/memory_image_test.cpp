// Memory image files as the machine's memory: raw images of any size and ELF memory dumps,
// changed in place, or in a private copy when write-protected.
#include "machine/host/memory_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "machine/host/dos_call_emulator.h"
#include "support/fixtures.h"
#include "support/memory_images.h"
#include "support/same_bytes.h"

namespace velmo::test {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::unique_ptr<MemoryImage> OpenImage(const std::filesystem::path& path, bool read_only = false) {
    auto opened = MemoryImage::Open(path.string(), read_only);
    EXPECT_TRUE(opened.ok()) << opened.error().text;
    return opened.ok() ? std::move(opened.value()) : nullptr;
}

// Bytes numbered by their place, so that every address reads something of its own.
Bytes Numbered(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The term i / 256 shifts the pattern by one in each following run of 256 bytes, so a read
        // that is 256 bytes off gives another value: byte 0 is 0, byte 256 is 1793 & 0xFF = 1.
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
    }
    return bytes;
}

TEST(MemoryImage, ReadsPastTheEndGiveFFAndWritesThereAreDropped) {
    TempDir dir;
    WriteFile(dir / "small.img", Numbered(0x600));
    {
        auto image = OpenImage(dir / "small.img");
        EXPECT_EQ(image->PeekByte(RealAddress{0, 0x5FF}), Numbered(0x600)[0x5FF]);
        EXPECT_EQ(image->PeekByte(RealAddress{0, 0x600}), 0xFF);
        EXPECT_EQ(image->PeekWord(RealAddress{0x9000, 0}), 0xFFFF);
        image->PokeByte(RealAddress{0, 0x600}, 0x12);
        image->PokeWord(RealAddress{0x9000, 0}, 0x3456);
        EXPECT_EQ(image->PeekByte(RealAddress{0, 0x600}), 0xFF);
    }
    EXPECT_THAT(ReadFile(dir / "small.img"), SameBytes(Numbered(0x600)));
}

TEST(MemoryImage, AFileShorterThanTheVectorsAndTheBiosDataAreaIsRefused) {
    TempDir dir;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{0x4FF}}) {
        WriteFile(dir / "short.img", Numbered(size));
        const auto opened = MemoryImage::Open((dir / "short.img").string(), false);
        EXPECT_FALSE(opened.ok()) << size;
        EXPECT_THAT(opened.error().text, HasSubstr("0x500 bytes")) << size;
        EXPECT_THAT(ReadFile(dir / "short.img"), SameBytes(Numbered(size)));
    }
    WriteFile(dir / "short.img", Numbered(0x500));
    EXPECT_TRUE(OpenImage(dir / "short.img"));
}

// Another process cuts the file short (to nothing) after velmo opened it: what was read stays
// the memory, and a poke changes it, but the file, which is no longer what was read, is not
// written.
TEST(MemoryImage, AnImageTruncatedByAnotherProcessAfterItWasOpenedIsReadWithoutAFault) {
    TempDir dir;
    const Bytes memory = Numbered(machine_memory_bytes);
    WriteFile(dir / "memory.img", memory);
    auto image = OpenImage(dir / "memory.img");
    ASSERT_TRUE(image);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(::truncate((dir / "memory.img").c_str(), 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(ReadFile(dir / "memory.img").empty());
    EXPECT_EQ(image->PeekByte(RealAddress{0x8000, 0x0123}), memory[0x80123]);
    EXPECT_EQ(image->CopyAddressSpace()[0xFFFFF], memory[0xFFFFF]);
    image->PokeByte(RealAddress{0x8000, 0x0123}, static_cast<std::uint8_t>(~memory[0x80123]));
    image->CommitChanges();
    EXPECT_EQ(image->PeekByte(RealAddress{0x8000, 0x0123}),
              static_cast<std::uint8_t>(~memory[0x80123]));
    EXPECT_FALSE(image->writable());
    image.reset();
    EXPECT_TRUE(ReadFile(dir / "memory.img").empty());
    EXPECT_FALSE(fs::exists(dir / "memory.img.velmo-journal"));
}

// A file system that takes no more data: the files may not grow past 64 KiB (a write past it
// fails with EFBIG). A poke there is refused by the file: the repair in progress is undone, the
// run goes on with the copy, and it says so as for a write-protected image.
TEST(MemoryImage, APokeTheFileCannotTakeUndoesTheRepairAndLeavesTheImageWriteProtected) {
    TempDir dir;
    const Bytes memory = Numbered(machine_memory_bytes);
    WriteFile(dir / "memory.img", memory);
    const fs::path said = dir / "said.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{0x10000, 0x10000};
        std::FILE* messages = std::fopen(said.c_str(), "w");
        if (messages == nullptr || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(2);
        }
        RunSafety safety;
        safety.messages = messages;
        auto opened = MemoryImage::Open((dir / "memory.img").string(), safety);
        if (!opened.ok() || !opened.value()->writable()) {
            _exit(3);
        }
        opened.value()->PokeByte(RealAddress{0x0000, 0x0100}, 0x11);  // taken
        opened.value()->PokeByte(RealAddress{0x2000, 0x0000}, 0x22);  // at 0x20000: refused
        opened.value()->PokeByte(RealAddress{0x0000, 0x0200}, 0x33);  // the copy only
        // The undone repair is undone in the copy too.
        const bool copy_changed =
            opened.value()->PeekByte(RealAddress{0x0000, 0x0100}) == memory[0x100];
        const bool as_poked = opened.value()->PeekByte(RealAddress{0x2000, 0x0000}) == 0x22 &&
                              opened.value()->PeekByte(RealAddress{0x0000, 0x0200}) == 0x33;
        const bool protected_now = !opened.value()->writable();
        opened.value()->CommitChanges();
        opened.value().reset();
        std::fclose(messages);
        _exit(copy_changed && as_poked && protected_now ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const Bytes text = ReadFile(said);
    EXPECT_THAT(std::string(text.begin(), text.end()),
                HasSubstr("a write failed (File too large): the repair in progress was undone; "
                          "write-protected for the rest of this run"));
    // The file as it was: the first poke undone, the others never written.
    EXPECT_THAT(ReadFile(dir / "memory.img"), SameBytes(memory));
    EXPECT_FALSE(fs::exists(dir / "memory.img.velmo-journal"));
}

TEST(MemoryImage, PokesReachTheFileAtOnce) {
    TempDir dir;
    WriteFile(dir / "memory.img", CleanMachineMemory());
    auto image = OpenImage(dir / "memory.img");
    EXPECT_TRUE(image->writable());
    EXPECT_EQ(image->BaseMemoryKb(), 640);
    // Linear 0x40 * 16 + 0x13 = 0x413, which is also the offset in the file, since a raw image
    // starts at address 0.
    image->PokeWord(RealAddress{0x0040, 0x0013}, 638);
    image->PokeByte(RealAddress{0x1234, 0x5678}, 0xAB);
    // Read back while the image is still open, as another program would.
    const Bytes now = ReadFile(dir / "memory.img");
    EXPECT_EQ(GetWord(now, base_memory_at), 638);
    // Linear 0x12340 + 0x5678 = 0x179B8.
    EXPECT_EQ(now[0x1234 * 16 + 0x5678], 0xAB);
}

TEST(MemoryImage, AWordAtOffsetFFFFTakesItsHighByteFromOffset0OfTheSameSegment) {
    TempDir dir;
    Bytes memory(machine_memory_bytes, 0);
    // The low byte is at linear 0x2FFFF. The offset then wraps to 0, so the high byte is at
    // 0x20000; going on in linear order to 0x30000 would give 0x9934 instead of 0x1234.
    memory[0x20000 + 0xFFFF] = 0x34;
    memory[0x20000] = 0x12;
    memory[0x30000] = 0x99;  // the byte after it in linear order
    WriteFile(dir / "memory.img", memory);
    auto image = OpenImage(dir / "memory.img");
    EXPECT_EQ(image->PeekWord(RealAddress{0x2000, 0xFFFF}), 0x1234);
    image->PokeWord(RealAddress{0x2000, 0xFFFF}, 0xBEEF);
    // The high byte BE wraps in the same way on a write, and the 0x99 in the next segment must
    // survive.
    EXPECT_EQ(image->PeekByte(RealAddress{0x2000, 0x0000}), 0xBE);
    EXPECT_EQ(image->PeekByte(RealAddress{0x3000, 0x0000}), 0x99);
}

TEST(MemoryImage, AddressesOf1MiBAndMoreWrapUnlessTheImageHoldsThem) {
    TempDir dir;
    // One image ends exactly at 1 MiB and so wraps; the other holds 64 KiB more, so addresses up
    // there have bytes of their own.
    WriteFile(dir / "1mib.img", Numbered(machine_memory_bytes));
    WriteFile(dir / "more.img", Numbered(machine_memory_bytes + 0x10000));
    auto wrapping = OpenImage(dir / "1mib.img");
    auto holding = OpenImage(dir / "more.img");
    EXPECT_TRUE(wrapping->a20_wrap());
    EXPECT_FALSE(holding->a20_wrap());
    const RealAddress above{0xFFFF, 0x0010 + 0x20};  // linear 10_0020
    // 0x100020 less 1 MiB is 0x20.
    EXPECT_EQ(wrapping->PeekByte(above), Numbered(machine_memory_bytes)[0x20]);
    EXPECT_EQ(holding->PeekByte(above), Numbered(machine_memory_bytes + 0x10000)[0x100020]);
    wrapping->PokeByte(above, 0x77);
    // A write wraps like a read. The byte held 0x20 * 7 = 0xE0 before, so 0x77 can only come from
    // the poke.
    EXPECT_EQ(wrapping->PeekByte(RealAddress{0, 0x20}), 0x77);
    EXPECT_EQ(ReadFile(dir / "1mib.img")[0x20], 0x77);
}

TEST(MemoryImage, AWriteProtectedImageIsChangedInAPrivateCopyOnly) {
    TempDir dir;
    const Bytes memory = CleanMachineMemory();
    WriteFile(dir / "memory.img", memory);
    auto image = OpenImage(dir / "memory.img", true);
    EXPECT_FALSE(image->writable());
    image->PokeWord(RealAddress{0x0040, 0x0013}, 512);
    EXPECT_EQ(image->BaseMemoryKb(), 512);
    image.reset();
    EXPECT_THAT(ReadFile(dir / "memory.img"), SameBytes(memory));
}

// The same dump is tested in both ELF classes; name becomes the last part of the test's name.
struct ElfCase {
    const char* name;
    bool elf64;
};

class ElfMemoryDump : public ::testing::TestWithParam<ElfCase> {};

TEST_P(ElfMemoryDump, SegmentsArePlacedByPhysicalAddressAndChangedInTheFile) {
    TempDir dir;
    const Bytes memory = Numbered(machine_memory_bytes);
    // Conventional memory and the BIOS, with the video hole between them left out.
    const ElfDump dump = MakeElfDump(memory, {{0, 0xA0000}, {0xC0000, 0x40000}}, GetParam().elf64);
    WriteFile(dir / "dump.elf", dump.file);
    {
        auto image = OpenImage(dir / "dump.elf");
        EXPECT_TRUE(image->elf());
        EXPECT_TRUE(image->a20_wrap());
        EXPECT_EQ(image->PeekByte(RealAddress{0x9FFF, 0x000F}), memory[0x9FFFF]);
        EXPECT_EQ(image->PeekByte(RealAddress{0xA000, 0x0000}), 0xFF);
        EXPECT_EQ(image->PeekByte(RealAddress{0xF000, 0xFFFF}), memory[0xFFFFF]);
        EXPECT_EQ(image->PeekWord(RealAddress{0x0000, 0x0413}), GetWord(memory, base_memory_at));
        image->PokeByte(RealAddress{0x0000, 0x0084}, 0x11);
        image->PokeByte(RealAddress{0xC000, 0x0001}, 0x22);
        image->PokeByte(RealAddress{0xB000, 0x0000}, 0x33);  // in the hole: dropped
        image->CommitChanges();
    }
    Bytes expected_file = dump.file;
    expected_file[dump.pieces[0].file_offset + 0x84] = 0x11;
    expected_file[dump.pieces[1].file_offset + 1] = 0x22;
    EXPECT_THAT(ReadFile(dir / "dump.elf"), SameBytes(expected_file));
}

INSTANTIATE_TEST_SUITE_P(Classes, ElfMemoryDump,
                         ::testing::Values(ElfCase{"Elf64", true}, ElfCase{"Elf32", false}),
                         [](const ::testing::TestParamInfo<ElfCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ElfMemoryDump, ASegmentAbove1MiBTurnsTheWrapOff) {
    TempDir dir;
    const Bytes memory = Numbered(machine_memory_bytes + 0x10000);
    // The segment runs from 0 to 0x110000, 64 KiB beyond 1 MiB.
    const ElfDump dump = MakeElfDump(memory, {{0, 0x110000}});
    WriteFile(dir / "dump.elf", dump.file);
    auto image = OpenImage(dir / "dump.elf");
    EXPECT_FALSE(image->a20_wrap());
    // FFFF:0020 is linear 0xFFFF0 + 0x20 = 0x100010, read where it stands and not at 0x10.
    EXPECT_EQ(image->PeekByte(RealAddress{0xFFFF, 0x0020}), memory[0x100010]);
}

TEST(ElfMemoryDump, ASegmentCutShortByTheEndOfTheFileKeepsWhatIsThere) {
    TempDir dir;
    const Bytes memory = Numbered(machine_memory_bytes);
    ElfDump dump = MakeElfDump(memory, {{0x1000, 0x2000}});
    // The header still promises 0x2000 bytes from address 0x1000, but the file ends after the
    // first 0x100 of them.
    dump.file.resize(dump.pieces[0].file_offset + 0x100);
    WriteFile(dir / "dump.elf", dump.file);
    auto image = OpenImage(dir / "dump.elf");
    // 0x10FF is the last byte the file still has; the next one, 0x1100, reads as missing memory.
    EXPECT_EQ(image->PeekByte(RealAddress{0x0100, 0x00FF}), memory[0x10FF]);
    EXPECT_EQ(image->PeekByte(RealAddress{0x0100, 0x0100}), 0xFF);
}

// Damage to a good dump, and a part of the error it must cause. Matching a part leaves the rest of
// the wording free to change.
struct BadElf {
    const char* name;
    std::function<void(Bytes&)> spoil;  // of a two-segment ELF64 dump
    const char* message_part;
};

class HostileElfDump : public ::testing::TestWithParam<BadElf> {};

TEST_P(HostileElfDump, IsRefusedWithAReason) {
    TempDir dir;
    ElfDump dump = MakeElfDump(Numbered(0x3000), {{0, 0x1000}, {0x2000, 0x1000}});
    GetParam().spoil(dump.file);
    WriteFile(dir / "dump.elf", dump.file);
    const auto opened = MemoryImage::Open((dir / "dump.elf").string(), false);
    EXPECT_FALSE(opened.ok());
    EXPECT_THAT(opened.error().text, HasSubstr(GetParam().message_part));
}

// The edits hit fixed places of the ELF64 header, whose numbers are little-endian: byte 4 is the
// class, 5 the byte order, 32 to 39 the program header offset, 54 the size of one program header
// and 56 their count. Setting byte 39, the top byte of the offset, to 0x40 puts the table near
// 2^62.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileElfDump,
    ::testing::Values(BadElf{"UnknownClass", [](Bytes& file) { file[4] = 3; }, "class"},
                      BadElf{"BigEndian", [](Bytes& file) { file[5] = 2; }, "little-endian"},
                      BadElf{"ProgramHeadersPastTheEnd",
                             [](Bytes& file) {
                                 // A count of 0x7FFF: 32767 headers of 56 bytes need about 1.8 MB,
                                 // far more than this small dump holds.
                                 file[56] = 0xFF;
                                 file[57] = 0x7F;
                             },
                             "outside the file"},
                      BadElf{"HugeProgramHeaderOffset", [](Bytes& file) { file[39] = 0x40; },
                             "outside the file"},
                      BadElf{"ShortProgramHeaders", [](Bytes& file) { file[54] = 8; }, "too short"},
                      BadElf{"CountInAMissingSectionHeader",
                             [](Bytes& file) {
                                 // The count 0xFFFF is the ELF escape for a number too large for
                                 // the field; the real one then stands in the first section
                                 // header, so the reader has to follow e_shoff.
                                 file[56] = 0xFF;
                                 file[57] = 0xFF;
                                 file[40] = 0xF0;  // e_shoff far past the end
                                 file[43] = 0x10;
                             },
                             "section header"},
                      BadElf{"OverlappingSegments",
                             [](Bytes& file) {
                                 // The third header (the second PT_LOAD) moves to physical address
                                 // 0800.
                                 const std::size_t paddr = 64 + 2 * 56 + 24;
                                 // These two low bytes turn 0x2000 into 0x0800. The first segment
                                 // fills 0 to 0x0FFF and the moved one 0x0800 to 0x17FF, so 0x0800
                                 // to 0x0FFF would belong to both.
                                 file[paddr] = 0x00;
                                 file[paddr + 1] = 0x08;
                             },
                             "overlapping"}),
    [](const ::testing::TestParamInfo<BadElf>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmo::test
