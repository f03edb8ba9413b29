// The clean master-boot loader: its layout, and the loader itself booting in an emulated PC
// (SeaBIOS under qemu-system-i386) from a disk whose master boot record it starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "bootscan/natas_boot.h"
#include "support/boot_infect.h"
#include "support/fixtures.h"
#include "support/partition_marker_boot_code.h"
#include "support/qemu.h"

namespace velmo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kInvalid = "Invalid partition table";
const std::string kError = "Error loading operating system";
const std::string kMissing = "Missing operating system";

TEST(CleanMbrCode, IsTheLoaderThenItsThreeMessagesThenZeros) {
    const auto code = CleanMbrCode();
    ASSERT_EQ(code.size(), 256U);
    const auto text_at = [&](std::size_t offset, const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (code[offset + i] != static_cast<std::uint8_t>(text[i])) {
                return false;
            }
        }
        return code[offset + text.size()] == 0;
    };
    EXPECT_TRUE(text_at(0x8B, kInvalid));
    EXPECT_TRUE(text_at(0xA3, kError));
    EXPECT_TRUE(text_at(0xC2, kMissing));
    EXPECT_EQ(0x8B + kInvalid.size() + 1, 0xA3U);
    EXPECT_EQ(0xA3 + kError.size() + 1, 0xC2U);
    EXPECT_EQ(0xC2 + kMissing.size() + 1, 0xDBU);
    for (std::size_t i = 0xDB; i < 0x100; ++i) {
        EXPECT_EQ(code[i], 0) << i;
    }
    // The loader starts by turning interrupts off.
    EXPECT_EQ(code[0], 0xFA);
}

// ---- Booting it ----

using Entry = std::array<std::uint8_t, 16>;

// An entry of the partition table: its boot indicator, the start as head and cylinder-sector
// pair, a FAT12 type, and the start as LBA.
Entry MakeEntry(std::uint8_t indicator, std::uint8_t head, std::uint8_t cl, std::uint8_t ch,
                std::uint32_t lba) {
    return {indicator,
            head,
            cl,
            ch,
            0x01,
            0x00,
            0x3F,
            0x00,
            static_cast<std::uint8_t>(lba),
            static_cast<std::uint8_t>(lba >> 8),
            0,
            0,
            0x00,
            0x08,
            0,
            0};
}
const Entry kEmpty{};
// Its first sector is sector 2 of cylinder 0, head 0: sector 1 counted from 0, whatever
// geometry the BIOS gives the disk.
Entry Partition(std::uint8_t indicator) {
    return MakeEntry(indicator, 0, 2, 0, 1);
}

// A 4 MiB disk: the master boot record is the clean loader with the table, and the partition
// boot sector (sector 2) is the given one.
fs::path MakeLoaderDisk(const TempDir& dir, const std::array<Entry, 4>& table,
                        const Bytes& partition_sector) {
    const fs::path path = dir / "boot.img";
    WriteFile(path, Bytes{});
    fs::resize_file(path, 4 * 1024 * 1024);
    Bytes mbr(kSectorSize, 0);
    const auto loader = CleanMbrCode();
    std::copy(loader.begin(), loader.end(), mbr.begin());
    for (std::size_t entry = 0; entry < 4; ++entry) {
        std::copy(table[entry].begin(), table[entry].end(),
                  mbr.begin() + static_cast<std::ptrdiff_t>(0x1BE + 16 * entry));
    }
    mbr[0x1FE] = 0x55;
    mbr[0x1FF] = 0xAA;
    WriteSectorAt(path, 0, mbr);
    WriteSectorAt(path, kSectorSize, partition_sector);
    return path;
}

class LoaderBoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QemuAvailable()) {
            GTEST_SKIP() << "qemu-system-i386 is not installed";
        }
        stub_.assign(std::begin(partition_marker_boot_code), std::end(partition_marker_boot_code));
    }
    TempDir dir_;
    Bytes stub_;
};

TEST_F(LoaderBoot, StartsTheActivePartitionWithSiOnItsEntry) {
    struct Case {
        std::array<Entry, 4> table;
        std::string si;  // the entry in the loader's copy at 0000:0600
    };
    for (const Case& c : {Case{{Partition(0x80), kEmpty, kEmpty, kEmpty}, "07BE"},
                          Case{{kEmpty, kEmpty, Partition(0x80), kEmpty}, "07DE"}}) {
        const fs::path disk = MakeLoaderDisk(dir_, c.table, stub_);
        const std::string expected = "partition booted, SI=" + c.si;
        const GuestView view = BootImage(disk, [&](const GuestView& v) {
            return v.debug_console.find(expected) != std::string::npos;
        });
        EXPECT_THAT(view.debug_console, HasSubstr(expected)) << view.screen;
    }
}

TEST_F(LoaderBoot, ShowsItsMessagesAndStops) {
    Bytes no_end_mark = stub_;
    no_end_mark[0x1FE] = 0;
    no_end_mark[0x1FF] = 0;
    struct Case {
        const char* what;
        std::array<Entry, 4> table;
        Bytes partition_sector;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"two active entries", {Partition(0x80), kEmpty, Partition(0x80), kEmpty}, stub_, kInvalid},
        {"a bad indicator before the active entry",
         {Partition(0x01), Partition(0x80), kEmpty, kEmpty},
         stub_,
         kInvalid},
        {"a bad indicator after the active entry",
         {Partition(0x80), kEmpty, kEmpty, Partition(0x7F)},
         stub_,
         kInvalid},
        {"no 55 AA in the partition's first sector",
         {Partition(0x80), kEmpty, kEmpty, kEmpty},
         no_end_mark,
         kMissing},
        // Cylinder 1023 lies far beyond a disk of 4 MiB: every read fails.
        {"a first sector the disk does not have",
         {MakeEntry(0x80, 0, 0xC1, 0xFF, 1), kEmpty, kEmpty, kEmpty},
         stub_,
         kError},
    };
    for (const Case& c : cases) {
        const fs::path disk = MakeLoaderDisk(dir_, c.table, c.partition_sector);
        const GuestView view = BootImage(disk, [&](const GuestView& v) {
            return v.screen.find(c.message) != std::string::npos;
        });
        // The message stands on the line after the BIOS's own, and the loader stays there.
        EXPECT_THAT(view.screen, HasSubstr("Booting from Hard Disk...\n" + c.message + "\n"))
            << c.what << ": " << view.screen;
        EXPECT_THAT(view.screen, Not(HasSubstr("Booting from Floppy"))) << c.what;
        EXPECT_EQ(view.debug_console, "") << c.what;
        for (const std::string& other : {kInvalid, kError, kMissing}) {
            if (other != c.message) {
                EXPECT_THAT(view.screen, Not(HasSubstr(other))) << c.what;
            }
        }
    }
}

TEST_F(LoaderBoot, NoActiveEntryCallsTheBiosBootFailureInterrupt) {
    const fs::path disk = MakeLoaderDisk(dir_, {Partition(0x00), kEmpty, kEmpty, kEmpty}, stub_);
    // SeaBIOS answers int 18h by trying the next boot device; there is none.
    const GuestView view = BootImage(disk, [](const GuestView& v) {
        return v.screen.find("No bootable device") != std::string::npos;
    });
    // SeaBIOS went on to the next boot device when the loader gave the hard disk up.
    EXPECT_THAT(view.screen, HasSubstr("Booting from Hard Disk...\nBooting from Floppy..."))
        << view.screen;
    EXPECT_THAT(view.screen, HasSubstr("No bootable device")) << view.screen;
    EXPECT_EQ(view.debug_console, "");
    for (const std::string& message : {kInvalid, kError, kMissing}) {
        EXPECT_THAT(view.screen, Not(HasSubstr(message)));
    }
}

}  // namespace
}  // namespace velmo::test
