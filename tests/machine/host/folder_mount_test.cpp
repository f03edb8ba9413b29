// A mount point inside a host folder: the folder's walk never crosses it, whether a directory
// or a single file is mounted there, and a bind mount of the same file system (which keeps
// the device number) no less than another file system.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "machine/host/folder_volume.h"
#include "support/bind_mount.h"
#include "support/fixtures.h"
#include "support/same_bytes.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::BindMount;
using test::Bytes;
using test::ReadFile;
using test::SameBytes;
using test::TempDir;
using test::WriteFile;

mode_t ModeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class FolderMount : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(folder / "MNT");
        fs::create_directories(outside);
        WriteFile(folder / "OWN.COM", Bytes{0xC3});
        WriteFile(folder / "FILE.COM", Bytes{});
        WriteFile(outside / "VICTIM.COM", victim);
        ASSERT_EQ(::chmod((outside / "VICTIM.COM").c_str(), 0444), 0);
        directory_mount = std::make_unique<BindMount>(outside, folder / "MNT");
        if (!directory_mount->mounted()) {
            GTEST_SKIP() << directory_mount->reason();
        }
        file_mount = std::make_unique<BindMount>(outside / "VICTIM.COM", folder / "FILE.COM");
        ASSERT_TRUE(file_mount->mounted()) << file_mount->reason();
        auto opened = FolderVolume::Open(folder.string(), false);
        ASSERT_TRUE(opened.ok());
        volume = std::move(opened.value());
    }

    // Unchanged, byte for byte and mode.
    void ExpectOutsideUntouched() {
        EXPECT_THAT(ReadFile(outside / "VICTIM.COM"), SameBytes(victim));
        EXPECT_EQ(ModeOf(outside / "VICTIM.COM"), 0444);
    }

    // Declared first, ended last: the mounts go before the folder is removed.
    TempDir dir;
    const fs::path folder = dir / "folder";
    const fs::path outside = dir / "outside";
    const Bytes victim{0xE9, 0x10, 0x00, 'V', 'I', 'C', 'T', 'I', 'M'};
    std::unique_ptr<BindMount> directory_mount;
    std::unique_ptr<BindMount> file_mount;
    std::unique_ptr<FolderVolume> volume;
};

TEST_F(FolderMount, BindMountedDirectoryIsListedButCannotBeEntered) {
    auto root = volume->List({});
    ASSERT_TRUE(root.ok());
    std::vector<std::string> names;
    for (const VolumeEntry& entry : root.value()) {
        names.push_back(entry.name);
    }
    EXPECT_THAT(names, ::testing::Contains("MNT"));

    auto listed = volume->List({"MNT"});
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), dos_access_denied);
    EXPECT_EQ(volume->CheckDirectory({"MNT"}).error(), dos_access_denied);
    for (OpenMode mode : {OpenMode::read_only, OpenMode::read_write}) {
        EXPECT_FALSE(volume->Open({"MNT", "VICTIM.COM"}, mode).ok());
    }
    EXPECT_FALSE(volume->SetAttr({"MNT", "VICTIM.COM"}, attr_archive).ok());
    EXPECT_EQ(volume->HostPathOf({"MNT", "VICTIM.COM"}), "");
    ExpectOutsideUntouched();
}

TEST_F(FolderMount, BindMountedFileCannotBeOpenedNorHaveItsModeChanged) {
    for (OpenMode mode : {OpenMode::read_only, OpenMode::read_write}) {
        auto opened = volume->Open({"FILE.COM"}, mode);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), dos_access_denied);
    }
    EXPECT_FALSE(volume->GetAttr({"FILE.COM"}).ok());
    // Making it writable would change the mode of the file outside.
    EXPECT_FALSE(volume->SetAttr({"FILE.COM"}, attr_archive).ok());
    EXPECT_FALSE(volume->SetAttr({"FILE.COM"}, attr_read_only).ok());
    ExpectOutsideUntouched();
    // The folder's own file still opens.
    EXPECT_TRUE(volume->Open({"OWN.COM"}, OpenMode::read_write).ok());
}

// Once the folder is listed, a file is examined and opened in one resolution of its path: the
// mounts stay out of reach, with the errors they gave before, on the host and in an overlay.
TEST_F(FolderMount, ListedFolderKeepsItsMountsOutOfReach) {
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay" : "on the host");
        RunSafety safety;
        safety.overlay = overlay;
        auto opened = FolderVolume::Open(folder.string(), safety);
        ASSERT_TRUE(opened.ok());
        FolderVolume& listed = *opened.value();
        ASSERT_TRUE(listed.List({}).ok());

        auto attribute = listed.GetAttr({"FILE.COM"});
        ASSERT_FALSE(attribute.ok());
        EXPECT_EQ(attribute.error(), dos_access_denied);
        EXPECT_EQ(listed.GetAttr({"MNT"}).error(), dos_access_denied);
        for (OpenMode mode : {OpenMode::read_only, OpenMode::read_write}) {
            auto file = listed.Open({"FILE.COM"}, mode);
            ASSERT_FALSE(file.ok());
            EXPECT_EQ(file.error(), dos_access_denied);
            EXPECT_FALSE(listed.Open({"MNT", "VICTIM.COM"}, mode).ok());
        }
        EXPECT_EQ(listed.GetAttr({"OWN.COM"}).value_or(0), attr_archive);
        auto own = listed.Open({"OWN.COM"}, OpenMode::read_write);
        ASSERT_TRUE(own.ok());
        EXPECT_TRUE(own.value()->Close().ok());
        ExpectOutsideUntouched();
    }
}

}  // namespace
}  // namespace velmo
